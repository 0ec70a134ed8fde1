# Free-for-all placings against Elo: PlayerRatings' riichi mahjong games
# (540 four-player games of 69 players over 2019, by day; the placing is
# the order of the final scores, the 6 tied scores broken by the order of
# the columns Play1..Play4). The games are ordered by time and the last
# tenth held out (ties in time kept in the data's order). Each method
# gives the probability of each held-out game's full placing (one of 24);
# the score is its mean -log (log loss), with the standard error of each
# method's difference to the uniform one, game by game:
#   * pl_gibbs(), static: one strength a player, each game a ranking of its
#     4 players; the posterior predictive probability of the placing;
#   * pl_gibbs() over time: `time` the game's date, one period a month,
#     log-strengths on a random walk (`dynamics = "walk"`), the held-out
#     months forecast by running the chains forward;
#   * Elo (PlayerRatings::elom(), Tenhou's rule and K factors): its ratings
#     at the end of the fitted games turned into placing probabilities by
#     a Plackett-Luce model on strengths 10^(r / s). elom() has no
#     probabilities of its own (its expected score is linear in rating
#     differences), so the scale s is chosen on the fitted games: the s
#     that maximises the likelihood of each fitted game under the ratings
#     before its day (elom's history). Also with s = 400 (chess's scale);
#   * Elo updated online: the same, its ratings carried through the held-out
#     days, each game scored with the ratings before its day (more
#     information than the other methods use);
#   * uniform: 1/24 for every placing.
# CPU seconds are user time of each fit and prediction, in this process.
#
# With --folds=k, each of the last k tenths is held out in turn, fitted on
# all the games before it, and the losses of all k are pooled.
#
# Rscript bench/mahjong.R [--iter=N] [--seed=N] [--folds=k]
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("PlayerRatings", quietly = TRUE))
  stop("PlayerRatings is not installed: tools/install-bench.sh installs it")

source(file.path("bench", "common.R"))
iter <- opt("iter", 2000)
shapes <- c(1, 3, 10, 30, 100, 300, 1000)
seed <- opt("seed", 1)
folds <- opt("folds", 1)
# Short fits of sparse data: convergence and component warnings are expected.
quiet <- function(expr) suppressMessages(suppressWarnings(expr))
data("riichi", package = "PlayerRatings", envir = environment())
g <- riichi[order(riichi$Time), ]
ids <- as.matrix(g[paste0("Play", 1:4)])
scores <- as.matrix(g[paste0("Score", 1:4)])
# Each game's players best first; order() is stable, so tied scores keep
# the columns' order.
placing <- lapply(seq_len(nrow(g)), function(r)
  as.character(ids[r, order(-scores[r, ])]))
date <- attr(riichi$Time, "origin") + g$Time
N <- nrow(g)
players <- sort(unique(unlist(placing)))
# Held-out blocks: the last tenth of the games, or with --folds=k each of
# the last k tenths, each predicted from all the games before it.
size <- ceiling(N / 10)
blocks <- lapply(rev(seq_len(folds)) - 1L, function(k)
  seq.int(N - (k + 1L) * size + 1L, N - k * size))

# Plackett-Luce probability of each placing (players best first) given a
# named vector of strengths.
pl_prob <- function(pl, s) vapply(pl, function(p) {
  x <- s[p]
  prod(x / rev(cumsum(rev(x))))
}, 0)

static_fit <- function(rows, shape) quiet(pl_gibbs(placing[rows], sets = "named",
  items = players, shape = shape, rate = shape, iter = iter, warmup = iter / 2, chains = 2))
static_p <- function(fit, rows) quiet(predict(fit, placing[rows], type = "ranking",
                                              sets = "named"))$mean

# elom's data: time, the four players, their scores.
elo_frame <- function(rows) data.frame(Time = g$Time[rows], ids[rows, ], scores[rows, ])
elo_ratings <- function(rat, players, init = 1500) {
  r <- stats::setNames(rat$Rating, rat$Player)
  out <- r[players]
  out[is.na(out)] <- init
  stats::setNames(out, players)
}
# Ratings before each game's day: the history's rating at the end of the
# day before (init before a player's first game).
elo_before <- function(rows) {
  fit <- PlayerRatings::elom(elo_frame(rows), history = TRUE, sort = FALSE)
  h <- fit$history[, , "Rating", drop = TRUE]
  days <- sort(unique(g$Time[rows]))
  lapply(rows, function(r) {
    k <- match(g$Time[r], days) - 1L
    p <- placing[[r]]
    if (k == 0L) return(stats::setNames(rep(1500, 4), p))
    v <- h[match(p, rownames(h)), k]
    # Before its first day a player's history holds its initial rating.
    v[is.na(v)] <- 1500
    stats::setNames(v, p)
  })
}
loss_at <- function(before, rows, s) -mean(log(mapply(function(pl, r)
  pl_prob(list(pl), 10^(r / s)), placing[rows], before)))

