# Reading and checking the rankings given to pl_gibbs().
#
# Every form of input ends up as the same parsed rankings, which fits keep
# in `fit$data` (pl_loglik() takes them as they are):
#
#   items           character, length J: the item names. Items are referred
#                   to by their index in `items` (their id).
#   named           integer: the ids that each ranking names, best first,
#                   one ranking after the other. Ranking i names
#                   named[offset[i] + seq_len(length[i])], offset being
#                   cumsum(c(0, length))[i].
#   length          integer, length N: how many items each ranking names
#                   (0 is allowed).
#   sets            "all": every ranking chose from all J items;
#                   "named": each ranking chose among the items it names;
#                   "listed": each ranking has its own set, given by
#                   `unnamed` and `unnamed_length`.
#   unnamed         integer, "listed" only: the ids in each ranking's set
#                   that the ranking does not name (they rank below its
#                   named items), in id order, one ranking after the other.
#   unnamed_length  integer, length N, "listed" only: how many per ranking.
#   weights         double, length N: how many judges gave each ranking
#                   (whole numbers, 0 allowed).
#   group           added by pl_gibbs() when groups are given: integer,
#                   length N, each ranking's group (an index into the fit's
#                   `levels`).
#   tied            only when ties are allowed and some ranking has one:
#                   logical, parallel to `named`, TRUE where an item is tied
#                   with the item named before it (the rankings' groups of
#                   tied items are the runs it joins).
#
# Ranking i's set is thus its named items plus all other items ("all"),
# nothing else ("named") or its `unnamed` items ("listed"). The likelihood
# of a ranking is the product, over its named positions, of the chosen
# item's strength over the total strength of its set's items not chosen yet.

pl_rankings <- function(rankings, input, sets, items, weights, input_given,
                        call, none = FALSE, ties = FALSE,
                        tie_hint = tie_model_hint) {
  if (!is.null(items) &&
      (!is.character(items) || anyNA(items) || anyDuplicated(items) ||
       any(items == "")))
    abort_arg("items", "be a character vector of distinct, non-empty item names",
              describe(items), call)
  raw <- if (input == "ranks") read_rank_table(rankings, items, call, ties, tie_hint)
         else read_orderings(rankings, items, input_given, call, ties, tie_hint)
  N <- length(raw$length)
  if (!N && !none) abort_arg("rankings", "hold at least one ranking", call = call)
  listed <- !is.null(sets) && !(is.character(sets) && length(sets) == 1L)
  set_raw <- if (listed) read_sets(sets, N, raw, items, call)
  # Rankings that name nothing use neither ids nor names: the sets say which.
  if (!is.null(set_raw$kind)) raw$kind <- set_raw$kind
  items <- item_universe(raw, set_raw, items, call)
  named <- item_ids(raw$values, items, "rankings", call)
  data <- list(items = items, named = named, length = raw$length)
  J <- length(items)
  ranking <- rep.int(seq_len(N), raw$length)
  twice <- which(duplicated((ranking - 1) * J + named))
  if (length(twice))
    abort_arg("rankings", "not name an item twice in one ranking",
              call = call, detail = sprintf("ranking %d names %s twice",
                                            ranking[twice[1]],
                                            describe(items[named[twice[1]]])))
  if (J < 2L) abort_arg("rankings", "involve at least 2 items", J, call)
  data <- c(data, pl_sets(sets, set_raw, data, call))
  data$weights <- check_weights(weights, N, call)
  if (any(raw$tied)) data$tied <- raw$tied
  data
}

# What a tie in the rankings of a fit without a tie model calls for.
tie_model_hint <- paste(
  "To fit rankings with ties, set `tie_model = \"davidson-luce\"`")

