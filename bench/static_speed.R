# Effective draws per CPU second of a default static fit, bt_gibbs(W,
# iter = 1000, warmup = 1000, chains = 4), under two or more installed
# versions of the package. One process cannot load two versions of one
# package, so each run is a child Rscript with its own library; the driver
# alternates the versions' children, so that a machine shared with other
# jobs slows each alike. A child times the whole call (CPU seconds, user +
# system, of its own process) and reports the lowest bulk ESS over the
# strengths and over the normalised strengths lambda_i / sum(lambda)
# (bench/peers.R's metric against Stan). Medians over the repetitions.
#
# Rscript bench/static_speed.R --libs=old=/tmp/a,new=/tmp/b [--reps=3]
#     [--sets=tennis,flatlizards,sim100,davidson,covariates] [--seed=1]
#     [--extra='hmc = FALSE']
#   --libs   name=library pairs; the first is the reference of the ratios
#   --sets   davidson: the bundled Premier League with Davidson's ties;
#            covariates: flatlizards with four throat and size covariates
#            (both need a version that has them)
#   --extra  further arguments of every bt_gibbs() call, as R code
args <- commandArgs(TRUE)
options(width = 200)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[1]) else default
}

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
  # bench/peers.R's simulated league: n items, P distinct pairs (a ring
  # through all items, the rest uniform), 1 + Poisson(1) games each.
  simulate_pairs <- function(n, P, seed) {
    set.seed(seed)
    lambda <- exp(stats::rnorm(n))
    ring <- sample.int(n)
    first <- cbind(ring, c(ring[-1], ring[1]))
    first <- cbind(pmin(first[, 1], first[, 2]), pmax(first[, 1], first[, 2]))
    all <- which(upper.tri(matrix(0, n, n)), arr.ind = TRUE)
    key <- function(m) m[, 1] + n * m[, 2]
    rest <- all[!key(all) %in% key(first), , drop = FALSE]
    pairs <- rbind(first, rest[sample.int(nrow(rest), P - n), , drop = FALSE])
    games <- 1 + stats::rpois(P, 1)
    won <- stats::rbinom(P, games, lambda[pairs[, 1]] / rowSums(matrix(lambda[pairs], P)))
    items <- sprintf("i%04d", seq_len(n))
    w <- matrix(0, n, n, dimnames = list(items, items))
    w[pairs] <- won
    w[pairs[, 2:1]] <- games - won
    w
  }
  set <- opt("set", "tennis")
  call_args <- switch(set,
    tennis = list(tennis),
    flatlizards = {
      liz <- BradleyTerry2::flatlizards$contests
      list(wins_from(liz$winner, liz$loser))
    },
    sim100 = list(simulate_pairs(100, 2483, 100)),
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
  cat(sprintf("RESULT %.4f %.2f %.2f %.2f\n", secs, ess(lam), ess(norm),
              ess(norm, posterior::ess_tail)))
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
  if (!length(hit)) return(rep(NA_real_, 4))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

rows <- list()
for (set in sets) {
  res <- array(NA_real_, c(reps, length(libs), 4),
               list(NULL, names(libs), c("seconds", "ess", "ess_norm", "tail_norm")))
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
                            norm_tail_per_draw = round(med[, "tail_norm"] / 4000, 3))
  print(rows[[set]], row.names = FALSE)
}
cat(sprintf("\nbt_gibbs(iter = 1000, warmup = 1000, chains = 4)%s, median of %d, CPU seconds;",
            if (nzchar(extra)) paste0(" with ", extra) else "", reps),
    "ESS: lowest bulk ESS over the strengths (norm_: over the normalised strengths; tail: their lowest tail ESS)\n")
print(do.call(rbind, rows), row.names = FALSE)
