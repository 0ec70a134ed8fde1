# Times of games and the periods of a dynamic model.
#
# Periods are the distinct times, in order, or with `period` the bins of a
# regular grid that hold a game. Consecutive periods are one step of each
# item's chain apart when they are distinct times (whatever the gap between
# the times: a season is a season); on a grid of bins a gap of k bins is k
# steps (see R/prior_dynamic.R). Each item has one strength per period
# from its first game to its last, periods without its games included: the
# strengths, item after item, are what the samplers see, named
# "<item>,<period>", each period by its time (or its bin's start).

# Times of games (a `time` column of `wins`) or of rankings (the `time`
# argument of pl_gibbs()): numbers, Date, POSIXct or an ordered factor, no
# NA. `arg` names what holds them, `per` what each one times.
check_time <- function(x, call, arg = "wins", per = "game") {
  column <- arg == "wins"
  kinds <- "numbers, `Date`, `POSIXct` or an ordered factor"
  must <- if (column) paste("have a `time` column of", kinds) else paste("be", kinds)
  if (!is.null(dim(x)) || is.list(x))
    abort_arg(arg, must, call = call, detail = sprintf("it is %s", column_kind(x)))
  ok <- (is.numeric(x) && !is.object(x)) || inherits(x, "Date") ||
    inherits(x, "POSIXct") || is.ordered(x)
  if (!ok) {
    detail <- sprintf("it is %s", column_kind(x))
    if (is.character(x) || is.factor(x))
      detail <- paste0(detail, ": its order could be that of the values as ",
                       "text or that of the times they name; convert it with ",
                       "`as.Date()`, `as.POSIXct()` or `factor(..., ordered = TRUE)`")
    abort_arg(arg, must, call = call, detail = detail)
  }
  bad <- which(is.na(x) | (is.numeric(unclass(x)) & !is.finite(unclass(x))))
  if (length(bad))
    abort_arg(arg, sprintf("have a %s for every %s", if (column) "`time`" else "time", per),
              call = call, detail = sprintf("%s %d has %s", if (column) "row" else "entry",
                                            bad[1], format(x[bad[1]])))
  x
}

# Period labels and grid positions of the games' times. `period`: NULL
# (distinct times), a positive number (bins of that width, for numbers and
# Dates, in days), or for Date and POSIXct times one of "day", "week",
# "month", "quarter", "year". Returns list(of = period of each game,
# labels, position).
time_periods <- function(time, period, call) {
  units <- c("day", "week", "month", "quarter", "year")
  if (is.null(period)) {
    if (is.ordered(time)) {
      lev <- levels(time)[sort(unique(as.integer(time)))]
      return(list(of = match(as.character(time), lev), labels = lev,
                  position = seq_along(lev),
                  grid = list(kind = "times", keys = match(lev, levels(time)),
                              time = time_kind(time))))
    }
    values <- sort(unique(time))
    return(list(of = match(unclass(time), unclass(values)),
                labels = time_labels(values), position = seq_along(values),
                grid = list(kind = "times", keys = as.numeric(unclass(values)),
                            time = time_kind(time))))
  }
  if (is.ordered(time))
    abort_arg("period", "be `NULL` with an ordered factor `time`",
              describe(period), call, detail = "its levels are the periods")
  if (is.character(period)) {
    if (!inherits(time, c("Date", "POSIXct")))
      abort_arg("period", "be `NULL` or a positive number with numeric times",
                describe(period), call)
    unit <- check_choice(period, units, "period", call)
    cal <- calendar_bins(time, unit)
    used <- sort(unique(cal$bin))
    starts <- cal$start[match(used, cal$bin)]
    return(list(of = match(cal$bin, used),
                labels = as.character(structure(starts, class = "Date")),
                position = used - used[1] + 1,
                grid = list(kind = "unit", unit = unit, first = used[1],
                            time = time_kind(time))))
  }
  width <- check_positive(period, "period", call)
  if (inherits(time, "POSIXct"))
    abort_arg("period", "be one of \"day\", \"week\", \"month\", \"quarter\", \"year\" with `POSIXct` times",
              describe(period), call,
              detail = "a number could be read as seconds or as days")
  t <- as.numeric(time)
  origin <- min(t)
  bin <- floor((t - origin) / width + 1e-9)
  used <- sort(unique(bin))
  starts <- origin + used * width
  labels <- if (inherits(time, "Date")) as.character(as.Date(starts, origin = "1970-01-01"))
            else time_labels(starts)
  list(of = match(bin, used), labels = labels, position = used + 1,
       grid = list(kind = "width", width = width, origin = origin,
                   time = time_kind(time)))
}

