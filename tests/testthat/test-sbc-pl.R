# Simulation-based calibration of the Plackett-Luce samplers at the small
# size (the Bradley-Terry ones and the planted faults are in test-sbc.R).

test_that("the Plackett-Luce samplers are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  for (name in grep("^pl", names(sbc_models), value = TRUE)) {
    ranks <- sbc_ranks(sbc_models[[name]], sbc_sizes$small)
    expect_gte(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
               label = paste(name, "calibration p-value"))
  }
})
