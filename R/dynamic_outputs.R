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

# Draws of the strengths of items `u` at grid positions `pos` (see
# time_positions()): D x length(u). `u` indexes the layout's items, and
# beyond them items new to the fit. In an item's periods, its draws;
# beyond its last period, the chain run forward from its last strength,
# before its first, run backward from its first. The chain is reversible
# (its consecutive pairs are exchangeable, both margins Gamma(shape,
# rate)), so backward steps are drawn as forward ones; either way k steps
# are one exact step of correlation rho^k, and neither touches the data,
# which lie all on the other side. At a position between two of its
# periods (a bin without games), the chain's bridge given its strengths at
# both (chain_bridge()): the data reach it only through them. An item
# without strengths (new to the fit, or without games) has the prior's:
# the chain's stationary start at its first position, run on to the
# others. Each distinct item and position is drawn once, so that games
# sharing them share the draw.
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
  lo <- dyn$period[match(uu, dyn$item)]
  hi <- dyn$period[length(dyn$item) + 1L - match(uu, rev(dyn$item))]
  new <- is.na(lo)
  after <- !new & pp > dyn$position[hi]
  before <- !new & pp < dyn$position[lo]
  set <- dynamic_chain_settings(fit, d)
  rest <- which(is.na(at) & (after | before))
  if (length(rest)) {
    from <- ifelse(after[rest], hi[rest], lo[rest])
    steps <- ifelse(after[rest], pp[rest] - dyn$position[hi[rest]],
                    dyn$position[lo[rest]] - pp[rest])
    start <- lam[, dynamic_index(dyn, uu[rest], from), drop = FALSE]
    out[, rest] <- chain_forward(start, rep(steps, each = D), d$phi, set$shape, set$rate,
                                 set$dynamics, d$sigma)
  }
  between <- which(is.na(at) & !new & !after & !before)
  if (length(between)) {
    # The item's periods on either side: consecutive periods of the fit.
    below <- findInterval(pp[between], dyn$position)
    x <- lam[, dynamic_index(dyn, uu[between], below), drop = FALSE]
    y <- lam[, dynamic_index(dyn, uu[between], below + 1L), drop = FALSE]
    k <- pp[between] - dyn$position[below]
    m <- dyn$position[below + 1L] - pp[between]
    out[, between] <- chain_bridge(x, y, rep(k, each = D), rep(m, each = D), d$phi,
                                   set$shape, set$rate, set$dynamics, d$sigma)
  }
  for (v in unique(uu[new])) {
    s <- which(uu == v)
    s <- s[order(pp[s])]
    x <- matrix(chain_start(D, set$shape, set$rate, set$dynamics, d$sigma), D)
    out[, s[1L]] <- x
    for (t in seq_along(s)[-1L]) {
      x <- chain_forward(x, rep(pp[s[t]] - pp[s[t - 1L]], D), d$phi, set$shape, set$rate,
                         set$dynamics, d$sigma)
      out[, s[t]] <- x
    }
  }
  out[, match(key, key[first]), drop = FALSE]
}

dynamic_chain_settings <- function(fit, d) {
  s <- fit$settings
  list(shape = s$shape, rate = s$rate,
       dynamics = if (is.null(s$dynamics)) "gamma" else s$dynamics)
}

# Exact draws k steps along the chain from strengths `x` (at the fit's
# rate), `phi` and a learnt `sigma` per draw (row): the k-step chain is
# the one-step chain of correlation rho^k (the walk's: of variance k
# sigma^2, so that the spread grows with the horizon).
chain_forward <- function(x, k, phi, shape, rate, dynamics = "gamma", sigma = NULL) {
  pk <- chain_steps(k, phi, dynamics)
  if (!is.null(sigma)) sigma <- rep_len(sigma, length(x))
  y <- dynamic_chain(dynamics, shape, sigma)$step(as.vector(x) * rate, pk) / rate
  array(floor_positive(y), dim(x))
}

# The chain's stationary law, at the fit's rate: one draw per row (a
# learnt `sigma` per row).
chain_start <- function(D, shape, rate, dynamics = "gamma", sigma = NULL) {
  # The walk starts from the gamma chain's law.
  x <- if (dynamics %in% c("gamma", "walk")) stats::rgamma(D, shape, 1)
       else exp(stats::rnorm(D, digamma(shape),
                             if (is.null(sigma)) sqrt(trigamma(shape)) else sigma))
  floor_positive(x / rate)
}

