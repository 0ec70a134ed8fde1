# Davidson-Luce ties in pl_gibbs(): recovery of known strengths and deltas
# from simulated rankings, the cost of a sweep by number of items and
# largest tie, and rating-scale data with ties (prefmod's issp2000, music
# and xmpl, when prefmod is installed) against a MAP fit of the same model
# by optim() on the same log posterior.
#
#   Rscript bench/davidson_luce.R [--lib DIR]

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2 && args[1] == "--lib") .libPaths(c(args[2], .libPaths()))
suppressPackageStartupMessages(library(Tolvane))
dl <- asNamespace("Tolvane")

# One ranking of all items: stage by stage a group of up to length(delta)
# of the items left, with probability proportional to delta[size] times
# the geometric mean of its strengths.
simulate_dl <- function(lambda, delta) {
  left <- seq_along(lambda)
  out <- list()
  while (length(left)) {
    groups <- unlist(lapply(seq_len(min(length(delta), length(left))), function(d)
      lapply(utils::combn(length(left), d, simplify = FALSE), function(u) left[u])),
      recursive = FALSE)
    w <- vapply(groups, function(g) delta[length(g)] * prod(lambda[g])^(1 / length(g)),
                numeric(1))
    g <- groups[[sample.int(length(groups), 1, prob = w)]]
    out <- c(out, list(names(lambda)[g]))
    left <- setdiff(left, g)
  }
  out
}

# ---- Recovery ----------------------------------------------------------------
set.seed(2019)
lambda <- stats::setNames(exp(seq(-1.2, 1.2, length.out = 6)), letters[1:6])
delta <- c(1, 1.5, 0.6)
rankings <- replicate(300, simulate_dl(lambda, delta), simplify = FALSE)
fit <- pl_gibbs(rankings, tie_model = "davidson-luce", iter = 1000, warmup = 500,
                chains = 2)
m <- posterior::as_draws_matrix(fit$draws)
share <- m[, 1:6] / rowSums(m[, 1:6])
truth <- c(lambda / sum(lambda), delta[-1])
est <- cbind(share, m[, c("delta[2]", "delta[3]")])
q <- apply(est, 2, stats::quantile, c(0.05, 0.95))
cat("\n== Recovery: 300 full rankings of 6 items, ties up to 3\n")
print(data.frame(variable = c(paste0("pi[", names(lambda), "]"), "delta[2]", "delta[3]"),
                 truth = signif(truth, 3), mean = signif(colMeans(est), 3),
                 q5 = signif(q[1, ], 3), q95 = signif(q[2, ], 3),
                 inside = truth >= q[1, ] & truth <= q[2, ]), row.names = FALSE)

# ---- Cost of a sweep -----------------------------------------------------------
# Rankings of J items from a model with ties up to D: 200 rankings each.
cat("\n== ms per sweep (one chain, 200 rankings, after the mode is found)\n")
cost <- expand.grid(J = c(10, 20), D = 2:4)
cost$ms <- NA
cost$ms_loglik_grad <- NA
for (r in seq_len(nrow(cost))) {
  J <- cost$J[r]
  D <- cost$D[r]
  set.seed(r)
  lam <- stats::setNames(exp(stats::rnorm(J)), sprintf("i%02d", seq_len(J)))
  # Full rankings built quickly: a random order, cut into groups of up to D.
  rk <- lapply(1:200, function(i) {
    o <- names(lam)[sample.int(J, prob = lam)]
    size <- sample.int(D, J, replace = TRUE, prob = c(6, rep(1, D - 1)))
    split(o, rep(seq_along(size), size)[seq_len(J)])
  })
  rk <- lapply(rk, unname)
  t0 <- proc.time()[["elapsed"]]
  f <- suppressWarnings(pl_gibbs(rk, tie_model = "davidson-luce", iter = 200,
                                 warmup = 100, chains = 1))
  total <- proc.time()[["elapsed"]] - t0
  # The sweeps alone: the same run with almost no sweeps, subtracted.
  t0 <- proc.time()[["elapsed"]]
  suppressWarnings(pl_gibbs(rk, tie_model = "davidson-luce", iter = 2, warmup = 1,
                            chains = 1))
  setup <- proc.time()[["elapsed"]] - t0
  cost$ms[r] <- round(1000 * (total - setup) / 297, 2)
  data <- dl$pl_rankings(rk, "orderings", NULL, names(lam), NULL, TRUE, NULL, ties = TRUE)
  lay <- dl$dl_layout(data, dl$dl_max_tie(data))
  X <- matrix(log(lam), 1)
  u <- rep(0, lay$D - 1)
  t0 <- proc.time()[["elapsed"]]
  for (k in 1:50) dl$dl_loglik(lay, X, u, grad = TRUE)
  cost$ms_loglik_grad[r] <- round(1000 * (proc.time()[["elapsed"]] - t0) / 50, 2)
}
print(cost, row.names = FALSE)

