# Cost of the convergence check and of summary() against the sampling
# itself on wide Bradley-Terry fits: a league of J players with about 10
# random games each, two chains. The check runs inside bt_gibbs(), so the
# sampling time is the fit's time minus that of the check run again on its
# draws. posterior's per-variable path is timed on a subset and scaled up.
# Run after installing the package: Rscript bench/diagnostics.R [sizes]
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")
now <- function() proc.time()[["elapsed"]]
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(args) else c(1e3, 1e4, 1e5)
runs <- list("1000" = c(iter = 1000, warmup = 200),
             "10000" = c(iter = 400, warmup = 100),
             "1e+05" = c(iter = 200, warmup = 50))

league <- function(J, per_player = 10) {
  n <- J * per_player / 2
  a <- sample.int(J, n, TRUE)
  b <- (a + sample.int(J - 1L, n, TRUE) - 1L) %% J + 1L
  strength <- exp(stats::rnorm(J, 0, 0.5))
  a_wins <- stats::runif(n) < strength[a] / (strength[a] + strength[b])
  data.frame(winner = ifelse(a_wins, a, b), loser = ifelse(a_wins, b, a))
}

posterior_path <- function(draws, vars) {
  arr <- unclass(ns$identified_draws(draws, 1L))[, , vars, drop = FALSE]
  t0 <- now()
  for (v in seq_along(vars)) suppressWarnings({
    x <- arr[, , v]
    posterior::rhat(x); posterior::ess_bulk(x); posterior::ess_tail(x)
  })
  now() - t0
}

set.seed(1)
rows <- list()
for (J in sizes) {
  run <- runs[[format(J)]]
  games <- league(J)
  t0 <- now()
  fit <- suppressWarnings(bt_gibbs(games, chains = 2, iter = run[["iter"]],
                                   warmup = run[["warmup"]]))
  t_fit <- now() - t0
  t0 <- now(); tab <- suppressWarnings(ns$check_convergence(fit$draws, 1L))
  t_check <- now() - t0
  t0 <- now(); s <- summary(fit); t_summary <- now() - t0
  sub <- seq_len(min(J, 300))
  t_post <- posterior_path(fit$draws, sub) * J / length(sub)
  t_sampling <- t_fit - t_check
  rows[[length(rows) + 1L]] <- data.frame(
    strengths = J, draws = 2 * run[["iter"]], sampling_s = t_sampling,
    check_s = t_check, summary_s = t_summary,
    check_ratio = t_check / t_sampling, summary_ratio = t_summary / t_sampling,
    posterior_check_s = t_post, posterior_ratio = t_post / t_sampling,
    gain = t_post / t_check)
  print(rows[[length(rows)]], digits = 3, row.names = FALSE)
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
