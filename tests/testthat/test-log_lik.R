test_that("Bradley-Terry log_lik has one column per compared record", {
  games <- data.frame(winner = c("a", "b", "a", "c"), loser = c("b", "a", "b", "a"),
                      tie = c(FALSE, FALSE, TRUE, FALSE),
                      home = c("a", NA, "a", "c"), count = c(4, 2, 1, 3))
  set.seed(12)
  fit <- bt_gibbs(games, iter = 30, warmup = 10, chains = 2)
  ll <- log_lik(fit)
  d <- fit$data
  expect_equal(dim(ll), c(60, length(d$i)))
  expect_equal(attr(ll, "chain"), rep(1:2, each = 30))
  m <- posterior::as_draws_matrix(fit)
  lam <- function(item) as.vector(m[, sprintf("lambda[%s]", item)])
  th <- as.vector(m[, "theta"])
  h <- as.vector(m[, "home"])
  # a at home against b: 4 wins and 1 draw, by hand.
  at <- which(d$items[d$i] == "a" & d$items[d$j] == "b" & d$home)
  a <- h * lam("a")
  b <- lam("b")
  hand <- 4 * log(a / (a + th * b)) +
    log((th^2 - 1) * a * b / ((a + th * b) * (th * a + b)))
  expect_equal(unname(ll[, at]), hand)
  # Every record, through the model's own log-likelihood.
  s <- 17
  expect_equal(unname(ll[s, ]), record_loglik(d, c(lam("a")[s], lam("b")[s],
                                                   lam("c")[s]), th[s], h[s]))
  expect_equal(dim(log_lik(fit, ndraws = 10)), c(10, length(d$i)))
})

test_that("log_lik follows Davidson's ties", {
  games <- data.frame(winner = c("a", "b", "a", "c"), loser = c("b", "a", "b", "a"),
                      tie = c(FALSE, FALSE, TRUE, FALSE),
                      home = c("a", NA, "a", "c"), count = c(4, 2, 1, 3))
  set.seed(12)
  fit <- quietly(bt_gibbs(games, iter = 30, warmup = 10, chains = 2,
                          tie_model = "davidson"))
  ll <- log_lik(fit)
  d <- fit$data
  m <- posterior::as_draws_matrix(fit)
  lam <- function(item) as.vector(m[, sprintf("lambda[%s]", item)])
  nu <- as.vector(m[, "nu"])
  # a at home against b: 4 wins and 1 draw, by hand.
  at <- which(d$items[d$i] == "a" & d$items[d$j] == "b" & d$home)
  a <- as.vector(m[, "home"]) * lam("a")
  b <- lam("b")
  den <- a + b + nu * sqrt(a * b)
  expect_equal(unname(ll[, at]), 4 * log(a / den) + log(nu * sqrt(a * b) / den))
  expect_equal(dim(ll), c(60, length(d$i)))
})

test_that("Plackett-Luce log_lik follows groups, mixtures and weights", {
  rankings <- list(c(1, 2, 3), c(3, 1), 2, integer(0))
  w <- c(2, 1, 3, 1)
  set.seed(13)
  grouped <- pl_gibbs(rankings, sets = "all", weights = w, group = c(1, 2, 2, 1),
                      iter = 20, warmup = 10, chains = 2)
  set.seed(14)
  mix <- pl_gibbs(rankings, sets = "all", weights = w, clusters = 2,
                  iter = 20, warmup = 10, chains = 2)
  strengths <- function(m, s) rbind(m[s, sprintf("lambda[1,%d]", 1:3)],
                                    m[s, sprintf("lambda[2,%d]", 1:3)])
  m <- unclass(posterior::as_draws_matrix(grouped))
  ll <- log_lik(grouped)
  expect_equal(dim(ll), c(40, 4))
  for (s in c(1, 33)) {
    by_ranking <- pl_loglik(grouped$data, strengths(m, s))
    expect_equal(unname(ll[s, ]), w * by_ranking[cbind(1:4, c(1, 2, 2, 1))])
  }
  m <- unclass(posterior::as_draws_matrix(mix))
  ll <- log_lik(mix)
  for (s in c(2, 40)) {
    omega <- m[s, c("omega[1]", "omega[2]")]
    p <- exp(pl_loglik(mix$data, strengths(m, s))) %*% omega
    expect_equal(unname(ll[s, ]), w * log(as.vector(p)))
  }
  expect_equal(ll[, 4], rep(0, 40), ignore_attr = TRUE)
})

