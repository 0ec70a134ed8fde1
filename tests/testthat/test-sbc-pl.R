# Simulation-based calibration of the Plackett-Luce samplers at the small
# size: one ranker population here, mixtures in test-sbc-mixture.R.

test_that("the Plackett-Luce samplers are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  expect_calibrated("^pl(?!_mixture|_experts|_dynamic)")
})
