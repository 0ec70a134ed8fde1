# Convergence diagnostics of the identified quantities. The raw strengths
# carry the prior's scale, whose slow or fast mixing says nothing about what
# the data identify, so R-hat and ESS are computed on the normalised
# strengths and the model's other parameters.

# R-hat and bulk and tail ESS of every variable of a draws_array; NA where
# a variable does not vary (nothing to diagnose) is marked in `constant`.
convergence_table <- function(draws, K = NULL) {
  src <- draws_blocks(draws, K)
  s <- column_summaries(src, moments = FALSE)
  data.frame(variable = src$variables, rhat = s$rhat,
             ess_bulk = s$ess_bulk, ess_tail = s$ess_tail,
             constant = s$constant, stringsAsFactors = FALSE)
}

# Warns once after sampling when the chains have not converged: the largest
# R-hat above 1.01, or a bulk or tail ESS below 100 per chain, on any
# identified quantity. Names the worst variable and what to do. Returns
# the table, invisibly.
# `tab`, when given, is that table already computed (from the draws of
# `n_chains` chains).
check_convergence <- function(draws, K = 1L, call = NULL, tab = NULL,
                              n_chains = posterior::nchains(draws)) {
  if (is.null(tab)) tab <- convergence_table(draws, K)
  tab <- tab[!tab$constant, , drop = FALSE]
  if (!nrow(tab)) return(invisible(tab))
  min_ess <- 100 * n_chains
  bad_rhat <- is.na(tab$rhat) | tab$rhat > 1.01
  ess <- pmin(tab$ess_bulk, tab$ess_tail)
  bad_ess <- is.na(ess) | ess < min_ess
  if (!any(bad_rhat | bad_ess)) return(invisible(tab))
  # The worst: by R-hat if any fails on it, else by the lowest ESS.
  worst <- if (any(bad_rhat)) order(-replace(tab$rhat, is.na(tab$rhat), Inf))[1]
           else order(replace(ess, is.na(ess), -Inf))[1]
  w <- tab[worst, ]
  ess <- c(bulk = w$ess_bulk, tail = w$ess_tail)
  low <- is.na(ess) | ess < min_ess
  problems <- c(
    if (is.na(w$rhat)) "an R-hat that cannot be computed (too few draws)"
    else if (w$rhat > 1.01) sprintf("R-hat %.3f (above 1.01)", w$rhat),
    if (any(low))
      sprintf("%s (below %.0f: 100 per chain)",
              paste(sprintf("%s ESS %.0f", names(ess)[low], ess[low]),
                    collapse = " and "), min_ess))
  problems <- paste(problems, collapse = ", ")
  n_other <- sum(bad_rhat | bad_ess) - 1L
  others <- if (n_other > 0L)
    sprintf("; %.0f other variable%s fall%s short too", n_other,
            if (n_other > 1L) "s" else "", if (n_other > 1L) "" else "s")
  msg <- sprintf(paste0(
    "The chains have not converged: `%s` has %s%s. Run longer (more `iter`) ",
    "or more `chains` before using the results; see `summary()`."),
    w$variable, problems, if (is.null(others)) "" else others)
  warning(warningCondition(msg, class = "tolvane_warning_convergence",
                           call = call))
  invisible(tab)
}

# ---------------------------------------------------------------------------
# Summaries of many variables at once. posterior computes R-hat and ESS one
# variable at a time, a few milliseconds each: a minute for 10^4 strengths,
# far more than sampling them. The functions below give the same values
# (posterior's rhat(), ess_bulk(), ess_tail(), mean, sd and quantile2())
# for a block of variables at a time: ranks by one sort of the block,
# autocovariances lag by lag across all variables, as far as the
# truncation of the autocorrelation sums needs them.

