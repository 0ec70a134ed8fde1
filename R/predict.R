#' Predicted probabilities from a fit
#'
#' Posterior means and equal-tailed intervals of outcome probabilities:
#'
#' * `type = "outcome"` (Bradley-Terry): for each pair of `newdata`, the
#'   probability that `item1` beats `item2`, that `item2` beats `item1`
#'   and, when the model has ties, of a draw (see [bt_gibbs()] for the
#'   formulas, home advantage included).
#' * `type = "ranking"` (Plackett-Luce): the probability of each ranking of
#'   `newdata`, read as [pl_gibbs()] reads its rankings, choice sets
#'   included. For a mixture it is the mixture probability
#'   \eqn{\sum_k \omega_k P_k}; with known groups it is given for the group
#'   of each ranking (`group`), or for every group when `group` is `NULL`.
#' * `type = "first"` (Plackett-Luce): the probability of each item being
#'   ranked first among all the items, for each group or cluster, and for a
#'   mixture also for a ranking of unknown cluster (group `"mixture"`).
#' * `type = "cluster"` (Plackett-Luce mixtures): the probability that a
#'   new judge belongs to each cluster, before any ranking of theirs is
#'   seen: the weights `omega`, or with judges' covariates
#'   (`cluster_covariates` in [pl_gibbs()]) each judge's own, from their
#'   row of `judge_data` alone. For the clusters of the fit's own rankings,
#'   given the rankings, see [membership()].
#'
#' In a mixture with judges' covariates, `type = "ranking"` needs the
#' covariates of the judge of each ranking (`judge_data`, one row per
#' ranking of `newdata`), and the mixture probability of a ranking takes
#' that judge's cluster probabilities as weights. For `type = "first"` the
#' `"mixture"` group weighs the clusters by their shares of the fit's
#' judges (the recorded `omega`).
#'
#' For a Bradley-Terry fit with covariates (see [bt_gibbs()]), `newdata`
#' may also name items that are not in the fit but have a row in
#' `item_data` (or in the fit's own `item_data`): under each posterior draw
#' of `beta`, such an item's strength is drawn from its prior given `beta`,
#' Gamma(`shape`, `shape * exp(-x'beta)`) under that draw's `shape` where
#' it is learnt (with `x'beta` plus the item's
#' `offset()` if the formula has one), its row `x` built with the fit's
#' terms (the fitted items' centre and scale for `scale()`, their
#' coefficients for `poly()`, their factor levels), in each group apart for
#' a fit with groups (with `pool = TRUE`, a parent nu ~ Gamma(`shape`,
#' `shape * exp(x'beta)`) shared by the groups, then Gamma(kappa, kappa nu)
#' in each, under the draw's `kappa`), so its predictions carry both the
#' uncertainty in `beta` and the spread of strengths around the covariates'
#' prediction. These draws use the random number generator: call
#' [set.seed()] first to repeat them.
#'
#' Any other Bradley-Terry fit predicts games of items it has not seen (a
#' club new to a league), as a rating system gives a newcomer a starting
#' rating: under each posterior draw, a new item's strength is a draw from
#' its prior, independent of the data, which say nothing about it. That is
#' Gamma(`shape`, `rate`), on the scale of the fit's strengths; with groups,
#' one draw per group, and with `pool = TRUE` a parent nu ~ Gamma(`shape`,
#' 1) shared by the groups and Gamma(kappa, kappa nu) / `rate` in each,
#' under the draw's `kappa` (and `shape`, where learnt); over time, the chain's marginal (its
#' stationary law) at the item's first time in `newdata`, run along the
#' chain to its later times. So a newcomer's predictions are those of an
#' item of average prior strength, with the prior's whole spread: wide,
#' and drawn towards even odds. A message names the new items, so that a
#' misspelt name does not pass unseen (`suppressMessages()`, or
#' `suppressMessages(classes = "tolvane_message_new_items")`, silences
#' it). A fit with covariates draws new items from their covariates
#' instead, as above, and refuses items without them. These draws use the
#' random number generator.
#'
#' For a fit of placings of teams (`pl_gibbs(teams = TRUE)`), `type =
#' "ranking"` gives the probability of each ranking of lineups of
#' `newdata` (read as `pl_gibbs()` reads them, contributions in
#' `team_weights`, with choice `sets` or `input = "ranks"` as there), each
#' team's strength its players' weighted sum, tied places under the fit's
#' Davidson-Luce ties (`tie_model = "davidson-luce"`); `type = "first"`
#' gives (without tied places), for
#' each field of lineups of `newdata` (a list of fields, each a list of
#' lineups in any order, shaped as rankings of teams), each lineup's chance
#' of placing first in its field: its strength over the field's (columns
#' `field`, `lineup`, in every group for a fit with groups). Without
#' `newdata` it is refused: a first choice among all the players is no
#' team's.
#'
#' For a fit of team games (list columns `winner` and `loser` in
#' [bt_gibbs()]), `item1` and `item2` may be list columns of lineups, any
#' lineup against any other, with each player's contribution in list
#' columns `item1_weight` and `item2_weight` (given together; every player
#' counts 1 without them), and `home` naming a player of the side with the
#' advantage. A side's strength is its players' weighted sum under each
#' draw; a player new to the fit is drawn from the prior as a new item is.
#' The result names each side by its lineup, as `"0.5 Ann + Bo"`. For
#' team games over time, `newdata` also needs a `time` column: each
#' player's strength at that time, as for items over time.
#'
#' On a fit that kept the draws of some strengths only (`keep` in
#' [bt_gibbs()] and [pl_gibbs()]), `type = "outcome"` works for the pairs
#' of kept strengths and refuses the others by name; the other types need
#' every strength and are refused. A thinned fit uses its kept draws.
#'
#' For a fit whose strengths change over time (a `time` column in
#' [bt_gibbs()]), `newdata` needs a `time` column, of the same kind as the
#' fit's times (numbers, `Date`, `POSIXct`, or the levels of its ordered
#' factor). A game in a period of the fit is predicted from the strengths
#' of that period; at a time after an item's last period, from its chain
#' run forward from each draw of its last strength (an exact draw of the
#' gamma autoregression `k` steps ahead, under that draw's `phi`; for
#' `dynamics = "walk"`, `k` steps of the walk, whose log-strength spreads
#' by `k sigma^2`); before
#' its first period, from its chain run backward from its first strength,
#' exact as well since the chain is reversible. On the grid of `period`,
#' `k` is the number of bins between (a `POSIXct` time in the bin of its
#' date in the fit's time zone); without `period` each distinct time
#' of `newdata` after the last period is one more step (and before the
#' first, one step back), as the fit's own distinct times are, so a
#' forecast's horizon depends on the later times in `newdata`. A time
#' inside the fitted range that is in no period is predicted too. On the
#' grid of `period`, in a bin without games `k` bins after a period and `m`
#' before the next, an item's strength is an exact draw from its chain's
#' bridge given its strengths in the two periods (under each draw's `phi`,
#' and `sigma` if learnt): for the gamma chain by rejection sampling from
#' the chain run from the nearer of the two (for the rare pairs of
#' strengths the chain hardly links, after 200 rejections, by inverting
#' the same density on a fine grid), for the log-normal chain from the
#' Gaussian bridge of its log-strengths, for the walk from its Brownian
#' bridge. An item whose periods do not
#' reach both sides has its chain run forward or backward as above.
#' Without `period`, consecutive distinct times are one step of the chain
#' apart, with no state between them: a time between two of them is in
#' the earlier period, whose strengths hold until the next (the last state
#' seen). These draws use the random number generator: call [set.seed()]
#' first to repeat them.
#'
#' Each probability is computed under every posterior draw; `mean` is the
#' average and `lower`, `upper` the quantiles at `(1 - level) / 2` and
#' `(1 + level) / 2` of these draws.
#'
#' @param object A `tolvane_fit` object; for types other than `"outcome"`,
#'   one that kept the draws of every strength (`keep = NULL`), which these
#'   probabilities involve.
#' @param newdata For `type = "outcome"`, a data frame (possibly with no
#'   rows) with columns `item1` and `item2`, or `winner` and `loser` as
#'   [bt_gibbs()] reads them: the fit's item names (character or factor) or
#'   whole-number ids, no `NA` or empty string, different in every row. For
#'   a model with home advantage an optional `home` column names the item
#'   that has it in each row (the name in the first or second column, or
#'   `NA` or `""` for neutral ground). Columns `count` and `tie`, the
#'   outcomes of games as [bt_gibbs()] reads them, are ignored, as
#'   [predict.lm()][stats::predict.lm()] ignores the response, so that the
#'   fit's own data can be passed. Any other column is refused by name
#'   rather than ignored (a misnamed one would be misread), except a
#'   `group` column for a fit with groups (see `group`) and a `time`
#'   column, needed for a fit with strengths that change over time (see
#'   above). Items not in the fit are predicted from their prior (see
#'   above). For `type = "ranking"`, rankings in any form that
#'   [pl_gibbs()] takes, naming the fit's items. Must be `NULL` for
#'   `type = "first"`, a choice among all the items, and for
#'   `type = "cluster"`, whose new judges are given by `judge_data`.
#' @param type `"outcome"` (Bradley-Terry), `"ranking"`, `"first"` or
#'   `"cluster"` (Plackett-Luce; `"cluster"` for a mixture only, the other
#'   fits having no clusters). By default
#'   `"outcome"` for a Bradley-Terry fit; for Plackett-Luce, `"ranking"`
#'   when `newdata` is given and `"first"` otherwise.
#' @param level Number in (0, 1): probability of the intervals.
#' @param sets,input For `type = "ranking"`: the choice sets of the rankings
#'   and how to read them, as in [pl_gibbs()].
#' @param group For a grouped fit (`type = "ranking"`, or `"outcome"` of
#'   [bt_gibbs()] with `group`, with or without `time`): `NULL` (every
#'   group) or a vector with one
#'   group of the fit per ranking or per row of `newdata`. For outcomes the
#'   groups may instead be a `group` column of `newdata` (not both). Must be
#'   `NULL` for a fit without groups and for `type = "first"`, which is
#'   given for every group. For a fit with judges nested in outer groups
#'   (a two-column `group`), an outer group's name stands for a new judge
#'   of it.
#' @param item_data `NULL` or, for a Bradley-Terry fit with covariates, a
#'   data frame of items as [bt_gibbs()] takes it (one row per item, named
#'   by an `item` column or the row names, with the columns of the fit's
#'   `covariates`): the items of `newdata` that are not in the fit are
#'   looked up there (by default, in the fit's own `item_data`). Factor
#'   columns must use levels the fit knows. Must be `NULL` for other fits
#'   and types, which have no covariates to read (other Bradley-Terry fits
#'   draw an item outside the fit from the prior, see above).
#' @param judge_data `NULL` or, for a mixture fitted with
#'   `cluster_covariates`, a data frame with the columns those covariates
#'   use (factor levels the fit knows): one row per ranking of `newdata`
#'   for `type = "ranking"`, one row per new judge for `type = "cluster"`
#'   (needed for both). Must be `NULL` for other fits, whose cluster
#'   probabilities are the same for every judge, and for `type = "first"`.
#' @param time `NULL` or, for `type = "ranking"` of a [pl_gibbs()] fit
#'   with `time`, one time per ranking of `newdata`, of the same kind as the
#'   fit's times (needed there; see the section above on fits whose
#'   strengths change over time, which applies alike). Must be `NULL`
#'   otherwise: a fit without `time` has one strength per item, and for
#'   [bt_gibbs()] times go in a `time` column of `newdata`.
#' @param team_weights `NULL` or, for `type = "ranking"` or `"first"` of a
#'   fit of placings of teams (`pl_gibbs(teams = TRUE)`), the contributions
#'   of the players of `newdata`'s rankings or fields, shaped as
#'   `pl_gibbs()` takes them. Must be `NULL` otherwise.
#' @param ... Unused.
#' @return A data frame with one row per prediction (none when `newdata`
#'   has no rows or holds no ranking): for `"outcome"` columns `group`
#'   (for a fit with groups: every game of `newdata` in each group, group
#'   after group, unless the groups are given), `item1`,
#'   `item2` (named `winner` and `loser` when `newdata` names them so),
#'   `time` (for a fit over time),
#'   `home` (for a model with home advantage: the item at home, `NA` if
#'   none), `outcome` (`"item1"`,
#'   `"item2"` or `"tie"`, or `"winner"`, `"loser"` or `"tie"`: which of the
#'   two wins, or a draw), one row per outcome and game of `newdata`, in its
#'   order; for
#'   `"ranking"` columns `ranking` (its number in `newdata`), `group`
#'   (for grouped fits, over time too: every ranking in each group, group
#'   after group, unless the groups are given) and `time` (for a fit over
#'   time); for `"first"` of a fit over time `group` (with groups),
#'   `period` and `item`, shares within each group and period; for
#'   `"first"` columns `group` (except for a single
#'   set of strengths) and `item`; for `"cluster"` columns `judge` (the row
#'   of `judge_data`, with judges' covariates) and `cluster`; then `mean`,
#'   `lower` and `upper`.
#' @seealso [membership()] for the clusters of the rankings of a mixture.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 1000, warmup = 500, chains = 2)
#' predict(fit, data.frame(item1 = "Graf", item2 = "Seles"))
#'
#' rankings <- rbind(c("a", "b", "c"), c("a", "c", "b"), c("b", "a", "c"))
#' fit <- pl_gibbs(rankings, iter = 300, warmup = 100, chains = 2)
#' predict(fit, type = "first")
#' predict(fit, list(c("a", "b"), "c"), sets = "all")
#' @export
predict.tolvane_fit <- function(object, newdata = NULL, type = NULL,
                                level = 0.9, sets = NULL,
                                input = c("orderings", "ranks"), group = NULL,
                                item_data = NULL, judge_data = NULL, time = NULL,
                                team_weights = NULL,
                                ...) {
  object <- with_kind(check_fit(object, "object"))
  call <- sys.call()
  bt <- inherits(object, "tolvane_bt")
  allowed <- if (bt) "outcome" else c("ranking", "first", "cluster")
  if (is.null(type)) {
    type <- if (bt) "outcome" else if (is.null(newdata)) "first" else "ranking"
  }
  if (!(is.character(type) && length(type) == 1L && type %in% allowed))
    abort_arg("type", sprintf("be %s for a %s fit",
                              paste0("\"", allowed, "\"", collapse = " or "),
                              if (bt) "Bradley-Terry" else "Plackett-Luce"),
              describe(type), call)
  if (!(is.numeric(level) && length(level) == 1L))
    abort_arg("level", "be a single number in (0, 1)", describe(level), call)
  level <- check_probs(level, "level", call)
  if (!is.null(item_data) && type != "outcome")
    abort_arg("item_data", sprintf("be `NULL` for `type = \"%s\"`", type),
              describe(item_data), call,
              detail = "new items are predicted for Bradley-Terry outcomes only")
  # Refused rather than ignored: a group the fit does not have, or one
  # that `"first"`, given for every group, would not read.
  if (!is.null(group) && is.null(fit_groups(object)))
    abort_arg("group", "be `NULL` for a fit without groups", describe(group), call)
  if (!is.null(group) && type == "first")
    abort_arg("group", "be `NULL` for `type = \"first\"`", describe(group), call,
              detail = "the first choice is given for every group")
  experts <- !is.null(object$data$judge_X)
  if (type == "cluster" && !inherits(object, "tolvane_pl_mixture"))
    abort_arg("type", "be \"ranking\" or \"first\" for a fit without clusters",
              describe(type), call)
  if (!is.null(judge_data) && !experts)
    abort_arg("judge_data", "be `NULL` for a fit without `cluster_covariates`",
              describe(judge_data), call,
              detail = "its cluster probabilities are the same for every judge")
  if (!is.null(judge_data) && type == "first")
    abort_arg("judge_data", "be `NULL` for `type = \"first\"`", describe(judge_data),
              call, detail = "use `type = \"cluster\"` for new judges' clusters")
  if (experts && is.null(judge_data) && type != "first")
    abort_arg("judge_data", sprintf("be a data frame with one row per %s",
                                    if (type == "cluster") "new judge"
                                    else "ranking of `newdata`"), "NULL", call,
              detail = "in this fit the cluster probabilities follow the judges' covariates")
  if (type == "cluster" && !is.null(newdata))
    abort_arg("newdata", "be `NULL` for `type = \"cluster\"`", call = call,
              detail = "new judges are given by `judge_data`")
  if (type == "first" && !is.null(newdata) && !inherits(object, "tolvane_pl_teams"))
    abort_arg("newdata", "be `NULL` for `type = \"first\"`", call = call,
              detail = "the first choice is among all the items")
  if (type == "ranking" && is.null(newdata))
    abort_arg("newdata", "hold the rankings to predict", call = call)
  dynamic <- is_dynamic(object)
  if (!is.null(time) && !(dynamic && type == "ranking"))
    abort_arg("time", if (bt) "be `NULL` for a Bradley-Terry fit"
                      else "be `NULL` but for `type = \"ranking\"` of a fit over time",
              call = call, detail = if (bt) "give the times in a `time` column of `newdata`"
                                    else "a fit without `time` has one strength per item")
  if (dynamic && type == "ranking" && is.null(time))
    abort_arg("time", "give the time of each ranking of `newdata` for a fit whose strengths change over time",
              "NULL", call, detail = "times after the last period are forecast")
  d <- fit_draws(object, arg = "object",
                 what = sprintf("`type = \"%s\"`", type),
                 partial = type == "outcome", call = call)
  if (!is.null(team_weights) && !inherits(object, "tolvane_pl_teams"))
    abort_arg("team_weights", "be `NULL` but for a fit of placings of teams",
              describe(team_weights), call,
              detail = if (bt) "give the contributions of a game's players in `newdata`")
  predict_kind(object, type, newdata, d, level, call, sets = sets, input = input,
               input_given = !missing(input), group = group, item_data = item_data,
               judge_data = judge_data, time = time, team_weights = team_weights)
}

