# Team games over time (bt_gibbs() with lineups and a `time` column): each
# player has a strength per period from its first game to its last, the
# chain over periods their prior (R/prior_dynamic.R), and a side's strength
# in a game is the weighted sum of its players' in the game's period. The
# lineups of each period are units of their own (their members are
# period-strengths), so that R/teams.R's step (augmentation on the units'
# sums, wins allocated to the members) runs unchanged on the layout's
# strengths, and the chain's moves score the games through
# team_pairs_likelihood(): the pair likelihood of the units, carried to
# the period-strengths through the log-sum-exp of R/teams_davidson.R.

# The games of a comparison set of lineups one by one, for the layout over
# periods: each side's unit, count, tie, side at home (0 neutral, 1 the
# winners, 2 the losers) and group, with their times.
team_game_rows <- function(out, time, unit, count, tie, home, group) {
  N <- length(time)
  out$time <- time
  out$games <- list(winner = unit[seq_len(N)], loser = unit[N + seq_len(N)],
                    count = as.numeric(count), tie = tie,
                    home = if (is.null(home)) integer(N) else home, group = group$index)
  out
}

# The strengths of the players over periods, as dynamic_layout() lays out
# items' (with groups, each group's players items of their own), and the
# comparison set of the lineups of each period: units whose members are
# period-strengths (`members`, `contributions`), named by them.
team_dynamic_layout <- function(comparisons, period, call, levels = NULL) {
  g <- comparisons$games
  keep <- g$count > 0
  if (!any(keep))
    abort_arg("wins", "hold a game of positive count with a `time` column", call = call,
              detail = "over time a player has strengths from its first game to its last")
  per <- time_periods(comparisons$time, period, call)
  p <- per$of[keep]
  players <- comparisons$players
  n <- length(players)
  K <- max(1L, length(levels))
  shift <- if (!is.null(levels)) (g$group[keep] - 1L) * n else rep(0L, sum(keep))
  side_units <- c(g$winner[keep], g$loser[keep])
  members <- comparisons$members[side_units]
  len <- lengths(members)
  flat <- unlist(members, use.names = FALSE) + rep.int(c(shift, shift), len)
  fp <- rep.int(c(p, p), len)
  dyn <- group_cells(chain_layout(flat, fp, n * K, per, rep(players, K)), n, levels)
  strength <- dyn$at(flat, fp)
  f <- factor(rep.int(seq_along(members), len), seq_along(members))
  sides <- unname(split(dyn$names[strength], f))
  weights <- unname(split(unlist(comparisons$contributions[side_units], use.names = FALSE), f))
  units <- team_units(sides, weights, dyn$names)
  N <- sum(keep)
  vcmp <- comparison_set(units$labels, units$unit[seq_len(N)], units$unit[N + seq_len(N)],
                         g$count[keep], g$tie[keep], g$home[keep])
  vcmp$n_games <- comparisons$n_games
  vcmp$players <- dyn$names
  vcmp$members <- units$members
  vcmp$contributions <- units$weights
  dyn$at <- NULL
  c(dyn, list(units = vcmp))
}

# The games' log-likelihood of the log period-strengths X given log theta
# `c` (log nu with Davidson's ties) and log home `eta`, its gradient and
# the diagonal of its information, as pairs_likelihood() gives them for one
# strength a side: the units' own, carried to the strengths through each
# member's share of its unit. A player is never on both sides of a game,
# so the diagonal of the information in X is the units' diagonal times the
# squared shares. Marked `teams`: the chain's moves take it from the
# layout's `likelihood`, never from its `comparisons`.
team_pairs_likelihood <- function(vcmp, data, davidson = FALSE) {
  e <- data$entries
  to <- data$to_strength
  U <- length(vcmp$members)
  lik <- pairs_likelihood(vcmp, U, davidson)
  y <- function(X) team_log_units(X, e, U)
  structure(list(
    loglik = function(X, c, eta) lik$loglik(y(X)$y, c, eta),
    grad = function(X, c, eta) {
      lu <- y(X)
      team_chain_rule(lik$grad(lu$y, c, eta), lu$share, e, to)
    },
    info = function(X, c, eta) {
      lu <- y(X)
      team_chain_rule(lik$info(lu$y, c, eta), lu$share^2, e, to)
    },
    teams = TRUE), class = "tolvane_team_likelihood")
}

