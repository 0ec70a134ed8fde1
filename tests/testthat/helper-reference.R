# Plain-R references for the two kernels: the same variates, drawn one at a
# time in the documented order, so results and the seed can be compared with
# identical().

# The entry points' conversion: logical, double, complex and raw values are
# coerced with their attributes; anything else is left for the kernel to
# refuse.
as_storage <- function(x, type) {
  if (typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) {
    suppressWarnings(storage.mode(x) <- type)
  }
  unclass(x)
}

ref_updateZ <- function(pair_counts, strength_index, strengths) {
  pair_counts <- as_storage(pair_counts, "integer")
  strength_index <- as_storage(strength_index, "integer")
  strengths <- as_storage(strengths, "double")
  n <- nrow(pair_counts)
  if (ncol(pair_counts) < n) {
    stop("`pair_counts` must have at least as many columns as rows.")
  }
  if (length(strength_index) < n) {
    stop("`strength_index` must have an entry for every row of `pair_counts`.")
  }
  Z <- matrix(0, n, n)
  row_sums <- numeric(n)
  unit <- rep(NA_real_, n)
  for (i in seq_len(n)) {
    v <- strength_index[[i]]
    if (!is.na(v) && v >= 1 && v <= length(strengths)) unit[i] <- strengths[[v]]
  }
  for (j in seq_len(max(n - 1, 0))) {
    for (l in (j + 1):n) {
      m <- pair_counts[j, l]
      if (is.na(m) || m <= 0) next
      t <- unit[j] + unit[l]
      if (!is.finite(t) || t <= 0) next
      g <- suppressWarnings(rgamma(1, shape = m, scale = 1 / t))
      Z[j, l] <- Z[l, j] <- g
      row_sums[j] <- row_sums[j] + g
      row_sums[l] <- row_sums[l] + g
    }
  }
  list(Z = Z, rowSumsZ = row_sums)
}

ref_pl <- function(rankings, ranking_cluster, latent_strength) {
  rankings <- as_storage(rankings, "integer")
  ranking_cluster <- as_storage(ranking_cluster, "integer")
  latent_strength <- as_storage(latent_strength, "double")
  N <- nrow(rankings)
  L <- ncol(rankings)
  K <- nrow(latent_strength)
  J <- ncol(latent_strength)
  if (length(ranking_cluster) != N) {
    stop("`ranking_cluster` must have one label per ranking.")
  }
  if (K < 1 || J < 1) {
    stop("`latent_strength` must have at least one row and one column.")
  }
  augmentation <- matrix(0, N, L)
  exposure <- matrix(0, N, J)
  for (i in seq_len(N)) {
    cl <- ranking_cluster[[i]]
    if (is.na(cl) || cl < 1 || cl > K) {
      stop("`ranking_cluster` contains an out-of-range label.")
    }
    S <- 0
    for (j in seq_len(J)) {
      d <- latent_strength[cl, j]
      if (!is.finite(d) || d <= 0) {
        stop("`latent_strength` must be finite and strictly positive.")
      }
      S <- S + d
    }
    total <- 0
    removed <- 0
    for (k in seq_len(L)) {
      id <- rankings[i, k]
      if (is.na(id) || id < 1 || id > J) {
        stop("`rankings` contains an out-of-range item id.")
      }
      r <- S - removed
      if (!is.finite(r) || r <= 0) stop("PL risk-set strength became non-positive.")
      z <- suppressWarnings(rexp(1, rate = r))
      augmentation[i, k] <- z
      total <- total + z
      exposure[i, id] <- exposure[i, id] + total
      removed <- removed + latent_strength[cl, id]
    }
    for (m in seq_len(J)) {
      if (!(m %in% rankings[i, ])) exposure[i, m] <- exposure[i, m] + total
    }
  }
  list(augmentation = augmentation, exposure = exposure)
}

# Runs `f(...)` from `seed`; returns the value (or the error message) and the
# seed afterwards.
run_seeded <- function(f, ..., seed = 1) {
  set.seed(seed)
  value <- tryCatch(suppressWarnings(f(...)), error = conditionMessage)
  list(value = value, seed = .Random.seed)
}

expect_matches_reference <- function(kernel, reference, args, seed = 1, info = NULL) {
  got <- do.call(run_seeded, c(list(kernel), args, seed = seed))
  want <- do.call(run_seeded, c(list(reference), args, seed = seed))
  expect_identical(got$value, want$value, info = info)
  expect_identical(got$seed, want$seed, info = info)
}

# Random inputs mixing valid entries with every kind of unusable one.
sample_mixed <- function(n, good, bad, p_bad) {
  x <- good(n)
  hit <- runif(n) < p_bad
  x[hit] <- sample(bad, sum(hit), replace = TRUE)
  x
}

random_pair_args <- function(n, n_strengths = n, extra_cols = 0, p_bad = 0.1) {
  counts <- matrix(
    sample_mixed((n * (n + extra_cols)), function(k) rpois(k, 2), c(NA, 0L, -3L), p_bad),
    n, n + extra_cols
  )
  storage.mode(counts) <- "integer"
  index <- sample_mixed(n, function(k) sample.int(max(n_strengths, 1), k, TRUE),
                        c(NA, 0L, -1L, n_strengths + 1L), p_bad)
  storage.mode(index) <- "integer"
  strengths <- sample_mixed(n_strengths, function(k) rgamma(k, 2),
                            c(NA, NaN, Inf, -Inf, 0, -0.5, 1e308), p_bad)
  list(counts, index, strengths)
}

random_pl_args <- function(N, L, J, K, p_bad = 0) {
  rankings <- matrix(unlist(lapply(seq_len(N), function(i) sample.int(J, L))),
                     N, L, byrow = TRUE)
  cluster <- sample.int(K, N, replace = TRUE)
  strength <- matrix(rgamma(K * J, 2), K, J)
  if (p_bad > 0) {
    rankings[runif(N * L) < p_bad] <- sample(c(NA, 0L, J + 1L, -2L), 1)
    cluster[runif(N) < p_bad] <- sample(c(NA, 0L, K + 1L), 1)
    strength[runif(K * J) < p_bad] <- sample(c(NA, NaN, Inf, 0, -1), 1)
  }
  list(rankings, cluster, strength)
}

# Plain-R references for parsed rankings (see R/rankings.R): each ranking's
# choices one at a time, each from the items of its set not chosen yet.
ranking_sets <- function(data) {
  off <- c(0L, cumsum(data$length))
  uoff <- c(0L, cumsum(data$unnamed_length))
  lapply(seq_along(data$length), function(i) {
    named <- data$named[off[i] + seq_len(data$length[i])]
    set <- switch(data$sets, all = seq_along(data$items), named = named,
                  listed = c(named, data$unnamed[uoff[i] +
                                                 seq_len(data$unnamed_length[i])]))
    list(named = named, set = set)
  })
}

ref_pl_loglik <- function(data, lambda) {
  lambda <- matrix(lambda, ncol = length(data$items))
  rankings <- ranking_sets(data)
  out <- matrix(0, length(rankings), nrow(lambda))
  for (i in seq_along(rankings)) for (c in seq_len(nrow(lambda))) {
    left <- rankings[[i]]$set
    for (m in rankings[[i]]$named) {
      out[i, c] <- out[i, c] + log(lambda[c, m]) - log(sum(lambda[c, left]))
      left <- setdiff(left, m)
    }
  }
  out
}

