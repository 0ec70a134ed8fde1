test_that("P(i beats j) of two items follows its exact Beta posterior", {
  # With Gamma(1, 1) priors lambda_a / (lambda_a + lambda_b) has a Beta(1, 1)
  # prior, so after 7 wins to 3 its posterior is Beta(8, 4).
  set.seed(11)
  fit <- bt_gibbs(wins_matrix(c("a", "b"), c("a>b" = 7, "b>a" = 3)),
                  iter = 2000, warmup = 200, chains = 2)
  pairs <- data.frame(item1 = c("a", "b"), item2 = c("b", "a"))
  out <- predict(fit, pairs, level = 0.8)
  expect_equal(out$outcome, c("item1", "item2", "item1", "item2"))
  p <- share(fit, "lambda[a]", c("lambda[a]", "lambda[b]"))
  mcse <- c(posterior::mcse_mean(p), posterior::mcse_quantile(p, 0.1),
            posterior::mcse_quantile(p, 0.9))
  a_wins <- unlist(out[1, c("mean", "lower", "upper")])
  exact <- c(8 / 12, stats::qbeta(c(0.1, 0.9), 8, 4))
  expect_true(all(abs(a_wins - exact) < 4 * mcse + 1e-3))
  # The same game seen from b's side.
  expect_equal(out$mean[4], out$mean[1])
  expect_equal(out$mean[3], 1 - out$mean[1])
  expect_equal(out$upper[2], 1 - out$lower[1])
})

test_that("ties and home advantage enter as the model says", {
  games <- data.frame(winner = c("a", "b", "a", "b"), loser = c("b", "a", "b", "a"),
                      tie = c(FALSE, FALSE, TRUE, FALSE),
                      home = c("a", "b", "a", NA), count = c(6, 3, 3, 2))
  set.seed(2)
  fit <- bt_gibbs(games, iter = 200, warmup = 50, chains = 2)
  m <- posterior::as_draws_matrix(fit)
  la <- as.vector(m[, "lambda[a]"])
  lb <- as.vector(m[, "lambda[b]"])
  th <- as.vector(m[, "theta"])
  h <- as.vector(m[, "home"])
  # b at home against a, by hand.
  hb <- h * lb
  hand <- c(item1 = mean(la / (la + th * hb)), item2 = mean(hb / (th * la + hb)),
            tie = mean((th^2 - 1) * la * hb / ((la + th * hb) * (th * la + hb))))
  out <- predict(fit, data.frame(item1 = c("a", "a"), item2 = c("b", "b"),
                                 home = c("b", NA)))
  expect_equal(out$outcome, rep(c("item1", "item2", "tie"), 2))
  expect_equal(out$home, rep(c("b", NA), each = 3))
  expect_equal(setNames(out$mean[1:3], names(hand)), hand)
  neutral <- c(mean(la / (la + th * lb)), mean(lb / (th * la + lb)))
  expect_equal(out$mean[4:5], neutral)
  expect_equal(sum(out$mean[4:6]), 1)
  expect_true(all(out$lower <= out$mean & out$mean <= out$upper))
})

test_that("Davidson's ties enter predictions as the model says", {
  games <- data.frame(winner = c("a", "b", "a", "b"), loser = c("b", "a", "b", "a"),
                      tie = c(FALSE, FALSE, TRUE, FALSE),
                      home = c("a", "b", "a", NA), count = c(6, 3, 3, 2))
  set.seed(2)
  fit <- quietly(bt_gibbs(games, iter = 200, warmup = 50, chains = 2,
                          tie_model = "davidson"))
  m <- posterior::as_draws_matrix(fit)
  la <- as.vector(m[, "lambda[a]"])
  hb <- as.vector(m[, "home"]) * as.vector(m[, "lambda[b]"])
  nu <- as.vector(m[, "nu"])
  # b at home against a, by hand.
  den <- la + hb + nu * sqrt(la * hb)
  hand <- c(mean(la / den), mean(hb / den), mean(nu * sqrt(la * hb) / den))
  out <- predict(fit, data.frame(item1 = "a", item2 = "b", home = "b"))
  expect_equal(out$outcome, c("item1", "item2", "tie"))
  expect_equal(out$mean, hand)
  expect_true(all(out$lower <= out$mean & out$mean <= out$upper))
})

