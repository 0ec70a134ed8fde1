# Groups of games in bt_gibbs() and groups that borrow strength (pool =
# TRUE) in bt_gibbs() and pl_gibbs().

# Games of two items, `a` beating `b` in each group as given.
two_item_games <- function(wins_a, wins_b, groups) {
  rows <- lapply(seq_along(groups), function(g)
    data.frame(winner = rep(c("A", "B"), c(wins_a[g], wins_b[g])),
               loser = rep(c("B", "A"), c(wins_a[g], wins_b[g])),
               grp = groups[g]))
  do.call(rbind, rows)
}

test_that("each group's strengths follow their exact Beta posterior", {
  # Two items per group: A's share in a group is Beta(shape + A's wins,
  # shape + B's wins) there, whatever the other group's games.
  games <- two_item_games(c(7, 1), c(3, 5), c("g", "h"))
  set.seed(4)
  fit <- bt_gibbs(games[c("winner", "loser")], group = games$grp, iter = 3000,
                  warmup = 200, chains = 2, shape = 1.5, rate = 2)
  expect_identical(posterior::variables(posterior::as_draws(fit)),
                   c("lambda[g,A]", "lambda[g,B]", "lambda[h,A]", "lambda[h,B]"))
  expect_beta_draws(share(fit, "lambda[g,A]", c("lambda[g,A]", "lambda[g,B]")), 8.5, 4.5)
  expect_beta_draws(share(fit, "lambda[h,A]", c("lambda[h,A]", "lambda[h,B]")), 2.5, 6.5)
})

# A small grouped fit with ties and home, shared by the method tests.
fit_groups <- local({
  set.seed(5)
  games <- simulate_games(c(a = 3, b = 1, c = 0.5, d = 2), 80, theta = 1.5,
                          home = 1.3, p_home = 0.5)
  grp <- rep(c("x", "y"), length.out = nrow(games))
  list(games = games, grp = grp,
       fit = quietly(bt_gibbs(games, group = grp, pool = TRUE, iter = 100,
                              warmup = 50, chains = 2)))
})

test_that("a grouped fit names its variables, shares theta and home, and its methods see the groups", {
  fit <- fit_groups$fit
  vars <- posterior::variables(posterior::as_draws(fit))
  expect_identical(vars, c(paste0("lambda[", rep(c("x", "y"), each = 4), ",",
                                  rep(letters[1:4], 2), "]"), "theta", "home", "kappa", "shape"))
  expect_identical(fit$type, "grouped")
  co <- coef(fit)
  expect_identical(dimnames(co), list(c("x", "y"), letters[1:4]))
  expect_equal(unname(rowSums(co)), c(1, 1))
  expect_named(attributes(co)[c("theta", "home", "kappa")])
  expect_setequal(as.character(ranks(fit)$group), c("x", "y"))
  expect_output(print(fit), "2 groups.*pooled across groups")
})

test_that("log_lik() scores each record under its group's strengths", {
  fit <- fit_groups$fit
  ll <- log_lik(fit, ndraws = 4)
  d <- Tolvane:::fit_draws(fit, 4)
  data <- fit$data
  expect_identical(ncol(ll), length(data$i))
  for (s in seq_len(nrow(ll))) {
    by_group <- vapply(seq_along(data$i), function(r) {
      rec <- lapply(data[c("i", "j", "home", "win_i", "win_j", "tie")], `[`, r)
      Tolvane:::record_loglik(rec, d$lambda[s, data$group[r], ], d$theta[s], d$home[s])
    }, numeric(1))
    expect_equal(ll[s, ], by_group)
  }
})

