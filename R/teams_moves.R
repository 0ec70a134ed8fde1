# The moves on the log scale (R/moves.R) for team games and placings of
# teams. Their likelihood is the plain model's in the lineups' (units')
# log-strengths y = log(M exp(x)), x the players' log-strengths and M the
# units x players matrix of the lineups' weights: the target composes the
# units' log posterior (bt_log_post() on the units' pairs, or the
# placings' log-likelihood) with that map, and adds the players' prior.
# Through a pair list with a `model` member (R/bt_moves.R) the moves, the
# mode and the metric of the plain model run on it unchanged. The
# augmentation sweep, whose allocation of the lineups' wins to their
# players mixes slowly, then runs every 10th (with hmc) or 50th sweep only.

# The units' strengths s = M exp(X) at the columns of X.
team_unit_strengths <- function(M, X) as.matrix(M %*% exp(X))

# The entries of M (units x players): each lineup's player, its weight.
team_matrix_entries <- function(M) {
  if (is.matrix(M)) {
    at <- which(M != 0, arr.ind = TRUE)
    return(list(unit = as.integer(at[, 1L]), strength = as.integer(at[, 2L]),
                weight = as.numeric(M[at])))
  }
  T <- methods::as(M, "TsparseMatrix")
  list(unit = T@i + 1L, strength = T@j + 1L, weight = as.numeric(T@x))
}

# Sums of weight * x[index] by `by` into n: TolvaneCore's team_sums.
team_sums <- function(x, index, weight, by, n)
  .Call(`_TolvaneCore_team_sums`$address, x, index, weight, by, as.integer(n))

# A prior on the units' log-strengths that adds nothing: the players' prior
# is added once the units' terms are pulled back onto them.
team_null_strengths <- list(
  log_density = function(x, plus = 0) plus,
  gradient = function(x, plus = 0) plus,
  hessian_diag = function(x) numeric(length(x)),
  log_density_batch = function(X, plus = 0) plus + numeric(ncol(X)))

# A pair list whose `model` is the units' model `unit` (list(log_post(qu,
# prior, grad), grad(qu, prior), log_post_batch(QU, prior), hessian(qu,
# prior)), the units' strengths' prior left out) composed with y = log(M
# exp(x)). `S` players' strengths, `U` units' (M is U x S), `extra` the
# parameters after them (eta, u) that both share. The Hessian is the
# Gauss-Newton one, J' H_y J with J = dy/dx (the curvature of y itself
# left out): it only shapes the mode's Newton steps and the metric.
team_composed_pairs <- function(M, S, U, unit, has_home = FALSE, has_ties = FALSE) {
  dense <- is.matrix(M)
  e <- team_matrix_entries(M)
  extra <- has_home + has_ties
  xs <- seq_len(S)
  ys <- seq_len(U)
  pull <- function(gy, a, s) a * team_sums(gy / s, e$unit, e$weight, e$strength, S)
  unit_q <- function(q) {
    a <- exp(q[xs])
    s <- team_sums(a, e$strength, e$weight, e$unit, U)
    list(a = a, s = s, qu = c(log(s), q[S + seq_len(extra)]))
  }
  null_prior <- function(prior) {
    prior$strengths <- team_null_strengths
    prior
  }
  log_post <- function(q, prior, grad = FALSE) {
    x <- q[xs]
    t <- unit_q(q)
    lu <- unit$log_post(t$qu, null_prior(prior), grad)
    lp <- prior$strengths$log_density(x, as.vector(lu))
    if (grad) {
      g <- attr(lu, "grad")
      attr(lp, "grad") <- c(prior$strengths$gradient(x, pull(g[ys], t$a, t$s)),
                            g[U + seq_len(extra)])
    }
    lp
  }
  gradient <- function(q, prior) {
    t <- unit_q(q)
    g <- unit$grad(t$qu, null_prior(prior))
    c(prior$strengths$gradient(q[xs], pull(g[ys], t$a, t$s)), g[U + seq_len(extra)])
  }
  log_post_batch <- function(Q, prior) {
    X <- Q[xs, , drop = FALSE]
    QU <- rbind(log(team_unit_strengths(M, X)), Q[S + seq_len(extra), , drop = FALSE])
    unit$log_post_batch(QU, null_prior(prior)) + prior$strengths$log_density_batch(X)
  }
  hessian <- function(q, prior) {
    t <- unit_q(q)
    Hu <- unit$hessian(t$qu, null_prior(prior))
    d <- c(prior$strengths$hessian_diag(q[xs]), numeric(extra))
    if (dense) {
      J <- matrix(0, U + extra, S + extra)
      J[ys, xs] <- M * outer(1 / t$s, t$a)
      if (extra) J[cbind(U + seq_len(extra), S + seq_len(extra))] <- 1
      H <- crossprod(J, as.matrix(Hu) %*% J)
      H <- (H + t(H)) / 2
      diag(H) <- diag(H) + d
      return(unname(H))
    }
    J <- Matrix::bdiag(Matrix::Diagonal(x = 1 / t$s) %*% M %*% Matrix::Diagonal(x = t$a),
                       Matrix::Diagonal(extra))
    H <- Matrix::crossprod(J, Hu %*% J) + Matrix::Diagonal(x = d)
    H <- Matrix::forceSymmetric(methods::as(H, "CsparseMatrix"))
    H@Dimnames <- list(NULL, NULL)
    H
  }
  list(S = S, dim = S + extra, has_home = has_home, has_ties = has_ties,
       model = list(log_post = log_post, grad = gradient, log_post_batch = log_post_batch,
                    hessian = hessian))
}