# The calendar bin of each time (`unit`: "day", "week", "month", "quarter"
# or "year"), counted on the calendar of its local date: for `POSIXct`
# times the date in the zone `tz` (by default their own `tzone`, or the
# session's without one). cut() steps `POSIXct` times by fixed seconds
# from the first midnight, so that after a change of daylight saving a
# day began at 23:00 or 01:00 and late games fell in the wrong day. Bins
# are days since 1970-01-01, weeks from Monday (as cut.Date()), months
# and quarters from year 0, years; consecutive bins are one step apart.
# Returns list(bin, start): each time's bin and the first date of that
# bin, in days since 1970-01-01.
calendar_bins <- function(time, unit, tz = NULL) {
  if (inherits(time, "POSIXct")) {
    if (is.null(tz)) tz <- attr(time, "tzone")[1]
    if (is.null(tz) || is.na(tz)) tz <- ""
    lt <- as.POSIXlt(time, tz = tz)
    day <- as.numeric(unclass(as.Date(lt)))
  } else {
    day <- floor(as.numeric(unclass(time)))
    lt <- as.POSIXlt(structure(day, class = "Date"))
  }
  year <- lt$year + 1900
  mon <- lt$mon
  jan1 <- day - lt$yday
  leap <- year %% 4 == 0 & (year %% 100 != 0 | year %% 400 == 0)
  switch(unit,
    day = list(bin = day, start = day),
    # 1970-01-01 was a Thursday: week 0 runs from Monday 1969-12-29.
    week = list(bin = (day + 3) %/% 7, start = 7 * ((day + 3) %/% 7) - 3),
    month = list(bin = year * 12 + mon, start = day - (lt$mday - 1)),
    quarter = {
      q <- mon %/% 3
      list(bin = year * 4 + q, start = jan1 + c(0, 90, 181, 273)[q + 1] + (leap & q > 0))
    },
    year = list(bin = year, start = jan1))
}

# What a fit keeps of the class of its times, to read new times alike.
time_kind <- function(time) {
  if (is.ordered(time)) return(list(class = "ordered", levels = levels(time)))
  if (inherits(time, "POSIXct"))
    return(list(class = "POSIXct", tz = attr(time, "tzone")))
  list(class = if (inherits(time, "Date")) "Date" else "numeric")
}

# Positions of new times (`time`, from `newdata`) on the grid of a fit's
# periods (`dyn`: the fit's layout, see dynamic_layout()): whole numbers,
# a period's own where the time falls in one. Between or beyond the fit's
# distinct times (no `period`) steps cannot be read off the times: the
# distinct new times before the first period and after the last continue
# the sequence, one step each, as the fit's own times are, and a time
# between two periods is in the earlier one, the last state seen (there
# is no step of the chain between two consecutive periods). On a grid, a
# time in a bin without games keeps its bin's position, between two
# periods: dynamic_strength_draws() bridges the chain there.
time_positions <- function(time, dyn, arg, call) {
  grid <- dyn$grid
  kind <- grid$time
  what <- switch(kind$class, numeric = "numbers", Date = "`Date`s",
                 POSIXct = "`POSIXct` times",
                 ordered = "levels of the fit's ordered factor of times")
  # New times in a column of `newdata`, or in pl_gibbs()'s `time` argument.
  column <- arg != "time"
  bad_kind <- function(detail)
    abort_arg(arg, sprintf(if (column) "have a `time` column of %s, as the fit's times"
                           else "be %s, as the fit's times", what),
              call = call, detail = detail)
  if (!is.null(dim(time)) || is.list(time)) bad_kind(sprintf("it is %s", column_kind(time)))
  key <- switch(kind$class,
    numeric = if (is.numeric(time) && !is.object(time)) as.numeric(time)
              else bad_kind(sprintf("it is %s", column_kind(time))),
    Date = if (inherits(time, "Date")) as.numeric(unclass(time))
           else bad_kind(sprintf("it is %s", column_kind(time))),
    POSIXct = if (inherits(time, "POSIXct")) as.numeric(unclass(time))
              else bad_kind(sprintf("it is %s", column_kind(time))),
    ordered = {
      if (!(is.character(time) || is.factor(time)))
        bad_kind(sprintf("it is %s", column_kind(time)))
      if (is.factor(time) && !identical(levels(time), kind$levels))
        bad_kind("its levels differ from those of the fit's times")
      k <- match(as.character(time), kind$levels)
      if (anyNA(k[!is.na(time)]))
        bad_kind(sprintf("%s is none of them",
                         describe(as.character(time)[!is.na(time) & is.na(k)][1])))
      as.numeric(k)
    })
  miss <- which(is.na(key) | !is.finite(key))
  if (length(miss))
    abort_arg(arg, if (column) "have a `time` for every row" else "hold finite times, no `NA`",
              call = call, detail = sprintf("%s %d has %s", if (column) "row" else "entry",
                                            miss[1], format(time[miss[1]])))
  pos <- switch(grid$kind,
    times = {
      keys <- grid$keys
      at <- findInterval(key, keys)
      after <- sort(unique(key[key > max(keys)]))
      before <- sort(unique(key[key < min(keys)]), decreasing = TRUE)
      at[key > max(keys)] <- length(keys) + match(key[key > max(keys)], after)
      at[key < min(keys)] <- 1 - match(key[key < min(keys)], before)
      at
    },
    width = floor((key - as.numeric(unclass(grid$origin))) / grid$width + 1e-9) + 1,
    # New times on the fit's calendar: their dates in the fit's zone, so
    # that an instant falls in the same bin whatever zone it is given in.
    unit = calendar_bins(time, grid$unit, if (is.null(kind$tz)) "" else kind$tz[1])$bin -
      grid$first + 1)
  pos
}

