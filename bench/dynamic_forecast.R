# Forecasts of strengths that change over time: held-out predictive log
# loss on the games of the last periods of a league, every model fitted on
# the earlier periods only, side by side with the time of each fit.
#
# Models: bt_gibbs() with a `time` column (the gamma chain over periods,
# the log-normal chain and the random walk; posterior predictive probability, the chain
# run forward past the last period), bt_gibbs() without it (one strength per team over all training
# games), Elo and Glicko (PlayerRatings, one rating period per period),
# TrueSkill Through Time (TrueSkillThroughTime; its `gamma` chosen by the
# evidence of the training games among a few values) and Stan's NUTS
# (rstan) on a log-normal random walk, log-strength[t] = log-strength[t-1]
# + N(0, sigma), sigma learned, with the same ties and home advantage as
# bt_gibbs() (Rao-Kupper, a home factor); and on bt_gibbs()'s log-normal
# chain itself (one persistence, or one per team), whose forecasts should
# be bt_gibbs()'s own.
#
# Leagues: two simulated, 20 teams over 10 seasons, 4 round robins a
# season (76 games a team), no draws, no home side; scored on seasons 9
# and 10 (one and two seasons ahead) after fits on 1-8:
#   walk:  log-strengths on a Gaussian random walk (sd 0.3 a season);
#   shift: steady strengths, but 4 teams jump by +-1.2 from season 6 on and
#          4 rise (or fall) by 0.2 every season.
# And thin: 30 teams over 12 seasons, log-strengths on a random walk (sd
# 0.35 a season), 150 games a season between random pairs (10 a team);
# scored on seasons 11 and 12 after fits on 1-10.
# With a single round robin (19 games a team) a season's strength is known
# to about +-0.35 on the log scale even smoothed, more than it moves in a
# season (0.3): forecasts of any model are then mostly noise, and which of
# two models wins on one league of 20 teams is down to the draw of the
# league. `--rounds=1` gives those leagues back.
# For the simulated leagues two reference rows, which are no models: the
# true strengths of each scored season (the floor) and the dynamic fit's
# own draws of the last period used as the forecast ("persistence": the
# same fit with the chain's pull toward equal strengths left out).
# And BradleyTerry2's `football` (Premier League 2008-9 to 2012-13, home and
# away, 26% draws): fitted on the first four seasons, scored on 2012-13; and
# its `icehockey` (NCAA 2009-10, 58 teams, a period a month, 12% draws):
# fitted on October to January, scored on February and March.
#
# Draws: every model is fitted on all training games, each with its own
# handling of draws (bt_gibbs() and Stan: Rao-Kupper ties; Elo and Glicko:
# a draw scores 1/2; TrueSkill Through Time: a draw margin set from the
# training draw rate). Scored are the held-out games that were won,
# between teams that played in training: the loss of a game is -log of the
# probability given to its winner, given that the game is not drawn, i.e.
# P(winner) / (P(winner) + P(loser)) of the posterior predictive (Elo and
# Glicko: the expected score of the winner). Home advantage: bt_gibbs() and
# Stan learn a home factor; Elo and Glicko get the training home score
# turned into rating points (`gamma`); TrueSkill Through Time a "home"
# player in the home side (no performance noise of its own).
#
# Times are CPU seconds of the fit and prediction in this process (the
# machine may be shared); Stan's compilation is printed apart.
#
# Rscript bench/dynamic_forecast.R [--quick] [--seed=N] [--sets=walk,shift,thin,football,icehockey]
#   [--models=name,name] (names as printed) [--rounds=N] [--walk-sd=X]
#   --rounds  round robins a season in the simulated leagues (4)
#   --walk-sd sd a season of the random walk (0.3)
#   --shape   bt_gibbs()'s `shape` (1), for its static and dynamic fits
#   --sigma-prior bt_gibbs()'s `sigma_prior` for the log-normal chain (its
#             stationary sd learnt; none: fixed by `shape`)
#   --walk-priors the walk's `sigma_prior`s, one row each (none: its default)
#   --ttt-gammas TrueSkill Through Time's gammas to choose from by evidence
#   --quick   shorter chains, one TrueSkill Through Time gamma (0.1) and two of
#             its iterations (four otherwise)
# The other packages are installed by `make bench` (tools/install-bench.sh);
# without rstan or TrueSkillThroughTime their rows are left out.
suppressPackageStartupMessages(library(Tolvane))
for (p in c("PlayerRatings", "BradleyTerry2"))
  if (!requireNamespace(p, quietly = TRUE))
    stop(p, " is not installed: run tools/install-bench.sh")