# Team games: the units' pairs (bt_pairs()) as the units' model.
team_game_pairs <- function(comparisons, data) {
  u <- data$units
  cmp <- comparisons
  up <- bt_pairs(u$si, u$sj, cmp$win_i, cmp$win_j, cmp$tie, cmp$home,
                 S = u$n_strengths, has_ties = data$has_ties, has_home = data$has_home)
  unit <- list(log_post = function(q, prior, grad) bt_log_post(q, up, prior, grad),
               grad = function(q, prior) bt_grad(q, up, prior),
               log_post_batch = function(Q, prior) bt_log_post_batch(Q, up, prior),
               hessian = function(q, prior) bt_hessian(q, up, prior))
  team_composed_pairs(data$M, data$n_strengths, u$n_strengths, unit,
                      data$has_home, data$has_ties)
}

# Which moves run: unlike players' pairs (bt_moves_setup()), the
# Hamiltonian move at every size up to 5000 strengths and the independence
# move only when asked for. A player's strength is told apart from its
# team-mates' only by the lineups it played in, and the posterior is far
# from the normal of the mode that the independence move proposes from:
# on bench/teams_moves.R's copy of the vignette's 16 players in lineups of
# 3 (200 games; 1000 draws x 2 chains, one run of each) the independence
# move alone gave 30 effective draws of the lowest share per CPU second
# (the augmentation alone 22), the Hamiltonian move 540, both 370.
team_moves_choice <- function(settings, dim) {
  hmc <- if (is.null(settings$hmc)) dim <= 5000L else settings$hmc
  imh <- if (is.null(settings$imh)) FALSE else settings$imh
  list(hmc = hmc, imh = imh)
}

# What the moves need, once before the chains (NULL with both off): as
# bt_moves_setup() makes it, on the composed pairs of `dim` parameters
# (a promise, made only where the moves run).
team_moves_setup <- function(pairs, settings, K, games, dim = pairs$dim) {
  use <- team_moves_choice(settings, dim)
  if (!use$hmc && !use$imh) return(NULL)
  strengths <- flat_prior(strength_prior(settings, K, pairs$S %/% K))
  prior <- bt_prior(strengths, settings$theta_prior, settings$home_prior)
  mode <- team_mode(pairs, prior, use$imh)
  if (is.function(prior$strengths$settle)) for (r in 1:3) {
    prior$strengths$settle(exp(mode$q[seq_len(pairs$S)]))
    mode <- team_mode(pairs, prior, use$imh, mode$q)
  }
  hmc <- use$hmc && bt_metric_ok(mode, "diag")
  imh <- use$imh && bt_metric_ok(mode, "sparse")
  if (!hmc && !imh) return(NULL)
  led <- games >= 8 * pairs$S
  list(pairs = pairs, prior = prior, mode = mode, hmc = hmc, imh = imh, contest = NULL,
       davidson = FALSE, steps = if (dim > 300L) 8L else 4L, tries = 4L, metric = "diag",
       length = bt_hmc_length(led), spread = bt_hmc_spread(led),
       augment_every = if (hmc) 10L else 50L)
}

