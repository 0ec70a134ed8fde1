test_that("padded orderings, lists and rank tables are read alike", {
  items <- c("a", "b", "c", "d")
  # b > a > d; c > b; a alone; nothing ranked.
  ids <- rbind(c(2, 1, 4), c(3, 2, NA), c(1, NA, NA), c(NA, NA, NA))
  names <- matrix(items[ids], 4)
  ranks <- rbind(c(a = 2, b = 1, c = NA, d = 3), c(NA, 2, 1, NA),
                 c(1, NA, NA, NA), c(NA, NA, NA, NA))
  forms <- list(
    ids = list(ids, items = items),
    zeros = list(replace(ids, is.na(ids), 0), items = items),
    names = list(names),
    blanks = list(replace(names, is.na(names), "")),
    list = list(list(c("b", "a", "d"), c("c", "b"), "a", character(0))),
    factors = list(lapply(list(c("b", "a", "d"), c("c", "b"), "a", NULL),
                          factor, levels = items)),
    rank_matrix = list(ranks, input = "ranks"),
    rank_frame = list(as.data.frame(ranks), input = "ranks")
  )
  want <- list(items = items, named = c(2L, 1L, 4L, 3L, 2L, 1L),
               length = c(3L, 2L, 1L, 0L), sets = "named", weights = rep(1, 4))
  for (form in names(forms)) {
    args <- forms[[form]]
    got <- read_rankings(args[[1]], sets = "named",
                         input = if (is.null(args$input)) "orderings" else args$input,
                         items = args$items)
    expect_identical(got, want, info = form)
  }
})

test_that("each reading of `sets` gives each ranking's choice set", {
  r <- list(c("b", "a"), "c", c("a", "c", "b"))
  expect_identical(read_rankings(r, sets = "all")$sets, "all")
  expect_identical(read_rankings(r, sets = "named")$sets, "named")
  # Own sets, as a list and as a logical matrix with columns in any order.
  own <- list(c("d", "b", "a", "e"), c("c", "a"), c("a", "b", "c"))
  m <- rbind(c(a = TRUE, b = TRUE, c = FALSE, d = TRUE, e = TRUE),
             c(TRUE, FALSE, TRUE, FALSE, FALSE), c(TRUE, TRUE, TRUE, FALSE, FALSE))
  for (sets in list(own, lapply(own, factor), m[, c(5, 3, 1, 4, 2)])) {
    got <- read_rankings(r, sets = sets)
    expect_identical(got$items, c("a", "b", "c", "d", "e"))
    expect_identical(got$sets, "listed")
    expect_identical(got$unnamed, c(4L, 5L, 1L))
    expect_identical(got$unnamed_length, c(2L, 1L, 0L))
  }
  # Item ids, with the universe set by the ids the sets use.
  got <- read_rankings(list(2, c(1, 3)), sets = list(c(2, 5), c(3, 1)))
  expect_identical(got$items, as.character(1:5))
  expect_identical(got$unnamed, 5L)
  # Without `sets`, only when every ranking names every item.
  expect_identical(read_rankings(rbind(c("b", "a"), c("a", "b")))$sets, "all")
})

test_that("rank-shaped input is never read as orderings by default", {
  frame <- data.frame(A = c(2, 1), B = c(1, 2))
  expect_arg_error(pl_gibbs(frame), "input", "data frame.*input = \"ranks\"")
  ranks <- as.matrix(frame)
  expect_arg_error(pl_gibbs(ranks), "input", "column names")
  expect_arg_error(pl_gibbs(ranks, items = c("A", "B")), "input")
  named <- rbind(c(A = "B", B = "A"))
  expect_arg_error(pl_gibbs(named), "input")
  # Saying which reading is meant settles it; column names that are not
  # items (german_goals has first, second, ...) need nothing.
  expect_identical(read_rankings(frame)$named, c(2L, 1L, 1L, 2L))
  expect_identical(read_rankings(frame, input = "ranks")$named,
                   c(2L, 1L, 1L, 2L))
  expect_identical(read_rankings(rbind(c(A = 2, B = 1)), input = "ranks")$named,
                   c(2L, 1L))
  expect_identical(
    read_rankings(german_goals[1:2, ])$items,
    sort(unique(as.vector(german_goals))))
})

