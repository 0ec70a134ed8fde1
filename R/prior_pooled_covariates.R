# Groups that borrow strength, their parents explained by item covariates:
#   lambda[g, i] | kappa, nu ~ Gamma(kappa, kappa nu_i),
#   nu_i | beta, a ~ Gamma(a, a exp(mu_i)),  mu = offset + X beta,
# beta ~ Normal(0, diag(sd^2)), kappa ~ Gamma(kappa_prior), a learnt under
# `shape_prior` unless given. nu_i has mean exp(-mu_i), so the parent
# strength 1 / nu_i, around which the groups' strengths of item i
# scatter, has log mean mu_i + log(a) - digamma(a) and log sd
# sqrt(trigamma(a)): the covariates' model (R/prior_covariates.R) one level
# up. The strengths' prior given kappa and nu is the pooled prior's
# (R/prior_pooled.R), so are the likelihood steps and the moves on them.
#
# The parents are the covariates' regression's values with the signs
# turned: nu_i ~ Gamma(a, a exp(-m_i)) with m = -offset + (-X) beta, so
# covariate_regression() on -X holds beta itself.
#
# Each sweep, after the strengths: kappa with nu summed out, then a (nu
# summed out: the ridge target of the plain pooled prior, whose line is
# this model's parametrisation), then nu from its gamma conditional, each
# group's scale given nu, beta given nu (an independence step), and the
# intercept jointly with the scale of every strength and parent: moving
# lambda by e^t, nu by e^-t and the intercept by t changes neither the
# likelihood nor the prior of lambda and nu given beta, so the intercept's
# conditional along that line is its prior. Last, shift() moves the slopes
# with the log-parents and log-strengths (each strength's ratio to its
# parent kept), scored by the likelihood.

# log p(a | lambda, kappa, beta) + log a at u = log a, nu summed out: each
# item adds a log r_i - lgamma(a) + lgamma(a + K kappa) -
# (a + K kappa) log(r_i + kappa T_i) with r_i = a exp(mu_i), which is
# pooled_ridge_target() at t = log a, the totals T_i exp(-mu_i).
pooled_covariate_shape_target <- function(u, T, K, kappa, mu, scale, low)
  pooled_ridge_target(u, 0, T * exp(-mu), K, kappa, scale, low)

# The parents of pooled_prior() (see gamma_parents()) carrying covariates:
# `X` the items' design (intercept in column 1), `sd` its coefficients'
# prior sds, `offset` NULL or the items' known terms, `adapt` the warmup's
# length, over which the shift's step is tuned.
covariate_parents <- function(X, sd, offset, adapt, rescale, shape_prior, low, K) {
  reg <- covariate_regression(-X, sd, if (!is.null(offset)) -offset, adapt)
  m <- function() reg$mu()
  calls <- 0L
  # Slopes by d: every parent by exp(-x_i'd), every strength by its inverse.
  along <- function(state, e)
    list(lambda = floor_positive(state$lambda / rep(e, each = K)),
         nu = floor_positive(state$nu * e))
  list(
    rate = function(a) a * exp(-m()),
    reset = function() reg$set(numeric(ncol(X))),
    shape = function(a, T, K, kappa, lambda) {
      a <- exp(slice_step(log(a), function(u)
        pooled_covariate_shape_target(u, T, K, kappa, -m(), shape_prior, low)))
      list(a = a, lambda = lambda, T = T)
    },
    scale = function(lambda, nu, a) {
      reg$draw(matrix(nu, 1L), a)
      if (rescale) {
        t <- reg$redraw_intercept()
        lambda <- lambda * exp(t)
        nu <- floor_positive(nu * exp(-t))
      }
      list(lambda = lambda, nu = nu)
    },
    shift = function(lambda, nu, loglik) {
      calls <<- calls + 1L
      reg$shift(list(lambda = lambda, nu = nu), function(state) loglik(state$lambda),
                along, calls)
    },
    settle = function(nu, a) reg$set(reg$mode(matrix(nu, 1L), a)),
    variables = function() paste0("beta[", colnames(X), "]"),
    record = function() reg$beta()
  )
}

# A prior for R/priors.R's interface (see prior_pooled() and
# prior_covariates() for the arguments). Returns function(K, S).
prior_pooled_covariates <- function(X, a, sd, kappa_prior, rescale = TRUE, adapt = 0L,
                                    offset = NULL, shape_prior = NULL) {
  force(X)
  force(a)
  force(sd)
  force(kappa_prior)
  force(adapt)
  force(offset)
  force(shape_prior)
  rescale <- isTRUE(rescale)
  function(K, S) {
    stopifnot(nrow(X) == S, colnames(X)[1] == "(Intercept)",
              is.null(offset) || length(offset) == S)
    parents <- covariate_parents(X, sd, offset, adapt, rescale, shape_prior,
                                 shape_floor(S), K)
    pooled_prior(a, kappa_prior, K, S, rescale, shape_prior, parents)
  }
}
