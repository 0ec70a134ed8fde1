# Simulation-based calibration (Talts et al., 2018) of the samplers, run
# through bt_gibbs() and pl_gibbs(). For each replicate: draw the parameters
# from the prior, data from the model, fit, and take the rank of every true
# identified quantity among thinned posterior draws. If the sampler draws
# from the right posterior, each rank is uniform on 0..draws. Used by
# test-sbc.R (small size) and tools/sbc.R (make sbc, large size).

sbc_sizes <- list(
  small = list(replicates = 100, draws = 19, warmup = 50, bins = 10),
  large = list(replicates = 1000, draws = 99, warmup = 200, bins = 20)
)

# Uniformity is rejected below this p-value (after combining the tests of a
# model's quantities).
sbc_alpha <- 0.001

# ---- Identified quantities ---------------------------------------------------

# Each set of strengths (all `lambda[...]`, or one set per group or cluster
# `lambda[<g>,...]`) divided by its total: the scale is fixed by the prior
# alone, the shares by the data.
sbc_shares <- function(x) {
  cols <- grep("^lambda\\[", colnames(x), value = TRUE)
  inner <- sub("^lambda\\[(.*)\\]$", "\\1", cols)
  set <- ifelse(grepl(",", inner), sub(",.*$", "", inner), "")
  for (s in split(cols, factor(set, unique(set))))
    x[, s] <- x[, s, drop = FALSE] / rowSums(x[, s, drop = FALSE])
  x[, cols, drop = FALSE]
}

# Quantities of a mixture of K clusters: the shares of each cluster, the
# weights, and one that no relabelling touches, the chance that each item
# is ranked first (`first[<item>]`).
sbc_mixture_quantities <- function(x, K) {
  s <- sbc_shares(x)
  J <- ncol(s) / K
  omega <- x[, paste0("omega[", seq_len(K), "]"), drop = FALSE]
  first <- Reduce(`+`, lapply(seq_len(K), function(k)
    omega[, k] * s[, (k - 1) * J + seq_len(J), drop = FALSE]))
  colnames(first) <- sub("^lambda\\[[^,]*,", "first[", colnames(s)[seq_len(J)])
  cbind(s, omega, first)
}

# Mixture draws come relabelled: pl_gibbs() permutes each draw's clusters to
# the nearest of a reference (squared distance of shares and weights), and
# at convergence the reference is the mean of the relabelled draws. Given
# the data the truth is one more posterior draw, so relabelling it by the
# same rule against that mean keeps its ranks uniform. `P`: the number of
# judges' coefficients of each cluster (`gamma[<k>,<term>]`, after the
# weights), which follow their cluster; `shared`: the number of parameters
# after those that all clusters share (item covariates' `beta`).
sbc_align_clusters <- function(theta, draws, K, P = 0, shared = 0) {
  J <- (length(theta) - K - K * P - shared) / K
  cluster <- function(x, k) {
    cbind(sbc_shares(x)[, (k - 1) * J + seq_len(J), drop = FALSE],
          x[, paste0("omega[", k, "]")])
  }
  ref <- lapply(seq_len(K), function(k) colMeans(cluster(draws, k)))
  truth <- lapply(seq_len(K), function(k) cluster(t(theta), k)[1, ])
  cost <- outer(seq_len(K), seq_len(K), Vectorize(function(r, k)
    sum((truth[[k]] - ref[[r]])^2)))
  p <- as.integer(clue::solve_LSAP(cost))
  # Cluster r of the result is cluster p[r] of the truth.
  theta[] <- theta[c(unlist(lapply(p, function(k) (k - 1) * J + seq_len(J))), K * J + p,
                     K * J + K + unlist(lapply(p, function(k) (k - 1) * P + seq_len(P))),
                     K * J + K + K * P + seq_len(shared))]
  theta
}

# ---- The models --------------------------------------------------------------

# One ranking of `items` with Davidson-Luce ties: stage by stage, a group of
# up to length(delta) of the items left, chosen with probability
# proportional to delta[size] times the geometric mean of its strengths.
simulate_dl <- function(lambda, delta, items) {
  left <- seq_along(lambda)
  out <- list()
  while (length(left)) {
    groups <- unlist(lapply(seq_len(min(length(delta), length(left))), function(d)
      lapply(utils::combn(length(left), d, simplify = FALSE), function(u) left[u])),
      recursive = FALSE)
    w <- vapply(groups, function(g) delta[length(g)] * prod(lambda[g])^(1 / length(g)),
                numeric(1))
    g <- groups[[sample.int(length(groups), 1, prob = w)]]
    out <- c(out, list(items[g]))
    left <- setdiff(left, g)
  }
  out
}

# One entry per model:
#   prior()          the parameters: a named vector whose names are the
#                    fit's variables, in their order (`lambda[...]`,
#                    `omega[...]`);
#   simulate(theta)  data from the model at those parameters, or NULL for
#                    data the fit would read as another model (no drawn
#                    game): both are then drawn again. That conditions the
#                    pair on an event of the data, which leaves the
#                    posterior, and so the ranks' uniformity, as it is;
#   fit(data, run)   a tolvane_fit: one chain of `run$warmup` + `run$iter`
#                    sweeps;
#   quantities(x)    the identified quantities of parameters `x` (a matrix,
#                    the fit's variables as columns, one row per draw);
#   align(theta, draws)  the truth relabelled as the draws are (mixtures);
#   thin             keep every `thin`-th draw, enough for the kept draws
#                    to be nearly independent.
# The prior rates are small: an error of one unit in a rate then weighs
# heavily against the latent totals it joins. The rate only sets the scale,
# so the shares' posterior is the same for any rate.
sbc_model <- function(title, prior, simulate, fit, quantities = sbc_shares,
                      align = function(theta, draws) theta, thin = 5) {
  list(title = title, prior = prior, simulate = simulate, fit = fit,
       quantities = quantities, align = align, thin = thin)
}

# Independent Gamma(shape, rate) strengths of `items`.
sbc_gamma_prior <- function(items, shape, rate) {
  function() stats::setNames(stats::rgamma(length(items), shape, rate),
                             paste0("lambda[", items, "]"))
}

# Bradley-Terry with every pair of `items` playing `games` games.
sbc_bt_all_pairs <- function(title, items, shape, rate, games) {
  force(items)
  force(shape)
  force(rate)
  force(games)
  sbc_model(
    title,
    prior = sbc_gamma_prior(items, shape, rate),
    simulate = function(theta) simulate_bt(stats::setNames(theta, items), games),
    fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                       chains = 1, shape = shape, rate = rate))
}

# Ties and home advantage on 5 items, 4 games per pair, each with a random
# side at home: the tie parameter `tie` (drawn by `tie_prior`) enters the
# probabilities that i and that j win, `probs(a, b, tie)` (a list of `i`
# and `j`), fitted under `tie_model`; home from bt_gibbs()'s default prior.
sbc_bt_ties_home <- function(title, tie, tie_prior, probs, tie_model) {
  items <- letters[1:5]
  shape <- 1
  rate <- 0.2
  pair <- utils::combn(5, 2)
  i <- rep(pair[1, ], each = 4)
  j <- rep(pair[2, ], each = 4)
  sbc_model(
    title,
    prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                         stats::setNames(tie_prior(), tie),
                         home = stats::rgamma(1, 2, 2)),
    simulate = function(theta) {
      lambda <- theta[1:5]
      side <- sample(c("i", "j", "none"), length(i), replace = TRUE)
      a <- lambda[i] * ifelse(side == "i", theta[["home"]], 1)
      b <- lambda[j] * ifelse(side == "j", theta[["home"]], 1)
      p <- probs(a, b, theta[[tie]])
      p_i <- p[["i"]]
      p_j <- p[["j"]]
      u <- stats::runif(length(i))
      j_wins <- u >= p_i & u < p_i + p_j
      tie_drawn <- u >= p_i + p_j
      if (!any(tie_drawn)) return(NULL)
      data.frame(winner = items[ifelse(j_wins, j, i)],
                 loser = items[ifelse(j_wins, i, j)],
                 tie = tie_drawn,
                 home = ifelse(side == "i", items[i],
                               ifelse(side == "j", items[j], NA)))
    },
    fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                       chains = 1, shape = shape, rate = rate,
                                       tie_model = tie_model),
    quantities = function(x) cbind(sbc_shares(x), x[, c(tie, "home"), drop = FALSE]))
}

# A learnt shape from its prior: sqrt(trigamma(shape)) half-normal of
# scale `scale`, kept within [0.001, 20] as the fits keep it.
sbc_shape <- function(scale = 1) {
  repeat {
    sigma <- abs(stats::rnorm(1, 0, scale))
    if (sigma >= 0.001 && sigma <= 20) break
  }
  exp(stats::uniroot(function(u) log(trigamma(exp(u))) - 2 * log(sigma),
                     c(-4, 16), tol = 1e-10)$root)
}

# Groups that borrow strength: kappa from `kappa_prior`, the parents nu_i
# from Gamma(a, 1) with a from its prior (sbc_shape()) or given (`shape`), each group's
# strengths Gamma(kappa, kappa nu_i), divided by `rate` as the fits' draws
# are. A named vector of the K x S strengths, group after group, then
# kappa and a (`shape`).
sbc_pooled_prior <- function(groups, items, rate, kappa_prior, shape = NULL) {
  K <- length(groups)
  S <- length(items)
  function() {
    kappa <- stats::rgamma(1, kappa_prior[1], kappa_prior[2])
    a <- if (is.null(shape)) sbc_shape() else shape
    nu <- stats::rgamma(S, a, 1)
    lambda <- stats::rgamma(K * S, kappa, kappa * rep(nu, K)) / rate
    stats::setNames(c(lambda, kappa, a),
                    c(paste0("lambda[", rep(groups, each = S), ",", rep(items, K), "]"),
                      "kappa", "shape"))
  }
}

# Groups that borrow strength, the parents following an item covariate:
# beta from its prior (sds 5 and 1), kappa from `kappa_prior`, a from its
# prior (sbc_shape()) or given (`shape`), nu_i ~ Gamma(a, a exp(x_i'beta))
# floored as the fits floor it, each group's strengths Gamma(kappa, kappa
# nu_i). Named as the fits' variables: strengths by group, beta, kappa,
# shape.
sbc_pooled_covariate_prior <- function(groups, item_data, kappa_prior, shape = NULL) {
  K <- length(groups)
  S <- nrow(item_data)
  X <- cbind(1, item_data$x)
  function() {
    beta <- stats::rnorm(2, 0, c(Tolvane:::intercept_prior_sd, 1))
    kappa <- stats::rgamma(1, kappa_prior[1], kappa_prior[2])
    a <- if (is.null(shape)) sbc_shape() else shape
    nu <- pmax(stats::rgamma(S, a, a * exp(X %*% beta)), .Machine$double.xmin)
    lambda <- stats::rgamma(K * S, kappa, kappa * rep(nu, K))
    stats::setNames(c(lambda, beta, kappa, if (is.null(shape)) a),
                    c(paste0("lambda[", rep(groups, each = S), ",", rep(item_data$item, K), "]"),
                      "beta[(Intercept)]", "beta[x]", "kappa", if (is.null(shape)) "shape"))
  }
}

# Judges nested in outer groups, pooled at both levels: kappa1 and kappa2
# from `kappa_prior`, mu_i ~ Gamma(a, 1) with a from its prior, each outer
# group's nu[c, i] ~ Gamma(kappa2, kappa2 mu_i), each judge's strengths
# Gamma(kappa1, kappa1 nu[c, i]) / rate. Named as the fits' variables: the
# judges' strengths, the outer groups' parents as shares, kappa1, kappa2,
# shape.
sbc_nested_prior <- function(outer, judges, items, rate, kappa_prior) {
  K <- length(judges)
  S <- length(items)
  o <- as.integer(factor(outer, unique(outer)))
  C <- max(o)
  function() {
    k1 <- stats::rgamma(1, kappa_prior[1], kappa_prior[2])
    k2 <- stats::rgamma(1, kappa_prior[1], kappa_prior[2])
    a <- sbc_shape()
    mu <- stats::rgamma(S, a, 1)
    nu <- matrix(pmax(stats::rgamma(C * S, k2, k2 * rep(mu, each = C)), .Machine$double.xmin), C)
    lambda <- matrix(stats::rgamma(K * S, k1, k1 * nu[o, ]), K) / rate
    parent <- 1 / nu
    stats::setNames(c(t(lambda), t(parent / rowSums(parent)), k1, k2, a),
                    c(paste0("lambda[", rep(judges, each = S), ",", rep(items, K), "]"),
                      paste0("parent[", rep(unique(outer), each = S), ",", rep(items, C), "]"),
                      "kappa1", "kappa2", "shape"))
  }
}

# simulate() of a model whose first parameters are the strengths of
# `groups` x `items` (by group), then theta and home: `games` per pair in
# each group, ties and home; NULL (redrawn) without a tie.
sbc_tied_group_games <- function(groups, items, games) function(theta) {
  lambda <- matrix(theta[seq_len(length(groups) * length(items))], length(groups),
                   byrow = TRUE, dimnames = list(groups, items))
  out <- sbc_group_games(lambda, items, games, theta[["theta"]], theta[["home"]])
  if (!any(out$tie)) return(NULL)
  out
}

