# Identical rankings (the same items named in the same order, the same set
# and the same group, and with judges' covariates the same row of their
# design) are merged into one weighted row before sampling. The
# posterior is that of the data as given: a row of weight w stands for w
# judges, its waiting times at each position are one Gamma(w) draw (the
# sum of their w exponentials) and in a mixture its judges' clusters one
# multinomial draw, so a sweep costs the same whatever the weights.

# Parsed rankings (R/rankings.R) with their duplicates merged, or NULL when
# there are none: list(data, row), `data` holding the distinct rankings in
# order of first occurrence with the sum of their weights, `row` the
# merged row of every given ranking.
merge_rankings <- function(data) {
  id <- ranking_keys(data)
  if (!anyDuplicated(id)) return(NULL)
  first <- which(!duplicated(id))
  row <- match(id, id[first])
  list(data = subset_rankings(data, first,
                              weights = as.vector(rowsum(data$weights, row))),
       row = row)
}

# A whole number per ranking, equal for identical rankings only. Built a
# position at a time over the rankings that reach it (longest first), so
# the cost follows the number of named items, not rankings x items.
ranking_keys <- function(data) {
  N <- length(data$length)
  id <- dense_key(data$length, if (is.null(data$group)) 0L else data$group)
  # Judges with other covariates have other cluster probabilities.
  if (!is.null(data$judge_key)) id <- dense_key(id, data$judge_key)
  J <- length(data$items)
  # A tie is part of the ranking: item m tied with the one before counts
  # as item m + J.
  named <- if (is.null(data$tied)) data$named else data$named + J * data$tied
  id <- extend_keys(id, named, data$length, J * (1L + !is.null(data$tied)))
  if (identical(data$sets, "listed")) {
    id <- dense_key(id, data$unnamed_length)
    id <- extend_keys(id, data$unnamed, data$unnamed_length,
                      length(data$items))
  }
  id
}

# Dense ids of the pairs (a, b) of whole numbers.
dense_key <- function(a, b) {
  x <- as.numeric(a) * (max(b, 0) + 1) + b
  match(x, unique(x))
}

# Refines the ids by the items each ranking lists (`values`, `len` per
# ranking, one ranking after the other; ids in 1..J).
extend_keys <- function(id, values, len, J) {
  if (!length(values)) return(id)
  offset <- cumsum(c(0, len))[seq_along(len)]
  ord <- order(len, decreasing = TRUE, method = "radix")
  reach <- rev(cumsum(rev(tabulate(len, max(len)))))
  for (k in seq_along(reach)) {
    r <- ord[seq_len(reach[k])]
    x <- id[r] * (J + 1) + values[offset[r] + k]
    id[r] <- match(x, unique(x))
    # Rankings that stop before k keep ids that may now clash: shift them.
    if (reach[k] < length(id)) id[-r] <- id[-r] + reach[k]
  }
  match(id, unique(id))
}

# The rankings `rows` of parsed rankings, with new weights.
subset_rankings <- function(data, rows, weights = data$weights[rows]) {
  pick <- function(values, len) {
    offset <- cumsum(c(0, len))[rows]
    values[rep.int(offset, len[rows]) + sequence(len[rows])]
  }
  out <- data
  out$named <- pick(data$named, data$length)
  if (!is.null(data$tied)) out$tied <- pick(data$tied, data$length)
  out$length <- data$length[rows]
  if (identical(data$sets, "listed")) {
    out$unnamed <- pick(data$unnamed, data$unnamed_length)
    out$unnamed_length <- data$unnamed_length[rows]
  }
  out$weights <- weights
  if (!is.null(data$group)) out$group <- data$group[rows]
  if (!is.null(data$judge_key)) {
    out$judge_key <- data$judge_key[rows]
    out$judge_X <- data$judge_X[rows, , drop = FALSE]
  }
  out$merge <- NULL
  out
}