# Rankings with tied groups: a list whose rankings are lists, each element
# a vector of one or more tied items (best group first). Returns the
# rankings as vectors, and `tied` for their values (see pl_rankings()).
read_tied_groups <- function(rankings, call) {
  tied <- vector("list", length(rankings))
  for (r in seq_along(rankings)) {
    x <- rankings[[r]]
    if (!is.list(x)) {
      tied[[r]] <- logical(length(x))
      next
    }
    ok <- vapply(x, function(g) is.atomic(g) && length(g) > 0L && !anyNA(g) &&
                   (is.numeric(g) || is.character(g) || is.factor(g)), logical(1))
    if (!all(ok))
      abort_arg("rankings", paste(
        "hold rankings with tied groups as lists of non-empty vectors of",
        "item ids or names without NA"), call = call,
        detail = sprintf("element %d of ranking %d is %s", which(!ok)[1], r,
                         describe(x[[which(!ok)[1]]])))
    x <- lapply(x, function(g) if (is.factor(g)) as.character(g) else g)
    n <- lengths(x)
    tied[[r]] <- sequence(n) > 1L
    rankings[r] <- list(unlist(x, use.names = FALSE))
  }
  list(rankings = rankings, tied = unlist(tied))
}

# Orderings: a matrix (one ranking per row, best first, padded with NA or 0
# after its last item) or a list of vectors. Returns the named values one
# ranking after the other (ids or names) and each ranking's length.
read_orderings <- function(rankings, items, input_given, call, ties = FALSE,
                           tie_hint = tie_model_hint) {
  if (!input_given) {
    refuse_rank_shaped(rankings, items, call)
    refuse_ambiguous(rankings, items, call)
  }
  if (is.data.frame(rankings)) rankings <- order_frame_matrix(rankings, call)
  tied <- NULL
  if (ties && is.list(rankings) && !is.matrix(rankings) &&
      any(vapply(rankings, is.list, logical(1)))) {
    grouped <- read_tied_groups(rankings, call)
    rankings <- grouped$rankings
    tied <- grouped$tied
  }
  if (is.list(rankings) && !is.matrix(rankings)) {
    ok <- vapply(rankings, function(r) is.null(r) ||
                   (is.atomic(r) && (is.numeric(r) || is.character(r) ||
                                     is.factor(r) || all(is.na(r)))),
                 logical(1))
    if (!all(ok)) {
      bad <- which(!ok)[1]
      abort_arg("rankings", "be a list of vectors of item ids or names",
                call = call,
                detail = paste0(sprintf("element %d is not one", bad),
                                if (is.list(rankings[[bad]])) paste0(
                                  ". A list of groups of tied items is a ranking ",
                                  "with ties. ", tie_hint, "; a list of teams of ",
                                  "players, one a place, is read with `teams = TRUE`")))
    }
    named_kind <- vapply(rankings, function(r) is.character(r) || is.factor(r),
                         logical(1))
    id_kind <- vapply(rankings, is.numeric, logical(1))
    if (any(named_kind) && any(id_kind))
      abort_arg("rankings", "name items either all by id or all by name",
                call = call,
                detail = sprintf("ranking %d uses ids, ranking %d names",
                                 which(id_kind)[1], which(named_kind)[1]))
    lengths <- lengths(rankings)
    values <- unlist(lapply(rankings, function(r)
      if (is.factor(r)) as.character(r) else r), use.names = FALSE)
    if (is.null(values)) values <- integer(0)
    if (is.logical(values)) storage.mode(values) <- "integer"
  } else {
    if (!is.matrix(rankings) ||
        !(is.numeric(rankings) || is.character(rankings)))
      abort_arg("rankings",
                "be a matrix of item ids or names, or a list of rankings",
                describe(rankings), call)
    lengths <- rep.int(ncol(rankings), nrow(rankings))
    values <- as.vector(t(rankings))
  }
  if (is.numeric(values)) {
    bad <- which(!is.na(values) & (!is_whole(values) | values < 0))
    if (length(bad))
      abort_arg("rankings", "contain whole numbers of at least 1 (item ids)",
                format(values[bad[1]]), call)
    gap <- is.na(values) | values == 0
  } else {
    gap <- is.na(values) | values == ""
  }
  # Padding only after the last item: an empty place followed by an item
  # could be a tie or a lost answer, which we do not guess.
  ranking <- rep.int(seq_along(lengths), lengths)
  n_named <- tabulate(ranking[!gap], length(lengths))
  inside <- which(!gap & sequence(lengths) > n_named[ranking])
  if (length(inside)) {
    r <- ranking[inside[1]]
    abort_arg("rankings", sprintf(
      "be padded with NA or %s only after a ranking's last item",
      if (is.numeric(values)) "0" else "\"\""),
      call = call, detail = sprintf(
        "ranking %d has an empty place before position %d",
        r, sequence(lengths)[inside[1]]))
  }
  list(values = values[!gap], length = n_named, kind =
         if (is.character(values)) "names" else "ids",
       tied = if (!is.null(tied)) tied[!gap])
}

