test_that("the log-likelihood follows each ranking's choice set", {
  set.seed(3)
  lambda <- rbind(rgamma(5, 2), rgamma(5, 2))
  # Full, partial, single and empty rankings, a forced last place, weights.
  r <- list(c(2, 1, 5, 3, 4), c(4, 2), 3, integer(0), c(1, 5, 3))
  cases <- list(
    list(sets = "all"),
    list(sets = "named"),
    list(sets = list(1:5, c(2, 4, 5), c(3, 1), 1, c(1, 3, 5))),
    list(sets = "named", weights = c(2, 0, 1, 1, 7))
  )
  for (case in cases) {
    data <- read_rankings(r, case$sets, weights = case$weights)
    expect_equal(pl_loglik(data, lambda), ref_pl_loglik(data, lambda),
                 info = deparse(case$sets))
  }
  # A single set of strengths as a vector.
  data <- read_rankings(r, "all")
  expect_equal(pl_loglik(data, lambda[1, ]), ref_pl_loglik(data, lambda[1, ]))
})

test_that("many sets of strengths at once give each set's log-likelihood", {
  set.seed(5)
  # Ordinary sets, then ones where products underflow (31 items) or the
  # unchosen items hold a tiny share of the strength.
  lambda <- rbind(matrix(rgamma(5 * 40, 2), 40), c(1, 1e-30, 1e-30, 1e-30, 1),
                  c(1e-200, 1e-200, 1, 1e-200, 1e-200))
  r <- list(c(2, 1, 5, 3, 4), c(4, 2), 3, integer(0), c(1, 5, 3), c(1, 5), c(2, 5))
  cases <- list(
    list(r, "all"), list(r, "named"),
    list(r, list(1:5, c(2, 4, 5), c(3, 1), 1, c(1, 3, 5), 1:5, c(2, 5, 4, 3))),
    list(list(c(1:30, 31), c(31, 1:30), c(2, 31)), "all"))
  for (case in cases) {
    data <- read_rankings(case[[1]], case[[2]])
    lam <- if (length(data$items) == 5) lambda else
      rbind(c(rep(1e-30, 30), 1), matrix(rgamma(31 * 3, 2), 3))
    lay <- pl_layout(data, drop_unweighted = FALSE)
    all_sets <- draws_layout_loglik(lay, lam)
    expect_equal(all_sets, layout_loglik(lay, lam), info = deparse(case[[2]]))
    expect_true(all(is.finite(all_sets)))
    expect_equal(all_sets, ref_pl_loglik(data, lam)[lay$row, ], info = deparse(case[[2]]))
  }
})

test_that("tiny probabilities and tiny unchosen strengths keep their digits", {
  # 30 weak items picked before one strong one: each choice has probability
  # about 1e-30, so 16 of them underflow.
  lambda <- c(rep(1e-30, 30), 1)
  data <- read_rankings(list(c(1:30, 31), c(31, 1:30)), sets = "all")
  lay <- pl_layout(data)
  fast <- rows_loglik_pass(lay, lambda, rest_strength(lay, lambda),
                           exact = FALSE)
  expect_true(anyNA(fast))
  ll <- pl_loglik(data, lambda)
  expect_true(all(is.finite(ll)))
  expect_equal(ll, ref_pl_loglik(data, lambda))
  # Top-2 of four items, the three weak ones holding 3e-30 of the strength:
  # b beats c and d with probability 1/3.
  data <- read_rankings(list(c(1, 2)), sets = "all", items = letters[1:4])
  expect_equal(pl_loglik(data, c(1, 1e-30, 1e-30, 1e-30))[1, 1], log(1 / 3))
})
