prior <- Tolvane:::bt_prior(Tolvane:::prior_gamma(2, 1.5, 1L, 5L),
                             theta = c(1.5, 2), home = c(2, 1))
i <- c(1, 1, 2, 3, 4, 2, 5, 1)
j <- c(2, 3, 3, 4, 5, 5, 3, 4)
models <- list(
  plain = list(tie = 0, home = FALSE),
  ties = list(tie = c(1, 0, 2, 0, 1, 0, 0, 3), home = FALSE),
  home = list(tie = 0, home = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE)),
  both = list(tie = c(1, 0, 2, 0, 1, 0, 0, 3),
              home = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE))
)
wins_i <- c(3, 0, 4, 2, 1, 5, 2, 1)
wins_j <- c(1, 2, 0, 3, 2, 1, 2, 0)

test_that("the log posterior is the model's, with its gradient and Hessian", {
  set.seed(1)
  # Small problems use base matrices, larger ones the sparse classes.
  for (name in names(models)) for (dense_max in c(Inf, 0)) {
    m <- models[[name]]
    pairs <- Tolvane:::bt_pairs(i, j, wins_i, wins_j, tie = m$tie, home = m$home,
                                S = 5, dense_max = dense_max)
    q <- stats::rnorm(pairs$dim, 0, 0.5)
    lambda <- exp(q[1:5])
    home_eff <- if (pairs$has_home) exp(q[6]) else 1
    theta <- if (pairs$has_ties) 1 + exp(q[pairs$dim]) else 1
    ll <- sum(vapply(seq_along(i), function(r) {
      p <- rao_kupper(lambda[i[r]], lambda[j[r]], theta,
                      if (isTRUE(m$home[r])) home_eff else 1)
      sum(c(wins_i[r], wins_j[r], rep_len(m$tie, 8)[r]) * log(p), na.rm = TRUE)
    }, numeric(1)))
    prior_lp <- sum(stats::dgamma(lambda, 2, 1.5, log = TRUE) + q[1:5]) +
      (if (pairs$has_home) stats::dgamma(home_eff, 2, 1, log = TRUE) + q[6] else 0) +
      (if (pairs$has_ties) stats::dgamma(theta - 1, 1.5, 2, log = TRUE) + q[pairs$dim] else 0)
    lp <- Tolvane:::bt_log_post(q, pairs, prior, grad = TRUE)
    # Up to the constant of the gamma densities.
    const <- 5 * (2 * log(1.5) - lgamma(2)) +
      (if (pairs$has_home) 2 * log(1) - lgamma(2) else 0) +
      (if (pairs$has_ties) 1.5 * log(2) - lgamma(1.5) else 0)
    expect_equal(as.vector(lp) + const, ll + prior_lp, tolerance = 1e-10,
                 label = name)
    h <- 1e-5
    f <- function(q) attr(Tolvane:::bt_log_post(q, pairs, prior, TRUE), "grad")
    num_grad <- vapply(seq_along(q), function(k) {
      e <- replace(numeric(length(q)), k, h)
      (Tolvane:::bt_log_post(q + e, pairs, prior) -
         Tolvane:::bt_log_post(q - e, pairs, prior)) / (2 * h)
    }, numeric(1))
    num_hess <- vapply(seq_along(q), function(k) {
      e <- replace(numeric(length(q)), k, h)
      (f(q + e) - f(q - e)) / (2 * h)
    }, numeric(length(q)))
    expect_log_post_derivatives(lp, q, pairs, prior, num_grad, num_hess,
                                cbind(q, q + 0.3, q - stats::rnorm(length(q))), name)
  }
})

