# Mixtures of experts in pl_gibbs(): cluster probabilities that follow the
# judges' covariates (Gormley and Murphy, 2008).
#
# 1. Recovery: a large simulated data set (3 clusters of full rankings of 6
#    items, judges with a continuous and a binary covariate) with known
#    coefficients gamma; the posterior means against the truth, centred over
#    the clusters as the fit records them, with sd and 90% intervals.
# 2. A real data set: prefmod's carconf (435 respondents ranking 6 features
#    of a car, many partially), 2 clusters whose probabilities follow the
#    respondents' sex, age group and segment, at pl_gibbs()'s defaults (4
#    chains of 2000 draws after 1000 warmup): R-hat and bulk ESS of omega
#    and gamma, and CPU seconds (median of `reps` fits, each its own seed),
#    with the joint move of the strengths and gamma (the default) and
#    without it (joint = FALSE, the Gibbs steps alone); then the gamma
#    table and the clusters' strengths of the first default fit.
#
# Rscript bench/experts.R [--n=N] [--iter=N] [--seed=N] [--part=all|1|2]
#                         [--reps=N]
suppressPackageStartupMessages(library(Tolvane))

source(file.path("bench", "common.R"))
n <- opt("n", 3000)
iter <- opt("iter", 1000)
seed <- opt("seed", 1)
part <- opt("part", "all")
reps <- opt("reps", 3)
set.seed(seed)

# ---- 1. Recovery -------------------------------------------------------------

if (part %in% c("all", "1")) {

J <- 6
items <- letters[seq_len(J)]
judges <- data.frame(x = stats::rnorm(n), group = sample(c("p", "q"), n, TRUE))
X <- stats::model.matrix(~ x + group, judges)
gamma <- rbind(c(0.5, 1.0, -0.8),
               c(0.0, -0.5, 0.6),
               c(-0.5, -0.5, 0.2))
gamma <- gamma - rep(colMeans(gamma), each = 3)  # the identified rows
lambda <- rbind(2^(5:0), 2^(0:5), c(1, 6, 1, 6, 1, 6))
eta <- X %*% t(gamma)
p <- exp(eta) / rowSums(exp(eta))
z <- apply(p, 1, function(q) sample.int(3, 1, prob = q))
rankings <- t(vapply(z, function(k) items[sample.int(J, J, prob = lambda[k, ])],
                     character(J)))
cat(sprintf("Recovery: %d full rankings of %d items, 3 clusters of shares %s\n",
            n, J, toString(round(tabulate(z, 3) / n, 2))))
t0 <- proc.time()[["elapsed"]]
fit <- pl_gibbs(rankings, clusters = 3, judge_data = judges,
                cluster_covariates = ~ x + group, iter = iter, warmup = iter / 2,
                chains = 2)
secs <- proc.time()[["elapsed"]] - t0
cat(sprintf("%d chains x %d draws after %d warmup: %.0f s\n", 2L, as.integer(iter),
            as.integer(iter / 2), secs))

# The cost of a sweep beside the plain mixture's Gibbs sweep on the same
# rankings, which merges identical rankings: with a continuous covariate
# every judge is a row of their own.
t0 <- proc.time()[["elapsed"]]
plain <- suppressWarnings(pl_gibbs(rankings, clusters = 3, joint = FALSE, start = "prior",
                                   iter = 200, warmup = 0, chains = 1))
plain_sweep <- (proc.time()[["elapsed"]] - t0) / 200
cat(sprintf(paste("A sweep: %.1f ms with the judges' covariates (%d rows), %.1f ms",
                  "for the plain mixture (%d distinct rankings)\n"),
            1000 * secs / (2 * 1.5 * iter), n, 1000 * plain_sweep,
            length(plain$data$merge$data$length)))

# Clusters are matched to the truth by their strengths.
pi_hat <- coef(fit)
pi_true <- lambda / rowSums(lambda)
match_to <- apply(pi_true, 1, function(t) which.min(colSums((t(pi_hat) - t)^2)))
s <- summary(fit)
rows <- lapply(seq_len(3), function(k) {
  vars <- paste0("gamma[", match_to[k], ",", colnames(X), "]")
  ss <- s[match(vars, s$variable), ]
  data.frame(cluster = k, term = colnames(X), truth = gamma[k, ],
             mean = ss$mean, sd = ss$sd, q5 = ss$q5, q95 = ss$q95,
             z = (ss$mean - gamma[k, ]) / ss$sd, covered = gamma[k, ] >= ss$q5 &
               gamma[k, ] <= ss$q95, rhat = ss$rhat, ess_bulk = round(ss$ess_bulk))
})
tab <- do.call(rbind, rows)
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("90%% intervals covering the truth: %d of %d; largest |z| %.2f\n",
            sum(tab$covered), nrow(tab), max(abs(tab$z))))
