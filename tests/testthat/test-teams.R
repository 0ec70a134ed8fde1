# Team games in bt_gibbs(): lineups of players, each side's strength the
# weighted sum of its players'.

# Games of lineups of A, B and C, with weights.
team_games <- function(tie = FALSE, home = NA)
  lineup_games(list(c("A", "B"), "C", c("A", "C"), "B", c("B", "C"), "A"),
               list("C", c("A", "B"), "B", c("A", "C"), "A", c("B", "C")), tie, home)

# The log-likelihood of team_games() at shares xa, xb, xc (vectors of grid
# points), written out from the model's formulas.
team_loglik <- function(games, x, theta = 1, home = 1, nu = NULL) {
  ll <- 0
  side <- function(p, w) Reduce(`+`, Map(function(k, wk) wk * x[[k]], p, w))
  for (r in seq_len(nrow(games))) {
    g <- games[r, ]
    a <- side(g$winner[[1]], g$winner_weight[[1]])
    b <- side(g$loser[[1]], g$loser_weight[[1]])
    h <- g$home
    if (!is.na(h) && h %in% g$winner[[1]]) a <- a * home
    if (!is.na(h) && h %in% g$loser[[1]]) b <- b * home
    pr <- if (is.null(nu)) rk_probs(a, b, theta) else dv_probs(a, b, nu)
    ll <- ll + g$count * log(if (g$tie) pr$tie else pr$i)
  }
  ll
}

test_that("with one player a side the fit is bt_gibbs()'s, draw for draw", {
  games <- data.frame(winner = c("A", "B", "A", "C", "B", "A", "C", "D"),
                      loser = c("B", "C", "C", "A", "A", "B", "B", "A"),
                      tie = c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE),
                      home = c("A", "B", NA, "C", "A", NA, "B", "D"))
  as_teams <- function(df) {
    df$winner <- I(as.list(df$winner))
    df$loser <- I(as.list(df$loser))
    df
  }
  players <- data.frame(item = c("A", "B", "C", "D"), x = c(-1, 0, 0.5, 1))
  cases <- list(
    wins = list(games = games[1:7, c("winner", "loser")]),
    ties_home = list(games = games),
    weights_one = list(games = games,
                       teams = function(df) cbind(as_teams(df), winner_weight = 1,
                                                  loser_weight = 1)),
    pooled = list(games = games, args = list(group = rep(c("g", "h"), 4), pool = TRUE)),
    covariates = list(games = games,
                      args = list(item_data = players, covariates = ~ x, shape = 2)),
    # Davidson's ties: the moves on the log scale alone, on the lineups'
    # log-sum-exp of their players', which with one player is theirs.
    davidson = list(games = games, args = list(tie_model = "davidson")),
    davidson_hmc = list(games = games, args = list(tie_model = "davidson", hmc = TRUE,
                                                   imh = FALSE)),
    davidson_pooled = list(games = games, args = list(tie_model = "davidson",
                                                      group = rep(c("g", "h"), 4),
                                                      pool = TRUE)),
    davidson_covariates = list(games = games,
                               args = list(tie_model = "davidson", item_data = players,
                                           covariates = ~ x, shape = 2)))
  for (name in names(cases)) {
    case <- cases[[name]]
    teams <- if (is.null(case$teams)) as_teams(case$games) else case$teams(case$games)
    run <- c(list(iter = 60, warmup = 20, chains = 2), case$args)
    set.seed(7)
    moves <- if (is.null(run$tie_model)) list(hmc = FALSE, imh = FALSE)
    plain <- quietly(do.call(bt_gibbs, c(list(case$games), moves, run)))
    set.seed(7)
    fit <- quietly(do.call(bt_gibbs, c(list(teams), moves, run)))
    expect_identical(unclass(fit$draws), unclass(plain$draws), label = name)
    expect_s3_class(fit, "tolvane_bt_teams")
    expect_equal(log_lik(fit), log_lik(plain), label = name)
  }
})