# predict() once its arguments are checked, by the fit's model: outcomes of
# games for Bradley-Terry, rankings, first choices and clusters for
# Plackett-Luce.
predict_kind <- function(fit, type, newdata, d, level, call, ...)
  UseMethod("predict_kind")

#' @exportS3Method predict_kind tolvane_bt
#' @noRd
predict_kind.tolvane_bt <- function(fit, type, newdata, d, level, call, group,
                                    item_data, ...)
  predict_outcome(fit, newdata, d, level, call, item_data, group)

#' @exportS3Method predict_kind tolvane_pl
#' @noRd
predict_kind.tolvane_pl <- function(fit, type, newdata, d, level, call, sets,
                                    input, input_given, group, judge_data, time,
                                    ...) {
  switch(type,
    ranking = predict_ranking(fit, newdata, sets, input, input_given, group, d,
                              level, call, judge_data, time),
    first = predict_first(fit, d, level),
    cluster = predict_cluster(fit, judge_data, d, level, call))
}

# The groups of a fit's strengths: NULL for a fit without groups (a
# mixture's clusters are not groups: no ranking names its cluster).
fit_groups <- function(fit) UseMethod("fit_groups")

#' @exportS3Method fit_groups tolvane_fit
#' @noRd
fit_groups.tolvane_fit <- function(fit) NULL

