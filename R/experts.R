# Mixtures whose weights depend on the judges (mixture of experts; Gormley
# and Murphy, 2008): ranking n belongs to cluster k with probability
# softmax_k(x_n' gamma_k), x_n its row of the judges' design (intercept
# first). Every row gamma_k has independent Normal(0, sd^2) entries: the
# parametrisation is symmetric, so that permuting clusters (relabelling)
# permutes rows and nothing else. The likelihood sees gamma only up to a
# vector added to every row; that common part's posterior is its prior,
# and the identified rows, centred across clusters term by term, are what
# the fit records.

# The judges' design of a fit from `judge_data` and `cluster_covariates`
# (NULL when neither is given), checked by name for N rankings: list(X, N x
# P; key, equal for rankings with equal rows of X; formula and what
# new_design() needs to build the design of other judges; sd, the prior
# sd of each column).
expert_model <- function(judge_data, cluster_covariates, gamma_prior_sd, N,
                         call) {
  f <- cluster_covariates
  if (is.null(f)) {
    if (!is.null(judge_data))
      abort_arg("cluster_covariates",
                "be a one-sided formula over the columns of `judge_data`", "NULL",
                call, detail = "`judge_data` is given without it")
    return(NULL)
  }
  if (!inherits(f, "formula") || length(f) != 2L)
    abort_arg("cluster_covariates", "be a one-sided formula such as `~ age + sex`",
              if (inherits(f, "formula")) NULL else describe(f), call,
              detail = if (inherits(f, "formula"))
                sprintf("it has a left-hand side `%s`", deparse1(f[[2L]])))
  if (!is.data.frame(judge_data))
    abort_arg("judge_data", "be a data frame with one row per ranking",
              describe(judge_data), call, detail = "`cluster_covariates` is given")
  if (nrow(judge_data) != N)
    abort_arg("judge_data", sprintf("have one row per ranking (%.0f)", N),
              sprintf("%.0f rows", nrow(judge_data)), call,
              detail = "its rows are the rankings' judges, in the rankings' order")
  sd <- check_positive(gamma_prior_sd, "gamma_prior_sd", call)
  tt <- formula_terms(f, judge_data, "cluster_covariates", "judge_data",
                      "it sets each cluster's weight where the covariates are 0",
                      call)
  # The same offset in every cluster's x'gamma_k cancels out of the softmax.
  if (!is.null(attr(tt, "offset")))
    abort_arg("cluster_covariates", "have no `offset()` term", deparse1(f), call,
              detail = paste("an offset adds the same to every cluster's linear",
                             "predictor and cancels out of the cluster probabilities"))
  used <- all.vars(tt)
  for (v in used) {
    bad <- which(is.na(judge_data[[v]]))
    if (length(bad))
      abort_arg("judge_data", "have no missing values in the columns of `cluster_covariates`",
                call = call, detail = sprintf("row %d of `%s` is NA; drop that ranking or fill it in",
                                              bad[1], v))
  }
  design <- fit_design(tt, judge_data, f, "cluster_covariates", "judge_data",
                       "be a formula that `model.matrix()` reads on `judge_data`",
                       call, judge_label, "judge")
  X <- unname_rows(design$X)
  c(design[setdiff(names(design), c("X", "offset"))],
    list(X = X, key = row_key(X), formula = f, sd = rep(sd, ncol(X))))
}

judge_label <- function(r) sprintf("row %d", r)

unname_rows <- function(X) {
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- NULL
  X
}

# Dense ids of the rows of a matrix, equal for equal rows.
row_key <- function(X) {
  id <- rep(1L, nrow(X))
  for (p in seq_len(ncol(X))) id <- dense_key(id, match(X[, p], unique(X[, p])))
  id
}

# The design of new judges, for predict().
expert_rows <- function(info, judge_data, n, arg, call) {
  if (!is.data.frame(judge_data))
    abort_arg(arg, sprintf("be a data frame with one row per %s", n$what),
              describe(judge_data), call)
  if (!is.null(n$count) && nrow(judge_data) != n$count)
    abort_arg(arg, sprintf("have one row per %s (%.0f)", n$what, n$count),
              sprintf("%.0f rows", nrow(judge_data)), call)
  unname_rows(new_design(info, judge_data, arg, "cluster_covariates", call,
                        judge_label, "judge")$X)
}

# Row-wise log-softmax of a matrix.
log_softmax_rows <- function(eta) {
  top <- eta[, 1L]
  for (k in seq_len(ncol(eta))[-1L]) top <- pmax(top, eta[, k])
  e <- exp(eta - top)
  eta - (top + log(.rowSums(e, nrow(e), ncol(e))))
}

# Log cluster probabilities of N judges under D draws of gamma (D x K x P):
# N x D x K.
expert_log_probs <- function(X, gamma) {
  dims <- dim(gamma)
  D <- dims[1]
  K <- dims[2]
  eta <- array(0, c(nrow(X), D, K))
  for (k in seq_len(K))
    eta[, , k] <- X %*% t(matrix(gamma[, k, ], D))
  flat <- matrix(eta, nrow(X) * D, K)
  array(log_softmax_rows(flat), dim(eta))
}

# The clusters' shares of the fit's judges under each draw: the mean of
# their cluster probabilities weighted by how many judges gave each
# ranking, over the distinct rows X of the design (weights w).
expert_shares <- function(X, w, gamma) {
  if (!(sum(w) > 0)) w <- rep(1, length(w))
  p <- exp(log_softmax_rows(X %*% t(gamma)))
  as.vector(crossprod(w, p)) / sum(w)
}

