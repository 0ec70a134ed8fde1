# Contest variables against BradleyTerry2 on its chameleons (Stuart-Fox et
# al., 2006): the published model, with each side's previous wins against
# the same opponent (`prev.wins.2`) as a contest variable and the
# morphological residuals ch.res and prop.main as item covariates, with a
# normal error in BTm() (`+ (1|ID)`, fitted by PQL) and a log-gamma one in
# bt_gibbs() (Gamma(shape, shape exp(-x'beta)) strengths), matched by
# variance: trigamma(shape) = sigma^2, sigma BTm()'s estimate. Then the
# contest part alone, without covariates, beside BTm() with a fixed effect
# per chameleon. Prints coefficients side by side: posterior mean and sd
# against estimate and standard error.
#
# Rscript bench/contest.R [--iter=N] [--seed=N]
suppressPackageStartupMessages(library(Tolvane))
if (!requireNamespace("BradleyTerry2", quietly = TRUE))
  stop("BradleyTerry2 is not installed: run tools/install-bench.sh")
suppressPackageStartupMessages(library(BradleyTerry2))

source(file.path("bench", "common.R"))
iter <- opt("iter", 4000)
seed <- opt("seed", 1)

data(chameleons, package = "BradleyTerry2")
ch <- chameleons
games <- data.frame(winner = ch$winner$ID, loser = ch$loser$ID,
                    prev.wins.2_winner = ch$winner$prev.wins.2,
                    prev.wins.2_loser = ch$loser$prev.wins.2)
items <- data.frame(item = rownames(ch$predictors), ch$predictors)

side_by_side <- function(title, fit, btm, map) {
  s <- summary(fit)
  s <- s[match(names(map), s$variable), ]
  b <- summary(btm)$fixef
  if (is.null(b)) b <- stats::coef(summary(btm))
  out <- data.frame(bt_gibbs_mean = s$mean, bt_gibbs_sd = s$sd,
                    BTm_estimate = b[map, 1], BTm_se = b[map, 2],
                    row.names = names(map))
  cat("\n==", title, "\n")
  print(signif(out, 3))
  cat(sprintf("worst R-hat %.3f, lowest bulk ESS %.0f of %s draws\n",
              max(s$rhat), min(s$ess_bulk), format(2 * iter)))
}

# The published model (?chameleons).
btm <- BTm(player1 = winner, player2 = loser,
           formula = ~ prev.wins.2 + ch.res[ID] + prop.main[ID] + (1 | ID), id = "ID",
           data = ch)
sigma <- btm$sigma
# A random-effect sd near 0 (PQL often finds none here) asks for strengths
# at the covariates' prediction: the shape is capped at 1000.
shape <- if (sigma^2 <= trigamma(1e3)) 1e3 else
  stats::uniroot(function(a) trigamma(a) - sigma^2, c(1e-3, 1e3))$root
cat(sprintf("BTm random-effect sd %.3f; bt_gibbs shape %.3f (trigamma(shape) = sd^2)\n",
            sigma, shape))
set.seed(seed)
t0 <- proc.time()[["elapsed"]]
fit <- bt_gibbs(games, contest = ~ prev.wins.2, item_data = items,
                covariates = ~ ch.res + prop.main, shape = shape, iter = iter,
                warmup = 1000, chains = 2)
secs <- proc.time()[["elapsed"]] - t0
side_by_side("prev.wins.2 (contest) with ch.res and prop.main (item covariates)", fit, btm,
             c("contest[prev.wins.2]" = "prev.wins.2", "beta[ch.res]" = "ch.res[ID]",
               "beta[prop.main]" = "prop.main[ID]"))
cat(sprintf("bt_gibbs: %.1f s\n", secs))

# The contest part alone: a fixed ability per chameleon.
btm0 <- BTm(player1 = winner, player2 = loser, formula = ~ ID + prev.wins.2, id = "ID",
            data = ch)
set.seed(seed)
fit0 <- bt_gibbs(games, contest = ~ prev.wins.2, iter = iter, warmup = 1000, chains = 2)
side_by_side("prev.wins.2 alone, abilities per chameleon (Gamma(1, 1) prior against fixed effects)",
             fit0, btm0, c("contest[prev.wins.2]" = "prev.wins.2"))