#' @exportS3Method fit_groups tolvane_bt_grouped
#' @noRd
fit_groups.tolvane_bt_grouped <- function(fit) fit$levels

#' @exportS3Method fit_groups tolvane_pl_grouped
#' @noRd
fit_groups.tolvane_pl_grouped <- function(fit) fit$levels

# Over time, the levels are the periods and the groups are the layout's.
#' @exportS3Method fit_groups tolvane_bt_dynamic
#' @noRd
fit_groups.tolvane_bt_dynamic <- function(fit) fit$data$dynamic$groups

#' @exportS3Method fit_groups tolvane_pl_dynamic
#' @noRd
fit_groups.tolvane_pl_dynamic <- function(fit) fit$data$dynamic$groups

is_dynamic <- function(fit) inherits(fit, c("tolvane_bt_dynamic", "tolvane_pl_dynamic"))

# Posterior mean and interval of each column of a draws x predictions
# matrix, as columns `mean`, `lower`, `upper`.
draw_summary <- function(p, level) {
  q <- vapply(seq_len(ncol(p)), function(j)
    stats::quantile(p[, j], c(1 - level, 1 + level) / 2, names = FALSE),
    numeric(2))
  data.frame(mean = colMeans(p), lower = q[1, ], upper = q[2, ])
}

