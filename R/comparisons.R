# Paired-comparison data: reading and checking every accepted form, the
# list of compared pairs the samplers work on, and the model's outcome
# probabilities and log-likelihood on that list.
#
# Every form of the data becomes one comparison set (read_comparisons()):
#   items        character: the n item names; items are numbered 1..n in
#                this order everywhere below
#   i, j         integer item numbers, one entry per record
#   home         logical: TRUE when i had the home (order) advantage in the
#                record's games; FALSE for neutral games, and then i < j
#   win_i, win_j double: games of the record won by i, won by j
#   tie          double: drawn games of the record
#   n_games      total number of games
#   has_ties, has_home   whether any game is drawn / has a home side
# A record gathers all games between i and j played with the same side at
# home (or on neutral ground); records without games are dropped. Records
# are sorted by (min(i, j), max(i, j)), neutral before home, so neutral
# records come in the order in which updateZ_and_rowsums() visits pairs.
# Memory and time are O(records + n): nothing n x n is built here.

read_comparisons <- function(wins, ties, call, group = NULL, contest = NULL) {
  if (is.data.frame(wins)) {
    if (!is.null(ties))
      abort_arg("ties", "be `NULL` when `wins` is a data frame", call = call,
                detail = "drawn games go in its `tie` column")
    return(games_from_df(wins, call, group, contest))
  }
  wins <- as_count_matrix(wins, "wins", call)
  named <- matrix_items(wins, "wins", call)
  wins <- named$x
  items <- named$items
  wins_named <- !is.null(named$given)
  games <- matrix_games(wins, "wins", call)
  if (!is.null(ties)) {
    ties <- as_count_matrix(ties, "ties", call)
    if (!identical(dim(ties), dim(wins)))
      abort_arg("ties", sprintf("be a %d x %d matrix like `wins`", nrow(wins),
                                ncol(wins)),
                sprintf("a %d x %d matrix", nrow(ties), ncol(ties)), call)
    named <- matrix_items(ties, "ties", call)
    ties <- named$x
    if (!is.null(named$given)) {
      # Named ties are read by name, in the order of `wins`.
      if (!setequal(named$items, items))
        abort_arg("ties", "name the same items as `wins`", call = call,
                  detail = if (wins_named)
                    name_difference(named$items, items, "`ties`", "`wins`")
                  else "`wins` has no names: give it those of `ties`")
      at <- match(items, named$items)
      ties <- ties[at, at, drop = FALSE]
    }
    drawn <- matrix_games(ties, "ties", call)
    n <- length(items)
    key <- function(r, c) (as.numeric(r) - 1) * n + c
    back <- match(key(drawn$loser, drawn$winner), key(drawn$winner, drawn$loser))
    bad <- which(is.na(back) | drawn$count[back] != drawn$count)
    if (length(bad))
      abort_arg("ties", "be symmetric (a drawn game counts for both players)",
                call = call, detail = sprintf(
                  "entry [%d, %d] is %s but [%d, %d] is %s",
                  drawn$winner[bad[1]], drawn$loser[bad[1]],
                  format(drawn$count[bad[1]]), drawn$loser[bad[1]],
                  drawn$winner[bad[1]],
                  if (is.na(back[bad[1]])) "0" else format(drawn$count[back[bad[1]]])))
    upper <- drawn$winner < drawn$loser
    games <- list(winner = c(games$winner, drawn$winner[upper]),
                  loser = c(games$loser, drawn$loser[upper]),
                  count = c(games$count, drawn$count[upper]),
                  tie = c(logical(length(games$count)), rep(TRUE, sum(upper))))
  }
  comparison_set(items, games$winner, games$loser, games$count, games$tie)
}

# Whole numbers above 2^53 cannot be told from their neighbours in double
# precision: 2^53 + 1 reads as 2^53.
max_count <- 2^53

# A base matrix (numeric or logical) or a matrix from the Matrix package,
# checked to be square; dense Matrix classes become base matrices.
as_count_matrix <- function(x, arg, call) {
  if (inherits(x, "Matrix") && !inherits(x, "sparseMatrix"))
    x <- as.matrix(x)
  sparse <- inherits(x, "sparseMatrix")
  if (!sparse && !(is.matrix(x) && (is.numeric(x) || is.logical(x))))
    abort_arg(arg, paste("be a square numeric matrix, a sparse matrix from",
                         "Matrix or, for `wins`, a data frame"),
              describe_input(x), call)
  if (nrow(x) != ncol(x))
    abort_arg(arg, "be a square matrix",
              sprintf("a %d x %d matrix", nrow(x), ncol(x)), call)
  if (nrow(x) < 2L)
    abort_arg(arg, "compare at least 2 items",
              sprintf("a %d x %d matrix", nrow(x), ncol(x)), call)
  x
}

