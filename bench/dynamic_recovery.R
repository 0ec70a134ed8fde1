# Recovery of known trajectories by bt_gibbs() with a `time` column.
#
# 1. Coverage: leagues of 20 teams over 10 periods (a single round robin a
#    period, no draws) whose strengths follow known trajectories:
#      own:   the fitted model's own chain (phi = 10);
#      walk:  log-strengths on a Gaussian random walk (sd 0.3 a period);
#      step:  steady strengths, 6 teams jump by +-1.2 at period 6;
#      rise:  steady strengths, 6 teams rise (or fall) by 0.2 a period.
#    Only ratios within a period are identified, so the truth is compared
#    with what the package reports of them: the shares pi[item, period]
#    (summary()'s q5 and q95) and the log-strengths centred per period
#    (5% and 95% quantiles of the centred log draws of lambda). Printed:
#    the share of all item-periods whose 90% band holds the truth, the
#    same for the moving teams alone (step, rise), the mean band width of
#    the centred log-strengths and their posterior mean's error (RMSE).
#    For its own chain the bands should cover at about 90% (the fit's
#    prior is the simulating one, phi apart); for the others the model is
#    not the simulating one, and the table shows how far that matters.
# 2. phi: leagues simulated from the fitted chain (shape 1, as the fit's
#    prior) at a few known phi, 20 teams x 10 periods, a double round robin
#    a period: posterior mean, median and 90% interval of phi against the
#    truth, and whether the interval holds it.
#
# Rscript bench/dynamic_recovery.R [--quick] [--seed=N] [--reps=N] [--lognormal]
#   --quick     shorter chains, one league per scenario, two values of phi
#   --lognormal fit with dynamics = "lognormal", and simulate its own chain
#               (the log-normal autoregression, shape 1) where the gamma
#               chain's is simulated otherwise
suppressPackageStartupMessages(library(Tolvane))

source(file.path("bench", "common.R"))
quick <- "--quick" %in% args
dynamics <- if ("--lognormal" %in% args) "lognormal" else "gamma"
seed <- opt("seed", 1)
reps <- opt("reps", if (quick) 1 else 2)
mcmc <- if (quick) list(iter = 400, warmup = 300, chains = 2) else
  list(iter = 1000, warmup = 500, chains = 2)
phis <- if (quick) c(2, 20) else c(2, 5, 20)

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

# Games from log-strengths (teams x periods): `rounds` round robins a
# period, no draws.
league_games <- function(ls, rounds = 1) {
  n <- nrow(ls)
  names <- sprintf("T%02d", seq_len(n))
  pairs <- t(utils::combn(n, 2))
  pairs <- pairs[rep(seq_len(nrow(pairs)), rounds), , drop = FALSE]
  do.call(rbind, lapply(seq_len(ncol(ls)), function(t) {
    first <- stats::runif(nrow(pairs)) < stats::plogis(ls[pairs[, 1], t] - ls[pairs[, 2], t])
    data.frame(winner = names[ifelse(first, pairs[, 1], pairs[, 2])],
               loser = names[ifelse(first, pairs[, 2], pairs[, 1])], time = t)
  }))
}

# True log-strengths, teams x periods, and which teams move by design.
trajectories <- list(
  own = function(n, T, phi = 10) {
    if (dynamics == "lognormal") {
      m <- digamma(1)
      rho <- phi / (1 + phi)
      ls <- matrix(stats::rnorm(n, m, sqrt(trigamma(1))), n, T)
      for (t in 2:T)
        ls[, t] <- m + rho * (ls[, t - 1] - m) + stats::rnorm(n, 0, sqrt(trigamma(1) * (1 - rho^2)))
      return(list(ls = ls, moving = integer()))
    }
    lambda <- matrix(0, n, T)
    lambda[, 1] <- stats::rgamma(n, 1, 1)
    for (t in 2:T)
      lambda[, t] <- stats::rgamma(n, 1 + stats::rpois(n, phi * lambda[, t - 1]), 1 + phi)
    list(ls = log(lambda), moving = integer())
  },
  walk = function(n, T) {
    ls <- matrix(stats::rnorm(n, 0, 0.8), n, T)
    for (t in 2:T) ls[, t] <- ls[, t - 1] + stats::rnorm(n, 0, 0.3)
    list(ls = ls, moving = integer())
  },
  step = function(n, T) {
    ls <- matrix(stats::rnorm(n, 0, 0.8), n, T)
    ls[1:6, 6:T] <- ls[1:6, 6:T] + c(1.2, -1.2)
    list(ls = ls, moving = 1:6)
  },
  rise = function(n, T) {
    ls <- matrix(stats::rnorm(n, 0, 0.8), n, T)
    ls[1:6, ] <- ls[1:6, ] + outer(rep(c(0.2, -0.2), 3), seq_len(T) - 1)
    list(ls = ls, moving = 1:6)
  })

# Draws of the shares pi (as.matrix() of a dynamic fit), item-major in the
# order of the true arrays' as.vector(): column (t - 1) n + i is item i in
# period t. Their logs centred per period are the centred log-strengths.
fit_draws <- function(fit, n, T) {
  m <- as.matrix(fit)
  names <- sprintf("T%02d", seq_len(n))
  col <- as.vector(outer(names, seq_len(T), function(i, t) sprintf("pi[%s,%d]", i, t)))
  list(pi = m[, col, drop = FALSE], pi_names = col)
}

