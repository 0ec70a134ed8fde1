# Team games in bt_gibbs(): each side of a game is a lineup of players,
# whose strength is the sum of its players' strengths, each weighted by a
# known contribution (1 unless given). The games are gathered by lineup:
# every distinct lineup (its players and their weights) is a unit, and the
# units' games form a comparison set (R/comparisons.R) as items' games do,
# so that the augmentation of the plain model runs on the units' summed
# strengths unchanged. Each unit's wins are then allocated to its players,
# player k with probability w_k lambda_k / sum (a multinomial latent count),
# which makes every player's conditional gamma again: shape the allocated
# wins, rate the sum over its lineups of w_k times their exposures.

# The columns of the players' contributions.
team_weight_columns <- c("winner_weight", "loser_weight")

# Whether a data frame of games has lineups: a list column of players, or
# the contributions' columns.
is_team_games <- function(wins) {
  is.data.frame(wins) &&
    (is.list(wins[["winner"]]) || is.list(wins[["loser"]]) ||
       any(team_weight_columns %in% names(wins)))
}

# The players of each row of a side's column (a list column of players, or
# an atomic column of one player a row) as a list of strings, checked by
# name: `col` the column, `arg` the argument holding it. `numeric` (an
# attribute) says whether every entry is a number, for the players' order.
team_side <- function(x, col, arg, call, where = function(i) sprintf("row %d", i)) {
  if (!is.list(x)) {
    ids <- player_ids(x, col, arg, call)
    return(structure(as.list(ids), numeric = is.numeric(x)))
  }
  if (!is.null(dim(x)) || is.data.frame(x))
    abort_arg(arg, sprintf("have a list column `%s` of players", col),
              call = call, detail = sprintf("it is %s", column_kind(x)))
  kind <- sprintf(paste("have in each row of `%s` the names (character or",
                        "factor) or whole-number ids of a side's players"), col)
  ok <- vapply(x, function(e) is.null(dim(e)) && !is.list(e) &&
                 (is.character(e) || is.factor(e) || (is.numeric(e) && !is.object(e))) &&
                 !(is.numeric(e) && !all(is_whole(e) | is.na(e))), NA)
  if (!all(ok))
    abort_arg(arg, kind, call = call, detail = sprintf(
      "%s is %s", where(which(!ok)[1]), describe(x[[which(!ok)[1]]])))
  empty <- which(lengths(x) == 0L)
  if (length(empty))
    abort_arg(arg, sprintf("name at least one player in each entry of `%s`", col),
              call = call, detail = sprintf("%s has no player", where(empty[1])))
  # Written a kind at a time over all the entries, not entry by entry.
  ids <- vector("list", length(x))
  names(ids) <- names(x)
  num <- vapply(x, is.numeric, NA)
  chr <- !num & vapply(x, is.character, NA)
  bulk <- function(at, f) {
    v <- x[at]
    g <- factor(rep.int(seq_along(v), lengths(v)), seq_along(v))
    unname(split(f(unlist(v, use.names = FALSE)), g))
  }
  if (any(num)) ids[num] <- bulk(num, id_strings)
  if (any(chr)) ids[chr] <- bulk(chr, as.character)
  other <- !num & !chr
  if (any(other)) ids[other] <- lapply(x[other], as.character)
  row <- rep.int(seq_along(ids), lengths(ids))
  flat <- unlist(ids, use.names = FALSE)
  bad <- which(is.na(flat))
  if (length(bad))
    abort_arg(arg, sprintf("have no missing player in `%s`", col), call = call,
              detail = sprintf("%s has NA", where(row[bad[1]])))
  bad <- which(flat == "")
  if (length(bad))
    abort_arg(arg, sprintf("have no empty name in `%s`", col), call = call,
              detail = sprintf(paste("%s has \"\", which is taken for a",
                                     "missing player"), where(row[bad[1]])))
  # duplicated() of the pairs pasted as duplicated.matrix() would paste them,
  # without splitting the matrix a row at a time.
  twice <- which(duplicated(paste(row, flat, sep = "\r")))
  if (length(twice))
    abort_arg(arg, sprintf("name each player once in an entry of `%s`", col),
              call = call, detail = sprintf("%s names %s twice", where(row[twice[1]]),
                                            describe(flat[twice[1]])))
  structure(ids, numeric = all(vapply(x, is.numeric, NA)))
}

# The contributions of the players of a side (`players`, from team_side()):
# a list column of positive numbers, one per player in the same order, or
# with one player a row a numeric column. NULL gives every player 1.
team_weights <- function(w, players, col, side, arg, call,
                         where = function(i) sprintf("row %d", i)) {
  n <- lengths(players)
  if (is.null(w)) return(lapply(n, rep, x = 1))
  must <- sprintf("have in `%s` one positive finite number per player of `%s`",
                  col, side)
  if (!is.list(w)) {
    if (!is.numeric(w) || !is.null(dim(w)) || is.object(w))
      abort_arg(arg, must, call = call, detail = sprintf("it is %s", column_kind(w)))
    if (any(n != 1L))
      abort_arg(arg, must, call = call, detail = sprintf(
        "%s has %d players but `%s` holds one number each: make it a list",
        where(which(n != 1L)[1]), n[which(n != 1L)[1]], col))
    w <- as.list(w)
  }
  ok <- vapply(w, function(e) is.numeric(e) && is.null(dim(e)) && !is.object(e), NA)
  if (!all(ok))
    abort_arg(arg, must, call = call, detail = sprintf(
      "%s is %s", where(which(!ok)[1]), describe(w[[which(!ok)[1]]])))
  bad <- which(lengths(w) != n)
  if (length(bad))
    abort_arg(arg, must, call = call, detail = sprintf(
      "%s has %d for %d players", where(bad[1]), length(w[[bad[1]]]), n[bad[1]]))
  flat <- unlist(w, use.names = FALSE)
  bad <- which(!is.finite(flat) | flat <= 0)
  if (length(bad)) {
    row <- rep.int(seq_along(w), n)
    abort_arg(arg, must, call = call, detail = sprintf(
      "%s has %s", where(row[bad[1]]), describe(flat[bad[1]])))
  }
  lapply(w, as.numeric)
}

