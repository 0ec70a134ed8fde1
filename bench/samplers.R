# Speed of the samplers: time per Gibbs sweep against the time of its kernel
# call alone (target: at most 1.3 times), a Plackett-Luce sweep against the
# floor of its random draws over a grid of sizes (target: at most 1.5 times
# at J = 5000, N = 10^4), and effective samples per second.
# Run after installing the package: Rscript bench/samplers.R
suppressPackageStartupMessages(library(Tolvane))
source("bench/common.R")
ns <- asNamespace("Tolvane")
now <- bench::hires_time

# Median over `reps` alternating blocks of `n` kernel calls and `n` sweeps.
ratio <- function(sampler, kernel, state, reps = 31, n = 10) {
  out <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("kernel", "sweep")))
  for (r in seq_len(reps)) {
    t0 <- now(); for (i in seq_len(n)) kernel(state); t1 <- now()
    for (i in seq_len(n)) state <- sampler$sweep(state); t2 <- now()
    out[r, ] <- c(t1 - t0, t2 - t1) / n
  }
  med <- apply(out, 2, stats::median)
  c(kernel_ms = 1000 * med[["kernel"]], sweep_ms = 1000 * med[["sweep"]],
    ratio = stats::median(out[, "sweep"] / out[, "kernel"]))
}

settings <- list(shape = 1, rate = 1, rescale = TRUE, alpha = 1,
                 theta_prior = c(1, 1), home_prior = c(2, 2))

# What a Plackett-Luce sampler gets: top-L rankings of items 1..J (sets =
# "all") laid out for sampling, in K groups.
pl_data <- function(rankings, J, group, K) {
  parsed <- ns$pl_rankings(rankings, "orderings", "all", as.character(seq_len(J)),
                           NULL, TRUE, NULL)
  layout <- ns$pl_layout(parsed)
  list(layout = layout, group = group[layout$row], K = K)
}

rows <- list()
set.seed(1)
for (J in c(50L, 500L)) {
  # Bradley-Terry: every pair compared 0 to 6 times.
  # The kernel alone is timed on the dense matrix of pair counts.
  wins <- matrix(stats::rpois(J * J, 1.5), J, J,
                 dimnames = list(paste0("i", 1:J), paste0("i", 1:J)))
  data <- ns$bt_data(ns$read_comparisons(wins, NULL, NULL), NULL, NULL)
  s <- ns$bt_sampler(data, settings)
  pairs <- wins + t(wins)
  diag(pairs) <- 0
  storage.mode(pairs) <- "integer"
  rows[[length(rows) + 1]] <- c(model = "Bradley-Terry", items = J,
    ratio(s, function(st) updateZ_and_rowsums(pairs, seq_len(J), st$lambda),
          s$init()))

  # Plackett-Luce, 2 known groups: 1000 top-10 rankings. The kernel call
  # is what a sweep cost when it drew every item's exposure.
  lambda <- stats::rgamma(J, 2)
  r <- t(replicate(1000, sample.int(J, 10, prob = lambda)))
  group <- rep(1:2, each = 500)
  data <- pl_data(r, J, group, 2L)
  s <- ns$pl_grouped_sampler(data, settings)
  rows[[length(rows) + 1]] <- c(model = "Plackett-Luce, groups", items = J,
    ratio(s, function(st) pl_grouped_augmentation_cpp(r, group, st$lambda), s$init()))

  # Plackett-Luce mixture of 2 clusters, same rankings; the kernel alone is
  # timed with a fixed split of the rankings between the clusters.
  s <- ns$pl_mixture_sampler(data, settings)
  rows[[length(rows) + 1]] <- c(model = "Plackett-Luce, mixture", items = J,
    ratio(s, function(st) pl_grouped_augmentation_cpp(r, group, st$lambda),
          s$init()))
}
speed <- as.data.frame(do.call(rbind, rows))
speed[3:5] <- lapply(speed[3:5], function(x) round(as.numeric(x), 3))
cat("Time per sweep against its kernel call (median of alternating runs):\n")
print(speed, row.names = FALSE)