# Expected exposure of every item in one augmentation under strengths `lam`,
# its variance, and the choice counts: a ranking of weight w waits
# Gamma(w, rate) at each position but a forced last one, during which every
# item still in its set is exposed.
ref_exposure <- function(data, lam) {
  J <- length(data$items)
  out <- list(mean = numeric(J), var = numeric(J), count = numeric(J))
  rankings <- ranking_sets(data)
  for (i in seq_along(rankings)) {
    w <- data$weights[i]
    left <- rankings[[i]]$set
    for (m in rankings[[i]]$named) {
      if (length(left) == 1L) break
      at_risk <- seq_len(J) %in% left
      rate <- sum(lam[left])
      out$mean <- out$mean + at_risk * w / rate
      out$var <- out$var + at_risk * w / rate^2
      out$count[m] <- out$count[m] + w
      left <- setdiff(left, m)
    }
  }
  out
}

# The R code that the TolvaneCore routines replaced, as references.

# Mean over the m chains of each variable's autocovariances at `lags`, for
# the variables `cols` of the centred draws `yc` (n x chains, chain-major
# within each variable).
ref_chain_autocovariances <- function(yc, n, m, lags, cols) {
  sub <- yc[, rep((cols - 1L) * m, each = m) + seq_len(m), drop = FALSE]
  C <- ncol(sub)
  N <- n * C
  out <- matrix(0, length(lags), length(cols))
  for (k in seq_along(lags)) {
    t <- lags[k]
    p <- if (t == 0L) sub * sub else sub * c(sub[(t + 1L):N], numeric(t))
    s <- .colSums(p, n, C)
    if (t > 0L) s <- s - .colSums(p[n - t + seq_len(t), , drop = FALSE], t, C)
    out[k, ] <- .colMeans(s, m, length(cols)) / n
  }
  out
}

# The pair log-likelihood summed over the records (c NULL: no ties).
ref_pairs_loglik <- function(d, c, A, B) {
  if (is.null(c)) return(sum((A + B) * log_sigmoid(d)) - sum(B * d))
  sum(rk_wins_loglik(d, c, A, B))
}

# The same sum as the log of a product of the records' probabilities
# (pairs_terms.h's LogProd): counts that are whole numbers up to 4 raise
# probabilities of at least 1e-16 in the product, rescaled by 2^500 as it
# shrinks; the other terms are summed as count * log_sigmoid().
ref_pairs_logprod <- function(d, c, A, B, sides = NULL) {
  prod <- 1
  expo <- 0
  rest <- 0
  add <- function(p, w, z) {
    if (w >= 0 && w <= 4 && w == floor(w) && p >= 1e-16) {
      t <- switch(w + 1, 1, p, p * p, p * p * p, (p * p) * (p * p))
      prod <<- prod * t
      if (prod < 2^-500) {
        prod <<- prod * 2^500
        expo <<- expo - 500
      }
    } else if (w != 0) rest <<- rest + w * log_sigmoid(z)
  }
  for (k in seq_along(d)) {
    if (!is.null(sides)) {
      p <- ref_side_terms(sides$a[k], sides$b[k], c, A[k], B[k])
      add(p$p1, A[k], if (is.null(c)) d[k] else d[k] - c)
      add(p$p2, B[k], if (is.null(c)) -d[k] else -d[k] - c)
    } else if (is.null(c)) {
      e <- exp(-d[k])
      s1 <- 1 / (1 + e)
      add(s1, A[k], d[k])
      add(e * s1, B[k], -d[k])
    } else {
      e1 <- exp(-(c - d[k]))
      e2 <- exp(-(c + d[k]))
      add(e1 * (1 / (1 + e1)), A[k], d[k] - c)
      add(e2 * (1 / (1 + e2)), B[k], -d[k] - c)
    }
  }
  log(prod) + expo * log(2) + rest
}

# A record's probabilities and gradient terms from its sides' strengths a
# and b (pairs_terms.h's wins_ab() and ties_ab()).
ref_side_terms <- function(a, b, c, A, B) {
  if (is.null(c)) {
    r <- 1 / (a + b)
    return(list(p1 = a * r, p2 = b * r, f = A - (A + B) * (a * r)))
  }
  th <- exp(c)
  r1 <- 1 / (a + th * b)
  r2 <- 1 / (th * a + b)
  f1 <- A * (th * b * r1)
  f2 <- B * (th * a * r2)
  list(p1 = a * r1, p2 = b * r2, f1 = f1, f2 = f2)
}

# Its gradient scattered to the strengths, then home's, then with ties the
# sum of both sides' parts: each strength's records summed in order, as i
# then as j (bt_scatter()'s sums, added one by one).
ref_pairs_grad <- function(d, c, A, B, pairs, sides = NULL) {
  if (!is.null(sides)) {
    t <- ref_side_terms(sides$a, sides$b, c, A, B)
    if (is.null(c)) return(ref_scatter(t$f, pairs))
    return(c(ref_scatter(t$f1 - t$f2, pairs), sum(t$f1 + t$f2)))
  }
  if (is.null(c)) return(ref_scatter(A - (A + B) * sigmoid_fast(d), pairs))
  f1 <- A * sigmoid_fast(c - d)
  f2 <- B * sigmoid_fast(c + d)
  c(ref_scatter(f1 - f2, pairs), sum(f1 + f2))
}
ref_scatter <- function(f, pairs) {
  sc <- pairs$scatter
  g <- numeric(pairs$S)
  runs <- function(f, ends, strength, sign) {
    k <- 0L
    for (r in seq_along(ends)) {
      s <- 0
      while (k < ends[r]) {
        k <- k + 1L
        s <- s + f[k]
      }
      g[strength[r]] <<- g[strength[r]] + sign * s
    }
  }
  runs(f, sc$ends_i, sc$strength_i, 1)
  runs(f[sc$order_j], sc$ends_j, sc$strength_j, -1)
  if (pairs$has_home) c(g, sum(f * pairs$home)) else g
}

# The Davidson-Luce terms (dl_core()) as R computed them, on the layout of
# dl_layout(): log Z of every stage under K x J log-strengths X and u =
# log(delta_2..D), with `grad` the derivatives of the weighted sum of log Z
# in X (K x J) and in u.
ref_dl_log_z <- function(lay, X, u, grad = FALSE) {
  D <- lay$D
  J <- lay$J
  n <- length(lay$g)
  Xs <- if (lay$K == 1L) matrix(X, n, J, byrow = TRUE) else X[lay$g, , drop = FALSE]
  Xs[lay$out] <- -Inf
  top <- Xs[cbind(seq_len(n), max.col(Xs, ties.method = "first"))]
  Xs <- Xs - top
  delta <- exp(c(0, u))
  Z <- numeric(n)
  Ys <- E <- vector("list", D)
  for (d in seq_len(D)) {
    Y <- exp(Xs / d)
    e <- c(list(rep(1, n)), rep(list(numeric(n)), d))
    for (j in seq_len(J)) {
      y <- Y[, j]
      for (k in seq.int(min(d, j), 1L, by = -1L))
        e[[k + 1L]] <- e[[k + 1L]] + y * e[[k]]
    }
    Z <- Z + delta[d] * e[[d + 1L]]
    Ys[[d]] <- Y
    E[[d]] <- e
  }
  out <- list(log_z = top + log(Z))
  if (!grad) return(out)
  P <- matrix(0, n, J)
  gu <- numeric(D)
  for (d in seq_len(D)) {
    c_d <- delta[d] / Z
    gu[d] <- sum(lay$w * c_d * E[[d]][[d + 1L]])
    Y <- Ys[[d]]
    if (d == 1L) {
      P <- P + c_d * Y
      next
    }
    e <- E[[d]]
    for (j in seq_len(J)) {
      y <- Y[, j]
      loo <- 1
      for (k in seq_len(d - 1L)) loo <- pmax(e[[k + 1L]] - y * loo, 0)
      P[, j] <- P[, j] + (c_d / d) * y * loo
    }
  }
  WP <- lay$w * P
  out$gx <- if (lay$K == 1L) matrix(.colSums(WP, n, J), 1L)
            else {
              G <- matrix(0, lay$K, J)
              s <- rowsum(WP, lay$g)
              G[as.integer(rownames(s)), ] <- s
              G
            }
  out$gu <- gu[-1L]
  out
}