# The move of gamma given the judges' clusters. `X`: the design of the
# sampler's rows, `w` their weights, `sd` the prior sd of each column;
# `Xu`, `wu`: the distinct rows of all the judges and their weights, for
# the shares. update(gamma, counts) takes the K x P gamma and the rows x K
# counts of each row's judges in each cluster.
expert_move <- function(X, w, sd, K, Xu, wu) {
  P <- ncol(X)
  prec <- 1 / sd^2
  update <- function(gamma, counts) {
    eta <- X %*% t(gamma)
    for (k in seq_len(K)) {
      # The other clusters' total, as an offset: row k's conditional is a
      # binomial regression of each row's judges in cluster k.
      other <- eta[, -k, drop = FALSE]
      top <- other[, 1L]
      for (j in seq_len(ncol(other))[-1L]) top <- pmax(top, other[, j])
      o <- top + log(.rowSums(exp(other - top), nrow(other), ncol(other)))
      new <- expert_row_step(gamma[k, ], counts[, k], o, X, w, prec)
      if (!identical(new, gamma[k, ])) {
        gamma[k, ] <- new
        eta[, k] <- X %*% new
      }
    }
    # The part common to every row leaves the likelihood as it is: its
    # conditional is its prior, Normal(0, sd^2 / K) term by term.
    centre <- colMeans(gamma)
    gamma - rep(centre, each = K) +
      rep(stats::rnorm(P, 0, sd / sqrt(K)), each = K)
  }
  list(
    update = update,
    log_probs = function(gamma) log_softmax_rows(X %*% t(gamma)),
    shares = function(gamma) expert_shares(Xu, wu, gamma)
  )
}

# One row of gamma given the others (through the offsets `o`, the log of
# the other clusters' total exp(x'gamma_j)) and the counts `n` of each
# row's `w` judges in this cluster: its log density is
#   sum_r n_r (eta_r - o_r) - w_r log(1 + exp(eta_r - o_r)) - |g / sd|^2 / 2,
# eta = X g, a logistic regression with offset, log-concave. An independence
# Metropolis-Hastings step from a multivariate t at its mode, found by
# Newton steps from a start that depends on (n, o) only: the proposal does
# not depend on the current row, so the step is exact whether or not
# Newton converged (Holmes and Held, 2006, use the same conditional).
expert_row_step <- function(g, n, o, X, w, prec) {
  m <- expert_row_proposal(n, o, X, w, prec)
  prop <- m$draw()
  ratio <- m$log_target(prop) - m$log_target(g) - m$log_q(prop) + m$log_q(g)
  if (is.finite(ratio) && log(stats::runif(1L)) < ratio) prop else g
}

# The conditional's log density and the proposal: list(log_target, log_q,
# draw), the t proposal's log density up to a constant and a draw from it.
expert_row_proposal <- function(n, o, X, w, prec, df = 8) {
  P <- ncol(X)
  at <- function(b) {
    u <- as.vector(X %*% b) - o
    # log(1 + exp(u)) is -log(plogis(-u)), without overflow.
    list(b = b, u = u, f = sum(n * u + w * stats::plogis(-u, log.p = TRUE)) -
           0.5 * sum(prec * b * b))
  }
  curvature <- function(s) crossprod(X * sqrt(w * s * (1 - s))) + diag(prec, P)
  # Start: the intercept that matches the cluster's share, slopes 0.
  b <- numeric(P)
  b[1L] <- log((sum(n) + 0.5) / (sum(w) - sum(n) + 0.5)) +
    sum(w * o) / max(sum(w), 1e-300)
  cur <- at(b)
  for (it in seq_len(50L)) {
    s <- stats::plogis(cur$u)
    H <- curvature(s)
    g <- as.vector(crossprod(X, n - w * s)) - prec * cur$b
    # H is at least the prior's precision: positive definite.
    step <- solve(H, g)
    # Newton's decrement: the log density has at most this much to gain.
    if (sum(g * step) < 1e-10) break
    t <- 1
    repeat {
      new <- at(cur$b + t * step)
      if (is.finite(new$f) && new$f >= cur$f - 1e-12) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) break
    cur <- new
  }
  b <- cur$b
  H <- curvature(stats::plogis(cur$u))
  R <- tryCatch(chol(H), error = function(err) diag(sqrt(diag(H)), P))
  list(log_target = function(x) at(x)$f,
       log_q = function(x) {
         z <- R %*% (x - b)
         -0.5 * (df + P) * log1p(sum(z * z) / df)
       },
       draw = function() b + backsolve(R, stats::rnorm(P)) * sqrt(df / stats::rchisq(1L, df)))
}

# The centred rows of gamma (K x P), cluster after cluster: what the fit
# records.
centred_gamma <- function(gamma) {
  as.vector(t(gamma - rep(colMeans(gamma), each = nrow(gamma))))
}

# The draws of gamma of a fit, D x K x P, or NULL without judges'
# covariates; `m` the draws matrix.
gamma_draws <- function(m, K) {
  cols <- startsWith(colnames(m), "gamma[")
  if (!any(cols)) return(NULL)
  P <- sum(cols) %/% K
  aperm(array(unclass(m)[, cols, drop = FALSE], c(nrow(m), P, K)), c(1L, 3L, 2L))
}
