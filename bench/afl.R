# A league over time as a user meets it: AFL results 2009 to mid-2012
# (PlayerRatings' `aflodds`, 675 games, 18 clubs, then Gold Coast from 2011
# and Greater Western Sydney from 2012; draws and home grounds) with weekly
# periods, at bt_gibbs()'s defaults.
#
# Held out of the fit, and predicted:
#   - every game of 2012 (108): forecasts past the last period, 12 of them
#     played by Greater Western Sydney, a club the fit has never seen, whose
#     strength comes from the prior;
#   - rounds 20 to 22 of 2010 (24 games): weeks inside the fitted range in
#     which the fit has no game, bridged by the chain between its
#     neighbours.
# Held-out log loss of bt_gibbs() over time, with every held-out game kept,
# beside a static bt_gibbs() fit of the same games and Elo and Glicko
# (PlayerRatings, a period a week). Three-outcome loss (-log of the
# probability of what happened, draw included) where the model gives draws;
# two-outcome loss on the games that were won (P(winner) / (P(winner) +
# P(loser))) for all four. Prints the fit, its plot() and
# plot(ranks(fit, time = ...)) go to PNG files in --out (default: a
# temporary folder).
#
# Rscript bench/afl.R [--quick] [--out=DIR]
#   --quick  1000 draws after 500 warmup in 2 chains, rather than the defaults
source(file.path("bench", "common.R"))
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("PlayerRatings", quietly = TRUE))
  stop("PlayerRatings is not installed: run tools/install-bench.sh")

args <- commandArgs(TRUE)
quick <- "--quick" %in% args
out <- sub("^--out=", "", grep("^--out=", args, value = TRUE))
out <- if (length(out)) out else tempfile("afl-")
dir.create(out, showWarnings = FALSE, recursive = TRUE)
cpu <- function(expr) {
  t <- proc.time()
  value <- force(expr)
  list(value = value, seconds = sum((proc.time() - t)[c(1, 2)]))
}

games <- afl_games()
bridged <- attr(games, "bridged")
ahead <- attr(games, "ahead")
attr(games, "bridged") <- attr(games, "ahead") <- NULL
train <- games[!bridged & !ahead, ]
test <- games[bridged | ahead, ]
new_clubs <- setdiff(c(test$winner, test$loser), c(train$winner, train$loser))
cat(sprintf("Training: %d games, %d clubs; held out: %d games (%d bridged, %d ahead; %d played by a club new to the fit: %s)\n",
            nrow(train), length(unique(c(train$winner, train$loser))), nrow(test),
            sum(bridged), sum(ahead),
            sum(test$winner %in% new_clubs | test$loser %in% new_clubs),
            paste(new_clubs, collapse = ", ")))

mcmc <- if (quick) list(iter = 1000, warmup = 500, chains = 2) else list()
set.seed(1)
dyn <- cpu(do.call(bt_gibbs, c(list(train, period = "week"), mcmc)))
fit <- dyn$value
cat(sprintf("\nbt_gibbs(train, period = \"week\"): %.0f CPU s\n\n", dyn$seconds))
print(fit)

png_file <- function(name, expr, width = 9, height = 6) {
  path <- file.path(out, name)
  grDevices::png(path, width = width, height = height, units = "in", res = 96)
  on.exit(grDevices::dev.off())
  force(expr)
  cat("wrote", path, "\n")
}
png_file("afl-trajectories.png", plot(fit))
png_file("afl-trajectories-log.png", plot(fit, scale = "log"))
# A full round of each season (the last of July); finals weeks hold two to
# eight clubs, and a period's ranks are among the clubs that played in it.
july <- train$time[format(train$time, "%m") == "07"]
rounds <- as.Date(as.vector(tapply(july, format(july, "%Y"), max)), origin = "1970-01-01")
png_file("afl-ranks.png", plot(ranks(fit, time = rounds)))

