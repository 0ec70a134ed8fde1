# Strengths that change over time: the time column, the periods, the chain
# over periods and its exact draws.

games_over <- function(times, winner = c("A", "B"), loser = c("B", "A")) {
  data.frame(winner = rep_len(winner, length(times)),
             loser = rep_len(loser, length(times)), time = times)
}

test_that("the counts between two strengths are drawn from their exact law", {
  set.seed(11)
  # The last four put a neighbour of the mode at (or all but at) its height.
  for (case in list(c(a = 0.3, z = 0.05), c(a = 1, z = 2), c(a = 2.5, z = 40),
                    c(a = 1, z = 900), c(a = 1, z = 0.997), c(a = 1, z = 3.99),
                    c(a = 1, z = 4), c(a = 1, z = 4.01))) {
    x <- Tolvane:::draw_bessel(rep(case[["z"]], 20000), case[["a"]])
    k <- 0:max(x, 200)
    p <- exp(k * log(case[["z"]]) - lgamma(k + 1) - lgamma(case[["a"]] + k))
    p <- p / sum(p)
    # Cells of expected count at least 20, the rest pooled.
    keep <- which(p * 20000 >= 20)
    obs <- c(tabulate(match(x, k[keep]), length(keep)), sum(!x %in% k[keep]))
    exp_n <- 20000 * c(p[keep], 1 - sum(p[keep]))
    use <- exp_n > 0
    stat <- sum((obs[use] - exp_n[use])^2 / exp_n[use])
    expect_gt(stats::pchisq(stat, sum(use) - 1, lower.tail = FALSE), 1e-4,
              label = sprintf("a = %g, z = %g", case[["a"]], case[["z"]]))
  }
  # At z = 0 (a gap whose rho^k underflows) the law is all at 0.
  expect_identical(Tolvane:::draw_bessel(c(0, 3, 0), 1.5)[c(1, 3)], c(0, 0))
})

test_that("the chain's step density sums the counts' mixture and integrates to 1", {
  for (case in list(c(a = 0.5, phi = 0.7, x = 0.4), c(a = 2, phi = 12, x = 2.5))) {
    a <- case[["a"]]; phi <- case[["phi"]]; x <- case[["x"]]
    y <- c(0.05, 0.9, 3)
    mix <- vapply(y, function(yy) sum(stats::dpois(0:400, phi * x) *
                                        stats::dgamma(yy, a + 0:400, 1 + phi)), 0)
    expect_equal(Tolvane:::transition_log_density(y, x, phi, a), log(mix),
                 tolerance = 1e-8)
    total <- stats::integrate(function(y) exp(Tolvane:::transition_log_density(
      y, x, phi, a)), 0, Inf)$value
    expect_equal(total, 1, tolerance = 1e-6)
  }
  # A step of phi = 0 (a gap too long for rho^k to be a double) forgets
  # where it starts: it is the stationary marginal, under each chain.
  y <- c(1e-3, 0.9, 30)
  marginal <- list(gamma = stats::dgamma(y, 1.5, log = TRUE),
                   lognormal = stats::dlnorm(y, digamma(1.5), sqrt(trigamma(1.5)), log = TRUE))
  for (dynamics in names(marginal))
    expect_equal(Tolvane:::dynamic_chain(dynamics, 1.5)$log_step(y, c(1e-300, 1, 1e300), 0),
                 marginal[[dynamics]], label = dynamics)
})

test_that("a time column of each kind gives periods named by their times", {
  base <- data.frame(winner = c("A", "B", "A", "C"), loser = c("B", "C", "C", "A"))
  cases <- list(
    list(time = c(2009, 2009, 2011, 2012), labels = c("2009", "2011", "2012")),
    list(time = as.Date(c("2020-01-05", "2020-01-05", "2020-02-01", "2020-03-09")),
         labels = c("2020-01-05", "2020-02-01", "2020-03-09")),
    list(time = as.POSIXct(c("2020-01-05 10:00", "2020-01-05 10:00", "2020-01-05 12:30",
                             "2020-01-06 09:00"), tz = "UTC"),
         labels = c("2020-01-05 10:00:00", "2020-01-05 12:30:00", "2020-01-06 09:00:00")),
    list(time = factor(c("early", "early", "late", "late"),
                       levels = c("early", "mid", "late"), ordered = TRUE),
         labels = c("early", "late")))
  for (case in cases) {
    cmp <- Tolvane:::read_comparisons(cbind(base, time = case$time), NULL, NULL)
    lay <- Tolvane:::dynamic_layout(cmp, NULL, NULL)
    expect_identical(lay$labels, case$labels)
    # A plays in the first and last periods: it has a strength in each,
    # the middle one included; B plays in the first only.
    expect_true(all(paste0("A,", case$labels) %in% lay$names))
    expect_identical(sum(startsWith(lay$names, "B,")), 1L)
    expect_identical(lay$n_strengths, length(lay$names))
  }
})

