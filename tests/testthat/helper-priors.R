# A prior's gradient and Hessian diagonal against central differences of
# its log density, its `plus` argument, and its batch form against the
# single one, at the log-strengths `x`.
expect_prior_derivatives <- function(prior, x, label) {
  n <- length(x)
  h <- 1e-5
  unit <- function(k) replace(numeric(n), k, h)
  num_grad <- vapply(seq_len(n), function(k)
    (prior$log_density(x + unit(k)) - prior$log_density(x - unit(k))) / (2 * h),
    numeric(1))
  expect_equal(prior$gradient(x), num_grad, tolerance = 1e-7, label = label)
  expect_equal(prior$gradient(x, plus = 1:n) - prior$gradient(x), 1:n)
  num_hess <- vapply(seq_len(n), function(k)
    (prior$gradient(x + unit(k))[k] - prior$gradient(x - unit(k))[k]) / (2 * h),
    numeric(1))
  expect_equal(prior$hessian_diag(x), -num_hess, tolerance = 1e-6, label = label)
  X <- cbind(x, x + 0.5, stats::rnorm(n))
  expect_equal(prior$log_density_batch(X, plus = 1:3),
               1:3 + apply(X, 2, prior$log_density), ignore_attr = TRUE)
}
