# Davidson-Luce ties in rankings: reading, likelihood, sampler.

# The Davidson-Luce probability of one ranking (a list of groups of item
# ids, best first) from `set`, by enumerating every group that could have
# been chosen at each stage.
dl_brute <- function(groups, set, lambda, delta, D) {
  lp <- 0
  left <- set
  for (T in groups) {
    if (length(left) > 1L) {
      Z <- 0
      for (d in seq_len(min(D, length(left)))) {
        U <- utils::combn(length(left), d)
        Z <- Z + delta[d] * sum(apply(U, 2, function(u) prod(lambda[left[u]])^(1 / d)))
      }
      lp <- lp + log(delta[length(T)] * prod(lambda[T])^(1 / length(T)) / Z)
    }
    left <- setdiff(left, T)
  }
  lp
}

test_that("the log-likelihood of every kind of ranking with ties is the model's", {
  set.seed(4)
  lambda <- c(2, 0.5, 1.3, 0.2, 3, 0.8)
  delta <- c(1, 0.7, 1.8, 0.4)
  groups <- list(list(1, c(2, 3), 4, c(5, 6)), list(c(2, 5, 6, 1)),
                 list(3, 1), list(c(4, 2)), list(6, c(1, 3, 2)), list())
  rankings <- lapply(groups, function(g) lapply(g, function(x) letters[x]))
  sets <- list(1:6, c(1, 2, 5, 6, 3), c(1, 3, 4), c(2, 4), c(6, 1, 3, 2, 5), c(1, 2))
  cases <- list(
    all = list(sets = "all", set = function(r) 1:6),
    named = list(sets = "named", set = function(r) unlist(groups[[r]])),
    listed = list(sets = lapply(sets, function(s) letters[s]),
                  set = function(r) sets[[r]]))
  for (name in names(cases)) {
    case <- cases[[name]]
    data <- Tolvane:::pl_rankings(rankings, "orderings", case$sets, letters[1:6],
                                  NULL, TRUE, NULL, ties = TRUE)
    expect_identical(Tolvane:::dl_max_tie(data), 4L)
    lay <- Tolvane:::dl_layout(data, 4L, drop_unweighted = FALSE)
    ll <- as.vector(Tolvane:::dl_ranking_loglik(lay, log(lambda), log(delta[-1]), 6))
    brute <- vapply(seq_along(groups), function(r)
      dl_brute(groups[[r]], case$set(r), lambda, delta, 4), numeric(1))
    expect_equal(ll, brute, tolerance = 1e-12, label = name)
  }
})

test_that("the compiled terms are the R code's, to the last bit", {
  # Random rankings of `J` items in groups of up to D, each of the first
  # `len` items of a random order (partial when len < J).
  tied_rankings <- function(N, J, D, len = J) lapply(seq_len(N), function(i) {
    o <- letters[sample.int(J, len)]
    size <- sample.int(D, len, replace = TRUE)
    unname(split(o, rep(seq_along(size), size)[seq_len(len)]))
  })
  set.seed(11)
  cases <- list(
    # Full rankings, every tie size up to 4: the powers shared by the stages.
    full = list(rk = tied_rankings(8, 6, 4), sets = "all", J = 6, D = 4L),
    # A few short rankings of 12 items: the powers stage by stage.
    named = list(rk = tied_rankings(3, 12, 3, 4), sets = "named", J = 12, D = 3L),
    # Listed sets, two strength sets, weights with zeros kept.
    listed = list(rk = tied_rankings(6, 7, 2, 3), J = 7, D = 2L,
                  sets = replicate(6, letters[sample.int(7, 5)], simplify = FALSE),
                  weights = c(2, 0, 5, 1, 0, 3), K = 2L),
    # Without ties: D = 1, no u.
    untied = list(rk = tied_rankings(5, 5, 1), sets = "all", J = 5, D = 1L))
  cases$listed$sets <- Map(union, lapply(cases$listed$rk, unlist), cases$listed$sets)
  for (name in names(cases)) {
    cs <- cases[[name]]
    data <- Tolvane:::pl_rankings(cs$rk, "orderings", cs$sets, letters[seq_len(cs$J)],
                                  cs$weights, TRUE, NULL, ties = TRUE)
    K <- if (is.null(cs$K)) 1L else cs$K
    if (K > 1L) data$group <- rep_len(seq_len(K), length(data$length))
    lay <- Tolvane:::dl_layout(data, cs$D, K, drop_unweighted = is.null(cs$weights))
    S <- K * cs$J
    # Three points, the last with equal strengths (the first top counts).
    x <- cbind(stats::rnorm(S), stats::rnorm(S, 0, 3), rep(c(0.5, -1), length.out = S))
    u <- matrix(stats::rnorm(3 * (cs$D - 1L)), cs$D - 1L, 3L)
    for (what in 0:1)
      expect_identical(Tolvane:::dl_core(lay, x, u, what), ref_dl_core(lay, x, u, what),
                       label = paste(name, what))
    for (b in 1:3) {
      expect_identical(Tolvane:::dl_core(lay, x[, b], u[, b], 2L),
                       ref_dl_core(lay, x[, b], u[, b], 2L), label = paste(name, b))
      expect_identical(Tolvane:::dl_ranking_loglik(lay, x, u, length(data$length))[, b],
                       ref_dl_ranking_loglik(lay, matrix(x[, b], K, byrow = TRUE), u[, b],
                                             length(data$length)), label = paste(name, b))
    }
  }
})

