# Moves for the labels and weights of a Plackett-Luce mixture, and a start
# at the posterior mode by EM. They only see the per-ranking
# log-likelihoods, so they work with any ranking format the sampler reads.
#
# Interface (all internal):
#   move <- mixture_labels_move(method, alpha, counts, proposal)
#   move(loglik, omega) -> list(labels, omega)
#       loglik  N x K log-likelihoods of each ranking under each cluster's
#               strengths (layout_loglik());
#       counts  NULL, or a whole number per ranking: row n stands for
#               counts[n] identical rankings; labels are then an N x K
#               matrix of how many of them are in each cluster;
#       method  "marginal": a few random-walk Metropolis steps on the
#               weights given the strengths with the labels summed out,
#               then labels | weights and weights | labels;
#               "collapsed": labels one at a time with the weights
#               integrated out (Dirichlet-multinomial), then
#               weights | labels (plain rankings only, no counts);
#               "gibbs": labels | weights, weights | labels, as pl_gibbs().
#       proposal  for "marginal": mixture_weights_proposal() at the mode,
#               fixed for the whole chain so that the move stays exact.
#   pl_mixture_em(lay, K, ...) -> list(lambda, omega, lp)
#       posterior mode by EM with minorise-maximise M-steps (Hunter, 2004),
#       best of a few random starts, on the rows of a layout (R/pl_layout.R).
#   pl_mixture_joint_setup(lay, K, ...), pl_mixture_imh_move(setup)
#       the joint independence move of strengths and weights.
#   Both take the strengths' prior (R/priors.R) as `prior`, by default
#   independent Gamma(shape, rate) strengths.

# Log-likelihoods shifted by their row maxima, exponentiated: ratios within
# a row are all the label moves need.
row_scaled <- function(loglik) exp(loglik - loglik[cbind(seq_len(nrow(loglik)),
                                                         max.col(loglik, "first"))])

# Categorical draws, one per row of non-negative weights `p`, by inverse CDF.
draw_rows <- function(p) {
  K <- ncol(p)
  cum <- p
  if (K > 1L) for (k in 2:K) cum[, k] <- cum[, k - 1L] + p[, k]
  u <- stats::runif(nrow(p)) * cum[, K]
  1L + as.integer(rowSums(cum < u))
}

# Multinomial draws of `size[n]` over the probabilities in row n of `p`.
draw_row_counts <- function(size, p) {
  K <- ncol(p)
  out <- matrix(0L, nrow(p), K)
  left <- size
  mass <- rowSums(p)
  for (k in seq_len(K - 1L)) {
    prob <- ifelse(mass > 0, pmin(1, p[, k] / mass), 0)
    out[, k] <- stats::rbinom(nrow(p), left, prob)
    left <- left - out[, k]
    mass <- mass - p[, k]
  }
  out[, K] <- left
  out
}

rdirichlet1 <- function(a) {
  g <- stats::rgamma(length(a), a, 1)
  g / sum(g)
}

# Log density of the weights given the strengths, labels summed out, in the
# additive log-ratio coordinates y = log(omega[-K] / omega[K]) (the
# Jacobian turns Dirichlet(alpha) into alpha * sum(log(omega))).
weights_log_target <- function(y, P, alpha, counts) {
  omega <- softmax_last(y)
  sum(counts * log(as.vector(P %*% omega))) + alpha * sum(log(omega))
}

softmax_last <- function(y) {
  e <- exp(c(y, 0) - max(y, 0))
  e / sum(e)
}

# Proposal of the marginal move: random-walk steps in y with covariance
# (2.4^2 / (K - 1)) H^-1, H minus the Hessian of weights_log_target() at
# (loglik, omega), normally those of the posterior mode.
mixture_weights_proposal <- function(loglik, omega, alpha, counts = NULL) {
  K <- ncol(loglik)
  if (is.null(counts)) counts <- rep(1, nrow(loglik))
  P <- row_scaled(loglik)
  r <- P * rep(omega, each = nrow(P))
  r <- r / rowSums(r)
  info <- function(w) diag(w, K) - tcrossprod(w)
  H <- (sum(counts) + alpha * K) * info(omega) -
    (diag(colSums(counts * r), K) - crossprod(r * sqrt(counts)))
  H <- H[-K, -K, drop = FALSE]
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) R <- chol((sum(counts) + alpha * K) * info(omega)[-K, -K, drop = FALSE])
  list(R = R, scale = 2.4 / sqrt(K - 1), steps = 3L)
}

