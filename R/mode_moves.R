# Independence steps at a mode, for the log-concave conditionals of a
# model's coefficients: item covariates' beta given the strengths
# (R/prior_covariates.R) and the contest coefficients given the latent
# rates (R/likelihood_contest.R). The mode is found from a start that does
# not depend on the current value, so the step is exact whether or not
# Newton converged.

# Damped Newton ascent of the concave log density `f` from `b`;
# `derivs(b)` gives list(g, H): its gradient and minus its Hessian. Stops
# after `max_iter` steps, or where no step can be seen to gain. Returns
# list(b, R): the mode and the Cholesky factor of minus the Hessian there
# (its diagonal's square roots where it has none).
newton_mode <- function(f, derivs, b, max_iter = 50L) {
  fb <- f(b)
  for (it in seq_len(max_iter)) {
    d <- derivs(b)
    step <- tryCatch(solve(d$H, d$g), error = function(err) d$g / diag(d$H))
    t <- 1
    repeat {
      new <- b + t * step
      f_new <- f(new)
      if (is.finite(f_new) && f_new >= fb - 1e-12) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) break
    b <- new
    done <- max(abs(t * step)) < 1e-9 || f_new - fb < 1e-12
    fb <- f_new
    if (done) break
  }
  H <- derivs(b)$H
  list(b = b, R = tryCatch(chol(H), error = function(err) diag(sqrt(diag(H)), length(b))))
}

# One independence Metropolis-Hastings step from `current` under the log
# density `f`, proposing from a multivariate t with `df` degrees of
# freedom at `mode` (newton_mode()'s), scaled by minus the Hessian there.
# Returns list(value, accepted).
t_independence_step <- function(current, f, mode, df = 8) {
  p <- length(mode$b)
  log_q <- function(x) {
    z <- mode$R %*% (x - mode$b)
    -0.5 * (df + p) * log1p(sum(z * z) / df)
  }
  prop <- mode$b + backsolve(mode$R, stats::rnorm(p)) * sqrt(df / stats::rchisq(1L, df))
  ratio <- f(prop) - f(current) - log_q(prop) + log_q(current)
  ok <- is.finite(ratio) && log(stats::runif(1L)) < ratio
  list(value = if (ok) prop else current, accepted = ok)
}