cat(sprintf("Strengths: largest error of a share %.3f\n",
            max(abs(pi_hat[match_to, ] - pi_true))))
}

# ---- 2. carconf --------------------------------------------------------------

if (!part %in% c("all", "2")) quit(status = 0)
if (!requireNamespace("prefmod", quietly = TRUE)) {
  cat("\nprefmod is not installed: part 2 skipped\n")
  quit(status = 0)
}
utils::data(carconf, package = "prefmod", envir = environment())
features <- c("price", "exterior", "brand", "tech.equip", "country", "interior")
ranks <- carconf[features]
# Rows whose ranks run 1, 2, ... without gaps (all of them); others dropped.
ok <- apply(ranks, 1, function(r) {
  r <- r[!is.na(r)]
  length(r) > 0 && all(sort(r) == seq_along(r))
})
cars <- carconf[ok, ]
judges <- data.frame(sex = factor(cars$sex, 1:2, c("female", "male")),
                     age = factor(cars$age, 1:3, c("17-29", "30-49", "50+")),
                     segment = factor(cars$segment))
cat(sprintf("\ncarconf: %d of %d respondents (ranks without gaps), %d with all 6 ranked\n",
            sum(ok), nrow(carconf), sum(stats::complete.cases(cars[features]))))
car_fit <- function(joint, s) {
  set.seed(s)
  timed(quiet(pl_gibbs(cars[features], input = "ranks", sets = "all", clusters = 2,
                       judge_data = judges, cluster_covariates = ~ sex + age + segment,
                       joint = joint)))
}
worst <- function(fit) {
  cs <- summary(fit)
  g <- cs[startsWith(cs$variable, "gamma[") | startsWith(cs$variable, "omega["), ]
  c(rhat = max(g$rhat), ess_bulk = min(g$ess_bulk), ess_tail = min(g$ess_tail))
}
old <- options(tolvane.progress = FALSE)
runs <- list()
for (r in seq_len(reps)) for (joint in list(FALSE, NULL)) {
  res <- car_fit(joint, seed + r - 1)
  label <- if (is.null(joint)) "joint move (default)" else "Gibbs steps alone"
  runs[[length(runs) + 1]] <- data.frame(sampler = label, seed = seed + r - 1,
                                         t(worst(res$value)), cpu_s = res$secs)
  if (is.null(joint) && r == 1) car <- res$value
}
options(old)
runs <- do.call(rbind, runs)
cat("Worst R-hat and least ESS over omega and gamma, 4 chains x 2000 draws:\n")
print(transform(runs, rhat = sprintf("%.4f", rhat), ess_bulk = round(ess_bulk),
                ess_tail = round(ess_tail), cpu_s = round(cpu_s, 1)), row.names = FALSE)
cat("Median CPU seconds:", paste(sprintf("%s %.1f", unique(runs$sampler),
                                         tapply(runs$cpu_s, runs$sampler, median)[unique(runs$sampler)]),
                                 collapse = "; "), "\n")
cs <- summary(car)
g <- cs[startsWith(cs$variable, "gamma[") | startsWith(cs$variable, "omega["), ]
print(format(data.frame(variable = g$variable, mean = g$mean, sd = g$sd, q5 = g$q5,
                        q95 = g$q95, rhat = g$rhat, ess_bulk = round(g$ess_bulk)),
             digits = 3), row.names = FALSE)
cat("Normalised strengths of each cluster:\n")
print(round(coef(car), 3))
cat("A new respondent's clusters:\n")
new <- expand.grid(sex = levels(judges$sex), age = levels(judges$age),
                   segment = levels(judges$segment))
pc <- predict(car, type = "cluster", judge_data = new)
pc <- pc[pc$cluster == "1", ]
print(format(cbind(new, p_cluster_1 = pc$mean, lower = pc$lower, upper = pc$upper),
             digits = 3), row.names = FALSE)
