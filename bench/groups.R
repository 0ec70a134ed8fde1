# Groups of judges, with and without borrowing strength.
#
# 1. CEMS (prefmod's cemspc; Dittrich et al., 1998): 303 students compared
#    6 management schools in 15 pairs, undecided allowed (a tie). Students
#    are grouped by knowledge of English and sex (4 groups). The schools'
#    shares in each group side by side: one fit per group, bt_gibbs(group =)
#    (independent groups: the same model, theta and home shared) and
#    bt_gibbs(group =, pool = TRUE), with kappa. Then the smallest group cut
#    to a few students: its shares alone, pooled, and from all its students.
# 2. Recovery on large simulated data: strengths drawn from the pooled
#    model with known kappa, for bt_gibbs() and pl_gibbs(): kappa's
#    posterior mean and 90% interval against the truth, and the shares'
#    largest error in posterior sds.
#
# Rscript bench/groups.R [--iter=N] [--seed=N] [--few=N]
# prefmod is installed by `make bench` (tools/install-bench.sh).
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("prefmod", quietly = TRUE))
  stop("prefmod is not installed: run tools/install-bench.sh")

source(file.path("bench", "common.R"))
iter <- opt("iter", 2000)
seed <- opt("seed", 1)
few <- opt("few", 8)

# ---- CEMS --------------------------------------------------------------------

games <- cems_games()
schools <- levels(games$winner)
cols <- c("winner", "loser", "tie")
sizes <- attr(games, "group_sizes")
cat(sprintf("CEMS: %d students, %d comparisons (%.0f%% undecided); groups: %s\n\n",
            attr(games, "students"), nrow(games), 100 * mean(games$tie),
            paste(sprintf("%s %d", names(sizes), sizes), collapse = ", ")))

set.seed(seed)
t0 <- Sys.time()
alone <- lapply(names(sizes), function(g)
  quiet(bt_gibbs(games[games$group == g, cols], iter = iter, warmup = 500, chains = 2)))
names(alone) <- names(sizes)
t_alone <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
t0 <- Sys.time()
grouped <- quiet(bt_gibbs(games[cols], group = games$group, iter = iter, warmup = 500,
                          chains = 2))
t_grouped <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
t0 <- Sys.time()
pooled <- quiet(bt_gibbs(games[cols], group = games$group, pool = TRUE, iter = iter,
                         warmup = 500, chains = 2))
t_pooled <- as.numeric(difftime(Sys.time(), t0, units = "secs"))

sd_shares <- function(fit) {
  s <- summary(fit)
  s <- s[startsWith(s$variable, "pi["), ]
  stats::setNames(s$sd, s$variable)
}
cat(sprintf("Seconds: one fit per group %.1f (4 fits), grouped %.1f, pooled %.1f\n",
            t_alone, t_grouped, t_pooled))
k <- summary(pooled)
k <- k[k$variable == "kappa", ]
cat(sprintf("kappa: posterior mean %.1f, 90%% interval [%.1f, %.1f] (prior Gamma(2, 0.1), mean 20)\n",
            k$mean, k$q5, k$q95))
cat(sprintf("theta (undecided) shared: %.2f grouped, %.2f pooled\n\n",
            attr(coef(grouped), "theta"), attr(coef(pooled), "theta")))
cat("Shares (posterior means, sd in brackets) by group: alone = one fit per group,\n",
    "grouped = bt_gibbs(group =), pooled = bt_gibbs(group =, pool = TRUE)\n", sep = "")
sd_g <- sd_shares(grouped)
sd_p <- sd_shares(pooled)
for (g in names(sizes)) {
  a <- coef(alone[[g]])
  sd_a <- sd_shares(alone[[g]])
  tab <- data.frame(
    school = schools,
    alone = sprintf("%.3f (%.3f)", a[schools], sd_a[paste0("pi[", schools, "]")]),
    grouped = sprintf("%.3f (%.3f)", coef(grouped)[g, schools],
                      sd_g[paste0("pi[", g, ",", schools, "]")]),
    pooled = sprintf("%.3f (%.3f)", coef(pooled)[g, schools],
                     sd_p[paste0("pi[", g, ",", schools, "]")]))
  cat(sprintf("\n%s (%d students)\n", g, sizes[[g]]))
  print(tab, row.names = FALSE)
}

