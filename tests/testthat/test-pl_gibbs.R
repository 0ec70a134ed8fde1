test_that("two items follow their exact Beta posterior", {
  # 6 rankings put A first and 2 put B first.
  first <- c(rep("A", 6), rep("B", 2))
  other <- ifelse(first == "A", "B", "A")
  cases <- list(
    # Rankings of length 1: `items` names the item never ranked first.
    list(rankings = matrix(first), group = NULL, rate = 1, shape = 1),
    list(rankings = matrix(first), group = NULL, rate = 0.02, shape = 2),
    # Full rankings of two items: the forced last place adds nothing.
    list(rankings = cbind(first, other), group = NULL, rate = 20, shape = 1)
  )
  for (case in cases) {
    set.seed(7)
    fit <- pl_gibbs(case$rankings, items = c("A", "B"), iter = 3000,
                    warmup = 200, chains = 2, shape = case$shape,
                    rate = case$rate)
    expect_beta_draws(share(fit, "lambda[A]", c("lambda[A]", "lambda[B]")),
                      case$shape + 6, case$shape + 2)
  }
  # Known groups: each group's strengths see only that group's rankings.
  set.seed(7)
  fit <- pl_gibbs(matrix(first), group = rep(c("g", "h"), each = 4),
                  items = c("A", "B"), iter = 3000, warmup = 200, chains = 2)
  expect_beta_draws(share(fit, "lambda[g,A]", c("lambda[g,A]", "lambda[g,B]")),
                    5, 1)
  expect_beta_draws(share(fit, "lambda[h,A]", c("lambda[h,A]", "lambda[h,B]")),
                    3, 3)
})

test_that("the three forms of rankings give the same draws", {
  ids <- rbind(c(2L, 1L, 3L), c(3L, 2L, 1L), c(2L, 3L, 1L))
  names <- matrix(c("x", "y", "z")[ids], 3)
  forms <- list(ids, names, lapply(1:3, function(i) names[i, ]))
  draws <- lapply(forms, function(r) {
    set.seed(11)
    posterior::as_draws_array(pl_gibbs(r, items = c("x", "y", "z"),
                                       iter = 30, warmup = 5, chains = 1))
  })
  expect_identical(draws[[2]], draws[[1]])
  expect_identical(draws[[3]], draws[[1]])
  expect_identical(posterior::variables(draws[[1]]),
                   c("lambda[x]", "lambda[y]", "lambda[z]"))
})

test_that("variables are named by group level and by cluster", {
  r <- rbind(c("a", "b"), c("b", "a"), c("a", "b"))
  set.seed(1)
  grouped <- pl_gibbs(r, group = factor(c("hi", "lo", "hi"), c("lo", "hi", "x")),
                      iter = 5, warmup = 0, chains = 1)
  expect_identical(posterior::variables(posterior::as_draws(grouped)),
                   c("lambda[lo,a]", "lambda[lo,b]", "lambda[hi,a]",
                     "lambda[hi,b]"))
  mixture <- pl_gibbs(r, clusters = 2, iter = 5, warmup = 0, chains = 1)
  expect_identical(posterior::variables(posterior::as_draws(mixture)),
                   c("lambda[1,a]", "lambda[1,b]", "lambda[2,a]",
                     "lambda[2,b]", "omega[1]", "omega[2]"))
})

test_that("strengths of known groups are recovered from top-3 rankings", {
  skip_on_cran()
  set.seed(20)
  truth <- rbind(c(6, 4, 2, 1, 1, 0.5), c(0.5, 1, 1, 2, 4, 6))
  r <- rbind(simulate_pl(truth[1, ], 500, 3), simulate_pl(truth[2, ], 500, 3))
  fit <- pl_gibbs(r, group = rep(c("u", "v"), each = 500), iter = 800,
                  warmup = 200, chains = 2)
  est <- coef(fit)
  expect_identical(dimnames(est), list(c("u", "v"), as.character(1:6)))
  expect_lt(max(abs(est - truth / rowSums(truth))), 0.04)
})

test_that("a two-cluster mixture is recovered and labelled consistently", {
  skip_on_cran()
  set.seed(21)
  truth <- rbind(c(8, 4, 2, 1), c(1, 2, 4, 8))
  r <- rbind(simulate_pl(truth[1, ], 420), simulate_pl(truth[2, ], 180))
  fit <- pl_gibbs(r, clusters = 2, iter = 600, warmup = 300, chains = 3)
  est <- coef(fit)
  # Cluster 1 is the larger one after relabelling.
  expect_lt(max(abs(attr(est, "omega") - c(0.7, 0.3))), 0.07)
  expect_lt(max(abs(est - truth / rowSums(truth))), 0.06)
  expect_lt(max(summary(fit)$rhat), 1.05)
})

test_that("bad input is refused before sampling, naming the argument", {
  ok <- rbind(c(1, 2, 3), c(3, 1, 2))
  expect_arg_error(pl_gibbs(rbind(c(1, 2, 4)), items = c("a", "b", "c")),
                   "rankings", "1\\.\\.3, not 4")
  expect_arg_error(pl_gibbs(rbind(c(0, 1))), "rankings")
  expect_arg_error(pl_gibbs(rbind(c(1, 2), c(2, NA))), "rankings",
                   "ranking 2")
  expect_arg_error(pl_gibbs(rbind(c(1, 2), c(1.5, 2))), "rankings")
  expect_arg_error(pl_gibbs(rbind(c(1, 1, 2))), "rankings", "twice")
  expect_arg_error(pl_gibbs(list(c("a", "b"), c("b", "a", "c"))), "rankings",
                   "ranking 2 has 3 items")
  expect_arg_error(pl_gibbs(rbind(c("a", "b")), items = c("a", "c")),
                   "rankings", "\"b\"")
  expect_arg_error(pl_gibbs(rbind(1L)), "rankings", "at least 2 items")
  expect_arg_error(pl_gibbs(TRUE), "rankings")
  expect_arg_error(pl_gibbs(ok, group = 1), "group",
                   "^`group` must have length 2 \\(one entry per ranking\\), not length 1\\.$")
  expect_arg_error(pl_gibbs(ok, group = c("a", NA)), "group", "entry 2 is NA")
  expect_arg_error(pl_gibbs(ok, clusters = 0), "clusters")
  expect_arg_error(pl_gibbs(ok, group = 1:2, clusters = 2), "clusters")
  expect_arg_error(pl_gibbs(ok, items = c("a", "a", "b")), "items")
  expect_arg_error(pl_gibbs(ok, iter = 0), "iter")
  expect_arg_error(pl_gibbs(ok, shape = -1), "shape")
  expect_arg_error(pl_gibbs(ok, rate = 0), "rate")
  expect_arg_error(pl_gibbs(ok, alpha = 0), "alpha")
  expect_arg_error(pl_gibbs(ok, relabel = "yes"), "relabel")
})