# The posterior mode by limited-memory BFGS on the gradient alone, then the
# Hessian there (and its Cholesky factor where the independence move needs
# it). bt_mode()'s Newton steps on the Gauss-Newton Hessian converge
# linearly here, and each factors a Hessian that the lineups' random
# mixing of players fills in: 2000 players in 20000 games of three against
# three took 60 s to find their mode. The moves stay exact wherever they
# are centred; a search that fails falls back to bt_mode().
team_mode <- function(pairs, prior, chol = FALSE, q = numeric(pairs$dim)) {
  fit <- tryCatch(stats::optim(q, function(v) -as.vector(bt_log_post(v, pairs, prior)),
                               function(v) -bt_grad(v, pairs, prior), method = "L-BFGS-B",
                               lower = -50, upper = 50,
                               control = list(maxit = 1000L, factr = 10)),
                  error = function(e) NULL)
  if (is.null(fit) || !all(is.finite(fit$par))) return(bt_mode(pairs, prior, q))
  H <- bt_hessian(fit$par, pairs, prior)
  list(q = fit$par, lp = -fit$value, H = H,
       chol = if (chol) tryCatch(bt_chol(H), error = function(e) NULL))
}

# ---- Placings of teams -----------------------------------------------------

# The placings' log-likelihood in the units' strengths `s` (K blocks of U,
# flat) on the layout `lay` of the rankings of units, with its gradient in
# log(s) as a "grad" attribute: a unit chosen at a position gains the row's
# weight, and every unit still in the running at a stage loses weight
# times its share there. `at` (team_pl_index()) gives each position's and
# each rest entry's index into s. In TolvaneCore (src/core/teams.cpp):
# the Hamiltonian move calls it at every leapfrog step.
team_pl_loglik <- function(lay, at, s, grad = FALSE) {
  out <- .Call(`_TolvaneCore_team_rankings_loglik`$address, s, at$w, at$e, at$flat,
               at$rest, at$rest_row, grad)
  ll <- out[1L]
  if (grad) attr(ll, "grad") <- out[-1L]
  ll
}

# Each position's and rest entry's index into the flat units' strengths
# (K blocks of U), row by row in its group's block, with the layout's
# parts as TolvaneCore's routine takes them.
team_pl_index <- function(lay, group, U) {
  off <- as.integer((group - 1L) * U)
  at <- list(pos = lapply(seq_along(lay$e), function(k) off[seq_len(lay$e[k])] + lay$cols[[k]]),
             rest = off[lay$rest_row] + lay$rest_item)
  at$flat <- as.integer(unlist(at$pos, use.names = FALSE))
  at$rest <- as.integer(at$rest)
  at$rest_row <- as.integer(lay$rest_row)
  at$w <- as.numeric(lay$w)
  at$e <- as.integer(lay$e)
  at
}

# Placings of teams as a pair list: the units' model is the placings'
# log-likelihood (no home, no ties), minus its Hessian the Fisher
# information of each stage's choice, sum w (diag(p) - p p').
team_ranking_pairs <- function(lay, group, M, P, K) {
  U <- nrow(M)
  at <- team_pl_index(lay, group, U %/% K)
  # Each stage's units: the chosen one and those after it, then the rest.
  stage_sets <- team_pl_stages(lay, at)
  unit <- list(
    log_post = function(q, prior, grad) team_pl_loglik(lay, at, exp(q), grad),
    grad = function(q, prior) attr(team_pl_loglik(lay, at, exp(q), TRUE), "grad"),
    log_post_batch = function(Q, prior) {
      S <- exp(Q)
      vapply(seq_len(ncol(S)), function(b) team_pl_loglik(lay, at, S[, b]), numeric(1))
    },
    hessian = function(q, prior) team_pl_information(stage_sets, exp(q), U))
  team_composed_pairs(M, P * K, U, unit)
}

