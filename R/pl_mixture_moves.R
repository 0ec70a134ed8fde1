# The joint move of a Plackett-Luce mixture's strengths and weights, labels
# summed out, and a start at the posterior mode by EM. Both work on the
# rows of a layout, so with any ranking format the sampler reads.
#
# Interface (all internal):
#   pl_mixture_em(lay, K, ...) -> list(lambda, omega, lp)
#       posterior mode by EM with minorise-maximise M-steps (Hunter, 2004),
#       best of a few random starts, on the rows of a layout (R/pl_layout.R).
#   pl_mixture_joint_setup(lay, K, ...), pl_mixture_imh_move(setup)
#       the joint independence move of strengths and weights.
#   Both take the strengths' prior (R/priors.R) as `prior`, by default
#   independent Gamma(shape, rate) strengths.

# Weights from their additive log-ratios y = log(omega[-K] / omega[K]).
softmax_last <- function(y) {
  e <- exp(c(y, 0) - max(y, 0))
  e / sum(e)
}

# Posterior mode of the mixture by EM on the rows of a layout (see
# R/pl_layout.R; each row counts its weight), with minorise-maximise
# M-steps (Hunter, 2004): the expected waits of the augmentation take the
# place of the drawn ones; the prior's mode() makes the M-step of the
# strengths. Best of `starts` random starts (strengths from the prior,
# equal weights).
pl_mixture_em <- function(lay, K, shape = 1, rate = 1, alpha = 1,
                          starts = 4L, iter = 500L, tol = 1e-8,
                          prior = prior_gamma(shape, rate, K, lay$J)) {
  r <- core_layout(lay)
  # The E-step, and the choices and expected exposures of each cluster's
  # rankings given their responsibilities, in TolvaneCore
  # (src/core/experts.cpp).
  estep <- function(lambda, omega)
    .Call(`_TolvaneCore_mixture_estep`$address, log(as.vector(t(lambda))), log(omega),
          r$e, r$items, r$rest, r$ends, r$w)
  best <- NULL
  for (s in seq_len(starts)) {
    lambda <- prior$init()
    omega <- rep(1 / K, K)
    lp_old <- -Inf
    for (it in seq_len(iter)) {
      m <- estep(lambda, omega)
      lp <- m$lp + prior$log_density_lambda(lambda) + (alpha - 1) * sum(log(omega))
      omega <- pmax(alpha - 1 + m$size, 1e-8)
      omega <- omega / sum(omega)
      lambda <- prior$mode(m$wins, m$exposure)
      if (abs(lp - lp_old) < tol * abs(lp)) break
      lp_old <- lp
    }
    if (is.null(best) || lp > best$lp)
      best <- list(lambda = lambda, omega = omega, lp = lp)
  }
  best
}

# Log posterior of the mixture with the labels summed out, at every column
# of Theta: the K x J log-strengths (cluster by cluster), then the additive
# log-ratios of the weights (pl_mixture_pack()), with their Jacobians.
# `prior`: the strengths' (R/priors.R).
pl_mixture_log_post_batch <- function(Theta, lay, K, prior, alpha) {
  J <- lay$J
  B <- ncol(Theta)
  U <- length(lay$w)
  loglam <- Theta[seq_len(K * J), , drop = FALSE]
  ll <- layout_loglik(lay, matrix(exp(loglam), ncol = J, byrow = TRUE))
  Y <- rbind(Theta[K * J + seq_len(K - 1L), , drop = FALSE], 0)
  top <- apply(Y, 2L, max)
  logw <- Y - rep(top + log(colSums(exp(Y - rep(top, each = K)))), each = K)
  a <- array(ll + rep(as.vector(logw), each = U), c(U, K, B))
  mx <- matrix(a[, 1L, ], U, B)
  for (k in seq_len(K)[-1L]) mx <- pmax(mx, matrix(a[, k, ], U, B))
  total <- 0
  for (k in seq_len(K)) total <- total + exp(matrix(a[, k, ], U, B) - mx)
  lse <- mx + log(total)
  prior$log_density_batch(loglam, colSums(lay$w * lse)) + alpha * colSums(logw)
}

pl_mixture_pack <- function(lambda, omega) {
  K <- length(omega)
  c(log(as.vector(t(lambda))), log(omega[-K] / omega[K]))
}

pl_mixture_unpack <- function(q, K, J) {
  list(lambda = matrix(exp(q[seq_len(K * J)]), K, J, byrow = TRUE),
       omega = softmax_last(q[K * J + seq_len(K - 1L)]))
}

# The joint move of strengths and weights, labels summed out: the t
# proposal of imh_move() at the mode of that posterior (refined from the EM
# mode by BFGS), scaled by its numerical Hessian. Found once; each chain
# then makes its own move with pl_mixture_imh_move(setup).
pl_mixture_joint_setup <- function(lay, K, shape, rate, alpha, mode,
                                   prior = prior_gamma(shape, rate, K, lay$J)) {
  lp_batch <- function(Theta) pl_mixture_log_post_batch(Theta, lay, K, prior,
                                                        alpha)
  f <- function(q) -lp_batch(matrix(q))
  start <- pl_mixture_pack(mode$lambda, mode$omega)
  m <- stats::optim(start, f, method = "BFGS", control = list(maxit = 200))$par
  H <- stats::optimHess(m, f)
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) R <- chol(H + diag(abs(min(eigen(H, TRUE, TRUE)$values)) + 1e-3,
                                    nrow(H)))
  # Measured in bench/peers.R: with four tries per step the move alone
  # mixes the weights several times faster per second than after every
  # Gibbs sweep, which then runs every 10th sweep.
  list(lp_batch = lp_batch, dim = length(m), tries = 4L, gibbs_every = 10L,
       map = list(to_q = function(z) m + backsolve(R, z),
                  to_z = function(q) as.vector(R %*% (q - m))))
}

pl_mixture_imh_move <- function(setup, ...) {
  imh_move(setup$lp_batch, setup$map, setup$dim, tries = setup$tries, ...)
}
