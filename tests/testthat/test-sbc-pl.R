# Simulation-based calibration of the Plackett-Luce samplers at the small
# size (the Bradley-Terry ones and the planted faults are in test-sbc.R).

test_that("the Plackett-Luce samplers are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  expect_calibrated("^pl")
})
