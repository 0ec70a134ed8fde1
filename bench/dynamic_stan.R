# Effective draws of the trajectories, per draw and per CPU second:
# bt_gibbs() over time beside Stan's NUTS on a log-normal random walk of
# the same games (the model of bench/dynamic_forecast.R), on
# bench/dynamic.R's league: 30 teams over 12 periods, 150 games a period,
# strengths from the gamma chain at phi = 5 and 20. The quantities are
# each team's log-strength centred within its period (both models identify
# only those), min and median over all team-periods. 2 chains of 1000
# draws after 500 warmup each (BENCH_ITER sets the draws).
#   R_LIBS=<lib> Rscript bench/dynamic_stan.R
suppressPackageStartupMessages(library(Tolvane))
cpu <- function() sum(proc.time()[c("user.self", "sys.self", "user.child", "sys.child")])

# The league and the Stan model, taken from the two benches that define them.
take <- function(file, names) {
  exprs <- parse(file)
  keep <- vapply(exprs, function(e) is.call(e) && identical(e[[1]], as.name("<-")) &&
                   is.name(e[[2]]) && as.character(e[[2]]) %in% names, NA)
  for (e in exprs[keep]) eval(e, globalenv())
}
take("bench/dynamic.R", "league")
take("bench/dynamic_forecast.R", c("stan_code", "stan_model_once"))
iter <- as.numeric(Sys.getenv("BENCH_ITER", "1000"))
warmup <- 500

centred_ess <- function(lx, periods, iter_per_chain, chains, seconds) {
  for (p in unique(periods)) {
    s <- which(periods == p)
    lx[, s] <- lx[, s] - rowMeans(lx[, s, drop = FALSE])
  }
  ess <- apply(lx, 2, function(x)
    posterior::ess_bulk(matrix(x, iter_per_chain, chains))) / (iter_per_chain * chains)
  c(ess_min = min(ess), ess_median = stats::median(ess),
    min_per_s = min(ess) * iter_per_chain * chains / seconds, cpu_s = seconds)
}

for (phi in c(5, 20)) {
  set.seed(1)
  g <- league(phi)
  teams <- sort(unique(c(g$winner, g$loser)))
  cat(sprintf("\n30 teams x 12 periods, 150 games a period, true phi = %g\n", phi))
  set.seed(2)
  t0 <- cpu()
  fit <- suppressWarnings(bt_gibbs(g, iter = iter, warmup = warmup, chains = 2,
                                   dynamics = "gamma"))
  sec <- cpu() - t0
  d <- posterior::as_draws_matrix(fit$draws)
  cols <- paste0("lambda[", rep(teams, each = 12), ",", rep(1:12, 30), "]")
  ours <- centred_ess(log(unclass(d)[, cols]), rep(1:12, 30), iter, 2, sec)
  model <- stan_model_once()
  data <- list(N = nrow(g), n = 30, T = 12, w = match(g$winner, teams),
               l = match(g$loser, teams), t = g$time, tie = integer(nrow(g)),
               home_w = numeric(nrow(g)), home_l = numeric(nrow(g)),
               has_tie = 0L, has_home = 0L)
  t0 <- cpu()
  sf <- suppressWarnings(rstan::sampling(model, data = data, iter = iter + warmup,
                                         warmup = warmup, chains = 2, refresh = 0,
                                         seed = 2, pars = "s"))
  sec <- cpu() - t0
  s <- rstan::extract(sf, "s", permuted = FALSE)  # iterations x chains x parameters
  lx <- matrix(s, iter * 2)
  # Stan's s[i, t], column-major: team fastest.
  theirs <- centred_ess(lx, rep(1:12, each = 30), iter, 2, sec)
  print(round(rbind(bt_gibbs = ours, stan_nuts = theirs), 3))
}
