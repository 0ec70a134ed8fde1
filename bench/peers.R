# Effective samples per second against the field's other samplers, measured
# alternately in one process:
# * Bradley-Terry against Stan's NUTS (rstan) on the same model and prior:
#   Gamma(shape, rate) strengths, NUTS on the log-strengths with the
#   Jacobian, a binomial likelihood over the compared pairs. Metric: lowest
#   bulk ESS over the normalised strengths lambda_i / sum(lambda), per
#   second of sampling (warmup included, Stan's compilation excluded; see
#   --clock for what a second is).
# * Plackett-Luce mixtures against PLMIX's gibbsPLMIX(): lowest bulk ESS of
#   the weights and of the normalised supports per second, and Tolvane's
#   largest R-hat over both. PLMIX's chains run one after the other and are
#   relabelled like Tolvane's (time not counted).
# The peers are installed by `make bench` (tools/install-bench.sh).
#
# Rscript bench/peers.R [--quick] [--reps=N] [--only=bt|pl] [--sets=a,b]
#                       [--contenders=gibbs,hmc,...] [--seed=N] [--clock=cpu|wall]
#   --quick       shorter runs, one repetition, without the 1000-item set
#   --reps        repetitions per data set (medians are reported)
#   --sets        data sets to run (names as printed)
#   --contenders  Tolvane samplers to time: `gibbs` (bt_gibbs(), pl_gibbs()
#                 with their defaults, moves included), `plain` (the sweep
#                 alone: no moves, mixtures started from the prior), and for
#                 Bradley-Terry the moves of R/bt_moves.R alone: `pairs`
#                 (the augmentation sweep on the pair list), `hmc`, `imh`
#                 and combinations such as `pairs_imh`
suppressPackageStartupMessages({
  library(Tolvane)
  library(posterior)
})
ns <- asNamespace("Tolvane")
# The fits made of the moves alone (contenders other than gibbs and plain)
# live with the tests that use them.
moves_env <- new.env(parent = ns)
sys.source("tests/testthat/helper-moves.R", envir = moves_env)

source(file.path("bench", "common.R"))
quick <- "--quick" %in% args
reps <- as.integer(opt("reps", if (quick) 1 else 3))
only <- opt("only", "bt,pl")
seed <- as.integer(opt("seed", 1))
contenders <- strsplit(opt("contenders", "gibbs"), ",")[[1]]
# --clock=cpu (default): seconds of CPU (user + system) of this process,
# which a machine shared with other jobs does not inflate; --clock=wall:
# elapsed time, and for Stan the elapsed time it reports.
clock <- opt("clock", "cpu")
now <- if (clock == "cpu") function() sum(proc.time()[c(1, 2)]) else bench::hires_time
bt_run <- if (quick) list(iter = 500, warmup = 500) else list(iter = 1000, warmup = 1000)
pl_run <- if (quick) list(iter = 500, warmup = 250) else list(iter = 2000, warmup = 1000)
chains <- 4

# ---- data -----------------------------------------------------------------

# Wins matrix from a data frame of winner, loser, count.
wins_from <- function(winner, loser, count) {
  items <- sort(unique(c(as.character(winner), as.character(loser))))
  w <- matrix(0, length(items), length(items), dimnames = list(items, items))
  cell <- cbind(match(as.character(winner), items), match(as.character(loser), items))
  for (r in seq_len(nrow(cell))) w[cell[r, , drop = FALSE]] <- w[cell[r, , drop = FALSE]] + count[r]
  w
}

bt_sets <- function() {
  base <- BradleyTerry2::baseball
  liz <- BradleyTerry2::flatlizards$contests
  list(
    tennis = tennis,
    baseball = wins_from(c(base$home.team, base$away.team),
                         c(base$away.team, base$home.team),
                         c(base$home.wins, base$away.wins)),
    flatlizards = wins_from(liz$winner, liz$loser, rep(1, nrow(liz))),
    sim100 = simulate_pairs(100, 2483, 100),
    sim1000 = simulate_pairs(1000, 5000, 1000)
  )
}

