# Parsed rankings (see R/rankings.R) arranged for the likelihood and the
# samplers.
#
# Only positions that carry information are kept. When a ranking's set holds
# nothing but the items it names, its last choice is forced: that item joins
# the ranking's "rest", the items of its set still unchosen after its last
# kept position. Rankings left with no position carry no information and are
# dropped, as are (for the samplers) rankings of weight 0.
#
# Rows (the kept rankings) are sorted by their number of positions, longest
# first, so that the rows with a k-th position are rows 1..e[k]. A sum along
# rankings is then a loop over positions on vectors of length e[k], and
# everything costs O(positions + rest pairs), whatever the number of items.
#
#   J          number of items
#   row        the ranking (index in the parsed rankings) of every row
#   e          e[k]: how many rows have a k-th position (non-increasing)
#   cols       cols[[k]]: the items at position k of rows 1..e[k]
#   start      start[k]: positions before position k's, so that position k
#              of row r is number start[k] + r in unlist(cols)
#   w          the weight of every row
#   all        TRUE when every set holds all the items: a row's rest is then
#              every item it does not name at a kept position (not listed)
#   last, full for sets of all items: the last (forced) item of every row
#              that names every item (0 for the others), and those rows
#   rest_item, rest_row  otherwise the rest, as (item, row) pairs by row
#   rest_bins  a bin layout summing the rest pairs by row, NULL when every
#              row has exactly one (rest_item is then in row order)
pl_layout <- function(data, drop_unweighted = TRUE) {
  N <- length(data$length)
  J <- length(data$items)
  len <- data$length
  unnamed <- switch(data$sets, all = J - len, named = integer(N),
                    listed = data$unnamed_length)
  E <- ifelse(unnamed > 0L, len, pmax(len - 1L, 0L))
  keep <- E > 0L
  if (drop_unweighted) keep <- keep & data$weights > 0
  keep <- which(keep)
  row <- keep[order(E[keep], decreasing = TRUE, method = "radix")]
  E <- E[row]
  Emax <- if (length(E)) E[1] else 0L
  e <- rev(cumsum(rev(tabulate(E, Emax))))
  start <- cumsum(c(0L, e))[seq_len(Emax)]
  offset <- cumsum(c(0L, len))[row]
  k <- rep.int(seq_len(Emax), e)
  item <- data$named[offset[sequence(e)] + k]
  lay <- list(J = J, row = row, e = e, start = start,
              cols = lapply(seq_len(Emax), function(j) item[start[j] + seq_len(e[j])]),
              w = data$weights[row], all = data$sets == "all")
  if (lay$all) {
    # Rows that name every item: their rest is their last item.
    full <- unnamed[row] == 0L
    lay$last <- integer(length(row))
    lay$last[full] <- data$named[offset[full] + len[row[full]]]
    lay$full <- which(full)
  } else {
    u <- unnamed[row]
    count <- pmax(u, 1L)
    rest_row <- rep.int(seq_along(row), count)
    listed <- u[rest_row] > 0L
    rest_item <- integer(length(rest_row))
    uoffset <- cumsum(c(0L, unnamed))[row]
    rest_item[listed] <- data$unnamed[uoffset[rest_row[listed]] +
                                        sequence(count)[listed]]
    forced <- rest_row[!listed]
    rest_item[!listed] <- data$named[offset[forced] + len[row[forced]]]
    lay$rest_item <- rest_item
    lay$rest_row <- rest_row
    lay$rest_bins <- if (any(count > 1L)) bin_layout(rest_row, length(row))
  }
  lay
}