# Games of K groups of `items` as a data frame with a `grp` column: every
# pair of a group plays `games` games, each with a random side at home
# and, under Rao and Kupper's `theta` (NULL: no ties), possibly drawn.
sbc_group_games <- function(lambda, items, games, theta = NULL, home = NULL,
                            nu = NULL) {
  S <- length(items)
  pair <- utils::combn(S, 2)
  i <- rep(pair[1, ], each = games)
  j <- rep(pair[2, ], each = games)
  do.call(rbind, lapply(seq_len(nrow(lambda)), function(g) {
    side <- if (is.null(home)) rep("none", length(i))
            else sample(c("i", "j", "none"), length(i), replace = TRUE)
    a <- lambda[g, i] * ifelse(side == "i", home, 1)
    b <- lambda[g, j] * ifelse(side == "j", home, 1)
    th <- if (is.null(theta)) 1 else theta
    p_i <- a / (a + th * b)
    p_j <- b / (th * a + b)
    # Davidson's ties, with nu.
    if (!is.null(nu)) {
      p_i <- a / (a + b + nu * sqrt(a * b))
      p_j <- b / (a + b + nu * sqrt(a * b))
    }
    u <- stats::runif(length(i))
    j_wins <- u >= p_i & u < p_i + p_j
    out <- data.frame(winner = items[ifelse(j_wins, j, i)],
                      loser = items[ifelse(j_wins, i, j)], grp = rownames(lambda)[g])
    if (!is.null(theta) || !is.null(nu)) out$tie <- u >= p_i + p_j
    if (!is.null(home))
      out$home <- ifelse(side == "i", items[i], ifelse(side == "j", items[j], NA))
    out
  }))
}

# Strengths over periods from the chain (`dynamics`), phi from its Beta
# prior on phi / (1 + phi): item i active in periods `active[[i]]`. A list
# of `lambda` (named as the fit's variables, divided by `rate` as its
# draws are), `phi` and `sigma`. The log-normal chain's log-strengths:
# mean digamma(shape), variance trigamma(shape) or, with `sigma_prior`,
# sigma^2 from its half-normal prior, correlation rho a step.
sbc_chain_prior <- function(items, active, shape, rate, phi_prior, dynamics = "gamma",
                            sigma_prior = NULL) {
  if (dynamics == "walk") return(sbc_walk_prior(items, active, shape, rate, sigma_prior))
  rho <- stats::rbeta(1, phi_prior[1], phi_prior[2])
  phi <- rho / (1 - rho)
  m <- digamma(shape)
  s <- if (is.null(sigma_prior)) sqrt(trigamma(shape)) else abs(stats::rnorm(1, 0, sigma_prior))
  lambda <- unlist(lapply(items, function(i) {
    x <- if (dynamics == "gamma") stats::rgamma(1, shape, 1) else exp(stats::rnorm(1, m, s))
    for (t in seq_along(active[[i]])[-1])
      x[t] <- if (dynamics == "gamma")
        stats::rgamma(1, shape + stats::rpois(1, phi * x[t - 1]), 1 + phi)
      else exp(m + rho * (log(x[t - 1]) - m) + stats::rnorm(1, 0, s * sqrt(1 - rho^2)))
    x / rate
  }))
  names <- unlist(lapply(items, function(i) paste0(i, ",", active[[i]])))
  list(lambda = stats::setNames(lambda, paste0("lambda[", names, "]")), phi = phi,
       sigma = if (!is.null(sigma_prior)) s)
}

# The random walk: each item's first strength Gamma(shape, rate), then
# steps of its log-strength N(0, sigma^2) a period, sigma from its
# half-normal prior of scale `sigma_prior`.
sbc_walk_prior <- function(items, active, shape, rate, sigma_prior) {
  s <- abs(stats::rnorm(1, 0, sigma_prior))
  lambda <- unlist(lapply(items, function(i) {
    x <- stats::rgamma(1, shape, 1)
    for (t in seq_along(active[[i]])[-1]) x[t] <- x[t - 1] * exp(stats::rnorm(1, 0, s))
    x / rate
  }))
  names <- unlist(lapply(items, function(i) paste0(i, ",", active[[i]])))
  list(lambda = stats::setNames(lambda, paste0("lambda[", names, "]")), sigma = s)
}

# The walk's roughness: the sum of squared steps of the log-strengths over
# each draw's sigma^2.
sbc_walk_roughness <- function(x, active) {
  total <- 0
  for (i in names(active)) {
    X <- log(x[, paste0("lambda[", i, ",", active[[i]], "]"), drop = FALSE])
    for (t in seq_along(active[[i]])[-1]) total <- total + (X[, t] - X[, t - 1])^2
  }
  cbind(roughness = total / x[, "sigma"]^2)
}

# The shares within each period of `lambda[<item>,<period>]` (within each
# group and period of `lambda[<group>,<item>,<period>]`), and the columns
# `other`.
sbc_period_shares <- function(x, other) {
  cols <- grep("^lambda\\[", colnames(x), value = TRUE)
  period <- sub("^lambda\\[([^,]*,)?[^,]*,([^,]*)\\]$", "\\1\\2", cols)
  for (s in split(cols, period))
    x[, s] <- x[, s, drop = FALSE] / rowSums(x[, s, drop = FALSE])
  x[, c(cols, other), drop = FALSE]
}

# A quantity of the trajectories and phi together: the sum of squared
# standardised steps of the log-normal chain, log-strengths at unit rate,
# given each draw's phi (and sigma, where learnt). The shares and phi alone
# miss faults that only break how the trajectories and phi go together.
sbc_roughness <- function(x, active, shape, rate) {
  phi <- x[, "phi"]
  r <- phi / (1 + phi)
  s2 <- if ("sigma" %in% colnames(x)) x[, "sigma"]^2 else trigamma(shape)
  v <- s2 * (1 + 2 * phi) / (1 + phi)^2
  m <- digamma(shape)
  total <- 0
  for (i in names(active)) {
    X <- log(x[, paste0("lambda[", i, ",", active[[i]], "]"), drop = FALSE] * rate)
    for (t in seq_along(active[[i]])[-1])
      total <- total + (X[, t] - m - r * (X[, t - 1] - m))^2 / v
  }
  cbind(roughness = total)
}

# Both models of groups with an item covariate: 2 groups of 4 items, beta
# from its prior, each group's strengths Gamma(shape, shape exp(-x'beta))
# given it, shape 3 or, with `learn`, from its prior (sbc_shape()).
# prior(learn) gives `lambda`, `beta` and `shape` named as the fit's
# variables.
sbc_covariate_groups <- local({
  items <- letters[1:4]
  groups <- c("g", "h")
  item_data <- data.frame(item = items, x = c(-1, -0.2, 0.5, 1))
  x <- cbind(1, item_data$x)
  shape <- 3
  sd <- c(Tolvane:::intercept_prior_sd, 1)
  list(items = items, groups = groups, item_data = item_data, shape = shape,
       prior = function(learn = FALSE) {
         beta <- stats::rnorm(2, 0, sd)
         a <- if (learn) sbc_shape() else shape
         rate <- rep(a * exp(-x %*% beta), 2)
         list(lambda = stats::setNames(stats::rgamma(8, a, rate),
                                       paste0("lambda[", rep(groups, each = 4), ",",
                                              rep(items, 2), "]")),
              beta = stats::setNames(beta, c("beta[(Intercept)]", "beta[x]")),
              shape = if (learn) c(shape = a))
       })
})

# The league of both models over periods: 4 items over 3 periods, d
# joining in period 2 and c absent from period 2 (its strength there
# follows the chain alone).
sbc_periods <- list(
  items = letters[1:4], periods = 1:3,
  active = list(a = 1:3, b = 1:3, c = 1:3, d = 2:3),
  playing = function(t) if (t == 2) c("a", "b", "d") else if (t == 1) c("a", "b", "c")
                        else letters[1:4],
  shape = 1, rate = 0.2, phi_prior = c(2, 2))

# Strengths over periods (the chain `dynamics`, phi from its prior) with
# ties and home advantage: 4 items over 3 periods, every pair playing
# twice a period with a random side at home, d joining in period 2 and c
# absent from period 2 (its strength there follows the chain alone). The
# quantities: the shares within each period, theta, home and phi.
# `tie_model`: Rao and Kupper's `theta`, or Davidson's `nu` (no
# augmentation: the chain's Hamiltonian move does the strengths' work).
sbc_bt_dynamic <- function(dynamics, sigma_prior = NULL, tie_model = "rao-kupper") local({
  list2env(sbc_periods, environment())
  tie <- if (tie_model == "davidson") "nu" else "theta"
  sbc_model(
    sprintf("Bradley-Terry over 3 periods (%s chain%s), %s ties and home advantage: 4 items, 2 games per pair and period",
            dynamics, if (!is.null(sigma_prior)) ", sd learnt" else "",
            if (tie_model == "davidson") "Davidson's" else "Rao-Kupper"),
    prior = function() {
      prior <- sbc_chain_prior(items, active, shape, rate, phi_prior, dynamics, sigma_prior)
      c(prior$lambda,
        stats::setNames(if (tie == "nu") stats::rgamma(1, 1, 1) else 1 + stats::rgamma(1, 1, 1),
                        tie),
        home = stats::rgamma(1, 2, 2), phi = prior$phi, sigma = prior$sigma)
    },
    simulate = function(theta) sbc_period_games(theta, periods, playing),
    fit = function(data, run) do.call(bt_gibbs, c(list(
      data, iter = run$iter, warmup = run$warmup, chains = 1, shape = shape, rate = rate,
      dynamics = dynamics, sigma_prior = sigma_prior, tie_model = tie_model),
      if (dynamics != "walk") list(phi_prior = phi_prior))),
    quantities = function(x) cbind(sbc_period_shares(x, c(tie, "home", sbc_chain_quantities(
                                     dynamics, sigma_prior))),
                                   sbc_chain_roughness(x, dynamics, active, shape, rate)),
    thin = 3)
})

# The chain's own quantities, and its roughness (see sbc_roughness()).
sbc_chain_quantities <- function(dynamics, sigma_prior)
  c(if (dynamics != "walk") "phi", if (!is.null(sigma_prior)) "sigma")

sbc_chain_roughness <- function(x, dynamics, active, shape, rate)
  if (dynamics == "walk") sbc_walk_roughness(x, active) else sbc_roughness(x, active, shape, rate)

# Games over periods with ties and home advantage: every pair of
# `playing(t)` twice in period t, a random side at home, strengths
# `lambda[<item>,<period>]` of `theta`. NULL without a tie.
sbc_period_games <- function(theta, periods, playing) {
  games <- do.call(rbind, lapply(periods, function(t) {
    who <- playing(t)
    pair <- utils::combn(who, 2)
    data.frame(i = rep(pair[1, ], 2), j = rep(pair[2, ], 2), time = t)
  }))
  a0 <- theta[paste0("lambda[", games$i, ",", games$time, "]")]
  b0 <- theta[paste0("lambda[", games$j, ",", games$time, "]")]
  side <- sample(c("i", "j", "none"), nrow(games), replace = TRUE)
  a <- a0 * ifelse(side == "i", theta[["home"]], 1)
  b <- b0 * ifelse(side == "j", theta[["home"]], 1)
  u <- stats::runif(nrow(games))
  if ("nu" %in% names(theta)) {
    den <- a + b + theta[["nu"]] * sqrt(a * b)
    p_i <- a / den
    p_j <- b / den
  } else {
    th <- theta[["theta"]]
    p_i <- a / (a + th * b)
    p_j <- b / (th * a + b)
  }
  j_wins <- u >= p_i & u < p_i + p_j
  drawn <- u >= p_i + p_j
  if (!any(drawn)) return(NULL)
  data.frame(winner = ifelse(j_wins, games$j, games$i),
             loser = ifelse(j_wins, games$i, games$j), tie = drawn,
             home = ifelse(side == "i", games$i, ifelse(side == "j", games$j, NA)),
             time = games$time)
}

