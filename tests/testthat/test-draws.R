test_that("raw draws convert to every posterior format", {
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

test_that("as.array() and as.matrix() give shares within each cluster and the weights", {
  raw <- unclass(posterior::as_draws_array(fit_mix))
  arr <- as.array(fit_mix)
  expect_identical(dim(arr), c(60L, 2L, 10L))
  expect_identical(dimnames(arr)[[3]], posterior::variables(fit_mix))
  expect_identical(posterior::variables(fit_mix),
                   c(paste0("pi[", rep(1:2, each = 4), ",",
                            c("order", "prices", "say", "speech"), "]"),
                     "omega[1]", "omega[2]"))
  cluster2 <- raw[, , 5:8]
  expect_equal(unname(arr[, , 5:8]),
               unname(cluster2 / as.vector(apply(cluster2, 1:2, sum))))
  expect_equal(unname(apply(arr[, , 1:4], 1:2, sum)), matrix(1, 60, 2))
  expect_identical(arr[, , "omega[1]"], raw[, , "omega[1]"])
  m <- as.matrix(fit_mix)
  expect_identical(dim(m), c(120L, 10L))
  # Chains stacked: chain 2 starts at row 61.
  expect_identical(m[61, ], arr[1, 2, ])
  expect_identical(posterior::ndraws(fit_mix), 120L)
  expect_identical(posterior::nchains(fit_mix), 2L)
})

test_that("bayesplot's mcmc functions take a fit", {
  skip_if_not_installed("bayesplot")
  trace <- bayesplot::mcmc_trace(fit_bt)
  expect_s3_class(trace, "ggplot")
  expect_setequal(levels(trace$data$parameter), posterior::variables(fit_bt))
  intervals <- bayesplot::mcmc_intervals(fit_mix, regex_pars = "^omega")
  expect_setequal(as.character(intervals$data$parameter),
                  c("omega[1]", "omega[2]"))
})