ref_dl_loglik <- function(lay, X, u, grad = FALSE) {
  z <- ref_dl_log_z(lay, X, u, grad)
  ll <- sum(lay$A * X) + sum(lay$n * c(0, u)) - sum(lay$w * z$log_z)
  if (grad) attr(ll, "grad") <- list(x = lay$A - z$gx, u = lay$n[-1L] - z$gu)
  ll
}

# dl_core() by the references, point after point (x, u: columns set after
# set, as the moves hold them).
ref_dl_core <- function(lay, x, u, what) {
  K <- lay$K
  x <- matrix(x, K * lay$J)
  u <- matrix(u, lay$D - 1L, ncol(x))
  at <- function(b) list(X = matrix(x[, b], K, byrow = TRUE), u = u[, b])
  if (what == 0L)
    return(vapply(seq_len(ncol(x)), function(b) with(at(b), ref_dl_log_z(lay, X, u)$log_z),
                  numeric(length(lay$g))))
  if (what == 1L)
    return(vapply(seq_len(ncol(x)), function(b) with(at(b), ref_dl_loglik(lay, X, u)),
                  numeric(1)))
  p <- at(1L)
  ll <- ref_dl_loglik(lay, p$X, p$u, TRUE)
  g <- attr(ll, "grad")
  c(as.vector(ll), as.vector(t(g$x)), g$u)
}

# Log-likelihood of each ranking at K x J log-strengths X and u, as R
# computed it point by point.
ref_dl_ranking_loglik <- function(lay, X, u, N) {
  log_z <- ref_dl_log_z(lay, X, u)$log_z
  ch <- lay$chosen
  num <- numeric(length(lay$g))
  if (nrow(ch)) {
    s <- rowsum(X[cbind(lay$g[ch[, "stage"]], ch[, "item"])], ch[, "stage"])
    num[as.integer(rownames(s))] <- s
  }
  stage <- c(0, u)[lay$size] + num / lay$size - log_z
  out <- numeric(N)
  if (length(stage)) {
    s <- rowsum(stage, lay$ranking)
    out[as.integer(rownames(s))] <- s
  }
  out
}

# The placings of teams' log-likelihood and its gradient in the units'
# log-strengths, a position at a time over the layout's rows.
ref_team_pl_loglik <- function(lay, at, s, grad = FALSE) {
  E <- length(lay$e)
  n <- length(lay$row)
  rest_s <- s[at$rest]
  acc <- if (is.null(lay$rest_bins)) rest_s else bin_sums(lay$rest_bins, c(rest_s, 0))
  den <- vector("list", E)
  ll <- 0
  for (k in rev(seq_len(E))) {
    h <- seq_len(lay$e[k])
    x <- s[at$pos[[k]]]
    acc[h] <- acc[h] + x
    den[[k]] <- acc[h]
    ll <- ll + sum(lay$w[h] * (log(x) - log(acc[h])))
  }
  if (!grad) return(ll)
  # Every entry's part of the gradient, summed over the units at once.
  v <- vector("list", E + 1L)
  cw <- numeric(n)
  for (k in seq_len(E)) {
    h <- seq_len(lay$e[k])
    cw[h] <- cw[h] + lay$w[h] / den[[k]]
    v[[k]] <- lay$w[h] - s[at$pos[[k]]] * cw[h]
  }
  v[[E + 1L]] <- -rest_s * cw[lay$rest_row]
  attr(ll, "grad") <- tabulate_weighted(c(at$flat, at$rest), unlist(v, use.names = FALSE), length(s))
  ll
}

# The weighted sums of team_sums(), an entry at a time.
ref_team_sums <- function(x, index, weight, by, n) {
  out <- numeric(n)
  for (k in seq_along(index)) out[by[k]] <- out[by[k]] + weight[k] * x[index[k]]
  out
}

# The chain over periods' R code that src/core/dynamic.cpp and
# dynamic_slice.cpp replaced. `offset`: each strength's place in its
# item's run; `has_next`: a transition leaves it.
ref_tri_factor <- function(d, o, offset, has_next) {
  n <- length(d)
  at_offset <- split(seq_len(n), offset)
  l <- numeric(n)
  m <- numeric(n)
  for (k in seq_along(at_offset)) {
    s <- at_offset[[k]]
    piv <- d[s]
    if (k > 1L) piv <- piv - m[s - 1L]^2
    piv <- pmax(piv, 0.05 * abs(d[s]), 1e-6)
    l[s] <- sqrt(piv)
    m[s] <- ifelse(has_next[s], o[s] / l[s], 0)
  }
  list(l = l, m = m)
}

# (L L')^-1 g; with `back`, L'^-1 g alone.
ref_tri_solve <- function(f, g, offset, has_next, back = FALSE) {
  n <- length(g)
  at_offset <- split(seq_len(n), offset)
  y <- g
  if (!back) {
    y <- numeric(n)
    for (k in seq_along(at_offset)) {
      s <- at_offset[[k]]
      prev <- if (k > 1L) f$m[s - 1L] * y[s - 1L] else 0
      y[s] <- (g[s] - prev) / f$l[s]
    }
  }
  u <- numeric(n)
  for (k in rev(seq_along(at_offset))) {
    s <- at_offset[[k]]
    nxt <- ifelse(has_next[s], f$m[s] * u[pmin(s + 1L, n)], 0)
    u[s] <- (y[s] - nxt) / f$l[s]
  }
  u
}

# L z.
ref_tri_times <- function(f, z, from) {
  out <- f$l * z
  out[from + 1L] <- out[from + 1L] + f$m[from] * z[from]
  out
}