# Which side of each game had the advantage, from a `home` column naming a
# player of that side (or `NA`, or "", for neutral ground): 0 neither,
# 1 the winners, 2 the losers.
team_home <- function(home, winner, loser, arg, cols, call) {
  if (is.logical(home) && all(is.na(home))) return(integer(length(winner)))
  if (is.logical(home) || !is.atomic(home) || !is.null(dim(home)))
    abort_arg(arg, sprintf(paste("have a `home` column naming a player of the",
                                 "side with the advantage (in `%s` or `%s`,",
                                 "`NA` for neutral)"), cols[1], cols[2]),
              describe(home), call,
              detail = if (is.logical(home)) "TRUE could mean either side")
  h <- id_strings(if (is.factor(home)) as.character(home) else home)
  h[!is.na(h) & h == ""] <- NA
  in_side <- function(side) {
    row <- rep.int(seq_along(side), lengths(side))
    seq_along(h) %in% row[unlist(side, use.names = FALSE) == h[row] & !is.na(h[row])]
  }
  s <- ifelse(is.na(h), 0L, ifelse(in_side(winner), 1L, ifelse(in_side(loser), 2L,
                                                                 NA_integer_)))
  bad <- which(is.na(s))
  if (length(bad))
    abort_arg(arg, sprintf("have a `home` that is a player of `%s` or of `%s` (or `NA`)",
                           cols[1], cols[2]), call = call,
              detail = sprintf("row %d has %s, who played on neither side", bad[1],
                               describe(h[bad[1]])))
  s
}

# Refuses a player on both sides of one game.
team_disjoint <- function(a, b, arg, cols, call) {
  key <- function(side) paste(rep.int(seq_along(side), lengths(side)),
                              unlist(side, use.names = FALSE), sep = "\r")
  kb <- key(b)
  both <- which(key(a) %in% kb)
  if (length(both)) {
    row <- rep.int(seq_along(a), lengths(a))[both[1]]
    abort_arg(arg, sprintf("have no player on both sides of a game (`%s` and `%s`)",
                           cols[1], cols[2]), call = call,
              detail = sprintf("row %d has %s on both", row,
                               describe(unlist(a, use.names = FALSE)[both[1]])))
  }
}

# The lineups of the sides given as players (strings) and weights, as
# units: `unit` the unit of each side, `members` (players by number,
# sorted) and `weights` of each unit, and a label for each ("A + B", with
# weights "0.5 A + B"). Units are ordered by their first player, then size,
# so that with one player a side and no weights unit k is player k.
team_units <- function(players, weights, items) {
  # One match() and one order() over all the entries: per lineup they
  # would hash `items` once a lineup.
  n <- lengths(players)
  side <- rep.int(seq_along(players), n)
  flat <- match(unlist(players, use.names = FALSE), items)
  o <- order(side, flat)
  flat <- flat[o]
  fw <- unlist(weights, use.names = FALSE)[o]
  f <- factor(side, seq_along(players))
  idx <- unname(split(flat, f))
  weights <- unname(split(fw, f))
  key <- join_runs(paste(flat, sprintf("%.17g", fw)), n, " ")
  first <- !duplicated(key)
  ukey <- key[first]
  uidx <- idx[first]
  uw <- weights[first]
  ord <- order(flat[(cumsum(n) - n + 1L)[first]], n[first], ukey)
  uidx <- uidx[ord]
  uw <- uw[ord]
  list(unit = match(key, ukey[ord]), members = uidx, weights = uw,
       labels = team_labels(uidx, uw, items))
}

# Each run of `n` consecutive strings of `x` pasted into one, `sep` between,
# a length of run at a time.
join_runs <- function(x, n, sep) {
  out <- character(length(n))
  first_at <- cumsum(n) - n
  for (k in unique(n)) {
    at <- which(n == k)
    out[at] <- if (k == 0L) "" else
      do.call(paste, c(lapply(seq_len(k), function(j) x[first_at[at] + j]), sep = sep))
  }
  out
}

# The lineups' labels: "A + B", a player of weight other than 1 led by its
# weight as format(, digits = 3) writes the lineup's weights together
# ("0.5 A + B"). format() runs once for each distinct weights of a lineup
# with a weight other than 1, the rest are pasted whole.
team_labels <- function(members, weights, items) {
  n <- lengths(members)
  w <- unlist(weights, use.names = FALSE)
  text <- items[unlist(members, use.names = FALSE)]
  unit <- rep.int(seq_along(members), n)
  odd <- unique(unit[w != 1])
  if (length(odd)) {
    wkey <- join_runs(sprintf("%.17g", unlist(weights[odd], use.names = FALSE)), n[odd], " ")
    once <- !duplicated(wkey)
    shown <- lapply(weights[odd[once]], format, digits = 3)
    shown <- unlist(shown[match(wkey, wkey[once])], use.names = FALSE)
    at <- which(unit %in% odd)
    lead <- at[w[at] != 1]
    text[lead] <- paste(shown[w[at] != 1], text[lead])
  }
  join_runs(text, n, " + ")
}

# A data frame of team games: `winner`, `loser` (list columns of players, or
# atomic ones of one player a row), optional `winner_weight` and
# `loser_weight` (given together), `count`, `tie` and `home` (a player of
# the side at home). Returns the units' comparison set, with `players`, the
# units' `members` and their `contributions`.
read_team_games <- function(df, call, group = NULL) {
  check_columns(df, "wins", c(game_columns, team_weight_columns), call)
  missing <- setdiff(c("winner", "loser"), names(df))
  if (length(missing))
    abort_arg("wins", "have columns `winner` and `loser`", call = call,
              detail = sprintf("`%s` is missing", missing[1]))
  time <- if ("time" %in% names(df)) check_time(df[["time"]], call)
  given <- team_weight_columns %in% names(df)
  if (any(given) && !all(given))
    abort_arg("wins", "have both `winner_weight` and `loser_weight`, or neither",
              call = call, detail = sprintf(paste(
                "`%s` is missing: its players' contributions could be 1 or",
                "unknown; give them"), team_weight_columns[!given]))
  w <- team_side(df[["winner"]], "winner", "wins", call)
  l <- team_side(df[["loser"]], "loser", "wins", call)
  ww <- team_weights(df[["winner_weight"]], w, "winner_weight", "winner", "wins", call)
  lw <- team_weights(df[["loser_weight"]], l, "loser_weight", "loser", "wins", call)
  count <- game_counts(df, call)
  tie <- game_ties(df, call)
  team_disjoint(w, l, "wins", c("winner", "loser"), call)
  ids <- unique(c(unlist(w, use.names = FALSE), unlist(l, use.names = FALSE)))
  items <- if (attr(w, "numeric") && attr(l, "numeric")) ids[order(as.numeric(ids))]
           else sort(ids)
  if (length(items) < 2L)
    abort_arg("wins", "compare at least 2 players", length(items), call,
              detail = if (!nrow(df)) "the data frame has no rows")
  home <- if ("home" %in% names(df))
    team_home(df[["home"]], w, l, "wins", c("winner", "loser"), call)
  N <- nrow(df)
  units <- team_units(c(w, l), c(ww, lw), items)
  out <- comparison_set(units$labels, units$unit[seq_len(N)], units$unit[N + seq_len(N)],
                        as.numeric(count), tie, home, group$index, length(group$levels))
  out$players <- items
  out$members <- units$members
  out$contributions <- units$weights
  if (!is.null(time)) out <- team_game_rows(out, time, units$unit, count, tie, home, group)
  out
}

