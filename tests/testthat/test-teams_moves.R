# The moves on the log scale of team games and placings of teams: their
# target against the team model's own log-likelihood, its gradient and
# Hessian against differences, and the compiled sums against their R
# references.

team_moves_games <- function(tie = FALSE, home = NA)
  lineup_games(list(c("A", "B"), "C", c("A", "D"), "B", c("B", "C"), "A"),
               list("C", c("D", "B"), "B", c("A", "C"), "D", c("B", "C")), tie, home)

numeric_grad <- function(f, q, h = 1e-6)
  vapply(seq_along(q), function(k) {
    e <- numeric(length(q))
    e[k] <- h
    (f(q + e) - f(q - e)) / (2 * h)
  }, numeric(1))

test_that("the team games' target is their log-likelihood plus the prior, with its gradient", {
  cases <- list(
    wins = list(games = team_moves_games()),
    ties_home = list(games = team_moves_games(tie = c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE),
                                              home = c("A", NA, "B", "C", NA, "B"))),
    groups = list(games = team_moves_games(home = c("A", NA, "B", "C", NA, "B")),
                  group = rep(c("g", "h"), 3)))
  call <- quote(bt_gibbs())
  set.seed(3)
  for (name in names(cases)) {
    case <- cases[[name]]
    groups <- if (!is.null(case$group)) bt_groups(case$group, case$games, call)
    K <- if (is.null(groups)) 1L else length(groups$levels)
    cmp <- read_team_games(case$games, call, groups)
    data <- team_data(cmp, call, K)
    pairs <- team_game_pairs(cmp, data)
    strengths <- flat_prior(prior_gamma(1.5, 1, K, 4L, TRUE))
    prior <- bt_prior(strengths, c(2, 1), c(3, 2))
    S <- pairs$S
    expect_identical(pairs$dim, S + data$has_home + data$has_ties, label = name)
    ll <- team_strength_loglik(data)
    for (r in 1:3) {
      q <- stats::rnorm(pairs$dim, 0, 0.7)
      lam <- exp(q[seq_len(S)])
      home <- if (data$has_home) exp(q[S + 1L]) else 1
      theta <- if (data$has_ties) 1 + exp(q[pairs$dim]) else 1
      # bt_strength_loglik() leaves out the ties' log(theta^2 - 1), constant
      # in the strengths.
      ties <- sum(case$games$count[case$games$tie])
      expected <- strengths$log_density(q[seq_len(S)], ll(lam, theta, home)) +
        (if (ties) ties * log(theta^2 - 1) else 0) +
        (if (data$has_home) 3 * q[S + 1L] - 2 * home else 0) +
        (if (data$has_ties) 2 * q[pairs$dim] - exp(q[pairs$dim]) else 0)
      lp <- bt_log_post(q, pairs, prior, grad = TRUE)
      expect_equal(as.vector(lp), expected, tolerance = 1e-10, label = name)
      num <- numeric_grad(function(v) bt_log_post(v, pairs, prior), q)
      expect_equal(attr(lp, "grad"), num, tolerance = 1e-6, label = name)
      expect_equal(bt_grad(q, pairs, prior), attr(lp, "grad"), label = name)
      Q <- cbind(q, q / 2)
      expect_equal(unname(bt_log_post_batch(Q, pairs, prior)),
                   c(expected, bt_log_post(q / 2, pairs, prior)), label = name)
    }
    # The mode has a metric and a zero gradient.
    mode <- bt_mode(pairs, prior)
    expect_true(bt_metric_ok(mode, "diag") && bt_metric_ok(mode, "sparse"), label = name)
    expect_lt(max(abs(bt_grad(mode$q, pairs, prior))), 1e-4, label = name)
  }
})