# The layout of some rows of `lay` (sorted row numbers). With `bins`, a
# layout of its own, with the bin layouts that sum exposures by item and
# rests by row; without, for rows that change every sweep, `pos` gives where
# their positions and rest pairs sit in the whole layout (see item_sums()),
# and their rest strengths come from the whole layout.
layout_rows <- function(lay, rows, bins = FALSE) {
  e <- findInterval(lay$e, rows)
  e <- e[e > 0L]
  sub <- list(J = lay$J, row = lay$row[rows], e = e,
              cols = lapply(seq_along(e), function(k)
                lay$cols[[k]][rows[seq_len(e[k])]]),
              w = lay$w[rows], all = lay$all)
  if (lay$all) {
    sub$last <- lay$last[rows]
    sub$full <- which(sub$last > 0L)
  }
  sub$start <- cumsum(c(0L, e))[seq_along(e)]
  pos <- lay$start[rep.int(seq_along(e), e)] + rows[sequence(e)]
  if (!lay$all) {
    at <- integer(length(lay$row))
    at[rows] <- seq_along(rows)
    at <- at[lay$rest_row]
    pair <- which(at > 0L)
    sub$rest_item <- lay$rest_item[pair]
    sub$rest_row <- at[pair]
    pos <- c(pos, sum(lay$e) + pair)
  }
  if (bins) {
    sub$bins <- item_bins(sub)
    if (!is.null(lay$rest_bins) && anyDuplicated(sub$rest_row))
      sub$rest_bins <- bin_layout(sub$rest_row, length(rows))
  } else {
    # The last value (the 0 that bin_sums() pads with) goes to the last place.
    sub$pos <- c(pos, sum(lay$e) + length(lay$rest_item) + 1L)
  }
  sub
}

# Bin layout of the exposures by item: over the kept positions, then (when
# sets are listed) over the rest pairs.
item_bins <- function(lay) {
  # integer(0) keeps the bins numeric when no ranking carries information.
  bin_layout(c(unlist(lay$cols), lay$rest_item, integer(0)), lay$J)
}

# Total strength of every row's rest. For sets of all items it is all the
# strength but the row's named items at kept positions, whose sum (`named`)
# is worked out unless given.
rest_strength <- function(lay, lam, named = NULL) {
  if (!lay$all) {
    s <- lam[lay$rest_item]
    return(if (is.null(lay$rest_bins)) s else bin_sums(lay$rest_bins, c(s, 0)))
  }
  N <- length(lay$row)
  full <- lay$full
  if (length(full) == N) return(lam[lay$last])
  if (is.null(named)) {
    named <- numeric(N)
    for (k in seq_along(lay$e)) {
      if (lay$e[k] == N) {
        named <- named + lam[lay$cols[[k]]]
      } else {
        h <- seq_len(lay$e[k])
        named[h] <- named[h] + lam[lay$cols[[k]]]
      }
    }
  }
  total <- sum(lam)
  rest <- total - named
  rest[full] <- lam[lay$last[full]]
  # Where the unnamed items hold a tiny share of the strength, the
  # difference has lost their digits: add them up instead.
  small <- rest < total * 2^-20
  small[full] <- FALSE
  for (i in which(small)) {
    named_i <- vapply(seq_len(sum(lay$e >= i)), function(k) lay$cols[[k]][i],
                      integer(1))
    rest[i] <- sum(lam[-named_i])
  }
  rest
}

# The strength of each row's set still unchosen at each of its kept
# positions k, as suffix[[k]] + rest: `suffix[[k]]` is the strength of its
# items from position k on, `rest` that of its rest (worked out unless
# given).
set_strengths <- function(lay, lam, rest = NULL) {
  e <- lay$e
  suffix <- vector("list", length(e))
  s <- numeric(0)
  for (k in seq.int(length(e), length.out = length(e), by = -1L)) {
    x <- lam[lay$cols[[k]]]
    n <- length(s)
    if (n == e[k]) {
      s <- s + x
    } else {
      # Rows whose last kept position is k start here.
      if (n) x[seq_len(n)] <- x[seq_len(n)] + s
      s <- x
    }
    suffix[[k]] <- s
  }
  if (is.null(rest)) rest <- rest_strength(lay, lam, s)
  list(suffix = suffix, rest = rest)
}