test_that("rankings and first choices have their Plackett-Luce probabilities", {
  rankings <- rbind(c("a", "b", "c"), c("a", "c", "b"), c("b", "a", "c"),
                    c("c", "a", "b"))
  set.seed(3)
  fit <- pl_gibbs(rankings, iter = 200, warmup = 50, chains = 2)
  m <- posterior::as_draws_matrix(fit)
  l <- lapply(c(a = "lambda[a]", b = "lambda[b]", c = "lambda[c]"),
              function(v) as.vector(m[, v]))
  total <- l$a + l$b + l$c
  # b, a, c among all; c over a alone; b first of three.
  out <- predict(fit, list(c("b", "a"), c("c", "a")),
                 sets = list(c("a", "b", "c"), c("a", "c")))
  expect_equal(out$ranking, 1:2)
  expect_equal(out$mean, c(mean(l$b / total * l$a / (l$a + l$c)),
                           mean(l$c / (l$a + l$c))))
  first <- predict(fit)
  expect_equal(first$item, c("a", "b", "c"))
  expect_equal(first$mean, vapply(l, function(x) mean(x / total), 1),
               ignore_attr = TRUE)
  expect_equal(sum(first$mean), 1)
})

test_that("groups and mixtures predict per group and as a mixture", {
  rankings <- rbind(c(1, 2, 3), c(1, 3, 2), c(3, 2, 1), c(3, 1, 2))
  set.seed(4)
  grouped <- pl_gibbs(rankings, input = "orderings", group = c("x", "x", "y", "y"),
                      iter = 100, warmup = 50, chains = 2)
  m <- posterior::as_draws_matrix(grouped)
  p_first <- function(g, item)
    mean(m[, sprintf("lambda[%s,%d]", g, item)] /
           rowSums(m[, sprintf("lambda[%s,%d]", g, 1:3)]))
  out <- predict(grouped, list(3), sets = "all")
  expect_equal(out$group, c("x", "y"))
  expect_equal(out$mean, c(p_first("x", 3), p_first("y", 3)))
  expect_equal(predict(grouped, list(3, 3), sets = "all", group = c("y", "x"))$mean,
               rev(out$mean))
  first <- predict(grouped, type = "first")
  expect_equal(first$mean[first$group == "y" & first$item == "3"], p_first("y", 3))

  set.seed(5)
  mix <- pl_gibbs(rankings, input = "orderings", clusters = 2, iter = 100,
                  warmup = 50, chains = 2)
  m <- posterior::as_draws_matrix(mix)
  share_1 <- function(k) m[, sprintf("lambda[%d,1]", k)] /
    rowSums(m[, sprintf("lambda[%d,%d]", k, 1:3)])
  by_hand <- mean(m[, "omega[1]"] * share_1(1) + m[, "omega[2]"] * share_1(2))
  first <- predict(mix)
  expect_equal(unique(first$group), c("1", "2", "mixture"))
  expect_equal(first$mean[first$group == "mixture" & first$item == "1"], by_hand)
  expect_equal(predict(mix, list(1), sets = "all")$mean, by_hand)
})

test_that("predict() refuses what it cannot read, naming the argument", {
  set.seed(6)
  bt <- bt_gibbs(wins_matrix(c("a", "b"), c("a>b" = 2, "b>a" = 1)), iter = 20,
                 warmup = 10, chains = 1)
  pl <- pl_gibbs(rbind(c("a", "b"), c("b", "a")), iter = 20, warmup = 10,
                 chains = 1)
  cases <- list(
    list(bt, list(data.frame(item1 = "a", item2 = "b", result = "a")),
         "`newdata`.*not `result`"),
    list(bt, list(data.frame(player = "a", item2 = "b")), "`newdata`.*`item1`"),
    list(bt, list(data.frame(item1 = "a", item2 = "a")), "`newdata`.*different"),
    list(bt, list(data.frame(item1 = "a", item2 = "b", home = TRUE)),
         "`newdata`.*TRUE could mean"),
    list(bt, list(data.frame(item1 = "a", item2 = "b", home = "a")),
         "`newdata`.*no home advantage"),
    list(bt, list(data.frame(item1 = "a", item2 = "b"), type = "first"), "`type`"),
    list(bt, list(data.frame(item1 = "a", item2 = "b"), level = 1.5), "`level`"),
    list(pl, list(list(c("a", "z")), sets = "all"), "`newdata`.*\"z\""),
    list(pl, list(list("a")), "`sets`"),
    list(pl, list(list("a"), type = "first"), "`newdata`"),
    list(pl, list(type = "ranking"), "`newdata`")
  )
  for (case in cases)
    expect_error(do.call(predict, c(list(case[[1]]), case[[2]])), case[[3]],
                 class = "tolvane_error_argument")
})

