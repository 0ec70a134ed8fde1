# Components by breadth-first search, numbered like graph_components():
# by decreasing size, ties by their first vertex.
bfs_components <- function(n, from, to) {
  adj <- split(c(to, from), factor(c(from, to), levels = seq_len(n)))
  label <- integer(n)
  for (v in seq_len(n)) if (!label[v]) {
    label[v] <- v
    front <- v
    while (length(front)) {
      nb <- unique(unlist(adj[front]))
      front <- nb[!label[nb]]
      label[front] <- v
    }
  }
  sizes <- tabulate(label, n)
  roots <- which(sizes > 0)
  match(label, roots[order(-sizes[roots], roots)])
}

test_that("graph_components() finds the components, the largest first", {
  set.seed(1)
  graphs <- list(
    none = list(n = 4, from = integer(0), to = integer(0)),
    path_down = list(n = 50, from = 50:2, to = 49:1),
    cycle = list(n = 6, from = 1:6, to = c(2:6, 1)),
    sparse = list(n = 300, from = sample.int(300, 200, TRUE),
                  to = sample.int(300, 200, TRUE)),
    loops = list(n = 5, from = c(2, 2, 5), to = c(2, 4, 4)))
  for (nm in names(graphs)) {
    g <- graphs[[nm]]
    got <- graph_components(g$n, g$from, g$to)
    expect_identical(got, bfs_components(g$n, g$from, g$to), info = nm)
    expect_false(is.unsorted(rev(tabulate(got))), info = nm)
  }
})

test_that("games fall into components, each unplayed item its own", {
  players <- factor(c("A", "B", "C", "D", "E"), levels = c("A", "B", "C", "D",
                                                           "E", "F"))
  # A-B-C and D-E play; F never does; a game with count 0 links nobody.
  games <- data.frame(winner = players[c(1, 2, 4, 3)],
                      loser = players[c(2, 3, 5, 5)], count = c(2, 1, 3, 0))
  set.seed(1)
  expect_warning(
    fit <- quietly(bt_gibbs(games, iter = 50, warmup = 10, chains = 1)),
    "3 components \\(sizes 3, 2, 1\\).*only the prior relates",
    class = "tolvane_warning_components")
  expect_identical(fit$components, c(A = 1L, B = 1L, C = 1L, D = 2L, E = 2L,
                                     F = 3L))
  r <- ranks(fit)
  expect_identical(r$component, unname(fit$components[r$item]))
  # The summaries say where each item is, the stored ones and those
  # computed anew alike; print() says why to compare within.
  for (probs in list(c(0.05, 0.5, 0.95), 0.25)) {
    s <- summary(fit, probs = probs)
    expect_identical(s$component, unname(fit$components))
  }
  expect_output(print(fit), "3 components \\(sizes 3, 2, 1\\): shares\\s+across\\s+components\\s+rest")
  # Items sharing a strength are linked through it.
  set.seed(1)
  expect_no_warning(fit <- quietly(bt_gibbs(
    games, strengths = c("s", "b", "c", "s", "e", "b"), iter = 50, warmup = 10,
    chains = 1)))
  expect_identical(unname(fit$components), rep(1L, 6))
  expect_false("component" %in% names(ranks(fit)))
  expect_false("component" %in% names(summary(fit)))
})

test_that("rankings link the items of their sets, when they carry information", {
  items <- c("a", "b", "c", "d", "e")
  both <- list(c("a", "b"), c("c", "d", "e"))
  cases <- list(
    # Two blocks of named items.
    list(rankings = both, sets = "named", want = c(2, 2, 1, 1, 1)),
    # A ranking of weight 0 links nothing.
    list(rankings = c(both, list(c("b", "c"))), sets = "named",
         weights = c(1, 1, 0), want = c(2, 2, 1, 1, 1)),
    # One named item chose from nothing else.
    list(rankings = c(both, list("b")), sets = "named",
         want = c(2, 2, 1, 1, 1)),
    # One named item chose from all.
    list(rankings = list("a", "c"), sets = "all", want = rep(1, 5)),
    list(rankings = list("a", "c"), sets = "all", weights = c(0, 0),
         want = 1:5),
    # A listed set links the named item to its unnamed ones.
    list(rankings = list("a", "c"), sets = list(c("a", "b"), c("c", "d", "e")),
         want = c(2, 2, 1, 1, 1)),
    list(rankings = list("a", "c"), sets = list(c("a", "d"), c("c", "b", "e")),
         want = c(2, 1, 1, 2, 1)))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    data <- read_rankings(case$rankings, sets = case$sets, items = items,
                          weights = case$weights)
    expect_identical(data_components(data),
                     stats::setNames(as.integer(case$want), items), info = i)
  }
})