# Groups over periods (gamma chain, phi shared): each group-item pair its
# own chain. Group g has a, b and c in all 3 periods; group h plays in
# periods 1 and 3 only (its strengths of period 2 follow the chains
# alone), a and b throughout, d joining in period 3; c and d are in one
# group each. Theta and home are shared. Items are simulated as
# "<group>,<item>" and split into `group` for the fit.
sbc_bt_dynamic_groups <- local({
  active <- list(`g,a` = 1:3, `g,b` = 1:3, `g,c` = 1:3, `h,a` = 1:3, `h,b` = 1:3,
                 `h,d` = 3)
  playing <- function(t) c("g,a", "g,b", "g,c")
  playing_h <- function(t) if (t == 1) c("h,a", "h,b") else if (t == 3) c("h,a", "h,b", "h,d")
  shape <- 1
  rate <- 0.2
  phi_prior <- c(2, 2)
  sbc_model(
    "Bradley-Terry with 2 groups over 3 periods, ties and home advantage: a group-item chain each, one group absent from period 2",
    prior = function() {
      prior <- sbc_chain_prior(names(active), active, shape, rate, phi_prior)
      c(prior$lambda, theta = 1 + stats::rgamma(1, 1, 1), home = stats::rgamma(1, 2, 2),
        phi = prior$phi)
    },
    simulate = function(theta) {
      g <- sbc_period_games(theta, 1:3, playing)
      h <- sbc_period_games(theta, c(1, 3), playing_h)
      if (is.null(g) || is.null(h)) return(NULL)
      out <- rbind(g, h)
      out$grp <- sub(",.*$", "", out$winner)
      for (col in c("winner", "loser", "home")) out[[col]] <- sub("^.*,", "", out[[col]])
      out
    },
    fit = function(data, run) bt_gibbs(data[c("winner", "loser", "tie", "home", "time")],
                                       group = data$grp, iter = run$iter,
                                       warmup = run$warmup, chains = 1, shape = shape,
                                       rate = rate, dynamics = "gamma",
                                       phi_prior = phi_prior),
    quantities = function(x) cbind(sbc_period_shares(x, c("theta", "home", "phi")),
                                   sbc_roughness(x, active, shape, rate)),
    thin = 3)
})

# Plackett-Luce over periods (the chain `dynamics`, phi from its prior):
# 4 items over 3 periods, 6 rankings a period, each of its own set of 3
# of the items of its period with its top 2 named; d joins in period 2
# and c is in no set of period 2 (its strength there follows the chain
# alone). The quantities: the shares within each period, phi and a learnt
# sigma (`sigma_prior`).
sbc_pl_dynamic <- function(dynamics, sigma_prior = NULL) local({
  list2env(sbc_periods, environment())
  sbc_model(
    sprintf("Plackett-Luce over 3 periods (%s chain%s): 4 items, 6 top-2 rankings of sets of 3 a period",
            dynamics, if (!is.null(sigma_prior)) ", sd learnt" else ""),
    prior = function() {
      prior <- sbc_chain_prior(items, active, shape, rate, phi_prior, dynamics, sigma_prior)
      c(prior$lambda, phi = prior$phi, sigma = prior$sigma)
    },
    simulate = function(theta) {
      out <- list(rankings = list(), sets = list(), time = numeric(0))
      for (t in periods) {
        who <- playing(t)
        for (n in 1:6) {
          set <- sample(who, 3)
          lam <- theta[paste0("lambda[", set, ",", t, "]")]
          out$rankings <- c(out$rankings, list(set[sample.int(3, 2, prob = lam)]))
          out$sets <- c(out$sets, list(set))
          out$time <- c(out$time, t)
        }
        # An item of the period in no set would end its chain early (c in
        # period 3, once in 4^6 draws): the sets do not depend on theta,
        # so drawing them again leaves the calibration as it is.
        if (!all(who %in% unlist(utils::tail(out$sets, 6)))) return(NULL)
      }
      out
    },
    fit = function(data, run) do.call(pl_gibbs, c(list(
      data$rankings, sets = data$sets, time = data$time, items = items, iter = run$iter,
      warmup = run$warmup, chains = 1, shape = shape, rate = rate, dynamics = dynamics,
      sigma_prior = sigma_prior), if (dynamics != "walk") list(phi_prior = phi_prior))),
    quantities = function(x) cbind(sbc_period_shares(x, sbc_chain_quantities(dynamics,
                                                                             sigma_prior)),
                                   sbc_chain_roughness(x, dynamics, active, shape, rate)),
    thin = 2)
})

# Rankings of groups over periods (gamma chain, phi shared): each
# group-item pair its own chain. Group g ranks a, b and c in all 3
# periods; group h ranks in periods 1 and 3 only (its strengths of period
# 2 follow the chains alone), a and b throughout, d joining in period 3;
# c and d are in one group each. Each group ranks its period's items 6
# times a period, each ranking's set listed: all but the last (the top 1
# of two), every other ranking of three only the top 1, so that its two
# unchosen items make the rest the likelihood sums.
sbc_pl_dynamic_groups <- local({
  active <- list(`g,a` = 1:3, `g,b` = 1:3, `g,c` = 1:3, `h,a` = 1:3, `h,b` = 1:3,
                 `h,d` = 3)
  ranking <- list(g = function(t) c("a", "b", "c"),
                  h = function(t) if (t == 1) c("a", "b") else if (t == 3) c("a", "b", "d"))
  shape <- 1
  rate <- 0.2
  phi_prior <- c(2, 2)
  sbc_model(
    "Plackett-Luce with 2 groups over 3 periods: a group-item chain each, 6 top-1 or top-2 rankings per group and period, one group absent from period 2",
    prior = function() {
      prior <- sbc_chain_prior(names(active), active, shape, rate, phi_prior)
      c(prior$lambda, phi = prior$phi)
    },
    simulate = function(theta) {
      out <- list(rankings = list(), sets = list(), time = numeric(0), group = character(0))
      for (grp in names(ranking)) for (t in 1:3) {
        set <- ranking[[grp]](t)
        if (is.null(set)) next
        lam <- theta[paste0("lambda[", grp, ",", set, ",", t, "]")]
        for (n in 1:6) {
          k <- if (length(set) == 3L && n %% 2L == 1L) 1L else length(set) - 1L
          out$rankings <- c(out$rankings, list(set[sample.int(length(set), k, prob = lam)]))
          out$sets <- c(out$sets, list(set))
        }
        out$time <- c(out$time, rep(t, 6))
        out$group <- c(out$group, rep(grp, 6))
      }
      out
    },
    fit = function(data, run) pl_gibbs(data$rankings, sets = data$sets, time = data$time,
                                       group = data$group, items = letters[1:4],
                                       iter = run$iter, warmup = run$warmup, chains = 1,
                                       shape = shape, rate = rate, dynamics = "gamma",
                                       phi_prior = phi_prior),
    quantities = function(x) cbind(sbc_period_shares(x, "phi"),
                                   sbc_roughness(x, active, shape, rate)),
    thin = 2)
})

# Bradley-Terry with two item covariates, the moves as given (`...`);
# `shape` learnt, or fixed where given.
sbc_bt_covariates <- function(title, shape = NULL, ...) local({
  items <- letters[1:6]
  item_data <- data.frame(x = c(-1.2, -0.5, 0, 0.4, 0.9, 1.5),
                          side = c("l", "r", "l", "r", "r", "l"),
                          row.names = items)
  X <- stats::model.matrix(~ x + side, item_data)
  sd <- c(Tolvane:::intercept_prior_sd, 1, 1)
  given <- shape
  args <- c(list(...), if (!is.null(given)) list(shape = given))
  sbc_model(
    title,
    prior = function() {
      beta <- stats::rnorm(3, 0, sd)
      shape <- if (is.null(given)) sbc_shape() else given
      out <- stats::setNames(c(stats::rgamma(6, shape, shape * exp(-X %*% beta)), beta),
                             c(paste0("lambda[", items, "]"), paste0("beta[", colnames(X), "]")))
      if (is.null(given)) c(out, shape = shape) else out
    },
    simulate = function(theta) simulate_bt(stats::setNames(theta[1:6], items), 2),
    fit = function(data, run) do.call(bt_gibbs, c(list(
      data, iter = run$iter, warmup = run$warmup, chains = 1,
      item_data = item_data, covariates = ~ x + side, beta_prior_sd = 1), args)),
    quantities = function(x) cbind(sbc_shares(x),
                                   x[, startsWith(colnames(x), "beta[") |
                                       colnames(x) == "shape", drop = FALSE]))
})

# Each player's typical contribution to its lineups (a substitute's short
# minutes, a regular's long ones), so that an allocation of the lineups'
# wins that ignored the weights would show.
sbc_typical <- c(a = 0.15, b = 0.4, c = 1, d = 1, e = 2.5, f = 1)

# Team games of lineups of 1 to 3 of `items` (6), each player's weight its
# typical contribution times a little noise, a random side at home, Rao and
# Kupper's ties (Davidson's where `theta` holds `nu`): a data frame for
# bt_gibbs(), NULL without a tie when `ties`. `theta` holds the strengths,
# then `theta` (or `nu`) and `home`.
sbc_team_games <- function(theta, items, typical, n_games, ties = TRUE) {
  lambda <- stats::setNames(theta[1:6], items)
  sides <- replicate(n_games, {
    n <- sample(1:3, 2, replace = TRUE)
    p <- sample(items, sum(n))
    list(p[seq_len(n[1])], p[n[1] + seq_len(n[2])])
  }, simplify = FALSE)
  x <- lapply(sides, function(s) lapply(s, function(p)
    typical[p] * stats::runif(length(p), 0.8, 1.25)))
  strength <- function(k) vapply(seq_len(n_games), function(g)
    sum(x[[g]][[k]] * lambda[sides[[g]][[k]]]), 0)
  side <- sample(0:2, n_games, replace = TRUE)
  a <- strength(1) * ifelse(side == 1, theta[["home"]], 1)
  b <- strength(2) * ifelse(side == 2, theta[["home"]], 1)
  if ("nu" %in% names(theta)) {
    den <- a + b + theta[["nu"]] * sqrt(a * b)
    p_a <- a / den
    p_b <- b / den
  } else {
    t <- theta[["theta"]]
    p_a <- a / (a + t * b)
    p_b <- b / (b + t * a)
  }
  u <- stats::runif(n_games)
  b_wins <- u >= p_a & u < p_a + p_b
  tie <- u >= p_a + p_b
  if (ties && !any(tie)) return(NULL)
  pick <- function(k) lapply(seq_len(n_games), function(g) sides[[g]][[k]])
  weight <- function(k) lapply(seq_len(n_games), function(g) x[[g]][[k]])
  first <- pick(1)
  second <- pick(2)
  data.frame(winner = I(ifelse(b_wins, second, first)),
             loser = I(ifelse(b_wins, first, second)),
             winner_weight = I(ifelse(b_wins, weight(2), weight(1))),
             loser_weight = I(ifelse(b_wins, weight(1), weight(2))),
             tie = tie,
             home = ifelse(side == 1, vapply(first, `[`, "", 1),
                           ifelse(side == 2, vapply(second, `[`, "", 1), NA)))
}