have_ttt <- requireNamespace("TrueSkillThroughTime", quietly = TRUE)
have_stan <- requireNamespace("rstan", quietly = TRUE)

source(file.path("bench", "common.R"))
quick <- "--quick" %in% args
seed <- as.integer(opt("seed", 1))
wanted <- strsplit(opt("sets", "walk,shift,thin,football,icehockey"), ",")[[1]]
only <- opt("models", "")
rounds <- as.integer(opt("rounds", 4))
walk_sd <- as.numeric(opt("walk-sd", 0.3))
shape <- as.numeric(opt("shape", 1))
sigma_prior <- opt("sigma-prior", "")
sigma_prior <- if (nzchar(sigma_prior)) as.numeric(sigma_prior)
walk_priors <- opt("walk-priors", "")
walk_priors <- if (nzchar(walk_priors)) as.numeric(strsplit(walk_priors, ",")[[1]])
mcmc <- if (quick) list(iter = 400, warmup = 300, chains = 2) else
  list(iter = 1000, warmup = 500, chains = 2)
ttt_gammas <- as.numeric(strsplit(opt("ttt-gammas", if (quick) "0.1" else "0.03,0.1,0.3"),
                                  ",")[[1]])
ttt_iterations <- if (quick) 2 else 4

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
timed <- function(expr) {
  t0 <- cpu()
  value <- force(expr)
  list(value = value, seconds = cpu() - t0)
}

# ---- Leagues --------------------------------------------------------------
# Games of a league from its log-strengths (teams x seasons): `rounds`
# round robins each season, no draws.
round_robin <- function(ls, rounds = 1) {
  n <- nrow(ls)
  names <- sprintf("T%02d", seq_len(n))
  pairs <- t(utils::combn(n, 2))
  round <- rep(seq_len(rounds), each = nrow(pairs))
  pairs <- pairs[rep(seq_len(nrow(pairs)), rounds), , drop = FALSE]
  do.call(rbind, lapply(seq_len(ncol(ls)), function(t) {
    first <- stats::runif(nrow(pairs)) < stats::plogis(ls[pairs[, 1], t] - ls[pairs[, 2], t])
    data.frame(winner = names[ifelse(first, pairs[, 1], pairs[, 2])],
               loser = names[ifelse(first, pairs[, 2], pairs[, 1])],
               tie = FALSE, home = NA_character_, time = t, round = round)
  }))
}

walk_strengths <- function(n = 20, T = 10, sd = 0.3) {
  ls <- matrix(stats::rnorm(n, 0, 0.8), n, T)
  for (t in 2:T) ls[, t] <- ls[, t - 1] + stats::rnorm(n, 0, sd)
  ls
}

# `games` a season between pairs drawn at random, no draws.
random_pairs <- function(ls, games) {
  n <- nrow(ls)
  names <- sprintf("T%02d", seq_len(n))
  do.call(rbind, lapply(seq_len(ncol(ls)), function(t) {
    pairs <- t(replicate(games, sample.int(n, 2)))
    first <- stats::runif(games) < stats::plogis(ls[pairs[, 1], t] - ls[pairs[, 2], t])
    data.frame(winner = names[ifelse(first, pairs[, 1], pairs[, 2])],
               loser = names[ifelse(first, pairs[, 2], pairs[, 1])],
               tie = FALSE, home = NA_character_, time = t)
  }))
}

