# Simulation-based calibration at the small size (tools/sbc.R runs the large
# one): about half a minute.

test_that("the samplers are calibrated: true quantities rank uniformly", {
  skip_on_cran()
  for (name in names(sbc_models)) {
    ranks <- sbc_ranks(sbc_models[[name]], sbc_sizes$small)
    expect_gte(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
               label = paste(name, "calibration p-value"))
  }
})

test_that("a conditional rate off by one count fails calibration", {
  skip_on_cran()
  for (name in c("bt", "pl")) {
    ranks <- sbc_with_rate_off_by_one(sbc_ranks(sbc_models[[name]], sbc_sizes$small))
    expect_lt(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
              label = paste(name, "calibration p-value with the fault"))
  }
  # The fault is gone afterwards.
  expect_identical(updateZ_and_rowsums, get("updateZ_and_rowsums", asNamespace("Tolvane")))
})
