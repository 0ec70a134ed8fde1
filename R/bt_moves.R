# Moves on the log scale of the Bradley-Terry posterior, for samplers that
# keep their comparisons as a list of compared pairs. Each move leaves the
# posterior exactly invariant and can be interleaved with the augmentation
# sweeps in any order.
#
# Interface (all internal):
#   pairs <- bt_pairs(i, j, win_i, win_j, tie, home, S)
#       one row per compared pair (and venue): strength indices i != j in
#       1..S, wins of i over j, wins of j over i, drawn games, and `home`
#       TRUE when i had the advantage in all of the row's games (the caller
#       puts the advantaged side first), FALSE when neutral. `has_ties`
#       and `has_home` say whether the model has theta and home (by default
#       when the data have a tie, a home side).
#   prior <- bt_prior(strengths, theta, home, nu)
#       `strengths` the prior of the S strengths (R/priors.R, one set);
#       Gamma(theta[1], theta[2]) on theta - 1, Gamma(home[1], home[2])
#       on home and, for Davidson's ties, Gamma(nu[1], nu[2]) on nu.
#   Other models reuse the moves through a pair list with a `model` member
#   (list(log_post, grad, log_post_batch, hessian), each taking q or Q and
#   the prior) and S, dim, has_home, has_ties: see R/pl_davidson_luce.R.
#   q = c(x, eta, u): x the S log-strengths, eta = log(home) when some row
#       has a home side, u = log(theta - 1) when some row has a tie
#       (log(nu) when `pairs$davidson` is set: see R/bt_davidson.R).
#   bt_log_post(q, pairs, prior, grad)    log posterior (+ "grad" attribute)
#   bt_log_post_batch(Q, pairs, prior)    one value per column of Q
#   bt_hessian(q, pairs, prior)           minus the Hessian, sparse
#   bt_mode(pairs, prior)                 list(q, lp, H, chol)
#   bt_hmc_move(pairs, prior, mode, ...)  $step(state, warmup) -> state
#   bt_imh_move(pairs, prior, mode, ...)  $step(state) -> state
#   state = list(q, lp, grad): lp and grad may be NULL after another move
#       changed q; the moves compute what they need.
#
# Model (Rao and Kupper, 1967; Davidson and Beaver, 1977 for the order
# effect; R/likelihood_pairs.R): with d = x_i - x_j + eta * home and
# c = log(theta), a tie counts as one win each plus log(theta^2 - 1).

bt_pairs <- function(i, j, win_i, win_j, tie = 0, home = FALSE, S,
                     has_ties = any(tie > 0), has_home = any(home != 0),
                     dense_max = 2e4) {
  P <- length(i)
  tie <- rep_len(as.numeric(tie), P)
  home <- rep_len(as.numeric(home), P)
  # Sorted by i, so that bt_scatter() sums the i side without a gather.
  o <- order(i)
  i <- i[o]
  j <- j[o]
  win_i <- win_i[o]
  win_j <- win_j[o]
  tie <- tie[o]
  home <- home[o]
  rows <- rep(seq_len(P), 2L)
  D <- Matrix::sparseMatrix(i = rows, j = c(i, j), x = rep(c(1, -1), each = P),
                            dims = c(P, S))
  # The incidence matrix, with a column for eta: d = Dq %*% c(x, eta).
  Dq <- if (has_home) cbind(D, home) else D
  # Small problems: a base matrix, whose products cost less than the
  # sparse classes' dispatch.
  Dq <- if (as.numeric(P) * ncol(Dq) <= dense_max) as.matrix(Dq)
        else methods::as(Dq, "CsparseMatrix")
  list(i = as.integer(i), j = as.integer(j), order = o, A = win_i + tie, B = win_j + tie,
       tie = tie, home = home, S = S, P = P, has_home = has_home,
       has_ties = has_ties, n_ties = sum(tie), Dq = Dq,
       games = win_i + win_j + tie,
       scatter = scatter_plan(i, j),
       won = sum_by(c(i, j), c(win_i, win_j), S),
       dim = S + has_home + has_ties)
}

