# Ties in rankings by the Davidson-Luce model (Firth, Kosmidis and Turner,
# 2019), for pl_gibbs(..., tie_model = "davidson-luce"). A ranking is a
# sequence of groups of tied items; at each stage the next group T is
# chosen from the items S of its set still unchosen with probability
#   delta_|T| g(T) / Z(S),  g(T) = (prod over T of lambda)^(1 / |T|),
#   Z(S) = sum over d = 1..D of delta_d e_d(S, d),
# D the largest group in the data, delta_1 = 1 and e_d(S, d) the sum of
# g(U) over the subsets U of S of size d: the elementary symmetric
# polynomial of order d of the lambda^(1/d) of S. A stage whose set holds
# one item is forced and left out.
#
# With x = log(lambda) and u_d = log(delta_d), log Z is a log-sum-exp of
# terms linear in (x, u), so the log-likelihood is concave in them. No gamma
# augmentation is known: the Hamiltonian and independence moves of
# R/bt_moves.R, with the prior's rescaling move, are the whole sampler.
# They reach this model through the `model` member of their pair list; q is
# the K x J log-strengths set after set, then u_2, ..., u_D.
#
# Cost: a log-likelihood (dl_core(), compiled) runs the recursion e_k +=
# y_j e_(k-1) over each stage's items once per order d, D (D + 1) / 2
# products per item; the gradient adds the leave-one-out polynomials, about
# as many again. So an evaluation costs the stages' items x D^2 (200 full
# rankings of 20 items with ties up to 4: 0.5 ms with the gradient, 10
# times less than the R code it replaced; bench/davidson_luce.R), and a
# Hamiltonian sweep about four of them. The layout still keeps a stages x
# J row of each stage's set.

# The stages of parsed rankings (R/rankings.R), with duplicates merged or
# not. Rankings of weight 0 are dropped unless `drop_unweighted` is FALSE.
#   J, K, D     items, strength sets, largest group
#   out         stages x J logical: the items not in the stage's set
#   g, w, size  each stage's strength set, weight and chosen group's size
#   ranking     each stage's ranking (index into the parsed rankings)
#   chosen      the (stage, item) pairs of the chosen groups
#   A, n        sum of w / size over each set's chosen items (K x J), and
#               of w over the stages choosing a group of each size (D)
#   items, ends the stages' sets for TolvaneCore (dl_sets())
dl_layout <- function(data, D, K = 1L, drop_unweighted = TRUE) {
  N <- length(data$length)
  J <- length(data$items)
  len <- data$length
  named <- data$named
  tied <- if (is.null(data$tied)) logical(length(named)) else data$tied
  ranking <- rep.int(seq_len(N), len)
  in_set <- switch(data$sets,
    all = matrix(TRUE, N, J),
    named = {
      m <- matrix(FALSE, N, J)
      m[cbind(ranking, named)] <- TRUE
      m
    },
    listed = {
      m <- matrix(FALSE, N, J)
      m[cbind(ranking, named)] <- TRUE
      m[cbind(rep.int(seq_len(N), data$unnamed_length), data$unnamed)] <- TRUE
      m
    })
  # The group of every named item within its ranking, and each ranking's
  # number of groups (its stages).
  starts <- cumsum(!tied)
  before <- c(0L, starts)[cumsum(c(0L, len))[seq_len(N)] + 1L]
  grp <- starts - before[ranking]
  G <- tabulate(ranking[!tied], N)
  stage_off <- cumsum(c(0L, G))[seq_len(N)]
  n_stage <- sum(G)
  stage_ranking <- rep.int(seq_len(N), G)
  stage <- stage_off[ranking] + grp
  # Every stage's set: the ranking's, less the groups chosen before it.
  keep <- in_set[stage_ranking, , drop = FALSE]
  later <- G[ranking] - grp
  keep[cbind(rep.int(stage, later) + sequence(later), rep.int(named, later))] <- FALSE
  size <- tabulate(stage, n_stage)
  w <- data$weights[stage_ranking]
  used <- .rowSums(keep, n_stage, J) > 1
  if (drop_unweighted) used <- used & w > 0
  at <- integer(n_stage)
  at[used] <- seq_len(sum(used))
  g <- if (is.null(data$group)) rep(1L, n_stage) else data$group[stage_ranking]
  pick <- at[stage] > 0L
  chosen <- cbind(stage = at[stage][pick], item = named[pick])
  lay <- list(J = J, K = K, D = D, out = !keep[used, , drop = FALSE],
              g = as.integer(g[used]), w = as.double(w[used]), size = size[used],
              ranking = stage_ranking[used], chosen = chosen)
  share <- lay$w[chosen[, "stage"]] / lay$size[chosen[, "stage"]]
  A <- matrix(0, K, J)
  if (length(share))
    A[] <- tabulate_weighted(lay$g[chosen[, "stage"]] + K * (chosen[, "item"] - 1L),
                             share, K * J)
  lay$A <- A
  lay$n <- tabulate_weighted(lay$size, lay$w, D)
  c(lay, dl_sets(lay$out))
}