test_that("predict() takes the groups from a column or from `group`, or gives every group", {
  fit <- fit_groups$fit
  pair <- data.frame(item1 = c("a", "b"), item2 = c("c", "d"), home = c("a", NA))
  every <- predict(fit, pair)
  expect_identical(unique(every$group), c("x", "y"))
  by_arg <- predict(fit, pair, group = c("y", "x"))
  by_col <- predict(fit, cbind(pair, group = c("y", "x")))
  expect_identical(by_arg, by_col)
  expect_equal(by_arg[by_arg$item1 == "a", -1], every[every$group == "y" & every$item1 == "a", -1],
               ignore_attr = TRUE)
  expect_equal(by_arg$mean[1:3], every$mean[every$group == "y"][1:3])
  expect_arg_error(predict(fit, pair, group = c("y", "z")), "group", "\"z\" is not one")
  expect_arg_error(predict(fit, cbind(pair, group = "x"), group = c("x", "x")), "group",
                   "once")
  expect_arg_error(predict(fit_bt, data.frame(item1 = "Agassi", item2 = "Chang"),
                           group = "x"), "group", "without groups")
})

test_that("groups and pooling are refused where they do not apply", {
  games <- two_item_games(c(2, 1), c(1, 2), c("g", "h"))
  ab <- games[c("winner", "loser")]
  rankings <- rbind(c("a", "b"), c("b", "a"))
  cases <- list(
    list(quote(bt_gibbs(tennis, group = 1:5)), "group", "unless `wins` is a data frame"),
    list(quote(bt_gibbs(ab, group = "g")), "group", "length 6"),
    list(quote(bt_gibbs(ab, group = c("g", "", "g", "h", "h", "h"))), "group", "entry 2"),
    list(quote(bt_gibbs(games)), "wins", "`grp`"),
    list(quote(bt_gibbs(transform(ab, group = games$grp))), "wins", "argument `group`"),
    list(quote(bt_gibbs(ab, group = games$grp, strengths = c("s", "s"))), "strengths",
         "with `group`"),
    list(quote(bt_gibbs(ab, pool = TRUE)), "pool", "without `group`"),
    list(quote(pl_gibbs(rankings, pool = TRUE)), "pool", "without `group`"),
    list(quote(bt_gibbs(ab, group = games$grp, pool = NA)), "pool", "`TRUE` or `FALSE`"),
    list(quote(bt_gibbs(ab, group = games$grp, pool = TRUE, kappa_prior = c(0, 1))),
         "kappa_prior", "shape and rate"),
    list(quote(bt_gibbs(ab, group = games$grp, shape_prior = 1)), "shape_prior",
         "without `covariates` or `pool = TRUE`"),
    list(quote(bt_gibbs(ab, group = games$grp, pool = TRUE, shape = 1, shape_prior = 2)),
         "shape_prior", "with `shape`"),
    list(quote(bt_gibbs(ab, group = games$grp, pool = TRUE, shape_prior = Inf)),
         "shape_prior", "positive finite"),
    list(quote(bt_gibbs(ab, group = games$grp, pool = TRUE, rate = 2,
                        item_data = data.frame(x = 1:2, row.names = c("A", "B")),
                        covariates = ~ x)), "rate", "be 1 with `covariates`")
  )
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

# The log of the integral over nu_i of the joint density of each item's
# strengths (the columns of `lambda`) and its parent, nu_i ~ Gamma(a, rate_i).
parents_integral <- function(lambda, kappa, a, rate) {
  sum(vapply(seq_len(ncol(lambda)), function(i) log(stats::integrate(function(nu)
    vapply(nu, function(v) exp(sum(stats::dgamma(lambda[, i], kappa, kappa * v, log = TRUE)) +
                                 stats::dgamma(v, a, rate[i], log = TRUE)), 0),
    0, Inf, rel.tol = 1e-10)$value), 0))
}

test_that("kappa's conditional with the parents summed out is the integral over them", {
  # Two kappas: the log ratio of the closed form equals that of the
  # numerical integral over nu of the joint density, with the parents'
  # rates 1 (plain pooling) or their own (the covariates' a exp(x'beta)).
  set.seed(6)
  K <- 3
  a <- 1.7
  lambda <- matrix(stats::rgamma(K * 2, 2, 1), K, 2)
  target <- function(kappa, rate) Tolvane:::pooled_kappa_target(
    log(kappa), colSums(log(lambda)), colSums(lambda), K, a, c(1, 1e-12), rate) - log(kappa)
  kappas <- c(0.7, 4)
  for (rate in list(1, c(0.3, 4))) {
    quad <- vapply(kappas, function(k) parents_integral(lambda, k, a, rep(rate, length.out = 2)), 0)
    expect_equal(diff(vapply(kappas, target, 0, rate = rate)), diff(quad), tolerance = 1e-6)
  }
  # Rates of 1 leave the plain target as it was, to the bit.
  expect_identical(target(2.3, 1), Tolvane:::pooled_kappa_target(
    log(2.3), colSums(log(lambda)), colSums(lambda), K, a, c(1, 1e-12)) - log(2.3))
})

test_that("the parents' shape's conditional with the parents summed out is the integral over them", {
  # Plain parents Gamma(a, 1), and parents Gamma(a, a exp(mu_i)) following
  # the covariates.
  set.seed(8)
  K <- 3
  kappa <- 2.5
  lambda <- matrix(stats::rgamma(K * 2, 2, 1), K, 2)
  mu <- c(-0.8, 1.1)
  shapes <- c(0.4, 1.5, 6)
  cases <- list(
    plain = list(rate = function(a) c(1, 1), target = function(a)
      Tolvane:::pooled_shape_target(log(a), colSums(lambda), K, kappa, 1, 0.05)),
    covariates = list(rate = function(a) a * exp(mu), target = function(a)
      Tolvane:::pooled_covariate_shape_target(log(a), colSums(lambda), K, kappa, mu, 1, 0.05)))
  for (case in cases) {
    quad <- vapply(shapes, function(a) parents_integral(lambda, kappa, a, case$rate(a)), 0)
    lp <- vapply(shapes, function(a) case$target(a) - Tolvane:::shape_log_prior(log(a), 1, 0.05), 0)
    expect_equal(diff(lp), diff(quad), tolerance = 1e-6)
  }
})

test_that("the pooled prior with covariates scores the strengths as gammas around their parents", {
  # After settle(), beta at 0 when nu was set: nu_i = (a + K kappa) /
  # (a + kappa T_i), kappa at its prior mean.
  K <- 2
  S <- 3
  a <- 1.5
  X <- cbind("(Intercept)" = 1, x = c(-1, 0, 2))
  prior <- Tolvane:::prior_pooled_covariates(X, a, c(5, 1), c(2, 0.5))(K, S)
  set.seed(3)
  prior$init()
  lambda <- matrix(stats::rgamma(K * S, 2, 1), K, S)
  prior$settle(lambda)
  kappa <- 4
  nu <- (a + K * kappa) / (a + kappa * colSums(lambda))
  expect_equal(prior$record()[[3]], kappa)
  x <- as.vector(t(log(lambda)))
  by_hand <- function(x) sum(stats::dgamma(exp(x), kappa, kappa * rep(nu, K), log = TRUE) + x)
  x2 <- x + stats::rnorm(K * S, 0, 0.3)
  expect_equal(prior$log_density(x2) - prior$log_density(x), by_hand(x2) - by_hand(x))
  expect_equal(prior$log_density_lambda(lambda) + sum(log(lambda)) - prior$log_density(x), 0)
  expect_prior_derivatives(prior, x, "pooled covariates")
  expect_identical(prior$variables(), c("beta[(Intercept)]", "beta[x]", "kappa"))
})

test_that("pooled fits learn the parents' shape unless it is given", {
  set.seed(9)
  games <- two_item_games(c(3, 1), c(1, 2), c("g", "h"))
  ab <- games[c("winner", "loser")]
  fit <- quietly(bt_gibbs(ab, group = games$grp, pool = TRUE, iter = 2000, warmup = 200,
                          chains = 1))
  m <- posterior::as_draws_matrix(fit)
  expect_identical(tail(posterior::variables(m), 2), c("kappa", "shape"))
  expect_output(print(fit), "nu_i ~ Gamma\\(shape, 1\\).*shape learnt")
  expect_true(all(c("kappa", "shape") %in% names(attributes(coef(fit)))))
  # A new item's strength in a group, under each draw's kappa and shape:
  # kappa lambda / (1 + kappa lambda) is Beta(kappa, shape), nu summed out.
  x <- as.vector(Tolvane:::prior_strengths(fit, 1, 2)[[1]]) * m[, "kappa"]
  expect_distributed(stats::pbeta(as.vector(x / (1 + x)), m[, "kappa"], m[, "shape"]),
                     "punif")
  fixed <- quietly(bt_gibbs(ab, group = games$grp, pool = TRUE, shape = 1, iter = 50,
                            warmup = 20, chains = 1))
  expect_identical(tail(posterior::variables(posterior::as_draws(fixed)), 1), "kappa")
  rankings <- rbind(c("a", "b"), c("b", "a"), c("a", "b"))
  pl <- quietly(pl_gibbs(rankings, group = c(1, 1, 2), pool = TRUE, iter = 50,
                         warmup = 20, chains = 1))
  expect_identical(tail(posterior::variables(posterior::as_draws(pl)), 2), c("kappa", "shape"))
})

test_that("pooled groups whose parents follow the covariates fit, print and predict new items", {
  # Three groups of the same league, strengths rising with x.
  set.seed(12)
  x <- c(a = -1, b = -0.3, c = 0.4, d = 1)
  games <- do.call(rbind, lapply(1:3, function(g) simulate_games(exp(1.5 * x), 40)[1:2]))
  grp <- rep(c("u", "v", "w"), each = 40)
  players <- data.frame(item = c(names(x), "new"), x = c(x, 2))
  fit <- quietly(bt_gibbs(games, group = grp, pool = TRUE, item_data = players,
                          covariates = ~ x, iter = 1000, warmup = 300, chains = 1))
  m <- posterior::as_draws_matrix(fit)
  expect_identical(tail(posterior::variables(m), 4),
                   c("beta[(Intercept)]", "beta[x]", "kappa", "shape"))
  expect_gt(quantile(m[, "beta[x]"], 0.05), 0.3)
  expect_output(print(fit), "nu_i ~ Gamma\\(shape, shape exp\\(x'beta\\)\\).*x: ~x")
  # A new item's strength in a group given its parent: with mu = x'beta,
  # kappa lambda exp(-mu) / shape over one plus itself is Beta(kappa,
  # shape), nu summed out; the groups share the parent.
  new <- Tolvane:::new_strengths(fit, fit$data$covariates, NULL, "new", NULL, K = 3)
  mu <- m[, "beta[(Intercept)]"] + 2 * m[, "beta[x]"]
  for (lam in new) {
    r <- as.vector(lam) * m[, "kappa"] * exp(-mu) / m[, "shape"]
    expect_distributed(stats::pbeta(as.vector(r / (1 + r)), m[, "kappa"], m[, "shape"]),
                       "punif")
  }
  expect_gt(stats::cor(log(new[[1]]), log(new[[2]]))[1], 0.3)
  p <- predict(fit, data.frame(item1 = "new", item2 = "a"), group = "u")
  expect_gt(p$mean[p$outcome == "item1"], 0.5)
  rankings <- rbind(c("a", "b", "c"), c("b", "a", "c"), c("a", "c", "b"))
  pl <- quietly(pl_gibbs(rankings, group = c(1, 1, 2), pool = TRUE, shape = 2,
                         item_data = players[1:3, ], covariates = ~ x, iter = 50,
                         warmup = 20, chains = 1))
  expect_identical(tail(posterior::variables(posterior::as_draws(pl)), 3),
                   c("beta[(Intercept)]", "beta[x]", "kappa"))
})

test_that("a group with few games borrows from the others when pooled", {
  # Groups x and y share strengths; z has two games that reverse them.
  set.seed(7)
  lambda <- c(a = 8, b = 4, c = 2, d = 1)
  games <- rbind(simulate_games(lambda, 150)[1:2], simulate_games(lambda, 150)[1:2],
                 data.frame(winner = c("d", "c"), loser = c("a", "b")))
  grp <- rep(c("x", "y", "z"), c(150, 150, 2))
  fit <- function(games, pool) quietly(unlinked(
    bt_gibbs(games, group = grp, pool = pool, iter = 1000, warmup = 300, chains = 2)))
  z_alone <- coef(fit(games, FALSE))["z", ]
  pooled <- coef(fit(games, TRUE))
  z_pooled <- pooled["z", ]
  # Pooled, z ranks a above d as the others do; alone it has no reason to.
  expect_gt(z_pooled[["a"]], z_pooled[["d"]] + 0.1)
  expect_gt(z_pooled[["a"]], z_alone[["a"]] + 0.1)
  # kappa measures how alike the groups are: y reversed, it falls.
  reversed <- games
  flip <- grp == "y"
  reversed[flip, ] <- games[flip, 2:1]
  expect_gt(attr(pooled, "kappa"), 12)
  expect_lt(attr(coef(fit(reversed, TRUE)), "kappa"), 6)
})

# Judges nested in outer groups (a two-column `group`), pooled at both
# levels.
nested_games <- local({
  set.seed(11)
  judges <- data.frame(region = rep(c("n", "s"), c(3, 2)), judge = paste0("j", 1:5))
  games <- do.call(rbind, lapply(1:5, function(k) {
    p <- t(replicate(6, sample(c("a", "b", "c"), 2)))
    data.frame(winner = p[, 1], loser = p[, 2], region = judges$region[k],
               judge = judges$judge[k])
  }))
  games
})

test_that("a two-level group is refused where its nesting has two readings or none", {
  g <- nested_games
  ab <- g[c("winner", "loser")]
  crossed <- g[c("region", "judge")]
  crossed$judge[crossed$judge == "j5"] <- "j1"
  clash <- g[c("region", "judge")]
  clash$judge[clash$judge == "j5"] <- "s"
  cases <- list(
    list(quote(bt_gibbs(ab, group = crossed, pool = TRUE)), "group",
         "\"j1\" is in both \"n\" and \"s\".*paste\\(region, judge\\)"),
    list(quote(bt_gibbs(ab, group = g[c("region", "judge")])), "pool", "`TRUE` with a two-level"),
    list(quote(bt_gibbs(ab, group = g[c("region", "judge", "winner")], pool = TRUE)),
         "group", "two columns"),
    list(quote(bt_gibbs(ab, group = clash, pool = TRUE)), "group", "apart; \"s\" names both"),
    list(quote(bt_gibbs(ab, group = list(g$region, g$judge[-1]), pool = TRUE)),
         "group\\[\\[2\\]\\]", "length 29"),
    list(quote(bt_gibbs(ab, group = g[c("region", "judge")], pool = TRUE,
                        kappa_prior = list(c(2, 1)))), "kappa_prior", "list of two"),
    list(quote(bt_gibbs(ab, group = g[c("region", "judge")], pool = TRUE,
                        kappa_prior = list(c(2, 1), c(2, -1)))), "kappa_prior\\[\\[2\\]\\]",
         "shape and rate"),
    list(quote(bt_gibbs(transform(ab, tie = c(TRUE, rep(FALSE, 29))), pool = TRUE,
                        group = g[c("region", "judge")], tie_model = "davidson")),
         "tie_model", "two-level"),
    list(quote(pl_gibbs(rbind(c("a", "b"), c("b", "a")), pool = TRUE,
                        group = data.frame(r = c("x", "x"), j = c(1, 2)),
                        item_data = data.frame(x = 1:2, row.names = c("a", "b")),
                        covariates = ~ x)), "covariates", "two-level")
  )
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("kappa1's conditional with the outer parents summed out is the integral over them", {
  # Outer groups of 2 and 1 judges: each adds the integral over its
  # parents nu[c, i] ~ Gamma(kappa2, kappa2 mu_i).
  set.seed(8)
  outer <- c(1, 1, 2)
  lambda <- matrix(stats::rgamma(6, 2, 1), 3, 2)
  k2 <- 1.3
  mu <- c(0.6, 2)
  target <- function(kappa) Tolvane:::nested_kappa_target(
    log(kappa), rowsum(log(lambda), outer), rowsum(lambda, outer), c(2, 1), k2, mu,
    c(1, 1e-12)) - log(kappa)
  quad <- function(kappa) sum(vapply(1:2, function(c)
    parents_integral(lambda[outer == c, , drop = FALSE], kappa, k2, k2 * mu), 0))
  kappas <- c(0.7, 4)
  expect_equal(diff(vapply(kappas, target, 0)), diff(vapply(kappas, quad, 0)),
               tolerance = 1e-6)
})

test_that("the nested prior's own sweep, without data, keeps the prior", {
  # Drawing the strengths from their prior given the parameters, then the
  # parameters given the strengths, is a Gibbs sampler of the prior: kappa1
  # and kappa2 keep their gamma priors, and a judge's share its law under
  # direct simulation.
  set.seed(3)
  kp <- list(c(3, 0.5), c(2, 1))
  outer <- c(1L, 1L, 2L)
  p <- Tolvane:::prior_pooled_nested(1.5, kp, outer)(3L, 2L)
  lambda <- p$init()
  n <- 6000
  out <- matrix(0, n, 3)
  for (s in seq_len(n)) {
    lambda <- p$draw(0, 0)
    r <- p$record()
    out[s, ] <- c(lambda[1, 1] / sum(lambda[1, ]), r[5:6])
  }
  out <- out[seq(10, n, by = 10), ]
  direct <- replicate(4000, {
    k1 <- rgamma(1, 3, 0.5)
    k2 <- rgamma(1, 2, 1)
    nu <- rgamma(2, k2, k2 * rgamma(2, 1.5, 1))
    l <- rgamma(2, k1, k1 * nu)
    l[1] / sum(l)
  })
  expect_gt(suppressWarnings(ks.test(out[, 1], direct))$p.value, 0.001)
  expect_gt(ks.test(out[, 2], "pgamma", 3, 0.5)$p.value, 0.001)
  expect_gt(ks.test(out[, 3], "pgamma", 2, 1)$p.value, 0.001)
})

test_that("nested fits name judges and outer parents, and predict a new judge of an outer group", {
  g <- nested_games
  set.seed(2)
  fit <- quietly(bt_gibbs(g[c("winner", "loser")], group = g[c("region", "judge")],
                          pool = TRUE, iter = 100, warmup = 50, chains = 1,
                          kappa_prior = list(c(2, 0.1), c(3, 0.5))))
  vars <- posterior::variables(posterior::as_draws(fit))
  expect_identical(vars, c(paste0("lambda[j", rep(1:5, each = 3), ",", letters[1:3], "]"),
                           paste0("parent[", rep(c("n", "s"), each = 3), ",", letters[1:3], "]"),
                           "kappa1", "kappa2", "shape"))
  co <- coef(fit)
  expect_identical(dimnames(co), list(paste0("j", 1:5), letters[1:3]))
  expect_equal(unname(colSums(matrix(attr(co, "parent"), 3))), c(1, 1))
  expect_output(print(fit), "5 groups in 2 outer groups.*kappa2 ~ Gamma\\(3, 0.5\\)")
  expect_identical(dim(log_lik(fit)), c(100L, length(fit$data$i)))
  p <- predict(fit, data.frame(item1 = "a", item2 = "b", group = c("j1", "s")))
  expect_identical(p$group, c("j1", "j1", "s", "s"))
  expect_equal(p$mean[1:2 + 2], c(0.5, 0.5), tolerance = 0.25)
  expect_arg_error(predict(fit, data.frame(item1 = "a", item2 = "z", group = "s")),
                   "newdata", "two levels")
  rk <- rbind(c("a", "b", "c"), c("b", "a", "c"), c("c", "b", "a"), c("a", "c", "b"))
  fp <- quietly(pl_gibbs(rk, group = list(c("x", "x", "y", "y"), 1:4), pool = TRUE,
                         iter = 60, warmup = 30, chains = 1))
  expect_identical(predict(fp, rk[1:2, ], group = c("y", "1"))$group, c("y", "1"))
})