test_that("periods bin times on a grid, and a gap of bins is as many steps", {
  g <- games_over(c(1, 2.5, 7, 7.2))
  cmp <- Tolvane:::read_comparisons(g, NULL, NULL)
  lay <- Tolvane:::dynamic_layout(cmp, 2, NULL)
  expect_identical(lay$labels, c("1", "7"))
  expect_equal(lay$gap, c(3, 3))
  d <- games_over(as.Date(c("2021-01-03", "2021-01-20", "2021-04-02")))
  lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(d, NULL, NULL),
                                  "month", NULL)
  expect_identical(lay$labels, c("2021-01-01", "2021-04-01"))
  expect_equal(lay$gap, c(3, 3))
  # Without bins, periods are consecutive steps whatever their gaps.
  lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(d, NULL, NULL),
                                  NULL, NULL)
  expect_equal(lay$gap, c(1, 1, 1, 1))
  # Calendar bins are the times' local dates, whatever daylight saving does
  # to the length of a day: a game at 00:30 after the spring change is on
  # its own day, and the day of the autumn change is one day.
  at <- function(zone, ...) as.POSIXct(c(...), tz = zone)
  ny <- "America/New_York"
  cases <- list(
    list(time = at(ny, "2021-03-13 12:00", "2021-03-14 12:00", "2021-03-15 00:30"),
         period = "day", labels = c("2021-03-13", "2021-03-14", "2021-03-15")),
    list(time = at(ny, "2021-11-06 12:00", "2021-11-07 12:00", "2021-11-08 00:30",
                   "2021-11-08 23:30"),
         period = "day", labels = c("2021-11-06", "2021-11-07", "2021-11-08")),
    list(time = at(ny, "2021-03-08 12:00", "2021-03-15 00:30", "2021-03-21 23:30"),
         period = "week", labels = c("2021-03-08", "2021-03-15")),
    list(time = at(ny, "2021-11-01 12:00", "2021-11-07 23:30", "2021-11-08 00:30"),
         period = "week", labels = c("2021-11-01", "2021-11-08")),
    list(time = at("Europe/London", "2021-03-27 12:00", "2021-03-29 00:30"),
         period = "day", labels = c("2021-03-27", "2021-03-29"), position = c(1, 3)),
    list(time = at("Australia/Sydney", "2021-04-03 12:00", "2021-04-04 23:30",
                   "2021-04-05 12:00"),
         period = "day", labels = c("2021-04-03", "2021-04-04", "2021-04-05")),
    list(time = at("Australia/Sydney", "2021-09-27 12:00", "2021-10-04 00:30"),
         period = "week", labels = c("2021-09-27", "2021-10-04")))
  for (case in cases) {
    lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(games_over(case$time), NULL,
                                                               NULL), case$period, NULL)
    label <- paste(case$period, attr(case$time, "tzone"), case$labels[1])
    expect_identical(lay$labels, case$labels, label = label)
    expect_equal(lay$position, if (is.null(case$position)) seq_along(case$labels)
                               else case$position, label = label)
  }
})

test_that("Dates, and POSIXct times in any zone, give the same calendar bins", {
  days <- c("2019-12-30", "2020-02-29", "2020-03-01", "2020-07-01", "2021-12-31",
            "2024-10-01")
  layout_of <- function(time, period) {
    lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(games_over(time), NULL,
                                                               NULL), period, NULL)
    lay[c("labels", "position", "gap")]
  }
  withr::local_timezone("America/New_York")
  for (period in c("day", "week", "month", "quarter", "year")) {
    want <- layout_of(as.Date(days), period)
    expect_identical(want$labels, levels(cut(as.Date(days), period))[
      sort(unique(as.integer(cut(as.Date(days), period))))])
    # Late in the day in a zone ahead of UTC, at midnight in UTC, and in
    # the session's zone for times without one.
    for (time in list(as.POSIXct(paste(days, "23:30"), tz = "Australia/Sydney"),
                      as.POSIXct(days, tz = "UTC"), as.POSIXct(paste(days, "23:59")))) {
      expect_identical(layout_of(time, period), want,
                       label = paste(period, attr(time, "tzone")[1]))
    }
  }
})

test_that("times and periods that could be read two ways are refused", {
  g <- games_over(1:3)
  expect_error(bt_gibbs(transform(g, time = c("2020-01-02", "2020-01-10", "2020-02-01"))),
               "`wins` must have a `time` column .*as text or that of the times")
  expect_error(bt_gibbs(transform(g, time = c(1, NA, 3))),
               "`wins` must have a `time` for every game; row 2 has NA")
  expect_error(bt_gibbs(transform(g, time = as.POSIXct("2020-01-01", tz = "UTC") +
                                     c(1, 2, 3) * 86400), period = 2),
               "`period` must be one of .*seconds or as days")
  expect_error(bt_gibbs(g, period = "month"),
               "`period` must be `NULL` or a positive number with numeric times")
  expect_error(bt_gibbs(g[c("winner", "loser")], period = 2),
               "`period` must be `NULL` without a `time` column")
  expect_error(bt_gibbs(g, dynamics = "gamma", phi_prior = c(1, 0)),
               "`phi_prior` must be two positive")
  expect_error(bt_gibbs(g, dynamics = "walks"),
               "`dynamics` must be \"walk\" or \"gamma\" or \"lognormal\", not \"walks\"")
  expect_error(bt_gibbs(g, dynamics = "walk", phi_prior = c(2, 2)),
               "`phi_prior` must be left out with `dynamics = \"walk\"`; the walk has no persistence")
  # `phi_prior` alone may mean a chain with phi: the default walk has none.
  expect_error(bt_gibbs(g, phi_prior = c(2, 2)),
               "`phi_prior` must be left out with the default `dynamics = \"walk\"`.*give `dynamics = \"gamma\"`")
  expect_error(bt_gibbs(g, dynamics = "walk", sigma_prior = Inf),
               "`sigma_prior` must be a positive finite number, not Inf")
  expect_error(bt_gibbs(g, dynamics = "gamma", sigma_prior = 1),
               "`sigma_prior` must be `NULL` with `dynamics = \"gamma\"`, not 1; the gamma chain")
  expect_error(bt_gibbs(g, dynamics = "lognormal", sigma_prior = 0),
               "`sigma_prior` must be a positive finite number, not 0")
  expect_error(bt_gibbs(g[c("winner", "loser")], sigma_prior = 1),
               "`sigma_prior` must be `NULL` without a `time` column")
  # Left at their defaults they say nothing; given, they would be ignored.
  expect_error(bt_gibbs(g[c("winner", "loser")], dynamics = "lognormal"),
               "`dynamics` must be left out without a `time` column in `wins`, not \"lognormal\"")
  expect_error(bt_gibbs(g[c("winner", "loser")], phi_prior = c(2, 2)),
               "`phi_prior` must be left out without a `time` column")
  expect_error(bt_gibbs(g, keep = "A"), "`keep` must be `NULL` with a `time` column")
  expect_error(bt_gibbs(g, group = c(1, 1, 2), pool = TRUE),
               "`pool` must be `FALSE` with a `time` column, not TRUE; over time each group's item")
  expect_error(bt_gibbs(transform(g, Date = 1)), "`Date` looks like the time of each game")
  expect_error(bt_gibbs(transform(g, count = 0)),
               "`wins` must hold a game of positive count with a `time` column")
})