test_that("with one player a side the team target is the players' pairs' own", {
  games <- data.frame(winner = c("A", "B", "C", "A", "D"), loser = c("B", "C", "A", "D", "C"),
                      tie = c(FALSE, TRUE, FALSE, FALSE, TRUE), home = c("A", NA, "C", NA, "D"))
  call <- quote(bt_gibbs())
  teams <- games
  teams$winner <- I(as.list(games$winner))
  teams$loser <- I(as.list(games$loser))
  cmp <- read_team_games(teams, call)
  tp <- team_game_pairs(cmp, team_data(cmp, call))
  plain <- read_comparisons(games, NULL, call, NULL)
  pd <- bt_data(plain, NULL, call, K = 1L)
  pp <- bt_pairs(pd$si, pd$sj, plain$win_i, plain$win_j, plain$tie, plain$home, S = 4L,
                 has_ties = TRUE, has_home = TRUE)
  prior <- bt_prior(prior_gamma(1, 1, 1L, 4L, TRUE), c(1, 1), c(2, 2))
  set.seed(1)
  q <- stats::rnorm(6)
  expect_equal(bt_log_post(q, tp, prior), bt_log_post(q, pp, prior))
  expect_equal(bt_grad(q, tp, prior), bt_grad(q, pp, prior))
  expect_equal(bt_hessian(q, tp, prior), unname(as.matrix(bt_hessian(q, pp, prior))))
})

# Placings of teams as the sampler lays them out: the layout of the
# rankings of units, the weights' matrix and the pair list of the moves.
team_moves_placings <- function(rankings, team_weights = NULL, group = NULL, weights = NULL) {
  call <- quote(pl_gibbs())
  tr <- read_team_rankings(rankings, team_weights, call)
  U <- length(tr$members)
  data <- pl_rankings(tr$rankings, "orderings", "named", as.character(seq_len(U)), weights,
                      TRUE, call)
  K <- 1L
  if (!is.null(group)) {
    data$group <- pl_groups(group, length(data$length), call)$index
    K <- max(data$group)
  }
  lay <- pl_layout(data)
  g <- if (is.null(data$group)) rep(1L, length(lay$row)) else data$group[lay$row]
  P <- length(tr$players)
  M <- team_matrix(tr$members, tr$contributions, P, K)
  list(data = data, tr = tr, lay = lay, group = g, M = M, P = P, K = K, U = U,
       pairs = team_ranking_pairs(lay, g, M, P, K))
}

test_that("the placings' target is Plackett-Luce on the lineups' sums, with its gradient and information", {
  rankings <- list(list(c("a", "b"), "c", c("d", "e")), list("c", c("a", "d")),
                   list("e", "b", c("a", "c")), list(c("b", "e"), "d"))
  tw <- list(list(c(1, 0.5), 1, c(0.3, 1)), NULL, list(1, 1, c(2, 1)), NULL)
  cases <- list(single = list(), weighted = list(weights = c(2, 1, 0, 3)),
                groups = list(group = c("x", "y", "x", "y")))
  set.seed(2)
  for (name in names(cases)) {
    tp <- do.call(team_moves_placings, c(list(rankings, tw), cases[[name]]))
    S <- tp$P * tp$K
    prior <- list(strengths = flat_prior(prior_gamma(1, 1, tp$K, tp$P, TRUE)))
    x <- stats::rnorm(S, 0, 0.8)
    lam <- matrix(exp(x), tp$K, byrow = TRUE)
    units <- lam %*% t(team_matrix(tp$tr$members, tp$tr$contributions, tp$P))
    g <- if (is.null(tp$data$group)) rep(1L, length(tp$data$length)) else tp$data$group
    ll <- sum(tp$data$weights * vapply(seq_along(g), function(r)
      pl_loglik(subset_rankings(tp$data, r), units[g[r], ])[1, 1], numeric(1)))
    lp <- bt_log_post(x, tp$pairs, prior, grad = TRUE)
    expect_equal(as.vector(lp), prior$strengths$log_density(x, ll), label = name)
    expect_equal(attr(lp, "grad"), numeric_grad(function(v) bt_log_post(v, tp$pairs, prior), x),
                 tolerance = 1e-6, label = name)
    expect_equal(unname(bt_log_post_batch(cbind(x, -x), tp$pairs, prior)),
                 c(as.vector(lp), bt_log_post(-x, tp$pairs, prior)), label = name)
    # The units' information against differences of the units' gradient.
    at <- team_pl_index(tp$lay, tp$group, tp$U)
    s <- team_unit_strengths(tp$M, x)[, 1]
    y <- log(s)
    num <- -vapply(seq_along(y), function(k) {
      e <- numeric(length(y))
      e[k] <- 1e-5
      (attr(team_pl_loglik(tp$lay, at, exp(y + e), TRUE), "grad") -
         attr(team_pl_loglik(tp$lay, at, exp(y - e), TRUE), "grad")) / 2e-5
    }, numeric(length(y)))
    expect_equal(team_pl_information(team_pl_stages(tp$lay, at), s, length(s)), num,
                 tolerance = 1e-6, label = name)
  }
})

