# The Plackett-Luce log-likelihood of parsed rankings (see R/rankings.R;
# fits keep theirs in `fit$data`) under one or more sets of strengths.
#
# `lambda` is a K x J matrix (one row of strengths per cluster or group) or a
# vector of J strengths. The result is N x K: entry [i, c] is the log
# probability of ranking i, as one judge gave it (weights are not applied),
# under the strengths of row c: the sum over its named positions of the log
# of the chosen item's strength over the strength of its set's items not yet
# chosen. Rankings that carry no information get 0.
pl_loglik <- function(data, lambda) {
  lambda <- matrix(lambda, ncol = length(data$items))
  lay <- pl_layout(data, drop_unweighted = FALSE)
  out <- matrix(0, length(data$length), nrow(lambda))
  out[lay$row, ] <- layout_loglik(lay, lambda)
  out
}

# The same for the rows of a layout: length(lay$row) x K.
layout_loglik <- function(lay, lambda) {
  out <- matrix(0, length(lay$row), nrow(lambda))
  for (c in seq_len(nrow(lambda))) {
    lam <- lambda[c, ]
    out[, c] <- rows_loglik(lay, lam, rest_strength(lay, lam))
  }
  out
}

# Log-likelihood of the rows of `lay` under strengths `lam`, given the
# strength of each row's rest. Multiplies the choice probabilities and takes
# one log per 16 positions (far fewer logs than positions); rows where a
# product underflows (to 0, or below the normal range where it loses
# precision) are redone on the log scale.
rows_loglik <- function(lay, lam, rest) {
  ll <- rows_loglik_pass(lay, lam, rest, exact = FALSE)
  bad <- which(is.na(ll))
  if (length(bad))
    ll[bad] <- rows_loglik_pass(layout_rows(lay, bad), lam, rest[bad],
                                exact = TRUE)
  ll
}

# One pass over the positions; without `exact`, NA marks the rows to redo.
rows_loglik_pass <- function(lay, lam, rest, exact) {
  e <- lay$e
  n <- length(rest)
  acc <- rest
  ll <- numeric(n)
  prob <- rep(1, n)
  last <- length(e)
  for (k in seq.int(last, length.out = last, by = -1L)) {
    x <- lam[lay$cols[[k]]]
    if (e[k] == n) {
      acc <- acc + x
      if (exact) ll <- ll + (log(x) - log(acc)) else prob <- prob * (x / acc)
    } else {
      h <- seq_len(e[k])
      left <- acc[h] + x
      acc[h] <- left
      if (exact) ll[h] <- ll[h] + (log(x) - log(left))
      else prob[h] <- prob[h] * (x / left)
    }
    if (!exact && (last - k + 1L) %% 16L == 0L) {
      ll <- ll + log_normal(prob)
      prob[] <- 1
    }
  }
  if (exact) ll else ll + log_normal(prob)
}

log_normal <- function(p) {
  out <- log(p)
  out[p < .Machine$double.xmin] <- NA
  out
}

# layout_loglik() for many sets of strengths at once (the rows of `lambda`,
# draws x clusters): each position's arithmetic runs over all sets and all
# rows of the layout together, sets x rows (a row's entries contiguous), in
# blocks of sets that keep these matrices small.
draws_layout_loglik <- function(lay, lambda) {
  R <- nrow(lambda)
  n <- length(lay$row)
  out <- matrix(0, n, R)
  size <- max(1L, 2^16 %/% max(1L, n))
  for (from in seq.int(1L, R, by = size)) {
    b <- from:min(R, from + size - 1L)
    lam <- lambda[b, , drop = FALSE]
    out[, b] <- t(rows_loglik_sets(lay, lam, rest_strengths(lay, lam)))
  }
  out
}

# rest_strength() for the rows of `lam`: sets x rows of the layout.
rest_strengths <- function(lay, lam) {
  n <- length(lay$row)
  R <- nrow(lam)
  if (!lay$all) {
    s <- lam[, lay$rest_item, drop = FALSE]
    if (is.null(lay$rest_bins)) return(s)
    return(unname(t(rowsum(t(s), lay$rest_row, reorder = TRUE))))
  }
  full <- lay$full
  if (length(full) == n) return(lam[, lay$last, drop = FALSE])
  named <- matrix(0, R, n)
  for (k in seq_along(lay$e)) {
    h <- seq_len(lay$e[k])
    named[, h] <- named[, h, drop = FALSE] + lam[, lay$cols[[k]], drop = FALSE]
  }
  total <- matrix(rowSums(lam), R, n)
  rest <- total - named
  rest[, full] <- lam[, lay$last[full], drop = FALSE]
  # As in rest_strength(): add up the unnamed items where the difference
  # has lost their digits.
  small <- rest < total * 2^-20
  small[, full] <- FALSE
  at <- which(small, arr.ind = TRUE)
  for (a in seq_len(nrow(at))) {
    i <- at[a, 2L]
    named_i <- vapply(seq_len(sum(lay$e >= i)), function(k) lay$cols[[k]][i],
                      integer(1))
    rest[at[a, 1L], i] <- sum(lam[at[a, 1L], -named_i])
  }
  rest
}

# rows_loglik() for the rows of `lam`, given `rest` (sets x rows): the same
# products and logs, entry by entry, and the entries where a product
# underflows redone on the log scale one set at a time.
rows_loglik_sets <- function(lay, lam, rest) {
  e <- lay$e
  n <- ncol(rest)
  acc <- rest
  ll <- matrix(0, nrow(rest), n)
  prob <- matrix(1, nrow(rest), n)
  last <- length(e)
  for (k in seq.int(last, length.out = last, by = -1L)) {
    x <- lam[, lay$cols[[k]], drop = FALSE]
    if (e[k] == n) {
      acc <- acc + x
      prob <- prob * (x / acc)
    } else {
      h <- seq_len(e[k])
      left <- acc[, h, drop = FALSE] + x
      acc[, h] <- left
      prob[, h] <- prob[, h, drop = FALSE] * (x / left)
    }
    if ((last - k + 1L) %% 16L == 0L) {
      ll <- ll + log_normal(prob)
      prob[] <- 1
    }
  }
  ll <- ll + log_normal(prob)
  for (r in which(rowSums(is.na(ll)) > 0L)) {
    bad <- which(is.na(ll[r, ]))
    ll[r, bad] <- rows_loglik_pass(layout_rows(lay, bad), lam[r, ], rest[r, bad],
                                   exact = TRUE)
  }
  ll
}
