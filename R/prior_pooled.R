# Groups that borrow strength: the K groups' strengths of item i share a
# parent nu_i,
#   lambda[g, i] | kappa, nu ~ Gamma(kappa, kappa nu_i),  nu_i ~ Gamma(a, 1),
# kappa ~ Gamma(kappa_prior). Given kappa and nu every strength's
# conditional stays gamma, so the likelihood steps are unchanged (see
# R/priors.R); nu_i | lambda, kappa is Gamma(a + K kappa, 1 + kappa T_i)
# with T_i the item's total over the groups; kappa is drawn with nu summed
# out (pooled_kappa_target()), then nu given it: a blocked draw of both.
#
# kappa is the shape of every strength around its item's parent 1 / nu_i:
# large, the groups' strengths of an item agree (one group in the limit,
# whose ratios have the prior of ratios of independent Gamma(a) strengths);
# small, each group goes its own way.
#
# Scale: the likelihood sees ratios within a group only. Scaling group g
# by c is drawn from its conditional, Gamma(S kappa, kappa sum_i nu_i
# lambda[g, i]) (the Jacobian c^S and Haar measure dc / c included);
# scaling every strength by c and nu by 1 / c together, from
# 1 / c ~ Gamma(S a, sum(nu)). Both leave the posterior as it is.
#
# With `shape_prior`, `a` is learnt as kappa is, with nu summed out
# (pooled_shape_target()), between kappa's draw and nu's.

# log p(kappa | lambda) + log kappa, at u = log kappa, with nu summed out:
# L and T the items' sums over the K groups of log lambda and of lambda,
# `a` the parents' shape and `prior` kappa's gamma prior.
pooled_kappa_target <- function(u, L, T, K, a, prior) {
  kappa <- exp(u)
  if (!is.finite(kappa) || kappa <= 0) return(-Inf)
  S <- length(L)
  prior[1] * u - prior[2] * kappa +
    S * (K * kappa * u - K * lgamma(kappa) + lgamma(a + K * kappa)) +
    (kappa - 1) * sum(L) - (a + K * kappa) * sum(log1p(kappa * T))
}

# log p(a | lambda, kappa) + log a at u = log a, nu summed out: T the
# items' totals over the K groups, `scale` a's prior (shape_log_prior()).
pooled_shape_target <- function(u, T, K, kappa, scale, low) {
  a <- exp(u)
  length(T) * (lgamma(a + K * kappa) - lgamma(a)) - a * sum(log1p(kappa * T)) +
    shape_log_prior(u, scale, low)
}

# The same at u + t, every strength divided by e^t: the move along which a
# and the strengths' common level hold each other (the parents' level is
# about a, the strengths' about 1 / a), which the likelihood does not see.
# Volume-preserving on (u, log lambda), so this is the log density along
# the line, Jacobian of the logs included, up to a constant.
pooled_ridge_target <- function(t, u, T, K, kappa, scale, low) {
  a <- exp(u + t)
  length(T) * (lgamma(a + K * kappa) - lgamma(a) - K * kappa * t) -
    (a + K * kappa) * sum(log1p(kappa * T * exp(-t))) + shape_log_prior(u + t, scale, low)
}

# A prior for R/priors.R's interface. `a`: the parents' shape (bt_gibbs()'s
# and pl_gibbs()'s `shape`, the start when learnt); `kappa_prior`: shape
# and rate of kappa's gamma prior; `shape_prior`: NULL (a fixed) or the
# scale of a's prior. Returns function(K, S).
prior_pooled <- function(a, kappa_prior, rescale = TRUE, shape_prior = NULL) {
  force(a)
  force(kappa_prior)
  force(shape_prior)
  rescale <- isTRUE(rescale)
  function(K, S) pooled_prior(a, kappa_prior, K, S, rescale, shape_prior)
}