# What bt_scatter() needs of pairs sorted by i: where each strength's run
# of pairs ends, by i and (after sorting) by j.
scatter_plan <- function(i, j) {
  runs <- function(sorted) {
    ends <- which(c(sorted[-1L] != sorted[-length(sorted)], length(sorted) > 0))
    list(ends = ends, strength = as.integer(sorted[ends]))
  }
  by_i <- runs(i)
  order_j <- order(j)
  by_j <- runs(j[order_j])
  list(ends_i = by_i$ends, strength_i = by_i$strength, order_j = order_j,
       ends_j = by_j$ends, strength_j = by_j$strength)
}

bt_prior <- function(strengths, theta = c(1, 1), home = c(1, 1), nu = c(1, 1)) {
  list(strengths = strengths, theta = theta, home = home, nu = nu)
}

# The sums over each strength's pairs of a per-pair derivative f (+f for
# strength i, -f for j), and for home its sum over the home rows: the
# incidence matrix's transpose times f, as running sums over the pairs
# sorted by i, then by j (cheaper than the sparse product's dispatch).
bt_scatter <- function(f, pairs) {
  sc <- pairs$scatter
  g <- numeric(pairs$S)
  cs <- cumsum(f)[sc$ends_i]
  g[sc$strength_i] <- cs - c(0, cs[-length(cs)])
  cs <- cumsum(f[sc$order_j])[sc$ends_j]
  at <- sc$strength_j
  g[at] <- g[at] - (cs - c(0, cs[-length(cs)]))
  if (pairs$has_home) c(g, sum(f * pairs$home)) else g
}

# Differences of the (log) strengths of every pair, home advantage added:
# two gathers, cheaper than the incidence matrix's product.
bt_diff <- function(q, pairs) {
  d <- q[pairs$i] - q[pairs$j]
  if (!is.null(pairs$offset)) d <- d + pairs$offset$d
  if (pairs$has_home) d + q[pairs$S + 1L] * pairs$home else d
}

# The strengths of every pair's two sides, list(a = exp(x_i + eta home),
# b = exp(x_j)), where every coordinate of q is within 300 of 0 (no
# product or sum of them then leaves the doubles) and no contest offset
# enters; NULL elsewhere, where the terms come from the differences d
# (src/core/pairs_terms.h; the compiled sweeps decide alike).
bt_sides <- function(q, pairs) {
  if (!is.null(pairs$offset) || !isTRUE(all(abs(q) <= 300))) return(NULL)
  lam <- exp(q[seq_len(pairs$S)])
  a <- lam[pairs$i]
  if (pairs$has_home) a <- a * exp(q[pairs$S + 1L] * pairs$home)
  list(a = a, b = lam[pairs$j])
}

# Per pair, the difference of the two sides' contest terms z'gamma at the
# chain's current gamma (`pairs$offset`, an environment that the chain
# updates: see bt_chain_moves()), or 0.
bt_offset <- function(pairs) if (is.null(pairs$offset)) 0 else pairs$offset$d

# Splits q into its parts.
bt_unpack <- function(q, pairs) {
  S <- pairs$S
  list(x = q[seq_len(S)],
       eta = if (pairs$has_home) q[S + 1L] else 0,
       u = if (pairs$has_ties) q[pairs$dim] else NULL)
}

