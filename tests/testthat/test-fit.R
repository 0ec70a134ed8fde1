fit_bt <- local({
  set.seed(1)
  bt_gibbs(tennis, iter = 100, warmup = 50, chains = 2)
})
fit_mix <- local({
  set.seed(2)
  pl_gibbs(german_goals[seq(1, 2262, by = 10), ], clusters = 2, iter = 60,
           warmup = 30, chains = 2)
})

test_that("draws convert to every posterior format", {
  for (convert in list(posterior::as_draws, posterior::as_draws_array,
                       posterior::as_draws_df, posterior::as_draws_matrix)) {
    d <- convert(fit_bt)
    expect_s3_class(d, "draws")
    expect_identical(posterior::ndraws(d), 200L)
    expect_identical(posterior::nchains(d), 2L)
  }
  expect_identical(posterior::variables(posterior::as_draws(fit_bt)),
                   paste0("lambda[", rownames(tennis), "]"))
})

test_that("summary() reports location, quantiles and convergence per variable", {
  s <- summary(fit_mix, probs = c(0.1, 0.9))
  expect_identical(names(s), c("variable", "mean", "sd", "q10", "q90", "rhat",
                               "ess_bulk", "ess_tail"))
  expect_identical(nrow(s), 10L)
  expect_true(all(s$ess_bulk > 0))
  expect_arg_error(summary(fit_bt, probs = 2), "probs")
})

test_that("coef() gives mean strengths that sum to 1 within a cluster", {
  b <- coef(fit_bt)
  expect_identical(names(b), rownames(tennis))
  expect_equal(sum(b), 1)
  m <- coef(fit_mix)
  expect_identical(dim(m), c(2L, 4L))
  expect_equal(rowSums(m), c(`1` = 1, `2` = 1))
  expect_equal(sum(attr(m, "omega")), 1)
  expect_gte(attr(m, "omega")[[1]], attr(m, "omega")[[2]])
})

test_that("print() gives a short overview and returns the fit", {
  out <- capture.output(res <- withVisible(print(fit_mix)))
  expect_false(res$visible)
  expect_identical(res$value, fit_mix)
  expect_match(out[1], "Plackett-Luce model, mixture of 2 clusters: 4 items, 227 rankings")
  expect_true(any(grepl("R-hat", out)))
})

test_that("plot() draws on any device and returns the fit invisibly", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit_bt))
  expect_invisible(plot(fit_mix, level = 0.5))
  expect_arg_error(plot(fit_bt, level = 1), "level")
})
