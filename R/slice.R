# One slice-sampling update (Neal, 2003: stepping out, then shrinkage) of
# x under the log density f: exact for any width w. Points where f is not
# finite (NaN included, as where a density overflows far out) lie outside
# the slice.
slice_step <- function(x, f, w = 1, max_steps = 50L) {
  fx <- f(x)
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
  repeat {
    new <- lo + (hi - lo) * stats::runif(1L)
    fnew <- f(new)
    if (is.finite(fnew) && fnew > level) return(new)
    if (new < x) lo <- new else hi <- new
  }
}
