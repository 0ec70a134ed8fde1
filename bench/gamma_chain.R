# CPU per sweep of fits with the gamma chain (dynamics = "gamma") under
# two installed versions of Tolvane, side by side: bench/dynamic_scale.R's
# league of 1000 players over 10 periods (10 games a player and period, the
# sampler's sweeps after 5 of warmup), BradleyTerry2's football (five
# Premier League seasons, draws and home sides; a whole bt_gibbs() call,
# 100 warmup and 200 draws) and bench/dynamic.R's 30 teams over 12 periods
# at phi = 20 (the same). One version loads per R process, so each run is a
# child process of this one, the versions taking turns; the table gives
# the median of --reps runs (3) and their ratio.
#   Rscript bench/gamma_chain.R --libs=<lib before>,<lib after> [--reps=3]
#     [--sets=scale,football,league]
# With --profile=SET, instead Rprof()'s profile of that set's run under
# each version (the functions by self time).
source(file.path("bench", "common.R"))
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

child <- function(lib, set) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = lib))
  ns <- asNamespace("Tolvane")
  take <- function(file, name) {
    for (e in parse(file))
      if (is.call(e) && identical(e[[1]], as.name("<-")) && identical(e[[2]], as.name(name)))
        eval(e, globalenv())
  }
  if (set == "scale") {
    take("bench/dynamic_scale.R", "league")
    set.seed(1)
    g <- league(1000, 10, 1e4)
    dyn <- ns$dynamic_layout(ns$read_comparisons(g, NULL, NULL), NULL, NULL)
    data <- ns$bt_data(dyn$comparisons, NULL, NULL, kernel = FALSE)
    settings <- list(iter = 10, warmup = 5, chains = 1, shape = 1, rate = 1,
                     theta_prior = c(1, 1), home_prior = c(2, 2), thin = 1L)
    settings$prior <- ns$prior_dynamic(dyn, 1, c(1, 1), warmup = 5, dynamics = "gamma")
    sampler <- ns$bt_sampler(data, settings)
    state <- sampler$init()
    for (s in 1:5) state <- sampler$sweep(state)
    t0 <- cpu()
    for (s in 1:10) state <- sampler$sweep(state)
    return(1000 * (cpu() - t0) / 10)
  }
  g <- if (set == "football") {
    f <- BradleyTerry2::football
    home <- as.character(f$home)
    away <- as.character(f$away)
    won <- f$result >= 0
    data.frame(winner = ifelse(won, home, away), loser = ifelse(won, away, home),
               tie = f$result == 0, home = home, time = as.integer(f$season))
  } else {
    take("bench/dynamic.R", "league")
    set.seed(1)
    league(20)
  }
  set.seed(2)
  t0 <- cpu()
  quiet(bt_gibbs(g, iter = 200, warmup = 100, chains = 1, dynamics = "gamma"))
  1000 * (cpu() - t0) / 300
}

if (nzchar(opt("child", ""))) {
  out <- tempfile()
  if (nzchar(opt("prof", ""))) utils::Rprof(out, interval = 0.005)
  ms <- child(opt("lib", ""), opt("child", ""))
  if (nzchar(opt("prof", ""))) {
    utils::Rprof(NULL)
    self <- utils::summaryRprof(out)$by.self
    print(utils::head(self[, c("self.time", "self.pct")], 12))
  }
  cat(ms, "\n")
  quit(save = "no")
}

libs <- strsplit(opt("libs", ""), ",")[[1]]
stopifnot(length(libs) == 2L)
sets <- strsplit(opt("sets", "scale,football,league"), ",")[[1]]
reps <- opt("reps", 3)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
if (nzchar(opt("profile", ""))) {
  for (lib in libs) {
    cat(sprintf("\n%s, %s: ms per sweep last\n", opt("profile", ""), lib))
    system2(file.path(R.home("bin"), "Rscript"),
            c(shQuote(script), paste0("--child=", opt("profile", "")), paste0("--lib=", lib),
              "--prof=1"))
  }
  quit(save = "no")
}
run <- function(lib, set)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"),
                     c(shQuote(script), paste0("--child=", set), paste0("--lib=", lib)),
                     stdout = TRUE))
ms <- array(NA_real_, c(length(sets), 2, reps))
for (r in seq_len(reps)) for (k in seq_along(sets)) for (v in 1:2)
  ms[k, v, r] <- run(libs[v], sets[k])
med <- apply(ms, c(1, 2), stats::median)
publish("gamma_chain", data.frame(
  league = c(scale = "1000 players x 10 periods", football = "football (29 teams x 5 seasons)",
             league = "30 teams x 12 periods, phi = 20")[sets],
  before_ms = med[, 1], after_ms = med[, 2], speedup = med[, 1] / med[, 2]))
