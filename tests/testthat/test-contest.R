# Contest variables: per game and side, multiplying each side's strength
# by exp(z'gamma).

# Games of A, B and C with a numeric `rest` and a factor `surface` per side,
# drawn games and a home side.
contest_games <- function() {
  data.frame(winner = c("A", "B", "A", "C", "B", "A", "C", "B"),
             loser = c("B", "C", "C", "A", "A", "B", "B", "A"),
             tie = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE),
             home = c("A", NA, "C", "C", "A", NA, "B", "B"),
             rest_winner = c(3, 1, 2, 4, 0, 2, 1, 3),
             rest_loser = c(1, 2, 2, 0, 3, 2, 3, 1),
             surface_winner = c("clay", "grass", "hard", "clay", "grass", "hard", "clay", "grass"),
             surface_loser = c("grass", "grass", "clay", "hard", "clay", "hard", "grass", "clay"))
}

test_that("contest variables follow the exact posterior (quadrature), with and without the Hamiltonian move", {
  skip_on_cran()
  # Two players: p = lambda_A / (lambda_A + lambda_B) has the Beta(shape,
  # shape) prior, gamma its normal prior; each game's winner has odds
  # exp(gamma (x_w - x_l)) times the ratio of the strengths.
  games <- data.frame(winner = c("A", "A", "B", "A", "B", "A", "B", "A"),
                      loser = c("B", "B", "A", "B", "A", "B", "A", "B"),
                      x_winner = c(2, 1, 0, 3, 2, 0, 1, 1),
                      x_loser = c(0, 1, 2, 1, 0, 1, 0, 2))
  shape <- 1.5
  sd <- 1
  exact <- grid_posterior(function(p, g) {
    lw <- ifelse(games$winner == "A", 1, -1)
    ll <- 0
    for (r in seq_len(nrow(games))) {
      d <- lw[r] * (log(p) - log(1 - p)) + g * (games$x_winner[r] - games$x_loser[r])
      ll <- ll + stats::plogis(d, log.p = TRUE)
    }
    stats::dbeta(p, shape, shape, log = TRUE) + stats::dnorm(g, 0, sd, log = TRUE) + ll
  }, list(p = cells(0, 1, 200), g = cells(-4, 4, 200)))
  for (hmc in c(FALSE, TRUE)) {
    set.seed(5)
    fit <- bt_gibbs(games, contest = ~ x, contest_prior_sd = sd, shape = shape,
                    hmc = hmc, iter = 4000, warmup = 300, chains = 2)
    d <- posterior::as_draws_array(fit)
    expect_identical(posterior::variables(d), c("lambda[A]", "lambda[B]", "contest[x]"))
    expect_grid_draws(share(fit, "lambda[A]", c("lambda[A]", "lambda[B]")), exact$p,
                      paste("hmc", hmc, "p"))
    expect_grid_draws(d[, , "contest[x]", drop = TRUE], exact$g, paste("hmc", hmc, "gamma"))
  }
})

test_that("records split by the sides' values and log_lik() scores each game with its multipliers", {
  games <- contest_games()
  set.seed(1)
  fit <- quietly(bt_gibbs(games, contest = ~ rest + surface, iter = 40, warmup = 20,
                          chains = 1))
  vars <- posterior::variables(fit)
  expect_identical(vars[-(1:3)], c("theta", "home", "contest[rest]",
                                   "contest[surfacegrass]", "contest[surfacehard]"))
  # Every game differs in its conditions: one record each.
  expect_length(fit$data$i, nrow(games))
  m <- unclass(posterior::as_draws_matrix(fit))
  ll <- log_lik(fit)
  g <- m[1, c("contest[rest]", "contest[surfacegrass]", "contest[surfacehard]")]
  z <- function(rest, surface) g[1] * rest + g[2] * (surface == "grass") + g[3] * (surface == "hard")
  lam <- m[1, paste0("lambda[", c("A", "B", "C"), "]")]
  names(lam) <- c("A", "B", "C")
  a <- lam[games$winner] * exp(z(games$rest_winner, games$surface_winner)) *
    ifelse(!is.na(games$home) & games$home == games$winner, m[1, "home"], 1)
  b <- lam[games$loser] * exp(z(games$rest_loser, games$surface_loser)) *
    ifelse(!is.na(games$home) & games$home == games$loser, m[1, "home"], 1)
  p <- rk_probs(a, b, m[1, "theta"])
  expect_equal(sort(unname(ll[1, ])), sort(unname(log(ifelse(games$tie, p$tie, p$i)))))
  # Games with the same players and conditions stay one record.
  twice <- rbind(games, games[1, ])
  fit2 <- quietly(bt_gibbs(twice, contest = ~ rest + surface, iter = 10, warmup = 5,
                           chains = 1))
  expect_length(fit2$data$i, nrow(games))
})

