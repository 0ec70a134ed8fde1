# Mixing and cost of the dynamic Plackett-Luce sampler: 20 items over 8
# periods, 100 rankings a period, each a full ranking of a random set of 5
# items, strengths from the gamma chain at a known phi. Effective draws per
# draw of the per-period centred log-strengths (min, median over all
# item-periods), of phi and of the overall scale, CPU ms per sweep, and the
# least effective draws per second, for each set of the prior's moves
# (BENCH_SETS=a,b picks some, BENCH_PHI=5 one data set, BENCH_ITER the
# draws), the default moves with each chain ("default", "lognormal"; the
# data are the gamma chain's either way). Run by hand:
#   R_LIBS=<lib> Rscript bench/pl_dynamic.R
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")

rankings_over <- function(phi, items = 20, periods = 8, per = 100, size = 5,
                          shape = 1) {
  lambda <- matrix(0, items, periods)
  lambda[, 1] <- rgamma(items, shape, 1)
  for (t in 2:periods)
    lambda[, t] <- rgamma(items, shape + rpois(items, phi * lambda[, t - 1]), 1 + phi)
  names <- sprintf("I%02d", seq_len(items))
  r <- list()
  time <- integer(0)
  for (t in seq_len(periods)) for (n in seq_len(per)) {
    set <- sample(items, size)
    r[[length(r) + 1]] <- names[set[sample.int(size, size, prob = lambda[set, t])]]
    time <- c(time, t)
  }
  list(rankings = r, time = time)
}

run <- function(data, moves, iter = 2000, warmup = 300, dynamics = "gamma") {
  old <- ns$pl_dynamic_moves
  unlockBinding("pl_dynamic_moves", ns)
  assign("pl_dynamic_moves", moves, envir = ns)
  on.exit({
    assign("pl_dynamic_moves", old, envir = ns)
    lockBinding("pl_dynamic_moves", ns)
  })
  # CPU time: the machine is shared.
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- cpu()
  fit <- suppressWarnings(pl_gibbs(data$rankings, sets = "named", time = data$time,
                                   iter = iter, warmup = warmup, chains = 1,
                                   dynamics = dynamics))
  ms <- 1000 * (cpu() - t0) / (iter + warmup)
  x <- unclass(posterior::as_draws_matrix(fit))
  dyn <- fit$data$dynamic
  n <- length(fit$names)
  lx <- log(x[, seq_len(n)])
  for (p in unique(dyn$period)) {
    s <- which(dyn$period == p)
    lx[, s] <- lx[, s] - rowMeans(lx[, s, drop = FALSE])
  }
  ess <- apply(lx, 2, posterior::ess_bulk) / iter
  c(ms_per_sweep = ms, ess_min = min(ess), ess_median = median(ess),
    ess_phi = posterior::ess_bulk(x[, "phi"]) / iter,
    ess_scale = posterior::ess_bulk(rowSums(log(x[, seq_len(n)]))) / iter,
    min_per_s = min(ess, posterior::ess_bulk(x[, "phi"]) / iter) * 1000 / ms,
    phi_mean = mean(x[, "phi"]))
}

sets <- list(gibbs = "phi", rescale = c("rescale_periods", "rescale_all", "phi"),
             trajectory = c("trajectory", "phi"),
             both = c("trajectory", "rescale_periods", "rescale_all", "phi"),
             joint = c("trajectory", "phi_scale", "rescale_periods", "rescale_all", "phi"),
             hmc = c("collapsed", "rescale_periods", "rescale_all", "phi_scale", "phi"),
             default = ns$pl_dynamic_moves, lognormal = ns$pl_dynamic_moves)
only <- Sys.getenv("BENCH_SETS", "")
if (nzchar(only)) sets <- sets[strsplit(only, ",")[[1]]]
phis <- as.numeric(strsplit(Sys.getenv("BENCH_PHI", "5,20"), ",")[[1]])
iter <- as.numeric(Sys.getenv("BENCH_ITER", "2000"))
for (phi in phis) {
  set.seed(1)
  data <- rankings_over(phi)
  cat(sprintf("\n20 items x 8 periods, 100 rankings of 5 a period, true phi = %g\n", phi))
  tab <- t(vapply(names(sets), function(s) {
    set.seed(2)
    run(data, sets[[s]], iter = iter, dynamics = if (s == "lognormal") "lognormal" else "gamma")
  }, numeric(7)))
  print(round(tab, 3))
}
