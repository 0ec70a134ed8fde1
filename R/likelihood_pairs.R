# The likelihood of paired comparisons, in one place: every sampler,
# log_lik() and predict() reach the model of a record's games through the
# functions below.
#
# A record holds the games between sides i and j (i first, and i the side
# at home where the record has a home side); A = wins of i + ties and
# B = wins of j + ties. With a and b the sides' effective strengths (home
# advantage and contest multipliers included) and d = log(a / b):
#   Rao and Kupper (1967), theta = 1 + e^u and c = log(theta):
#     P(i beats j) = sigmoid(d - c),  P(j beats i) = sigmoid(-d - c),
#     P(tie) = (theta^2 - 1) sigmoid(d - c) sigmoid(-d - c),
#   so a tie counts as one win each plus log(theta^2 - 1); without ties
#   c = 0 and the model is Bradley and Terry's.
#   Davidson (1970), nu = e^v:
#     P(i beats j) = e^(d/2) / S,  P(j beats i) = e^(-d/2) / S,
#     P(tie) = e^v / S,  S = e^(d/2) + e^(-d/2) + e^v,
#   a log-sum-exp of terms linear in (d, v): concave on the log scale.
# The moves of R/bt_moves.R and R/bt_davidson.R sum these terms over the
# records and scatter their derivatives to the strengths; the chain over
# periods (R/prior_dynamic.R) uses pairs_likelihood().

log1pexp <- function(z) -stats::plogis(-z, log.p = TRUE)
sigmoid <- function(z) stats::plogis(z)
# log(sigmoid(z)) and sigmoid(z) for long vectors: the same values as
# plogis() to rounding, stable at both ends, in about a third of its time.
log_sigmoid <- function(z) 0.5 * (z - abs(z)) - log1p(exp(-abs(z)))
sigmoid_fast <- function(z) 1 / (1 + exp(-z))

# log(theta^2 - 1) at u = log(theta - 1): what a tie adds to its two wins.
rk_log_tie <- function(u) u + log(2) + log1pexp(u - log(2))

# Rao and Kupper, per record (vectors or matrices of d alike): the
# log-likelihood of the wins, ties counted as a win each, and its
# derivative in d; c = log(theta).
# Without ties (c = 0) the moves use log sigmoid(-d) = log sigmoid(d) - d.
rk_wins_loglik <- function(d, c, A, B) A * log_sigmoid(d - c) + B * log_sigmoid(-d - c)
rk_wins_grad <- function(d, c, A, B) A * sigmoid_fast(c - d) - B * sigmoid_fast(c + d)
# Over all records at once, in TolvaneCore (src/core/pairs.cpp), as the
# Hamiltonian move needs them: the sum of rk_wins_loglik(), and the sum of
# rk_wins_grad() to each strength by bt_scatter() (home's and, with c, the
# derivative in c: see bt_grad()). `c` NULL: no ties, c = 0, where the
# log-likelihood is sum(G log sigmoid(d)) - sum(B d) with G = A + B games.
# TolvaneCore's routines are called by their registered address, which
# .Call takes as it takes the routine (arity checked alike): R CMD check
# counts a package's first shared object only as its own, and would take
# calls of the second's routines for calls into another package.
rk_wins_loglik_sum <- function(d, c, A, B)
  .Call(`_TolvaneCore_pairs_loglik`$address, d, c, A, B)
# The same sum as the static moves take it, the value of the compiled
# sweeps (src/core/pairs_terms.h): the log of a product of the records'
# probabilities, a few times cheaper than a log per record.
# With `sides` (bt_sides()), both take the records' probabilities from the
# sides' strengths, a division each in place of an exponential.
rk_wins_logprod <- function(d, c, A, B, sides = NULL)
  .Call(`_TolvaneCore_pairs_logprod`$address, d, c, A, B, sides$a, sides$b)
rk_wins_grad_scatter <- function(d, c, A, B, pairs, sides = NULL) {
  sc <- pairs$scatter
  .Call(`_TolvaneCore_pairs_grad`$address, if (is.null(sides)) d else sides$a, c, A, B,
        sc$ends_i, sc$strength_i, sc$order_j, sc$ends_j, sc$strength_j, as.integer(pairs$S),
        if (pairs$has_home) pairs$home, sides$b)
}

# Davidson's pieces of log(S) at every record: with h = |d| / 2 and
# m = max(h, v), e1 = e^(h - m), e2 = e^(-h - m), e3 = e^(v - m) and s their
# sum, so that log(S) = m + log(s), the win probabilities are e1 / s and
# e2 / s (the larger first) and the tie's e3 / s. `v` is one value or one
# per record.
dv_terms <- function(d, v) {
  h <- abs(d) / 2
  m <- pmax(h, v)
  e1 <- exp(h - m)
  e2 <- exp(-h - m)
  e3 <- exp(v - m)
  s <- e1 + e2 + e3
  list(log_s = m + log(s), diff = sign(d) * (e1 - e2) / s,
       sum = (e1 + e2) / s, tie = e3 / s)
}

