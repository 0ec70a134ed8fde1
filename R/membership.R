#' Cluster membership of the rankings of a mixture
#'
#' The posterior probability that each ranking of a [pl_gibbs()] mixture
#' belongs to each cluster. Given the strengths `lambda` and the weights
#' `omega` of a draw, the cluster of ranking \eqn{i} has the full
#' conditional
#' \deqn{p(z_i = k \mid \lambda, \omega) \propto \omega_k L_k(i),}{
#' p(z_i = k | lambda, omega) is proportional to omega_k L_k(i),}
#' \eqn{L_k(i)} being the likelihood of the ranking under cluster \eqn{k}'s
#' strengths. With judges' covariates (`cluster_covariates` in
#' [pl_gibbs()]), \eqn{\omega_k} is the ranking's own cluster probability
#' given its judge's covariates and the draw's `gamma`. The membership
#' probabilities are the average of these full
#' conditionals over the posterior draws (a Rao-Blackwellised estimate,
#' more precise than counting the sampled labels). They are computed from
#' the stored draws after relabelling, so cluster `k` here is cluster `k`
#' of [coef()][coef.tolvane_fit()] and of the draws: the labels drawn
#' during sampling are not kept, and would follow the clusters as they were
#' before relabelling.
#'
#' It needs the draws of every strength: a fit that kept only some
#' (`keep` in [pl_gibbs()]) is refused.
#'
#' @param fit A `tolvane_fit` object from [pl_gibbs()] with `clusters` of 2
#'   or more that kept the draws of every strength (`keep = NULL`): a
#'   ranking's cluster weighs its likelihood under all of them.
#' @param ndraws `NULL` (all draws) or a positive whole number: average over
#'   this many draws, evenly spaced within each chain.
#' @return A matrix with one row per ranking (in the order given to
#'   [pl_gibbs()]) and one column per cluster; rows sum to 1. Rankings that
#'   carry no information get the posterior mean weights (with judges'
#'   covariates, their own cluster probabilities).
#' @seealso [predict()][predict.tolvane_fit()] for the probability of
#'   rankings.
#' @examples
#' set.seed(1)
#' fit <- pl_gibbs(german_goals, clusters = 2, iter = 500, warmup = 250,
#'                 chains = 2)
#' head(membership(fit, ndraws = 100))
#' @export
membership <- function(fit, ndraws = 1000) {
  if (!inherits(fit, "tolvane_fit") || fit$type != "mixture")
    abort_arg("fit", "be a mixture fitted by `pl_gibbs()` with `clusters` of 2 or more",
              if (inherits(fit, "tolvane_fit")) sprintf("a %s %s fit", fit$type,
                                                        fit$model)
              else describe(fit), sys.call())
  check_fit(fit, "fit")
  d <- fit_draws(fit, ndraws, what = "`membership()`", call = sys.call())
  p <- mixture_terms(pl_draws_loglik(fit$data, d$lambda), d$omega,
                     judge_log_probs(fit$data, d))$p
  p <- p / as.vector(apply(p, c(1L, 2L), sum))
  out <- apply(p, c(1L, 3L), mean)
  dimnames(out) <- list(NULL, fit$levels)
  out
}
