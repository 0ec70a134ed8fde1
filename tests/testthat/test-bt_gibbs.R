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

test_that("without drawn games the model of ties makes no difference", {
  # Davidson's model has no tie parameter then: the same sampler runs.
  draws <- lapply(c("rao-kupper", "davidson"), function(tm) {
    set.seed(4)
    quietly(bt_gibbs(tennis, iter = 30, warmup = 10, chains = 1, tie_model = tm))$draws
  })
  expect_identical(draws[[2]], draws[[1]])
})

test_that("items with no comparisons keep their prior", {
  wins <- wins_matrix(c("a", "b", "c"), c("a>b" = 3, "b>a" = 2))
  set.seed(8)
  expect_warning(fit <- bt_gibbs(wins, iter = 4000, warmup = 100, chains = 1,
                                 shape = 3, rate = 2, rescale = FALSE),
                 class = "tolvane_warning_components")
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
  expect_arg_error(bt_gibbs(ok, hmc = NA), "hmc",
                   "^`hmc` must be `NULL`, `TRUE` or `FALSE`, not NA\\.$")
  expect_arg_error(bt_gibbs(ok, imh = "yes"), "imh")
  expect_arg_error(bt_gibbs(ok, tie_model = "x"), "tie_model",
                   "^`tie_model` must be \"rao-kupper\" or \"davidson\", not \"x\"\\.$")
  expect_arg_error(bt_gibbs(ok, tie_model = c("davidson", "rao-kupper")), "tie_model")
  expect_arg_error(bt_gibbs(ok, nu_prior = c(1, -1)), "nu_prior", "not c\\(1, -1\\)\\.$")
  expect_arg_error(bt_gibbs(ok, nu_prior = "a"), "nu_prior")
  drawn <- data.frame(winner = c("a", "b"), loser = c("b", "a"), tie = c(TRUE, FALSE))
  expect_arg_error(bt_gibbs(drawn, tie_model = "davidson", hmc = FALSE, imh = FALSE),
                   "imh", "whole sampler")
})

test_that("ties and home advantage follow the exact posterior (quadrature)", {
  # Between two players the likelihood sees only p = lambda_A / (lambda_A +
  # lambda_B), whose prior is Beta(shape, shape); theta - 1 and home have
  # their gamma priors. The exact posterior of (p, theta, home) is computed
  # on a grid.
  cases <- list(
    ties = list(
      games = game_rows(c("A", "B", "A"), c("B", "A", "B"), c(5, 2, 4),
                    tie = c(FALSE, FALSE, TRUE)),
      args = list(shape = 1.5, theta_prior = c(1, 1)),
      axes = list(p = cells(0, 1, 300), theta = cells(1, 11, 400))),
    home = list(
      games = game_rows(c("A", "B", "B", "A", "A", "B"), c("B", "A", "A", "B", "B", "A"),
                    c(6, 2, 5, 3, 2, 2), home = c("A", "A", "B", "B", NA, NA)),
      args = list(shape = 1, home_prior = c(2, 2)),
      axes = list(p = cells(0, 1, 300), home = cells(0, 10, 400))),
    both = list(
      games = game_rows(c("A", "A", "B", "B", "A", "B"), c("B", "B", "A", "A", "B", "A"),
                    c(4, 2, 3, 1, 1, 2), tie = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                    home = c("A", "A", "B", "B", "B", NA)),
      args = list(shape = 2, theta_prior = c(2, 1), home_prior = c(3, 2)),
      axes = list(p = cells(0, 1, 80), theta = cells(1, 7, 120),
                  home = cells(0, 7, 120)))
  )
  priors <- function(args, theta, home) {
    lp <- 0
    if (!missing(theta)) lp <- lp + stats::dgamma(theta - 1, args$theta_prior[1],
                                                  args$theta_prior[2], log = TRUE)
    if (!missing(home)) lp <- lp + stats::dgamma(home, args$home_prior[1],
                                                 args$home_prior[2], log = TRUE)
    lp
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    log_post <- function(p, ...) {
      stats::dbeta(p, case$args$shape, case$args$shape, log = TRUE) +
        priors(case$args, ...) + two_player_loglik(case$games, p, ...)
    }
    exact <- grid_posterior(log_post, case$axes)
    set.seed(11)
    fit <- do.call(bt_gibbs, c(list(case$games, iter = 4000, warmup = 200,
                                    chains = 2), case$args))
    d <- posterior::as_draws_array(fit)
    draws <- list(p = d[, , "lambda[A]", drop = TRUE] /
                    (d[, , "lambda[A]", drop = TRUE] + d[, , "lambda[B]", drop = TRUE]))
    for (v in setdiff(names(case$axes), "p")) draws[[v]] <- d[, , v, drop = TRUE]
    expect_identical(posterior::variables(d),
                     c("lambda[A]", "lambda[B]", setdiff(names(case$axes), "p")))
    for (v in names(case$axes))
      expect_grid_draws(draws[[v]], exact[[v]], paste(name, v))
  }
})