# The two players of a game in `newdata`: predict()'s own names, or the
# names bt_gibbs() reads.
outcome_players <- list(c("item1", "item2"), c("winner", "loser"))

predict_outcome <- function(fit, newdata, d, level, call, item_data = NULL,
                            group = NULL) {
  if (!is.data.frame(newdata))
    abort_arg("newdata", "be a data frame with columns `item1` and `item2`",
              describe(newdata), call)
  # The outcomes of the games, as in the data of the fit, are ignored, as
  # predict.lm() ignores the response.
  outcome_cols <- which(names(newdata) %in% c("count", "tie"))
  if (length(outcome_cols)) newdata[outcome_cols] <- NULL
  nm <- names(newdata)
  has <- vapply(outcome_players, function(p) any(p %in% nm), NA)
  if (all(has))
    abort_arg("newdata", paste("name the players in columns `item1` and `item2`",
                               "or `winner` and `loser`"), call = call,
              detail = "it has columns of both pairs")
  cols <- outcome_players[[if (has[2]) 2L else 1L]]
  dynamic <- is_dynamic(fit)
  contest <- fit$data$contest$info
  levels <- fit_groups(fit)
  grouped <- !is.null(levels)
  check_columns(newdata, "newdata", c(cols, "home", if (grouped) "group",
                                      if (dynamic) "time",
                                      if (!is.null(contest))
                                        contest_column(rep(contest$columns, each = 2L), cols)),
                call, outcomes = "count")
  if (dynamic && !"time" %in% nm)
    abort_arg("newdata", "have a `time` column for a fit whose strengths change over time",
              call = call, detail = paste("each item has a strength per period; give",
                                          "the time of each game (times after the last",
                                          "period are forecast)"))
  if (grouped && !is.null(group) && "group" %in% nm)
    abort_arg("group", "be `NULL` when `newdata` has a `group` column", call = call,
              detail = "give the groups once, in the column or in `group`")
  if (grouped && "group" %in% nm) group <- newdata$group
  missing <- setdiff(cols, nm)
  if (length(missing))
    abort_arg("newdata", sprintf("have columns `%s` and `%s`", cols[1], cols[2]),
              call = call, detail = sprintf("`%s` is missing", missing[1]))
  cov <- fit$data$covariates
  if (!is.null(item_data) && is.null(cov))
    abort_arg("item_data", "be `NULL` for a fit without covariates",
              describe(item_data), call)
  players <- lapply(cols, function(col) player_ids(newdata[[col]], col, "newdata", call))
  # With covariates, items outside the fit that `item_data` (or the fit's
  # own) describes are predicted too.
  # With covariates, items outside the fit that `item_data` (or the fit's
  # own) describes are predicted too; without, any item outside the fit,
  # from its prior (prior_strengths()).
  new_items <- character(0)
  if (!is.null(cov)) {
    known <- item_table(if (is.null(item_data)) cov$item_data else item_data,
                        "item_data", call)$names
    new_items <- setdiff(intersect(unique(unlist(players)), known), fit$items)
  } else {
    new_items <- setdiff(unique(unlist(players)), fit$items)
  }
  items <- c(fit$items, new_items)
  ids <- lapply(seq_along(cols), function(k) {
    x <- players[[k]]
    col <- cols[k]
    at <- match(x, items)
    bad <- which(is.na(at))
    if (length(bad))
      abort_arg("newdata", sprintf("have a column `%s` of the fit's item names%s",
                                   col, if (!is.null(cov)) " or `item_data`'s" else ""),
                call = call, detail = sprintf("row %d has %s, which is not one",
                                              bad[1], describe(x[bad[1]])))
    at
  })
  i <- ids[[1]]
  j <- ids[[2]]
  same <- which(i == j)
  if (length(same))
    abort_arg("newdata", sprintf("have a `%s` different from `%s`", cols[2], cols[1]),
              call = call, detail = sprintf("row %d has %s for both", same[1],
                                            describe(items[i[same[1]]])))
  side <- if ("home" %in% nm) {
    h <- newdata$home
    if (is.logical(h) && all(is.na(h))) integer(length(i)) else {
      if (!is.null(dim(h)) ||
          !(is.character(h) || is.factor(h) || (is.numeric(h) && !is.object(h))))
        abort_arg("newdata", sprintf(paste("have a `home` column naming the item with",
                                           "the advantage (`%s`'s or `%s`'s",
                                           "name, `NA` for neutral)"), cols[1], cols[2]),
                  call = call, detail = sprintf(
                    "it is %s; TRUE could mean either item", describe(h)))
      # An empty cell of a file ("") is neutral ground, as NA is.
      h <- id_strings(h)
      h[!is.na(h) & h == ""] <- NA
      s <- ifelse(is.na(h), 0L, ifelse(h == items[i], 1L,
                                       ifelse(h == items[j], 2L, NA_integer_)))
      bad <- which(is.na(s))
      if (length(bad))
        abort_arg("newdata", sprintf("have a `home` that is `%s` or `%s` (or `NA`)",
                                     cols[1], cols[2]),
                  call = call, detail = sprintf("row %d has %s", bad[1],
                                                describe(h[bad[1]])))
      s
    }
  } else integer(length(i))
  if (any(side > 0L) && !fit$data$has_home)
    abort_arg("newdata", "have no `home` side: the model has no home advantage",
              call = call, detail = "set `home` to `NA` or drop the column")
  # Each side's contest rows, in the order of the games.
  zx <- if (!is.null(contest)) contest_newdata(contest, newdata, cols, call)
  outcomes <- c(cols, if (fit$data$has_ties) "tie")
  P <- length(i)
  if (!P) {
    out <- no_outcomes(fit, cols, grouped)
    if (dynamic) out <- cbind(out[1:2], time = newdata$time, out[-(1:2)])
    return(out)
  }
  # Over time, each game's position among the fit's periods.
  time <- if (dynamic) newdata$time
  pos <- if (dynamic) time_positions(time, fit$data$dynamic, "newdata", call)
  # With groups, each game under its group's strengths, or under each
  # group's in turn.
  g <- NULL
  if (grouped) {
    K <- length(levels)
    if (is.null(group)) {
      g <- rep(seq_len(K), each = P)
      i <- rep(i, K)
      j <- rep(j, K)
      side <- rep(side, K)
      if (!is.null(zx)) zx <- lapply(zx, function(X) X[rep(seq_len(P), K), , drop = FALSE])
      pos <- rep(pos, K)
      time <- rep(time, K)
      P <- P * K
    } else {
      check_per_entry(group, P, "group", "row of `newdata`", call)
      # With two levels of groups, an outer group's name stands for a new
      # judge of it.
      levels <- c(levels, fit$settings$nested$outer_levels)
      g <- match(as.character(group), levels)
      if (anyNA(g))
        abort_arg("group", "name groups of the fit", call = call,
                  detail = sprintf("%s is not one", describe(group[is.na(g)][1])))
    }
  }
  s <- game_strengths(fit, d, items, new_items, i, j, g, pos, cov, item_data, call)
  lam <- s$lam
  fi <- s$i
  fj <- s$j
  if (length(new_items) && is.null(cov))
    new_items_message(new_items, call)
  lost <- which(is.na(lam[1L, fi]) | is.na(lam[1L, fj]))
  if (length(lost))
    abort_arg("object", "keep the draws of the strengths of `newdata`'s items",
              call = call, detail = sprintf(
                "row %d involves %s, whose draws were not kept; refit with it in `keep`",
                lost[1], describe(items[if (is.na(lam[1L, fi[lost[1]]])) i[lost[1]]
                                        else j[lost[1]]])))
  # The side at home goes first in outcome_probs(); swap back after.
  a <- ifelse(side == 2L, fj, fi)
  b <- ifelse(side == 2L, fi, fj)
  p <- array(0, c(nrow(lam), P, 3L))
  # With contest variables, the sides' log multipliers z'gamma, the side at
  # home first.
  if (!is.null(zx)) {
    Xa <- zx$X1
    Xa[side == 2L, ] <- zx$X2[side == 2L, , drop = FALSE]
    Xb <- zx$X2
    Xb[side == 2L, ] <- zx$X1[side == 2L, , drop = FALSE]
  }
  for (s in seq_len(nrow(lam))) {
    log_mult <- if (!is.null(zx))
      list(i = as.vector(Xa %*% d$contest[s, ]), j = as.vector(Xb %*% d$contest[s, ]))
    p[s, , ] <- outcome_probs(lam[s, ], a, b, side > 0L, d$theta[s], d$home[s],
                              d$nu[s], log_mult)
  }
  swap <- side == 2L
  p[, swap, 1:2] <- p[, swap, 2:1]
  n_out <- length(outcomes)
  est <- draw_summary(matrix(p[, , seq_len(n_out)], nrow(lam)), level)
  home <- ifelse(side == 1L, items[i], ifelse(side == 2L, items[j], NA_character_))
  games <- data.frame(rep(items[i], n_out), rep(items[j], n_out),
                      home = rep(home, n_out), outcome = rep(outcomes, each = P))
  names(games)[1:2] <- cols
  if (!fit$data$has_home) games$home <- NULL
  if (dynamic)
    games <- cbind(games[1:2], time = rep(time, length.out = P * n_out),
                   games[-(1:2)])
  if (!is.null(g)) games <- cbind(group = rep(levels[g], n_out), games)
  o <- order(rep(seq_len(P), n_out))
  cbind(games[o, , drop = FALSE], est[o, , drop = FALSE], row.names = NULL)
}