# Labels of period times: whole numbers in full ("2009", not "2009.0").
time_labels <- function(values) {
  if (is.numeric(values) && !is.object(values)) return(id_strings(values))
  format(values)
}

# The strengths of a dynamic model from a comparison set with times: each
# item's periods from its first game to its last. Returns the layout the
# prior needs (R/prior_dynamic.R) and the comparison set over strengths,
# read by the likelihood's steps as if each strength were an item. With
# `levels` (the groups of bt_gibbs(group =), the games' own in
# `comparisons$games$group`), each group's items are items of their own,
# group after group, so that every group-item pair has its own chain:
# `item` then indexes these (`items` repeats the names per group),
# `group` gives each strength's group, and `cell` each strength's group
# and period, the sets whose strengths the likelihood compares.
dynamic_layout <- function(comparisons, period, call, levels = NULL) {
  g <- comparisons$games
  keep <- g$count > 0
  # Items have strengths from their first game to their last: without a
  # game there are none to fit.
  if (!any(keep))
    abort_arg("wins", "hold a game of positive count with a `time` column", call = call,
              detail = "over time an item has strengths from its first game to its last")
  per <- time_periods(comparisons$time, period, call)
  p <- per$of[keep]
  n <- length(comparisons$items)
  K <- max(1L, length(levels))
  shift <- if (!is.null(levels)) (g$group[keep] - 1L) * n else 0L
  w <- g$winner[keep] + shift
  l <- g$loser[keep] + shift
  items <- rep(comparisons$items, K)
  dyn <- chain_layout(c(w, l), c(p, p), n * K, per, items)
  vcmp <- comparison_set(dyn$names, dyn$at(w, p), dyn$at(l, p), g$count[keep],
                         g$tie[keep], g$home[keep])
  vcmp$n_games <- comparisons$n_games
  dyn$at <- NULL
  dyn <- group_cells(dyn, n, levels)
  if (!is.null(levels)) vcmp$items <- dyn$names
  c(dyn, list(comparisons = vcmp))
}

# A layout of chain_layout() whose items are the `n` items of each group of
# `levels` in turn (none: the layout as it is, its cells its periods):
# each strength's `group`, its name prefixed by the group, and its `cell`,
# its group and period numbered group after group.
group_cells <- function(dyn, n, levels) {
  dyn$cell <- dyn$period
  if (is.null(levels)) return(dyn)
  dyn$group <- (dyn$item - 1L) %/% n + 1L
  dyn$groups <- levels
  dyn$names <- paste0(levels[dyn$group], ",", dyn$names)
  key <- (dyn$group - 1L) * length(dyn$labels) + dyn$period
  dyn$cell <- match(key, sort(unique(key)))
  dyn
}

# The set of each strength of a dynamic fit's layout within which shares
# and ranks are taken: its period, or with groups its group and period.
dynamic_cells <- function(dyn) if (is.null(dyn$cell)) dyn$period else dyn$cell

# The strengths of items active in periods: item `item[k]` (of `n_items`)
# is seen in period `period[k]` (of the periods `per`, from
# time_periods()), and has a strength in each period from the first in
# which it is seen to the last. `at(i, t)` is the strength of item i in
# period t.
chain_layout <- function(item_seen, period_seen, n_items, per, items) {
  lo <- rep(NA_integer_, n_items)
  hi <- rep(NA_integer_, n_items)
  seen <- sort(unique(item_seen))
  lo[seen] <- as.integer(tapply(period_seen, item_seen, min))
  hi[seen] <- as.integer(tapply(period_seen, item_seen, max))
  active <- which(!is.na(lo))
  len <- hi[active] - lo[active] + 1L
  item <- rep(active, len)
  offset <- sequence(len) - 1L
  period_of <- lo[item] + offset
  first <- offset == 0L
  n <- length(item)
  # Strength of item i in period t: start of i's run plus t - lo[i].
  start <- integer(n_items)
  start[active] <- cumsum(c(0L, len[-length(len)])) + 1L
  at <- function(i, t) start[i] + t - lo[i]
  from <- which(c(!first[-1L], FALSE))
  pos <- per$position
  list(n_strengths = n, item = item, period = period_of, first = first,
       from = from, gap = pos[period_of[from + 1L]] - pos[period_of[from]],
       step = offset[from + 1L], names = paste0(items[item], ",", per$labels[period_of]),
       labels = per$labels, position = pos, items = items, grid = per$grid,
       at = at)
}