mixture_labels_move <- function(method = c("marginal", "collapsed", "gibbs"),
                                alpha = 1, counts = NULL, proposal = NULL) {
  method <- match.arg(method)
  if (method == "collapsed" && !is.null(counts))
    stop("the collapsed label move takes one label per ranking")
  if (method == "marginal" && is.null(proposal))
    stop("the marginal move needs a fixed proposal")
  w <- if (is.null(counts)) 1 else counts
  accepted <- 0
  tried <- 0
  labels_given <- function(P, omega) {
    p <- P * rep(omega, each = nrow(P))
    if (is.null(counts)) draw_rows(p) else draw_row_counts(counts, p)
  }
  sizes <- function(labels, K) {
    if (is.matrix(labels)) colSums(labels) else tabulate(labels, K)
  }
  move <- function(loglik, omega) {
    K <- ncol(loglik)
    P <- row_scaled(loglik)
    if (method == "marginal") {
      y <- log(omega[-K] / omega[K])
      cur <- weights_log_target(y, P, alpha, w)
      for (s in seq_len(proposal$steps)) {
        y_new <- y + proposal$scale *
          backsolve(proposal$R, stats::rnorm(K - 1L))
        new <- weights_log_target(y_new, P, alpha, w)
        tried <<- tried + 1
        if (is.finite(new) && log(stats::runif(1L)) < new - cur) {
          y <- y_new
          cur <- new
          accepted <<- accepted + 1
        }
      }
      omega <- softmax_last(y)
      labels <- labels_given(P, omega)
    } else if (method == "collapsed") {
      labels <- collapsed_labels(P, omega, alpha)
    } else {
      labels <- labels_given(P, omega)
    }
    list(labels = labels, omega = rdirichlet1(alpha + sizes(labels, K)))
  }
  attr(move, "acceptance") <- function() accepted / max(1, tried)
  move
}

# Labels one ranking at a time from p(z_n | z_-n, strengths), the weights
# integrated out: proportional to (alpha + clusters' other members) times
# the ranking's likelihood. Starts from labels drawn given `omega`.
collapsed_labels <- function(P, omega, alpha) {
  N <- nrow(P)
  K <- ncol(P)
  z <- draw_rows(P * rep(omega, each = N))
  m <- tabulate(z, K)
  u <- stats::runif(N)
  for (n in seq_len(N)) {
    m[z[n]] <- m[z[n]] - 1L
    p <- (alpha + m) * P[n, ]
    k <- 1L + sum(cumsum(p) < u[n] * sum(p))
    z[n] <- k
    m[k] <- m[k] + 1L
  }
  z
}

# Posterior mode of the mixture by EM on the rows of a layout (see
# R/pl_layout.R; each row counts its weight), with minorise-maximise
# M-steps (Hunter, 2004): the expected waits of the augmentation take the
# place of the drawn ones; the prior's mode() makes the M-step of the
# strengths. Best of `starts` random starts (strengths from the prior,
# equal weights).
pl_mixture_em <- function(lay, K, shape = 1, rate = 1, alpha = 1,
                          starts = 4L, iter = 500L, tol = 1e-8,
                          prior = prior_gamma(shape, rate, K, lay$J)) {
  J <- lay$J
  w <- lay$w
  N <- length(w)
  part <- layout_rows(lay, seq_len(N), bins = TRUE)
  best <- NULL
  for (s in seq_len(starts)) {
    lambda <- prior$init()
    omega <- rep(1 / K, K)
    lp_old <- -Inf
    for (it in seq_len(iter)) {
      a <- layout_loglik(lay, lambda) + rep(log(omega), each = N)
      top <- a[cbind(seq_len(N), max.col(a, "first"))]
      lse <- top + log(rowSums(exp(a - top)))
      lp <- sum(w * lse) + prior$log_density_lambda(lambda) +
        (alpha - 1) * sum(log(omega))
      resp <- w * exp(a - lse)
      omega <- pmax(alpha - 1 + colSums(resp), 1e-8)
      omega <- omega / sum(omega)
      wins <- expo <- matrix(0, K, J)
      for (k in seq_len(K)) {
        n <- resp[, k]
        wait <- pl_waiting(part, set_strengths(part, lambda[k, ]), n, mean = TRUE)
        wins[k, ] <- choice_counts(part, n)
        expo[k, ] <- exposure(part, wait)
      }
      lambda <- prior$mode(wins, expo)
      if (abs(lp - lp_old) < tol * abs(lp)) break
      lp_old <- lp
    }
    if (is.null(best) || lp > best$lp)
      best <- list(lambda = lambda, omega = omega, lp = lp)
  }
  best
}

