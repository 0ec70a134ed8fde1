# Compiled forms of a sampler's steps (TolvaneCore, src/core/sweeps.cpp),
# for models whose parts all have one: the driver runs them in place of
# the R steps, which stay as the general route (and the reference they are
# tested against). They draw the same variates in the same order, so a
# seeded fit is the same either way.

# Static paired comparisons under independent gamma priors (one set, no
# contest variables): NULL, or function(state, keep) running length(keep)
# augmentation sweeps of bt_pair_step() and prior_gamma()$draw() from
# `state`, recording those `keep` marks: list(state, draws).
# `data$compiled = FALSE` keeps the R steps.
bt_compiled_sweeps <- function(data, settings) {
  if (isFALSE(data$compiled) || is.function(settings$prior) || !identical(data$K, 1L) ||
      !is.null(data$contest) || !is.null(data$units) || !is.null(data$davidson))
    return(NULL)
  if (!is.null(data$pairs)) {
    # The kernel's order: the upper triangle's compared pairs, row by row.
    if (!data$identity) return(NULL)
    up <- which(upper.tri(data$pairs) & data$pairs > 0L, arr.ind = TRUE)
    up <- up[order(up[, 1L], up[, 2L]), , drop = FALSE]
    si <- as.integer(up[, 1L])
    sj <- as.integer(up[, 2L])
    A <- as.numeric(data$pairs[up])
    B <- NULL
  } else {
    si <- as.integer(data$si)
    sj <- as.integer(data$sj)
    A <- as.numeric(if (data$has_ties) data$shape_i else data$games)
    B <- if (data$has_ties) as.numeric(data$shape_j)
  }
  at_home <- if (data$has_home) as.integer(seq_along(si) %in% data$at_home)
  counts <- c(if (data$has_ties) as.numeric(data$n_ties) else 0,
              if (data$has_home) as.numeric(data$home_won) else 0)
  priors <- as.numeric(c(settings$theta_prior, settings$home_prior,
                         settings$shape, settings$rate))
  won <- as.numeric(data$won)
  rescale <- as.integer(isTRUE(settings$rescale))
  function(state, keep) {
    res <- .Call(`_TolvaneCore_pairs_sweeps`$address, state$lambda,
                 as.numeric(state$theta), as.numeric(state$home), si, sj, A, B, at_home,
                 won, counts, priors, rescale, keep)
    state$lambda <- res$lambda
    state$theta <- res$theta
    state$home <- res$home
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}

# The augmentation step of a sampler from its compiled sweeps, every
# `every`th sweep (as augment_step()).
compiled_step <- function(sweeps, every = 1L) {
  function(state, s, warmup) {
    if (s %% every != 0L) return(state)
    sweeps(state, FALSE)$state
  }
}

# Plackett-Luce rankings with one set of strengths under independent gamma
# priors: NULL, or function(state, keep) running length(keep) sweeps of
# pl_grouped_step() and prior_gamma()$draw() (as bt_compiled_sweeps()).
# `data$compiled = FALSE` keeps the R steps.
pl_compiled_sweeps <- function(data, settings) {
  if (isFALSE(data$compiled) || is.function(settings$prior) || !identical(data$K, 1L))
    return(NULL)
  lay <- data$layout
  part <- layout_rows(lay, which(data$group == 1L), bins = TRUE)
  won <- as.numeric(choice_counts(part, part$w))
  e <- as.integer(part$e)
  items <- as.integer(unlist(part$cols))
  if (is.null(items)) items <- integer(0)
  w <- if (!all(part$w == 1)) as.numeric(part$w)
  last <- if (part$all) as.integer(part$last)
  rest_item <- if (!part$all) as.integer(part$rest_item)
  rest_row <- if (!part$all) as.integer(part$rest_row)
  priors <- as.numeric(c(settings$shape, settings$rate))
  rescale <- as.integer(isTRUE(settings$rescale))
  function(state, keep) {
    res <- .Call(`_TolvaneCore_pl_sweeps`$address, state$lambda, e, items, w, last,
                 rest_item, rest_row, won, priors, rescale, keep)
    state$lambda <- res$lambda
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}
