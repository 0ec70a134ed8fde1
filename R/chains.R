# Runs the chains of a sampler through future.apply. `make_sampler` is
# evaluated on the worker and returns list(init, sweep, record): init()
# draws a starting state, sweep(state) does one Gibbs sweep, record(state)
# gives the numbers to keep. future.seed = TRUE gives every chain its own
# parallel-safe stream, so draws do not depend on the plan in force.
run_chains <- function(make_sampler, data, settings) {
  total <- settings$warmup + settings$iter
  every <- max(1L, total %/% 20L)
  ticks <- total %/% every
  progress <- progressr::progressor(steps = settings$chains * ticks)
  future.apply::future_lapply(seq_len(settings$chains), function(chain) {
    run_one_chain(make_sampler(data, settings), settings, every, progress)
  }, future.seed = TRUE)
}

run_one_chain <- function(sampler, settings, every, progress) {
  iter <- settings$iter
  warmup <- settings$warmup
  state <- sampler$init()
  first <- sampler$record(state)
  out <- matrix(NA_real_, iter, length(first))
  for (s in seq_len(warmup + iter)) {
    state <- sampler$sweep(state)
    if (s > warmup) out[s - warmup, ] <- sampler$record(state)
    if (s %% every == 0L) progress()
  }
  out
}

# Stacks per-chain iteration x variable matrices into a draws_array.
as_draws_chains <- function(chains, variables) {
  iter <- nrow(chains[[1L]])
  arr <- array(unlist(chains, use.names = FALSE),
               dim = c(iter, length(variables), length(chains)))
  arr <- aperm(arr, c(1L, 3L, 2L))
  dimnames(arr) <- list(iteration = NULL, chain = NULL, variable = variables)
  posterior::as_draws_array(arr)
}

# Strengths far below the largest can underflow to 0 in rgamma(); the
# augmentation needs them strictly positive.
floor_positive <- function(x) {
  x[x < .Machine$double.xmin] <- .Machine$double.xmin
  x
}
