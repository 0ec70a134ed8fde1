# Davidson-Luce ties in placings of teams (pl_gibbs(teams = TRUE,
# tie_model = "davidson-luce")): a place of a ranking holds one lineup, or
# a list of lineups tied there, and the model of R/pl_davidson_luce.R runs
# on the lineups' summed strengths. No augmentation is known for it: the
# moves on the log scale are the whole sampler, on the players'
# log-strengths through the lineups' log-sum-exp (R/teams_davidson.R).
# With one player a place the fit is pl_gibbs()'s on the players, draw for
# draw.

# Rankings of lineups with tied places: each place a lineup (a vector of
# players) or a list of lineups tied there, `team_weights` in the same
# shape. Returns read_team_rankings()'s result on the rankings with every
# lineup a place of its own, with `tied`: per ranking, whether each of its
# lineups is tied with the one before it.
read_tied_team_rankings <- function(rankings, team_weights, call) {
  if (!is.list(rankings) || is.data.frame(rankings))
    abort_arg("rankings", "be a list of rankings, each a list of lineups (best first), with `teams = TRUE`",
              describe(rankings), call)
  places <- lapply(rankings, function(x) if (is.list(x)) x else as.list(x))
  tied <- lapply(places, function(r) unlist(lapply(r, function(p)
    if (is.list(p)) seq_along(p) > 1L else FALSE), use.names = FALSE))
  flat <- function(x) unlist(lapply(x, function(p) if (is.list(p)) p else list(p)),
                             recursive = FALSE)
  empty <- which(vapply(places, function(r) any(vapply(r, function(p)
    is.list(p) && !length(p), NA)), NA))
  if (length(empty))
    abort_arg("rankings", "hold at least one lineup in each tied place", call = call,
              detail = sprintf("ranking %d has an empty list", empty[1]))
  w <- NULL
  if (!is.null(team_weights)) {
    if (!is.list(team_weights) || length(team_weights) != length(rankings))
      abort_arg("team_weights", sprintf("be a list of %d entries, one per ranking",
                                        length(rankings)), describe(team_weights), call)
    w <- lapply(team_weights, function(x) if (is.null(x)) NULL
                else flat(if (is.list(x)) x else as.list(x)))
  }
  out <- read_team_rankings(lapply(places, flat), w, call)
  out$tied <- tied
  out
}

# The moves' view of Davidson-Luce ties on lineups: dl_pairs()'s model with
# the players' log-strengths in place of the items', the lineups' by their
# log-sum-exp (K sets of `e`, team_entries()'s, U lineups a set). q = (x,
# log delta[2..D]), x set after set.
team_dl_pairs <- function(lay, data) {
  e <- data$entries
  to <- data$to_strength
  K <- lay$K
  U <- lay$J
  S <- K * data$P
  dim <- S + lay$D - 1L
  log_post <- function(q, prior, grad = FALSE) {
    x <- q[seq_len(S)]
    u <- q[S + seq_len(lay$D - 1L)]
    lu <- team_log_units(x, e, K * U)
    a <- prior$delta[1]
    b <- prior$delta[2]
    if (!grad)
      return(prior$strengths$log_density(x, dl_core(lay, lu$y, u, 1L)) +
               sum(a * u - b * exp(u)))
    # The lineups' log-likelihood, then its gradient in their log-strengths
    # (set after set) and in u; the players' through the lineups' shares.
    v <- dl_core(lay, lu$y, u, 2L)
    lp <- prior$strengths$log_density(x, v[1L]) + sum(a * u - b * exp(u))
    gx <- team_chain_rule(v[1L + seq_len(K * U)], lu$share, e, to)
    attr(lp, "grad") <- c(prior$strengths$gradient(x, gx),
                          v[1L + K * U + seq_len(lay$D - 1L)] + a - b * exp(u))
    lp
  }
  gradient <- function(q, prior) attr(log_post(q, prior, TRUE), "grad")
  model <- list(
    log_post = log_post, grad = gradient,
    log_post_batch = function(Q, prior)
      vapply(seq_len(ncol(Q)), function(b) as.vector(log_post(Q[, b], prior)),
             numeric(1)),
    # As dl_pairs()'s: central differences of the gradient, for the metric
    # and the mode's Newton steps only.
    hessian = function(q, prior, h = 1e-5) {
      H <- vapply(seq_len(dim), function(k) {
        d <- numeric(dim)
        d[k] <- h
        (gradient(q - d, prior) - gradient(q + d, prior)) / (2 * h)
      }, numeric(dim))
      (H + t(H)) / 2
    })
  list(S = S, dim = dim, has_home = FALSE, has_ties = TRUE, model = model)
}

# What the moves need, as dl_moves_setup() sets them up for items.
team_dl_moves_setup <- function(lay, data, settings) {
  pairs <- team_dl_pairs(lay, data)
  S <- pairs$S
  dim <- pairs$dim
  prior <- list(strengths = flat_prior(strength_prior(settings, lay$K, data$P)),
                delta = settings$delta_prior)
  hmc <- dim > 20L || !is.null(prior$strengths$update)
  imh <- !hmc
  mode <- team_settled_mode(pairs, prior, S, dim, hmc, imh)
  list(pairs = pairs, prior = prior, mode = mode, hmc = hmc, imh = imh,
       steps = if (dim > 300L) 8L else 4L, tries = 4L, metric = "diag",
       length = bt_hmc_length(sum(lay$w) >= 8 * S, davidson = TRUE),
       spread = bt_hmc_spread(sum(lay$w) >= 8 * S))
}

