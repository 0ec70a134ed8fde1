# Team games and placings of teams with and without the moves on the log
# scale: effective draws of the players' shares per CPU second (the lowest
# and the median bulk ESS over the players, divided by the fit's CPU
# seconds), the augmentation alone (`hmc = FALSE, imh = FALSE`; for
# placings `joint = FALSE`) against the default, side by side, median of
# `reps` runs of each. Data: bench/teams.R's leagues (10 clubs of 6
# players, lineups of 4 weighted by minutes, home advantage, 400 games),
# and the two team examples of the getting-started vignette (4 clubs of 4
# players in lineups of 3, 200 games; 150 races of 4 crews of 2).
#
# Rscript bench/teams_moves.R [--iter=N] [--leagues=N] [--reps=N] [--seed=N]
suppressPackageStartupMessages(library(Tolvane))

source(file.path("bench", "common.R"))
iter <- opt("iter", 2000)
leagues <- opt("leagues", 2)
reps <- opt("reps", 3)
seed <- opt("seed", 1)

# bench/teams.R's league.
clubs <- sprintf("club%02d", 1:10)
league_players <- sprintf("p%02d", 1:60)
club_of <- rep(clubs, each = 6)
league <- function(n_games, lambda) {
  pair <- t(replicate(n_games, sample(clubs, 2)))
  lineup <- function(club) sample(league_players[club_of == club], 4)
  a <- lapply(pair[, 1], lineup)
  b <- lapply(pair[, 2], lineup)
  wa <- lapply(a, function(p) round(stats::runif(4, 0.3, 1), 2))
  wb <- lapply(b, function(p) round(stats::runif(4, 0.3, 1), 2))
  s <- function(p, w) vapply(seq_along(p), function(g) sum(w[[g]] * lambda[p[[g]]]), 0)
  sa <- s(a, wa) * 1.3
  sb <- s(b, wb)
  first <- stats::runif(n_games) < sa / (sa + sb)
  data.frame(winner = I(ifelse(first, a, b)), loser = I(ifelse(first, b, a)),
             winner_weight = I(ifelse(first, wa, wb)), loser_weight = I(ifelse(first, wb, wa)),
             home = vapply(a, `[`, "", 1))
}

# The vignette's league and races.
vignette_data <- function() {
  set.seed(11)
  players <- sprintf("P%02d", 1:16)
  club <- rep(c("Ash", "Birch", "Cedar", "Elm"), each = 4)
  truth <- stats::setNames(exp(stats::rnorm(16, 0, 0.8)), players)
  n <- 200
  pair <- t(replicate(n, sample(unique(club), 2)))
  lineup <- function(cl) sample(players[club == cl], 3)
  a <- lapply(pair[, 1], lineup)
  b <- lapply(pair[, 2], lineup)
  wa <- lapply(a, function(p) round(stats::runif(3, 0.4, 1), 2))
  wb <- lapply(b, function(p) round(stats::runif(3, 0.4, 1), 2))
  side <- function(p, w) mapply(function(p, w) sum(w * truth[p]), p, w)
  first <- stats::runif(n) < side(a, wa) / (side(a, wa) + side(b, wb))
  games <- data.frame(winner = I(ifelse(first, a, b)), loser = I(ifelse(first, b, a)),
                      winner_weight = I(ifelse(first, wa, wb)),
                      loser_weight = I(ifelse(first, wb, wa)))
  set.seed(12)
  races <- replicate(150, {
    crews <- split(sample(players, 8), rep(1:4, each = 2))
    speed <- vapply(crews, function(p) sum(truth[p]), 0)
    unname(crews[sample(4, prob = speed)])
  }, simplify = FALSE)
  list(games = games, races = races)
}

# Bulk ESS of the players' shares per CPU second: lowest and median.
ess_rate <- function(run) {
  fit <- run$value
  m <- unclass(posterior::as_draws_matrix(fit))
  lam <- m[, startsWith(colnames(m), "lambda["), drop = FALSE]
  shares <- lam / rowSums(lam)
  n <- nrow(shares) / 2L
  ess <- apply(array(shares, c(n, 2L, ncol(shares))), 3L, posterior::ess_bulk)
  c(min = min(ess) / run$secs, median = stats::median(ess) / run$secs, secs = run$secs)
}

compare <- function(label, off, on) {
  res <- lapply(seq_len(reps), function(r) {
    set.seed(seed * 100 + r)
    a <- ess_rate(timed(quiet(off())))
    set.seed(seed * 100 + r)
    b <- ess_rate(timed(quiet(on())))
    rbind(a, b)
  })
  med <- function(row) apply(vapply(res, function(x) x[row, ], numeric(3)), 1L, stats::median)
  a <- med(1L)
  b <- med(2L)
  data.frame(data = label, min_ess_s_off = a[["min"]], min_ess_s_on = b[["min"]],
             median_ess_s_off = a[["median"]], median_ess_s_on = b[["median"]],
             cpu_off = a[["secs"]], cpu_on = b[["secs"]],
             gain_min = b[["min"]] / a[["min"]])
}

rows <- list()
for (r in seq_len(leagues)) {
  set.seed(seed * 1000 + r)
  lambda <- stats::setNames(exp(stats::rnorm(60, 0, 0.8)), league_players)
  train <- league(400, lambda)
  rows[[length(rows) + 1L]] <- compare(sprintf("league %d", r),
    function() bt_gibbs(train, iter = iter, warmup = iter / 2, chains = 2,
                        hmc = FALSE, imh = FALSE),
    function() bt_gibbs(train, iter = iter, warmup = iter / 2, chains = 2))
}
v <- vignette_data()
rows[[length(rows) + 1L]] <- compare("vignette games",
  function() bt_gibbs(v$games, iter = iter, warmup = iter / 2, chains = 2,
                      hmc = FALSE, imh = FALSE),
  function() bt_gibbs(v$games, iter = iter, warmup = iter / 2, chains = 2))
rows[[length(rows) + 1L]] <- compare("vignette races",
  function() pl_gibbs(v$races, teams = TRUE, iter = iter, warmup = iter / 2, chains = 2,
                      joint = FALSE),
  function() pl_gibbs(v$races, teams = TRUE, iter = iter, warmup = iter / 2, chains = 2))
out <- do.call(rbind, rows)
cat(sprintf("Bulk ESS of the players' shares per CPU second, augmentation alone (off) and with the moves (on): %d draws x 2 chains, median of %d\n\n",
            iter, reps))
print(format(out, digits = 3), row.names = FALSE)
