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
  has_na <- colSums(is.na(x)) > 0
  finite <- colSums(!is.finite(x)) == 0
  ranked <- col_rank(x)
  sorted <- ranked$sorted
  lo <- sorted[1, ]
  hi <- sorted[N, ]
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
  half <- split_halves(n, m)
  # An even number of draws per chain: the split keeps them all, so their
  # ranks are those already found.
  z <- if (is.null(half$rows) && n %% 2L == 0L) z_scale(b, ranked, half, has_na)
       else z_scale(split_block(b, half))
  rhat_bulk <- rhat_columns(z, half)
  med <- col_quantile(sorted, 0.5)
  med[has_na] <- NA
  folded <- abs(x - rep(med, each = N))
  dim(folded) <- dim(b)
  zf <- z_scale(split_block(folded, half))
  rm(folded)
  out$rhat <- pmax(rhat_bulk, rhat_columns(zf, half))
  rm(zf)
  # Tail: ESS of the indicators of the 5% and 95% quantiles, none where
  # posterior gives none (missing, infinite or constant draws). Their
  # autocovariances are found with those of the bulk, in one pass.
  tails <- lapply(c(0.05, 0.95), function(p) {
    ind <- x <= rep(col_quantile(sorted, p), each = N)
    dim(ind) <- dim(b)
    split_block(ind + 0, half)
  })
  skip <- lapply(tails, function(y) {
    ones <- colSums(y)
    is.na(ones) | ones == 0 | ones == nrow(y)
  })
  ess <- ess_columns(cbind(z, tails[[1]], tails[[2]]), half,
                     c(attr(z, "constant"), skip[[1]], skip[[2]]))
  out$ess_bulk <- ess[seq_len(B)]
  out$ess_tail <- ifelse(has_na | !finite | abs(hi - lo) < .Machine$double.eps,
                         NA_real_, pmin(ess[B + seq_len(B)], ess[2L * B + seq_len(B)]))
  out
}

# Each column sorted (missing values last), the average ranks of its
# values (ties share their mean rank), each column's number of runs of
# equal values and the ranks' normal scores (see z_scale()), in
# TolvaneCore (called by its registered address: see rk_wins_loglik_sum()).
col_rank <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(`_TolvaneCore_col_rank`$address, x)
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
# columns with missing values left missing: col_rank()'s scores, or given
# `ranked` (col_rank() of the same draws before their split, which kept
# them all) those scores split alike. Marks the columns without variation
# (one distinct value) or with missing values.
z_scale <- function(y, ranked = NULL, half = NULL, missing = NULL) {
  if (is.null(ranked)) {
    ranked <- col_rank(y)
    z <- ranked$z
    missing <- colSums(is.na(y)) > 0
  } else {
    z <- ranked$z
    dim(z) <- dim(y)
    z <- split_block(z, half)
  }
  attr(z, "constant") <- missing | ranked$runs == 1
  z
}

# posterior's .rhat() on each variable's split (and normalised) draws.
rhat_columns <- function(z, half) {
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

# posterior's .ess() on each variable's split draws `y` (n draws x m chains
# per variable), with columns `skip` given NA.
ess_columns <- function(y, half, skip) {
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