test_that("Davidson's ties over time fit without an augmentation, with groups too", {
  # The chain's Hamiltonian move scores the games themselves and nu and
  # home move by slice steps; calibration is in test-sbc-time.R.
  set.seed(4)
  g <- data.frame(winner = rep(c("A", "B", "C", "A"), 6), loser = rep(c("B", "C", "A", "C"), 6),
                  tie = rep(c(TRUE, FALSE, FALSE), 8), home = rep(c("A", NA, "C", "A"), 6),
                  time = rep(1:3, each = 8))
  for (group in list(NULL, rep(c("m", "w"), 12))) {
    fit <- quietly(bt_gibbs(g, tie_model = "davidson", group = group, dynamics = "gamma",
                            iter = 200, warmup = 100, chains = 1))
    v <- posterior::variables(fit)
    expect_identical(v[!grepl("^(lambda|pi)\\[", v)], c("nu", "home", "phi"))
    nu <- posterior::extract_variable(fit$draws, "nu")
    expect_gt(stats::sd(nu), 0)
    expect_identical(dim(log_lik(fit)), c(200L, length(fit$data$i)))
    new <- data.frame(item1 = "A", item2 = "B", home = "A", time = 2)
    if (!is.null(group)) new$group <- "m"
    p <- predict(fit, newdata = new)
    expect_equal(sum(p$mean), 1)
    expect_identical(as.character(p$outcome), c("item1", "item2", "tie"))
  }
})

test_that("two items over two periods match quadrature, under each chain", {
  skip_on_cran()
  # Period 1: A wins 4 of 5; period 2: B wins 3 of 4.
  g <- data.frame(winner = c(rep("A", 4), "B", "A", rep("B", 3)),
                  loser = c(rep("B", 4), "A", "B", rep("A", 3)),
                  time = c(rep(1, 5), rep(2, 4)))
  a <- 1.5
  phi_prior <- c(1.5, 4)
  # Under the log-normal chain the log-ratios d = qlogis(p) of the two
  # periods are bivariate normal, each of variance v (twice the chain's
  # stationary variance), correlation rho.
  lognormal <- function(p1, p2, r, v) {
    d1 <- stats::qlogis(p1)
    d2 <- stats::qlogis(p2)
    -log(v) - 0.5 * log1p(-r^2) - (d1^2 - 2 * r * d1 * d2 + d2^2) / (2 * v * (1 - r^2)) -
      log(p1 * (1 - p1)) - log(p2 * (1 - p2))
  }
  axes <- list(p1 = cells(0, 1, 40), p2 = cells(0, 1, 40), rho = cells(0, 0.9, 30))
  # Log prior of the two shares given rho (and the learnt sd sigma).
  cases <- list(
    gamma = list(prior = function(p1, p2, r, s) dynamic_two_by_two_prior(p1, p2, r, a),
                 axes = axes, args = list(dynamics = "gamma")),
    lognormal = list(prior = function(p1, p2, r, s) lognormal(p1, p2, r, 2 * trigamma(a)),
                     axes = axes, args = list(dynamics = "lognormal")),
    lognormal_sigma = list(prior = function(p1, p2, r, s)
      lognormal(p1, p2, r, 2 * s^2) + stats::dnorm(s, 0, 0.5, log = TRUE),
      axes = c(axes, list(sigma = cells(0, 2, 30))),
      args = list(dynamics = "lognormal", sigma_prior = 0.5)))
  share <- function(x, y) x / (x + y)
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(3)
    fit <- suppressWarnings(do.call(bt_gibbs, c(list(g, shape = a, phi_prior = phi_prior,
                                                     iter = 3000, warmup = 300, chains = 2),
                                                case$args)))
    draws <- posterior::as_draws_array(fit)
    got <- list(p1 = share(draws[, , "lambda[A,1]"], draws[, , "lambda[B,1]"]),
                p2 = share(draws[, , "lambda[A,2]"], draws[, , "lambda[B,2]"]),
                rho = draws[, , "phi"] / (1 + draws[, , "phi"]))
    if ("sigma" %in% names(case$axes)) got$sigma <- draws[, , "sigma"]
    log_post <- function(p1, p2, rho, sigma = NULL) {
      out <- numeric(length(p1))
      for (r in unique(rho)) {
        at <- rho == r
        out[at] <- case$prior(p1[at], p2[at], r, sigma[at])
      }
      out + 4 * log(p1) + log(1 - p1) + log(p2) + 3 * log(1 - p2) +
        stats::dbeta(rho, phi_prior[1], phi_prior[2], log = TRUE)
    }
    ref <- grid_posterior(log_post, case$axes)
    for (v in names(got))
      expect_grid_draws(unclass(got[[v]])[, , 1], ref[[v]], paste(name, v))
  }
})