# The stages of the layout as (stage, unit) entries, with each stage's
# weight and the pairs of entries within each stage (`ii`, `jj`): stage
# (row r, position k) holds the units at positions k and after of row r,
# and its rest.
team_pl_stages <- function(lay, at) {
  E <- length(lay$e)
  n <- length(lay$row)
  len <- tabulate(unlist(lapply(lay$e, seq_len)), n)
  # Position k of row r is entry start[k] + r of the flat positions.
  start <- cumsum(c(0L, lay$e))[seq_len(E)]
  stage_row <- rep.int(seq_len(n), len)
  stage_k <- sequence(len)
  # Stage (r, k) holds positions k..len[r] of r, then r's rest.
  pos_k <- sequence(len[stage_row] - stage_k + 1L, stage_k)
  pos_stage <- rep.int(seq_along(stage_row), len[stage_row] - stage_k + 1L)
  pos_unit <- at$flat[start[pos_k] + stage_row[pos_stage]]
  rest_by_row <- split(at$rest, factor(at$rest_row, seq_len(n)))
  rest_n <- lengths(rest_by_row)[stage_row]
  rest_stage <- rep.int(seq_along(stage_row), rest_n)
  rest_unit <- unlist(rest_by_row[stage_row], use.names = FALSE)
  o <- order(c(pos_stage, rest_stage))
  stage <- c(pos_stage, rest_stage)[o]
  unit <- c(pos_unit, rest_unit)[o]
  size <- tabulate(stage, length(stage_row))
  first <- cumsum(c(0L, size))[stage]
  m <- size[stage]
  ii <- rep.int(seq_along(stage), m)
  jj <- first[ii] + sequence(m)
  list(stage = stage, unit = unit, w = lay$w[stage_row], n = length(stage_row),
       ii = ii, jj = jj)
}

# Minus the Hessian of the placings' log-likelihood in the units'
# log-strengths: sum over stages of w (diag(p) - p p'), dense up to 2000
# units.
team_pl_information <- function(st, s, U) {
  if (!st$n) return(matrix(0, U, U))
  x <- s[st$unit]
  tot <- as.vector(rowsum(x, st$stage, reorder = TRUE))
  p <- x / tot[st$stage]
  wp <- st$w[st$stage] * p
  off <- Matrix::sparseMatrix(i = st$unit[st$ii], j = st$unit[st$jj],
                              x = wp[st$ii] * p[st$jj], dims = c(U, U))
  H <- Matrix::Diagonal(x = tabulate_weighted(st$unit, wp, U)) - off
  if (U <= 2000L) unname(as.matrix(H)) else H
}

# What the moves of placings of teams need, once before the chains.
team_ranking_moves_setup <- function(chain_data, tr, settings) {
  K <- chain_data$K
  P <- chain_data$P
  lay <- chain_data$layout
  stages <- sum(vapply(lay$e, function(e) sum(lay$w[seq_len(e)]), 0))
  team_moves_setup(team_ranking_pairs(lay, chain_data$group,
                                      team_matrix(tr$members, tr$contributions, P, K), P, K),
                   settings, K, stages, dim = P * K)
}

# One chain's moves on placings of teams, whose state holds the K x P
# strengths as a matrix: bt_chain_moves() on them flattened set after set.
team_ranking_chain_moves <- function(setup, strengths) {
  moves <- bt_chain_moves(setup, strengths)
  function(state, warmup) {
    K <- nrow(state$lambda)
    flat <- list(lambda = as.vector(t(state$lambda)), theta = 1, home = 1, m = state$m)
    flat <- moves$step(flat, warmup)
    state$lambda <- matrix(flat$lambda, K, byrow = TRUE)
    state$m <- flat$m
    state
  }
}
