# Davidson's (1970) model of ties on the log scale, for bt_gibbs(..., tie_model
# = "davidson"): the model and its per-record terms (dv_terms()) are in
# R/likelihood_pairs.R; here its log posterior, gradient and Hessian over
# all records, concave in (log-strengths, log(home), log(nu)). No gamma
# augmentation is known for it: the Hamiltonian and independence moves of
# R/bt_moves.R (with the prior's rescaling move) are the whole sampler.
# They reach the functions below through bt_log_post() and its siblings
# when the pair list has `davidson` set; q is laid out as there, log(nu) in
# the place of log(theta - 1), and prior$nu is the Gamma(shape, rate)
# prior of nu.

# The gamma priors of home and nu on the log scale, Jacobians included.
dv_log_prior_extra <- function(eta, v, pairs, prior) {
  lp <- prior$nu[1] * v - prior$nu[2] * exp(v)
  if (pairs$has_home) lp <- lp + prior$home[1] * eta - prior$home[2] * exp(eta)
  lp
}

dv_log_post <- function(q, pairs, prior, grad = FALSE) {
  p <- bt_unpack(q, pairs)
  d <- bt_diff(q, pairs)
  t <- dv_terms(d, p$u)
  ll <- 0.5 * sum((pairs$A - pairs$B) * d) + pairs$n_ties * p$u -
    sum(pairs$games * t$log_s)
  lp <- prior$strengths$log_density(p$x, ll) +
    dv_log_prior_extra(p$eta, p$u, pairs, prior)
  if (grad) attr(lp, "grad") <- dv_grad(q, pairs, prior)
  lp
}

# With P_i - P_j = `diff` and P(tie) = `tie`, a pair's derivative in d is
# (win_i - win_j) / 2 - games (P_i - P_j) / 2, and in v, tie - games P(tie).
dv_grad <- function(q, pairs, prior) {
  S <- pairs$S
  p <- bt_unpack(q, pairs)
  t <- dv_terms(bt_diff(q, pairs), p$u)
  g <- bt_scatter(0.5 * (pairs$A - pairs$B - pairs$games * t$diff), pairs)
  at <- seq_len(S)
  g[at] <- prior$strengths$gradient(p$x, g[at])
  ev <- exp(p$u)
  if (pairs$has_home)
    g[S + 1L] <- g[S + 1L] + prior$home[1] - prior$home[2] * exp(p$eta)
  c(g, pairs$n_ties - sum(pairs$games * t$tie) + prior$nu[1] - prior$nu[2] * ev)
}

dv_log_post_batch <- function(Q, pairs, prior) {
  S <- pairs$S
  B <- ncol(Q)
  P <- pairs$P
  d <- as.matrix(pairs$Dq %*% Q[seq_len(S + pairs$has_home), , drop = FALSE])
  v <- Q[pairs$dim, ]
  t <- dv_terms(d, rep(v, each = P))
  ll <- .colSums(0.5 * (pairs$A - pairs$B) * d - pairs$games * t$log_s, P, B) +
    pairs$n_ties * v
  eta <- if (pairs$has_home) Q[S + 1L, ] else 0
  prior$strengths$log_density_batch(Q[seq_len(S), , drop = FALSE], ll) +
    dv_log_prior_extra(eta, v, pairs, prior)
}

# Minus the Hessian: log(S) has second derivatives (P_i + P_j) / 4 -
# (P_i - P_j)^2 / 4 in d, P(tie) (1 - P(tie)) in v and -(P_i - P_j) P(tie)
# / 2 across, each pair's weighted by its games.
dv_hessian <- function(q, pairs, prior) {
  p <- bt_unpack(q, pairs)
  d <- bt_diff(q, pairs)
  t <- dv_terms(d, p$u)
  w <- pairs$games * (t$sum - t$diff^2) / 4
  diag_prior <- prior$strengths$hessian_diag(p$x)
  if (pairs$has_home) diag_prior <- c(diag_prior, prior$home[2] * exp(p$eta))
  dense <- is.matrix(pairs$Dq)
  H <- if (dense) crossprod(pairs$Dq, pairs$Dq * w)
       else Matrix::crossprod(pairs$Dq, pairs$Dq * w)
  if (dense) diag(H) <- diag(H) + diag_prior
  else H <- H + Matrix::Diagonal(x = diag_prior)
  cross <- bt_scatter(-0.5 * pairs$games * t$diff * t$tie, pairs)
  hvv <- sum(pairs$games * t$tie * (1 - t$tie)) + prior$nu[2] * exp(p$u)
  H <- rbind(cbind(H, cross), c(cross, hvv))
  if (dense) return(unname(H))
  H <- Matrix::forceSymmetric(methods::as(H, "CsparseMatrix"))
  H@Dimnames <- list(NULL, NULL)
  H
}