test_that("TolvaneCore's team sums and placings' log-likelihood are their R references'", {
  set.seed(4)
  # Choice sets leave several units in a row's rest.
  rankings <- list(list(c("a", "b"), "c", c("d", "e")), list("c", c("a", "d")),
                   list("e", "b", c("a", "c")), list(c("b", "e"), "d"))
  cases <- list(named = team_moves_placings(rankings),
                groups = team_moves_placings(rankings, group = c(1, 2, 2, 1)))
  cases$named_rest <- within(cases$named, {
    lay$rest_item <- c(lay$rest_item, 1L, 2L)
    lay$rest_row <- c(lay$rest_row, 1L, 1L)
    lay$rest_bins <- bin_layout(lay$rest_row, length(lay$row))
  })
  for (name in names(cases)) {
    tp <- cases[[name]]
    at <- team_pl_index(tp$lay, tp$group, tp$U)
    s <- stats::rgamma(tp$U * tp$K, 2)
    expect_equal(team_pl_loglik(tp$lay, at, s, TRUE), ref_team_pl_loglik(tp$lay, at, s, TRUE),
                 tolerance = 1e-12, label = name)
    expect_identical(team_pl_loglik(tp$lay, at, s), as.vector(team_pl_loglik(tp$lay, at, s, TRUE)),
                     label = name)
  }
  index <- c(3L, 1L, 1L, 2L, 5L)
  by <- c(1L, 2L, 2L, 4L, 1L)
  w <- c(0.5, 1, 2, 1.5, 3)
  x <- stats::rnorm(5)
  expect_equal(team_sums(x, index, w, by, 4L), ref_team_sums(x, index, w, by, 4L))
  expect_identical(team_sums(x, integer(), numeric(), integer(), 3L), numeric(3))
})

test_that("team games and placings of teams run the moves by default, and not when turned off", {
  games <- team_moves_games(home = c("A", NA, "B", "C", NA, "B"))
  set.seed(1)
  fit <- quietly(bt_gibbs(games, iter = 30, warmup = 10, chains = 1))
  cmp <- read_team_games(games, quote(f()))
  pairs <- team_game_pairs(cmp, team_data(cmp, quote(f())))
  run <- list(shape = 1, rate = 1, rescale = TRUE, theta_prior = c(1, 1), home_prior = c(2, 2))
  setup <- team_moves_setup(pairs, run, 1L, 11)
  expect_true(setup$hmc)
  expect_false(setup$imh)
  expect_identical(setup$augment_every, 10L)
  expect_null(team_moves_setup(pairs, modifyList(run, list(hmc = FALSE)), 1L, 11))
  # The moves change the draws; turned off, the augmentation alone remains.
  set.seed(1)
  off <- quietly(bt_gibbs(games, iter = 30, warmup = 10, chains = 1, hmc = FALSE, imh = FALSE))
  expect_false(identical(unclass(fit$draws), unclass(off$draws)))
  set.seed(1)
  imh <- quietly(bt_gibbs(games, iter = 30, warmup = 10, chains = 1, hmc = FALSE, imh = TRUE))
  expect_false(identical(unclass(imh$draws), unclass(off$draws)))
  rankings <- list(list(c("a", "b"), "c"), list("c", c("a", "d")), list("d", "b"))
  set.seed(2)
  on <- quietly(pl_gibbs(rankings, teams = TRUE, iter = 30, warmup = 10, chains = 1))
  set.seed(2)
  off <- quietly(pl_gibbs(rankings, teams = TRUE, iter = 30, warmup = 10, chains = 1,
                          joint = FALSE))
  expect_false(identical(unclass(on$draws), unclass(off$draws)))
})