# One held-out block: each method's log loss per game, CPU seconds and
# choices.
fold <- function(test) {
  train <- seq_len(min(test) - 1L)
  set.seed(seed)
  static <- timed(static_p(static_fit(train, 1), test))
  # The prior's shape chosen on the fitted games alone: fit their first
  # nine tenths, score their last tenth, for each shape of a grid.
  set.seed(seed)
  tuned <- timed({
    inner <- seq_len(floor(length(train) * 0.9))
    valid <- setdiff(train, inner)
    val <- vapply(shapes, function(a) -mean(log(static_p(static_fit(inner, a), valid))), 0)
    best <- shapes[which.min(val)]
    list(shape = best, p = static_p(static_fit(train, best), test))
  })
  set.seed(seed)
  dyn <- timed({
    # The held-out games ride along with weight 0 (no information), so that
    # their newcomers and months have strengths to forecast.
    upto <- seq_len(max(test))
    fit <- quiet(pl_gibbs(placing[upto], sets = "named", time = date[upto],
                          weights = as.numeric(upto %in% train),
                          shape = tuned$value$shape, rate = tuned$value$shape,
                          period = "month", dynamics = "walk", iter = iter,
                          warmup = iter / 2, chains = 2))
    quiet(predict(fit, placing[test], type = "ranking", sets = "named",
                  time = date[test]))$mean
  })
  elo <- timed({
    before <- elo_before(train)
    s <- stats::optimize(function(s) loss_at(before, train, s), c(20, 4000))$minimum
    rat <- PlayerRatings::elom(elo_frame(train), sort = FALSE)$ratings
    r <- elo_ratings(rat, players)
    list(s = s, p = pl_prob(placing[test], 10^(r / s)),
         p400 = pl_prob(placing[test], 10^(r / 400)))
  })
  online <- timed({
    before <- elo_before(seq_len(max(test)))[test]
    mapply(function(pl, r) pl_prob(list(pl), 10^(r / elo$value$s)), placing[test], before)
  })
  list(loss = list("pl_gibbs, static, shape 1" = -log(static$value),
                   "pl_gibbs, static, shape chosen" = -log(tuned$value$p),
                   "pl_gibbs, monthly walk, shape chosen" = -log(dyn$value),
                   "Elo (elom), tuned scale" = -log(elo$value$p),
                   "Elo (elom), scale 400" = -log(elo$value$p400),
                   "Elo (elom) updated online, tuned scale" = -log(online$value),
                   "uniform" = rep(log(24), length(test))),
       secs = c(static$secs, tuned$secs, dyn$secs, elo$secs, elo$secs,
                elo$secs + online$secs, 0),
       shape = tuned$value$shape, s = elo$value$s,
       new = length(setdiff(unlist(placing[test]), unlist(placing[train]))))
}

runs <- lapply(blocks, fold)
losses <- lapply(seq_along(runs[[1]]$loss), function(m)
  unlist(lapply(runs, function(r) r$loss[[m]])))
names(losses) <- names(runs[[1]]$loss)
secs <- Reduce(`+`, lapply(runs, `[[`, "secs"))
n_test <- length(losses[[1]])
base <- losses[["uniform"]]
out <- data.frame(method = names(losses),
                  log_loss = vapply(losses, mean, 0),
                  se = vapply(losses, function(x) stats::sd(x) / sqrt(n_test), 0),
                  diff_vs_uniform = vapply(losses, function(x) mean(x - base), 0),
                  se_diff = vapply(losses, function(x) stats::sd(x - base) / sqrt(n_test), 0),
                  cpu_s = secs, row.names = NULL)
cat(sprintf(paste("Riichi mahjong (PlayerRatings): %d games of 4 players; %d held out",
                  "(%d block(s) of %d, each fitted on all the games before it);",
                  "%d draws x 2 chains\n"), N, n_test, folds, size, iter))
cat(sprintf(paste("Per block: players new in it %s; prior shape chosen %s (of %s);",
                  "Elo's tuned scale s = %s\n\n"),
            paste(vapply(runs, `[[`, 0, "new"), collapse = ", "),
            paste(vapply(runs, `[[`, 0, "shape"), collapse = ", "),
            paste(shapes, collapse = ", "),
            paste(round(vapply(runs, `[[`, 0, "s")), collapse = ", ")))
print(format(out, digits = 3), row.names = FALSE)
