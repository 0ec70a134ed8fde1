# What a dynamic fit gives beyond its summaries: strengths at any time
# (for predict()), ranks within each period, and trajectories to plot.

# The strength index of item `u` (of the layout's items) in period `p`,
# NA where `u` is not active in `p`.
dynamic_index <- function(dyn, u, p) {
  n <- length(dyn$item)
  first <- match(seq_along(dyn$items), dyn$item)
  lo <- dyn$period[first]
  last <- n + 1L - match(seq_along(dyn$items), rev(dyn$item))
  hi <- dyn$period[last]
  out <- first[u] + p - lo[u]
  out[is.na(p) | is.na(lo[u]) | p < lo[u] | p > hi[u]] <- NA_integer_
  out
}

# Draws of the strengths of items `u` (of the layout's items) at grid
# positions `pos` (see time_positions()): D x length(u). In an item's
# periods, its draws; beyond its last period, the chain run forward from
# its last strength, before its first, run backward from its first. The
# chain is reversible (its consecutive pairs are exchangeable, both
# margins Gamma(shape, rate)), so backward steps are drawn as forward
# ones; either way k steps are one exact step of correlation rho^k, and
# neither touches the data, which lie all on the other side. Each distinct
# item and position is drawn once, so that games sharing them share the
# draw.
dynamic_strength_draws <- function(fit, d, u, pos) {
  dyn <- fit$data$dynamic
  lam <- matrix(d$lambda, dim(d$lambda)[1L])
  D <- nrow(lam)
  key <- paste(u, pos)
  first <- !duplicated(key)
  uu <- u[first]
  pp <- pos[first]
  out <- matrix(NA_real_, D, length(uu))
  p <- match(pp, dyn$position)
  at <- dynamic_index(dyn, uu, p)
  own <- which(!is.na(at))
  out[, own] <- lam[, at[own]]
  rest <- which(is.na(at))
  if (length(rest)) {
    lo <- dyn$period[match(uu[rest], dyn$item)]
    hi <- dyn$period[length(dyn$item) + 1L - match(uu[rest], rev(dyn$item))]
    after <- pp[rest] > dyn$position[hi]
    from <- ifelse(after, hi, lo)
    steps <- ifelse(after, pp[rest] - dyn$position[hi], dyn$position[lo] - pp[rest])
    start <- lam[, dynamic_index(dyn, uu[rest], from), drop = FALSE]
    out[, rest] <- chain_forward(start, rep(steps, each = D), d$phi,
                                 fit$settings$shape, fit$settings$rate,
                                 fit$settings$dynamics, d$sigma)
  }
  out[, match(key, key[first]), drop = FALSE]
}

# Exact draws k steps along the chain from strengths `x` (at the fit's
# rate), `phi` and a learnt `sigma` per draw (row): the k-step chain is
# the one-step chain of correlation rho^k.
chain_forward <- function(x, k, phi, shape, rate, dynamics = "gamma", sigma = NULL) {
  pk <- 1 / expm1(k * log1p(1 / phi))
  if (!is.null(sigma)) sigma <- rep_len(sigma, length(x))
  y <- dynamic_chain(dynamics, shape, sigma)$step(as.vector(x) * rate, pk) / rate
  array(floor_positive(y), dim(x))
}

# How much data each strength of a dynamic fit rests on: the games of its
# item in its period (Bradley-Terry), or the rankings of that period whose
# set holds its item (Plackett-Luce, by weight). 0 for a period of an
# item's run without its data.
dynamic_counts <- function(fit) {
  n <- length(fit$names)
  d <- fit$data
  if (fit$model == "bradley-terry") {
    games <- d$win_i + d$win_j + d$tie
    return(weighted_tabulate(c(d$i, d$j), c(games, games), n))
  }
  dyn <- d$dynamic
  use <- d$weights > 0 & !is.na(d$period)
  if (d$sets == "all") {
    per <- weighted_tabulate(d$period[use], d$weights[use], length(dyn$labels))
    return(per[dyn$period])
  }
  N <- length(d$length)
  r <- rep.int(seq_len(N), d$length)
  items <- d$named
  if (d$sets == "listed") {
    r <- c(r, rep.int(seq_len(N), d$unnamed_length))
    items <- c(items, d$unnamed)
  }
  on <- use[r]
  at <- dynamic_index(dyn, items[on], d$period[r][on])
  weighted_tabulate(at, d$weights[r][on], n)
}