# The kind of value for a refusal, with the type of a matrix's entries.
describe_input <- function(x) {
  if (is.matrix(x) && !is.object(x))
    return(sprintf("a %s matrix", if (is.list(x)) "list" else typeof(x)))
  describe(x)
}

# The item names of a square matrix, from its row names or else its column
# names, and the matrix with its columns put in the order of its rows when
# both are given as the same names in another order. `given` is NULL for a
# matrix without names, whose items are numbered.
matrix_items <- function(x, arg, call) {
  rn <- rownames(x)
  cn <- colnames(x)
  for (names in list(rn, cn)) {
    if (is.null(names)) next
    bad <- which(is.na(names) | names == "")
    if (length(bad))
      abort_arg(arg, "have item names that are not empty or `NA`", call = call,
                detail = sprintf("%s %d is unnamed (an empty name is taken for a missing item)",
                                 if (identical(names, rn)) "row" else "column",
                                 bad[1]))
    dup <- anyDuplicated(names)
    if (dup)
      abort_arg(arg, "have distinct item names", call = call,
                detail = sprintf("%s appears twice", describe(names[dup])))
  }
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    if (!setequal(rn, cn))
      abort_arg(arg, "have the same item names on its rows and columns",
                call = call, detail = name_difference(rn, cn, "the rows",
                                                      "the columns"))
    x <- x[, match(rn, cn), drop = FALSE]
  }
  given <- if (!is.null(rn)) rn else cn
  list(x = x, given = given,
       items = if (is.null(given)) as.character(seq_len(nrow(x))) else given)
}

# Which names one set has and the other lacks, for a message.
name_difference <- function(a, b, in_a, in_b) {
  show <- function(x) {
    more <- if (length(x) > 3L) sprintf(" and %d more", length(x) - 3L) else ""
    paste0(paste0("\"", x[seq_len(min(3L, length(x)))], "\"", collapse = ", "), more)
  }
  only_a <- setdiff(a, b)
  only_b <- setdiff(b, a)
  paste(c(if (length(only_a)) paste(show(only_a), "only in", in_a),
          if (length(only_b)) paste(show(only_b), "only in", in_b)),
        collapse = ", ")
}

# The off-diagonal non-zero entries of a checked count matrix, dense or
# sparse, as games: row `winner` beat column `loser` `count` times.
matrix_games <- function(x, arg, call) {
  if (inherits(x, "sparseMatrix")) {
    t <- Matrix::mat2triplet(methods::as(x, "generalMatrix"), uniqT = TRUE)
    row <- t$i
    col <- t$j
    value <- if (is.null(t$x)) rep(1, length(row)) else t$x
  } else {
    at <- which(is.na(x) | x != 0, arr.ind = TRUE)
    row <- at[, 1]
    col <- at[, 2]
    value <- x[at]
  }
  value <- if (is.logical(value)) as.numeric(value) else value
  entry <- function(k, what)
    sprintf("entry [%d, %d] is %s", row[k], col[k], what)
  bad <- which(is.na(value))
  if (length(bad))
    abort_arg(arg, "not contain missing values", call = call,
              detail = entry(bad[1], format(value[bad[1]])))
  bad <- which(!is_whole(value) | value < 0)
  if (length(bad))
    abort_arg(arg, "contain non-negative whole numbers", call = call,
              detail = entry(bad[1], format(value[bad[1]])))
  bad <- which(value > max_count)
  if (length(bad))
    abort_arg(arg, "contain counts of at most 2^53", call = call,
              detail = entry(bad[1], paste(sprintf("%.0f", value[bad[1]]),
                                           count_too_big)))
  off <- row != col & value > 0
  list(winner = as.integer(row[off]), loser = as.integer(col[off]),
       count = as.numeric(value[off]), tie = logical(sum(off)))
}

count_too_big <- "(whole numbers above 2^53 cannot be told apart in double precision)"

# The columns bt_gibbs() reads from a data frame of games. Kept in one
# place: the column check and its messages follow this list.
game_columns <- c("winner", "loser", "count", "tie", "home", "time")

