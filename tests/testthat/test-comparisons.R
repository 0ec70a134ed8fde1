records <- function(cmp) {
  as.data.frame(cmp[c("i", "j", "home", "win_i", "win_j", "tie")])
}

test_that("every form of the data gives the same records", {
  # A beat B twice, B beat A once, A and C drew once, C beat B three times.
  items <- c("A", "B", "C")
  wins <- wins_matrix(items, c("A>B" = 2, "B>A" = 1, "C>B" = 3))
  ties <- wins_matrix(items, c("A>C" = 1, "C>A" = 1))
  long <- data.frame(winner = c("A", "B", "C", "A", "C", "C", "A"),
                     loser = c("B", "A", "B", "C", "B", "B", "B"),
                     tie = c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE))
  counted <- data.frame(winner = factor(c("C", "A", "B", "A", "C"), items),
                        loser = factor(c("A", "B", "A", "B", "B"), items),
                        count = c(1, 2, 1, 0, 3),
                        tie = c(TRUE, FALSE, FALSE, TRUE, FALSE))
  forms <- list(
    dense = list(wins, ties),
    long = list(long, NULL),
    counted = list(counted, NULL),
    sparse = list(Matrix::Matrix(wins, sparse = TRUE),
                  Matrix::forceSymmetric(Matrix::Matrix(ties, sparse = TRUE))),
    mixed = list(wins, Matrix::Matrix(ties, sparse = TRUE))
  )
  want <- data.frame(i = c(1L, 1L, 2L), j = c(2L, 3L, 3L), home = FALSE,
                     win_i = c(2, 0, 0), win_j = c(1, 0, 3), tie = c(0, 1, 0))
  for (name in names(forms)) {
    cmp <- read_comparisons(forms[[name]][[1]], forms[[name]][[2]], NULL)
    expect_identical(cmp$items, items, info = name)
    expect_identical(records(cmp), want, info = name)
    expect_identical(cmp$n_games, 7, info = name)
    expect_true(cmp$has_ties, info = name)
  }
})

test_that("games with a home side are kept apart and oriented to it", {
  games <- data.frame(winner = c(2, 1, 1, 2, 1, 3),
                      loser = c(1, 2, 2, 1, 2, 1),
                      tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE),
                      home = c(2, 2, 1, NA, NA, 1),
                      count = c(3, 1, 2, 4, 5, 1))
  cmp <- read_comparisons(games, NULL, NULL)
  expect_identical(cmp$items, c("1", "2", "3"))
  expect_identical(records(cmp), data.frame(
    i = c(1L, 1L, 2L, 1L), j = c(2L, 2L, 1L, 3L),
    home = c(FALSE, TRUE, TRUE, TRUE),
    win_i = c(5, 0, 3, 0), win_j = c(4, 0, 1, 0), tie = c(0, 2, 0, 1)))
  expect_true(cmp$has_home)
  # An all-NA home column is neutral ground.
  games$home <- NA
  expect_false(read_comparisons(games, NULL, NULL)$has_home)
})

test_that("numeric ids name the same item whatever their storage type", {
  games <- data.frame(winner = c(100000L, 2L), loser = c(2, 1e5), home = c(1e5, NA))
  cmp <- read_comparisons(games, NULL, NULL)
  expect_identical(cmp$items, c("2", "100000"))
  expect_identical(records(cmp), data.frame(i = c(1L, 2L), j = c(2L, 1L),
    home = c(FALSE, TRUE), win_i = c(1, 1), win_j = c(0, 0), tie = c(0, 0)))
})

