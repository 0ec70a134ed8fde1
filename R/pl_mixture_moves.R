# Moves for the labels and weights of a Plackett-Luce mixture, and a start
# at the posterior mode by EM. They only see the per-ranking
# log-likelihoods, so they work with any ranking format the sampler reads.
#
# Interface (all internal):
#   move <- mixture_labels_move(method, alpha, counts, proposal)
#   move(loglik, omega) -> list(labels, omega)
#       loglik  N x K log-likelihoods of each ranking under each cluster's
#               strengths (ordering_loglik());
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
#   pl_mixture_em(rankings, K, ...) -> list(lambda, omega, loglik, lp)
#       posterior mode by EM with minorise-maximise M-steps (Hunter, 2004),
#       best of a few random starts.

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

# Expected exposures of the Plackett-Luce augmentation: for each ranking the
# expected waiting time summed over the positions where an item was still
# unchosen, under strengths `lambda` (one row per ranking): N x J.
expected_exposure <- function(rankings, lambda_rows) {
  N <- nrow(rankings)
  L <- ncol(rankings)
  chosen <- matrix(lambda_rows[cbind(rep(seq_len(N), L), as.vector(rankings))], N)
  left <- rowSums(lambda_rows)
  cum <- matrix(0, N, L)
  acc <- 0
  for (l in seq_len(L)) {
    acc <- acc + 1 / left
    cum[, l] <- acc
    left <- left - chosen[, l]
  }
  out <- matrix(cum[, L], N, ncol(lambda_rows))
  out[cbind(rep(seq_len(N), L), as.vector(rankings))] <- as.vector(cum)
  out
}

# Posterior mode of the mixture by EM, from `starts` random starts (strengths
# from the prior, equal weights); returns the best.
pl_mixture_em <- function(rankings, K, J, shape = 1, rate = 1, alpha = 1,
                          counts = NULL, starts = 4L, iter = 500L,
                          tol = 1e-8) {
  N <- nrow(rankings)
  w <- if (is.null(counts)) rep(1, N) else counts
  best <- NULL
  for (s in seq_len(starts)) {
    lambda <- matrix(stats::rgamma(K * J, shape, rate), K, J)
    omega <- rep(1 / K, K)
    lp_old <- -Inf
    for (it in seq_len(iter)) {
      ll <- ordering_loglik(rankings, lambda)
      a <- ll + rep(log(omega), each = N)
      top <- a[cbind(seq_len(N), max.col(a, "first"))]
      lse <- top + log(rowSums(exp(a - top)))
      lp <- sum(w * lse) + sum((shape - 1) * log(lambda) - rate * lambda) +
        (alpha - 1) * sum(log(omega))
      resp <- w * exp(a - lse)
      omega <- pmax(alpha - 1 + colSums(resp), 1e-8)
      omega <- omega / sum(omega)
      for (k in seq_len(K)) {
        won <- sum_by(as.vector(rankings), rep(resp[, k], ncol(rankings)), J)
        expo <- colSums(resp[, k] *
                          expected_exposure(rankings, matrix(lambda[k, ], N, J, byrow = TRUE)))
        lambda[k, ] <- pmax(shape - 1 + won, 1e-3) / (rate + expo)
      }
      if (abs(lp - lp_old) < tol * abs(lp)) break
      lp_old <- lp
    }
    if (is.null(best) || lp > best$lp)
      best <- list(lambda = lambda, omega = omega, lp = lp,
                   loglik = ordering_loglik(rankings, lambda))
  }
  best
}

# Distinct rankings and how many times each occurs.
unique_rankings <- function(rankings) {
  key <- do.call(paste, c(as.data.frame(rankings), sep = "\r"))
  first <- !duplicated(key)
  list(rankings = rankings[first, , drop = FALSE],
       counts = tabulate(match(key, key[first]), sum(first)))
}