# Log posterior of the mixture with the labels summed out, at every column
# of Theta: the K x J log-strengths (cluster by cluster), then the additive
# log-ratios of the weights (pl_mixture_pack()), with their Jacobians.
# `prior`: the strengths' (R/priors.R).
pl_mixture_log_post_batch <- function(Theta, lay, K, prior, alpha) {
  J <- lay$J
  B <- ncol(Theta)
  U <- length(lay$w)
  loglam <- Theta[seq_len(K * J), , drop = FALSE]
  ll <- layout_loglik(lay, matrix(exp(loglam), ncol = J, byrow = TRUE))
  Y <- rbind(Theta[K * J + seq_len(K - 1L), , drop = FALSE], 0)
  top <- apply(Y, 2L, max)
  logw <- Y - rep(top + log(colSums(exp(Y - rep(top, each = K)))), each = K)
  a <- array(ll + rep(as.vector(logw), each = U), c(U, K, B))
  mx <- matrix(a[, 1L, ], U, B)
  for (k in seq_len(K)[-1L]) mx <- pmax(mx, matrix(a[, k, ], U, B))
  total <- 0
  for (k in seq_len(K)) total <- total + exp(matrix(a[, k, ], U, B) - mx)
  lse <- mx + log(total)
  prior$log_density_batch(loglam, colSums(lay$w * lse)) + alpha * colSums(logw)
}

pl_mixture_pack <- function(lambda, omega) {
  K <- length(omega)
  c(log(as.vector(t(lambda))), log(omega[-K] / omega[K]))
}

pl_mixture_unpack <- function(q, K, J) {
  list(lambda = matrix(exp(q[seq_len(K * J)]), K, J, byrow = TRUE),
       omega = softmax_last(q[K * J + seq_len(K - 1L)]))
}

# The joint move of strengths and weights, labels summed out: the t
# proposal of imh_move() at the mode of that posterior (refined from the EM
# mode by BFGS), scaled by its numerical Hessian. Found once; each chain
# then makes its own move with pl_mixture_imh_move(setup).
pl_mixture_joint_setup <- function(lay, K, shape, rate, alpha, mode,
                                   prior = prior_gamma(shape, rate, K, lay$J)) {
  lp_batch <- function(Theta) pl_mixture_log_post_batch(Theta, lay, K, prior,
                                                        alpha)
  f <- function(q) -lp_batch(matrix(q))
  start <- pl_mixture_pack(mode$lambda, mode$omega)
  m <- stats::optim(start, f, method = "BFGS", control = list(maxit = 200))$par
  H <- stats::optimHess(m, f)
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) R <- chol(H + diag(abs(min(eigen(H, TRUE, TRUE)$values)) + 1e-3,
                                    nrow(H)))
  # Measured in bench/peers.R: with four tries per step the move alone
  # mixes the weights several times faster per second than after every
  # Gibbs sweep, which then runs every 10th sweep.
  list(lp_batch = lp_batch, dim = length(m), tries = 4L, gibbs_every = 10L,
       map = list(to_q = function(z) m + backsolve(R, z),
                  to_z = function(q) as.vector(R %*% (q - m))))
}

pl_mixture_imh_move <- function(setup, ...) {
  imh_move(setup$lp_batch, setup$map, setup$dim, tries = setup$tries, ...)
}