# Units x players matrix of the lineups' weights, in K blocks (one per
# group) as the strengths are laid out: unit u of group g is row
# (g - 1) U + u, player k of group g column (g - 1) P + k.
team_matrix <- function(members, weights, P, K = 1L) {
  U <- length(members)
  n <- lengths(members)
  i <- rep.int(seq_len(U), n)
  j <- unlist(members, use.names = FALSE)
  x <- unlist(weights, use.names = FALSE)
  shift <- rep(seq_len(K) - 1L, each = length(i))
  rows <- rep(i, K) + shift * U
  cols <- rep(j, K) + shift * P
  # Dense while small, as incidence() is: a base product then beats the
  # sparse one's dispatch.
  if (as.numeric(U * K) * P * K <= 65536) {
    out <- matrix(0, U * K, P * K)
    out[cbind(rows, cols)] <- rep(x, K)
    return(out)
  }
  Matrix::sparseMatrix(i = rows, j = cols, x = rep(x, K), dims = c(U * K, P * K))
}

# t() of a weight matrix from team_matrix(), dense or sparse.
team_t <- function(M) if (is.matrix(M)) t(M) else Matrix::t(M)

# Each lineup's players in a long table (entry e: unit, strength, weight),
# K blocks of U units and P players, ordered by unit, with each entry's
# position in its unit (`at`: the entries at each position) and whether it
# is the last; `to_strength` sums per-entry values over the strengths.
team_entries <- function(members, weights, P, K = 1L) {
  U <- length(members)
  n <- lengths(members)
  pos <- sequence(n)
  e_unit <- rep.int(seq_len(U), n)
  shift <- rep(seq_len(K) - 1L, each = length(e_unit))
  e <- list(unit = rep(e_unit, K) + shift * U,
            strength = rep(unlist(members, use.names = FALSE), K) + shift * P,
            weight = rep(unlist(weights, use.names = FALSE), K),
            last = rep(pos == n[e_unit], K))
  e$at <- split(seq_along(e$unit), rep(pos, K))
  e$at_unit <- lapply(e$at, function(at) e$unit[at])
  list(entries = e, to_strength = incidence(e$strength, P * K))
}

# What the team sampler needs: the units' data (bt_data() on their
# comparison set, without the kernel), the weight matrix and the lineups'
# entries (team_entries()).
team_data <- function(comparisons, call, K = 1L) {
  units <- bt_data(comparisons, NULL, call, kernel = FALSE, K = K)
  P <- length(comparisons$players)
  c(list(units = units, M = team_matrix(comparisons$members, comparisons$contributions, P, K),
         n_strengths = P * K, K = K, names = comparisons$players, index = seq_len(P),
         has_ties = units$has_ties, has_home = units$has_home, identity = TRUE),
    team_entries(comparisons$members, comparisons$contributions, P, K))
}

# The mass of each member of a lineup: its weight times its strength. The
# allocation of the lineup's wins follows it.
team_member_mass <- function(weight, lambda) weight * lambda

# Each lineup's wins `won` (per unit) allocated to its players, member k
# with probability proportional to its mass among the members not yet
# given theirs (a multinomial draw made as a chain of binomials, a
# position at a time over all units): the wins of every strength. The last
# member takes what is left, so one player's lineup takes its wins without
# a draw. Returns that allocation as a function of the strengths and `won`.
team_allocator <- function(data) {
  e <- data$entries
  to <- data$to_strength
  sparse <- !is.matrix(to)
  # Only the lineups that won something have wins to allocate: the passes
  # run over their entries alone, which leaves the draws as they were. The
  # wins of the lineups are the data's, so this plan is made once.
  seen <- NULL
  plan <- NULL
  prepare <- function(won) {
    act <- lapply(seq_along(e$at), function(k) e$at[[k]][won[e$at_unit[[k]]] > 0])
    all <- unlist(act, use.names = FALSE)
    o <- order(all)
    pick <- function(v) lapply(act, function(a) v[a])
    # The sums over each strength run in the entries' order, as the full
    # product's do.
    list(act = act, all = all, o = o, unit = pick(e$unit), weight = pick(e$weight),
         strength = pick(e$strength), open = pick(!e$last),
         to = if (sparse && length(all))
           Matrix::sparseMatrix(i = e$strength[all[o]], p = c(0L, seq_along(o)),
                                x = rep(1, length(o)), dims = c(nrow(to), length(o))))
  }
  function(lambda, won) {
    if (!identical(won, seen)) {
      plan <<- prepare(won)
      seen <<- won
    }
    K <- length(plan$act)
    q <- lapply(seq_len(K), function(k)
      team_member_mass(plan$weight[[k]], lambda[plan$strength[[k]]]))
    # The mass of each member and those after it in its unit.
    rest <- vector("list", K)
    tail <- numeric(length(won))
    for (k in rev(seq_len(K))) {
      u <- plan$unit[[k]]
      rest[[k]] <- q[[k]] + tail[u]
      tail[u] <- rest[[k]]
    }
    left <- won
    got <- vector("list", K)
    for (k in seq_len(K)) {
      u <- plan$unit[[k]]
      x <- left[u]
      draw <- which(plan$open[[k]] & x > 0)
      if (length(draw))
        x[draw] <- stats::rbinom(length(draw), x[draw],
                                 pmin(1, q[[k]][draw] / rest[[k]][draw]))
      got[[k]] <- x
      left[u] <- left[u] - x
    }
    got <- unlist(got, use.names = FALSE)
    if (sparse) {
      if (!length(got)) return(numeric(nrow(to)))
      return(as.vector(plan$to %*% got[plan$o]))
    }
    alloc <- numeric(length(e$unit))
    alloc[plan$all] <- got
    as.vector(to %*% alloc)
  }
}