# A data frame, or a matrix whose column names are item names, may well be a
# rank table; without `input` we cannot tell, and reading ranks as item ids
# gives wrong answers without any sign of it.
refuse_rank_shaped <- function(rankings, items, call) {
  what <- if (is.data.frame(rankings)) "a data frame"
  else if (is.matrix(rankings) && !is.null(colnames(rankings))) {
    cols <- colnames(rankings)
    known <- if (!is.null(items)) items
             else if (is.character(rankings)) as.vector(rankings)
    if (is.numeric(rankings) && is.null(items) || any(cols %in% known))
      "a matrix with column names that may be item names"
  }
  if (is.null(what)) return(invisible())
  abort_arg("input", sprintf("say how to read %s", what), call = call,
            detail = paste(
              "with `input = \"ranks\"` each column is an item and each value",
              "its rank (1 = best); with `input = \"orderings\"` each row",
              "lists items best first"))
}

# A numeric matrix whose every row is both an ordering (distinct ids, best
# first, padded after the last) and a row of a rank table (ranks 1..k, the
# others unranked) has two readings. They agree only on rows that are their
# own inverse permutation (such as 1:J), so a guess would swap items
# silently on all others.
refuse_ambiguous <- function(rankings, items, call) {
  if (!is.matrix(rankings) || !is.numeric(rankings) ||
      !is.null(colnames(rankings)))
    return(invisible())
  N <- nrow(rankings)
  J <- ncol(rankings)
  if (!N || !J || (!is.null(items) && length(items) != J)) return(invisible())
  x <- unname(rankings)
  x[!is.na(x) & x == 0] <- NA
  named <- !is.na(x)
  if (any(named & (!is_whole(x) | x < 1 | x > J))) return(invisible())
  k <- .rowSums(named, N, J)
  # Both readings need the k values of a row in its first k places and
  # running over 1..k, each once.
  if (any(named != (col(x) <= k)) || any(named & x > k)) return(invisible())
  row <- row(x)[named]
  if (anyDuplicated((row - 1) * J + x[named])) return(invisible())
  # Rows where ranks and orderings disagree: x[x[j]] != j somewhere.
  same <- x[cbind(row, x[named])] == col(x)[named]
  if (all(same)) return(invisible())
  r <- row[!same][1]
  o <- x[r, seq_len(k[r])]
  label <- function(ids) paste(if (is.null(items)) ids else items[ids],
                               collapse = ", ")
  abort_arg("input", "say how to read a numeric matrix of rankings whose rows read both as orderings and as rows of a rank table", call = call,
            detail = sprintf(paste(
              "the two readings differ. Row %d, c(%s), lists the items %s",
              "best first with `input = \"orderings\"` (each row lists items",
              "best first), but %s with `input = \"ranks\"` (each column is",
              "an item and each value its rank)"),
              r, paste(format(rankings[r, ], trim = TRUE), collapse = ", "),
              label(o), label(order(o))))
}

