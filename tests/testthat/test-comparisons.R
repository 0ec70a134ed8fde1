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

test_that("Davidson's outcome probabilities and log-likelihood follow its formulas", {
  lambda <- c(2, 1, 0.5)
  p <- outcome_probs(lambda, c(1, 1, 2), c(2, 2, 2), at_home = c(FALSE, TRUE, FALSE),
                     home = 1.8, nu = 0.7)
  # i at home: a = 3.6, b = 1.
  den <- 4.6 + 0.7 * sqrt(3.6)
  expect_equal(p[2, ], c(win_i = 3.6 / den, win_j = 1 / den, tie = 0.7 * sqrt(3.6) / den))
  # Between equals a draw has probability nu / (2 + nu).
  expect_equal(p[3, "tie"], c(tie = 0.7 / 2.7))
  expect_equal(rowSums(p), rep(1, 3))
  far <- outcome_probs(c(1e-300, 1e300), 1, 2, nu = 2)
  expect_equal(far[1, ], c(win_i = 0, win_j = 1, tie = 0))
  games <- data.frame(winner = c("a", "b", "a", "b"), loser = c("b", "a", "b", "c"),
                      tie = c(FALSE, FALSE, TRUE, FALSE), home = c("a", "a", NA, NA),
                      count = c(3, 2, 1, 4))
  cmp <- read_comparisons(games, NULL, NULL)
  ll <- record_loglik(cmp, lambda, home = 2, nu = 1.4)
  p <- outcome_probs(lambda, cmp$i, cmp$j, cmp$home, home = 2, nu = 1.4)
  expect_equal(ll, rowSums(log(p) * cbind(cmp$win_i, cmp$win_j, cmp$tie)))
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
    list(list(wins, ties = wins_matrix(c("a", "c"), c())), "ties",
         "same items as `wins`; \"c\" only in `ties`, \"b\" only in `wins`"),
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

test_that("hostile data are read right or refused, naming the argument or column", {
  ok <- data.frame(winner = c("A", "B"), loser = c("B", "A"))
  m <- wins_matrix(c("a", "b", "c"), c("a>b" = 2, "c>b" = 1))
  set_entry <- function(x, value) replace(x, 2L, value)  # entry [2, 1]
  with_col <- function(...) cbind(ok, data.frame(..., stringsAsFactors = FALSE))
  levels3 <- c("A", "B", "C")
  # Expected records of `ok`, and of `m` (a beat b twice, c beat b once).
  ok_records <- data.frame(i = 1L, j = 2L, home = FALSE, win_i = 1, win_j = 1,
                           tie = 0)
  m_records <- data.frame(i = 1:2, j = c(2L, 3L), home = FALSE, win_i = c(2, 0),
                          win_j = c(0, 1), tie = 0)
  reads <- function(items, want, games = sum(want$win_i + want$win_j + want$tie))
    function(cmp) {
      expect_identical(cmp$items, items)
      expect_identical(records(cmp), want)
      expect_identical(cmp$n_games, games)
    }
  # Each case: the arguments (`wins`, then `ties`), then a pattern the
  # error must match, or a function checking what was read.
  cases <- list(
    # Matrices
    list(list(list(1, 2)), "^`wins` must be a square numeric matrix.*not a list"),
    list(list(matrix(c("0", "1", "2", "0"), 2)), "not a character matrix"),
    list(list(matrix(c(0, 1i, 2, 0), 2)), "not a complex matrix"),
    list(list(set_entry(m, NA)), "missing values; entry \\[2, 1\\] is NA"),
    list(list(set_entry(m, NaN)), "missing values; entry \\[2, 1\\]"),
    list(list(set_entry(m, Inf)), "whole numbers; entry \\[2, 1\\] is Inf"),
    list(list(set_entry(m, -1)), "non-negative whole numbers; entry \\[2, 1\\] is -1"),
    list(list(set_entry(m, 2.5)), "entry \\[2, 1\\] is 2.5"),
    list(list(set_entry(m, 2^53 + 2)),
         "at most 2\\^53; entry \\[2, 1\\] is 9007199254740994 \\(whole numbers"),
    list(list(Matrix::Matrix(set_entry(m, 2^53 + 2), sparse = TRUE)), "at most 2\\^53"),
    list(list(m, set_entry(m + t(m), 2^53 + 2)), "^`ties` must contain counts of at most"),
    list(list(`dimnames<-`(m, list(c("a", "b", "a"), NULL))), "distinct.*\"a\" appears twice"),
    list(list(`dimnames<-`(m, list(c("a", "", "c"), NULL))),
         "not empty.*row 2 is unnamed"),
    list(list(`colnames<-`(m, c("a", "b", "d"))),
         "same item names on its rows and columns; \"c\" only in the rows, \"d\" only in the columns"),
    list(list(matrix(0, 0, 0)), "at least 2 items, not a 0 x 0 matrix"),
    list(list(matrix(3, 1, 1)), "at least 2 items, not a 1 x 1 matrix"),
    list(list(m, `colnames<-`(m + t(m), c("a", "b", "z"))),
         "^`ties` must have the same item names on its rows and columns; \"c\" only"),
    list(list(unname(m), m + t(m)),
         "^`ties` must name the same items as `wins`; `wins` has no names"),
    list(list(matrix(c(FALSE, TRUE, TRUE, FALSE), 2)), reads(c("1", "2"), ok_records)),
    list(list(m[, c(3, 1, 2)]), reads(c("a", "b", "c"), m_records)),
    list(list(Matrix::Matrix(m, sparse = TRUE)[, c(2, 3, 1)]),
         reads(c("a", "b", "c"), m_records)),
    list(list(`rownames<-`(m, NULL)), reads(c("a", "b", "c"), m_records)),
    list(list(m, (m + t(m))[c(3, 2, 1), c(2, 1, 3)]),
         reads(c("a", "b", "c"), transform(m_records, tie = c(2, 1)), 6)),
    list(list(table(winner = factor(c("a", "a", "c"), c("a", "b", "c")),
                    loser = factor(c("b", "b", "b"), c("a", "b", "c")))),
         reads(c("a", "b", "c"), m_records)),
    list(list(m * 0), reads(c("a", "b", "c"), m_records[0, ], 0)),
    list(list(set_entry(m, 2^53)),
         reads(c("a", "b", "c"), transform(m_records, win_j = c(2^53, 1)))),
    # Data frames: columns
    list(list(data.frame(winner = c("A", "B"), loser = c("B", "A"), n = c(9, 1))),
         paste0("only the columns that are read \\(`winner`, `loser`, `count`, `tie`, ",
                "`home`, `time`\\), not `n`; `n` looks like a count of games, which goes in ",
                "`count`; .*select those to read: `wins\\[c\\(\"winner\", \"loser\"\\)\\]`")),
    list(list(with_col(Freq = 1:2)), "not `Freq`; `Freq` looks like a count of games"),
    list(list(with_col(ties = c(TRUE, FALSE))), "not `ties`; `ties` looks like drawn games.*`tie`"),
    list(list(with_col(draw = FALSE)), "`draw` looks like drawn games"),
    list(list(with_col(venue = "A", count = 2)),
         "`venue` looks like the side at home.*`wins\\[c\\(\"winner\", \"loser\", \"count\"\\)\\]`"),
    list(list(with_col(X = 1:2, season = 1)),
         paste("not `X`, `season`; `X` looks like row names saved with the data;",
               "`season` looks like the time of each game, which goes in `time`; to leave")),
    list(list(data.frame(Winner = "A", Loser = "B")),
         "`Winner` is probably `winner` \\(names are case-sensitive\\)"),
    list(list(data.frame(winner = "a", looser = "b")), "not `looser`; `loser` is missing"),
    list(list(data.frame(winner = "A", loser = "B", winner = "C", check.names = FALSE)),
         "each column once; there are 2 columns named `winner`"),
    # Data frames: players
    list(list(data.frame(winner = c("A", ""), loser = c("B", "A"))),
         "no empty name in `winner`; row 2 has \"\", which is taken for a missing player"),
    list(list(data.frame(winner = "A", loser = factor(""))), "no empty name in `loser`"),
    list(list(data.frame(winner = factor("A", c("A", "B", "")), loser = "B")),
         "empty name in `winner`; it has the level \"\""),
    list(list(data.frame(winner = c(TRUE, FALSE), loser = c(FALSE, TRUE))),
         "whole-number ids in `winner`; it is a logical column"),
    list(list(data.frame(winner = c(1i, 2i), loser = c(2i, 1i))), "it is a complex column"),
    list(list(data.frame(winner = as.Date("2020-01-01") + 0:1, loser = "x")),
         "it is a Date column"),
    # A list column is a column of lineups (team games): one of lists is none.
    list(list(data.frame(winner = I(list(list("A"), "B")), loser = c("B", "A"))),
         "whole-number ids of a side's players; row 1 is a list"),
    list(list(data.frame(winner = c("A", NA), loser = "B")), "no missing `winner`; row 2 is NA"),
    list(list(data.frame(winner = c(1, NaN), loser = 2)), "no missing `winner`; row 2"),
    list(list(data.frame(winner = c(1, Inf), loser = 2)), "whole-number ids in `winner`; row 2 has Inf"),
    list(list(data.frame(winner = c(1, 2.5), loser = 3)), "whole-number ids in `winner`; row 2 has 2.5"),
    list(list(data.frame(winner = c("A", "B"), loser = c("B", "B"))), "row 2 has \"B\" for both"),
    list(list(ok[0, ]), "at least 2 items, not 0; the data frame has no rows"),
    list(list(data.frame(winner = factor(character(), "A"), loser = factor(character(), "A"))),
         "at least 2 items, not 1"),
    # Data frames: counts, ties, home
    list(list(with_col(count = c(1, -1))), "`count` column of non-negative whole numbers; row 2 has -1"),
    list(list(with_col(count = c(1, 2.5))), "row 2 has 2.5"),
    list(list(with_col(count = c(1, NaN))), "row 2 has NaN"),
    list(list(with_col(count = c(Inf, 1))), "row 1 has Inf"),
    list(list(with_col(count = c(1, NA))), "row 2 has NA"),
    list(list(with_col(count = c("1", "2"))), "`count` column .*; it is a character column"),
    list(list(with_col(count = factor(c(3, 4)))), "it is a factor column"),
    list(list(with_col(count = c(TRUE, TRUE))), "it is a logical column"),
    list(list(with_col(count = c(1, 2^53 + 2))),
         "at most 2\\^53 in `count`; row 2 has 9007199254740994"),
    list(list(with_col(tie = c(NA, FALSE))), "logical `tie` column without `NA`; row 1 has NA"),
    list(list(with_col(home = as.Date("2020-01-01"))), "row 1 has \"2020-01-01\", who played neither"),
    list(list(with_col(home = c("A", " B"))), "row 2 has \" B\", who played neither"),
    list(list(with_col(count = c(2^53, 1))),
         reads(c("A", "B"), transform(ok_records, win_i = 2^53), 2^53 + 1)),
    list(list(with_col(count = c(0, 0))), reads(c("A", "B"), ok_records[0, ], 0)),
    list(list(with_col(home = c("", NA))), function(cmp) {
      reads(c("A", "B"), ok_records)(cmp)
      expect_false(cmp$has_home)
    }),
    list(list(with_col(home = factor(c("", "B")))), reads(c("A", "B"), data.frame(
      i = c(1L, 2L), j = c(2L, 1L), home = c(FALSE, TRUE), win_i = c(1, 1),
      win_j = c(0, 0), tie = 0), 2)),
    list(list(data.frame(winner = factor(c("A", "B"), levels3),
                         loser = factor(c("B", "A"), levels3))),
         reads(levels3, ok_records)),
    list(list(data.frame(winner = factor(character(), levels3),
                         loser = factor(character(), levels3))),
         reads(levels3, ok_records[0, ], 0)),
    list(list(structure(with_col(count = 2:3), class = c("tbl_df", "tbl", "data.frame"))),
         reads(c("A", "B"), transform(ok_records, win_i = 2, win_j = 3))),
    list(list(data.frame(winner = c(10L, -2L), loser = c(-2, 10))),
         reads(c("-2", "10"), ok_records))
  )
  for (k in seq_along(cases)) {
    args <- cases[[k]][[1]]
    want <- cases[[k]][[2]]
    if (is.character(want)) {
      arg <- if (grepl("^\\^`ties`", want)) "ties" else "wins"
      expect_arg_error(bt_gibbs(args[[1]], if (length(args) > 1L) args[[2]]),
                       arg, want)
    } else {
      cmp <- read_comparisons(args[[1]], if (length(args) > 1L) args[[2]], NULL)
      want(cmp)
    }
  }
})

test_that("counts up to 2^53 are sampled without an internal error", {
  run <- function(wins, ...)
    posterior::as_draws_matrix(suppressWarnings(
      bt_gibbs(wins, iter = 100, warmup = 50, chains = 1, ...)))
  share <- function(m, a, b) as.vector(m[, a] / (m[, a] + m[, b]))
  set.seed(8)
  big <- run(tennis * 1e15)
  expect_true(all(is.finite(big) & big > 0))
  two <- data.frame(winner = c("A", "B"), loser = c("B", "A"))
  # P(A beats B) is Beta(1e15 + 1, 1e15 + 1) a posteriori: sd 1.6e-8.
  even <- run(cbind(two, count = 1e15))
  expect_true(all(abs(share(even, "lambda[A]", "lambda[B]") - 0.5) < 1e-6))
  # Beta(1, 2^53 + 1) for B: its 1 - 1e-6 quantile is 1.5e-15. The log
  # posterior is known to about one unit there, so the mode search stops
  # short and the moves use the point it reached.
  for (hmc in c(FALSE, TRUE)) {
    lop <- run(cbind(two, count = c(2^53, 0)), hmc = hmc)
    p <- share(lop, "lambda[B]", "lambda[A]")
    expect_true(all(p > 0 & p < 1e-13))
  }
  mode <- bt_mode(bt_pairs(1L, 2L, 2^53, 0, S = 2),
                  bt_prior(prior_gamma(1, 1, 1L, 2L)))
  expect_equal(mode$q[2] - mode$q[1], -log(2^53), tolerance = 0.01)
  home <- run(data.frame(winner = c("A", "B", "A"), loser = c("B", "A", "B"),
                         count = c(1e15, 1e15, 2^50), tie = c(FALSE, FALSE, TRUE),
                         home = c("A", "B", NA)))
  expect_true(all(is.finite(home)))
  expect_true(all(abs(share(home, "lambda[A]", "lambda[B]") - 0.5) < 1e-5))
})