test_that("two items over two periods match quadrature under the walk", {
  skip_on_cran()
  # Period 1: A wins 4 of 5; period 2: B wins 3 of 4.
  g <- data.frame(winner = c(rep("A", 4), "B", "A", rep("B", 3)),
                  loser = c(rep("B", 4), "A", "B", rep("A", 3)),
                  time = c(rep(1, 5), rep(2, 4)))
  a <- 1.5
  # The first shares of two Gamma(a, 1) starts are Beta(a, a); the
  # log-ratio then steps by the difference of two steps, N(0, 2 sigma^2).
  log_post <- function(p1, p2, sigma)
    stats::dbeta(p1, a, a, log = TRUE) +
      stats::dnorm(stats::qlogis(p2), stats::qlogis(p1), sqrt(2) * sigma, log = TRUE) -
      log(p2 * (1 - p2)) + stats::dnorm(sigma, 0, 0.5, log = TRUE) +
      4 * log(p1) + log(1 - p1) + log(p2) + 3 * log(1 - p2)
  ref <- grid_posterior(log_post, list(p1 = cells(0, 1, 40), p2 = cells(0, 1, 40),
                                       sigma = cells(0, 2.5, 40)))
  set.seed(3)
  fit <- quietly(bt_gibbs(g, shape = a, dynamics = "walk", sigma_prior = 0.5, iter = 3000,
                          warmup = 300, chains = 2))
  draws <- posterior::as_draws_array(fit)
  share <- function(x, y) x / (x + y)
  got <- list(p1 = share(draws[, , "lambda[A,1]"], draws[, , "lambda[B,1]"]),
              p2 = share(draws[, , "lambda[A,2]"], draws[, , "lambda[B,2]"]),
              sigma = draws[, , "sigma"])
  for (v in names(got)) expect_grid_draws(unclass(got[[v]])[, , 1], ref[[v]], paste("walk", v))
})

test_that("phi stays within its range under a prior with all its mass near 1", {
  # Beta(50, 0.01) on the correlation puts phi far beyond 1e6, where the
  # chain's numerics would fail.
  g <- data.frame(winner = c("A", "B", "A", "C", "A", "C"),
                  loser = c("B", "C", "C", "A", "B", "B"), time = c(1, 1, 2, 2, 3, 3))
  set.seed(1)
  fit <- quietly(bt_gibbs(g, dynamics = "gamma", phi_prior = c(50, 0.01), iter = 100,
                          warmup = 50, chains = 1))
  phi <- posterior::extract_variable(fit$draws, "phi")
  expect_true(all(phi >= 1e-6 & phi <= 1e6))
  expect_gt(stats::median(phi), 1e3)
})

test_that("k steps of the chain at once are k single steps", {
  x <- matrix(rep(c(0.2, 3), each = 4000), 4000)
  phi <- rep(2, 4000)
  for (dynamics in c("gamma", "lognormal")) {
    set.seed(5)
    one <- x
    for (s in 1:3) one <- Tolvane:::chain_forward(one, 1, phi, 1.5, 2, dynamics)
    three <- Tolvane:::chain_forward(x, 3, phi, 1.5, 2, dynamics)
    for (k in 1:2)
      expect_gt(suppressWarnings(stats::ks.test(one[, k], three[, k]))$p.value, 1e-3,
                label = paste(dynamics, "from", x[1, k]))
  }
  # The log-normal chain's k steps at unit rate: mean digamma(a) + rho^k
  # (log x - digamma(a)), variance trigamma(a) (1 - rho^2k).
  rho3 <- (2 / 3)^3
  for (k in 1:2)
    expect_gt(stats::ks.test(log(three[, k] * 2), "pnorm",
                             digamma(1.5) + rho3 * (log(x[1, k] * 2) - digamma(1.5)),
                             sqrt(trigamma(1.5) * (1 - rho3^2)))$p.value, 1e-3)
})

test_that("the walk's forecasts spread as its steps add up", {
  # k steps at once: log-ratios N(0, k sigma^2), each draw its own sigma.
  x <- matrix(rep(c(0.2, 3), each = 4000), 4000)
  sigma <- rep(c(0.2, 0.6), 2000)
  set.seed(5)
  for (k in c(1, 4)) {
    z <- log(Tolvane:::chain_forward(x, k, NULL, 1.5, 2, "walk", sigma) / x) /
      (sigma * sqrt(k))
    expect_gt(stats::ks.test(as.vector(z), "pnorm")$p.value, 1e-3, label = paste(k, "steps"))
  }
  # A fit's strengths after its last period: the variance of their logs
  # grows by sigma^2 a period.
  g <- data.frame(winner = c("A", "B", "A", "C", "A", "C"),
                  loser = c("B", "C", "C", "A", "B", "B"), time = c(1, 1, 2, 2, 3, 3))
  set.seed(1)
  fit <- quietly(bt_gibbs(g, dynamics = "walk", iter = 1000, warmup = 200, chains = 1))
  d <- Tolvane:::fit_draws(fit, arg = "object", what = "forecasts", partial = TRUE)
  X <- log(Tolvane:::dynamic_strength_draws(fit, d, rep(1L, 3), c(3, 4, 23)))
  expect_equal(stats::var(X[, 2] - X[, 1]), mean(d$sigma^2), tolerance = 0.15)
  expect_equal(stats::var(X[, 3] - X[, 1]), 20 * mean(d$sigma^2), tolerance = 0.15)
  # Unlike the stationary chains', its shares far ahead keep the data's
  # order: A, the strongest at 3, stays ahead.
  co <- coef(fit, time = c(3, 50))
  expect_identical(names(which.max(co[, 2])), names(which.max(co[, 1])))
})

