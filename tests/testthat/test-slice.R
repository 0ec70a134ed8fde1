test_that("a slice step treats points of NaN density as outside the slice", {
  # Gamma(2, 1) whose log density is NaN below 0, as a density that
  # overflows far out gives.
  f <- function(x) if (x < 0) NaN else stats::dgamma(x, 2, log = TRUE)
  set.seed(3)
  x <- 1
  draws <- numeric(2000)
  for (i in seq_along(draws)) {
    for (k in 1:3) x <- Tolvane:::slice_step(x, f, w = 4)
    draws[i] <- x
  }
  expect_true(all(draws > 0))
  expect_gt(stats::ks.test(draws, "pgamma", 2)$p.value, 0.001)
})

test_that("a slice step from a point whose density is not a number stays there", {
  # Seen under a planted fault: the shrinkage towards such a point never
  # ended. So too from a point of zero density in a region of it.
  expect_identical(Tolvane:::slice_step(1, function(x) NaN), 1)
  expect_identical(Tolvane:::slice_step(1, function(x) -Inf, w = 0.1), 1)
})