# The strengths of the games' two sides under each draw: `lam`, a draws x
# strengths matrix, and `i`, `j` the columns of the first and second
# sides of each game (in group `g`, NULL without groups; at positions
# `pos` among the periods of a fit over time). Items new to the fit come
# after the fit's own.
game_strengths <- function(fit, d, items, new_items, i, j, g, pos, cov,
                           item_data, call)
  UseMethod("game_strengths")

#' @exportS3Method game_strengths tolvane_bt
#' @noRd
game_strengths.tolvane_bt <- function(fit, d, items, new_items, i, j, g, pos,
                                      cov, item_data, call) {
  lam <- bt_item_draws(d, fit$data$strength_index)
  nested <- !is.null(fit$settings$nested)
  if (nested && length(new_items))
    abort_arg("newdata", "name items of the fit, with two levels of `group`", call = call,
              detail = sprintf(paste("%s is not one: the fit keeps the outer groups'",
                                     "parents as shares, without the scale a new item",
                                     "would need"), describe(new_items[1])))
  if (nested && any(g > length(fit$levels)))
    lam <- cbind(lam, do.call(cbind, nested_new_judges(fit)))
  if (length(new_items)) {
    # Each group's strengths of the new items are drawn apart, as the
    # groups' strengths are independent given beta (or, pooled, given the
    # item's parent and kappa).
    K <- max(1L, length(fit$levels))
    m <- length(fit$items)
    lam_new <- if (is.null(cov)) prior_strengths(fit, length(new_items), K)
               else new_strengths(fit, cov, item_data, new_items, call, K)
    lam <- do.call(cbind, lapply(seq_len(K), function(k)
      cbind(lam[, (k - 1L) * m + seq_len(m), drop = FALSE], lam_new[[k]])))
  }
  # Group g's items are columns (g - 1) n + 1:n of lam.
  at <- if (is.null(g)) 0L else (g - 1L) * length(items)
  list(lam = lam, i = i + at, j = j + at)
}