# A data frame of orderings as a matrix: its columns all of ids or all of
# names (a column of the other kind, such as a judge id, would otherwise be
# read as items).
order_frame_matrix <- function(rankings, call) {
  cols <- names(rankings)
  empty <- vapply(rankings, function(x) all(is.na(x)), logical(1))
  ids <- vapply(rankings, is.numeric, logical(1)) & !empty
  named <- vapply(rankings, function(x) is.character(x) || is.factor(x),
                  logical(1)) & !empty
  other <- !(ids | named | empty)
  if (any(other))
    abort_arg("rankings", "hold item ids or names in every column", call = call,
              detail = sprintf("column %s is %s", describe(cols[other][1]),
                               class(rankings[[which(other)[1]]])[1]))
  if (any(ids) && any(named))
    abort_arg("rankings", "name items either all by id or all by name",
              call = call, detail = sprintf(paste(
                "column %s holds numbers, column %s names. Every column is",
                "read as a place in the ranking: drop the columns that are not",
                "(such as a judge id)"),
                describe(cols[ids][1]), describe(cols[named][1])))
  values <- if (any(named)) unlist(lapply(rankings, as.character), use.names = FALSE)
            else as.numeric(unlist(rankings, use.names = FALSE))
  matrix(values, nrow(rankings), ncol(rankings))
}

# A rank table: one column per item, one row per ranking, the rank as the
# value (1 = best, NA or 0 = not ranked). With `ties`, equal ranks in a row
# are tied items, numbered either way in use: 1, 2, 2, 3 (dense) or
# 1, 2, 2, 4 (each rank one more than the items ranked above).
read_rank_table <- function(rankings, items, call, ties = FALSE,
                            tie_hint = tie_model_hint) {
  cols <- colnames(rankings)
  if (is.data.frame(rankings)) {
    ok <- vapply(rankings, function(x) is.numeric(x) || all(is.na(x)),
                 logical(1))
    if (!all(ok))
      abort_arg("rankings", "hold numeric ranks in every column", call = call,
                detail = paste0(sprintf("column %s is %s", describe(cols[!ok][1]),
                                        class(rankings[[which(!ok)[1]]])[1]),
                                ". ", not_ranks_hint(cols[!ok], "not numbers")))
    rankings <- matrix(as.numeric(unlist(rankings, use.names = FALSE)),
                       nrow(rankings), ncol(rankings), dimnames = list(NULL, cols))
  }
  if (!is.matrix(rankings) || !(is.numeric(rankings) || all(is.na(rankings))))
    abort_arg("rankings", "be a numeric matrix or data frame of ranks",
              describe(rankings), call)
  N <- nrow(rankings)
  J <- ncol(rankings)
  if (is.null(cols)) {
    if (!is.null(items) && length(items) != J)
      abort_arg("items", sprintf(
        "name the %d columns of the rank table (it has no column names)", J),
        sprintf("length %d", length(items)), call)
    cols <- if (is.null(items)) as.character(seq_len(J)) else items
    kind <- if (is.null(items)) "ids" else "names"
  } else {
    blank <- which(is.na(cols) | cols == "")
    if (length(blank))
      abort_arg("rankings", "have a name (the item) for every column",
                call = call, detail = sprintf("column %d has %s", blank[1],
                                              describe(cols[blank[1]])))
    if (anyDuplicated(cols))
      abort_arg("rankings", "have distinct column names (the items)",
                call = call, detail = sprintf("%s names more than one column",
                                              describe(cols[anyDuplicated(cols)])))
    kind <- "names"
  }
  r <- as.vector(rankings)
  cell <- function(i) sprintf("row %d has %s in column %s", (i - 1L) %% N + 1L,
                              format(r[i]), describe(cols[(i - 1L) %/% N + 1L]))
  # A column that is no item (a judge id) is the likelier fault than what
  # reading it as ranks runs into: name it first.
  fail <- function(must, detail, last = NULL) {
    hint <- rank_columns_hint(rankings, cols)
    if (is.null(hint))
      abort_arg("rankings", must, call = call,
                detail = paste(c(detail, last), collapse = ". "))
    abort_arg("rankings", "hold one column per item", call = call,
              detail = paste0("read so, ", detail, ". ", hint))
  }
  bad <- which(!is.na(r) & (!is_whole(r) | r < 0))
  if (length(bad))
    fail("hold ranks that are whole numbers (1 = best; NA or 0 = not ranked)",
         cell(bad[1]))
  bad <- which(!is.na(r) & r > J)
  if (length(bad))
    fail(sprintf("hold ranks no larger than its number of columns (%d)", J),
         cell(bad[1]))
  at <- which(!is.na(r) & r > 0)
  row <- (at - 1L) %% N + 1L
  col <- (at - 1L) %/% N + 1L
  rank <- r[at]
  o <- order(row, rank)
  row <- row[o]
  rank <- rank[o]
  len <- tabulate(row, N)
  tie <- which(row[-1L] == row[-length(row)] & rank[-1L] == rank[-length(rank)]) + 1L
  tied <- NULL
  if (length(tie)) {
    if (!ties)
      fail("not hold ties (equal ranks in a row)",
           sprintf("row %d gives rank %s to more than one item",
                   row[tie[1]], format(rank[tie[1]])), tie_hint)
    tied <- logical(length(rank))
    tied[tie] <- TRUE
    return(tied_rank_rows(row, rank, col[o], tied, len, N, cols, kind, fail))
  }
  gap <- which(rank != sequence(len))
  if (length(gap))
    fail("number the ranks of each row 1, 2, 3, ... without gaps",
         sprintf(paste(
           "row %d has no rank %d. If an item ranked there was not",
           "recorded, the row does not say which items it beat; if the",
           "ranks only order the items, renumber them"),
           row[gap[1]], sequence(len)[gap[1]]))
  list(values = if (kind == "names") cols[col[o]] else col[o], length = len,
       kind = kind, columns = cols)
}

