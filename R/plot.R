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
#' For a fit whose strengths change over time (a `time` column in
#' [bt_gibbs()]), draws instead the trajectories of the items `items`, or
#' of the `top` items of highest share (averaged over their periods): each
#' one's posterior median share among the items of each period, joined
#' over its periods, within a band of probability `level`, in a panel of
#' its own (on axes common to all), the periods at their places on the
#' time axis so that gaps of a grid of `period` show. With groups over
#' time, a panel per group and item, shares among the group's items, each
#' group's `top` items (or those of `items` it has) on rows of their own.
#'
#' `scale = "log"` draws log-strengths instead of shares: in every draw
#' the log of each share minus the mean of the logs over the items of its
#' group, cluster or period (those present there). These centred
#' log-strengths are the abilities of log-linear Bradley-Terry fits: 0 is
#' the set's geometric mean, and `i` beats `j` with odds
#' `exp(x_i - x_j)`. Medians and intervals are those of these draws. The
#' graphical parameter `log` is refused; use `scale`.
#'
#' On a fit that kept the draws of some strengths only (`keep` in
#' [bt_gibbs()] and [pl_gibbs()]), the medians and 90% intervals stored at
#' sampling are drawn for every item, and other levels are refused.
#'
#' @param x A `tolvane_fit` object.
#' @param level Number in (0, 1): probability of the intervals (0.9 only
#'   on a fit that kept the draws of some strengths only).
#' @param top Positive whole number or `Inf`: with more than `2 * top`
#'   items, show only the `top` strongest and `top` weakest of each panel;
#'   `Inf` shows all. Over time: the number of items whose trajectories
#'   are drawn when `items` is `NULL`.
#' @param main Character string: the title.
#' @param items `NULL` or, for a fit whose strengths change over time, the
#'   names of the items whose trajectories to draw. Must be `NULL` for
#'   other fits, whose strengths have no trajectories (`top` chooses the
#'   items shown).
#' @param scale `"share"` (the default) or `"log"`: draw the normalised
#'   strengths, or the log-strengths centred over the items of each group,
#'   cluster or period. `"log"` needs the draws of every strength.
#' @param ... Further graphical parameters passed to [graphics::plot()];
#'   they replace the defaults (such as `xlim`, `xlab` or `cex.main`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis)
#' plot(fit)
#' @export
plot.tolvane_fit <- function(x, level = 0.9, top = 10, main = NULL,
                             items = NULL, scale = c("share", "log"), ...) {
  check_fit(x, "x")
  if (length(level) != 1L) abort_arg("level", "be a single number", describe(level))
  level <- check_probs(level, "level")
  top <- check_limit(top, "top")
  scale <- check_choice(scale, c("share", "log"), "scale")
  # A log axis of shares has no room for their intervals near 0 and no
  # centre: the centred log-strengths are the log scale to read.
  # plot() takes `lo` for `log` too.
  given <- as.character(names(list(...)))
  if (any(nchar(given) >= 2L & startsWith("log", given)))
    abort_arg("log", "be left out", describe(list(...)[[which(startsWith("log", given))[1]]]),
              detail = "draw log-strengths with `scale = \"log\"`")
  if (scale == "log") need_all_draws(x, "scale", "`scale = \"log\"`")
  if (identical(x$type, "dynamic")) {
    need_all_draws(x, "x", "`plot()`")
    return(plot_trajectories(x, level, top, items, main, scale, ...))
  }
  if (!is.null(items))
    abort_arg("items", "be `NULL` for a fit without `time`", describe(items),
              detail = "`top` chooses the items shown")
  panels <- strength_panels(x, level, top, scale)
  K <- length(panels)
  if (is.null(main))
    main <- if (x$model == "bradley-terry") "Bradley-Terry strengths"
            else "Plackett-Luce strengths"
  xlim <- list(...)$xlim
  if (is.null(xlim))
    xlim <- range(unlist(lapply(panels, function(p) p$q[c(1L, 3L), ])))
  cols <- if (K == 1L) "black" else grDevices::hcl.colors(K, "Dark 3")
  # Up to three panels a row, as few empty cells as can be (four in 2 x 2).
  ncol <- if (K <= 3L) K else c(3L, 2L)[which.min(c(-K %% 3L, -K %% 2L))]
  old <- graphics::par(mfrow = c(ceiling(K / ncol), ncol),
                       oma = c(0, 0, if (K > 1L) 2.5 else 0, 0))
  on.exit(graphics::par(old))
  label_in <- max(graphics::strwidth(x$names, units = "inches"))
  for (k in seq_len(K)) {
    p <- panels[[k]]
    graphics::par(mai = room_to_plot(c(0.9, label_in + 0.25, if (K > 1L) 0.75 else 0.6,
                                       0.15), graphics::par("fin")))
    # What the caller passes in `...` replaces the defaults.
    args <- utils::modifyList(list(
      NA, xlim = xlim, ylim = c(0.5, max(p$y) + 0.5), yaxt = "n",
      xlab = sprintf("%s\n(median, %g%% interval)",
                     if (scale == "log") "log-strength, centred over the items"
                     else "normalised strength", 100 * level),
      ylab = "", main = if (K > 1L) p$title
                        else if (is.null(p$title)) main else paste0(main, ": ", p$title),
      cex.main = if (K == 1L) 1.2 else 1), list(...))
    do.call(graphics::plot, args)
    graphics::abline(h = p$y, col = "grey90")
    if (scale == "log") graphics::abline(v = 0, col = "grey70", lty = 2)
    # Small enough that every label fits its row (axis() drops overlaps).
    row_in <- graphics::par("pin")[2] / (max(p$y) + 1)
    cex_label <- min(1, row_in / (1.6 * graphics::strheight("M", units = "inches")))
    graphics::axis(2, at = p$y, labels = p$items, las = 1, tick = FALSE,
                   col.axis = cols[k], cex.axis = cex_label)
    graphics::segments(p$q[1, ], p$y, p$q[3, ], p$y, col = cols[k], lwd = 2)
    graphics::points(p$q[2, ], p$y, pch = 19, col = cols[k])
    if (p$hidden > 0L)
      graphics::text(mean(xlim), top + 1, sprintf("... %d items not shown ...",
                                                 p$hidden), col = "grey40")
  }
  if (K > 1L) graphics::mtext(main, outer = TRUE, font = 2, cex = 1.2, line = 0.8)
  invisible(x)
}

