test_that("bundled data sets match their published totals", {
  expect_identical(sum(tennis), 46)
  expect_identical(unname(rowSums(tennis)), c(8, 19, 7, 8, 4))
  expect_identical(sum(citations), 6126)
  expect_identical(dim(german_goals), c(2262L, 4L))
  expect_true(all(apply(german_goals, 1, function(r)
    setequal(r, c("order", "say", "prices", "speech")))))
  expect_identical(sum(german_goals[, "first"] == "prices"), 914L)
})

test_that("citations are winner (cited) x loser (citing) and give Stigler's order", {
  # Comm Statist cites Biometrika 730 times, and is cited by it 33 times.
  expect_identical(citations["Biometrika", "Comm Statist"], 730)
  expect_identical(citations["Comm Statist", "Biometrika"], 33)
  set.seed(1)
  fit <- quietly(bt_gibbs(citations, iter = 500, warmup = 100, chains = 2))
  expect_identical(names(sort(coef(fit), decreasing = TRUE)),
                   c("JRSS-B", "Biometrika", "JASA", "Comm Statist"))
})