test_that("a rank table reads its ties as orderings with tied groups do", {
  ranks <- rbind(c(a = 1, b = 2, c = 2, d = 4), c(2, 1, 2, 3), c(1, 1, NA, 2))
  from_ranks <- Tolvane:::pl_rankings(ranks, "ranks", "named", NULL, NULL, TRUE,
                                      NULL, ties = TRUE)
  from_groups <- Tolvane:::pl_rankings(
    list(list("a", c("b", "c"), "d"), list("b", c("a", "c"), "d"),
         list(c("a", "b"), "d")), "orderings", "named", letters[1:4], NULL, TRUE,
    NULL, ties = TRUE)
  expect_identical(from_ranks[c("named", "length", "tied")],
                   from_groups[c("named", "length", "tied")])
  # Identical rankings merge; a tie keeps apart rankings of the same order.
  merged <- Tolvane:::merge_rankings(Tolvane:::pl_rankings(
    list(list("a", "b"), list(c("a", "b")), list(c("a", "b"))), "orderings", "named",
    NULL, NULL, TRUE, NULL, ties = TRUE))
  expect_identical(merged$row, c(1L, 2L, 2L))
  expect_identical(merged$data$tied, c(FALSE, FALSE, FALSE, TRUE))
})

test_that("ties are refused without a tie model, and bad tied input with it", {
  tied <- list(list("a", c("b", "c")), list("c", "a", "b"))
  cases <- list(
    list(quote(pl_gibbs(list(list("a", c("b", "c"))))), "rankings",
         "element 1 is not one. A list of groups.*`tie_model = \"davidson-luce\"`"),
    list(quote(pl_gibbs(rbind(c(a = 1, b = 1, c = 2)), input = "ranks")), "rankings",
         "not hold ties.*`tie_model = \"davidson-luce\"`"),
    list(quote(pl_gibbs(rbind(c(a = 1, b = 1, c = 4, d = 2)), input = "ranks",
                        tie_model = "davidson-luce")),
         "rankings", "1, 2, 2, 3 or 1, 2, 2, 4"),
    list(quote(pl_gibbs(list(list("a", c("b", NA))), tie_model = "davidson-luce")),
         "rankings", "element 2 of ranking 1"),
    list(quote(pl_gibbs(tied, tie_model = "davidson")), "tie_model",
         "\"davidson-luce\", not \"davidson\""),
    list(quote(pl_gibbs(tied, tie_model = "davidson-luce", delta_prior = c(1, 0))),
         "delta_prior", "two positive"),
    list(quote(pl_gibbs(tied, tie_model = "davidson-luce", clusters = 2)),
         "clusters", "given its waiting times"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
  fit <- quietly(pl_gibbs(list(c("a", "b"), c("b", "a")), iter = 20, warmup = 10,
                          chains = 1))
  expect_arg_error(predict(fit, list(list(c("a", "b")))), "newdata",
                   "fit has no ties")
})

test_that("the log posterior's gradient is its derivative, with groups", {
  set.seed(5)
  rankings <- list(list("a", c("b", "c"), "d"), list(c("a", "d"), "b"),
                   list("c", "b", "a", "d"), list(c("b", "c", "d"), "a"))
  data <- Tolvane:::pl_rankings(rankings, "orderings", "named", NULL, c(2, 1, 3, 1),
                                TRUE, NULL, ties = TRUE)
  data$group <- c(1L, 2L, 1L, 2L)
  lay <- Tolvane:::dl_layout(data, 3L, K = 2L)
  pairs <- Tolvane:::dl_pairs(lay)
  prior <- list(strengths = Tolvane:::prior_gamma(1.5, 0.7, 2L, 4L), delta = c(2, 1.5))
  q <- stats::rnorm(pairs$dim)
  f <- function(q) as.vector(Tolvane:::bt_log_post(q, pairs, prior))
  g <- Tolvane:::bt_grad(q, pairs, prior)
  num <- vapply(seq_along(q), function(k) {
    e <- replace(numeric(length(q)), k, 1e-6)
    (f(q + e) - f(q - e)) / 2e-6
  }, numeric(1))
  expect_equal(g, num, tolerance = 1e-6)
  # Each ranking under its group's strengths, weighted, plus the priors.
  X <- matrix(q[1:8], 2, byrow = TRUE)
  u <- q[9:10]
  ll <- sum(c(2, 1, 3, 1) * vapply(1:4, function(r) dl_brute(
    lapply(rankings[[r]], match, letters), match(unlist(rankings[[r]]), letters),
    exp(X[data$group[r], ]), exp(c(0, u)), 3), numeric(1)))
  lp <- ll + sum(1.5 * q[1:8] - 0.7 * exp(q[1:8])) + sum(2 * u - 1.5 * exp(u))
  expect_equal(f(q), lp, tolerance = 1e-10)
  expect_equal(Tolvane:::bt_log_post_batch(cbind(q, q / 2), pairs, prior),
               c(f(q), f(q / 2)))
})

test_that("two items with ties follow the exact posterior (quadrature), with each move", {
  # Between two items the model is Davidson's with nu = delta[2]: the exact
  # posterior of (r, w) = (log(lambda_a / lambda_b), log(delta[2])), p =
  # plogis(r) having the Beta(shape, shape) prior.
  n <- c(7, 3, 4)  # a first, b first, tied
  rankings <- rep(list(list("a", "b"), list("b", "a"), list(c("a", "b"))), n)
  shape <- 1.5
  exact <- grid_posterior(function(r, w) {
    p <- stats::plogis(r)
    den <- p + (1 - p) + exp(w) * sqrt(p * (1 - p))
    stats::dbeta(p, shape, shape, log = TRUE) + log(p * (1 - p)) +
      stats::dgamma(exp(w), 2, 1, log = TRUE) + w +
      n[1] * log(p / den) + n[2] * log((1 - p) / den) +
      n[3] * (w + 0.5 * log(p * (1 - p)) - log(den))
  }, list(r = cells(-5, 6, 300), w = cells(-5, 3, 300)))
  set.seed(8)
  fit <- pl_gibbs(rankings, tie_model = "davidson-luce", delta_prior = c(2, 1),
                  shape = shape, iter = 3000, warmup = 300, chains = 2)
  d <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(d), c("lambda[a]", "lambda[b]", "delta[2]"))
  expect_grid_draws(log(d[, , "lambda[a]", drop = TRUE] / d[, , "lambda[b]", drop = TRUE]),
                    exact$r, "imh r")
  expect_grid_draws(log(d[, , "delta[2]", drop = TRUE]), exact$w, "imh w")
  # The Hamiltonian move alone, run by hand.
  data <- Tolvane:::pl_rankings(rankings, "orderings", NULL, NULL, NULL, TRUE, NULL,
                                ties = TRUE)
  settings <- list(shape = shape, rate = 1, rescale = TRUE, delta_prior = c(2, 1),
                   warmup = 300)
  setup <- Tolvane:::dl_moves_setup(Tolvane:::dl_layout(data, 2L), settings)
  setup$hmc <- TRUE
  setup$imh <- FALSE
  setup$length <- 2
  sampler <- Tolvane:::pl_dl_sampler(list(K = 1L, moves = setup), settings)
  state <- sampler$init()
  draws <- t(vapply(1:3300, function(s) {
    state <<- sampler$sweep(state)
    sampler$record(state)
  }, numeric(3)))[-(1:300), ]
  withCallingHandlers({
    expect_grid_draws(log(draws[, 1] / draws[, 2]), exact$r, "hmc r")
    expect_grid_draws(log(draws[, 3]), exact$w, "hmc w")
  }, warning = function(w) if (grepl("ESS has been capped", conditionMessage(w)))
    invokeRestart("muffleWarning"))
})

test_that("log_lik() and predict() give the model's probabilities of tied rankings", {
  set.seed(9)
  rankings <- list(list("a", c("b", "c")), list(c("a", "b", "c")), list("c", "a", "b"),
                   list(c("b", "c"), "a"))
  fit <- quietly(pl_gibbs(rankings, tie_model = "davidson-luce", weights = c(2, 1, 1, 1),
                          group = c("x", "x", "y", "y"), iter = 100, warmup = 50,
                          chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  expect_identical(colnames(m)[7:8], c("delta[2]", "delta[3]"))
  ll <- log_lik(fit)
  brute <- function(s, r, g) dl_brute(lapply(rankings[[r]], match, letters), 1:3,
                                      m[s, paste0("lambda[", g, ",", letters[1:3], "]")],
                                      c(1, m[s, 7:8]), 3)
  s <- c(1, 77, 200)
  expect_equal(unname(ll[s, ]), unname(t(vapply(s, function(i)
    c(2, 1, 1, 1) * mapply(brute, i, 1:4, c("x", "x", "y", "y")), numeric(4)))))
  # A tie of two items chosen from those two alone.
  p <- predict(fit, list(list(c("b", "c"))), sets = "named", group = "y")
  lam <- m[, c("lambda[y,b]", "lambda[y,c]")]
  tie <- m[, "delta[2]"] * sqrt(lam[, 1] * lam[, 2])
  expect_equal(p$mean[1], mean(tie / (rowSums(lam) + tie)))
  first <- predict(fit, type = "first")
  expect_equal(first$mean[first$group == "x" & first$item == "a"],
               mean(exp(vapply(seq_len(nrow(m)), function(i) dl_brute(
                 list(1), 1:3, m[i, paste0("lambda[x,", letters[1:3], "]")],
                 c(1, m[i, 7:8]), 3), numeric(1)))))
})
