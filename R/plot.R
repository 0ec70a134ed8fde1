#' Plot the strengths of a fit
#'
#' Draws, for every item, the posterior median of its normalised strength
#' (summing to 1 within a group or cluster) with a posterior interval, the
#' strongest item at the top. Each group or cluster gets its own panel,
#' sorted by its own strengths; a cluster's panel title gives its posterior
#' mean weight and interval. With many items, each panel shows the `top`
#' strongest and the `top` weakest, and says how many are left out between
#' them. Base graphics, so it works on any device.
#'
#' @param x A `tolvane_fit` object.
#' @param level Number in (0, 1): probability of the intervals.
#' @param top Positive whole number or `Inf`: with more than `2 * top`
#'   items, show only the `top` strongest and `top` weakest of each panel;
#'   `Inf` shows all.
#' @param main Character string: the title.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 500, warmup = 100, chains = 2)
#' plot(fit)
#' @export
plot.tolvane_fit <- function(x, level = 0.9, top = 10, main = NULL, ...) {
  if (length(level) != 1L) abort_arg("level", "be a single number", describe(level))
  level <- check_probs(level, "level")
  top <- check_limit(top, "top")
  pi <- normalised_draws(x)
  K <- dim(pi)[2]
  J <- dim(pi)[3]
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  q <- array(apply(pi, c(2L, 3L), stats::quantile, probs = probs,
                   names = FALSE), c(3L, K, J))
  # Items shown in each panel, weakest first (drawn bottom up).
  shown <- lapply(seq_len(K), function(k) {
    ord <- order(q[2, k, ])
    if (J > 2 * top) ord[c(seq_len(top), J - top + seq_len(top))] else ord
  })
  gap <- J > 2 * top
  if (is.null(main))
    main <- if (x$model == "bradley-terry") "Bradley-Terry strengths"
            else "Plackett-Luce strengths"
  titles <- panel_titles(x, level)
  xlim <- range(unlist(lapply(seq_len(K), function(k) q[c(1L, 3L), k, shown[[k]]])))
  n_rows <- length(shown[[1]]) + gap
  y <- if (gap) c(seq_len(top), top + 1L + seq_len(top)) else seq_len(J)
  cols <- if (K == 1L) "black" else grDevices::hcl.colors(K, "Dark 3")
  ncol <- min(K, 3L)
  old <- graphics::par(mfrow = c(ceiling(K / ncol), ncol),
                       oma = c(0, 0, if (K > 1L) 2.5 else 0, 0))
  on.exit(graphics::par(old))
  label_in <- max(graphics::strwidth(x$names, units = "inches"))
  for (k in seq_len(K)) {
    items <- shown[[k]]
    graphics::par(mai = c(0.9, label_in + 0.25, if (K > 1L) 0.75 else 0.6, 0.15))
    graphics::plot(NA, xlim = xlim, ylim = c(0.5, n_rows + 0.5), yaxt = "n",
                   xlab = sprintf("normalised strength\n(median, %g%% interval)",
                                  100 * level),
                   ylab = "", main = if (K == 1L) main else titles[k],
                   cex.main = if (K == 1L) 1.2 else 1, ...)
    graphics::abline(h = y, col = "grey90", lty = 1)
    graphics::axis(2, at = y, labels = x$names[items], las = 1,
                   tick = FALSE, col.axis = cols[k])
    graphics::segments(q[1, k, items], y, q[3, k, items], y, col = cols[k],
                       lwd = 2)
    graphics::points(q[2, k, items], y, pch = 19, col = cols[k])
    if (gap)
      graphics::text(mean(xlim), top + 1, sprintf("... %d items not shown ...",
                                                 J - 2 * top), col = "grey40")
  }
  if (K > 1L) graphics::mtext(main, outer = TRUE, font = 2, cex = 1.2, line = 0.8)
  invisible(x)
}

# One title per panel: the group, or the cluster with its weight.
panel_titles <- function(x, level) {
  if (x$type == "grouped") return(paste("Group", x$levels))
  if (x$type != "mixture") return(NULL)
  omega <- posterior::as_draws_matrix(x$draws)
  omega <- unclass(omega)[, paste0("omega[", x$levels, "]"), drop = FALSE]
  probs <- c((1 - level) / 2, (1 + level) / 2)
  vapply(seq_along(x$levels), function(k) {
    ci <- stats::quantile(omega[, k], probs, names = FALSE)
    sprintf("Cluster %s\nweight %.2f [%.2f, %.2f]", x$levels[k],
            mean(omega[, k]), ci[1], ci[2])
  }, character(1))
}