test_that("the log-normal chain's innovations are standard normal and give back its trajectories", {
  # A, B over periods 1, 2 and 4 (a gap of two steps), C joining in 2.
  g <- data.frame(winner = c("A", "B", "C", "A", "C"), loser = c("B", "C", "A", "C", "B"),
                  time = c(1, 2, 2, 4, 4))
  lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(g, NULL, NULL), 1, NULL)
  expect_true(any(lay$gap == 2))
  ch <- Tolvane:::dynamic_chain("lognormal", 1.5)
  by_step <- split(seq_along(lay$from), lay$step)
  phi <- 3
  pg <- 1 / expm1(lay$gap * log1p(1 / phi))
  set.seed(7)
  X <- replicate(2000, log(Tolvane:::simulate_dynamic_prior(lay, 1.5, phi, "lognormal")))
  eps <- apply(X, 2, ch$innovations, lay$from, lay$first, pg)
  expect_equal(apply(eps, 2, ch$trajectories, lay$from, lay$first, by_step, pg), X)
  expect_gt(stats::ks.test(as.vector(eps), "pnorm")$p.value, 1e-3)
  # Independent of one another: no correlation along a chain.
  expect_lt(max(abs(stats::cor(t(eps))[upper.tri(diag(nrow(eps)))])), 0.1)
})

test_that("each chain's derivatives in the log-strengths match finite differences", {
  # f: the log density of a step from exp(x[1]) to exp(x[2]), and of a
  # start at exp(x[1]); derivatives in x.
  grad_hess <- function(f, x, h = 1e-4) {
    n <- length(x)
    e <- diag(h, n)
    g <- vapply(1:n, function(i) (f(x + e[, i]) - f(x - e[, i])) / (2 * h), 0)
    H <- outer(1:n, 1:n, Vectorize(function(i, j)
      (f(x + e[, i] + e[, j]) - f(x + e[, i] - e[, j]) - f(x - e[, i] + e[, j]) +
         f(x - e[, i] - e[, j])) / (4 * h * h)))
    list(g = g, H = H)
  }
  for (dynamics in c("gamma", "lognormal", "walk"))
    for (case in list(c(-0.4, 0.3, 3.5), c(1.2, 0.9, 40))) {
    ch <- Tolvane:::dynamic_chain(dynamics, 1.7, if (dynamics == "walk") 0.6)
    x <- case[1:2]
    pg <- case[3]
    num <- grad_hess(function(x) ch$log_step(exp(x[2]), exp(x[1]), pg), x)
    d <- ch$step_derivatives(x[1], x[2], exp(x[1]), exp(x[2]), pg, hessian = TRUE)
    label <- paste(dynamics, toString(case))
    expect_equal(c(d$gx, d$gy), num$g, tolerance = 1e-5, label = label)
    expect_equal(-c(d$dx, d$o, d$o, d$dy), as.vector(num$H), tolerance = 1e-4, label = label)
    fast <- ch$step_derivatives(x[1], x[2], exp(x[1]), exp(x[2]), pg, hessian = FALSE)
    expect_equal(c(fast$gx, fast$gy), num$g, tolerance = 1e-4, label = label)
    num <- grad_hess(function(x) ch$log_start(exp(x)), x[1])
    d <- ch$start_derivatives(x[1], exp(x[1]))
    expect_equal(c(d$g, -d$d), c(num$g, num$H), tolerance = 1e-5, label = label)
  }
})

test_that("new times find their periods, or steps before and after them", {
  fit_grid <- function(time, period) {
    cmp <- Tolvane:::read_comparisons(games_over(time), NULL, NULL)
    Tolvane:::dynamic_layout(cmp, period, NULL)
  }
  cases <- list(
    # Distinct times: each distinct new time beyond the range one more step;
    # between two, the earlier.
    list(dyn = fit_grid(c(2009, 2010, 2012), NULL), time = c(2010, 2014, 2013, 2005, 2011, 2011.9),
         pos = c(2, 5, 4, 0, 2, 2)),
    # On a grid, an empty bin keeps its place between the periods.
    list(dyn = fit_grid(c(1, 2, 7.2), 2), time = c(1.5, 7.9, 12, -1, 4), pos = c(1, 4, 6, 0, 2)),
    list(dyn = fit_grid(as.Date(c("2021-01-03", "2021-03-20")), "month"),
         time = as.Date(c("2021-03-01", "2021-07-31", "2020-11-30")), pos = c(3, 7, -1)),
    # Days in New York across the spring change: an instant falls on its
    # date there, in whatever zone it is given.
    list(dyn = fit_grid(as.POSIXct(c("2021-03-13 12:00", "2021-03-15 00:30"),
                                   tz = "America/New_York"), "day"),
         time = c(as.POSIXct(c("2021-03-15 00:30", "2021-03-16 23:30", "2021-03-12 23:59"),
                             tz = "America/New_York"),
                  as.POSIXct("2021-03-15 04:30", tz = "UTC")),
         pos = c(3, 4, 0, 3)),
    list(dyn = fit_grid(as.POSIXct(c("2021-11-01 12:00", "2021-11-07 23:30"),
                                   tz = "America/New_York"), "week"),
         time = as.POSIXct(c("2021-11-07 23:30", "2021-11-08 00:30"), tz = "America/New_York"),
         pos = c(1, 2)),
    list(dyn = fit_grid(factor(c("early", "late"), levels = c("early", "mid", "late", "later"),
                               ordered = TRUE), NULL),
         time = c("late", "later", "early", "mid"), pos = c(2, 3, 1, 1)))
  for (case in cases)
    expect_equal(Tolvane:::time_positions(case$time, case$dyn, "newdata", NULL),
                 case$pos)
  expect_error(Tolvane:::time_positions(as.Date("2021-01-01"), cases[[1]]$dyn, "newdata",
                                        NULL),
               "`newdata` must have a `time` column of numbers, as the fit's times")
})

