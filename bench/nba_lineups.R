# Real lineups: the Golden State Warriors' 82 games of the 2017-18 NBA
# regular season, play by play with the ten players on court
# (BasketballAnalyzeR's PbP.BDB, fetched by tools/install-bench.sh). Each
# stint (the plays of a game between two substitutions, the same ten on
# court) is a team game of five against five: the side that scored more
# in it won, equal scores are a drawn game (Rao-Kupper ties), the home
# side has `home`. The games are taken in their order (game ids); the
# stints of the last 12 games are held out and the rest fitted, as a user
# would:
#   * bt_gibbs() on the lineups, every player counting 1;
#   * bt_gibbs() of the two clubs of each stint (the Warriors against the
#     opponent), the lineups ignored;
#   * the training frequencies of home win, away win and draw.
# Each gives the probability of each held-out stint's outcome (home win,
# away win, draw); the table gives the mean -log (log loss), the standard
# error of its difference to the frequencies' (paired, stint by stint), and
# CPU seconds. Then the players with the highest posterior mean shares.
#
# TOLVANE_BENCH_DATA=<dir> Rscript bench/nba_lineups.R [--iter=N] [--seed=N]
suppressPackageStartupMessages(library(Tolvane))
source(file.path("bench", "common.R"))
iter <- opt("iter", 2000)
seed <- opt("seed", 1)
quiet <- function(expr) suppressMessages(suppressWarnings(expr))
file <- file.path(Sys.getenv("TOLVANE_BENCH_DATA", "/tmp/tolvane-bench-data"),
                  "BasketballAnalyzeR", "PbP.BDB.rda")
if (!file.exists(file)) stop("no ", file, ": tools/install-bench.sh fetches it")
env <- new.env()
load(file, envir = env)
x <- env$PbP.BDB
x <- x[order(x$game_id, seq_len(nrow(x))), ]
on <- function(cols) t(apply(as.matrix(x[cols]), 1L, sort))
away <- on(paste0("a", 1:5))
home <- on(paste0("h", 1:5))
key <- paste(x$game_id, apply(away, 1L, paste, collapse = "|"),
             apply(home, 1L, paste, collapse = "|"))
run <- cumsum(c(TRUE, key[-1] != key[-length(key)]))
last <- !duplicated(run, fromLast = TRUE)
first_game <- !duplicated(x$game_id)
# Points of each stint: the score at its last play less the score at the
# last play of the stint before it in the same game.
score <- cbind(x$away_score, x$home_score)[last, ]
game <- x$game_id[last]
before <- rbind(c(0, 0), score[-nrow(score), ])
before[!duplicated(game), ] <- 0
pts <- score - before
# Each stint's clubs: the Warriors and their opponent, at home or away.
gsw_home <- tapply(as.character(x$team) == "GSW" &
                     as.character(x$player) %in% as.vector(home), x$game_id, any)
opp <- tapply(as.character(x$team), x$game_id, function(t) setdiff(unique(t[t != ""]), "GSW")[1])
at <- which(last)
st <- data.frame(game = game, away = I(lapply(at, function(i) away[i, ])),
                 home = I(lapply(at, function(i) home[i, ])),
                 away_pts = pts[, 1], home_pts = pts[, 2])
st <- st[st$away_pts + st$home_pts > 0, ]
st$home_club <- ifelse(gsw_home[as.character(st$game)], "GSW", opp[as.character(st$game)])
st$away_club <- ifelse(gsw_home[as.character(st$game)], opp[as.character(st$game)], "GSW")
st$result <- ifelse(st$home_pts > st$away_pts, "home",
                    ifelse(st$home_pts < st$away_pts, "away", "draw"))
games <- unique(st$game)
test <- st$game %in% tail(games, 12)
train <- !test

# Fit data: the home side first when it won or drew.
as_games <- function(d, side) {
  hw <- d$result != "away"
  data.frame(winner = I(ifelse(hw, side(d, "home"), side(d, "away"))),
             loser = I(ifelse(hw, side(d, "away"), side(d, "home"))),
             tie = d$result == "draw", home = vapply(side(d, "home"), `[`, "", 1))
}
lineup <- function(d, s) d[[s]]
club <- function(d, s) as.list(d[[paste0(s, "_club")]])
# Probability of each held-out outcome, from predict() with the home side
# as item1.
outcome_p <- function(fit, d, side) {
  h <- side(d, "home")
  a <- side(d, "away")
  # One player a side (clubs): plain columns.
  nd <- if (all(lengths(c(h, a)) == 1L)) data.frame(item1 = unlist(h), item2 = unlist(a))
        else data.frame(item1 = I(h), item2 = I(a))
  nd$home <- vapply(h, `[`, "", 1)
  p <- quiet(predict(fit, nd))
  m <- matrix(p$mean, ncol = 3, byrow = TRUE,
              dimnames = list(NULL, c("home", "away", "draw")))
  m[cbind(seq_len(nrow(d)), match(d$result, colnames(m)))]
}
set.seed(seed)
team <- timed({
  fit_team <- quiet(bt_gibbs(as_games(st[train, ], lineup), iter = iter, warmup = iter / 2,
                             chains = 2))
  outcome_p(fit_team, st[test, ], lineup)
})
set.seed(seed)
clubs <- timed({
  d <- as_games(st[train, ], club)
  d$winner <- unlist(d$winner)
  d$loser <- unlist(d$loser)
  fit <- quiet(bt_gibbs(d, iter = iter, warmup = iter / 2, chains = 2))
  outcome_p(fit, st[test, ], club)
})
freq <- prop.table(table(factor(st$result[train], c("home", "away", "draw"))))
losses <- list("bt_gibbs, lineups of players" = -log(team$value),
               "bt_gibbs, clubs" = -log(clubs$value),
               "training frequencies" = -log(as.vector(freq[st$result[test]])))
base <- losses[["training frequencies"]]
n <- sum(test)
out <- data.frame(method = names(losses), log_loss = vapply(losses, mean, 0),
                  diff_vs_freq = vapply(losses, function(l) mean(l - base), 0),
                  se_diff = vapply(losses, function(l) stats::sd(l - base) / sqrt(n), 0),
                  cpu_s = c(team$secs, clubs$secs, 0), row.names = NULL)
cat(sprintf(paste("Warriors 2017-18: %d stints with points (%d games), %d players;",
                  "%d stints fitted, %d of the last 12 games held out; %d draws x 2 chains\n"),
            nrow(st), length(games), length(unique(unlist(c(st$home, st$away)))),
            sum(train), n, iter))
cat(sprintf("Held-out outcomes: home %d, away %d, draw %d\n\n",
            sum(st$result[test] == "home"), sum(st$result[test] == "away"),
            sum(st$result[test] == "draw")))
print(format(out, digits = 3), row.names = FALSE)
cat("\nHighest posterior mean shares (players with at least 100 stints):\n")
sm <- summary(fit_team)
sm <- sm[grepl("^pi\\[", sm$variable), ]
sm$player <- sub("^pi\\[(.*)\\]$", "\\1", sm$variable)
stints <- table(unlist(c(st$home[train], st$away[train])))
sm <- sm[sm$player %in% names(stints)[stints >= 100], ]
print(utils::head(sm[order(-sm$mean), c("player", "mean", "q5", "q95")], 10), row.names = FALSE)
