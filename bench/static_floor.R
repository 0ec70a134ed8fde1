# The whole default call against the floor of its latent draws, under two
# or more installed versions: the marginal CPU cost of a sweep of a default
# bt_gibbs() / pl_gibbs() call (chains = 2), from two calls that differ in
# `iter` only, (T(iter2) - T(iter1)) / ((iter2 - iter1) * chains), divided
# by the floor: R's vectorised generator drawing the variates a sweep needs
# (one gamma per compared pair and per strength; one exponential per ranked
# position and a gamma per item), timed in the same child under the
# chains' generator (L'Ecuyer-CMRG, from future.seed) and, for reference,
# under the default one. Every sweep
# after warmup is kept (thin is 1 at these lengths), so the marginal cost
# holds the storage and the summaries of a draw as well as the sweep.
#   bt: 10^5 players, 10^6 games (bench/scale.R's league)
#   pl: 10^4 top-10 rankings of 5000 items, sets = "all"
# Each child runs one call; versions alternate, medians over repetitions.
#
# Rscript bench/static_floor.R --libs=old=/tmp/a,new=/tmp/b [--reps=3]
#     [--cases=bt,pl] [--bt-iter=100,300] [--pl-iter=500,1500] [--warmup=100]
source(file.path("bench", "common.R"))

simulate_league <- function(players, games) {
  lam <- exp(stats::rnorm(players, 0, 1))
  i <- sample.int(players, games, replace = TRUE)
  j <- (i + sample.int(50, games, replace = TRUE) - 1L) %% players + 1L
  win <- stats::runif(games) < lam[i] / (lam[i] + lam[j])
  data.frame(winner = ifelse(win, i, j), loser = ifelse(win, j, i))
}

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = opt("lib", NULL)))
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  case <- opt("case", "bt")
  iter <- opt("iter", 100)
  warmup <- opt("warmup", 100)
  set.seed(1)
  if (case == "bt") {
    data <- simulate_league(1e5, 1e6)
    key <- paste(pmin(data$winner, data$loser), pmax(data$winner, data$loser))
    games <- as.vector(table(key))
    won <- tabulate(data$winner, 1e5)
    floor <- function() {
      stats::rgamma(length(games), games, 1 + games)
      stats::rgamma(1e5, 1 + won, 2)
    }
    fit_call <- function(iter, warmup) bt_gibbs(data, iter = iter, warmup = warmup, chains = 2)
  } else {
    J <- 5000
    data <- t(vapply(seq_len(1e4), function(i) sample.int(J, 10), integer(10)))
    shape <- 1 + tabulate(data, J)
    floor <- function() {
      stats::rexp(length(data))
      stats::rgamma(J, shape, 1)
    }
    fit_call <- function(iter, warmup)
      pl_gibbs(data, sets = "all", iter = iter, warmup = warmup, chains = 2)
  }
  invisible(quiet(fit_call(10, 10)))
  t0 <- cpu()
  fit <- quiet(fit_call(iter, warmup))
  secs <- cpu() - t0
  reps <- if (case == "bt") 20 else 200
  floor_time <- function(kind) {
    RNGkind(kind)
    t0 <- cpu()
    for (r in seq_len(reps)) floor()
    (cpu() - t0) / reps
  }
  # The chains draw from the streams that future.seed gives them
  # (L'Ecuyer-CMRG), slower than the default generator: the floor is timed
  # under both.
  floor_mt <- floor_time("Mersenne-Twister")
  floor_lec <- floor_time("L'Ecuyer-CMRG")
  cat(sprintf("RESULT %.4f %.6f %.6f %d\n", secs, floor_lec, floor_mt, fit$settings$thin))
  quit(save = "no")
}

libs <- strsplit(strsplit(opt("libs", ""), ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2), vapply(libs, `[`, "", 1))
if (!length(libs)) stop("--libs=name=library,... is needed")
reps <- as.integer(opt("reps", 3))
cases <- strsplit(opt("cases", "bt,pl"), ",")[[1]]
warmup <- opt("warmup", 100)
iters <- list(bt = as.numeric(strsplit(opt("bt-iter", "100,300"), ",")[[1]]),
              pl = as.numeric(strsplit(opt("pl-iter", "500,1500"), ",")[[1]]))
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

child <- function(lib, case, iter) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(self), "--child", paste0("--lib=", lib), paste0("--case=", case),
                   paste0("--iter=", iter), paste0("--warmup=", warmup)),
                 stdout = TRUE, stderr = FALSE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) return(rep(NA_real_, 4))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

for (case in cases) {
  it <- iters[[case]]
  res <- array(NA_real_, c(reps, length(libs), 5),
               list(NULL, names(libs), c("marginal_ms", "floor_ms", "ratio", "floor_mt_ms",
                                         "ratio_mt")))
  for (r in seq_len(reps)) {
    order <- if (r %% 2) seq_along(libs) else rev(seq_along(libs))
    for (k in order) {
      a <- child(libs[[k]], case, it[1])
      b <- child(libs[[k]], case, it[2])
      marginal <- (b[1] - a[1]) / ((it[2] - it[1]) * 2)
      floor <- mean(c(a[2], b[2]))
      floor_mt <- mean(c(a[3], b[3]))
      res[r, k, ] <- c(1000 * marginal, 1000 * floor, marginal / floor, 1000 * floor_mt,
                       marginal / floor_mt)
    }
  }
  cat(sprintf("\n%s: iter %s, warmup %g, chains 2 (medians of %d)\n", case,
              paste(it, collapse = " vs "), warmup, reps))
  print(round(apply(res, c(2, 3), stats::median), 3))
}
