# Cost of duplicate rankings and of large Bradley-Terry fits.
# (a) Rankings with many duplicates, fitted as given and as their distinct
#     rows with weights (pl_gibbs() merges the duplicates of the first
#     itself), side by side; and, for reference, sampling all rows one by
#     one as before merging, through the sampler itself.
#     * euro-like: 13 000 full rankings of 6 items by judges of 5 groups
#       (720 orderings per group; about 2 950 distinct ranking-group pairs).
#     * ballot-like: 30 000 ballots ranking 1 to 9 of 9 candidates,
#       sets = "all", strengths and lengths such that about 300 are
#       distinct.
# (b) The default bt_gibbs() call with chains = 2 on a league of 10^4
#     players and 10^5 games, in a child Rscript under /usr/bin/time -v:
#     wall time from the call to the printed summary, the share spent
#     outside run_chains(), and the peak resident memory.
# (c) With --large, the same for 10^5 players and 10^6 games, and the
#     default pl_gibbs() call with chains = 2 on 10^5 rankings, each
#     ordering its own 10 of 10^4 items.
#
# Rscript bench/scale.R [--large] [--skip-rankings] [--skip-league] [--iter=N]
source(file.path("bench", "common.R"))
child <- grep("^--child=", args, value = TRUE)
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")

# A league: `players` strengths, `games` games between random pairs of
# players close in a random order (so that the comparisons connect).
simulate_league <- function(players, games) {
  lam <- exp(stats::rnorm(players, 0, 1))
  i <- sample.int(players, games, replace = TRUE)
  j <- (i + sample.int(50, games, replace = TRUE) - 1L) %% players + 1L
  win <- stats::runif(games) < lam[i] / (lam[i] + lam[j])
  data.frame(winner = ifelse(win, i, j), loser = ifelse(win, j, i))
}

# `n` rankings, each ordering its own `size` of `items` items, drawn from a
# Plackett-Luce model with log-normal strengths (an exponential race).
simulate_rankings <- function(items, n, size = 10L) {
  lam <- exp(stats::rnorm(items, 0, 1))
  s <- matrix(sample.int(items, size * n, replace = TRUE), n)
  while (any(again <- apply(s, 1L, anyDuplicated) > 0L))
    s[again, ] <- sample.int(items, size * sum(again), replace = TRUE)
  race <- matrix(stats::rexp(size * n, lam[s]), n)
  t(vapply(seq_len(n), function(i) s[i, order(race[i, ])], integer(size)))
}

if (length(child)) {
  # One fit, timed; prints its figures as "key: value" lines.
  job <- sub("^--child=", "", child)
  rankings <- startsWith(job, "pl")
  size <- as.numeric(strsplit(sub("^pl", "", job), "x")[[1]])
  set.seed(1)
  data <- if (rankings) simulate_rankings(size[1], size[2])
          else simulate_league(size[1], size[2])
  sampling <- 0
  run <- ns$run_chains
  unlockBinding("run_chains", ns)
  assign("run_chains", function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit(sampling <<- sampling + proc.time()[["elapsed"]] - t0)
    run(...)
  }, envir = ns)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(if (rankings) pl_gibbs(data, sets = "named", chains = 2)
                          else bt_gibbs(data, chains = 2))
  print(fit, n = 5)
  total <- proc.time()[["elapsed"]] - t0
  cat(sprintf("wall: %.1f\nsampling: %.1f\noutside: %.3f\nthin: %d\nobject_mb: %.0f\n",
              total, sampling, 1 - sampling / total, fit$settings$thin,
              as.numeric(utils::object.size(fit)) / 2^20))
  quit(save = "no")
}

iter <- opt("iter", 2000)

# (a) ----------------------------------------------------------------------
# CPU seconds (user + system) of this process: on a shared machine elapsed
# time measures the neighbours as much as the code.
time_of <- function(expr) {
  gc()
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- cpu()
  force(expr)
  cpu() - t0
}

pl_simulate <- function(n, lam, len) {
  t(vapply(seq_len(n), function(r) {
    o <- sample.int(length(lam), len[r], prob = lam)
    c(o, rep(NA_integer_, length(lam) - len[r]))
  }, integer(length(lam))))
}

# The distinct rows of a matrix of rankings (with their group), in order of
# first occurrence, and how many times each occurs.
distinct_rows <- function(r, group = NULL) {
  key <- apply(cbind(r, group), 1L, paste, collapse = ",")
  first <- !duplicated(key)
  list(r = r[first, , drop = FALSE], group = group[first],
       w = as.vector(table(factor(key, levels = key[first]))))
}