test_that("a fit of unconnected rankings warns once; connected ones do not", {
  set.seed(1)
  rankings <- list(c("a", "b"), c("b", "a"), c("c", "d", "e"), c("e", "c"))
  w <- testthat::capture_warnings(quietly(
    fit <- pl_gibbs(rankings, sets = "named", iter = 50, warmup = 10, chains = 1)))
  expect_length(w, 1)
  expect_match(w, "The data link the 5 items into 2 components \\(sizes 3, 2\\)")
  expect_identical(unname(fit$components), c(2L, 2L, 1L, 1L, 1L))
  expect_no_warning(quietly(pl_gibbs(c(rankings, list(c("a", "c"))),
                                     sets = "named", iter = 50, warmup = 10,
                                     chains = 1)))
  expect_no_warning(quietly(bt_gibbs(tennis, iter = 50, warmup = 10, chains = 1)))
})

test_that("groups have components of their own rankings", {
  set.seed(1)
  # Group y ranks a with b and c with d, never e: e is absent there and
  # splits nothing.
  rankings <- list(c("a", "b", "c", "d", "e"), c("a", "b"), c("c", "d"), c("b", "a"))
  expect_warning(
    fit <- quietly(pl_gibbs(rankings, sets = "named", group = c("x", "y", "y", "y"),
                            iter = 50, warmup = 10, chains = 1)),
    "1 of 2 groups.*group \"y\", 2 components \\(sizes 2, 2\\)",
    class = "tolvane_warning_components")
  expect_identical(fit$components,
                   matrix(c(1L, 1L, 1L, 1L, 1L, 1L, 1L, 2L, 2L, NA), 5,
                          dimnames = list(c("a", "b", "c", "d", "e"), c("x", "y"))))
  r <- ranks(fit)
  for (g in c("x", "y"))
    expect_identical(r$component[r$group == g],
                     unname(fit$components[r$item[r$group == g], g]))
  expect_identical(summary(fit)$component, c(1L, 1L, 1L, 1L, 1L, 1L, 1L, 2L, 2L, NA))
  expect_output(print(fit), "In some groups the data do not link all items")
})

