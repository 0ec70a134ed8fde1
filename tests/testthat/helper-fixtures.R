# Small fixtures shared by the tests.

# Square wins matrix from a named vector of pair results "winner>loser".
wins_matrix <- function(items, results) {
  w <- matrix(0, length(items), length(items), dimnames = list(items, items))
  for (r in names(results)) {
    p <- strsplit(r, ">", fixed = TRUE)[[1]]
    w[p[1], p[2]] <- results[[r]]
  }
  w
}

# Bradley-Terry results: `n` comparisons for every pair.
simulate_bt <- function(lambda, n) {
  J <- length(lambda)
  w <- matrix(0, J, J, dimnames = list(names(lambda), names(lambda)))
  for (i in 1:(J - 1)) for (j in (i + 1):J) {
    w[i, j] <- stats::rbinom(1, n, lambda[i] / (lambda[i] + lambda[j]))
    w[j, i] <- n - w[i, j]
  }
  w
}

# Top-L Plackett-Luce rankings (item ids) from strengths `lambda`.
simulate_pl <- function(lambda, N, L = length(lambda)) {
  t(replicate(N, sample.int(length(lambda), L, prob = lambda)))
}

# Draws of one variable's share within a set of variables, as a
# draws_array-shaped matrix (iterations x chains).
share <- function(fit, of, among) {
  d <- posterior::as_draws_array(fit)
  num <- d[, , of, drop = TRUE]
  num / Reduce(`+`, lapply(among, function(v) d[, , v, drop = TRUE]))
}

# Checks draws (an iterations x chains matrix) against a known
# distribution, allowing for Monte Carlo error: mean and two quantiles
# within 4 Monte Carlo standard errors.
expect_draws <- function(x, mean, quantile, name) {
  x <- matrix(x, ncol = ncol(as.matrix(x)))
  mean_ok <- abs(base::mean(x) - mean) < 4 * posterior::mcse_mean(x)
  q <- c(0.1, 0.9)
  q_err <- abs(stats::quantile(x, q, names = FALSE) - quantile(q))
  q_mcse <- vapply(q, function(p) posterior::mcse_quantile(x, p), numeric(1))
  expect_true(mean_ok, label = sprintf("mean %.4f vs %s mean %.4f",
                                       base::mean(x), name, mean))
  expect_true(all(q_err < 4 * q_mcse + 1e-3),
              label = sprintf("quantile errors %s", toString(signif(q_err, 2))))
}

expect_beta_draws <- function(p, a, b) {
  expect_draws(p, a / (a + b), function(q) stats::qbeta(q, a, b), "Beta")
}

expect_gamma_draws <- function(x, shape, rate) {
  expect_draws(x, shape / rate, function(q) stats::qgamma(q, shape, rate),
               "Gamma")
}

# Asserts that `expr` fails with an argument error naming `arg`, without
# touching the random number generator (so before any sampling).
expect_arg_error <- function(expr, arg, pattern = NULL) {
  set.seed(99)
  before <- .Random.seed
  err <- expect_error(expr, class = "tolvane_error_argument")
  expect_match(conditionMessage(err), paste0("^`", arg, "` must"))
  if (!is.null(pattern)) expect_match(conditionMessage(err), pattern)
  expect_identical(.Random.seed, before)
}

# Games between random pairs of players with strengths `lambda`, under the
# tie parameter `theta` and the home advantage `home`; the first-drawn
# player of a game is at home with probability `p_home`.
simulate_games <- function(lambda, n_games, theta = 1, home = 1, p_home = 0) {
  J <- length(lambda)
  i <- sample.int(J, n_games, replace = TRUE)
  j <- (i + sample.int(J - 1, n_games, replace = TRUE) - 1) %% J + 1
  at_home <- stats::runif(n_games) < p_home
  pr <- rk_probs(lambda[i], lambda[j], theta, home, at_home)
  u <- stats::runif(n_games)
  j_won <- u >= pr$i & u < pr$i + pr$j
  players <- names(lambda)
  data.frame(winner = players[ifelse(j_won, j, i)],
             loser = players[ifelse(j_won, i, j)],
             tie = u >= pr$i + pr$j,
             home = ifelse(at_home, players[i], NA))
}

# Parsed rankings, as pl_gibbs() reads them.
read_rankings <- function(rankings, sets = NULL, input = "orderings",
                          items = NULL, weights = NULL) {
  pl_rankings(rankings, input, sets, items, weights, input_given = TRUE,
              call = NULL)
}


# A data frame of games with every column bt_gibbs() reads.
game_rows <- function(winner, loser, count, tie = FALSE, home = NA)
  data.frame(winner, loser, count, tie, home)

# Times whose periods lie far apart, each with its `period`: 300 bins of
# 30, 295 months, and yyyymmdd numbers read as numbers (a gap of 240 000
# steps). An item's chain crosses the gap in one transition, whose rho^k
# is far below the smallest double.
long_gaps <- list(
  list(time = c(1, 2, 9000, 9001), period = 30),
  list(time = as.Date(c("2000-01-10", "2000-01-20", "2024-08-03", "2024-08-09")),
       period = "month"),
  list(time = c(20010101, 20010102, 20250601, 20250602), period = 1))

# Six games of lineups (`winner`, `loser`: lists of six lineups) with the
# weights and counts the team tests share.
lineup_games <- function(winner, loser, tie = FALSE, home = NA) {
  data.frame(winner = I(winner), loser = I(loser),
             winner_weight = I(list(c(1, 0.5), 1, c(0.3, 1), 1, c(1, 1), 2)),
             loser_weight = I(list(1, c(1, 2), 1, c(0.5, 1), 1, c(1, 0.4))),
             count = c(3, 1, 2, 2, 1, 1), tie = tie, home = home)
}
