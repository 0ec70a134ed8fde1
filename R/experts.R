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
# Newton converged (Holmes and Held, 2006, use the same conditional). The
# proposal is a multivariate t with 8 degrees of freedom scaled by the
# curvature at the mode.
expert_row_step <- function(g, n, o, X, w, prec) {
  # In TolvaneCore (src/core/experts.cpp), with R's draws in R's order:
  # P normals, a chi-square, then (for a finite ratio) a uniform.
  if (!is.double(X)) storage.mode(X) <- "double"
  .Call(`_TolvaneCore_expert_row_step`$address, as.double(g), as.double(n), as.double(o),
        X, as.double(w), as.double(prec))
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

# The mixture of experts' log posterior with the clusters summed out, a
# target for hmc_move() (R/moves.R) at q = (the K x J log-strengths,
# cluster after cluster; then y, the K - 1 rows gamma_k - gamma_K, row
# after row). Given gamma the clusters pin gamma down nearly as tightly as
# the data do, and the strengths given the clusters likewise: moving both
# with the clusters summed out is what lets the chain cross the posterior.
# `prior`: the strengths' (R/priors.R); `sd`, the prior sd of each column
# of X. Each row of gamma has iid Normal(0, sd^2) entries, so y has
# precision (I - 11'/K) / sd^2 term by term.
expert_target <- function(lay, X, sd, K, prior) {
  J <- lay$J
  P <- ncol(X)
  nl <- K * J
  ny <- (K - 1L) * P
  prec <- 1 / sd^2
  lik <- expert_loglik(lay, X, K)
  unpack <- function(q) {
    y <- matrix(q[nl + seq_len(ny)], K - 1L, P, byrow = TRUE)
    list(x = q[seq_len(nl)], lambda = matrix(exp(q[seq_len(nl)]), K, J, byrow = TRUE),
         y = y, eta = cbind(X %*% t(y), 0))
  }
  score <- function(q, grad) {
    ll <- lik(q, grad)
    x <- q[seq_len(nl)]
    gp <- expert_difference_prior(matrix(q[nl + seq_len(ny)], K - 1L, P, byrow = TRUE),
                                  prec, K)
    lp <- ll[1L] + prior$log_density(x) + as.vector(gp)
    if (!is.finite(lp)) lp <- -Inf
    if (!grad) return(lp)
    # Far out (overflow) the move only needs to know it cannot go there.
    if (lp == -Inf) return(structure(lp, grad = rep(NA_real_, length(q))))
    g <- ll[-1L]
    g[seq_len(nl)] <- prior$gradient(x, g[seq_len(nl)])
    g[nl + seq_len(ny)] <- g[nl + seq_len(ny)] + as.vector(t(attr(gp, "grad")))
    attr(lp, "grad") <- g
    lp
  }
  list(dim = nl + (K - 1L) * P,
       log_post = function(q, grad = FALSE) score(q, grad),
       grad = function(q) attr(score(q, TRUE), "grad"),
       log_post_batch = function(Q) apply(Q, 2L, score, grad = FALSE),
       pack = function(lambda, gamma)
         c(log(as.vector(t(lambda))),
           as.vector(t(gamma[-K, , drop = FALSE] - rep(gamma[K, ], each = K - 1L)))),
       unpack = unpack)
}

# The log-likelihood of expert_target() with the clusters summed out, in
# TolvaneCore (src/core/experts.cpp): function(q, grad) giving it, followed
# with `grad` by its gradient in q (-Inf and NA where it is not finite).
# Given the clusters' responsibilities, with the waits at their means, wins
# minus strength times exposure is the gradient in the log-strengths.
expert_loglik <- function(lay, X, K) {
  r <- core_layout(lay)
  X <- matrix(as.double(X), nrow(X))
  K <- as.integer(K)
  function(q, grad = FALSE)
    .Call(`_TolvaneCore_expert_loglik`$address, as.double(q), K, r$e, r$items, r$rest,
          r$ends, r$w, X, grad)
}

# The rows of a layout as the TolvaneCore routines of src/core/experts.cpp
# take them: the rows with a k-th position, the items at the kept positions,
# and the rests (sets of all items: each row's last item, or 0; otherwise
# the rest pairs, row r's ending before ends[r]).
core_layout <- function(lay) {
  n <- length(lay$row)
  items <- as.integer(unlist(lay$cols))
  list(e = as.integer(lay$e), items = if (is.null(items)) integer(0) else items,
       rest = as.integer(if (lay$all) lay$last else lay$rest_item),
       ends = if (!lay$all) as.integer(cumsum(tabulate(lay$rest_row, n))),
       w = as.double(lay$w))
}

# The log prior density of the K - 1 rows y_k = gamma_k - gamma_K
# ((K - 1) x P), each term with precision prec (I - 11'/K), and its
# gradient (attribute "grad").
expert_difference_prior <- function(y, prec, K) {
  s <- colSums(y)
  lp <- -0.5 * sum(prec * (colSums(y * y) - s * s / K))
  structure(lp, grad = -rep(prec, each = K - 1L) * (y - rep(s / K, each = K - 1L)))
}

# The mode of that posterior, from the EM start of the mixture without
# covariates (`mode`: its lambda and omega), and the Hessian there: the
# metric of the Hamiltonian move, found once before the chains.
expert_joint_setup <- function(lay, X, sd, K, prior, mode) {
  target <- expert_target(lay, X, sd, K, prior)
  lw <- log(pmax(mode$omega, 1e-8))
  gamma <- matrix(0, K, ncol(X))
  gamma[, 1L] <- lw - mean(lw)
  start <- target$pack(floor_positive(mode$lambda), gamma)
  f <- function(q) -target$log_post(q)
  gr <- function(q) -target$grad(q)
  m <- stats::optim(start, f, gr, method = "BFGS", control = list(maxit = 500))$par
  H <- stats::optimHess(m, f, gr)
  H <- (H + t(H)) / 2
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) R <- chol(H + diag(abs(min(eigen(H, TRUE, TRUE)$values)) + 1e-3,
                                    nrow(H)))
  list(q = m, chol = R)
}