shift_strengths <- function(n = 20, T = 10) {
  ls <- matrix(stats::rnorm(n, 0, 0.8), n, T)
  jump <- 1:4
  ls[jump, 6:T] <- ls[jump, 6:T] + c(1.2, -1.2, 1.2, -1.2)
  rise <- 5:8
  ls[rise, ] <- ls[rise, ] + outer(c(0.2, -0.2, 0.2, -0.2), seq_len(T) - 1)
  ls
}

football <- function() {
  f <- BradleyTerry2::football
  home <- as.character(f$home)
  away <- as.character(f$away)
  home_won <- f$result >= 0
  data.frame(winner = ifelse(home_won, home, away),
             loser = ifelse(home_won, away, home),
             tie = f$result == 0, home = home,
             time = as.integer(f$season))
}

# BradleyTerry2's `icehockey` (NCAA men's Division I, 2009-10, dated games,
# 12% draws): one period a month, fitted on October to January, scored on
# February and March. `home.ice`: the opponent plays at home.
icehockey <- function() {
  d <- BradleyTerry2::icehockey
  visitor <- as.character(d$visitor)
  opponent <- as.character(d$opponent)
  won <- d$result >= 0.5
  month <- d$date %/% 100
  data.frame(winner = ifelse(won, visitor, opponent),
             loser = ifelse(won, opponent, visitor),
             tie = d$result == 0.5, home = ifelse(d$home.ice, opponent, NA),
             time = match(month, sort(unique(month))))
}

# ---- Models ---------------------------------------------------------------
# Each takes the training games and the scored ones and returns, for each
# scored game, P(winner) / (P(winner) + P(loser)).

# Posterior predictive P(winner) and P(loser) from predict(): the means over
# draws, whose ratio is the predictive probability given no draw.
given_decisive <- function(pred) {
  w <- pred$mean[pred$outcome == "winner"]
  l <- pred$mean[pred$outcome == "loser"]
  w / (w + l)
}

fit_args <- function(train) {
  cols <- c("winner", "loser", if (any(train$tie)) "tie",
            if (any(!is.na(train$home))) "home")
  list(cols = cols, home = any(!is.na(train$home)))
}

tolvane_dynamic <- function(dynamics, walk_prior = NULL) function(train, test) {
  a <- fit_args(train)
  fit <- suppressWarnings(bt_gibbs(train[c(a$cols, "time")], iter = mcmc$iter,
                                   warmup = mcmc$warmup, chains = mcmc$chains,
                                   shape = shape, dynamics = dynamics,
                                   sigma_prior = if (dynamics == "lognormal") sigma_prior
                                                 else walk_prior))
  m <- unclass(posterior::as_draws_matrix(posterior::as_draws(fit)))
  nd <- test[c("winner", "loser", if (a$home) "home", "time")]
  p <- given_decisive(predict(fit, nd))
  # Persistence: each draw's strengths of each team's last period (raw
  # lambda, on the chain's own scale, for teams that missed the last
  # season) as the forecast, per-draw probabilities averaged.
  last <- tapply(c(train$time, train$time), c(train$winner, train$loser), max)
  at <- function(team) m[, sprintf("lambda[%s,%s]", team, last[team]), drop = FALSE]
  sw <- at(test$winner)
  sl <- at(test$loser)
  if (a$home) {
    h <- m[, "home"]
    sw <- sw * outer(h, ifelse(!is.na(test$home) & test$home == test$winner, 1, 0), `^`)
    sl <- sl * outer(h, ifelse(!is.na(test$home) & test$home == test$loser, 1, 0), `^`)
  }
  th <- if ("theta" %in% colnames(m)) m[, "theta"] else 1
  pw <- colMeans(sw / (sw + th * sl))
  pl <- colMeans(sl / (sl + th * sw))
  attr(p, "persistence") <- pw / (pw + pl)
  if ("phi" %in% colnames(m))
    attr(p, "phi") <- stats::quantile(m[, "phi"], c(0.05, 0.5, 0.95), names = FALSE)
  if ("sigma" %in% colnames(m)) attr(p, "sigma") <- stats::median(m[, "sigma"])
  p
}