# Names often given to those columns (compared in lower case): a column so
# named is refused with a pointer to the column it probably is.
column_aliases <- list(
  count = c("n", "freq", "freqs", "frequency", "counts", "weight", "weights",
            "wins", "times", "number", "num", "games", "matches", "total"),
  tie = c("ties", "draw", "draws", "drawn", "tied", "is_tie"),
  home = c("venue", "home_team", "hometeam", "at_home", "ground", "home_side",
           "site", "host", "location", "advantage"),
  time = c("date", "dates", "season", "year", "round", "period", "week",
           "day", "when", "datetime", "timestamp"),
  winner = c("won", "victor", "winners"),
  loser = c("lost", "losers", "defeated"))

column_meaning <- c(count = "a count of games, which goes in `count`",
                    tie = "drawn games, marked `TRUE` in `tie`",
                    home = "the side at home, named in `home`",
                    winner = "the winners, which go in `winner`",
                    loser = "the losers, which go in `loser`",
                    time = "the time of each game, which goes in `time`")

# Names that spreadsheets and write.csv() give a column of row names.
row_name_columns <- c("X", "...1", "Unnamed: 0", "row.names", "rownames")

# Refuses any column of the data frame `arg` that is not in `read` (whose
# first two are the players), and any column of `read` given twice: a
# column left out silently would be a misread (a count of games in `n`
# read as one game a row). The message says what a near miss probably is;
# `outcomes` are columns (and their aliases) that hold outcomes where only
# predictors are read.
check_columns <- function(df, arg, read, call, outcomes = character()) {
  nm <- names(df)
  twice <- unique(nm[duplicated(nm) & nm %in% read])
  if (length(twice))
    abort_arg(arg, "have each column once", call = call,
              detail = sprintf("there are %d columns named `%s`",
                               sum(nm == twice[1]), twice[1]))
  extra <- nm[is.na(nm) | !nm %in% read]
  if (!length(extra)) return(invisible(df))
  label <- ifelse(is.na(extra) | extra == "", "an unnamed column",
                  paste0("`", extra, "`"))
  hints <- mapply(column_hint, extra, label,
                  MoreArgs = list(read = read, outcomes = outcomes))
  keep <- read[read %in% c(read[1:2], nm)]
  select <- sprintf("`%s[c(%s)]`", arg, paste0("\"", keep, "\"", collapse = ", "))
  missing <- setdiff(read[1:2], nm)
  abort_arg(arg, sprintf("have only the columns that are read (%s)",
                         paste0("`", read, "`", collapse = ", ")),
            paste(label, collapse = ", "), call,
            detail = paste(c(if (length(missing))
                               paste(paste0("`", missing, "`", collapse = " and "),
                                     if (length(missing) > 1L) "are missing" else "is missing"),
                             hints[nzchar(hints)],
                             paste("to leave other columns out, select those to read:",
                                   select)),
                           collapse = "; "))
}

column_hint <- function(name, label, read, outcomes) {
  if (is.na(name) || name == "") return("")
  low <- tolower(name)
  alias <- names(column_aliases)[vapply(column_aliases, function(a) low %in% a, NA)]
  if (name %in% outcomes || (length(alias) && alias %in% outcomes))
    return(sprintf(paste("%s is an outcome: predict() gives the probabilities",
                         "of the outcomes and needs only the two players and",
                         "`home`"), label))
  if (low %in% read)
    return(sprintf("%s is probably `%s` (names are case-sensitive)", label,
                   read[match(low, read)]))
  if (length(alias) && alias %in% read)
    return(sprintf("%s looks like %s", label, column_meaning[[alias]]))
  if (low %in% c("group", "groups") && !"group" %in% read)
    return(sprintf("%s holds groups, which `bt_gibbs()` takes in its argument `group` (one per row)",
                   label))
  side <- regmatches(name, regexpr("_(winner|loser|item1|item2)$", name))
  if (length(side) && nchar(name) > nchar(side))
    return(sprintf(paste("%s looks like one side's value of a contest variable,",
                         "which `bt_gibbs()` reads with `contest = ~ %s`"),
                   label, substr(name, 1L, nchar(name) - nchar(side))))
  if (name %in% row_name_columns)
    return(sprintf("%s looks like row names saved with the data", label))
  ""
}

