# Exact posteriors of small models by quadrature on a grid, and the model's
# outcome probabilities written out from their formulas, to check the
# sampler against.

# Midpoints of k equal cells on (lo, hi).
cells <- function(lo, hi, k) lo + (seq_len(k) - 0.5) * (hi - lo) / k

# Mean and quantiles of every axis of a grid posterior, from the log of the
# unnormalised density at each grid point (first axis varying fastest).
grid_posterior <- function(log_post, axes, probs = c(0.05, 0.95)) {
  grid <- do.call(expand.grid, axes)
  lp <- do.call(log_post, as.list(grid))
  w <- array(exp(lp - max(lp)), lengths(axes))
  w <- w / sum(w)
  lapply(stats::setNames(seq_along(axes), names(axes)), function(d) {
    x <- axes[[d]]
    m <- apply(w, d, sum)
    h <- x[2] - x[1]
    q <- stats::approx(c(0, cumsum(m)), c(x[1] - h / 2, x + h / 2),
                       xout = probs, ties = "ordered")$y
    list(mean = sum(x * m), probs = probs, quantiles = q, step = h)
  })
}

# Draws (iterations x chains) against a grid marginal: the mean within 4
# Monte Carlo standard errors, the quantiles within 4 of theirs, both plus
# half a grid step.
expect_grid_draws <- function(x, ref, label) {
  err <- abs(mean(x) - ref$mean)
  expect_true(err < 4 * posterior::mcse_mean(x) + ref$step / 2,
              label = sprintf("%s: mean %.4f vs exact %.4f", label, mean(x),
                              ref$mean))
  q <- stats::quantile(x, ref$probs, names = FALSE)
  q_mcse <- vapply(ref$probs, function(p) posterior::mcse_quantile(x, p),
                   numeric(1))
  expect_true(all(abs(q - ref$quantiles) < 4 * q_mcse + ref$step / 2),
              label = sprintf("%s: quantiles %s vs exact %s", label,
                              toString(signif(q, 4)),
                              toString(signif(ref$quantiles, 4))))
}

# P(i beats j), P(j beats i) and P(tie) when i (strength a) and j (strength
# b) meet, i with the advantage where `at_home`.
rk_probs <- function(a, b, theta = 1, home = 1, at_home = FALSE) {
  a <- a * home^at_home  # home^FALSE is 1
  list(i = a / (a + theta * b), j = b / (b + theta * a),
       tie = (theta^2 - 1) * a * b / ((a + theta * b) * (theta * a + b)))
}

# The same under Davidson's model of ties.
dv_probs <- function(a, b, nu, home = 1, at_home = FALSE) {
  a <- a * home^at_home
  den <- a + b + nu * sqrt(a * b)
  list(i = a / den, j = b / den, tie = nu * sqrt(a * b) / den)
}

# Log-likelihood of a data frame of games between players "A" and "B"
# (columns winner, loser, count, tie, home) at strengths p and 1 - p;
# Davidson's ties when `nu` is given.
two_player_loglik <- function(games, p, theta = 1, home = 1, nu = NULL) {
  probs <- if (is.null(nu)) function(a, b, at_home) rk_probs(a, b, theta, home, at_home)
           else function(a, b, at_home) dv_probs(a, b, nu, home, at_home)
  ll <- 0
  for (r in seq_len(nrow(games))) {
    g <- games[r, ]
    pa <- if (g$winner == "A") p else 1 - p
    at_home <- !is.na(g$home) && g$home == g$winner
    lost_home <- !is.na(g$home) && g$home == g$loser
    pr <- probs(pa, 1 - pa, at_home)
    if (lost_home) pr <- probs(1 - pa, pa, TRUE)
    prob <- if (g$tie) pr$tie else if (lost_home) pr$j else pr$i
    ll <- ll + g$count * log(prob)
  }
  ll
}

# Log prior density of the per-period shares p1 = A1 / (A1 + B1) and p2 =
# A2 / (A2 + B2) of two items over two periods, each item's pair of
# strengths one step of the gamma chain (marginal Gamma(a, 1), correlation
# rho), at every point of p1 x p2 for one rho. Given the counts cA, cB of
# the two chains the scales integrate out in closed form, leaving
#   sum over cA, cB of (p1 p2)^(a - 1 + cA) ((1 - p1)(1 - p2))^(a - 1 + cB)
#   rho^(cA + cB) (1 - rho)^(2a) Gamma(2a + cA + cB)^2 /
#   (cA! cB! Gamma(a + cA) Gamma(a + cB)),
# summed to `cmax` each (4^-(cA + cB) moved into the powers to stay finite).
dynamic_two_by_two_prior <- function(p1, p2, rho, a, cmax = 200) {
  k <- 0:cmax
  C <- outer(k, k, `+`)
  logW <- 2 * lgamma(2 * a + C) - outer(lgamma(k + 1) + lgamma(a + k),
                                        lgamma(k + 1) + lgamma(a + k), `+`) +
    C * (log(rho) - log(4))
  u <- log(4 * p1 * p2)
  v <- log(4 * (1 - p1) * (1 - p2))
  top <- max(logW)
  U <- exp(outer(u, k))
  V <- exp(outer(v, k))
  s <- rowSums((U %*% exp(logW - top)) * V)
  (a - 1) * (log(p1 * p2) + log((1 - p1) * (1 - p2))) + 2 * a * log1p(-rho) +
    log(s) + top
}

# Log prior density, up to a constant, of the shares of three items a, b,
# c in period 1 (xa, xb, 1 - xa - xb) and of a's share p2 against b in
# period 2, under the gamma chain (shape a, correlation rho, phi = rho /
# (1 - rho)), c being active in period 1 only. Given the counts cA, cB of
# the chains of a and b, the scales integrate out in closed form, leaving
#   (a - 1) log(xa xb xc p2 (1 - p2)) - 3a log D + log sum over cA, cB of
#   Gamma(3a + C) Gamma(2a + C) / (cA! cB! Gamma(a + cA) Gamma(a + cB))
#   U^cA V^cB,
# with C = cA + cB, D = 1 + phi (1 - xc), U = phi xa p2 / D and V = phi xb
# (1 - p2) / D; summed to `cmax` each (4^-C moved into the powers).
dynamic_three_two_prior <- function(xa, xb, p2, rho, a, cmax = 120) {
  xc <- 1 - xa - xb
  phi <- rho / (1 - rho)
  D <- 1 + phi * (1 - xc)
  k <- 0:cmax
  C <- outer(k, k, `+`)
  logW <- lgamma(3 * a + C) + lgamma(2 * a + C) -
    outer(lgamma(k + 1) + lgamma(a + k), lgamma(k + 1) + lgamma(a + k), `+`) -
    C * log(4)
  top <- max(logW)
  W <- exp(logW - top)
  u <- log(4 * phi * xa * p2 / D)
  v <- log(4 * phi * xb * (1 - p2) / D)
  s <- numeric(length(xa))
  for (ch in split(seq_along(xa), ceiling(seq_along(xa) / 20000))) {
    U <- exp(outer(u[ch], k))
    V <- exp(outer(v[ch], k))
    s[ch] <- rowSums((U %*% W) * V)
  }
  (a - 1) * log(xa * xb * xc * p2 * (1 - p2)) - 3 * a * log(D) + log(s) + top
}