# Exact draws of the chain at a point k steps after strengths `x` and m
# steps before strengths `y` (at the fit's rate), given both: a density
# proportional to f_k(z | x) f_m(y | z). The log-normal chain's is the
# Gaussian bridge of its log-strengths. The gamma chain's is drawn by
# rejection: reversibility makes the target also proportional to
# f_m(z | y) f_k(x | z), so z is proposed k (or m) steps from the nearer
# of x and y and accepted with the transition density to the other over
# its bound max_c Gamma(other; shape + c, 1 + phi) (the density is a
# Poisson mixture of these). Proposing from the nearer end keeps the
# acceptance near that of a Gaussian bridge, sqrt(far / (near + far))
# or more, for ends that the chain links easily, as a posterior's do;
# ends it hardly links (far apart under a high phi) would take very many
# rounds, and after 200 the rest are drawn by inverting the same density
# on a grid (bridge_by_grid()).
chain_bridge <- function(x, y, k, m, phi, shape, rate, dynamics = "gamma",
                         sigma = NULL) {
  dims <- dim(x)
  x <- as.vector(x) * rate
  y <- as.vector(y) * rate
  n <- length(x)
  if (dynamics == "walk") {
    # The Brownian bridge of the log-strengths.
    s2 <- rep_len(sigma, n)^2
    z <- exp((m * log(x) + k * log(y)) / (k + m) + sqrt(s2 * k * m / (k + m)) * stats::rnorm(n))
    return(array(floor_positive(z / rate), dims))
  }
  phi <- rep_len(phi, n)
  lr <- log1p(1 / phi)
  if (dynamics == "lognormal") {
    s2 <- if (is.null(sigma)) trigamma(shape) else rep_len(sigma, n)^2
    mu <- digamma(shape)
    rk <- exp(-k * lr)
    rm <- exp(-m * lr)
    # 1 - rho^2k without cancellation at high persistence.
    ck <- -expm1(-2 * k * lr)
    cm <- -expm1(-2 * m * lr)
    prec <- 1 / ck + rm^2 / cm
    mean <- (rk * (log(x) - mu) / ck + rm * (log(y) - mu) / cm) / prec
    z <- exp(mu + mean + sqrt(s2 / prec) * stats::rnorm(n))
    return(array(floor_positive(z / rate), dims))
  }
  near_x <- k <= m
  from <- ifelse(near_x, x, y)
  to <- ifelse(near_x, y, x)
  p_near <- 1 / expm1(ifelse(near_x, k, m) * lr)
  p_far <- 1 / expm1(ifelse(near_x, m, k) * lr)
  top <- gamma_mixture_bound(to, p_far, shape)
  z <- numeric(n)
  todo <- seq_len(n)
  for (round in 1:200) {
    if (!length(todo)) break
    t <- todo
    c <- stats::rpois(length(t), p_near[t] * from[t])
    prop <- floor_positive(stats::rgamma(length(t), shape + c, 1 + p_near[t]))
    ok <- log(stats::runif(length(t))) <
      transition_log_density(to[t], prop, p_far[t], shape) - top[t]
    ok[is.na(ok)] <- FALSE
    z[t[ok]] <- prop[ok]
    todo <- t[!ok]
  }
  for (t in todo) {
    pk <- 1 / expm1(k[t] * lr[t])
    pm <- 1 / expm1(m[t] * lr[t])
    z[t] <- bridge_by_grid(function(u) {
      e <- exp(u)
      u + transition_log_density(e, x[t], pk, shape) +
        transition_log_density(y[t], e, pm, shape)
    }, log(c(x[t], y[t], stats::qgamma(c(1e-12, 1 - 1e-12), shape))))
  }
  array(floor_positive(z / rate), dims)
}

# One draw of exp(u) for a log density `logf` of u (vectorised), by
# inverting its distribution on a grid: 4001 points over `ends` widened,
# narrowed to the points within exp(-40) of the largest until the grid is
# fine enough for the mass it holds, then uniform within the chosen cell.
bridge_by_grid <- function(logf, ends) {
  lo <- min(ends) - 5
  hi <- max(ends) + 5
  for (pass in 1:6) {
    u <- seq(lo, hi, length.out = 4001)
    h <- logf(u)
    h[is.na(h)] <- -Inf
    on <- which(h > max(h) - 40)
    a <- u[max(1L, min(on) - 1L)]
    b <- u[min(4001L, max(on) + 1L)]
    if (b - a > 0.5 * (hi - lo)) break
    lo <- a
    hi <- b
  }
  w <- exp(h - max(h))
  cell <- sample.int(length(u), 1L, prob = w)
  step <- u[2L] - u[1L]
  exp(u[cell] + (stats::runif(1L) - 0.5) * step)
}