bt_log_post <- function(q, pairs, prior, grad = FALSE) {
  if (!is.null(pairs$model)) return(pairs$model$log_post(q, prior, grad))
  if (isTRUE(pairs$davidson)) return(dv_log_post(q, pairs, prior, grad))
  if (!pairs$has_ties) return(bt_log_post_wins(q, pairs, prior, grad))
  p <- bt_unpack(q, pairs)
  d <- bt_diff(q, pairs)
  c <- log1pexp(p$u)
  lp <- prior$strengths$log_density(p$x, rk_wins_logprod(d, c, pairs$A, pairs$B,
                                                             bt_sides(q, pairs))) +
    pairs$n_ties * rk_log_tie(p$u) +
    prior$theta[1] * p$u - prior$theta[2] * exp(p$u)
  if (pairs$has_home)
    lp <- lp + prior$home[1] * p$eta - prior$home[2] * exp(p$eta)
  if (grad) attr(lp, "grad") <- bt_grad(q, pairs, prior)
  lp
}

# bt_log_post() without ties, in the fewest passes over the pairs: the
# log-likelihood sum(A log sigmoid(d) + B log sigmoid(-d)), in TolvaneCore
# from the sides' strengths where they serve (see bt_sides()).
bt_log_post_wins <- function(q, pairs, prior, grad = FALSE) {
  S <- pairs$S
  x <- q[seq_len(S)]
  d <- bt_diff(q, pairs)
  lp <- prior$strengths$log_density(x, rk_wins_logprod(d, NULL, pairs$A, pairs$B,
                                                          bt_sides(q, pairs)))
  if (pairs$has_home)
    lp <- lp + prior$home[1] * q[S + 1L] - prior$home[2] * exp(q[S + 1L])
  if (grad) attr(lp, "grad") <- bt_grad(q, pairs, prior)
  lp
}

# The gradient of bt_log_post(), on its own for the leapfrog steps, which
# need no log posterior: with p1 = sigmoid(d - c) and p2 = sigmoid(-d - c),
# a pair's derivative in d is A (1 - p1) - B (1 - p2); without ties
# (c = 0) that is A - G p1.
bt_grad <- function(q, pairs, prior) {
  if (!is.null(pairs$model)) return(pairs$model$grad(q, prior))
  if (isTRUE(pairs$davidson)) return(dv_grad(q, pairs, prior))
  S <- pairs$S
  sides <- bt_sides(q, pairs)
  d <- if (is.null(sides)) bt_diff(q, pairs)
  if (pairs$has_ties) {
    u <- q[pairs$dim]
    g <- rk_wins_grad_scatter(d, log1pexp(u), pairs$A, pairs$B, pairs, sides)
    # The last entry: the sum of both sides' parts, sum(f1 + f2).
    both <- g[length(g)]
    g <- g[-length(g)]
  } else {
    g <- rk_wins_grad_scatter(d, NULL, pairs$A, pairs$B, pairs, sides)
  }
  # Without home or theta, q and g are the strengths' alone.
  if (pairs$dim == S) {
    g <- prior$strengths$gradient(q, g)
  } else {
    at <- seq_len(S)
    g[at] <- prior$strengths$gradient(q[at], g[at])
  }
  if (pairs$has_home) {
    eta <- q[S + 1L]
    g[S + 1L] <- g[S + 1L] + prior$home[1] - prior$home[2] * exp(eta)
  }
  if (pairs$has_ties) {
    eu <- exp(u)
    g <- c(g, -both * sigmoid(u) + pairs$n_ties * (1 + eu / (2 + eu)) +
             prior$theta[1] - prior$theta[2] * eu)
  }
  g
}

