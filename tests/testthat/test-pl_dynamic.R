# Plackett-Luce strengths that change over time: pl_gibbs(time =).

test_that("items are active from their first to their last period in a set", {
  r <- list(c("a", "b"), c("b", "c"), c("a", "c"), c("c", "b"))
  time <- c(1, 2, 3, 3)
  cases <- list(
    list(sets = "named", names = c("a,1", "a,2", "a,3", "b,1", "b,2", "b,3", "c,2", "c,3")),
    # b is in period 3's set only: active in 1 to 3; d only in period 2's.
    list(sets = list(c("a", "b"), c("b", "c", "d"), c("a", "c", "b"), c("c", "b")),
         names = c("a,1", "a,2", "a,3", "b,1", "b,2", "b,3", "c,2", "c,3", "d,2")),
    list(sets = "all", names = paste0(rep(c("a", "b", "c"), each = 3), ",", 1:3)))
  for (case in cases) {
    data <- Tolvane:::pl_rankings(r, "orderings", case$sets, NULL, NULL, TRUE, NULL)
    dyn <- Tolvane:::pl_dynamic_layout(data, time, NULL, NULL)
    expect_identical(dyn$names, case$names)
    expect_identical(dyn$of, c(1L, 2L, 3L, 3L))
  }
})

test_that("each ranking is scored under its period's strengths", {
  r <- list(c("a", "b", "c"), c("b", "a"), c("c", "a", "b"), c("a", "c"), "b")
  time <- c(1, 1, 2, 2, 2)
  cases <- list(list(sets = "all", weights = NULL),
                list(sets = list(c("a", "b", "c"), c("a", "b"), c("a", "b", "c"),
                                 c("a", "c"), c("b", "c")),
                     weights = c(2, 1, 1, 3, 1)))
  for (case in cases) {
    set.seed(1)
    fit <- quietly(pl_gibbs(r, sets = case$sets, time = time, weights = case$weights,
                            iter = 20, warmup = 10, chains = 1))
    m <- unclass(posterior::as_draws_matrix(fit))
    ll <- log_lik(fit)
    w <- if (is.null(case$weights)) rep(1, 5) else case$weights
    for (s in c(1, 20)) {
      lam <- function(t) m[s, paste0("lambda[", c("a", "b", "c"), ",", t, "]")]
      one <- vapply(1:5, function(n) {
        data <- Tolvane:::pl_rankings(r[n], "orderings",
                                      if (is.list(case$sets)) case$sets[n] else "all",
                                      c("a", "b", "c"), NULL, TRUE, NULL)
        Tolvane:::pl_draws_loglik(data, array(lam(time[n]), c(1, 1, 3)))[1, 1, 1]
      }, 0)
      expect_equal(ll[s, ], one * w)
    }
  }
})