#' @exportS3Method game_strengths tolvane_bt_dynamic
#' @noRd
game_strengths.tolvane_bt_dynamic <- function(fit, d, items, new_items, i, j, g,
                                              pos, cov, item_data, call) {
  # Each game's two strengths at its time, as items 1:P and P + 1:2P.
  # With groups, group g's item k is strength item (g - 1) m + k of the
  # layout's m items, and an item new to the fit (or to the layout)
  # has a chain of its own in each group, numbered past all of them.
  dyn <- fit$data$dynamic
  levels <- dyn$groups
  m <- length(dyn$items) %/% max(1L, length(levels))
  all <- union(dyn$items[seq_len(m)], items)
  u <- match(items[c(i, j)], all)
  if (!is.null(g)) {
    gg <- c(g, g)
    u <- ifelse(u <= m, (gg - 1L) * m + u,
                length(levels) * m + (gg - 1L) * (length(all) - m) + u - m)
  }
  P <- length(i)
  list(lam = dynamic_strength_draws(fit, d, u, c(pos, pos)), i = seq_len(P),
       j = P + seq_len(P))
}

predict_ranking <- function(fit, newdata, sets, input, input_given, group, d,
                            level, call, judge_data = NULL, time = NULL) {
  if (!input_given) input <- "orderings"
  if (!(is.character(input) && length(input) == 1L &&
        input %in% c("orderings", "ranks")))
    abort_arg("input", "be \"orderings\" or \"ranks\"", describe(input), call)
  dl <- !is.null(d$delta)
  data <- withCallingHandlers(
    pl_rankings(newdata, input, sets, fit$items, NULL, input_given, call,
                none = TRUE, ties = dl, tie_hint = paste(
                  "The fit has no ties: fit the rankings with",
                  "`tie_model = \"davidson-luce\"` to predict rankings with ties")),
    tolvane_error_argument = function(e) {
      # The parser names its own argument `rankings`: here it is `newdata`.
      msg <- gsub("`rankings`", "`newdata`", conditionMessage(e), fixed = TRUE)
      msg <- sub("items in `items`", "items of the fit", msg, fixed = TRUE)
      stop(errorCondition(msg, class = class(e), call = call))
    })
  ranking_probs(fit, data, d, level, call, group, judge_data, time)
}

# predict(type = "ranking") of the parsed rankings `data`.
ranking_probs <- function(fit, data, d, level, call, group, judge_data, time)
  UseMethod("ranking_probs")

