# `data`: what the model was fitted to, for methods that recompute
# likelihoods (pl_gibbs() keeps its parsed rankings, see R/rankings.R).
new_fit <- function(draws, model, type, items, levels, names, settings, call,
                    n_data, data = NULL) {
  structure(list(draws = draws, model = model, type = type, items = items,
                 levels = levels, names = names, settings = settings,
                 call = call, n_data = n_data, data = data),
            class = "tolvane_fit")
}

#' Posterior draws of a fit
#'
#' Methods for the \pkg{posterior} generics, so that a fit from [bt_gibbs()]
#' or [pl_gibbs()] can be used wherever a draws object can. Only the draws
#' after warmup are returned.
#'
#' @param x A `tolvane_fit` object.
#' @param ... Passed on to the \pkg{posterior} method for draws arrays.
#' @return A `draws_array` (or the requested draws format) with variables
#'   `lambda[...]` and, for mixtures, `omega[...]`.
#' @name as_draws.tolvane_fit
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 200, warmup = 100, chains = 2)
#' draws <- posterior::as_draws_array(fit)
#' dim(draws)
#' posterior::variables(draws)
NULL

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws
#' @export
as_draws.tolvane_fit <- function(x, ...) posterior::as_draws_array(x$draws, ...)

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_array
#' @export
as_draws_array.tolvane_fit <- function(x, ...) posterior::as_draws_array(x$draws, ...)

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_df
#' @export
as_draws_df.tolvane_fit <- function(x, ...) posterior::as_draws_df(x$draws, ...)

#' @rdname as_draws.tolvane_fit
#' @importFrom posterior as_draws_matrix
#' @export
as_draws_matrix.tolvane_fit <- function(x, ...) posterior::as_draws_matrix(x$draws, ...)

#' Summaries of a fit
#'
#' `summary()` gives, for every variable, the posterior mean, standard
#' deviation, quantiles, R-hat and bulk and tail effective sample sizes,
#' computed by [posterior::summarise_draws()]. `print()` gives a short
#' overview: the model, the run, the worst R-hat and ESS, and the normalised
#' strengths. `coef()` gives the posterior mean strengths normalised to sum
#' to 1 within each group or cluster.
#'
#' R-hat near 1 (below 1.01) and effective sample sizes in the hundreds
#' (both bulk and tail) mean the chains agree and the summaries are precise.
#'
#' @param object,x A `tolvane_fit` object.
#' @param probs Numeric vector of probabilities in (0, 1): the quantiles to
#'   report.
#' @param digits Positive whole number: significant digits to print.
#' @param ... Unused.
#' @return `summary()`: a `draws_summary` data frame, one row per variable.
#'   `print()`: `x`, invisibly. `coef()`: a named vector (one set of
#'   strengths), or a matrix with one row per group or cluster and one
#'   column per item; for a mixture the weights are its `"omega"` attribute.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 300, warmup = 100, chains = 2)
#' summary(fit)
#' print(fit)
#' coef(fit)
#' @export
summary.tolvane_fit <- function(object, probs = c(0.05, 0.5, 0.95), ...) {
  probs <- check_probs(probs, "probs")
  posterior::summarise_draws(
    object$draws, "mean", "sd",
    function(x) posterior::quantile2(x, probs = probs),
    "rhat", "ess_bulk", "ess_tail")
}

#' @rdname summary.tolvane_fit
#' @export
print.tolvane_fit <- function(x, digits = 3, ...) {
  digits <- check_count(digits, "digits")
  s <- x$settings
  what <- switch(x$type,
    single = "", grouped = sprintf(", %d groups", length(x$levels)),
    mixture = sprintf(", mixture of %d clusters", length(x$levels)))
  model <- if (x$model == "bradley-terry") "Bradley-Terry" else "Plackett-Luce"
  data <- if (x$model == "bradley-terry") "comparisons" else "rankings"
  cat(sprintf("%s model%s: %d items, %d %s\n", model, what,
              length(x$items), x$n_data, data))
  cat(sprintf("%d chains x %d draws after %d warmup; prior Gamma(%s, %s)\n",
              s$chains, s$iter, s$warmup, format(s$shape), format(s$rate)))
  d <- x$draws
  rhat <- max(apply(d, 3L, posterior::rhat))
  bulk <- min(apply(d, 3L, posterior::ess_bulk))
  tail <- min(apply(d, 3L, posterior::ess_tail))
  cat(sprintf("Worst R-hat %s, lowest bulk ESS %.0f, lowest tail ESS %.0f\n",
              format(rhat, digits = 3), bulk, tail))
  cat("Normalised strengths (posterior means):\n")
  co <- stats::coef(x)
  omega <- attr(co, "omega")
  attr(co, "omega") <- NULL
  print(round(co, digits))
  if (!is.null(omega)) {
    cat("Cluster weights (posterior means):\n")
    print(round(omega, digits))
  }
  invisible(x)
}

