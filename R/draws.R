#' Posterior draws of a fit
#'
#' A fit from [bt_gibbs()] or [pl_gibbs()] works with the \pkg{posterior}
#' and \pkg{bayesplot} packages. Only the draws after warmup are returned.
#'
#' Two views of the draws are offered:
#'
#' * `as_draws()` and its variants give the **raw draws** exactly as
#'   sampled: strengths `lambda[...]`, whose overall scale is set by the
#'   prior, and the model's other parameters (such as the mixture weights
#'   `omega[...]`).
#' * `as.array()` and `as.matrix()` give the **identified draws** that
#'   [print()][print.tolvane_fit()], [summary()][summary.tolvane_fit()] and
#'   [coef()][coef.tolvane_fit()] report: each strength is replaced by its
#'   normalised strength `pi[...]`, the strength divided by the total of its
#'   group, cluster or period (of the items present there: see `shares` in
#'   [bt_gibbs()]), which does not depend on the prior's scale; the
#'   other parameters are kept as they are. `as.array()` is what
#'   \pkg{bayesplot}'s `mcmc_*()` functions call, so `mcmc_trace(fit)` plots
#'   the identified draws. `posterior::variables()`, `ndraws()` and
#'   `nchains()` describe these identified draws.
#'
#' A fit made with `thin` holds the thinned draws only; one made with `keep`
#' holds the draws of the strengths it kept and of the model's other
#' parameters: both views then give those draws (the normalised strengths
#' of the kept strengths still divide by the total of all the strengths of
#' their set, stored with the fit). The summaries of every variable stay
#' available through [summary()][summary.tolvane_fit()].
#'
#' @param x A `tolvane_fit` object.
#' @param ... Passed on to the \pkg{posterior} method for draws arrays by the
#'   `as_draws*()` methods; unused by the others.
#' @return `as_draws*()`: a `draws_array` (or the requested draws format)
#'   of the raw draws. `as.array()`: an iterations x chains x variables
#'   array of the identified draws; `as.matrix()`: the same with the
#'   chains stacked, one row per draw. `variables()`: a character vector;
#'   `ndraws()`, `nchains()`: whole numbers.
#' @name as_draws.tolvane_fit
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis)
#' posterior::variables(posterior::as_draws(fit))  # raw: lambda[...]
#' posterior::variables(fit)                       # identified: pi[...]
#' posterior::ndraws(fit)
#' dim(as.array(fit))
#' head(as.matrix(fit), 3)
#' if (requireNamespace("bayesplot", quietly = TRUE))
#'   bayesplot::mcmc_trace(fit, pars = c("pi[Graf]", "pi[Seles]"))
NULL

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws
#' @export
as_draws.tolvane_fit <- function(x, ...) {
  posterior::as_draws_array(check_fit(x, "x")$draws, ...)
}

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_array
#' @export
as_draws_array.tolvane_fit <- function(x, ...) {
  posterior::as_draws_array(check_fit(x, "x")$draws, ...)
}

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_df
#' @export
as_draws_df.tolvane_fit <- function(x, ...) {
  posterior::as_draws_df(check_fit(x, "x")$draws, ...)
}

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_matrix
#' @export
as_draws_matrix.tolvane_fit <- function(x, ...) {
  posterior::as_draws_matrix(check_fit(x, "x")$draws, ...)
}

#' @rdname as_draws.tolvane_fit
#' @export
as.array.tolvane_fit <- function(x, ...) {
  check_fit(x, "x")
  if (partial_fit(x))
    return(unclass(kept_identified_draws(x)))
  unclass(identified_draws(x$draws, fit_sets(x)))
}

#' @rdname as_draws.tolvane_fit
#' @export
as.matrix.tolvane_fit <- function(x, ...) {
  arr <- as.array.tolvane_fit(x)
  d <- dim(arr)
  matrix(arr, d[1] * d[2], d[3], dimnames = list(NULL, dimnames(arr)[[3]]))
}

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior variables
#' @method variables tolvane_fit
#' @export
variables.tolvane_fit <- function(x, ...) {
  check_fit(x, "x")
  identified_names(posterior::variables(x$draws))
}

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior ndraws
#' @method ndraws tolvane_fit
#' @export
ndraws.tolvane_fit <- function(x) posterior::ndraws(check_fit(x, "x")$draws)

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior nchains
#' @method nchains tolvane_fit
#' @export
nchains.tolvane_fit <- function(x) posterior::nchains(check_fit(x, "x")$draws)