tabulate_weighted <- function(bin, w, n) {
  out <- numeric(n)
  if (length(bin)) {
    s <- rowsum(w, bin)
    out[as.integer(rownames(s))] <- s
  }
  out
}

# The largest group of tied items in parsed rankings (1 without ties).
dl_max_tie <- function(data) {
  if (is.null(data$tied) || !any(data$tied)) return(1L)
  r <- rle(cumsum(!data$tied))
  max(r$lengths)
}

# The stages' sets as TolvaneCore takes them: every stage's items in
# order (`items`) and where its run of them ends (`ends`).
dl_sets <- function(out) {
  J <- ncol(out)
  at <- which(!t(out)) - 1L
  list(items = as.integer(at %% J + 1L),
       ends = as.integer(cumsum(tabulate(at %/% J + 1L, nrow(out)))))
}

# The Davidson-Luce terms in TolvaneCore (src/core/davidson_luce.cpp), at
# log-strengths x set after set and u = log(delta_2..D), or at the columns
# of x (K J x B) and u ((D - 1) x B): `what` 0 gives log Z of every stage
# (stages x B), 1 the weighted log-likelihood at each point, 2 at one point
# followed by its gradient in x (set after set) and in u. Each stage is
# scaled by its largest strength, which divides out of every term of Z, so
# that lambda^(1/d) is at most 1 and the recursions e_k += y_j e_(k-1) add
# positive numbers only; the leave-one-out polynomials e_k(S - j) = e_k(S) -
# y_j e_(k-1)(S - j) then lose at most a few units of rounding of their
# stage's Z. The powers exp((x_j - x_top) / d) depend on the stage through
# its top item only, and are computed once per top where stages share them.
dl_core <- function(lay, x, u, what)
  .Call(`_TolvaneCore_dl_loglik`$address, lay$ends, lay$items, lay$g, lay$w, lay$A,
        lay$n, x, u, what)

# Log-likelihood of each ranking (as one judge gave it) at the columns of x
# (K J log-strengths, set after set) and of u ((D - 1) x B), each ranking
# under its set's strengths: N x B (0 for rankings that carry no
# information).
dl_ranking_loglik <- function(lay, x, u, N) {
  x <- as.matrix(x)
  B <- ncol(x)
  u <- matrix(u, lay$D - 1L, B)
  log_z <- dl_core(lay, x, u, 0L)
  ch <- lay$chosen
  num <- matrix(0, length(lay$g), B)
  if (nrow(ch)) {
    s <- rowsum(x[(lay$g[ch[, "stage"]] - 1L) * lay$J + ch[, "item"], , drop = FALSE],
                ch[, "stage"])
    num[as.integer(rownames(s)), ] <- s
  }
  stage <- rbind(0, u)[lay$size, , drop = FALSE] + num / lay$size - log_z
  out <- matrix(0, N, B)
  if (length(lay$g)) {
    s <- rowsum(stage, lay$ranking)
    out[as.integer(rownames(s)), ] <- s
  }
  out
}

