# Compiled forms of a sampler's steps (TolvaneCore: src/core/sweeps.cpp for
# paired comparisons, pl_sweeps.cpp for rankings, pooled.cpp for the pooled
# prior's draw), for models whose parts all have one: the driver runs them in place of
# the R steps, which stay as the general route (and the reference they are
# tested against). They draw the same variates in the same order, so a
# seeded fit is the same either way.

# Static paired comparisons under independent gamma priors (one set, or a
# set per group; no contest variables): NULL, or function(state, keep)
# running length(keep) augmentation sweeps of bt_pair_step() and
# prior_gamma()$draw() from `state`, recording those `keep` marks:
# list(state, draws). `data$compiled = FALSE` keeps the R steps.
bt_compiled_sweeps <- function(data, settings, prior = NULL) {
  r <- bt_sweep_records(data, settings, prior)
  if (is.null(r)) return(NULL)
  pooled <- prior$compiled
  function(state, keep) {
    res <- if (r$K == 1L && is.null(pooled))
      .Call(`_TolvaneCore_pairs_sweeps`$address, state$lambda,
            as.numeric(state$theta), as.numeric(state$home), r$si, r$sj, r$A, r$B,
            r$at_home, r$won, r$counts, r$priors, r$rescale, keep)
    else .Call(`_TolvaneCore_pairs_group_sweeps`$address, state$lambda,
               as.numeric(state$theta), as.numeric(state$home), r$si, r$sj, r$A, r$B,
               r$at_home, r$won, r$counts, r$priors, r$rescale, r$K,
               pooled_sweep_state(pooled), keep)
    if (!is.null(pooled)) pooled$set(res$pooled)
    state$lambda <- res$lambda
    state$theta <- res$theta
    state$home <- res$home
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}

# The records of the compiled sweeps in the order of their draws, and the
# priors: NULL where the model has parts without a compiled form. A prior
# of settings$prior has one where the chain's `prior` (R/priors.R) gives it.
bt_sweep_records <- function(data, settings, prior = NULL) {
  if (isFALSE(data$compiled) || !is.integer(data$K) ||
      (is.function(settings$prior) && is.null(prior$compiled)) ||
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
  list(si = si, sj = sj, A = A, B = B, K = data$K,
       at_home = if (data$has_home) as.integer(seq_along(si) %in% data$at_home),
       won = as.numeric(data$won),
       counts = c(if (data$has_ties) as.numeric(data$n_ties) else 0,
                  if (data$has_home) as.numeric(data$home_won) else 0),
       # theta's and home's priors serve only where the data have ties, home.
       priors = as.numeric(c(if (data$has_ties) settings$theta_prior else c(1, 1),
                             if (data$has_home) settings$home_prior else c(1, 1),
                             settings$shape, settings$rate)),
       rescale = as.integer(isTRUE(settings$rescale)))
}

# The sweeps of bt_sampler() with the Hamiltonian move alone (diagonal
# metric; bt_moves_setup()'s choice for 21 to 5000 dimensions) as one
# call per run of sweeps: NULL where another move runs or the model has
# parts without a compiled form, else function(state, keep, s0, warmup)
# running sweeps s0 + seq_along(keep) (as drive() numbers them) of
# compiled_step() and bt_chain_moves()'s step, same draws in the same
# order. The move's tuning is the chain's own, carried between calls.
bt_compiled_moves <- function(data, settings, prior = NULL) {
  setup <- data$moves
  r <- bt_sweep_records(data, settings, prior)
  pooled <- prior$compiled
  if (is.null(r) || is.null(setup) || !isTRUE(setup$hmc) || isTRUE(setup$imh) ||
      isTRUE(setup$davidson) || !identical(setup$metric, "diag") ||
      !is.null(setup$contest) || !is.null(setup$pairs$model) ||
      (!is.null(setup$prior$strengths$update) && is.null(pooled)))
    return(NULL)
  moves <- bt_move_records(setup)
  # hmc_move()'s start: eps, mu, h_bar, log_eps_bar, n_adapt, frozen,
  # steps, accepted, tried.
  eps <- min(1, 1.5 / setup$steps)
  tune <- c(eps, log(10 * eps), 0, 0, 0, 0, setup$steps, 0, 0)
  function(state, keep, s0, warmup) {
    m <- state$m
    at <- if (is.null(m$lp) || is.null(m$grad)) list(NULL, NULL, NULL)
          else list(as.numeric(m$q), as.numeric(m$lp), as.numeric(m$grad))
    res <- if (r$K == 1L && is.null(pooled))
      .Call(`_TolvaneCore_pairs_hmc_sweeps`$address, state$lambda,
            as.numeric(state$theta), as.numeric(state$home), r$si, r$sj, r$A, r$B,
            r$at_home, r$won, r$counts, r$priors, r$rescale, moves, at, tune,
            as.integer(s0), as.integer(warmup), keep)
    else .Call(`_TolvaneCore_pairs_group_hmc_sweeps`$address, state$lambda,
               as.numeric(state$theta), as.numeric(state$home), r$si, r$sj, r$A, r$B,
               r$at_home, r$won, r$counts, r$priors, r$rescale, r$K,
               pooled_sweep_state(pooled), moves, at, tune, as.integer(s0),
               as.integer(warmup), keep)
    if (!is.null(pooled)) pooled$set(res$pooled)
    tune <<- res$tune
    state$lambda <- res$lambda
    if (data$has_ties) state$theta <- res$theta
    if (data$has_home) state$home <- res$home
    # The pooled prior's update() after the last move leaves no point known.
    state$m <- if (is.null(pooled)) list(q = res$q, lp = res$lp, grad = res$grad)
    list(state = state, draws = res$draws)
  }
}

# The move's records (bt_pairs(): sorted by i, with the scatter plan), its
# diagonal metric at the mode and its settings, for pairs_hmc_sweeps.
bt_move_records <- function(setup) {
  pairs <- setup$pairs
  sc <- pairs$scatter
  H <- setup$mode$H
  list(i = as.integer(pairs$i), j = as.integer(pairs$j),
                A = as.numeric(pairs$A), B = as.numeric(pairs$B),
                home = if (pairs$has_home) as.numeric(pairs$home),
                ends_i = as.integer(sc$ends_i), strength_i = as.integer(sc$strength_i),
                order_j = as.integer(sc$order_j), ends_j = as.integer(sc$ends_j),
                strength_j = as.integer(sc$strength_j),
                m = as.numeric(setup$mode$q),
                s = as.numeric(sqrt(if (is.matrix(H)) diag(H) else Matrix::diag(H))),
                settings = as.numeric(c(setup$augment_every, 0.8,
                                        if (is.null(setup$length)) NA else setup$length,
                                        32, if (is.null(setup$spread)) 0 else setup$spread)))
}

# The augmentation step of a sampler from its compiled sweeps, every
# `every`th sweep (as augment_step()).
compiled_step <- function(sweeps, every = 1L) {
  function(state, s, warmup) {
    if (s %% every != 0L) return(state)
    sweeps(state, FALSE)$state
  }
}

# Plackett-Luce rankings with one set of strengths, or a set per known
# group, under independent gamma priors: NULL, or function(state, keep)
# running length(keep) sweeps of pl_grouped_step() and prior_gamma()$draw()
# (as bt_compiled_sweeps()). `data$compiled = FALSE` keeps the R steps.
pl_compiled_sweeps <- function(data, settings, prior = NULL) {
  r <- pl_sweep_records(data, settings, prior)
  if (is.null(r)) return(NULL)
  pooled <- prior$compiled
  function(state, keep) {
    res <- if (data$K == 1L && is.null(pooled)) {
      p <- r$parts[[1L]]
      .Call(`_TolvaneCore_pl_sweeps`$address, state$lambda, p$e, p$items, p$w, p$last,
            p$rest_item, p$rest_row, r$won, r$priors, r$rescale, keep)
    } else .Call(`_TolvaneCore_pl_group_sweeps`$address, state$lambda, r$parts, r$won,
                 r$priors, r$rescale, data$K, pooled_sweep_state(pooled), keep)
    if (!is.null(pooled)) pooled$set(res$pooled)
    state$lambda <- res$lambda
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}

# The layout of each group's rankings as pl_sweeps takes it (see
# pl_layout(); NULL for a group without rankings), the items' choices in
# each group (K x J) and the priors: NULL where the model has parts
# without a compiled form (as bt_sweep_records()).
pl_sweep_records <- function(data, settings, prior = NULL) {
  if (isFALSE(data$compiled) || !is.integer(data$K) ||
      (is.function(settings$prior) && is.null(prior$compiled)))
    return(NULL)
  lay <- data$layout
  # Weights are drawn with wherever any row has one (pl_grouped_step()).
  unit <- all(lay$w == 1)
  won <- matrix(0, data$K, lay$J)
  parts <- lapply(seq_len(data$K), function(g) {
    part <- layout_rows(lay, which(data$group == g), bins = TRUE)
    won[g, ] <<- as.numeric(choice_counts(part, part$w))
    if (!length(part$e) && data$K > 1L) return(NULL)
    items <- as.integer(unlist(part$cols))
    list(e = as.integer(part$e), items = if (is.null(items)) integer(0) else items,
         w = if (!unit) as.numeric(part$w),
         last = if (part$all) as.integer(part$last),
         rest_item = if (!part$all) as.integer(part$rest_item),
         rest_row = if (!part$all) as.integer(part$rest_row))
  })
  list(parts = parts, won = as.vector(won),
       priors = as.numeric(c(settings$shape, settings$rate)),
       rescale = as.integer(isTRUE(settings$rescale)))
}

# The pooled prior's state and settings for the compiled sweeps (see
# pooled_prior()'s `compiled`), NULL without that prior.
pooled_sweep_state <- function(pooled) if (!is.null(pooled)) pooled$get()

# A Plackett-Luce mixture's Gibbs sweeps (pl_mixture_step() and
# prior_gamma()$draw(): each ranking's cluster, omega, then the strengths)
# under independent gamma priors, without the joint move or judges'
# covariates: NULL, or function(state, keep) as pl_compiled_sweeps().
pl_mixture_compiled_sweeps <- function(data, settings) {
  r <- pl_mixture_sweep_records(data, settings)
  if (is.null(r)) return(NULL)
  K <- data$K
  p <- r$layout
  function(state, keep) {
    res <- .Call(`_TolvaneCore_pl_mixture_sweeps`$address, state$lambda,
                 as.numeric(state$omega), p$e, p$items, p$w, p$last, p$rest_item, p$rest_row,
                 r$priors, r$alpha, r$rescale, K, keep)
    state$lambda <- res$lambda
    state$omega <- res$omega
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}

# The mixture's layout as pl_mixture_sweeps takes it and its priors: NULL
# where the model has parts without a compiled form.
pl_mixture_sweep_records <- function(data, settings) {
  K <- data$K
  if (isFALSE(data$compiled) || is.function(settings$prior) || !is.integer(K) || K < 2L ||
      !is.null(data$joint) || !is.null(data$experts))
    return(NULL)
  lay <- data$layout
  part <- layout_rows(lay, seq_along(lay$row), bins = TRUE)
  items <- as.integer(unlist(part$cols))
  p <- list(e = as.integer(part$e), items = if (is.null(items)) integer(0) else items,
            w = if (!all(lay$w == 1)) as.numeric(part$w),
            last = if (part$all) as.integer(part$last),
            rest_item = if (!part$all) as.integer(part$rest_item),
            rest_row = if (!part$all) as.integer(part$rest_row))
  list(layout = p, priors = as.numeric(c(settings$shape, settings$rate)),
       alpha = as.numeric(settings$alpha), rescale = as.integer(isTRUE(settings$rescale)))
}
