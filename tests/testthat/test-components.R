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
  # Group y never ranks c.
  rankings <- list(c("a", "b", "c"), c("a", "b"), c("b", "a"))
  expect_warning(
    fit <- quietly(pl_gibbs(rankings, sets = "named", group = c("x", "y", "y"),
                            iter = 50, warmup = 10, chains = 1)),
    "1 of 2 groups.*group \"y\", 2 components \\(sizes 2, 1\\)",
    class = "tolvane_warning_components")
  expect_identical(fit$components,
                   matrix(c(1L, 1L, 1L, 1L, 1L, 2L), 3,
                          dimnames = list(c("a", "b", "c"), c("x", "y"))))
  r <- ranks(fit)
  for (g in c("x", "y"))
    expect_identical(r$component[r$group == g],
                     unname(fit$components[r$item[r$group == g], g]))
  expect_identical(summary(fit)$component, c(1L, 1L, 1L, 1L, 1L, 2L))
  expect_output(print(fit), "In some groups the data do not link all items")
})
