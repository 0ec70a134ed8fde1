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
    if (is.nan(x)) return("NaN")
    if (is.na(x)) return("NA")
    if (is.character(x)) return(paste0("\"", x, "\""))
    # Enough digits that a value just off a bound does not print as it.
    return(if (is.numeric(x)) format(x, digits = 15) else format(x))
  }
  kind <- if (is.matrix(x)) "a matrix" else if (is.data.frame(x)) "a data frame"
          else if (is.list(x)) "a list" else if (is.array(x)) "an array"
          else paste(article(class(x)[1L]), class(x)[1L], "vector")
  sprintf("%s of length %d", kind, length(x))
}

article <- function(word) if (grepl("^[aeiouAEIOU]", word)) "an" else "a"

is_whole <- function(x) {
  if (!is.numeric(x)) return(rep(FALSE, length(x)))
  !is.na(x) & is.finite(x) & x == round(x)
}

# Counts are stored as integers: beyond the integer range they are refused
# here, before any draw, rather than fail inside the chains.
check_count <- function(x, arg, min = 1, call = NULL,
                        max = .Machine$integer.max) {
  ok <- length(x) == 1L && is_whole(x) && x >= min
  if (!ok) {
    must <- if (min == 1) "be a positive whole number"
            else if (min == 0) "be a non-negative whole number"
            else sprintf("be a whole number of at least %d", min)
    abort_arg(arg, must, describe(x), call)
  }
  if (x > max)
    abort_arg(arg, sprintf("be at most %s", format(max, big.mark = ",")),
              describe(x), call)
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

# One of `choices`; the whole vector (an argument's default) is its first.
check_choice <- function(x, choices, arg, call = NULL) {
  if (identical(x, choices)) return(choices[1L])
  if (!(is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices))
    abort_arg(arg, paste("be", paste0("\"", choices, "\"", collapse = " or ")),
              describe(x), call)
  x
}

# The shape and rate of a gamma prior.
check_gamma_prior <- function(x, arg, call = NULL) {
  ok <- is.numeric(x) && length(x) == 2L && !anyNA(x) && all(is.finite(x)) &&
    all(x > 0)
  if (!ok) abort_arg(arg, "be two positive finite numbers (shape and rate)",
                     if (is.numeric(x) && length(x) == 2L)
                       paste0("c(", toString(format(x, trim = TRUE)), ")") else describe(x),
                     call)
  unname(as.numeric(x))
}

# A vector with one non-missing entry per ranking, item, ...
check_per_entry <- function(x, n, arg, per, call = NULL) {
  if (!is.atomic(x) || is.null(x) || is.array(x) && length(dim(x)) > 1L)
    abort_arg(arg, sprintf("be a vector with one entry per %s", per),
              describe(x), call)
  if (length(x) != n)
    abort_arg(arg, sprintf("have length %d (one entry per %s)", n, per),
              sprintf("length %d", length(x)), call)
  if (anyNA(x))
    abort_arg(arg, "not contain missing values", call = call,
              detail = sprintf("entry %d is NA", which(is.na(x))[1]))
  x
}

# The settings every sampler shares.
check_run <- function(iter, warmup, chains, shape, rate, call) {
  out <- list(iter = check_count(iter, "iter", call = call),
              warmup = check_count(warmup, "warmup", min = 0, call = call),
              chains = check_count(chains, "chains", call = call),
              shape = check_positive(shape, "shape", call = call),
              rate = check_positive(rate, "rate", call = call))
  if (out$iter + as.numeric(out$warmup) > .Machine$integer.max)
    abort_arg("warmup", sprintf("leave `iter + warmup` at most %s",
                                format(.Machine$integer.max, big.mark = ",")),
              describe(warmup), call)
  progress_option(call)
  out
}

# A limit on how many things to show: a whole number of at least `min`, or
# Inf.
check_limit <- function(x, arg, call = NULL, min = 1) {
  ok <- length(x) == 1L && is.numeric(x) && !is.na(x) && x >= min &&
    (is.infinite(x) || is_whole(x))
  if (!ok) abort_arg(arg, paste(if (min == 0) "be a non-negative" else "be a positive",
                                "whole number or `Inf`"), describe(x), call)
  as.numeric(x)
}

# Below these, draws of the prior underflow double precision: a strength
# with no wins, Gamma(shape, rate), falls under the smallest double with
# probability about exp(-708 shape), and the total of a set of S strengths,
# Gamma(S shape, rate), which the rescaling move draws every sweep, with
# probability about exp(-708 S shape). Refused before any draw.
check_shape <- function(shape, S, call) {
  low <- shape_floor(S)
  if (shape < low)
    abort_arg("shape", sprintf("be at least %s%s", format(low, digits = 3),
                               if (low > 0.01) sprintf(" with %d strengths", S)
                               else ""),
              describe(shape), call, detail = paste(
                "below that the strengths' gamma prior puts so much mass near 0",
                "that its draws underflow double precision"))
  shape
}

shape_floor <- function(S) max(0.01, 0.1 / S)
