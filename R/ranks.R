# Posterior ranks of the items: a leaderboard with its uncertainty.

#' Posterior ranks of the items
#'
#' The posterior distribution of each item's rank, 1 being the strongest:
#' in every posterior draw the items are ranked by their strengths, within
#' each group or cluster, and the ranks are summarised over the draws.
#'
#' Ranks are computed for all draws at once, by sorting the draws' strengths
#' on a key of draw and strength: 10^5 items with 1000 draws take under a
#' minute. Equal strengths within a draw, which
#' continuous draws make practically impossible, are ranked in the order of
#' the items (as [rank()] with `ties.method = "first"`). The quantiles are
#' those of the draws' ranks by the inverse of their empirical distribution
#' function (type 1 of [stats::quantile()]), so the median and the bounds
#' of the interval are whole ranks.
#'
#' @section Unconnected data:
#' When the data do not link all items (see `fit$components`, and the
#' warning the fit gave when made), items of different components are
#' compared only through the prior: the data say nothing of which
#' component is stronger, and ranks across components are wider than
#' within one. Ranks are still computed among all the items of a group or
#' cluster, and the output gets a `component` column (1 the largest) so
#' that items may be compared within their component.
#'
#' Over time an item's strengths in its periods are linked by its chain,
#' so items that the data link in any period are one component, numbered
#' over all the fit's items (`fit$components`, one per item); each row of
#' a period takes its item's component, and a period may hold items of
#' some components only. An item without data (one that never plays, or
#' is in no ranking's set) has no strength over time and is not an item of
#' the fit.
#'
#' @param fit A `tolvane_fit` object from [bt_gibbs()] or [pl_gibbs()] that
#'   kept the draws of every strength (`keep = NULL`).
#' @param k `NULL` or a positive whole number, at most the number of items:
#'   the size of the top group whose probability is reported in `p_top`.
#'   `NULL` takes 10, or half the items (rounded down) when there are
#'   fewer than 20 (over time: the items of the fullest period).
#' @param level Number in (0, 1): probability of the rank intervals.
#' @param ndraws `NULL` (all draws) or a positive whole number: use this
#'   many draws, evenly spaced within each chain (fewer when the fit has
#'   fewer).
#' @param time `NULL` (every period) or, for a fit whose strengths change
#'   over time, the periods to rank: times of the fit's kind (numbers,
#'   `Date`, `POSIXct` or levels of its ordered factor) falling in fitted
#'   periods, or period labels (`levels(r$period)`, `colnames(coef(fit))`),
#'   as [coef()][coef.tolvane_fit()] reads `time`. Times before the first
#'   period, after the last or between periods are refused: they have no
#'   fitted strengths to rank. Must be `NULL` for other fits.
#' @return A data frame of class `tolvane_ranks`, one row per item (per
#'   item and group, cluster or period), ordered by mean rank within each
#'   group, cluster or period, with columns:
#'   * `item`: the item (or, with shared strengths in [bt_gibbs()], the
#'     strength);
#'   * `group` or `cluster`: for grouped fits and mixtures, a factor with
#'     the fit's `levels`; `period` for a fit whose strengths change over
#'     time, whose items are ranked among those active in each period (a
#'     factor whose levels are the names of the periods ranked, all or
#'     those of `time`); with groups over time both, each group's items
#'     ranked within each period;
#'   * `mean`, `median`: the posterior mean and median rank;
#'   * `lower`, `upper`: the bounds of the central `level` interval of the
#'     rank;
#'   * `p_first`: the posterior probability of rank 1;
#'   * `p_top`: the posterior probability of a rank of at most `k`;
#'   * `component`: the item's component of the data (1 the largest), only
#'     when the data fall into more than one.
#'
#'   Attributes `k`, `level` and `ndraws` record the settings and the number
#'   of draws used. [plot()][plot.tolvane_ranks()] draws it as a
#'   leaderboard.
#' @seealso [plot.tolvane_ranks()]; [summary()][summary.tolvane_fit()] for
#'   the strengths themselves.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 1000, warmup = 200, chains = 2)
#' r <- ranks(fit, k = 3)
#' r
#' plot(r)
#' @export
ranks <- function(fit, k = NULL, level = 0.9, ndraws = 1000, time = NULL) {
  check_fit(fit, "fit")
  dynamic <- identical(fit$type, "dynamic")
  if (!dynamic && !is.null(time))
    abort_arg("time", "be `NULL` for a fit without `time`", describe(time),
              detail = "its strengths do not change over time")
  periods <- if (dynamic) dynamic_periods(fit, time)
  # A dynamic fit ranks the items active in each period.
  S <- if (dynamic) max(tabulate(dynamic_cells(fit$data$dynamic))) else length(fit$names)
  k <- if (is.null(k)) min(10L, max(1L, S %/% 2L)) else check_count(k, "k", max = S)
  if (length(level) != 1L)
    abort_arg("level", "be a single number", describe(level))
  level <- check_probs(level, "level")
  if (!is.null(ndraws)) ndraws <- check_count(ndraws, "ndraws")
  lambda <- fit_draws(fit, ndraws, what = "`ranks()`")$lambda
  D <- dim(lambda)[1]
  K <- dim(lambda)[2]
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  comp <- name_components(fit)
  if (dynamic)
    return(structure(dynamic_ranks(fit, lambda, k, probs, comp, periods),
                     class = c("tolvane_ranks", "data.frame"), k = k,
                     level = level, ndraws = D))
  present <- matrix(fit_present(fit), S)
  blocks <- lapply(seq_len(K), function(set) {
    # Each group ranks the items present in it.
    s <- which(present[, set])
    lam <- matrix(if (K == 1L) lambda else lambda[, set, ], D)[, s, drop = FALSE]
    r <- rank_summary(draw_ranks(lam), k, probs)
    out <- data.frame(item = fit$names[s], r, stringsAsFactors = FALSE)
    if (fit$type != "single")
      out[[if (fit$type == "mixture") "cluster" else "group"]] <-
        factor(rep(fit$levels[set], length(s)), levels = fit$levels)
    if (!is.null(comp)) out$component <- comp[s, min(set, ncol(comp))]
    out[order(out$mean, out$median, seq_along(s)), , drop = FALSE]
  })
  out <- do.call(rbind, blocks)
  set_col <- intersect(c("group", "cluster"), names(out))
  out <- out[c("item", set_col, setdiff(names(out), c("item", set_col)))]
  rownames(out) <- NULL
  structure(out, class = c("tolvane_ranks", "data.frame"), k = k,
            level = level, ndraws = D)
}

