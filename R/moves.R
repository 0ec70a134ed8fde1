# The moves of the samplers, each taking a target rather than a model.
# A target is list(dim, log_post(q, grad = FALSE), grad(q), log_post_batch(Q)):
# the log density at q (with a "grad" attribute when asked), its gradient
# alone, and the log density at every column of a dim x B matrix. States
# are list(q, lp, grad), lp and grad NULL where another move changed q.
# Beside these: slice_step() (R/slice.R) and the independence step at a
# mode of a low-dimensional block, t_independence_step() (R/mode_moves.R).
# A model's targets: bt_target() for pairs (R/bt_moves.R, which also gives
# the metric maps, bt_metric()), the Davidson-Luce one (R/pl_davidson_luce.R)
# and the mixture's joint one (R/pl_mixture_moves.R).

# Fills in lp and grad of a state after another move changed q.
complete_state <- function(state, target, grad = TRUE) {
  if (is.null(state$lp) || (grad && is.null(state$grad))) {
    lp <- target$log_post(state$q, grad = grad)
    state$lp <- as.vector(lp)
    state$grad <- attr(lp, "grad")
  }
  state
}

# Hamiltonian Monte Carlo (Duane et al., 1987; Neal, 2011) in the
# standardised coordinates of `map` (bt_metric(): the Hessian at the mode,
# or its diagonal, as mass matrix), `steps` leapfrog steps and a step size
# jittered by +-10% around a value adapted during warmup by dual averaging
# (Hoffman and Gelman, 2014) and frozen afterwards. With `length`, the
# steps after warmup are as many as make a trajectory of that length in
# the standardised coordinates. Measured in bench/peers.R: where the data
# lead (8 games or more per strength) the posterior is near normal and
# about 2.5 (between a quarter and a half period of a standard normal's
# orbit) gives the most effective draws per gradient, at 100 and 1000
# strengths, while longer trajectories swing through the mode and lose
# tail ESS; where the prior leads (flatlizards: 1.3 contests per lizard),
# the log-strengths are skewed and wider than the Hessian at the mode
# says, and 3.5 gives twice the effective draws of 2.5. With `spread`
# above 0 each trajectory draws its number of steps uniformly within
# `spread` times `steps` of it (see bt_hmc_spread()).
hmc_move <- function(target, map, steps = 4L, accept = 0.8, step_size = NULL,
                     length = NULL, max_steps = 32L, spread = 0) {
  eps <- if (is.null(step_size)) min(1, 1.5 / steps) else step_size
  mu <- log(10 * eps)
  h_bar <- 0
  log_eps_bar <- 0
  n_adapt <- 0
  frozen <- !is.null(step_size)
  accepted <- 0
  tried <- 0
  step <- function(state, warmup = FALSE) {
    if (!warmup && !frozen) {
      if (n_adapt > 0) eps <<- exp(log_eps_bar)
      if (!is.null(length))
        steps <<- as.integer(min(max_steps, max(1, round(length / eps))))
      frozen <<- TRUE
    }
    state <- complete_state(state, target)
    z <- map$to_z(state$q)
    gz <- map$grad_z(state$grad)
    p <- stats::rnorm(length(z))
    h0 <- -state$lp + 0.5 * sum(p * p)
    e <- eps * stats::runif(1L, 0.9, 1.1)
    n <- steps
    if (!is.null(spread) && spread > 0) {
      lo <- max(1L, as.integer(round((1 - spread) * steps)))
      n <- lo - 1L + sample.int(max(lo, as.integer(round((1 + spread) * steps))) - lo + 1L, 1L)
    }
    p <- p + 0.5 * e * gz
    # The leapfrog steps need gradients only; the log posterior is scored
    # once, at the end point.
    for (l in seq_len(n)) {
      z <- z + e * p
      q <- map$to_q(z)
      g <- target$grad(q)
      if (!all(is.finite(g))) break
      gz <- map$grad_z(g)
      p <- p + (if (l < n) e else 0.5 * e) * gz
    }
    lp <- if (all(is.finite(g))) target$log_post(q) else -Inf
    h1 <- if (is.finite(lp)) -lp + 0.5 * sum(p * p) else Inf
    alpha <- if (is.finite(h1)) min(1, exp(h0 - h1)) else 0
    ok <- stats::runif(1L) < alpha
    if (warmup && !frozen) {
      # Dual averaging of log(eps) towards the target acceptance rate.
      n_adapt <<- n_adapt + 1
      w <- 1 / (n_adapt + 10)
      h_bar <<- (1 - w) * h_bar + w * (accept - alpha)
      log_eps <- mu - sqrt(n_adapt) / 0.05 * h_bar
      k <- n_adapt^-0.75
      log_eps_bar <<- k * log_eps + (1 - k) * log_eps_bar
      eps <<- exp(log_eps)
    } else {
      tried <<- tried + 1
      accepted <<- accepted + ok
    }
    if (ok) list(q = q, lp = as.vector(lp), grad = g) else state
  }
  list(step = step, step_size = function() eps,
       acceptance = function() accepted / max(1, tried),
       distance = function(q) sum(map$to_z(q)^2))
}