# Where the draws come from: a function giving an iterations x chains x
# block array of the variables `idx`, so a wide fit is never copied whole.
# With `K`, strengths lambda[...] (K sets of equal size, set-major, or the
# set of each strength: see strength_set()) are
# turned into their shares within their set, as identified_draws() does,
# and `totals` holds each set's total per draw (draws x K, chain after
# chain). With `variables`, `draws` is a list of per-chain iterations x
# variables matrices, as the chains return them.
draws_blocks <- function(draws, K = NULL, variables = NULL) {
  if (!is.null(variables)) {
    d <- c(nrow(draws[[1L]]), length(draws), length(variables))
    vars <- variables
    raw <- function(idx) {
      b <- array(0, c(d[1], d[2], length(idx)))
      for (c in seq_len(d[2])) b[, c, ] <- draws[[c]][, idx, drop = FALSE]
      b
    }
  } else {
    if (!is.array(draws)) draws <- posterior::as_draws_array(draws)
    d <- dim(draws)
    vars <- dimnames(draws)[[3]]
    if (is.null(vars)) vars <- as.character(seq_len(d[3]))
    rows <- seq_len(d[1])
    cols <- seq_len(d[2])
    raw <- function(idx) {
      b <- .subset(draws, rows, cols, idx, drop = FALSE)
      attributes(b) <- list(dim = c(d[1], d[2], length(idx)))
      b
    }
  }
  total <- NULL
  get <- raw
  if (!is.null(K)) {
    lam <- which(startsWith(vars, "lambda["))
    set <- integer(d[3])
    set[lam] <- strength_set(K, length(lam))
    K <- max(0L, set, na.rm = TRUE)
    # Totals of each set per draw, added up a block at a time.
    total <- matrix(0, d[1] * d[2], K)
    for (idx in split_blocks(lam, d[1] * d[2])) {
      b <- raw(idx)
      for (k in stats::na.omit(unique(set[idx])))
        total[, k] <- total[, k] +
          rowSums(b[, , which(set[idx] == k), drop = FALSE], dims = 2L)
    }
    get <- function(idx) {
      b <- raw(idx)
      for (k in setdiff(unique(set[idx]), c(0L, NA))) {
        in_k <- which(set[idx] == k)
        b[, , in_k] <- b[, , in_k, drop = FALSE] / total[, k]
      }
      # Strengths in no set (items absent there) have no share.
      b[, , is.na(set[idx])] <- NA_real_
      b
    }
    vars <- identified_names(vars)
  }
  list(get = get, n_iter = d[1], n_chains = d[2], variables = vars,
       totals = total)
}

# Blocks of variables holding about 2^18 draws each: few enough to keep the
# FFT workspace small, enough for the vectorised steps to pay.
split_blocks <- function(idx, n_draws, size = 2^18) {
  per <- max(1L, as.integer(size %/% max(1, n_draws)))
  unname(split(idx, (seq_along(idx) - 1L) %/% per))
}

# Draws per block of column_summaries(), whose steps hold a dozen matrices
# of the block's size at once: at 2^15 rather than 2^18 a fit's summaries
# took half the time, with less garbage collection (flatlizards, 100
# simulated players; bench/static_speed.R).
summary_block <- 2^15

# Per-variable summaries of a draws source (see draws_blocks(); an
# iterations x chains x variables array is also accepted): mean, sd,
# quantiles at `probs` (a variables x probs matrix), rhat, ess_bulk,
# ess_tail, and `constant` (no variation at all).
column_summaries <- function(src, probs = NULL, moments = TRUE) {
  if (is.array(src)) src <- draws_blocks(src)
  n <- src$n_iter
  m <- src$n_chains
  V <- length(src$variables)
  out <- list(mean = rep(NA_real_, V), sd = rep(NA_real_, V),
              q = matrix(NA_real_, V, length(probs)),
              rhat = rep(NA_real_, V), ess_bulk = rep(NA_real_, V),
              ess_tail = rep(NA_real_, V), constant = logical(V))
  for (idx in split_blocks(seq_len(V), n * m, summary_block)) {
    s <- block_summaries(src$get(idx), n, m, probs, moments)
    for (f in names(s)) {
      if (is.matrix(out[[f]])) out[[f]][idx, ] <- s[[f]]
      else out[[f]][idx] <- s[[f]]
    }
  }
  if (!moments) out[c("mean", "sd", "q")] <- NULL
  out
}