# Team games over 3 periods (gamma chain): sbc_periods' players in
# lineups of 1 or 2, weighted as in bt_teams, 8 games a period, the first
# of them between all of its players, so that each plays in each of its
# periods but c in period 2; ties (Rao and Kupper's, or with `tie_model`
# Davidson's) and a home side. The augmentation allocates the lineups' wins
# (Rao and Kupper's), the chain's Hamiltonian move scores their games.
sbc_bt_teams_dynamic <- function(tie_model = "rao-kupper") local({
  list2env(sbc_periods, environment())
  typical <- sbc_typical[items]
  davidson <- tie_model == "davidson"
  tie <- if (davidson) "nu" else "theta"
  sbc_model(
    sprintf("Bradley-Terry over 3 periods (gamma chain), team games with weights, %s ties and home advantage: 4 players in lineups of 1 or 2, 8 games a period",
            if (davidson) "Davidson's" else "Rao-Kupper"),
    prior = function() {
      prior <- sbc_chain_prior(items, active, shape, rate, phi_prior, "gamma")
      c(prior$lambda, stats::setNames(if (davidson) stats::rgamma(1, 1, 1)
                                      else 1 + stats::rgamma(1, 1, 1), tie),
        home = stats::rgamma(1, 2, 2), phi = prior$phi)
    },
    simulate = function(theta) {
      games <- do.call(rbind, lapply(periods, function(t) {
        who <- playing(t)
        sides <- c(list({
          p <- sample(who)
          h <- length(p) %/% 2
          list(p[seq_len(h)], p[-seq_len(h)])
        }), replicate(7, {
          n <- sample(1:2, 2, replace = TRUE)
          n[2] <- min(n[2], length(who) - n[1])
          p <- sample(who, sum(n))
          list(p[seq_len(n[1])], p[n[1] + seq_len(n[2])])
        }, simplify = FALSE))
        w <- lapply(sides, function(s) lapply(s, function(p)
          unname(typical[p] * stats::runif(length(p), 0.8, 1.25))))
        strength <- function(k) vapply(seq_along(sides), function(g)
          sum(w[[g]][[k]] * theta[paste0("lambda[", sides[[g]][[k]], ",", t, "]")]), 0)
        side <- sample(0:2, length(sides), replace = TRUE)
        a <- strength(1) * ifelse(side == 1, theta[["home"]], 1)
        b <- strength(2) * ifelse(side == 2, theta[["home"]], 1)
        if (davidson) {
          den <- a + b + theta[["nu"]] * sqrt(a * b)
          p_a <- a / den
          p_b <- b / den
        } else {
          th <- theta[["theta"]]
          p_a <- a / (a + th * b)
          p_b <- b / (b + th * a)
        }
        u <- stats::runif(length(sides))
        b_wins <- u >= p_a & u < p_a + p_b
        drawn <- u >= p_a + p_b
        pick <- function(x, k) lapply(x, `[[`, k)
        data.frame(winner = I(ifelse(b_wins, pick(sides, 2), pick(sides, 1))),
                   loser = I(ifelse(b_wins, pick(sides, 1), pick(sides, 2))),
                   winner_weight = I(ifelse(b_wins, pick(w, 2), pick(w, 1))),
                   loser_weight = I(ifelse(b_wins, pick(w, 1), pick(w, 2))),
                   tie = drawn, time = t,
                   home = ifelse(side == 1, vapply(pick(sides, 1), `[`, "", 1),
                                 ifelse(side == 2, vapply(pick(sides, 2), `[`, "", 1),
                                        NA)))
      }))
      if (!any(games$tie)) return(NULL)
      games
    },
    fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                       chains = 1, shape = shape, rate = rate,
                                       dynamics = "gamma", phi_prior = phi_prior,
                                       tie_model = tie_model),
    quantities = function(x) cbind(sbc_period_shares(x, c(tie, "home", "phi")),
                                   sbc_roughness(x, active, shape, rate)),
    thin = 5)
})
# The mixture of experts of sbc_models, with `joint` passed to pl_gibbs().
# Chains start from the prior: EM's mode would cost more than the sampling
# here (the joint move still finds its metric from it).
sbc_pl_experts <- function(joint = NULL) {
  items <- letters[1:4]
  shape <- 1
  rate <- 0.1
  sd <- 1
  x <- rep(c(-1, 0, 1), each = 20)
  judges <- data.frame(x = x)
  X <- cbind(1, x)
  sbc_model(
    paste0("Plackett-Luce mixture of experts: 2 clusters, 60 full rankings of 4 items, one judges' covariate",
          if (isFALSE(joint)) ", Gibbs steps alone"),
    prior = function() {
      gamma <- matrix(stats::rnorm(4, 0, sd), 2, 2)
      eta <- X %*% t(gamma)
      p <- exp(eta) / rowSums(exp(eta))
      stats::setNames(c(stats::rgamma(8, shape, rate), colMeans(p),
                        as.vector(t(gamma - rep(colMeans(gamma), each = 2)))),
                      c(paste0("lambda[", rep(1:2, each = 4), ",", rep(items, 2), "]"),
                        "omega[1]", "omega[2]",
                        paste0("gamma[", rep(1:2, each = 2), ",",
                               c("(Intercept)", "x"), "]")))
    },
    simulate = function(theta) {
      lambda <- matrix(theta[1:8], 2, 4, byrow = TRUE)
      gamma <- matrix(theta[11:14], 2, 2, byrow = TRUE)
      eta <- X %*% t(gamma)
      p1 <- 1 / (1 + exp(eta[, 2] - eta[, 1]))
      label <- ifelse(stats::runif(60) < p1, 1L, 2L)
      t(vapply(label, function(k) sample.int(4, 4, prob = lambda[k, ]), integer(4)))
    },
    fit = function(data, run) pl_gibbs(data, input = "orderings", clusters = 2, items = items,
                                       iter = run$iter, warmup = run$warmup,
                                       chains = 1, shape = shape, rate = rate,
                                       judge_data = judges, cluster_covariates = ~ x,
                                       gamma_prior_sd = sd, start = "prior",
                                       joint = joint),
    quantities = function(x) cbind(sbc_mixture_quantities(x, 2),
                                   x[, c("gamma[1,(Intercept)]", "gamma[1,x]"), drop = FALSE]),
    align = function(theta, draws) sbc_align_clusters(theta, draws, 2, P = 2),
    thin = 10)
}

