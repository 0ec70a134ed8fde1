# Mixtures whose cluster probabilities follow the judges' covariates.

# Two clusters of full rankings of 6 items (opposite orders, see
# simulate_two_clusters()), `n` each, whose judges differ in `x`: cluster 1's
# have x near 1, cluster 2's near -1.
expert_data <- function(n) {
  r <- simulate_two_clusters(n)
  x <- c(stats::rnorm(n, 1, 0.5), stats::rnorm(n, -1, 0.5))
  list(rankings = r, judges = data.frame(x = x, site = rep(c("u", "v"), n)))
}

test_that("the move of a row of gamma leaves its conditional invariant", {
  # Offsets, weights and counts of 5 rows; the conditional of an
  # intercept and a slope, against quadrature.
  X <- cbind(1, c(-1, -0.5, 0, 0.5, 1))
  o <- c(0.3, -0.2, 0, 0.4, -0.1)
  w <- c(3, 1, 2, 4, 2)
  n <- c(0, 1, 1, 3, 2)
  prec <- c(1, 1) / 1.5^2
  log_post <- function(b0, b1) {
    vapply(seq_along(b0), function(i) {
      u <- b0[i] + b1[i] * X[, 2] - o
      sum(n * u - w * log1p(exp(u))) - 0.5 * sum(prec * c(b0[i], b1[i])^2)
    }, numeric(1))
  }
  ref <- grid_posterior(log_post, list(b0 = cells(-5, 5, 200), b1 = cells(-5, 6, 200)))
  set.seed(1)
  g <- c(0, 0)
  out <- matrix(0, 4000, 2)
  for (s in seq_len(nrow(out))) {
    g <- Tolvane:::expert_row_step(g, n, o, X, w, prec)
    out[s, ] <- g
  }
  expect_grid_draws(out[, 1], ref$b0, "intercept")
  expect_grid_draws(out[, 2], ref$b1, "slope")
})

test_that("the posterior with the clusters summed out, its gradient and relabellings", {
  # Rankings of 4 items with ties of the rest (partial), weights, 3
  # clusters: the log posterior against the sum over judges of the log of
  # their mixture of Plackett-Luce probabilities, at random points.
  ns <- asNamespace("Tolvane")
  set.seed(2)
  r <- list(c(1, 2, 3, 4), c(2, 1), c(4, 3, 1), c(3, 1, 2, 4), c(1, 4))
  data <- ns$pl_rankings(r, "orderings", "all", NULL, c(1, 2, 1, 3, 1), FALSE, NULL)
  lay <- ns$pl_layout(data)
  X <- cbind(1, c(-1, 0.5, 2, 0, 1))[lay$row, ]
  K <- 3
  sd <- c(1.5, 0.7)
  prior <- ns$prior_gamma(2, 0.5, K, 4)
  target <- ns$expert_target(lay, X, sd, K, prior)
  maps <- ns$expert_relabellings(K, 4, 2)
  expect_length(maps, 6)
  for (i in 1:3) {
    lambda <- matrix(stats::rgamma(12, 2), K, 4)
    gamma <- matrix(stats::rnorm(6), K, 2)
    q <- target$pack(lambda, gamma)
    p <- exp(X %*% t(gamma))
    p <- p / rowSums(p)
    lik <- exp(ns$pl_loglik(data, lambda))[lay$row, ]
    yc <- gamma - rep(gamma[K, ], each = K)
    # gamma_k - gamma_K: Normal with covariance sd^2 (I + 11') term by term.
    ref <- sum(lay$w * log(rowSums(p * lik))) +
      sum(stats::dgamma(lambda, 2, 0.5, log = TRUE) + log(lambda)) +
      sum(vapply(1:2, function(t) {
        S <- sd[t]^2 * (diag(K - 1) + 1)
        -0.5 * (sum(yc[-K, t] * solve(S, yc[-K, t])) + log(det(2 * pi * S)))
      }, numeric(1)))
    lp <- target$log_post(q, grad = TRUE)
    # Up to the constants of the densities, which do not depend on q.
    if (i == 1) shift <- ref - as.vector(lp)
    expect_equal(as.vector(lp) + shift, ref)
    num <- vapply(seq_along(q), function(j) {
      e <- replace(numeric(length(q)), j, 1e-5)
      (target$log_post(q + e) - target$log_post(q - e)) / 2e-5
    }, numeric(1))
    expect_equal(attr(lp, "grad"), num, tolerance = 1e-6)
    # Renumbering the clusters leaves the posterior as it is.
    for (M in maps[-1]) expect_equal(target$log_post(as.vector(M %*% q)), as.vector(lp))
  }
})