# Independence Metropolis-Hastings (Tierney, 1994) with a multivariate t
# proposal centred at the mode, scaled by the inverse Hessian there
# (`map`, see bt_metric()), made a multiple-try move (Liu, Liang and Wong,
# 2000): each step draws `tries` proposals, picks one with probability
# proportional to its weight w = posterior / proposal density, and accepts
# it with probability min(1, W / (W - w(pick) + w(current))), W the sum of
# the proposals' weights (the other proposals serve as the reference
# points, which independent proposals allow). One try is the plain
# independence step. The proposals do not depend on the chain, so they are
# drawn, scored and picked in blocks of `block` steps by `log_post_batch`
# (one value per column); each step then costs one comparison, plus the
# current state's weight when another move changed it.
imh_move <- function(log_post_batch, map, dim, df = 8, scale = 1.1,
                     block = 256L, tries = 1L) {
  log_q <- function(z)
    -0.5 * (df + dim) * log1p(.colSums(z * z, dim, ncol(z)) / (df * scale^2))
  buf_q <- buf_lp <- buf_w <- buf_big_w <- buf_rest <- buf_u <- NULL
  k <- block
  last_q <- NULL
  last_w <- NA
  accepted <- 0
  tried <- 0
  refill <- function() {
    n <- block * tries
    Z <- matrix(stats::rnorm(dim * n), dim) *
      rep(scale * sqrt(df / stats::rchisq(n, df)), each = dim)
    Q <- map$to_q(Z)
    lp <- log_post_batch(Q)
    w <- lp - log_q(Z)
    w[!is.finite(w)] <- -Inf
    if (tries > 1L) {
      # Step b has proposals (b - 1) * tries + 1:tries; the pick by the
      # largest of w plus a standard Gumbel variate is a draw proportional
      # to exp(w).
      W <- matrix(w, tries)
      pick <- max.col(t(W - log(-log(matrix(stats::runif(n), tries)))),
                      ties.method = "first")
      col <- (seq_len(block) - 1L) * tries + pick
      W[cbind(pick, seq_len(block))] <- -Inf
      buf_rest <<- log_sum_exp_cols(W)
      Q <- Q[, col, drop = FALSE]
      lp <- lp[col]
      w <- w[col]
    } else {
      buf_rest <<- rep(-Inf, block)
    }
    buf_w <<- w
    buf_big_w <<- log_add_exp(w, buf_rest)
    buf_q <<- Q
    buf_lp <<- lp
    buf_u <<- log(stats::runif(block))
    k <<- 0L
  }
  # Runs n steps from `state`: the states after each step are the columns
  # of Q (dim x n); returns list(state, Q). Only the accept decisions run
  # one at a time, in scalar arithmetic.
  run <- function(state, n) {
    # A state whose log posterior another move dropped is scored again:
    # the prior's own parameters may have moved under it.
    if (is.null(state$lp) || !identical(state$q, last_q)) {
      if (is.null(state$lp)) state$lp <- log_post_batch(matrix(state$q))
      last_w <<- state$lp - log_q(matrix(map$to_z(state$q)))
      last_q <<- state$q
    }
    Q <- matrix(0, dim, n)
    done <- 0L
    while (done < n) {
      if (k >= block) refill()
      m <- min(n - done, block - k)
      pick <- integer(m)
      cur <- 0L
      w <- last_w
      for (t in seq_len(m)) {
        kk <- k + t
        # log(W - w(pick) + w(current)); with one try W is the pick's
        # weight and the rest is empty (-Inf).
        r <- buf_rest[kk]
        ref <- if (r == -Inf) w else if (w == -Inf) r
               else if (r > w) r + log1p(exp(w - r))
               else w + log1p(exp(r - w))
        if (buf_w[kk] > -Inf && buf_u[kk] < buf_big_w[kk] - ref) {
          cur <- kk
          w <- buf_w[kk]
        }
        pick[t] <- cur
      }
      moved <- pick > 0L
      accepted <<- accepted + sum(pick[moved] != c(0L, pick[-m])[moved])
      tried <<- tried + m
      cols <- done + seq_len(m)
      Q[, cols] <- state$q
      if (any(moved)) Q[, cols[moved]] <- buf_q[, pick[moved]]
      if (cur > 0L) {
        state <- list(q = buf_q[, cur], lp = buf_lp[cur], grad = NULL)
        last_q <<- state$q
        last_w <<- w
      }
      k <<- k + m
      done <- done + m
    }
    list(state = state, Q = Q)
  }
  step <- function(state) run(state, 1L)$state
  list(step = step, run = run, acceptance = function() accepted / max(1, tried),
       distance = function(q) sum(map$to_z(q)^2))
}

# log(exp(a) + exp(b)), elementwise, and log(colSums(exp(W))).
log_add_exp <- function(a, b) {
  m <- pmax(a, b)
  out <- m + log1p(exp(-abs(a - b)))
  out[m == -Inf] <- -Inf
  out
}
log_sum_exp_cols <- function(W) {
  m <- W[cbind(max.col(t(W), ties.method = "first"), seq_len(ncol(W)))]
  out <- m + log(colSums(exp(W - rep(m, each = nrow(W)))))
  out[m == -Inf] <- -Inf
  out
}