sbc_models <- list(
  bt = sbc_bt_all_pairs("Bradley-Terry: 5 items, 3 games per pair",
                        letters[1:5], shape = 1, rate = 0.2, games = 3),

  # Over 20 strengths bt_gibbs() runs the Hamiltonian move: with trajectories
  # of length 2.5 where the data lead (11 games per strength here) and 3.5
  # where the prior leads (under 2).
  bt_hmc = sbc_bt_all_pairs("Bradley-Terry, Hamiltonian move: 22 items, one game per pair",
                            sprintf("p%02d", 1:22), shape = 1, rate = 0.5,
                            games = 1),

  bt_hmc_sparse = local({
    items <- sprintf("p%02d", 1:22)
    shape <- 2
    rate <- 1
    sbc_model(
      "Bradley-Terry, Hamiltonian move: 22 items, 40 games between random pairs",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) {
        # A ring, so that every item plays, then random pairs.
        ring <- sample.int(22)
        pair <- rbind(cbind(ring, c(ring[-1], ring[1])),
                      t(replicate(18, sample.int(22, 2))))
        p <- theta[pair[, 1]] / (theta[pair[, 1]] + theta[pair[, 2]])
        first <- stats::runif(40) < p
        data.frame(winner = items[ifelse(first, pair[, 1], pair[, 2])],
                   loser = items[ifelse(first, pair[, 2], pair[, 1])])
      },
      fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate))
  }),

  bt_shared = local({
    items <- letters[1:6]
    strengths <- c("s", "s", "t", "u", "u", "u")
    shape <- 2
    rate <- 0.1
    sbc_model(
      "Bradley-Terry: 6 items sharing 3 strengths, 30 results as a data frame",
      prior = function() stats::setNames(stats::rgamma(3, shape, rate),
                                         c("lambda[s]", "lambda[t]", "lambda[u]")),
      simulate = function(theta) {
        unit <- theta[paste0("lambda[", strengths, "]")]
        pair <- t(replicate(30, sample.int(6, 2)))
        first_wins <- stats::runif(30) < unit[pair[, 1]] / (unit[pair[, 1]] + unit[pair[, 2]])
        data.frame(winner = items[ifelse(first_wins, pair[, 1], pair[, 2])],
                   loser = items[ifelse(first_wins, pair[, 2], pair[, 1])],
                   count = 1)
      },
      fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate,
                                         strengths = strengths))
  }),

  bt_ties_home = sbc_bt_ties_home(
    "Bradley-Terry with ties and home advantage: 5 items, 4 games per pair",
    # theta - 1 from bt_gibbs()'s default prior.
    "theta", function() 1 + stats::rgamma(1, 1, 1),
    function(a, b, th) list(i = a / (a + th * b), j = b / (th * a + b)),
    "rao-kupper"),

  # Davidson's ties have no augmentation: the moves on the log scale (here
  # the independence move, 7 parameters) and the rescaling move do it all.
  bt_davidson = sbc_bt_ties_home(
    "Bradley-Terry with Davidson's ties and home advantage: 5 items, 4 games per pair",
    "nu", function() stats::rgamma(1, 1, 1),
    function(a, b, nu) {
      den <- a + b + nu * sqrt(a * b)
      list(i = a / den, j = b / den)
    },
    "davidson"),

  # No augmentation: the independence move (6 parameters) and the
  # rescaling move. Data are drawn again until a group of 3 is tied, so
  # that the fit has delta[2] and delta[3].
  pl_davidson_luce = local({
    items <- letters[1:4]
    shape <- 1.5
    rate <- 0.2
    sbc_model(
      "Plackett-Luce with Davidson-Luce ties up to 3: 20 full rankings of 4 items",
      prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                           stats::setNames(stats::rgamma(2, 2, 2),
                                           c("delta[2]", "delta[3]"))),
      simulate = function(theta) {
        r <- lapply(1:20, function(i) simulate_dl(theta[1:4], c(1, theta[5:6]), items))
        if (max(unlist(lapply(r, lengths))) < 3L) return(NULL)
        r
      },
      fit = function(data, run) pl_gibbs(data, tie_model = "davidson-luce",
                                         delta_prior = c(2, 2), items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, c("delta[2]", "delta[3]"), drop = FALSE]))
  }),

  pl = local({
    items <- letters[1:5]
    shape <- 1.5
    rate <- 0.2
    sbc_model(
      "Plackett-Luce: 25 full rankings of 5 items",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) simulate_pl(theta, 25),
      fit = function(data, run) pl_gibbs(data, input = "orderings", items = items,
                                         iter = run$iter, warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate))
  }),

  # Placings of teams with Davidson-Luce ties of up to 2 teams: 20
  # free-for-alls of 4 to 6 of 6 players in teams of 1 or 2, weighted as in
  # pl_teams; no augmentation, the independence move (7 parameters) and the
  # rescaling move do it all. Data are drawn again until two teams tie.
  pl_teams_davidson_luce = local({
    items <- letters[1:6]
    shape <- 1
    rate <- 0.2
    typical <- sbc_typical
    sbc_model(
      "Plackett-Luce, placings of teams with weights and Davidson-Luce ties of 2: 20 free-for-alls of 4 to 6 of 6 players in teams of 1 or 2",
      prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                           `delta[2]` = stats::rgamma(1, 2, 2)),
      simulate = function(theta) {
        lambda <- stats::setNames(theta[1:6], items)
        games <- replicate(20, {
          p <- sample(items, sample(4:6, 1))
          size <- sample(1:2, length(p), replace = TRUE)
          team <- unname(split(p, cumsum(c(0, size))[findInterval(seq_along(p) - 1,
                                                                 cumsum(c(0, size)))]))
          w <- lapply(team, function(x) unname(typical[x] * stats::runif(length(x), 0.8, 1.25)))
          s <- mapply(function(x, wx) sum(wx * lambda[x]), team, w)
          r <- simulate_dl(s, c(1, theta[["delta[2]"]]), seq_along(team))
          place <- function(v) lapply(r, function(g) if (length(g) == 1L) v[[g]] else v[g])
          list(teams = place(team), weights = place(w), tied = any(lengths(r) > 1L))
        }, simplify = FALSE)
        if (!any(vapply(games, `[[`, NA, "tied"))) return(NULL)
        list(rankings = lapply(games, `[[`, "teams"), weights = lapply(games, `[[`, "weights"))
      },
      fit = function(data, run) pl_gibbs(data$rankings, teams = TRUE,
                                         team_weights = data$weights,
                                         tie_model = "davidson-luce", delta_prior = c(2, 2),
                                         iter = run$iter, warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, "delta[2]", drop = FALSE]),
      thin = 3)
  }),

  # Placings of teams: 20 free-for-alls, each of 4 to 6 of 6 players in
  # teams of 1 or 2, weighted as in bt_teams (each player's typical
  # contribution), ranked by Plackett-Luce on the teams' summed strengths.
  pl_teams = local({
    items <- letters[1:6]
    shape <- 1
    rate <- 0.2
    typical <- sbc_typical
    sbc_model(
      "Plackett-Luce, placings of teams with weights: 20 free-for-alls of 4 to 6 of 6 players in teams of 1 or 2",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) {
        lambda <- stats::setNames(theta, items)
        games <- replicate(20, {
          p <- sample(items, sample(4:6, 1))
          size <- sample(1:2, length(p), replace = TRUE)
          team <- split(p, cumsum(c(0, size))[findInterval(seq_along(p) - 1,
                                                          cumsum(c(0, size)))])
          team <- unname(team)
          w <- lapply(team, function(x) unname(typical[x] * stats::runif(length(x), 0.8, 1.25)))
          s <- mapply(function(x, wx) sum(wx * lambda[x]), team, w)
          o <- sample(length(s), prob = s)
          list(teams = team[o], weights = w[o])
        }, simplify = FALSE)
        list(rankings = lapply(games, `[[`, "teams"), weights = lapply(games, `[[`, "weights"))
      },
      fit = function(data, run) pl_gibbs(data$rankings, teams = TRUE,
                                         team_weights = data$weights, iter = run$iter,
                                         warmup = run$warmup, chains = 1, shape = shape,
                                         rate = rate),
      thin = 10)
  }),

  pl_grouped = local({
    items <- letters[1:4]
    groups <- c("g", "h")
    shape <- 1
    rate <- 0.1
    sbc_model(
      "Plackett-Luce: 2 known groups of 20 top-2 rankings of 4 items",
      prior = function() stats::setNames(
        stats::rgamma(8, shape, rate),
        paste0("lambda[", rep(groups, each = 4), ",", rep(items, 2), "]")),
      simulate = function(theta) {
        lambda <- matrix(theta, 2, 4, byrow = TRUE)
        rbind(simulate_pl(lambda[1, ], 20, 2), simulate_pl(lambda[2, ], 20, 2))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", sets = "all",
                                         group = rep(groups, each = 20), items = items, iter = run$iter,
                                         warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate))
  }),

  pl_named = local({
    items <- letters[1:6]
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Plackett-Luce, sets = \"named\": 30 full rankings of random sets of 2 to 4 of 6 items",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) lapply(seq_len(30), function(r) {
        set <- sample.int(6, sample(2:4, 1))
        items[set[sample.int(length(set), length(set), prob = theta[set])]]
      }),
      fit = function(data, run) pl_gibbs(data, sets = "named", items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate))
  }),

  pl_sets = local({
    items <- letters[1:6]
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Plackett-Luce, a list of sets: 30 top-1 or top-2 rankings of random sets of 3 to 5 of 6 items",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) {
        sets <- lapply(seq_len(30), function(r) sample.int(6, sample(3:5, 1)))
        rankings <- lapply(sets, function(set)
          items[set[sample.int(length(set), sample(1:2, 1), prob = theta[set])]])
        list(rankings = rankings, sets = lapply(sets, function(set) items[set]))
      },
      fit = function(data, run) pl_gibbs(data$rankings, sets = data$sets, items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate))
  }),

  pl_top = local({
    items <- letters[1:5]
    shape <- 1.5
    rate <- 0.2
    sbc_model(
      "Plackett-Luce, sets = \"all\": 30 top-1 to top-3 rankings of 5 items",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) lapply(seq_len(30), function(r)
        items[sample.int(5, sample(1:3, 1), prob = theta)]),
      fit = function(data, run) pl_gibbs(data, sets = "all", items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate))
  }),

  pl_weights = local({
    items <- letters[1:4]
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Plackett-Luce with weights, a rank table: 40 judges' top-2 rankings of 4 items",
      prior = sbc_gamma_prior(items, shape, rate),
      simulate = function(theta) {
        top <- simulate_pl(theta, 40, 2)
        key <- paste(top[, 1], top[, 2])
        first <- !duplicated(key)
        ranks <- matrix(NA_real_, sum(first), 4, dimnames = list(NULL, items))
        ranks[cbind(seq_len(sum(first)), top[first, 1])] <- 1
        ranks[cbind(seq_len(sum(first)), top[first, 2])] <- 2
        list(ranks = as.data.frame(ranks),
             weights = as.vector(table(factor(key, key[first]))))
      },
      fit = function(data, run) pl_gibbs(data$ranks, input = "ranks", sets = "all",
                                         weights = data$weights, iter = run$iter,
                                         warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate))
  }),

  pl_mixture = local({
    items <- letters[1:4]
    shape <- 1
    rate <- 0.1
    alpha <- 1.5
    sbc_model(
      "Plackett-Luce mixture: 2 clusters, 60 full rankings of 4 items",
      prior = function() {
        g <- stats::rgamma(2, alpha)
        stats::setNames(c(stats::rgamma(8, shape, rate), g / sum(g)),
                        c(paste0("lambda[", rep(1:2, each = 4), ",", rep(items, 2), "]"),
                          "omega[1]", "omega[2]"))
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:8], 2, 4, byrow = TRUE)
        label <- sample.int(2, 60, replace = TRUE, prob = theta[9:10])
        t(vapply(label, function(k) sample.int(4, 4, prob = lambda[k, ]), integer(4)))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", clusters = 2, items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate,
                                         alpha = alpha, start = "prior"),
      quantities = function(x) sbc_mixture_quantities(x, 2),
      align = function(theta, draws) sbc_align_clusters(theta, draws, 2),
      # Some data sets leave the clusters hard to tell apart, and there the
      # relabelled draws mix slowly.
      thin = 10)
  }),

  # Each cluster's strengths around the same covariates' prediction.
  pl_mixture_covariates = local({
    items <- letters[1:5]
    item_data <- data.frame(x = c(-1, -0.3, 0.2, 0.6, 1.4), row.names = items)
    X <- stats::model.matrix(~ x, item_data)
    sd <- c(Tolvane:::intercept_prior_sd, 1)
    alpha <- 1.5
    sbc_model(
      "Plackett-Luce mixture with an item covariate, shape learnt: 2 clusters, 60 full rankings of 5 items",
      prior = function() {
        beta <- stats::rnorm(2, 0, sd)
        shape <- sbc_shape()
        g <- stats::rgamma(2, alpha)
        stats::setNames(c(stats::rgamma(10, shape, shape * exp(-rep(X %*% beta, 2))),
                          g / sum(g), beta, shape),
                        c(paste0("lambda[", rep(1:2, each = 5), ",", rep(items, 2), "]"),
                          "omega[1]", "omega[2]", paste0("beta[", colnames(X), "]"), "shape"))
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:10], 2, 5, byrow = TRUE)
        label <- sample.int(2, 60, replace = TRUE, prob = theta[11:12])
        t(vapply(label, function(k) sample.int(5, 5, prob = lambda[k, ]), integer(5)))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", clusters = 2, items = items,
                                         item_data = item_data, covariates = ~ x,
                                         beta_prior_sd = 1, iter = run$iter,
                                         warmup = run$warmup, chains = 1, alpha = alpha,
                                         start = "prior"),
      quantities = function(x) cbind(sbc_mixture_quantities(x, 2),
                                     x[, c("beta[x]", "shape"), drop = FALSE]),
      align = function(theta, draws) sbc_align_clusters(theta, draws, 2, shared = 3),
      thin = 10)
  }),

  # Cluster probabilities softmax(gamma_k0 + gamma_k1 x) from one judges'
  # covariate taking three values, so that identical rankings of judges
  # alike merge into weighted rows. The true gamma rows are iid from their
  # prior; the fit records them centred over the clusters, and the weights
  # omega as the clusters' shares of the judges (see sbc_pl_experts()).
  pl_experts = sbc_pl_experts(),
  # The Gibbs steps alone, without the joint move that would hide their
  # faults.
  pl_experts_gibbs = sbc_pl_experts(joint = FALSE),

  # Item covariates: beta and shape from their priors, the strengths
  # Gamma(shape, shape exp(-x'beta)) given them. The fit's sampler runs the
  # Hamiltonian move (forced on), whose beta and shape are redrawn after it.
  bt_covariates = sbc_bt_covariates(
    "Bradley-Terry with 2 item covariates, shape learnt, Hamiltonian move: 6 items, 2 games per pair",
    hmc = TRUE),
  # The independence move under a prior with parameters of its own, which
  # scores each step's proposals at that step.
  bt_covariates_imh = sbc_bt_covariates(
    "Bradley-Terry with 2 item covariates, shape 2, independence move: 6 items, 2 games per pair",
    shape = 2, hmc = FALSE, imh = TRUE),

  bt_dynamic = sbc_bt_dynamic("gamma"),
  bt_dynamic_davidson = sbc_bt_dynamic("gamma", tie_model = "davidson"),

  pl_dynamic = sbc_pl_dynamic("gamma"),

  # The log-normal chain: its own prior half, the same likelihoods.
  bt_dynamic_lognormal = sbc_bt_dynamic("lognormal"),

  bt_dynamic_groups = sbc_bt_dynamic_groups,

  pl_dynamic_groups = sbc_pl_dynamic_groups,

  # Rankings with the chain's stationary sd learnt (its moves are the
  # prior half's, shared with pairs).
  pl_dynamic_lognormal = sbc_pl_dynamic("lognormal", sigma_prior = 1),

  # The random walk, its step sd learnt: its own prior half, the same
  # likelihoods.
  bt_dynamic_walk = sbc_bt_dynamic("walk", sigma_prior = 0.5),
  pl_dynamic_walk = sbc_pl_dynamic("walk", sigma_prior = 0.5),
  # The same with the joint move of log sigma and the innovations added.
  bt_dynamic_walk_joint = local({
    m <- sbc_bt_dynamic("walk", sigma_prior = 0.5)
    fit <- m$fit
    m$title <- paste0(m$title, "; the joint move of log sigma added")
    m$fit <- function(data, run)
      sbc_with_replaced("dynamic_moves", function(saved) union(saved, "sigma_joint"),
                        fit(data, run))
    m
  }),

  # Two groups share beta and the learnt shape; each group's strengths are
  # drawn given them.
  pl_grouped_covariates = local({
    list2env(sbc_covariate_groups, environment())
    sbc_model(
      "Plackett-Luce with an item covariate, shape learnt: 2 known groups of 15 top-2 rankings of 4 items",
      prior = function() {
        p <- sbc_covariate_groups$prior(learn = TRUE)
        c(p$lambda, p$beta, p$shape)
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:8], 2, 4, byrow = TRUE)
        rbind(simulate_pl(lambda[1, ], 15, 2), simulate_pl(lambda[2, ], 15, 2))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", sets = "all",
                                         group = rep(groups, each = 15), items = items,
                                         iter = run$iter, warmup = run$warmup, chains = 1,
                                         item_data = item_data,
                                         covariates = ~ x, beta_prior_sd = 1),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, startsWith(colnames(x), "beta[") |
                                         colnames(x) == "shape", drop = FALSE]))
  }),

  # Team games: lineups of 1 to 3 of 6 players, each player's contribution
  # weighted (sbc_typical), the side's strength the weighted sum; ties and
  # a home side.
  bt_teams = local({
    items <- letters[1:6]
    typical <- sbc_typical
    shape <- 1
    rate <- 0.2
    n_games <- 30
    sbc_model(
      "Bradley-Terry, team games with weights, ties and home advantage: 6 players, 30 games of lineups of 1 to 3",
      prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                           theta = 1 + stats::rgamma(1, 1, 1), home = stats::rgamma(1, 2, 2)),
      simulate = function(theta) sbc_team_games(theta, items, typical, n_games),
      fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("theta", "home"), drop = FALSE]),
      thin = 10)
  }),

  # Team games with Davidson's ties on the lineups' summed strengths: no
  # augmentation, the moves on the players' log-strengths (here the
  # independence move, 8 parameters) and the rescaling move do it all.
  bt_teams_davidson = local({
    items <- letters[1:6]
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Bradley-Terry, team games with weights, Davidson's ties and home advantage: 6 players, 30 games of lineups of 1 to 3",
      prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                           nu = stats::rgamma(1, 2, 2), home = stats::rgamma(1, 2, 2)),
      simulate = function(theta) sbc_team_games(theta, items, sbc_typical, 30),
      fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate,
                                         tie_model = "davidson", nu_prior = c(2, 2)),
      quantities = function(x) cbind(sbc_shares(x), x[, c("nu", "home"), drop = FALSE]),
      thin = 3)
  }),

  # Team games over time: see sbc_bt_teams_dynamic().
  bt_teams_dynamic = sbc_bt_teams_dynamic(),
  bt_teams_dynamic_davidson = sbc_bt_teams_dynamic("davidson"),

  # Team games with an item covariate, shape learnt, no ties: the moves of
  # beta with the log-strengths score the lineups' games.
  bt_teams_covariates = local({
    items <- letters[1:6]
    item_data <- data.frame(x = c(-1.2, -0.5, 0, 0.4, 0.9, 1.5), row.names = items)
    X <- stats::model.matrix(~ x, item_data)
    sd <- c(Tolvane:::intercept_prior_sd, 1)
    sbc_model(
      "Bradley-Terry, team games with weights and an item covariate, shape learnt: 6 players, 40 games of lineups of 1 to 3",
      prior = function() {
        beta <- stats::rnorm(2, 0, sd)
        shape <- sbc_shape()
        c(stats::setNames(c(stats::rgamma(6, shape, shape * exp(-X %*% beta)), beta),
                          c(paste0("lambda[", items, "]"), paste0("beta[", colnames(X), "]"))),
          shape = shape)
      },
      simulate = function(theta) sbc_team_games(c(theta, theta = 1, home = 1), items,
                                                sbc_typical, 40, ties = FALSE),
      fit = function(data, run) bt_gibbs(data[c("winner", "loser", "winner_weight",
                                                "loser_weight")],
                                         iter = run$iter, warmup = run$warmup, chains = 1,
                                         item_data = item_data, covariates = ~ x,
                                         beta_prior_sd = 1),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, startsWith(colnames(x), "beta[") |
                                         colnames(x) == "shape", drop = FALSE]),
      thin = 10)
  }),

  # Groups of judges in bt_gibbs(): each group its own strengths, theta and
  # home shared.
  bt_grouped = local({
    items <- letters[1:4]
    groups <- c("g", "h")
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Bradley-Terry with groups, ties and home advantage: 2 groups of 4 items, 4 games per pair",
      prior = function() c(stats::setNames(
        stats::rgamma(8, shape, rate),
        paste0("lambda[", rep(groups, each = 4), ",", rep(items, 2), "]")),
        theta = 1 + stats::rgamma(1, 1, 1), home = stats::rgamma(1, 2, 2)),
      simulate = sbc_tied_group_games(groups, items, 4),
      fit = function(data, run) bt_gibbs(data[c("winner", "loser", "tie", "home")],
                                         group = data$grp, iter = run$iter,
                                         warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("theta", "home"), drop = FALSE]))
  }),

  # Groups of judges with an item covariate: the groups share beta, each
  # group's strengths Gamma(shape, shape exp(-x'beta)) given it, theta and
  # home shared. The Hamiltonian move (forced on) runs on both groups'
  # log-strengths, centred by the one beta. `shape` is given, so fixed.
  bt_grouped_covariates = local({
    list2env(sbc_covariate_groups, environment())
    sbc_model(
      "Bradley-Terry with groups, an item covariate, ties and home advantage: 2 groups of 4 items, 3 games per pair",
      prior = function() {
        p <- sbc_covariate_groups$prior()
        c(p$lambda, theta = 1 + stats::rgamma(1, 1, 1), home = stats::rgamma(1, 2, 2), p$beta)
      },
      simulate = sbc_tied_group_games(groups, items, 3),
      fit = function(data, run) bt_gibbs(data[c("winner", "loser", "tie", "home")],
                                         group = data$grp, item_data = item_data,
                                         covariates = ~ x, beta_prior_sd = 1,
                                         hmc = TRUE, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, c("theta", "home", "beta[(Intercept)]", "beta[x]"),
                                       drop = FALSE]))
  }),

  # Contest variables with ties and home advantage: a numeric and a
  # two-level factor per side, whose coefficients have Normal(0, 0.5^2)
  # priors. The numeric's sides differ little, so that its posterior
  # leans on the prior, and a wrong prior shows. The Hamiltonian move (forced on) runs given gamma.
  bt_contest = local({
    items <- letters[1:5]
    shape <- 1
    rate <- 0.2
    pair <- utils::combn(5, 2)
    i <- rep(pair[1, ], each = 4)
    j <- rep(pair[2, ], each = 4)
    n <- length(i)
    sbc_model(
      "Bradley-Terry with 2 contest variables, ties and home advantage, Hamiltonian move: 5 items, 4 games per pair",
      prior = function() c(sbc_gamma_prior(items, shape, rate)(),
                           theta = 1 + stats::rgamma(1, 1, 1), home = stats::rgamma(1, 2, 2),
                           "contest[x]" = stats::rnorm(1, 0, 0.5),
                           "contest[fb]" = stats::rnorm(1, 0, 0.5)),
      simulate = function(theta) {
        lambda <- theta[1:5]
        g <- theta[c("contest[x]", "contest[fb]")]
        xi <- stats::rnorm(n, 0, 0.1)
        xj <- stats::rnorm(n, 0, 0.1)
        fi <- sample(c("a", "b"), n, replace = TRUE)
        fj <- sample(c("a", "b"), n, replace = TRUE)
        side <- sample(c("i", "j", "none"), n, replace = TRUE)
        a <- lambda[i] * exp(g[1] * xi + g[2] * (fi == "b")) *
          ifelse(side == "i", theta[["home"]], 1)
        b <- lambda[j] * exp(g[1] * xj + g[2] * (fj == "b")) *
          ifelse(side == "j", theta[["home"]], 1)
        th <- theta[["theta"]]
        p_i <- a / (a + th * b)
        p_j <- b / (th * a + b)
        u <- stats::runif(n)
        j_wins <- u >= p_i & u < p_i + p_j
        tie <- u >= p_i + p_j
        if (!any(tie)) return(NULL)
        data.frame(winner = items[ifelse(j_wins, j, i)], loser = items[ifelse(j_wins, i, j)],
                   tie = tie, home = ifelse(side == "i", items[i],
                                            ifelse(side == "j", items[j], NA)),
                   x_winner = ifelse(j_wins, xj, xi), x_loser = ifelse(j_wins, xi, xj),
                   f_winner = ifelse(j_wins, fj, fi), f_loser = ifelse(j_wins, fi, fj))
      },
      fit = function(data, run) bt_gibbs(data, contest = ~ x + f, contest_prior_sd = 0.5,
                                         hmc = TRUE, iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, c("theta", "home", "contest[x]", "contest[fb]"),
                                       drop = FALSE]))
  }),

  # Groups that borrow strength, with the Hamiltonian move (forced on),
  # which runs given kappa, the parents and their shape (learnt). One group
  # has few games.
  bt_pooled = local({
    items <- letters[1:4]
    groups <- c("g", "h", "k")
    rate <- 0.5
    kappa_prior <- c(2, 0.4)
    sbc_model(
      "Bradley-Terry, pooled groups, shape learnt, Hamiltonian move: 3 groups of 4 items, 3, 3 and 1 games per pair",
      prior = sbc_pooled_prior(groups, items, rate, kappa_prior),
      simulate = function(theta) {
        lambda <- matrix(theta[1:12], 3, 4, byrow = TRUE, dimnames = list(groups, items))
        games <- sbc_group_games(lambda, items, 3)
        # Group k keeps the first of each pair's three games.
        games[games$grp != "k" | seq_len(nrow(games)) %% 3 == 1, ]
      },
      fit = function(data, run) bt_gibbs(data[c("winner", "loser")], group = data$grp,
                                         pool = TRUE, kappa_prior = kappa_prior,
                                         hmc = TRUE, iter = run$iter, warmup = run$warmup,
                                         chains = 1, rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("kappa", "shape"), drop = FALSE]))
  }),

  # Judges nested in two outer groups, pooled at both levels, with the
  # Hamiltonian move (forced on); one judge has few games.
  bt_pooled_nested = local({
    items <- letters[1:3]
    judges <- paste0("j", 1:5)
    outer <- c("u", "u", "u", "v", "v")
    rate <- 0.5
    kappa_prior <- c(2, 0.4)
    sbc_model(
      "Bradley-Terry, judges nested in outer groups, pooled at both levels, shape learnt, Hamiltonian move: 3 + 2 judges of 3 items, 3 games per pair (1 for one judge)",
      prior = sbc_nested_prior(outer, judges, items, rate, kappa_prior),
      simulate = function(theta) {
        lambda <- matrix(theta[1:15], 5, 3, byrow = TRUE, dimnames = list(judges, items))
        games <- sbc_group_games(lambda, items, 3)
        games <- games[games$grp != "j5" | seq_len(nrow(games)) %% 3 == 1, ]
        games$outer <- outer[match(games$grp, judges)]
        games
      },
      fit = function(data, run) bt_gibbs(data[c("winner", "loser")],
                                         group = data[c("outer", "grp")],
                                         pool = TRUE, kappa_prior = kappa_prior,
                                         hmc = TRUE, iter = run$iter, warmup = run$warmup,
                                         chains = 1, rate = rate),
      quantities = function(x)
        cbind(sbc_shares(x), x[, c(grep("^parent\\[", colnames(x), value = TRUE),
                                   "kappa1", "kappa2", "shape"), drop = FALSE]))
  }),

  pl_pooled_nested = local({
    items <- letters[1:4]
    judges <- paste0("j", 1:5)
    outer <- c("u", "u", "u", "v", "v")
    rate <- 0.2
    kappa_prior <- c(2, 0.4)
    n <- c(6, 6, 6, 6, 2)
    sbc_model(
      "Plackett-Luce, judges nested in outer groups, pooled at both levels, shape learnt: 3 + 2 judges of 6 top-2 rankings of 4 items (2 for one judge)",
      prior = sbc_nested_prior(outer, judges, items, rate, kappa_prior),
      simulate = function(theta) {
        lambda <- matrix(theta[1:20], 5, 4, byrow = TRUE)
        do.call(rbind, lapply(1:5, function(g) simulate_pl(lambda[g, ], n[g], 2)))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", sets = "all",
                                         group = list(rep(outer, n), rep(judges, n)),
                                         items = items, pool = TRUE,
                                         kappa_prior = kappa_prior, iter = run$iter,
                                         warmup = run$warmup, chains = 1, rate = rate),
      quantities = function(x)
        cbind(sbc_shares(x), x[, c(grep("^parent\\[", colnames(x), value = TRUE),
                                   "kappa1", "kappa2", "shape"), drop = FALSE]))
  }),

  pl_pooled = local({
    items <- letters[1:4]
    groups <- c("g", "h", "k")
    rate <- 0.2
    kappa_prior <- c(2, 0.4)
    n <- c(15, 15, 4)
    sbc_model(
      "Plackett-Luce, pooled groups, shape learnt: 3 groups of 15, 15 and 4 top-2 rankings of 4 items",
      prior = sbc_pooled_prior(groups, items, rate, kappa_prior),
      simulate = function(theta) {
        lambda <- matrix(theta[1:12], 3, 4, byrow = TRUE)
        do.call(rbind, lapply(1:3, function(g) simulate_pl(lambda[g, ], n[g], 2)))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", sets = "all",
                                         group = rep(groups, n), items = items,
                                         pool = TRUE, kappa_prior = kappa_prior,
                                         iter = run$iter, warmup = run$warmup, chains = 1,
                                         rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("kappa", "shape"), drop = FALSE]))
  }),

  # Pooled groups whose parents follow an item covariate, the Hamiltonian
  # move (forced on) given kappa, the parents and beta; one group has few
  # games.
  bt_pooled_covariates = local({
    groups <- c("g", "h", "k")
    item_data <- data.frame(item = letters[1:5], x = c(-1, -0.4, 0, 0.6, 1.2))
    kappa_prior <- c(2, 0.4)
    sbc_model(
      "Bradley-Terry, pooled groups with an item covariate, shape learnt, Hamiltonian move: 3 groups of 5 items, 2, 2 and 1 games per pair",
      prior = sbc_pooled_covariate_prior(groups, item_data, kappa_prior),
      simulate = function(theta) {
        lambda <- matrix(theta[1:15], 3, 5, byrow = TRUE,
                         dimnames = list(groups, item_data$item))
        games <- sbc_group_games(lambda, item_data$item, 2)
        games[games$grp != "k" | seq_len(nrow(games)) %% 2 == 1, ]
      },
      fit = function(data, run) bt_gibbs(data[c("winner", "loser")], group = data$grp,
                                         pool = TRUE, kappa_prior = kappa_prior,
                                         item_data = item_data, covariates = ~ x,
                                         beta_prior_sd = 1, hmc = TRUE, iter = run$iter,
                                         warmup = run$warmup, chains = 1),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, c("beta[(Intercept)]", "beta[x]", "kappa", "shape"),
                                       drop = FALSE]))
  }),

  # The same prior with the parents' shape given, over rankings.
  pl_pooled_covariates = local({
    groups <- c("g", "h", "k")
    item_data <- data.frame(item = letters[1:4], x = c(-1, -0.2, 0.5, 1))
    kappa_prior <- c(2, 0.4)
    n <- c(12, 12, 4)
    sbc_model(
      "Plackett-Luce, pooled groups with an item covariate, shape 2 given: 3 groups of 12, 12 and 4 top-2 rankings of 4 items",
      prior = sbc_pooled_covariate_prior(groups, item_data, kappa_prior, shape = 2),
      simulate = function(theta) {
        lambda <- matrix(theta[1:12], 3, 4, byrow = TRUE)
        do.call(rbind, lapply(1:3, function(g) simulate_pl(lambda[g, ], n[g], 2)))
      },
      fit = function(data, run) pl_gibbs(data, input = "orderings", sets = "all",
                                         group = rep(groups, n), items = item_data$item,
                                         pool = TRUE, kappa_prior = kappa_prior, shape = 2,
                                         item_data = item_data, covariates = ~ x,
                                         beta_prior_sd = 1, iter = run$iter,
                                         warmup = run$warmup, chains = 1),
      quantities = function(x) cbind(sbc_shares(x),
                                     x[, c("beta[(Intercept)]", "beta[x]", "kappa"),
                                       drop = FALSE]))
  }),

  # Ties without augmentation under priors with parameters of their own:
  # the Hamiltonian move, then those parameters' own moves, do it all.
  bt_davidson_covariates = local({
    items <- letters[1:6]
    item_data <- data.frame(x = c(-1.2, -0.5, 0, 0.4, 0.9, 1.5),
                            side = c("l", "r", "l", "r", "r", "l"),
                            row.names = items)
    X <- stats::model.matrix(~ x + side, item_data)
    sd <- c(Tolvane:::intercept_prior_sd, 1, 1)
    sbc_model(
      "Bradley-Terry with Davidson's ties and 2 item covariates, shape learnt: 6 items, 2 games per pair",
      prior = function() {
        beta <- stats::rnorm(3, 0, sd)
        shape <- sbc_shape()
        stats::setNames(c(stats::rgamma(6, shape, shape * exp(-X %*% beta)),
                          stats::rgamma(1, 1, 1), beta, shape),
                        c(paste0("lambda[", items, "]"), "nu",
                          paste0("beta[", colnames(X), "]"), "shape"))
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:6], 1, dimnames = list("g", items))
        out <- sbc_group_games(lambda, items, 2, nu = theta[["nu"]])
        if (!any(out$tie)) return(NULL)
        out[c("winner", "loser", "tie")]
      },
      fit = function(data, run) bt_gibbs(data, iter = run$iter, warmup = run$warmup,
                                         chains = 1, tie_model = "davidson",
                                         item_data = item_data, covariates = ~ x + side,
                                         beta_prior_sd = 1),
      quantities = function(x) cbind(sbc_shares(x), x[, "nu", drop = FALSE],
                                     x[, startsWith(colnames(x), "beta[") |
                                         colnames(x) == "shape", drop = FALSE]))
  }),

  bt_davidson_pooled = local({
    items <- letters[1:4]
    groups <- c("g", "h", "k")
    rate <- 0.5
    kappa_prior <- c(2, 0.4)
    pooled <- sbc_pooled_prior(groups, items, rate, kappa_prior)
    sbc_model(
      "Bradley-Terry with Davidson's ties, pooled groups, shape learnt: 3 groups of 4 items, 3 games per pair",
      prior = function() {
        p <- pooled()
        c(p[1:12], nu = stats::rgamma(1, 1, 1), p[c("kappa", "shape")])
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:12], 3, 4, byrow = TRUE, dimnames = list(groups, items))
        out <- sbc_group_games(lambda, items, 3, nu = theta[["nu"]])
        if (!any(out$tie)) return(NULL)
        out
      },
      fit = function(data, run) bt_gibbs(data[c("winner", "loser", "tie")], group = data$grp,
                                         pool = TRUE, kappa_prior = kappa_prior,
                                         tie_model = "davidson", iter = run$iter,
                                         warmup = run$warmup, chains = 1, rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("nu", "kappa", "shape"),
                                                     drop = FALSE]))
  }),

  pl_davidson_luce_covariates = local({
    items <- letters[1:5]
    item_data <- data.frame(x = c(-1, -0.3, 0.2, 0.6, 1.4), row.names = items)
    X <- stats::model.matrix(~ x, item_data)
    shape <- 2
    sd <- c(Tolvane:::intercept_prior_sd, 1)
    sbc_model(
      "Plackett-Luce with Davidson-Luce ties up to 2 and an item covariate: 20 full rankings of 5 items",
      prior = function() {
        beta <- stats::rnorm(2, 0, sd)
        stats::setNames(c(stats::rgamma(5, shape, shape * exp(-X %*% beta)),
                          stats::rgamma(1, 2, 2), beta),
                        c(paste0("lambda[", items, "]"), "delta[2]",
                          paste0("beta[", colnames(X), "]")))
      },
      simulate = function(theta) {
        r <- lapply(1:20, function(i) simulate_dl(theta[1:5], c(1, theta[[6]], 0), items))
        if (max(unlist(lapply(r, lengths))) < 2L) return(NULL)
        r
      },
      fit = function(data, run) pl_gibbs(data, tie_model = "davidson-luce",
                                         delta_prior = c(2, 2), items = items,
                                         item_data = item_data, covariates = ~ x,
                                         beta_prior_sd = 1, iter = run$iter,
                                         warmup = run$warmup, chains = 1, shape = shape),
      quantities = function(x) cbind(sbc_shares(x), x[, "delta[2]", drop = FALSE],
                                     x[, startsWith(colnames(x), "beta["), drop = FALSE]))
  }),

  pl_davidson_luce_pooled = local({
    items <- letters[1:4]
    groups <- c("g", "h")
    shape <- 1.5
    rate <- 0.2
    kappa_prior <- c(2, 0.4)
    n <- c(15, 6)
    pooled <- sbc_pooled_prior(groups, items, rate, kappa_prior, shape = shape)
    sbc_model(
      "Plackett-Luce with Davidson-Luce ties up to 2, pooled groups, shape given: 15 and 6 full rankings of 4 items",
      prior = function() {
        p <- pooled()
        c(p[1:8], "delta[2]" = stats::rgamma(1, 2, 2), p["kappa"])
      },
      simulate = function(theta) {
        lambda <- matrix(theta[1:8], 2, 4, byrow = TRUE)
        r <- unlist(lapply(1:2, function(g) lapply(seq_len(n[g]), function(i)
          simulate_dl(lambda[g, ], c(1, theta[["delta[2]"]], 0), items))),
          recursive = FALSE)
        if (max(unlist(lapply(r, lengths))) < 2L) return(NULL)
        r
      },
      fit = function(data, run) pl_gibbs(data, tie_model = "davidson-luce",
                                         delta_prior = c(2, 2), items = items,
                                         group = rep(groups, n), pool = TRUE,
                                         kappa_prior = kappa_prior, iter = run$iter,
                                         warmup = run$warmup, chains = 1, shape = shape,
                                         rate = rate),
      quantities = function(x) cbind(sbc_shares(x), x[, c("delta[2]", "kappa"), drop = FALSE]))
  })
)

