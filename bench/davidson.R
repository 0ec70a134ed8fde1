# Davidson's ties against maximum likelihood: bt_gibbs(tie_model =
# "davidson") on the English Premier League results of BradleyTerry2's
# `football` (five seasons, draws and home sides), or on a simulated league
# when BradleyTerry2 is not installed, next to a maximum-likelihood fit of
# the same model by optim(). With flat enough priors and this much data the
# posterior means of the centred log-strengths should follow the maximum
# likelihood estimates closely, and nu and home should agree.
# Run after installing the package: Rscript bench/davidson.R
suppressPackageStartupMessages(library(Tolvane))

set.seed(1)
if (requireNamespace("BradleyTerry2", quietly = TRUE)) {
  football <- get(utils::data("football", package = "BradleyTerry2"))
  source <- "BradleyTerry2's football (Premier League 2008-9 to 2012-13)"
  home_team <- as.character(football$home)
  away_team <- as.character(football$away)
  result <- football$result  # 1 home win, 0 draw, -1 away win
} else {
  source <- "a simulated league (20 teams, 4 double round robins)"
  teams <- sprintf("t%02d", 1:20)
  lambda <- stats::setNames(exp(stats::rnorm(20, 0, 0.6)), teams)
  grid <- expand.grid(h = 1:20, a = 1:20)
  grid <- grid[rep(which(grid$h != grid$a), 4), ]
  home_team <- teams[grid$h]
  away_team <- teams[grid$a]
  a <- 1.4 * lambda[home_team]
  b <- lambda[away_team]
  den <- a + b + 0.9 * sqrt(a * b)
  u <- stats::runif(length(a))
  result <- ifelse(u < a / den, 1, ifelse(u < (a + b) / den, -1, 0))
}
games <- data.frame(winner = ifelse(result == -1, away_team, home_team),
                    loser = ifelse(result == -1, home_team, away_team),
                    tie = result == 0, home = home_team)
teams <- sort(unique(c(home_team, away_team)))
cat(sprintf("%s: %d teams, %d games, %d drawn, %d won at home\n", source,
            length(teams), nrow(games), sum(games$tie), sum(result == 1)))

# Maximum likelihood: log-strengths (the first fixed at 0), log(nu),
# log(home); the log-likelihood of each game written out from the model.
h <- match(home_team, teams)
w <- match(away_team, teams)
n <- length(teams)
neg_loglik <- function(par) {
  x <- c(0, par[seq_len(n - 1)])
  log_nu <- par[n]
  log_home <- par[n + 1]
  d <- 0.5 * (x[h] + log_home - x[w])
  m <- pmax(abs(d), log_nu)
  log_s <- m + log(exp(d - m) + exp(-d - m) + exp(log_nu - m))
  -sum(ifelse(result == 1, d, ifelse(result == -1, -d, log_nu)) - log_s)
}
t_ml <- system.time(
  ml <- stats::optim(numeric(n + 1), neg_loglik, method = "BFGS",
                     control = list(maxit = 1000, reltol = 1e-12)))
ml_x <- c(0, ml$par[seq_len(n - 1)])
ml_x <- ml_x - mean(ml_x)

t_fit <- system.time(
  fit <- bt_gibbs(games, tie_model = "davidson", iter = 2000, warmup = 500,
                  chains = 2, shape = 1, rate = 1))
draws <- posterior::as_draws_matrix(fit)
log_lambda <- log(unclass(draws)[, paste0("lambda[", teams, "]")])
post_x <- colMeans(log_lambda - rowMeans(log_lambda))
interval <- function(v) stats::quantile(draws[, v], c(0.05, 0.5, 0.95))

cat(sprintf("\nmaximum likelihood (optim, BFGS): %.2f s, convergence code %d\n",
            t_ml[["elapsed"]], ml$convergence))
cat(sprintf("bt_gibbs(tie_model = \"davidson\"), 2 chains of 500 + 2000: %.1f s\n",
            t_fit[["elapsed"]]))
cat(sprintf("correlation of centred log-strengths (posterior mean vs ML): %.4f\n",
            stats::cor(post_x, ml_x)))
far <- which.max(abs(post_x - ml_x))
cat(sprintf(paste("largest difference of centred log-strengths: %.3f (%s, %d games;",
                  "the prior pulls teams with few games in)\n"),
            abs(post_x - ml_x)[far], teams[far], sum(h == far | w == far)))
side <- data.frame(
  ML = exp(ml$par[n + 0:1]),
  posterior_q5 = c(interval("nu")[1], interval("home")[1]),
  posterior_median = c(interval("nu")[2], interval("home")[2]),
  posterior_q95 = c(interval("nu")[3], interval("home")[3]),
  row.names = c("nu", "home"))
print(round(side, 3))
s <- summary(fit)
cat(sprintf("largest rhat %.3f, smallest bulk ESS %.0f (%.0f per second)\n",
            max(s$rhat), min(s$ess_bulk), min(s$ess_bulk) / t_fit[["elapsed"]]))

if (requireNamespace("loo", quietly = TRUE)) {
  # The two models of ties on the same records.
  rk <- bt_gibbs(games, iter = 2000, warmup = 500, chains = 2)
  cat("\nRao-Kupper against Davidson by PSIS-LOO:\n")
  print(loo::loo_compare(list(rao_kupper = suppressWarnings(loo::loo(rk)),
                              davidson = suppressWarnings(loo::loo(fit)))))
}

# Seasons that borrow strength: one strength per team and season, pooled
# across seasons (`pool = TRUE`), with Davidson's draws and home advantage.
# Under such a prior the strengths' conditional moves with kappa and the
# parents, away from any one mode: the default runs the Hamiltonian move;
# the independence move alone, centred at one mode, is shown beside it.
# Teams out of the league in a season have no share there (NA).
if (exists("football")) {
  season <- football$season
  runs <- list(default = list(), independence = list(hmc = FALSE, imh = TRUE))
  cat("\nSeasons pooled (group = season, pool = TRUE), Davidson's ties, home:\n")
  for (name in names(runs)) {
    cpu <- system.time(pooled <- suppressWarnings(do.call(bt_gibbs, c(list(
      games, group = season, pool = TRUE, tie_model = "davidson",
      iter = 1000, warmup = 500, chains = 2), runs[[name]]))))[["user.self"]]
    s <- summary(pooled)
    cat(sprintf(paste("  %-12s %5.1f CPU s; worst R-hat %.3f, smallest bulk ESS %.0f",
                      "(%.1f per CPU s); kappa %.1f, nu %.2f, home %.2f\n"),
                name, cpu, max(s$rhat, na.rm = TRUE), min(s$ess_bulk, na.rm = TRUE),
                min(s$ess_bulk, na.rm = TRUE) / cpu,
                s$mean[s$variable == "kappa"], s$mean[s$variable == "nu"],
                s$mean[s$variable == "home"]))
  }
}
