# Mixture draws of K clusters of J items, each draw's clusters in a random
# order, with noise; the weights are noisy enough that sorting them draw by
# draw puts clusters in the wrong place.
scrambled_draws <- function(strengths, weights, D, noise = 0.05) {
  K <- nrow(strengths)
  J <- ncol(strengths)
  m <- matrix(0, D, K * (J + 1))
  order <- matrix(0L, D, K)
  for (d in seq_len(D)) {
    k <- sample.int(K)
    order[d, ] <- k
    lam <- strengths[k, , drop = FALSE] * stats::runif(K * J, 1 - noise, 1 + noise)
    w <- weights[k] * stats::runif(K, 1 - 4 * noise, 1 + 4 * noise)
    m[d, ] <- c(as.vector(t(lam)) * stats::rgamma(1, 5), w / sum(w))
  }
  arr <- array(m, c(D / 2, 2, K * (J + 1)), dimnames = list(NULL, NULL,
    c(paste0("lambda[", rep(seq_len(K), each = J), ",", seq_len(J), "]"),
      paste0("omega[", seq_len(K), "]"))))
  list(draws = posterior::as_draws_array(arr), order = order)
}

test_that("relabelling recovers every cluster, for 2 and for more than 6 clusters", {
  set.seed(1)
  cases <- list(
    list(strengths = rbind(c(6, 3, 1), c(1, 3, 6)), weights = c(0.55, 0.45)),
    list(strengths = t(vapply(1:8, function(k) {
      s <- rep(1, 6)
      s[(k - 1) %% 6 + 1] <- 8
      s[k %% 6 + 1] <- if (k > 6) 4 else 1
      s
    }, numeric(6))), weights = c(18, 16, 14, 13, 12, 11, 9, 7) / 100)
  )
  for (case in cases) {
    K <- nrow(case$strengths)
    J <- ncol(case$strengths)
    sim <- scrambled_draws(case$strengths, case$weights, D = 400)
    # Sorting each draw's weights alone gets some draws wrong.
    w <- unclass(posterior::as_draws_matrix(sim$draws))[, K * J + seq_len(K)]
    by_weight <- t(apply(w, 1, order, decreasing = TRUE))
    expect_false(all(by_weight == sim$order))
    out <- relabel_mixture(sim$draws, K, J)
    # Cluster r of every draw is the true cluster r (the r-th heaviest).
    raw <- unclass(posterior::as_draws_matrix(sim$draws))
    expected <- raw
    for (d in seq_len(nrow(raw))) {
      slot <- match(seq_len(K), sim$order[d, ])
      cols <- c(as.vector(outer(seq_len(J), (slot - 1) * J, `+`)), K * J + slot)
      expected[d, ] <- raw[d, cols]
    }
    expect_identical(unclass(posterior::as_draws_matrix(out)), expected)
    expect_identical(posterior::variables(out), posterior::variables(sim$draws))
  }
})