# One leapfrog path of collapsed_hmc() in R: c(h0, h1, ok, x). `lik` the
# likelihood's closures, `ch` the chain, `f` the metric's factor.
ref_dynamic_leapfrog <- function(X, p, e, steps, f, offset, has_next, ch, lik, layout, c, eta,
                                 pg) {
  n <- length(X)
  from <- layout$from
  to <- from + 1L
  first <- layout$first
  item <- layout$item
  U <- function(X) {
    e <- exp(X)
    per <- 0 * X - 0 * e + X
    per[first] <- per[first] + ch$log_start(e[first])
    per[from] <- per[from] + ch$log_step(e[to], e[from], pg)
    lik$loglik(X, c, eta) + sum(as.vector(rowsum(per, item, reorder = FALSE)))
  }
  grad_U <- function(X) {
    e <- exp(X)
    g <- 0 - 0 * e + 1
    g[first] <- g[first] + ch$start_derivatives(X[first], e[first])$g
    tr <- ch$step_derivatives(X[from], X[to], e[from], e[to], pg, FALSE)
    g[from] <- g[from] + tr$gx
    g[to] <- g[to] + tr$gy
    lik$grad(X, c, eta) + g
  }
  solve <- function(p) ref_tri_solve(f, p, offset, has_next)
  x <- X
  g <- grad_U(x)
  h0 <- U(x) - 0.5 * sum(p * solve(p))
  ok <- TRUE
  for (s in seq_len(steps)) {
    p <- p + 0.5 * e * g
    x <- x + e * solve(p)
    g <- grad_U(x)
    if (!all(is.finite(g))) {
      ok <- FALSE
      break
    }
    p <- p + 0.5 * e * g
  }
  h1 <- if (ok) U(x) - 0.5 * sum(p * solve(p)) else -Inf
  c(h0, h1, ok, x)
}

# rescale() of each group of strengths in turn: `groups` a list of
# list(s, tr, mf, mt, starts) (moved strengths, transitions touching them,
# whether their first and second strengths move, chain starts among them).
ref_dynamic_rescale <- function(lambda, groups, from, pg, ch, width) {
  to <- from + 1L
  for (gr in groups) {
    x <- lambda[from[gr$tr]]
    y <- lambda[to[gr$tr]]
    l0 <- lambda[gr$starts]
    logf <- function(v) {
      g <- exp(v)
      length(gr$s) * v + sum(ch$log_step(y * g^gr$mt, x * g^gr$mf, pg[gr$tr])) +
        sum(ch$log_start(l0 * g))
    }
    v <- slice_step(0, logf, width)
    lambda[gr$s] <- lambda[gr$s] * exp(v)
  }
  lambda
}

# draw_sigma(): the new log sigma.
ref_dynamic_sigma <- function(u0, lambda, from, pg, first, ch, scale, width) {
  logf <- function(u) {
    lp <- sigma_log_prior(u, scale)
    if (!is.finite(lp)) return(lp)
    ch$set_variance(exp(2 * u))
    lp + (sum(ch$log_step(lambda[from + 1L], lambda[from], pg)) +
            sum(ch$log_start(lambda[first])))
  }
  slice_step(u0, logf, width)
}

# draw_phi(): the new log phi (`gap` each transition's steps, `range` log
# phi's).
ref_dynamic_phi <- function(u0, lambda, from, gap, ch, prior, range, width) {
  unit <- all(gap == 1)
  logf <- function(u) {
    if (u < range[1] || u > range[2]) return(-Inf)
    lp <- prior[1] * stats::plogis(u, log.p = TRUE) + prior[2] * stats::plogis(-u, log.p = TRUE)
    if (!is.finite(lp)) return(lp)
    p <- exp(u)
    pg <- if (unit) rep(p, length(gap)) else 1 / expm1(gap * log1p(1 / p))
    lp + sum(ch$log_step(lambda[from + 1L], lambda[from], pg))
  }
  slice_step(u0, logf, width)
}

# phi_noncentred() against the games (`lik` their closures, log theta `c`,
# log home `eta`): c(u, X). `prior` the Beta shapes, `range` log phi's.
ref_dynamic_phi_nc <- function(u0, eps, layout, ch, prior, range, lik, c, eta, width) {
  from <- layout$from
  gap <- layout$gap
  by_step <- split(seq_along(from), layout$step)
  phi_of <- function(p) if (all(gap == 1)) rep(p, length(gap)) else 1 / expm1(gap * log1p(1 / p))
  logf <- function(u) {
    if (u < range[1] || u > range[2]) return(-Inf)
    lp <- prior[1] * stats::plogis(u, log.p = TRUE) + prior[2] * stats::plogis(-u, log.p = TRUE)
    if (!is.finite(lp)) return(lp)
    lp + lik$loglik(ch$trajectories(eps, from, layout$first, by_step, phi_of(exp(u))), c, eta)
  }
  u <- slice_step(u0, logf, width)
  c(u, ch$trajectories(eps, from, layout$first, by_step, phi_of(exp(u))))
}

# phi_scale() against the games: the step e from log phi `lphi`.
ref_dynamic_phi_scale <- function(lphi, X, layout, ch, prior, range, lik, c, eta, width) {
  from <- layout$from
  gap <- layout$gap
  first <- layout$first
  item <- match(layout$item, unique(layout$item))
  size <- tabulate(item)
  m <- (as.vector(rowsum(X, item, reorder = FALSE)) / size)[item]
  dev <- X - m
  n <- length(X)
  phi_of <- function(p) if (all(gap == 1)) rep(p, length(gap)) else 1 / expm1(gap * log1p(1 / p))
  logf <- function(e) {
    u <- lphi + e
    if (u < range[1] || u > range[2]) return(-Inf)
    lp <- prior[1] * stats::plogis(u, log.p = TRUE) + prior[2] * stats::plogis(-u, log.p = TRUE)
    if (!is.finite(lp)) return(lp)
    Xe <- m + dev * exp(-e / 2)
    l <- exp(Xe)
    lp + (sum(ch$log_step(l[from + 1L], l[from], phi_of(exp(u)))) + sum(ch$log_start(l[first]))) +
      sum(Xe) + lik$loglik(Xe, c, eta) - e * (n - length(size)) / 2
  }
  slice_step(0, logf, width)
}

# The joint move's log posterior in (eps, u = log phi) and its leapfrog
# path with a unit metric, in R: c(h0, h1, q, X). `par`: m, s, rho's Beta
# shapes, log phi's range; `lik` the games' closures; `ce` c(log theta,
# log home). `walk`: the walk's move, u = log sigma, the starts' q their
# log-strengths, `par` the starts' shape, sigma's prior scale and log
# sigma's range.
ref_dynamic_joint <- function(q, p, e, steps, layout, par, lik, ce, walk = FALSE) {
  n <- length(q) - 1L
  from <- layout$from
  gap <- layout$gap
  first <- layout$first
  to_X <- function(q) {
    eps <- q[seq_len(n)]
    if (walk) {
      X <- ifelse(first, eps, 0)
      for (t in seq_along(from))
        X[from[t] + 1L] <- X[from[t]] + exp(q[n + 1L]) * sqrt(gap[t]) * eps[from[t] + 1L]
      return(X)
    }
    lr <- stats::plogis(q[n + 1L], log.p = TRUE)
    X <- ifelse(first, par[1] + par[2] * eps, 0)
    for (t in seq_along(from)) {
      f <- from[t]
      X[f + 1L] <- par[1] + exp(gap[t] * lr) * (X[f] - par[1]) +
        par[2] * sqrt(-expm1(2 * gap[t] * lr)) * eps[f + 1L]
    }
    X
  }
  log_post <- function(q) {
    u <- q[n + 1L]
    eps <- q[seq_len(n)]
    if (walk) {
      if (!(u >= par[3] && u <= par[4])) return(-Inf)
      return(lik$loglik(to_X(q), ce[1], ce[2]) - 0.5 * sum(eps[!first]^2) +
               sum(par[1] * eps[first] - exp(eps[first])) + u - exp(2 * u) / (2 * par[2]^2))
    }
    if (!(u >= par[5] && u <= par[6])) return(-Inf)
    lik$loglik(to_X(q), ce[1], ce[2]) - 0.5 * sum(eps^2) +
      par[3] * stats::plogis(u, log.p = TRUE) + par[4] * stats::plogis(-u, log.p = TRUE)
  }
  # Central differences: the gradient only drives the path.
  grad <- function(q) vapply(seq_along(q), function(k) {
    h <- 1e-6
    (log_post(replace(q, k, q[k] + h)) - log_post(replace(q, k, q[k] - h))) / (2 * h)
  }, 0)
  h0 <- log_post(q) - 0.5 * sum(p^2)
  g <- grad(q)
  for (s in seq_len(steps)) {
    p <- p + 0.5 * e * g
    q <- q + e * p
    g <- grad(q)
    p <- p + 0.5 * e * g
  }
  c(h0, log_post(q) - 0.5 * sum(p^2), q, to_X(q))
}