test_that("predict() and coef() at a time after a change of daylight saving use its day", {
  tt <- as.POSIXct(c("2021-03-13 12:00", "2021-03-15 00:30", "2021-03-16 12:00"),
                   tz = "America/New_York")
  set.seed(4)
  fit <- quietly(bt_gibbs(data.frame(winner = c("a", "b", "a"), loser = c("b", "a", "b"),
                                     time = tt), period = "day", iter = 20, warmup = 10,
                          chains = 1))
  expect_identical(colnames(coef(fit)), c("2021-03-13", "2021-03-15", "2021-03-16"))
  expect_equal(as.vector(coef(fit, time = tt[2])), as.vector(coef(fit)[, "2021-03-15"]))
  m <- unclass(posterior::as_draws_matrix(fit))
  p <- predict(fit, data.frame(item1 = "a", item2 = "b", time = tt[2]))
  a <- m[, "lambda[a,2021-03-15]"]
  b <- m[, "lambda[b,2021-03-15]"]
  expect_equal(p$mean[p$outcome == "item1"], mean(a / (a + b)))
  # The day between holds no game: the chain is bridged there, a step
  # from each neighbour.
  set.seed(5)
  p <- predict(fit, data.frame(item1 = "a", item2 = "b", time = tt[1] + 86400))
  expect_equal(sum(p$mean), 1)
  expect_equal(sum(coef(fit, time = tt[1] + 86400)), 1)
})

test_that("long gaps between an item's periods fit, under each chain", {
  for (case in long_gaps) for (dynamics in c("gamma", "lognormal")) {
    g <- games_over(case$time, c("a", "b"), c("b", "a"))
    set.seed(6)
    fit <- quietly(bt_gibbs(g, period = case$period, dynamics = dynamics, iter = 20,
                            warmup = 10, chains = 1))
    expect_gt(max(diff(fit$data$dynamic$position)), 290)
    expect_true(all(is.finite(posterior::as_draws_matrix(fit))),
                label = paste(dynamics, class(case$time)[1], case$time[3]))
  }
})

test_that("far ahead, each chain forecasts strengths from its own marginal", {
  g <- data.frame(winner = c("A", "B", "A", "C", "A", "C"),
                  loser = c("B", "C", "C", "A", "B", "B"), time = c(1, 1, 2, 2, 3, 3))
  marginal <- list(gamma = function(x) stats::pgamma(x, 1.5, 2),
                   lognormal = function(x) stats::pnorm(log(x), digamma(1.5) - log(2),
                                                        sqrt(trigamma(1.5))))
  for (dynamics in names(marginal)) {
    set.seed(1)
    fit <- quietly(bt_gibbs(g, shape = 1.5, rate = 2, dynamics = dynamics,
                            iter = 400, warmup = 50, chains = 1))
    expect_output(print(fit), if (dynamics == "gamma") "prior Gamma\\(1.5, 2\\) in every"
                              else "prior log-normal with the log-moments of Gamma\\(1.5, 2\\)")
    d <- Tolvane:::fit_draws(fit, arg = "object", what = "forecasts", partial = TRUE)
    # Each item at four times far enough that even phi = 1e6 forgets the
    # data: fresh draws of the chain's marginal.
    x <- as.vector(Tolvane:::dynamic_strength_draws(fit, d, rep(1:3, 4),
                                                   rep(1e8 * 1:4, each = 3)))
    # Items new to the fit (4 to 7) start from the marginal at any time,
    # and keep it along their chain (4 again, three steps on).
    new <- as.vector(Tolvane:::dynamic_strength_draws(fit, d, c(4:7, 4), c(2, 2, 0, 9, 5)))
    for (name in names(marginal)) for (v in list(x, new))
      expect(xor(stats::ks.test(v, marginal[[name]])$p.value > 1e-3, name != dynamics),
             sprintf("%s chain's draws against the %s marginal", dynamics, name))
  }
  # With its sd learnt, each draw forecasts from its own sigma.
  set.seed(1)
  fit <- quietly(bt_gibbs(g, shape = 1.5, rate = 2, dynamics = "lognormal", sigma_prior = 1,
                          iter = 400, warmup = 50, chains = 1))
  expect_output(print(fit), "log-mean of Gamma\\(1.5, 2\\) and sd sigma ~ half-normal\\(1\\)")
  d <- Tolvane:::fit_draws(fit, arg = "object", what = "forecasts", partial = TRUE)
  x <- Tolvane:::dynamic_strength_draws(fit, d, rep(1:3, 4), rep(1e8 * 1:4, each = 3))
  z <- (log(x) - digamma(1.5) + log(2)) / d$sigma
  expect_gt(stats::ks.test(as.vector(z), "pnorm")$p.value, 1e-3)
})

test_that("between two periods each chain is bridged with its exact conditional law", {
  # Strengths x and y at the fit's rate, k steps before and m after:
  # draws against the density f_k(z | x) f_m(y | z), normalised.
  cases <- list(
    list(dynamics = "gamma", shape = 1.5, phi = 3, x = 0.4, y = 2.5, k = 1, m = 2),
    list(dynamics = "gamma", shape = 0.7, phi = 40, x = 3, y = 0.2, k = 3, m = 1),
    list(dynamics = "gamma", shape = 2, phi = 0.5, x = 1, y = 1, k = 2, m = 2),
    list(dynamics = "lognormal", shape = 1.5, phi = 3, x = 0.4, y = 2.5, k = 1, m = 2),
    list(dynamics = "lognormal", shape = 1.5, phi = 40, x = 3, y = 0.2, k = 3, m = 1,
         sigma = 0.5),
    list(dynamics = "walk", shape = 1.5, x = 0.4, y = 2.5, k = 1, m = 3, sigma = 0.7))
  rate <- 2
  for (case in cases) {
    ch <- Tolvane:::dynamic_chain(case$dynamics, case$shape, case$sigma)
    # The walk's transitions see their steps, the other chains' phi_k.
    pk <- function(k) Tolvane:::chain_steps(k, case$phi, case$dynamics)
    dens <- function(z) exp(ch$log_step(z, rate * case$x, pk(case$k)) +
                              ch$log_step(rate * case$y, z, pk(case$m)))
    total <- stats::integrate(dens, 0, Inf)$value
    cdf <- function(q) vapply(q, function(v) stats::integrate(dens, 0, v)$value / total, 0)
    n <- 1000
    set.seed(3)
    z <- rate * Tolvane:::chain_bridge(matrix(case$x, n), matrix(case$y, n),
                                       rep(case$k, n), rep(case$m, n), case$phi,
                                       case$shape, rate, case$dynamics, case$sigma)
    expect_gt(stats::ks.test(z, cdf)$p.value, 1e-3, label = paste(case$dynamics, case$phi))
    # The gamma chain's fallback for ends it hardly links: the same law.
    if (case$dynamics == "gamma") {
      z <- replicate(200, Tolvane:::bridge_by_grid(function(u) u + log(dens(exp(u))),
                                                   log(rate * c(case$x, case$y))))
      expect_gt(stats::ks.test(z, cdf)$p.value, 1e-3, label = paste("grid", case$phi))
    }
  }
})