# pl_gibbs() on placings of teams with Davidson-Luce ties: without a tied
# place in the data, pl_teams()'s Plackett-Luce fit.
pl_teams_dl <- function(rankings, team_weights, weights, group, settings, item_data,
                        covariates, beta_prior_sd, keep, thin, call) {
  tr <- read_tied_team_rankings(rankings, team_weights, call)
  if (!any(unlist(tr$tied)))
    return(pl_teams(lapply(rankings, function(r) unlist(lapply(r, function(p)
      if (is.list(p)) p else list(p)), recursive = FALSE)),
      if (!is.null(team_weights)) lapply(team_weights, function(x) if (is.null(x)) NULL
        else unlist(lapply(x, function(p) if (is.list(p)) p else list(p)),
                    recursive = FALSE)),
      weights, group, settings, item_data, covariates, beta_prior_sd, keep, thin, call))
  U <- length(tr$members)
  # Each ranking's units as groups of tied units, best first.
  groups <- Map(function(r, t) unname(split(r, cumsum(!t))), tr$rankings, tr$tied)
  data <- pl_rankings(groups, "orderings", "named", as.character(seq_len(U)), weights,
                      TRUE, call, ties = TRUE)
  s <- team_placing_setup(data, tr, group, settings, item_data, covariates,
                          beta_prior_sd, call)
  data <- s$data
  levels <- s$levels
  K <- s$K
  players <- tr$players
  P <- length(players)
  cov <- s$cov
  settings <- s$settings
  max_tie <- dl_max_tie(data)
  data$max_tie <- max_tie
  lambda_names <- s$lambda_names
  variables <- c(lambda_names, paste0("delta[", seq_len(max_tie)[-1L], "]"),
                 if (!is.null(cov)) paste0("beta[", colnames(cov$X), "]"),
                 if (settings$pool) "kappa", if (!is.null(settings$shape_prior)) "shape")
  kept <- resolve_keep(keep, players, lambda_names, call = call)
  settings <- check_thin(thin, settings, length(variables), call)
  data$merge <- merge_rankings(data)
  rows <- if (is.null(data$merge)) data else data$merge$data
  team <- c(list(P = P), team_entries(tr$members, tr$contributions, P, K))
  run <- pooled_settings(covariate_settings(at_unit_rate(settings), cov), cov)
  chain_data <- list(K = K, moves = team_dl_moves_setup(dl_layout(rows, max_tie, K), team,
                                                        run))
  present <- if (!is.null(levels))
    team_placing_present(data, team$entries, K, P, settings$shares)
  out <- finish_draws(run_chains(pl_dl_sampler, chain_data, run), variables,
                      present_sets(K, present), settings$rate, kept, call = call)
  fit <- new_fit(out, model = "plackett-luce",
                 type = if (is.null(levels)) "single" else "grouped",
                 items = players, levels = levels, names = players, settings = settings,
                 call = call, n_data = sum(data$weights), data = data,
                 components = pl_team_components(data, levels), present = present)
  class(fit) <- c("tolvane_pl_teams_dl", "tolvane_pl_teams", class(fit))
  fit
}

#' @exportS3Method predict_kind tolvane_pl_teams_dl
#' @noRd
predict_kind.tolvane_pl_teams_dl <- function(fit, type, newdata, d, level, call, group,
                                             item_data, team_weights, ...) {
  if (type != "ranking")
    abort_arg("type", "be \"ranking\" for a fit of placings of teams", describe(type),
              call, detail = "a first choice among all the players is no team's")
  tr <- withCallingHandlers(read_tied_team_rankings(newdata, team_weights, call),
    tolvane_error_argument = function(e) {
      msg <- gsub("`rankings`", "`newdata`", conditionMessage(e), fixed = TRUE)
      stop(errorCondition(msg, class = class(e), call = call))
    })
  n <- length(fit$items)
  at <- match(tr$players, fit$items)
  if (anyNA(at))
    abort_arg("newdata", "name the fit's players", call = call,
              detail = sprintf("%s is not one", describe(tr$players[is.na(at)][1])))
  if (anyNA(d$lambda))
    abort_arg("object", "keep the draws of every player's strength", call = call,
              detail = "refit without `keep`")
  members <- lapply(tr$members, function(m) at[m])
  M <- team_matrix(members, tr$contributions, n)
  U <- length(members)
  groups <- Map(function(r, t) unname(split(r, cumsum(!t))), tr$rankings, tr$tied)
  data <- pl_rankings(groups, "orderings", "named", as.character(seq_len(U)), NULL,
                      TRUE, call, ties = TRUE)
  N <- length(data$length)
  levels <- fit_groups(fit)
  D <- dim(d$lambda)[1L]
  delta <- d$delta
  # Every ranking's probability under each draw of group h's strengths.
  probs <- function(h) {
    lam <- matrix(d$lambda[, h, ], D) %*% team_t(M)
    ll <- dl_draws_loglik(data, array(as.matrix(lam), c(D, 1L, U)), delta)
    t(matrix(exp(ll), N, D))
  }
  if (is.null(levels))
    return(cbind(data.frame(ranking = seq_len(N)), draw_summary(probs(1L), level)))
  at <- ranking_groups(group, N, levels, call)
  by_group <- lapply(seq_along(levels), probs)
  p <- vapply(seq_along(at$r), function(k) by_group[[at$g[k]]][, at$r[k]], numeric(D))
  cbind(data.frame(ranking = at$r, group = levels[at$g]),
        draw_summary(matrix(p, D), level))
}