weighted_tabulate <- function(at, w, n) {
  out <- numeric(n)
  if (!length(at)) return(out)
  sums <- rowsum(as.numeric(w), at)
  out[as.integer(rownames(sums))] <- sums[, 1L]
  out
}

# The fit's periods (indices, in order) named by `time`: times of the
# fit's kind or period labels, as coef(fit, time =) reads them. Only the
# fitted periods have strengths to rank: a time before the first or after
# the last, or between periods, is refused by value.
dynamic_periods <- function(fit, time, arg = "time", call = NULL) {
  dyn <- fit$data$dynamic
  if (is.null(time)) return(seq_along(dyn$labels))
  # A list or matrix would match the labels through format().
  if (is.list(time) || !is.null(dim(time)))
    abort_arg(arg, "be a vector of times or period labels", describe(time), call)
  if (!length(time)) abort_arg(arg, "name at least one period of the fit", describe(time), call)
  instants <- inherits(time, "POSIXct") && identical(dyn$grid$time$class, "POSIXct")
  at <- if (instants) rep(NA_integer_, length(time)) else match(time_labels(time), dyn$labels)
  if (anyNA(at)) {
    pos <- time_positions(time, dyn, arg, call,
                          if (fit$model == "bradley-terry") "game" else "ranking",
                          beyond = FALSE)
    at <- match(pos, dyn$position)
  }
  if (anyNA(at)) {
    k <- which(is.na(at))[1]
    before <- pos[k] < min(dyn$position)
    abort_arg(arg, "name periods of the fit", call = call, detail = sprintf(
      "%s is %s period (%s), and ranks need strengths fitted there; `coef(fit, time = )` forecasts shares",
      format(time[k]), if (before) "before its first" else "after its last",
      dyn$labels[if (before) 1L else length(dyn$labels)]))
  }
  sort(unique(at))
}

