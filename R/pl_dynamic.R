# pl_gibbs() with `time`: one strength per item and period, the chain over
# periods as the strengths' prior (R/prior_dynamic.R), the likelihood's
# step the static one. A ranking of period t ranks the strengths its items
# have in t: with sets of named or listed items the rankings are read as
# rankings of strengths (each strength an item of its own); with sets of
# all items every item is active in every period, and each period is a
# group of its own whose strengths are those of the period.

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
  if (!is.null(args$group))
    no("group", "be `NULL` with `time`",
       "groups of strengths that change over time are not available")
  if (!identical(args$clusters, 1) && !identical(args$clusters, 1L))
    no("clusters", "be 1 with `time`",
       "mixtures of strengths that change over time are not available")
  if (isTRUE(args$pool))
    no("pool", "be `FALSE` with `time`", "the chain over periods is the strengths' prior")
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

# The fit. `data`: the parsed rankings, `time` one per ranking.
pl_dynamic <- function(data, time, period, phi_prior, dynamics, sigma_prior, settings,
                       thin, call) {
  N <- length(data$length)
  time <- check_time(time, call, "time", "ranking")
  if (length(time) != N)
    abort_arg("time", sprintf("have length %d (one entry per ranking)", N),
              sprintf("length %d", length(time)), call)
  phi_prior <- check_beta_prior(phi_prior, "phi_prior", call)
  settings <- check_dynamics(dynamics, sigma_prior, settings, call)
  dyn <- pl_dynamic_layout(data, time, period, call)
  check_shape(settings$shape, dyn$n_strengths, call)
  variables <- c(paste0("lambda[", dyn$names, "]"), "phi",
                 if (!is.null(settings$sigma_prior)) "sigma")
  settings <- check_thin(thin, settings, length(variables), call)
  settings$phi_prior <- phi_prior
  settings$period <- period
  data$period <- dyn$of
  dyn$of <- NULL
  kept <- dyn[c("item", "period", "labels", "position", "items", "grid")]
  lik <- pl_dynamic_likelihood(data, kept)
  # Identical rankings of one period merge (R/duplicates.R).
  merged <- merge_rankings(lik$data)
  rows <- if (is.null(merged)) lik$data else merged$data
  layout <- pl_layout(rows)
  group <- if (is.null(rows$group)) rep(1L, length(layout$row)) else rows$group[layout$row]
  run <- at_unit_rate(settings)
  dyn$likelihood <- pl_dynamic_loglik(layout, group, lik$K)
  run$prior <- prior_dynamic(dyn, settings$shape, phi_prior, pl_dynamic_moves,
                             warmup = settings$warmup, dynamics = settings$dynamics,
                             sigma_prior = settings$sigma_prior)
  # Strengths in layout order: with sets of all items, item after item
  # over the K periods.
  present <- present_strengths(as.vector(t(ranked_present(lik$data, lik$K))),
                               settings$shares)
  out <- finish_draws(
    run_chains(pl_dynamic_sampler,
               list(layout = layout, group = group, K = lik$K, n = dyn$n_strengths),
               run),
    variables, present_sets(dyn$period, present), settings$rate, call = call)
  active <- sort(unique(dyn$item))
  new_fit(out, model = "plackett-luce", type = "dynamic",
          items = data$items[active], levels = dyn$labels,
          names = dyn$names, settings = settings, call = call,
          n_data = sum(data$weights), data = c(data, list(dynamic = kept)),
          components = keep_components(data_components(data), active),
          present = present)
}

