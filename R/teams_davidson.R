# Davidson's ties in team games (bt_gibbs(tie_model = "davidson") with
# lineups): the model of R/likelihood_pairs.R on the lineups' summed
# strengths. It has no augmentation for the players either, so the moves
# on the log scale of R/bt_moves.R and R/bt_davidson.R are the whole
# sampler, on the players' log-strengths x through the lineups'
# y_u = log(sum over u of w_k e^(x_k)), reached through the pair list's
# `model` member. With one player a side and weight 1, y is x to the last
# bit, so that the fit is the players' draw for draw.

# Each lineup's log-strength from the players' (a vector, or a matrix of
# one column per point), by log-sum-exp from its strongest member, and each
# entry's share w_k e^(x_k - y_u) of its lineup (R/teams.R's team_entries():
# `e`, with `U` lineups in all).
team_log_units <- function(X, e, U) {
  Xm <- if (is.matrix(X)) X else matrix(X, ncol = 1L)
  B <- ncol(Xm)
  Xe <- Xm[e$strength, , drop = FALSE]
  m <- matrix(-Inf, U, B)
  for (k in seq_along(e$at)) {
    u <- e$at_unit[[k]]
    m[u, ] <- pmax(m[u, , drop = FALSE], Xe[e$at[[k]], , drop = FALSE])
  }
  z <- e$weight * exp(Xe - m[e$unit, , drop = FALSE])
  s <- matrix(0, U, B)
  for (k in seq_along(e$at)) {
    u <- e$at_unit[[k]]
    s[u, ] <- s[u, , drop = FALSE] + z[e$at[[k]], , drop = FALSE]
  }
  y <- m + log(s)
  share <- z / s[e$unit, , drop = FALSE]
  if (is.matrix(X)) list(y = y, share = share)
  else list(y = as.vector(y), share = as.vector(share))
}

# The lineups' derivatives `g` (one per lineup) carried to the players:
# each entry's share of its lineup's, summed over each player's entries.
team_chain_rule <- function(g, share, e, to) as.vector(to %*% (share * g[e$unit]))

# The pair list of the moves for Davidson's ties on lineups: `data` is
# team_data()'s, `cmp` the lineups' comparison set. q = (x, log home,
# log nu) as in R/bt_davidson.R, x the players' log-strengths; the
# lineups' pair list `up` scores the games. Minus the Hessian is the
# Gauss-Newton one (the lineups' information carried through the shares,
# without the curvature of the log-sum-exp): it only shapes the metric and
# the mode's Newton steps, and is exact with one player a side.
team_dv_pairs <- function(data, cmp) {
  units <- data$units
  e <- data$entries
  to <- data$to_strength
  S <- data$n_strengths
  SU <- units$n_strengths
  up <- bt_pairs(units$si, units$sj, cmp$win_i, cmp$win_j, cmp$tie, cmp$home,
                 S = SU, has_ties = TRUE, has_home = units$has_home)
  up$davidson <- TRUE
  has_home <- up$has_home
  dim <- S + has_home + 1L
  rest <- function(q) q[-seq_len(S)]
  on_units <- function(q) {
    x <- q[seq_len(S)]
    lu <- team_log_units(x, e, SU)
    list(x = x, share = lu$share, qu = c(lu$y, rest(q)))
  }
  grad <- function(q, prior) {
    a <- on_units(q)
    p <- bt_unpack(a$qu, up)
    t <- dv_terms(bt_diff(a$qu, up), p$u)
    gu <- bt_scatter(0.5 * (up$A - up$B - up$games * t$diff), up)
    g <- prior$strengths$gradient(a$x, team_chain_rule(gu, a$share, e, to))
    if (has_home) g <- c(g, gu[SU + 1L] + prior$home[1] - prior$home[2] * exp(p$eta))
    c(g, up$n_ties - sum(up$games * t$tie) + prior$nu[1] - prior$nu[2] * exp(p$u))
  }
  log_post <- function(q, prior, grad_too = FALSE) {
    a <- on_units(q)
    p <- bt_unpack(a$qu, up)
    d <- bt_diff(a$qu, up)
    t <- dv_terms(d, p$u)
    ll <- 0.5 * sum((up$A - up$B) * d) + up$n_ties * p$u - sum(up$games * t$log_s)
    lp <- prior$strengths$log_density(a$x, ll) + dv_log_prior_extra(p$eta, p$u, up, prior)
    if (grad_too) attr(lp, "grad") <- grad(q, prior)
    lp
  }
  log_post_batch <- function(Q, prior) {
    B <- ncol(Q)
    X <- Q[seq_len(S), , drop = FALSE]
    Y <- team_log_units(X, e, SU)$y
    Qu <- rbind(Y, Q[-seq_len(S), , drop = FALSE])
    d <- as.matrix(up$Dq %*% Qu[seq_len(SU + has_home), , drop = FALSE])
    v <- Qu[up$dim, ]
    t <- dv_terms(d, rep(v, each = up$P))
    ll <- .colSums(0.5 * (up$A - up$B) * d - up$games * t$log_s, up$P, B) + up$n_ties * v
    eta <- if (has_home) Qu[SU + 1L, ] else 0
    prior$strengths$log_density_batch(X, ll) + dv_log_prior_extra(eta, v, up, prior)
  }
  dense <- is.matrix(up$Dq)
  Du <- up$Dq[, seq_len(SU), drop = FALSE]
  hessian <- function(q, prior) {
    a <- on_units(q)
    p <- bt_unpack(a$qu, up)
    t <- dv_terms(bt_diff(a$qu, up), p$u)
    w <- up$games * (t$sum - t$diff^2) / 4
    # The records' derivatives in (x, eta): the lineups' through the shares.
    Pi <- if (dense) {
      m <- matrix(0, SU, S)
      m[cbind(e$unit, e$strength)] <- a$share
      m
    } else Matrix::sparseMatrix(i = e$unit, j = e$strength, x = a$share, dims = c(SU, S))
    Dx <- Du %*% Pi
    if (has_home) Dx <- cbind(Dx, up$Dq[, SU + 1L])
    diag_prior <- prior$strengths$hessian_diag(a$x)
    if (has_home) diag_prior <- c(diag_prior, prior$home[2] * exp(p$eta))
    H <- if (dense) crossprod(Dx, Dx * w) else Matrix::crossprod(Dx, Dx * w)
    if (dense) diag(H) <- diag(H) + diag_prior
    else H <- H + Matrix::Diagonal(x = diag_prior)
    cu <- bt_scatter(-0.5 * up$games * t$diff * t$tie, up)
    cross <- c(team_chain_rule(cu, a$share, e, to), if (has_home) cu[SU + 1L])
    hvv <- sum(up$games * t$tie * (1 - t$tie)) + prior$nu[2] * exp(p$u)
    H <- rbind(cbind(H, cross), c(cross, hvv))
    if (dense) return(unname(H))
    H <- Matrix::forceSymmetric(methods::as(H, "CsparseMatrix"))
    H@Dimnames <- list(NULL, NULL)
    H
  }
  list(S = S, dim = dim, has_home = has_home, has_ties = TRUE, davidson = TRUE,
       model = list(log_post = log_post, grad = grad, log_post_batch = log_post_batch,
                    hessian = hessian))
}