# The likelihood's half of a sweep for team games: the plain model's step
# (bt_pair_step()) on the units' summed strengths draws the latent gammas,
# theta and home; the units' wins are allocated to their players and their
# exposures passed on to them, times each player's weight.
team_pair_step <- function(data, theta_prior, home_prior) {
  step <- bt_pair_step(data$units, theta_prior, home_prior)
  M <- data$M
  allocate <- team_allocator(data)
  # A sparse M transposed once: Matrix's crossprod() transposes it at every
  # call, which costs more than the product.
  expose <- if (is.matrix(M)) function(x) crossprod(M, x) else {
    Mt <- team_t(M)
    function(x) Mt %*% x
  }
  function(state) {
    lambda <- state$lambda
    z <- step(list(lambda = as.vector(M %*% lambda), theta = state$theta,
                   home = state$home, gamma = state$gamma))
    list(lambda = lambda, theta = z$theta, home = z$home, gamma = z$gamma,
         wins = allocate(lambda, z$wins),
         exposure = as.vector(expose(z$exposure)))
  }
}

# The games' log-likelihood of the players' strengths, for the moves of a
# prior that score them (covariates).
team_strength_loglik <- function(data) {
  ll <- bt_strength_loglik(data$units)
  M <- data$M
  function(lambda, theta = 1, home = 1, gamma = NULL)
    ll(as.vector(M %*% as.vector(lambda)), theta, home, gamma)
}

# Connected components of the players: lineups link their players, games
# their two lineups; with groups, within each group's games.
team_components <- function(cmp, levels) {
  one <- function(at) team_links(cmp$members, length(cmp$players), cmp$i[at], cmp$j[at])
  if (is.null(cmp$group)) return(stats::setNames(one(TRUE), cmp$players))
  out <- vapply(seq_along(levels), function(g) one(cmp$group == g), integer(length(cmp$players)))
  matrix(out, ncol = length(levels), dimnames = list(cmp$players, levels))
}

# Components of P players linked by lineups `members` met as units `from`
# and `to` (each from[k] linked to to[k]), each lineup linking its players.
team_links <- function(members, P, from, to) {
  first <- vapply(members, `[`, 1L, 1L)
  used <- members[unique(c(from, to))]
  inner <- unlist(lapply(used, `[`, -1L), use.names = FALSE)
  inner_first <- rep.int(vapply(used, `[`, 1L, 1L), lengths(used) - 1L)
  graph_components(P, c(first[from], inner), c(first[to], inner_first))
}

# Whether each strength (K sets of the players) plays in a game of its set.
team_present <- function(cmp, K) {
  P <- length(cmp$players)
  U <- length(cmp$members)
  g <- if (is.null(cmp$group)) rep(1L, length(cmp$i)) else cmp$group
  units <- unique(c((g - 1L) * U + cmp$i, (g - 1L) * U + cmp$j))
  u <- (units - 1L) %% U + 1L
  set <- (units - 1L) %/% U
  s <- unlist(cmp$members[u], use.names = FALSE) + rep.int(set, lengths(cmp$members[u])) * P
  seq_len(P * K) %in% s
}

# bt_gibbs() on team games, its arguments checked: the same settings, run
# through the team sampler, with the moves on the log scale of the
# players' strengths (R/teams_moves.R); with `davidson`, Davidson's ties
# by those moves alone (R/teams_davidson.R).
bt_teams <- function(comparisons, settings, cov, keep, thin, levels, call,
                     davidson = FALSE) {
  K <- max(1L, length(levels))
  data <- team_data(comparisons, call, K)
  check_shape(settings$shape, length(data$names), call)
  settings$covariates <- cov$formula
  players <- data$names
  lambda_names <- if (is.null(levels)) paste0("lambda[", players, "]") else
    paste0("lambda[", rep(levels, each = length(players)), ",", rep(players, K), "]")
  variables <- c(lambda_names, if (data$has_ties) (if (davidson) "nu" else "theta"),
                 if (data$has_home) "home",
                 if (!is.null(cov)) paste0("beta[", colnames(cov$X), "]"),
                 if (settings$pool) "kappa",
                 if (!is.null(settings$shape_prior)) "shape")
  kept <- resolve_keep(keep, players, lambda_names, players, data$index, call)
  settings <- check_thin(thin, settings, length(variables), call)
  run <- pooled_settings(covariate_settings(at_unit_rate(settings), cov), cov)
  data$moves <- if (davidson) team_dv_moves_setup(comparisons, data, run) else
    team_moves_setup(team_game_pairs(comparisons, data), run, K, comparisons$n_games,
                     dim = data$n_strengths + data$has_ties + data$has_home)
  present <- if (!is.null(levels))
    present_strengths(team_present(comparisons, K), K, settings$shares)
  sampler <- if (davidson) bt_davidson_sampler else bt_sampler
  out <- finish_draws(run_chains(sampler, data, run), variables,
                      present_sets(K, present), settings$rate, kept, call = call)
  fit <- new_fit(out, model = "bradley-terry",
                 type = if (is.null(levels)) "single" else "grouped",
                 items = players, levels = levels, names = players,
                 settings = settings, call = call, n_data = comparisons$n_games,
                 data = c(comparisons, list(strength_index = seq_along(players),
                                            covariates = cov, teams = TRUE)),
                 components = team_components(comparisons, levels), present = present)
  class(fit) <- c("tolvane_bt_teams", class(fit))
  fit
}