coverage <- function(kind, n = 20, T = 10) {
  truth <- trajectories[[kind]](n, T)
  g <- league_games(truth$ls)
  t0 <- cpu()
  fit <- suppressWarnings(bt_gibbs(g, iter = mcmc$iter, warmup = mcmc$warmup,
                                   chains = mcmc$chains, dynamics = dynamics))
  secs <- cpu() - t0
  d <- fit_draws(fit, n, T)
  # Centred per period, draw by draw.
  period <- rep(seq_len(T), each = n)
  x <- log(d$pi)
  for (t in seq_len(T)) x[, period == t] <- x[, period == t] - rowMeans(x[, period == t])
  true_c <- sweep(truth$ls, 2, colMeans(truth$ls))
  true_c <- as.vector(true_c)
  q <- apply(x, 2, stats::quantile, c(0.05, 0.95), names = FALSE)
  in_log <- true_c >= q[1, ] & true_c <= q[2, ]
  tab <- summary(fit)
  s <- tab[match(as.vector(d$pi_names), tab$variable), ]
  true_pi <- as.vector(sweep(exp(truth$ls), 2, colSums(exp(truth$ls)), "/"))
  in_pi <- true_pi >= s$q5 & true_pi <= s$q95
  item <- rep(seq_len(n), times = T)
  mv <- item %in% truth$moving
  phi <- tab[tab$variable == "phi", ]
  c(cover_pi = mean(in_pi), cover_log = mean(in_log),
    moving_pi = if (any(mv)) mean(in_pi[mv]) else NA,
    moving_log = if (any(mv)) mean(in_log[mv]) else NA,
    width_log = mean(q[2, ] - q[1, ]),
    rmse_log = sqrt(mean((colMeans(x) - true_c)^2)),
    phi_mean = phi$mean, seconds = secs)
}

phi_recovery <- function(phi, n = 20, T = 10) {
  truth <- trajectories$own(n, T, phi)
  g <- league_games(truth$ls, rounds = 2)
  t0 <- cpu()
  fit <- suppressWarnings(bt_gibbs(g, iter = mcmc$iter, warmup = mcmc$warmup,
                                   chains = mcmc$chains, dynamics = dynamics))
  secs <- cpu() - t0
  tab <- summary(fit)
  p <- tab[tab$variable == "phi", ]
  c(phi = phi, mean = p$mean, median = p$q50, q5 = p$q5, q95 = p$q95,
    covered = p$q5 <= phi && phi <= p$q95, rhat = p$rhat, ess_bulk = p$ess_bulk,
    seconds = secs)
}

cat(sprintf("bt_gibbs (%s chain): %d chains x %d draws after %d warmup, default priors%s\n",
            dynamics, mcmc$chains, mcmc$iter, mcmc$warmup, if (quick) " (--quick)" else ""))
cat(sprintf("\nCoverage of the true trajectories by 90%% bands: 20 teams x 10 periods, 190 games a period; %d league(s) per scenario\n", reps))
set.seed(seed)
rows <- lapply(names(trajectories), function(kind) {
  r <- vapply(seq_len(reps), function(k) coverage(kind), numeric(8))
  m <- rowMeans(matrix(r, 8))
  names(m) <- rownames(r)
  m
})
cov <- do.call(rbind, rows)
rownames(cov) <- names(trajectories)
shown <- data.frame(
  "pi cover" = sprintf("%.3f", cov[, "cover_pi"]),
  "log cover" = sprintf("%.3f", cov[, "cover_log"]),
  "moving pi" = ifelse(is.na(cov[, "moving_pi"]), "-", sprintf("%.3f", cov[, "moving_pi"])),
  "moving log" = ifelse(is.na(cov[, "moving_log"]), "-", sprintf("%.3f", cov[, "moving_log"])),
  "log width" = sprintf("%.2f", cov[, "width_log"]),
  "log RMSE" = sprintf("%.3f", cov[, "rmse_log"]),
  "phi mean" = sprintf("%.1f", cov[, "phi_mean"]),
  "s per fit" = sprintf("%.0f", cov[, "seconds"]),
  row.names = rownames(cov), check.names = FALSE)
print(shown, right = TRUE)
cat("(pi: shares among the period's teams, summary()'s q5-q95; log: log-strengths",
    "centred per period, 5%-95% of the draws; moving: the 6 teams that jump or rise;",
    "width and RMSE of the centred log-strengths; the own chain's league has true phi = 10)\n")

cat(sprintf("\nRecovery of phi from the model's own chain: 20 teams x 10 periods, 380 games a period; %d league(s) per value\n", reps))
set.seed(seed + 1)
pr <- do.call(rbind, lapply(phis, function(phi)
  t(vapply(seq_len(reps), function(k) phi_recovery(phi), numeric(9)))))
out <- data.frame(
  "true phi" = pr[, "phi"], "rho" = sprintf("%.3f", pr[, "phi"] / (1 + pr[, "phi"])),
  "mean" = sprintf("%.2f", pr[, "mean"]), "median" = sprintf("%.2f", pr[, "median"]),
  "q5" = sprintf("%.2f", pr[, "q5"]), "q95" = sprintf("%.2f", pr[, "q95"]),
  "in 90%" = ifelse(pr[, "covered"] == 1, "yes", "no"),
  "R-hat" = sprintf("%.3f", pr[, "rhat"]), "ESS bulk" = sprintf("%.0f", pr[, "ess_bulk"]),
  "s per fit" = sprintf("%.0f", pr[, "seconds"]), check.names = FALSE)
print(out, right = TRUE, row.names = FALSE)
cat(sprintf("%d of %d 90%% intervals hold the true phi\n", sum(pr[, "covered"]), nrow(pr)))
