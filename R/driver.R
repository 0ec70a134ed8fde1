# One driver for every sampler. A sampler is its first state, the steps of
# its sweep in order, and what it records of a state: run_one_chain() calls
# the driver's sweep() and record(). Each step is function(state, s,
# warmup), `s` the sweep's number and `warmup` whether it falls in warmup.
# A model's sweep is put together from the steps below: the likelihood's
# augmentation with the prior's conjugate draw, the moves (R/moves.R, on
# the log scale), and the prior blocks' own draws and moves.
#
# Adding a likelihood (a kind of data): one file with its latent step,
# function(state) giving each strength's wins and exposure given the
# strengths (the augmentation: bt_pair_step(), pl_grouped_step()), and
# for the moves a target (bt_target(): log density and gradient in the
# log-strengths); its sampler is then drive() over augment_step() and the
# moves, with any prior of R/priors.R. Adding a prior block: one file with
# a constructor of the members listed in R/priors.R; every likelihood
# then takes it through strength_prior().
drive <- function(init, steps, record, warmup) {
  s <- 0L
  list(
    init = init,
    sweep = function(state) {
      s <<- s + 1L
      w <- s <= warmup
      for (step in steps) state <- step(state, s, w)
      state
    },
    record = record,
    # For samplers that run some sweeps outside sweep() (bt_sampler()'s
    # runs of independence steps): the sweeps made so far, and more of them.
    count = function() s,
    skip = function(n) s <<- s + n
  )
}

# The likelihood's augmentation and the prior's conjugate draw given it:
# `latent(state)` gives the wins and exposure of each strength, and may
# give other parts of the state anew (theta, home, omega, ...), which
# replace the state's; the strengths are then drawn from their gamma
# conditionals, a set per row (`flat`: as one vector). Every `every`th
# sweep; any moves' cached log coordinates (`m`) are dropped. A prior that
# moves the strengths against the games themselves (R/prior_dynamic.R) is
# given the whole of the likelihood's draw (theta and home) where `given`.
augment_step <- function(latent, prior, every = 1L, flat = FALSE,
                         given = isTRUE(prior$given_latent)) {
  function(state, s, warmup) {
    if (s %% every != 0L) return(state)
    z <- latent(state)
    lambda <- if (given) prior$draw(z$wins, z$exposure, z)
              else prior$draw(z$wins, z$exposure)
    if (flat) dim(lambda) <- NULL
    z$wins <- z$exposure <- NULL
    state[names(z)] <- z
    state$m <- NULL
    state$lambda <- lambda
    state
  }
}

# A prior whose parameters move with the strengths (covariates) moves them
# together, scored by the likelihood `loglik(lambda, state)`.
shift_step <- function(prior, loglik) {
  function(state, s, warmup) {
    lambda <- prior$shift(state$lambda, function(lambda) loglik(lambda, state))
    if (is.null(dim(state$lambda))) lambda <- as.vector(lambda)
    state$lambda <- lambda
    state$m <- NULL
    state
  }
}
