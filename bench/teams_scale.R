# Cost of a sweep of the team sampler of bt_gibbs() as the league grows:
# games of five players against five, each side five distinct players drawn
# at random from the league (so nearly every lineup is new), log-normal
# strengths (sd 0.5), each player weighted by a share of the play in
# (0.3, 1]. Sizes are players x games: 10^3 x 10^4, 10^4 x 10^5 and
# 10^5 x 10^6 by default. For each size:
#   * setup: CPU seconds to read the games (read_team_games()) and lay out
#     the sampler's data (team_data()), as bt_gibbs() does;
#   * ms per sweep of the sampler, after 3 warmup sweeps;
#   * the floor: the random draws a sweep cannot avoid, made in the same
#     process right after it: R's rgamma() for the latent waits (one per
#     record, a record being a distinct pair of lineups) and for the
#     players' strengths, and one uniform per won game for its allocation
#     to a player of the winning lineup (the least a categorical draw
#     costs); and the ratio of the two;
#   * gc_pct: the share of the sweeps' CPU spent collecting garbage (R's
#     gc.time()), which grows with the live objects of the session (the
#     games' list columns among them);
#   * ns per entry: ms per sweep over the lineups' entries (records x 10),
#     which should stay flat if the cost follows records x team size.
# Each time is the median of three rounds of `--sweeps` sweeps (CPU
# seconds, user + system). Also prints the sweep's profile (Rprof) at the
# largest size with --profile.
#
#   R_LIBS=<lib> Rscript bench/teams_scale.R [--sweeps=N] [--sizes=1e3x1e4,1e4x1e5]
#     [--profile]
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
team <- 5L

# `games` games of `players` players: a matrix of the 2 x team players of
# each game (the first `team` the winners), drawn without repeats in a row.
league <- function(players, games) {
  k <- 2L * team
  m <- matrix(sample.int(players, k * games, replace = TRUE), games)
  repeat {
    dup <- logical(games)
    for (a in 1:(k - 1L)) for (b in (a + 1L):k) dup <- dup | m[, a] == m[, b]
    if (!any(dup)) break
    m[dup, ] <- sample.int(players, k * sum(dup), replace = TRUE)
  }
  lambda <- exp(stats::rnorm(players, 0, 0.5))
  w <- matrix(round(stats::runif(k * games, 0.3, 1), 2), games)
  s <- matrix(lambda[m] * w, games)
  sa <- rowSums(s[, 1:team])
  sb <- rowSums(s[, team + 1:team])
  first <- stats::runif(games) < sa / (sa + sb)
  # Winners first.
  swap <- !first
  m[swap, ] <- m[swap, c(team + 1:team, 1:team)]
  w[swap, ] <- w[swap, c(team + 1:team, 1:team)]
  g <- rep(seq_len(games), each = team)
  side <- function(x, cols) unname(split(as.vector(t(x[, cols])), g))
  data.frame(winner = I(side(m, 1:team)), loser = I(side(m, team + 1:team)),
             winner_weight = I(side(w, 1:team)), loser_weight = I(side(w, team + 1:team)))
}

median3 <- function(f) stats::median(vapply(1:3, function(r) f(), 0))

one <- function(players, games, sweeps, profile = FALSE) {
  set.seed(1)
  g <- league(players, games)
  t0 <- cpu()
  cmp <- ns$read_team_games(g, NULL)
  data <- ns$team_data(cmp, NULL)
  setup <- cpu() - t0
  settings <- list(iter = sweeps, warmup = 3, chains = 1, shape = 1, rate = 1,
                   rescale = TRUE, theta_prior = c(1, 1), home_prior = c(2, 2), thin = 1L)
  sampler <- ns$bt_sampler(data, settings)
  state <- sampler$init()
  for (s in 1:3) state <- sampler$sweep(state)
  records <- length(data$units$si)
  n_players <- data$n_strengths
  won <- sum(cmp$n)
  gc_s <- 0
  sweep_ms <- function() {
    g0 <- sum(gc.time()[1:2])
    t0 <- cpu()
    for (s in seq_len(sweeps)) state <<- sampler$sweep(state)
    gc_s <<- gc_s + sum(gc.time()[1:2]) - g0
    1000 * (cpu() - t0) / sweeps
  }
  floor_ms <- function() {
    t0 <- cpu()
    for (s in seq_len(sweeps)) {
      stats::rgamma(records, 1, 1)
      stats::rgamma(n_players, 1, 1)
      stats::runif(won)
    }
    1000 * (cpu() - t0) / sweeps
  }
  # Side by side: a round of each, three times.
  ms <- fl <- numeric(3)
  for (r in 1:3) {
    ms[r] <- sweep_ms()
    fl[r] <- floor_ms()
  }
  if (profile) {
    out <- tempfile()
    utils::Rprof(out, interval = 0.005)
    for (s in seq_len(sweeps)) state <- sampler$sweep(state)
    utils::Rprof(NULL)
    p <- utils::summaryRprof(out)$by.total
    cat(sprintf("\nProfile of %d sweeps, %g players x %g games (by total time):\n",
                sweeps, players, games))
    print(utils::head(p[p$total.pct >= 2, c("total.time", "total.pct", "self.pct")], 25))
  }
  c(players = players, games = games, records = records, setup_s = setup,
    ms_per_sweep = stats::median(ms), floor_ms = stats::median(fl),
    ratio = stats::median(ms) / stats::median(fl),
    gc_pct = 100 * gc_s / (sum(ms) * sweeps / 1000),
    ns_per_entry = 1e6 * stats::median(ms) / (records * 2 * team))
}

sizes <- strsplit(strsplit(opt("sizes", "1e3x1e4,1e4x1e5,1e5x1e6"), ",")[[1]], "x")
sweeps <- as.numeric(opt("sweeps", "5"))
profile <- "--profile" %in% args
tab <- t(vapply(seq_along(sizes), function(k)
  one(as.numeric(sizes[[k]][1]), as.numeric(sizes[[k]][2]), sweeps,
      profile && k == length(sizes)), numeric(9)))
cat(sprintf("\nTeam games of %d against %d: CPU per sweep (median of 3 rounds of %d sweeps)\n",
            team, team, sweeps))
print(format(as.data.frame(tab), digits = 3, big.mark = ","), row.names = FALSE)