test_that("Davidson's ties follow the exact posterior (quadrature), with each move", {
  # The exact posterior of (r, w, eta) = (log(lambda_A / lambda_B), log(nu),
  # log(home)) on a grid: p = plogis(r) has the Beta(shape, shape) prior,
  # nu and home their gamma priors, each with its Jacobian on the log scale.
  cases <- list(
    ties = list(
      games = game_rows(c("A", "B", "A"), c("B", "A", "B"), c(6, 2, 5),
                    tie = c(FALSE, FALSE, TRUE)),
      args = list(shape = 1.5, nu_prior = c(2, 1)),
      axes = list(r = cells(-5, 6, 300), w = cells(-4, 3.5, 300))),
    both = list(
      games = game_rows(c("A", "A", "B", "B", "A", "B"), c("B", "B", "A", "A", "B", "A"),
                    c(4, 2, 3, 1, 1, 2), tie = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                    home = c("A", "A", "B", "B", "B", NA)),
      args = list(shape = 2, nu_prior = c(1, 1), home_prior = c(3, 2)),
      axes = list(r = cells(-5, 5, 90), w = cells(-6, 2.5, 90),
                  eta = cells(-3.5, 2.5, 90)))
  )
  moves <- list(auto = list(), hmc = list(hmc = TRUE, imh = FALSE))
  for (name in names(cases)) {
    case <- cases[[name]]
    exact <- grid_posterior(function(r, w, eta = 0) {
      p <- stats::plogis(r)
      lp <- stats::dbeta(p, case$args$shape, case$args$shape, log = TRUE) +
        log(p * (1 - p)) +
        stats::dgamma(exp(w), case$args$nu_prior[1], case$args$nu_prior[2],
                      log = TRUE) + w +
        two_player_loglik(case$games, p, home = exp(eta), nu = exp(w))
      if (!is.null(case$args$home_prior))
        lp <- lp + stats::dgamma(exp(eta), case$args$home_prior[1],
                                 case$args$home_prior[2], log = TRUE) + eta
      lp
    }, case$axes)
    for (m in names(moves)) {
      set.seed(21)
      fit <- do.call(bt_gibbs, c(list(case$games, iter = 3000, warmup = 300,
                                      chains = 2, tie_model = "davidson"),
                                 case$args, moves[[m]]))
      d <- posterior::as_draws_array(fit)
      expect_identical(posterior::variables(d),
                       c("lambda[A]", "lambda[B]", "nu",
                         if (!is.null(case$args$home_prior)) "home"))
      draws <- list(r = log(d[, , "lambda[A]", drop = TRUE] /
                              d[, , "lambda[B]", drop = TRUE]),
                    w = log(d[, , "nu", drop = TRUE]))
      if (!is.null(case$args$home_prior)) draws$eta <- log(d[, , "home", drop = TRUE])
      # The Hamiltonian move's draws can be antithetic, and posterior caps
      # their ESS (so the Monte Carlo errors used are the larger).
      for (v in names(case$axes))
        withCallingHandlers(
          expect_grid_draws(draws[[v]], exact[[v]], paste(name, m, v)),
          warning = function(w) if (grepl("ESS has been capped", conditionMessage(w)))
            invokeRestart("muffleWarning"))
    }
  }
})

test_that("ties without augmentation fit under priors with parameters of their own", {
  # Davidson's and Davidson-Luce's samplers are moves alone; under the
  # covariates' or the pooled prior those parameters move too, and the
  # strengths keep moving with them (an independence move centred at one
  # mode would all but stop). Their calibration is in test-sbc*.R.
  set.seed(3)
  items <- letters[1:5]
  pair <- utils::combn(5, 2)
  games <- data.frame(winner = items[rep(pair[1, ], 4)], loser = items[rep(pair[2, ], 4)],
                      tie = rep(c(TRUE, FALSE, FALSE, FALSE), each = 10))
  idata <- data.frame(x = c(-1, -0.5, 0, 0.5, 1), row.names = items)
  tied <- rep(list(list("a", c("b", "c"), "d"), list("b", "a", "d", "c"),
                   list(c("a", "d"), "c", "b")), 4)
  cases <- list(
    list(quote(bt_gibbs(games, tie_model = "davidson", item_data = idata, covariates = ~ x,
                        iter = 200, warmup = 100, chains = 1)),
         c("nu", "beta[(Intercept)]", "beta[x]", "shape")),
    list(quote(bt_gibbs(games, tie_model = "davidson", group = rep(1:2, 20), pool = TRUE,
                        iter = 200, warmup = 100, chains = 1)), c("nu", "kappa", "shape")),
    list(quote(pl_gibbs(tied, tie_model = "davidson-luce", item_data = idata[1:4, , drop = FALSE],
                        covariates = ~ x, iter = 200, warmup = 100, chains = 1)),
         c("delta[2]", "beta[(Intercept)]", "beta[x]", "shape")),
    list(quote(pl_gibbs(tied, tie_model = "davidson-luce", group = rep(1:2, 6), pool = TRUE,
                        iter = 200, warmup = 100, chains = 1)), c("delta[2]", "kappa", "shape")))
  for (case in cases) {
    fit <- suppressWarnings(eval(case[[1]]))
    d <- posterior::as_draws_matrix(fit)
    v <- posterior::variables(d)
    expect_identical(v[!startsWith(v, "lambda[")], case[[2]])
    lambda <- d[, startsWith(v, "lambda["), drop = FALSE]
    moved <- rowSums(abs(diff(unclass(lambda)))) > 0
    expect_gt(mean(moved), 0.8, label = deparse(case[[1]][[1]]))
  }
})

