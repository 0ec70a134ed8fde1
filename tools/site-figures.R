# The figures of the README and the site's home page, as small PNG files in
# man/figures/: a leaderboard, trajectories over seasons and a mixture's
# clusters. `make site` runs it on the installed package, from the package
# root: Rscript tools/site-figures.R
if (!file.exists("DESCRIPTION") || !dir.exists("man"))
  stop("Run from the package root: Rscript tools/site-figures.R", call. = FALSE)
library(Tolvane)
out <- file.path("man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

# Cairo where R has it, so that the same fit gives the same file on any
# machine with the same fonts.
figure <- function(name, expr, width = 7, height = 4.5) {
  path <- file.path(out, name)
  type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
  grDevices::png(path, width = width, height = height, units = "in",
                 res = 96, type = type)
  on.exit(grDevices::dev.off())
  graphics::par(bg = "white")
  expr
  message("Wrote ", path)
}

set.seed(2024)
tennis_fit <- bt_gibbs(tennis)
figure("leaderboard.png",
       plot(ranks(tennis_fit), main = "Women's tennis 1989-90: posterior ranks"),
       height = 3.5)

# The league over its five seasons, as in vignette("league-over-time"),
# with chains long enough for the shares that the figure shows.
pl <- premier_league
games <- data.frame(
  winner = ifelse(pl$result == "away", pl$away, pl$home),
  loser = ifelse(pl$result == "away", pl$home, pl$away),
  tie = pl$result == "draw",
  home = pl$home,
  time = pl$season
)
set.seed(2013)
league_fit <- suppressWarnings(
  bt_gibbs(games, period = 1, iter = 600, warmup = 300, chains = 2, dynamics = "gamma")
)
figure("trajectories.png",
       plot(league_fit, items = c("Man United", "Chelsea", "Arsenal",
                                  "Man City", "Tottenham", "Liverpool"),
            main = "Premier League, seasons 2008-09 to 2012-13"),
       height = 5)

set.seed(2024)
goals_fit <- pl_gibbs(german_goals, clusters = 2)
figure("clusters.png",
       plot(goals_fit, main = "German political goals: two clusters of rankers"))
