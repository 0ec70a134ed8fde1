# Small fits shared by the tests of the fit methods. They are too short to
# converge, which is beside the point here: their convergence warning is
# muffled.
quietly <- function(expr) {
  suppressWarnings(expr, classes = "tolvane_warning_convergence")
}

# A fit that runs long on a slow machine would print its progress lines
# amid the tests' output: the tests of those lines turn them back on.
options(tolvane.progress = FALSE)

# Fits of data whose items are deliberately not all connected: their
# warning that says so is muffled.
unlinked <- function(expr) {
  suppressWarnings(expr, classes = "tolvane_warning_components")
}

fit_bt <- local({
  set.seed(1)
  quietly(bt_gibbs(tennis, iter = 100, warmup = 50, chains = 2))
})

fit_mix <- local({
  set.seed(2)
  quietly(pl_gibbs(german_goals[seq(1, 2262, by = 10), ], clusters = 2,
                   iter = 60, warmup = 30, chains = 2))
})

# A fit built by hand from an iterations x chains x variables array, so that
# methods can be checked on draws of known form.
fit_from_array <- function(arr, names, levels = NULL, type = "single",
                           model = "bradley-terry") {
  new_fit(posterior::as_draws_array(arr), model = model, type = type,
          items = names, levels = levels, names = names,
          settings = list(iter = dim(arr)[1], warmup = 0L,
                          chains = dim(arr)[2], shape = 1, rate = 1),
          call = NULL, n_data = 10L)
}

# Draws whose strengths have iid shares but a total that drifts slowly and
# differently in each chain, followed by further variables `extra`: the raw
# strengths have not converged, their shares have. The shares are
# Dirichlet(`concentration` * `shares`).
drifting_draws <- function(shares, iter = 1000, chains = 4, extra = list(),
                           concentration = 50) {
  J <- length(shares)
  arr <- array(0, c(iter, chains, J + length(extra)), dimnames = list(
    NULL, NULL, c(paste0("lambda[", names(shares), "]"), names(extra))))
  for (c in seq_len(chains)) {
    scale <- exp(c + cumsum(stats::rnorm(iter, 0, 0.05)))
    g <- matrix(stats::rgamma(iter * J, concentration * shares), iter, byrow = TRUE)
    arr[, c, seq_len(J)] <- scale * g / rowSums(g)
    for (e in seq_along(extra)) arr[, c, J + e] <- extra[[e]](iter)
  }
  arr
}