# Log posterior at every column of Q (dim x B): one sparse product.
bt_log_post_batch <- function(Q, pairs, prior) {
  if (!is.null(pairs$model)) return(pairs$model$log_post_batch(Q, prior))
  if (isTRUE(pairs$davidson)) return(dv_log_post_batch(Q, pairs, prior))
  S <- pairs$S
  B <- ncol(Q)
  X <- Q[seq_len(S), , drop = FALSE]
  d <- as.matrix(pairs$Dq %*% Q[seq_len(S + pairs$has_home), , drop = FALSE]) +
    bt_offset(pairs)
  lp <- prior$strengths$log_density_batch(X)
  if (pairs$has_home) {
    eta <- Q[S + 1L, ]
    lp <- lp + prior$home[1] * eta - prior$home[2] * exp(eta)
  }
  if (pairs$has_ties) {
    u <- Q[pairs$dim, ]
    c <- rep(log1pexp(u), each = pairs$P)
    lp <- lp + pairs$n_ties * rk_log_tie(u) +
      prior$theta[1] * u - prior$theta[2] * exp(u)
    return(lp + .colSums(rk_wins_loglik(d, c, pairs$A, pairs$B), pairs$P, B))
  }
  l1 <- log_sigmoid(d)
  lp + .colSums(pairs$A * l1 + pairs$B * (l1 - d), pairs$P, B)
}

# Minus the Hessian of the log posterior: the graph Laplacian of the pairs
# weighted by each pair's information, plus prior terms, with a row and
# column each for eta and u. Sparse, symmetric.
bt_hessian <- function(q, pairs, prior) {
  if (!is.null(pairs$model)) return(pairs$model$hessian(q, prior))
  if (isTRUE(pairs$davidson)) return(dv_hessian(q, pairs, prior))
  p <- bt_unpack(q, pairs)
  d <- as.vector(pairs$Dq %*% q[seq_len(pairs$S + pairs$has_home)]) + bt_offset(pairs)
  c <- if (pairs$has_ties) log1pexp(p$u) else 0
  p1 <- sigmoid(d - c)
  p2 <- sigmoid(-d - c)
  v1 <- pairs$A * p1 * (1 - p1)
  v2 <- pairs$B * p2 * (1 - p2)
  diag_prior <- prior$strengths$hessian_diag(p$x)
  if (pairs$has_home) diag_prior <- c(diag_prior, prior$home[2] * exp(p$eta))
  dense <- is.matrix(pairs$Dq)
  H <- if (dense) crossprod(pairs$Dq, pairs$Dq * (v1 + v2))
       else Matrix::crossprod(pairs$Dq, pairs$Dq * (v1 + v2))
  if (dense) diag(H) <- diag(H) + diag_prior
  else H <- H + Matrix::Diagonal(x = diag_prior)
  if (pairs$has_ties) {
    su <- sigmoid(p$u)
    eu <- exp(p$u)
    gc <- -pairs$A * (1 - p1) - pairs$B * (1 - p2)
    huu <- sum(v1 + v2) * su^2 - sum(gc) * su * (1 - su) -
      pairs$n_ties * 2 * eu / (2 + eu)^2 + prior$theta[2] * eu
    cross <- -bt_scatter((v1 - v2) * su, pairs)
    H <- rbind(cbind(H, cross), c(cross, huu))
  }
  if (dense) return(unname(H))
  H <- Matrix::forceSymmetric(methods::as(H, "CsparseMatrix"))
  H@Dimnames <- list(NULL, NULL)
  H
}

# Posterior mode by damped Newton steps from the origin, with the Hessian's
# sparse Cholesky factor there. With counts near 2^53 the log posterior is
# known to about one unit only, and near the mode no step can be seen to
# gain: the search then stops where it is. The moves stay exact whatever
# point they are centred on. `chol` is NULL where the Hessian, so
# ill-conditioned, has no Cholesky factor in double precision.
bt_mode <- function(pairs, prior, q = numeric(pairs$dim), tol = 1e-9,
                    max_iter = 200L) {
  lp <- bt_log_post(q, pairs, prior, grad = TRUE)
  for (it in seq_len(max_iter)) {
    g <- attr(lp, "grad")
    H <- bt_hessian(q, pairs, prior)
    mu <- 0
    repeat {
      ch <- tryCatch(bt_chol(H, mu), error = function(e) NULL)
      if (!is.null(ch)) {
        step <- bt_chol_solve(ch, g)
        new <- bt_log_post(q + step, pairs, prior, grad = TRUE)
        if (is.finite(new) && new >= lp - 1e-12) break
      }
      mu <- if (mu == 0) 1e-4 else mu * 10
      if (mu > 1e8) break
    }
    if (mu > 1e8) break
    q <- q + step
    done <- max(abs(step)) < tol || (new - lp) < tol * abs(lp)
    lp <- new
    if (done) break
  }
  H <- bt_hessian(q, pairs, prior)
  list(q = q, lp = as.vector(lp), H = H,
       chol = tryCatch(bt_chol(H), error = function(e) NULL))
}