test_that("the compiled sums over the pairs are the R code's, bit for bit", {
  set.seed(11)
  # The models above, and a league where some players have no games as the
  # first side or as the second.
  S <- 60
  ii <- sample(c(1:40, 45:60), 300, TRUE)
  jj <- (ii + sample.int(20, 300, TRUE)) %% S + 1
  leagues <- c(lapply(models, function(m) list(i = i, j = j, wi = wins_i, wj = wins_j,
                                               tie = m$tie, home = m$home, S = 5)),
               list(league = list(i = ii, j = jj, wi = rpois(300, 2), wj = rpois(300, 2),
                                  tie = rpois(300, 0.3) * (runif(300) < 0.5),
                                  home = runif(300) < 0.5, S = S)))
  for (name in names(leagues)) {
    g <- leagues[[name]]
    pairs <- Tolvane:::bt_pairs(g$i, g$j, g$wi, g$wj, tie = g$tie, home = g$home, S = g$S)
    for (scale in c(0.5, 30)) {
      d <- stats::rnorm(pairs$P, 0, scale)
      for (c in if (pairs$has_ties) list(NULL, 0.4) else list(NULL)) {
        label <- sprintf("%s, sd %g, %s", name, scale, if (is.null(c)) "no ties" else "ties")
        expect_identical(rk_wins_loglik_sum(d, c, pairs$A, pairs$B),
                         ref_pairs_loglik(d, c, pairs$A, pairs$B), label = label)
        expect_identical(rk_wins_logprod(d, c, pairs$A, pairs$B),
                         ref_pairs_logprod(d, c, pairs$A, pairs$B), label = label)
        # The product's value is the log-likelihood's, to rounding.
        expect_equal(rk_wins_logprod(d, c, pairs$A, pairs$B),
                     ref_pairs_loglik(d, c, pairs$A, pairs$B), tolerance = 1e-12,
                     label = label)
        # From the sides' strengths at log-strengths q, the same terms as
        # from their differences, to rounding.
        q <- c(stats::rnorm(g$S, 0, scale / 2), if (pairs$has_home) 0.3)
        sides <- Tolvane:::bt_sides(q, pairs)
        dq <- Tolvane:::bt_diff(q, pairs)
        expect_identical(rk_wins_logprod(dq, c, pairs$A, pairs$B, sides),
                         ref_pairs_logprod(dq, c, pairs$A, pairs$B, sides), label = label)
        expect_identical(rk_wins_grad_scatter(dq, c, pairs$A, pairs$B, pairs, sides),
                         ref_pairs_grad(dq, c, pairs$A, pairs$B, pairs, sides), label = label)
        expect_equal(rk_wins_logprod(dq, c, pairs$A, pairs$B, sides),
                     ref_pairs_loglik(dq, c, pairs$A, pairs$B), tolerance = 1e-12,
                     label = label)
        expect_equal(rk_wins_grad_scatter(dq, c, pairs$A, pairs$B, pairs, sides),
                     ref_pairs_grad(dq, c, pairs$A, pairs$B, pairs), tolerance = 1e-10,
                     label = label)
        expect_identical(rk_wins_grad_scatter(d, c, pairs$A, pairs$B, pairs),
                         ref_pairs_grad(d, c, pairs$A, pairs$B, pairs), label = label)
      }
    }
  }
})

test_that("Davidson's log posterior is the model's, with its gradient and Hessian", {
  set.seed(3)
  prior <- Tolvane:::bt_prior(Tolvane:::prior_gamma(2, 1.5, 1L, 5L),
                               home = c(2, 1), nu = c(1.5, 2))
  for (name in c("ties", "both")) for (dense_max in c(Inf, 0)) {
    m <- models[[name]]
    pairs <- Tolvane:::bt_pairs(i, j, wins_i, wins_j, tie = m$tie, home = m$home,
                                S = 5, dense_max = dense_max)
    pairs$davidson <- TRUE
    q <- stats::rnorm(pairs$dim, 0, 0.5)
    lambda <- exp(q[1:5])
    home_eff <- if (pairs$has_home) exp(q[6]) else 1
    nu <- exp(q[pairs$dim])
    ll <- sum(vapply(seq_along(i), function(r) {
      a <- lambda[i[r]] * (if (isTRUE(m$home[r])) home_eff else 1)
      b <- lambda[j[r]]
      p <- c(a, b, nu * sqrt(a * b)) / (a + b + nu * sqrt(a * b))
      sum(c(wins_i[r], wins_j[r], m$tie[r]) * log(p))
    }, numeric(1)))
    prior_lp <- sum(stats::dgamma(lambda, 2, 1.5, log = TRUE) + q[1:5]) +
      (if (pairs$has_home) stats::dgamma(home_eff, 2, 1, log = TRUE) + q[6] else 0) +
      stats::dgamma(nu, 1.5, 2, log = TRUE) + q[pairs$dim]
    const <- 5 * (2 * log(1.5) - lgamma(2)) +
      (if (pairs$has_home) -lgamma(2) else 0) + 1.5 * log(2) - lgamma(1.5)
    lp <- Tolvane:::bt_log_post(q, pairs, prior, grad = TRUE)
    expect_equal(as.vector(lp) + const, ll + prior_lp, tolerance = 1e-10, label = name)
    h <- 1e-5
    step <- function(k) replace(numeric(length(q)), k, h)
    num_grad <- vapply(seq_along(q), function(k)
      (Tolvane:::bt_log_post(q + step(k), pairs, prior) -
         Tolvane:::bt_log_post(q - step(k), pairs, prior)) / (2 * h), numeric(1))
    num_hess <- vapply(seq_along(q), function(k)
      (Tolvane:::bt_grad(q + step(k), pairs, prior) -
         Tolvane:::bt_grad(q - step(k), pairs, prior)) / (2 * h), numeric(length(q)))
    expect_log_post_derivatives(lp, q, pairs, prior, num_grad, num_hess,
                                cbind(q, q + 0.3, q - stats::rnorm(length(q)),
                                      replace(q, length(q), 40)), name)
  }
})