test_that("team games follow the exact posterior (quadrature)", {
  skip_on_cran()
  # The shares x of three players have the Dirichlet(shape) prior of
  # Gamma(shape) strengths, and the likelihood sees them alone: the exact
  # posterior of (xa, xb, theta, home) on a grid, xc = 1 - xa - xb.
  cases <- list(
    wins = list(games = team_games(), args = list(shape = 1.5),
                axes = list(xa = cells(0, 1, 200), xb = cells(0, 1, 200))),
    # The independence move on request, between augmentation sweeps.
    wins_imh = list(games = team_games(), args = list(shape = 1.5, hmc = FALSE, imh = TRUE),
                    axes = list(xa = cells(0, 1, 200), xb = cells(0, 1, 200))),
    ties_home = list(
      games = team_games(tie = c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE),
                         home = c("A", "C", NA, "A", "B", NA)),
      args = list(shape = 1, theta_prior = c(2, 1), home_prior = c(3, 2)),
      axes = list(xa = cells(0, 1, 36), xb = cells(0, 1, 36), theta = cells(1, 8, 30),
                  home = cells(0, 6, 30))),
    # Davidson's ties on the lineups' summed strengths (nu in theta's axis).
    davidson = list(
      games = team_games(tie = c(FALSE, TRUE, FALSE, TRUE, FALSE, TRUE),
                         home = c("A", "C", NA, "A", "B", NA)),
      args = list(shape = 1, tie_model = "davidson", nu_prior = c(2, 2),
                  home_prior = c(3, 2)),
      axes = list(xa = cells(0, 1, 36), xb = cells(0, 1, 36), nu = cells(0, 6, 30),
                  home = cells(0, 6, 30))))
  for (name in names(cases)) {
    case <- cases[[name]]
    a <- case$args
    exact <- grid_posterior(function(xa, xb, theta = 1, home = 1, nu = NULL) {
      xc <- 1 - xa - xb
      ok <- xc > 0
      x <- list(A = xa[ok], B = xb[ok], C = xc[ok])
      th <- if (length(theta) > 1L) theta[ok] else theta
      hm <- if (length(home) > 1L) home[ok] else home
      lp <- rep(-Inf, length(xa))
      lp[ok] <- (a$shape - 1) * log(x$A * x$B * x$C) +
        team_loglik(case$games, x, th, hm, nu[ok]) +
        (if (!is.null(nu)) stats::dgamma(nu[ok], a$nu_prior[1], a$nu_prior[2], log = TRUE)
         else 0) +
        (if (length(theta) > 1L) stats::dgamma(th - 1, a$theta_prior[1], a$theta_prior[2],
                                               log = TRUE) else 0) +
        (if (length(home) > 1L) stats::dgamma(hm, a$home_prior[1], a$home_prior[2],
                                              log = TRUE) else 0)
      lp
    }, case$axes)
    set.seed(5)
    fit <- do.call(bt_gibbs, c(list(case$games, iter = 5000, warmup = 300, chains = 2),
                               a))
    d <- posterior::as_draws_array(fit)
    lam <- function(k) d[, , paste0("lambda[", k, "]"), drop = TRUE]
    total <- lam("A") + lam("B") + lam("C")
    draws <- list(xa = lam("A") / total, xb = lam("B") / total)
    for (v in setdiff(names(case$axes), c("xa", "xb"))) draws[[v]] <- d[, , v, drop = TRUE]
    for (v in names(case$axes)) expect_grid_draws(draws[[v]], exact[[v]], paste(name, v))
  }
})