test_that("a dynamic fit predicts, scores, ranks and plots by period", {
  g <- data.frame(winner = c("A", "B", "A", "C", "A", "C", "B"),
                  loser = c("B", "C", "C", "A", "B", "B", "C"),
                  tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
                  time = c(1, 1, 1, 2, 2, 3, 3))
  set.seed(1)
  fit <- quietly(bt_gibbs(g, dynamics = "gamma", iter = 200, warmup = 50, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  # In a period, that period's strengths.
  p <- predict(fit, data.frame(item1 = "A", item2 = "C", time = 2))
  a <- m[, "lambda[A,2]"]
  cc <- m[, "lambda[C,2]"]
  th <- m[, "theta"]
  expect_equal(p$mean[p$outcome == "item1"], mean(a / (a + th * cc)))
  expect_identical(p$time, c(2, 2, 2))
  # Between two distinct times, the earlier period's strengths.
  expect_equal(predict(fit, data.frame(item1 = "A", item2 = "C", time = 2.5))$mean, p$mean)
  expect_equal(coef(fit, time = 2.5)[, 1], coef(fit)[, "2"])
  # A plays last in period 2: at 3 its chain runs on, and beyond the last
  # period both do; the forecasts are proper probabilities.
  p <- predict(fit, data.frame(item1 = c("A", "A", "B"), item2 = "C", time = c(3, 5, 0)))
  expect_equal(as.vector(tapply(p$mean, rep(1:3, each = 3), sum)), c(1, 1, 1))
  expect_true(all(p$lower >= 0 & p$upper <= 1))
  expect_error(predict(fit, data.frame(item1 = "A", item2 = "C")),
               "`newdata` must have a `time` column for a fit whose strengths change over time")
  # coef() at a period is that period's column; far beyond the last the
  # chains forget the data and the shares are the prior's, equal.
  co <- coef(fit, time = c(3, 1000))
  expect_equal(unname(co[, 1]), unname(coef(fit)[, "3"]))
  expect_identical(colnames(co), c("3", "1000"))
  expect_equal(sum(co[, 2]), 1)
  expect_equal(unname(co[, 2]), rep(1 / 3, 3), tolerance = 0.1)
  expect_equal(coef(fit, time = "2"), coef(fit, time = 2))
  # log_lik(): a column per record, a pair's games in one period.
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(400L, length(fit$data$i)))
  lam <- unname(m[1, paste0("lambda[", fit$names, "]")])
  expect_equal(ll[1, ], Tolvane:::record_loglik(fit$data, lam, m[1, "theta"]))
  # ranks(): within each period, a ranking of its items.
  r <- ranks(fit)
  expect_identical(levels(r$period), c("1", "2", "3"))
  n_p <- as.vector(table(r$period))
  expect_equal(as.vector(tapply(r$mean, r$period, sum)), n_p * (n_p + 1) / 2)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit, items = c("C", "A")), fit)
  expect_error(plot(fit, items = "D"), "`items` must name items of the fit; \"D\" is not one")
})

test_that("the walk fits pairs with ties, home advantage and groups", {
  g <- data.frame(winner = c("A", "B", "X", "A", "B", "X", "A", "X", "W", "X"),
                  loser = c("B", "X", "A", "X", "A", "B", "B", "W", "X", "W"),
                  tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE),
                  home = c("A", NA, "A", "X", "B", NA, "A", "W", "X", NA),
                  time = c(1, 1, 1, 2, 2, 3, 3, 1, 3, 3))
  grp <- rep(c("men", "women"), c(7, 3))
  for (tie_model in c("rao-kupper", "davidson")) {
    set.seed(2)
    fit <- quietly(bt_gibbs(g, group = grp, dynamics = "walk", tie_model = tie_model,
                            sigma_prior = 1, iter = 100, warmup = 50, chains = 1))
    m <- unclass(posterior::as_draws_matrix(fit))
    expect_identical(utils::tail(colnames(m), 3),
                     c(if (tie_model == "davidson") "nu" else "theta", "home", "sigma"))
    expect_true(all(is.finite(m)) && all(m > 0))
    expect_equal(sum(coef(fit, time = 9, group = "women")), 1)
  }
  expect_output(print(fit), paste("then a random walk on the log-strengths of step sd sigma",
                                  "a period, sigma ~ half-normal\\(1\\).*Games per item and",
                                  "period: median 1.*\\(`sigma`\\)"))
})

