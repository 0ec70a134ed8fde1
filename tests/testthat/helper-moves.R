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
# follow the prior; and for a reversible move (truth, end point) is an
# exchangeable pair, so the end point is as often closer to the posterior
# mode (in the move's own metric) as the truth is. `make_move(data)`
# returns a move with $step(state) and $distance(q). Returns the end points
# (one row per replicate), with attribute "closer": 1 where the end point
# is the closer, -1 where the truth is, 0 where the move never moved.
end_points <- function(reps, steps, make_move, draw_truth, simulate) {
  out <- vapply(seq_len(reps), function(r) {
    truth <- draw_truth()
    move <- make_move(simulate(truth))
    state <- list(q = truth$q, lp = NULL, grad = NULL)
    for (s in seq_len(steps)) state <- move$step(state)
    c(state$q, sign(move$distance(truth$q) - move$distance(state$q)))
  }, numeric(length(draw_truth()$q) + 1L))
  structure(t(out[-nrow(out), , drop = FALSE]), closer = out[nrow(out), ])
}

# Passes when the end points are as often closer to the mode as the truth
# is (binomial test at level 1e-3).
expect_exchangeable <- function(ends, label = "") {
  closer <- attr(ends, "closer")
  closer <- closer[closer != 0] > 0
  p <- stats::binom.test(sum(closer), length(closer))$p.value
  expect_gt(p, 1e-3, label = sprintf("closer in %.0f%%: p-value %s",
                                     100 * mean(closer), label))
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

# The layout of rankings given as a matrix of item numbers 1..J, best first
# (top-k rankings of all J items when it has fewer than J columns).
mixture_layout <- function(r, J) {
  d <- read_rankings(matrix(as.character(r), nrow(r)), sets = "all",
                     items = as.character(seq_len(J)))
  Tolvane:::pl_layout(d)
}