# Davidson, per record: the log-likelihood of wins of i, wins of j and ties.
dv_record_loglik <- function(d, v, win_i, win_j, tie)
  0.5 * (win_i - win_j) * d + tie * v - (win_i + win_j + tie) * dv_terms(d, v)$log_s

# The log-probability of each record's games, taken one by one (no
# multinomial coefficient), at d: Rao and Kupper's with tie parameter
# `theta`, or Davidson's when `nu` is given.
pair_record_loglik <- function(d, win_i, win_j, tie, theta = 1, nu = NULL) {
  if (!is.null(nu)) return(dv_record_loglik(d, log(nu), win_i, win_j, tie))
  ll <- rk_wins_loglik(d, log(theta), win_i + tie, win_j + tie)
  drawn <- tie > 0
  ll[drawn] <- ll[drawn] + tie[drawn] * rk_log_tie(log(theta - 1))
  ll
}

# The probabilities of the three outcomes at d, one row per record:
# columns `win_i`, `win_j` and `tie`.
pair_outcome_probs <- function(d, theta = 1, nu = NULL) {
  if (!is.null(nu)) {
    t <- dv_terms(d, log(nu))
    return(cbind(win_i = (t$sum + t$diff) / 2, win_j = (t$sum - t$diff) / 2, tie = t$tie))
  }
  c <- log(theta)
  p_i <- sigmoid(d - c)
  p_j <- sigmoid(-d - c)
  cbind(win_i = p_i, win_j = p_j, tie = (theta^2 - 1) * p_i * p_j)
}

# d of each record from the strengths of every item: `i`, `j` the sides,
# `at_home` whether i had the home advantage, `log_mult` each side's log
# contest multiplier (list(i, j), or NULL).
pair_log_ratio <- function(lambda, i, j, at_home = FALSE, home = 1, log_mult = NULL) {
  x <- log(lambda)
  d <- x[i] - x[j]
  at_home <- rep_len(as.logical(at_home), length(d))
  d[at_home] <- d[at_home] + log(home)
  if (!is.null(log_mult)) d <- d + log_mult$i - log_mult$j
  d
}

# The games' log-likelihood of the log-strengths X given log theta `c` (log
# nu with Davidson's ties) and log home `eta`, its gradient in X, and the
# diagonal of its information (for the metric of the chain's Hamiltonian
# move).
pairs_likelihood <- function(cmp, n, davidson = FALSE) {
  i <- cmp$i
  j <- cmp$j
  A <- as.double(cmp$win_i + cmp$tie)
  B <- as.double(cmp$win_j + cmp$tie)
  h <- as.numeric(cmp$home)
  P <- length(i)
  # Sums a per-record vector to each strength, +f to i and -f to j.
  Dt <- Matrix::sparseMatrix(i = c(i, j), j = rep(seq_len(P), 2L),
                             x = rep(c(1, -1), each = P), dims = c(n, P))
  Dabs <- abs(Dt)
  if (davidson) {
    games <- cmp$win_i + cmp$win_j + cmp$tie
    half <- 0.5 * (cmp$win_i - cmp$win_j)
    return(list(
      loglik = function(X, v, eta) {
        d <- X[i] - X[j] + eta * h
        sum(dv_record_loglik(d, v, cmp$win_i, cmp$win_j, cmp$tie))
      },
      grad = function(X, v, eta) {
        t <- dv_terms(X[i] - X[j] + eta * h, v)
        as.vector(Dt %*% (half - 0.5 * games * t$diff))
      },
      info = function(X, v, eta) {
        t <- dv_terms(X[i] - X[j] + eta * h, v)
        as.vector(Dabs %*% (games * (t$sum - t$diff^2) / 4))
      }))
  }
  list(
    # The same likelihood for the compiled leapfrog (src/core/dynamic.cpp);
    # a likelihood without `core` (given in R) moves by the R path.
    core = list(as.integer(i), as.integer(j), as.double(A), as.double(B), as.double(h)),
    # sum(rk_wins_loglik(d, c, A, B)), in TolvaneCore.
    loglik = function(X, c, eta) rk_wins_loglik_sum(X[i] - X[j] + eta * h, c, A, B),
    grad = function(X, c, eta) {
      d <- X[i] - X[j] + eta * h
      as.vector(Dt %*% rk_wins_grad(d, c, A, B))
    },
    info = function(X, c, eta) {
      d <- X[i] - X[j] + eta * h
      s1 <- sigmoid_fast(d - c)
      s2 <- sigmoid_fast(-d - c)
      as.vector(Dabs %*% (A * s1 * (1 - s1) + B * s2 * (1 - s2)))
    }
  )
}