# The mixture's posterior with the labels summed out, at every column of
# Theta: rows are the log-strengths (cluster by cluster) and then the
# log-ratios y = log(omega[-K] / omega[K]); Gamma priors with the Jacobian
# of the log, Dirichlet(alpha) with that of the log-ratios.
pl_mixture_log_post_batch <- function(Theta, rankings, counts, K, J, shape,
                                      rate, alpha) {
  B <- ncol(Theta)
  U <- nrow(rankings)
  loglam <- Theta[seq_len(K * J), , drop = FALSE]
  ll <- ordering_loglik(rankings, matrix(exp(loglam), ncol = J, byrow = TRUE))
  Y <- rbind(Theta[K * J + seq_len(K - 1L), , drop = FALSE], 0)
  top <- apply(Y, 2L, max)
  logw <- Y - rep(top + log(colSums(exp(Y - rep(top, each = K)))), each = K)
  a <- array(ll + rep(as.vector(logw), each = U), c(U, K, B))
  mx <- matrix(a[, 1L, ], U, B)
  for (k in seq_len(K)[-1L]) mx <- pmax(mx, matrix(a[, k, ], U, B))
  total <- 0
  for (k in seq_len(K)) total <- total + exp(matrix(a[, k, ], U, B) - mx)
  lse <- mx + log(total)
  colSums(counts * lse) + shape * colSums(loglam) -
    rate * colSums(exp(loglam)) + alpha * colSums(logw)
}

pl_mixture_pack <- function(lambda, omega) {
  K <- length(omega)
  c(log(as.vector(t(lambda))), log(omega[-K] / omega[K]))
}

pl_mixture_unpack <- function(q, K, J) {
  list(lambda = matrix(exp(q[seq_len(K * J)]), K, J, byrow = TRUE),
       omega = softmax_last(q[K * J + seq_len(K - 1L)]))
}

# Independence move on strengths and weights jointly, labels summed out:
# the t proposal of imh_move() at the mode of that posterior (refined from
# the EM mode by BFGS), scaled by its numerical Hessian.
pl_mixture_imh_move <- function(rankings, counts, K, J, shape, rate, alpha,
                                mode, ...) {
  lp_batch <- function(Theta) pl_mixture_log_post_batch(Theta, rankings, counts,
                                                        K, J, shape, rate, alpha)
  f <- function(q) -lp_batch(matrix(q))
  start <- pl_mixture_pack(mode$lambda, mode$omega)
  m <- stats::optim(start, f, method = "BFGS", control = list(maxit = 200))$par
  H <- stats::optimHess(m, f)
  R <- tryCatch(chol(H), error = function(e) NULL)
  if (is.null(R)) R <- chol(H + diag(abs(min(eigen(H, TRUE, TRUE)$values)) + 1e-3,
                                    nrow(H)))
  map <- list(to_q = function(z) m + backsolve(R, z),
              to_z = function(q) as.vector(R %*% (q - m)))
  imh_move(lp_batch, map, length(m), ...)
}