# Fits with components or items without data, of every kind of model: each
# goes through every method, and its components label the items of ranks()
# and summary(). `want`: the fit's components, by item (items x groups
# with groups); `newdata` and `args`: what predict() is given.
component_cases <- local({
  pairs <- c("a", "b", "c", "d")
  games <- data.frame(winner = c("a", "b", "c", "d", "a", "c", "b", "d"),
                      loser = c("b", "a", "d", "c", "b", "d", "a", "c"))
  rk <- list(c("a", "b"), c("b", "a"), c("c", "d"), c("d", "c"), c("a", "b"),
             c("c", "d"))
  # `x` is an item of the data that never plays (a level, or a game of
  # count 0); over time it has no strength and is no item of the fit.
  # Groups share among all items, so that every item has a component in
  # every group.
  lev <- factor(games$winner, levels = c(pairs, "x"))
  with_x <- transform(games, winner = lev, loser = factor(loser, levels(lev)))
  count0 <- rbind(games, data.frame(winner = "x", loser = "a"))
  count0$count <- c(rep(1, 8), 0)
  items_x <- c(pairs, "x")
  two <- c(a = 1L, b = 1L, c = 2L, d = 2L)
  three <- c(two, x = 3L)
  bt_new <- data.frame(item1 = "a", item2 = "c")
  pl_new <- list(newdata = list(c("a", "c")), args = list(sets = "named"))
  over_time <- function(x, t) cbind(x, time = t)
  # The fits are calls, made in this environment with the test's run.
  structure(env = environment(), list(
    bt_time_two = list(
      fit = quote(bt_gibbs(over_time(games, c(1, 1, 1, 1, 2, 2, 3, 3)))),
      want = two, newdata = over_time(bt_new, 4)),
    bt_time_unused_level = list(
      fit = quote(bt_gibbs(over_time(with_x, c(1, 1, 1, 1, 2, 2, 3, 3)))),
      want = two, newdata = over_time(bt_new, 2)),
    bt_time_count_0 = list(
      fit = quote(bt_gibbs(over_time(count0, c(1, 1, 1, 1, 2, 2, 3, 3, 3)))),
      want = two, newdata = over_time(bt_new, 2)),
    bt_time_lognormal_ties = list(
      fit = quote(bt_gibbs(over_time(transform(games, tie = c(TRUE, logical(7))),
                                     c(1, 1, 2, 2, 2, 2, 3, 3)),
                           dynamics = "lognormal", sigma_prior = 1)),
      want = two, newdata = over_time(bt_new, 0)),
    pl_time_unranked = list(
      fit = quote(pl_gibbs(rk, sets = "named", items = items_x, time = c(1, 1, 1, 2, 2, 2))),
      want = two, newdata = pl_new$newdata, args = c(pl_new$args, time = 3)),
    pl_time_weight_0 = list(
      fit = quote(pl_gibbs(c(rk, list(c("x", "a"))), sets = "named",
                           weights = c(rep(1, 6), 0), time = c(1, 1, 1, 2, 2, 2, 2))),
      want = three, newdata = pl_new$newdata, args = c(pl_new$args, time = 1)),
    pl_time_listed = list(
      fit = quote(pl_gibbs(list("a", "c", "b", "d"), time = c(1, 1, 2, 2),
                           sets = list(c("a", "b"), c("c", "d"), c("a", "b"), c("c", "d")))),
      want = two, newdata = list("a"), args = list(sets = list(c("a", "b")), time = 2)),
    bt_single = list(fit = quote(bt_gibbs(count0)), want = three, newdata = bt_new),
    bt_group = list(
      fit = quote(bt_gibbs(rbind(games, data.frame(winner = "c", loser = "a")),
                           group = c(1, 1, 1, 1, 2, 2, 2, 2, 2))),
      want = matrix(c(1L, 1L, 2L, 2L, 1L, 1L, 1L, 1L), 4,
                    dimnames = list(pairs, 1:2)),
      newdata = bt_new),
    bt_pool = list(
      fit = quote(bt_gibbs(with_x, group = rep(1:2, 4), pool = TRUE)),
      want = matrix(rep(c(two, x = NA), 2), 5, dimnames = list(items_x, 1:2)),
      newdata = bt_new),
    bt_covariates = list(
      fit = quote(bt_gibbs(with_x, item_data = data.frame(z = 1:5, row.names = items_x),
                           covariates = ~ z)),
      want = three, newdata = bt_new),
    bt_davidson = list(
      fit = quote(bt_gibbs(transform(with_x, tie = c(TRUE, logical(7))),
                           tie_model = "davidson")),
      want = three, newdata = bt_new),
    pl_single = c(list(fit = quote(pl_gibbs(rk, sets = "named", items = items_x)),
                       want = three), pl_new),
    pl_pooled_groups = c(list(
      fit = quote(pl_gibbs(c(rk, list(c("x", "a"))), sets = "named", group = c(1, 1, 2, 2, 2, 2, 2),
                           weights = c(rep(1, 6), 0), pool = TRUE)),
      want = matrix(c(1L, 1L, NA, NA, NA, 1L, 1L, 2L, 2L, NA), 5,
                    dimnames = list(items_x, 1:2))), pl_new),
    pl_mixture = c(list(
      fit = quote(pl_gibbs(rk, sets = "named", items = items_x, clusters = 2)),
      want = three), pl_new),
    pl_experts = list(
      fit = quote(pl_gibbs(rk, sets = "named", items = items_x, clusters = 2,
                           judge_data = data.frame(z = 1:6), cluster_covariates = ~ z)),
      want = three, newdata = pl_new$newdata,
      args = c(pl_new$args, list(judge_data = data.frame(z = 2)))),
    pl_covariates = c(list(
      fit = quote(pl_gibbs(rk, sets = "named", items = items_x,
                           item_data = data.frame(z = 1:5, row.names = items_x),
                           covariates = ~ z)),
      want = three), pl_new),
    pl_davidson_luce = c(list(
      fit = quote(pl_gibbs(c(rk, list(list(c("a", "b")))), sets = "named", items = items_x,
                           tie_model = "davidson-luce")),
      want = three), pl_new)))
})