tolvane_static <- function(train, test) {
  a <- fit_args(train)
  fit <- suppressWarnings(bt_gibbs(train[a$cols], iter = mcmc$iter,
                                   warmup = mcmc$warmup, chains = mcmc$chains,
                                   shape = shape))
  given_decisive(predict(fit, test[c("winner", "loser", if (a$home) "home")]))
}

# PlayerRatings: player1 is the home side when there is one; the training
# home score in rating points as `gamma`. Each round robin of a simulated
# season is a rating period of its own: updates add up over a period's
# games, and 76 games a team in one period throw Elo's ratings far past
# their targets.
player_ratings <- function(method) function(train, test) {
  if (!is.null(train$round))
    train$time <- (train$time - 1) * max(train$round) + train$round
  home_side <- function(g) ifelse(!is.na(g$home) & g$home == g$loser, 2L, 1L)
  first <- function(g) ifelse(home_side(g) == 1L, g$winner, g$loser)
  second <- function(g) ifelse(home_side(g) == 1L, g$loser, g$winner)
  score <- ifelse(train$tie, 0.5, ifelse(home_side(train) == 1L, 1, 0))
  x <- data.frame(time = train$time, p1 = first(train), p2 = second(train),
                  score = score)
  at_home <- !is.na(train$home)
  gamma <- 0
  if (any(at_home)) {
    s <- mean(score[at_home])
    gamma <- 400 * log10(s / (1 - s))
  }
  g_train <- ifelse(at_home, gamma, 0)
  fit <- method(x, gamma = g_train)
  nd <- data.frame(time = max(train$time) + 1, p1 = first(test), p2 = second(test))
  p1 <- predict(fit, nd, tng = 0, gamma = ifelse(!is.na(test$home), gamma, 0))
  ifelse(home_side(test) == 1L, p1, 1 - p1)
}

# TrueSkill Through Time: each team's skill a Gaussian random walk (`gamma`
# its sd per period), smoothed by expectation propagation. The forecast
# of a team: its last posterior, widened by gamma^2 per period ahead.
ttt <- function(train, test) {
  TTT <- asNamespace("TrueSkillThroughTime")
  H <- "(home)"
  side <- function(g, who) lapply(seq_len(nrow(g)), function(r)
    if (!is.na(g$home[r]) && g$home[r] == g[[who]][r]) c(g[[who]][r], H) else g[[who]][r])
  w <- side(train, "winner")
  l <- side(train, "loser")
  comp <- Map(function(a, b) list(a, b), w, l)
  res <- lapply(train$tie, function(t) if (t) c(0, 0) else c(1, 0))
  p_draw <- mean(train$tie)
  priors <- hash::hash()
  if (any(!is.na(train$home)))
    priors[[H]] <- TTT$Player(TTT$Gaussian(0, 1), beta = 0, gamma = 0)
  fits <- lapply(ttt_gammas, function(gamma) {
    h <- TTT$History(comp, res, as.numeric(train$time), priors = priors,
                     gamma = gamma, p_draw = p_draw)
    h$convergence(iterations = ttt_iterations, verbose = FALSE)
    list(h = h, gamma = gamma, evidence = h$log_evidence())
  })
  best <- fits[[which.max(vapply(fits, `[[`, 0, "evidence"))]]
  curves <- best$h$learning_curves()
  last <- function(name) {
    x <- curves[[name]]
    n <- x[[length(x)]]
    c(mu = n$N@mu, sd = n$N@sigma, t = n$t)
  }
  team <- function(names, time) {
    s <- vapply(names, last, numeric(3))
    ahead <- pmax(time - s["t", ], 0)
    ahead[names == H] <- 0
    c(mu = sum(s["mu", ]), var = sum(s["sd", ]^2 + best$gamma^2 * ahead))
  }
  tw <- side(test, "winner")
  tl <- side(test, "loser")
  beta <- 1
  p <- vapply(seq_len(nrow(test)), function(r) {
    a <- team(tw[[r]], test$time[r])
    b <- team(tl[[r]], test$time[r])
    # Performance noise: beta for each team member but the home player.
    nb <- sum(tw[[r]] != H) + sum(tl[[r]] != H)
    s <- sqrt(nb * beta^2 + a[["var"]] + b[["var"]])
    margin <- if (p_draw > 0) TTT$compute_margin(p_draw, sqrt(nb) * beta) else 0
    d <- a[["mu"]] - b[["mu"]]
    pw <- stats::pnorm((d - margin) / s)
    pl <- stats::pnorm((-d - margin) / s)
    pw / (pw + pl)
  }, numeric(1))
  attr(p, "gamma") <- best$gamma
  p
}