# Two clusters of 6 items, weights .6/.4, 1000 complete rankings.
simulate_mixture <- function(seed) {
  set.seed(seed)
  lambda <- rbind(c(6, 4, 3, 1, 1, 0.5), c(0.5, 1, 2, 3, 4, 6))
  z <- 1 + (stats::runif(1000) > 0.6)
  r <- t(vapply(z, function(k) sample.int(6, 6, prob = lambda[k, ]), integer(6)))
  matrix(letters[r], nrow(r))
}

# ---- Bradley-Terry contenders ---------------------------------------------

stan_code <- "
data {
  int<lower=1> n;
  int<lower=1> P;
  int<lower=1, upper=n> i[P];
  int<lower=1, upper=n> j[P];
  int<lower=0> games[P];
  int<lower=0> wins[P];
  real<lower=0> shape;
  real<lower=0> rate;
}
parameters {
  vector[n] x;
}
model {
  // Gamma(shape, rate) on exp(x), with the Jacobian of the log.
  target += shape * sum(x) - rate * sum(exp(x));
  wins ~ binomial_logit(games, x[i] - x[j]);
}
"

# Compared pairs of a wins matrix: i < j, games, wins of i.
pair_list <- function(w) {
  g <- w + t(w)
  idx <- which(upper.tri(g) & g > 0, arr.ind = TRUE)
  list(n = nrow(w), P = nrow(idx), i = idx[, 1], j = idx[, 2],
       games = as.integer(g[idx]), wins = as.integer(w[idx]),
       shape = 1, rate = 1)
}

normalise <- function(arr) {
  # iterations x chains x n of strengths (or log-strengths, see caller)
  arr / as.vector(apply(arr, c(1, 2), sum))
}

min_ess <- function(arr) min(apply(arr, 3, posterior::ess_bulk))
max_rhat <- function(arr) max(apply(arr, 3, posterior::rhat))

bt_stan <- function(model, w, run) {
  data <- pair_list(w)
  t0 <- now()
  fit <- suppressWarnings(rstan::sampling(
    model, data = data, chains = chains, iter = run$iter + run$warmup,
    warmup = run$warmup, cores = 1, refresh = 0, seed = sample.int(1e6, 1),
    show_messages = FALSE))
  secs <- if (clock == "cpu") now() - t0 else sum(rstan::get_elapsed_time(fit))
  x <- rstan::extract(fit, "x", permuted = FALSE)
  list(seconds = secs, pi = normalise(exp(x)))
}

bt_tolvane <- function(which) function(model, w, run) {
  t0 <- now()
  d <- if (which %in% c("gibbs", "plain")) {
    moves <- if (which == "plain") FALSE
    posterior::as_draws_array(bt_gibbs(w, iter = run$iter, warmup = run$warmup,
                                       chains = chains, hmc = moves, imh = moves))
  } else {
    # `pairs` is the augmentation sweep on the pair list.
    moves_env$bt_moves_fit(w, moves = sub("pairs", "gibbs", which), iter = run$iter,
                    warmup = run$warmup, chains = chains)
  }
  secs <- now() - t0
  list(seconds = secs, pi = normalise(unclass(d)))
}

# ---- Plackett-Luce mixture contenders -------------------------------------

pl_tolvane <- function(which) function(r, K, run) {
  t0 <- now()
  plain <- which == "plain"
  d <- posterior::as_draws_array(pl_gibbs(
    r, clusters = K, iter = run$iter, warmup = run$warmup, chains = chains,
    joint = if (plain) FALSE, start = if (plain) "prior" else "mode"))
  secs <- now() - t0
  mixture_summary(d, K, secs)
}

mixture_summary <- function(d, K, secs) {
  arr <- unclass(d)
  J <- (dim(arr)[3] - K) / K
  lam <- arr[, , seq_len(K * J), drop = FALSE]
  pi <- lam
  for (k in seq_len(K)) {
    cols <- (k - 1) * J + seq_len(J)
    pi[, , cols] <- normalise(lam[, , cols, drop = FALSE])
  }
  omega <- arr[, , K * J + seq_len(K), drop = FALSE]
  list(seconds = secs, omega = omega, pi = pi)
}

