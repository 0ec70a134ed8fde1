# The log-normal chain over periods: each item's log-strength is a
# Gaussian autoregression, stationary with the log-moments of the static
# prior Gamma(shape, 1) (mean digamma(shape), variance trigamma(shape)),
# consecutive log-strengths of correlation rho = phi / (1 + phi), so that
# phi means what it means in the gamma chain and gaps of k steps use
# rho^k (phi_k as there). Unlike the gamma chain, whose step on the log
# scale has variance about 2 / (phi lambda), its steps are as large at
# every level of strength: weak items are not more volatile, and are not
# drawn harder towards the mean when forecast. Its strengths have no
# gamma conditional, so each sweep moves them by the trajectory and
# Hamiltonian moves alone (R/prior_dynamic.R).
# The stationary variance s2 (trigamma(shape), or learnt with
# `sigma_prior`): set_variance() changes it for every function below at
# once.
lognormal_chain <- function(shape, s2) {
  m <- digamma(shape)
  force(s2)
  list(
    counts = FALSE,
    mean = m,
    set_variance = function(v) s2 <<- v,
    variance = function() s2,
    # The compiled leapfrog's code of this chain (src/core/dynamic.cpp).
    core_kind = 1L,
    log_step = function(y, x, pg) lognormal_transition_log_density(y, x, pg, m, s2),
    # Up to a constant in the strengths and s2.
    log_start = function(l) {
      X <- log(l)
      -X - (X - m)^2 / (2 * s2) - 0.5 * log(s2)
    },
    step_derivatives = function(X, Y, ex, ey, pg, hessian) {
      r <- pg / (1 + pg)
      v <- lognormal_step_var(pg, s2)
      res <- Y - m - r * (X - m)
      out <- list(gx = r * res / v, gy = -res / v - 1)
      if (hessian) {
        out$dx <- r * r / v
        out$dy <- 1 / v
        out$o <- -r / v
      }
      out
    },
    start_derivatives = function(X, e) list(g = -1 - (X - m) / s2, d = rep(1 / s2, length(X))),
    # The chain's non-centred form: the standard normal innovation of each
    # start and step (strength s opening its chain, or reached by the
    # transition from s - 1), and back, step after step (`by_step`: the
    # transitions of each step along the chains).
    innovations = function(X, from, first, pg) {
      eps <- numeric(length(X))
      eps[first] <- (X[first] - m) / sqrt(s2)
      r <- pg / (1 + pg)
      eps[from + 1L] <- (X[from + 1L] - m - r * (X[from] - m)) /
        sqrt(lognormal_step_var(pg, s2))
      eps
    },
    trajectories = function(eps, from, first, by_step, pg) {
      X <- numeric(length(eps))
      X[first] <- m + sqrt(s2) * eps[first]
      r <- pg / (1 + pg)
      sd <- sqrt(lognormal_step_var(pg, s2))
      for (j in by_step) X[from[j] + 1L] <- m + r[j] * (X[from[j]] - m) + sd[j] * eps[from[j] + 1L]
      X
    },
    start = function(k) exp(stats::rnorm(k, m, sqrt(s2))),
    step = function(x, pg) {
      r <- pg / (1 + pg)
      exp(m + r * (log(x) - m) + sqrt(lognormal_step_var(pg, s2)) * stats::rnorm(length(x)))
    }
  )
}

# s2 (1 - rho^2) with rho = phi / (1 + phi), without the cancellation of
# 1 - rho^2 at high persistence.
lognormal_step_var <- function(phi, s2) s2 * (1 + 2 * phi) / (1 + phi)^2

# log p(y | x) of one step of the log-normal chain, on the strengths'
# scale (the Jacobian -log y included), phi per step; m and s2 the
# stationary mean and variance of the log-strengths.
lognormal_transition_log_density <- function(y, x, phi, m, s2) {
  ly <- log(y)
  v <- lognormal_step_var(phi, s2)
  out <- -(ly - m - phi / (1 + phi) * (log(x) - m))^2 / (2 * v) - 0.5 * log(2 * pi * v) - ly
  # A slice step stepping far out can overflow a strength: no density there.
  out[is.nan(out)] <- -Inf
  out
}

# The Beta shapes of rho's prior as the joint move of log phi and the
# innovations reads them (a function of its own for the calibration's
# planted fault).
joint_prior <- function(phi_prior) phi_prior