# The likelihood's half of a sweep for team games: R/teams.R's step, or with
# Davidson's ties (no augmentation) slice steps of nu and home given the
# units' summed strengths, the chain's moves moving the strengths.
team_latent_step <- function(data, settings, theta_prior, home_prior) {
  if (is.null(data$davidson)) return(team_pair_step(data, theta_prior, home_prior))
  units <- data$units
  units$davidson <- data$davidson
  step <- dv_slice_step(units, settings$nu_prior, home_prior)
  M <- data$M
  function(state) {
    z <- step(list(lambda = as.vector(M %*% state$lambda), theta = state$theta,
                   home = state$home))
    z$lambda <- state$lambda
    z
  }
}

# bt_gibbs() on team games with a `time` column, as bt_dynamic() for one
# player a side.
bt_teams_dynamic <- function(comparisons, settings, period, phi_prior, dynamics,
                             sigma_prior, covariates, item_data, keep, thin, call,
                             levels = NULL) {
  settings <- check_dynamics(dynamics, sigma_prior, phi_prior, settings, call)
  phi_prior <- settings$phi_prior
  settings$phi_prior <- NULL
  check_dynamic_args(settings, covariates, item_data, keep, "player", call)
  if (!is.null(settings$nested))
    abort_arg("group", "have one level with a `time` column", call = call,
              detail = "judges nested in groups are not built over time")
  davidson <- settings$tie_model == "davidson" && comparisons$has_ties
  dyn <- team_dynamic_layout(comparisons, period, call, levels)
  cells <- dynamic_cells(dyn)
  vcmp <- dyn$units
  data <- team_data(vcmp, call)
  if (davidson) data$davidson <- vcmp[c("win_i", "win_j", "tie")]
  check_shape(settings$shape, data$n_strengths, call)
  chain <- dyn[setdiff(names(dyn), "units")]
  chain$likelihood <- team_pairs_likelihood(vcmp, data, davidson)
  r <- dynamic_run(data, settings, davidson, thin, phi_prior, period, chain, cells, call)
  variables <- r$variables
  settings <- r$settings
  run <- r$run
  S <- data$n_strengths
  present <- present_strengths(team_present(vcmp, 1L), cells, settings$shares)
  out <- finish_draws(run_chains(bt_sampler, data, run), variables,
                      present_sets(cells, present), settings$rate, call = call)
  n <- length(comparisons$players)
  data_items <- sort(unique((dyn$item - 1L) %% n + 1L))
  components <- if (is.null(levels))
    keep_components(team_components(comparisons, NULL), data_items)
    else {
      seen <- matrix(seq_len(n * length(levels)) %in% dyn$item, n)
      present_components(team_components(comparisons, levels)[data_items, , drop = FALSE],
                         seen[data_items, , drop = FALSE])
    }
  fit <- new_fit(out, model = "bradley-terry", type = "dynamic",
                 items = comparisons$players[data_items], levels = dyn$labels,
                 names = data$names, settings = settings, call = call,
                 n_data = comparisons$n_games,
                 data = c(vcmp, list(strength_index = seq_len(S), teams = TRUE,
                                     dynamic = dyn[intersect(c("item", "period", "labels",
                                                               "position", "items", "grid",
                                                               "group", "groups", "cell"),
                                                             names(dyn))])),
                 components = components, present = present)
  class(fit) <- c("tolvane_bt_teams_dynamic", "tolvane_bt_teams", class(fit))
  fit
}