# Draws x rankings of log_lik() for Plackett-Luce, a draw at a time from
# ref_pl_loglik(): `d` as fit_draws() gives it; with groups each ranking
# takes its group's strengths, in a mixture the log of sum_k w_k L_k, w
# omega or the softmax of the judge's covariates times gamma.
ref_pl_log_lik <- function(data, type, d) {
  K <- dim(d$lambda)[2]
  t(vapply(seq_len(dim(d$lambda)[1]), function(s) {
    ll <- ref_pl_loglik(data, matrix(d$lambda[s, , ], K))
    v <- switch(type,
      single = ll[, 1],
      grouped = ll[cbind(seq_len(nrow(ll)), data$group)],
      mixture = {
        p <- if (is.null(d$gamma)) matrix(d$omega[s, ], nrow(ll), K, byrow = TRUE) else {
          eta <- data$judge_X %*% t(matrix(d$gamma[s, , ], K))
          exp(eta) / rowSums(exp(eta))
        }
        log(rowSums(exp(ll) * p))
      })
    v * data$weights
  }, numeric(length(data$length))))
}

# The R steps that the compiled sweeps (src/core/sweeps.cpp) stand for: the
# sampler's own R route (`data$compiled = FALSE`), run sweep by sweep
# through drive(), with the records of the sweeps `keep` marks.
ref_sweeps <- function(make_sampler, data, settings, keep, state = NULL) {
  data$compiled <- FALSE
  s <- make_sampler(data, settings)
  if (is.null(state)) state <- s$init()
  draws <- NULL
  for (k in keep) {
    state <- s$sweep(state)
    if (k) draws <- rbind(draws, s$record(state))
  }
  list(state = state, draws = draws)
}

# The same sweeps by the compiled route, as run_one_chain() calls it.
compiled_sweeps <- function(make_sampler, data, settings, keep, state = NULL) {
  s <- make_sampler(data, settings)
  if (is.null(state)) state <- s$init()
  if (!is.function(s$block)) stop("no compiled sweeps for this model")
  s$block(state, keep)
}

# col_rank() as R computed it: each column sorted (missing values last)
# and the average ranks of its values (ties share their mean rank), from
# one sort of the whole block, and the ranks' normal scores as z_scale()
# looked them up.
ref_col_rank <- function(x) {
  N <- nrow(x)
  B <- ncol(x)
  o <- order(rep(seq_len(B), each = N), x, method = "radix")
  s <- x[o]
  pos <- rep.int(seq_len(N), B)
  start <- pos == 1L | c(TRUE, s[-1] != s[-length(s)])
  start[is.na(start)] <- TRUE
  run <- cumsum(start)
  end <- c(start[-1], TRUE)
  r <- numeric(length(s))
  r[o] <- (pos[start][run] + pos[end][run]) / 2
  # Normal scores, qnorm() once per possible rank, missing columns missing.
  z <- matrix(stats::qnorm((seq_len(2 * N) / 2 - 3 / 8) / (N - 2 * 3 / 8 + 1))[2 * r], N)
  z[, colSums(is.na(x)) > 0] <- NA
  list(sorted = matrix(s, N), rank = matrix(r, N),
       runs = colSums(matrix(start, N)), z = z)
}

# The gamma chain's Bessel pieces as R/prior_dynamic.R had them before
# TolvaneCore (src/core/gamma_chain.cpp) took them over: the compiled
# routines are tested against these, value for value and draw for draw.
# log p(y | x) of one step of the chain, for vectors: with z = phi (1 +
# phi) x y and nu = shape - 1,
#   -phi x - (1 + phi) y + shape log(1 + phi) + nu log y + log S(z),
#   S(z) = sum_c z^c / (c! Gamma(shape + c)) = z^(-nu/2) I_nu(2 sqrt(z)).
ref_transition_log_density <- function(y, x, phi, shape) {
  z <- phi * (1 + phi) * x * y
  -phi * x - (1 + phi) * y + shape * log1p(phi) + (shape - 1) * log(y) +
    ref_log_bessel_sum(z, shape)
}

# log S(z) above, through the scaled Bessel function; where it under- or
# overflows (extreme z), by summing the series around its largest term.
ref_log_bessel_sum <- function(z, shape) {
  nu <- shape - 1
  w <- 2 * sqrt(z)
  out <- suppressWarnings(log(ref_scaled_bessel(w, nu)) + w - 0.5 * nu * log(z))
  bad <- which(!is.finite(out))
  for (k in bad) out[k] <- ref_log_bessel_series(z[k], shape)
  out
}

# e^-w I_mu(w). besselI() costs time in proportion to w, so that long
# chains at high persistence (large phi lambda) would cost more a sweep
# than their data: beyond a cut-off the asymptotic series (Abramowitz and
# Stegun 9.7.1) is summed until its terms fall below double precision,
# which for w past 50 + mu^2 takes a few dozen terms at most.
ref_scaled_bessel <- function(w, mu) {
  cut <- 50 + mu * mu
  out <- numeric(length(w))
  small <- which(!(w > cut))
  if (length(small)) out[small] <- besselI(w[small], mu, expon.scaled = TRUE)
  big <- which(w > cut)
  if (length(big)) {
    x <- w[big]
    k <- 4 * mu * mu
    term <- rep(1, length(x))
    total <- term
    for (j in 1:60) {
      term <- -term * (k - (2 * j - 1)^2) / (j * 8 * x)
      total <- total + term
      if (all(abs(term) <= 1e-17 * abs(total))) break
    }
    out[big] <- total / sqrt(2 * pi * x)
  }
  out
}

ref_log_bessel_series <- function(z, shape) {
  if (is.na(z) || z == Inf) return(NaN)
  if (z <= 0) return(-lgamma(shape))
  m <- ref_bessel_mode(z, shape)
  sd <- ref_bessel_sd(m, shape)
  c <- seq(max(0, m - ceiling(12 * sd + 10)), m + ceiling(12 * sd + 10))
  h <- c * log(z) - lgamma(c + 1) - lgamma(shape + c)
  top <- max(h)
  top + log(sum(exp(h - top)))
}

# The largest mode of p(c) ∝ z^c / (c! Gamma(shape + c)): p(c) / p(c - 1) =
# z / (c (shape + c - 1)) is at least 1 up to the root of c^2 + (shape - 1)
# c = z.
ref_bessel_mode <- function(z, shape) {
  b <- shape - 1
  floor(pmax(0, (-b + sqrt(b * b + 4 * z)) / 2))
}