# The component of each strength, a strengths x sets matrix (one column
# unless groups have their own), or NULL when the data are connected or the
# fit does not record its components. `fit$components` is by item.
name_components <- function(fit) {
  comp <- fit$components
  if (is.null(comp) || max(comp, na.rm = TRUE) <= 1L) return(NULL)
  comp <- as.matrix(comp)
  dyn <- fit$data$dynamic
  # Over time a strength is an item in a period, and takes its item's
  # component; shared strengths in bt_gibbs() take their items'.
  at <- if (identical(fit$type, "dynamic")) match(dyn$items[dyn$item], fit$items)
    else if (!is.null(fit$data$strength_index))
      match(seq_along(fit$names), fit$data$strength_index)
    else match(fit$names, fit$items)
  # With groups over time, its item's component in its group.
  comp <- if (!is.null(dyn$group)) matrix(comp[cbind(at, dyn$group)])
          else comp[at, , drop = FALSE]
  # Over time, an item absent from a period has no share there to place.
  if (identical(fit$type, "dynamic")) comp[!fit_present(fit), 1L] <- NA_integer_
  comp
}

# Ranks (1 = largest) of every row of a D x S matrix, as a D x S integer
# matrix: one sort of all values by draw, then by decreasing value, in
# chunks of draws that keep the sort keys small. A stable sort ranks equal
# values in item order.
draw_ranks <- function(lambda) {
  D <- nrow(lambda)
  S <- ncol(lambda)
  out <- matrix(0L, D, S)
  per <- min(D, max(1L, 1e7 %/% S))
  row <- rep.int(seq_len(per), S)
  pos <- rep(seq_len(S), per)
  for (start in seq(1L, D, by = per)) {
    rows <- start:min(D, start + per - 1L)
    d <- length(rows)
    if (d < per) {
      row <- rep.int(seq_len(d), S)
      pos <- rep(seq_len(S), d)
    }
    r <- integer(d * S)
    r[order(row, -as.vector(lambda[rows, , drop = FALSE]),
            method = "radix")] <- pos
    out[rows, ] <- r
  }
  out
}