# The matrices of the linear maps that renumber the clusters of a point q
# of expert_target(), one per permutation of K clusters (the identity
# first): the posterior is the same under each.
expert_relabellings <- function(K, J, P) {
  perms <- cluster_permutations(K)
  nl <- K * J
  dim <- nl + (K - 1L) * P
  apply_perm <- function(q, r) {
    lam <- matrix(q[seq_len(nl)], K, J, byrow = TRUE)[r, , drop = FALSE]
    g <- rbind(matrix(q[nl + seq_len((K - 1L) * P)], K - 1L, P, byrow = TRUE), 0)[r, , drop = FALSE]
    c(as.vector(t(lam)), as.vector(t(g[-K, , drop = FALSE] - rep(g[K, ], each = K - 1L))))
  }
  lapply(perms, function(r) {
    M <- vapply(seq_len(dim), function(i) apply_perm(replace(numeric(dim), i, 1), r),
                numeric(dim))
    matrix(M, dim, dim)
  })
}

# All permutations of 1..K, the identity first, as a list.
cluster_permutations <- function(K) {
  if (K == 1L) return(list(1L))
  out <- list()
  for (p in cluster_permutations(K - 1L))
    for (i in K:1) out[[length(out) + 1L]] <- append(p, K, after = i - 1L)
  out
}

