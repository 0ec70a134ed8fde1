# pl_gibbs() with `time`: one strength per item and period, the chain over
# periods as the strengths' prior (R/prior_dynamic.R), the likelihood's
# step the static one. A ranking of period t ranks the strengths its items
# have in t: with sets of named or listed items the rankings are read as
# rankings of strengths (each strength an item of its own); with sets of
# all items every item is active in every period, and each period is a
# group of its own whose strengths are those of the period. With `group`,
# each group's items are items of their own (as in bt_gibbs(), see
# dynamic_layout()), and the rankings are read as rankings of strengths
# whatever their sets.

# The prior's moves for rankings: those of pairs, the Hamiltonian move
# against the rankings' own likelihood (pl_dynamic_loglik()). On
# bench/pl_dynamic.R's rankings (20 items, 8 periods, phi = 20) it lifts
# the least effective draws per draw of the trajectories from 0.23 (each
# item's trajectory by an independence step given the waits' wins and
# exposures, the "trajectory" move) to 0.79, the median from 0.41 to 1.0;
# the two moves together did no better than this one alone. phi mixes far
# better under the log-normal chain, whose non-centred move it gets: 0.34
# effective draws per draw at phi = 20 against the gamma chain's 0.06.
pl_dynamic_moves <- c("collapsed", "rescale_periods", "rescale_all", "phi_scale", "phi",
                      "phi_noncentred")

# The refusals of pl_gibbs(time =): what has no exact sampler with the
# chain over periods.
check_pl_dynamic <- function(args, call) {
  no <- function(arg, must, detail) abort_arg(arg, must, call = call, detail = detail)
  if (!identical(args$clusters, 1) && !identical(args$clusters, 1L))
    no("clusters", "be 1 with `time`",
       "mixtures of strengths that change over time are not available")
  if (isTRUE(args$pool))
    no("pool", "be `FALSE` with `time`",
       if (is.null(args$group)) "the chain over periods is the strengths' prior"
       else paste("over time each group's item has a chain of its own, and no prior",
                  "links the groups' chains"))
  if (!is.null(args$covariates) || !is.null(args$item_data))
    no(if (!is.null(args$covariates)) "covariates" else "item_data", "be `NULL` with `time`",
       "the chain over periods is the strengths' prior")
  if (!is.null(args$cluster_covariates) || !is.null(args$judge_data))
    no(if (!is.null(args$cluster_covariates)) "cluster_covariates" else "judge_data",
       "be `NULL` with `time`",
       "mixtures of strengths that change over time are not available")
  if (!is.null(args$tie_model))
    no("tie_model", "be `NULL` with `time`",
       "Davidson-Luce ties have no augmentation for the chain to join")
  if (!is.null(args$keep))
    no("keep", "be `NULL` with `time`", "summaries per period need every strength")
}