# What each panel shows: its title, the items (weakest first, as drawn
# bottom up), their quantiles (3 x items: lower, median, upper), their rows
# `y` (a blank row between the weakest and the strongest when items are
# left out) and how many are left out.
strength_panels <- function(x, level, top, scale = "share") {
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  K <- n_sets(x)
  J <- length(x$names)
  if (partial_fit(x)) {
    tab <- stored_summary(x, probs)
    if (is.null(tab))
      abort_arg("level", "be 0.9 for a fit that kept the draws of some strengths only",
                describe(level), detail = "its 5%, 50% and 95% quantiles were stored at sampling")
    is_pi <- startsWith(tab$variable, "pi[")
    stored <- array(t(sapply(tab[-1L], plain)[is_pi, 3:5]), c(3L, J, K))
  } else {
    pi <- normalised_draws(x)
  }
  titles <- panel_titles(x, level)
  present <- matrix(fit_present(x), J)
  # A group whose rankings all weigh 0 has no item present: no panel.
  panels <- lapply(which(colSums(present) > 0), function(k) {
    # A panel shows the items present in its group.
    on <- which(present[, k])
    q <- if (partial_fit(x)) matrix(stored[, on, k], 3L)
         else apply(scaled(matrix(pi[, k, on], dim(pi)[1L]), scale), 2L,
                    stats::quantile, probs = probs, names = FALSE)
    n <- length(on)
    cut <- n > 2 * top
    ord <- order(q[2, ])
    if (cut) ord <- ord[c(seq_len(top), n - top + seq_len(top))]
    list(title = titles[k], items = x$names[on][ord], q = q[, ord, drop = FALSE],
         y = if (cut) c(seq_len(top), top + 1 + seq_len(top)) else seq_len(n),
         hidden = if (cut) n - 2L * as.integer(top) else 0L)
  })
  unname(panels)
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

# Draws x items of shares of one set on the scale drawn: as they are, or
# their logs centred per draw over the set.
scaled <- function(pi, scale) {
  if (scale == "share") return(pi)
  l <- log(pi)
  l - rowMeans(l)
}
