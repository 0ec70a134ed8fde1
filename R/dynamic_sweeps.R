# Paired comparisons over time under the walk, as bt_gibbs() fits them by
# default: runs of sweeps in one call of TolvaneCore
# (src/core/dynamic_sweeps.cpp) in place of drive()'s R steps
# (bt_pair_step() and the prior's draw(), R/prior_dynamic.R), warmup's
# adaptation included. The same draws in the same order, so a seeded fit
# is the same either way. On the weekly AFL league of bench/afl.R a sweep
# took 1.7 ms as R steps, 1.4 ms in one call: the rest is the moves' own
# compiled arithmetic (bench/afl_speed.R). The walk's joint move of log
# sigma with the innovations ("sigma_joint", off by default) runs there
# too, as drawn by the R steps.

# NULL where the model has parts the compiled sweeps lack (contest
# variables, team games, Davidson's ties, other chains or moves, moves of
# bt_moves_setup()), else function(state, keep) running length(keep)
# sweeps from `state`, as run_one_chain()'s `block` does, the sweeps
# counted by `sampler` (drive()'s) and the prior's state carried by its own
# members.
bt_walk_sweeps <- function(data, settings, prior, sampler) {
  core <- prior$walk_core
  plain <- settings
  plain$prior <- NULL
  r <- if (!is.null(core) && is.null(data$moves) && is.null(data$pairs))
    bt_sweep_records(data, plain)
  if (is.null(r)) return(NULL)
  pairs <- r[c("si", "sj", "A", "B", "at_home", "won", "counts", "priors")]
  function(state, keep) {
    now <- core$get()
    res <- .Call(`_TolvaneCore_walk_sweeps`$address, as.double(state$lambda),
                 as.double(c(state$theta, state$home, now$sigma)), pairs, core$records,
                 as.double(now$counts), as.double(now$hmc$v), now$hmc$f, now$hmc$mean_x, keep,
                 now$joint)
    core$set(res$lambda, res$sigma, res$counts, res$tune, res$f, res$mean_x, res$joint)
    sampler$skip(length(keep))
    state$lambda <- res$lambda
    if (data$has_ties) state$theta <- res$theta
    if (data$has_home) state$home <- res$home
    state$m <- NULL
    list(state = state, draws = res$draws)
  }
}