test_that("hostile newdata for outcomes is read right or refused, naming the column", {
  set.seed(7)
  games <- data.frame(winner = c(1, 2, 2), loser = c(2, 1, 3))
  fit <- suppressWarnings(bt_gibbs(games, iter = 20, warmup = 10, chains = 1))
  m <- posterior::as_draws_matrix(fit)
  p12 <- mean(m[, "lambda[1]"] / (m[, "lambda[1]"] + m[, "lambda[2]"]))
  pair <- data.frame(item1 = "1", item2 = "2")
  # P(first beats second) of each row, read from a prediction.
  first_wins <- function(out) out$mean[out$outcome == names(out)[1]]
  # Without home advantage there is no `home` column.
  reads <- function(cols, want)
    function(out) {
      expect_named(out, c(cols, "outcome", "mean", "lower", "upper"))
      expect_identical(out$outcome, rep(cols, length(want)))
      expect_equal(first_wins(out), want)
    }
  cases <- list(
    list(list(1, 2), "be a data frame with columns `item1` and `item2`, not a list"),
    list(as.matrix(pair), "be a data frame"),
    list(cbind(pair, n = 3), "not `n`; `n` is an outcome"),
    list(cbind(pair, tie = FALSE, count = 3, n = 3), "not `n`; `n` is an outcome"),
    list(cbind(pair, season = 1), paste0("only the columns that are read \\(`item1`, `item2`, ",
                                         "`home`\\), not `season`; to leave other columns ",
                                         "out, select those to read: ",
                                         "`newdata\\[c\\(\"item1\", \"item2\"\\)\\]`")),
    list(data.frame(Item1 = "1", item2 = "2"), "`Item1` is probably `item1`"),
    list(data.frame(item1 = "1", loser = "2"),
         "columns `item1` and `item2` or `winner` and `loser`; it has columns of both"),
    list(data.frame(item1 = "1", item2 = "2", item1 = "3", check.names = FALSE),
         "each column once"),
    list(data.frame(winner = "1"), "have columns `winner` and `loser`; `loser` is missing"),
    list(data.frame(item1 = c("1", ""), item2 = "2"),
         "no empty name in `item1`; row 2 has \"\", which is taken for a missing player"),
    list(data.frame(item1 = "1", item2 = NA), "no missing `item2`; row 1 is NA"),
    list(data.frame(item1 = TRUE, item2 = "2"), "whole-number ids in `item1`; it is a logical column"),
    list(data.frame(item1 = 1i, item2 = "2"), "it is a complex column"),
    list(data.frame(item1 = as.Date("2020-01-01"), item2 = "2"), "it is a Date column"),
    list(data.frame(item1 = 1.5, item2 = 2), "whole-number ids in `item1`; row 1 has 1.5"),
    list(data.frame(item1 = Inf, item2 = 2), "row 1 has Inf"),
    list(data.frame(winner = 2, loser = 2), "`loser` different from `winner`; row 1"),
    list(cbind(pair, home = "3"), "`home` that is `item1` or `item2`.*row 1 has \"3\""),
    list(cbind(pair, home = "1"), "no `home` side: the model has no home advantage"),
    list(pair, reads(c("item1", "item2"), p12)),
    # The outcomes the fit read are ignored, as predict.lm() ignores the
    # response.
    list(cbind(pair, count = 3, tie = FALSE), reads(c("item1", "item2"), p12)),
    list(data.frame(winner = "1", loser = "2", tie = TRUE), reads(c("winner", "loser"), p12)),
    list(data.frame(winner = c(1, 2), loser = c(2L, 1L)),
         reads(c("winner", "loser"), c(p12, 1 - p12))),
    list(data.frame(item1 = factor("1", 1:5), item2 = factor("2", 1:5)),
         reads(c("item1", "item2"), p12)),
    list(cbind(data.frame(item1 = c("1", "1"), item2 = "2"), home = c("", NA)),
         reads(c("item1", "item2"), c(p12, p12))),
    list(structure(pair, class = c("tbl_df", "tbl", "data.frame")),
         reads(c("item1", "item2"), p12)),
    list(pair[0, ], reads(c("item1", "item2"), numeric())),
    list(data.frame(winner = character(), loser = character(), home = character()),
         reads(c("winner", "loser"), numeric()))
  )
  for (case in cases) {
    if (is.character(case[[2]])) {
      expect_arg_error(predict(fit, case[[1]]), "newdata", case[[2]])
    } else {
      case[[2]](predict(fit, case[[1]]))
    }
  }
})