# The smallest group cut to `few` students: its shares from those alone,
# pooled with the other groups' full data, against all its students.
small <- names(sizes)[which.min(sizes)]
set.seed(seed + 1)
kept <- sample(unique(games$student[games$group == small]), few)
cut <- games[games$group != small | games$student %in% kept, ]
few_alone <- quiet(bt_gibbs(cut[cut$group == small, cols], iter = iter, warmup = 500,
                            chains = 2))
few_pooled <- quiet(bt_gibbs(cut[cols], group = cut$group, pool = TRUE, iter = iter,
                             warmup = 500, chains = 2))
full <- coef(alone[[small]])[schools]
fa <- coef(few_alone)[schools]
fp <- coef(few_pooled)[small, schools]
cat(sprintf("\n%s cut to %d of its %d students: shares from them alone and pooled, against all %d alone\n",
            small, few, sizes[[small]], sizes[[small]]))
print(data.frame(school = schools, few_alone = round(fa, 3), few_pooled = round(fp, 3),
                 all_alone = round(full, 3)), row.names = FALSE)
cat(sprintf("Total absolute error against all students: alone %.3f, pooled %.3f\n",
            sum(abs(fa - full)), sum(abs(fp - full))))

# ---- Recovery on large simulated data ----------------------------------------

recovery <- function(label, fit, lambda, kappa) {
  s <- summary(fit)
  k <- s[s$variable == "kappa", ]
  K <- nrow(lambda)
  S <- ncol(lambda)
  truth <- as.vector(t(lambda / rowSums(lambda)))
  pi <- s[startsWith(s$variable, "pi["), ]
  z <- (pi$mean - truth) / pi$sd
  cat(sprintf(paste("%s: kappa true %.1f, posterior mean %.1f [%.1f, %.1f];",
                    "shares: largest |error| %.2f sd, %.0f%% of 90%% intervals cover,",
                    "correlation %.4f\n"),
              label, kappa, k$mean, k$q5, k$q95, max(abs(z)),
              100 * mean(truth >= pi$q5 & truth <= pi$q95), stats::cor(pi$mean, truth)))
}

cat("\nRecovery: strengths from the pooled model with known kappa\n")
set.seed(seed + 2)
K <- 6
S <- 10
kappa <- 8
nu <- stats::rgamma(S, 2, 1)
lambda <- matrix(stats::rgamma(K * S, kappa, kappa * rep(nu, each = K)), K, S)
items <- sprintf("i%02d", 1:S)
groups <- sprintf("g%d", 1:K)
n_games <- 3000
sim <- do.call(rbind, lapply(1:K, function(g) {
  i <- sample.int(S, n_games, replace = TRUE)
  j <- (i + sample.int(S - 1, n_games, replace = TRUE) - 1) %% S + 1
  first <- stats::runif(n_games) < lambda[g, i] / (lambda[g, i] + lambda[g, j])
  data.frame(winner = items[ifelse(first, i, j)], loser = items[ifelse(first, j, i)],
             group = groups[g])
}))
fit <- quiet(bt_gibbs(sim[c("winner", "loser")], group = sim$group, pool = TRUE,
                      iter = iter, warmup = 500, chains = 2))
recovery(sprintf("bt_gibbs(), %d groups x %d items, %d games per group", K, S, n_games),
         fit, lambda, kappa)
n_rank <- 600
rankings <- do.call(rbind, lapply(1:K, function(g)
  t(replicate(n_rank, sample.int(S, 4, prob = lambda[g, ])))))
fit <- quiet(pl_gibbs(rankings, sets = "all", items = items, group = rep(groups, each = n_rank),
                      pool = TRUE, iter = iter, warmup = 500, chains = 2))
recovery(sprintf("pl_gibbs(), %d groups x %d items, %d top-4 rankings per group", K, S, n_rank),
         fit, lambda, kappa)
