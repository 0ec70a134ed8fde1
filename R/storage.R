# What a fit stores. The chains return the draws of every variable (thinned
# inside the chain loop); the summaries of every identified variable are
# computed from them, and then only the draws asked for are kept.

# Numbers the chains may hold at once before `thin` is chosen for the user:
# 10^8 doubles, 800 MB.
draws_budget <- 1e8

# `thin`: NULL (chosen by the budget) or a whole number from 1 to `iter`.
# Sets settings$thin, and settings$thin_auto when it was chosen here;
# refuses draws that would not fit in memory.
check_thin <- function(thin, settings, n_variables, call) {
  settings$thin_given <- !is.null(thin)
  if (!is.null(thin)) {
    settings$thin <- check_count(thin, "thin", call = call)
    if (settings$thin > settings$iter)
      abort_arg("thin", sprintf("be at most `iter` (%.0f)", settings$iter),
                describe(thin), call, detail = "no draw would be kept")
    settings$thin_auto <- FALSE
  } else {
    settings$thin <- auto_thin(n_variables, settings$iter, settings$chains)
    settings$thin_auto <- settings$thin > 1L
  }
  check_memory(n_variables, settings, call)
  settings$thin_given <- NULL
  settings
}

# Refuses, before any draw, a run whose draws would not fit in the memory
# the machine has free: the chains' draws are held twice at the peak (as
# the chains return them and as the fit's array). Where the free memory
# cannot be read, nothing is checked.
check_memory <- function(n_variables, settings, call,
                         available = memory_available()) {
  stored <- as.numeric(n_variables) * settings$chains *
    (settings$iter %/% settings$thin)
  needed <- 2 * 8 * stored
  if (is.na(available) || needed <= available) return(invisible(needed))
  gb <- function(x) sprintf("%.1f GB", x / 1e9)
  # Blame what the caller set: `thin` if it thins, else the run's length.
  abort_arg(if (isFALSE(settings$thin_given) || settings$thin == 1L) "iter" else "thin",
            sprintf("leave the draws room in memory: they would need %s, more than the %s free",
                         gb(needed), gb(available)),
            call = call,
            detail = sprintf(paste("%.0f variables x %d chains x %.0f kept draws;",
                                   "store fewer with a larger `thin`, fewer",
                                   "`iter` or `chains`, or draws of fewer",
                                   "strengths with `keep` (summaries cover",
                                   "every variable)"),
                             as.numeric(n_variables), settings$chains,
                             as.numeric(settings$iter %/% settings$thin)))
}

# Bytes of memory free to use, from /proc/meminfo (Linux); NA elsewhere.
memory_available <- function(file = "/proc/meminfo") {
  lines <- tryCatch(readLines(file, warn = FALSE), error = function(e) character())
  hit <- grep("^MemAvailable:", lines, value = TRUE)
  if (!length(hit)) return(NA_real_)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", hit[1])))
  if (is.na(kb)) NA_real_ else kb * 1024
}

# The smallest thinning that keeps variables x kept draws x chains within
# the budget (at least one draw per chain).
auto_thin <- function(n_variables, iter, chains, budget = draws_budget) {
  per_draw <- as.numeric(n_variables) * chains
  if (per_draw * iter <= budget) return(1L)
  draws <- max(1, floor(budget / per_draw))
  # The smallest t with iter %/% t <= draws.
  as.integer(min(iter, iter %/% (draws + 1) + 1))
}

# The strengths whose draws are kept, as indices into the K sets of S
# strengths laid out set-major (the order of the lambda variables), or
# NULL for all. `keep`: NULL; whole numbers (strengths by position, in
# every set); or names: variable names (lambda[...] or pi[...]), strength
# names or item names (`items` with `index`, the strength of each item),
# an item or strength name standing for its strength in every set.
resolve_keep <- function(keep, names, lambda_names, items = names,
                         index = seq_along(items), call = NULL) {
  if (is.null(keep)) return(NULL)
  S <- length(names)
  K <- length(lambda_names) %/% S
  in_sets <- function(s) sort(unique(as.vector(outer(s, (seq_len(K) - 1L) * S, `+`))))
  if (is.numeric(keep) && !is.object(keep)) {
    bad <- which(!is_whole(keep) | keep < 1 | keep > S)
    if (length(bad))
      abort_arg("keep", sprintf("hold whole numbers from 1 to %d (strengths by position)", S),
                call = call, detail = sprintf("entry %d is %s", bad[1],
                                              describe(keep[bad[1]])))
    return(in_sets(as.integer(keep)))
  }
  if (!is.character(keep) || anyNA(keep))
    abort_arg("keep", "be `NULL`, whole numbers or a character vector of names",
              describe(keep), call)
  out <- integer(0)
  for (k in unique(keep)) {
    at <- match(k, lambda_names)
    if (is.na(at)) at <- match(k, identified_names(lambda_names))
    if (!is.na(at)) {
      out <- c(out, at)
      next
    }
    s <- match(k, names)
    if (is.na(s)) s <- index[match(k, items)]
    if (is.na(s))
      abort_arg("keep", "name variables, strengths or items of the fit", call = call,
                detail = sprintf("%s is none of them", describe(k)))
    out <- c(out, in_sets(s))
  }
  sort(unique(out))
}