stan_code <- "
data {
  int<lower=1> N;
  int<lower=2> n;
  int<lower=1> T;
  int<lower=1, upper=n> w[N];
  int<lower=1, upper=n> l[N];
  int<lower=1, upper=T> t[N];
  int<lower=0, upper=1> tie[N];
  vector<lower=0, upper=1>[N] home_w;
  vector<lower=0, upper=1>[N] home_l;
  int<lower=0, upper=1> has_tie;
  int<lower=0, upper=1> has_home;
  int<lower=0, upper=2> chain;  // 0: walk; 1: AR(1), one rho; 2: a rho per team
  real<lower=0> sd0;            // the AR(1)'s stationary sd
}
parameters {
  matrix[n, T] z;
  real<lower=0> sigma_walk[chain == 0];
  vector<lower=0, upper=1>[chain == 0 ? 0 : (chain == 1 ? 1 : n)] rho_ar;
  real<lower=0> theta_m1[has_tie];
  real log_home[has_home];
}
transformed parameters {
  matrix[n, T] s;
  real sigma = chain == 0 ? sigma_walk[1] : sd0;
  vector[n] rho;
  vector[n] sd_step;
  if (chain == 0) rho = rep_vector(1, n);
  else if (chain == 1) rho = rep_vector(rho_ar[1], n);
  else rho = rho_ar;
  sd_step = chain == 0 ? rep_vector(sigma, n) : sd0 * sqrt(1 - rho .* rho);
  s[, 1] = (chain == 0 ? 1 : sd0) * z[, 1];
  for (k in 2:T) s[, k] = rho .* s[, k - 1] + sd_step .* z[, k];
}
model {
  vector[N] a;
  vector[N] b;
  to_vector(z) ~ std_normal();
  sigma_walk ~ normal(0, 1);
  theta_m1 ~ exponential(1);
  log_home ~ normal(0, 1);
  for (g in 1:N) {
    a[g] = s[w[g], t[g]];
    b[g] = s[l[g], t[g]];
  }
  if (has_home) {
    a = a + log_home[1] * home_w;
    b = b + log_home[1] * home_l;
  }
  if (has_tie) {
    real lt = log1p(theta_m1[1]);
    real lc = log((1 + theta_m1[1])^2 - 1);
    for (g in 1:N) {
      if (tie[g])
        target += lc + a[g] + b[g] - log_sum_exp(a[g], lt + b[g]) - log_sum_exp(lt + a[g], b[g]);
      else
        target += a[g] - log_sum_exp(a[g], lt + b[g]);
    }
  } else {
    target += -sum(log1p_exp(b - a));
  }
}
"

stan_model_once <- local({
  model <- NULL
  function() {
    if (is.null(model)) {
      if (!nzchar(system.file("include", package = "BH")))
        rstan::rstan_options(boost_lib = "/usr/include")
      cache <- Sys.getenv("TOLVANE_BENCH_CACHE",
                          file.path(tools::R_user_dir("Tolvane", "cache"), "bench"))
      dir.create(cache, recursive = TRUE, showWarnings = FALSE)
      f <- file.path(cache, "dynamic_chains.stan")
      if (!file.exists(f) || !identical(readLines(f), strsplit(stan_code, "\n")[[1]]))
        writeLines(stan_code, f, sep = "\n")
      rstan::rstan_options(auto_write = TRUE)
      t0 <- proc.time()[["elapsed"]]
      model <<- suppressMessages(rstan::stan_model(f))
      cat(sprintf("  (Stan model compiled, or loaded from its cache, in %.0f s wall)\n",
                  proc.time()[["elapsed"]] - t0))
    }
    model
  }
})