# About the law's sd, from the curvature of log p at the mode.
ref_bessel_sd <- function(m, shape) 1 / sqrt(1 / (m + 1) + 1 / (shape + m))

# Exact draws of c with p(c) ∝ z^c / (c! Gamma(shape + c)), one per entry
# of z, by rejection from a discrete envelope. log p is concave in c, so
# it lies under its value at the mode m on [lo, hi] = m -/+ about one sd,
# and beyond under the lines through (hi - 1, hi) and (lo, lo + 1):
# geometric tails. Acceptance is about two in three whatever z.
ref_draw_bessel <- function(z, shape) {
  # At z = 0 the law is all at 0 (log z = -Inf would make 0 log z NaN):
  # a gap of many steps, whose phi_k underflows, or two strengths at the
  # floor of doubles.
  zero <- which(z == 0)
  if (length(zero)) {
    out <- numeric(length(z))
    out[-zero] <- ref_draw_bessel(z[-zero], shape)
    return(out)
  }
  n <- length(z)
  out <- numeric(n)
  lz <- log(z)
  h <- function(c, k) c * lz[k] - lgamma(c + 1) - lgamma(shape + c)
  m <- ref_bessel_mode(z, shape)
  d <- pmax(1, ceiling(ref_bessel_sd(m, shape)))
  hi <- m + d
  lo <- pmax(0, m - d)
  k <- seq_len(n)
  hm <- h(m, k)
  # Slopes of the tails: strictly falling away from the mode.
  s_hi <- h(hi, k) - h(hi - 1, k)
  s_lo <- ifelse(lo > 0, h(lo + 1, k) - h(lo, k), Inf)
  # Masses of the three parts relative to p(m).
  w_mid <- hi - lo + 1
  w_hi <- exp(h(hi, k) - hm + s_hi) / -expm1(s_hi)
  w_lo <- ifelse(lo > 0, exp(h(lo, k) - hm - s_lo) / -expm1(-s_lo), 0)
  # Where a neighbour of the mode is (all but) as likely as the mode, the
  # tail's line through them is (all but) flat and its mass has no bound:
  # one more step out makes it steep.
  wide <- which(w_hi > w_mid)
  hi[wide] <- hi[wide] + 1
  s_hi[wide] <- h(hi[wide], wide) - h(hi[wide] - 1, wide)
  w_hi[wide] <- exp(h(hi[wide], wide) - hm[wide] + s_hi[wide]) / -expm1(s_hi[wide])
  wide <- which(lo > 0 & !(w_lo <= w_mid))
  lo[wide] <- lo[wide] - 1
  s_lo[wide] <- ifelse(lo[wide] > 0, h(lo[wide] + 1, wide) - h(lo[wide], wide), Inf)
  w_lo[wide] <- ifelse(lo[wide] > 0, exp(h(lo[wide], wide) - hm[wide] - s_lo[wide]) /
                         -expm1(-s_lo[wide]), 0)
  w_mid <- hi - lo + 1
  todo <- k
  while (length(todo)) {
    t <- todo
    u <- stats::runif(length(t)) * (w_mid[t] + w_hi[t] + w_lo[t])
    part <- ifelse(u < w_mid[t], 1L, ifelse(u < w_mid[t] + w_hi[t], 2L, 3L))
    c <- numeric(length(t))
    log_env <- numeric(length(t))
    p1 <- part == 1L
    if (any(p1)) {
      c[p1] <- lo[t[p1]] + floor(stats::runif(sum(p1)) * w_mid[t[p1]])
      log_env[p1] <- hm[t[p1]]
    }
    p2 <- part == 2L
    if (any(p2)) {
      tt <- t[p2]
      j <- 1 + floor(log(stats::runif(length(tt))) / s_hi[tt])
      c[p2] <- hi[tt] + j
      log_env[p2] <- h(hi[tt], tt) + j * s_hi[tt]
    }
    p3 <- part == 3L
    if (any(p3)) {
      tt <- t[p3]
      j <- 1 + floor(log(stats::runif(length(tt))) / -s_lo[tt])
      c[p3] <- lo[tt] - j
      log_env[p3] <- h(lo[tt], tt) - j * s_lo[tt]
    }
    ok <- c >= 0
    ok[ok] <- log(stats::runif(sum(ok))) < h(c[ok], t[ok]) - log_env[ok]
    out[t[ok]] <- c[ok]
    todo <- t[!ok]
  }
  out
}


# I_(nu+1)(w) / I_nu(w) to about 1e-5 relative, at a tenth of besselI()'s
# cost: the ratio's backward recurrence 1 / r_nu = 2 (nu + 1) / w +
# r_(nu+1) from order nu + 12, started at the middle of Amos's (1974)
# bounds there. For gradients only.
ref_bessel_ratio <- function(w, nu) {
  mu <- nu + 12
  b <- (mu + 0.5) / w
  r <- 0.5 * (1 / (b + sqrt(((mu + 1.5) / w)^2 + 1)) + 1 / (b + sqrt(b * b + 1)))
  for (k in 11:0) r <- 1 / (2 * (nu + k + 1) / w + r)
  r
}

# Mean and variance of c under p(c) ∝ z^c / (c! Gamma(shape + c)): with
# nu = shape - 1 and w = 2 sqrt(z), E c = sqrt(z) I_(nu+1)(w) / I_nu(w) and
# E c (c - 1) = z I_(nu+2)(w) / I_nu(w). They are the derivatives of
# log S(z) in log z, for the trajectory move's Newton steps.
ref_bessel_moments <- function(z, shape) {
  nu <- shape - 1
  w <- 2 * sqrt(z)
  i0 <- ref_scaled_bessel(w, nu)
  r1 <- ref_scaled_bessel(w, nu + 1) / i0
  # I_(nu+2) = I_nu - 2 (nu + 1) / w I_(nu+1).
  r2 <- 1 - 2 * (nu + 1) * r1 / w
  m <- sqrt(z) * r1
  v <- z * r2 + m - m * m
  # Far out the difference above cancels; the law is about normal there,
  # of variance sqrt(z) / 2 (used for Newton steps and metrics only).
  big <- which(is.finite(z) & z > 1e14)
  v[big] <- sqrt(z[big]) / 2
  bad <- which(!is.finite(m) | !is.finite(v) | v < 0)
  for (k in bad) {
    if (is.na(z[k]) || z[k] == Inf) {
      m[k] <- v[k] <- NaN
      next
    }
    if (z[k] < 1e-300) {
      m[k] <- 0
      v[k] <- 0
      next
    }
    mo <- ref_bessel_mode(z[k], shape)
    sd <- ref_bessel_sd(mo, shape)
    c <- seq(max(0, mo - ceiling(12 * sd + 10)), mo + ceiling(12 * sd + 10))
    h <- c * log(z[k]) - lgamma(c + 1) - lgamma(shape + c)
    p <- exp(h - max(h))
    p <- p / sum(p)
    m[k] <- sum(c * p)
    v[k] <- sum((c - m[k])^2 * p)
  }
  list(mean = m, var = v)
}


# The gamma chain's step_derivatives() before TolvaneCore.
ref_gamma_step_derivatives <- function(ex, ey, pg, a, hessian) {
  z <- pg * (1 + pg) * ex * ey
  bm <- if (hessian) ref_bessel_moments(z, a) else
    list(mean = sqrt(z) * ref_bessel_ratio(2 * sqrt(z), a - 1))
  out <- list(gx = -pg * ex + bm$mean, gy = -(1 + pg) * ey + (a - 1) + bm$mean)
  if (hessian) {
    out$dx <- pg * ex - bm$var
    out$dy <- (1 + pg) * ey - bm$var
    out$o <- -bm$var
  }
  out
}

