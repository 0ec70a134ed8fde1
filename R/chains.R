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
  # Everything a chain needs goes as arguments, so future need not search
  # the code for globals (which took longer than sampling small data).
  future.apply::future_lapply(
    seq_len(settings$chains), run_chain_job, make_sampler = make_sampler,
    data = data, settings = settings, every = every, progress = progress,
    future.seed = TRUE, future.globals = FALSE, future.packages = "Tolvane")
}

run_chain_job <- function(chain, make_sampler, data, settings, every, progress) {
  run_one_chain(make_sampler(data, settings), settings, every,
                progress_ticker(progress, chain, settings))
}

# Each tick of a chain's progress carries its sweep and the time it has
# left at its pace so far, so a long fit says when it will end.
progress_ticker <- function(progress, chain, settings) {
  total <- settings$warmup + settings$iter
  start <- proc.time()[["elapsed"]]
  function(done) {
    spent <- proc.time()[["elapsed"]] - start
    left <- spent / done * (total - done)
    progress(message = sprintf("chain %d of %d: sweep %d of %d, about %s left",
                               chain, settings$chains, done, total,
                               format_duration(left)))
  }
}

format_duration <- function(seconds) {
  if (!is.finite(seconds) || seconds < 60) return(sprintf("%.0f s", max(0, seconds)))
  if (seconds < 3600) return(sprintf("%.0f min", seconds / 60))
  sprintf("%.1f h", seconds / 3600)
}

# Keeps the draws of sweeps warmup + thin, warmup + 2 thin, ...: a chain
# holds iter %/% thin rows, whatever the number of sweeps.
run_one_chain <- function(sampler, settings, every, progress) {
  iter <- settings$iter
  warmup <- settings$warmup
  thin <- if (is.null(settings$thin)) 1L else settings$thin
  state <- sampler$init()
  first <- sampler$record(state)
  out <- matrix(NA_real_, iter %/% thin, length(first))
  if (is.function(sampler$sweeps)) {
    # The sampler makes runs of sweeps at once: sweeps(state, n) returns
    # the new state and the n recorded draws. Runs end at each progress
    # tick.
    s <- 0L
    while (s < warmup + iter) {
      n <- min(every, warmup + iter - s)
      res <- sampler$sweeps(state, n)
      state <- res$state
      rows <- s + seq_len(n) - warmup
      keep <- rows > 0L & rows %% thin == 0L
      if (any(keep))
        out[rows[keep] %/% thin, ] <- res$draws[keep, , drop = FALSE]
      s <- s + n
      if (n == every) progress(s)
    }
    return(out)
  }
  for (s in seq_len(warmup + iter)) {
    state <- sampler$sweep(state)
    if (s > warmup && (s - warmup) %% thin == 0L)
      out[(s - warmup) %/% thin, ] <- sampler$record(state)
    if (s %% every == 0L) progress(s)
  }
  out
}

# Stacks per-chain iteration x variable matrices into a draws_array of the
# columns `cols`, filled a chain at a time so that no second copy of all
# the draws is made.
as_draws_chains <- function(chains, variables, cols = seq_along(variables)) {
  iter <- nrow(chains[[1L]])
  arr <- array(0, dim = c(iter, length(chains), length(cols)))
  all <- length(cols) == length(variables)
  for (c in seq_along(chains))
    arr[, c, ] <- if (all) chains[[c]] else chains[[c]][, cols, drop = FALSE]
  dimnames(arr) <- list(iteration = NULL, chain = NULL, variable = variables[cols])
  posterior::as_draws_array(arr)
}

# The likelihood sees only ratios of strengths, so `rate` scales them and
# nothing else: chains run at rate 1, where every move's arithmetic is safe
# whatever the prior's scale, and finish_draws() scales the draws. Exact, since
# lambda ~ Gamma(shape, rate) is lambda' / rate with lambda' ~ Gamma(shape, 1).
at_unit_rate <- function(settings) {
  settings$rate <- 1
  settings
}

# Strengths far below the largest can underflow to 0 in rgamma(); the
# augmentation needs them strictly positive.
floor_positive <- function(x) {
  low <- x < .Machine$double.xmin
  if (!isFALSE(any(low))) x[low] <- .Machine$double.xmin
  x
}