test_that("print(), coef() and predict() show the contest coefficients", {
  games <- contest_games()
  set.seed(2)
  fit <- quietly(bt_gibbs(games, contest = ~ rest + surface, iter = 60, warmup = 20,
                          chains = 1))
  expect_output(print(fit), "Contest variables ~rest \\+ surface")
  expect_named(attr(coef(fit), "contest"), c("rest", "surfacegrass", "surfacehard"))
  new <- data.frame(item1 = c("A", "B"), item2 = c("C", "A"), home = c(NA, "A"),
                    rest_item1 = c(2, 0), rest_item2 = c(1, 3),
                    surface_item1 = c("clay", "hard"), surface_item2 = c("grass", "clay"))
  pr <- predict(fit, new)
  m <- unclass(posterior::as_draws_matrix(fit))
  z <- function(r, s) m[, "contest[rest]"] * r + m[, "contest[surfacegrass]"] * (s == "grass") +
    m[, "contest[surfacehard]"] * (s == "hard")
  a <- m[, "lambda[B]"] * exp(z(0, "hard"))
  b <- m[, "lambda[A]"] * exp(z(3, "clay")) * m[, "home"]
  p <- rk_probs(b, a, m[, "theta"])
  expect_equal(pr$mean[pr$item1 == "B" & pr$outcome == "item1"], mean(p$j))
  expect_equal(pr$mean[pr$item1 == "B" & pr$outcome == "tie"], mean(p$tie))
  # The same conditions on both sides cancel: the plain odds.
  even <- predict(fit, transform(new[1, ], rest_item2 = 2, surface_item2 = "clay"))
  q <- m[, "lambda[A]"] / (m[, "lambda[A]"] + m[, "theta"] * m[, "lambda[C]"])
  expect_equal(even$mean[1], mean(q))
  expect_error(predict(fit, new[c("item1", "item2", "rest_item1", "surface_item1",
                                   "surface_item2")]),
               "`rest_item1` and `rest_item2`.*`rest_item2` is missing")
  expect_error(predict(fit, transform(new, surface_item2 = c("grass", "sand"))),
               "levels of the contest variable `surface`.*row 2 has \"sand\" in `surface_item2`")
})

test_that("contest variables are refused where they would be misread", {
  games <- contest_games()[1:6]
  cases <- list(
    single = list(transform(games[1:4], rest = 1), ~ rest,
                  "`wins` has a single column `rest`.*`rest_winner` and `rest_loser`.*cancel"),
    both = list(transform(games, rest = 1), ~ rest, "either `rest` or `rest_winner`"),
    one_side = list(games[-6], ~ rest, "`rest_loser` is missing \\(only `rest_winner`"),
    neither = list(games[1:4], ~ rest, "neither `rest_winner` nor `rest_loser`"),
    na = list(transform(games, rest_loser = replace(rest_loser, 3, NA)), ~ rest,
              "no `NA` in the contest column `rest_loser`; row 3 is NA"),
    response = list(games, y ~ rest, "one-sided formula"),
    offset = list(games, ~ rest + offset(rest), "no `offset\\(\\)` term"),
    not_read = list(games, NULL, "`rest_winner` looks like one side's value of a contest variable.*`contest = ~ rest`")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(bt_gibbs(case[[1]], contest = case[[2]], iter = 10, warmup = 5,
                          chains = 1), case[[3]], class = "tolvane_error_argument",
                 label = name)
  }
  expect_error(bt_gibbs(tennis, contest = ~ rest), "unless `wins` is a data frame")
  expect_error(bt_gibbs(games, contest = ~ rest, tie_model = "davidson"),
               "`contest` must be `NULL` with `tie_model = \"davidson\"`")
  expect_error(bt_gibbs(transform(games, time = 1), contest = ~ rest),
               "`contest` must be `NULL` with a `time` column")
  expect_error(bt_gibbs(games, contest = ~ rest, imh = TRUE), "`imh` must be `NULL` or `FALSE`")
  expect_error(bt_gibbs(games, contest = ~ rest, contest_prior_sd = 0), "`contest_prior_sd`")
})

test_that("a variable equal for both sides of every game keeps its prior, with a warning", {
  skip_on_cran()
  games <- contest_games()[1:6]
  games$same_winner <- games$same_loser <- seq_len(nrow(games))
  set.seed(3)
  expect_warning(fit <- bt_gibbs(games, contest = ~ rest + same, contest_prior_sd = 1.5,
                                 iter = 3000, warmup = 200, chains = 2),
                 "`same` is the same for both sides of every game")
  x <- posterior::as_draws_array(fit)[, , "contest[same]", drop = TRUE]
  expect_draws(x, 0, function(q) stats::qnorm(q, 0, 1.5), "contest[same]")
})

test_that("contest variables work with groups and item covariates", {
  games <- contest_games()[1:6]
  set.seed(4)
  fit <- quietly(bt_gibbs(games, contest = ~ rest, group = rep(c("x", "y"), 4),
                          iter = 30, warmup = 10, chains = 1))
  expect_true("contest[rest]" %in% posterior::variables(fit))
  expect_equal(dim(log_lik(fit)), c(30L, nrow(games)))
  expect_identical(fit$levels, c("x", "y"))
  items <- data.frame(item = c("A", "B", "C"), size = c(-1, 0, 1))
  fit <- quietly(bt_gibbs(games, contest = ~ rest, item_data = items, covariates = ~ size,
                          hmc = TRUE, iter = 30, warmup = 10, chains = 1))
  vars <- posterior::variables(fit)
  expect_identical(vars[-(1:3)], c("theta", "home", "contest[rest]", "beta[(Intercept)]",
                                   "beta[size]", "shape"))
})