test_that("an item new to the fit is predicted from its prior", {
  # Z ~ Gamma(2, 3) against a's draws, independent of them: per draw,
  # E[Z / (Z + a)] by quadrature. One Z per draw: within 4 MC errors.
  set.seed(8)
  fit <- bt_gibbs(wins_matrix(c("a", "b"), c("a>b" = 5, "b>a" = 2)), shape = 2, rate = 3,
                  iter = 2000, warmup = 100, chains = 1)
  a <- as.vector(posterior::as_draws_matrix(fit)[, "lambda[a]"])
  exact <- mean(vapply(a, function(x) stats::integrate(function(z)
    z / (z + x) * stats::dgamma(z, 2, 3), 0, Inf)$value, 0))
  expect_message(out <- predict(fit, data.frame(item1 = c("z", "z"), item2 = c("a", "y"))),
                 "\"z\", \"y\" not in the fit: their strengths are drawn from the prior",
                 class = "tolvane_message_new_items")
  expect_lt(abs(out$mean[1] - exact), 4 * 0.5 / sqrt(length(a)))
  # Two newcomers alike: even on average.
  expect_lt(abs(out$mean[3] - 0.5), 4 * 0.5 / sqrt(length(a)))
  # Pooled groups: a parent nu ~ Gamma(shape, 1) shared by the groups, and
  # Gamma(kappa, kappa nu) around it under each draw's kappa.
  games <- data.frame(winner = c("a", "b", "a", "a"), loser = c("b", "a", "b", "b"))
  set.seed(9)
  fit <- quietly(bt_gibbs(games, group = c("x", "x", "y", "y"), pool = TRUE, shape = 2, rate = 3,
                          iter = 1000, warmup = 100, chains = 1))
  m <- unclass(posterior::as_draws_matrix(fit))
  set.seed(10)
  lam <- Tolvane:::prior_strengths(fit, 4, 2)
  ref <- lapply(1:4, function(r) {
    nu <- stats::rgamma(nrow(m), 2, 1)
    sapply(1:2, function(g) stats::rgamma(nrow(m), m[, "kappa"], m[, "kappa"] * nu) / 3)
  })
  for (g in 1:2)
    expect_gt(stats::ks.test(as.vector(lam[[g]]),
                             unlist(lapply(ref, function(r) r[, g])))$p.value, 1e-3)
  expect_equal(stats::cor(log(as.vector(lam[[1]])), log(as.vector(lam[[2]]))),
               mean(sapply(ref, function(r) stats::cor(log(r))[1, 2])), tolerance = 0.1)
  out <- suppressMessages(predict(fit, data.frame(item1 = "z", item2 = "a", group = "y")))
  expect_identical(out$group, c("y", "y"))
  expect_equal(sum(out$mean), 1)
})