# The moves' mode on the lineups' pairs, a prior with parameters of its
# own centred there (S strengths), and the unit metric at the origin where
# the mode gives none to the moves that run: they stay exact, only slower.
team_settled_mode <- function(pairs, prior, S, dim, hmc, imh) {
  mode <- bt_mode(pairs, prior)
  if (is.function(prior$strengths$settle)) for (r in 1:3) {
    prior$strengths$settle(exp(mode$q[seq_len(S)]))
    mode <- bt_mode(pairs, prior, mode$q)
  }
  if (!((hmc && bt_metric_ok(mode, "diag")) || (imh && bt_metric_ok(mode, "sparse"))))
    mode <- list(q = numeric(dim), lp = NA_real_, H = diag(dim), chol = diag(dim))
  mode
}

# What the moves need for Davidson's ties on lineups, as bt_moves_setup()
# sets them up for one player a side: the moves at every size (there is no
# augmentation sweep), the independence move up to 20 dimensions unless
# the prior has parameters of its own, the Hamiltonian move beyond.
team_dv_moves_setup <- function(cmp, data, settings) {
  S <- data$n_strengths
  pairs <- team_dv_pairs(data, cmp)
  dim <- pairs$dim
  strengths <- flat_prior(strength_prior(settings, data$K, S %/% data$K))
  own <- !is.null(strengths$update)
  hmc <- if (is.null(settings$hmc)) dim > 20L || own else settings$hmc
  imh <- if (is.null(settings$imh)) dim <= 20L && !own else settings$imh
  prior <- bt_prior(strengths, settings$theta_prior, settings$home_prior, settings$nu_prior)
  mode <- team_settled_mode(pairs, prior, S, dim, hmc, imh)
  hmc <- hmc && bt_metric_ok(mode, "diag")
  imh <- imh && bt_metric_ok(mode, "sparse")
  led <- cmp$n_games >= 8 * S
  list(pairs = pairs, prior = prior, mode = mode, hmc = hmc, imh = imh, davidson = TRUE,
       steps = if (dim > 300L) 8L else 4L, tries = 4L, metric = "diag",
       length = bt_hmc_length(led, TRUE), spread = bt_hmc_spread(led))
}

# bt_gibbs() on team games, its arguments checked: Davidson's ties where
# the games have a tie, by the moves on the log scale; otherwise the team
# sampler of R/teams.R, which has no moves on the log scale.
bt_teams_fit <- function(comparisons, settings, cov, keep, thin, levels, call) {
  davidson <- settings$tie_model == "davidson" && comparisons$has_ties
  if (!davidson) return(bt_teams(comparisons, settings, cov, keep, thin, levels, call))
  if (isFALSE(settings$hmc) && isFALSE(settings$imh))
    abort_arg("imh", "be `NULL` or `TRUE` when `hmc = FALSE` with Davidson's ties",
              "FALSE", call, detail = "these moves are the whole sampler of that model")
  if (!is.null(settings$nested))
    abort_arg("tie_model", "be \"rao-kupper\" with a two-level `group`", "\"davidson\"",
              call, detail = "Davidson's ties are not yet sampled with judges nested in groups")
  bt_teams(comparisons, settings, cov, keep, thin, levels, call, davidson = TRUE)
}

# The probabilities of a game's outcomes under each draw (`d`, fit_draws())
# from the log-ratio `x` of its sides' strengths (draws x games, home
# included): the first side's win, the second's and, with ties, the tie,
# Rao and Kupper's or Davidson's as the fit has them.
team_game_probs <- function(x, d, has_ties) {
  if (!is.null(d$nu)) {
    p <- pair_outcome_probs(as.vector(x), nu = rep(d$nu, ncol(x)))
    return(matrix(p, nrow(x)))
  }
  c <- log(d$theta)
  p_a <- sigmoid(x - c)
  p_b <- sigmoid(-x - c)
  cbind(p_a, p_b, if (has_ties) (d$theta^2 - 1) * p_a * p_b)
}
