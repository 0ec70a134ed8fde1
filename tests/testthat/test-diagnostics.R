# Hand-made draws: two strengths that never move (their shares are constant,
# so there is nothing to diagnose) and the weights omega[1], omega[2] given
# as iterations x chains matrices.
weights_draws <- function(w1, w2) {
  arr <- array(1, c(nrow(w1), ncol(w1), 4), dimnames = list(NULL, NULL,
    c("lambda[a]", "lambda[b]", "omega[1]", "omega[2]")))
  arr[, , 3] <- w1
  arr[, , 4] <- w2
  posterior::as_draws_array(arr)
}

test_that("the warning names the worst variable and the figure at fault", {
  set.seed(1)
  iid <- function(shift = 0) matrix(rnorm(4000), 1000, 4) + rep(shift, each = 1000)
  # Chains that agree (each half of each chain holds whole periods) but move
  # slowly: bulk ESS about 60 with R-hat 1.
  periodic <- sapply(0:3, function(c) sin(2 * pi * (1:1000 + 62 * c) / 250)) +
    rnorm(4000, 0, 0.05)
  cases <- list(
    list(w1 = iid(), w2 = iid(), pattern = NULL),
    list(w1 = iid(c(0, 0, 0, 0.5)), w2 = iid(c(0, 0, 0, 1.5)),
         pattern = paste0("`omega\\[2\\]` has R-hat [0-9.]+ \\(above 1\\.01\\), ",
                          "bulk ESS .*; 1 other variable falls short too")),
    list(w1 = periodic, w2 = iid(),
         pattern = "`omega\\[1\\]` has bulk ESS [0-9]+.*\\(below 400: 100 per chain\\)\\."),
    list(w1 = iid()[1:3, 1, drop = FALSE], w2 = iid()[1:3, 1, drop = FALSE],
         pattern = "`omega\\[1\\]` has an R-hat that cannot be computed")
  )
  for (case in cases) {
    draws <- weights_draws(case$w1, case$w2)
    if (is.null(case$pattern)) {
      expect_no_warning(check_convergence(draws))
    } else {
      expect_warning(check_convergence(draws), case$pattern,
                     class = "tolvane_warning_convergence")
    }
  }
})

test_that("a short run warns once after sampling and a long one does not", {
  count_warnings <- function(expr) {
    n <- 0L
    withCallingHandlers(expr, tolvane_warning_convergence = function(w) {
      n <<- n + 1L
      expect_match(conditionMessage(w), "more `iter`.*more `chains`")
      invokeRestart("muffleWarning")
    })
    n
  }
  set.seed(3)
  expect_identical(count_warnings(bt_gibbs(tennis, iter = 20, warmup = 5,
                                           chains = 2)), 1L)
  expect_identical(count_warnings(
    pl_gibbs(german_goals[1:300, ], clusters = 2, iter = 20, warmup = 5,
             chains = 2)), 1L)
  expect_no_warning(bt_gibbs(tennis, iter = 1500, warmup = 200, chains = 2))
})

test_that("antithetic draws give no warning, their ESS capped in silence", {
  # Each chain swings from one side of the mean to the other: ESS above
  # the number of draws, which posterior caps with a warning of its own.
  set.seed(3)
  swing <- matrix(rnorm(4000, 0, 0.1) + rep(c(-1, 1), 2000), 1000, 4)
  draws <- weights_draws(0.5 + 0.1 * swing, 0.5 - 0.1 * swing)
  expect_no_warning(tab <- Tolvane:::check_convergence(draws))
  expect_true(all(tab$ess_bulk > 4000))
  fit <- structure(list(draws = draws), class = "tolvane_fit")
  expect_no_warning(s <- summary(fit))
  expect_equal(as.numeric(s$ess_bulk[s$variable == "omega[1]"]),
               tab$ess_bulk[tab$variable == "omega[1]"])
})