test_that("the standardising maps invert each other and whiten the Hessian", {
  for (dense_max in c(Inf, 0)) for (kind in c("sparse", "diag")) for (dense in c(200L, 1L)) {
    pairs <- Tolvane:::bt_pairs(i, j, wins_i, wins_j, tie = models$both$tie,
                                home = models$both$home, S = 5, dense_max = dense_max)
    mode <- Tolvane:::bt_mode(pairs, prior)
    map <- Tolvane:::bt_metric(mode, kind, dense_below = dense)
    z <- stats::rnorm(pairs$dim)
    expect_equal(map$to_z(map$to_q(z)), z)
    A <- vapply(seq_len(pairs$dim), function(k)
      map$to_q(replace(numeric(pairs$dim), k, 1)) - mode$q, numeric(pairs$dim))
    g <- stats::rnorm(pairs$dim)
    expect_equal(map$grad_z(g), as.vector(crossprod(A, g)))
    if (kind == "sparse")
      expect_equal(tcrossprod(A), solve(as.matrix(mode$H)), ignore_attr = TRUE)
  }
})

test_that("each move alone gives the exact Beta posterior of two strengths", {
  wins <- wins_matrix(c("A", "B"), c("A>B" = 7, "B>A" = 3))
  cases <- list(list(moves = "hmc", metric = "diag"),
                list(moves = "hmc", metric = "sparse"),
                list(moves = "imh", metric = "diag"),
                list(moves = "gibbs", metric = "diag"),
                list(moves = "gibbs_hmc_imh", metric = "diag"))
  for (case in cases) {
    set.seed(11)
    d <- bt_moves_fit(wins, case$moves, iter = 3000, warmup = 300,
                                chains = 2, prior = Tolvane:::bt_prior(Tolvane:::prior_gamma(
                                  1.5, 2, 1L, 2L, rescale = FALSE)),
                                metric = case$metric)
    expect_beta_draws(d[, , 1] / (d[, , 1] + d[, , 2]), 8.5, 4.5)
  }
})

test_that("the moves leave the posterior with ties and home advantage invariant", {
  skip_on_cran()
  # End points of moves started at the truth follow the prior (the share of
  # item 1 among 3 is Beta(2, 4); theta - 1 and home their gamma priors) and
  # are exchangeable with the truth.
  prior <- Tolvane:::bt_prior(Tolvane:::prior_gamma(2, 1, 1L, 3L),
                               theta = c(2, 4), home = c(3, 3))
  draw_truth <- function() {
    t <- list(lambda = stats::rgamma(3, 2, 1), home = stats::rgamma(1, 3, 3),
              theta = 1 + stats::rgamma(1, 2, 4))
    t$q <- c(log(t$lambda), log(t$home), log(t$theta - 1))
    t
  }
  simulate <- function(t) simulate_pairs_rk(c(1, 1, 2, 2), c(2, 3, 3, 1),
                                            c(TRUE, FALSE, TRUE, TRUE),
                                            c(3, 3, 3, 2), t$lambda, t$theta,
                                            t$home, 3)
  movers <- list(
    hmc = function(pairs) Tolvane:::bt_hmc_move(pairs, prior,
                                                Tolvane:::bt_mode(pairs, prior),
                                                steps = 3, step_size = 0.6),
    hmc_spread = function(pairs) Tolvane:::bt_hmc_move(pairs, prior,
                                                       Tolvane:::bt_mode(pairs, prior),
                                                       steps = 4, step_size = 0.5,
                                                       spread = 0.5),
    imh = function(pairs) Tolvane:::bt_imh_move(pairs, prior,
                                                Tolvane:::bt_mode(pairs, prior),
                                                block = 8L),
    imh_tries = function(pairs) Tolvane:::bt_imh_move(pairs, prior,
                                                      Tolvane:::bt_mode(pairs, prior),
                                                      block = 8L, tries = 4L))
  for (name in names(movers)) {
    set.seed(2024)
    q <- end_points(400, 8, movers[[name]], draw_truth, simulate)
    share <- exp(q[, 1]) / rowSums(exp(q[, 1:3]))
    expect_distributed(share, "pbeta", 2, 4, label = paste(name, "share"))
    expect_distributed(exp(q[, 4]), "pgamma", 3, 3, label = paste(name, "home"))
    expect_distributed(exp(q[, 5]), "pgamma", 2, 4, label = paste(name, "theta"))
    expect_exchangeable(q, label = name)
  }
})

