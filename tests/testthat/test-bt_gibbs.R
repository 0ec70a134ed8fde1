test_that("two strengths follow their exact Beta posterior, whatever the rate", {
  # A, B share strength "s1" against C: A-B games carry no information, so
  # s1 / (s1 + s2) is Beta(shape + 9, shape + 4).
  shared <- wins_matrix(c("A", "B", "C"),
                        c("A>C" = 5, "B>C" = 4, "C>A" = 3, "C>B" = 1,
                          "A>B" = 6, "B>A" = 2))
  cases <- list(
    list(wins = wins_matrix(c("A", "B"), c("A>B" = 7, "B>A" = 3)),
         shape = 1, rate = 1, rescale = TRUE, strengths = NULL, a = 8, b = 4),
    list(wins = wins_matrix(c("A", "B"), c("A>B" = 7, "B>A" = 3)),
         shape = 2.5, rate = 0.01, rescale = TRUE, strengths = NULL, a = 9.5, b = 5.5),
    list(wins = wins_matrix(c("A", "B"), c("A>B" = 0, "B>A" = 4)),
         shape = 0.5, rate = 50, rescale = FALSE, strengths = NULL, a = 0.5, b = 4.5),
    list(wins = shared, shape = 1, rate = 3, rescale = TRUE,
         strengths = c("s1", "s1", "s2"), a = 10, b = 5)
  )
  for (case in cases) {
    set.seed(42)
    fit <- bt_gibbs(case$wins, iter = 3000, warmup = 200, chains = 2,
                    shape = case$shape, rate = case$rate,
                    strengths = case$strengths, rescale = case$rescale)
    vars <- posterior::variables(posterior::as_draws(fit))
    expect_beta_draws(share(fit, vars[1], vars), case$a, case$b)
  }
})

test_that("the prior mean sets the scale of the strengths", {
  set.seed(3)
  fit <- bt_gibbs(tennis, iter = 1000, warmup = 200, chains = 2, shape = 2,
                  rate = 4)
  total <- rowSums(posterior::as_draws_matrix(fit))
  # The total strength is Gamma(5 * shape, rate) a posteriori: mean 2.5.
  expect_gt(mean(total), 2.3)
  expect_lt(mean(total), 2.7)
})

test_that("simulated strengths are recovered", {
  skip_on_cran()
  set.seed(10)
  truth <- setNames(c(4, 2, 2, 1, 0.5, 0.25), letters[1:6])
  fit <- bt_gibbs(simulate_bt(truth, 400), iter = 1500, warmup = 300,
                  chains = 2)
  est <- coef(fit)
  expect_equal(names(est), letters[1:6])
  expect_lt(max(abs(est - truth / sum(truth))), 0.04)
  expect_lt(max(summary(fit)$rhat), 1.05)
})

test_that("a data frame of results gives the same fit as the matrix", {
  wins <- wins_matrix(c("x", "y", "z"), c("x>y" = 2, "y>x" = 1, "z>x" = 3))
  long <- data.frame(winner = c("x", "x", "y", "z", "z", "z"),
                     loser = c("y", "y", "x", "x", "x", "x"))
  counted <- data.frame(winner = c("x", "y", "z"), loser = c("y", "x", "x"),
                        count = c(2, 1, 3))
  draws <- lapply(list(wins, long, counted), function(w) {
    set.seed(5)
    posterior::as_draws_array(bt_gibbs(w, iter = 50, warmup = 10, chains = 1))
  })
  expect_identical(draws[[2]], draws[[1]])
  expect_identical(draws[[3]], draws[[1]])
  expect_identical(posterior::variables(draws[[1]]),
                   c("lambda[x]", "lambda[y]", "lambda[z]"))
})

test_that("items with no comparisons keep their prior", {
  wins <- wins_matrix(c("a", "b", "c"), c("a>b" = 3, "b>a" = 2))
  set.seed(8)
  fit <- bt_gibbs(wins, iter = 4000, warmup = 100, chains = 1, shape = 3,
                  rate = 2, rescale = FALSE)
  lam_c <- posterior::as_draws_matrix(fit)[, "lambda[c]"]
  expect_gt(mean(lam_c), 1.35)
  expect_lt(mean(lam_c), 1.65)
})

test_that("bad input is refused before sampling, naming the argument", {
  ok <- wins_matrix(c("a", "b"), c("a>b" = 1))
  expect_arg_error(bt_gibbs(ok, iter = -1), "iter",
                   "^`iter` must be a positive whole number, not -1\\.$")
  expect_arg_error(bt_gibbs(ok, iter = 2.5), "iter")
  expect_arg_error(bt_gibbs(ok, iter = "a"), "iter", "not \"a\"")
  expect_arg_error(bt_gibbs(ok, warmup = -1), "warmup")
  expect_arg_error(bt_gibbs(ok, chains = 0), "chains")
  expect_arg_error(bt_gibbs(ok, shape = 0), "shape")
  expect_arg_error(bt_gibbs(ok, rate = -2), "rate")
  expect_arg_error(bt_gibbs(ok, rate = Inf), "rate")
  expect_arg_error(bt_gibbs(ok, rescale = NA), "rescale")
  expect_arg_error(bt_gibbs(matrix(0, 2, 3)), "wins", "2 x 3")
  expect_arg_error(bt_gibbs(ok * -1), "wins", "non-negative")
  expect_arg_error(bt_gibbs(ok + 0.5), "wins", "whole")
  expect_arg_error(bt_gibbs(replace(ok, 3, NA)), "wins", "\\[1, 2\\] is NA")
  expect_arg_error(bt_gibbs(matrix(1, 1, 1)), "wins", "at least 2")
  expect_arg_error(bt_gibbs("a"), "wins")
  expect_arg_error(bt_gibbs(data.frame(winner = "a", looser = "b")), "wins",
                   "`loser` is missing")
  expect_arg_error(bt_gibbs(data.frame(winner = c("a", NA), loser = "b")),
                   "wins")
  expect_arg_error(bt_gibbs(data.frame(winner = "a", loser = "a")), "wins")
  expect_arg_error(bt_gibbs(data.frame(winner = "a", loser = "b",
                                       count = -1)), "wins", "count")
  expect_arg_error(bt_gibbs(ok, strengths = 1), "strengths")
})