block_summaries <- function(b, n, m, probs, moments) {
  B <- dim(b)[3]
  N <- n * m
  x <- matrix(b, N, B)
  half <- split_halves(n, m)
  # Split chains that are runs of rows of each column are read in place.
  whole <- is.null(half$rows)
  # An even number of draws per chain: the split keeps them all, so their
  # ranks (and those of the folded draws) are those of the whole chains.
  even <- whole && n %% 2L == 0L
  ranked <- col_rank(x, fold = even)
  sorted <- ranked$sorted
  lo <- sorted[1, ]
  hi <- sorted[N, ]
  # Missing values sort last: a column has one where its last is one, and
  # else only infinite values if its extremes are.
  has_na <- is.na(hi)
  finite <- !has_na & is.finite(lo) & is.finite(hi)
  out <- list(constant = !has_na & lo == hi)
  if (moments) {
    mu <- colMeans(x)
    out$mean <- mu
    out$sd <- if (N > 1L) sqrt(colSums((x - rep(mu, each = N))^2) / (N - 1))
              else rep(NA_real_, B)
    q <- matrix(NA_real_, B, length(probs))
    for (i in seq_along(probs)) q[, i] <- col_quantile(sorted, probs[i])
    q[has_na, ] <- NA
    out$q <- q
  }
  # Bulk: rank-normalised split draws; tail of R-hat: the same for the
  # draws folded about their median.
  at <- if (whole) split_starts(half, n, m) else seq_len(half$m) * half$n - half$n
  scores <- function(r) structure(r$z, constant = has_na | r$runs == 1)
  zat <- if (even) at else seq_len(half$m) * half$n - half$n
  z <- if (even) scores(ranked) else z_scale(split_block(b, half))
  rhat_bulk <- rhat_columns(z, half, zat)
  if (even) {
    zf <- scores(list(z = ranked$z_folded, runs = ranked$runs_folded))
  } else {
    med <- col_quantile(sorted, 0.5)
    med[has_na] <- NA
    folded <- abs(x - rep(med, each = N))
    dim(folded) <- dim(b)
    zf <- z_scale(split_block(folded, half))
    rm(folded)
  }
  out$rhat <- pmax(rhat_bulk, rhat_columns(zf, half, zat))
  rm(zf)
  out$ess_bulk <- ess_columns(z, half, attr(z, "constant"), zat)
  # Tail: ESS of the indicators of the 5% and 95% quantiles, none where
  # posterior gives none (missing, infinite or constant draws).
  y <- if (whole) x else split_block(b, half)
  tail <- lapply(c(0.05, 0.95), function(p)
    ess_columns(y, half, logical(B), at, col_quantile(sorted, p)))
  out$ess_tail <- ifelse(has_na | !finite | abs(hi - lo) < .Machine$double.eps,
                         NA_real_, pmin(tail[[1]], tail[[2]]))
  out
}

# Each column sorted (missing values last), the average ranks of its
# values (ties share their mean rank), each column's number of runs of
# equal values and the ranks' normal scores (see z_scale()), in
# TolvaneCore (called by its registered address: see rk_wins_loglik_sum()).
# With `fold`, also `z_folded` and `runs_folded`: the same of the draws
# folded about each column's median (NA in columns with missing values).
col_rank <- function(x, fold = FALSE) {
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(`_TolvaneCore_col_rank`$address, x, fold)
}

# Type 7 quantile of each column of a column-sorted matrix, as
# stats::quantile() gives it (same interpolation, same exact cases).
col_quantile <- function(sorted, p) {
  N <- nrow(sorted)
  index <- 1 + max(N - 1, 0) * p
  lo <- floor(index)
  hi <- ceiling(index)
  q <- sorted[lo, ]
  xhi <- sorted[hi, ]
  h <- index - lo
  mix <- index > lo & xhi != q
  mix[is.na(mix)] <- FALSE
  q[mix] <- (1 - h) * q[mix] + h * xhi[mix]
  q
}

