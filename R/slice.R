# One slice-sampling update (Neal, 2003: stepping out, then shrinkage) of
# x under the log density f: exact for any width w. Points where f is not
# finite (NaN included, as where a density overflows far out) lie outside
# the slice.
slice_step <- function(x, f, w = 1, max_steps = 50L) {
  fx <- f(x)
  # At a point where the density cannot be evaluated no slice holds it,
  # and shrinking towards it would never end: the step stays there. (From
  # a point of zero density, -Inf, any point of positive density is taken.)
  if (is.nan(fx)) return(x)
  level <- fx - stats::rexp(1L)
  lo <- x - w * stats::runif(1L)
  hi <- lo + w
  j <- floor(max_steps * stats::runif(1L))
  k <- max_steps - 1L - j
  while (j > 0 && isTRUE(f(lo) > level)) {
    lo <- lo - w
    j <- j - 1
  }
  while (k > 0 && isTRUE(f(hi) > level)) {
    hi <- hi + w
    k <- k - 1
  }
  # Shrinking halves the interval about every other try: long before the
  # last of these tries it holds x alone, which a finite f(x) accepts.
  for (try in seq_len(2000L)) {
    new <- lo + (hi - lo) * stats::runif(1L)
    fnew <- f(new)
    if (is.finite(fnew) && fnew > level) return(new)
    if (new < x) lo <- new else hi <- new
  }
  x
}
