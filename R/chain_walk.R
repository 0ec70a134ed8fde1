# The random walk over periods: each item's log-strength starts from the
# static prior Gamma(shape, 1) in its first period and then steps by
# N(0, s2 k) over a gap of k steps, without drift. Unlike the stationary
# chains it does not hold the spread of strengths fixed in every period:
# the spread is the data's, and a forecast's spread grows with its
# horizon. There is no phi; the moves see the gap of each transition
# where they see the other chains' per-step phi (`pg`), and the step sd
# sigma is always learnt (R/prior_dynamic.R). Like the log-normal chain
# it has no gamma conditional, so the trajectory and Hamiltonian moves
# move its strengths. The level of all strengths is pinned by the
# starts' prior only, as each period's is for the other chains by their
# marginal; the likelihood sees ratios within a period.
# set_variance() sets s2 for every function below at once.
walk_chain <- function(shape, s2) {
  a <- shape
  force(s2)
  list(
    counts = FALSE,
    walk = TRUE,
    set_variance = function(v) s2 <<- v,
    variance = function() s2,
    # The compiled leapfrog's code of this chain (src/core/dynamic.cpp).
    core_kind = 0L,
    log_step = function(y, x, gap) walk_transition_log_density(y, x, gap, s2),
    # The gamma chain's start, up to a constant.
    log_start = function(l) (a - 1) * log(l) - l,
    step_derivatives = function(X, Y, ex, ey, gap, hessian) {
      v <- walk_step_var(gap, s2)
      res <- Y - X
      out <- list(gx = res / v, gy = -res / v - 1)
      if (hessian) {
        out$dx <- 1 / v
        out$dy <- 1 / v
        out$o <- -1 / v
      }
      out
    },
    start_derivatives = function(X, e) list(g = (a - 1) - e, d = e),
    start = function(k) stats::rgamma(k, a, 1),
    step = function(x, gap) x * exp(sqrt(walk_step_var(gap, s2)) * stats::rnorm(length(x)))
  )
}

# The variance of a step over `gap` steps.
walk_step_var <- function(gap, s2) s2 * gap

# log p(y | x) of one step of the walk on the strengths' scale (the
# Jacobian -log y included).
walk_transition_log_density <- function(y, x, gap, s2) {
  ly <- log(y)
  v <- walk_step_var(gap, s2)
  out <- -(ly - log(x))^2 / (2 * v) - 0.5 * log(2 * pi * v) - ly
  out[is.nan(out)] <- -Inf
  out
}

# The log prior of u = log(sigma) for a learnt sd sigma (the log-normal
# chain's stationary one, the walk's step) under a half-normal prior of
# scale `scale`, the Jacobian of the log included, within 0.001 to 20: far
# beyond any spread of log-strengths, and where the non-centred moves'
# scaling cannot overflow a strength.
sigma_log_prior <- function(u, scale) {
  if (u < -7 || u > 3) return(-Inf)
  u - exp(2 * u) / (2 * scale^2)
}

# The scale of sigma's prior as the walk's joint move of log sigma and the
# innovations reads it (a function of its own for the calibration's
# planted fault).
walk_joint_prior <- function(scale) scale