# Number of sets of strengths that are each normalised: groups, clusters
# or one.
n_sets <- function(fit) max(1L, length(fit$levels))

# The sets within which strengths are normalised: their number, for sets
# of equal size laid out set-major, or the set of each strength: a dynamic
# fit's periods differ in size, and a strength whose item is absent from
# its group or period (no data there) is in no set (NA), so that shares
# are among the items present.
fit_sets <- function(fit) {
  present_sets(if (identical(fit$type, "dynamic")) dynamic_cells(fit$data$dynamic)
               else n_sets(fit), fit$present)
}

# The set of each of `n` strengths from either form of fit_sets().
strength_set <- function(K, n) {
  if (length(K) > 1L || anyNA(K)) return(as.integer(K))
  (seq_len(n) - 1L) %/% (n %/% K) + 1L
}

# Whether each strength (set-major) counts among its set's shares.
fit_present <- function(fit) {
  if (!is.null(fit$present)) return(fit$present)
  n <- if (identical(fit$type, "dynamic")) length(fit$names)
       else n_sets(fit) * length(fit$names)
  rep(TRUE, n)
}

# The sets for finish_draws() of strengths in `sets` (either form of
# fit_sets()) of which `present` (NULL: all) are present.
present_sets <- function(sets, present) {
  if (is.null(present)) return(sets)
  sets <- strength_set(sets, length(present))
  sets[!present] <- NA_integer_
  sets
}

# The quantities the data identify, as a draws_array. The strengths
# (variables lambda[...], `K` sets of equal size in set-major order, as the
# samplers record them) become their shares within their set, pi[...];
# every other variable is kept as it is, in its place.
identified_draws <- function(draws, K) {
  arr <- unclass(posterior::as_draws_array(draws))
  vars <- dimnames(arr)[[3]]
  lam <- which(startsWith(vars, "lambda["))
  set <- strength_set(K, length(lam))
  for (k in seq_len(max(0L, set, na.rm = TRUE))) {
    idx <- lam[which(set == k)]
    total <- rowSums(arr[, , idx, drop = FALSE], dims = 2L)
    arr[, , idx] <- arr[, , idx, drop = FALSE] / as.vector(total)
  }
  arr[, , lam[is.na(set)]] <- NA_real_
  dimnames(arr)[[3]] <- identified_names(vars)
  posterior::as_draws_array(arr)
}

identified_names <- function(vars) sub("^lambda\\[", "pi[", vars)

# The same for a fit that kept the draws of some strengths only: their
# shares come from the totals of their sets, stored at sampling.
kept_identified_draws <- function(fit) {
  arr <- unclass(posterior::as_draws_array(fit$draws))
  vars <- as.character(dimnames(arr)[[3]])
  lam <- which(startsWith(vars, "lambda["))
  set <- fit_sets(fit)
  set <- if (length(set) > 1L || anyNA(set)) set[fit$kept]
         else (fit$kept - 1L) %/% length(fit$names) + 1L
  for (i in seq_along(lam))
    arr[, , lam[i]] <- if (is.na(set[i])) NA_real_
                       else arr[, , lam[i]] / fit$totals[, , set[i]]
  dimnames(arr)[[3]] <- identified_names(vars)
  posterior::as_draws_array(arr)
}

# Draws of the normalised strengths: draws x sets x strengths.
normalised_draws <- function(fit) {
  need_all_draws(fit, "x", "this")
  K <- n_sets(fit)
  J <- length(fit$names)
  m <- as.matrix.tolvane_fit(fit)
  pi <- m[, startsWith(colnames(m), "pi["), drop = FALSE]
  aperm(array(pi, c(nrow(m), J, K)), c(1L, 3L, 2L))
}