# Whether a mode's Hessian gives the moves their metric: its Cholesky
# factor for the full metric, a positive finite diagonal for "diag".
bt_metric_ok <- function(mode, kind) {
  if (kind != "diag") return(!is.null(mode$chol))
  d <- if (is.matrix(mode$H)) diag(mode$H) else Matrix::diag(mode$H)
  all(is.finite(mode$q)) && all(is.finite(d) & d > 0)
}

# Cholesky factor of H + mu diag(H): base R's for the small problems whose
# Hessian is a base matrix, the Matrix package's sparse one otherwise.
bt_chol <- function(H, mu = 0) {
  if (is.matrix(H)) return(chol(H + diag(mu * diag(H), nrow(H))))
  Matrix::Cholesky(H + Matrix::Diagonal(x = mu * Matrix::diag(H)),
                   perm = TRUE, LDL = FALSE, super = FALSE)
}

bt_chol_solve <- function(ch, g) {
  if (is.matrix(ch)) backsolve(ch, backsolve(ch, g, transpose = TRUE))
  else as.vector(Matrix::solve(ch, g))
}

# Linear map q = m + A z with A A' = H^-1 (H at the mode), and its inverse:
# the standardised coordinates of the moves. `kind = "diag"` uses only the
# diagonal of H; "sparse" its full sparse Cholesky factor, applied as dense
# triangular solves when the dimension is small.
bt_metric <- function(mode, kind = c("sparse", "diag"), dense_below = 200L) {
  kind <- match.arg(kind)
  m <- mode$q
  if (kind == "diag") {
    s <- sqrt(if (is.matrix(mode$H)) diag(mode$H) else Matrix::diag(mode$H))
    return(list(to_q = function(z) m + z / s,
                to_z = function(q) (q - m) * s,
                grad_z = function(g) g / s,
                log_det = -sum(log(s))))
  }
  if (is.matrix(mode$chol)) {
    R <- mode$chol                          # H = R'R, A = R^-1
    return(list(to_q = function(z) m + backsolve(R, z),
                to_z = function(q) as.vector(R %*% (q - m)),
                grad_z = function(g) backsolve(R, g, transpose = TRUE),
                log_det = -sum(log(diag(R)))))
  }
  e <- Matrix::expand(mode$chol)            # H = P' L L' P
  perm <- as.vector(e$P %*% seq_along(m))   # P b = b[perm]
  L <- e$L
  log_det <- -sum(log(Matrix::diag(L)))
  if (length(m) < dense_below) {
    Ld <- as.matrix(L)
    Ut <- t(Ld)
    to_q <- function(z) {
      y <- backsolve(Ut, z)
      if (is.matrix(y)) { out <- y; out[perm, ] <- y; out + m }
      else { out <- y; out[perm] <- y; out + m }
    }
    to_z <- function(q) as.vector(crossprod(Ld, (q - m)[perm]))
    grad_z <- function(g) backsolve(Ut, g[perm], transpose = TRUE)
  } else {
    Lt <- Matrix::t(L)
    to_q <- function(z) {
      y <- as.matrix(Matrix::solve(Lt, z))
      out <- y
      out[perm, ] <- y
      if (ncol(out) == 1L) as.vector(out) + m else out + m
    }
    to_z <- function(q) as.vector(Matrix::crossprod(L, (q - m)[perm]))
    grad_z <- function(g) as.vector(Matrix::solve(L, g[perm]))
  }
  list(to_q = to_q, to_z = to_z, grad_z = grad_z, log_det = log_det)
}