# Waiting times of one sweep for the rows of `lay`, drawn from the last
# position back. At position k a row waits Exp(rate), or Gamma(n, rate) for
# a row that stands for n identical rankings (the sum of their n waits), the
# rate being the strength of its set still unchosen there (`sets`, from
# set_strengths()). Returns `later`, for every position the waiting still to
# come after it (a list by position), and `total`, each row's whole wait.
# With `mean`, every wait is its expectation n / rate instead (for EM).
pl_waiting <- function(lay, sets, n = NULL, mean = FALSE) {
  e <- lay$e
  rest <- sets$rest
  N <- length(rest)
  later <- numeric(N)
  out <- vector("list", length(e))
  for (k in seq.int(length(e), length.out = length(e), by = -1L)) {
    m <- e[k]
    if (m == N) {
      out[[k]] <- later
      gap <- if (mean) (if (is.null(n)) 1 else n)
             else if (is.null(n)) stats::rexp(m) else stats::rgamma(m, n)
      later <- later + gap / (sets$suffix[[k]] + rest)
    } else {
      h <- seq_len(m)
      out[[k]] <- later[h]
      gap <- if (mean) (if (is.null(n)) 1 else n[h])
             else if (is.null(n)) stats::rexp(m) else stats::rgamma(m, n[h])
      later[h] <- later[h] + gap / (sets$suffix[[k]] + rest[h])
    }
  }
  list(later = out, total = later)
}

# What each kept position and rest pair adds to its item's exposure (the
# waiting during which the item was still unchosen), in the order of
# item_bins(), and a trailing 0 for bin_sums(). For sets of all items it is
# the waiting after the position, to be subtracted from the whole wait of
# every row, which every item gains.
exposure_values <- function(lay, wait) {
  if (lay$all) return(unlist(c(wait$later, 0)))
  T <- wait$total
  c(T[sequence(lay$e)] - unlist(wait$later), T[lay$rest_row], 0)
}

# Exposure of every item from the waits of the rows of `part`.
exposure <- function(part, wait, whole = NULL) {
  expo <- item_sums(part, exposure_values(part, wait), whole)
  if (part$all) sum(wait$total) - expo else expo
}

# How many times each item is chosen at a kept position, the rows of `part`
# counting `n` times each.
choice_counts <- function(part, n, whole = NULL) {
  if (all(n == 1)) return(tabulate(as.integer(unlist(part$cols)), part$J))
  item_sums(part, c(n[sequence(part$e)], numeric(length(part$rest_item)), 0),
            whole)
}

# Sums by item of values for the kept positions and rest pairs of `part`
# (ending with a 0): with its own item bins, or, for rows that change every
# sweep, through their places in the whole layout, whose item bins are fixed
# (`whole`: list(size = its number of values, bins = item_bins() of it)).
item_sums <- function(part, values, whole = NULL) {
  if (is.null(whole)) return(bin_sums(part$bins, values))
  full <- numeric(whole$size + 1L)
  full[part$pos] <- values
  bin_sums(whole$bins, full)
}

# Sums of values by bin for a fixed assignment of values to bins, without
# hashing (rowsum()) or a running sum (whose differences lose small bins in
# rounding): each bin's values fill one column of a matrix whose columns
# are summed by .colSums(). Bins of similar size (within 25%) share a matrix,
# padded by the index of a trailing 0 that the values must end with.
bin_layout <- function(bin, nbins) {
  n <- length(bin)
  count <- tabulate(bin, nbins)
  sizes <- unique(ceiling(1.25^(0:ceiling(log(max(count, 1)) / log(1.25) + 1))))
  size <- sizes[findInterval(count - 1L, sizes) + 1L]
  size[count == 0L] <- 0
  ord <- order(bin, method = "radix")
  first <- cumsum(count) - count
  classes <- lapply(sort(unique(size[size > 0])), function(s) {
    b <- which(size == s)
    cnt <- count[b]
    index <- matrix(n + 1L, s, length(b))
    at <- sequence(cnt)
    index[at + (rep.int(seq_along(b), cnt) - 1L) * s] <-
      ord[rep.int(first[b], cnt) + at]
    list(bins = b, index = index, rows = s, cols = length(b))
  })
  list(classes = classes, nbins = nbins)
}

bin_sums <- function(layout, values) {
  out <- numeric(layout$nbins)
  for (cl in layout$classes)
    out[cl$bins] <- .colSums(values[cl$index], cl$rows, cl$cols)
  out
}
