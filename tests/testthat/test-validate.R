# The settings every sampler shares, refused by name before any draw
# (expect_arg_error() also checks that .Random.seed did not move).
test_that("run settings out of range are refused before any draw", {
  big <- 2^31
  cases <- list(
    list(quote(bt_gibbs(tennis, iter = 3e9)), "iter", "at most 2,147,483,647"),
    list(quote(bt_gibbs(tennis, iter = big, warmup = 0)), "iter", "at most"),
    list(quote(bt_gibbs(tennis, chains = big)), "chains", "at most"),
    list(quote(bt_gibbs(tennis, iter = 2e9, warmup = 2e9)), "warmup",
         "iter \\+ warmup"),
    list(quote(bt_gibbs(tennis, iter = NaN)), "iter", "not NaN"),
    list(quote(bt_gibbs(tennis, iter = NA)), "iter", "not NA"),
    list(quote(bt_gibbs(tennis, iter = 2.0000000001)), "iter", "not 2.0000000001"),
    list(quote(bt_gibbs(tennis, iter = "10")), "iter", "\"10\""),
    list(quote(bt_gibbs(tennis, iter = list(10))), "iter", "a list of length 1"),
    list(quote(bt_gibbs(tennis, warmup = -1)), "warmup", "non-negative"),
    list(quote(bt_gibbs(tennis, chains = 0)), "chains", "positive"),
    list(quote(bt_gibbs(tennis, shape = Inf)), "shape", "finite"),
    list(quote(bt_gibbs(tennis, shape = 1e-10)), "shape", "at least 0.02 with 5"),
    list(quote(bt_gibbs(tennis[1:2, 1:2], shape = 0.03)), "shape", "at least 0.05"),
    list(quote(bt_gibbs(tennis, rate = 0)), "rate", "positive"),
    list(quote(bt_gibbs(tennis, rate = c(1, 2))), "rate", "a numeric vector of length 2"),
    list(quote(bt_gibbs(tennis, theta_prior = array(1:3))), "theta_prior",
         "an array of length 3"),
    list(quote(bt_gibbs(tennis, home_prior = c(1, NA))), "home_prior", "shape and rate"),
    list(quote(bt_gibbs(tennis, rescale = NA)), "rescale", "`TRUE` or `FALSE`"),
    list(quote(bt_gibbs(tennis, hmc = "yes")), "hmc", "`NULL`, `TRUE` or `FALSE`"),
    list(quote(bt_gibbs(tennis, strengths = as.list(1:5))), "strengths",
         "a vector with one entry per item, not a list of length 5"),
    list(quote(bt_gibbs(tennis, strengths = matrix(1:5))), "strengths",
         "a vector with one entry per item, not a matrix"),
    list(quote(bt_gibbs(tennis, strengths = c("a", "a", "", "b", "b"))),
         "strengths", "entry 3 is \"\""),
    list(quote(pl_gibbs(german_goals, iter = 1e10)), "iter", "at most"),
    list(quote(pl_gibbs(german_goals, shape = 0.001)), "shape", "at least 0.025"),
    list(quote(pl_gibbs(german_goals, clusters = 3e9)), "clusters", "at most"),
    list(quote(pl_gibbs(german_goals, alpha = -1)), "alpha", "positive"),
    list(quote(pl_gibbs(german_goals, start = "mean")), "start", "\"mode\" or \"prior\""),
    list(quote(pl_gibbs(german_goals, relabel = 1)), "relabel", "`TRUE` or `FALSE`"),
    list(quote(pl_gibbs(german_goals, joint = NA)), "joint", "`NULL`, `TRUE`"),
    list(quote(print(fit_bt, digits = 0)), "digits", "positive"),
    list(quote(print(fit_bt, n = -1)), "n", "or `Inf`"),
    list(quote(summary(fit_bt, probs = 1)), "probs", "probabilities"),
    list(quote(summary(fit_bt, probs = NaN)), "probs", "probabilities"),
    list(quote(plot(fit_bt, level = c(0.5, 0.9))), "level", "single number"),
    list(quote(plot(fit_bt, top = 2.5)), "top", "positive whole number")
  )
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

# Combinations the models cannot fit, each listed in its argument's help:
# refused by that argument's name, whatever else is given.
test_that("combinations without a model are refused by the argument's name", {
  g <- data.frame(winner = c("A", "B", "A"), loser = c("B", "C", "C"), time = 1:3)
  idata <- data.frame(x = 1:3, row.names = c("A", "B", "C"))
  r <- rbind(c("a", "b", "c"), c("b", "a", "c"))
  rdata <- data.frame(x = 1:3, row.names = c("a", "b", "c"))
  set.seed(8)
  single <- quietly(pl_gibbs(r, iter = 20, warmup = 10, chains = 1))
  grouped <- quietly(pl_gibbs(r, group = c("x", "y"), iter = 20, warmup = 10, chains = 1))
  cases <- list(
    list(quote(bt_gibbs(g, strengths = c(1, 1, 2))), "strengths", "in each period"),
    list(quote(bt_gibbs(g, item_data = idata, covariates = ~ x)), "covariates",
         "chain over periods"),
    list(quote(bt_gibbs(g, item_data = idata)), "item_data", "chain over periods"),
    list(quote(bt_gibbs(g, hmc = TRUE)), "hmc", "chain over periods"),
    list(quote(bt_gibbs(g, imh = TRUE)), "imh", "chain over periods"),
    list(quote(bt_gibbs(transform(g, time = factor(time, ordered = TRUE)), period = 2)),
         "period", "levels are the periods"),
    list(quote(pl_gibbs(r, time = 1:2, item_data = rdata)), "item_data", "chain over periods"),
    list(quote(pl_gibbs(r, time = 1:2, clusters = 2, cluster_covariates = ~ x,
                        judge_data = data.frame(x = 1:2))), "clusters", "mixtures"),
    list(quote(pl_gibbs(r, time = 1:2, cluster_covariates = ~ x,
                        judge_data = data.frame(x = 1:2))), "cluster_covariates", "mixtures"),
    list(quote(pl_gibbs(r, time = 1:2, judge_data = data.frame(x = 1:2))), "judge_data",
         "mixtures"),
    list(quote(predict(single, list(c("a", "b")), group = "x")), "group", "without groups"),
    list(quote(predict(single, type = "first", group = "x")), "group", "without groups"),
    list(quote(predict(grouped, type = "first", group = "x")), "group", "every group"),
    list(quote(predict(single, list(c("a", "b")), time = 1)), "time", "one strength per item"),
    list(quote(predict(single, type = "first", item_data = rdata)), "item_data",
         "Bradley-Terry outcomes only"),
    list(quote(predict(fit_mix, list(c("a", "b")), type = "cluster")), "newdata",
         "`judge_data`"),
    list(quote(plot(fit_bt, items = "Graf")), "items", "`top` chooses"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("the prior's rate changes the scale of the strengths and nothing else", {
  # The chains run at rate 1: the same seed gives the same shares draw for
  # draw, from the smallest to the largest rates, with every move.
  shares <- function(rate, ...) {
    set.seed(5)
    fit <- quietly(bt_gibbs(tennis, iter = 200, warmup = 100, chains = 2,
                            rate = rate, ...))
    list(pi = as.matrix(fit), lambda = posterior::as_draws_matrix(fit))
  }
  for (moves in list(list(hmc = FALSE, imh = FALSE), list(hmc = FALSE, imh = TRUE),
                     list(hmc = TRUE, imh = FALSE))) {
    unit <- do.call(shares, c(list(1), moves))
    for (rate in c(1e-100, 1e100)) {
      scaled <- do.call(shares, c(list(rate), moves))
      expect_equal(scaled$pi, unit$pi, tolerance = 1e-10)
      expect_equal(unclass(scaled$lambda) * rate, unclass(unit$lambda),
                   tolerance = 1e-10, ignore_attr = TRUE)
    }
  }
  set.seed(6)
  top <- rbind(c("a", "b"), c("b", "c"), c("a", "c"))
  one <- quietly(pl_gibbs(top, sets = "named", clusters = 2, iter = 50,
                          warmup = 20, chains = 1))
  set.seed(6)
  huge <- quietly(pl_gibbs(top, sets = "named", clusters = 2, iter = 50,
                           warmup = 20, chains = 1, rate = 1e80))
  expect_equal(as.matrix(huge), as.matrix(one), tolerance = 1e-10)
})

test_that("the smallest allowed shape still gives finite draws", {
  set.seed(7)
  two <- wins_matrix(c("A", "B"), c("A>B" = 3, "B>A" = 2))
  fit <- quietly(bt_gibbs(two, shape = 0.05, iter = 2000, warmup = 100,
                          chains = 2))
  expect_true(all(is.finite(as.matrix(fit))))
  # pi[A] is Beta(shape + 3, shape + 2) a posteriori.
  expect_beta_draws(as.array(fit)[, , "pi[A]"], 3.05, 2.05)
})

test_that("messages describe values as they are", {
  expect_identical(describe(NaN), "NaN")
  expect_identical(describe(NA_real_), "NA")
  expect_identical(describe(2.0000000001), "2.0000000001")
  expect_identical(describe(array(1:3)), "an array of length 3")
  expect_identical(describe(as.Date("2020-01-01") + 0:1), "a Date vector of length 2")
  expect_identical(describe(1i + 1:2), "a complex vector of length 2")
  expect_identical(describe(factor(c("a", "b"))), "a factor vector of length 2")
})

test_that("methods refuse a fit edited into an inconsistent state", {
  edits <- list(
    list(function(f) { f$draws <- NULL; f }, "draws"),
    list(function(f) { f$model <- "elo"; f }, "model"),
    list(function(f) { f$type <- NA; f }, "type"),
    list(function(f) { f$items <- NULL; f }, "items"),
    list(function(f) { f$draws <- f$draws[, , 1:3]; f }, "3 strengths, not 5"),
    list(function(f) { f$levels <- c("a", "b"); f }, "levels"),
    list(function(f) structure(list(), class = "tolvane_fit"), "draws"),
    # Methods dispatch on the class: one that says another model is refused.
    list(function(f) { class(f) <- c("tolvane_pl_single", "tolvane_pl", "tolvane_fit"); f },
         "class does not match")
  )
  calls <- list(
    list(function(f) print(f), "x"), list(function(f) summary(f), "object"),
    list(function(f) coef(f), "object"), list(function(f) plot(f), "x"),
    list(function(f) predict(f), "object"), list(function(f) log_lik(f), "fit"),
    list(function(f) posterior::as_draws(f), "x"),
    list(function(f) posterior::as_draws_df(f), "x"),
    list(function(f) as.matrix(f), "x"), list(function(f) posterior::variables(f), "x"),
    list(function(f) posterior::ndraws(f), "x")
  )
  for (edit in edits) for (cl in calls)
    expect_arg_error(cl[[1]](edit[[1]](fit_bt)), cl[[2]], edit[[2]])
  no_draws <- fit_mix
  no_draws$draws <- NULL
  expect_arg_error(membership(no_draws), "fit", "draws")
})