# The gamma chain's slice steps and leapfrog path as the R code had them
# (R/prior_dynamic.R's draw_phi(), rescale(), phi_scale() and
# collapsed_hmc()), scored by the references above.
ref_phi_of <- function(p, gap, unit) if (unit) rep(p, length(gap)) else 1 / expm1(gap * log1p(1 / p))
ref_log_phi_prior <- function(u, prior) {
  if (u < prior[3] || u > prior[4]) return(-Inf)
  prior[1] * stats::plogis(u, log.p = TRUE) + prior[2] * stats::plogis(-u, log.p = TRUE)
}
ref_gamma_phi <- function(u0, lambda, from, gap, unit, a, prior, width) {
  x <- lambda[from]
  y <- lambda[from + 1L]
  logf <- function(u) {
    lp <- ref_log_phi_prior(u, prior)
    if (!is.finite(lp)) return(lp)
    lp + sum(ref_transition_log_density(y, x, ref_phi_of(exp(u), gap, unit), a))
  }
  Tolvane:::slice_step(u0, logf, width)
}
# `groups`: a list of list(s, tr, mf, mt, starts), each rescaled in turn.
ref_gamma_rescale <- function(lambda, from, pg, a, groups, width) {
  for (g in groups) {
    p <- pg[g$tr]
    x <- lambda[from[g$tr]]
    y <- lambda[from[g$tr] + 1L]
    l0 <- lambda[g$starts]
    logf <- function(v) {
      e <- exp(v)
      ls <- l0 * e
      length(g$s) * v + sum(ref_transition_log_density(y * e^g$mt, x * e^g$mf, p, a)) +
        sum((a - 1) * log(ls) - ls)
    }
    v <- Tolvane:::slice_step(0, logf, width)
    lambda[g$s] <- lambda[g$s] * exp(v)
  }
  lambda
}
# `pairs`: list(i, j, A, B, home), as the compiled routines take them.
ref_gamma_phi_scale <- function(lphi, m, dev, K, from, gap, unit, first, a, prior, pairs, c,
                                eta, width) {
  n <- length(m)
  logf <- function(e) {
    u <- lphi + e
    lp <- ref_log_phi_prior(u, prior)
    if (!is.finite(lp)) return(lp)
    Xe <- m + dev * exp(-e / 2)
    l <- exp(Xe)
    log_prior <- sum(ref_transition_log_density(l[from + 1L], l[from],
                                                ref_phi_of(exp(u), gap, unit), a)) +
      sum((a - 1) * log(l[first]) - l[first])
    games <- Tolvane:::rk_wins_loglik_sum(Xe[pairs[[1]]] - Xe[pairs[[2]]] + eta * pairs[[5]], c,
                                          pairs[[3]], pairs[[4]])
    lp + log_prior + sum(Xe) + games - e * (n - K) / 2
  }
  Tolvane:::slice_step(0, logf, width)
}
# c(h0, h1, x) of the path; `f` the metric's factor list(l, m).
ref_gamma_leapfrog <- function(X, p, e, steps, f, cont, has_next, a, pg, from, first, item,
                               pairs, c, eta) {
  n <- length(X)
  i <- pairs[[1]]
  j <- pairs[[2]]
  Dt <- Matrix::sparseMatrix(i = c(i, j), j = rep(seq_along(i), 2L),
                             x = rep(c(1, -1), each = length(i)), dims = c(n, length(i)))
  solve_chol <- function(g)
    .Call(Tolvane:::`_TolvaneCore_tri_solve`$address, f$l, f$m, cont, has_next, g, FALSE)
  U <- function(x) {
    ex <- exp(x)
    per <- 0 * x - 0 * ex + x
    per[first] <- per[first] + ((a - 1) * log(ex[first]) - ex[first])
    per[from] <- per[from] + ref_transition_log_density(ex[from + 1L], ex[from], pg, a)
    Tolvane:::rk_wins_loglik_sum(x[i] - x[j] + eta * pairs[[5]], c, pairs[[3]], pairs[[4]]) +
      sum(as.vector(rowsum(per, item, reorder = FALSE)))
  }
  grad_U <- function(x) {
    ex <- exp(x)
    d <- x[i] - x[j] + eta * pairs[[5]]
    g <- 0 - 0 * ex + 1
    g[first] <- g[first] + ((a - 1) - ex[first])
    tr <- ref_gamma_step_derivatives(ex[from], ex[from + 1L], pg, a, FALSE)
    g[from] <- g[from] + tr$gx
    g[from + 1L] <- g[from + 1L] + tr$gy
    as.vector(Dt %*% Tolvane:::rk_wins_grad(d, c, pairs[[3]], pairs[[4]])) + g
  }
  x <- X
  g <- grad_U(x)
  h0 <- U(x) - 0.5 * sum(p * solve_chol(p))
  for (s in seq_len(steps)) {
    p <- p + 0.5 * e * g
    x <- x + e * solve_chol(p)
    g <- grad_U(x)
    if (!all(is.finite(g))) return(c(h0, -Inf, x))
    p <- p + 0.5 * e * g
  }
  c(h0, U(x) - 0.5 * sum(p * solve_chol(p)), x)
}

# rhat_columns() and ess_columns() as R computed them, on split draws laid
# out chain after chain (n draws per split chain, m split chains).
ref_rhat_columns <- function(z, half) {
  y <- z
  n <- half$n
  m <- half$m
  B <- ncol(y)
  y <- matrix(y, n)
  # Chain means summed draw by draw in double precision, as posterior's
  # (matrixStats) means are: where a chain never moves, its variance is
  # then the tiny one posterior finds, not zero, and R-hat the same.
  means <- numeric(ncol(y))
  for (i in seq_len(n)) means <- means + y[i, ]
  means <- means / n
  vars <- matrix(colSums((y - rep(means, each = n))^2), m, B) / (n - 1)
  means <- matrix(means, m, B)
  between <- n * colSums((means - rep(colMeans(means), each = m))^2) / (m - 1)
  within <- colMeans(vars)
  r <- sqrt((between / within + n - 1) / n)
  r[attr(z, "constant") | is.nan(r)] <- NA
  r
}