# ranks() of a dynamic fit: the items present in each period of `periods`
# (indices) ranked within it, period after period; `comp`, NULL or the
# component of each strength (name_components()).
dynamic_ranks <- function(fit, lambda, k, probs, comp = NULL,
                          periods = seq_along(fit$data$dynamic$labels)) {
  dyn <- fit$data$dynamic
  D <- dim(lambda)[1L]
  lam <- matrix(lambda, D)
  present <- fit_present(fit)
  blocks <- lapply(periods, function(p) {
    s <- which(dyn$period == p & present)
    r <- rank_summary(draw_ranks(lam[, s, drop = FALSE]), k, probs)
    out <- data.frame(item = dyn$items[dyn$item[s]],
                      period = factor(rep(dyn$labels[p], length(s)),
                                      levels = dyn$labels[periods]), r,
                      stringsAsFactors = FALSE)
    if (!is.null(comp)) out$component <- comp[s, 1L]
    out[order(out$mean, out$median, seq_along(s)), , drop = FALSE]
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# plot() of a dynamic fit: each shown item's share per period (median and
# band) against the periods' positions, so that gaps of a grid show.
plot_trajectories <- function(x, level, top, items, main, scale = "share", ...) {
  dyn <- x$data$dynamic
  probs <- c((1 - level) / 2, 0.5, (1 + level) / 2)
  m <- as.matrix.tolvane_fit(x)
  pi <- m[, startsWith(colnames(m), "pi["), drop = FALSE]
  # Periods in which an item is absent have no share: gaps in its line.
  on <- fit_present(x)
  if (scale == "log") for (p in unique(dyn$period[on])) {
    s <- which(dyn$period == p & on)
    pi[, s] <- scaled(pi[, s, drop = FALSE], scale)
  }
  q <- matrix(NA_real_, 3L, ncol(pi))
  q[, on] <- apply(pi[, on, drop = FALSE], 2L, stats::quantile, probs = probs,
                   names = FALSE)
  name <- dyn$items[dyn$item]
  if (is.null(items)) {
    # The items of highest share, averaged over their periods.
    score <- tapply(q[2L, ], name, mean, na.rm = TRUE)
    # An item present in no period has no share to show.
    score <- score[!is.na(score)]
    items <- names(sort(score, decreasing = TRUE))[seq_len(min(top, length(score)))]
  } else {
    if (!is.character(items) && !is.factor(items) && !(is.numeric(items) && !is.object(items)))
      abort_arg("items", "be `NULL` or names of items of the fit", describe(items))
    items <- id_strings(items)
    bad <- setdiff(items, x$items)
    if (length(bad))
      abort_arg("items", "name items of the fit", call = NULL,
                detail = sprintf("%s is not one", describe(bad[1])))
    items <- unique(items)
    none <- setdiff(items, name[on])
    if (length(none))
      abort_arg("items", "name items present in some period of the fit", call = NULL,
                detail = sprintf("%s is in none: it has no data of positive weight",
                                 describe(none[1])))
  }
  xs <- dyn$position
  if (is.null(main))
    main <- paste(if (x$model == "bradley-terry") "Bradley-Terry" else "Plackett-Luce",
                  "strengths over time")
  # One small panel per item on common axes: overlaid bands of more than
  # two or three items hide each other.
  n <- length(items)
  ncol <- if (n <= 3L) n else min(4L, ceiling(sqrt(n)))
  nrow <- ceiling(n / ncol)
  shown <- name %in% items
  ylim <- if (scale == "log") range(q[, shown], na.rm = TRUE)
          else c(0, max(q[3L, shown], na.rm = TRUE))
  old <- graphics::par(mfrow = c(nrow, ncol), oma = c(2.5, 3, 2.5, 0.5),
                       mar = c(2.2, 2.2, 1.6, 0.6), mgp = c(2, 0.6, 0))
  on.exit(graphics::par(old))
  col <- "#1B6CA8"
  band <- grDevices::adjustcolor(col, alpha.f = 0.25)
  for (k in seq_len(n)) {
    s <- which(name == items[k])
    s <- s[order(dyn$period[s])]
    px <- xs[dyn$period[s]]
    args <- utils::modifyList(list(
      NA, xlim = range(xs), ylim = ylim, xaxt = "n", xlab = "", ylab = "",
      main = items[k], cex.main = 1, font.main = 1, las = 1), list(...))
    do.call(graphics::plot, args)
    graphics::axis(1, at = xs, labels = dyn$labels)
    graphics::abline(h = graphics::axTicks(2), col = "grey92")
    if (scale == "log") graphics::abline(h = 0, col = "grey70", lty = 2)
    # A band for each run of periods present.
    run <- cumsum(c(TRUE, diff(on[s]) != 0))
    for (r in split(seq_along(s), run)) {
      if (!on[s[r[1L]]]) next
      if (length(r) > 1L)
        graphics::polygon(c(px[r], rev(px[r])), c(q[1L, s[r]], rev(q[3L, s[r]])),
                          col = band, border = NA)
      else graphics::segments(px[r], q[1L, s[r]], px[r], q[3L, s[r]], col = band, lwd = 8)
    }
    graphics::lines(px, q[2L, s], col = col, lwd = 2)
    graphics::points(px, q[2L, s], col = col, pch = 19, cex = 0.6)
  }
  graphics::mtext(main, outer = TRUE, font = 2, cex = 1.1, line = 1)
  graphics::mtext("period", side = 1, outer = TRUE, line = 1)
  graphics::mtext(sprintf("%s the items of its period (median, %g%% band)",
                          if (scale == "log") "log-strength, centred over"
                          else "share among", 100 * level),
                  side = 2, outer = TRUE, line = 1.5)
  invisible(x)
}
