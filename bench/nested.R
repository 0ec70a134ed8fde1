# Judges nested in groups, on CEMS (prefmod's cemspc; Dittrich et al.,
# 1998): 303 students compared 6 management schools in 15 pairs, undecided
# allowed (a tie), grouped by knowledge of English and sex (4 groups).
#
# Beside the one-level pooled fit (the 4 groups' strengths around a parent
# per school), the nested fit gives every student strengths of their own
# around their group's: group = data.frame(group, student). Both are
# scored on the same observations, each student's answer to a pair, by
# loo (the one-level fit's draws scored per answer by hand, as its own
# records pool a group's students), with CPU seconds per fit (median of
# three, side by side).
#
# Rscript bench/nested.R [--iter=N] [--seed=N]
# prefmod is installed by `make bench` (tools/install-bench.sh).
suppressPackageStartupMessages(library(Tolvane))
options(tolvane.progress = FALSE)
for (p in c("prefmod", "loo"))
  if (!requireNamespace(p, quietly = TRUE)) stop(p, " is not installed: run tools/install-bench.sh")

source(file.path("bench", "common.R"))
iter <- opt("iter", 1000)
seed <- opt("seed", 1)

games <- cems_games()
cols <- c("winner", "loser", "tie")
cat(sprintf("CEMS: %d students in 4 groups, %d answers (%.0f%% undecided)\n",
            attr(games, "students"), nrow(games), 100 * mean(games$tie)))

fits <- list(
  pooled = function() quiet(bt_gibbs(games[cols], group = games$group, pool = TRUE,
                                     iter = iter, warmup = 500, chains = 2)),
  nested = function() quiet(bt_gibbs(games[cols], group = games[c("group", "student")],
                                     pool = TRUE, iter = iter, warmup = 500, chains = 2)))
set.seed(seed)
cpu <- matrix(NA, 3, 2, dimnames = list(NULL, names(fits)))
out <- list()
for (r in 1:3) for (m in names(fits)) {
  t0 <- proc.time()
  out[[m]] <- fits[[m]]()
  cpu[r, m] <- sum((proc.time() - t0)[c("user.self", "sys.self")])
}

# Each answer's log-likelihood under each draw: the Rao-Kupper model of its
# set's strengths (`set`, the row's group or student) and theta.
answer_loglik <- function(fit, set) {
  m <- unclass(posterior::as_draws_matrix(fit))
  li <- m[, paste0("lambda[", set, ",", games$winner, "]")]
  lj <- m[, paste0("lambda[", set, ",", games$loser, "]")]
  th <- m[, "theta"]
  tie <- rep(games$tie, each = nrow(m))
  win <- log(li) - log(li + th * lj)
  draw <- log(th^2 - 1) + log(li) + log(lj) - log(li + th * lj) - log(th * li + lj)
  matrix(ifelse(tie, draw, win), nrow(m))
}
ll <- list(pooled = answer_loglik(out$pooled, games$group),
           nested = answer_loglik(out$nested, games$student))
# The nested fit's records are the answers themselves: its log_lik() agrees.
stopifnot(isTRUE(all.equal(sum(log_lik(out$nested)), sum(ll$nested))))
loos <- lapply(ll, function(x) suppressWarnings(loo::loo(x)))

cat(sprintf("\nCPU seconds per fit (2 chains x %d draws after 500 warmup), median of 3:\n", iter))
for (m in names(fits)) cat(sprintf("  %-7s %6.1f   (%s)\n", m, stats::median(cpu[, m]),
                                   paste(format(cpu[, m], digits = 3), collapse = ", ")))
cat("\nloo on the answers (elpd, se; Pareto k > 0.7):\n")
for (m in names(loos)) {
  e <- loos[[m]]$estimates
  cat(sprintf("  %-7s elpd %8.1f (%.1f), p_loo %6.1f, k > 0.7: %d\n", m, e["elpd_loo", 1],
              e["elpd_loo", 2], e["p_loo", 1], sum(loos[[m]]$diagnostics$pareto_k > 0.7)))
}
print(loo::loo_compare(loos))
s <- summary(out$nested)
s <- s[s$variable %in% c("kappa1", "kappa2", "shape", "theta"), c("variable", "mean", "q5", "q95", "ess_bulk")]
cat("\nNested fit's parameters:\n")
print(as.data.frame(s), digits = 3, row.names = FALSE)
k <- summary(out$pooled)
k <- k[k$variable == "kappa", ]
cat(sprintf("One-level kappa: %.1f [%.1f, %.1f]\n", k$mean, k$q5, k$q95))