pl_plmix <- function(r, K, run) {
  items <- sort(unique(as.vector(r)))
  ids <- matrix(match(r, items), nrow(r))
  J <- length(items)
  secs <- 0
  draws <- vector("list", chains)
  for (ch in seq_len(chains)) {
    # Random start from the prior, as Tolvane's chains.
    z <- diag(K)[sample.int(K, nrow(ids), replace = TRUE), , drop = FALSE]
    init <- list(p = matrix(stats::rgamma(K * J, 1), K, J), z = z)
    t0 <- now()
    fit <- quiet(PLMIX::gibbsPLMIX(pi_inv = ids, K = J, G = K, init = init,
                             n_iter = run$iter + run$warmup,
                             n_burn = run$warmup,
                             hyper = list(shape0 = matrix(1, K, J),
                                          rate0 = rep(1, K), alpha0 = rep(1, K)),
                             centered_start = FALSE))
    secs <- secs + (now() - t0)
    # P: cluster-major supports (cluster g, item j in column (j - 1) * G + g).
    P <- fit$P
    lam <- P[, as.vector(t(matrix(seq_len(K * J), K, J))), drop = FALSE]
    draws[[ch]] <- cbind(lam, fit$W)
  }
  vars <- c(paste0("lambda[", rep(seq_len(K), each = J), ",", rep(items, K), "]"),
            paste0("omega[", seq_len(K), "]"))
  d <- ns$as_draws_chains(draws, vars)
  mixture_summary(ns$relabel_mixture(d, K, J), K, secs)
}

quiet <- function(expr) {
  utils::capture.output(value <- expr)
  value
}

# ---- running ----------------------------------------------------------------

# Runs the contenders on one data set `reps` times, alternating their order,
# and returns one row per contender of medians.
race <- function(..., runners, summarise) {
  out <- list()
  # One short discarded run each, so that no contender pays for loading.
  short <- list(...)
  short$run <- list(iter = 20, warmup = 20)
  for (k in seq_along(runners)) invisible(do.call(runners[[k]], short))
  for (rep in seq_len(reps)) {
    order <- if (rep %% 2) seq_along(runners) else rev(seq_along(runners))
    for (k in order) {
      set.seed(seed + rep)
      res <- runners[[k]](...)
      out[[length(out) + 1]] <- c(contender = names(runners)[k], summarise(res))
    }
  }
  df <- as.data.frame(do.call(rbind, out), stringsAsFactors = FALSE)
  num <- setdiff(names(df), "contender")
  df[num] <- lapply(df[num], as.numeric)
  stats::aggregate(df[num], df["contender"], stats::median)
}

# Contenders by their names in the tables; others as they are.
`%|%` <- function(x, y) unname(ifelse(is.na(x), y, x))
fmt <- function(x, digits = 3) formatC(signif(x, digits), format = "fg", big.mark = " ")