test_that("bad rankings, sets and weights are refused before sampling", {
  r <- list(c("a", "b"), c("c", "a"))
  ok <- rbind(c(1, 2, 3), c(3, 1, 2))
  cases <- list(
    list(quote(pl_gibbs(list(c("a", "b"), "c"))), "sets",
         "ranking 1 names 2 of the 3 items.*sets = \"all\".*sets = \"named\""),
    list(quote(pl_gibbs(r, sets = "some")), "sets"),
    list(quote(pl_gibbs(r, sets = list("a", "c"))), "sets", "set 1 lacks \"b\""),
    list(quote(pl_gibbs(r, sets = list(c("a", "b"), c("a", "c", "a")))), "sets",
         "set 2 holds \"a\" twice"),
    list(quote(pl_gibbs(r, sets = list(c("a", "b")))), "sets", "length 2"),
    list(quote(pl_gibbs(r, sets = list(1:2, c(1, 3)))), "sets", "names"),
    list(quote(pl_gibbs(r, sets = list(c("a", "b"), c("a", "c", "z")),
                        items = c("a", "b", "c"))), "sets", "\"z\""),
    list(quote(pl_gibbs(r, sets = matrix(TRUE, 2, 2), items = c("a", "b", "c"))),
         "sets", "3 columns"),
    list(quote(pl_gibbs(r, sets = matrix(TRUE, 2, 3))), "sets", "column names"),
    list(quote(pl_gibbs(r, sets = matrix(TRUE, 3, 3))), "sets"),
    list(quote(pl_gibbs(r, sets = "named", weights = 1)), "weights",
         "length 2"),
    list(quote(pl_gibbs(r, sets = "named", weights = c(1, -1))), "weights",
         "entry 2 is -1"),
    list(quote(pl_gibbs(r, sets = "named", weights = c(1, 0.5))), "weights"),
    list(quote(pl_gibbs(r, sets = "named", weights = c(1, NA))), "weights"),
    list(quote(pl_gibbs(list(c("a", "b", "a")), sets = "named")), "rankings",
         "ranking 1 names \"a\" twice"),
    list(quote(pl_gibbs(rbind(c(1, 2), c(NA, 1)), sets = "named")), "rankings",
         "ranking 2 has an empty place before position 2"),
    list(quote(pl_gibbs(list(c("a", "b"), 2), sets = "named")), "rankings",
         "ranking 2 uses ids"),
    list(quote(pl_gibbs(rbind(c(a = 1, b = 1, c = 2), c(1, 2, 3)),
                        input = "ranks", sets = "named")), "rankings",
         "row 1 gives rank 1 to more than one item"),
    list(quote(pl_gibbs(rbind(c(a = 1, b = 3, c = NA)), input = "ranks",
                        sets = "named")), "rankings", "row 1 has no rank 2"),
    list(quote(pl_gibbs(data.frame(a = 1, b = "x"), input = "ranks")),
         "rankings", "column \"b\""),
    list(quote(pl_gibbs(rbind(c(1.5, 2)), input = "ranks")), "rankings"),
    list(quote(pl_gibbs(ok, input = "rank")), "input"),
    list(quote(pl_gibbs(rbind(c(1, 2, 4)), items = c("a", "b", "c"))),
         "rankings", "1\\.\\.3, not 4"),
    list(quote(pl_gibbs(rbind(c(1.5, 2)))), "rankings"),
    list(quote(pl_gibbs(rbind(c(-1, 2)))), "rankings"),
    list(quote(pl_gibbs(rbind(c("a", "b")), items = c("a", "c"))),
         "rankings", "\"b\""),
    list(quote(pl_gibbs(rbind(1L))), "rankings", "at least 2 items"),
    list(quote(pl_gibbs(list())), "rankings", "at least one ranking"),
    list(quote(pl_gibbs(TRUE)), "rankings"),
    list(quote(pl_gibbs(list(1:2, list(1)))), "rankings", "element 2"),
    list(quote(pl_gibbs(ok, items = c("a", "a", "b"))), "items")
  )
  for (case in cases) {
    expect_arg_error(eval(case[[1]]), case[[2]],
                     if (length(case) > 2) case[[3]])
  }
})
