# Effective draws of the trajectories and of phi, per draw and per CPU
# second: bt_gibbs()'s log-normal chain (dynamics = "lognormal") beside
# Stan's NUTS on the same model (bench/dynamic_forecast.R's AR(1), one rho
# under a uniform prior, the stationary sd that of the shape's
# log-moments; priors of theta and home aside). Leagues: bench/dynamic.R's
# 30 teams over 12 periods, 150 games a period, strengths from the gamma
# chain at phi = 5 and 20; BradleyTerry2's football (five Premier League
# seasons, draws and home sides) and icehockey (NCAA 2009-10 by month).
# The quantities are each team's log-strength centred within its period
# (both models identify only those), over the team-periods of bt_gibbs()'s
# fit, and phi (Stan's rho, the same ranks); min and median over them.
# 2 chains of 1000 draws after 500 warmup each (BENCH_ITER sets the
# draws), each set --reps times (3) with seeds 2, 3, ...; the last line
# per set is the median over reps of bt_gibbs()'s least effective draws
# per CPU second over Stan's.
#   R_LIBS=<lib> Rscript bench/dynamic_stan.R [--sets=phi5,phi20,football,icehockey] [--reps=3]
suppressPackageStartupMessages(library(Tolvane))
source("bench/common.R")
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

sets <- strsplit(opt("sets", "phi5,phi20,football,icehockey"), ",")[[1]]
reps <- opt("reps", 3)

# BradleyTerry2's leagues as bench/dynamic_forecast.R reads them.
take("bench/dynamic_forecast.R", c("football", "icehockey"))

# Effective draws of the columns of `lx` (draws x quantities, chains
# stacked), the log-strengths centred within their period (`periods`; NA
# for a quantity left as it is).
centred_ess <- function(lx, periods, iter_per_chain, chains, seconds) {
  for (p in unique(stats::na.omit(periods))) {
    s <- which(periods == p)
    lx[, s] <- lx[, s] - rowMeans(lx[, s, drop = FALSE])
  }
  ess <- apply(lx, 2, function(x)
    posterior::ess_bulk(matrix(x, iter_per_chain, chains))) / (iter_per_chain * chains)
  c(ess_min = min(ess), ess_median = stats::median(ess),
    min_per_s = min(ess) * iter_per_chain * chains / seconds, cpu_s = seconds)
}

league_of <- function(set) {
  if (set %in% c("phi5", "phi20")) {
    set.seed(1)
    g <- league(as.numeric(sub("phi", "", set)))
    g$tie <- FALSE
    g$home <- NA_character_
    return(g)
  }
  get(set)()
}

for (set in sets) {
  g <- league_of(set)
  times <- sort(unique(g$time))
  g$time <- match(g$time, times)
  teams <- sort(unique(c(g$winner, g$loser)))
  ties <- any(g$tie)
  home <- any(!is.na(g$home))
  cols <- c("winner", "loser", if (ties) "tie", if (home) "home", "time")
  cat(sprintf("\n%s: %d teams x %d periods, %d games\n", set, length(teams), length(times),
              nrow(g)))
  ratios <- numeric(0)
  for (r in seq_len(reps)) {
    set.seed(1 + r)
    t0 <- cpu()
    fit <- quiet(bt_gibbs(g[cols], iter = iter, warmup = warmup, chains = 2,
                          dynamics = "lognormal"))
    sec <- cpu() - t0
    d <- unclass(posterior::as_draws_matrix(fit$draws))
    lam <- grep("^lambda\\[", colnames(d), value = TRUE)
    key <- sub("^lambda\\[(.*)\\]$", "\\1", lam)
    team <- sub(",[^,]*$", "", key)
    period <- as.integer(sub("^.*,", "", key))
    ours <- centred_ess(cbind(log(d[, lam]), d[, "phi"]), c(period, NA), iter, 2, sec)
    model <- stan_model_once()
    w <- match(g$winner, teams)
    l <- match(g$loser, teams)
    data <- list(N = nrow(g), n = length(teams), T = length(times), w = w, l = l, t = g$time,
                 tie = as.integer(g$tie),
                 home_w = as.numeric(!is.na(g$home) & g$home == g$winner),
                 home_l = as.numeric(!is.na(g$home) & g$home == g$loser),
                 has_tie = as.integer(ties), has_home = as.integer(home),
                 chain = 1L, sd0 = sqrt(trigamma(1)))
    t0 <- cpu()
    sf <- suppressWarnings(rstan::sampling(model, data = data, iter = iter + warmup,
                                           warmup = warmup, chains = 2, refresh = 0,
                                           seed = 1 + r, pars = c("s", "rho")))
    sec <- cpu() - t0
    s <- rstan::extract(sf, "s", permuted = FALSE)  # iterations x chains x parameters
    rho <- as.vector(rstan::extract(sf, "rho", permuted = FALSE)[, , 1])
    # Stan's s[i, t], column-major: team fastest; the team-periods of ours.
    lx <- matrix(s, iter * 2)[, match(team, teams) + length(teams) * (period - 1L)]
    theirs <- centred_ess(cbind(lx, rho), c(period, NA), iter, 2, sec)
    print(round(rbind(bt_gibbs = ours, stan_nuts = theirs), 3))
    ratios[r] <- ours[["min_per_s"]] / theirs[["min_per_s"]]
  }
  cat(sprintf("%s: least effective draws per CPU s, bt_gibbs / Stan: %s; median %.2f\n", set,
              paste(sprintf("%.2f", ratios), collapse = ", "), stats::median(ratios)))
}
