test_that("the mixture posterior with labels summed out is the model's", {
  set.seed(3)
  r <- simulate_pl(c(4, 2, 1, 1), 60)
  lambda <- matrix(stats::rgamma(8, 2), 2)
  omega <- c(0.3, 0.7)
  q <- Tolvane:::pl_mixture_pack(lambda, omega)
  expect_equal(Tolvane:::pl_mixture_unpack(q, 2, 4), list(lambda = lambda, omega = omega))
  # Each ranking's probability as the product of its choice probabilities.
  lik <- function(lam) apply(r, 1, function(x) {
    left <- seq_along(lam)
    prod(vapply(x[-4], function(m) {
      p <- lam[m] / sum(lam[left])
      left <<- setdiff(left, m)
      p
    }, numeric(1)))
  })
  # Up to the constants of the densities: compare differences between points.
  Q <- cbind(q, q + c(stats::rnorm(8, 0, 0.2), 0.4))
  lp <- Tolvane:::pl_mixture_log_post_batch(Q, mixture_layout(r, 4), 2,
                                            Tolvane:::prior_gamma(2, 1.5, 2, 4), 2)
  other <- Tolvane:::pl_mixture_unpack(Q[, 2], 2, 4)
  exact <- vapply(list(list(lambda = lambda, omega = omega), other), function(p)
    sum(log(p$omega[1] * lik(p$lambda[1, ]) + p$omega[2] * lik(p$lambda[2, ]))) +
      sum(stats::dgamma(p$lambda, 2, 1.5, log = TRUE) + log(p$lambda)) +
      sum(2 * log(p$omega)), numeric(1))
  expect_equal(unname(diff(lp)), diff(exact))
})

test_that("EM stops at a stationary point of the posterior", {
  set.seed(4)
  r <- rbind(simulate_pl(c(6, 3, 1, 1), 120), simulate_pl(c(1, 1, 3, 6), 80))
  lay <- mixture_layout(r[, 1:3], 4)
  em <- Tolvane:::pl_mixture_em(lay, 2, shape = 2, rate = 1, alpha = 2,
                                starts = 2, iter = 5000, tol = 1e-13)
  # The EM objective: the posterior density of (lambda, omega) itself, so
  # shape - 1 and alpha - 1 (no Jacobian).
  f <- function(q) {
    lam <- matrix(exp(q[1:8]), 2, 4, byrow = TRUE)
    om <- Tolvane:::softmax_last(q[9])
    ll <- Tolvane:::layout_loglik(lay, lam)
    sum(lay$w * log(exp(ll) %*% om)) + sum(log(lam) - lam) + sum(log(om))
  }
  q <- Tolvane:::pl_mixture_pack(em$lambda, em$omega)
  grad <- vapply(seq_along(q), function(k) {
    e <- replace(numeric(9), k, 1e-5)
    (f(q + e) - f(q - e)) / 2e-5
  }, numeric(1))
  expect_lt(max(abs(grad)), 1e-3)
  expect_equal(sort(em$omega), c(0.4, 0.6), tolerance = 0.15)
})

test_that("the joint move of strengths and weights leaves the posterior invariant", {
  skip_on_cran()
  # End points started at the truth follow the prior: the larger weight of
  # Dirichlet(2, 2) weights has CDF 2 pbeta(m, 2, 2) - 1 on (0.5, 1); the
  # mixture's share of item 1 is compared with a sample from the prior.
  K <- 2
  J <- 3
  share <- function(lambda, omega) sum(omega * lambda[, 1] / rowSums(lambda))
  prior_share <- replicate(20000, {
    g <- stats::rgamma(2, 2)
    share(matrix(stats::rgamma(6, 2), 2), g / sum(g))
  })
  draw_truth <- function() {
    g <- stats::rgamma(2, 2)
    t <- list(lambda = matrix(stats::rgamma(K * J, 2), K, J), omega = g / sum(g))
    t$q <- Tolvane:::pl_mixture_pack(t$lambda, t$omega)
    t
  }
  simulate <- function(t) {
    z <- sample.int(K, 12, replace = TRUE, prob = t$omega)
    r <- t(vapply(z, function(k) sample.int(J, J, prob = t$lambda[k, ]), integer(J)))
    mixture_layout(r[, 1:2, drop = FALSE], J)
  }
  make_move <- function(lay) {
    mode <- Tolvane:::pl_mixture_em(lay, K, 2, 1, 2, starts = 1, iter = 50)
    Tolvane:::pl_mixture_imh_move(
      Tolvane:::pl_mixture_joint_setup(lay, K, 2, 1, 2, mode), block = 6L)
  }
  set.seed(99)
  q <- end_points(300, 6, make_move, draw_truth, simulate)
  ends <- lapply(seq_len(nrow(q)), function(r) Tolvane:::pl_mixture_unpack(q[r, ], K, J))
  top <- vapply(ends, function(e) max(e$omega), numeric(1))
  expect_distributed(top, function(m) 2 * stats::pbeta(m, 2, 2) - 1, label = "top weight")
  expect_distributed(vapply(ends, function(e) share(e$lambda, e$omega), numeric(1)),
                     prior_share, label = "share")
  expect_exchangeable(q)
})

test_that("pl_gibbs() with the joint move and the EM start agrees with the plain sweep", {
  skip_on_cran()
  # The mixture's probability that item 1 comes first, sum_k omega_k
  # lambda_k1 / sum_j lambda_kj, is free of the labels.
  set.seed(5)
  r <- rbind(simulate_pl(c(5, 2, 1), 25), simulate_pl(c(1, 2, 5), 15))
  first <- function(fit) {
    d <- posterior::as_draws_array(fit)
    lam <- function(k, j) d[, , sprintf("lambda[%d,%d]", k, j), drop = TRUE]
    Reduce(`+`, lapply(1:2, function(k)
      d[, , sprintf("omega[%d]", k), drop = TRUE] * lam(k, 1) /
        (lam(k, 1) + lam(k, 2) + lam(k, 3))))
  }
  runs <- lapply(list(list(joint = TRUE, start = "mode"),
                      list(joint = FALSE, start = "prior")), function(m)
    first(pl_gibbs(r, input = "orderings", clusters = 2, iter = 2000, warmup = 300, chains = 2,
                   alpha = 2, joint = m$joint, start = m$start)))
  se <- sqrt(sum(vapply(runs, posterior::mcse_mean, numeric(1))^2))
  expect_lt(abs(mean(runs[[1]]) - mean(runs[[2]])), 4 * se)
  expect_lt(abs(stats::sd(runs[[1]]) / stats::sd(runs[[2]]) - 1), 0.1)
})