# max over whole c >= 0 of log Gamma(y; shape + c, 1 + phi): the density
# is log-concave in c, so a climb from near its real maximum
# ((1 + phi) y + 1/2 - shape, where digamma(shape + c) = log((1 + phi) y))
# ends at the largest.
gamma_mixture_bound <- function(y, phi, shape) {
  h <- function(c) (shape + c) * log1p(phi) + (shape + c - 1) * log(y) - (1 + phi) * y -
    lgamma(shape + c)
  c <- pmax(0, round((1 + phi) * y + 0.5 - shape))
  repeat {
    up <- h(c + 1) > h(c)
    down <- c > 0 & h(c - 1) > h(c)
    if (!any(up | down)) break
    c <- c + up - down
  }
  h(c)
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
    if (isTRUE(d$teams)) {
      # Team games: each lineup's games are its players'.
      u <- weighted_tabulate(c(d$i, d$j), c(games, games), length(d$members))
      return(weighted_tabulate(unlist(d$members, use.names = FALSE),
                               rep.int(u, lengths(d$members)), n))
    }
    return(weighted_tabulate(c(d$i, d$j), c(games, games), n))
  }
  dyn <- d$dynamic
  use <- d$weights > 0 & !is.na(d$period)
  if (d$sets == "all") {
    # With groups, each group's rankings of the period.
    T <- length(dyn$labels)
    g <- if (is.null(dyn$group)) 0L else d$group[use] - 1L
    per <- weighted_tabulate(g * T + d$period[use], d$weights[use],
                             T * max(1L, length(dyn$groups)))
    return(per[if (is.null(dyn$group)) dyn$period else (dyn$group - 1L) * T + dyn$period])
  }
  N <- length(d$length)
  r <- rep.int(seq_len(N), d$length)
  items <- d$named
  if (d$sets == "listed") {
    r <- c(r, rep.int(seq_len(N), d$unnamed_length))
    items <- c(items, d$unnamed)
  }
  on <- use[r]
  at <- dynamic_index(dyn, pl_dynamic_ids(d, items[on], r[on]), d$period[r][on])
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
# the last, or in a bin of the grid without data, is refused by value; a
# time between two distinct times is in the earlier period, as predict()
# reads it.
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
    pos <- time_positions(time, dyn, arg, call)
    at <- match(pos, dyn$position)
  }
  if (anyNA(at)) {
    k <- which(is.na(at))[1]
    where <- if (pos[k] < min(dyn$position))
      sprintf("before its first period (%s)", dyn$labels[1L])
      else if (pos[k] > max(dyn$position))
        sprintf("after its last period (%s)", dyn$labels[length(dyn$labels)])
      else "in a bin of its grid without data"
    abort_arg(arg, "name periods of the fit", call = call, detail = sprintf(
      "%s is %s, and ranks need strengths fitted there; `coef(fit, time = )` gives shares at any time",
      format(time[k]), where))
  }
  sort(unique(at))
}