if (grepl("bt", only)) {
  sets <- bt_sets()
  wanted <- opt("sets", if (quick) "tennis,baseball,flatlizards,sim100"
                        else paste(names(sets), collapse = ","))
  sets <- sets[intersect(names(sets), strsplit(wanted, ",")[[1]])]
  # Debian's BH ships no headers of its own: point rstan to the system's.
  if (!nzchar(system.file("include", package = "BH")))
    rstan::rstan_options(boost_lib = "/usr/include")
  # Compiled once and kept (rstan's auto_write) in a cache directory.
  cache <- Sys.getenv("TOLVANE_BENCH_CACHE",
                      file.path(tools::R_user_dir("Tolvane", "cache"), "bench"))
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  stan_file <- file.path(cache, "bradley_terry.stan")
  if (!file.exists(stan_file) || !identical(readLines(stan_file), strsplit(stan_code, "\n")[[1]]))
    writeLines(stan_code, stan_file, sep = "\n")
  rstan::rstan_options(auto_write = TRUE)
  model <- suppressMessages(rstan::stan_model(stan_file))
  runners <- c(list(stan = bt_stan),
               stats::setNames(lapply(contenders, bt_tolvane), contenders))
  rows <- list()
  for (name in names(sets)) {
    w <- sets[[name]]
    res <- race(runners = runners, summarise = function(r) {
      e <- min_ess(r$pi)
      c(seconds = r$seconds, ess = e, ess_per_s = e / r$seconds)
    }, model = model, w = w, run = bt_run)
    stan <- res$ess_per_s[res$contender == "stan"]
    res$ratio <- res$ess_per_s / stan
    g <- w + t(w)
    res <- cbind(data = sprintf("%s (%d items, %d pairs, %d games)", name,
                                nrow(w), sum(g[upper.tri(g)] > 0), sum(w)),
                 res)
    rows[[name]] <- res
    cat(sprintf("%s: %s\n", name, paste(sprintf("%s %s ESS/s", res$contender,
                                                 fmt(res$ess_per_s)), collapse = ", ")))
  }
  tab <- do.call(rbind, rows)
  cat(sprintf("\nBradley-Terry, %d chains x %d after %d warmup, median of %d alternating runs, %s seconds:\n",
              chains, bt_run$iter, bt_run$warmup, reps, clock))
  label <- c(gibbs = "Tolvane", stan = "Stan", plmix = "PLMIX")
  publish("peers_bt", data.frame(data = tab$data, sampler = label[tab$contender] %|% tab$contender,
    `ESS per draw` = round(tab$ess / (chains * bt_run$iter), 2), `ESS/s` = tab$ess_per_s,
    `ratio to Stan` = round(tab$ratio, 2), check.names = FALSE))
}

if (grepl("pl", only)) {
  sets <- list(german_goals_2 = list(r = german_goals, K = 2),
               german_goals_3 = list(r = german_goals, K = 3),
               sim_mixture_2 = list(r = simulate_mixture(7), K = 2))
  wanted <- opt("sets", paste(names(sets), collapse = ","))
  sets <- sets[intersect(names(sets), strsplit(wanted, ",")[[1]])]
  runners <- c(list(plmix = pl_plmix),
               stats::setNames(lapply(contenders, pl_tolvane), contenders))
  rows <- list()
  for (name in names(sets)) {
    s <- sets[[name]]
    res <- race(runners = runners, summarise = function(r) {
      c(seconds = r$seconds, ess_omega = min_ess(r$omega),
        ess_pi = min_ess(r$pi),
        omega_per_s = min_ess(r$omega) / r$seconds,
        pi_per_s = min_ess(r$pi) / r$seconds,
        rhat = max(max_rhat(r$omega), max_rhat(r$pi)))
    }, r = s$r, K = s$K, run = pl_run)
    peer <- res[res$contender == "plmix", ]
    res$omega_ratio <- res$omega_per_s / peer$omega_per_s
    res$pi_ratio <- res$pi_per_s / peer$pi_per_s
    rows[[name]] <- cbind(data = name, res)
    cat(sprintf("%s done\n", name))
  }
  tab <- do.call(rbind, rows)
  cat(sprintf("\nPlackett-Luce mixtures, %d chains x %d after %d warmup, median of %d alternating runs, %s seconds:\n",
              chains, pl_run$iter, pl_run$warmup, reps, clock))
  label <- c(gibbs = "Tolvane", stan = "Stan", plmix = "PLMIX")
  publish("peers_pl", data.frame(data = tab$data, sampler = label[tab$contender] %|% tab$contender,
    `weights ESS/s` = tab$omega_per_s, `supports ESS/s` = tab$pi_per_s,
    `weights ESS` = round(tab$ess_omega), `max R-hat` = sprintf("%.3f", tab$rhat),
    `ratio weights` = round(tab$omega_ratio, 2), `ratio supports` = round(tab$pi_ratio, 2),
    check.names = FALSE), digits = 4)
}