# A Plackett-Luce sweep against its floor: R's rexp() over the N * L ranked
# positions plus rgamma() over the J strengths (with the shapes of their
# conditionals), the draws a sweep cannot do without. Top-10 rankings, one set of strengths. Floor and sweeps alternate
# in blocks of about 80 ms of floor; times are CPU time (user + system) per
# sweep, medians over the blocks, and `ratio` is the median of the blocks'
# sweep / floor ratios. At a fixed N the sweep should not grow with J.
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
floor_grid <- function(J, N, L = 10, reps = 15) {
  r <- t(vapply(seq_len(N), function(i) sample.int(J, L), integer(L)))
  s <- ns$pl_grouped_sampler(pl_data(r, J, rep(1L, N), 1L), settings)
  state <- s$init()
  n <- max(2L, round(2e6 / (N * L)))
  shape <- 1 + tabulate(r, J)
  floor <- function() {
    stats::rexp(N * L)
    stats::rgamma(J, shape, 1)
  }
  out <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("floor", "sweep")))
  for (i in seq_len(reps)) {
    t0 <- cpu(); for (j in seq_len(n)) floor(); t1 <- cpu()
    for (j in seq_len(n)) state <- s$sweep(state); t2 <- cpu()
    out[i, ] <- 1000 * c(t1 - t0, t2 - t1) / n
  }
  c(J = J, N = N, floor_ms = stats::median(out[, "floor"]),
    sweep_ms = stats::median(out[, "sweep"]),
    ratio = stats::median(out[, "sweep"] / out[, "floor"]))
}
set.seed(3)
grid <- expand.grid(J = c(50, 500, 5000), N = c(1e3, 1e4, 1e5))
grid <- as.data.frame(do.call(rbind, Map(floor_grid, grid$J, grid$N)))
grid[3:5] <- lapply(grid[3:5], function(x) signif(x, 3))
cat("\nPlackett-Luce sweep against its floor (top-10 rankings, one group):\n")
print(grid, row.names = FALSE)
publish("pl_floor", data.frame(J = grid$J, N = sprintf("10^%d", round(log10(grid$N))),
                               `floor ms` = grid$floor_ms, `sweep ms` = grid$sweep_ms,
                               ratio = grid$ratio, check.names = FALSE))

# Effective samples per second: lowest bulk ESS over the strengths, per
# second of sampling, with and without the rescaling move; also the lowest
# bulk ESS of the normalised strengths (lambda_i / sum(lambda)), which the
# scale does not touch.
ess_rate <- function(fit_fun) {
  t <- system.time(fit <- fit_fun())[["elapsed"]]
  d <- posterior::as_draws_array(fit)
  norm <- d / as.vector(apply(d, c(1, 2), sum))
  ess <- min(summary(fit)$ess_bulk)
  c(seconds = t, min_ess_bulk = ess, ess_per_second = ess / t,
    min_ess_normalised = min(apply(norm, 3, posterior::ess_bulk)))
}
set.seed(2)
truth <- stats::rgamma(100, 2)
names(truth) <- paste0("i", 1:100)
sim <- matrix(0, 100, 100, dimnames = list(names(truth), names(truth)))
for (i in 1:99) for (j in (i + 1):100) {
  n <- stats::rpois(1, 3)
  sim[i, j] <- stats::rbinom(1, n, truth[i] / (truth[i] + truth[j]))
  sim[j, i] <- n - sim[i, j]
}
ess <- list()
for (rescale in c(TRUE, FALSE)) {
  ess[[length(ess) + 1]] <- c(data = "tennis (5 items)", rescale = rescale,
    ess_rate(function() bt_gibbs(tennis, rescale = rescale)))
  ess[[length(ess) + 1]] <- c(data = "simulated (100 items)", rescale = rescale,
    ess_rate(function() bt_gibbs(sim, rescale = rescale)))
}
ess <- as.data.frame(do.call(rbind, ess))
ess[3:6] <- lapply(ess[3:6], function(x) round(as.numeric(x), 1))
cat("\nBradley-Terry, 4 chains x 2000 draws after 1000 warmup (sequential):\n")
print(ess, row.names = FALSE)

# Below, times are CPU time (user + system), steadier than elapsed time on
# a machine shared with other work.
cpu <- function() {
  t <- proc.time()
  t[[1]] + t[[2]]
}

