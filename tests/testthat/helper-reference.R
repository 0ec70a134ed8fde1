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

# Its gradient scattered to the strengths, then home's, then with ties the
# sum of both sides' parts.
ref_pairs_grad <- function(d, c, A, B, pairs) {
  if (is.null(c)) return(bt_scatter(A - (A + B) * sigmoid_fast(d), pairs))
  f1 <- A * sigmoid_fast(c - d)
  f2 <- B * sigmoid_fast(c + d)
  c(bt_scatter(f1 - f2, pairs), sum(f1 + f2))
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