test_that("one ranking, no ranking and one draw keep their shape", {
  r <- list(c(1, 2, 3), c(3, 1, 2), c(2, 3), c(3, 2, 1))
  set.seed(7)
  fits <- list(
    single = quietly(pl_gibbs(r, sets = "all", iter = 20, warmup = 5, chains = 2)),
    grouped = quietly(pl_gibbs(r, sets = "all", group = c("x", "y", "x", "y"),
                               iter = 20, warmup = 5, chains = 2)),
    mixture = quietly(pl_gibbs(r, sets = "all", clusters = 2, iter = 20,
                               warmup = 5, chains = 2)),
    one_draw = quietly(pl_gibbs(r, sets = "all", iter = 1, warmup = 0, chains = 1)),
    one_draw_mixture = quietly(pl_gibbs(r, sets = "all", clusters = 2, iter = 1,
                                        warmup = 0, chains = 1)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    two <- predict(fit, list(c(3, 1), 2), sets = "all")
    one <- predict(fit, list(c(3, 1)), sets = "all")
    # The one-ranking answer is the first ranking's rows of the two-ranking one.
    expect_equal(one, two[two$ranking == 1, ], ignore_attr = TRUE, info = name)
    expect_identical(nrow(one), if (fit$type == "grouped") 2L else 1L,
                     info = name)
    none <- predict(fit, list(), sets = "all")
    expect_identical(nrow(none), 0L, info = name)
    expect_identical(names(none), names(one), info = name)
    expect_identical(vapply(none, class, ""), vapply(one, class, ""), info = name)
    expect_identical(nrow(predict(fit, matrix(numeric(0), 0, 3))), 0L, info = name)
    first <- predict(fit, type = "first")
    by_group <- if (is.null(first$group)) rep(1, nrow(first)) else first$group
    expect_equal(as.vector(tapply(first$mean, by_group, sum)),
                 rep(1, length(unique(by_group))), info = name)
    if (grepl("one_draw", name))
      expect_identical(first$lower, first$upper, info = name)
  }
  grouped <- predict(fits$grouped, list(c(3, 1)), sets = "all", group = "y")
  expect_identical(grouped$group, "y")
  expect_equal(grouped$mean, predict(fits$grouped, list(c(3, 1)),
                                     sets = "all")$mean[2])
  # A numeric matrix that reads both ways needs `input`, named as such.
  expect_error(predict(fits$single, rbind(c(2, 3, 1))),
               "^`input` must.*Row 1, c\\(2, 3, 1\\)", class = "tolvane_error_argument")
  expect_equal(predict(fits$single, rbind(c(2, 3, 1)), input = "orderings"),
               predict(fits$single, list(c(2, 3, 1))))
  expect_error(predict(fits$single, list(c(1, 1, 2)), sets = "all"),
               "^`newdata` must not name an item twice",
               class = "tolvane_error_argument")
})

test_that("a fit's class names its model and kind, before tolvane_fit", {
  games <- data.frame(winner = c("a", "b", "c", "a"), loser = c("b", "c", "a", "c"),
                      time = c(1, 1, 2, 2))
  r <- list(c(1, 2, 3), c(3, 1, 2), c(2, 3, 1), c(3, 2, 1))
  run <- function(f, ...) quietly(f(..., iter = 10, warmup = 5, chains = 1))
  set.seed(3)
  cases <- list(
    list(run(bt_gibbs, games[1:2]), "bt", "single"),
    list(run(bt_gibbs, games[1:2], group = c("x", "x", "y", "y")), "bt", "grouped"),
    list(run(bt_gibbs, games), "bt", "dynamic"),
    list(run(pl_gibbs, r), "pl", "single"),
    list(run(pl_gibbs, r, group = c("x", "y", "x", "y")), "pl", "grouped"),
    list(run(pl_gibbs, r, clusters = 2), "pl", "mixture"),
    list(run(pl_gibbs, r, time = c(1, 1, 2, 2)), "pl", "dynamic"))
  for (case in cases) {
    fit <- case[[1]]
    kind <- paste0("tolvane_", case[[2]])
    expect_identical(class(fit), c(paste0(kind, "_", case[[3]]), kind, "tolvane_fit"))
    expect_identical(fit$type, case[[3]])
    # A fit saved before fits had kinds predicts and gives coefficients as
    # one of its kind.
    old <- fit
    class(old) <- "tolvane_fit"
    expect_identical(coef(old), coef(fit))
    pair <- data.frame(item1 = "a", item2 = "b")
    if (case[[3]] == "dynamic") pair$time <- 2
    if (case[[3]] == "grouped" && case[[2]] == "bt") pair$group <- "x"
    guess <- function(f) if (case[[2]] == "bt") predict(f, pair) else predict(f, type = "first")
    set.seed(1)
    p_old <- guess(old)
    set.seed(1)
    expect_identical(p_old, guess(fit))
  }
})
