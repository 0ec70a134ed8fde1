# Argument checks shared by the exported functions. Every error goes through
# abort_arg() so messages read the same way everywhere:
# "`iter` must be a positive whole number, not -1."

abort_arg <- function(arg, must, not = NULL, call = NULL, detail = NULL) {
  msg <- paste0("`", arg, "` must ", must)
  if (!is.null(not)) msg <- paste0(msg, ", not ", not)
  if (!is.null(detail)) msg <- paste0(msg, "; ", detail)
  stop(errorCondition(paste0(msg, "."), class = "tolvane_error_argument",
                      call = call))
}

# A short description of a value for the "not ..." part of a message.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) == 1L && is.atomic(x) && !is.object(x)) {
    if (is.na(x)) return("NA")
    if (is.character(x)) return(paste0("\"", x, "\""))
    return(format(x))
  }
  kind <- if (is.matrix(x)) "matrix" else if (is.data.frame(x)) "data frame"
          else if (is.list(x)) "list" else paste(class(x)[1L], "vector")
  sprintf("a %s of length %d", kind, length(x))
}

is_whole <- function(x) {
  if (!is.numeric(x)) return(rep(FALSE, length(x)))
  !is.na(x) & is.finite(x) & x == round(x)
}

check_count <- function(x, arg, min = 1, call = NULL) {
  ok <- length(x) == 1L && is_whole(x) && x >= min
  if (!ok) {
    must <- if (min == 1) "be a positive whole number"
            else if (min == 0) "be a non-negative whole number"
            else sprintf("be a whole number of at least %d", min)
    abort_arg(arg, must, describe(x), call)
  }
  as.integer(x)
}

check_positive <- function(x, arg, call = NULL) {
  ok <- length(x) == 1L && is.numeric(x) && !is.na(x) && is.finite(x) && x > 0
  if (!ok) abort_arg(arg, "be a positive finite number", describe(x), call)
  as.numeric(x)
}

check_flag <- function(x, arg, call = NULL) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x)))
    abort_arg(arg, "be `TRUE` or `FALSE`", describe(x), call)
  x
}

# `NULL` (chosen automatically) or a flag.
check_auto_flag <- function(x, arg, call = NULL) {
  if (is.null(x)) return(NULL)
  if (!(is.logical(x) && length(x) == 1L && !is.na(x)))
    abort_arg(arg, "be `NULL`, `TRUE` or `FALSE`", describe(x), call)
  x
}

check_probs <- function(x, arg, call = NULL) {
  ok <- is.numeric(x) && length(x) >= 1L && !anyNA(x) && all(x > 0 & x < 1)
  if (!ok) abort_arg(arg, "be a numeric vector of probabilities in (0, 1)",
                     describe(x), call)
  x
}

# The shape and rate of a gamma prior.
check_gamma_prior <- function(x, arg, call = NULL) {
  ok <- is.numeric(x) && length(x) == 2L && !anyNA(x) && all(is.finite(x)) &&
    all(x > 0)
  if (!ok) abort_arg(arg, "be two positive finite numbers (shape and rate)",
                     if (is.numeric(x) && length(x) == 2L)
                       paste0("c(", toString(format(x)), ")") else describe(x),
                     call)
  unname(as.numeric(x))
}

# A vector with one non-missing entry per ranking, item, ...
check_per_entry <- function(x, n, arg, per, call = NULL) {
  must <- sprintf("have length %d (one entry per %s)", n, per)
  if (!is.atomic(x) || is.null(x) || length(x) != n)
    abort_arg(arg, must, if (is.atomic(x) && !is.null(x))
      sprintf("length %d", length(x)) else describe(x), call)
  if (anyNA(x))
    abort_arg(arg, "not contain missing values", call = call,
              detail = sprintf("entry %d is NA", which(is.na(x))[1]))
  x
}

# The settings every sampler shares.
check_run <- function(iter, warmup, chains, shape, rate, call) {
  list(iter = check_count(iter, "iter", call = call),
       warmup = check_count(warmup, "warmup", min = 0, call = call),
       chains = check_count(chains, "chains", call = call),
       shape = check_positive(shape, "shape", call = call),
       rate = check_positive(rate, "rate", call = call))
}

# A limit on how many things to show: a positive whole number or Inf.
check_limit <- function(x, arg, call = NULL) {
  ok <- length(x) == 1L && is.numeric(x) && !is.na(x) && x >= 1 &&
    (is.infinite(x) || is_whole(x))
  if (!ok) abort_arg(arg, "be a positive whole number or `Inf`", describe(x), call)
  as.numeric(x)
}
