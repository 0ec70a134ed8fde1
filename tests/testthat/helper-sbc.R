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
# same rule against that mean keeps its ranks uniform.
sbc_align_clusters <- function(theta, draws, K) {
  J <- (length(theta) - K) / K
  cluster <- function(x, k) {
    cbind(sbc_shares(x)[, (k - 1) * J + seq_len(J), drop = FALSE],
          x[, paste0("omega[", k, "]")])
  }
  ref <- lapply(seq_len(K), function(k) colMeans(cluster(draws, k)))
  truth <- lapply(seq_len(K), function(k) cluster(t(theta), k)[1, ])
  perms <- Tolvane:::all_permutations(K)
  cost <- apply(perms, 1, function(p)
    sum(vapply(seq_len(K), function(r) sum((truth[[p[r]]] - ref[[r]])^2), 0)))
  p <- perms[which.min(cost), ]
  # Cluster r of the result is cluster p[r] of the truth.
  theta[] <- theta[c(unlist(lapply(p, function(k) (k - 1) * J + seq_len(J))), K * J + p)]
  theta
}

# ---- The models --------------------------------------------------------------

# One entry per model:
#   prior()          the parameters: a named vector whose names are the
#                    fit's variables, in their order (`lambda[...]`,
#                    `omega[...]`);
#   simulate(theta)  data from the model at those parameters;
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

sbc_models <- list(
  bt = local({
    items <- letters[1:5]
    shape <- 1
    rate <- 0.2
    sbc_model(
      "Bradley-Terry: 5 items, 3 games per pair",
      prior = function() stats::setNames(stats::rgamma(5, shape, rate),
                                         paste0("lambda[", items, "]")),
      simulate = function(theta) simulate_bt(stats::setNames(theta, items), 3),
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

  # ---- Add here: Bradley-Terry with ties and home advantage ----
  # Once bt_gibbs() fits them (variables `theta` and `home`; data frame
  # columns `tie` and `home`): prior() draws `theta` and `home` from the
  # priors bt_gibbs() documents, simulate() plays games with ties at home
  # and away, and quantities = function(x) cbind(sbc_shares(x),
  # x[, c("theta", "home"), drop = FALSE]).

  pl = local({
    items <- letters[1:5]
    shape <- 1.5
    rate <- 0.2
    sbc_model(
      "Plackett-Luce: 25 full rankings of 5 items",
      prior = function() stats::setNames(stats::rgamma(5, shape, rate),
                                         paste0("lambda[", items, "]")),
      simulate = function(theta) simulate_pl(theta, 25),
      fit = function(data, run) pl_gibbs(data, items = items, iter = run$iter,
                                         warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate))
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
      fit = function(data, run) pl_gibbs(data, group = rep(groups, each = 20),
                                         items = items, iter = run$iter,
                                         warmup = run$warmup, chains = 1,
                                         shape = shape, rate = rate))
  }),

  # ---- Add here: Plackett-Luce with `sets` (each reading), ----
  # ---- `input = "ranks"` and `weights` ----
  # Once pl_gibbs() takes them: prior() and quantities as for `pl` above;
  # simulate() gives the rankings in the new form (item sets, ranks per
  # item, rankings with their weights).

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
      fit = function(data, run) pl_gibbs(data, clusters = 2, items = items,
                                         iter = run$iter, warmup = run$warmup,
                                         chains = 1, shape = shape, rate = rate,
                                         alpha = alpha),
      quantities = function(x) sbc_mixture_quantities(x, 2),
      align = function(theta, draws) sbc_align_clusters(theta, draws, 2),
      # Some data sets leave the clusters hard to tell apart, and there the
      # relabelled draws mix slowly.
      thin = 10)
  })
)

# ---- Running and testing -----------------------------------------------------

# Ranks of the true quantities in `size$replicates` replicates of `model`:
# a replicates x quantities matrix; attribute `ess` holds the median bulk
# ESS of each replicate's kept draws. Replicate s runs from its own seed,
# so the ranks do not depend on `cores`.
sbc_ranks <- function(model, size, seed = 1, cores = 1) {
  one <- function(s) {
    set.seed((seed * 100003 + s) %% .Machine$integer.max)
    theta <- model$prior()
    data <- model$simulate(theta)
    fit <- model$fit(data, list(iter = size$draws * model$thin, warmup = size$warmup))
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

# Runs `code` with one conditional rate off by one: the latent total of the
# first item (of the first ranking's group or cluster, for rankings) comes
# back from the kernel one too high, so that item's strength is drawn with
# a rate one count too large. Calibration must fail.
sbc_with_rate_off_by_one <- function(code) {
  ns <- asNamespace("Tolvane")
  off_by_one <- list(
    updateZ_and_rowsums = function(out) {
      out$rowSumsZ[1] <- out$rowSumsZ[1] + 1
      out
    },
    pl_grouped_augmentation_cpp = function(out) {
      if (length(out$exposure)) out$exposure[1, 1] <- out$exposure[1, 1] + 1
      out
    })
  saved <- mget(names(off_by_one), envir = ns)
  set_kernel <- function(name, f) {
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    lockBinding(name, ns)
  }
  on.exit(for (name in names(saved)) set_kernel(name, saved[[name]]))
  for (name in names(saved)) set_kernel(name, local({
    kernel <- saved[[name]]
    plant <- off_by_one[[name]]
    function(...) plant(kernel(...))
  }))
  force(code)
}