# The rows of a rank table with ties, sorted by row and rank: each row
# numbered densely or by the items above, else refused.
tied_rank_rows <- function(row, rank, col, tied, len, N, cols, kind, fail) {
  pos <- sequence(len)
  group <- stats::ave(as.numeric(!tied), row, FUN = cumsum)
  first <- stats::ave(ifelse(tied, 0, pos), row, FUN = cummax)
  bad <- tapply(rank != group, row, any) & tapply(rank != first, row, any)
  if (any(bad)) {
    r <- as.integer(names(bad)[bad][1])
    fail("number the ranks of each row without gaps, tied items sharing a rank",
         sprintf(paste(
           "row %d has ranks %s. Ties may be numbered 1, 2, 2, 3 or 1, 2, 2, 4;",
           "other gaps may be items that were not recorded, so the row does",
           "not say which items it beat. If the ranks only order the items,",
           "renumber them (e.g. with rank(x, ties.method = \"min\"))"),
           r, paste(format(rank[row == r]), collapse = ", ")))
  }
  list(values = if (kind == "names") cols[col] else col, length = len,
       kind = kind, columns = cols, tied = tied)
}

# Why a rank table may fail: a column that is no item (a judge id, a
# covariate) is read as one. Names the columns whose values cannot be ranks
# (above the number of columns, not whole, negative) or, failing that, that
# run 1, 2, ..., N down the rows like a row number; NULL if none.
rank_columns_hint <- function(rankings, cols) {
  N <- nrow(rankings)
  J <- ncol(rankings)
  odd <- vapply(seq_len(J), function(j) {
    x <- rankings[, j]
    x <- x[!is.na(x)]
    any(!is_whole(x) | x < 0 | x > J)
  }, logical(1))
  if (any(odd))
    return(not_ranks_hint(cols[odd], sprintf(
      "ranks are whole numbers from 1 to at most the %d columns", J)))
  odd <- vapply(seq_len(J), function(j)
    N >= 3L && identical(as.numeric(rankings[, j]), as.numeric(seq_len(N))),
    logical(1))
  if (any(odd))
    return(not_ranks_hint(cols[odd], "the values run 1, 2, 3, ... down the rows, like a row number"))
  NULL
}