test_that("judges' covariates are refused where they make no sense", {
  r <- simulate_two_clusters(3)
  jd <- data.frame(x = 1:6, y = c(1, NA, 3:6), f = letters[1:6])
  cases <- list(
    list(list(cluster_covariates = ~ x), "judge_data"),
    list(list(judge_data = jd), "cluster_covariates"),
    list(list(judge_data = jd, cluster_covariates = ~ x, clusters = 1), "clusters"),
    list(list(judge_data = jd, cluster_covariates = ~ x, group = rep(1:2, 3)),
         "cluster_covariates"),
    list(list(judge_data = jd, cluster_covariates = ~ x, tie_model = "davidson-luce"),
         "cluster_covariates"),
    list(list(judge_data = jd[1:5, ], cluster_covariates = ~ x), "judge_data", "one row per ranking \\(6\\)"),
    list(list(judge_data = jd, cluster_covariates = ~ y), "judge_data", "row 2 of `y` is NA"),
    list(list(judge_data = jd, cluster_covariates = ~ z), "cluster_covariates", "`z` is not one"),
    list(list(judge_data = jd, cluster_covariates = x ~ f), "cluster_covariates", "left-hand side"),
    list(list(judge_data = jd, cluster_covariates = ~ x - 1), "cluster_covariates", "intercept"),
    list(list(judge_data = jd, cluster_covariates = "x"), "cluster_covariates"),
    list(list(judge_data = as.list(jd), cluster_covariates = ~ x), "judge_data"),
    list(list(judge_data = jd, cluster_covariates = ~ x, gamma_prior_sd = 0), "gamma_prior_sd"),
    list(list(judge_data = jd, cluster_covariates = ~ x + offset(x)), "cluster_covariates",
         "cancels out of the cluster probabilities"),
    list(list(judge_data = transform(jd, f = "a"), cluster_covariates = ~ x + f),
         "cluster_covariates", "`f` is \"a\" for every judge; drop it"),
    list(list(judge_data = transform(jd, x = 0:5), cluster_covariates = ~ log(x)),
         "judge_data", "row 1 has `x` = 0, which gives -Inf in `log\\(x\\)`"))
  for (case in cases) {
    args <- utils::modifyList(list(rankings = r, input = "orderings", clusters = 2, iter = 5, warmup = 0,
                                   chains = 1), case[[1]])
    expect_arg_error(do.call(pl_gibbs, args), case[[2]], if (length(case) > 2) case[[3]])
  }
  # A missing value in a column the formula does not use is no matter.
  fit <- quietly(pl_gibbs(r, input = "orderings", clusters = 2, judge_data = jd,
                          cluster_covariates = ~ x + f, iter = 5, warmup = 0, chains = 1,
                          start = "prior"))
  expect_true("gamma[2,fb]" %in% posterior::variables(posterior::as_draws(fit)))
})

test_that("coef() gives the clusters' coefficients as a clusters x terms matrix", {
  r <- rbind(c(1, 2, 3), c(2, 1, 3), c(3, 2, 1), c(1, 3, 2), c(2, 3, 1), c(3, 1, 2))
  jd <- data.frame(x = c(1, 2, 4, 8, 3, 6))
  fits <- lapply(list(NULL, "lambda[1,1]"), function(keep) {
    set.seed(4)
    quietly(pl_gibbs(r, input = "orderings", clusters = 2, judge_data = jd,
                     cluster_covariates = ~ poly(x, 2), iter = 20, warmup = 5,
                     chains = 1, keep = keep))
  })
  # Terms with commas in them; a fit that kept some draws gives its stored means.
  g <- attr(coef(fits[[1]]), "gamma")
  expect_identical(dimnames(g), list(c("1", "2"), c("(Intercept)", "poly(x, 2)1", "poly(x, 2)2")))
  draws <- posterior::as_draws_matrix(fits[[1]])
  expect_equal(g["2", "poly(x, 2)1"], mean(draws[, "gamma[2,poly(x, 2)1]"]))
  expect_equal(attr(coef(fits[[2]]), "gamma"), g)
})

test_that("new judges' rows are read with the fit's terms and levels", {
  jd <- data.frame(x = c(1, 2, 4, 8, 3, 6), s = rep(c("p", "q", "r"), 2))
  info <- Tolvane:::expert_model(jd, ~ scale(x) + poly(x, 2) + s, 2, 6, NULL)
  rows <- function(new) Tolvane:::expert_rows(info, new, list(what = "new judge"),
                                               "judge_data", NULL)
  # One judge alone: scale() by the fit's judges, poly() extended from them.
  raw <- cbind(1, jd$x, jd$x^2)
  A <- qr.solve(raw, stats::poly(jd$x, 2))
  X <- rows(data.frame(x = 5, s = "q"))
  expect_equal(unname(X[1, ]), c(1, (5 - mean(jd$x)) / stats::sd(jd$x),
                                 c(1, 5, 25) %*% A, 1, 0))
  expect_arg_error(rows(data.frame(x = 5, s = "t")), "judge_data",
                   "levels of `s`.*row 1 has \"t\", which no judge of the fit has")
  expect_arg_error(rows(data.frame(x = 5, s = NA)), "judge_data", "row 1 has NA in `s`")
})

