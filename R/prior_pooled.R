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
# `a` the parents' shape, `rate` their rates (nu_i ~ Gamma(a, rate_i)) and
# `prior` kappa's gamma prior. Each item adds
#   K kappa log kappa - K lgamma(kappa) + lgamma(a + K kappa) +
#   (kappa - 1) L_i - (a + K kappa) log(rate_i + kappa T_i),
# written with log(rate_i) apart, its part a log(rate_i) dropped.
pooled_kappa_target <- function(u, L, T, K, a, prior, rate = 1) {
  kappa <- exp(u)
  if (!is.finite(kappa) || kappa <= 0) return(-Inf)
  S <- length(L)
  prior[1] * u - prior[2] * kappa +
    S * (K * kappa * u - K * lgamma(kappa) + lgamma(a + K * kappa)) +
    (kappa - 1) * sum(L) - (a + K * kappa) * sum(log1p(kappa * T / rate)) -
    K * kappa * sum(log(rate))
}

# log p(a | lambda, kappa) + log a at u = log a, nu summed out, up to a
# constant: T the items' totals over the K groups, `scale` a's prior
# (shape_log_prior()). The ridge target below at t = 0.
pooled_shape_target <- function(u, T, K, kappa, scale, low)
  pooled_ridge_target(0, u, T, K, kappa, scale, low)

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

# The parents nu_i ~ Gamma(a, 1) of the pooled prior: what pooled_prior()
# asks of its parents. rate(a): their rates; reset(): at a chain's start;
# shape(a, T, K, kappa, lambda): a learnt, nu summed out, given the items'
# totals T (list(a, lambda, T), the strengths moved along where the move
# moves them); scale(lambda, nu, a): the parents' own moves once nu is
# drawn (list(lambda, nu)); shift(lambda, nu, loglik): NULL or a move
# scored by the likelihood; settle(nu, a), variables(), record(). Here a's
# slice step, then the ridge, and with `rescale` the common scale of
# strengths and parents.
gamma_parents <- function(S, rescale, shape_prior, low) list(
  rate = function(a) 1,
  reset = function() NULL,
  shape = function(a, T, K, kappa, lambda) {
    a <- exp(slice_step(log(a), function(u)
      pooled_shape_target(u, T, K, kappa, shape_prior, low)))
    u <- log(a)
    t <- slice_step(0, function(t)
      pooled_ridge_target(t, u, T, K, kappa, shape_prior, low))
    list(a = exp(u + t), lambda = floor_positive(lambda * exp(-t)), T = T * exp(-t))
  },
  scale = function(lambda, nu, a) {
    if (!rescale) return(list(lambda = lambda, nu = nu))
    g <- stats::rgamma(1L, S * a, sum(nu))
    list(lambda = lambda / g, nu = floor_positive(nu * g))
  },
  shift = NULL,
  settle = function(nu, a) NULL,
  variables = function() character(0),
  record = function() NULL
)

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

# `parents`: NULL (gamma_parents()) or the parents' model of another prior
# (R/prior_pooled_covariates.R).
pooled_prior <- function(a, kappa_prior, K, S, rescale, shape_prior = NULL,
                         parents = NULL) {
  learn <- !is.null(shape_prior)
  low <- shape_floor(S)
  # Gamma parents have a compiled form of draw() (R/sweeps.R).
  compiled <- is.null(parents)
  if (is.null(parents)) parents <- gamma_parents(S, rescale, shape_prior, low)
  n <- K * S
  kappa <- kappa_prior[1] / kappa_prior[2]
  nu <- rep(1, S)
  # Rates of the K x S strengths given kappa and nu; on the log scale the
  # strengths come set after set.
  rate_matrix <- function() kappa * rep(nu, each = K)
  rate_log <- function() kappa * rep(nu, K)

  # kappa given the strengths (nu summed out), then a (if learnt), then nu,
  # then each group's scale, then the parents' own moves.
  update <- function(lambda) {
    lambda <- matrix(lambda, K, S)
    L <- .colSums(log(lambda), K, S)
    T <- .colSums(lambda, K, S)
    r <- parents$rate(a)
    u <- slice_step(log(kappa), function(u)
      pooled_kappa_target(u, L, T, K, a, kappa_prior, r))
    kappa <<- exp(u)
    if (learn) {
      moved <- parents$shape(a, T, K, kappa, lambda)
      a <<- moved$a
      lambda <- moved$lambda
      T <- moved$T
    }
    nu <<- floor_positive(stats::rgamma(S, a + K * kappa, parents$rate(a) + kappa * T))
    if (rescale) {
      total <- as.vector(lambda %*% (kappa * nu))
      lambda <- lambda * (stats::rgamma(K, S * kappa, 1) / total)
    }
    moved <- parents$scale(lambda, nu, a)
    nu <<- moved$nu
    floor_positive(moved$lambda)
  }

  shift <- if (!is.null(parents$shift)) function(lambda, loglik) {
    moved <- parents$shift(matrix(lambda, K, S), nu, loglik)
    nu <<- moved$nu
    moved$lambda
  }

  c(list(
    K = K, S = S,
    # kappa starts at its prior mean: a draw from its prior may be small
    # enough for the strengths to underflow.
    init = function() {
      kappa <<- kappa_prior[1] / kappa_prior[2]
      parents$reset()
      nu <<- floor_positive(stats::rgamma(S, a, parents$rate(a)))
      floor_positive(matrix(stats::rgamma(n, kappa, rate_matrix()), K, S))
    },
    draw = function(wins, exposure) {
      lambda <- stats::rgamma(n, kappa + wins, rate_matrix() + exposure)
      update(floor_positive(lambda))
    },
    update = update,
    shift = shift,
    # nu at its conditional mean given the strengths, for the moves' metric.
    settle = function(lambda) {
      T <- .colSums(matrix(lambda, K, S), K, S)
      nu <<- (a + K * kappa) / (parents$rate(a) + kappa * T)
      parents$settle(nu, a)
    },
    variables = function() c(parents$variables(), "kappa", if (learn) "shape"),
    record = function() c(parents$record(), kappa, if (learn) a),
    # For the compiled sweeps: the state and settings draw() reads, as
    # check_pooled() of src/core/pooled.h takes them, and the state set
    # from what they leave.
    compiled = if (compiled) list(
      get = function() list(as.numeric(kappa), as.numeric(nu), as.numeric(a),
                            as.numeric(kappa_prior),
                            if (!is.null(shape_prior)) as.numeric(shape_prior),
                            as.numeric(low)),
      set = function(state) {
        kappa <<- state$kappa
        nu <<- state$nu
        a <<- state$a
      })
  ), gamma_rate_members(K, S, function() kappa, rate_matrix, rate_log, rescale))
}

# bt_gibbs() and pl_gibbs() with `pool = TRUE`: the run's prior, with
# covariates (`info`, from covariate_model()) the parents'; with two levels
# of groups the nested prior.
pooled_settings <- function(settings, info = NULL) {
  if (!isTRUE(settings$pool)) return(settings)
  settings$prior <- if (!is.null(settings$nested))
    prior_pooled_nested(settings$shape, settings$kappa_prior, settings$nested$outer,
                        settings$rescale, settings$shape_prior)
  else if (is.null(info))
    prior_pooled(settings$shape, settings$kappa_prior, settings$rescale,
                 settings$shape_prior)
  else prior_pooled_covariates(info$X, settings$shape, info$sd, settings$kappa_prior,
                               settings$rescale, settings$warmup, info$offset,
                               settings$shape_prior)
  settings
}
