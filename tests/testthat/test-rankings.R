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

test_that("hostile rankings are read right or refused by name", {
  # Each case is a call of pl_gibbs() that must fail before sampling with an
  # error naming `arg` (matching `pattern`), or input to the parser whose
  # reading must be `want` (ids named per ranking, items, sets).
  abc <- c("a", "b", "c")
  err <- function(call, arg, pattern = NULL)
    list(call = call, arg = arg, pattern = pattern)
  read <- function(rankings, want, ...) list(args = list(rankings, ...), want = want)
  cases <- list(
    list_of_lists = err(quote(pl_gibbs(list(list("a", "b")))), "rankings",
                        "element 1"),
    factor_frame = read(data.frame(first = factor(c("a", "b")),
                                   second = factor(c("b", "a"))),
                        list(list(1:2, 2:1), c("a", "b"), "all"),
                        input = "orderings"),
    factor_frame_ranks = err(quote(pl_gibbs(data.frame(a = 1:2, b = factor(2:1)),
                                            input = "ranks")),
                             "rankings", "column \"b\" is factor.*read as an item"),
    blank_padding = read(rbind(c("b", "a", ""), c("c", "", "")),
                         list(list(2:1, 3L), abc, "named"), sets = "named"),
    blank_inside = err(quote(pl_gibbs(rbind(c("a", "", "b")), sets = "named")),
                       "rankings", "padded with NA or \"\" only after.*position 3"),
    blank_inside_list = err(quote(pl_gibbs(list(c("a", "", "b")), sets = "named")),
                            "rankings", "ranking 1 has an empty place"),
    blank_column_name = err(quote(pl_gibbs(rbind(c(a = 1, 2)), input = "ranks")),
                            "rankings", "column 2 has \"\""),
    complex = err(quote(pl_gibbs(rbind(c(1 + 0i, 2)))), "rankings", "matrix"),
    complex_ranks = err(quote(pl_gibbs(rbind(c(a = 1 + 0i, b = 2)), input = "ranks")),
                        "rankings", "numeric"),
    logical = err(quote(pl_gibbs(rbind(c(TRUE, FALSE)))), "rankings"),
    logical_list = err(quote(pl_gibbs(list(c(TRUE, FALSE)))), "rankings",
                       "element 1"),
    date_list = err(quote(pl_gibbs(list(as.Date("2020-01-01") + 0:1))),
                    "rankings", "element 1"),
    date_ranks = err(quote(pl_gibbs(data.frame(a = 1:2, b = as.Date("2020-01-01")),
                                    input = "ranks")), "rankings", "\"b\" is Date"),
    date_frame = err(quote(pl_gibbs(data.frame(a = "x", b = as.Date("2020-01-01")),
                                    input = "orderings")), "rankings", "\"b\" is Date"),
    nan_padding = read(rbind(c(2, 1, NaN), c(3, NaN, NaN)),
                       list(list(2:1, 3L), as.character(1:3), "named"),
                       sets = "named"),
    nan_inside = err(quote(pl_gibbs(rbind(c(1, NaN, 2)), sets = "named")),
                     "rankings", "empty place before position 3"),
    inf = err(quote(pl_gibbs(rbind(c(1, Inf)), input = "orderings")), "rankings",
              "not Inf"),
    inf_ranks = err(quote(pl_gibbs(rbind(c(a = 1, b = Inf)), input = "ranks")),
                    "rankings", "Inf in column \"b\""),
    negative = err(quote(pl_gibbs(rbind(c(2, -1)), input = "orderings")),
                   "rankings", "not -1"),
    negative_ranks = err(quote(pl_gibbs(rbind(c(a = 1, b = -2)), input = "ranks")),
                         "rankings", "-2 in column \"b\""),
    fraction = err(quote(pl_gibbs(list(c(1, 2.5)))), "rankings", "not 2.5"),
    fraction_ranks = err(quote(pl_gibbs(data.frame(a = c(1, 2), b = c(2, 1),
                                                   age = c(2.5, 3)),
                                        input = "ranks")),
                         "rankings", "2.5 in column \"age\".*column \"age\" does not look like ranks"),
    id_above_items = err(quote(pl_gibbs(rbind(c(1, 2, 4)), items = abc)),
                         "rankings", "1\\.\\.3, not 4"),
    rank_above_columns = err(quote(pl_gibbs(data.frame(judge = 101:102, a = 1:2,
                                                       b = 2:1), input = "ranks")),
                             "rankings", "one column per item.*101 in column \"judge\".*drop it"),
    id_column_ranks = err(quote(pl_gibbs(data.frame(judge = 1:3, a = c(1, 2, 1),
                                                    b = c(2, 1, 2)), input = "ranks")),
                          "rankings", "one column per item.*column \"judge\".*row number"),
    name_column_ranks = err(quote(pl_gibbs(data.frame(judge = c("x", "y"), a = 1:2,
                                                      b = 2:1), input = "ranks")),
                            "rankings", "\"judge\" is character.*drop it"),
    id_column_orderings = err(quote(pl_gibbs(data.frame(judge = 1:2, first = c("a", "b"),
                                                        second = c("b", "a")),
                                             input = "orderings")),
                              "rankings", "column \"judge\" holds numbers"),
    twice_in_row = err(quote(pl_gibbs(rbind(c(1, 1, 2)), input = "orderings",
                                      sets = "named")),
                       "rankings", "ranking 1 names \"1\" twice"),
    tie_in_ranks = err(quote(pl_gibbs(rbind(c(a = 1, b = 1, c = 2)), input = "ranks")),
                       "rankings", "not hold ties"),
    twice_column_name = err(quote(pl_gibbs(cbind(a = 1:2, a = 2:1), input = "ranks")),
                            "rankings", "\"a\" names more than one column"),
    na_row = read(rbind(c(2, 1), c(NA, NA)), list(list(2:1, integer(0)),
                                                 c("1", "2"), "named"),
                  sets = "named"),
    na_row_ranks = read(rbind(c(a = 2, b = 1), c(NA, NA)),
                        list(list(2:1, integer(0)), c("a", "b"), "named"),
                        sets = "named", input = "ranks"),
    zero_rows = err(quote(pl_gibbs(matrix(numeric(0), 0, 3))), "rankings",
                    "at least one ranking"),
    zero_rows_ranks = err(quote(pl_gibbs(data.frame(a = numeric(0), b = numeric(0)),
                                         input = "ranks")),
                          "rankings", "at least one ranking"),
    one_item = err(quote(pl_gibbs(rbind("a", "a"))), "rankings", "at least 2 items"),
    empty_with_named_sets = read(list(NULL, NULL),
                                 list(list(integer(0), integer(0)), c("a", "b"),
                                      "listed"),
                                 sets = list(c("a", "b"), "b")),
    weights_na = err(quote(pl_gibbs(list(1:2, 2:1), weights = c(1, NA))),
                     "weights", "entry 2 is NA"),
    weights_negative = err(quote(pl_gibbs(list(1:2, 2:1), weights = c(1, -1))),
                           "weights", "entry 2 is -1"),
    weights_fraction = err(quote(pl_gibbs(list(1:2, 2:1), weights = c(2.5, 1))),
                           "weights", "entry 1 is 2.5"),
    weights_inf = err(quote(pl_gibbs(list(1:2, 2:1), weights = c(1, Inf))),
                      "weights", "entry 2 is Inf"),
    weights_character = err(quote(pl_gibbs(list(1:2, 2:1), weights = c("1", "2"))),
                            "weights", "character vector"),
    weights_length = err(quote(pl_gibbs(list(1:2, 2:1), weights = 1:3)),
                         "weights", "length 3"),
    group_na = err(quote(pl_gibbs(list(1:2, 2:1), group = c("x", NA))), "group",
                   "entry 2 is NA"),
    group_length = err(quote(pl_gibbs(list(1:2, 2:1), group = 1:3)), "group",
                       "length 3"),
    group_list = err(quote(pl_gibbs(list(1:2, 2:1), group = list(1, 2, 3))), "group"),
    sets_length = err(quote(pl_gibbs(list(1:2, 2:1), sets = list(1:2))), "sets",
                      "length 1"),
    sets_kind = err(quote(pl_gibbs(list(1:2, 2:1), sets = list("a", "b"))), "sets",
                    "item ids"),
    sets_rows = err(quote(pl_gibbs(list(1:2, 2:1), sets = matrix(TRUE, 3, 2))),
                    "sets", "2 rows"),
    sets_na = err(quote(pl_gibbs(list(1, 2), sets = list(c(1, NA), 1:2))), "sets",
                  "set 1"),
    items_twice = err(quote(pl_gibbs(list("a", "b"), items = c("a", "a"))), "items"),
    items_na = err(quote(pl_gibbs(list("a", "b"), items = c("a", NA))), "items"),
    items_blank = err(quote(pl_gibbs(list(1, 2), items = c("a", ""))), "items",
                      "non-empty"),
    items_numeric = err(quote(pl_gibbs(list(1, 2), items = 1:2)), "items"),
    ambiguous = err(quote(pl_gibbs(rbind(c(2, 5, 1, 3, 4), 1:5))), "input",
                    paste0("Row 1, c\\(2, 5, 1, 3, 4\\), lists the items 2, 5, 1, 3, 4 ",
                           ".*orderings.*but 3, 1, 4, 5, 2 with `input = \"ranks\"`")),
    ambiguous_padded = err(quote(pl_gibbs(rbind(c(2, 3, 1, NA), c(1, 2, 0, 0)),
                                          sets = "all", items = letters[1:4])),
                           "input", "lists the items b, c, a best first.*but c, a, b"),
    ambiguous_involutions = read(rbind(1:3, c(2, 1, 3), c(1, NA, NA)),
                                 list(list(1:3, c(2L, 1L, 3L), 1L),
                                      as.character(1:3), "all"),
                                 sets = "all", input = NULL),
    not_ambiguous_top = read(rbind(c(2, 5), c(1, 3)),
                             list(list(c(2L, 5L), c(1L, 3L)), as.character(1:5),
                                  "all"), sets = "all", input = NULL)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    if (is.null(case$want)) {
      expect_arg_error(eval(case$call), case$arg, case$pattern)
      next
    }
    args <- case$args
    # `input = NULL` stands for not giving it, as pl_gibbs() reads it then.
    given <- !("input" %in% names(args) && is.null(args$input))
    got <- pl_rankings(args[[1]], if (is.null(args$input)) "orderings" else args$input,
                       args$sets, NULL, NULL, given, NULL)
    ranking <- rep(seq_along(got$length), got$length)
    named <- lapply(seq_along(got$length), function(i) got$named[ranking == i])
    expect_identical(named, lapply(case$want[[1]], as.integer), info = name)
    expect_identical(got$items, case$want[[2]], info = name)
    expect_identical(got$sets, case$want[[3]], info = name)
  }
})
