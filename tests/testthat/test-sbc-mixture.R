# Simulation-based calibration of mixtures of rankers, with and without
# the judges' covariates.

test_that("mixtures of Plackett-Luce models are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  expect_calibrated("^pl_(mixture|mixture_gibbs|mixture_covariates|experts|experts_gibbs)$")
})