# A data frame of games: `winner`, `loser`, optional `count`, `tie`,
# `home` and `time`, and no other column. `group`: NULL, or the checked
# group of each row (list(index, levels), see bt_groups()). With `time`,
# the set also keeps the games one by one (`games`: winner, loser, count,
# tie, home side per row) and their times, for dynamic_layout().
# `contest`: NULL, or list(formula, vars) of the contest variables, read
# from the columns of both sides (R/likelihood_contest.R); records then
# also split by the sides' values, and `contest` holds each record's.
games_from_df <- function(df, call, group = NULL, contest = NULL) {
  check_columns(df, "wins", c(game_columns, if (!is.null(contest))
    contest_column(rep(contest$vars, each = 2L), c("winner", "loser"))), call)
  missing <- setdiff(c("winner", "loser"), names(df))
  if (length(missing))
    abort_arg("wins", "have columns `winner` and `loser`", call = call,
              detail = sprintf("`%s` is missing", missing[1]))
  winner <- df[["winner"]]
  loser <- df[["loser"]]
  w <- player_ids(winner, "winner", "wins", call)
  l <- player_ids(loser, "loser", "wins", call)
  count <- game_counts(df, call)
  tie <- game_ties(df, call)
  same <- which(w == l)
  if (length(same))
    abort_arg("wins", "have a `loser` different from the `winner`",
              call = call, detail = sprintf("row %d has %s for both", same[1],
                                            describe(w[same[1]])))
  items <- if (is.factor(winner) && is.factor(loser)) {
    union(levels(winner), levels(loser))
  } else {
    ids <- unique(c(w, l))
    if (is.numeric(winner) && is.numeric(loser)) ids[order(as.numeric(ids))]
    else sort(ids)
  }
  if (length(items) < 2L)
    abort_arg("wins", "compare at least 2 items", length(items), call,
              detail = if (!nrow(df)) "the data frame has no rows")
  home <- if ("home" %in% names(df)) home_side(df[["home"]], w, l, call)
  wi <- match(w, items)
  li <- match(l, items)
  split <- NULL
  if (!is.null(contest)) {
    design <- contest_design(df, contest$formula, contest$vars, call)
    w_lo <- wi < li
    lo_side <- design$Xl
    lo_side[w_lo, ] <- design$Xw[w_lo, , drop = FALSE]
    hi_side <- design$Xw
    hi_side[w_lo, ] <- design$Xl[w_lo, , drop = FALSE]
    split <- row_ids(cbind(lo_side, hi_side))
  }
  out <- comparison_set(items, wi, li, as.numeric(count),
                        tie, home, group$index, length(group$levels), split)
  if (!is.null(contest))
    out$contest <- contest_records(design, out$row, out$i == wi[out$row])
  if ("time" %in% names(df)) {
    out$time <- check_time(df[["time"]], call)
    out$games <- list(winner = match(w, items), loser = match(l, items),
                      count = as.numeric(count), tie = tie,
                      home = if (is.null(home)) integer(nrow(df)) else home,
                      group = group$index)
  }
  out
}

# The `count` column of a data frame of games (1 a row without it), checked.
game_counts <- function(df, call) {
  count <- if ("count" %in% names(df)) df[["count"]] else rep(1, nrow(df))
  if (!is.numeric(count) || !is.null(dim(count)))
    abort_arg("wins", "have a `count` column of non-negative whole numbers",
              call = call, detail = sprintf("it is %s", column_kind(count)))
  if (anyNA(count) || any(!is_whole(count) | count < 0))
    abort_arg("wins", "have a `count` column of non-negative whole numbers",
              call = call, detail = first_bad_row(is.na(count) | !is_whole(count) |
                                                    count < 0, count))
  if (any(count > max_count))
    abort_arg("wins", "have counts of at most 2^53 in `count`", call = call,
              detail = sprintf("row %d has %.0f %s", which(count > max_count)[1],
                               count[count > max_count][1], count_too_big))
  count
}

# The `tie` column of a data frame of games (no tie without it), checked.
game_ties <- function(df, call) {
  tie <- if ("tie" %in% names(df)) df[["tie"]] else logical(nrow(df))
  if (!is.logical(tie) || anyNA(tie) || !is.null(dim(tie)))
    abort_arg("wins", "have a logical `tie` column without `NA`", call = call,
              detail = if (is.logical(tie) && is.null(dim(tie)))
                first_bad_row(is.na(tie), tie) else sprintf("it is %s", column_kind(tie)))
  tie
}