# Outcome probabilities of each held-out game: winner, loser, draw.
outcome_probs <- function(p, n) {
  m <- matrix(0, n, 3, dimnames = list(NULL, c("winner", "loser", "tie")))
  for (o in intersect(colnames(m), unique(p$outcome)))
    m[, o] <- p$mean[p$outcome == o]
  m
}
set.seed(2)
pr <- cpu(predict(fit, newdata = test))
p_dyn <- outcome_probs(pr$value, nrow(test))
cat(sprintf("\npredict() of the %d held-out games: %.1f CPU s\n", nrow(test), pr$seconds))
# The first game of the new club, and the first bridged one.
shown <- c(which(test$winner %in% new_clubs | test$loser %in% new_clubs)[1],
           which(bridged[bridged | ahead])[1])
print(cbind(test[shown, ], round(p_dyn[shown, ], 3)), row.names = FALSE)
set.seed(3)
print(predict(fit, newdata = data.frame(winner = "Geelong Cats", loser = "Carlton Blues",
                                        home = "Geelong Cats", time = as.Date("2010-12-15"))))

set.seed(1)
st <- cpu(do.call(bt_gibbs, c(list(train[names(train) != "time"]), mcmc)))
set.seed(2)
p_static <- outcome_probs(predict(st$value, newdata = test[names(test) != "time"]), nrow(test))

# Elo and Glicko: a period a week over the whole span, updated on the
# training weeks only; a held-out game is scored with the ratings of the
# last training week before it; home advantage in rating points from the
# training games' home score.
week <- as.integer(floor(as.numeric(games$time - min(games$time)) / 7)) + 1L
elo_like <- function(method) {
  tr <- !bridged & !ahead
  d <- data.frame(week = week[tr], white = games$home[tr],
                  black = ifelse(games$home[tr] == games$winner[tr], games$loser[tr], games$winner[tr]),
                  score = ifelse(games$tie[tr], 0.5, as.numeric(games$home[tr] == games$winner[tr])))
  p <- numeric(nrow(test))
  tw <- week[bridged | ahead]
  for (w in sort(unique(tw))) {
    past <- d[d$week < w, ]
    h <- mean(past$score)
    gamma <- 400 * log10(h / (1 - h))
    r <- method(past, history = FALSE, gamma = gamma)
    rt <- r$ratings
    rating <- function(team) {
      x <- rt$Rating[match(team, rt$Player)]
      ifelse(is.na(x), 2200, x)  # PlayerRatings' start rating
    }
    k <- which(tw == w)
    hw <- test$home[k] == test$winner[k]
    diff <- rating(test$winner[k]) - rating(test$loser[k]) + ifelse(hw, gamma, -gamma)
    p[k] <- 1 / (1 + 10^(-diff / 400))
  }
  p
}
p_elo <- elo_like(PlayerRatings::elo)
p_glicko <- elo_like(PlayerRatings::glicko)

won <- !test$tie
loss3 <- function(p) {
  -log(ifelse(test$tie, p[, "tie"], p[, "winner"]))
}
loss2 <- function(pw) -log(pw[won])
two <- function(p) p[, "winner"] / (p[, "winner"] + p[, "loser"])
se <- function(x) stats::sd(x) / sqrt(length(x))
rows <- list(
  "bt_gibbs over time (weekly)" = list(l3 = loss3(p_dyn), l2 = loss2(two(p_dyn))),
  "bt_gibbs static" = list(l3 = loss3(p_static), l2 = loss2(two(p_static))),
  "Elo (PlayerRatings)" = list(l3 = NULL, l2 = loss2(p_elo)),
  "Glicko (PlayerRatings)" = list(l3 = NULL, l2 = loss2(p_glicko)))
cat(sprintf("\nHeld-out log loss (%d games, %d draws; lower is better; +- SE):\n",
            nrow(test), sum(test$tie)))
base2 <- rows[[1]]$l2
for (nm in names(rows)) {
  r <- rows[[nm]]
  cat(sprintf("  %-26s three-outcome %s  won games %.4f +- %.4f  minus over time %+.4f (paired SE %.4f)\n",
              nm, if (is.null(r$l3)) "   -  " else sprintf("%.4f", mean(r$l3)),
              mean(r$l2), se(r$l2), mean(r$l2 - base2), se(r$l2 - base2)))
}
cat(sprintf("CPU s: over time %.0f, static %.0f\n", dyn$seconds, st$seconds))