# The arguments of bt_gibbs() that team games refuse, by model reason.
check_team_args <- function(wins, ties, strengths, contest, settings, call) {
  if (!is.null(ties))
    abort_arg("ties", "be `NULL` when `wins` is a data frame", call = call,
              detail = "drawn games go in its `tie` column")
  if (!is.null(strengths))
    abort_arg("strengths", "be `NULL` with lineups of players", call = call,
              detail = "each player has a strength of its own")
  if (!is.null(contest))
    abort_arg("contest", "be `NULL` with lineups of players", call = call,
              detail = "contest variables are read for one player a side")
  invisible(TRUE)
}

# Units' strengths under each draw: draws x K x U, from the players' (d,
# fit_draws()).
team_unit_draws <- function(fit, d) {
  D <- dim(d$lambda)[1L]
  K <- dim(d$lambda)[2L]
  P <- length(fit$data$players)
  M <- team_matrix(fit$data$members, fit$data$contributions, P)
  out <- array(0, c(D, K, nrow(M)))
  for (k in seq_len(K))
    out[, k, ] <- as.matrix(matrix(d$lambda[, k, ], D) %*% team_t(M))
  out
}

#' @export
log_lik_kind.tolvane_bt_teams <- function(fit, d) {
  d$lambda <- team_unit_draws(fit, d)
  data <- fit$data
  data$strength_index <- seq_along(data$members)
  bt_log_lik(data, d)
}

# The two sides of a game in predict()'s `newdata`: its own names, or the
# names bt_gibbs() reads, with their weights' columns.
team_outcome_columns <- function(nm, call) {
  has <- vapply(outcome_players, function(p) any(p %in% nm), NA)
  if (all(has))
    abort_arg("newdata", paste("name the sides in columns `item1` and `item2`",
                               "or `winner` and `loser`"), call = call,
              detail = "it has columns of both pairs")
  outcome_players[[if (has[2]) 2L else 1L]]
}

#' @exportS3Method predict_kind tolvane_bt_teams
#' @noRd
predict_kind.tolvane_bt_teams <- function(fit, type, newdata, d, level, call, group,
                                          item_data, ...) {
  if (!is.data.frame(newdata))
    abort_arg("newdata", "be a data frame with columns `item1` and `item2`",
              describe(newdata), call)
  newdata[intersect(names(newdata), c("count", "tie"))] <- NULL
  nm <- names(newdata)
  cols <- team_outcome_columns(nm, call)
  wcols <- paste0(cols, "_weight")
  levels <- fit_groups(fit)
  grouped <- !is.null(levels)
  check_columns(newdata, "newdata", c(cols, "home", wcols, if (grouped) "group"),
                call, outcomes = "count")
  missing <- setdiff(cols, nm)
  if (length(missing))
    abort_arg("newdata", sprintf("have columns `%s` and `%s`", cols[1], cols[2]),
              call = call, detail = sprintf("`%s` is missing", missing[1]))
  group <- team_newdata_group(newdata, nm, wcols, grouped, group, call)
  cov <- fit$data$covariates
  if (!is.null(item_data) && is.null(cov))
    abort_arg("item_data", "be `NULL` for a fit without covariates",
              describe(item_data), call)
  sides <- team_newdata_sides(newdata, nm, cols, wcols, fit$data$has_home, call)
  a <- sides$a
  b <- sides$b
  wa <- sides$wa
  wb <- sides$wb
  side <- sides$side
  met <- unique(c(unlist(a, use.names = FALSE), unlist(b, use.names = FALSE)))
  new_items <- if (is.null(cov)) setdiff(met, fit$items) else {
    known <- item_table(if (is.null(item_data)) cov$item_data else item_data,
                        "item_data", call)$names
    setdiff(intersect(met, known), fit$items)
  }
  items <- c(fit$items, new_items)
  unknown <- setdiff(met, items)
  if (length(unknown))
    abort_arg("newdata", sprintf("name the fit's players%s", if (!is.null(cov))
      " or `item_data`'s" else ""), call = call,
      detail = sprintf("%s is not one", describe(unknown[1])))
  P <- length(a)
  outcomes <- c(cols, if (fit$data$has_ties) "tie")
  label <- function(s, w) {
    u <- team_units(s, w, items)
    u$labels[u$unit]
  }
  la <- if (P) label(a, wa) else character()
  lb <- if (P) label(b, wb) else character()
  home <- ifelse(side == 1L, la, ifelse(side == 2L, lb, NA_character_))
  gr <- team_row_groups(group, levels, grouped, P, call)
  g <- gr$g
  rows <- gr$rows
  s <- game_strengths.tolvane_bt(fit, d, items, new_items, integer(), integer(), NULL,
                                 NULL, cov, item_data, call)
  lam <- s$lam
  if (length(new_items) && is.null(cov))
    new_items_message(new_items, call)
  # Each side's strength under every draw: its players' weighted sum, in
  # the game's group.
  at <- if (is.null(g)) rep(0L, length(rows)) else (g - 1L) * length(items)
  side_strength <- function(s, w) {
    n <- lengths(s)[rows]
    cols <- unlist(lapply(s, match, table = items)[rows], use.names = FALSE) +
      rep.int(at, n)
    W <- Matrix::sparseMatrix(i = cols, j = rep.int(seq_along(rows), n),
                              x = unlist(w[rows], use.names = FALSE),
                              dims = c(ncol(lam), length(rows)))
    lost <- which(is.na(lam[1L, cols]))
    if (length(lost))
      abort_arg("object", "keep the draws of the strengths of `newdata`'s players",
                call = call, detail = sprintf(
                  "%s's draws were not kept; refit with it in `keep`",
                  describe(items[(cols[lost[1]] - 1L) %% length(items) + 1L])))
    as.matrix(lam0 %*% W)
  }
  R <- length(rows)
  if (!R) return(no_outcomes(fit, cols, grouped))
  lam0 <- lam
  lam0[is.na(lam0)] <- 0
  x <- log(side_strength(a, wa)) - log(side_strength(b, wb))
  team_outcome_table(fit, x, d, level, rows, side, la, lb, home, cols, outcomes, g, levels)
}

