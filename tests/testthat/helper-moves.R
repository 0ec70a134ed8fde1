# Fixtures for the tests of the moves.

# Probabilities of (i wins, j wins, tie) in the Rao-Kupper model with an
# order effect, straight from the model's definition.
rao_kupper <- function(li, lj, theta, home_i = 1) {
  li <- li * home_i
  c(win_i = li / (li + theta * lj), win_j = lj / (lj + theta * li),
    tie = (theta^2 - 1) * li * lj / ((li + theta * lj) * (theta * li + lj)))
}

# Results for rows (i, j, home, games) drawn from the model.
simulate_pairs_rk <- function(i, j, home, games, lambda, theta, home_eff, S) {
  out <- t(vapply(seq_along(i), function(r) {
    p <- rao_kupper(lambda[i[r]], lambda[j[r]], theta,
                    if (home[r]) home_eff else 1)
    as.vector(stats::rmultinom(1, games[r], p))
  }, numeric(3)))
  Tolvane:::bt_pairs(i, j, out[, 1], out[, 2], tie = out[, 3], home = home,
                     S = S, has_ties = TRUE, has_home = TRUE)
}

# Exactness check for a move that leaves the posterior invariant: draw the
# parameters from the prior, data from the model, start the move at the
# true parameters (an exact posterior draw) and apply it `steps` times. The
# end points are again exact posterior draws, so over many replicates they
# follow the prior. Returns the end points (one row per replicate).
end_points <- function(reps, steps, make_move, draw_truth, simulate) {
  t(vapply(seq_len(reps), function(r) {
    truth <- draw_truth()
    data <- simulate(truth)
    move <- make_move(data)
    state <- list(q = truth$q, lp = NULL, grad = NULL)
    for (s in seq_len(steps)) state <- move(state)
    state$q
  }, numeric(length(draw_truth()$q))))
}

# Passes when a sample looks like draws from the continuous distribution
# `cdf` (Kolmogorov-Smirnov at level 1e-3).
expect_distributed <- function(x, cdf, ..., label = "") {
  p <- suppressWarnings(stats::ks.test(x, cdf, ...)$p.value)
  expect_gt(p, 1e-3, label = sprintf("KS p-value %s", label))
}

# Checks draws `p` against a density known up to a constant on a grid over
# its support: mean and two quantiles within 4 Monte Carlo standard errors.
expect_matches_density <- function(p, grid, density) {
  w <- density / sum(density)
  cdf <- cumsum(w)
  q <- c(0.1, 0.9)
  exact_q <- vapply(q, function(x) grid[which(cdf >= x)[1]], numeric(1))
  p <- matrix(p, ncol = ncol(as.matrix(p)))
  expect_lt(abs(mean(p) - sum(w * grid)), 4 * posterior::mcse_mean(p))
  q_err <- abs(stats::quantile(p, q, names = FALSE) - exact_q)
  q_mcse <- vapply(q, function(x) posterior::mcse_quantile(p, x), numeric(1))
  expect_true(all(q_err < 4 * q_mcse + 2 * diff(grid[1:2])),
              label = sprintf("quantile errors %s", toString(signif(q_err, 2))))
}