#' @exportS3Method ranking_probs tolvane_pl_dynamic
#' @noRd
ranking_probs.tolvane_pl_dynamic <- function(fit, data, d, level, call, group,
                                             judge_data, time) {
  N <- length(data$length)
  # time_positions() checks the times against the fit's kind: the levels
  # of an ordered factor may come as text, as in a `time` column.
  if (length(time) != N)
    abort_arg("time", sprintf("have length %d (one entry per ranking of `newdata`)", N),
              sprintf("length %d", length(time)), call)
  pos <- time_positions(time, fit$data$dynamic, "time", call)
  levels <- fit$data$dynamic$groups
  if (is.null(levels))
    return(cbind(data.frame(ranking = seq_len(N), time = time),
                 draw_summary(pl_dynamic_predict(fit, data, pos, d), level)))
  # Each ranking in its group, or in every group in turn.
  at <- ranking_groups(group, N, levels, call)
  g <- at$g
  r <- at$r
  p <- if (is.null(group)) do.call(cbind, lapply(seq_along(levels), function(h)
         pl_dynamic_predict(fit, data, pos, d, rep(h, N))))
       else pl_dynamic_predict(fit, data, pos, d, g)
  cbind(data.frame(ranking = r, group = levels[g], time = time[r]),
        draw_summary(p, level))
}

#' @exportS3Method ranking_probs tolvane_pl_mixture
#' @noRd
ranking_probs.tolvane_pl_mixture <- function(fit, data, d, level, call, group,
                                             judge_data, time) {
  N <- length(data$length)
  ll <- pl_draws_loglik(data, d$lambda, d$delta)  # N x D x K
  w <- if (is.null(judge_data)) rep(d$omega, each = N) else
    exp(expert_log_probs(expert_rows(fit$data$experts, judge_data,
                                     list(what = "ranking of `newdata`", count = N),
                                     "judge_data", call), d$gamma))
  p <- t(apply(exp(ll) * w, c(1L, 2L), sum))
  cbind(data.frame(ranking = seq_len(N)), draw_summary(p, level))
}

#' @exportS3Method ranking_probs tolvane_pl_single
#' @noRd
ranking_probs.tolvane_pl_single <- function(fit, data, d, level, call, group,
                                            judge_data, time) {
  N <- length(data$length)
  ll <- pl_draws_loglik(data, d$lambda, d$delta)  # N x D x 1
  cbind(data.frame(ranking = seq_len(N)),
        draw_summary(t(matrix(exp(ll[, , 1L]), N)), level))
}

#' @exportS3Method ranking_probs tolvane_pl_grouped
#' @noRd
ranking_probs.tolvane_pl_grouped <- function(fit, data, d, level, call, group,
                                             judge_data, time) {
  N <- length(data$length)
  levels <- fit$levels
  outer <- fit$settings$nested$outer_levels
  lam <- d$lambda
  # With two levels of groups, an outer group's name stands for a new
  # judge of it.
  if (!is.null(outer) && !is.null(group)) {
    K <- length(levels)
    lam <- array(0, dim(lam) + c(0L, length(outer), 0L))
    lam[, seq_len(K), ] <- d$lambda
    new <- nested_new_judges(fit)
    for (c in seq_along(outer)) lam[, K + c, ] <- new[[c]]
    levels <- c(levels, outer)
  }
  ll <- pl_draws_loglik(data, lam, d$delta)  # N x D x K
  at <- ranking_groups(group, N, levels, call)
  g <- at$g
  r <- at$r
  D <- dim(ll)[2]
  p <- exp(ll[cbind(rep(r, each = D), rep(seq_len(D), length(r)),
                   rep(g, each = D))])
  cbind(data.frame(ranking = r, group = levels[g]),
        draw_summary(matrix(p, D, length(r)), level))
}

# predict(type = "first"): each item's chance of being ranked first.
predict_first <- function(fit, d, level) UseMethod("predict_first")

#' @exportS3Method predict_first tolvane_pl_dynamic
#' @noRd
predict_first.tolvane_pl_dynamic <- function(fit, d, level)
  pl_dynamic_first(fit, d, level)

# Draws x sets x items: the chance of each item first within its set.
first_probs <- function(fit, d) {
  lam <- d$lambda
  J <- dim(lam)[3]
  # Chosen first among the items present in the group.
  present <- t(matrix(fit_present(fit), J))  # K x J
  lam <- lam * rep(as.vector(present), each = dim(lam)[1])
  p <- if (!is.null(d$delta)) dl_first(lam, d$delta)  # alone, not tied
       else lam / as.vector(apply(lam, c(1L, 2L), sum))  # D x K x J
  # Absent items are never chosen, in a group with none present neither
  # (0 / 0 there); their rows are dropped below.
  p[rep(!as.vector(present), each = dim(lam)[1])] <- 0
  p
}

# One row per set and item, set by set within each item.
first_table <- function(fit, p, levels, level) {
  J <- dim(p)[3]
  cbind(data.frame(group = rep(levels, J), item = rep(fit$items, each = length(levels))),
        draw_summary(matrix(p, dim(p)[1]), level))
}

#' @exportS3Method predict_first tolvane_pl_single
#' @noRd
predict_first.tolvane_pl_single <- function(fit, d, level)
  cbind(data.frame(item = fit$items),
        draw_summary(matrix(first_probs(fit, d), dim(d$lambda)[1]), level))

