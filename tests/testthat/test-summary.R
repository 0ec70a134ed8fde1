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