test_that("predict() and log_lik() score lineups by their summed strengths", {
  games <- team_games(tie = c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
                      home = c("A", NA, NA, "A", NA, "C"))
  set.seed(2)
  fit <- quietly(bt_gibbs(games, iter = 100, warmup = 50, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  lam <- function(k) m[, paste0("lambda[", k, "]")]
  # A lineup never seen together, at home, weighted, against another.
  new <- data.frame(item1 = I(list(c("B", "C"))), item2 = "A",
                    item1_weight = I(list(c(2, 1))), item2_weight = 1.5, home = "C")
  a <- (2 * lam("B") + lam("C")) * m[, "home"]
  b <- 1.5 * lam("A")
  p <- predict(fit, new)
  expect_identical(p$outcome, c("item1", "item2", "tie"))
  expect_identical(p$item1, rep("2 B + C", 3))
  # Labels: players sorted, a weight of 1 left out, a lineup's other
  # weights written together; the same lineup given twice is one.
  lineups <- data.frame(item1 = I(list(c("C", "A"), c("B", "A"), c("A", "B"), "C")),
                        item2 = I(list("B", "C", "C", c("A", "B"))),
                        item1_weight = I(list(c(0.5, 0.25), c(0.5, 1), c(1, 0.5), 3)),
                        item2_weight = I(list(1, 1, 1, c(10, 0.5))))
  q <- predict(fit, lineups)
  q <- q[q$outcome == "item1", ]
  expect_identical(q$item1, c("0.25 A + 0.50 C", "A + 0.5 B", "A + 0.5 B", "3 C"))
  expect_identical(q$item2, c("B", "C", "C", "10.0 A +  0.5 B"))
  expect_equal(p$mean, c(mean(a / (a + m[, "theta"] * b)), mean(b / (b + m[, "theta"] * a)),
                         mean(1 - a / (a + m[, "theta"] * b) - b / (b + m[, "theta"] * a))))
  # log_lik(): one column per record (games of the same lineups and home),
  # summing to the log-likelihood of the data.
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(nrow(m), 6L))
  x <- list(A = lam("A"), B = lam("B"), C = lam("C"))
  expect_equal(rowSums(ll), team_loglik(games, x, m[, "theta"], m[, "home"]),
               ignore_attr = TRUE)
  # A player new to the fit is drawn from the prior, and named.
  expect_message(predict(fit, data.frame(item1 = I(list(c("A", "Z"))), item2 = "B")),
                 "\"Z\" not in the fit", class = "tolvane_message_new_items")
  expect_arg_error(predict(fit, data.frame(item1 = I(list(c("A", "B"))), item2 = "B")),
                   "newdata", "both sides")
  expect_arg_error(predict(fit, data.frame(item1 = "A", item2 = "B", item1_weight = 2)),
                   "newdata", "item2_weight")
  expect_s3_class(ranks(fit), "tolvane_ranks")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
})

test_that("groups of judges and their pooling work with team games", {
  games <- team_games()
  set.seed(3)
  fit <- quietly(bt_gibbs(games, group = c("g", "g", "g", "h", "h", "h"), pool = TRUE,
                          iter = 60, warmup = 30, chains = 1))
  expect_true(all(c("lambda[g,A]", "lambda[h,C]", "kappa", "shape") %in%
                    posterior::variables(posterior::as_draws_array(fit))))
  p <- predict(fit, data.frame(item1 = I(list(c("A", "B"))), item2 = "C"))
  expect_identical(p$group, rep(c("g", "h"), each = 2))
  expect_identical(dim(log_lik(fit)), c(60L, 6L))
})

test_that("team games refuse ambiguous input by name", {
  g <- team_games()
  one <- function(col, value) {
    g[[col]] <- I(value)
    g
  }
  lists <- function(...) I(list(...))
  expect_arg_error(bt_gibbs(one("loser", list("C", c("A", "B"), "B", c("A", "C"), "A",
                                               c("A", "C")))),
                   "wins", "row 6 has \"A\" on both")
  expect_arg_error(bt_gibbs(one("winner", list(character(), "C", "A", "B", "B", "A"))),
                   "wins", "row 1 has no player")
  expect_arg_error(bt_gibbs(one("winner", list(c("A", "A"), "C", "A", "B", "B", "A"))),
                   "wins", "names \"A\" twice")
  expect_arg_error(bt_gibbs(one("winner_weight", list(1, 1, 1, 1, 1, 1))),
                   "wins", "row 1 has 1 for 2 players")
  expect_arg_error(bt_gibbs(one("loser_weight", list(0, c(1, 2), 1, c(1, 1), 1, c(1, 1)))),
                   "wins", "row 1 has 0")
  expect_arg_error(bt_gibbs(g[setdiff(names(g), "loser_weight")]), "wins",
                   "`loser_weight` is missing")
  expect_arg_error(bt_gibbs(replace(g, "home", list(c("A", NA, NA, NA, NA, "D")))),
                   "wins", "row 6 has \"D\", who played on neither side")
  expect_arg_error(bt_gibbs(replace(g, "home", list(rep(TRUE, 6)))), "wins", "either side")
  expect_arg_error(bt_gibbs(cbind(g, time = 1:6), hmc = TRUE), "hmc", "own moves")
  expect_arg_error(bt_gibbs(replace(g, "tie", list(rep(c(TRUE, FALSE), 3))),
                            tie_model = "davidson", hmc = FALSE, imh = FALSE),
                   "imh", "whole sampler")
  expect_arg_error(bt_gibbs(g, strengths = c(1, 1, 2)), "strengths")
  expect_arg_error(bt_gibbs(one("winner", lists(list("A"), "C", "A", "B", "B", "A"))),
                   "wins", "row 1 is a list")
})

# Placings of teams of A, B and C, with weights, best first.
team_placings <- list(list(c("A", "B"), "C"), list("C", "A"), list("B", c("A", "C")),
                      list("A", "B", "C"), list(c("B", "C"), "A"), list("C", "B"))
placing_weights <- list(list(c(1, 0.4), 1), list(1, 2), list(1, c(0.5, 1)),
                        list(1, 1, 1), list(c(1, 0.3), 1), list(1, 1))

# Their log-likelihood at shares x (a list of grid vectors by player).
placings_loglik <- function(x) {
  ll <- 0
  for (r in seq_along(team_placings)) {
    s <- Map(function(p, w) Reduce(`+`, Map(function(k, wk) wk * x[[k]], p, w)),
             team_placings[[r]], placing_weights[[r]])
    for (k in seq_len(length(s) - 1L)) ll <- ll + log(s[[k]] / Reduce(`+`, s[k:length(s)]))
  }
  ll
}

test_that("placings of teams: one player a place is pl_gibbs()'s fit, draw for draw", {
  rankings <- list(c("A", "B", "C"), c("C", "A"), c("B", "C", "A", "D"), c("D", "A"))
  cases <- list(single = list(), grouped = list(group = c(1, 1, 2, 2), pool = TRUE))
  for (name in names(cases)) {
    run <- c(list(iter = 40, warmup = 20, chains = 2), cases[[name]])
    set.seed(4)
    plain <- quietly(do.call(pl_gibbs, c(list(rankings, sets = "named"), run)))
    set.seed(4)
    fit <- quietly(do.call(pl_gibbs, c(list(rankings, teams = TRUE, joint = FALSE), run)))
    expect_identical(unclass(fit$draws), unclass(plain$draws), label = name)
    expect_equal(log_lik(fit), log_lik(plain), label = name)
  }
})

test_that("placings of teams follow the exact posterior (quadrature)", {
  skip_on_cran()
  shape <- 1.5
  exact <- grid_posterior(function(xa, xb) {
    xc <- 1 - xa - xb
    ok <- xc > 0
    lp <- rep(-Inf, length(xa))
    x <- list(A = xa[ok], B = xb[ok], C = xc[ok])
    lp[ok] <- (shape - 1) * log(x$A * x$B * x$C) + placings_loglik(x)
    lp
  }, list(xa = cells(0, 1, 200), xb = cells(0, 1, 200)))
  set.seed(6)
  fit <- pl_gibbs(team_placings, teams = TRUE, team_weights = placing_weights,
                  shape = shape, iter = 5000, warmup = 300, chains = 2)
  d <- posterior::as_draws_array(fit)
  lam <- function(k) d[, , paste0("lambda[", k, "]"), drop = TRUE]
  total <- lam("A") + lam("B") + lam("C")
  expect_grid_draws(lam("A") / total, exact$xa, "xa")
  expect_grid_draws(lam("B") / total, exact$xb, "xb")
  # log_lik(): one column per ranking, summing to the log-likelihood.
  m <- unclass(posterior::as_draws_matrix(fit))[1:5, ]
  x <- list(A = m[, "lambda[A]"], B = m[, "lambda[B]"], C = m[, "lambda[C]"])
  expect_equal(rowSums(log_lik(fit)[1:5, ]), placings_loglik(x), ignore_attr = TRUE)
})

test_that("placings of teams refuse ambiguous input by name", {
  expect_arg_error(pl_gibbs(team_placings), "rankings", "`teams = TRUE`")
  expect_arg_error(pl_gibbs(list(list(c("A", "B"), c("B", "C"))), teams = TRUE),
                   "rankings", "ranking 1 names \"B\" twice")
  expect_arg_error(pl_gibbs(list(list("A", character())), teams = TRUE),
                   "rankings", "ranking 1, place 2 has no player")
  expect_arg_error(pl_gibbs(team_placings, teams = TRUE, team_weights = placing_weights[-1]),
                   "team_weights", "one per ranking")
  expect_arg_error(pl_gibbs(team_placings, teams = TRUE,
                            team_weights = replace(placing_weights, 1, list(list(1, 1)))),
                   "team_weights", "ranking 1, place 1 has 1 for 2 players")
  expect_arg_error(pl_gibbs(team_placings, team_weights = placing_weights), "team_weights")
  expect_arg_error(pl_gibbs(list(list("A", list()), list("B", "A")), teams = TRUE,
                            tie_model = "davidson-luce"), "rankings", "empty list")
  expect_arg_error(pl_gibbs(team_placings, teams = TRUE, clusters = 2), "clusters")
  fit <- quietly(pl_gibbs(team_placings, teams = TRUE, iter = 20, warmup = 10, chains = 1))
  expect_arg_error(predict(fit, type = "first"), "newdata", "no team.s")
  expect_arg_error(predict(fit, list(list("A", "A"))), "newdata", "names \"A\" twice")
})

test_that("predict() gives a ranking of teams its Plackett-Luce probability", {
  set.seed(8)
  fit <- quietly(pl_gibbs(team_placings, teams = TRUE, team_weights = placing_weights,
                          group = rep(c("g", "h"), 3), iter = 50, warmup = 20, chains = 2))
  m <- unclass(posterior::as_draws_matrix(fit))
  lam <- function(g, k) m[, sprintf("lambda[%s,%s]", g, k)]
  p <- predict(fit, list(list(c("A", "C"), "B"), list("B", "A", "C")),
               team_weights = list(list(c(2, 1), 1), NULL), group = c("h", "g"))
  a <- 2 * lam("h", "A") + lam("h", "C")
  b <- lam("g", "B") / (lam("g", "A") + lam("g", "B") + lam("g", "C"))
  expect_equal(p$mean, c(mean(a / (a + lam("h", "B"))),
                         mean(b * lam("g", "A") / (lam("g", "A") + lam("g", "C")))))
  expect_identical(p$group, c("h", "g"))
  expect_message(predict(fit, list(list("A", "Z")), group = "g"), "\"Z\" not in the fit")
})