#' @exportS3Method predict_first tolvane_pl_grouped
#' @noRd
predict_first.tolvane_pl_grouped <- function(fit, d, level) {
  out <- first_table(fit, first_probs(fit, d), fit$levels, level)
  # Items absent from a group are dropped there.
  present <- t(matrix(fit_present(fit), dim(d$lambda)[3]))  # groups x items
  out <- out[as.vector(present), , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' @exportS3Method predict_first tolvane_pl_mixture
#' @noRd
predict_first.tolvane_pl_mixture <- function(fit, d, level) {
  p <- first_probs(fit, d)
  J <- dim(p)[3]
  K <- dim(p)[2]
  mix <- apply(p * as.vector(d$omega), c(1L, 3L), sum)
  p <- array(c(aperm(p, c(1L, 3L, 2L)), mix), c(dim(p)[1], J, K + 1L))
  p <- aperm(p, c(1L, 3L, 2L))
  first_table(fit, p, c(fit$levels, "mixture"), level)
}

# Each new judge's cluster probabilities (rows of `judge_data`), or the
# weights of a mixture without judges' covariates.
predict_cluster <- function(fit, judge_data, d, level, call) {
  levels <- fit$levels
  if (is.null(d$gamma))
    return(cbind(data.frame(cluster = levels), draw_summary(d$omega, level)))
  X <- expert_rows(fit$data$experts, judge_data, list(what = "new judge"),
                   "judge_data", call)
  n <- nrow(X)
  p <- exp(expert_log_probs(X, d$gamma))  # n x D x K
  D <- dim(p)[2]
  est <- draw_summary(matrix(aperm(p, c(2L, 1L, 3L)), D), level)
  out <- cbind(data.frame(judge = rep(seq_len(n), length(levels)),
                          cluster = rep(levels, each = n)), est)
  out <- out[order(out$judge), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# predict()'s table of outcomes for no games: its columns, named by `cols`.
no_outcomes <- function(fit, cols, grouped) {
  out <- data.frame(character(), character(), home = character(),
                    outcome = character(), mean = numeric(), lower = numeric(),
                    upper = numeric())
  names(out)[1:2] <- cols
  if (!fit$data$has_home) out$home <- NULL
  if (grouped) out <- cbind(group = character(), out)
  out
}

# The message that items of `newdata` outside a fit without covariates
# take strengths drawn from the prior.
new_items_message <- function(new_items, call) {
  message(structure(class = c("tolvane_message_new_items", "message", "condition"),
                    list(message = sprintf(
                      "%s not in the fit: %s strengths are drawn from the prior.\n",
                      paste(vapply(new_items, describe, ""), collapse = ", "),
                      if (length(new_items) > 1L) "their" else "its"),
                      call = call)))
}

# Strengths of items outside a fit with covariates: under each draw of beta
# (and of shape, where learnt), a draw from their prior given it,
# Gamma(shape, shape exp(-x'beta)) in each of K groups apart; pooled, a
# parent nu ~ Gamma(shape, shape exp(x'beta)) shared by the groups and
# Gamma(kappa, kappa nu) in each. A list of K draws x items matrices, in
# the order of fit_draws().
new_strengths <- function(fit, cov, item_data, items, call, K = 1L) {
  rows <- covariate_rows(cov, item_data, items, "item_data", call)
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  beta <- m[, paste0("beta[", colnames(cov$X), "]"), drop = FALSE]
  mu <- beta %*% t(rows$X)
  if (!is.null(rows$offset)) mu <- mu + rep(rows$offset, each = nrow(mu))
  shape <- draws_shape(fit, m, ncol(mu))
  draw <- if (!isTRUE(fit$settings$pool)) {
    function() matrix(stats::rgamma(length(mu), shape, shape * exp(-mu)), nrow(mu))
  } else {
    nu <- floor_positive(stats::rgamma(length(mu), shape, shape * exp(mu)))
    kappa <- rep(m[, "kappa"], ncol(mu))
    function() matrix(stats::rgamma(length(mu), kappa, kappa * nu), nrow(mu))
  }
  lapply(seq_len(K), function(k) {
    lam <- draw()
    # Far outside the fitted items' covariates a strength can overflow, and
    # no probability can be computed from it.
    over <- which(colSums(!is.finite(lam)) > 0)
    if (length(over))
      abort_arg("item_data", "give new items covariates near the fitted items'",
                call = call, detail = sprintf(
                  "item %s has x'beta up to %s under the draws of beta, beyond the range of a strength",
                  describe(items[over[1]]), format(max(mu[, over[1]]), digits = 3)))
    floor_positive(lam)
  })
}

# The prior's shape for `n` items under each draw of the draws matrix `m`
# (draws x n, as a vector): the draw's own where it is learnt.
draws_shape <- function(fit, m, n) {
  if (is.null(fit$settings$shape_prior)) fit$settings$shape
  else rep(m[, "shape"], n)
}

# Strengths of `n` items outside a fit without covariates, from their
# prior under each draw: Gamma(shape, rate), as the fit's strengths are
# scaled (finish_draws()); pooled, a parent nu ~ Gamma(shape, 1) per item
# and draw, shared by the groups, and Gamma(kappa, kappa nu) / rate in each
# group under the draw's kappa. A list of K draws x n matrices, one per
# group.
prior_strengths <- function(fit, n, K) {
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  D <- nrow(m)
  s <- fit$settings
  if (!isTRUE(s$pool))
    return(lapply(seq_len(K), function(k)
      floor_positive(matrix(stats::rgamma(D * n, s$shape, s$rate), D))))
  kappa <- rep(m[, "kappa"], n)
  nu <- stats::rgamma(D * n, draws_shape(fit, m, n), 1)
  lapply(seq_len(K), function(k)
    floor_positive(matrix(stats::rgamma(D * n, kappa, kappa * nu) / s$rate, D)))
}

# The groups in which N rankings are predicted: each ranking's `group`, or
# (NULL) every group in turn; `g` the group of each row of the result and
# `r` its ranking.
ranking_groups <- function(group, N, levels, call) {
  if (is.null(group))
    return(list(g = rep(seq_along(levels), each = N), r = rep(seq_len(N), length(levels))))
  check_per_entry(group, N, "group", "ranking", call)
  g <- match(as.character(group), levels)
  if (anyNA(g))
    abort_arg("group", "name groups of the fit", call = call,
              detail = sprintf("%s is not one", describe(group[is.na(g)][1])))
  list(g = g, r = seq_len(N))
}
