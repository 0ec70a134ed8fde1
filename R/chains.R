# Runs the chains of a sampler through future.apply. `make_sampler` is
# evaluated on the worker and returns list(init, sweep, record): init()
# draws a starting state, sweep(state) does one Gibbs sweep, record(state)
# gives the numbers to keep. future.seed = TRUE gives every chain its own
# parallel-safe stream, so draws do not depend on the plan in force.
run_chains <- function(make_sampler, data, settings) {
  total <- settings$warmup + settings$iter
  every <- max(1L, total %/% 20L)
  ticks <- total %/% every
  wanted <- progress_option()
  progress <- progressr::progressor(
    steps = settings$chains * ticks,
    enable = !isFALSE(wanted) && isTRUE(getOption("progressr.enable", TRUE)))
  after <- progress_lines_after(wanted)
  # Everything a chain needs goes as arguments, so future need not search
  # the code for globals (which took longer than sampling small data).
  future.apply::future_lapply(
    seq_len(settings$chains), run_chain_job, make_sampler = make_sampler,
    data = data, settings = settings, every = every, progress = progress,
    after = after,
    future.seed = TRUE, future.globals = FALSE, future.packages = "Tolvane")
}

run_chain_job <- function(chain, make_sampler, data, settings, every, progress,
                          after = Inf) {
  run_one_chain(make_sampler(data, settings), settings, every,
                progress_ticker(progress, chain, settings, every, after))
}

# `options(tolvane.progress)`: NULL (lines for long runs), TRUE (always) or
# FALSE (never). Checked with the arguments, before any draw.
progress_option <- function(call = NULL) {
  check_auto_flag(getOption("tolvane.progress"), "options(tolvane.progress)",
                  call)
}

# The run time, in seconds, past which a chain prints plain progress lines;
# Inf for none. Handlers of progressr that the user has set up show the
# progress instead. The internal option lets tests make any run "long".
progress_lines_after <- function(wanted) {
  if (isFALSE(wanted) || progressr_shown()) return(Inf)
  if (isTRUE(wanted)) return(0)
  # A document being knitted would keep the lines in its output.
  if (isTRUE(getOption("knitr.in.progress"))) return(Inf)
  after <- getOption("tolvane.progress_after", 5)
  if (is.numeric(after) && length(after) == 1L && !is.na(after)) after else 5
}

# progressr shows progress only when enabled (by default only in
# interactive sessions) and with handlers: global ones, or those of a
# with_progress() call that encloses this one.
progressr_shown <- function() {
  if (!isTRUE(getOption("progressr.enable", interactive()))) return(FALSE)
  if (isTRUE(progressr::handlers(global = NA))) return(TRUE)
  wp <- progressr::with_progress
  for (i in seq_len(sys.nframe())) if (identical(sys.function(i), wp)) return(TRUE)
  FALSE
}

# Each tick of a chain's progress carries its sweep and the time it has
# left at its pace so far, so a long fit says when it will end. A chain
# whose run is expected to last `after` seconds or longer also prints a
# line at each tenth of its sweeps, as an immediateCondition so that future
# relays it from a worker as it comes rather than when the chain ends.
progress_ticker <- function(progress, chain, settings, every, after = Inf) {
  total <- settings$warmup + settings$iter
  start <- proc.time()[["elapsed"]]
  shown <- -1
  function(done) {
    spent <- proc.time()[["elapsed"]] - start
    left <- spent / done * (total - done)
    # The chain's end, when not on a tick, is for the lines alone.
    if (done %% every == 0)
      progress(message = sprintf("chain %d of %d: sweep %d of %d, about %s left",
                                 chain, settings$chains, done, total,
                                 format_duration(left)))
    tenth <- (10 * done) %/% total
    if (tenth > shown && spent + left >= after) {
      shown <<- tenth
      say_progress(sprintf("Chain %d: %d%% (%d/%d sweeps), %s", chain,
                           (100 * done) %/% total, done, total,
                           if (done < total) paste("about", format_duration(left), "left")
                           else paste("done in", format_duration(spent))))
    }
  }
}

say_progress <- function(text) {
  message(structure(class = c("tolvane_message_progress", "immediateCondition",
                              "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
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
  if (is.function(sampler$block)) {
    # Runs of sweeps in one call, to each progress tick: block(state, keep)
    # returns the new state and the draws of the sweeps `keep` marks.
    s <- 0L
    while (s < warmup + iter) {
      n <- min(every, warmup + iter - s)
      rows <- s + seq_len(n) - warmup
      keep <- rows > 0L & rows %% thin == 0L
      res <- sampler$block(state, keep)
      state <- res$state
      if (any(keep)) out[rows[keep] %/% thin, ] <- res$draws
      s <- s + n
      progress(s)
    }
    return(out)
  }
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
    if (s %% every != 0L) progress(s)
    return(out)
  }
  for (s in seq_len(warmup + iter)) {
    state <- sampler$sweep(state)
    if (s > warmup && (s - warmup) %% thin == 0L)
      out[(s - warmup) %/% thin, ] <- sampler$record(state)
    if (s %% every == 0L) progress(s)
  }
  if ((warmup + iter) %% every != 0L) progress(warmup + iter)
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
  vars <- variables[cols]
  # The draws_array that posterior::as_draws_array() makes of it, made in
  # place: its copies of the array took longer than the summaries of a
  # small fit. Duplicated names get posterior's error.
  if (anyDuplicated(vars) || any(vars %in% c(".chain", ".iteration", ".draw"))) {
    dimnames(arr) <- list(iteration = NULL, chain = NULL, variable = vars)
    return(posterior::as_draws_array(arr))
  }
  dimnames(arr) <- list(iteration = as.character(seq_len(iter)),
                        chain = as.character(seq_along(chains)), variable = vars)
  class(arr) <- c("draws_array", "draws", "array")
  arr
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