test_that("outcome probabilities follow the Rao-Kupper and home formulas", {
  lambda <- c(2, 1, 0.5)
  p <- outcome_probs(lambda, c(1, 1, 3), c(2, 2, 2), at_home = c(FALSE, TRUE, FALSE),
                     theta = 1.5, home = 1.8)
  # i at home: a = 3.6, b = 1.
  expect_equal(p[2, ], c(win_i = 3.6 / 5.1, win_j = 1 / 6.4,
                         tie = 1.25 * 3.6 / (5.1 * 6.4)))
  expect_equal(p[1, "win_i"], c(win_i = 2 / 3.5))
  expect_equal(rowSums(p), rep(1, 3))
  bt <- outcome_probs(lambda, 1, 3)
  expect_equal(bt[1, ], c(win_i = 0.8, win_j = 0.2, tie = 0))
})

test_that("the log-likelihood of a record sums over its games", {
  games <- data.frame(winner = c("a", "b", "a", "b"), loser = c("b", "a", "b", "c"),
                      tie = c(FALSE, FALSE, TRUE, FALSE), home = c("a", "a", NA, NA),
                      count = c(3, 2, 1, 4))
  cmp <- read_comparisons(games, NULL, NULL)
  lambda <- c(1.5, 1, 0.2)
  ll <- record_loglik(cmp, lambda, theta = 1.3, home = 2)
  p <- outcome_probs(lambda, cmp$i, cmp$j, cmp$home, theta = 1.3, home = 2)
  expect_equal(ll, rowSums(log(p) * cbind(cmp$win_i, cmp$win_j, cmp$tie)))
  # Without ties theta = 1 is the plain model, and no term is NaN.
  plain <- read_comparisons(games[-3, ], NULL, NULL)
  expect_equal(sum(record_loglik(plain, lambda, home = 2)),
               3 * log(3 / 4) + 2 * log(1 / 4) + 4 * log(1 / 1.2))
})

test_that("bad comparison data are refused before sampling, naming the argument", {
  ok <- data.frame(winner = c("a", "b"), loser = c("b", "a"))
  wins <- wins_matrix(c("a", "b"), c("a>b" = 1))
  cases <- list(
    list(replace(ok, "home", list(c("a", "c"))), "wins", "row 2 has \"c\", who played neither"),
    list(replace(ok, "home", list(c(TRUE, FALSE))), "wins", "TRUE could mean"),
    list(cbind(ok, tie = c(TRUE, FALSE), count = c(1.5, 1)), "wins",
         "whole numbers; row 1 has 1.5"),
    list(cbind(ok, tie = c("yes", "no")), "wins", "logical `tie`"),
    list(cbind(ok, tie = c(1, 0)), "wins", "logical `tie`"),
    list(cbind(ok, tie = c(NA, TRUE)), "wins", "row 1 has NA"),
    list(data.frame(winner = c("a", "b"), loser = c("b", "b"), tie = TRUE), "wins",
         "row 2 has \"b\" for both"),
    list(list(ok, ties = wins), "ties", "tie` column"),
    list(list(wins, ties = wins), "ties", "symmetric .*; entry \\[1, 2\\] is 1 but \\[2, 1\\] is 0"),
    list(list(wins, ties = matrix(0, 3, 3)), "ties", "2 x 2"),
    list(list(wins, ties = wins_matrix(c("a", "c"), c())), "ties", "same item names"),
    list(list(wins, ties = wins - 2 * t(wins)), "ties", "non-negative"),
    list(Matrix::Matrix(wins * -1, sparse = TRUE), "wins", "non-negative"),
    list(Matrix::Matrix(wins / 2, sparse = TRUE), "wins", "entry \\[1, 2\\] is 0.5"),
    list(Matrix::Matrix(wins[, 1, drop = FALSE], sparse = TRUE), "wins", "2 x 1")
  )
  for (case in cases) {
    args <- if (is.data.frame(case[[1]]) || !is.list(case[[1]])) list(case[[1]])
            else case[[1]]
    expect_arg_error(do.call(bt_gibbs, args), case[[2]], case[[3]])
  }
  expect_arg_error(bt_gibbs(ok, theta_prior = c(1, 0)), "theta_prior",
                   "two positive finite numbers \\(shape and rate\\), not c\\(1, 0\\)")
  expect_arg_error(bt_gibbs(ok, home_prior = 2), "home_prior")
})
