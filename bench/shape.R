# The strengths' shape, fixed or learnt, in bt_gibbs() with item
# covariates, against BradleyTerry2's BTm() on the same games: the
# coefficients' posterior sd over BTm's standard errors, for BTm's
# log-linear fit (no random effect) and for its fit with a normal random
# effect per item (`+ (1|..)`, PQL). Before: `shape = 1` given, a
# log-strength sd of 1.28 around the covariates' prediction whatever the
# data. After: shape learnt under `shape_prior` (1, the default, or
# --shape-prior).
#
# Data: Critchlow and Fligner's salad dressings (prefmod::salad: 32 judges
# rank 4 dressings by tartness, with the dressings' acetic and gluconic
# acid), each ranking read as its 6 paired comparisons, as BTm() reads
# them; the flat lizards (BradleyTerry2::flatlizards, 4 traits, the two
# lizards without throat measures left out); Springall's gels
# (BradleyTerry2::springall, the quadratic response surface of flavour and
# gel concentration, ties dropped, terms centred and scaled).
#
# Rscript bench/shape.R [--iter=N] [--seed=N] [--shape-prior=S]
# BradleyTerry2 and prefmod are installed by `make bench` (tools/install-bench.sh).
suppressPackageStartupMessages(library(Tolvane))
for (p in c("BradleyTerry2", "prefmod"))
  if (!requireNamespace(p, quietly = TRUE))
    stop(p, " is not installed: run tools/install-bench.sh")

source(file.path("bench", "common.R"))
iter <- opt("iter", 3000)
seed <- opt("seed", 1)
shape_prior <- opt("shape-prior", 1)
options(width = 120)

# ---- The data sets: games, item table, formula ---------------------------------

salad <- local({
  env <- new.env()
  utils::data("salad", package = "prefmod", envir = env)
  r <- env$salad  # ranks: 1 is the most tart
  items <- colnames(r)
  pairs <- utils::combn(4, 2)
  games <- do.call(rbind, lapply(seq_len(nrow(r)), function(n) {
    first <- r[n, pairs[1, ]] < r[n, pairs[2, ]]
    data.frame(winner = items[ifelse(first, pairs[1, ], pairs[2, ])],
               loser = items[ifelse(first, pairs[2, ], pairs[1, ])])
  }))
  list(name = "salad (32 rankings of 4, as 192 pairs)",
       games = games,
       items = data.frame(acetic = c(0.5, 0.5, 1, 0), gluconic = c(0, 10, 0, 10),
                          row.names = items),
       terms = c("acetic", "gluconic"))
})

lizards <- local({
  liz <- BradleyTerry2::flatlizards
  terms <- c("throat.PC1", "throat.PC3", "head.length", "SVL")
  complete <- rownames(liz$predictors)[stats::complete.cases(liz$predictors[terms])]
  con <- liz$contests[liz$contests$winner %in% complete & liz$contests$loser %in% complete, ]
  list(name = sprintf("flat lizards (%d contests)", nrow(con)),
       games = data.frame(winner = as.character(con$winner), loser = as.character(con$loser)),
       items = liz$predictors[complete, terms], terms = terms)
})

springall <- local({
  sp <- BradleyTerry2::springall
  terms <- c("flav", "gel", "flav.2", "gel.2", "flav.gel")
  gels <- levels(sp$contests$col)
  pred <- as.data.frame(scale(sp$predictors[terms]))
  rownames(pred) <- gels
  con <- sp$contests
  games <- with(con, data.frame(winner = as.character(c(col, row)),
                                loser = as.character(c(row, col)), count = c(win, loss)))
  list(name = sprintf("Springall's gels (%d decided judgements)", sum(games$count)),
       games = games[games$count > 0, ], items = pred, terms = terms)
})

# ---- The fits -------------------------------------------------------------------

