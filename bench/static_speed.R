# Effective draws per CPU second of a default static fit, bt_gibbs(W,
# iter = 1000, warmup = 1000, chains = 4), under two or more installed
# versions of the package. One process cannot load two versions of one
# package, so each run is a child Rscript with its own library; the driver
# alternates the versions' children, so that a machine shared with other
# jobs slows each alike. A child times the whole call (CPU seconds, user +
# system, of its own process) and reports the lowest bulk ESS over the
# strengths and over the normalised strengths lambda_i / sum(lambda)
# (bench/peers.R's metric against Stan), their lowest tail ESS and largest
# R-hat. Medians over the repetitions.
#
# Rscript bench/static_speed.R --libs=old=/tmp/a,new=/tmp/b [--reps=3]
#     [--sets=tennis,flatlizards,sim100,sim30,league,davidson,covariates]
#     [--seed=1]
#     [--extra='hmc = FALSE']
#   --libs   name=library pairs; the first is the reference of the ratios
#   --sets   sim100: bench/peers.R's 100 players, 2483 pairs; sim30: 30
#            players, 6000 games, where the data lead; league: 40 teams,
#            20000 games with ties and home advantage, where they lead
#            more (500 games a team); davidson: the bundled Premier
#            League with Davidson's ties; covariates: flatlizards with four
#            throat and size covariates (both need a version that has them)
#   --extra  further arguments of every bt_gibbs() call, as R code
source(file.path("bench", "common.R"))
options(width = 200)

# ---- child: one fit of one data set -----------------------------------------

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = opt("lib", NULL)))
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  wins_from <- function(winner, loser) {
    items <- sort(unique(c(as.character(winner), as.character(loser))))
    w <- matrix(0, length(items), length(items), dimnames = list(items, items))
    cell <- cbind(match(as.character(winner), items), match(as.character(loser), items))
    for (r in seq_len(nrow(cell))) w[cell[r, , drop = FALSE]] <- w[cell[r, , drop = FALSE]] + 1
    w
  }
  # n players of log-normal strengths, `games` games between random pairs:
  # where the data lead (200 games a player at n = 30), the posterior is
  # near normal.
  simulate_games <- function(n, games, seed) {
    set.seed(seed)
    lambda <- exp(stats::rnorm(n))
    pair <- t(replicate(games, sample.int(n, 2)))
    first <- stats::runif(games) < lambda[pair[, 1]] / (lambda[pair[, 1]] + lambda[pair[, 2]])
    items <- sprintf("p%02d", seq_len(n))
    wins_from(items[ifelse(first, pair[, 1], pair[, 2])],
              items[ifelse(first, pair[, 2], pair[, 1])])
  }
  # Rao and Kupper's ties and a home advantage: n teams, `games` games
  # between random pairs, the first side at home in 80% of them.
  simulate_league <- function(n, games, theta, home, seed) {
    set.seed(seed)
    lambda <- exp(stats::rnorm(n, 0, 0.8))
    pair <- t(replicate(games, sample.int(n, 2)))
    at_home <- stats::runif(games) < 0.8
    a <- lambda[pair[, 1]] * ifelse(at_home, home, 1)
    b <- lambda[pair[, 2]]
    u <- stats::runif(games)
    first <- u < a / (a + theta * b)
    second <- !first & u < a / (a + theta * b) + b / (theta * a + b)
    teams <- sprintf("t%02d", seq_len(n))
    data.frame(winner = teams[ifelse(second, pair[, 2], pair[, 1])],
               loser = teams[ifelse(second, pair[, 1], pair[, 2])],
               tie = !first & !second,
               home = ifelse(at_home, teams[pair[, 1]], NA))
  }
  set <- opt("set", "tennis")
  call_args <- switch(set,
    tennis = list(tennis),
    flatlizards = {
      liz <- BradleyTerry2::flatlizards$contests
      list(wins_from(liz$winner, liz$loser))
    },
    sim100 = list(simulate_pairs(100, 2483, 100)),
    sim30 = list(simulate_games(30, 6000, 30)),
    league = list(simulate_league(40, 20000, 1.5, 1.8, 40)),
    davidson = {
      pl <- premier_league
      away <- pl$result == "away"
      list(data.frame(winner = ifelse(away, pl$away, pl$home),
                      loser = ifelse(away, pl$home, pl$away),
                      tie = pl$result == "draw", home = pl$home),
           tie_model = "davidson")
    },
    covariates = {
      liz <- BradleyTerry2::flatlizards
      terms <- c("throat.PC1", "throat.PC3", "head.length", "SVL")
      ok <- rownames(liz$predictors)[stats::complete.cases(liz$predictors[terms])]
      keep <- liz$contests$winner %in% ok & liz$contests$loser %in% ok
      contests <- liz$contests[keep, ]
      list(data.frame(winner = as.character(contests$winner),
                      loser = as.character(contests$loser)),
           item_data = liz$predictors[ok, terms],
           covariates = ~ throat.PC1 + throat.PC3 + head.length + SVL)
    })
  call_args <- c(call_args, list(iter = 1000, warmup = 1000, chains = 4),
                 eval(parse(text = sprintf("list(%s)", opt("extra", "")))))
  # A short discarded run first, so that the timed call does not pay for
  # loading the namespaces it uses.
  short <- call_args
  short[c("iter", "warmup")] <- list(20, 20)
  invisible(suppressWarnings(do.call(bt_gibbs, short)))
  set.seed(as.integer(opt("seed", 1)))
  t0 <- cpu()
  fit <- suppressWarnings(do.call(bt_gibbs, call_args))
  secs <- cpu() - t0
  d <- posterior::as_draws_array(fit)
  lam <- unclass(d)[, , grep("^lambda\\[", dimnames(d)[[3]]), drop = FALSE]
  norm <- lam / as.vector(apply(lam, c(1, 2), sum))
  ess <- function(a, f = posterior::ess_bulk) min(apply(a, 3, f))
  cat(sprintf("RESULT %.4f %.2f %.2f %.2f %.4f\n", secs, ess(lam), ess(norm),
              ess(norm, posterior::ess_tail), max(apply(norm, 3, posterior::rhat))))
  quit(save = "no")
}