# The advice to drop columns that are not items.
not_ranks_hint <- function(cols, why) {
  shown <- paste(vapply(utils::head(cols, 3L), describe, ""), collapse = ", ")
  if (length(cols) > 3L) shown <- paste0(shown, ", ...")
  many <- length(cols) > 1L
  sprintf(paste(
    "With `input = \"ranks\"` every column is read as an item, and %s %s",
    "not look like ranks (%s): drop %s, keeping one column per item"),
    paste(if (many) "columns" else "column", shown), if (many) "do" else "does",
    why, if (many) "them" else "it")
}

# `sets` as a list of item vectors or an N x J logical matrix: checked for
# shape here, mapped to ids once the items are known.
read_sets <- function(sets, N, raw, items, call) {
  if (is.matrix(sets)) {
    if (!is.logical(sets) || anyNA(sets) || nrow(sets) != N)
      abort_arg("sets", sprintf(
        "be \"all\", \"named\", a list of item vectors or a logical matrix with %d rows and no NA (one row per ranking)", N),
        describe(sets), call)
    return(list(matrix = sets))
  }
  if (!is.list(sets) || is.data.frame(sets))
    abort_arg("sets", "be \"all\", \"named\", a list of item vectors or a logical matrix",
              describe(sets), call)
  if (length(sets) != N)
    abort_arg("sets", sprintf("have length %d (one set per ranking)", N),
              sprintf("length %d", length(sets)), call)
  sets <- lapply(sets, function(s) if (is.factor(s)) as.character(s) else s)
  kind <- raw$kind
  if (!length(raw$values) && is.null(raw$columns) &&
      any(vapply(sets, is.character, logical(1))))
    kind <- "names"
  want <- if (kind == "names") is.character else is.numeric
  ok <- vapply(sets, function(s) is.null(s) || (is.atomic(s) && want(s) &&
                                                  !anyNA(s)), logical(1))
  if (!all(ok))
    abort_arg("sets", sprintf("hold vectors of item %s without NA, as `rankings` does",
                              kind), call = call,
              detail = sprintf("set %d is not one", which(!ok)[1]))
  values <- unlist(sets, use.names = FALSE)
  if (is.null(values)) values <- if (kind == "names") character(0) else integer(0)
  if (is.numeric(values) && length(bad <- which(!is_whole(values) | values < 1)))
    abort_arg("sets", "contain whole numbers of at least 1 (item ids)",
              format(values[bad[1]]), call)
  list(values = values, length = lengths(sets), kind = kind)
}

# The items: `items` if given, else the columns of a rank table, the sorted
# names that rankings and sets use, the columns of a logical `sets` matrix
# (for ids), or the ids 1..max.
item_universe <- function(raw, set_raw, items, call) {
  if (!is.null(items)) return(items)
  if (!is.null(raw$columns)) return(raw$columns)
  m <- set_raw$matrix
  if (raw$kind == "names") {
    if (!is.null(m) && is.null(colnames(m)))
      abort_arg("sets", "have column names (the items) when `items` is not given",
                call = call)
    return(sort(unique(c(raw$values, set_raw$values, colnames(m)))))
  }
  if (!is.null(m))
    return(if (is.null(colnames(m))) as.character(seq_len(ncol(m))) else colnames(m))
  as.character(seq_len(suppressWarnings(max(0, raw$values, set_raw$values))))
}