# BTm() on the games, one row each, with or without the random effect.
btm <- function(d, random) {
  g <- d$games
  # One row per game, won by `winner`.
  if (!is.null(g$count)) g <- g[rep(seq_len(nrow(g)), g$count), c("winner", "loser")]
  g$count <- 1
  items <- rownames(d$items)
  g$winner <- factor(g$winner, items)
  g$loser <- factor(g$loser, items)
  rhs <- paste(paste0(d$terms, "[..]"), collapse = " + ")
  if (random) rhs <- paste(rhs, "+ (1 | ..)")
  fit <- suppressWarnings(BradleyTerry2::BTm(
    count, winner, loser, stats::as.formula(paste("~", rhs)),
    data = list(g, predictors = d$items)))
  # With the random effect's sd estimated at 0 BTm() returns the glm fit.
  est <- summary(fit)$fixef
  if (is.null(est)) est <- summary(fit)$coefficients
  rownames(est) <- sub("[..]", "", rownames(est), fixed = TRUE)
  list(est = est[d$terms, c("Estimate", "Std. Error"), drop = FALSE],
       sigma = if (is.null(fit$sigma)) 0 else fit$sigma)
}

gibbs <- function(d, ...) {
  set.seed(seed)
  f <- stats::as.formula(paste("~", paste(d$terms, collapse = " + ")))
  time <- system.time(fit <- suppressWarnings(bt_gibbs(
    d$games, item_data = d$items, covariates = f, iter = iter, warmup = 1000,
    chains = 4, ...)))[["elapsed"]]
  s <- summary(fit)
  s <- as.data.frame(lapply(s, function(x) if (is.numeric(x)) as.numeric(x) else x))
  rows <- match(paste0("beta[", d$terms, "]"), s$variable)
  shape <- if ("shape" %in% posterior::variables(fit))
    as.vector(posterior::as_draws_matrix(fit)[, "shape"])
  list(s = s[rows, ], time = time, shape = shape)
}

ratios <- list()
for (d in list(salad, lizards, springall)) {
  fixed <- btm(d, FALSE)
  random <- btm(d, TRUE)
  before <- gibbs(d, shape = 1)
  after <- gibbs(d, shape_prior = shape_prior)
  sigma <- sqrt(trigamma(after$shape))
  cat(sprintf("\n== %s\n", d$name))
  cat(sprintf("BTm random-effect sd %.3f; learnt log-strength sd: median %.3f (90%% %.3f to %.3f), shape median %.3g\n",
              random$sigma, stats::median(sigma), stats::quantile(sigma, 0.05),
              stats::quantile(sigma, 0.95), stats::median(after$shape)))
  cat(sprintf("bt_gibbs(): 4 chains x %d draws, %.1f s with shape = 1, %.1f s learnt; min bulk ESS of beta %d and %d\n",
              iter, before$time, after$time, round(min(before$s$ess_bulk)),
              round(min(after$s$ess_bulk))))
  out <- data.frame(
    term = d$terms,
    btm_est = fixed$est[, 1], btm_se = fixed$est[, 2], btm_re_se = random$est[, 2],
    mean_shape1 = before$s$mean, sd_shape1 = before$s$sd,
    mean_learnt = after$s$mean, sd_learnt = after$s$sd,
    ratio_shape1 = before$s$sd / fixed$est[, 2], ratio_learnt = after$s$sd / fixed$est[, 2],
    ratio_re_shape1 = before$s$sd / random$est[, 2],
    ratio_re_learnt = after$s$sd / random$est[, 2],
    z_shape1 = (before$s$mean - fixed$est[, 1]) / fixed$est[, 2],
    z_learnt = (after$s$mean - fixed$est[, 1]) / fixed$est[, 2])
  print(out, digits = 3, row.names = FALSE)
  ratios[[d$name]] <- out
}

cat("\nPosterior sd over BTm's SE (log-linear fit / with random effect), median over terms:\n")
print(do.call(rbind, lapply(names(ratios), function(n) {
  r <- ratios[[n]]
  data.frame(data = n, shape1 = stats::median(r$ratio_shape1),
             learnt = stats::median(r$ratio_learnt),
             shape1_re = stats::median(r$ratio_re_shape1),
             learnt_re = stats::median(r$ratio_re_learnt))
})), digits = 3, row.names = FALSE)
