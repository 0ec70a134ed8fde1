# Team games: simulated leagues whose clubs field changing lineups.
#
# Each league has 10 clubs of 6 players; in every game each club fields 4
# of its 6 players (at random), each playing a share of the minutes (a
# contribution between 0.3 and 1), and the side's strength is the
# weighted sum of its players' strengths (log-normal, sd 0.8), times a home
# factor of 1.3 for the home club. 400 games are fitted and 300 more of the
# same league held out. Per league:
#   * recovery: the share of the players' 90% intervals of their shares
#     (strength over the total) that hold the true share, and the
#     correlation of the posterior mean log-strengths with the true ones;
#   * held-out log loss (mean -log of the predicted probability of the
#     observed winner) of the team model, against a fit treating each club
#     as one player (its lineup ignored), and against the truth's own;
#   * CPU seconds of each fit, and the team fit's median and lowest bulk
#     ESS of the players' shares (of 2 x iter draws);
#   * with TrueSkillThroughTime installed, TrueSkill (Through Time, all
#     games in one time step, so static; mu 0, beta 1, the prior sd sigma
#     of the skills chosen from 0.25, 0.5, 1, 2 and 6 (the default) by the
#     fit's evidence),
#     each side's players and, for the home side, a "(home)" player of no
#     performance noise, smoothed by expectation propagation (10
#     iterations at most). It has no players' weights: every player of a
#     lineup counts fully. Its held-out log loss (the probability that the
#     winning side's performance, a sum of its players' Gaussian skills plus
#     noise beta each, is the higher), the correlation of its players' mean
#     skills with the true log-strengths, and its CPU seconds.
#
# Then leagues over time (--seasons_leagues of them; --leagues=0 runs these
# alone): the same clubs over 4 seasons of 150 games, each player's
# log-strength walking (sd 0.5 a season); seasons 1 to 3 and the first 75 games of
# season 4 are fitted, the last 75 held out. Per league, the held-out log
# loss of bt_gibbs() over time (`time` the season, the default walk),
# of the static team fit of the same games (time ignored), of TrueSkill
# Through Time (the season its time step, sigma 1 and the drift gamma
# chosen from 0.1, 0.3 and 0.6 by the evidence, each player's skill at its
# last season seen) and of the truth; the CPU seconds of each fit.
#
# Rscript bench/teams.R [--iter=N] [--leagues=N] [--seasons_leagues=N] [--seed=N]
suppressPackageStartupMessages(library(Tolvane))

source(file.path("bench", "common.R"))
iter <- opt("iter", 2000)
leagues <- opt("leagues", 5)
seasons_leagues <- opt("seasons_leagues", 3)
seed <- opt("seed", 1)
have_ttt <- requireNamespace("TrueSkillThroughTime", quietly = TRUE)
ttt_sigmas <- c(0.25, 0.5, 1, 2, 6)

clubs <- sprintf("club%02d", 1:10)
players <- sprintf("p%02d", 1:60)
club_of <- rep(clubs, each = 6)
home_factor <- 1.3

league <- function(n_games, lambda) {
  pair <- t(replicate(n_games, sample(clubs, 2)))
  lineup <- function(club) sample(players[club_of == club], 4)
  a <- lapply(pair[, 1], lineup)
  b <- lapply(pair[, 2], lineup)
  wa <- lapply(a, function(p) round(stats::runif(4, 0.3, 1), 2))
  wb <- lapply(b, function(p) round(stats::runif(4, 0.3, 1), 2))
  s <- function(p, w) vapply(seq_along(p), function(g) sum(w[[g]] * lambda[p[[g]]]), 0)
  # The first club is at home.
  sa <- s(a, wa) * home_factor
  sb <- s(b, wb)
  first <- stats::runif(n_games) < sa / (sa + sb)
  data.frame(winner = I(ifelse(first, a, b)), loser = I(ifelse(first, b, a)),
             winner_weight = I(ifelse(first, wa, wb)), loser_weight = I(ifelse(first, wb, wa)),
             home = vapply(a, `[`, "", 1),
             club_w = ifelse(first, pair[, 1], pair[, 2]),
             club_l = ifelse(first, pair[, 2], pair[, 1]),
             home_club = pair[, 1], p_true = ifelse(first, sa / (sa + sb), sb / (sa + sb)))
}

# TrueSkill Through Time's lineups of games `g`, the home side with the
# player `H`; the games, and the priors that fix `H`'s skill.
ttt_side <- function(g, who, H)
  Map(function(p, home) if (home %in% p) c(p, H) else p, g[[who]], g$home)
