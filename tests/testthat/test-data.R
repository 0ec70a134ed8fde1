test_that("bundled data sets match their published totals", {
  expect_identical(sum(tennis), 46)
  expect_identical(unname(rowSums(tennis)), c(8, 19, 7, 8, 4))
  expect_identical(sum(citations), 6126)
  expect_identical(dim(german_goals), c(2262L, 4L))
  expect_true(all(apply(german_goals, 1, function(r)
    setequal(r, c("order", "say", "prices", "speech")))))
  expect_identical(sum(german_goals[, "first"] == "prices"), 914L)
})
