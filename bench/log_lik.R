# log_lik() of Plackett-Luce mixtures: the compiled scoring of all draws
# (TolvaneCore's pl_draws_loglik) against the R code it replaced
# (pl_log_lik_sets(), still used for Davidson-Luce fits), side by side in one
# process: CPU seconds (user), median of three alternating runs of the whole
# log_lik() call, and the largest difference of their values.
# Data of carconf's size (simulated: prefmod is not needed): 435 judges
# ranking 6 items, many partially, from 2 clusters whose probabilities
# follow the judges' sex and age group; fits with and without those
# covariates, `iter` draws in each of 2 chains. Then loo() on the first.
#
# Rscript bench/log_lik.R [--iter=4000] [--seed=1]
suppressPackageStartupMessages(library(Tolvane))
source(file.path("bench", "common.R"))
iter <- opt("iter", 4000)
seed <- opt("seed", 1)
ns <- asNamespace("Tolvane")
use <- function(f) {
  unlockBinding("pl_log_lik", ns)
  assign("pl_log_lik", f, envir = ns)
  lockBinding("pl_log_lik", ns)
}
versions <- list(R = ns$pl_log_lik_sets, compiled = ns$pl_log_lik)

set.seed(seed)
n <- 435
J <- 6
judges <- data.frame(sex = factor(sample(c("female", "male"), n, TRUE)),
                     age = factor(sample(c("17-29", "30-49", "50+"), n, TRUE)))
lambda <- rbind(2^(5:0), 2^(0:5)) / 8
z <- 1 + (stats::runif(n) < stats::plogis(-0.5 + (judges$sex == "male") +
                                           0.5 * (judges$age == "50+")))
len <- sample(c(1:3, 6), n, TRUE, prob = c(0.1, 0.1, 0.2, 0.6))
rankings <- lapply(seq_len(n), function(i) sample.int(J, len[i], prob = lambda[z[i], ]))

fits <- list(
  "mixture, judges' covariates" = quiet(pl_gibbs(
    rankings, sets = "all", clusters = 2, judge_data = judges,
    cluster_covariates = ~ sex + age, iter = iter, warmup = 200, chains = 2)),
  "mixture" = quiet(pl_gibbs(rankings, sets = "all", clusters = 2, iter = iter,
                             warmup = 200, chains = 2)))

rows <- lapply(names(fits), function(name) {
  fit <- fits[[name]]
  secs <- matrix(NA_real_, 3, 2, dimnames = list(NULL, names(versions)))
  value <- list()
  for (r in 1:3) for (v in names(versions)) {
    use(versions[[v]])
    invisible(gc())
    t <- timed(log_lik(fit))
    secs[r, v] <- t$secs
    value[[v]] <- t$value
  }
  use(versions$compiled)
  med <- apply(secs, 2, stats::median)
  data.frame(fit = name, draws = nrow(value$R), rankings = ncol(value$R),
             R_s = med[["R"]], compiled_s = med[["compiled"]],
             speedup = med[["R"]] / med[["compiled"]],
             max_abs_diff = max(abs(value$R - value$compiled)))
})
publish("log_lik", do.call(rbind, rows))

if (requireNamespace("loo", quietly = TRUE)) {
  t <- timed(suppressWarnings(loo::loo(fits[[1]])))
  cat(sprintf("\nloo() of the first fit: elpd_loo %.1f (se %.1f), %.2f CPU s\n",
              t$value$estimates["elpd_loo", "Estimate"], t$value$estimates["elpd_loo", "SE"],
              t$secs))
}