# Sparse tournaments, from a data frame of games: n players, 10 games per
# player (about 20 opponents each), so about 10 n compared pairs. A sweep
# is timed against its floor: R's rgamma() over the compared pairs (one
# variate per latent gamma the sweep draws) and over the n strengths, in
# the same process, alternating. Peak heap is the most R memory used from
# building the data frame to the end of the sweeps; setup is reading the
# data frame and preparing the sampler.
tournament <- function(n, ties_home = FALSE) {
  invisible(gc(reset = TRUE))
  games <- 10 * n
  w <- sample.int(n, games, replace = TRUE)
  l <- (w + sample.int(n - 1, games, replace = TRUE) - 1) %% n + 1
  df <- data.frame(winner = paste0("p", w), loser = paste0("p", l))
  if (ties_home) {
    df$tie <- stats::runif(games) < 0.2
    df$home <- ifelse(stats::runif(games) < 0.5, df$winner, df$loser)
  }
  t0 <- cpu()
  data <- ns$bt_data(ns$read_comparisons(df, NULL, NULL), NULL, NULL)
  setup <- cpu() - t0
  rm(df)
  s <- ns$bt_sampler(data, settings)
  state <- s$init()
  shapes <- if (ties_home) c(data$shape_i, data$shape_j) else data$games
  shapes <- shapes[shapes > 0]
  floor <- function(st) {
    stats::rgamma(length(shapes), shapes, 1 + shapes)
    stats::rgamma(n, 1 + data$won, 2)
  }
  reps <- if (n > 1e4) 9 else 21
  k <- max(1L, 1e5 %/% n)
  out <- matrix(NA_real_, reps, 2)
  for (r in seq_len(reps)) {
    t0 <- cpu(); for (i in seq_len(k)) floor(state); t1 <- cpu()
    for (i in seq_len(k)) state <- s$sweep(state); t2 <- cpu()
    out[r, ] <- c(t1 - t0, t2 - t1) / k
  }
  med <- apply(out, 2, stats::median)
  c(data = if (ties_home) "ties + home" else "wins only", players = n,
    pairs = length(data$si), setup_s = round(setup, 2),
    sweep_ms = round(1000 * med[2], 1), floor_ms = round(1000 * med[1], 1),
    ratio = round(stats::median(out[, 2] / out[, 1]), 2),
    peak_mb = round(sum(gc()[, 6])))
}
set.seed(3)
big <- rbind(tournament(1e3), tournament(1e4), tournament(1e5),
             tournament(1e5, ties_home = TRUE))
cat("\nSparse tournaments (data frame input, 10 games per player):\n")
print(as.data.frame(big), row.names = FALSE)
big <- as.data.frame(big)
publish("tournaments", data.frame(data = big$data,
  players = formatC(as.numeric(big$players), format = "d", big.mark = ","),
  `compared pairs` = formatC(as.numeric(big$pairs), format = "d", big.mark = ","),
  `setup s` = as.numeric(big$setup_s), `sweep ms` = as.numeric(big$sweep_ms),
  `floor ms` = as.numeric(big$floor_ms), ratio = as.numeric(big$ratio),
  `peak MB` = as.numeric(big$peak_mb), check.names = FALSE))

# Route of the latent step in the plain model: the registered kernel on the
# n x n matrix of pair counts, or R's rgamma() over the list of compared
# pairs. Both draw the same variates; ratio < 1 means the pair list is
# faster. bt_data() picks the kernel for n <= 200 with at least 75% of
# the pairs compared.
route <- function(n, density) {
  all <- which(upper.tri(matrix(0, n, n)), arr.ind = TRUE)
  P <- max(1L, round(density * nrow(all)))
  pick <- all[sample.int(nrow(all), P), , drop = FALSE]
  cs <- ns$comparison_set(as.character(seq_len(n)), pick[, 1], pick[, 2],
                          stats::rpois(P, 2) + 1, logical(P))
  by_kernel <- ns$bt_sampler(ns$bt_data(cs, NULL, NULL, kernel = TRUE), settings)
  by_pairs <- ns$bt_sampler(ns$bt_data(cs, NULL, NULL, kernel = FALSE), settings)
  state <- by_kernel$init()
  k <- max(1L, round(2e7 / (n * n + 50 * P)))
  out <- matrix(NA_real_, 21, 2)
  for (r in seq_len(21)) {
    t0 <- cpu(); for (i in seq_len(k)) by_kernel$sweep(state); t1 <- cpu()
    for (i in seq_len(k)) by_pairs$sweep(state); t2 <- cpu()
    out[r, ] <- c(t1 - t0, t2 - t1) / k
  }
  c(n = n, density = density, kernel_ms = round(1000 * stats::median(out[, 1]), 3),
    pairs_ms = round(1000 * stats::median(out[, 2]), 3),
    ratio = round(stats::median(out[, 2] / out[, 1]), 2))
}
set.seed(4)
routes <- do.call(rbind, lapply(c(10, 40, 100, 200, 400, 800), function(n)
  rbind(route(n, 1), route(n, 0.5), route(n, 0.1))))
cat("\nLatent step, plain model: kernel against pair list, per sweep:\n")
print(as.data.frame(routes), row.names = FALSE)
routes <- as.data.frame(routes)
publish("routes", data.frame(players = routes$n,
  `pairs compared` = ifelse(routes$density == 1, "all", sprintf("%g%%", 100 * routes$density)),
  `kernel ms` = routes$kernel_ms, `pair list ms` = routes$pairs_ms, ratio = routes$ratio,
  check.names = FALSE))