# The moves' view of the model: a pair list (R/bt_moves.R) whose `model`
# gives the log posterior, its gradient, its value at many points and
# minus its Hessian. prior$delta is the Gamma(shape, rate) prior of each
# delta_d, d >= 2.
dl_pairs <- function(lay) {
  K <- lay$K
  J <- lay$J
  S <- K * J
  dim <- S + lay$D - 1L
  at_x <- seq_len(S)
  at_u <- S + seq_len(lay$D - 1L)
  log_post <- function(q, prior, grad = FALSE) {
    x <- q[at_x]
    u <- q[at_u]
    a <- prior$delta[1]
    b <- prior$delta[2]
    if (!grad)
      return(prior$strengths$log_density(x, dl_core(lay, x, u, 1L)) +
               sum(a * u - b * exp(u)))
    v <- dl_core(lay, x, u, 2L)
    lp <- prior$strengths$log_density(x, v[1L]) + sum(a * u - b * exp(u))
    attr(lp, "grad") <- c(prior$strengths$gradient(x, v[1L + at_x]),
                          v[1L + at_u] + a - b * exp(u))
    lp
  }
  gradient <- function(q, prior) attr(log_post(q, prior, TRUE), "grad")
  model <- list(
    log_post = log_post, grad = gradient,
    # All columns in one call; the same sums as log_post() column by column.
    log_post_batch = function(Q, prior) {
      X <- Q[at_x, , drop = FALSE]
      U <- Q[at_u, , drop = FALSE]
      prior$strengths$log_density_batch(X, dl_core(lay, X, U, 1L)) +
        .colSums(prior$delta[1] * U - prior$delta[2] * exp(U), lay$D - 1L, ncol(Q))
    },
    # Minus the Hessian by central differences of the gradient: it only
    # shapes the moves' metric and the mode's Newton steps.
    hessian = function(q, prior, h = 1e-5) {
      H <- vapply(seq_len(dim), function(k) {
        e <- numeric(dim)
        e[k] <- h
        (gradient(q - e, prior) - gradient(q + e, prior)) / (2 * h)
      }, numeric(dim))
      (H + t(H)) / 2
    })
  list(S = S, dim = dim, has_home = FALSE, has_ties = TRUE, model = model)
}

# What the moves need, computed once before the chains: the pair list, the
# prior, the mode and which moves run (as for Davidson's ties in
# bt_moves_setup(): the independence move up to 20 dimensions, the
# Hamiltonian move beyond).
dl_moves_setup <- function(lay, settings) {
  pairs <- dl_pairs(lay)
  prior <- list(strengths = flat_prior(strength_prior(settings, lay$K, lay$J)),
                delta = settings$delta_prior)
  dim <- pairs$dim
  # As in bt_moves_setup(): the independence move cannot follow a prior
  # with parameters of its own.
  hmc <- dim > 20L || !is.null(prior$strengths$update)
  imh <- !hmc
  mode <- bt_mode(pairs, prior)
  # A prior with parameters of its own is centred at the mode, as in
  # bt_moves_setup().
  if (is.function(prior$strengths$settle)) for (r in 1:3) {
    prior$strengths$settle(exp(mode$q[seq_len(pairs$S)]))
    mode <- bt_mode(pairs, prior, mode$q)
  }
  # A mode that gives no metric is replaced by the unit metric at the
  # origin: the moves stay exact, only slower.
  if (!((hmc && bt_metric_ok(mode, "diag")) || (imh && bt_metric_ok(mode, "sparse"))))
    mode <- list(q = numeric(dim), lp = NA_real_, H = diag(dim), chol = diag(dim))
  list(pairs = pairs, prior = prior, mode = mode, hmc = hmc, imh = imh,
       steps = if (dim > 300L) 8L else 4L, tries = 4L, metric = "diag",
       length = bt_hmc_length(sum(lay$w) >= 8 * pairs$S, davidson = TRUE),
       spread = bt_hmc_spread(sum(lay$w) >= 8 * pairs$S))
}