# The players of a `winner` or `loser` column (or predict()'s `item1`,
# `item2`) as strings: names (character or factor) or whole-number ids.
# An empty string is refused: read.csv() stores an empty cell as "", and
# taking it for a player's name would add a player.
player_ids <- function(x, col, arg, call) {
  kind <- sprintf("have names (character or factor) or whole-number ids in `%s`",
                  col)
  ok_type <- is.null(dim(x)) && (is.character(x) || is.factor(x) ||
                                   (is.numeric(x) && !is.object(x)))
  bad <- if (is.atomic(x) && is.null(dim(x))) which(is.na(x))
  if (length(bad))
    abort_arg(arg, sprintf("have no missing `%s`", col), call = call,
              detail = sprintf("row %d is NA", bad[1]))
  if (!ok_type) abort_arg(arg, kind, call = call,
                          detail = sprintf("it is %s", column_kind(x)))
  if (is.numeric(x) && !all(is_whole(x)))
    abort_arg(arg, kind, call = call,
              detail = first_bad_row(!is_whole(x), x))
  if (is.factor(x) && any(levels(x) == ""))
    abort_arg(arg, sprintf("have no empty name in `%s`", col), call = call,
              detail = "it has the level \"\", which is taken for a missing player")
  ids <- id_strings(x)
  bad <- which(is.na(ids))
  if (length(bad))
    abort_arg(arg, sprintf("have no missing `%s`", col), call = call,
              detail = sprintf("row %d is NA", bad[1]))
  bad <- which(ids == "")
  if (length(bad))
    abort_arg(arg, sprintf("have no empty name in `%s`", col), call = call,
              detail = sprintf(paste("row %d has \"\", which is taken for a",
                                     "missing player (read.csv() reads an",
                                     "empty cell as \"\")"), bad[1]))
  ids
}

# The kind of a column for a refusal: "a logical column", "a Date column".
column_kind <- function(x) {
  kind <- if (!is.null(dim(x))) "matrix" else if (is.list(x)) "list"
          else if (is.object(x)) class(x)[1L] else typeof(x)
  sprintf("%s %s column", if (grepl("^[aeiou]", kind)) "an" else "a", kind)
}

# Which side of each game had the advantage: 0 neither, 1 the winner, 2 the
# loser. A logical column is refused: TRUE could mean that the winner had
# the advantage, or the first-named player. "" (an empty cell of a file)
# is neutral, as NA is.
home_side <- function(home, w, l, call) {
  if (is.logical(home) && all(is.na(home))) return(NULL)
  if (is.logical(home) || !is.atomic(home) || !is.null(dim(home)))
    abort_arg("wins", paste("have a `home` column naming the player with the",
                            "advantage (the `winner` or the `loser`, `NA` for",
                            "neutral)"),
              describe(home), call,
              detail = if (is.logical(home))
                "TRUE could mean the winner or the first-named player")
  h <- id_strings(home)
  h[!is.na(h) & h == ""] <- NA
  side <- ifelse(is.na(h), 0L, ifelse(h == w, 1L, ifelse(h == l, 2L, NA_integer_)))
  bad <- which(is.na(side))
  if (length(bad))
    abort_arg("wins", "have a `home` that is the `winner` or the `loser` (or `NA`)",
              call = call, detail = sprintf("row %d has %s, who played neither side",
                                            bad[1], describe(h[bad[1]])))
  side
}

# Item ids as strings. as.character() writes 1e5 as "1e+05" but 100000L
# as "100000": whole numbers are written out in full so that the same id
# reads the same in every column, whatever its storage type.
id_strings <- function(x) {
  # Numbers are written once per distinct value: a league has far fewer
  # players than games.
  if (is.numeric(x) && length(x) > 1L) {
    u <- unique(x)
    if (length(u) < length(x)) return(id_strings(u)[match(x, u)])
  }
  out <- as.character(x)
  whole <- is_whole(x)
  out[whole] <- sprintf("%.0f", x[whole])
  out
}

first_bad_row <- function(bad, x) {
  at <- which(bad)[1]
  if (is.na(at)) return(NULL)
  sprintf("row %d has %s", at, describe(x[at]))
}