test_that("the rescaling move on the log scale keeps lp and grad in step", {
  pairs <- Tolvane:::bt_pairs(i, j, wins_i, wins_j, S = 5)
  q <- stats::rnorm(5)
  lp <- Tolvane:::bt_log_post(q, pairs, prior, TRUE)
  s <- Tolvane:::bt_rescale_log(list(q = q, lp = as.vector(lp),
                                     grad = attr(lp, "grad")), pairs, prior)
  again <- Tolvane:::bt_log_post(s$q, pairs, prior, TRUE)
  expect_equal(s$lp, as.vector(again))
  expect_equal(s$grad, attr(again, "grad"))
  expect_equal(exp(s$q) / sum(exp(s$q)), exp(q) / sum(exp(q)))
})

test_that("bt_gibbs() keeps the exact posterior with each choice of moves", {
  # Ties and home advantage between two players, against quadrature; the
  # automatic choice (the independence step) is checked in test-bt_gibbs.R.
  games <- data.frame(winner = c("A", "A", "B", "B", "A", "B"),
                      loser = c("B", "B", "A", "A", "B", "A"),
                      count = c(4, 2, 3, 1, 1, 2),
                      tie = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                      home = c("A", "A", "B", "B", "B", NA))
  axes <- list(p = cells(0, 1, 80), theta = cells(1, 7, 120),
               home = cells(0, 7, 120))
  exact <- grid_posterior(function(p, theta, home) {
    stats::dbeta(p, 2, 2, log = TRUE) +
      stats::dgamma(theta - 1, 2, 1, log = TRUE) +
      stats::dgamma(home, 3, 2, log = TRUE) +
      two_player_loglik(games, p, theta, home)
  }, axes)
  moves <- list(list(hmc = TRUE, imh = FALSE), list(hmc = TRUE, imh = TRUE),
                list(hmc = FALSE, imh = FALSE))
  for (m in moves) {
    set.seed(13)
    fit <- bt_gibbs(games, iter = 3000, warmup = 300, chains = 2, shape = 2,
                    theta_prior = c(2, 1), home_prior = c(3, 2), hmc = m$hmc,
                    imh = m$imh)
    d <- posterior::as_draws_array(fit)
    draws <- list(p = d[, , "lambda[A]", drop = TRUE] /
                    (d[, , "lambda[A]", drop = TRUE] + d[, , "lambda[B]", drop = TRUE]),
                  theta = d[, , "theta", drop = TRUE],
                  home = d[, , "home", drop = TRUE])
    for (v in names(axes))
      expect_grid_draws(draws[[v]], exact[[v]],
                        sprintf("hmc %s, imh %s: %s", m$hmc, m$imh, v))
  }
})

test_that("runs of independence steps are the single steps, draw for draw", {
  # bt_gibbs() makes the sweeps between augmentation sweeps in runs; they
  # must consume the same variates and land on the same draws as one sweep
  # at a time, augmentation sweeps included.
  comparisons <- Tolvane:::read_comparisons(tennis, NULL, NULL)
  settings <- list(iter = 120, warmup = 37, chains = 1, shape = 1, rate = 1,
                   rescale = TRUE, theta_prior = c(1, 1), home_prior = c(2, 2),
                   hmc = FALSE, imh = TRUE)
  data <- Tolvane:::bt_data(comparisons, NULL, NULL)
  data$moves <- Tolvane:::bt_moves_setup(comparisons, data, settings)
  run <- function(runs) {
    set.seed(5)
    sampler <- Tolvane:::bt_sampler(data, settings)
    if (!runs) sampler$sweeps <- NULL
    out <- Tolvane:::run_one_chain(sampler, settings, every = 23L,
                                   progress = function(done) NULL)
    list(out, .Random.seed)
  }
  runs <- run(TRUE)
  expect_false(is.null(Tolvane:::bt_sampler(data, settings)$sweeps))
  expect_identical(runs, run(FALSE))
  expect_false(anyNA(runs[[1]]))
})