#' @exportS3Method predict_kind tolvane_bt_teams_dynamic
#' @noRd
predict_kind.tolvane_bt_teams_dynamic <- function(fit, type, newdata, d, level, call,
                                                  group, item_data, ...) {
  if (!is.data.frame(newdata))
    abort_arg("newdata", "be a data frame with columns `item1`, `item2` and `time`",
              describe(newdata), call)
  if (!is.null(item_data))
    abort_arg("item_data", "be `NULL` for a fit without covariates", describe(item_data),
              call)
  newdata[intersect(names(newdata), c("count", "tie"))] <- NULL
  nm <- names(newdata)
  cols <- team_outcome_columns(nm, call)
  wcols <- paste0(cols, "_weight")
  dyn <- fit$data$dynamic
  levels <- dyn$groups
  grouped <- !is.null(levels)
  check_columns(newdata, "newdata", c(cols, "home", "time", wcols, if (grouped) "group"),
                call, outcomes = "count")
  missing <- setdiff(c(cols, "time"), nm)
  if (length(missing))
    abort_arg("newdata", sprintf("have columns `%s`, `%s` and `time`", cols[1], cols[2]),
              call = call, detail = sprintf("`%s` is missing%s", missing[1],
                                            if (missing[1] == "time")
                                              ": each player has a strength per period"
                                            else ""))
  group <- team_newdata_group(newdata, nm, wcols, grouped, group, call)
  sides <- team_newdata_sides(newdata, nm, cols, wcols, fit$data$has_home, call)
  a <- sides$a
  b <- sides$b
  wa <- sides$wa
  wb <- sides$wb
  side <- sides$side
  R <- length(a)
  outcomes <- c(cols, if (fit$data$has_ties) "tie")
  if (!R) {
    out <- no_outcomes(fit, cols, grouped)
    return(cbind(out[1:2], time = newdata$time, out[-(1:2)]))
  }
  pos <- time_positions(newdata$time, dyn, "newdata", call)
  m <- length(dyn$items) %/% max(1L, length(levels))
  met <- unique(c(unlist(a, use.names = FALSE), unlist(b, use.names = FALSE)))
  new_items <- setdiff(met, dyn$items[seq_len(m)])
  all <- c(dyn$items[seq_len(m)], new_items)
  if (length(new_items)) new_items_message(new_items, call)
  gr <- team_row_groups(group, levels, grouped, R, call)
  g <- gr$g
  rows <- gr$rows
  # Each side's strength under every draw: its players' weighted sum at the
  # game's time (a player new to the fit, or to its group, from the chain's
  # prior, numbered past the fit's chains as for one player a side).
  side_strength <- function(s, w) {
    n <- lengths(s)[rows]
    u <- match(unlist(s[rows], use.names = FALSE), all)
    if (!is.null(g)) {
      gg <- rep.int(g, n)
      u <- ifelse(u <= m, (gg - 1L) * m + u,
                  length(levels) * m + (gg - 1L) * (length(all) - m) + u - m)
    }
    lam <- dynamic_strength_draws(fit, d, u, rep.int(pos[rows], n))
    W <- Matrix::sparseMatrix(i = seq_along(u), j = rep.int(seq_along(rows), n),
                              x = unlist(w[rows], use.names = FALSE),
                              dims = c(length(u), length(rows)))
    as.matrix(lam %*% W)
  }
  x <- log(side_strength(a, wa)) - log(side_strength(b, wb))
  label <- function(s, w) {
    u <- team_units(s, w, all)
    u$labels[u$unit]
  }
  la <- label(a, wa)
  lb <- label(b, wb)
  home <- ifelse(side == 1L, la, ifelse(side == 2L, lb, NA_character_))
  team_outcome_table(fit, x, d, level, rows, side, la, lb, home, cols, outcomes, g, levels,
                     time = newdata$time)
}