# Gathers games into records (see the top of this file). `home` is NULL or,
# per game, 0 (neutral), 1 (the winner had the advantage), 2 (the loser).
# With `group` (the group, 1..K, of each game) a record also has one group:
# the records are those of the items of each group taken as items of their
# own, group after group, and `group` holds each record's.
comparison_set <- function(items, winner, loser, count, tie, home = NULL,
                           group = NULL, K = 1L, split = NULL) {
  if (!is.null(group)) {
    n0 <- length(items)
    out <- comparison_set(seq_len(n0 * K), winner + (group - 1L) * n0,
                          loser + (group - 1L) * n0, count, tie, home, split = split)
    out$items <- items
    out$group <- (out$i - 1L) %/% n0 + 1L
    out$i <- (out$i - 1L) %% n0 + 1L
    out$j <- (out$j - 1L) %% n0 + 1L
    return(out)
  }
  n <- length(items)
  keep <- count > 0
  winner <- winner[keep]
  loser <- loser[keep]
  count <- count[keep]
  tie <- tie[keep]
  lo <- pmin(winner, loser)
  hi <- pmax(winner, loser)
  # Per game, 0 neutral, 1 lo had the advantage, 2 hi had it.
  side <- if (is.null(home)) integer(length(lo)) else {
    home <- home[keep]
    ifelse(home == 0L, 0L, ifelse((home == 1L) == (winner == lo), 1L, 2L))
  }
  g <- key_groups(((as.numeric(lo) - 1) * n + (hi - 1)) * 3 + side)
  # With `split` (ids of the games' other conditions), a record gathers
  # the games of a pair and side with the same id, in the same order.
  if (!is.null(split)) {
    split <- split[keep]
    at <- integer(length(lo))
    at[g$order] <- rep.int(seq_along(g$first), g$last - g$first + 1L)
    g <- key_groups((as.numeric(at) - 1) * max(split, 1L) + split)
  }
  first <- g$order[g$first]
  won_by_i <- !tie & winner == ifelse(side == 2L, hi, lo)
  rec_side <- side[first]
  out <- list(items = items,
              i = as.integer(ifelse(rec_side == 2L, hi[first], lo[first])),
              j = as.integer(ifelse(rec_side == 2L, lo[first], hi[first])),
              home = rec_side != 0L,
              win_i = group_sums(g, count * won_by_i),
              win_j = group_sums(g, count * (!tie & !won_by_i)),
              tie = group_sums(g, count * tie))
  if (!is.null(split)) out$row <- which(keep)[first]
  out$n_games <- sum(count)
  out$has_ties <- any(out$tie > 0)
  out$has_home <- any(out$home)
  out
}

# Groups equal keys: the order that sorts them and, in that order, the
# positions of the first and last entry of each group.
key_groups <- function(key) {
  o <- order(key, method = "radix")
  k <- key[o]
  m <- length(k)
  first <- if (m) c(1L, which(k[-1L] != k[-m]) + 1L) else integer(0)
  list(order = o, first = first, last = c(first[-1L] - 1L, m)[seq_along(first)])
}

# Sums of `x` within the groups; exact for whole numbers, as cumsum() of
# whole numbers is while the running total stays below 2^53. Past that
# the differences of the running totals would lose the small groups, so
# each group is summed on its own.
group_sums <- function(groups, x) {
  x <- x[groups$order]
  if (sum(abs(x)) < max_count) return(diff(c(0, cumsum(x)[groups$last])))
  g <- rep.int(seq_along(groups$last), groups$last - groups$first + 1L)
  as.vector(rowsum(x, g, reorder = FALSE))
}

# Probabilities of the three outcomes of one game between items `i` and `j`
# (`i` with the advantage where `at_home`), given the strength of every
# item, the tie parameter and the home advantage: a matrix with columns
# `win_i`, `win_j` and `tie`, one row per game. Ties follow Rao and Kupper
# (`theta`), or Davidson when `nu` is given (R/likelihood_pairs.R);
# `log_mult` each side's log contest multiplier (list(i, j), or NULL).
outcome_probs <- function(lambda, i, j, at_home = FALSE, theta = 1, home = 1,
                          nu = NULL, log_mult = NULL)
  pair_outcome_probs(pair_log_ratio(lambda, i, j, at_home, home, log_mult), theta, nu)

# Log-likelihood of each record of a comparison set: the log-probability of
# its games, taken one by one (no multinomial coefficient), given the
# strength of every item, `theta` and `home`; Davidson's ties when `nu` is
# given (R/likelihood_pairs.R). With contest variables, `gamma` gives each
# side's multiplier exp(z'gamma).
record_loglik <- function(comparisons, lambda, theta = 1, home = 1, nu = NULL,
                          gamma = NULL) {
  c <- comparisons
  log_mult <- if (!is.null(c$contest)) contest_log_multipliers(c$contest, gamma)
  d <- pair_log_ratio(lambda, c$i, c$j, c$home, home, log_mult)
  pair_record_loglik(d, c$win_i, c$win_j, c$tie, theta, nu)
}
