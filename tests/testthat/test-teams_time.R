# Team games over time: each player a strength per period, a side's
# strength its players' weighted sum in the game's period.

# Every pair of A-D (C absent from period 2) in periods 1 to 4, with ties
# and home sides.
period_games <- function() {
  set.seed(3)
  items <- c("A", "B", "C", "D")
  g <- do.call(rbind, lapply(1:4, function(t) {
    pr <- t(utils::combn(items[if (t == 2) c(1, 2, 4) else 1:4], 2))
    data.frame(winner = pr[, 1], loser = pr[, 2], time = t)
  }))
  swap <- stats::runif(nrow(g)) < 0.5
  w <- g$winner
  g$winner[swap] <- g$loser[swap]
  g$loser[swap] <- w[swap]
  g$tie <- stats::runif(nrow(g)) < 0.25
  g$home <- ifelse(stats::runif(nrow(g)) < 0.5, g$winner, NA)
  g
}

# Lineups of 1 or 2 of A-E over 3 periods, weighted, with ties and a side at
# home.
lineup_games <- function() {
  set.seed(1)
  pl <- c("A", "B", "C", "D", "E")
  g <- do.call(rbind, lapply(1:3, function(t) {
    rows <- lapply(1:8, function(k) {
      p <- sample(pl, 4)
      n <- sample(1:2, 1)
      list(p[seq_len(n)], p[3:4])
    })
    data.frame(winner = I(lapply(rows, `[[`, 1)), loser = I(lapply(rows, `[[`, 2)),
               time = t, tie = stats::runif(8) < 0.2)
  }))
  g$winner_weight <- I(lapply(g$winner, function(x) c(1, 0.5)[seq_along(x)]))
  g$loser_weight <- I(lapply(g$loser, function(x) c(0.8, 1.2)))
  g$home <- ifelse(stats::runif(nrow(g)) < 0.5, vapply(g$winner, `[`, "", 1), NA)
  g
}

test_that("over time with one player a side the fit is bt_gibbs()'s, draw for draw", {
  skip_on_cran()
  games <- period_games()
  teams <- games
  teams$winner <- I(as.list(games$winner))
  teams$loser <- I(as.list(games$loser))
  # Not the log-normal chain: players alone get its joint move of phi.
  cases <- list(walk = list(), gamma = list(dynamics = "gamma"),
                davidson = list(tie_model = "davidson", dynamics = "gamma"),
                groups = list(group = rep(c("g", "h"), length.out = nrow(games)),
                              dynamics = "gamma"))
  for (name in names(cases)) {
    run <- c(list(iter = 30, warmup = 15, chains = 2), cases[[name]])
    set.seed(7)
    plain <- quietly(do.call(bt_gibbs, c(list(games), run)))
    set.seed(7)
    fit <- quietly(do.call(bt_gibbs, c(list(teams), run)))
    expect_identical(unclass(fit$draws), unclass(plain$draws), label = name)
    expect_s3_class(fit, "tolvane_bt_teams_dynamic")
    expect_equal(sort(colSums(log_lik(fit))), sort(colSums(log_lik(plain))), label = name)
    expect_equal(summary(fit), summary(plain), label = name)
  }
})

test_that("over time predict(), log_lik() and plot() read lineups at their times", {
  games <- lineup_games()
  for (tm in c("rao-kupper", "davidson")) {
    set.seed(2)
    fit <- quietly(bt_gibbs(games, iter = 60, warmup = 30, chains = 2, tie_model = tm,
                            dynamics = "gamma"))
    m <- unclass(posterior::as_draws_matrix(fit))
    side <- function(p, w, t) Reduce(`+`, Map(function(k, wk)
      wk * m[, sprintf("lambda[%s,%s]", k, t)], p, w))
    probs <- function(a, b, at_home)
      if (tm == "davidson") dv_probs(a, b, m[, "nu"], m[, "home"], at_home)
      else rk_probs(a, b, m[, "theta"], m[, "home"], at_home)
    # The games' total log-likelihood under each draw, row by row.
    total <- 0
    for (r in seq_len(nrow(games))) {
      g <- games[r, ]
      a <- side(g$winner[[1]], g$winner_weight[[1]], g$time)
      b <- side(g$loser[[1]], g$loser_weight[[1]], g$time)
      pr <- probs(a, b, !is.na(g$home))
      total <- total + log(if (g$tie) pr$tie else pr$i)
    }
    expect_equal(rowSums(log_lik(fit)), unname(total), label = tm)
    # A lineup never seen together, at home, against another in period 2.
    p <- predict(fit, data.frame(item1 = I(list(c("A", "C"))), item2 = I(list("B")),
                                 item1_weight = I(list(c(0.5, 2))), item2_weight = 1,
                                 home = "C", time = 2))
    expect_identical(p$item1, rep("0.5 A + 2.0 C", 3))
    expect_identical(p$time, rep(2, 3))
    pr <- probs(side(c("A", "C"), c(0.5, 2), 2), side("B", 1, 2), TRUE)
    expect_equal(p$mean, c(mean(pr$i), mean(pr$j), mean(pr$tie)), label = tm)
    # Forecasts past the last period, with a player new to the fit.
    expect_message(q <- predict(fit, data.frame(item1 = I(list(c("A", "Z"))), item2 = "B",
                                                time = 5)), "not in the fit")
    expect_equal(sum(q$mean), 1)
    grDevices::pdf(NULL)
    expect_invisible(plot(fit))
    grDevices::dev.off()
  }
  expect_arg_error(predict(fit, data.frame(item1 = "A", item2 = "B")), "newdata", "`time`")
  expect_arg_error(bt_gibbs(games, keep = "A"), "keep", "`time`")
  expect_arg_error(bt_gibbs(games, pool = TRUE, group = rep(c("g", "h"), 12)), "pool")
})