# After sampling: `chains`, per-chain draws x variables matrices of every
# variable at unit rate. Scales the strengths, relabels a mixture (with
# `relabel = J`, its number of items), computes the summaries of every
# identified variable (stored in the fit) and checks convergence from them,
# then drops the draws of the strengths not in `kept` (see resolve_keep()).
# Returns list(draws, summary, kept, totals).
finish_draws <- function(chains, variables, K, rate, kept = NULL,
                         relabel = NULL, call = NULL) {
  lam <- which(startsWith(variables, "lambda["))
  # `keep` naming every strength keeps all: a fit like any other.
  if (length(kept) == length(lam)) kept <- NULL
  if (rate != 1)
    for (c in seq_along(chains))
      chains[[c]][, lam] <- chains[[c]][, lam, drop = FALSE] / rate
  draws <- NULL
  if (!is.null(relabel) || is.null(kept)) {
    draws <- as_draws_chains(chains, variables)
    chains <- NULL
    if (!is.null(relabel)) draws <- relabel_mixture(draws, K, relabel)
    src <- draws_blocks(draws, K)
  } else {
    src <- draws_blocks(chains, K, variables = variables)
  }
  probs <- stored_probs
  s <- column_summaries(src, probs)
  # Strengths of absent items have no shares to converge.
  absent <- lam[is.na(strength_set(K, length(lam)))]
  check_convergence(NULL, K, call, tab = data.frame(
    variable = src$variables, rhat = s$rhat, ess_bulk = s$ess_bulk,
    ess_tail = s$ess_tail, constant = s$constant | seq_along(s$rhat) %in% absent,
    stringsAsFactors = FALSE),
    n_chains = src$n_chains)
  summary <- summary_matrix(s, probs, src$variables[-lam])
  totals <- NULL
  if (!is.null(kept)) {
    cols <- c(lam[kept], setdiff(seq_along(variables), lam))
    totals <- array(src$totals, c(src$n_iter, src$n_chains, ncol(src$totals)))
    draws <- if (is.null(draws)) as_draws_chains(chains, variables, sort(cols))
             else posterior::subset_draws(draws, variable = variables[sort(cols)])
  }
  list(draws = draws, summary = summary, kept = kept, totals = totals)
}

# The quantiles every fit stores for all its variables.
stored_probs <- c(0.05, 0.5, 0.95)

# Stored compactly, for fits of very many strengths: a variables x
# statistics matrix without row names, the strengths first (set-major, as
# drawn), then the other variables, whose names are attribute "other".
summary_matrix <- function(s, probs, other) {
  out <- cbind(mean = s$mean, sd = s$sd, s$q, rhat = s$rhat,
               ess_bulk = s$ess_bulk, ess_tail = s$ess_tail)
  colnames(out)[2L + seq_along(probs)] <- paste0("q", probs * 100)
  attr(out, "other") <- other
  out
}

# The names of the identified variables of a fit, in the order drawn.
identified_variables <- function(fit, other = character(0)) {
  strengths <- if (is.null(fit$levels) || fit$type == "dynamic")
    paste0("pi[", fit$names, "]") else
    paste0("pi[", rep(fit$levels, each = length(fit$names)), ",",
           rep(fit$names, length(fit$levels)), "]")
  c(strengths, other)
}

# Whether a fit kept the draws of only some strengths.
partial_fit <- function(fit) !is.null(fit$kept)

# Refuses a method that needs the draws of every strength on a fit that
# kept only some.
need_all_draws <- function(fit, arg, what, call = NULL) {
  if (!partial_fit(fit)) return(invisible(fit))
  abort_arg(arg, sprintf("keep the draws of every strength for %s", what),
            call = call, detail = sprintf(
              "it kept those of %.0f of %.0f; refit with `keep = NULL`",
              length(fit$kept), n_sets(fit) * length(fit$names)))
}