# Periods of the rankings and the strengths: an item is active from the
# first to the last period in which it is in a ranking's set. Periods are
# the times of rankings whose set holds an item; the others (which carry
# no information) have period NA, in `of`.
pl_dynamic_layout <- function(data, time, period, call) {
  N <- length(data$length)
  J <- length(data$items)
  size <- switch(data$sets, all = rep(J, N), named = data$length,
                 listed = data$length + data$unnamed_length)
  has <- size > 0L
  if (!any(has))
    abort_arg("rankings", "hold a ranking whose set has an item, with `time`", call = call,
              detail = "over time an item has strengths from its first set to its last")
  per <- time_periods(time[has], period, call)
  of <- rep(NA_integer_, N)
  of[has] <- per$of
  if (data$sets == "all") {
    T <- length(per$labels)
    seen <- rep(seq_len(J), each = T)
    at <- rep(seq_len(T), J)
  } else {
    seen <- data$named
    at <- of[rep.int(seq_len(N), data$length)]
    if (data$sets == "listed") {
      seen <- c(seen, data$unnamed)
      at <- c(at, of[rep.int(seq_len(N), data$unnamed_length)])
    }
  }
  dyn <- chain_layout(seen, at, J, per, data$items)
  dyn$at <- NULL
  dyn$of <- of
  dyn
}

# The rankings as the likelihood reads them, given the parsed rankings
# with their periods (`data$period`) and the fit's layout `dyn`: list(data,
# K), the strengths (in the layout's order) being the items of `data` in K
# = 1 set, or with sets of all items (every item active in every period)
# the items of each of K = periods groups, strength (item - 1) K + period.
pl_dynamic_likelihood <- function(data, dyn) {
  out <- data[c("items", "named", "length", "sets", "weights", "unnamed",
                "unnamed_length")]
  out <- out[!vapply(out, is.null, NA)]
  if (data$sets == "all") {
    out$group <- data$period
    return(list(data = out, K = length(dyn$labels)))
  }
  N <- length(data$length)
  p <- data$period
  out$items <- paste0(dyn$items[dyn$item], ",", dyn$labels[dyn$period])
  out$named <- dynamic_index(dyn, data$named, p[rep.int(seq_len(N), data$length)])
  if (data$sets == "listed")
    out$unnamed <- dynamic_index(dyn, data$unnamed,
                                 p[rep.int(seq_len(N), data$unnamed_length)])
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
  list(
    init = function() as.vector(prior$init()),
    sweep = function(lambda) {
      z <- latent(matrix(lambda, K))
      as.vector(prior$draw(as.vector(z$wins), as.vector(z$exposure)))
    },
    record = function(lambda) c(lambda, prior$record())
  )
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
# strengths of the fit's items there (dynamic_strength_draws()). Draws x
# rankings of probabilities.
pl_dynamic_predict <- function(fit, data, pos, d) {
  dyn <- fit$data$dynamic
  N <- length(data$length)
  D <- dim(d$lambda)[1L]
  if (!N) return(matrix(0, D, 0))
  u <- match(fit$items, dyn$items)
  at <- sort(unique(pos))
  J <- length(u)
  s <- dynamic_strength_draws(fit, d, rep(u, length(at)), rep(at, each = J))
  lam <- aperm(array(s, c(D, J, length(at))), c(1L, 3L, 2L))
  ll <- pl_draws_loglik(data, lam)  # N x D x positions
  g <- match(pos, at)
  exp(t(matrix(ll[cbind(rep(seq_len(N), D), rep(seq_len(D), each = N),
                        rep(g, D))], N, D)))
}

# predict(type = "first") of a dynamic fit: each item's chance of being
# chosen first among the items present in each period, its share pi there.
pl_dynamic_first <- function(fit, d, level) {
  dyn <- fit$data$dynamic
  on <- fit_present(fit)
  lam <- matrix(d$lambda, dim(d$lambda)[1L])[, on, drop = FALSE]
  period <- dyn$period[on]
  totals <- vapply(seq_along(dyn$labels), function(p)
    rowSums(lam[, period == p, drop = FALSE]), numeric(nrow(lam)))
  p <- lam / matrix(totals, nrow(lam))[, period, drop = FALSE]
  cbind(data.frame(period = factor(dyn$labels[period], levels = dyn$labels),
                   item = dyn$items[dyn$item[on]]),
        draw_summary(p, level))
}
