# Draws of three items, one per ordering listed (best first), each draw at
# its own scale: the ranks of every draw are known.
ordering_fit <- function(orderings, chains = 1) {
  items <- c("A", "B", "C")
  lam <- t(vapply(orderings, function(o)
    c(3, 2, 1)[match(items, strsplit(o, "")[[1]])], numeric(3)))
  lam <- lam * stats::rexp(nrow(lam))
  arr <- array(lam, c(nrow(lam) / chains, chains, 3),
               dimnames = list(NULL, NULL, paste0("lambda[", items, "]")))
  fit_from_array(arr, items)
}

test_that("ranks are exact on draws enumerating the orderings", {
  set.seed(1)
  # Orderings with frequencies 5, 1, 2, 1, 0, 1 out of 10, shuffled.
  orderings <- sample(rep(c("ABC", "ACB", "BAC", "BCA", "CAB", "CBA"),
                          c(5, 1, 2, 1, 0, 1)))
  fit <- ordering_fit(orderings, chains = 2)
  # Ranks of A: 1 x6, 2 x2, 3 x2; of B: 1 x3, 2 x6, 3 x1; of C: 1, 2 x2, 3 x7.
  cases <- list(
    list(level = 0.6, lower = c(1, 1, 2), upper = c(2, 2, 3)),
    list(level = 0.8, lower = c(1, 1, 1), upper = c(3, 2, 3)),
    list(level = 0.9, lower = c(1, 1, 1), upper = c(3, 3, 3)))
  for (case in cases) {
    r <- ranks(fit, k = 2, level = case$level, ndraws = NULL)
    expect_s3_class(r, c("tolvane_ranks", "data.frame"), exact = TRUE)
    expect_identical(r$item, c("A", "B", "C"))
    expect_equal(r$mean, c(1.6, 1.8, 2.6))
    expect_equal(r$median, c(1, 2, 3))
    expect_equal(r$lower, case$lower, info = case$level)
    expect_equal(r$upper, case$upper, info = case$level)
    expect_equal(r$p_first, c(0.6, 0.3, 0.1))
    expect_equal(r$p_top, c(0.8, 0.9, 0.3))
    expect_identical(attributes(r)[c("k", "level", "ndraws")],
                     list(k = 2L, level = case$level, ndraws = 10L))
  }
  # Thinned evenly within each chain.
  expect_identical(attr(ranks(fit, ndraws = 4), "ndraws"), 4L)
})

test_that("equal strengths in a draw are ranked in item order", {
  arr <- array(1, c(2, 1, 3), dimnames = list(NULL, NULL,
                                              c("lambda[B]", "lambda[A]", "lambda[C]")))
  r <- ranks(fit_from_array(arr, c("B", "A", "C")))
  expect_identical(r$item, c("B", "A", "C"))
  expect_equal(r$mean, 1:3)
})

test_that("groups and clusters give one block each, ordered by mean rank", {
  items <- c("A", "B", "C")
  # Group x: A > B > C in every draw; group y: C > B > A.
  lam <- rbind(c(3, 2, 1, 1, 2, 3), c(9, 4, 1, 1, 4, 9))
  arr <- array(lam, c(2, 1, 6), dimnames = list(NULL, NULL, paste0(
    "lambda[", rep(c("x", "y"), each = 3), ",", items, "]")))
  fit <- fit_from_array(arr, items, levels = c("x", "y"), type = "grouped",
                        model = "plackett-luce")
  r <- ranks(fit, k = 1)
  expect_identical(names(r), c("item", "group", "mean", "median", "lower",
                               "upper", "p_first", "p_top"))
  expect_identical(r$group, factor(rep(c("x", "y"), each = 3)))
  expect_identical(r$item, c("A", "B", "C", "C", "B", "A"))
  expect_equal(r$mean, rep(1:3, 2))

  r <- ranks(fit_mix, k = 2)
  J <- length(fit_mix$names)
  expect_identical(r$cluster, factor(rep(fit_mix$levels, each = J),
                                     levels = fit_mix$levels))
  for (cl in fit_mix$levels) {
    block <- r[r$cluster == cl, ]
    expect_setequal(block$item, fit_mix$names)
    expect_false(is.unsorted(block$mean))
    # Each draw has one item first and k items in the top k.
    expect_equal(sum(block$p_first), 1)
    expect_equal(sum(block$p_top), 2)
    expect_equal(sum(block$mean), J * (J + 1) / 2)
    expect_true(all(block$lower <= block$median & block$median <= block$upper))
  }
})

test_that("unconnected data add the component of each item", {
  set.seed(1)
  fit <- ordering_fit(c("ABC", "BAC", "ACB", "CAB"))
  expect_false("component" %in% names(ranks(fit)))
  fit$components <- c(A = 1L, B = 1L, C = 2L)
  r <- ranks(fit)
  expect_identical(r$component[match(c("A", "B", "C"), r$item)], c(1L, 1L, 2L))
})

