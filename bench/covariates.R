# Item covariates against BradleyTerry2 on the flat lizards (Whiting et al.,
# 2006): the ability of each lizard modelled by throat.PC1, throat.PC3,
# head.length and SVL, with a normal error in BTm() (`+ (1|..)`, fitted by
# PQL) and a log-gamma one in bt_gibbs() (Gamma(shape, shape exp(-x'beta))
# strengths). The two errors are matched by variance: shape is chosen with
# trigamma(shape) = sigma^2, sigma BTm()'s estimate. Prints the coefficients
# side by side (posterior mean and sd against estimate and standard error),
# then, with loo, the expected log predictive density of a few shapes.
# Two lizards lack throat measures: their contests are left out of both fits.
#
# Rscript bench/covariates.R [--iter=N] [--seed=N]
# BradleyTerry2 is installed by `make bench` (tools/install-bench.sh).
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("BradleyTerry2", quietly = TRUE))
  stop("BradleyTerry2 is not installed: run tools/install-bench.sh")

source(file.path("bench", "common.R"))
iter <- opt("iter", 4000)
seed <- opt("seed", 1)

liz <- BradleyTerry2::flatlizards
terms <- c("throat.PC1", "throat.PC3", "head.length", "SVL")
complete <- rownames(liz$predictors)[stats::complete.cases(liz$predictors[terms])]
keep <- liz$contests$winner %in% complete & liz$contests$loser %in% complete
contests <- liz$contests[keep, ]
lizards <- intersect(levels(contests$winner),
                     c(as.character(contests$winner), as.character(contests$loser)))
contests$winner <- factor(contests$winner, lizards)
contests$loser <- factor(contests$loser, lizards)
data <- list(contests = contests,
             predictors = liz$predictors[lizards, ])
cat(sprintf("%d contests among %d lizards\n", nrow(contests), length(lizards)))

# BradleyTerry2's structured model with a lizard-level random effect.
bt2 <- suppressWarnings(BradleyTerry2::BTm(
  rep(1, nrow(contests)), winner, loser,
  ~ throat.PC1[..] + throat.PC3[..] + head.length[..] + SVL[..] + (1 | ..),
  data = data))
est <- summary(bt2)$fixef
rownames(est) <- sub("[..]", "", rownames(est), fixed = TRUE)
sigma <- bt2$sigma
shape <- stats::uniroot(function(a) trigamma(a) - sigma^2, c(0.01, 1e4))$root
cat(sprintf("BTm: sigma = %.3f; bt_gibbs() shape with the same log-scale variance: %.3f\n",
            sigma, shape))

item_data <- data$predictors[terms]
fit_shape <- function(shape) {
  set.seed(seed)
  bt_gibbs(contests[c("winner", "loser")], item_data = item_data,
           covariates = ~ throat.PC1 + throat.PC3 + head.length + SVL,
           shape = shape, iter = iter, warmup = 1000, chains = 4)
}
time <- system.time(fit <- fit_shape(shape))[["elapsed"]]
s <- summary(fit)
rows <- match(paste0("beta[", terms, "]"), s$variable)
side <- data.frame(term = terms,
                   post_mean = s$mean[rows], post_sd = s$sd[rows],
                   btm_estimate = est[terms, "Estimate"],
                   btm_se = est[terms, "Std. Error"],
                   ess_bulk = round(s$ess_bulk[rows]), rhat = round(s$rhat[rows], 3))
cat(sprintf("bt_gibbs(): 4 chains x %d draws in %.1f s\n", iter, time))
print(side, digits = 3, row.names = FALSE)

if (requireNamespace("loo", quietly = TRUE)) {
  cat("\nShapes compared by PSIS-LOO (higher elpd is better):\n")
  shapes <- c(shape, 0.5, 2, 5, 20)
  elpd <- t(vapply(seq_along(shapes), function(k) {
    l <- suppressWarnings(loo::loo(if (k == 1L) fit else fit_shape(shapes[k])))
    l$estimates["elpd_loo", ]
  }, numeric(2)))
  print(data.frame(shape = shapes, elpd_loo = elpd[, 1], se = elpd[, 2]),
        digits = 4, row.names = FALSE)
}