# The team models with the augmentation alone (the moves off), whose
# allocation of the lineups' wins the moves would otherwise hide.
sbc_models$bt_teams_gibbs <- local({
  m <- sbc_models$bt_teams
  fit <- m$fit
  m$title <- paste(m$title, "(augmentation alone)")
  m$fit <- function(data, run) {
    with_moves_off <- function(...) bt_gibbs(..., hmc = FALSE, imh = FALSE)
    environment(fit) <- list2env(list(bt_gibbs = with_moves_off), parent = environment(fit))
    fit(data, run)
  }
  m
})
sbc_models$pl_mixture_gibbs <- local({
  m <- sbc_models$pl_mixture
  fit <- m$fit
  m$title <- paste(m$title, "(Gibbs sweeps alone, compiled)")
  m$fit <- function(data, run) {
    with_moves_off <- function(...) pl_gibbs(..., joint = FALSE)
    environment(fit) <- list2env(list(pl_gibbs = with_moves_off), parent = environment(fit))
    fit(data, run)
  }
  m
})
sbc_models$pl_teams_gibbs <- local({
  m <- sbc_models$pl_teams
  fit <- m$fit
  m$title <- paste(m$title, "(augmentation alone)")
  m$fit <- function(data, run) {
    with_moves_off <- function(...) pl_gibbs(..., joint = FALSE)
    environment(fit) <- list2env(list(pl_gibbs = with_moves_off), parent = environment(fit))
    fit(data, run)
  }
  m
})