# Mean, type-1 quantiles at `probs` (lower, median, upper), P(rank 1) and
# P(rank <= k) of each column of a D x S matrix of ranks, in chunks of
# columns.
rank_summary <- function(ranks, k, probs) {
  D <- nrow(ranks)
  S <- ncol(ranks)
  # A group or period whose rankings all weigh 0 has no item to rank.
  if (!S) return(data.frame(mean = numeric(0), median = integer(0), lower = integer(0),
                            upper = integer(0), p_first = numeric(0), p_top = numeric(0)))
  # Type 1 of stats::quantile(): the sorted draw at j + h.
  fuzz <- 4 * .Machine$double.eps
  np <- D * probs
  j <- floor(np + fuzz)
  at <- pmin(pmax(j + (np > j + fuzz), 1L), D)
  q <- matrix(0L, 3L, S)
  p_top <- avg <- numeric(S)
  per <- min(S, max(1L, 1e7 %/% D))
  col <- rep(seq_len(per), each = D)
  for (start in seq(1L, S, by = per)) {
    cols <- start:min(S, start + per - 1L)
    x <- ranks[, cols, drop = FALSE]
    if (length(cols) < per) col <- rep(seq_along(cols), each = D)
    q[, cols] <- matrix(x[order(col, x, method = "radix")], D)[at, ,
                                                                  drop = FALSE]
    avg[cols] <- colMeans(x)
    p_top[cols] <- colSums(x <= k) / D
  }
  # The item of rank 1 in each draw.
  first <- (which(ranks == 1L) - 1L) %/% D + 1L
  data.frame(mean = avg, median = q[2L, ], lower = q[1L, ], upper = q[3L, ],
             p_first = tabulate(first, S) / D, p_top = p_top)
}

#' @rdname ranks
#' @param x A `tolvane_ranks` object.
#' @param digits Positive whole number: significant digits to print.
#' @param ... Passed on to [print.data.frame()].
#' @export
print.tolvane_ranks <- function(x, digits = 3, ...) {
  digits <- check_count(digits, "digits")
  k <- attr(x, "k")
  level <- attr(x, "level")
  if (!is.null(k) && !is.null(level))
    cat(sprintf(paste0("Posterior ranks (1 = strongest) from %d draws: ",
                       "mean, median, %g%% interval, P(rank 1), ",
                       "P(top %d) in `p_top`\n"),
                attr(x, "ndraws"), 100 * level, k))
  print.data.frame(x, digits = digits, ...)
  invisible(x)
}