# NUTS on the random walk (`chain` 0) or on the log-normal chain itself
# (1; 2 with a persistence per team, each rho under a uniform prior), its
# stationary sd that of `shape`'s log-moments: the same model as
# bt_gibbs()'s log-normal chain (priors of theta and home aside), so that
# the two rows' forecasts should agree.
stan_chain <- function(chain) function(train, test) {
  teams <- sort(unique(c(train$winner, train$loser)))
  T <- max(train$time)
  home <- !is.na(train$home)
  data <- list(N = nrow(train), n = length(teams), T = T,
               w = match(train$winner, teams), l = match(train$loser, teams),
               t = train$time, tie = as.integer(train$tie),
               home_w = as.numeric(home & train$home == train$winner),
               home_l = as.numeric(home & train$home == train$loser),
               has_tie = as.integer(any(train$tie)), has_home = as.integer(any(home)),
               chain = chain, sd0 = sqrt(trigamma(shape)))
  fit <- suppressWarnings(rstan::sampling(
    stan_model_once(), data = data, iter = mcmc$iter + mcmc$warmup,
    warmup = mcmc$warmup, chains = mcmc$chains, refresh = 0, seed = seed,
    pars = c("s", "sigma", "rho", if (data$has_tie) "theta_m1",
             if (data$has_home) "log_home")))
  d <- rstan::extract(fit)
  D <- length(d$sigma)
  # Each scored team's log-strength at each scored period, per draw, k
  # steps on from its last training strength (the games' probabilities
  # need each team's margin only).
  keys <- unique(data.frame(team = c(test$winner, test$loser), time = c(test$time, test$time)))
  draw_at <- matrix(NA_real_, D, nrow(keys))
  for (k in seq_len(nrow(keys))) {
    i <- match(keys$team[k], teams)
    steps <- keys$time[k] - T
    draw_at[, k] <- if (chain == 0)
      d$s[, i, T] + d$sigma * sqrt(steps) * stats::rnorm(D)
    else {
      rk <- d$rho[, i]^steps
      d$s[, i, T] * rk + data$sd0 * sqrt(1 - rk^2) * stats::rnorm(D)
    }
  }
  col <- function(team, time) match(paste(team, time), paste(keys$team, keys$time))
  a <- draw_at[, col(test$winner, test$time), drop = FALSE]
  b <- draw_at[, col(test$loser, test$time), drop = FALSE]
  if (data$has_home) {
    lh <- as.vector(d$log_home)
    a <- a + outer(lh, as.numeric(!is.na(test$home) & test$home == test$winner))
    b <- b + outer(lh, as.numeric(!is.na(test$home) & test$home == test$loser))
  }
  theta <- if (data$has_tie) 1 + as.vector(d$theta_m1) else rep(1, D)
  pw <- 1 / (1 + theta * exp(b - a))
  pl <- 1 / (1 + theta * exp(a - b))
  colMeans(pw) / (colMeans(pw) + colMeans(pl))
}

models <- list(
  "bt_gibbs gamma chain" = tolvane_dynamic("gamma"),
  "bt_gibbs log-normal" = tolvane_dynamic("lognormal"),
  "bt_gibbs walk" = tolvane_dynamic("walk"),
  "bt_gibbs static" = tolvane_static,
  "Elo (PlayerRatings)" = player_ratings(PlayerRatings::elo),
  "Glicko (PlayerRatings)" = player_ratings(PlayerRatings::glicko),
  "TrueSkillThroughTime" = if (have_ttt) ttt,
  "Stan NUTS random walk" = if (have_stan) stan_chain(0),
  "Stan NUTS log-normal chain" = if (have_stan) stan_chain(1),
  "Stan NUTS log-normal phi per team" = if (have_stan) stan_chain(2))
if (!have_ttt)
  cat("TrueSkillThroughTime is not installed (tools/install-bench.sh installs it",
      "from CRAN): skipped.\n")
if (!have_stan) cat("rstan is not installed: its rows are skipped.\n")
models <- append(models, stats::setNames(lapply(walk_priors, function(s)
  tolvane_dynamic("walk", s)), sprintf("bt_gibbs walk prior %g", walk_priors)), after = 3)