# The sampler of the Davidson model with drawn games: each sweep is the
# Hamiltonian move, the independence move (as bt_moves_setup() chose), then
# the prior's rescaling move. The state is the moves' own, list(q, lp,
# grad); the draws are lambda, nu, then home as the model has it.
bt_davidson_sampler <- function(data, settings) {
  setup <- data$moves
  pairs <- setup$pairs
  S <- pairs$S
  prior <- setup$prior
  K <- if (is.null(data$K)) 1L else data$K
  prior$strengths <- flat_prior(strength_prior(settings, K, S %/% K))
  moves_sampler(setup, prior, settings, init = function() {
    q <- log(as.vector(prior$strengths$init()))
    if (pairs$has_home)
      q <- c(q, log(floor_positive(stats::rgamma(1L, prior$home[1], prior$home[2]))))
    c(q, log(floor_positive(stats::rgamma(1L, prior$nu[1], prior$nu[2]))))
  },
  record = function(state) {
    q <- state$q
    floor_positive(c(exp(q[seq_len(S)]), exp(q[pairs$dim]),
                     if (pairs$has_home) exp(q[S + 1L])))
  })
}

# A sampler made of moves on the log scale only (models without a gamma
# augmentation): each sweep is the Hamiltonian move, the independence move
# (as the setup chose), the prior's rescaling move, then the moves of the
# prior's own parameters (covariates' beta, pooling's kappa), if it has
# any. The state is the moves' own, list(q, lp, grad); init() gives the
# starting q and record() the draws of a state, to which the prior's own
# parameters are added.
moves_sampler <- function(setup, prior, settings, init, record) {
  pairs <- setup$pairs
  hmc <- if (setup$hmc) bt_hmc_move(pairs, prior, setup$mode,
                                    steps = setup$steps, metric = setup$metric,
                                    length = setup$length, spread = setup$spread)
  imh <- if (setup$imh) bt_imh_move(pairs, prior, setup$mode, tries = setup$tries)
  rescale <- isTRUE(settings$rescale) && is.function(prior$strengths$rescale_log)
  own <- own_parameter_step(pairs, prior)
  extra <- length(prior$strengths$variables()) > 0L
  steps <- list(
    if (!is.null(hmc)) function(state, s, warmup) hmc$step(state, warmup),
    if (!is.null(imh)) function(state, s, warmup) imh$step(state),
    if (rescale) function(state, s, warmup) bt_rescale_log(state, pairs, prior),
    if (!is.null(own)) function(state, s, warmup) own(state))
  drive(function() list(q = init(), lp = NULL, grad = NULL),
        Filter(Negate(is.null), steps),
        if (extra) function(state) c(record(state), prior$strengths$record()) else record,
        settings$warmup)
}

# The moves of a prior's own parameters inside a sampler of moves: its
# update() draws them given the strengths (and may rescale each set, which
# the likelihood does not see), then its shift() moves them with the
# strengths, scored by the likelihood: the log posterior less the
# strengths' prior, the other parameters held. NULL for a prior without
# parameters of its own.
own_parameter_step <- function(pairs, prior) {
  strengths <- prior$strengths
  if (is.null(strengths$update)) return(NULL)
  at <- seq_len(pairs$S)
  function(state) {
    q <- state$q
    lambda <- as.vector(strengths$update(floor_positive(exp(q[at]))))
    if (!is.null(strengths$shift)) {
      loglik <- function(lambda) {
        x <- log(as.vector(lambda))
        as.vector(bt_log_post(replace(q, at, x), pairs, prior)) -
          strengths$log_density(x)
      }
      lambda <- as.vector(strengths$shift(lambda, loglik))
    }
    q[at] <- log(lambda)
    list(q = q, lp = NULL, grad = NULL)
  }
}

# The likelihood's half of a sweep over time with Davidson's ties, which
# have no augmentation: nu, then home, by slice steps on their logs given
# the strengths; the chain's moves, which score the games themselves, move
# the strengths (R/prior_dynamic.R). The state's `theta` holds nu; wins and
# exposures are NULL. `data$davidson`: the records' wins of each side and
# ties.
dv_slice_step <- function(data, nu_prior, home_prior) {
  r <- data$davidson
  si <- data$si
  sj <- data$sj
  h <- as.numeric(seq_along(si) %in% data$at_home)
  loglik <- function(d, v) sum(dv_record_loglik(d, v, r$win_i, r$win_j, r$tie))
  function(state) {
    x <- log(state$lambda)
    d0 <- x[si] - x[sj]
    eta <- log(state$home)
    v <- slice_step(log(state$theta), function(v)
      loglik(d0 + eta * h, v) + nu_prior[1] * v - nu_prior[2] * exp(v))
    if (data$has_home)
      eta <- slice_step(eta, function(e)
        loglik(d0 + e * h, v) + home_prior[1] * e - home_prior[2] * exp(e))
    list(lambda = state$lambda, theta = exp(v), home = exp(eta), wins = NULL,
         exposure = NULL)
  }
}