test_that("a dynamic ranking fit predicts at a time, in a period and beyond", {
  r <- list(c("a", "b", "c"), c("b", "a", "c"), c("c", "a", "b"), c("a", "c", "b"))
  set.seed(2)
  fit <- quietly(pl_gibbs(r, time = c(2001, 2001, 2002, 2002), iter = 100,
                          warmup = 20, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  p <- predict(fit, list(c("b", "a", "c")), time = 2002)
  lam <- m[, paste0("lambda[", c("a", "b", "c"), ",2002]")]
  expect_equal(p$mean, mean(lam[, 2] / rowSums(lam) * lam[, 1] / (lam[, 1] + lam[, 3])))
  # Forecast: the six orderings of the three items at a later time sum to 1.
  perms <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
  set.seed(3)
  f <- predict(fit, lapply(perms, function(o) c("a", "b", "c")[o]), time = rep(2005, 6))
  expect_equal(sum(f$mean), 1)
  expect_identical(f$time, rep(2005, 6))
  first <- predict(fit)
  expect_equal(as.vector(tapply(first$mean, first$period, sum)), c(1, 1))
  expect_equal(coef(fit)["b", "2002"], first$mean[first$item == "b" & first$period == "2002"])
  expect_error(predict(fit, list(c("a", "b"))),
               "`time` must give the time of each ranking of `newdata`")
  # Between two distinct times, the earlier period's strengths.
  expect_equal(predict(fit, list(c("b", "a", "c")), time = 2001.5)$mean,
               predict(fit, list(c("b", "a", "c")), time = 2001)$mean)
  # On a calendar of days across a change of daylight saving: the ranking
  # at 00:30 after it is on its own day, and the day between, which has
  # none, is bridged.
  tt <- as.POSIXct(c("2021-03-13 12:00", "2021-03-15 00:30", "2021-03-15 00:30",
                     "2021-03-16 12:00"), tz = "America/New_York")
  set.seed(2)
  fit <- quietly(pl_gibbs(r, time = tt, period = "day", iter = 20, warmup = 10, chains = 1))
  expect_identical(colnames(coef(fit)), c("2021-03-13", "2021-03-15", "2021-03-16"))
  expect_equal(as.vector(coef(fit, time = tt[2])), as.vector(coef(fit)[, "2021-03-15"]))
  expect_equal(sum(coef(fit, time = tt[1] + 86400)), 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  # The levels of ordered times may be given as text, as for bt_gibbs().
  when <- factor(c("x", "x", "y", "y"), levels = c("x", "y", "z"), ordered = TRUE)
  fit <- quietly(pl_gibbs(r, time = when, iter = 20, warmup = 10, chains = 1))
  set.seed(4)
  p <- predict(fit, list(c("a", "b", "c")), time = "z")
  set.seed(4)
  expect_identical(p$mean, predict(fit, list(c("a", "b", "c")),
                                   time = factor("z", levels(when), ordered = TRUE))$mean)
})

test_that("long gaps between an item's periods fit, under each chain", {
  r <- list(c("a", "b", "c"), c("b", "a", "c"), c("c", "a", "b"), c("a", "c", "b"))
  for (case in long_gaps) for (dynamics in c("gamma", "lognormal")) {
    set.seed(6)
    fit <- quietly(pl_gibbs(r, time = case$time, period = case$period, dynamics = dynamics,
                            iter = 20, warmup = 10, chains = 1))
    expect_true(all(is.finite(posterior::as_draws_matrix(fit))),
                label = paste(dynamics, class(case$time)[1], case$time[3]))
  }
})

test_that("what the chain over periods cannot join is refused with `time`", {
  r <- rbind(c("a", "b", "c"), c("b", "a", "c"))
  t2 <- c(1, 2)
  cases <- list(
    list(args = list(group = c("x", "y"), pool = TRUE),
         msg = "`pool` must be `FALSE` with `time`; over time each group's item has a chain of its own"),
    list(args = list(group = "x"),
         msg = "`group` must have length 2 \\(one entry per ranking\\)"),
    list(args = list(clusters = 2), msg = "`clusters` must be 1 with `time`"),
    list(args = list(tie_model = "davidson-luce"),
         msg = "`tie_model` must be `NULL` with `time`; Davidson-Luce ties have no augmentation"),
    list(args = list(item_data = data.frame(item = c("a", "b", "c"), x = 1:3),
                     covariates = ~ x), msg = "`covariates` must be `NULL` with `time`"),
    list(args = list(pool = TRUE), msg = "`pool` must be `FALSE` with `time`"),
    list(args = list(keep = "a"), msg = "`keep` must be `NULL` with `time`"),
    list(args = list(time = c("2020-01-01", "2020-02-01")),
         msg = "`time` must be numbers, .*as text or that of the times"),
    list(args = list(time = c(1, NA)), msg = "`time` must have a time for every ranking; entry 2 has NA"),
    list(args = list(time = 1:3), msg = "`time` must have length 2 \\(one entry per ranking\\), not length 3"),
    list(args = list(time = NULL, period = 2), msg = "`period` must be `NULL` without `time`"),
    list(args = list(time = NULL, sigma_prior = 1),
         msg = "`sigma_prior` must be `NULL` without `time`"),
    list(args = list(time = NULL, dynamics = "lognormal"),
         msg = "`dynamics` must be left out without `time`"),
    list(args = list(dynamics = "gamma", sigma_prior = 1),
         msg = "`sigma_prior` must be `NULL` with `dynamics = \"gamma\"`"),
    list(args = list(dynamics = "gamma", phi_prior = 1), msg = "`phi_prior` must be two positive"),
    list(args = list(phi_prior = c(2, 2)),
         msg = "`phi_prior` must be left out with the default `dynamics = \"walk\"`"),
    list(args = list(rankings = list(character(0), character(0)), sets = "named",
                     items = c("a", "b")),
         msg = "`rankings` must hold a ranking whose set has an item, with `time`"))
  for (case in cases) {
    args <- utils::modifyList(list(rankings = r, time = t2, iter = 10, warmup = 5,
                                   chains = 1), case$args)
    if ("time" %in% names(case$args) && is.null(case$args$time)) args$time <- NULL
    expect_error(do.call(pl_gibbs, args), case$msg)
  }
  expect_error(pl_gibbs(list(list("a", c("b", "c"))), time = 1),
               "Ties are not available with `time`")
})

test_that("three items over two periods, one of them in the first only, match quadrature", {
  skip_on_cran()
  # Period 1: full rankings of a, b, c; period 2: b beats a twice, a b once.
  r <- list(c("a", "b", "c"), c("a", "c", "b"), c("b", "a", "c"),
            c("b", "a"), c("b", "a"), c("a", "b"))
  a <- 1.5
  phi_prior <- c(1.5, 4)
  set.seed(4)
  fit <- suppressWarnings(pl_gibbs(r, sets = "named", time = c(1, 1, 1, 2, 2, 2),
                                   shape = a, dynamics = "gamma", phi_prior = phi_prior,
                                   iter = 3000, warmup = 300, chains = 2))
  d <- posterior::as_draws_array(fit)
  v <- function(name) unclass(d[, , name, drop = TRUE])
  s1 <- v("lambda[a,1]") + v("lambda[b,1]") + v("lambda[c,1]")
  xa <- v("lambda[a,1]") / s1
  xc <- v("lambda[c,1]") / s1
  p2 <- v("lambda[a,2]") / (v("lambda[a,2]") + v("lambda[b,2]"))
  rho <- v("phi") / (1 + v("phi"))
  k <- 24
  axes <- list(xa = cells(0, 1, k), xb = cells(0, 1, k), p2 = cells(0, 1, k),
               rho = cells(0, 0.9, 20))
  log_post <- function(xa, xb, p2, rho) {
    xc <- 1 - xa - xb
    out <- rep(-Inf, length(xa))
    ok <- xc > 0
    out[ok] <- dynamic_three_two_prior(xa[ok], xb[ok], p2[ok], rho[ok], a) +
      # a > b > c, a > c > b, b > a > c; then b > a, b > a, a > b.
      log(xa[ok]) + log(xb[ok] / (xb[ok] + xc[ok])) + log(xa[ok]) +
      log(xc[ok] / (xb[ok] + xc[ok])) + log(xb[ok]) + log(xa[ok] / (xa[ok] + xc[ok])) +
      log(p2[ok]) + 2 * log(1 - p2[ok]) +
      stats::dbeta(rho[ok], phi_prior[1], phi_prior[2], log = TRUE)
    out
  }
  ref <- grid_posterior(log_post, axes)
  # The share of c on the grid of (a, b).
  grid <- expand.grid(axes)
  lp <- log_post(grid$xa, grid$xb, grid$p2, grid$rho)
  w <- exp(lp - max(lp))
  mean_xc <- sum(w * pmax(1 - grid$xa - grid$xb, 0)) / sum(w)
  expect_grid_draws(xa, ref$xa, "share of a in period 1")
  expect_true(abs(mean(xc) - mean_xc) < 4 * posterior::mcse_mean(xc) + 1 / k,
              label = sprintf("share of c in period 1: %.4f vs %.4f", mean(xc), mean_xc))
  expect_grid_draws(p2, ref$p2, "share of a in period 2")
  expect_grid_draws(rho, ref$rho, "correlation phi / (1 + phi)")
})

test_that("the Hamiltonian move's likelihood of rankings matches log_lik() and its gradient", {
  r <- list(c("a", "b", "c"), c("b", "a"), c("c", "a", "b"), c("a", "c"), "b",
            c("b", "c", "a"))
  time <- c(1, 1, 2, 2, 2, 3)
  cases <- list(list(sets = "all", weights = NULL),
                list(sets = "named", weights = c(2, 1, 1, 3, 1, 1)),
                list(sets = list(c("a", "b", "c"), c("a", "b"), c("a", "b", "c"),
                                 c("a", "c"), c("b", "c"), c("a", "b", "c")),
                     weights = c(2, 1, 1, 3, 1, 2)),
                # Sets leaving two items unchosen: their rest is summed.
                list(sets = list(c("a", "b", "c"), c("a", "b", "c"), c("a", "b", "c"),
                                 c("a", "b", "c"), c("a", "b", "c"), c("a", "b", "c")),
                     weights = NULL),
                # Groups: their rankings of all items read as of listed sets.
                list(sets = "all", weights = c(1, 2, 1, 1, 1, 3),
                     group = c("u", "v", "u", "v", "v", "u")),
                list(sets = "named", weights = NULL, group = c("u", "v", "u", "v", "v", "u")))
  for (case in cases) {
    set.seed(1)
    fit <- quietly(pl_gibbs(r, sets = case$sets, time = time, weights = case$weights,
                            group = case$group, iter = 5, warmup = 5, chains = 1))
    # The likelihood as pl_gibbs() builds it for its sampler.
    data <- fit$data
    data$period <- Tolvane:::pl_dynamic_layout(data, time, NULL, NULL,
                                               data$dynamic$groups)$of
    lik <- Tolvane:::pl_dynamic_likelihood(data, data$dynamic)
    merged <- Tolvane:::merge_rankings(lik$data)
    rows <- if (is.null(merged)) lik$data else merged$data
    layout <- Tolvane:::pl_layout(rows)
    group <- if (is.null(rows$group)) rep(1L, length(layout$row)) else rows$group[layout$row]
    f <- Tolvane:::pl_dynamic_loglik(layout, group, lik$K)
    m <- unclass(posterior::as_draws_matrix(fit))
    X <- unname(log(m[5, seq_along(fit$names)]))
    expect_equal(f$loglik(X, 0, 0), sum(log_lik(fit)[5, ]))
    num <- vapply(seq_along(X), function(k) {
      h <- replace(numeric(length(X)), k, 1e-5)
      (f$loglik(X + h, 0, 0) - f$loglik(X - h, 0, 0)) / 2e-5
    }, 0)
    expect_equal(f$grad(X, 0, 0), num, tolerance = 1e-6)
  }
})

test_that("the walk fits rankings of groups over time", {
  r <- list(c("A", "B", "X"), c("B", "X", "A"), c("X", "A"), c("A", "X", "B"),
            c("B", "A"), c("X", "W"), c("W", "X"), c("X", "W"))
  set.seed(2)
  fit <- quietly(pl_gibbs(r, sets = "named", time = c(1, 1, 2, 2, 3, 1, 3, 3),
                          group = rep(c("men", "women"), c(5, 3)), dynamics = "walk",
                          iter = 100, warmup = 50, chains = 1))
  m <- unclass(posterior::as_draws_matrix(fit))
  expect_identical(utils::tail(colnames(m), 2), c("lambda[women,X,3]", "sigma"))
  expect_true(all(is.finite(m)) && all(m > 0))
  expect_output(print(fit), "sigma ~ half-normal\\(0.1\\).*Rankings per item and period")
  expect_equal(sum(coef(fit, time = 6, group = "men")), 1)
  expect_error(pl_gibbs(r, sets = "named", time = 1:8, dynamics = "walk", phi_prior = c(1, 1)),
               "`phi_prior` must be left out with `dynamics = \"walk\"`")
})

test_that("groups over time give each group's item a chain of its own", {
  # Men rank A, B and X in periods 1-3; women rank X and W in periods 1
  # and 3 only, so that their strengths of period 2 follow the chains
  # alone. A, B are men's only, W women's only.
  r <- list(c("A", "B", "X"), c("B", "X", "A"), c("X", "A"), c("A", "X", "B"),
            c("B", "A"), c("X", "W"), c("W", "X"), c("X", "W"))
  time <- c(1, 1, 2, 2, 3, 1, 3, 3)
  grp <- rep(c("men", "women"), c(5, 3))
  men <- paste0("men,", rep(c("A", "B", "X"), each = 3), ",", 1:3)
  cases <- list(
    # X is in no men's set of period 3: its men's chain ends in 2.
    list(sets = "named", names = c(men[-9], paste0("women,", rep(c("W", "X"), each = 3), ",", 1:3)),
         cell = c(1:3, 1:3, 1:2, 4:6, 4:6)),
    # Sets of all items: each group's every item over the group's periods.
    list(sets = "all", names = c(paste0("men,", rep(c("A", "B", "W", "X"), each = 3), ",", 1:3),
                                 paste0("women,", rep(c("A", "B", "W", "X"), each = 3), ",", 1:3)),
         cell = c(rep(1:3, 4), rep(4:6, 4))))
  for (case in cases) {
    data <- Tolvane:::pl_rankings(r, "orderings", case$sets, NULL, NULL, TRUE, NULL)
    data$group <- rep(1:2, c(5, 3))
    lay <- Tolvane:::pl_dynamic_layout(data, time, NULL, NULL, c("men", "women"))
    expect_identical(lay$names, case$names)
    expect_identical(lay$cell, case$cell)
    # No chain runs across groups.
    expect_identical(lay$group[lay$from], lay$group[lay$from + 1L])
  }

  set.seed(2)
  fit <- quietly(pl_gibbs(r, sets = "named", time = time, group = grp, dynamics = "gamma",
                          iter = 200, warmup = 50, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  expect_identical(colnames(m), c(paste0("lambda[", cases[[1]]$names, "]"), "phi"))
  expect_output(print(fit), "2 groups, dynamic over 3 periods.*Group women. Period 3")
  # Shares sum to 1 within each group and period.
  pi <- as.matrix(fit)
  pi <- pi[, startsWith(colnames(pi), "pi["), drop = FALSE]
  cell <- sub("^pi\\[([^,]*),[^,]*,([^,]*)\\]$", "\\1 \\2", colnames(pi))
  for (c in unique(cell)) expect_equal(unname(rowSums(pi[, cell == c, drop = FALSE])),
                                       rep(1, 400))
  co <- coef(fit)
  expect_identical(dim(co), c(2L, 4L, 3L))
  expect_true(all(is.na(co["women", c("A", "B"), ])))
  expect_true(is.na(co["men", "X", "3"]))
  women <- coef(fit, group = "women")
  expect_equal(women, co["women", c("W", "X"), ], ignore_attr = TRUE)
  expect_equal(sum(coef(fit, time = 9, group = "men")), 1)
  rk <- ranks(fit, time = 3)
  expect_identical(as.character(rk$group), c("men", "men", "women", "women"))
  # Each ranking scored under its group's strengths of its period.
  ll <- log_lik(fit)
  for (s in c(1, 400)) {
    one <- vapply(seq_along(r), function(n) {
      lam <- m[s, paste0("lambda[", grp[n], ",", r[[n]], ",", time[n], "]")]
      sum(log(lam / rev(cumsum(rev(lam)))))
    }, 0)
    expect_equal(ll[s, ], one)
  }
  # predict(): a ranking in a group under that group's strengths then;
  # with no group, in every group, an item without a chain in a group
  # from the chain's prior there.
  p <- predict(fit, list(c("W", "X")), sets = "named", time = 2, group = "women")
  w <- m[, "lambda[women,W,2]"]
  x <- m[, "lambda[women,X,2]"]
  expect_equal(p$mean, mean(w / (w + x)))
  expect_identical(names(p)[1:3], c("ranking", "group", "time"))
  set.seed(3)
  both <- predict(fit, list(c("A", "W"), c("W", "A")), sets = "named", time = c(3, 3))
  expect_identical(both$group, rep(c("men", "women"), each = 2))
  expect_equal(as.vector(tapply(both$mean, both$group, sum)), c(1, 1))
  expect_error(predict(fit, list(c("A", "W")), sets = "named", time = 3, group = "kids"),
               "`group` must name groups of the fit; \"kids\" is not one")
  first <- predict(fit)
  expect_identical(names(first)[1:3], c("group", "period", "item"))
  expect_equal(as.vector(tapply(first$mean, paste(first$group, first$period), sum)),
               rep(1, 6))
  expect_error(predict(fit, group = "men"), "`group` must be `NULL` for `type = \"first\"`")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, items = "X", scale = "log"), fit)
})