pooled_prior <- function(a, kappa_prior, K, S, rescale, shape_prior = NULL) {
  learn <- !is.null(shape_prior)
  low <- shape_floor(S)
  n <- K * S
  kappa <- kappa_prior[1] / kappa_prior[2]
  nu <- rep(1, S)
  # Rates of the K x S strengths given kappa and nu; on the log scale the
  # strengths come set after set.
  rate_matrix <- function() kappa * rep(nu, each = K)
  rate_log <- function() kappa * rep(nu, K)

  # kappa given the strengths (nu summed out), then a (if learnt), then nu,
  # then the scales.
  update <- function(lambda) {
    lambda <- matrix(lambda, K, S)
    L <- .colSums(log(lambda), K, S)
    T <- .colSums(lambda, K, S)
    u <- slice_step(log(kappa), function(u)
      pooled_kappa_target(u, L, T, K, a, kappa_prior))
    kappa <<- exp(u)
    if (learn) {
      a <<- exp(slice_step(log(a), function(u)
        pooled_shape_target(u, T, K, kappa, shape_prior, low)))
      u <- log(a)
      t <- slice_step(0, function(t)
        pooled_ridge_target(t, u, T, K, kappa, shape_prior, low))
      a <<- exp(u + t)
      lambda <- floor_positive(lambda * exp(-t))
      T <- T * exp(-t)
    }
    nu <<- floor_positive(stats::rgamma(S, a + K * kappa, 1 + kappa * T))
    if (rescale) {
      total <- as.vector(lambda %*% (kappa * nu))
      lambda <- lambda * (stats::rgamma(K, S * kappa, 1) / total)
      g <- stats::rgamma(1L, S * a, sum(nu))
      nu <<- floor_positive(nu * g)
      lambda <- lambda / g
    }
    floor_positive(lambda)
  }

  rescale_log <- if (rescale) function(x, lp = NULL, grad = NULL) {
    r <- rate_log()
    e <- exp(x)
    total <- if (K == 1L) sum(r * e) else .colSums(r * e, S, K)
    delta <- log(stats::rgamma(K, S * kappa, 1)) - log(total)
    step <- if (K == 1L) delta else rep(delta, each = S)
    if (!is.null(lp)) lp <- lp + sum(kappa * S * delta - total * expm1(delta))
    if (!is.null(grad)) grad <- grad - r * e * expm1(step)
    list(x = x + step, lp = lp, grad = grad)
  }

  list(
    K = K, S = S,
    # kappa starts at its prior mean: a draw from its prior may be small
    # enough for the strengths to underflow.
    init = function() {
      kappa <<- kappa_prior[1] / kappa_prior[2]
      nu <<- floor_positive(stats::rgamma(S, a, 1))
      floor_positive(matrix(stats::rgamma(n, kappa, rate_matrix()), K, S))
    },
    draw = function(wins, exposure) {
      lambda <- stats::rgamma(n, kappa + wins, rate_matrix() + exposure)
      update(floor_positive(lambda))
    },
    update = update,
    # nu at its conditional mean given the strengths, for the moves' metric.
    settle = function(lambda) {
      T <- .colSums(matrix(lambda, K, S), K, S)
      nu <<- (a + K * kappa) / (1 + kappa * T)
    },
    variables = function() c("kappa", if (learn) "shape"),
    record = function() if (learn) c(kappa, a) else kappa,
    log_density = function(x, plus = 0)
      plus + kappa * sum(x) - sum(rate_log() * exp(x)),
    gradient = function(x, plus = 0) plus + kappa - rate_log() * exp(x),
    hessian_diag = function(x) rate_log() * exp(x),
    log_density_batch = function(X, plus = 0) {
      B <- ncol(X)
      plus + kappa * .colSums(X, n, B) - .colSums(rate_log() * exp(X), n, B)
    },
    rescale_log = rescale_log,
    mode = function(wins, exposure) {
      lambda <- pmax(kappa - 1 + wins, 1e-3) / (rate_matrix() + exposure)
      dim(lambda) <- c(K, S)
      lambda
    },
    log_density_lambda = function(lambda)
      sum((kappa - 1) * log(lambda) - rate_matrix() * lambda)
  )
}

# bt_gibbs() and pl_gibbs() with `pool = TRUE`: the run's prior.
pooled_settings <- function(settings) {
  if (!isTRUE(settings$pool)) return(settings)
  settings$prior <- prior_pooled(settings$shape, settings$kappa_prior,
                                 settings$rescale, settings$shape_prior)
  settings
}