ref_ess_columns <- function(y, half, skip) {
  n <- half$n
  m <- half$m
  B <- ncol(y)
  ess <- rep(NA_real_, B)
  keep <- which(!skip)
  if (n < 3L || !length(keep)) return(ess)
  y <- matrix(y[, keep, drop = FALSE], n)
  Bk <- length(keep)
  # Autocovariances lag by lag, for all variables at once, only as far as
  # Geyer's truncation below looks: a few lags where chains mix well,
  # instead of all n by FFT.
  mu <- colMeans(y)
  yc <- y - rep(mu, each = n)
  rm(y)
  var_plus <- NULL
  jmax <- max(0L, as.integer(ceiling((n - 5) / 2)))
  acm <- matrix(NA_real_, 2L * jmax + 2L, Bk)
  open <- seq_len(Bk)
  done <- 0L
  while (length(open)) {
    upto <- min(2L * jmax + 2L, max(8L, 2L * done))
    lags <- done:(upto - 1L)
    acm[lags + 1L, open] <- chain_autocovariances(yc, n, m, lags, open)
    if (is.null(var_plus)) {
      mean_var <- acm[1, ] * n / (n - 1)
      var_plus <- mean_var * (n - 1) / n
      if (m > 1L) {
        cm <- matrix(mu, m, Bk)
        var_plus <- var_plus + colSums((cm - rep(colMeans(cm), each = m))^2) / (m - 1)
      }
    }
    done <- upto
    # Variables whose pairs of autocorrelations so far are all positive
    # need more lags.
    r <- acm[seq_len(done), open, drop = FALSE]
    r <- 1 - (rep(mean_var[open], each = done) - r) / rep(var_plus[open], each = done)
    r[1, ] <- 1
    p <- r[seq(1L, done, 2L), , drop = FALSE] + r[seq(2L, done, 2L), , drop = FALSE]
    open <- open[colSums(!(p > 0) | is.na(p)) == 0L]
    if (done >= 2L * jmax + 2L) break
  }
  rm(yc)
  acm <- acm[seq_len(done), , drop = FALSE]
  rho <- 1 - (rep(mean_var, each = done) - acm) / rep(var_plus, each = done)
  rho[1, ] <- 1
  # Geyer's initial positive sequence: sums of lag pairs (2j, 2j + 1) up
  # to the first that is not positive, the search stopping where posterior
  # stops it; then made monotone (running minimum) before that pair.
  jdone <- done %/% 2L - 1L
  pairs <- rho[2L * (0:jdone) + 1L, , drop = FALSE] +
    rho[2L * (0:jdone) + 2L, , drop = FALSE]
  stop <- !(pairs > 0)
  stop[is.na(stop)] <- TRUE
  if (jdone == jmax) stop[jmax + 1L, ] <- TRUE
  jmax <- jdone
  first <- which(stop)
  first <- first[!duplicated((first - 1L) %/% (jmax + 1L))]
  J <- (first - 1L) %% (jmax + 1L)            # the last pair looked at
  last_pair <- pairs[cbind(J + 1L, seq_len(Bk))]
  even <- rho[cbind(2L * J + 1L, seq_len(Bk))]
  for (j in seq_len(max(0L, max(J) - 1L)) + 1L)
    pairs[j, ] <- pmin(pairs[j, ], pairs[j - 1L, ])
  before <- (row(pairs) - 1L) < rep(J, each = jmax + 1L)
  pairs[!before] <- 0
  tau <- -1 + 2 * colSums(pairs) +
    ifelse(last_pair >= 0 | even > 0, even, 0)
  tau[J == 0L] <- 2
  total <- n * m
  tau <- pmax(tau, 1 / log10(total))
  ess[keep] <- total / tau
  ess
}

# sigma_noncentred() against the games: the new log sigma from `u0`, the
# log-strengths m + dev exp(u - u0) (`scale` sigma's half-normal prior's).
ref_dynamic_sigma_nc <- function(u0, m, dev, lik, c, eta, scale, width) {
  logf <- function(u) {
    lp <- sigma_log_prior(u, scale)
    if (!is.finite(lp)) return(lp)
    lp + lik$loglik(m + dev * (exp(u) / exp(u0)), c, eta)
  }
  slice_step(u0, logf, width)
}

# The log-likelihood of expert_target() with the clusters summed out and
# its gradient in q, as the R code computed them: c(lp, gradient).
ref_expert_loglik <- function(lay, X, K, q, grad = FALSE) {
  J <- lay$J
  P <- ncol(X)
  w <- lay$w
  N <- length(w)
  nl <- K * J
  part <- layout_rows(lay, seq_len(N), bins = TRUE)
  lambda <- matrix(exp(q[seq_len(nl)]), K, J, byrow = TRUE)
  y <- matrix(q[nl + seq_len((K - 1L) * P)], K - 1L, P, byrow = TRUE)
  logp <- log_softmax_rows(cbind(X %*% t(y), 0))
  a <- layout_loglik(lay, lambda) + logp
  top <- a[cbind(seq_len(N), max.col(a, "first"))]
  lse <- top + log(.rowSums(exp(a - top), N, K))
  lp <- sum(w * lse)
  if (!grad) return(lp)
  r <- w * exp(a - lse)
  g <- numeric(length(q))
  for (k in seq_len(K)) {
    n <- r[, k]
    wait <- pl_waiting(part, set_strengths(part, lambda[k, ]), n, mean = TRUE)
    g[(k - 1L) * J + seq_len(J)] <- choice_counts(part, n) - lambda[k, ] * exposure(part, wait)
  }
  d <- r[, -K, drop = FALSE] - w * exp(logp[, -K, drop = FALSE])
  g[nl + seq_len((K - 1L) * P)] <- as.vector(t(crossprod(d, X)))
  c(lp, g)
}

# One row of gamma given the others, as the R code drew it (expert_row_step()).
ref_expert_row_step <- function(g, n, o, X, w, prec) {
  m <- ref_expert_row_proposal(n, o, X, w, prec)
  prop <- m$draw()
  ratio <- m$log_target(prop) - m$log_target(g) - m$log_q(prop) + m$log_q(g)
  if (is.finite(ratio) && log(stats::runif(1L)) < ratio) prop else g
}

# The conditional's log density and the proposal: list(log_target, log_q,
# draw), the t proposal's log density up to a constant and a draw from it.
ref_expert_row_proposal <- function(n, o, X, w, prec, df = 8) {
  P <- ncol(X)
  at <- function(b) {
    u <- as.vector(X %*% b) - o
    # log(1 + exp(u)) is -log(plogis(-u)), without overflow.
    list(b = b, u = u, f = sum(n * u + w * stats::plogis(-u, log.p = TRUE)) -
           0.5 * sum(prec * b * b))
  }
  curvature <- function(s) crossprod(X * sqrt(w * s * (1 - s))) + diag(prec, P)
  # Start: the intercept that matches the cluster's share, slopes 0.
  b <- numeric(P)
  b[1L] <- log((sum(n) + 0.5) / (sum(w) - sum(n) + 0.5)) +
    sum(w * o) / max(sum(w), 1e-300)
  cur <- at(b)
  for (it in seq_len(50L)) {
    s <- stats::plogis(cur$u)
    H <- curvature(s)
    g <- as.vector(crossprod(X, n - w * s)) - prec * cur$b
    # H is at least the prior's precision: positive definite.
    step <- solve(H, g)
    # Newton's decrement: the log density has at most this much to gain.
    if (sum(g * step) < 1e-10) break
    t <- 1
    repeat {
      new <- at(cur$b + t * step)
      if (is.finite(new$f) && new$f >= cur$f - 1e-12) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) break
    cur <- new
  }
  b <- cur$b
  H <- curvature(stats::plogis(cur$u))
  R <- tryCatch(chol(H), error = function(err) diag(sqrt(diag(H)), P))
  list(log_target = function(x) at(x)$f,
       log_q = function(x) {
         z <- R %*% (x - b)
         -0.5 * (df + P) * log1p(sum(z * z) / df)
       },
       draw = function() b + backsolve(R, stats::rnorm(P)) * sqrt(df / stats::rchisq(1L, df)))
}

# The mixture's EM as the R code ran it (pl_mixture_em()).
ref_pl_mixture_em <- function(lay, K, shape = 1, rate = 1, alpha = 1,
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