# The fit. `data`: the parsed rankings, `time` one per ranking, `group`
# NULL or one per ranking.
pl_dynamic <- function(data, time, period, phi_prior, dynamics, sigma_prior, settings,
                       thin, call, group = NULL) {
  N <- length(data$length)
  time <- check_time(time, call, "time", "ranking")
  if (length(time) != N)
    abort_arg("time", sprintf("have length %d (one entry per ranking)", N),
              sprintf("length %d", length(time)), call)
  levels <- NULL
  if (!is.null(group)) {
    g <- pl_groups(group, N, call)
    data$group <- g$index
    levels <- g$levels
  }
  settings <- check_dynamics(dynamics, sigma_prior, phi_prior, settings, call)
  # Kept where it was among the settings.
  phi_prior <- settings$phi_prior
  settings$phi_prior <- NULL
  dyn <- pl_dynamic_layout(data, time, period, call, levels)
  check_shape(settings$shape, dyn$n_strengths, call)
  variables <- c(paste0("lambda[", dyn$names, "]"), chain_variables(settings))
  settings <- check_thin(thin, settings, length(variables), call)
  settings$phi_prior <- phi_prior
  settings$period <- period
  data$period <- dyn$of
  dyn$of <- NULL
  kept <- dyn[intersect(c("item", "period", "labels", "position", "items", "grid", "group",
                          "groups", "cell"), names(dyn))]
  lik <- pl_dynamic_likelihood(data, kept)
  # Identical rankings of one period merge (R/duplicates.R).
  merged <- merge_rankings(lik$data)
  rows <- if (is.null(merged)) lik$data else merged$data
  layout <- pl_layout(rows)
  group <- if (is.null(rows$group)) rep(1L, length(layout$row)) else rows$group[layout$row]
  run <- at_unit_rate(settings)
  dyn$likelihood <- pl_dynamic_loglik(layout, group, lik$K)
  # The prior rescales each period's strengths: with groups, each group's.
  cells <- dynamic_cells(dyn)
  dyn$period <- cells
  run$prior <- prior_dynamic(dyn, settings$shape, phi_prior, pl_dynamic_moves,
                             warmup = settings$warmup, dynamics = settings$dynamics,
                             sigma_prior = settings$sigma_prior)
  # Strengths in layout order: with sets of all items, item after item
  # over the K periods.
  present <- present_strengths(as.vector(t(ranked_present(lik$data, lik$K))), cells,
                               settings$shares)
  out <- finish_draws(
    run_chains(pl_dynamic_sampler,
               list(layout = layout, group = group, K = lik$K, n = dyn$n_strengths),
               run),
    variables, present_sets(cells, present), settings$rate, call = call)
  J <- length(data$items)
  active <- sort(unique((dyn$item - 1L) %% J + 1L))
  components <- if (is.null(levels)) keep_components(data_components(data), active)
    else {
      # Each group's components among the items with strengths in it.
      seen <- matrix(seq_len(J * length(levels)) %in% dyn$item, J)
      present_components(data_components(data, levels = levels)[active, , drop = FALSE],
                         seen[active, , drop = FALSE])
    }
  new_fit(out, model = "plackett-luce", type = "dynamic",
          items = data$items[active], levels = dyn$labels,
          names = dyn$names, settings = settings, call = call,
          n_data = sum(data$weights), data = c(data, list(dynamic = kept)),
          components = components, present = present)
}

# Each of `ids` (items of the rankings, entry k of ranking `r[k]`) as an
# item of the layout: with groups, its ranking's group's.
pl_dynamic_ids <- function(data, ids, r) {
  if (is.null(data$group)) ids else ids + (data$group[r] - 1L) * length(data$items)
}

# Periods of the rankings and the strengths: an item is active from the
# first to the last period in which it is in a ranking's set. Periods are
# the times of rankings whose set holds an item; the others (which carry
# no information) have period NA, in `of`. With `levels` (the groups,
# each ranking's in `data$group`), each group's items are items of their
# own, group after group, active in the group's periods (group_cells()).
pl_dynamic_layout <- function(data, time, period, call, levels = NULL) {
  N <- length(data$length)
  J <- length(data$items)
  K <- max(1L, length(levels))
  size <- switch(data$sets, all = rep(J, N), named = data$length,
                 listed = data$length + data$unnamed_length)
  has <- size > 0L
  if (!any(has))
    abort_arg("rankings", "hold a ranking whose set has an item, with `time`", call = call,
              detail = "over time an item has strengths from its first set to its last")
  per <- time_periods(time[has], period, call)
  of <- rep(NA_integer_, N)
  of[has] <- per$of
  if (data$sets == "all" && is.null(levels)) {
    T <- length(per$labels)
    seen <- rep(seq_len(J), each = T)
    at <- rep(seq_len(T), J)
  } else if (data$sets == "all") {
    # Each group's items in the periods of its rankings.
    cell <- unique(cbind(data$group, of)[has, , drop = FALSE])
    seen <- rep(seq_len(J), nrow(cell)) + rep((cell[, 1L] - 1L) * J, each = J)
    at <- rep(cell[, 2L], each = J)
  } else {
    r <- rep.int(seq_len(N), data$length)
    seen <- pl_dynamic_ids(data, data$named, r)
    at <- of[r]
    if (data$sets == "listed") {
      r <- rep.int(seq_len(N), data$unnamed_length)
      seen <- c(seen, pl_dynamic_ids(data, data$unnamed, r))
      at <- c(at, of[r])
    }
  }
  dyn <- chain_layout(seen, at, J * K, per, rep(data$items, K))
  dyn$at <- NULL
  dyn$of <- of
  group_cells(dyn, J, levels)
}