ttt_games <- function(train, H)
  Map(function(a, b) list(a, b), ttt_side(train, "winner", H), ttt_side(train, "loser", H))
ttt_priors <- function(TTT, H) {
  priors <- hash::hash()
  priors[[H]] <- TTT$Player(TTT$Gaussian(0, 1), beta = 0, gamma = 0)
  priors
}

# The probability of each held-out winner from the players' skills (mean,
# sd), `H` the home player of no performance noise.
ttt_win_prob <- function(test, skill, H)
  mapply(function(w, l) {
    a <- vapply(w, skill, numeric(2))
    b <- vapply(l, skill, numeric(2))
    nb <- sum(w != H) + sum(l != H)
    stats::pnorm((sum(a[1, ]) - sum(b[1, ])) / sqrt(nb + sum(a[2, ]^2) + sum(b[2, ]^2)))
  }, ttt_side(test, "winner", H), ttt_side(test, "loser", H))

# TrueSkill Through Time on the lineups, the home side with a "(home)"
# player; the probability of each held-out winner and the players' means.
ttt <- function(train, test) {
  TTT <- asNamespace("TrueSkillThroughTime")
  H <- "(home)"
  comp <- ttt_games(train, H)
  priors <- ttt_priors(TTT, H)
  fits <- lapply(ttt_sigmas, function(sigma) {
    h <- TTT$History(comp, rep(list(c(1, 0)), nrow(train)), rep(1, nrow(train)),
                     priors = priors, sigma = sigma, gamma = 0)
    h$convergence(iterations = 10, verbose = FALSE)
    list(h = h, sigma = sigma, evidence = h$log_evidence())
  })
  best <- fits[[which.max(vapply(fits, `[[`, 0, "evidence"))]]
  curves <- best$h$learning_curves()
  post <- vapply(names(curves), function(n) {
    x <- curves[[n]][[1]]
    c(x$N@mu, x$N@sigma)
  }, numeric(2))
  skill <- function(p) if (p %in% colnames(post)) post[, p] else c(0, best$sigma)
  p <- ttt_win_prob(test, skill, H)
  list(p = p, mu = post[1, ], sigma = best$sigma)
}

rows <- list()
for (r in seq_len(leagues)) {
  set.seed(seed * 1000 + r)
  lambda <- stats::setNames(exp(stats::rnorm(60, 0, 0.8)), players)
  train <- league(400, lambda)
  test <- league(300, lambda)
  team <- timed(quiet(bt_gibbs(train[c("winner", "loser", "winner_weight", "loser_weight",
                                     "home")], iter = iter, warmup = iter / 2, chains = 2)))
  club <- timed(quiet(bt_gibbs(data.frame(winner = train$club_w, loser = train$club_l,
                                        home = train$home_club),
                             iter = iter, warmup = iter / 2, chains = 2)))
  # Recovery of the players' shares and log-strengths.
  m <- unclass(posterior::as_draws_matrix(team$value))
  lam <- m[, paste0("lambda[", players, "]")]
  shares <- lam / rowSums(lam)
  truth <- lambda / sum(lambda)
  q <- apply(shares, 2, stats::quantile, c(0.05, 0.95))
  coverage <- mean(truth >= q[1, ] & truth <= q[2, ])
  log_mean <- colMeans(log(lam))
  correlation <- stats::cor(log_mean - mean(log_mean), log(lambda) - mean(log(lambda)))
  # Held-out log loss: the probability that the observed winner wins.
  p_team <- predict(team$value, data.frame(
    item1 = test$winner, item2 = test$loser, item1_weight = test$winner_weight,
    item2_weight = test$loser_weight, home = test$home))
  p_team <- p_team$mean[p_team$outcome == "item1"]
  p_club <- predict(club$value, data.frame(item1 = test$club_w, item2 = test$club_l,
                                           home = test$home_club))
  p_club <- p_club$mean[p_club$outcome == "item1"]
  # Draws come chain after chain: iterations x chains x players.
  ess <- apply(array(shares, c(iter, 2L, ncol(shares))), 3L, posterior::ess_bulk)
  tt <- if (have_ttt) timed(ttt(train, test))
  tt_cor <- if (have_ttt) stats::cor(tt$value$mu[players], log(lambda)) else NA
  rows[[r]] <- data.frame(league = r, coverage = coverage, correlation = correlation,
                          loss_team = -mean(log(p_team)), loss_club = -mean(log(p_club)),
                          loss_truth = -mean(log(test$p_true)),
                          loss_ttt = if (have_ttt) -mean(log(tt$value$p)) else NA,
                          cor_ttt = tt_cor,
                          sigma_ttt = if (have_ttt) tt$value$sigma else NA,
                          cpu_team = team$secs, cpu_club = club$secs,
                          cpu_ttt = if (have_ttt) tt$secs else NA,
                          ess_median = stats::median(ess), ess_min = min(ess))
}
out <- do.call(rbind, rows)
if (leagues > 0) {
  cat(sprintf("Team games: %d leagues of 10 clubs x 6 players, 400 games fitted, 300 held out; %d draws x 2 chains\n\n",
              leagues, iter))
  print(format(out, digits = 3), row.names = FALSE)
  cat("\nMeans:\n")
  print(round(colMeans(out[-1]), 3))
}
if (!have_ttt)
  cat("\nTrueSkillThroughTime is not installed (tools/install-bench.sh installs it): its columns are NA\n")