# ranks() of a dynamic fit: the items present in each period of `periods`
# (indices) ranked within it, period after period (with groups, within
# each group and period, group after group in each period); `comp`, NULL
# or the component of each strength (name_components()).
dynamic_ranks <- function(fit, lambda, k, probs, comp = NULL,
                          periods = seq_along(fit$data$dynamic$labels)) {
  dyn <- fit$data$dynamic
  D <- dim(lambda)[1L]
  lam <- matrix(lambda, D)
  present <- fit_present(fit)
  cells <- dynamic_cells(dyn)
  shown <- which(dyn$period %in% periods & present)
  # Cells in order of period, then group.
  order_key <- match(dyn$period, periods) * (length(dyn$groups) + 1L) +
    (if (is.null(dyn$group)) 0L else dyn$group)
  shown_cells <- unique(cells[shown[order(order_key[shown])]])
  blocks <- lapply(shown_cells, function(c) {
    s <- which(cells == c & present)
    p <- dyn$period[s[1L]]
    r <- rank_summary(draw_ranks(lam[, s, drop = FALSE]), k, probs)
    out <- data.frame(item = dyn$items[dyn$item[s]],
                      period = factor(rep(dyn$labels[p], length(s)),
                                      levels = dyn$labels[periods]), r,
                      stringsAsFactors = FALSE)
    if (!is.null(dyn$group))
      out <- cbind(out[1L], group = factor(rep(dyn$groups[dyn$group[s[1L]]], length(s)),
                                           levels = dyn$groups), out[-1L])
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
  cells <- dynamic_cells(dyn)
  if (scale == "log") for (p in unique(cells[on])) {
    s <- which(cells == p & on)
    pi[, s] <- scaled(pi[, s, drop = FALSE], scale)
  }
  q <- matrix(NA_real_, 3L, ncol(pi))
  q[, on] <- apply(pi[, on, drop = FALSE], 2L, stats::quantile, probs = probs,
                   names = FALSE)
  name <- dyn$items[dyn$item]
  # With groups a panel per group and item, group after group.
  grouped <- !is.null(dyn$group)
  panel <- if (grouped) paste0(dyn$groups[dyn$group], ": ", name) else name
  if (is.null(items)) {
    # The items of highest share, averaged over their periods (in each
    # group, its own).
    score <- tapply(q[2L, ], panel, mean, na.rm = TRUE)
    # An item present in no period has no share to show.
    score <- score[!is.na(score)]
    by <- if (grouped) dyn$groups[dyn$group][match(names(score), panel)] else rep(1L, length(score))
    shown <- unlist(lapply(if (grouped) dyn$groups else 1L, function(k) {
      sc <- score[by == k]
      names(sort(sc, decreasing = TRUE))[seq_len(min(top, length(sc)))]
    }))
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
    # Each group's panels of these items, where it has them.
    sel <- which(on & name %in% items)
    shown <- unique(panel[sel][order(if (grouped) dyn$group[sel] else 0L * sel,
                                     match(name[sel], items))])
  }
  xs <- dyn$position
  if (is.null(main))
    main <- paste(if (x$model == "bradley-terry") "Bradley-Terry" else "Plackett-Luce",
                  "strengths over time")
  # One small panel per item on common axes: overlaid bands of more than
  # two or three items hide each other.
  items <- shown
  n <- length(items)
  ncol <- if (n <= 3L) n else min(4L, ceiling(sqrt(n)))
  shown <- panel %in% items
  if (grouped) {
    # Each group starts a row of its own: empty slots (NA) pad the last.
    of <- dyn$group[match(items, panel)]
    ncol <- min(4L, max(tabulate(of)))
    items <- unlist(lapply(split(items, of), function(x)
      c(x, rep(NA, (-length(x)) %% ncol))), use.names = FALSE)
    n <- length(items)
  }
  nrow <- ceiling(n / ncol)
  ylim <- if (scale == "log") range(q[, shown], na.rm = TRUE)
          else c(0, max(q[3L, shown], na.rm = TRUE))
  old <- graphics::par(mfrow = c(nrow, ncol), oma = c(2.5, 3, 2.5, 0.5),
                       mar = c(2.2, 2.2, 1.6, 0.6), mgp = c(2, 0.6, 0))
  on.exit(graphics::par(old))
  col <- "#1B6CA8"
  band <- grDevices::adjustcolor(col, alpha.f = 0.25)
  for (k in seq_len(n)) {
    if (is.na(items[k])) {
      graphics::plot.new()
      next
    }
    s <- which(panel == items[k])
    s <- s[order(dyn$period[s])]
    px <- xs[dyn$period[s]]
    args <- utils::modifyList(list(
      NA, xlim = range(xs), ylim = ylim, xaxt = "n", xlab = "", ylab = "",
      main = items[k], cex.main = 1, font.main = 1, las = 1), list(...))
    do.call(graphics::plot, args)
    # Many periods: a short tick for each, labels on a few away from the
    # panel's edges, where they would run into the next panel.
    if (length(xs) <= 6L) graphics::axis(1, at = xs, labels = dyn$labels)
    else {
      graphics::axis(1, at = xs, labels = FALSE, tcl = -0.15, lwd = 0, lwd.ticks = 0.5)
      lab <- unique(round(stats::quantile(seq_along(xs), c(0.15, 0.5, 0.85), type = 1)))
      graphics::axis(1, at = xs[lab], labels = dyn$labels[lab])
    }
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
  graphics::mtext(sprintf("%s the items of its %speriod (median, %g%% band)",
                          if (scale == "log") "log-strength, centred over"
                          else "share among", if (grouped) "group and " else "",
                          100 * level),
                  side = 2, outer = TRUE, line = 1.5)
  invisible(x)
}