models <- Filter(Negate(is.null), models)
if (nzchar(only))
  models <- models[intersect(names(models), c(strsplit(only, ",")[[1]],
                                              sprintf("bt_gibbs walk prior %g", walk_priors)))]

# ---- Runs -----------------------------------------------------------------
set.seed(seed)
walk_ls <- walk_strengths(sd = walk_sd)
walk_games <- round_robin(walk_ls, rounds)
shift_ls <- shift_strengths()
shift_games <- round_robin(shift_ls, rounds)
thin_ls <- walk_strengths(30, 12, 0.35)
thin_games <- random_pairs(thin_ls, 150)
leagues <- list(
  walk = list(games = walk_games, train = 8, truth = walk_ls,
              about = sprintf("20 teams x 10 seasons, %d round robin(s) a season, random walk (sd %g); fit 1-8, score 9-10",
                              rounds, walk_sd)),
  shift = list(games = shift_games, train = 8, truth = shift_ls,
               about = sprintf("20 teams x 10 seasons, %d round robin(s) a season, jumps at 6 and steady rises; fit 1-8, score 9-10",
                               rounds)),
  thin = list(games = thin_games, train = 10, truth = thin_ls,
              about = "30 teams x 12 seasons, 150 games a season (10 a team), random walk (sd 0.35); fit 1-10, score 11-12"),
  football = list(games = football(), train = 4,
                  about = "Premier League 2008-9..2012-13; fit 4 seasons, score 2012-13"),
  icehockey = list(games = icehockey(), train = 4,
                   about = "NCAA ice hockey 2009-10, a period a month; fit Oct-Jan, score Feb-Mar"))
leagues <- leagues[intersect(names(leagues), wanted)]

cat(sprintf("bt_gibbs and Stan: %d chains x %d draws after %d warmup%s\n",
            mcmc$chains, mcmc$iter, mcmc$warmup, if (quick) " (--quick)" else ""))
ours <- intersect(c("bt_gibbs gamma chain", "bt_gibbs log-normal", "bt_gibbs walk",
                    sprintf("bt_gibbs walk prior %g", walk_priors)), names(models))
refs <- c("(truth of each season)", "(bt_gibbs last period)")
rows <- c(names(models), if (length(ours)) refs[2],
          if (any(c("walk", "shift", "thin") %in% names(leagues))) refs[1])
loss <- time <- matrix(NA_real_, length(rows), length(leagues),
                       dimnames = list(rows, names(leagues)))
