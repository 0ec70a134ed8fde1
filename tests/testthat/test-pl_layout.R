test_that("bin sums match rowsum(), empty and crowded bins included", {
  set.seed(4)
  bin <- c(sample.int(40, 300, replace = TRUE, prob = (1:40)^3), 50L)
  x <- rexp(length(bin))
  want <- numeric(60)
  sums <- rowsum(x, bin)
  want[as.integer(rownames(sums))] <- sums
  expect_equal(bin_sums(bin_layout(bin, 60), c(x, 0)), want)
  expect_identical(bin_sums(bin_layout(integer(0), 3), 0), numeric(3))
})

test_that("one augmentation exposes every item as the model says", {
  # Exposures average to their expectation given the strengths (within 4.5
  # standard errors of the mean of `draws` augmentations), and the choice
  # counts are exact, for every reading of the sets and with weights.
  set.seed(5)
  lam <- rgamma(6, 2)
  r <- list(c(2, 1, 5), c(4, 2), 3, integer(0), c(1, 5, 3, 6, 2, 4), c(6, 1))
  cases <- list(
    list(sets = "all"),
    list(sets = "named"),
    list(sets = list(c(1, 2, 5), c(2, 3, 4), 3, 1, 1:6, c(1, 4, 6))),
    list(sets = list(c(1, 2, 5, 6), 2:4, c(3, 5), 1, 1:6, c(1, 6)),
         weights = c(3, 1, 2, 5, 1, 4))
  )
  draws <- 3000
  for (case in cases) {
    data <- read_rankings(r, case$sets, weights = case$weights)
    lay <- pl_layout(data)
    part <- layout_rows(lay, seq_along(lay$row), bins = TRUE)
    n <- if (!all(part$w == 1)) part$w
    sets <- set_strengths(part, lam)
    expect_equal(sets$rest, rest_strength(part, lam), info = deparse(case))
    expo <- replicate(draws, exposure(part, pl_waiting(part, sets, n)))
    want <- ref_exposure(data, lam)
    info <- deparse(case)
    expect_true(all(abs(rowMeans(expo) - want$mean) <=
                      4.5 * sqrt(want$var / draws)), info = info)
    expect_equal(choice_counts(part, part$w), want$count, info = info)
  }
})

test_that("rows that change every sweep are summed through the whole layout", {
  set.seed(6)
  lam <- rgamma(5, 2)
  r <- list(c(2, 1, 5), c(4, 2), c(1, 5, 3, 2, 4), c(5, 1), c(3, 4))
  for (sets in list("all", list(c(1, 2, 5), 2:4, 1:5, c(1, 5), 1:5))) {
    data <- read_rankings(r, sets, weights = c(2, 1, 3, 1, 4))
    lay <- pl_layout(data)
    whole <- list(size = sum(lay$e) + length(lay$rest_item),
                  bins = item_bins(lay))
    rows <- c(1L, 3L, 4L)
    own <- layout_rows(lay, rows, bins = TRUE)
    part <- layout_rows(lay, rows)
    sets <- set_strengths(part, lam, rest_strength(lay, lam)[rows])
    wait <- pl_waiting(part, sets)
    expect_equal(exposure(part, wait, whole), exposure(own, wait))
    expect_equal(choice_counts(part, part$w, whole), choice_counts(own, own$w))
  }
})
