# Pointwise log-likelihood of a fit, and the loo package's methods on it.

#' Pointwise log-likelihood of a fit
#'
#' The log-likelihood of each observation under each posterior draw, in the
#' form the \pkg{loo} package takes: `loo::loo(fit)` and `loo::waic(fit)`
#' work on a fit directly (with \pkg{loo} installed), passing the relative
#' efficiencies of the draws computed from the chains
#' ([loo::relative_eff()]).
#'
#' The observations are:
#' * for [bt_gibbs()], the compared records: all games between two items
#'   played with the same side at home (or on neutral ground), with their
#'   counts of wins and drawn games. A column is the log-probability of all
#'   the games of its record, taken one by one (no multinomial
#'   coefficient), so leave-one-out leaves out a whole record. The columns
#'   follow `fit$data$i`, `fit$data$j` and `fit$data$home` (and
#'   `fit$data$group` with groups, each record under its group's strengths).
#'   With strengths that change over time a record is a pair's games in
#'   one period, under that period's strengths; `fit$data$i` and
#'   `fit$data$j` then index the strengths `fit$names` (`"<item>,<period>"`).
#'   With team games a record gathers the games between the same two
#'   lineups (the same players with the same contributions) with the same
#'   side at home; `fit$data$i` and `fit$data$j` then index the lineups
#'   (named in `fit$data$items`),
#'   whose players are `fit$data$members` (among `fit$items`) with
#'   contributions `fit$data$contributions`.
#' * for [pl_gibbs()], the rankings, one column per ranking in the order
#'   given. A ranking given by several judges (`weights`) is one column
#'   holding its log-likelihood times its weight, so that the column sums
#'   are the log-likelihood of the data and leave-one-out leaves out all the
#'   judges of a ranking at once; rankings of weight 0, and those that carry
#'   no information, have a column of zeros. With known groups a ranking
#'   takes the strengths of its group; in a mixture its likelihood is
#'   \eqn{\sum_k \omega_k L_k}, the cluster labels being integrated out,
#'   \eqn{\omega_k} being, with `cluster_covariates`, the ranking's own
#'   cluster probabilities given its judge's covariates. With `time`, each
#'   ranking is scored under the strengths of its period.
#'
#' Rankings that [pl_gibbs()] merged because they were identical still get
#' one column each, computed once per distinct ranking.
#'
#' `log_lik()`, `loo()` and `waic()` need the draws of every strength: on a
#' fit that kept only some (`keep`) they are refused; a fit made with `thin`
#' gives one row per kept draw.
#'
#' Comparing fits by \pkg{loo} needs the same observations in each: the
#' same data, and for Bradley-Terry the same records.
#'
#' @param fit,x A `tolvane_fit` object that kept the draws of every
#'   strength (`keep = NULL`): each observation's likelihood needs those of
#'   its items.
#' @param ndraws `NULL` (all draws) or a positive whole number: use this
#'   many draws, evenly spaced within each chain.
#' @param ... For `log_lik()`, unused. For `loo()` and `waic()`, passed on to
#'   [loo::loo()] and [loo::waic()].
#' @param r_eff `NULL` or a vector of positive numbers, one per observation:
#'   the relative efficiencies for [loo::loo()]. `NULL` computes them from
#'   the chains with [loo::relative_eff()].
#' @return `log_lik()`: a matrix with one row per draw (chain after chain)
#'   and one column per observation, with attribute `"chain"` giving the
#'   chain of each row. `loo()` and `waic()`: the \pkg{loo} objects.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 200, warmup = 100, chains = 2)
#' dim(log_lik(fit))
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(fit, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.tolvane_fit <- function(fit, ndraws = NULL, ...) {
  check_fit(fit, "fit")
  d <- fit_draws(fit, ndraws)
  out <- log_lik_kind(with_kind(fit), d)
  attr(out, "chain") <- d$chain
  out
}

# Draws x observations of a fit of each kind, from its draws `d`
# (fit_draws()).
log_lik_kind <- function(fit, d) UseMethod("log_lik_kind")

#' @export
log_lik_kind.tolvane_bt <- function(fit, d) bt_log_lik(fit$data, d)

#' @export
log_lik_kind.tolvane_pl <- function(fit, d) pl_log_lik(fit$data, fit$type, d)

#' @export
log_lik_kind.tolvane_pl_dynamic <- function(fit, d) pl_dynamic_log_lik(fit$data, d)

#' @rdname log_lik
#' @exportS3Method loo::loo
loo.tolvane_fit <- function(x, ..., r_eff = NULL) {
  ll <- log_lik(x)
  if (is.null(r_eff))
    r_eff <- loo::relative_eff(exp(ll), chain_id = attr(ll, "chain"))
  attr(ll, "chain") <- NULL
  loo::loo(ll, r_eff = r_eff, ...)
}

#' @rdname log_lik
#' @exportS3Method loo::waic
waic.tolvane_fit <- function(x, ...) {
  ll <- log_lik(x)
  attr(ll, "chain") <- NULL
  loo::waic(ll, ...)
}

# The draws of a fit by parameter, D draws (chain after chain), optionally
# thinned evenly within each chain: `lambda` a D x K x S array (K sets of S
# strengths; S is J for rankings), `omega` D x K, `gamma` D x K x P (judges'
# covariates, else NULL), `theta` and `home`
# vectors (1 when the model has none), `nu` a vector for Davidson's ties
# (else NULL), `chain` the chain of each draw. A fit that kept the draws of
# some strengths only is refused by name (`arg`, for `what`), or with
# `partial` gives NA for the others. A dynamic fit's strengths are one set
# (every item-period), with `phi` its persistence.
fit_draws <- function(fit, ndraws = NULL, arg = "fit", what = "`log_lik()`",
                      partial = FALSE, call = NULL) {
  if (!partial) need_all_draws(fit, arg, what, call)
  arr <- posterior::as_draws_array(fit$draws)
  iter <- dim(arr)[1]
  chains <- dim(arr)[2]
  keep <- seq_len(iter)
  if (!is.null(ndraws)) {
    ndraws <- check_count(ndraws, "ndraws")
    per <- min(iter, max(1L, ndraws %/% chains))
    keep <- unique(round(seq(1, iter, length.out = per)))
  }
  m <- posterior::as_draws_matrix(posterior::subset_draws(arr, iteration = keep))
  vars <- colnames(m)
  m <- unclass(m)
  D <- nrow(m)
  S <- length(fit$names)
  K <- if (identical(fit$type, "dynamic")) 1L else max(1L, length(fit$levels))
  # lambda columns are set-major: set c, strength s at (c - 1) * S + s.
  lam <- if (partial_fit(fit)) {
    full <- matrix(NA_real_, D, K * S)
    full[, fit$kept] <- m[, startsWith(vars, "lambda["), drop = FALSE]
    full
  } else m[, seq_len(K * S)]
  lambda <- aperm(array(lam, c(D, S, K)), c(1L, 3L, 2L))
  one <- function(v) if (v %in% vars) m[, v] else rep(1, D)
  list(lambda = lambda,
       omega = if (fit$type == "mixture")
         m[, paste0("omega[", fit$levels, "]"), drop = FALSE],
       theta = one("theta"), home = one("home"),
       nu = if ("nu" %in% vars) m[, "nu"],
       contest = if (any(startsWith(vars, "contest[")))
         m[, startsWith(vars, "contest["), drop = FALSE],
       phi = if ("phi" %in% vars) m[, "phi"],
       sigma = if ("sigma" %in% vars) m[, "sigma"],
       delta = if (any(startsWith(vars, "delta[")))
         m[, startsWith(vars, "delta["), drop = FALSE],
       gamma = if (fit$type == "mixture") gamma_draws(m, K),
       chain = rep(seq_len(chains), each = length(keep)))
}

# Draws x records: record_loglik() under every draw. With groups each
# record takes its group's strengths.
bt_log_lik <- function(data, d) {
  lam <- bt_item_draws(d, data$strength_index)
  if (!is.null(data$group)) {
    n <- length(data$items)
    data$i <- data$i + (data$group - 1L) * n
    data$j <- data$j + (data$group - 1L) * n
  }
  t(vapply(seq_len(nrow(lam)), function(s)
    record_loglik(data, lam[s, ], d$theta[s], d$home[s], d$nu[s], d$contest[s, ]),
    numeric(length(data$i))))
}

# The strength of every item in each draw of fit_draws(): draws x items,
# or with K groups draws x (K items), group after group.
bt_item_draws <- function(d, index) {
  D <- dim(d$lambda)[1L]
  K <- dim(d$lambda)[2L]
  if (K == 1L) return(matrix(d$lambda[, 1L, ], D)[, index, drop = FALSE])
  matrix(aperm(d$lambda, c(1L, 3L, 2L)), D)[, as.vector(outer(index, (seq_len(K) - 1L) *
                                                               dim(d$lambda)[3L], `+`)),
                                            drop = FALSE]
}

# Draws x rankings: each ranking under its group's strengths, or summed over
# the clusters of a mixture, in TolvaneCore (src/core/pl_draws.cpp): all the
# draws in one call, each distinct ranking scored once per draw and set.
# Davidson-Luce fits (delta) take pl_log_lik_sets().
pl_log_lik <- function(data, type, d) {
  if (!is.null(d$delta)) return(pl_log_lik_sets(data, type, d))
  rows <- seq_along(data$length)
  inner <- data
  while (!is.null(inner$merge)) {
    rows <- inner$merge$row[rows]
    inner <- inner$merge$data
  }
  lay <- pl_layout(inner, drop_unweighted = FALSE)
  at <- integer(length(inner$length))
  at[lay$row] <- seq_along(lay$row)
  n <- length(lay$row)
  rest_ends <- if (!lay$all) cumsum(tabulate(lay$rest_row, n))
  group <- omega <- X <- judge <- gamma <- NULL
  if (type == "grouped") group <- as.integer(data$group)
  if (type == "mixture") {
    if (!is.null(d$gamma) && !is.null(data$judge_X)) {
      # Judges share few distinct rows: their probabilities once per row.
      key <- if (is.null(data$judge_key)) rows else data$judge_key
      first <- which(!duplicated(key))
      X <- unname(data$judge_X[first, , drop = FALSE])
      storage.mode(X) <- "double"
      judge <- match(key, key[first])
      gamma <- as.double(d$gamma)
    } else omega <- matrix(as.double(d$omega), nrow(d$omega))
  }
  lambda <- d$lambda
  storage.mode(lambda) <- "double"
  .Call(`_TolvaneCore_pl_draws_loglik`$address, lambda, as.integer(lay$e),
        as.integer(unlist(lay$cols)),
        as.integer(if (lay$all) lay$last else lay$rest_item),
        if (!is.null(rest_ends)) as.integer(rest_ends), as.integer(at[rows]),
        as.double(data$weights), group, omega, X, judge, gamma)
}

# pl_log_lik() in R, over the N x D x K log-likelihoods of pl_draws_loglik().
pl_log_lik_sets <- function(data, type, d) {
  ll <- pl_draws_loglik(data, d$lambda, d$delta)  # N x D x K
  N <- dim(ll)[1]
  D <- dim(ll)[2]
  out <- switch(type,
    single = t(matrix(ll, N, D)),
    grouped = t(matrix(ll[cbind(rep(seq_len(N), D), rep(seq_len(D), each = N),
                                rep(data$group, D))], N, D)),
    mixture = {
      mix <- mixture_terms(ll, d$omega, judge_log_probs(data, d))
      t(mix$top + log(cluster_reduce(mix$p, `+`)))
    })
  out * rep(data$weights, each = D)
}

# The terms omega_k L_k of each ranking (N) under each draw (D) of a
# mixture, given its log-likelihoods `ll` (N x D x K): `p` holds them divided
# by the largest of each ranking and draw, whose log is `top` (N x D).
# `logw`: NULL, or each ranking's own log cluster probabilities (N x D x K),
# which then replace omega.
mixture_terms <- function(ll, omega, logw = NULL) {
  lp <- ll + if (is.null(logw)) rep(log(omega), each = dim(ll)[1]) else logw
  top <- cluster_reduce(lp, pmax)
  list(p = exp(lp - as.vector(top)), top = top)
}

# Reduces an N x D x K array over its clusters with `f` (pmax, `+`), a
# cluster at a time: apply() over the N x D cells took most of log_lik().
cluster_reduce <- function(x, f) {
  out <- x[, , 1L]
  for (k in seq_len(dim(x)[3L])[-1L]) out <- f(out, x[, , k])
  matrix(out, dim(x)[1L], dim(x)[2L])
}

# The log cluster probabilities of the rankings of a fit's data under the
# draws `d` (fit_draws()), N x D x K, or NULL without judges' covariates.
judge_log_probs <- function(data, d) {
  if (is.null(d$gamma) || is.null(data$judge_X)) return(NULL)
  expert_log_probs(data$judge_X, d$gamma)
}

# Log-likelihood of parsed rankings under draws of K sets of strengths
# (a D x K x J array), and of the Davidson-Luce delta when given: N x D x K,
# the layout built once for all draws. Rankings that pl_gibbs() merged are
# computed once per merged row.
pl_draws_loglik <- function(data, lambda, delta = NULL) {
  if (!is.null(data$merge))
    return(pl_draws_loglik(data$merge$data, lambda, delta)[data$merge$row, , ,
                                                            drop = FALSE])
  if (!is.null(delta)) return(dl_draws_loglik(data, lambda, delta))
  dims <- dim(lambda)
  out <- array(0, c(length(data$length), dims[1], dims[2]))
  if (!length(data$length)) return(out)
  lay <- pl_layout(data, drop_unweighted = FALSE)
  if (length(lay$row))
    out[lay$row, , ] <- draws_layout_loglik(lay, matrix(lambda, dims[1] * dims[2]))
  out
}
