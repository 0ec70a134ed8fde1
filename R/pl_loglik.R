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
