test_that("summaries and diagnostics are of the shares, not the raw strengths", {
  set.seed(1)
  shares <- c(a = 0.5, b = 0.3, c = 0.2)
  arr <- drifting_draws(shares, extra = list(home = function(n) rnorm(n, 0.4, 0.1)))
  fit <- fit_from_array(arr, names(shares))
  raw_rhat <- apply(arr[, , 1:3], 3, posterior::rhat)
  expect_true(all(raw_rhat > 1.5))
  s <- summary(fit)
  expect_identical(s$variable, c("pi[a]", "pi[b]", "pi[c]", "home"))
  expect_true(all(s$rhat < 1.01))
  expect_true(all(s$ess_bulk > 1000))
  expect_equal(as.numeric(s$mean[1:3]), unname(shares), tolerance = 0.01)
  # Other parameters as they are.
  expect_equal(as.numeric(s$mean[4]), mean(arr[, , "home"]))
  expect_equal(as.numeric(s$q5[4]), unname(quantile(arr[, , "home"], 0.05)))
})

test_that("summary() reports location, quantiles and convergence per variable", {
  s <- summary(fit_mix, probs = c(0.1, 0.9))
  expect_identical(names(s), c("variable", "mean", "sd", "q10", "q90", "rhat",
                               "ess_bulk", "ess_tail"))
  expect_identical(s$variable, posterior::variables(fit_mix))
  expect_true(all(s$mean[1:8] > 0 & s$mean[1:8] < 1))
  expect_arg_error(summary(fit_bt, probs = 2), "probs")
  expect_arg_error(summary(fit_bt, probs = c(0.5, 0.9, 0.5)), "probs", "0.5 is given twice")
})

test_that("coef() gives mean shares and the other parameters as attributes", {
  b <- coef(fit_bt)
  expect_identical(names(b), rownames(tennis))
  expect_equal(sum(b), 1)
  m <- coef(fit_mix)
  expect_identical(dim(m), c(2L, 4L))
  expect_equal(rowSums(m), c(`1` = 1, `2` = 1))
  expect_equal(sum(attr(m, "omega")), 1)
  expect_identical(names(attr(m, "omega")), c("1", "2"))
  expect_gte(attr(m, "omega")[[1]], attr(m, "omega")[[2]])
  expect_arg_error(coef(fit_bt, time = 2001), "time", "without `time`")
  set.seed(2)
  arr <- drifting_draws(c(x = 0.6, y = 0.4), iter = 50, chains = 2,
                        extra = list(theta = function(n) rep(2, n),
                                     home = function(n) rep(-1, n)))
  co <- coef(fit_from_array(arr, c("x", "y")))
  expect_identical(attr(co, "theta"), 2)
  expect_identical(attr(co, "home"), -1)
})

test_that("print() gives a short overview and returns the fit", {
  out <- capture.output(res <- withVisible(print(fit_mix)))
  expect_false(res$visible)
  expect_identical(res$value, fit_mix)
  expect_match(out[1], "Plackett-Luce model, mixture of 2 clusters: 4 items, 227 rankings")
  expect_true(any(grepl("^Worst R-hat [0-9.]+ \\(", out)))
  expect_true(any(grepl("^ *omega\\[2\\] ", out)))
  short <- capture.output(print(fit_mix, n = 3))
  expect_false(any(grepl("^ *pi\\[1,speech\\] ", short)))
  expect_match(short[length(short)], "7 more variables")
  # n = 0: the overview without rows.
  none <- capture.output(print(fit_mix, n = 0))
  expect_identical(none, c(short[seq_len(which(grepl("^Normalised", short)))],
                           "... and 10 more variables: see summary()"))
  expect_arg_error(print(fit_mix, n = -1), "n", "non-negative whole number or `Inf`")
  expect_arg_error(print(fit_mix, n = 0.5), "n")
})

test_that("summary() gives posterior's summaries of the identified draws", {
  for (fit in list(fit_bt, fit_mix)) {
    probs <- c(0.05, 0.5, 0.95)
    want <- suppressWarnings(posterior::summarise_draws(
      posterior::as_draws_array(as.array(fit)), "mean", "sd",
      function(x) posterior::quantile2(x, probs = probs),
      "rhat", "ess_bulk", "ess_tail"))
    got <- summary(fit, probs = probs)
    expect_identical(class(got), class(want))
    expect_identical(names(got), names(want))
    expect_identical(got$variable, want$variable)
    for (col in names(want)[-1])
      expect_equal(as.numeric(got[[col]]), as.numeric(want[[col]]),
                   tolerance = 1e-8, label = col)
    # Plain numbers, unlike posterior's columns, so that round() keeps its
    # digits.
    expect_identical(class(got$mean), "numeric")
    expect_equal(round(got$mean, 2), round(as.numeric(want$mean), 2))
  }
})