# Loss per season ahead, when more than one is scored.
ahead <- function(p, scored) {
  s <- sort(unique(scored$time))
  if (length(s) < 2) return("")
  paste0("  by season ", paste(vapply(s, function(t)
    sprintf("%s: %.4f", t, mean(-log(p[scored$time == t]))), ""), collapse = ", "))
}
per_game <- list()
show <- function(name, p, secs, scored, extra = "") {
  p <- pmin(pmax(p, 1e-12), 1 - 1e-12)
  per_game[[name]] <<- -log(p)
  cat(sprintf("  %-34s log loss %.4f  (%s s)%s%s\n", name, mean(-log(p)),
              if (is.na(secs)) "-" else sprintf("%.1f", secs), ahead(p, scored), extra))
  mean(-log(p))
}
differences <- list()
paired <- list()
for (L in names(leagues)) {
  per_game <- list()
  g <- leagues[[L]]$games
  train <- g[g$time <= leagues[[L]]$train, ]
  test <- g[g$time > leagues[[L]]$train, ]
  seen <- unique(c(train$winner, train$loser))
  scored <- test[!test$tie & test$winner %in% seen & test$loser %in% seen, ]
  cat(sprintf("\n%s: %s\n  %d training games (%d drawn); %d held-out games, %d scored (won, between teams seen in training)\n",
              L, leagues[[L]]$about, nrow(train), sum(train$tie), nrow(test), nrow(scored)))
  for (m in names(models)) {
    set.seed(seed)
    r <- tryCatch(timed(models[[m]](train, scored)), error = function(e) {
      cat(sprintf("  %s failed: %s\n", m, conditionMessage(e)))
      NULL
    })
    if (is.null(r)) next
    extra <- ""
    if (!is.null(attr(r$value, "gamma")))
      extra <- sprintf("  gamma %g by evidence", attr(r$value, "gamma"))
    if (!is.null(attr(r$value, "phi")))
      extra <- sprintf("  phi %.1f (90%%: %.1f-%.1f)", attr(r$value, "phi")[2],
                       attr(r$value, "phi")[1], attr(r$value, "phi")[3])
    if (!is.null(attr(r$value, "sigma")))
      extra <- sprintf("%s  sigma %.2f", extra, attr(r$value, "sigma"))
    loss[m, L] <- show(m, r$value, r$seconds, scored, extra)
    time[m, L] <- r$seconds
    if (!is.null(attr(r$value, "persistence")) && m == ours[1])
      loss[refs[2], L] <- show(refs[2], attr(r$value, "persistence"), NA, scored)
  }
  ls <- leagues[[L]]$truth
  if (!is.null(ls)) {
    team <- function(x) match(x, sprintf("T%02d", seq_len(nrow(ls))))
    p <- stats::plogis(ls[cbind(team(scored$winner), scored$time)] -
                       ls[cbind(team(scored$loser), scored$time)])
    loss[refs[1], L] <- show(refs[1], p, NA, scored)
  }
  paired[[L]] <- per_game
  # Paired over the same scored games: how far each difference is from
  # the noise of a league of this size.
  for (o in intersect(ours, names(per_game)))
    differences[[paste(L, o, sep = ": ")]] <- vapply(setdiff(names(per_game), o), function(m) {
      d <- per_game[[o]] - per_game[[m]]
      sprintf("%+.4f (%.4f)", mean(d), stats::sd(d) / sqrt(length(d)))
    }, "")
}

cat("\nHeld-out log loss per scored game (a coin: log 2 = 0.6931) and CPU seconds of each fit\n")
fmt <- function(x, f) ifelse(is.na(x), "-", sprintf(f, x))
tab <- do.call(cbind, lapply(names(leagues), function(L)
  stats::setNames(data.frame(fmt(loss[, L], "%.4f"), fmt(time[, L], "%.1f")),
                  c(paste(L, "loss"), paste(L, "s")))))
rownames(tab) <- rows
print(tab, right = TRUE)
if (any(refs %in% rows))
  cat("(rows in brackets are no models: the same dynamic fit's draws of its last period",
      "as the forecast, and the true strengths of each scored season)\n")
if (length(differences)) {
  cat("\nEach bt_gibbs dynamic fit minus each other row, per scored game (standard error of the paired mean):\n")
  for (L in names(differences))
    cat(sprintf("  %s\n    %s\n", L, paste(names(differences[[L]]), differences[[L]],
                                         sep = " ", collapse = "; ")))
}
# The chains against the static fit, paired over the same scored games.
vs_static <- lapply(names(leagues), function(L) vapply(ours, function(o) {
  d <- paired[[L]][[o]] - paired[[L]][["bt_gibbs static"]]
  if (!length(d)) return(c(NA, NA))
  c(mean(d), stats::sd(d) / sqrt(length(d)))
}, numeric(2)))
names(vs_static) <- names(leagues)
if (all(c(ours, "bt_gibbs static") %in% names(models))) {
  cat("\nEach bt_gibbs chain minus the static fit, per scored game (paired standard error):\n")
  tab <- vapply(names(leagues), function(L)
    sprintf("%+.4f (%.4f)", vs_static[[L]][1, ], vs_static[[L]][2, ]), character(length(ours)))
  tab <- matrix(tab, length(ours), dimnames = list(ours, names(leagues)))
  print(noquote(tab))
}
cat("\nLowest log loss:\n")
for (L in names(leagues)) {
  o <- order(loss[names(models), L])
  cat(sprintf("  %-9s %s (%.4f); next %s (%.4f)\n", L, rownames(loss)[o[1]],
              loss[o[1], L], rownames(loss)[o[2]], loss[o[2], L]))
}