# ---- Rating-scale data with ties, against MAP --------------------------------
# A rating table (one column per item, higher = better for prefmod's
# "1 = best"? no: see each set) as a rank table with ties, ranks by
# rank(..., ties.method = "min") within each row.
rating_ranks <- function(x, best = c("low", "high")) {
  best <- match.arg(best)
  x <- as.matrix(x)
  x[x == 0] <- NA
  r <- t(apply(x, 1, function(v) {
    out <- rep(NA_real_, length(v))
    ok <- !is.na(v)
    out[ok] <- rank(if (best == "low") v[ok] else -v[ok], ties.method = "min")
    out
  }))
  colnames(r) <- colnames(x)
  r[rowSums(!is.na(r)) >= 2, , drop = FALSE]
}

# MAP of the same log posterior (strengths and log delta) by BFGS.
map_fit <- function(ranks, shape = 1, delta_prior = c(1, 1)) {
  data <- dl$pl_rankings(ranks, "ranks", "named", NULL, NULL, TRUE, NULL, ties = TRUE)
  D <- dl$dl_max_tie(data)
  lay <- dl$dl_layout(data, D)
  pairs <- dl$dl_pairs(lay)
  prior <- list(strengths = dl$prior_gamma(shape, 1, 1L, lay$J), delta = delta_prior)
  o <- stats::optim(numeric(pairs$dim),
                    function(q) -as.vector(pairs$model$log_post(q, prior)),
                    function(q) -pairs$model$grad(q, prior), method = "BFGS",
                    control = list(maxit = 1000, reltol = 1e-12))
  list(q = o$par, J = lay$J, D = D, items = data$items, convergence = o$convergence)
}

compare <- function(name, ranks) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(pl_gibbs(ranks, input = "ranks", sets = "named",
                                   tie_model = "davidson-luce", iter = 1000,
                                   warmup = 500, chains = 2))
  secs <- proc.time()[["elapsed"]] - t0
  map <- map_fit(ranks)
  m <- posterior::as_draws_matrix(fit$draws)
  x_post <- colMeans(log(m[, seq_len(map$J)]))
  x_map <- map$q[seq_len(map$J)]
  cat(sprintf("\n== %s: %d rankings of %d items, ties up to %d; %.1f s; optim code %d\n",
              name, nrow(ranks), map$J, map$D, secs, map$convergence))
  cat(sprintf("log-strength correlation, posterior mean vs MAP: %.4f\n",
              stats::cor(x_post - mean(x_post), x_map - mean(x_map))))
  dv <- grep("^delta\\[", colnames(m), value = TRUE)
  print(data.frame(variable = dv, posterior_mean = signif(colMeans(m[, dv, drop = FALSE]), 3),
                   q5 = signif(apply(m[, dv, drop = FALSE], 2, stats::quantile, 0.05), 3),
                   q95 = signif(apply(m[, dv, drop = FALSE], 2, stats::quantile, 0.95), 3),
                   map = signif(exp(map$q[map$J + seq_along(dv)]), 3)), row.names = FALSE)
}

if (requireNamespace("prefmod", quietly = TRUE)) {
  e <- new.env()
  for (set in c("issp2000", "music", "xmpl")) {
    utils::data(list = set, package = "prefmod", envir = e)
    x <- e[[set]]
    items <- vapply(x, is.numeric, logical(1))
    # Ratings 1 = best (issp2000, music: 1 = most liked); xmpl ranks too.
    ranks <- rating_ranks(x[, items, drop = FALSE][, seq_len(min(sum(items), 10))])
    compare(set, ranks)
  }
} else {
  cat("\nprefmod is not installed: its rating sets are skipped.\n")
}