test_that("print() copes with counts beyond the integers", {
  big <- fit_bt
  big$n_data <- 3e9
  out <- capture.output(print(big))
  expect_match(out[1], "3000000000 comparisons")
})

test_that("print() of a fit over time gives its parameters, then its last period", {
  # C plays in periods 1 and 2 only; the last period has A and B.
  g <- data.frame(winner = c("A", "B", "A", "C", "A", "B", "A"),
                  loser = c("B", "C", "C", "A", "B", "A", "B"),
                  count = c(1, 2, 1, 1, 3, 1, 1),
                  tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE),
                  home = c("A", "C", NA, "C", "B", "A", "A"), time = c(1, 1, 1, 2, 2, 3, 3))
  set.seed(1)
  fit <- quietly(bt_gibbs(g, dynamics = "gamma", iter = 60, warmup = 20, chains = 1))
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  at <- function(pattern) grep(pattern, out)[1]
  # The parameters first, all of them, then the leaderboard of period 3.
  expect_true(at("^Parameters, 90% intervals") < at("^Period 3, the last"))
  for (v in c("theta", "home", "phi")) expect_length(grep(sprintf("^ *%s ", v), out), 1)
  board <- out[seq(at("^ *item "), length.out = 3)]
  expect_match(board[1], "mean +q5 +q95 +rhat +ess_bulk +ess_tail +games$")
  # Items by mean share, each with its games (pairs) of the period: A met B
  # twice in period 3.
  pi <- coef(fit)[, "3"]
  items <- names(sort(pi[!is.na(pi)], decreasing = TRUE))
  expect_identical(sub("^ *(\\S+).*", "\\1", board[2:3]), items)
  expect_match(board[2:3], " 2$")
  expect_false(any(grepl("^ *C ", out[at("^ *item "):length(out)])))
  # Games of each item in each period (A's, then B's, C's): A 2, B 3, C 3
  # in period 1; A 4, B 3, C 1 in period 2; A 2, B 2 in period 3.
  expect_equal(Tolvane:::dynamic_counts(fit), c(2, 4, 2, 3, 3, 2, 3, 1))
  expect_match(paste(out, collapse = " "), paste(
    "Games per item and period: median 2.5, from 1 to 4 \\(3 periods\\): the periods are thin,",
    "and the strengths per period rest largely on the chain"))
  short <- capture.output(print(fit, n = 1))
  expect_length(grep("^ *[AB] ", short), 1)
  expect_match(short, "... and 1 more item:", fixed = TRUE, all = FALSE)
  # Enough games a period: no warning of thin periods. Left to its
  # default, the chain is the walk, under its default prior.
  g$count <- 10 * g$count
  fit <- quietly(bt_gibbs(g, iter = 20, warmup = 10, chains = 1))
  out <- capture.output(print(fit))
  expect_match(out[2], "then a random walk on the log-strengths .*sigma ~ half-normal\\(0.1\\)$")
  expect_match(out[length(out)], "^Games per item and period: median 25, from 10 to 40 \\(3 periods\\)\\.$")
})

test_that("print() over time counts each period's rankings by weight", {
  rankings <- rbind(c("a", "b", NA), c("b", "c", NA), c("a", "c", "b"), c("c", "a", NA))
  set.seed(1)
  fit <- quietly(pl_gibbs(rankings, sets = "named", time = c(1, 1, 2, 2),
                          weights = c(1, 2, 3, 0), iter = 20, warmup = 10, chains = 1))
  out <- capture.output(print(fit))
  expect_true(any(grepl("^Period 2, the last: shares pi among its 3 items", out)))
  expect_match(out[grep("^ *[abc] ", out)], " 3$")
  # Period 1: a 1, b 3, c 2 by weight; the ranking of weight 0 counts none.
  expect_match(paste(out, collapse = " "),
               "Rankings per item and period: median 3, from 1 to 3 \\(2 periods\\): the periods are thin")
})