test_that("the Hamiltonian move's metric keeps its energies exact when pivots are raised", {
  # A and B over T periods; a Hessian whose first pivot is raised leaves
  # off-diagonals that blow up the chain's solves, so that p' M^-1 p of
  # p = L 1 is not n. The metric then falls back to the diagonal.
  for (T in c(20, 200)) {  # short and long chains
    g <- data.frame(winner = rep(c("A", "B"), T / 2), loser = rep(c("B", "A"), T / 2),
                    time = seq_len(T))
    lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(g, NULL, NULL), 1, NULL)
    env <- environment(Tolvane:::trajectory_move(lay, Tolvane:::dynamic_chain("gamma", 1),
                                                 1, 10)$collapsed)
    n <- lay$n_strengths
    d <- rep(1, n)
    d[lay$first] <- 1e-7
    o <- numeric(n)
    o[lay$from] <- 50
    energy <- function(f) {
      w <- env$times_l(f, rep(1, n))
      sum(w * env$solve_chol(f, w))
    }
    expect_false(isTRUE(all.equal(energy(env$factor(d, o)), n)))
    expect_equal(energy(env$sound_factor(d, o)), n, tolerance = 1e-8)
    # A well-conditioned Hessian keeps its tridiagonal factor.
    o[lay$from] <- -0.4
    expect_identical(env$sound_factor(rep(1, n), o), env$factor(rep(1, n), o))
  }
})

test_that("groups over time give each group's item a chain of its own", {
  # Men play A, B and X in periods 1-3; women play X and W in periods 1
  # and 3 only, so that their strengths of period 2 follow the chains
  # alone. A, B are men's only, W women's only.
  g <- data.frame(winner = c("A", "B", "X", "A", "B", "X", "A", "X", "W", "X"),
                  loser = c("B", "X", "A", "X", "A", "B", "B", "W", "X", "W"),
                  tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE),
                  time = c(1, 1, 1, 2, 2, 3, 3, 1, 3, 3))
  grp <- rep(c("men", "women"), c(7, 3))
  lay <- Tolvane:::dynamic_layout(Tolvane:::read_comparisons(g, NULL, NULL,
                                                             Tolvane:::bt_groups(grp, g, NULL)),
                                  NULL, NULL, c("men", "women"))
  expect_identical(lay$names, c(paste0("men,", rep(c("A", "B", "X"), each = 3), ",", 1:3),
                                paste0("women,", rep(c("W", "X"), each = 3), ",", 1:3)))
  # Five chains (men's and women's X apart), none across groups; the
  # cells are group and period.
  expect_identical(sum(lay$first), 5L)
  expect_identical(lay$item[lay$from], lay$item[lay$from + 1L])
  expect_identical(lay$cell, rep(c(1:3, 1:3, 1:3, 4:6, 4:6), 1))
  # The women's game X-W of period 1 compares their own strengths.
  cmp <- lay$comparisons
  expect_true(any(cmp$i == match("women,X,1", lay$names) & cmp$j == match("women,W,1", lay$names) |
                  cmp$j == match("women,X,1", lay$names) & cmp$i == match("women,W,1", lay$names)))

  set.seed(2)
  fit <- quietly(bt_gibbs(g, group = grp, dynamics = "gamma", iter = 200, warmup = 50,
                          chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  expect_identical(colnames(m), c(paste0("lambda[", lay$names, "]"), "theta", "phi"))
  # Shares sum to 1 within each group and period.
  pi <- as.matrix(fit)
  pi <- pi[, startsWith(colnames(pi), "pi["), drop = FALSE]
  cell <- sub("^pi\\[([^,]*),[^,]*,([^,]*)\\]$", "\\1 \\2", colnames(pi))
  for (c in unique(cell)) expect_equal(unname(rowSums(pi[, cell == c])), rep(1, 400))
  co <- coef(fit)
  expect_identical(dim(co), c(2L, 4L, 3L))
  expect_true(all(is.na(co["women", c("A", "B"), ])))
  expect_equal(unname(apply(co, c(1, 3), sum, na.rm = TRUE)), matrix(1, 2, 3))
  women <- coef(fit, group = "women")
  expect_identical(dimnames(women), list(c("W", "X"), c("1", "2", "3")))
  expect_equal(women, co["women", c("W", "X"), ], ignore_attr = TRUE)
  # Beyond the last period each group's chains run on, among its items.
  ahead <- coef(fit, time = 9, group = "men")
  expect_identical(rownames(ahead), c("A", "B", "X"))
  expect_equal(sum(ahead), 1)
  # ranks(): each group and period ranks its own items.
  r <- ranks(fit, time = 3)
  expect_identical(as.character(r$group), c("men", "men", "men", "women", "women"))
  expect_equal(as.vector(tapply(r$mean, r$group, sum)), c(6, 3))
  # predict(): a game in a group under that group's strengths then; with
  # no group, in every group; an item without games in a group, from
  # the chain's prior.
  p <- predict(fit, data.frame(item1 = "X", item2 = "W", time = 3, group = "women"))
  x <- m[, "lambda[women,X,3]"]
  w <- m[, "lambda[women,W,3]"]
  expect_equal(p$mean[p$outcome == "item1"], mean(x / (x + m[, "theta"] * w)))
  both <- predict(fit, data.frame(item1 = "X", item2 = "A", time = 2))
  expect_identical(unique(both$group), c("men", "women"))
  expect_equal(as.vector(tapply(both$mean, both$group, sum)), c(1, 1))
  expect_error(predict(fit, data.frame(item1 = "X", item2 = "A", time = 2), group = "kids"),
               "`group` must name groups of the fit; \"kids\" is not one")
  ll <- log_lik(fit)
  lam <- unname(m[1, paste0("lambda[", fit$names, "]")])
  expect_equal(ll[1, ], Tolvane:::record_loglik(fit$data, lam, m[1, "theta"]))
  expect_error(coef(fit, group = "kids"), "`group` must name groups of the fit")
  expect_error(coef(quietly(bt_gibbs(g, iter = 20, warmup = 10, chains = 1)), group = "men"),
               "`group` must be `NULL` for a fit without `group`")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, items = "X", scale = "log"), fit)
})