# The Hamiltonian move of expert_target() whose metric follows the chain's
# labelling. The Hessian at one mode fits the other modes (the same
# posterior under renumbered clusters) only after renumbering, and a chain
# whose clusters cross over would move with a metric that does not fit.
# So a relabelling s is drawn with probability proportional to the normal
# approximation at the mode at s(q), p(s | q); the move then runs on
# u = s(q) with that probability kept in its target (the joint of q and s
# is the posterior times p(s | q)), which adds to the log posterior at u
#   h(u) = -d(u) / 2 - log(sum over relabellings r of exp(-d(r(u)) / 2)),
# d the squared distance to the centre in the metric; then q = s^-1(u).
# Beyond 4 clusters (24 relabellings) the labelling is left as it is.
# The posterior is skewed and much wider in gamma than the Hessian at the
# mode says (3 times on carconf), so during warmup the metric becomes the
# mean and covariance of the draws of u between 15% and 60% of the warmup
# (shrunk to the diagonal), with the step size adapted afresh; it is fixed
# from then on, so that the move after warmup is exact.
expert_hmc_move <- function(target, metric, K, J, P, warmup, ...) {
  maps <- if (K <= 4L) expert_relabellings(K, J, P) else list(diag(target$dim))
  inverse <- lapply(maps, solve)
  dim <- target$dim
  m <- R <- H <- NULL
  set_metric <- function(metric) {
    m <<- metric$q
    R <<- metric$chol
    H <<- crossprod(R)
  }
  set_metric(metric)
  dist <- function(u) vapply(maps, function(M) {
    z <- R %*% (M %*% u - m)
    sum(z * z)
  }, numeric(1))
  h <- function(u, grad) {
    d <- dist(u)
    top <- max(-d / 2)
    lse <- top + log(sum(exp(-d / 2 - top)))
    out <- -d[1] / 2 - lse
    if (!grad) return(out)
    wt <- exp(-d / 2 - lse)
    g <- -H %*% (u - m)
    for (i in seq_along(maps)) {
      M <- maps[[i]]
      g <- g + wt[i] * crossprod(M, H %*% (M %*% u - m))
    }
    structure(out, grad = as.vector(g))
  }
  joint <- list(
    dim = dim,
    log_post = function(q, grad = FALSE) {
      lp <- target$log_post(q, grad)
      if (length(maps) == 1L) return(lp)
      e <- h(q, grad)
      out <- as.vector(lp) + as.vector(e)
      if (grad) attr(out, "grad") <- attr(lp, "grad") + attr(e, "grad")
      out
    },
    grad = function(q) {
      g <- target$grad(q)
      if (length(maps) == 1L) g else g + attr(h(q, TRUE), "grad")
    })
  args <- list(...)
  hmc <- do.call(hmc_move, c(list(joint, bt_metric(metric)), args))
  from <- ceiling(0.15 * warmup)
  to <- floor(0.6 * warmup)
  kept <- matrix(0, dim, max(0L, to - from))
  n <- 0L
  adapt <- function(U) {
    S <- stats::cov(t(U))
    k <- ncol(U)
    S <- (k / (k + 5)) * S + (5 / (k + 5)) * diag(diag(S) + 1e-3, dim)
    C <- tryCatch(chol(solve(S)), error = function(e) NULL)
    if (is.null(C)) return()
    metric <- list(q = rowMeans(U), chol = C)
    set_metric(metric)
    hmc <<- do.call(hmc_move, c(list(joint, bt_metric(metric)), args))
  }
  list(step = function(q, warmup) {
    s <- 1L
    if (length(maps) > 1L) {
      d <- dist(q)
      p <- exp(-(d - min(d)) / 2)
      s <- sample.int(length(maps), 1L, prob = p)
    }
    u <- as.vector(maps[[s]] %*% q)
    new <- hmc$step(list(q = u), warmup)$q
    if (warmup) {
      n <<- n + 1L
      if (n > from && n <= to) kept[, n - from] <<- new
      if (n == to && to - from >= 2L * dim) adapt(kept)
    }
    if (identical(new, u)) q else as.vector(inverse[[s]] %*% new)
  }, step_size = function() hmc$step_size(), acceptance = function() hmc$acceptance())
}