# Sampling all rows as they are, one judge each, as pl_gibbs() did before
# it merged duplicates: the same sampler on the unmerged layout.
unmerged_time <- function(r, sets, group, iter) {
  data <- ns$pl_rankings(r, "orderings", sets, NULL, NULL, TRUE, NULL)
  K <- 1L
  if (!is.null(group)) {
    data$group <- as.integer(factor(group))
    K <- max(data$group)
  }
  lay <- ns$pl_layout(data)
  g <- if (is.null(data$group)) rep(1L, length(lay$row)) else data$group[lay$row]
  settings <- list(iter = iter, warmup = iter / 2, chains = 1L, shape = 1,
                   rate = 1, rescale = TRUE, thin = 1L)
  time_of(ns$run_chains(ns$pl_grouped_sampler,
                        list(layout = lay, group = g, K = K), settings))
}

if (!"--skip-rankings" %in% args) {
  set.seed(1)
  cases <- list(
    euro = local({
      n <- 13000
      lam <- c(4, 3, 2.5, 2, 1.5, 1)
      group <- sample(letters[1:5], n, replace = TRUE)
      list(r = pl_simulate(n, lam, rep(6L, n)), sets = NULL, group = group)
    }),
    ballots = local({
      n <- 30000
      lam <- 8^(8:0)
      len <- sample(1:9, n, replace = TRUE, prob = c(30, 30, 20, 8, 5, 3, 2, 1, 1))
      list(r = pl_simulate(n, lam, len), sets = "all", group = NULL)
    }))
  fit_iter <- iter
  cat(sprintf("(a) pl_gibbs(), 1 chain of %d sweeps after %d warmup (CPU seconds)\n",
              fit_iter, fit_iter / 2))
  cat(sprintf("%-8s %8s %8s %12s %12s %7s %14s\n", "data", "rows", "distinct",
              "given (s)", "distinct (s)", "ratio", "unmerged (s)"))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    d <- distinct_rows(x$r, x$group)
    run <- function(r, w, group) suppressWarnings(
      pl_gibbs(r, sets = x$sets, input = "orderings", weights = w, group = group,
               iter = fit_iter,
               warmup = fit_iter / 2, chains = 1))
    t_all <- time_of(run(x$r, NULL, x$group))
    t_distinct <- time_of(run(d$r, d$w, d$group))
    t_old <- unmerged_time(x$r, x$sets, x$group, fit_iter)
    cat(sprintf("%-8s %8d %8d %12.2f %12.2f %7.2f %14.2f\n", nm, nrow(x$r),
                nrow(d$r), t_all, t_distinct, t_all / t_distinct, t_old))
  }
}

# (b), (c) ------------------------------------------------------------------
sizes <- if (!"--skip-league" %in% args) list(c(1e4, 1e5))
if ("--large" %in% args) sizes <- c(sizes, list(c(1e5, 1e6), c(1e4, 1e5, 0)))
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
for (s in sizes) {
  pl <- length(s) == 3L
  out <- system2("/usr/bin/time", c("-v", "Rscript", self,
                                    sprintf("--child=%s%.0fx%.0f", if (pl) "pl" else "",
                                            s[1], s[2])),
                 stdout = TRUE, stderr = TRUE)
  get <- function(key) {
    line <- grep(key, out, value = TRUE, fixed = TRUE)
    if (length(line)) sub(".*:\\s*", "", line[1]) else NA
  }
  what <- if (pl) sprintf("pl_gibbs(chains = 2), %.0f items, %.0f rankings of 10", s[1], s[2])
          else sprintf("bt_gibbs(chains = 2), %.0f players, %.0f games", s[1], s[2])
  cat(sprintf(paste("\n(%s) %s:",
                    "%s s call to print, %s s sampling, %.1f%% outside",
                    "sampling, thin %s, fit %s MB, peak memory %.0f MB\n"),
              if (s[1] > 1e4 || pl) "c" else "b", what, get("wall:"), get("sampling:"),
              100 * as.numeric(get("outside:")), get("thin:"), get("object_mb:"),
              as.numeric(get("Maximum resident set size")) / 1024))
  fitted <- grep("model|chains x|Worst", out, value = TRUE)
  cat(paste0("    ", fitted, collapse = "\n"), "\n")
}
