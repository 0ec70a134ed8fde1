# Simulation-based calibration at the small size (tools/sbc.R runs the large
# one).

# The static Bradley-Terry models here (team games too); the others, and
# the planted faults, in test-sbc-*.R, so that the files share the test
# processes evenly.
test_that("the Bradley-Terry samplers are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  expect_calibrated("^bt(?!.*_dynamic)")
})