# ---- Running and testing -----------------------------------------------------

# Ranks of the true quantities in `size$replicates` replicates of `model`:
# a replicates x quantities matrix; attribute `ess` holds the median bulk
# ESS of each replicate's kept draws. Replicate s runs from its own seed,
# so the ranks do not depend on `cores`.
sbc_ranks <- function(model, size, seed = 1, cores = 1) {
  one <- function(s) {
    set.seed((seed * 100003 + s) %% .Machine$integer.max)
    repeat {
      theta <- model$prior()
      data <- model$simulate(theta)
      if (!is.null(data)) break
    }
    # One short chain is the design here: its convergence warnings say
    # nothing about calibration, nor does simulated data that happen not to
    # link all items (the posterior is as right there).
    fit <- withCallingHandlers(
      model$fit(data, list(iter = size$draws * model$thin, warmup = size$warmup)),
      warning = function(w)
        if (inherits(w, "tolvane_warning_components") ||
            grepl("have not converged|ESS has been capped", conditionMessage(w)))
          invokeRestart("muffleWarning"))
    draws <- unclass(posterior::as_draws_matrix(fit))
    draws <- draws[seq(model$thin, by = model$thin, length.out = size$draws), , drop = FALSE]
    truth <- model$quantities(t(model$align(theta, draws)))
    q <- model$quantities(draws)
    c(colSums(q < truth[rep(1, nrow(q)), , drop = FALSE]),
      ess = stats::median(suppressWarnings(apply(q, 2, posterior::ess_bulk))))
  }
  reps <- seq_len(size$replicates)
  out <- if (cores > 1) parallel::mclapply(reps, one, mc.cores = cores) else lapply(reps, one)
  failed <- vapply(out, inherits, TRUE, "try-error")
  if (any(failed)) stop("replicate ", which(failed)[1], ": ", out[[which(failed)[1]]])
  out <- do.call(rbind, out)
  structure(out[, colnames(out) != "ess", drop = FALSE], ess = out[, "ess"],
            draws = size$draws)
}

# Uniformity of each quantity's ranks: a chi-square test on `bins` equal
# bins of rank values and a Kolmogorov-Smirnov test on the ranks spread
# uniformly within their unit (exactly uniform under calibration). The
# quantities of a model are dependent (shares sum to 1), so the model's
# p-value is the Bonferroni bound over all its tests, valid whatever the
# dependence.
sbc_uniformity <- function(ranks, bins) {
  L1 <- attr(ranks, "draws") + 1
  stopifnot(L1 %% bins == 0)
  S <- nrow(ranks)
  jitter <- withr::with_seed(1, matrix(stats::runif(length(ranks)), S))
  tests <- t(vapply(seq_len(ncol(ranks)), function(j) {
    counts <- tabulate(ranks[, j] %/% (L1 / bins) + 1, bins)
    c(chisq = stats::pchisq(sum((counts - S / bins)^2 / (S / bins)), bins - 1,
                            lower.tail = FALSE),
      ks = stats::ks.test((ranks[, j] + jitter[, j]) / L1, "punif")$p.value)
  }, numeric(2)))
  rownames(tests) <- colnames(ranks)
  list(tests = tests, p = min(1, length(tests) * min(tests)))
}

# Runs `code` with one conditional rate off: the exposure of the
# first strength (of each group or cluster, for rankings), which the
# likelihood's step hands to the prior's draw of the strengths, comes back
# one unit of rate too high. The models' rates are 0.2 and the chains run
# at rate 1 (the draws scaled after), where that unit is `off` = 5. The
# internal functions that return it are replaced in the namespace for the
# duration of `code`, whatever route the sampler takes. Calibration must
# fail.
sbc_with_rate_off <- function(code, off = 5) {
  ns <- asNamespace("Tolvane")
  one_more <- function(x) {
    x[1] <- x[1] + off
    x
  }
  latent_step <- function(make) {
    force(make)
    function(...) {
      step <- make(...)
      function(state) {
        state <- step(state)
        state$exposure <- one_more(state$exposure)
        state
      }
    }
  }
  # The Metropolis moves of bt_gibbs() see the strengths' rates through
  # the log posterior: the same extra rate there, -off lambda_1 on the log
  # scale. bt_log_post() hands plain wins to bt_log_post_wins().
  log_post <- function(f, ties_only = FALSE) {
    force(f)
    function(q, pairs, prior, grad = FALSE) {
      lp <- f(q, pairs, prior, grad)
      if (ties_only && !pairs$has_ties) return(lp)
      g <- attr(lp, "grad")
      lp <- lp - off * exp(q[1])
      if (!is.null(g)) {
        g[1] <- g[1] - off * exp(q[1])
        attr(lp, "grad") <- g
      }
      lp
    }
  }
  # The R steps, where the faults are: the compiled routes are left out.
  no_records <- function(f) function(...) NULL
  off_by_one <- list(
    bt_sweep_records = no_records,
    pl_sweep_records = no_records,
    pl_mixture_sweep_records = no_records,
    bt_kernel_step = latent_step,
    bt_pair_step = latent_step,
    bt_log_post = function(f) log_post(f, ties_only = TRUE),
    bt_log_post_wins = log_post,
    bt_log_post_batch = function(f) {
      force(f)
      function(Q, pairs, prior) f(Q, pairs, prior) - off * exp(Q[1, ])
    },
    exposure = function(f) {
      force(f)
      function(...) one_more(f(...))
    })
  saved <- mget(names(off_by_one), envir = ns)
  set_binding <- function(name, f) {
    locked <- bindingIsLocked(name, ns)
    if (locked) unlockBinding(name, ns)
    assign(name, f, envir = ns)
    if (locked) lockBinding(name, ns)
  }
  on.exit(for (name in names(saved)) set_binding(name, saved[[name]]))
  for (name in names(saved)) set_binding(name, off_by_one[[name]](saved[[name]]))
  force(code)
}