# The rankings as the likelihood reads them, given the parsed rankings
# with their periods (`data$period`) and the fit's layout `dyn`: list(data,
# K), the strengths (in the layout's order) being the items of `data` in K
# = 1 set, or with sets of all items (every item active in every period)
# the items of each of K = periods groups, strength (item - 1) K + period.
# With groups, the strengths are the items of one set, and rankings of all
# items list their group's items of their period as their sets.
pl_dynamic_likelihood <- function(data, dyn) {
  out <- data[c("items", "named", "length", "sets", "weights", "unnamed",
                "unnamed_length")]
  out <- out[!vapply(out, is.null, NA)]
  grouped <- !is.null(dyn$groups)
  if (data$sets == "all" && !grouped) {
    out$group <- data$period
    return(list(data = out, K = length(dyn$labels)))
  }
  N <- length(data$length)
  J <- length(data$items)
  p <- data$period
  out$items <- paste0(if (grouped) paste0(dyn$groups[dyn$group], ","),
                      dyn$items[dyn$item], ",", dyn$labels[dyn$period])
  r <- rep.int(seq_len(N), data$length)
  out$named <- dynamic_index(dyn, pl_dynamic_ids(data, data$named, r), p[r])
  if (data$sets == "all") {
    # Each ranking's set: the items it does not name, in id order.
    rest <- matrix(TRUE, J, N)
    rest[cbind(data$named, r)] <- FALSE
    at <- which(rest, arr.ind = TRUE)
    out$sets <- "listed"
    out$unnamed_length <- as.integer(colSums(rest))
    data$unnamed <- at[, 1L]
  }
  if (out$sets == "listed") {
    r <- rep.int(seq_len(N), out$unnamed_length)
    out$unnamed <- dynamic_index(dyn, pl_dynamic_ids(data, data$unnamed, r), p[r])
  }
  list(data = out, K = 1L)
}

# The rankings' log-likelihood of the log-strengths X (as.vector() of the
# K x J strengths the sampler keeps), its gradient (choices less each
# strength times its expected exposure) and the information's diagonal
# bound strength x expected exposure (a metric only), for the Hamiltonian
# move. Weighted rows count their weight. `c` and `eta` (ties, home) have
# no part in rankings.
pl_dynamic_loglik <- function(layout, group, K) {
  data <- list(layout = layout, group = group, K = K)
  loglik <- pl_grouped_loglik(data)
  expected <- pl_grouped_step(data, mean = TRUE)
  list(
    loglik = function(X, c, eta) loglik(matrix(exp(X), K)),
    grad = function(X, c, eta) {
      z <- expected(matrix(exp(X), K))
      as.vector(z$wins) - exp(X) * as.vector(z$exposure)
    },
    info = function(X, c, eta) exp(X) * as.vector(expected(matrix(exp(X), K))$exposure)
  )
}

# Draws x strengths (the layout's order) as the D x K x J array of
# strengths the likelihood of pl_dynamic_likelihood() reads.
pl_dynamic_lambda <- function(lam, K) {
  D <- nrow(lam)
  array(lam, c(D, K, ncol(lam) %/% K))
}