# predict()'s table for team games: `x` the log-ratios of the sides'
# strengths (draws x games of `rows`), home advantage added by `side`;
# each game's outcomes in turn, with its labels, group and (over time)
# `time`.
team_outcome_table <- function(fit, x, d, level, rows, side, la, lb, home, cols, outcomes,
                               g, levels, time = NULL) {
  sd <- side[rows]
  x <- x + outer(log(d$home), ifelse(sd == 1L, 1, ifelse(sd == 2L, -1, 0)))
  est <- draw_summary(team_game_probs(x, d, fit$data$has_ties), level)
  n_out <- length(outcomes)
  n_rows <- length(rows)
  games <- data.frame(rep(la[rows], n_out), rep(lb[rows], n_out),
                      home = rep(home[rows], n_out), outcome = rep(outcomes, each = n_rows))
  names(games)[1:2] <- cols
  if (!is.null(time))
    games <- cbind(games[1:2], time = rep(time[rows], n_out), games[-(1:2)])
  if (!fit$data$has_home) games$home <- NULL
  if (!is.null(g)) games <- cbind(group = rep(levels[g], n_out), games)
  o <- order(rep(seq_len(n_rows), n_out))
  cbind(games[o, , drop = FALSE], est[o, , drop = FALSE], row.names = NULL)
}

# predict()'s `group` for team games: `newdata`'s weight columns given
# both or neither, and its `group` column, if any, in place of `group`.
team_newdata_group <- function(newdata, nm, wcols, grouped, group, call) {
  given <- wcols %in% nm
  if (any(given) && !all(given))
    abort_arg("newdata", sprintf("have both `%s` and `%s`, or neither", wcols[1], wcols[2]),
              call = call, detail = sprintf("`%s` is missing", wcols[!given]))
  if (grouped && !is.null(group) && "group" %in% nm)
    abort_arg("group", "be `NULL` when `newdata` has a `group` column", call = call,
              detail = "give the groups once, in the column or in `group`")
  if (grouped && "group" %in% nm) group <- newdata$group
  group
}

# The sides of predict()'s team games (`a`, `b`), their weights (`wa`,
# `wb`) and home sides (`side`: 0, 1 or 2), read from `newdata`.
team_newdata_sides <- function(newdata, nm, cols, wcols, has_home, call) {
  a <- team_side(newdata[[cols[1]]], cols[1], "newdata", call)
  b <- team_side(newdata[[cols[2]]], cols[2], "newdata", call)
  wa <- team_weights(newdata[[wcols[1]]], a, wcols[1], cols[1], "newdata", call)
  wb <- team_weights(newdata[[wcols[2]]], b, wcols[2], cols[2], "newdata", call)
  team_disjoint(a, b, "newdata", cols, call)
  side <- if ("home" %in% nm) team_home(newdata$home, a, b, "newdata", cols, call)
          else integer(length(a))
  if (any(side > 0L) && !has_home)
    abort_arg("newdata", "have no `home` side: the model has no home advantage",
              call = call, detail = "set `home` to `NA` or drop the column")
  list(a = a, b = b, wa = wa, wb = wb, side = side)
}

# The groups of predict()'s `n` rows of games (`g`, NULL ungrouped) and
# the rows they read (`rows`): every row in every group without `group`.
team_row_groups <- function(group, levels, grouped, n, call) {
  g <- NULL
  rows <- seq_len(n)
  if (grouped) {
    K <- length(levels)
    if (is.null(group)) {
      g <- rep(seq_len(K), each = n)
      rows <- rep(rows, K)
    } else {
      check_per_entry(group, n, "group", "row of `newdata`", call)
      g <- match(as.character(group), levels)
      if (anyNA(g))
        abort_arg("group", "name groups of the fit", call = call,
                  detail = sprintf("%s is not one", describe(group[is.na(g)][1])))
    }
  }
  list(g = g, rows = rows)
}

#' @export
kind_label.tolvane_bt_teams <- function(x) paste0(", team games", NextMethod())

# ---- Placings of teams in pl_gibbs() ----------------------------------------

# Rankings whose places hold lineups: a list of rankings, each a list of
# lineups (vectors of players, best first) or a vector of one player a
# place; `team_weights` NULL or, per ranking, its players' contributions in
# the same shape (NULL for a ranking whose players count 1). Returns the rankings of units (unit numbers as strings),
# with the `players` and the units' `members` and `contributions`.
read_team_rankings <- function(rankings, team_weights, call) {
  if (!is.list(rankings) || is.data.frame(rankings))
    abort_arg("rankings", "be a list of rankings, each a list of lineups (best first), with `teams = TRUE`",
              describe(rankings), call)
  N <- length(rankings)
  if (!N) abort_arg("rankings", "hold at least one ranking", call = call)
  places <- lapply(rankings, function(x) if (is.list(x)) x else as.list(x))
  n <- lengths(places)
  r <- rep.int(seq_len(N), n)
  k <- sequence(n)
  where <- function(i) sprintf("ranking %d, place %d", r[i], k[i])
  lineups <- team_side(unlist(places, recursive = FALSE), "rankings", "rankings", call,
                       where)
  w <- NULL
  if (!is.null(team_weights)) {
    if (!is.list(team_weights) || length(team_weights) != N)
      abort_arg("team_weights", sprintf("be a list of %d entries, one per ranking", N),
                describe(team_weights), call)
    # A ranking without contributions counts its players 1.
    w <- Map(function(x, pl) if (is.null(x)) lapply(lengths(pl), rep, x = 1)
                             else if (is.list(x)) x else as.list(x), team_weights, places)
    bad <- which(lengths(w) != n)
    if (length(bad))
      abort_arg("team_weights", "give one entry per place of each ranking", call = call,
                detail = sprintf("ranking %d has %d places and %d entries", bad[1],
                                 n[bad[1]], length(w[[bad[1]]])))
    w <- unlist(w, recursive = FALSE)
  }
  contributions <- team_weights(w, lineups, "team_weights", "rankings", "team_weights",
                                call, where)
  flat <- unlist(lineups, use.names = FALSE)
  fr <- rep.int(r, lengths(lineups))
  twice <- which(duplicated(cbind(fr, flat)))
  if (length(twice))
    abort_arg("rankings", "name each player once in a ranking", call = call,
              detail = sprintf("ranking %d names %s twice", fr[twice[1]],
                               describe(flat[twice[1]])))
  ids <- unique(flat)
  players <- if (attr(lineups, "numeric")) ids[order(as.numeric(ids))] else sort(ids)
  if (length(players) < 2L)
    abort_arg("rankings", "involve at least 2 players", length(players), call)
  units <- team_units(lineups, contributions, players)
  list(rankings = unname(split(as.character(units$unit), factor(r, seq_len(N)))),
       players = players, members = units$members, contributions = units$weights,
       labels = units$labels)
}