test_that("games between items that share a strength inform theta", {
  # With one strength for A and B, a win has probability 1 / (1 + theta)
  # and a tie (theta - 1) / (theta + 1).
  games <- data.frame(winner = c("A", "B", "A"), loser = c("B", "A", "B"),
                      count = c(4, 3, 5), tie = c(FALSE, FALSE, TRUE))
  log_post <- function(theta) {
    stats::dgamma(theta - 1, 1, 1, log = TRUE) - 7 * log(1 + theta) +
      5 * log((theta - 1) / (theta + 1))
  }
  exact <- grid_posterior(log_post, list(theta = cells(1, 15, 2000)))
  set.seed(12)
  fit <- bt_gibbs(games, strengths = c("s", "s"), iter = 4000, warmup = 200,
                  chains = 2)
  d <- posterior::as_draws_array(fit)
  expect_identical(posterior::variables(d), c("lambda[s]", "theta"))
  expect_grid_draws(d[, , "theta", drop = TRUE], exact$theta, "shared theta")
})

test_that("a simulated league with ties and home advantage is recovered", {
  skip_on_cran()
  set.seed(20)
  lambda <- stats::setNames(exp(stats::rnorm(40, 0, 0.8)), sprintf("t%02d", 1:40))
  games <- simulate_games(lambda, 20000, theta = 1.5, home = 1.8, p_home = 0.8)
  fit <- bt_gibbs(games, iter = 1000, warmup = 300, chains = 2)
  s <- summary(fit)
  for (v in c("theta", "home")) {
    row <- s[s$variable == v, ]
    truth <- c(theta = 1.5, home = 1.8)[[v]]
    expect_true(row$q5 < truth && truth < row$q95,
                label = sprintf("%s: 90%% interval (%.3f, %.3f) around %.1f",
                                v, row$q5, row$q95, truth))
  }
  log_lambda <- colMeans(log(posterior::as_draws_matrix(fit)[, 1:40]))
  expect_gt(stats::cor(log_lambda, log(lambda)), 0.98)
  expect_lt(max(s$rhat), 1.05)
})

test_that("the kernel and the pair list give the same draws", {
  # Same variates in the same order; only the summation order of the
  # latent gammas per strength may differ.
  wins <- simulate_bt(c(a = 3, b = 1, c = 2, d = 0.5), 6)
  settings <- list(shape = 1, rate = 1, rescale = TRUE)
  for (strengths in list(NULL, c("x", "y", "x", "z"))) {
    cmp <- read_comparisons(wins, NULL, NULL)
    run <- function(kernel) {
      s <- bt_sampler(bt_data(cmp, strengths, NULL, kernel = kernel), settings)
      set.seed(7)
      state <- s$init()
      t(replicate(30, (state <<- s$sweep(state))$lambda))
    }
    expect_equal(run(FALSE), run(TRUE), tolerance = 1e-12)
  }
})

test_that("a sparse tournament keeps memory in proportion to its games", {
  # 20 000 players: an n x n matrix would need 3.2 GB.
  set.seed(21)
  n <- 20000
  w <- sample.int(n, 40000, replace = TRUE)
  l <- (w + sample.int(n - 1, 40000, replace = TRUE) - 1) %% n + 1
  fit <- unlinked(bt_gibbs(data.frame(winner = w, loser = l), iter = 2,
                           warmup = 1, chains = 1))
  expect_identical(fit$n_data, 40000)
  expect_lt(as.numeric(utils::object.size(fit)), 10e6)
  expect_identical(dim(posterior::as_draws_array(fit)),
                   c(2L, 1L, length(unique(c(w, l)))))
})
