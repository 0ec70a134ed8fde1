# Item covariates against BradleyTerry2 on Springall's (1973) flavour
# data: 9 gels (3 flavour x 3 gel concentrations), every pair judged by
# about 25 tasters for the stronger flavour, as counts of wins, losses and
# ties per pair (`win` counts the `col` gel over the `row` one). The
# strength of each gel is modelled by Springall's quadratic response
# surface, ~ flav + gel + flav^2 + gel^2 + flav x gel, in BTm() with a
# normal random effect for what the surface leaves (`+ (1|..)`, fitted by
# PQL) and in bt_gibbs() with a log-gamma one (Gamma(shape,
# shape exp(-x'beta)) strengths).
#
# Ties are read two ways:
#  * dropped, in both fits: the same Bradley-Terry likelihood of the wins
#    and losses, so the coefficients should agree up to the priors;
#  * as BradleyTerry2's example reads them (half a win and half a loss
#    each, `win.adj`, `loss.adj`) in BTm(), and as Rao and Kupper's ties
#    (Springall's own model) in bt_gibbs(). These likelihoods differ: under
#    Rao and Kupper a tie is a close call, not half a win, and the
#    coefficients are on another scale (see the ratios printed at the end).
# The covariates are centred and scaled before both fits, so that
# bt_gibbs()'s Normal(0, 2^2) prior means the same for every term; the
# coefficients are then per standard deviation of each term.
#
# Rscript bench/springall.R [--iter=N] [--seed=N] [--shape=A]
# BradleyTerry2 is installed by `make bench` (tools/install-bench.sh).
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("BradleyTerry2", quietly = TRUE))
  stop("BradleyTerry2 is not installed: run tools/install-bench.sh")

source(file.path("bench", "common.R"))
iter <- opt("iter", 4000)
options(width = 120)
seed <- opt("seed", 1)

sp <- BradleyTerry2::springall
terms <- c("flav", "gel", "flav.2", "gel.2", "flav.gel")
gels <- levels(sp$contests$col)
pred <- as.data.frame(scale(sp$predictors[terms]))
rownames(pred) <- gels
con <- sp$contests
con$col <- factor(con$col, gels)
con$row <- factor(con$row, gels)
cat(sprintf("%d pairs of %d gels: %d wins of one side, %d ties (%.0f%% of %d judgements)\n",
            nrow(con), length(gels), sum(con$win + con$loss), sum(con$tie),
            100 * sum(con$tie) / sum(con$win + con$loss + con$tie),
            sum(con$win + con$loss + con$tie)))

# One row per pair and outcome: the col gel's wins, the row gel's, the ties.
games <- with(con, data.frame(
  winner = factor(as.character(c(col, row, col)), gels),
  loser = factor(as.character(c(row, col, row)), gels),
  count = c(win, loss, tie),
  tie = rep(c(FALSE, FALSE, TRUE), each = nrow(con))))
games <- games[games$count > 0, ]

formula_btm <- ~ flav[..] + gel[..] + flav.2[..] + gel.2[..] + flav.gel[..] + (1 | ..)
btm <- function(w, l) {
  con$w <- w
  con$l <- l
  fit <- suppressWarnings(BradleyTerry2::BTm(cbind(w, l), col, row, formula_btm,
                                             data = list(contests = con, predictors = pred)))
  # With the random effect's sd estimated at 0, BTm() returns the glm fit.
  est <- summary(fit)$fixef
  if (is.null(est)) est <- summary(fit)$coefficients
  rownames(est) <- sub("[..]", "", rownames(est), fixed = TRUE)
  list(est = est[terms, c("Estimate", "Std. Error")],
       sigma = if (is.null(fit$sigma)) 0 else fit$sigma)
}
btm_drop <- btm(con$win, con$loss)
btm_half <- btm(con$win.adj, con$loss.adj)
cat(sprintf("BTm random-effect sd: %.3f without ties, %.3f with half ties\n",
            btm_drop$sigma, btm_half$sigma))

# The spread of the strengths around the surface: BTm's sd matched by
# trigamma(shape) = sigma^2 as in bench/covariates.R, but sigma is
# estimated at (or near) 0 here, which no gamma can match; a floor of
# 0.1 on the log scale (shape about 100) leaves the surface nearly exact.
sigma <- max(btm_drop$sigma, btm_half$sigma, 0.1)
shape <- opt("shape", stats::uniroot(function(a) trigamma(a) - sigma^2, c(0.01, 1e6))$root)
cat(sprintf("bt_gibbs() shape: %.1f (log-scale sd %.3f)\n", shape, sqrt(trigamma(shape))))

gibbs <- function(g) {
  set.seed(seed)
  time <- system.time(fit <- bt_gibbs(g, item_data = pred,
                                      covariates = ~ flav + gel + flav.2 + gel.2 + flav.gel,
                                      shape = shape, iter = iter, warmup = 1000,
                                      chains = 4))[["elapsed"]]
  s <- summary(fit)
  # The summary's columns are pillar numbers: plain ones for arithmetic.
  s <- as.data.frame(lapply(s, function(x) if (is.numeric(x)) as.numeric(x) else x))
  rows <- match(paste0("beta[", terms, "]"), s$variable)
  list(s = s[rows, ], time = time,
       theta = if ("theta" %in% s$variable) s[s$variable == "theta", ])
}

side_by_side <- function(title, post, ref) {
  z <- (post$s$mean - ref$est[, 1]) / ref$est[, 2]
  out <- data.frame(term = terms,
                    post_mean = post$s$mean, post_sd = post$s$sd,
                    btm_est = ref$est[, 1], btm_se = ref$est[, 2],
                    same_sign = sign(post$s$mean) == sign(ref$est[, 1]),
                    diff_in_se = round(z, 2),
                    within_2se = abs(z) <= 2,
                    ess_bulk = round(post$s$ess_bulk), rhat = round(post$s$rhat, 3))
  cat(sprintf("\n%s (bt_gibbs(): 4 chains x %d draws in %.1f s)\n", title, iter, post$time))
  print(out, digits = 3, row.names = FALSE)
  invisible(out)
}

drop <- gibbs(games[!games$tie, c("winner", "loser", "count")])
side_by_side("Ties dropped: Bradley-Terry in both", drop, btm_drop)

rk <- gibbs(games)
out <- side_by_side("Ties kept: Rao-Kupper in bt_gibbs(), half a win each in BTm()",
                    rk, btm_half)
# Near equal strengths, a Rao-Kupper log-strength difference d gives the
# decided judgements log odds of about d 2 theta / (theta + 1), and the
# half-tie counts (win + tie / 2 against loss + tie / 2) log odds of about
# d 4 theta / (theta + 1)^2: the same data give coefficients on these
# three scales, whose ratios follow from theta alone.
th <- rk$theta$mean
cat(sprintf(paste0("\ntheta = %.2f (sd %.2f): P(tie) between equal gels %.2f. Expected ratios",
                   " of the coefficients near equal strengths:\n",
                   "Rao-Kupper to BTm with half ties (theta + 1)^2 / (4 theta) = %.2f;",
                   " Rao-Kupper to ties dropped (theta + 1) / (2 theta) = %.2f\n"),
            th, rk$theta$sd, (th - 1) / (th + 1), (th + 1)^2 / (4 * th),
            (th + 1) / (2 * th)))
print(data.frame(term = terms, rk_to_btm_half = round(out$post_mean / out$btm_est, 2),
                 rk_to_dropped = round(rk$s$mean / drop$s$mean, 2)), row.names = FALSE)