# pl_gibbs()'s arguments that placings of teams refuse, by model reason.
check_pl_team_args <- function(given, call) {
  reasons <- c(
    items = "the players are those the rankings name",
    clusters = "mixtures are not built for teams",
    judge_data = "mixtures are not built for teams",
    cluster_covariates = "mixtures are not built for teams",
    time = "strengths that change over time are not built for teams")
  for (arg in names(reasons))
    if (!is.null(given[[arg]]) && !isFALSE(given[[arg]]))
      abort_arg(arg, sprintf("be left out with `teams = TRUE`"), call = call,
                detail = reasons[[arg]])
}

# pl_gibbs() on placings of teams: the rankings of lineups, as units, laid
# out as any rankings are; each sweep draws the waiting times on the units'
# summed strengths, allocates each unit's choices to its players and passes
# its exposure on to them times their contributions.
pl_teams <- function(rankings, team_weights, weights, group, settings, item_data,
                     covariates, beta_prior_sd, keep, thin, call, sets = NULL,
                     input = "orderings") {
  tr <- read_team_placings(rankings, sets, input, team_weights, call)
  U <- length(tr$members)
  data <- pl_rankings(tr$rankings, "orderings", if (is.null(tr$sets)) "named" else tr$sets,
                      as.character(seq_len(U)), weights, TRUE, call)
  s <- team_placing_setup(data, tr, group, settings, item_data, covariates,
                          beta_prior_sd, call)
  data <- s$data
  levels <- s$levels
  K <- s$K
  players <- tr$players
  P <- length(players)
  cov <- s$cov
  settings <- s$settings
  lambda_names <- s$lambda_names
  variables <- c(lambda_names, if (!is.null(cov)) paste0("beta[", colnames(cov$X), "]"),
                 if (settings$pool) "kappa", if (!is.null(settings$shape_prior)) "shape")
  kept <- resolve_keep(keep, players, lambda_names, call = call)
  settings <- check_thin(thin, settings, length(variables), call)
  data$merge <- merge_rankings(data)
  rows <- if (is.null(data$merge)) data else data$merge$data
  layout <- pl_layout(rows)
  chain_data <- c(list(layout = layout, K = K, P = P,
                       group = if (is.null(rows$group)) rep(1L, length(layout$row))
                               else rows$group[layout$row],
                       M = team_matrix(tr$members, tr$contributions, P)),
                  team_entries(tr$members, tr$contributions, P, K))
  run <- pooled_settings(covariate_settings(at_unit_rate(settings), cov), cov)
  chain_data$moves <- team_ranking_moves_setup(chain_data, tr, run)
  present <- if (!is.null(levels))
    team_placing_present(data, chain_data$entries, K, P, settings$shares)
  out <- finish_draws(run_chains(pl_team_sampler, chain_data, run), variables,
                      present_sets(K, present), settings$rate, kept, call = call)
  fit <- new_fit(out, model = "plackett-luce",
                 type = if (is.null(levels)) "single" else "grouped",
                 items = players, levels = levels, names = players, settings = settings,
                 call = call, n_data = sum(data$weights), data = data,
                 components = pl_team_components(data, levels), present = present)
  class(fit) <- c("tolvane_pl_teams", class(fit))
  fit
}

# What pl_teams() and pl_teams_dl() share before their layouts: the
# rankings' groups, the covariates, the lineups on `data`, the strengths'
# names.
team_placing_setup <- function(data, tr, group, settings, item_data, covariates,
                               beta_prior_sd, call) {
  levels <- NULL
  if (!is.null(group)) {
    g <- pl_groups(group, length(data$length), call)
    data$group <- g$index
    levels <- g$levels
  }
  players <- tr$players
  check_shape(settings$shape, length(players), call)
  cov <- covariate_model(item_data, covariates, beta_prior_sd, players, call)
  settings$covariates <- cov$formula
  data$covariates <- cov
  data$players <- players
  data$members <- tr$members
  data$contributions <- tr$contributions
  data$labels <- tr$labels
  K <- max(1L, length(levels))
  lambda_names <- if (is.null(levels)) paste0("lambda[", players, "]") else
    paste0("lambda[", rep(levels, each = length(players)), ",", rep(players, K), "]")
  list(data = data, levels = levels, K = K, cov = cov, settings = settings,
       lambda_names = lambda_names)
}

# Whether each of the K sets of P players' strengths is ranked in its group,
# through the lineups (`e`, team_entries()'s) of the rankings of that group.
team_placing_present <- function(data, e, K, P, shares) {
  up <- ranked_present(data, K)
  on <- which(matrix(up[e$unit[seq_len(length(e$unit) / K)], ], ncol = K), arr.ind = TRUE)
  pp <- matrix(FALSE, P, K)
  pp[cbind(e$strength[on[, 1]], on[, 2])] <- TRUE
  present_strengths(as.vector(pp), K, shares)
}

# Components of the players of placings of teams: a ranking links its
# lineups, a lineup its players; with groups, within each group's rankings.
pl_team_components <- function(data, levels) {
  N <- length(data$length)
  P <- length(data$players)
  r <- rep.int(seq_len(N), data$length)
  u <- data$named
  lead <- u[match(r, r)]
  # A set's unplaced lineups are linked to its first placed one.
  if (data$sets == "listed") {
    rest <- rep.int(seq_len(N), data$unnamed_length)
    lead <- c(lead, u[match(rest, r)])
    u <- c(u, data$unnamed)
    r <- c(r, rest)
    keep <- !is.na(lead)
    u <- u[keep]
    lead <- lead[keep]
    r <- r[keep]
  }
  use <- data$weights > 0
  one <- function(at) team_links(data$members, P, u[at], lead[at])
  if (is.null(data$group)) return(stats::setNames(one(use[r]), data$players))
  out <- vapply(seq_along(levels), function(g) one(use[r] & data$group[r] == g),
                integer(P))
  matrix(out, ncol = length(levels), dimnames = list(data$players, levels))
}