#' Plot posterior ranks as a leaderboard
#'
#' Draws the best items by mean rank, the best at the top: a point at each
#' item's mean rank and a segment over its rank interval. Each group,
#' cluster or period gets its own panel, titled with it (a single panel
#' too, after `main`). Base graphics, so it works on any device: on a
#' small one the labels and margins shrink to leave room for the plot.
#'
#' Ranks over more than six periods draw the last six, the periods nearest
#' to forecasts, and a subtitle says so: choose others with
#' `ranks(fit, time = )` (see [ranks()]), or by subsetting the ranks
#' (`r[r$period %in% c("2010", "2012"), ]`).
#'
#' @param x A `tolvane_ranks` object from [ranks()].
#' @param top Positive whole number or `Inf`: show the `top` best items of
#'   each panel (by mean rank); `Inf` shows all.
#' @param main `NULL` or a character string: the title.
#' @param ... Further graphical parameters passed to [graphics::plot()];
#'   they replace the defaults (such as `xlim`, `xlab` or `cex.main`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 1000, warmup = 200, chains = 2)
#' plot(ranks(fit), top = 5)
#' @export
plot.tolvane_ranks <- function(x, top = 20, main = NULL, ...) {
  if (!inherits(x, "tolvane_ranks") ||
      !all(c("item", "mean", "lower", "upper") %in% names(x)))
    abort_arg("x", "be a data frame made by `ranks()`", describe(x))
  top <- check_limit(top, "top")
  if (is.null(main)) main <- "Posterior ranks"
  shown <- rank_panels(x, top, main)
  panels <- shown$panels
  titles <- shown$titles
  main <- shown$main
  sub <- shown$sub
  K <- length(panels)
  level <- attr(x, "level")
  xlim <- c(1, max(unlist(lapply(panels, function(p) p$upper))))
  cols <- if (K == 1L) "black" else grDevices::hcl.colors(K, "Dark 3")
  ncol <- min(K, 3L)
  old <- graphics::par(mfrow = c(ceiling(K / ncol), ncol),
                       oma = c(0, 0, if (K > 1L) 2.5 + 1.2 * !is.null(sub) else 0, 0))
  on.exit(graphics::par(old))
  labels <- lapply(panels, function(p) as.character(p$item))
  label_in <- max(graphics::strwidth(unlist(labels), units = "inches"))
  # Labels take at most 40% of a panel's width, however long.
  fin <- graphics::par("fin")
  label_cex <- min(1, 0.4 * fin[1] / label_in)
  k_top <- attr(x, "k")
  show_p <- !is.null(k_top) && "p_top" %in% names(x)
  right_in <- if (show_p) graphics::strwidth("0.00", units = "inches") + 0.3
              else 0.15
  ticks <- pretty(xlim)
  ticks <- unique(c(1, ticks[ticks > 1 & ticks == round(ticks)]))
  for (k in seq_len(K)) {
    p <- panels[[k]]
    n <- nrow(p)
    y <- rev(seq_len(n))  # the best at the top
    graphics::par(mai = room_to_plot(c(0.9, label_cex * label_in + 0.25,
                                       if (K > 1L) 0.5 else 0.6, right_in), fin))
    # What the caller passes in `...` replaces the defaults.
    args <- utils::modifyList(list(
      NA, xlim = xlim, ylim = c(0.5, n + 0.5), yaxt = "n", xaxt = "n",
      xlab = if (is.null(level)) "rank (mean and interval)"
             else sprintf("rank (mean, %g%% interval)", 100 * level),
      ylab = "", main = if (K == 1L) main else titles[k],
      cex.main = if (K == 1L) 1.2 else 1), list(...))
    do.call(graphics::plot, args)
    # Ranks are whole numbers: so are the ticks.
    if (is.null(list(...)$xaxt)) graphics::axis(1, at = ticks)
    graphics::abline(h = y, col = "grey90")
    # Small enough that every label fits its row (axis() drops overlaps).
    row_in <- graphics::par("pin")[2] / (n + 1)
    cex_label <- min(label_cex, row_in /
                       (1.6 * graphics::strheight("M", units = "inches")))
    graphics::axis(2, at = y, labels = labels[[k]], las = 1, tick = FALSE,
                   col.axis = cols[k], cex.axis = cex_label)
    if (show_p) {
      right <- graphics::par("mai")[4]
      graphics::axis(4, at = y, labels = sprintf("%.2f", p$p_top), las = 1,
                     tick = FALSE, col.axis = "grey35", cex.axis = cex_label,
                     line = -0.5)
      graphics::mtext(sprintf("P(top %d)", k_top), side = 3,
                      line = 0.1, cex = 0.75, col = "grey35", adj = 0.5, at =
                        graphics::par("usr")[2] + right / 2 *
                        diff(graphics::par("usr")[1:2]) / graphics::par("pin")[1])
    }
    graphics::segments(p$lower, y, p$upper, y, col = cols[k], lwd = 2)
    graphics::points(p$mean, y, pch = 19, col = cols[k],
                     cex = min(1, 2 * cex_label))
  }
  if (K > 1L)
    graphics::mtext(main, outer = TRUE, font = 2, cex = 1.2,
                    line = if (is.null(sub)) 0.8 else 2)
  if (!is.null(sub))
    graphics::mtext(sub, outer = TRUE, cex = 0.85, line = 0.6, col = "grey30")
  invisible(x)
}

# What plot.tolvane_ranks() draws: the `top` items of each panel, the
# panels' titles, the title `main` (a single panel's names its set) and a
# subtitle when some periods are left out.
rank_panels <- function(x, top, main) {
  set_col <- intersect(c("group", "cluster", "period"), names(x))[1]
  sets <- if (!is.na(set_col)) split(x, x[[set_col]], drop = TRUE) else list(x)
  sub <- NULL
  # Past six panels each is too small to read: the last six periods, those
  # forecasts start from.
  if (identical(set_col, "period") && length(sets) > 6L) {
    sub <- sprintf("The last 6 of %d periods; choose others with `ranks(fit, time = )`",
                   length(sets))
    sets <- utils::tail(sets, 6L)
  }
  panels <- lapply(sets, function(p) {
    p <- p[order(p$mean, p$median), , drop = FALSE]
    utils::head(p, min(nrow(p), top))
  })
  titles <- if (!is.na(set_col))
    paste(switch(set_col, group = "Group", cluster = "Cluster", period = "Period"),
          names(sets))
  if (length(panels) == 1L && !is.null(titles)) main <- paste0(main, ": ", titles)
  list(panels = panels, titles = titles, main = main, sub = sub)
}

# Margins (inches: bottom, left, top, right) cut down, each pair in
# proportion, to leave at least `room` of the figure `fin` (width, height)
# to plot in: margins that leave none fail in plot.new().
room_to_plot <- function(mai, fin, room = 0.3) {
  for (side in list(c(2L, 4L), c(1L, 3L))) {
    size <- fin[if (side[1] == 2L) 1L else 2L]
    used <- sum(mai[side])
    if (used > (1 - room) * size) mai[side] <- mai[side] * (1 - room) * size / used
  }
  mai
}