test_that("every method works on fits with components or items without data", {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  for (nm in names(component_cases)) {
    case <- component_cases[[nm]]
    set.seed(1)
    expect_warning(fit <- quietly(eval(as.call(c(as.list(case$fit), iter = 20, warmup = 10,
                                                 chains = 1)), attr(component_cases, "env"))),
                   class = "tolvane_warning_components", info = nm)
    expect_identical(fit$components, case$want, info = nm)
    comp <- as.matrix(fit$components)
    comp_of <- function(item, set)
      unname(if (ncol(comp) == 1L) comp[item, 1L] else comp[cbind(item, set)])
    r <- ranks(fit)
    expect_identical(r$component, comp_of(r$item, as.character(r$group)), info = nm)
    # Strengths are named "<item>", "<group>,<item>", "<cluster>,<item>" or,
    # over time, "<item>,<period>".
    s <- summary(fit)
    on <- !is.na(s$component)
    parts <- strsplit(sub("^pi\\[(.*)\\]$", "\\1", s$variable[on]), ",", fixed = TRUE)
    item <- vapply(parts, `[`, "", if (fit$type %in% c("single", "dynamic")) 1L else 2L)
    expect_identical(s$component[on], comp_of(item, vapply(parts, `[`, "", 1L)), info = nm)
    # A share has a component where its item is present.
    is_pi <- startsWith(s$variable, "pi[")
    expect_identical(on[is_pi], !is.na(s$mean[is_pi]), info = nm)
    expect_identical(summary(fit, probs = 0.25)$component, s$component, info = nm)
    expect_output(print(fit), "components|do not link", info = nm)
    expect_true(is.numeric(coef(fit)), info = nm)
    expect_no_error(plot(r), message = nm)
    expect_no_error(plot(fit), message = nm)
    p <- do.call(predict, c(list(fit, case$newdata), case$args))
    expect_true(nrow(p) > 0 && all(p$mean >= 0 & p$mean <= 1), info = nm)
    if (fit$model == "plackett-luce") expect_s3_class(predict(fit, type = "first"), "data.frame")
    expect_identical(dim(log_lik(fit)), c(20L, as.integer(
      if (fit$model == "plackett-luce") length(fit$data$length) else length(fit$data$i))),
      info = nm)
    expect_s3_class(posterior::as_draws_df(fit), "draws_df")
  }
})

test_that("over time, an item without data is no item of the fit nor a component", {
  # x is a level that never plays, y plays a game of count 0 only, z is
  # in no ranking's set: none has a strength.
  lev <- c("a", "b", "c", "x", "y")
  games <- data.frame(winner = factor(c("a", "b", "y"), lev),
                      loser = factor(c("b", "c", "a"), lev), count = c(1, 1, 0),
                      time = c(1, 2, 2))
  set.seed(1)
  expect_no_warning(fit <- quietly(bt_gibbs(games, iter = 20, warmup = 10, chains = 1)))
  expect_identical(fit$components, c(a = 1L, b = 1L, c = 1L))
  expect_false("component" %in% names(ranks(fit)))
  expect_no_warning(fit <- quietly(pl_gibbs(list(c("a", "b"), c("b", "c")), sets = "named",
                                            items = c("a", "b", "c", "z"), time = 1:2,
                                            iter = 20, warmup = 10, chains = 1)))
  expect_identical(fit$components, c(a = 1L, b = 1L, c = 1L))
})