# The sampler of placings of teams: pl_grouped_sampler()'s sweep on the
# units' strengths (K x U, the players' K x P times the lineups' weights),
# its choices allocated to the players (team_allocator()).
pl_team_sampler <- function(data, settings) {
  K <- data$K
  prior <- strength_prior(settings, K, data$P)
  latent <- pl_grouped_step(data)
  allocate <- team_allocator(data)
  M <- data$M
  Mt <- team_t(M)
  units <- function(lambda) as.matrix(lambda %*% Mt)
  extra <- length(prior$variables()) > 0L
  ll <- if (!is.null(prior$shift)) pl_grouped_loglik(data)
  every <- if (is.null(data$moves)) 1L else data$moves$augment_every
  steps <- list(augment_step(function(state) {
    z <- latent(units(state$lambda))
    wins <- allocate(as.vector(t(state$lambda)), as.vector(t(z$wins)))
    list(wins = matrix(wins, K, byrow = TRUE), exposure = as.matrix(z$exposure %*% M))
  }, prior, every))
  if (!is.null(data$moves)) {
    moves <- team_ranking_chain_moves(data$moves, flat_prior(prior))
    steps <- c(steps, function(state, s, warmup) {
      state <- moves(state, warmup)
      if (!is.null(prior$update)) {
        state$lambda <- prior$update(state$lambda)
        state$m <- NULL
      }
      state
    })
  }
  if (!is.null(ll))
    steps <- c(steps, shift_step(prior, function(lambda, state) ll(units(lambda))))
  drive(function() list(lambda = prior$init()), steps, function(state) {
    if (extra) c(t(state$lambda), prior$record()) else as.vector(t(state$lambda))
  }, settings$warmup)
}

#' @export
log_lik_kind.tolvane_pl_teams <- function(fit, d) {
  d$lambda <- team_unit_draws(fit, d)
  pl_log_lik(fit$data, fit$type, d)
}

#' @exportS3Method predict_kind tolvane_pl_teams
#' @noRd
predict_kind.tolvane_pl_teams <- function(fit, type, newdata, d, level, call, group,
                                          item_data, team_weights, sets = NULL,
                                          input = "orderings", input_given = FALSE, ...) {
  if (type == "first" && is.null(newdata))
    abort_arg("newdata", "hold the fields of lineups whose first places to predict",
              call = call, detail = "a first choice among all the players is no team's")
  if (input_given && !identical(input, "orderings") && type == "first")
    abort_arg("input", "be \"orderings\" for `type = \"first\"`", describe(input), call,
              detail = "each field of `newdata` is a list of its lineups, in any order")
  if (!is.null(sets) && type == "first")
    abort_arg("sets", "be `NULL` for `type = \"first\"`", call = call,
              detail = "each field of `newdata` is the set of its lineups")
  input <- if (input_given) check_choice(input, c("orderings", "ranks"), "input", call)
           else "orderings"
  tr <- withCallingHandlers(read_team_placings(newdata, sets, input, team_weights, call),
    tolvane_error_argument = function(e) {
      msg <- gsub("`rankings`", "`newdata`", conditionMessage(e), fixed = TRUE)
      stop(errorCondition(msg, class = class(e), call = call))
    })
  cov <- fit$data$covariates
  new_items <- setdiff(tr$players, fit$items)
  if (!is.null(cov) && length(new_items))
    abort_arg("newdata", "name the fit's players", call = call,
              detail = sprintf("%s is not one", describe(new_items[1])))
  items <- c(fit$items, new_items)
  own <- fit
  own$data$strength_index <- seq_along(fit$items)
  lam <- game_strengths.tolvane_bt(own, d, items, new_items, integer(), integer(), NULL,
                                   NULL, cov, NULL, call)$lam
  if (length(new_items))
    new_items_message(new_items, call)
  members <- lapply(tr$members, function(m) match(tr$players[m], items))
  n <- length(items)
  M <- team_matrix(members, tr$contributions, n)
  used <- as.vector(outer(unique(unlist(members)), (seq_len(ncol(lam) %/% n) - 1L) * n, `+`))
  lost <- used[is.na(lam[1L, used])]
  if (length(lost))
    abort_arg("object", "keep the draws of the strengths of `newdata`'s players",
              call = call, detail = sprintf("%s's draws were not kept; refit with it in `keep`",
                                            describe(items[(lost[1] - 1L) %% n + 1L])))
  levels <- fit_groups(fit)
  if (type == "first") {
    if (!is.null(group))
      abort_arg("group", "be `NULL` for `type = \"first\"`", describe(group), call,
                detail = "the first places are given for every group")
    return(team_first(tr, lam, n, M, levels, level))
  }
  N <- length(tr$rankings)
  unit <- lapply(tr$rankings, as.integer)
  # Each set's units that its ranking does not place, below the placed ones.
  rest <- if (is.null(tr$sets)) vector("list", N)
          else Map(function(s, u) setdiff(as.integer(s), u), tr$sets, unit)
  # The log-probability of each ranking under each draw, in group h.
  logp <- function(h) {
    s <- team_unit_strength_draws(lam, h, n, M)
    vapply(seq_len(N), function(r) {
      u <- unit[[r]]
      x <- s[, u, drop = FALSE]
      below <- if (length(rest[[r]])) rowSums(s[, rest[[r]], drop = FALSE]) else 0
      run <- t(apply(x[, rev(seq_along(u)), drop = FALSE], 1L, cumsum))
      run <- matrix(run, nrow(x))[, rev(seq_along(u)), drop = FALSE] + below
      rowSums(log(x) - log(run))
    }, numeric(nrow(s)))
  }
  if (is.null(levels))
    return(cbind(data.frame(ranking = seq_len(N)),
                 draw_summary(exp(matrix(logp(1L), nrow(lam))), level)))
  at <- ranking_groups(group, N, levels, call)
  by_group <- lapply(seq_along(levels), function(h) matrix(logp(h), nrow(lam)))
  p <- vapply(seq_along(at$r), function(k) exp(by_group[[at$g[k]]][, at$r[k]]),
              numeric(nrow(lam)))
  cbind(data.frame(ranking = at$r, group = levels[at$g]),
        draw_summary(matrix(p, nrow(lam)), level))
}

#' @export
kind_label.tolvane_pl_teams <- kind_label.tolvane_bt_teams
