# Placings of teams from choice sets and rank tables, and their first
# places predicted.

team_sets_data <- function() {
  rankings <- list(list(c("a", "b"), "c"), list("c", c("a", "d")), list("b", "e"))
  sets <- list(list("c", c("a", "b"), c("d", "e")), list(c("a", "d"), "c", c("b", "e")),
               list("e", "b", c("a", "c", "d")))
  weights <- list(list(1, c(0.5, 1), c(1, 2)), NULL, list(1, 1.5, c(1, 1, 0.5)))
  table <- data.frame(ranking = rep(c("r1", "r2", "r3"), each = 3),
                      rank = c(2, 1, NA, 2, 1, 0, 2, 1, NA))
  table$lineup <- I(unlist(sets, recursive = FALSE))
  table$weight <- I(unlist(Map(function(w, s) if (is.null(w)) lapply(lengths(s), rep, x = 1)
                               else w, weights, sets), recursive = FALSE))
  list(rankings = rankings, sets = sets, weights = weights, table = table)
}

# Plackett-Luce on the lineups' weighted sums, the set's unplaced lineups
# below the placed ones, under every draw.
team_sets_loglik <- function(lam, placed, set, w) {
  s_set <- lapply(seq_along(set), function(k) as.vector(lam[, set[[k]], drop = FALSE] %*% w[[k]]))
  key <- vapply(set, function(x) paste(sort(x), collapse = " "), "")
  at <- match(vapply(placed, function(x) paste(sort(x), collapse = " "), ""), key)
  left <- Reduce(`+`, s_set)
  ll <- 0
  for (k in at) {
    ll <- ll + log(s_set[[k]] / left)
    left <- left - s_set[[k]]
  }
  ll
}

test_that("choice sets and rank tables of lineups fit the same placings", {
  x <- team_sets_data()
  set.seed(3)
  fit <- quietly(pl_gibbs(x$rankings, teams = TRUE, sets = x$sets, team_weights = x$weights,
                          iter = 60, warmup = 30, chains = 2))
  set.seed(3)
  tab <- quietly(pl_gibbs(x$table, teams = TRUE, input = "ranks", iter = 60, warmup = 30,
                          chains = 2))
  expect_identical(unclass(tab$draws), unclass(fit$draws))
  # The unplaced lineups of each set rank below the placed ones.
  m <- unclass(posterior::as_draws_matrix(fit))
  lam <- m[, paste0("lambda[", letters[1:5], "]")]
  colnames(lam) <- letters[1:5]
  w <- Map(function(w, s) if (is.null(w)) lapply(lengths(s), rep, x = 1) else w,
           x$weights, x$sets)
  expected <- vapply(1:3, function(r) team_sets_loglik(lam, x$rankings[[r]], x$sets[[r]], w[[r]]),
                     numeric(nrow(lam)))
  expect_equal(matrix(log_lik(fit), nrow(lam)), unname(expected))
  p <- predict(fit, x$rankings, sets = x$sets, team_weights = x$weights)
  expect_equal(p$mean, colMeans(exp(expected)))
  expect_equal(predict(fit, x$table, input = "ranks")$mean, p$mean)
  # Without sets, each ranking ranks the lineups it places.
  set.seed(3)
  named <- quietly(pl_gibbs(x$rankings, teams = TRUE, sets = "named", iter = 60, warmup = 30,
                            chains = 2))
  set.seed(3)
  expect_identical(unclass(named$draws), unclass(quietly(pl_gibbs(
    x$rankings, teams = TRUE, iter = 60, warmup = 30, chains = 2))$draws))
})

test_that("predict(type = \"first\") gives each lineup's chance of placing first in its field", {
  x <- team_sets_data()
  set.seed(1)
  fit <- quietly(pl_gibbs(x$rankings, teams = TRUE, iter = 40, warmup = 20, chains = 1))
  fields <- list(list(c("a", "b"), "c", "e"), list("d", c("b", "e")))
  p <- predict(fit, fields, type = "first", team_weights = list(list(c(1, 0.5), 1, 2), NULL))
  expect_identical(p$field, c(1L, 1L, 1L, 2L, 2L))
  expect_identical(p$lineup, c("a + 0.5 b", "c", "2 e", "d", "b + e"))
  m <- unclass(posterior::as_draws_matrix(fit))
  lam <- function(k) m[, paste0("lambda[", k, "]")]
  s <- cbind(lam("a") + 0.5 * lam("b"), lam("c"), 2 * lam("e"))
  expect_equal(p$mean[1:3], colMeans(s / rowSums(s)))
  expect_equal(p$mean[4], mean(lam("d") / (lam("d") + lam("b") + lam("e"))))
  # With groups, every group's chances.
  set.seed(1)
  grouped <- quietly(pl_gibbs(x$rankings, teams = TRUE, group = c("g", "h", "g"),
                              iter = 40, warmup = 20, chains = 1))
  pg <- predict(grouped, fields, type = "first")
  expect_identical(pg$group, rep(c("g", "h"), each = 5))
  expect_equal(as.vector(tapply(pg$mean, list(pg$field, pg$group), sum)), rep(1, 4))
})

test_that("choice sets, rank tables and first places of teams refuse bad input by name", {
  x <- team_sets_data()
  fit <- quietly(pl_gibbs(x$rankings, teams = TRUE, iter = 20, warmup = 10, chains = 1))
  run <- function(...) pl_gibbs(..., teams = TRUE, iter = 20, warmup = 10, chains = 1)
  bad_rank <- x$table
  bad_rank$rank[2] <- 3
  cases <- list(
    list(quote(run(x$rankings, sets = x$sets[1:2])), "sets", "have length 3"),
    list(quote(run(x$rankings, sets = "all")), "sets", "no ranking chose among every lineup"),
    list(quote(run(x$rankings, sets = replace(x$sets, 1, list(list("c", "a", c("d", "e")))))),
         "sets", "ranking 1 places a . b, which set 1 does not hold"),
    list(quote(run(x$rankings, sets = replace(x$sets, 1, list(list("c", c("a", "b"), "a"))))),
         "sets", "set 1 names \"a\" twice"),
    list(quote(run(x$table, input = "ranks", sets = x$sets)), "sets", "rank `NA` or 0"),
    list(quote(run(x$table, input = "ranks", team_weights = x$weights)), "team_weights",
         "`weight` column"),
    list(quote(run(x$table[-3], input = "ranks")), "rankings", "`lineup` is missing"),
    list(quote(run(cbind(x$table, judge = 1), input = "ranks")), "rankings", "it has `judge`"),
    list(quote(run(bad_rank, input = "ranks")), "rankings", "ranking \"r1\" has ranks 2, 3"),
    list(quote(run(x$rankings, input = "ranks")), "rankings", "be a data frame"),
    list(quote(run(x$rankings, input = "scores")), "input", "\"orderings\" or \"ranks\""),
    list(quote(predict(fit, type = "first")), "newdata", "no team's"),
    list(quote(predict(fit, x$rankings, type = "first", sets = x$sets)), "sets",
         "each field of `newdata`"),
    list(quote(predict(fit, x$table[-3], input = "ranks")), "newdata", "`lineup` is missing"),
    list(quote(predict(fit, x$table, input = "ranks", type = "first")), "input", "any order"))
  for (cs in cases) expect_arg_error(eval(cs[[1]]), cs[[2]], cs[[3]])
})
