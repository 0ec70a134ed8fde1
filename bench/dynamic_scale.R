# Cost of a sweep of bt_gibbs() over time as the league grows: 10^3 and
# 10^4 players over 10 and 100 periods, every player active in every
# period, 10 games per player and period (at most 10^6 games), strengths
# from the gamma chain at phi = 20. For each size: CPU ms per sweep after
# warmup, the floor (R's rgamma() over the games and over the strengths, the
# draws a sweep cannot avoid) and their ratio, and the peak R heap. Times
# are CPU seconds (user + system), so that other work on the machine does
# not count.
#   R_LIBS=<lib> Rscript bench/dynamic_scale.R [--sweeps=N] [--sizes=1e3x10,1e4x100]
#     [--dynamics=gamma|lognormal|walk] (the chain fitted; the league is the gamma chain's)
#     [--walk-joint=0|1] (the walk's joint move of log sigma with the innovations off or on)
# With --fit=PLAYERSxPERIODS (and --iter, --warmup), instead a whole
# bt_gibbs() call on that league as a user makes it, one chain: CPU and
# wall time, peak resident memory, the fit's size, and its diagnostics.
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
dynamics <- opt("dynamics", "gamma")
walk_joint <- opt("walk-joint", "")
if (nzchar(walk_joint))
  utils::assignInNamespace("dynamic_moves", c(setdiff(ns$dynamic_moves, "sigma_joint"),
                                              if (walk_joint == "1") "sigma_joint"), "Tolvane")

league <- function(players, periods, games, phi = 20) {
  lambda <- stats::rgamma(players, 1, 1)
  do.call(rbind, lapply(seq_len(periods), function(t) {
    if (t > 1)
      lambda <<- stats::rgamma(players, 1 + stats::rpois(players, phi * lambda), 1 + phi)
    i <- sample.int(players, games, replace = TRUE)
    j <- (i + sample.int(players - 1L, games, replace = TRUE) - 1L) %% players + 1L
    win <- stats::runif(games) < lambda[i] / (lambda[i] + lambda[j])
    data.frame(winner = ifelse(win, i, j), loser = ifelse(win, j, i), time = t)
  }))
}

one <- function(players, periods, sweeps) {
  games <- min(10 * players, 1e6 / periods)
  set.seed(1)
  g <- league(players, periods, games)
  gc(reset = TRUE)
  t0 <- cpu()
  cmp <- ns$read_comparisons(g, NULL, NULL)
  dyn <- ns$dynamic_layout(cmp, NULL, NULL)
  data <- ns$bt_data(dyn$comparisons, NULL, NULL, kernel = FALSE)
  setup <- cpu() - t0
  warmup <- 5
  settings <- list(iter = sweeps, warmup = warmup, chains = 1, shape = 1, rate = 1,
                   theta_prior = c(1, 1), home_prior = c(2, 2), thin = 1L)
  # The walk's sd is always learnt, under bt_gibbs()'s default prior.
  settings$prior <- ns$prior_dynamic(dyn, 1, c(1, 1), warmup = warmup, dynamics = dynamics,
                                     sigma_prior = if (dynamics == "walk") ns$walk_sigma_prior)
  sampler <- ns$bt_sampler(data, settings)
  state <- sampler$init()
  for (s in seq_len(warmup)) state <- sampler$sweep(state)
  t0 <- cpu()
  for (s in seq_len(sweeps)) state <- sampler$sweep(state)
  ms <- 1000 * (cpu() - t0) / sweeps
  heap <- sum(gc()[, 6])
  n <- dyn$n_strengths
  P <- length(dyn$comparisons$i)
  t0 <- cpu()
  for (s in seq_len(sweeps)) {
    stats::rgamma(P, 1, 1)
    stats::rgamma(n, 1, 1)
  }
  floor <- 1000 * (cpu() - t0) / sweeps
  c(players = players, periods = periods, games = nrow(g), strengths = n,
    setup_s = setup, ms_per_sweep = ms, floor_ms = floor, ratio = ms / floor,
    heap_mb = heap)
}

fit_size <- opt("fit", "")
if (nzchar(fit_size)) {
  s <- as.numeric(strsplit(fit_size, "x")[[1]])
  set.seed(1)
  g <- league(s[1], s[2], min(10 * s[1], 1e6 / s[2]))
  iter <- as.integer(opt("iter", "100"))
  warmup <- as.integer(opt("warmup", "100"))
  t0 <- proc.time()
  fit <- quiet(bt_gibbs(g, iter = iter, warmup = warmup, chains = 1, dynamics = dynamics))
  sm <- summary(fit)
  t1 <- proc.time() - t0
  hwm <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  cat(sprintf("%g players x %g periods, %d games, %d strengths: %d sweeps (%d warmup)\n",
              s[1], s[2], nrow(g), length(grep("^pi\\[", sm$variable)), iter + warmup, warmup))
  cat(sprintf("CPU %.0f s, wall %.0f s (%.1f s a sweep), peak resident %.0f MB, fit %.0f MB\n",
              t1[["user.self"]] + t1[["sys.self"]], t1[["elapsed"]],
              t1[["elapsed"]] / (iter + warmup), as.numeric(gsub("[^0-9]", "", hwm)) / 1024,
              utils::object.size(fit) / 2^20))
  # The walk has sigma where the stationary chains have phi.
  chain_var <- if (dynamics == "walk") "sigma" else "phi"
  shares <- grepl("^pi\\[", sm$variable)
  ess <- sm$ess_bulk[shares]
  cat(sprintf("%s: median %.3g; R-hat above 1.01: %d, above 1.05: %d of %d\n", chain_var,
              stats::median(posterior::extract_variable(posterior::as_draws(fit), chain_var)),
              sum(sm$rhat > 1.01, na.rm = TRUE), sum(sm$rhat > 1.05, na.rm = TRUE), nrow(sm)))
  cpu_s <- t1[["user.self"]] + t1[["sys.self"]]
  cat(sprintf("least bulk ESS per CPU second: shares %.3f, %s %.3f\n",
              min(ess, na.rm = TRUE) / cpu_s, chain_var,
              sm$ess_bulk[sm$variable == chain_var] / cpu_s))
  cat(sprintf(paste("shares' bulk ESS per draw: lowest %.3f, 1%% %.3f, 10%% %.3f, median %.3f;",
                    "%s's %.3f\n"),
              min(ess, na.rm = TRUE) / iter, stats::quantile(ess, 0.01, na.rm = TRUE) / iter,
              stats::quantile(ess, 0.1, na.rm = TRUE) / iter, stats::median(ess, na.rm = TRUE) / iter,
              chain_var, sm$ess_bulk[sm$variable == chain_var] / iter))
  quit(save = "no")
}

sizes <- strsplit(strsplit(opt("sizes", "1e3x10,1e3x100,1e4x10,1e4x100"), ",")[[1]], "x")
sweeps <- as.numeric(opt("sweeps", "10"))
tab <- t(vapply(sizes, function(s) one(as.numeric(s[1]), as.numeric(s[2]), sweeps),
                numeric(9)))
print(round(tab, 2))