# The pair likelihood times its prior as a target of the moves (R/moves.R).
bt_target <- function(pairs, prior) {
  list(dim = pairs$dim,
       log_post = function(q, grad = FALSE) bt_log_post(q, pairs, prior, grad),
       grad = function(q) bt_grad(q, pairs, prior),
       log_post_batch = function(Q) bt_log_post_batch(Q, pairs, prior))
}

# The moves on the pairs' target, with the metric of the mode.
bt_hmc_move <- function(pairs, prior, mode, metric = "diag", ...) {
  hmc_move(bt_target(pairs, prior), bt_metric(mode, metric), ...)
}

bt_imh_move <- function(pairs, prior, mode, metric = "sparse",
                        block = imh_block(prior), ...) {
  imh_move(bt_target(pairs, prior)$log_post_batch, bt_metric(mode, metric),
           pairs$dim, block = block, ...)
}

# Proposals are scored in blocks ahead of their steps, under the prior as
# it then is: a prior whose own parameters move between steps (covariates,
# pooling) has each step's proposals scored at that step.
imh_block <- function(prior) if (is.null(prior$strengths$update)) 256L else 1L

# The strengths' rescaling move on the log scale (the prior's), with the
# log posterior and its gradient moved along when known.
bt_rescale_log <- function(state, pairs, prior) {
  at <- seq_len(pairs$S)
  r <- prior$strengths$rescale_log(state$q[at], state$lp, state$grad[at])
  state$q[at] <- r$x
  state$lp <- r$lp
  if (!is.null(state$grad)) state$grad[at] <- r$grad
  state
}

# ---- The moves inside bt_gibbs() -------------------------------------------

