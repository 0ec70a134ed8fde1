test_that("rankings of two well separated clusters are placed in their own", {
  set.seed(7)
  rankings <- simulate_two_clusters(40)
  fit <- pl_gibbs(rankings, input = "orderings", clusters = 2, iter = 200,
                  warmup = 100, chains = 2)
  m <- membership(fit, ndraws = 200)
  expect_equal(dim(m), c(80, 2))
  expect_equal(colnames(m), fit$levels)
  expect_equal(rowSums(m), rep(1, 80))
  first <- cluster_of_item_1(fit)
  expect_gt(min(m[1:40, first]), 0.95)
  expect_gt(min(m[41:80, 3 - first]), 0.95)
})

test_that("membership averages each draw's full conditional of the labels", {
  rankings <- list(c(1, 2, 3), c(3, 2, 1), c(2, 1), integer(0))
  set.seed(8)
  fit <- pl_gibbs(rankings, sets = "all", clusters = 2, iter = 30, warmup = 10,
                  chains = 2)
  m <- posterior::as_draws_matrix(fit)
  by_hand <- matrix(0, 4, 2)
  for (s in seq_len(nrow(m))) {
    lambda <- rbind(m[s, sprintf("lambda[1,%d]", 1:3)],
                    m[s, sprintf("lambda[2,%d]", 1:3)])
    p <- exp(pl_loglik(fit$data, lambda)) *
      rep(m[s, c("omega[1]", "omega[2]")], each = 4)
    by_hand <- by_hand + p / rowSums(p)
  }
  expect_equal(membership(fit, ndraws = NULL), by_hand / nrow(m),
               ignore_attr = TRUE)
  # A ranking that names nothing gets the mean weights.
  expect_equal(membership(fit, ndraws = NULL)[4, ],
               colMeans(m[, c("omega[1]", "omega[2]")]), ignore_attr = TRUE)
})

test_that("membership() wants a mixture", {
  set.seed(9)
  fit <- pl_gibbs(rbind(c(1, 2), c(2, 1)), iter = 20, warmup = 10, chains = 1)
  expect_error(membership(fit), "`fit`.*single", class = "tolvane_error_argument")
  expect_error(membership(1:3), "`fit`", class = "tolvane_error_argument")
})

test_that("membership and log_lik keep their shape for one ranking or one draw", {
  set.seed(10)
  one_ranking <- quietly(pl_gibbs(list(c(1, 2, 3)), clusters = 2, iter = 10,
                                  warmup = 5, chains = 2))
  m <- membership(one_ranking, ndraws = NULL)
  expect_identical(dim(m), c(1L, 2L))
  expect_equal(sum(m), 1)
  expect_identical(dim(log_lik(one_ranking)), c(20L, 1L))
  r <- list(c(1, 2, 3), c(3, 2, 1), 2)
  one_draw <- quietly(pl_gibbs(r, sets = "all", clusters = 2, iter = 1,
                               warmup = 0, chains = 1))
  d <- posterior::as_draws_matrix(one_draw)
  lambda <- rbind(d[1, sprintf("lambda[1,%d]", 1:3)],
                  d[1, sprintf("lambda[2,%d]", 1:3)])
  p <- exp(pl_loglik(one_draw$data, lambda)) *
    rep(d[1, c("omega[1]", "omega[2]")], each = 3)
  expect_equal(membership(one_draw, ndraws = 1), p / rowSums(p), ignore_attr = TRUE)
  ll <- log_lik(one_draw)
  expect_identical(dim(ll), c(1L, 3L))
  expect_equal(as.vector(ll), log(rowSums(p)))
})
