# Priors on the strengths. Every sampler is made of two halves: its
# likelihood step draws the latent variables given the strengths and
# returns, for each strength, its wins (what its gamma conditional adds to
# the shape) and its exposure (what it adds to the rate); the prior then
# draws the strengths given those (augment_step(), R/driver.R). The
# Metropolis moves on the log scale (R/moves.R, on targets such as
# bt_target()) add the prior's log density of the log-strengths to the
# likelihood's.
#
# Adding a prior: one constructor, in its own file, returning a list with
# the members below, for K sets (groups, clusters; 1 without them) of S
# strengths each. Strengths are K x S matrices; on the log scale they are
# one vector x of length K * S, set after set (as.vector(t(log(lambda)))),
# or the rows of a (K * S) x B matrix X for B points at once. The front
# end hands it to the samplers as `settings$prior`, a function(K, S) that
# makes it (see strength_prior()); each chain makes its own.
#   K, S                  the sizes.
#   init()                a draw from the prior: K x S.
#   draw(wins, exposure)  the strengths from their full conditional given
#                         the likelihood's wins and exposures (K x S, or
#                         vectors in that order): K x S, floored by
#                         floor_positive(). A prior with parameters of its
#                         own updates them here, given the new strengths.
#   variables(), record() names and current values of the prior's own
#                         parameters, recorded after the model's other
#                         variables (none: character(0) and NULL).
#   log_density(x, plus = 0)         plus + log density of x, Jacobian of
#                                    the log included;
#   gradient(x, plus = 0)            plus + its gradient in x;
#   hessian_diag(x)                  minus its second derivatives in each
#                                    x (the diagonal, for the posterior
#                                    mode's Newton steps and the metric);
#   log_density_batch(X, plus = 0)   log_density() at every column of X;
#   rescale_log(x, lp, grad)         the rescaling move on the log scale:
#                                    list(x, lp, grad) with the log
#                                    density lp and gradient grad (either
#                                    NULL) moved along; NULL when the prior
#                                    has none;
#   mode(wins, exposure)             the strengths maximising their
#                                    conditional density (EM's M-step);
#   log_density_lambda(lambda)       log density of the K x S strengths
#                                    themselves, EM's objective.
# A prior with parameters of its own (covariates, pooling) adds:
#   update(lambda)        its parameters drawn given the strengths (after
#                         moves that changed them), the strengths returned;
#   shift(lambda, loglik) its parameters and the strengths moved together,
#                         scored by the likelihood loglik(lambda) (the
#                         sampler's shift_step());
#   settle(lambda)        its parameters set to their conditional mode, for
#                         the mode that centres the moves.
# A prior over time that moves the strengths against the games themselves
# sets `given_latent`: its draw() then also gets the likelihood's draw
# (theta, home), see R/prior_dynamic.R.
# `plus` lets a caller add the prior to a likelihood term in the order of
# its own arithmetic. The moves that score proposals ahead (imh_move())
# assume a prior without parameters of its own.

# The independent Gamma(shape, rate) prior of every strength. With
# `rescale`, draw() ends by redrawing each set's total from its conditional
# given the shares, Gamma(S shape, rate): the likelihood sees ratios only.
prior_gamma <- function(shape, rate, K, S, rescale = TRUE) {
  rescale <- isTRUE(rescale)
  n <- K * S
  dims <- c(K, S)
  # Log-strengths come set after set: set k is x[(k - 1) * S + 1:S].
  rescale_log <- function(x, lp = NULL, grad = NULL) {
    e <- exp(x)
    total <- if (K == 1L) sum(e) else .colSums(e, S, K)
    delta <- log(stats::rgamma(K, S * shape, rate)) - log(total)
    step <- if (K == 1L) delta else rep(delta, each = S)
    if (!is.null(lp))
      lp <- if (K == 1L) lp + shape * S * delta - rate * total * expm1(delta)
            else lp + sum(shape * S * delta - rate * total * expm1(delta))
    if (!is.null(grad)) grad <- grad - rate * e * expm1(step)
    list(x = x + step, lp = lp, grad = grad)
  }
  list(
    K = K, S = S,
    init = function() floor_positive(matrix(stats::rgamma(n, shape, rate), K, S)),
    draw = function(wins, exposure) {
      lambda <- stats::rgamma(n, shape + wins, rate + exposure)
      if (rescale)
        lambda <- lambda * (stats::rgamma(K, S * shape, rate) /
                              (if (K == 1L) sum(lambda) else .rowSums(lambda, K, S)))
      dim(lambda) <- dims
      floor_positive(lambda)
    },
    variables = function() character(0),
    record = function() NULL,
    log_density = function(x, plus = 0)
      plus + shape * sum(x) - rate * sum(exp(x)),
    gradient = function(x, plus = 0) plus + shape - rate * exp(x),
    hessian_diag = function(x) rate * exp(x),
    log_density_batch = function(X, plus = 0) {
      B <- ncol(X)
      plus + shape * .colSums(X, n, B) - rate * .colSums(exp(X), n, B)
    },
    rescale_log = rescale_log,
    mode = function(wins, exposure) {
      lambda <- pmax(shape - 1 + wins, 1e-3) / (rate + exposure)
      dim(lambda) <- dims
      lambda
    },
    log_density_lambda = function(lambda)
      sum((shape - 1) * log(lambda) - rate * lambda)
  )
}

