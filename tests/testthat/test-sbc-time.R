# Simulation-based calibration of strengths that change over time.

test_that("strengths over periods are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  expect_calibrated("_dynamic(_lognormal|_groups|_davidson|_walk)?$")
})