# ---- driver -------------------------------------------------------------------

libs <- strsplit(strsplit(opt("libs", ""), ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2), vapply(libs, `[`, "", 1))
if (!length(libs)) stop("--libs=name=library,... is needed")
reps <- as.integer(opt("reps", 3))
seed <- as.integer(opt("seed", 1))
sets <- strsplit(opt("sets", "tennis,flatlizards,sim100"), ",")[[1]]
extra <- opt("extra", "")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

child <- function(lib, set, rep) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(self), "--child", paste0("--lib=", lib), paste0("--set=", set),
                   paste0("--seed=", seed + rep), shQuote(paste0("--extra=", extra))),
                 stdout = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) return(rep(NA_real_, 5))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

rows <- list()
for (set in sets) {
  res <- array(NA_real_, c(reps, length(libs), 5),
               list(NULL, names(libs), c("seconds", "ess", "ess_norm", "tail_norm", "rhat")))
  for (r in seq_len(reps)) {
    order <- if (r %% 2) seq_along(libs) else rev(seq_along(libs))
    for (k in order) res[r, k, ] <- child(libs[[k]], set, r)
  }
  med <- apply(res, c(2, 3), stats::median)
  rate <- apply(res[, , "ess", drop = FALSE] / res[, , "seconds", drop = FALSE], 2, stats::median)
  rate_norm <- apply(res[, , "ess_norm", drop = FALSE] / res[, , "seconds", drop = FALSE], 2,
                     stats::median)
  rows[[set]] <- data.frame(data = set, version = names(libs),
                            cpu_s = round(med[, "seconds"], 2),
                            ess_per_draw = round(med[, "ess"] / 4000, 3),
                            ess_s = round(rate, 1),
                            ratio = round(rate / rate[1], 2),
                            norm_ess_per_draw = round(med[, "ess_norm"] / 4000, 3),
                            norm_ess_s = round(rate_norm, 1),
                            norm_ratio = round(rate_norm / rate_norm[1], 2),
                            norm_tail_per_draw = round(med[, "tail_norm"] / 4000, 3),
                            max_rhat = round(med[, "rhat"], 3))
  print(rows[[set]], row.names = FALSE)
}
cat(sprintf("\nbt_gibbs(iter = 1000, warmup = 1000, chains = 4)%s, median of %d, CPU seconds;",
            if (nzchar(extra)) paste0(" with ", extra) else "", reps),
    "ESS: lowest bulk ESS over the strengths (norm_: over the normalised strengths; tail: their lowest tail ESS)\n")
print(do.call(rbind, rows), row.names = FALSE)