# The rescaling move on the log scale of K sets of S strengths whose prior
# is Gamma(shape, r) with a rate r per strength (set after set): each set's
# common factor from its conditional, Gamma(S shape, sum of r times
# strength), the log density `lp` and gradient `grad` moved along (either
# NULL). The likelihood sees ratios within a set only.
rescale_sets_log <- function(x, lp, grad, r, shape, K, S) {
  e <- exp(x)
  total <- if (K == 1L) sum(r * e) else .colSums(r * e, S, K)
  delta <- log(stats::rgamma(K, S * shape, 1)) - log(total)
  step <- if (K == 1L) delta else rep(delta, each = S)
  if (!is.null(lp)) lp <- lp + sum(shape * S * delta - total * expm1(delta))
  if (!is.null(grad)) grad <- grad - r * e * expm1(step)
  list(x = x + step, lp = lp, grad = grad)
}

# A prior of K sets of S strengths seen as one vector of K * S strengths,
# set after set, the order of the log scale: bt_gibbs() with groups keeps
# its strengths so, as if each group's items were items of their own.
flat_prior <- function(p) {
  K <- p$K
  S <- p$S
  if (K == 1L) return(p)
  to_m <- function(v) matrix(v, K, S, byrow = TRUE)
  to_v <- function(m) as.vector(t(m))
  out <- p
  out$init <- function() to_v(p$init())
  out$draw <- function(wins, exposure) to_v(p$draw(to_m(wins), to_m(exposure)))
  if (!is.null(p$update)) out$update <- function(lambda) to_v(p$update(to_m(lambda)))
  if (!is.null(p$settle)) out$settle <- function(lambda) p$settle(to_m(lambda))
  if (!is.null(p$shift)) out$shift <- function(lambda, loglik)
    to_v(p$shift(to_m(lambda), function(m) loglik(to_v(m))))
  out$mode <- function(wins, exposure) to_v(p$mode(to_m(wins), to_m(exposure)))
  out$log_density_lambda <- function(lambda) p$log_density_lambda(to_m(lambda))
  out
}

# The prior of a sampler's K sets of S strengths: the front end's
# `settings$prior(K, S)` when it sets one, else independent gammas.
strength_prior <- function(settings, K, S) {
  if (is.function(settings$prior)) return(settings$prior(K, S))
  prior_gamma(settings$shape, settings$rate, K, S, settings$rescale)
}

# The members of R/priors.R's interface for K x S strengths with gamma
# priors of one shape and a rate per strength, both moving during a sweep:
# `shape()` the current shape, `rate_matrix()` the K x S rates and
# `rate_log()` the same set after set (the log scale's order). The pooled
# priors add their own draws and moves to these.
gamma_rate_members <- function(K, S, shape, rate_matrix, rate_log, rescale) {
  n <- K * S
  list(
    log_density = function(x, plus = 0)
      plus + shape() * sum(x) - sum(rate_log() * exp(x)),
    gradient = function(x, plus = 0) plus + shape() - rate_log() * exp(x),
    hessian_diag = function(x) rate_log() * exp(x),
    log_density_batch = function(X, plus = 0) {
      B <- ncol(X)
      plus + shape() * .colSums(X, n, B) - .colSums(rate_log() * exp(X), n, B)
    },
    rescale_log = if (rescale) function(x, lp = NULL, grad = NULL)
      rescale_sets_log(x, lp, grad, rate_log(), shape(), K, S),
    mode = function(wins, exposure) {
      lambda <- pmax(shape() - 1 + wins, 1e-3) / (rate_matrix() + exposure)
      dim(lambda) <- c(K, S)
      lambda
    },
    log_density_lambda = function(lambda)
      sum((shape() - 1) * log(lambda) - rate_matrix() * lambda)
  )
}