test_that("Plackett-Luce log_lik of a mixture with judges' covariates is each ranking's own mixture", {
  r <- rbind(c(1, 2, 3), c(1, 2, 3), c(2, 1, 3), c(3, 2, 1), c(3, 1, 2), c(1, 3, 2))
  jd <- data.frame(x = c(0, 0, 1, 2, 2, 1))
  set.seed(15)
  fit <- quietly(pl_gibbs(r, input = "orderings", clusters = 2, judge_data = jd,
                          cluster_covariates = ~ x, iter = 30, warmup = 10, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  X <- cbind(1, jd$x)
  want <- t(vapply(seq_len(nrow(m)), function(s) {
    lam <- rbind(m[s, sprintf("lambda[1,%d]", 1:3)], m[s, sprintf("lambda[2,%d]", 1:3)])
    g <- rbind(m[s, c("gamma[1,(Intercept)]", "gamma[1,x]")],
               m[s, c("gamma[2,(Intercept)]", "gamma[2,x]")])
    p <- exp(X %*% t(g))
    log(rowSums(exp(ref_pl_loglik(fit$data, lam)) * p / rowSums(p)))
  }, numeric(6)))
  expect_equal(log_lik(fit), want, ignore_attr = TRUE)
})

test_that("loo and waic take a fit and prefer the true number of clusters", {
  skip_if_not_installed("loo")
  skip_on_cran()
  set.seed(15)
  rankings <- simulate_two_clusters(40)
  fits <- lapply(1:3, function(k)
    pl_gibbs(rankings, input = "orderings", clusters = k, iter = 300,
             warmup = 150, chains = 2))
  loos <- lapply(fits, loo::loo)
  expect_s3_class(loos[[2]], "psis_loo")
  expect_equal(dim(loos[[2]]$pointwise)[1], 80)
  # One cluster is far worse; a third empty cluster gains nothing.
  gain <- loo::loo_compare(loos[[1]], loos[[2]])
  expect_equal(rownames(gain)[1], "model2")
  expect_gt(-gain[2, "elpd_diff"], 5 * gain[2, "se_diff"])
  over <- loo::loo_compare(loos[[2]], loos[[3]])
  expect_true(rownames(over)[1] == "model1" ||
                over[2, "elpd_diff"] > -over[2, "se_diff"])
  # waic() advises loo whenever a point is influential; loo is run above.
  w <- suppressWarnings(loo::waic(fits[[2]]))
  expect_s3_class(w, "waic")
  expect_equal(w$estimates["elpd_waic", "Estimate"],
               loos[[2]]$estimates["elpd_loo", "Estimate"], tolerance = 0.05)
  # The chains give loo its relative efficiencies.
  ll <- log_lik(fits[[2]])
  r_eff <- loo::relative_eff(exp(ll), chain_id = attr(ll, "chain"))
  attr(ll, "chain") <- NULL
  expect_equal(loos[[2]]$estimates, loo::loo(ll, r_eff = r_eff)$estimates)
})

test_that("the compiled Plackett-Luce log_lik equals the R code on every kind of data", {
  set.seed(21)
  D <- 37  # more than one block of draws in the compiled code
  r <- list(c(2, 1, 5, 3, 4), c(4, 2), 3, integer(0), c(1, 5, 3), c(4, 2), c(1, 5, 3))
  w <- c(2, 1, 0, 1, 3, 1, 4)
  listed <- list(1:5, c(2, 4, 5), c(3, 1), 1, c(1, 3, 5), c(2, 4, 5), 1:5)
  X <- cbind(1, c(0, 1, 1, 0, 2, 1, 2))
  draws <- function(K, P = 0) {
    o <- matrix(rgamma(D * K, 1), D)
    list(lambda = array(rgamma(D * K * 5, 2), c(D, K, 5)), omega = o / rowSums(o),
         gamma = if (P) array(rnorm(D * K * P), c(D, K, P)))
  }
  cases <- list(
    list(sets = "all", type = "single", K = 1),
    list(sets = "named", type = "single", K = 1, weights = w),
    list(sets = listed, type = "single", K = 1, weights = w),
    list(sets = "all", type = "grouped", K = 2, group = c(1, 2, 2, 1, 2, 1, 1)),
    list(sets = listed, type = "grouped", K = 3, group = c(3, 1, 2, 3, 3, 1, 1),
         merge = TRUE),
    list(sets = "all", type = "mixture", K = 3, weights = w, merge = TRUE),
    list(sets = "named", type = "mixture", K = 2, judges = TRUE, merge = TRUE),
    list(sets = listed, type = "mixture", K = 3, judges = TRUE, weights = w))
  for (case in cases) {
    data <- read_rankings(r, case$sets, weights = case$weights)
    if (!is.null(case$group)) data$group <- as.integer(case$group)
    d <- draws(case$K, if (isTRUE(case$judges)) 2L else 0L)
    if (isTRUE(case$judges)) {
      data$judge_X <- X
      data$judge_key <- match(X[, 2], unique(X[, 2]))
    }
    if (isTRUE(case$merge)) data$merge <- merge_rankings(data)
    if (isTRUE(case$merge)) expect_false(is.null(data$merge))
    info <- paste(case$type, deparse(case$sets)[1])
    ll <- pl_log_lik(data, case$type, d)
    expect_equal(ll, ref_pl_log_lik(data, case$type, d), tolerance = 1e-12, info = info)
    expect_equal(ll, pl_log_lik_sets(data, case$type, d), tolerance = 1e-12, info = info)
  }
  # Products that underflow (30 or 11 weak items chosen first), unchosen
  # items with a tiny share of the strength, and one cluster of weight 0.
  data <- read_rankings(list(c(1:30, 31), c(31, 1:30), c(2, 31), c(1, 2), c(1:11, 31)),
                        "all", weights = c(1, 2, 1, 1, 1))
  lam <- rbind(c(rep(1e-30, 30), 1), c(1, 1, rep(1e-30, 29)), rgamma(31, 2))
  d <- list(lambda = array(t(lam)[, c(1, 2, 3, 3, 2, 1)], c(31, 3, 2)), omega = NULL)
  d$lambda <- aperm(d$lambda, c(3, 2, 1))
  d$omega <- rbind(c(0.2, 0.3, 0.5), c(0, 0.5, 0.5))
  ll <- pl_log_lik(data, "mixture", d)
  expect_true(all(is.finite(ll)))
  expect_equal(ll, pl_log_lik_sets(data, "mixture", d), tolerance = 1e-12)
  single <- list(lambda = d$lambda[, 1, , drop = FALSE])
  expect_equal(pl_log_lik(data, "single", single), ref_pl_log_lik(data, "single", single),
               tolerance = 1e-12)
})