# ---- Leagues over time ------------------------------------------------------

# TrueSkill Through Time with the seasons as time steps: sigma and gamma by
# the evidence; the probability of each held-out winner from each player's
# skill at its last season seen (a player never seen: the prior).
ttt_time <- function(train, test) {
  TTT <- asNamespace("TrueSkillThroughTime")
  H <- "(home)"
  comp <- ttt_games(train, H)
  priors <- ttt_priors(TTT, H)
  grid <- expand.grid(sigma = 1, gamma = c(0.1, 0.3, 0.6))
  fits <- lapply(seq_len(nrow(grid)), function(k) {
    h <- TTT$History(comp, rep(list(c(1, 0)), nrow(train)), train$time,
                     priors = priors, sigma = grid$sigma[k], gamma = grid$gamma[k])
    h$convergence(iterations = 10, verbose = FALSE)
    list(h = h, sigma = grid$sigma[k], evidence = h$log_evidence())
  })
  best <- fits[[which.max(vapply(fits, `[[`, 0, "evidence"))]]
  curves <- best$h$learning_curves()
  post <- vapply(names(curves), function(n) {
    x <- curves[[n]][[length(curves[[n]])]]
    c(x[[2]]@mu, x[[2]]@sigma)
  }, numeric(2))
  skill <- function(p) if (p %in% colnames(post)) post[, p] else c(0, best$sigma)
  ttt_win_prob(test, skill, H)
}

rows <- list()
cols <- c("winner", "loser", "winner_weight", "loser_weight", "home")
for (r in seq_len(seasons_leagues)) {
  set.seed(seed * 1000 + 500 + r)
  x <- stats::rnorm(60, 0, 0.8)
  seasons <- lapply(1:4, function(t) {
    if (t > 1) x <<- x + stats::rnorm(60, 0, 0.5)
    cbind(league(150, stats::setNames(exp(x), players)), time = t)
  })
  all <- do.call(rbind, seasons)
  held <- which(all$time == 4)[76:150]
  train <- all[-held, ]
  test <- all[held, ]
  dyn <- timed(quiet(bt_gibbs(train[c(cols, "time")], iter = iter, warmup = iter / 2,
                              chains = 2)))
  flat <- timed(quiet(bt_gibbs(train[cols], iter = iter, warmup = iter / 2, chains = 2)))
  new <- data.frame(item1 = test$winner, item2 = test$loser,
                    item1_weight = test$winner_weight, item2_weight = test$loser_weight,
                    home = test$home)
  won <- function(p) p$mean[p$outcome == "item1"]
  p_dyn <- won(predict(dyn$value, cbind(new, time = 4)))
  p_flat <- won(predict(flat$value, new))
  tt <- if (have_ttt) timed(ttt_time(train, test))
  rows[[r]] <- data.frame(league = r, loss_dynamic = -mean(log(p_dyn)),
                          loss_static = -mean(log(p_flat)),
                          loss_ttt = if (have_ttt) -mean(log(tt$value)) else NA,
                          loss_truth = -mean(log(test$p_true)),
                          cpu_dynamic = dyn$secs, cpu_static = flat$secs,
                          cpu_ttt = if (have_ttt) tt$secs else NA)
}
out <- do.call(rbind, rows)
cat(sprintf(paste("\nTeam games over time: %d leagues, 4 seasons of 150 games (log-strengths",
                  "walking, sd 0.5 a season), the last 75 games held out; %d draws x 2",
                  "chains\n\n"), seasons_leagues, iter))
print(format(out, digits = 3), row.names = FALSE)
cat("\nMeans:\n")
print(round(colMeans(out[-1]), 3))