# The sampler: each sweep is the Hamiltonian or the independence move, then
# the prior's rescaling move of each set of strengths (the likelihood sees
# ratios within a set only). The state is the moves' own, list(q, lp,
# grad); the draws are lambda (set after set), then delta[2..D].
pl_dl_sampler <- function(data, settings) {
  setup <- data$moves
  pairs <- setup$pairs
  S <- pairs$S
  prior <- setup$prior
  prior$strengths <- flat_prior(strength_prior(settings, data$K, S %/% data$K))
  moves_sampler(setup, prior, settings, init = function() {
    c(log(as.vector(t(prior$strengths$init()))),
      log(floor_positive(stats::rgamma(pairs$dim - S, prior$delta[1],
                                       prior$delta[2]))))
  },
  record = function(state) floor_positive(exp(state$q)))
}

# Log-likelihood of parsed rankings under draws of K sets of strengths
# (D x K x J) and of delta (D x (max_tie - 1)): N x D x K, each ranking
# under every set, as pl_draws_loglik() gives it. Groups larger than the
# model's largest have probability 0.
dl_draws_loglik <- function(data, lambda, delta) {
  dims <- dim(lambda)
  N <- length(data$length)
  out <- array(0, c(N, dims[1], dims[2]))
  if (!N) return(out)
  D <- ncol(delta) + 1L
  big <- dl_max_tie(data) > D
  if (big) {
    too_big <- dl_group_sizes(data) > D
    out[too_big, , ] <- -Inf
    if (all(too_big)) return(out)
    data <- subset_rankings(data, which(!too_big))
  } else too_big <- logical(N)
  data$group <- NULL
  lay <- dl_layout(data, D, drop_unweighted = FALSE)
  rows <- which(!too_big)
  # Blocks of draws: one call each, its stages x draws of log Z kept small.
  blocks <- split(seq_len(dims[1]), (seq_len(dims[1]) - 1L) %/% 256L)
  for (k in seq_len(dims[2])) for (b in blocks) {
    x <- t(matrix(log(lambda[b, k, ]), length(b)))
    u <- t(log(delta[b, , drop = FALSE]))
    out[rows, b, k] <- dl_ranking_loglik(lay, x, u, length(rows))
  }
  out
}

# The largest group of tied items of each ranking.
dl_group_sizes <- function(data) {
  N <- length(data$length)
  tied <- if (is.null(data$tied)) logical(length(data$named)) else data$tied
  if (!length(tied)) return(integer(N))
  run <- cumsum(!tied)
  size <- tabulate(run)[run]
  ranking <- rep.int(seq_len(N), data$length)
  out <- integer(N)
  s <- tapply(size, ranking, max)
  out[as.integer(names(s))] <- s
  out
}

# The probability of each item being chosen first, alone, from all J items
# under each draw: D x K x J.
dl_first <- function(lambda, delta) {
  dims <- dim(lambda)
  J <- dims[3]
  D <- ncol(delta) + 1L
  lay <- c(list(J = J, K = 1L, D = D, g = 1L, w = 1, A = matrix(0, 1L, J), n = numeric(D)),
           dl_sets(matrix(FALSE, 1L, J)))
  out <- array(0, dims)
  u <- t(log(delta))
  for (k in seq_len(dims[2])) {
    x <- matrix(log(lambda[, k, ]), dims[1])
    out[, k, ] <- exp(x - as.vector(dl_core(lay, t(x), u, 0L)))
  }
  out
}