# Item ids of names or ids, refusing any that is not an item.
item_ids <- function(values, items, arg, call) {
  if (is.character(values)) {
    ids <- match(values, items)
    if (anyNA(ids))
      abort_arg(arg, "name only items in `items`", call = call,
                detail = sprintf("%s is not one", describe(values[is.na(ids)][1])))
    return(ids)
  }
  bad <- which(values > length(items))
  if (length(bad))
    abort_arg(arg, sprintf("contain item ids in 1..%d", length(items)),
              format(values[bad[1]]), call)
  as.integer(values)
}

# The reading of `sets`: its fields of the parsed rankings.
pl_sets <- function(sets, set_raw, data, call) {
  N <- length(data$length)
  J <- length(data$items)
  if (is.null(sets)) {
    if (all(data$length == J)) return(list(sets = "all"))
    short <- which(data$length != J)[1]
    abort_arg("sets", "say which items each ranking chose from", call = call,
              detail = sprintf(paste(
                "ranking %d names %d of the %d items. With `sets = \"all\"`",
                "every item was available to every ranking, and a ranking",
                "that names k items puts them above all the others; with",
                "`sets = \"named\"` each ranking orders only the items it",
                "names; or give each ranking's own set as a list or a",
                "logical matrix"), short, data$length[short], J))
  }
  if (is.null(set_raw)) {
    if (!is.character(sets) || !sets %in% c("all", "named"))
      abort_arg("sets", "be \"all\", \"named\", a list of item vectors or a logical matrix",
                describe(sets), call)
    return(list(sets = sets))
  }
  if (!is.null(set_raw$matrix)) {
    m <- set_raw$matrix
    if (ncol(m) != J)
      abort_arg("sets", sprintf("have %d columns (one per item)", J),
                sprintf("%d", ncol(m)), call)
    cols <- colnames(m)
    if (!is.null(cols)) {
      if (anyNA(cols) || anyDuplicated(cols) || !setequal(cols, data$items))
        abort_arg("sets", "have the items as its column names", call = call,
                  detail = "or no column names, its columns then being the items in order")
      m <- m[, match(data$items, cols), drop = FALSE]
    }
    at <- which(t(m))
    ids <- (at - 1L) %% J + 1L
    set_length <- as.integer(rowSums(m))
  } else {
    ids <- item_ids(set_raw$values, data$items, "sets", call)
    set_length <- set_raw$length
  }
  set_of <- rep.int(seq_len(N), set_length)
  key <- (set_of - 1) * J + ids
  twice <- which(duplicated(key))
  if (length(twice))
    abort_arg("sets", "not hold an item twice", call = call,
              detail = sprintf("set %d holds %s twice", set_of[twice[1]],
                               describe(data$items[ids[twice[1]]])))
  # Every named item must be in its ranking's set.
  ranking <- rep.int(seq_len(N), data$length)
  named_key <- (ranking - 1) * J + data$named
  missing <- which(!named_key %in% key)
  if (length(missing))
    abort_arg("sets", "contain every item its ranking names", call = call,
              detail = sprintf("set %d lacks %s", ranking[missing[1]],
                               describe(data$items[data$named[missing[1]]])))
  rest <- !key %in% named_key
  o <- order(set_of[rest], ids[rest])
  list(sets = "listed", unnamed = ids[rest][o],
       unnamed_length = tabulate(set_of[rest], N))
}

check_weights <- function(weights, N, call) {
  if (is.null(weights)) return(rep(1, N))
  if (!is.numeric(weights))
    abort_arg("weights", "be a numeric vector of non-negative whole numbers",
              describe(weights), call)
  check_per_entry(weights, N, "weights", "ranking", call)
  bad <- which(!is_whole(weights) | weights < 0)
  if (length(bad))
    abort_arg("weights", "hold non-negative whole numbers", call = call,
              detail = sprintf("entry %d is %s", bad[1], format(weights[bad[1]])))
  as.numeric(weights)
}