# Runs `code` with the compiled sweeps (R/sweeps.R) left out, where `off`:
# the R steps alone.
sbc_r_steps <- function(off, code) {
  if (!off) return(force(code))
  ns <- asNamespace("Tolvane")
  names <- c("bt_sweep_records", "pl_sweep_records", "pl_mixture_sweep_records")
  saved <- mget(names, envir = ns)
  set_binding <- function(name, f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  on.exit(for (name in names) set_binding(name, saved[[name]]))
  for (name in names) set_binding(name, function(...) NULL)
  force(code)
}

# Runs `code` with the compiled sweeps (R/sweeps.R) given `off` wins too
# many for the first strength: in the strengths' gamma draw and, for the
# Hamiltonian move of pairs, in the records where it is the first side.
# Calibration must fail.
sbc_with_wins_off <- function(code, off = 5) {
  ns <- asNamespace("Tolvane")
  more_wins <- function(f) {
    force(f)
    function(...) {
      r <- f(...)
      if (!is.null(r)) r$won[1] <- r$won[1] + off
      r
    }
  }
  faults <- list(
    bt_sweep_records = more_wins,
    pl_sweep_records = more_wins,
    bt_move_records = function(f) {
      force(f)
      function(...) {
        r <- f(...)
        first <- r$i == 1L
        r$A[first] <- r$A[first] + off / sum(first)
        r
      }
    })
  saved <- mget(names(faults), envir = ns)
  set_binding <- function(name, f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  on.exit(for (name in names(saved)) set_binding(name, saved[[name]]))
  for (name in names(saved)) set_binding(name, faults[[name]](saved[[name]]))
  force(code)
}

# Runs `code` with the independence move's acceptance ratio wrong: the
# proposal density left out of the weights, so that proposals are accepted
# on the posterior ratio alone, as a random-walk move would be. The move
# then samples the posterior times the proposal density. Calibration must
# fail.
sbc_with_proposal_ignored <- function(code) {
  ns <- asNamespace("Tolvane")
  saved <- ns$bt_imh_move
  faulty <- function(pairs, prior, mode, metric = "sparse", df = 8,
                     scale = 1.1, ...) {
    map <- ns$bt_metric(mode, metric)
    log_q <- function(Q) {
      Z <- apply(Q, 2L, map$to_z)
      -0.5 * (df + pairs$dim) * log1p(colSums(Z * Z) / (df * scale^2))
    }
    # imh_move() subtracts log q from this: its weight is the posterior.
    ns$imh_move(function(Q) ns$bt_log_post_batch(Q, pairs, prior) + log_q(Q),
                map, pairs$dim, df = df, scale = scale, block = ns$imh_block(prior), ...)
  }
  set <- function(f, name = "bt_imh_move") {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  # Without the compiled sweeps the independence move is the small
  # models' automatic choice again.
  records <- ns$bt_sweep_records
  on.exit({
    set(saved)
    set(records, "bt_sweep_records")
  })
  set(faulty)
  set(function(...) NULL, "bt_sweep_records")
  force(code)
}

# Runs `code` with the package's function `name` replaced by
# `faulty(saved)`, built from the function it replaces; restored afterwards.
sbc_with_replaced <- function(name, faulty, code) {
  ns <- asNamespace("Tolvane")
  saved <- get(name, envir = ns)
  set <- function(f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  on.exit(set(saved))
  set(faulty(saved))
  force(code)
}

# own_parameter_step() with its shift scored at the state it started from,
# not at the proposed strengths: the likelihood drops out of the ratio.
sbc_own_step_faulty <- function(pairs, prior) {
  strengths <- prior$strengths
  at <- seq_len(pairs$S)
  function(state) {
    q <- state$q
    lambda <- as.vector(strengths$update(exp(q[at])))
    lambda <- as.vector(strengths$shift(lambda, function(l)
      as.vector(Tolvane:::bt_log_post(q, pairs, prior)) -
        strengths$log_density(log(as.vector(l)))))
    q[at] <- log(lambda)
    list(q = q, lp = NULL, grad = NULL)
  }
}

# A target on the log scale of a parameter without the Jacobian of the
# log: it samples the conditional of the parameter divided by it.
sbc_without_jacobian <- function(saved) function(u, ...) saved(u, ...) - u

# Faults planted in one move each, with the model whose calibration must
# then fail and the replicates that show it.
sbc_faults <- list(
  # The learnt shape's prior without the Jacobian of the log, in both its
  # moves (the slice step and the stretch of the deviations): they sample
  # the conditional of shape divided by shape.
  shape_jacobian = list(name = "shape_log_prior", model = "pl_grouped_covariates",
                        replicates = 100,
                        faulty = sbc_without_jacobian),
  # kappa's slice step on log(kappa) without the Jacobian of the log: it
  # samples the conditional of kappa divided by kappa. In the R steps (the
  # compiled sweeps left out), then in the compiled sweeps, where the
  # Jacobian's u is kappa's prior shape less one.
  kappa_jacobian = list(name = "pooled_kappa_target", model = "pl_pooled",
                        replicates = 100, compiled = FALSE,
                        faulty = sbc_without_jacobian),
  # The mixture's compiled Gibbs sweeps with omega's Dirichlet prior off
  # by 2 (its alpha given as alpha + 2).
  mixture_alpha_compiled = list(name = "pl_mixture_sweep_records", model = "pl_mixture_gibbs",
                                replicates = 100,
                                faulty = function(saved) function(...) {
                                  r <- saved(...)
                                  if (!is.null(r)) r$alpha <- r$alpha + 2
                                  r
                                }),
  kappa_jacobian_compiled = list(name = "pooled_sweep_state", model = "pl_pooled",
                                 replicates = 100,
                                 faulty = function(saved) function(pooled) {
                                   s <- saved(pooled)
                                   s[[4]][1] <- s[[4]][1] - 1
                                   s
                                 }),
  # The gamma chain built with a shape one too many, which every move that
  # scores its density then reads (the compiled ones from the chain),
  # while the strengths' gamma draw and the counts keep the model's: phi's
  # and the rescaling moves sample the wrong conditionals. (A fault in the
  # R density alone no longer reaches the moves, which run compiled.)
  chain_density = list(name = "gamma_chain", model = "bt_dynamic", replicates = 100,
                       faulty = function(saved) function(shape) saved(shape + 1)),
  # The same fault with groups over time, whose chains share phi.
  chain_density_groups = list(name = "gamma_chain", model = "bt_dynamic_groups",
                              replicates = 100,
                              faulty = function(saved) function(shape) saved(shape + 1)),
  # The same fault in the rankings of groups over time.
  chain_density_ranking_groups = list(name = "gamma_chain", model = "pl_dynamic_groups",
                                      replicates = 100,
                                      faulty = function(saved) function(shape) saved(shape + 1)),
  # The same fault in the rankings over time, whose trajectory move and
  # rescaling moves score the chain's density too.
  chain_density_rankings = list(name = "gamma_chain", model = "pl_dynamic", replicates = 100,
                                faulty = function(saved) function(shape) saved(shape + 1)),
  # The log-normal chain built with twice its variance, which every move
  # then scores (the compiled ones read it from the chain): trajectories
  # too rough for their phi. The shares and phi alone hardly show it in
  # this model; their roughness does. (A fault in the R density alone no
  # longer reaches the moves, which run compiled.)
  chain_density_lognormal = list(name = "lognormal_chain",
                                 model = "bt_dynamic_lognormal", replicates = 40,
                                 faulty = function(saved) function(shape, s2)
                                   saved(shape, 2 * s2)),
  # rho's prior in the joint move of log phi with the innovations read
  # with a shape too many on rho: that move alone draws phi too high.
  joint_phi_prior = list(name = "joint_prior", model = "bt_dynamic_lognormal",
                         replicates = 40,
                         faulty = function(saved) function(phi_prior) saved(phi_prior) + c(3, 0)),
  # The learnt sd's moves (given the log-strengths, and given the walk's
  # innovations) reading its prior's scale 4 times too large: they draw
  # sigma too high. (They run compiled and read the scale, not the R
  # density, so the fault goes in with the scale.)
  walk_sigma_scale = list(name = "dynamic_prior", model = "bt_dynamic_walk", replicates = 100,
                          faulty = function(saved) function(layout, shape, phi_prior, moves,
                                                            warmup, dynamics, sigma_prior)
                            saved(layout, shape, phi_prior, moves, warmup, dynamics,
                                  4 * sigma_prior)),
  # sigma's prior scale read four times too large in the walk's joint move
  # of log sigma with the innovations: that move alone draws sigma too high
  # (sigma's slice steps pull it back: more replicates show it).
  walk_joint_prior = list(name = "walk_joint_prior", model = "bt_dynamic_walk_joint",
                          replicates = 100, faulty = function(saved) function(scale)
                            4 * saved(scale)),
  # The shape's prior without its Jacobian, in a sampler of moves alone.
  shape_jacobian_ties = list(name = "shape_log_prior", model = "bt_davidson_covariates",
                             replicates = 40,
                             faulty = sbc_without_jacobian),
  # The covariates' shift move, in a sampler of moves alone, scored
  # without the likelihood (see sbc_own_step_faulty()); shape fixed, which
  # the fault would otherwise send far out.
  own_shift_rankings = list(name = "own_parameter_step",
                            model = "pl_davidson_luce_covariates",
                            replicates = 20, faulty = function(saved) sbc_own_step_faulty),
  # The parents' shape, following the covariates, drawn without the
  # Jacobian of the log: it samples its conditional divided by shape.
  shape_jacobian_parents = list(name = "pooled_covariate_shape_target",
                                model = "bt_pooled_covariates", replicates = 40,
                                faulty = sbc_without_jacobian),
  # The outer groups' parents drawn as if each had one judge: the shape of
  # their conditional counts kappa1 once, not once per judge.
  nested_parent_shape = list(name = "nested_parent_draw", model = "bt_pooled_nested",
                             replicates = 80,
                             faulty = function(saved) function(mu, T, n, kappa1, kappa2)
                               saved(mu, T, 1, kappa1, kappa2)),
  kappa_jacobian_ties = list(name = "pooled_kappa_target", model = "bt_davidson_pooled",
                             replicates = 100,
                             faulty = sbc_without_jacobian),
  # Over time with Davidson's ties, each tie scored with nu^2: both nu's
  # slice step and the chain's Hamiltonian move score the games so.
  davidson_tie_over_time = list(name = "dv_record_loglik", model = "bt_dynamic_davidson",
                                replicates = 20,
                                faulty = function(saved) function(d, v, win_i, win_j, tie)
                                  saved(d, v, win_i, win_j, tie) + tie * v),
  kappa_jacobian_tied_rankings = list(name = "pooled_kappa_target",
                                      model = "pl_davidson_luce_pooled", replicates = 60,
                                      faulty = sbc_without_jacobian),
  # The contest coefficients' prior with its variance taken for its
  # precision, in both of their moves: at sd 0.5, a prior four times as
  # wide. 300 replicates: with the Hamiltonian move's steps drawn within
  # half their number, 200 showed it by p = 0.01 only.
  contest_prior = list(name = "contest_log_prior", model = "bt_contest",
                       replicates = 300,
                       faulty = function(saved) function(g, prec) saved(g, 1 / prec)),
  # Team games whose lineups' wins are allocated to their players by
  # strength alone, their weights ignored.
  team_allocation = list(name = "team_member_mass", model = "bt_teams_gibbs",
                         replicates = 100,
                         faulty = function(saved) function(weight, lambda) lambda),
  # The same fault in placings of teams.
  team_allocation_rankings = list(name = "team_member_mass", model = "pl_teams_gibbs",
                                  replicates = 100,
                                  faulty = function(saved) function(weight, lambda) lambda),
  # Team games with Davidson's ties whose lineups' strengths sum their
  # players' with every weight taken for 1.
  team_davidson_weights = list(name = "team_log_units", model = "bt_teams_davidson",
                               replicates = 100, faulty = function(saved) function(X, e, U) {
                                 e$weight[] <- 1
                                 saved(X, e, U)
                               }),
  # Placings of teams with ties whose lineups' strengths sum their players'
  # with every weight taken for 1.
  team_dl_weights = list(name = "team_log_units", model = "pl_teams_davidson_luce",
                         replicates = 100, faulty = function(saved) function(X, e, U) {
                           e$weight[] <- 1
                           saved(X, e, U)
                         }),
  # Team games over time whose chain's moves score the lineups' games with
  # every weight taken for 1 (the augmentation's allocation keeps them).
  team_dynamic_weights = list(name = "team_pairs_likelihood", model = "bt_teams_dynamic",
                              replicates = 100,
                              faulty = function(saved) function(vcmp, data, davidson = FALSE) {
                                data$entries$weight[] <- 1
                                saved(vcmp, data, davidson)
                              }),
  # Team games with covariates whose moves of beta with the log-strengths
  # score the lineups' games with every weight taken for 1.
  team_shift_weights = list(name = "team_strength_loglik", model = "bt_teams_covariates",
                            replicates = 100, faulty = function(saved) function(data) {
                              data$M <- (data$M != 0) * 1
                              saved(data)
                            }),
  # Team games whose moves on the log scale score the lineups with every
  # weight taken for 1 (the augmentation sweeps between them keep the
  # weights).
  team_moves_weights = list(name = "team_composed_pairs", model = "bt_teams",
                            replicates = 100, faulty = function(saved) function(M, ...)
                              saved((M != 0) * 1, ...)),
  # The same fault in placings of teams.
  team_moves_weights_rankings = list(name = "team_composed_pairs", model = "pl_teams",
                                     replicates = 100, faulty = function(saved)
                                       function(M, ...) saved((M != 0) * 1, ...)),
  # The judges' coefficients moved under a prior twice as wide as theirs
  # (a quarter of its precision).
  judge_prior = list(name = "expert_row_step", model = "pl_experts_gibbs",
                     replicates = 60,
                     faulty = function(saved) function(g, n, o, X, w, prec)
                       saved(g, n, o, X, w, prec / 4)),
  # The same fault in the Hamiltonian move of the strengths and
  # coefficients with the clusters summed out, alone: the Gibbs step of
  # each row of gamma keeps its right prior, which hides part of the fault:
  # 60 replicates showed it by p = 0.003 only.
  judge_prior_joint = list(name = "expert_difference_prior", model = "pl_experts",
                           replicates = 150,
                           faulty = function(saved) function(y, prec, K)
                             saved(y, prec / 4, K)),
  # The slice move of the clusters' intercepts (the only slice steps of
  # that model) under the posterior tempered to a quarter of its log
  # density. The other moves hide much of it: tempered to a half, the
  # intercept's sd grew by 15% and 150 replicates gave p = 1.
  judge_intercept_slice = list(name = "slice_step", model = "pl_experts", replicates = 150,
                               faulty = function(saved) function(x, f, ...)
                                 saved(x, function(y) f(y) / 4, ...))
)

# Expects every model of the table whose name matches `pattern` to rank its
# true quantities uniformly at the small size.
expect_calibrated <- function(pattern) {
  for (name in grep(pattern, names(sbc_models), value = TRUE, perl = TRUE)) {
    ranks <- sbc_ranks(sbc_models[[name]], sbc_sizes$small)
    expect_gte(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
               label = paste(name, "calibration p-value"))
  }
}