test_that("only identical rankings of judges alike merge", {
  r <- rbind(c(1, 2, 3), c(1, 2, 3), c(1, 2, 3), c(3, 2, 1))
  fit <- quietly(pl_gibbs(r, input = "orderings", clusters = 2,
                          judge_data = data.frame(x = c(0, 0, 1, 1)),
                          cluster_covariates = ~ x, iter = 5, warmup = 0, chains = 1,
                          start = "prior"))
  expect_identical(fit$data$merge$row, c(1L, 1L, 2L, 3L))
  expect_identical(fit$data$merge$data$weights, c(2, 1, 1))
  expect_equal(fit$data$merge$data$judge_X[, "x"], c(0, 1, 1))
})

test_that("the clusters' coefficients follow the judges and their clusters", {
  set.seed(2)
  d <- expert_data(60)
  # Chains from the prior, so that their labels differ before relabelling.
  fit <- quietly(pl_gibbs(d$rankings, input = "orderings", clusters = 2, judge_data = d$judges,
                          cluster_covariates = ~ x + site, iter = 300, warmup = 150,
                          chains = 2, start = "prior"))
  g <- attr(coef(fit), "gamma")
  one <- cluster_of_item_1(fit)
  # Clusters x terms, the means of the draws gamma[<k>,<term>].
  expect_identical(dimnames(g), list(c("1", "2"), c("(Intercept)", "x", "sitev")))
  draws <- posterior::as_draws_matrix(fit)
  expect_equal(g["2", "sitev"], mean(draws[, "gamma[2,sitev]"]))
  # Cluster 1's judges (item 1 first) have x near 1; centred over clusters.
  expect_gt(g[one, "x"], 1)
  expect_equal(g["1", "x"], -g["2", "x"])
  expect_lt(abs(g[one, "sitev"]), 1.5)
  s <- summary(fit)
  expect_true(all(s$rhat[startsWith(s$variable, "gamma[")] < 1.05))
  # Each ranking's membership, and a new judge's clusters from x alone.
  m <- membership(fit, ndraws = 100)
  expect_gt(mean(m[1:60, one]), 0.95)
  p <- predict(fit, type = "cluster", judge_data = data.frame(x = c(1.5, -1.5),
                                                             site = "u"))
  expect_identical(names(p), c("judge", "cluster", "mean", "lower", "upper"))
  expect_equal(as.vector(tapply(p$mean, p$judge, sum)), c(1, 1))
  expect_gt(p$mean[p$judge == 1 & p$cluster == one], 0.8)
  expect_lt(p$mean[p$judge == 2 & p$cluster == one], 0.2)
  # The shares omega are the mean of the judges' cluster probabilities.
  om <- attr(coef(fit), "omega")
  pj <- predict(fit, type = "cluster", judge_data = d$judges)
  expect_equal(as.vector(tapply(pj$mean, pj$cluster, mean)), unname(om), tolerance = 1e-8)
  # log_lik() weighs each ranking's clusters by its judge: its mean
  # likelihood is predict()'s.
  ll <- log_lik(fit)
  pr <- predict(fit, input = "orderings", d$rankings[c(1, 61), ], judge_data = d$judges[c(1, 61), ])
  expect_equal(colMeans(exp(ll[, c(1, 61)])), pr$mean, tolerance = 1e-8)
})

test_that("predict() asks for the judges of a mixture of experts only", {
  set.seed(3)
  d <- expert_data(5)
  fit <- quietly(pl_gibbs(d$rankings, input = "orderings", clusters = 2, judge_data = d$judges,
                          cluster_covariates = ~ x, iter = 20, warmup = 10,
                          chains = 1))
  plain <- quietly(pl_gibbs(d$rankings, input = "orderings", clusters = 2, iter = 20, warmup = 10,
                            chains = 1))
  expect_arg_error(predict(fit, input = "orderings", d$rankings[1:2, ]), "judge_data", "one row per ranking")
  expect_arg_error(predict(fit, input = "orderings", d$rankings[1:2, ], judge_data = d$judges[1, ]),
                   "judge_data", "one row per ranking of `newdata` \\(2\\)")
  expect_arg_error(predict(fit, type = "cluster"), "judge_data", "new judge")
  expect_arg_error(predict(fit, type = "cluster", judge_data = data.frame(y = 1)),
                   "judge_data", "`x` is missing")
  expect_arg_error(predict(fit, type = "first", judge_data = d$judges), "judge_data")
  expect_arg_error(predict(plain, input = "orderings", d$rankings[1:2, ], judge_data = d$judges[1:2, ]),
                   "judge_data")
  p <- predict(plain, type = "cluster")
  expect_identical(p$cluster, c("1", "2"))
  expect_equal(sum(p$mean), 1)
  single <- quietly(pl_gibbs(d$rankings, input = "orderings", iter = 20, warmup = 10,
                             chains = 1))
  expect_arg_error(predict(single, type = "cluster"), "type")
})

