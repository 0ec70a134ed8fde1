# Mixing and cost of the dynamic Bradley-Terry sampler: a league of 30 teams
# over 12 periods, 150 games a period, strengths from the gamma chain at a
# known phi. Effective draws per draw of the per-period centred
# log-strengths (min, median over all team-periods), of phi, and ms per
# sweep, for each set of the prior's moves (BENCH_SETS=a,b picks some,
# BENCH_PHI=5 one league, BENCH_ITER the draws), fitted with each chain
# (BENCH_DYNAMICS=gamma,lognormal; the league is the gamma chain's either
# way). Run by hand:
#   R_LIBS=<lib> Rscript bench/dynamic.R
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")

league <- function(phi, teams = 30, periods = 12, games = 150, shape = 1) {
  lambda <- matrix(0, teams, periods)
  lambda[, 1] <- rgamma(teams, shape, 1)
  for (t in 2:periods)
    lambda[, t] <- rgamma(teams, shape + rpois(teams, phi * lambda[, t - 1]), 1 + phi)
  names <- sprintf("T%02d", seq_len(teams))
  do.call(rbind, lapply(seq_len(periods), function(t) {
    p <- t(replicate(games, sample(teams, 2)))
    first <- runif(games) < lambda[p[, 1], t] / (lambda[p[, 1], t] + lambda[p[, 2], t])
    data.frame(winner = names[ifelse(first, p[, 1], p[, 2])],
               loser = names[ifelse(first, p[, 2], p[, 1])], time = t)
  }))
}

run <- function(games, moves, iter = 2000, warmup = 300, phi_prior = c(1, 1),
                dynamics = "gamma") {
  cmp <- ns$read_comparisons(games, NULL, NULL)
  dyn <- ns$dynamic_layout(cmp, NULL, NULL)
  data <- ns$bt_data(dyn$comparisons, NULL, NULL, kernel = FALSE)
  settings <- list(iter = iter, warmup = warmup, chains = 1, shape = 1, rate = 1,
                   theta_prior = c(1, 1), home_prior = c(2, 2), thin = 1L)
  settings$prior <- ns$prior_dynamic(dyn, 1, phi_prior, moves, warmup = warmup,
                                     dynamics = dynamics)
  t0 <- proc.time()[["elapsed"]]
  x <- ns$run_chains(ns$bt_sampler, data, settings)[[1]]
  ms <- 1000 * (proc.time()[["elapsed"]] - t0) / (iter + warmup)
  n <- dyn$n_strengths
  lx <- log(x[, seq_len(n)])
  # Centred per period.
  for (p in unique(dyn$period)) {
    s <- which(dyn$period == p)
    lx[, s] <- lx[, s] - rowMeans(lx[, s, drop = FALSE])
  }
  ess <- apply(lx, 2, posterior::ess_bulk) / iter
  c(ms_per_sweep = ms, ess_min = min(ess), ess_median = median(ess),
    ess_phi = posterior::ess_bulk(x[, ncol(x)]) / iter,
    ess_scale = posterior::ess_bulk(rowSums(log(x[, seq_len(n)]))) / iter,
    phi_mean = mean(x[, ncol(x)]))
}

sets <- list(gibbs = "phi", default = ns$dynamic_moves,
             centred = setdiff(ns$dynamic_moves, "phi_noncentred"), rescale = c("rescale_periods", "rescale_all", "phi"),
             trajectory = c("rescale_periods", "rescale_all", "trajectory", "phi"),
             collapsed = c("rescale_periods", "rescale_all", "collapsed", "phi"),
             both = c("trajectory", "collapsed", "rescale_periods", "rescale_all", "phi"))
only <- Sys.getenv("BENCH_SETS", "")
if (nzchar(only)) sets <- sets[strsplit(only, ",")[[1]]]
phis <- as.numeric(strsplit(Sys.getenv("BENCH_PHI", "5,20"), ",")[[1]])
iter <- as.numeric(Sys.getenv("BENCH_ITER", "2000"))
chains <- strsplit(Sys.getenv("BENCH_DYNAMICS", "gamma,lognormal"), ",")[[1]]
sets <- unlist(lapply(chains, function(ch) lapply(sets, function(m) list(moves = m, dynamics = ch))),
               recursive = FALSE)
names(sets) <- paste(rep(chains, each = length(sets) / length(chains)), names(sets))
for (phi in phis) {
  set.seed(1)
  g <- league(phi)
  cat(sprintf("\n30 teams x 12 periods, 150 games a period, true phi = %g\n", phi))
  tab <- t(vapply(names(sets), function(k) {
    set.seed(2)
    run(g, sets[[k]]$moves, iter = iter, dynamics = sets[[k]]$dynamics)
  }, numeric(6)))
  tab <- cbind(tab, ess_min_per_s = tab[, "ess_min"] * 1000 / tab[, "ms_per_sweep"])
  print(round(tab, 3))
}