# posterior splits each chain in halves, dropping the middle draw of an odd
# number. With two or three draws its split keeps the first and the last
# draw of each chain and lays them out as two "chains" of `m` draws each.
split_halves <- function(n, m) {
  if (n == 1L) return(list(rows = 1L, n = 1L, m = m, short = FALSE))
  if (n <= 3L) return(list(rows = c(1L, n), n = m, m = 2L, short = TRUE))
  h <- n %/% 2L
  list(first = seq_len(h), second = n - h + seq_len(h), n = h, m = 2L * m,
       short = FALSE)
}

# Split draws: a (draws per split chain * split chains) x variables matrix.
split_block <- function(b, half) {
  B <- dim(b)[3]
  if (!is.null(half$rows)) {
    s <- b[half$rows, , , drop = FALSE]
    # Iterations become chains: chain-major within each variable.
    if (half$short) s <- aperm(s, c(2L, 1L, 3L))
    return(matrix(s, half$n * half$m, B))
  }
  m <- dim(b)[2]
  s <- array(0, c(half$n, 2L * m, B))
  s[, seq_len(m), ] <- b[half$first, , , drop = FALSE]
  s[, m + seq_len(m), ] <- b[half$second, , , drop = FALSE]
  matrix(s, half$n * half$m, B)
}

# Normal scores of the average ranks of each column (posterior's z_scale()),
# columns with missing values left missing (col_rank()'s scores). Marks the
# columns without variation (one distinct value) or with missing values.
z_scale <- function(y) {
  ranked <- col_rank(y)
  structure(ranked$z, constant = colSums(is.na(y)) > 0 | ranked$runs == 1)
}

# posterior's .rhat() on each variable's split (and normalised) draws `z`,
# whose columns hold the split chains from the rows `starts` on (0-based;
# by default one after the other), columns marked constant given NA. In
# TolvaneCore (src/core/autocovariances.cpp).
rhat_columns <- function(z, half, starts = seq_len(half$m) * half$n - half$n) {
  .Call(`_TolvaneCore_split_rhat`$address, z, as.integer(half$n), as.integer(starts),
        attr(z, "constant"))
}

# Where each split chain starts within a column of the unsplit draws
# (chain-major, n per chain; 0-based): the first halves, then the second.
split_starts <- function(half, n, m) {
  first <- (seq_len(m) - 1L) * n
  c(first, first + n - half$n)
}

# Mean over the m chains of each variable's autocovariances at `lags`, as
# posterior's autocovariance() gives them (sum of products over n, the
# FFT's value up to rounding), for the variables `cols` of the centred
# draws `yc` (n x chains, chain-major within each variable).
chain_autocovariances <- function(yc, n, m, lags, cols) {
  # In TolvaneCore: summed in place, without a copy of the block per lag.
  # (Its routines are called by their registered address: see
  # rk_wins_loglik_sum().)
  .Call(`_TolvaneCore_chain_autocovariances`$address, yc, as.integer(n), as.integer(m),
        as.integer(lags), as.integer(cols))
}

# posterior's .ess() on each variable's split draws `y` (columns holding
# the split chains from the rows `starts` on, as for rhat_columns()), or with
# `below` (one threshold per column) on the indicators y <= below; columns
# `skip`, missing or without variation given NA. In TolvaneCore: for each
# column alone, autocovariances only as far as Geyer's truncation looks.
ess_columns <- function(y, half, skip, starts = seq_len(half$m) * half$n - half$n,
                        below = NULL) {
  if (!is.double(y)) storage.mode(y) <- "double"
  .Call(`_TolvaneCore_split_ess`$address, y, as.integer(half$n), as.integer(starts),
        as.logical(skip), below)
}