test_that("P(rank 1) of sampled fits matches the exact posterior", {
  skip_on_cran()
  # Two items, A beat B 7 times of 10: with Gamma(1, 1) strengths the share
  # of A is Beta(8, 4) a posteriori.
  set.seed(2)
  games <- data.frame(winner = rep(c("A", "B"), c(7, 3)),
                      loser = rep(c("B", "A"), c(7, 3)))
  r <- ranks(bt_gibbs(games, iter = 3000, warmup = 200, chains = 2),
             ndraws = NULL)
  p <- 1 - stats::pbeta(0.5, 8, 4)
  D <- attr(r, "ndraws")
  # Within 4 Monte Carlo errors, allowing an ESS of half the draws.
  expect_lt(abs(r$p_first[r$item == "A"] - p), 4 * sqrt(p * (1 - p) / (D / 2)))

  # Three items, each ranking names the first choice among all: the shares
  # are Dirichlet(1 + wins) a posteriori, here Dirichlet(7, 5, 3).
  set.seed(3)
  rankings <- as.list(rep(c("A", "B", "C"), c(6, 4, 2)))
  r <- ranks(pl_gibbs(rankings, sets = "all", iter = 3000, warmup = 200,
                      chains = 2), ndraws = NULL)
  r <- r[match(c("A", "B", "C"), r$item), ]
  g <- matrix(stats::rgamma(3e5, c(7, 5, 3)), ncol = 3, byrow = TRUE)
  exact_first <- tabulate(max.col(g), 3) / nrow(g)
  exact_rank <- t(apply(-g, 1, rank))
  D <- attr(r, "ndraws")
  expect_true(all(abs(r$p_first - exact_first) <
                    4 * sqrt(exact_first * (1 - exact_first) / (D / 2))))
  expect_true(all(abs(r$mean - colMeans(exact_rank)) <
                    4 * apply(exact_rank, 2, stats::sd) / sqrt(D / 2)))
})

test_that("ranks() refuses bad arguments by name", {
  set.seed(1)
  fit <- ordering_fit(c("ABC", "BAC"))
  cases <- list(
    list(quote(ranks(list())), "fit", "a fit made by"),
    list(quote(ranks(fit, k = 0)), "k", "positive whole number"),
    list(quote(ranks(fit, k = 4)), "k", "at most 3"),
    list(quote(ranks(fit, k = 1.5)), "k", "not 1.5"),
    list(quote(ranks(fit, level = 1)), "level", "probabilities"),
    list(quote(ranks(fit, level = c(0.5, 0.9))), "level", "single number"),
    list(quote(ranks(fit, ndraws = 0)), "ndraws", "positive"))
  for (case in cases) expect_arg_error(eval(case[[1]]), case[[2]], case[[3]])
})

test_that("plot() draws a leaderboard and returns the ranks invisibly", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  r <- ranks(fit_bt)
  expect_invisible(plot(r))
  expect_invisible(plot(ranks(fit_mix), top = 2, main = "Goals"))
  # Graphical parameters passed on replace the defaults.
  expect_invisible(plot(r, top = Inf, xlim = c(1, 10), xlab = "place", col = 2))
  expect_arg_error(plot(r, top = 0), "top", "or `Inf`")
  expect_arg_error(plot.tolvane_ranks(data.frame(a = 1)), "x")
})

test_that("ranks() over time ranks the periods `time` names", {
  g <- data.frame(winner = rep(c("A", "B", "C"), 8), loser = rep(c("B", "C", "A"), 8),
                  time = rep(c(2001:2006, 2008, 2009), each = 3))
  set.seed(1)
  fit <- quietly(bt_gibbs(g, iter = 40, warmup = 10, chains = 1))
  all <- ranks(fit)
  some <- ranks(fit, time = c("2009", 2003, 2003))
  # Labels or times, in the fit's order, each once, as ranks() of all gives them.
  expect_identical(levels(some$period), c("2003", "2009"))
  want <- all[all$period %in% c("2003", "2009"), ]
  want$period <- droplevels(want$period)
  rownames(want) <- NULL
  expect_equal(some, want, ignore_attr = FALSE)
  # Between two distinct times: the earlier period, as predict() reads it.
  expect_identical(levels(ranks(fit, time = 2007)$period), "2006")
  # On a grid, 2007 is a bin without games: no strengths fitted there.
  grid <- quietly(bt_gibbs(g, period = 1, iter = 40, warmup = 10, chains = 1))
  expect_arg_error(ranks(grid, time = 2007), "time", "2007 is in a bin of its grid without data")
  cases <- list(
    list(quote(ranks(fit, time = 2000)), "before its first period \\(2001\\)"),
    list(quote(ranks(fit, time = 2010)), "after its last period \\(2009\\)"),
    list(quote(ranks(fit, time = 3)), "3 is before its first period"),
    list(quote(ranks(fit, time = "late")), "be numbers, as the fit's times"),
    list(quote(ranks(fit, time = numeric(0))), "name at least one period"),
    list(quote(ranks(fit, time = list(2003))), "be a vector of times or period labels"),
    list(quote(ranks(fit, time = Inf)), "hold finite times"),
    list(quote(ranks(fit_bt, time = 1)), "be `NULL` for a fit without `time`"))
  for (case in cases) expect_arg_error(eval(case[[1]]), "time", case[[2]])
  # Past six periods the plot draws the last six and says so; a single
  # period's panel is named after it.
  shown <- rank_panels(all, 20, "Posterior ranks")
  expect_identical(shown$titles, paste("Period", c(2003:2006, 2008, 2009)))
  expect_match(shown$sub, "The last 6 of 8 periods; choose others with `ranks(fit, time = )`",
               fixed = TRUE)
  expect_identical(rank_panels(ranks(fit, time = 2004), 20, "Ranks")$main,
                   "Ranks: Period 2004")
  expect_identical(rank_panels(all[all$period == "2005", ], 20, "Ranks")$main,
                   "Ranks: Period 2005")
  # A small device still has room for every panel.
  grDevices::pdf(NULL, width = 4, height = 4)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(all))
  expect_invisible(plot(ranks(fit, time = 2001:2004)))
})