# What the moves need, computed once before the chains from the comparison
# set and bt_data()'s strength index (NULL when both moves are off): the
# pair list of the strengths, the prior, the mode and which moves run.
# `hmc`, `imh`: TRUE, FALSE or NULL (automatic, as measured in
# bench/peers.R: the independence step pays while its acceptance holds up,
# up to about 20 dimensions; Hamiltonian moves beyond, up to 5000
# strengths, on sparse data too: on flatlizards' 77 lizards and 100
# contests they give twice the sweep's effective draws per second).
bt_moves_setup <- function(comparisons, data, settings) {
  dim <- data$n_strengths + data$has_ties + data$has_home
  games <- comparisons$n_games
  # Davidson's ties have no augmentation sweep to fall back on: the moves
  # run at every size (bt_gibbs() refuses both off).
  davidson <- identical(settings$tie_model, "davidson") && data$has_ties
  K <- if (is.null(data$K)) 1L else data$K
  strengths <- flat_prior(strength_prior(settings, K, data$n_strengths %/% K))
  # Under a prior with parameters of its own (covariates, pooling) the
  # strengths' conditional moves with them, away from any one mode: the
  # independence move, centred at one, all but stops (bench/davidson.R),
  # while the Hamiltonian move follows.
  own <- !is.null(strengths$update)
  # Where the sweeps with the Hamiltonian move run compiled (R/sweeps.R),
  # that move pays at every size: on tennis (5 players) and baseball (7
  # teams) it gives 4 to 5 times the effective draws per second of the
  # independence move, which runs in R (bench/peers.R).
  compiled <- !davidson && !own && is.null(data$contest) &&
    !is.null(bt_sweep_records(data, settings))
  hmc <- if (is.null(settings$hmc)) (dim > 20L || (davidson && own) ||
                                       (compiled && is.null(settings$imh))) &&
                                      (dim <= 5000L || davidson)
         else settings$hmc
  imh <- if (is.null(settings$imh)) dim <= 20L && !(davidson && own) && !compiled
         else settings$imh
  if (!hmc && !imh) return(NULL)
  cmp <- comparisons
  pairs <- bt_pairs(data$si, data$sj, cmp$win_i, cmp$win_j, cmp$tie, cmp$home,
                    S = data$n_strengths, has_ties = data$has_ties,
                    has_home = data$has_home)
  pairs$davidson <- davidson
  prior <- bt_prior(strengths, settings$theta_prior, settings$home_prior,
                    if (davidson) settings$nu_prior else c(1, 1))
  # Where the moves are chosen they mix well on their own, so they do the
  # work and the augmentation sweep, whose draws are strongly correlated,
  # runs every 10th (with hmc) or 50th sweep only, as a safeguard for the
  # tails.
  mode <- bt_mode(pairs, prior)
  # A prior with parameters of its own (covariates) is centred by them:
  # set them to their conditional mode given the mode's strengths and find
  # the mode again, a few times, so that the metric is taken near where
  # the chains will be.
  if (is.function(prior$strengths$settle)) for (r in 1:3) {
    prior$strengths$settle(exp(mode$q[seq_len(data$n_strengths)]))
    mode <- bt_mode(pairs, prior, mode$q)
  }
  # Without augmentation, a mode that gives no metric is replaced by the
  # unit metric at the origin: the moves stay exact, only slower.
  if (davidson && !((hmc && bt_metric_ok(mode, "diag")) ||
                    (imh && bt_metric_ok(mode, "sparse"))))
    mode <- list(q = numeric(dim), lp = NA_real_, H = diag(dim), chol = diag(dim))
  # Where the Hessian at the mode gives no metric (counts near 2^53), the
  # move that needs it is left out and the augmentation sweep does the work.
  hmc <- hmc && bt_metric_ok(mode, "diag")
  imh <- imh && bt_metric_ok(mode, "sparse")
  if (!hmc && !imh) return(NULL)
  # With contest variables the moves run given gamma, which the
  # augmentation sweep draws: it then runs every sweep.
  contest <- if (!is.null(data$contest))
    (data$contest$Xi - data$contest$Xj)[pairs$order, , drop = FALSE]
  list(pairs = pairs, prior = prior, mode = mode, hmc = hmc, contest = contest,
       imh = imh, davidson = davidson, steps = if (dim > 300L) 8L else 4L, tries = 4L,
       # The full Hessian as metric lets the trajectories take fewer
       # steps, but its triangular solves cost more than the steps saved.
       metric = "diag",
       length = bt_hmc_length(games >= 8 * data$n_strengths, davidson),
       spread = bt_hmc_spread(games >= 8 * data$n_strengths),
       augment_every = if (!is.null(contest)) 1L else if (hmc) 10L else 50L)
}

# Trajectory length of the Hamiltonian move where the data lead (`led`, 8
# games or more per strength) or the prior does (see bt_hmc_move()). With
# Davidson's ties the move runs without the augmentation sweeps, whose
# independent draws break the swing of long trajectories through the mode:
# a length of 2.5 there leaves the squared deviations correlated (tail ESS
# of the shares at an eighth of the draws on BradleyTerry2's football, R-hat
# above 1.01). Measured with 4 chains of 2000 draws (bench/davidson.R's
# data): on football 2 gives four times the tail ESS per second of 2.5, as
# much as 1.5 and three times its bulk ESS; on 80 items and 140 games 2.5
# gives about 1.2 times the tail ESS per second of 2 and twice that of 3.5.
bt_hmc_length <- function(led, davidson = FALSE) {
  if (davidson) return(if (led) 2 else 2.5)
  if (led) 2.5 else 3.5
}