#' @rdname summary.tolvane_fit
#' @export
coef.tolvane_fit <- function(object, ...) {
  pi <- normalised_draws(object)
  means <- apply(pi, c(2L, 3L), mean)
  out <- if (object$type == "single") {
    stats::setNames(means[1, ], object$names)
  } else {
    dimnames(means) <- list(object$levels, object$names)
    means
  }
  if (object$type == "mixture") {
    omega <- posterior::subset_draws(object$draws, variable = "omega")
    attr(out, "omega") <- stats::setNames(apply(omega, 3L, mean), object$levels)
  }
  out
}

# Draws of the strengths normalised within each group: D x K x J.
normalised_draws <- function(fit) {
  J <- length(fit$names)
  K <- max(1L, length(fit$levels))
  m <- posterior::as_draws_matrix(fit$draws)
  lam <- array(unclass(m)[, seq_len(K * J)], c(nrow(m), J, K))
  lam <- aperm(lam, c(1L, 3L, 2L))
  lam / as.vector(apply(lam, c(1L, 2L), sum))
}

#' Plot the strengths of a fit
#'
#' Draws, for every item, the posterior median of its normalised strength
#' (summing to 1 within a group or cluster) with a posterior interval, items
#' sorted by strength. Groups or clusters are drawn side by side in colour.
#' Base graphics, so it works on any device.
#'
#' @param x A `tolvane_fit` object.
#' @param level Number in (0, 1): probability of the intervals.
#' @param main Character string: the title.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 300, warmup = 100, chains = 2)
#' plot(fit)
#' @export
plot.tolvane_fit <- function(x, level = 0.9, main = NULL, ...) {
  if (length(level) != 1L) abort_arg("level", "be a single number", describe(level))
  level <- check_probs(level, "level")
  pi <- normalised_draws(x)
  K <- dim(pi)[2]
  J <- dim(pi)[3]
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  q <- apply(pi, c(2L, 3L), stats::quantile, probs = probs)  # 3 x K x J
  ord <- order(colMeans(matrix(q[2, , ], K)))
  offset <- if (K == 1L) 0 else seq(-0.25, 0.25, length.out = K)
  cols <- if (K == 1L) "black" else grDevices::hcl.colors(K, "Dark 3")
  if (is.null(main))
    main <- if (x$model == "bradley-terry") "Bradley-Terry strengths"
            else "Plackett-Luce strengths"
  old <- graphics::par(mar = c(4.5, max(4, max(nchar(x$names)) * 0.6 + 1), 3, 1))
  on.exit(graphics::par(old))
  graphics::plot(NA, xlim = range(q), ylim = c(0.5, J + 0.5), yaxt = "n",
                 xlab = sprintf("normalised strength (median, %g%% interval)",
                                100 * level),
                 ylab = "", main = main, ...)
  graphics::axis(2, at = seq_len(J), labels = x$names[ord], las = 1)
  for (k in seq_len(K)) {
    y <- seq_len(J) + offset[k]
    graphics::segments(q[1, k, ord], y, q[3, k, ord], y, col = cols[k], lwd = 2)
    graphics::points(q[2, k, ord], y, pch = 19, col = cols[k])
  }
  if (K > 1L) {
    title <- if (x$type == "mixture") "cluster" else "group"
    graphics::legend("bottomright", legend = x$levels, col = cols, pch = 19,
                     lwd = 2, title = title, bty = "n")
  }
  invisible(x)
}