# A sweep: the waits of the rankings given the strengths (pl_grouped_step(),
# the strengths as K x J), then the chain's prior given their wins and
# exposures. The state is the vector of strengths.
pl_dynamic_sampler <- function(data, settings) {
  K <- data$K
  prior <- strength_prior(settings, 1L, data$n)
  latent <- pl_grouped_step(data)
  drive(function() list(lambda = as.vector(prior$init())),
        list(augment_step(function(state) {
          z <- latent(matrix(state$lambda, K))
          list(wins = as.vector(z$wins), exposure = as.vector(z$exposure))
        }, prior, flat = TRUE, given = FALSE)),
        function(state) c(state$lambda, prior$record()), settings$warmup)
}

# Draws x rankings of a dynamic fit: each ranking under the strengths of
# its period, weighted as pl_log_lik() weighs.
pl_dynamic_log_lik <- function(data, d) {
  lik <- pl_dynamic_likelihood(data, data$dynamic)
  lam <- pl_dynamic_lambda(matrix(d$lambda, dim(d$lambda)[1L]), lik$K)
  pl_log_lik(lik$data, if (lik$K > 1L) "grouped" else "single", list(lambda = lam))
}

# predict(type = "ranking") of a dynamic fit: each ranking of `data`
# (parsed over the fit's items) at grid position `pos`, under the
# strengths of the fit's items there (dynamic_strength_draws()), with
# groups those of group `g` (one per ranking), an item without a chain in
# its group getting the chain's prior there. Draws x rankings of
# probabilities.
pl_dynamic_predict <- function(fit, data, pos, d, g = NULL) {
  dyn <- fit$data$dynamic
  N <- length(data$length)
  D <- dim(d$lambda)[1L]
  if (!N) return(matrix(0, D, 0))
  J <- length(fit$items)
  if (is.null(g)) {
    u <- match(fit$items, dyn$items)
    at <- sort(unique(pos))
    s <- dynamic_strength_draws(fit, d, rep(u, length(at)), rep(at, each = J))
    of <- match(pos, at)
  } else {
    # Group h's item k is layout item (h - 1) m + k of its m items a group.
    m <- length(dyn$items) %/% length(dyn$groups)
    u <- match(fit$items, dyn$items[seq_len(m)])
    key <- unique(cbind(g, pos))
    key <- key[order(key[, 1L], key[, 2L]), , drop = FALSE]
    s <- dynamic_strength_draws(fit, d, rep(u, nrow(key)) + rep((key[, 1L] - 1L) * m, each = J),
                                rep(key[, 2L], each = J))
    of <- match(paste(g, pos), paste(key[, 1L], key[, 2L]))
    at <- key[, 2L]
  }
  lam <- aperm(array(s, c(D, J, length(at))), c(1L, 3L, 2L))
  ll <- pl_draws_loglik(data, lam)  # N x D x positions
  exp(t(matrix(ll[cbind(rep(seq_len(N), D), rep(seq_len(D), each = N),
                        rep(of, D))], N, D)))
}

# predict(type = "first") of a dynamic fit: each item's chance of being
# chosen first among the items present in each period (with groups, in
# each group and period), its share pi there.
pl_dynamic_first <- function(fit, d, level) {
  dyn <- fit$data$dynamic
  on <- fit_present(fit)
  lam <- matrix(d$lambda, dim(d$lambda)[1L])[, on, drop = FALSE]
  period <- dyn$period[on]
  cell <- dynamic_cells(dyn)[on]
  totals <- vapply(seq_len(max(dynamic_cells(dyn))), function(p)
    rowSums(lam[, cell == p, drop = FALSE]), numeric(nrow(lam)))
  p <- lam / matrix(totals, nrow(lam))[, cell, drop = FALSE]
  out <- data.frame(period = factor(dyn$labels[period], levels = dyn$labels),
                    item = dyn$items[dyn$item[on]])
  if (!is.null(dyn$group))
    out <- cbind(group = factor(dyn$groups[dyn$group[on]], levels = dyn$groups), out)
  cbind(out, draw_summary(p, level))
}
