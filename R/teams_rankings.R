# Placings of teams read from choice sets and from rank tables, and their
# first places predicted: pl_gibbs(teams = TRUE, sets =, input = "ranks")
# and predict(type = "first"). Both forms come down to the rankings of
# units that read_team_rankings() gives, with each ranking's set of units:
# the lineups it placed and those it did not, which rank below them.

# The placings of teams as pl_teams() and predict() take them: `sets` NULL,
# "named" or a list with one set of lineups per ranking; `input`
# "orderings" or "ranks". Returns read_team_rankings()'s list, with `sets`
# NULL (each ranking ranks the lineups it names) or, per ranking, its set's
# units as strings.
read_team_placings <- function(rankings, sets, input, team_weights, call) {
  if (input == "ranks") {
    if (!is.null(sets))
      abort_arg("sets", "be `NULL` with `input = \"ranks\"` and `teams = TRUE`", call = call,
                detail = "a lineup of rank `NA` or 0 is in its ranking's set, unplaced")
    if (!is.null(team_weights))
      abort_arg("team_weights", "be `NULL` with `input = \"ranks\"` and `teams = TRUE`",
                call = call, detail = "the contributions go in the table's `weight` column")
    t <- team_rank_table(rankings, call)
    rankings <- t$rankings
    sets <- t$sets
    team_weights <- t$weights
  }
  if (is.null(sets) || identical(sets, "named"))
    return(c(read_team_rankings(rankings, team_weights, call), list(sets = NULL)))
  if (identical(sets, "all") || !is.list(sets) || is.data.frame(sets))
    abort_arg("sets", paste("be \"named\" or a list with one set of lineups per ranking",
                            "with `teams = TRUE`"), describe(sets), call,
              detail = if (identical(sets, "all")) "no ranking chose among every lineup")
  N <- length(rankings)
  if (length(sets) != N)
    abort_arg("sets", sprintf("have length %d (one set per ranking)", N),
              sprintf("length %d", length(sets)), call)
  # The sets read as rankings: their lineups and contributions, the
  # contributions being those of `team_weights`, shaped as `sets`.
  set_read <- withCallingHandlers(read_team_rankings(sets, team_weights, call),
    tolvane_error_argument = function(e) {
      if (!grepl("`rankings`", conditionMessage(e), fixed = TRUE)) return()
      msg <- gsub("ranking (\\d)", "set \\1",
                  gsub("`rankings`", "`sets`", conditionMessage(e), fixed = TRUE))
      stop(errorCondition(msg, class = class(e), call = call))
    })
  placed <- read_team_rankings(rankings, NULL, call)
  # Each placed lineup is found in its set by its players.
  key <- function(members, players) vapply(members, function(m)
    paste(sort(players[m]), collapse = "\r"), "")
  set_units <- lapply(set_read$rankings, as.integer)
  set_keys <- key(set_read$members, set_read$players)
  placed_keys <- key(placed$members, placed$players)
  ranked <- vector("list", N)
  for (r in seq_len(N)) {
    u <- as.integer(placed$rankings[[r]])
    at <- match(placed_keys[u], set_keys[set_units[[r]]])
    if (anyNA(at))
      abort_arg("sets", "hold every lineup that its ranking places", call = call,
                detail = sprintf("ranking %d places %s, which set %d does not hold", r,
                                 placed$labels[u[is.na(at)][1]], r))
    ranked[[r]] <- as.character(set_units[[r]][at])
  }
  set_read$rankings <- ranked
  set_read$sets <- lapply(set_units, as.character)
  set_read
}

# A rank table of lineups: a data frame with one row per lineup of a
# ranking, columns `ranking` (which ranking), `lineup` (a list column of
# players, or one player a row), `rank` (1 the best, NA or 0 not placed)
# and optionally `weight` (the players' contributions, shaped as
# `lineup`). Rankings come in the order of their first row; each places
# its ranked lineups 1, 2, 3... and holds the others in its set.
team_rank_table <- function(df, call) {
  need <- c("ranking", "lineup", "rank")
  if (!is.data.frame(df))
    abort_arg("rankings", paste("be a data frame with columns `ranking`, `lineup` and",
                                "`rank` with `input = \"ranks\"` and `teams = TRUE`"),
              describe(df), call)
  missing <- setdiff(need, names(df))
  if (length(missing))
    abort_arg("rankings", "have columns `ranking`, `lineup` and `rank`", call = call,
              detail = sprintf("`%s` is missing", missing[1]))
  other <- setdiff(names(df), c(need, "weight"))
  if (length(other))
    abort_arg("rankings", "have only columns `ranking`, `lineup`, `rank` and `weight`",
              call = call, detail = sprintf("it has `%s`", other[1]))
  id <- df$ranking
  if (!is.atomic(id) || anyNA(id))
    abort_arg("rankings", "have a `ranking` column without NA", describe(id), call)
  rank <- df$rank
  if (!is.numeric(rank) || is.object(rank) || any(!is.na(rank) & (!is_whole(rank) | rank < 0)))
    abort_arg("rankings", "have whole-number ranks (1 = best; NA or 0 = not placed)",
              call = call, detail = sprintf("`rank` is %s", describe(rank)))
  rank[!is.na(rank) & rank == 0] <- NA
  r <- match(id, unique(id))
  N <- max(0L, r)
  by <- split(seq_along(r), factor(r, seq_len(N)))
  ranked <- lapply(by, function(rows) {
    placed <- rows[!is.na(rank[rows])]
    placed[order(rank[placed])]
  })
  for (k in seq_len(N)) {
    rk <- sort(rank[ranked[[k]]])
    if (length(rk) && !identical(as.numeric(rk), as.numeric(seq_along(rk))))
      abort_arg("rankings", "number the ranks of each ranking 1, 2, 3, ... without gaps or ties",
                call = call, detail = sprintf("ranking %s has ranks %s", describe(unique(id)[k]),
                                              paste(rk, collapse = ", ")))
  }
  lineups <- df$lineup
  if (!is.list(lineups)) lineups <- as.list(lineups)
  weights <- df$weight
  if (!is.null(weights) && !is.list(weights)) weights <- as.list(weights)
  pick <- function(x, rows) unname(x[rows])
  list(rankings = lapply(ranked, pick, x = lineups),
       sets = lapply(by, pick, x = lineups),
       weights = if (!is.null(weights)) lapply(by, pick, x = weights))
}

# The lineups' strengths under each draw, in group h of n players a group:
# draws x units.
team_unit_strength_draws <- function(lam, h, n, M)
  as.matrix(lam[, (h - 1L) * n + seq_len(n), drop = FALSE] %*% team_t(M))

# The chance of each lineup of each field placing first: its strength over
# the field's, under every draw.
team_first <- function(tr, lam, n, M, levels, level) {
  unit <- lapply(tr$rankings, as.integer)
  field <- rep.int(seq_along(unit), lengths(unit))
  u <- unlist(unit)
  one <- function(h) {
    s <- team_unit_strength_draws(lam, h, n, M)
    x <- s[, u, drop = FALSE]
    tot <- t(rowsum(t(x), field, reorder = TRUE))
    x / tot[, field, drop = FALSE]
  }
  rows <- data.frame(field = field, lineup = tr$labels[u])
  if (is.null(levels))
    return(cbind(rows, draw_summary(one(1L), level)))
  out <- lapply(seq_along(levels), function(h)
    cbind(data.frame(group = levels[h]), rows, draw_summary(one(h), level)))
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  out
}