# A mixture sampler for run_chains() with a choice of label move, an EM
# start and the joint move; otherwise the sweep of pl_gibbs()'s mixture
# sampler. A stand-in until pl_gibbs() takes the moves.
pl_mixture_moves_sampler <- function(data, settings) {
  rankings <- data$rankings
  N <- nrow(rankings)
  K <- data$K
  J <- length(data$items)
  shape <- settings$shape
  rate <- settings$rate
  alpha <- settings$alpha
  item_offset <- (rankings - 1L) * K
  distinct <- unique_rankings(rankings)
  move <- NULL
  joint <- NULL
  list(
    init = function() {
      if (settings$em) {
        mode <- pl_mixture_em(distinct$rankings, K, J, shape, rate, alpha,
                              counts = distinct$counts)
        lambda <- mode$lambda
        omega <- mode$omega
      } else {
        lambda <- matrix(stats::rgamma(K * J, shape, rate), K, J)
        omega <- rep(1 / K, K)
      }
      proposal <- if (settings$labels == "marginal")
        mixture_weights_proposal(ordering_loglik(distinct$rankings, lambda), omega,
                                 alpha, distinct$counts)
      move <<- mixture_labels_move(settings$labels, alpha, proposal = proposal)
      if (settings$joint)
        joint <<- pl_mixture_imh_move(distinct$rankings, distinct$counts, K, J,
                                      shape, rate, alpha,
                                      list(lambda = lambda, omega = omega))
      list(lambda = floor_positive(lambda), omega = omega)
    },
    sweep = function(state) {
      lambda <- state$lambda
      lo <- move(ordering_loglik(rankings, lambda), state$omega)
      label <- lo$labels
      aug <- pl_grouped_augmentation_cpp(rankings, label, lambda)
      chosen <- choice_counts(item_offset, label, K, J)
      lambda[] <- stats::rgamma(K * J, shape + chosen,
                                rate + crossprod(group_indicator(label, K),
                                                 aug$exposure))
      lambda <- lambda * (stats::rgamma(K, J * shape, rate) / rowSums(lambda))
      if (!is.null(joint)) {
        q <- joint$step(list(q = pl_mixture_pack(lambda, lo$omega)))$q
        state <- pl_mixture_unpack(q, K, J)
        state$lambda <- floor_positive(state$lambda)
        return(state)
      }
      list(lambda = floor_positive(lambda), omega = lo$omega)
    },
    record = function(state) c(as.vector(t(state$lambda)), state$omega)
  )
}

# Relabelled draws (lambda[k,item], omega[k]) of a mixture fitted with the
# moves; for benchmarks and tests.
pl_mixture_moves_fit <- function(rankings, K, labels = "marginal", em = TRUE,
                                 joint = FALSE,
                                 iter = 1000, warmup = 500, chains = 4,
                                 shape = 1, rate = 1, alpha = 1) {
  parsed <- pl_rankings(rankings, "orderings", NULL, NULL, NULL, FALSE, NULL)
  J <- length(parsed$items)
  L <- parsed$length[1L]
  if (any(parsed$length != L) || !identical(parsed$sets, "all"))
    stop("the prototype moves take top-L rankings of all items, L fixed")
  data <- list(items = parsed$items, K = as.integer(K),
               rankings = matrix(parsed$named, ncol = L, byrow = TRUE))
  settings <- list(iter = iter, warmup = warmup, chains = chains,
                   shape = shape, rate = rate, alpha = alpha,
                   labels = labels, em = em, joint = joint)
  vars <- c(paste0("lambda[", rep(seq_len(K), each = J), ",",
                   rep(data$items, K), "]"),
            paste0("omega[", seq_len(K), "]"))
  draws <- as_draws_chains(run_chains(pl_mixture_moves_sampler, data, settings),
                           vars)
  relabel_mixture(draws, K, J)
}

# Log-likelihood of every complete ranking (a matrix of item numbers, best
# first) under every cluster's strengths: N x K.
# Multiplies the choice probabilities and takes one log per 16 positions
# (far fewer logs than positions); products that underflow are redone on
# the log scale.
ordering_loglik <- function(rankings, lambda) {
  N <- nrow(rankings)
  L <- ncol(rankings)
  out <- matrix(0, N, nrow(lambda))
  for (c in seq_len(nrow(lambda))) {
    chosen <- matrix(lambda[c, ][rankings], N)
    left <- sum(lambda[c, ])
    ll <- 0
    prob <- 1
    for (k in seq_len(L)) {
      x <- chosen[, k]
      prob <- prob * (x / left)
      left <- left - x
      if (k %% 16L == 0L || k == L) {
        ll <- ll + log(prob)
        prob <- 1
      }
    }
    bad <- which(!is.finite(ll))
    if (length(bad)) ll[bad] <- ordering_loglik_exact(chosen[bad, , drop = FALSE],
                                                sum(lambda[c, ]))
    out[, c] <- ll
  }
  out
}

ordering_loglik_exact <- function(chosen, total) {
  left <- chosen
  left[, 1L] <- total
  for (k in seq_len(ncol(chosen) - 1L)) left[, k + 1L] <- left[, k] - chosen[, k]
  rowSums(log(chosen) - log(left))
}