test_that("relabelling moves each cluster's coefficients with it", {
  vars <- c("lambda[1,a]", "lambda[1,b]", "lambda[2,a]", "lambda[2,b]",
            "omega[1]", "omega[2]", "gamma[1,(Intercept)]", "gamma[1,x]",
            "gamma[2,(Intercept)]", "gamma[2,x]")
  one <- c(8, 2, 1, 4, 0.7, 0.3, 0.4, 1, -0.4, -1)
  swapped <- one[c(3, 4, 1, 2, 6, 5, 9, 10, 7, 8)]
  arr <- array(rep(rbind(one, swapped, one), each = 1), c(3, 1, 10),
               dimnames = list(NULL, NULL, vars))
  out <- unclass(Tolvane:::relabel_mixture(posterior::as_draws_array(arr), 2, 2))
  expect_equal(unname(matrix(out, 3)), unname(rbind(one, one, one)))
})

test_that("the compiled likelihood, row step and EM equal their R references", {
  # Full and top-k rankings of sets of all items, rankings of named and of
  # listed sets, with weights, in 2 and 3 clusters; one layout whose
  # products underflow (30 weak items chosen first) and whose unnamed
  # items hold a tiny share of the strength.
  set.seed(5)
  full <- lapply(1:30, function(i) sample(5))
  top <- lapply(1:30, function(i) sample(5, 2))
  named <- lapply(1:25, function(i) sample(6, sample(2:4, 1)))
  listed <- lapply(named, function(x) union(x, sample(6, 2)))
  cases <- list(
    full = list(r = full, sets = "all", K = 2), top = list(r = top, sets = "all", K = 3),
    named = list(r = named, sets = "named", K = 3),
    listed = list(r = named, sets = listed, K = 2),
    underflow = list(r = list(c(1:30, 31), c(31, 1:30), c(2, 31), c(1, 2), c(1:11, 31)),
                     sets = "all", K = 2, q = log(c(rep(1e-30, 30), 1, 1, 1, rep(1e-30, 29)))))
  for (name in names(cases)) {
    case <- cases[[name]]
    data <- read_rankings(case$r, case$sets, weights = rep(1:3, length.out = length(case$r)))
    lay <- pl_layout(data)
    X <- cbind(1, stats::rnorm(length(lay$row)), seq_along(lay$row) %% 2)
    K <- case$K
    lik <- expert_loglik(lay, X, K)
    for (i in 1:2) {
      q <- c(if (is.null(case$q)) stats::rnorm(K * lay$J) else case$q,
             stats::rnorm((K - 1) * 3))
      ref <- ref_expert_loglik(lay, X, K, q, grad = TRUE)
      expect_true(all(is.finite(ref)), info = name)
      expect_equal(lik(q, TRUE), ref, tolerance = 1e-12, info = name)
      expect_equal(lik(q), ref[1], tolerance = 1e-12, info = name)
    }
    em <- function(f) {
      set.seed(9)
      f(lay, K, shape = 2, alpha = 1.5, starts = 2, iter = 50)
    }
    expect_equal(em(pl_mixture_em), em(ref_pl_mixture_em), tolerance = 1e-9, info = name)
  }
  # Rows of gamma: the same draws, and the generator left where R leaves it,
  # including a prior that dominates, a single row and an empty cluster.
  rows <- list(list(N = 30, P = 3, prec = 0.25), list(N = 1, P = 2, prec = 4),
               list(N = 8, P = 1, prec = 1, empty = TRUE))
  for (case in rows) {
    X <- cbind(1, matrix(stats::rnorm(case$N * (case$P - 1)), case$N))
    w <- stats::rpois(case$N, 2) + 1
    n <- if (isTRUE(case$empty)) numeric(case$N) else stats::rbinom(case$N, w, 0.3)
    o <- stats::rnorm(case$N)
    prec <- rep(case$prec, case$P)
    run <- function(f) {
      set.seed(3)
      g <- numeric(case$P)
      out <- matrix(0, 50, case$P)
      for (s in 1:50) out[s, ] <- g <- f(g, n, o, X, w, prec)
      list(out, stats::runif(1))
    }
    a <- run(expert_row_step)
    b <- run(ref_expert_row_step)
    expect_equal(a[[1]], b[[1]], tolerance = 1e-10)
    expect_identical(a[[2]], b[[2]])
    expect_gt(mean(diff(a[[1]][, 1]) != 0), 0.5)
  }
})