# How far the number of leapfrog steps strays from the tuned one (see
# bt_hmc_move()). Where the data lead the posterior is near normal and a
# fixed length makes each draw swing to the far side of the mean: the
# shares' bulk ESS then exceeds the draws, but their squares mix slowly
# (40 teams, 20000 games with ties and home: tail ESS 0.17 per draw, R-hat
# 1.018). Steps uniform within half the tuned number bring the tails back
# (0.48) and keep half that bulk ESS, which steps uniform from 1 to twice
# the number lost again (bulk and tail ESS per draw 1.53/0.48 against
# 1.05/0.43 there, 1.18/0.43 against 0.93/0.43 on 100 players and 2483
# pairs). Where the prior leads the posterior is skewed and no fixed
# length swings so: on flatlizards a fixed one gives 1.42 bulk and 0.33
# tail ESS per draw, 0.96/0.46 within half and 0.55/0.33 from 1 to twice.
# Measured with bench/static_speed.R.
bt_hmc_spread <- function(led) if (led) 0.5 else 0

# The moves of one chain: step(state, warmup) applies the Hamiltonian move
# then the independence move to a bt_sampler() state (lambda, theta, home)
# through its log coordinates q = (log lambda, log home, log(theta - 1)).
# `strengths`: the chain's own prior of the strengths, whose parameters
# (if it has any) its draws update.
bt_chain_moves <- function(setup, strengths = setup$prior$strengths) {
  pairs <- setup$pairs
  prior <- setup$prior
  prior$strengths <- strengths
  S <- pairs$S
  # Each chain's own offsets, set from its gamma before every move.
  if (!is.null(setup$contest)) pairs$offset <- new.env(parent = emptyenv())
  hmc <- if (setup$hmc) bt_hmc_move(pairs, prior, setup$mode,
                                    steps = setup$steps, metric = setup$metric,
                                    length = setup$length, spread = setup$spread)
  imh <- if (setup$imh) bt_imh_move(pairs, prior, setup$mode, tries = setup$tries)
  # state$m keeps the log coordinates the moves left (with the log
  # posterior and gradient there when known), so that the next move need
  # not score them again; the augmentation sweep drops it.
  to_log <- function(state) {
    if (!is.null(state$m)) return(state$m)
    q <- log(state$lambda)
    if (pairs$has_home) q <- c(q, log(state$home))
    if (pairs$has_ties) q <- c(q, log(max(state$theta - 1, .Machine$double.xmin)))
    list(q = q, lp = NULL, grad = NULL)
  }
  from_log <- function(state, m) {
    q <- m$q
    state$m <- m
    state$lambda <- floor_positive(exp(q[seq_len(S)]))
    if (pairs$has_home) state$home <- floor_positive(exp(q[S + 1L]))
    if (pairs$has_ties) state$theta <- 1 + exp(q[pairs$dim])
    state
  }
  step <- function(state, warmup) {
    if (!is.null(pairs$offset)) {
      pairs$offset$d <- as.vector(setup$contest %*% state$gamma)
      # A log posterior kept from before may be at another gamma.
      state$m <- NULL
    }
    m0 <- to_log(state)
    m <- m0
    if (!is.null(hmc)) m <- hmc$step(m, warmup)
    if (!is.null(imh)) m <- imh$step(m)
    if (identical(m$q, m0$q)) {
      state$m <- m
      return(state)
    }
    from_log(state, m)
  }
  # n steps of the independence move alone, for bt_sampler()'s runs of
  # sweeps without augmentation: the new state and the n recorded draws
  # (rows: lambda, then theta and home as the model has them).
  run <- if (!is.null(imh) && is.null(hmc) && is.null(strengths$update)) function(state, n) {
    res <- imh$run(to_log(state), n)
    Q <- res$Q
    draws <- exp(Q[seq_len(S), , drop = FALSE])
    if (pairs$has_ties) draws <- rbind(draws, 1 + exp(Q[pairs$dim, ]))
    if (pairs$has_home) draws <- rbind(draws, exp(Q[S + 1L, ]))
    draws <- floor_positive(draws)
    list(state = from_log(state, res$state), draws = t(draws))
  }
  list(step = step, run = run)
}
