# Throws random R values at the registered routines of both shared objects
# (Tolvane's two, TolvaneCore's forty-three) through .Call and checks
# that every call ends in a result or an ordinary R error.
#
#   Rscript tools/fuzz.R [--calls N] [--seed S] [--batch B] [--lib DIR]
#                        [--out DIR] [--mem-gb G] [--timeout SECS]
#   Rscript tools/fuzz.R --replay FILE.rds [--lib DIR]   (runs the saved calls)
#
# --inject-crash K / --inject-hang K make call K kill or stall its child, to
# check the crash handling itself.
#
# The parent never loads the package: batches of calls run in child R
# processes, so a crash or hang costs a child, not the run. Call k is fully
# determined by (seed, k), so the parent can find the culprit of a dead child
# (the last call it started, confirmed alone, else the shortest run of calls
# ending there that still kills a child), save its inputs under --out and
# carry on after it. Exits 1 on any crash, hang, protect-stack imbalance,
# malformed result, or a large input without the outcome it must have; the
# last line gives calls made and crashes.

opt <- list(calls = 10000, seed = 1, batch = 500, lib = "", out = "fuzz-crashes",
            mem_gb = 4, timeout = 300, child = FALSE, from = 0, to = 0,
            stats = "", skip = "", replay = "", inject_crash = 0, inject_hang = 0,
            verbose = FALSE)
args <- commandArgs(trailingOnly = TRUE)
while (length(args)) {
  key <- gsub("-", "_", sub("^--", "", args[1]))
  if (!key %in% names(opt)) stop("unknown option ", args[1])
  if (is.logical(opt[[key]])) {
    opt[[key]] <- TRUE
    args <- args[-1]
  } else {
    opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(args[2]) else args[2]
    args <- args[-(1:2)]
  }
}
if (nzchar(opt$lib)) .libPaths(c(normalizePath(opt$lib), .libPaths()))

routines <- c("_Tolvane_updateZ_and_rowsums", "_Tolvane_pl_grouped_augmentation_cpp",
              "_TolvaneCore_chain_autocovariances", "_TolvaneCore_pairs_loglik",
              "_TolvaneCore_pairs_grad", "_TolvaneCore_dl_loglik",
              "_TolvaneCore_team_rankings_loglik", "_TolvaneCore_team_sums",
              "_TolvaneCore_tri_factor", "_TolvaneCore_tri_solve",
              "_TolvaneCore_dynamic_leapfrog", "_TolvaneCore_dynamic_newton",
              "_TolvaneCore_dynamic_ratio", "_TolvaneCore_dynamic_rescale",
              "_TolvaneCore_dynamic_sigma", "_TolvaneCore_dynamic_phi",
              "_TolvaneCore_dynamic_phi_nc", "_TolvaneCore_dynamic_phi_scale",
              "_TolvaneCore_dynamic_joint")
arity <- c(3L, 3L, 5L, 4L, 12L, 9L, 7L, 5L, 4L, 6L, 12L, 6L, 10L, 7L, 9L, 9L, 12L, 15L, 10L)
# The names of a list result; NULL: a double vector or matrix.
result_names <- c(list(c("Z", "rowSumsZ"), c("augmentation", "exposure")),
                  rep(list(NULL), 6),
                  list(c("l", "m"), NULL, NULL, c("mu", "l", "m"), NULL, NULL, NULL, NULL,
                       NULL, NULL, NULL))
routines <- c(routines, "_TolvaneCore_pl_draws_loglik")
arity <- c(arity, 12L)
result_names <- c(result_names, list(NULL))
routines <- c(routines, "_TolvaneCore_dynamic_sigma_nc")
arity <- c(arity, 8L)
result_names <- c(result_names, list(NULL))
routines <- c(routines, "_TolvaneCore_pairs_sweeps", "_TolvaneCore_pairs_hmc_sweeps",
              "_TolvaneCore_pl_sweeps")
arity <- c(arity, 13L, 18L, 11L)
result_names <- c(result_names,
                  list(c("lambda", "theta", "home", "draws"),
                       c("lambda", "theta", "home", "q", "lp", "grad", "tune", "draws"),
                       c("lambda", "draws")))
routines <- c(routines, "_TolvaneCore_pairs_group_sweeps",
              "_TolvaneCore_pairs_group_hmc_sweeps", "_TolvaneCore_pl_group_sweeps",
              "_TolvaneCore_pl_mixture_sweeps")
arity <- c(arity, 15L, 20L, 8L, 13L)
result_names <- c(result_names,
                  list(c("lambda", "theta", "home", "draws", "pooled"),
                       c("lambda", "theta", "home", "q", "lp", "grad", "tune", "draws",
                         "pooled"),
                       c("lambda", "draws", "pooled"), c("lambda", "omega", "draws")))
# The gamma chain's (gamma_chain.cpp); a list of names gives the results'
# alternatives (NULL among them: a double vector).
gamma_routines <- c("bessel", "log_step", "derivatives", "counts", "phi", "rescale", "phi_scale",
                    "leapfrog")
routines <- c(routines, paste0("_TolvaneCore_gamma_", gamma_routines))
arity <- c(arity, 3L, 4L, 5L, 2L, 8L, 6L, 14L, 12L)
result_names <- c(result_names,
                  list(list(NULL, c("mean", "var")), NULL,
                       list(c("gx", "gy"), c("gx", "gy", "dx", "dy", "o")),
                       NULL, NULL, NULL, NULL, NULL))
routines <- c(routines, "_TolvaneCore_walk_sweeps", "_TolvaneCore_pairs_logprod",
              "_TolvaneCore_col_rank")
arity <- c(arity, 10L, 6L, 2L)
result_names <- c(result_names,
                  list(c("lambda", "theta", "home", "sigma", "counts", "tune", "f", "mean_x",
                         "draws", "joint"),
                       NULL, list(c("sorted", "rank", "runs", "z"),
                                  c("sorted", "rank", "runs", "z", "z_folded", "runs_folded"))))
routines <- c(routines, "_TolvaneCore_split_rhat", "_TolvaneCore_split_ess")
arity <- c(arity, 4L, 5L)
result_names <- c(result_names, list(NULL, NULL))
routines <- c(routines, "_TolvaneCore_expert_loglik", "_TolvaneCore_expert_row_step",
              "_TolvaneCore_mixture_estep")
arity <- c(arity, 9L, 6L, 7L)
result_names <- c(result_names, list(NULL, NULL, c("lp", "size", "wins", "exposure")))
routines <- c(routines, "_TolvaneCore_walk_joint")
arity <- c(arity, 10L)
result_names <- c(result_names, list(NULL))

# ---- Value generators --------------------------------------------------------

int_pool <- c(-2L, -1L, 0L, 1L, 2L, 3L, 4L, 5L, 7L, 30L, NA_integer_,
              .Machine$integer.max, -.Machine$integer.max)
dbl_pool <- c(-1, 0, 0.5, 1, 2, 3, 4.7, 30, NA, NaN, Inf, -Inf,
              .Machine$double.xmax, -.Machine$double.xmax, .Machine$double.xmin,
              5e-324, 2^31, -2^31 - 1, 1e300, -0)

pick <- function(pool, n) pool[sample.int(length(pool), n, replace = TRUE)]

small_len <- function() if (runif(1) < 0.6) sample(0:5, 1) else sample(0:40, 1)

atomic_value <- function(type, n) {
  switch(type,
    logical = pick(c(TRUE, FALSE, NA), n),
    integer = pick(int_pool, n),
    double = pick(dbl_pool, n),
    complex = complex(real = pick(dbl_pool, n), imaginary = pick(c(0, 0, 1, NA, Inf), n)),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    character = pick(c("1", "2", "a", "", "NA", NA, "1e400", "-3", " 4 "), n),
    factor = factor(pick(c("1", "3", "b"), n)))
}

# Gives x a dim: a matrix (possibly with a zero extent) or a 3-d array.
add_dim <- function(x) {
  n <- length(x)
  shape <- sample(c("matrix", "matrix", "array3"), 1)
  if (shape == "matrix") {
    d <- if (n == 0) sample(list(c(0L, sample(0:50, 1)), c(sample(0:50, 1), 0L)), 1)[[1]] else {
      divs <- which(n %% seq_len(n) == 0)
      r <- pick(divs, 1)
      c(r, n %/% r)
    }
  } else {
    d <- if (n == 0) c(sample(0:3, 2, replace = TRUE), 0L)[sample(3)] else c(n, 1L, 1L)[sample(3)]
  }
  dim(x) <- d
  x
}

odd_class <- function(x) {
  switch(sample(4, 1),
    { class(x) <- "tolvane_fuzz"; x },
    { class(x) <- c("foo", class(x)); x },
    { if (!is.null(dim(x))) dimnames(x) <- lapply(dim(x), function(k) as.character(seq_len(k))); x },
    { attr(x, "extra") <- list(1, "a"); x })
}

random_value <- function() {
  type <- sample(c("NULL", "logical", "integer", "double", "double", "complex", "raw",
                   "character", "list", "factor", "function", "environment",
                   "language", "symbol", "pairlist", "expression", "externalptr",
                   "data.frame", "Date", "S4", "seq"), 1)
  n <- small_len()
  x <- switch(type,
    "NULL" = NULL,
    list = lapply(seq_len(min(n, 6)), function(i) atomic_value("double", sample(0:2, 1))),
    "function" = sample(list(sum, function(x) x, `+`, .Call), 1)[[1]],
    environment = sample(list(new.env(), globalenv(), emptyenv()), 1)[[1]],
    language = quote(f(x, 1L)),
    symbol = as.name("x"),
    pairlist = as.pairlist(list(a = 1, b = 2L)),
    expression = expression(1 + 2, x),
    externalptr = methods::new("externalptr"),
    data.frame = data.frame(a = pick(int_pool, 3), b = pick(dbl_pool, 3)),
    Date = structure(pick(c(0, 1, NA, 1e5), n), class = "Date"),
    S4 = methods::new("numeric", pick(dbl_pool, n)),
    seq = if (runif(1) < 0.5) seq_len(n) else as.numeric(seq_len(n)),  # ALTREP
    atomic_value(type, n))
  if (type %in% c("logical", "integer", "double", "complex", "raw", "character",
                  "list", "factor", "seq") && runif(1) < 0.5)
    x <- add_dim(x)
  if (!is.null(x) && !is.function(x) && !is.environment(x) && !is.name(x) &&
      typeof(x) != "externalptr" && runif(1) < 0.1)
    x <- odd_class(x)
  x
}

# Turns a well-formed value into a near miss: another storage type, a stray
# special value, or a lost dim.
perturb <- function(x) {
  u <- runif(1)
  if (u < 0.55 || length(x) == 0) return(x)
  if (u < 0.7) {
    d <- dim(x)
    to <- sample(c("integer", "double", "logical", "complex", "raw"), 1)
    y <- suppressWarnings(switch(to, raw = as.raw(pmax(0, pmin(255, ifelse(is.finite(x), x, 0)))),
                                 methods::as(x, to)))
    dim(y) <- d
    return(y)
  }
  if (u < 0.9) {
    i <- sample.int(length(x), 1)
    x[i] <- if (is.integer(x)) pick(int_pool, 1) else pick(dbl_pool, 1)
    return(x)
  }
  if (u < 0.95) return(as.vector(x))
  random_value()
}

strengths_value <- function(n) {
  s <- runif(n, 0.05, 5)
  if (runif(1) < 0.3 && n > 0) s[sample.int(n, 1)] <- pick(dbl_pool, 1)
  s
}

# A call of updateZ_and_rowsums that is valid or close to it.
updateZ_args <- function() {
  n <- sample(0:12, 1)
  m <- max(0, n + sample(c(0, 0, 0, 1, 2, -1), 1))
  counts <- matrix(pick(c(0L, 0L, 1L, 2L, 3L, 9L), n * m), n, m)
  if (runif(1) < 0.2 && n * m > 0) counts[sample.int(n * m, 1)] <- pick(int_pool, 1)
  k <- sample(1:6, 1)
  idx <- sample.int(k, max(0, n + sample(c(0, 0, 0, 1, -1), 1)), replace = TRUE)
  if (runif(1) < 0.3 && length(idx)) idx[sample.int(length(idx), 1)] <- pick(int_pool, 1)
  list(perturb(counts), perturb(idx), perturb(strengths_value(k)))
}

# A call of pl_grouped_augmentation_cpp that is valid or close to it.
pl_args <- function() {
  N <- sample(0:10, 1)
  J <- sample(1:8, 1)
  L <- sample(0:J, 1)
  K <- sample(1:4, 1)
  rankings <- matrix(vapply(seq_len(N), function(i) sample.int(J, L), integer(L)), N, L,
                     byrow = TRUE)
  if (runif(1) < 0.1 && N * L > 0) rankings[] <- sample.int(J, N * L, replace = TRUE)
  if (runif(1) < 0.2 && N * L > 0) rankings[sample.int(N * L, 1)] <- pick(int_pool, 1)
  cluster <- sample.int(K, max(0, N + sample(c(0, 0, 0, 1, -1), 1)), replace = TRUE)
  if (runif(1) < 0.2 && length(cluster)) cluster[sample.int(length(cluster), 1)] <- pick(int_pool, 1)
  strength <- matrix(strengths_value(K * J), K, J)
  if (runif(1) < 0.05) strength <- strength[0, , drop = FALSE]
  list(perturb(rankings), perturb(cluster), perturb(strength))
}

# Half the time, one argument of a call made a near miss: with many
# arguments, perturbing each would leave almost no call valid.
perturb_one <- function(a) {
  if (runif(1) < 0.5) return(a)
  k <- sample.int(length(a), 1)
  a[k] <- list(perturb(a[[k]]))
  a
}

# A call of chain_autocovariances that is valid or close to it.
autocov_args <- function() {
  n <- sample(0:30, 1)
  m <- sample(1:4, 1)
  V <- sample(0:4, 1)
  yc <- matrix(pick(dbl_pool, n * m * V), n, m * V)
  if (runif(1) < 0.5) yc[] <- rnorm(length(yc))
  lags <- sample(c(-1L, 0:n, NA_integer_), sample(0:8, 1), replace = TRUE)
  cols <- sample(c(0L, seq_len(V), V + 1L, NA_integer_), sample(0:5, 1), replace = TRUE)
  perturb_one(list(yc, as.integer(n + sample(c(0, 0, 0, 0, 1, -1), 1)), as.integer(m),
                   lags, cols))
}

# A call of col_rank: a matrix of draws with ties and missing values, or
# close to one.
col_rank_args <- function() {
  n <- sample(0:12, 1)
  x <- matrix(pick(c(dbl_pool, 1, 1, 2), n * 3), n, 3)
  perturb_one(list(x, sample(c(TRUE, FALSE, NA), 1)))
}

# A call of split_rhat or split_ess: chains of n draws from rows `starts`
# of each column, valid or close to it.
split_args <- function(ess) {
  N <- sample(0:12, 1)
  B <- sample(0:3, 1)
  x <- matrix(pick(c(dbl_pool, 1, 1, 2), N * B), N, B)
  if (runif(1) < 0.5) x[] <- rnorm(length(x))
  n <- sample(c(0:N, N + 1L, NA_integer_), 1)
  starts <- sample(c(-1L, 0:max(0, N - n, na.rm = TRUE), N, NA_integer_), sample(0:4, 1),
                   replace = TRUE)
  skip <- sample(c(FALSE, FALSE, TRUE, NA), B, replace = TRUE)
  a <- list(x, as.integer(n), starts, skip)
  if (ess) a <- c(a, list(if (runif(1) < 0.5) NULL else pick(dbl_pool, B + sample(c(0, 0, 1), 1))))
  perturb_one(a)
}

# A call of pairs_loglik, pairs_logprod or pairs_grad that is valid or close to it: P
# records between S strengths, with the scatter plan of bt_pairs().
pairs_args <- function(grad, logprod = FALSE) {
  S <- sample(0:8, 1)
  P <- if (S < 2) 0L else sample(0:12, 1)
  i <- sort(sample.int(max(S, 1), P, replace = TRUE))
  j <- (i + sample.int(max(S - 1, 1), P, replace = TRUE) - 1L) %% max(S, 1) + 1L
  d <- pick(dbl_pool, P)
  if (runif(1) < 0.5) d <- rnorm(P, 0, 3)
  A <- pick(c(0, 1, 2, 5, 0.5, NA, Inf), P)
  B <- pick(c(0, 1, 2, 5, 0.5, NA, Inf), P)
  c <- if (runif(1) < 0.5) NULL else pick(dbl_pool, sample(c(1, 1, 1, 0, 2), 1))
  # The sides' strengths, in place of d, half the time.
  sides <- if (runif(1) < 0.5) list(a = exp(rnorm(P)), b = pick(c(0.5, 1, 2, 0, Inf, NA), P))
  if (!grad) return(perturb_one(if (logprod) list(d, c, A, B, sides$a, sides$b)
                                else list(d, c, A, B)))
  runs <- function(sorted) {
    ends <- which(c(sorted[-1L] != sorted[-length(sorted)], length(sorted) > 0))
    list(ends = ends, strength = as.integer(sorted[ends]))
  }
  by_i <- runs(i)
  o <- order(j)
  by_j <- runs(j[o])
  home <- if (runif(1) < 0.5) NULL else pick(c(0, 1, NA), P + sample(c(0, 0, 0, 1), 1))
  perturb_one(list(if (is.null(sides)) d else sides$a, c, A, B, by_i$ends, by_i$strength, o,
                   by_j$ends, by_j$strength, as.integer(S + sample(c(0, 0, 0, 0, -1), 1)),
                   home, sides$b))
}

# A call of dl_loglik that is valid or close to it: n stages of K sets of J
# items, ties up to D, at B points.
dl_args <- function() {
  K <- sample(1:3, 1)
  J <- sample(1:6, 1)
  D <- sample.int(min(J, 4), 1)
  n <- sample(0:6, 1)
  sizes <- sample.int(J, n, replace = TRUE)
  items <- unlist(lapply(sizes, function(m) sort(sample.int(J, m))))
  B <- sample(c(0:3, 1, 1), 1)
  X <- pick(dbl_pool, K * J * B)
  if (runif(1) < 0.6) X <- rnorm(K * J * B, 0, 3)
  perturb_one(list(as.integer(cumsum(sizes)), as.integer(items),
                   sample.int(K, n, replace = TRUE), pick(c(0, 1, 2, 0.5, NA, Inf), n),
                   matrix(pick(c(0, 1, 0.5, -1, NA), K * J), K, J), pick(c(0, 1, 3, NA), D),
                   X, rnorm((D - 1) * B), sample(c(0L, 1L, 2L, 2L), 1)))
}

# A call of team_rankings_loglik that is valid or close to it: n rows of
# up to E positions among L units, each row with a rest.
team_rankings_args <- function() {
  L <- sample(0:8, 1)
  n <- sample(0:6, 1)
  E <- if (n) sample(0:4, 1) else 0L
  e <- if (E) sort(sample.int(n, E, replace = TRUE), decreasing = TRUE) else integer(0)
  pos <- sample.int(max(L, 1), sum(e), replace = TRUE)
  rest_row <- if (n) c(seq_len(n), sample.int(n, sample(0:3, 1), replace = TRUE)) else integer(0)
  rest <- sample.int(max(L, 1), length(rest_row), replace = TRUE)
  s <- if (runif(1) < 0.5) stats::rgamma(L, 2) else pick(dbl_pool, L)
  w <- pick(c(0, 1, 2, 0.5, NA, Inf), n)
  perturb_one(list(s, w, as.integer(e), as.integer(pos), as.integer(rest),
                   as.integer(rest_row), pick(c(TRUE, FALSE, NA), 1)))
}

# A call of team_sums that is valid or close to it.
team_sums_args <- function() {
  L <- sample(0:8, 1)
  n <- sample(0:6, 1)
  m <- if (L && n) sample(0:12, 1) else 0L
  perturb_one(list(pick(dbl_pool, L), sample.int(max(L, 1), m, replace = TRUE),
                   pick(dbl_pool, m), sample.int(max(n, 1), m, replace = TRUE),
                   as.integer(n + sample(c(0, 0, 0, -1), 1))))
}

# A call of one of the chain over periods' routines (9 to 19 above) that
# is valid or close to it: items' runs of strengths, transitions within
# them, the chain's description and records between the strengths.
dynamic_args <- function(routine) {
  runs <- sample(1:4, sample(0:3, 1), replace = TRUE)
  n <- sum(runs)
  cont <- sequence(runs) > 1L
  has_next <- c(cont[-1L], FALSE) & runif(n) < 0.8
  from <- which(has_next)
  first <- !cont | c(FALSE, !has_next[-n])[seq_len(n)]
  pg <- if (runif(1) < 0.7) runif(length(from), 0.5, 3) else pick(dbl_pool, length(from))
  kind <- sample(c(0L, 1L, 1L, 2L), 1)
  par <- if (runif(1) < 0.8) c(1.5, 0, runif(1, 0.1, 2)) else pick(dbl_pool, 3)
  chain <- list(kind, par[1], par[2], par[3], pg, from, first)
  P <- if (n < 2) 0L else sample(0:10, 1)
  i <- sample.int(max(n, 1), P, replace = TRUE)
  j <- (i + sample.int(max(n - 1, 1), P, replace = TRUE) - 1L) %% max(n, 1) + 1L
  pairs <- list(i, j, pick(c(0, 1, 2, 0.5, NA, Inf), P), pick(c(0, 1, 2, 0.5), P),
                pick(c(0, 1, 0, NaN), P))
  x <- if (runif(1) < 0.7) rnorm(n) else pick(dbl_pool, n)
  pos <- if (runif(1) < 0.8) exp(rnorm(n)) else pick(dbl_pool, n)
  l <- if (runif(1) < 0.8) runif(n, 0.5, 2) else pick(dbl_pool, n)
  m <- ifelse(has_next, -runif(n), 0)
  groups <- local({
    G <- sample(0:3, 1)
    take <- function(k, top) if (top < 1) integer(0) else sample.int(top, k, replace = TRUE)
    sz <- sample(0:3, G, replace = TRUE)
    tz <- sample(0:3, G, replace = TRUE)
    st <- sample(0:2, G, replace = TRUE)
    list(c(0L, cumsum(sz)), take(sum(sz), n), c(0L, cumsum(tz)), take(sum(tz), length(from)),
         sample(0:1, sum(tz), TRUE), sample(0:1, sum(tz), TRUE), c(0L, cumsum(st)),
         take(sum(st), n))
  })
  a <- switch(routine - 8L,
    list(x, ifelse(has_next, -1, 0), cont, has_next),
    list(l, m, cont, has_next, x, sample(c(TRUE, FALSE, NA), 1)),
    list(x, rnorm(n), runif(1, 0, 2), sample(0:8, 1), l, m, cont, has_next, chain, pairs,
         rnorm(1), rnorm(1)),
    list(as.double(rpois(n, 2)), runif(n, 0, 3), sample(0:6, 1), cont, has_next, chain),
    list(x + 0.1, x, x, l, m, as.double(rpois(n, 2)), runif(n, 0, 3), cont, has_next, chain),
    list(pos, from, pg, kind, par, groups, runif(1, 0.1, 2)),
    list(rnorm(1), pos, from, pg, first, kind, par, runif(1, 0.1, 2), runif(1, 0.1, 2)),
    list(rnorm(1, 1), pos, from, pg, runif(1) < 0.5, kind, par,
         c(runif(2, 0.5, 3), log(1e-6), log(1e6)), runif(1, 0.1, 2)),
    list(rnorm(1, 1), x, from, pg, runif(1) < 0.5, first, par,
         c(runif(2, 0.5, 3), log(1e-6), log(1e6)), pairs, rnorm(1), rnorm(1), runif(1, 0.1, 2)),
    list(rnorm(1, 1), x, rnorm(n), length(runs), from, pg, runif(1) < 0.5, first, kind, par,
         c(runif(2, 0.5, 3), log(1e-6), log(1e6)), pairs, rnorm(1), rnorm(1), runif(1, 0.1, 2)),
    list(c(x, rnorm(1, 1)), rnorm(n + 1), runif(1, 0, 0.5), sample(0:8, 1), from,
         sample(c(1, 1, 2, 3), length(from), TRUE), first,
         c(par[2:3], runif(2, 0.5, 3), log(1e-6), log(1e6)), pairs, rnorm(2)),
    NULL,  # pl_draws_loglik has its own generator
    # _TolvaneCore_dynamic_sigma_nc
    list(rnorm(1, -1), if (runif(1) < 0.5) rnorm(n) else rnorm(1), x, pairs,
         sample(c(0, rnorm(1)), 1), rnorm(1), runif(1, 0.1, 2), runif(1, 0.1, 2)))
  # The lists (chain, records, groups) get one of their own entries changed.
  if (runif(1) < 0.5) return(a)
  k <- sample.int(length(a), 1)
  a[k] <- list(if (is.list(a[[k]]) && length(a[[k]])) perturb_one(a[[k]]) else perturb(a[[k]]))
  a
}

# The walk's joint move: the log-normal chain's arguments with the walk's
# par (the starts' shape, sigma's prior scale, log sigma's range).
walk_joint_args <- function() {
  a <- dynamic_args(which(routines == "_TolvaneCore_dynamic_joint"))
  if (length(a) == 10L && runif(1) < 0.8)
    a[8] <- list(c(runif(1, 0.5, 3), runif(1, 0.1, 2), -7, 3))
  a
}

# A call of one of the gamma chain's routines that is valid or close to
# it, on a layout as dynamic_args() makes them.
gamma_args <- function(name) {
  runs <- sample(1:4, sample(0:3, 1), replace = TRUE)
  n <- sum(runs)
  cont <- sequence(runs) > 1L
  has_next <- c(cont[-1L], FALSE) & runif(n) < 0.8
  from <- which(has_next)
  first <- !cont | c(FALSE, !has_next[-n])[seq_len(n)]
  T <- length(from)
  pos <- function(k) if (runif(1) < 0.8) exp(rnorm(k, 0, 2)) else pick(dbl_pool, k)
  shape <- if (runif(1) < 0.8) exp(rnorm(1)) else pick(c(dbl_pool, 1e5, 2e7), 1)
  pg <- pos(T)
  prior <- c(runif(2, 0.5, 3), log(1e-6), log(1e6))
  P <- if (n < 2) 0L else sample(0:10, 1)
  i <- sample.int(max(n, 1), P, replace = TRUE)
  j <- (i + sample.int(max(n - 1, 1), P, replace = TRUE) - 1L) %% max(n, 1) + 1L
  pairs <- list(i, j, pick(c(0, 1, 2, 0.5, NA, Inf), P), pick(c(0, 1, 2, 0.5), P),
                pick(c(0, 1, 0, NaN), P))
  x <- if (runif(1) < 0.7) rnorm(n) else pick(dbl_pool, n)
  groups <- local({
    G <- sample(0:3, 1)
    take <- function(k, top) if (top < 1) integer(0) else sample.int(top, k, replace = TRUE)
    sz <- sample(0:3, G, replace = TRUE)
    tz <- sample(0:3, G, replace = TRUE)
    st <- sample(0:2, G, replace = TRUE)
    list(c(0L, cumsum(sz)), take(sum(sz), n), c(0L, cumsum(tz)), take(sum(tz), T),
         sample(0:1, sum(tz), TRUE), sample(0:1, sum(tz), TRUE), c(0L, cumsum(st)),
         take(sum(st), n))
  })
  k <- sample(0:12, 1)
  a <- switch(name,
    bessel = list(pos(k), shape, sample(c(0L, 1L, 2L, 2L, 3L), 1)),
    log_step = list(pos(k), pos(k), pos(sample(c(1, k, k), 1)), shape),
    derivatives = list(pos(k), pos(k), pos(k), shape, sample(c(TRUE, FALSE, NA), 1)),
    counts = list(if (runif(1) < 0.8) c(0, exp(rnorm(k, 0, 4))) else pick(dbl_pool, k), shape),
    phi = list(rnorm(1, 1), pos(n), from, as.double(sample(1:3, T, TRUE)), runif(1) < 0.5,
               shape, prior, runif(1, 0.1, 2)),
    rescale = list(pos(n), from, pg, shape, groups, runif(1, 0.1, 2)),
    phi_scale = list(rnorm(1, 1), x, rnorm(n), length(runs), from,
                     as.double(sample(1:3, T, TRUE)), runif(1) < 0.5, first, shape, prior, pairs,
                     rnorm(1), rnorm(1), runif(1, 0.1, 2)),
    leapfrog = list(x, rnorm(n), runif(1, 0, 2), sample(0:8, 1), runif(n, 0.5, 2),
                    ifelse(has_next, -runif(n), 0), cont, has_next, list(shape, pg, from, first),
                    pairs, rnorm(1), rnorm(1)))
  # The lists (chain, records, groups) get one of their own entries changed.
  if (runif(1) < 0.5) return(a)
  k <- sample.int(length(a), 1)
  a[k] <- list(if (is.list(a[[k]]) && length(a[[k]])) perturb_one(a[[k]]) else perturb(a[[k]]))
  a
}

# A call of pl_draws_loglik that is valid or close to it: D draws of K sets
# of J strengths, a layout of n rows (sets of all items or listed rests),
# N rankings, alone, by group, or mixed by omega or by covariates.
pl_draws_args <- function() {
  D <- sample(1:4, 1)
  K <- sample(1:3, 1)
  J <- sample(1:6, 1)
  n <- sample(0:5, 1)
  E <- if (n) sample(1:4, 1) else 0L
  e <- if (E) c(n, sort(sample.int(n, E - 1L, replace = TRUE), decreasing = TRUE)) else integer(0)
  items <- sample.int(J, sum(e), replace = TRUE)
  all <- runif(1) < 0.5
  count <- sample(1:3, n, replace = TRUE)
  rest_items <- if (all) sample(0:J, n, replace = TRUE) else sample.int(J, sum(count), replace = TRUE)
  N <- sample(0:6, 1)
  x <- if (runif(1) < 0.7) stats::rgamma(D * K * J, 2) else pick(dbl_pool, D * K * J)
  mode <- sample(c("single", "group", "omega", "X"), 1)
  U <- sample(1:3, 1)
  P <- sample(1:2, 1)
  perturb_one(list(array(x, c(D, K, J)), as.integer(e), as.integer(items),
                   as.integer(rest_items), if (!all) as.integer(cumsum(count)),
                   sample(0:n, N, replace = TRUE), pick(c(0, 1, 2, 0.5, NA, Inf), N),
                   if (mode == "group") sample.int(K, N, replace = TRUE),
                   if (mode == "omega") matrix(stats::runif(D * K), D, K),
                   if (mode == "X") matrix(stats::rnorm(U * P), U, P),
                   if (mode == "X") sample.int(U, N, replace = TRUE),
                   if (mode == "X") stats::rnorm(D * K * P)))
}

# The records and state of pairs_sweeps: P records between S strengths,
# with or without ties and home, and a few sweeps to run.
sweep_args <- function() {
  S <- sample(1:8, 1)
  P <- if (S < 2) 0L else sample(0:12, 1)
  si <- sample.int(S, P, replace = TRUE)
  sj <- (si + sample.int(max(S - 1, 1), P, replace = TRUE) - 1L) %% S + 1L
  ties <- runif(1) < 0.5
  home <- runif(1) < 0.5
  shapes <- function() if (runif(1) < 0.8) as.numeric(sample(0:4, P, TRUE)) else pick(dbl_pool, P)
  lambda <- if (runif(1) < 0.8) rgamma(S, 1) else pick(dbl_pool, S)
  list(lambda, 1 + rexp(1), rgamma(1, 2), as.integer(si), as.integer(sj), shapes(),
       if (ties) shapes(), if (home) sample(0:1, P, TRUE),
       as.numeric(sample(0:5, S, TRUE)), c(if (ties) sample(0:4, 1) else 0, sample(0:3, 1)),
       if (runif(1) < 0.9) c(1, 1, 2, 2, 1, 1) else pick(dbl_pool, 6),
       sample(0:1, 1), sample(c(TRUE, FALSE), sample(0:4, 1), TRUE))
}

# A call of pairs_hmc_sweeps: sweep_args() with the records sorted by i
# for the move, a metric, tuning and the sweeps' numbers.
hmc_args <- function() {
  a <- sweep_args()
  S <- length(a[[1]])
  P <- length(a[[4]])
  o <- order(a[[4]])
  i <- a[[4]][o]
  j <- a[[5]][o]
  runs <- function(sorted) {
    ends <- which(c(sorted[-1L] != sorted[-length(sorted)], length(sorted) > 0))
    list(ends = as.integer(ends), strength = as.integer(sorted[ends]))
  }
  by_i <- runs(i)
  oj <- order(j)
  by_j <- runs(j[oj])
  dim <- S + !is.null(a[[8]]) + !is.null(a[[7]])
  moves <- list(i = i, j = j, A = as.numeric(sample(0:3, P, TRUE)),
                B = as.numeric(sample(0:3, P, TRUE)),
                home = if (!is.null(a[[8]])) as.numeric(a[[8]][o]),
                ends_i = by_i$ends, strength_i = by_i$strength, order_j = as.integer(oj),
                ends_j = by_j$ends, strength_j = by_j$strength,
                m = rnorm(dim), s = if (runif(1) < 0.9) rexp(dim) + 0.1 else pick(dbl_pool, dim),
                settings = c(sample(1:3, 1), 0.8, 2.5, 32, sample(c(0, 0.5), 1)))
  if (runif(1) < 0.2) moves[[sample.int(length(moves), 1)]] <- NULL
  at <- if (runif(1) < 0.5) list(NULL, NULL, NULL)
        else list(rnorm(dim), rnorm(1), rnorm(dim + sample(c(0, 0, 0, 1), 1)))
  tune <- c(0.375, log(3.75), 0, 0, 0, 0, sample(1:4, 1), 0, 0)
  out <- c(a[1:12], list(moves, at, tune, sample(0:5, 1), sample(0:5, 1), a[[13]]))
  # The two lists are varied above; perturb() takes atomic values.
  if (runif(1) < 0.5) {
    k <- sample(setdiff(seq_along(out), 13:14), 1)
    out[k] <- list(perturb(out[[k]]))
  }
  out
}

# A call of pl_sweeps on the layout of a few top-k rankings of J items.
pl_sweep_args <- function() {
  J <- sample(1:8, 1)
  N <- sample(0:6, 1)
  E <- sort(sample(1:max(1, J - 1), N, TRUE), decreasing = TRUE)
  e <- vapply(seq_len(max(c(E, 0))), function(k) sum(E >= k), integer(1))
  items <- sample.int(J, sum(e), TRUE)
  all <- runif(1) < 0.5
  last <- if (all) as.integer(ifelse(runif(N) < 0.3, sample.int(J, N, TRUE), 0L))
  rest_row <- if (!all) sort(sample.int(max(N, 1), sample(0:(2 * N), 1), TRUE))
  rest_item <- if (!all) sample.int(J, length(rest_row), TRUE)
  perturb_one(list(if (runif(1) < 0.9) rgamma(J, 1) + 0.01 else pick(dbl_pool, J),
                   as.integer(e), as.integer(items), if (runif(1) < 0.3) as.numeric(sample(1:3, N, TRUE)),
                   last, rest_item, rest_row, as.numeric(tabulate(items, J)),
                   c(1, 1), sample(0:1, 1), sample(c(TRUE, FALSE), sample(0:4, 1), TRUE)))
}

# The grouped forms: the sets' count (dividing the strengths or not) in
# the place the grouped routines take it, after `rescale`.
group_sweep_args <- function() {
  a <- sweep_args()
  K <- sample(c(1L, 2L, 3L, 0L, NA), 1)
  S <- if (!is.na(K) && K > 0L) length(a[[1]]) %/% K else 1L
  out <- c(a[1:12], list(K, pooled_args(S)), a[13])
  if (runif(1) < 0.5) {
    k <- sample(c(1:13, 15), 1)
    out[k] <- list(perturb(out[[k]]))
  }
  out
}
# The pooled prior's state and settings for S items (or NULL), now and then
# malformed.
pooled_args <- function(S) {
  if (runif(1) < 0.5) return(NULL)
  p <- list(rgamma(1, 2), rgamma(S, 2), rgamma(1, 2), c(2, 0.1),
            if (runif(1) < 0.5) 1, 0.01)
  if (runif(1) < 0.2) p[[sample.int(6, 1)]] <- random_value()
  p
}
group_hmc_args <- function() {
  a <- hmc_args()
  K <- sample(c(1L, 2L, 3L, 0L, NA), 1)
  S <- if (!is.na(K) && K > 0L && is.atomic(a[[1]])) length(a[[1]]) %/% K else 1L
  c(a[1:12], list(K, pooled_args(S)), a[13:18])
}
# pl_group_sweeps: K groups of J items, each a pl_sweep_args() layout of its
# own or none, the K x J strengths and choices.
pl_group_args <- function() {
  K <- sample(1:3, 1)
  J <- sample(1:6, 1)
  parts <- lapply(seq_len(K), function(g) {
    if (runif(1) < 0.2) return(NULL)
    a <- pl_sweep_args()
    # Items within the J of the call (where pl_sweep_args() left them numbers).
    clip <- function(v) if (is.integer(v)) pmin(v, J) else v
    if (runif(1) < 0.9) a[c(3, 5, 6)] <- lapply(a[c(3, 5, 6)], clip)
    a[2:7]
  })
  if (runif(1) < 0.1) parts[[sample.int(K, 1)]] <- random_value()
  out <- list(matrix(rgamma(K * J, 1) + 0.01, K, J), parts, as.numeric(sample(0:3, K * J, TRUE)),
              c(1, 1), sample(0:1, 1), if (runif(1) < 0.9) K else sample(c(0L, K + 1L, NA), 1),
              pooled_args(J), sample(c(TRUE, FALSE), sample(0:4, 1), TRUE))
  # The lists are varied above; perturb() takes atomic values.
  if (runif(1) < 0.5) {
    k <- sample(c(1, 3:6, 8), 1)
    out[k] <- list(perturb(out[[k]]))
  }
  out
}

# pl_mixture_sweeps: a pl_sweep_args() layout for K clusters.
pl_mixture_args <- function() {
  a <- pl_sweep_args()
  K <- sample(1:3, 1)
  J <- length(a[[1]])
  lam <- if (is.atomic(a[[1]])) matrix(rep(a[[1]], each = K), K) else a[[1]]
  out <- c(list(lam, rep(1 / K, K)), a[2:7],
           list(c(1, 1), 1, sample(0:1, 1), if (runif(1) < 0.9) K else sample(c(0L, NA), 1),
                a[[11]]))
  if (J > 0 && runif(1) < 0.5) out[1] <- list(perturb(out[[1]]))
  out
}

# A call of walk_sweeps: items' runs of strengths over periods (as
# dynamic_args()), records between them as sweep_args() has them, the
# walk's records, tuning and a metric; one argument or list entry varied.
walk_args <- function() {
  runs <- sample(1:4, sample(1:3, 1), replace = TRUE)
  n <- sum(runs)
  cont <- sequence(runs) > 1L
  has_next <- c(cont[-1L], FALSE)
  from <- which(has_next)
  first <- !cont
  P <- if (n < 2) 0L else sample(0:10, 1)
  si <- sample.int(n, P, replace = TRUE)
  sj <- (si + sample.int(max(n - 1, 1), P, replace = TRUE) - 1L) %% n + 1L
  ties <- runif(1) < 0.5
  home <- runif(1) < 0.5
  shapes <- function() as.numeric(sample(0:3, P, TRUE))
  pairs <- list(as.integer(si), as.integer(sj), shapes(), if (ties) shapes(),
                if (home) sample(0:1, P, TRUE), as.numeric(sample(0:4, n, TRUE)),
                c(if (ties) sample(0:3, 1) else 0, sample(0:3, 1)), c(1, 1, 2, 2, 1, 1))
  G <- sample(1:3, 1)
  per <- sort(sample.int(G, n, replace = TRUE))
  groups <- function(members) {
    tr <- lapply(members, function(s) which(from %in% s | (from + 1L) %in% s))
    ptr <- function(x) c(0L, cumsum(lengths(x)))
    list(ptr(members), as.integer(unlist(members)), ptr(tr), as.integer(unlist(tr)),
         as.integer(unlist(lapply(seq_along(tr), function(g) from[tr[[g]]] %in% members[[g]]))),
         as.integer(unlist(lapply(seq_along(tr), function(g) (from[tr[[g]]] + 1L) %in% members[[g]]))),
         ptr(lapply(members, function(s) s[first[s]])),
         as.integer(unlist(lapply(members, function(s) s[first[s]]))))
  }
  chain <- list(from = from, pg = as.numeric(sample(1:3, length(from), TRUE)), first = first,
                cont = cont, has_next = has_next, shape = 1, periods = groups(split(seq_len(n), per)),
                all = groups(list(seq_len(n))), scale = 0.1, widths = c(0.5, 0.5, 1),
                pairs = list(as.integer(si), as.integer(sj), shapes(), shapes(),
                             as.numeric(sample(0:1, P, TRUE))))
  a <- list(if (runif(1) < 0.9) rgamma(n, 1) + 0.01 else pick(dbl_pool, n),
            c(1 + rexp(1), rgamma(1, 2), runif(1, 0.05, 0.5)), pairs, chain, c(0, 0),
            c(sample(0:9, 1), runif(1, 0.05, 0.5), 0, 0, log(2), 0, sample(1:8, 1), 0, 0, 8, 6,
              3, 5, 7, sample(0:2, 1)),
            if (runif(1) < 0.7) list(runif(n, 0.5, 2), ifelse(has_next, -runif(n, 0, 0.4), 0)),
            if (runif(1) < 0.5) rnorm(n), sample(c(TRUE, FALSE), sample(0:4, 1), TRUE),
            if (runif(1) < 0.5) numeric()
            else c(runif(1, 0.05, 0.5), sample(0:9, 1), 0, 0, 8, 1, 0.5, -7, 3))
  if (runif(1) < 0.5) return(a)
  k <- sample.int(length(a), 1)
  # A list has one of its atomic entries varied (the chain's own lists as they are).
  if (is.list(a[[k]]) && length(a[[k]])) {
    flat <- which(!vapply(a[[k]], is.list, TRUE))
    if (length(flat)) {
      j <- flat[sample.int(length(flat), 1)]
      a[[k]][j] <- list(perturb(a[[k]][[j]]))
    }
  } else a[k] <- list(perturb(a[[k]]))
  a
}

# The layout of a mixture of experts or of EM's E-step: K clusters of J
# items, n rows (sets of all items or listed rests), P covariates.
expert_args <- function(routine) {
  K <- sample(1:3, 1)
  J <- sample(1:6, 1)
  n <- sample(0:5, 1)
  P <- sample(1:3, 1)
  E <- if (n) sample(1:4, 1) else 0L
  e <- if (E) c(n, sort(sample.int(n, E - 1L, replace = TRUE), decreasing = TRUE)) else integer(0)
  items <- sample.int(J, sum(e), replace = TRUE)
  all <- runif(1) < 0.5
  count <- sample(1:3, n, replace = TRUE)
  rest <- if (all) sample(0:J, n, replace = TRUE) else sample.int(J, sum(count), replace = TRUE)
  lay <- list(as.integer(e), as.integer(items), as.integer(rest),
              if (!all) as.integer(cumsum(count)), pick(c(0, 1, 2, 0.5, NA, Inf), n))
  q <- if (runif(1) < 0.8) rnorm(K * J) else pick(dbl_pool, K * J)
  perturb_one(if (routine == "_TolvaneCore_mixture_estep")
    c(list(q, log(stats::runif(K))), lay)
  else c(list(c(q, rnorm((K - 1) * P)), as.integer(K)), lay,
         list(matrix(rnorm(n * P), n, P), runif(1) < 0.5)))
}

# One row of gamma's step: N rows of P covariates, counts, offsets,
# weights and the prior's precisions.
row_step_args <- function() {
  N <- sample(0:6, 1)
  P <- sample(1:3, 1)
  w <- as.numeric(sample(0:3, N, TRUE))
  perturb_one(list(rnorm(P), as.numeric(pmin(sample(0:3, N, TRUE), w)), rnorm(N),
                   matrix(if (runif(1) < 0.9) rnorm(N * P) else pick(dbl_pool, N * P), N, P),
                   w, if (runif(1) < 0.9) rexp(P) + 0.1 else pick(dbl_pool, P)))
}

# Large shapes, each with the outcome it must have (a result, or an R error);
# each runs in well under a second. Their memory need is set by the inputs,
# so the 4 GB cap never decides the outcome.
hostile_args <- function(i) {
  switch(i,
    list(1L, "error", list(matrix(1L, 3000, 2), seq_len(3000), runif(3000))),
    list(1L, "error", list(matrix(1L, 2000, 2), 1L, 1)),
    list(1L, "error", list(matrix(1L, 2000, 2000), 1L, 1)),
    list(1L, "result", list(matrix(1L, 2000, 2000), rep(1L, 2000), 1)),
    list(1L, "result", list(matrix(0, 0, 1e8), integer(0), numeric(0))),
    list(2L, "result", list(matrix(integer(0), 0, 1e8), integer(0), matrix(1, 1, 3))),
    list(2L, "error", list(matrix(integer(0), 0, 1e8), integer(0), matrix(1, 0, 0))),
    list(2L, "result", list(matrix(rep(1:5, each = 1e5), 1e5, 5),
                            sample.int(3, 1e5, replace = TRUE), matrix(runif(15, 0.1, 2), 3, 5))),
    list(2L, "error", list(t(replicate(1e5, sample.int(6))), rep(1:2, length.out = 1e5),
                           rbind(runif(6, 0.1, 2), c(1, 1, 1, 1, 1, NA)))),
    list(2L, "error", list(matrix(c(rep(1L, 1e5 - 1), 7L), 1e5, 1), rep(1L, 1e5), matrix(1, 1, 5))),
    list(2L, "error", list(matrix(1L, 1, 1e6), 1L, matrix(1, 1, 1))),
    list(2L, "error", list(matrix(1L, 1e5, 3), rep(2L, 1e5), matrix(c(1, 1, 2), 1, 3))),
    list(3L, "result", list(matrix(0.5, 2e5, 4), 200000L, 2L, c(0L, 1L, 199999L), 1:2)),
    list(3L, "error", list(matrix(0.5, 2e5, 4), 200000L, 2L, c(0L, 1L, 200000L), 1:2)),
    list(3L, "result", list(matrix(0.5, 1, 2e6), 1L, 1L, 0L, seq_len(2e6))),
    list(4L, "result", list(rnorm(1e6), 0.3, rep(1, 1e6), rep(2, 1e6))),
    list(5L, "result", list(rnorm(1e6), NULL, rep(1, 1e6), rep(1, 1e6), 1e6L, 1L,
                            seq_len(1e6), 1e6L, 2L, 2L, NULL, NULL)),
    list(5L, "error", list(rnorm(1e6), NULL, rep(1, 1e6), rep(1, 1e6), 1e6L, 1L,
                           seq_len(1e6), 1e6L, 3L, 2L, NULL, NULL)),
    list(6L, "result", list(seq(2L, 2e5L, by = 2L), as.integer(c(1:1000, 1000:1)[rep_len(1:2000, 2e5)]),
                            rep(1L, 1e5), rep(1, 1e5), matrix(0, 1, 1000), c(1, 1, 1),
                            rnorm(4000), rnorm(8), 0L)),
    list(6L, "error", list(seq(2L, 2e5L, by = 2L), rep(1:2, 1e5), rep(1L, 1e5), rep(1, 1e5),
                           matrix(0, 1, 1000), c(1, 1, 1), rnorm(4000), rnorm(8), 2L)),
    list(7L, "result", list(runif(1e5), rep(1, 1e5), c(1e5L, 5e4L),
                            sample.int(1e5, 1.5e5, replace = TRUE), seq_len(1e5),
                            seq_len(1e5), TRUE)),
    list(7L, "error", list(runif(10), rep(1, 1e5), c(1e5L, 5e4L),
                           sample.int(10, 1.5e5, replace = TRUE), seq_len(1e5),
                           seq_len(1e5), TRUE)),
    list(8L, "result", list(runif(1e6), seq_len(1e6), rep(0.5, 1e6), rep(1:10, 1e5), 10L)),
    list(8L, "error", list(runif(1e6), seq_len(1e6), rep(0.5, 1e6), rep(1:10, 1e5), 9L)))
}
n_hostile <- 24
# pl_draws_loglik: 10^4 draws of 300 rankings in two clusters; an item out
# of range at the end of 10^6 positions.
hostile_base <- hostile_args
hostile_args <- function(i) {
  if (i <= n_hostile) return(hostile_base(i))
  pd <- match("_TolvaneCore_pl_draws_loglik", routines)
  lam <- array(stats::rgamma(1e4 * 2 * 6, 2), c(1e4, 2, 6))
  switch(i - n_hostile,
    list(pd, "result", list(lam, c(300L, 300L, 200L), sample.int(6, 800, replace = TRUE),
                            integer(300), NULL, rep(1:300, 2), rep(1, 600), NULL,
                            matrix(0.5, 1e4, 2), NULL, NULL, NULL)),
    list(pd, "error", list(lam, rep(1e5L, 10), c(rep(1L, 1e6 - 1), 7L), integer(1e5), NULL,
                           1L, 1, NULL, matrix(0.5, 1e4, 2), NULL, NULL, NULL)))
}
n_hostile <- n_hostile + 2L

call_seed <- function(seed, k) as.integer((seed * 1000003 + k) %% .Machine$integer.max)

# Call k of a run: the routine, its arguments, how warnings are treated, and
# sometimes a broken .Random.seed. Leaves the RNG where the call starts.
make_call <- function(seed, k) {
  # The previous call may have left a broken seed behind.
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  set.seed(call_seed(seed, k), kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expect <- NA
  if (k <= n_hostile || runif(1) < 0.004) {
    h <- hostile_args(if (k <= n_hostile) k else sample(n_hostile, 1))
    routine <- h[[1]]
    expect <- h[[2]]
    a <- h[[3]]
  } else {
    routine <- sample(length(routines), 1)
    a <- if (runif(1) < 0.35) replicate(arity[routine], random_value(), simplify = FALSE)
         else if (routines[routine] == "_TolvaneCore_pl_draws_loglik") pl_draws_args()
         else if (routines[routine] == "_TolvaneCore_pairs_sweeps") perturb_one(sweep_args())
         else if (routines[routine] == "_TolvaneCore_pairs_hmc_sweeps") hmc_args()
         else if (routines[routine] == "_TolvaneCore_pl_sweeps") pl_sweep_args()
         else if (routines[routine] == "_TolvaneCore_pairs_group_sweeps") group_sweep_args()
         else if (routines[routine] == "_TolvaneCore_pairs_group_hmc_sweeps") group_hmc_args()
         else if (routines[routine] == "_TolvaneCore_pl_group_sweeps") pl_group_args()
         else if (routines[routine] == "_TolvaneCore_pl_mixture_sweeps") pl_mixture_args()
         else if (routines[routine] == "_TolvaneCore_walk_sweeps") walk_args()
         else if (routines[routine] == "_TolvaneCore_pairs_logprod") pairs_args(FALSE, TRUE)
         else if (routines[routine] == "_TolvaneCore_col_rank") col_rank_args()
         else if (routines[routine] == "_TolvaneCore_split_rhat") split_args(FALSE)
         else if (routines[routine] == "_TolvaneCore_split_ess") split_args(TRUE)
         else if (routines[routine] == "_TolvaneCore_walk_joint") walk_joint_args()
         else if (startsWith(routines[routine], "_TolvaneCore_gamma_"))
           gamma_args(sub("_TolvaneCore_gamma_", "", routines[routine]))
         else if (routines[routine] %in% c("_TolvaneCore_expert_loglik",
                                           "_TolvaneCore_mixture_estep")) expert_args(routines[routine])
         else if (routines[routine] == "_TolvaneCore_expert_row_step") row_step_args()
         else if (routine > 8L) dynamic_args(routine)
         else switch(routine, updateZ_args(), pl_args(), autocov_args(), pairs_args(FALSE),
                     pairs_args(TRUE), dl_args(), team_rankings_args(), team_sums_args())
    if (runif(1) < 0.02)  # wrong arity
      a <- a[seq_len(sample(0:(arity[routine] + 1L), 1)) %% arity[routine] + 1]
  }
  warn <- sample(c("muffle", "muffle", "warn2", "catch"), 1)
  bad_seed <- if (is.na(expect) && runif(1) < 0.01) list(random_value())
  list(k = k, routine = routine, args = a, expect = expect, warn = warn, bad_seed = bad_seed,
       rng = .Random.seed)
}

# ---- Running calls (child side) ----------------------------------------------

# A result's entry: doubles, or (walk_sweeps' metric) NULL or a list of them.
doubles <- function(x) is.double(x) || is.null(x) || (is.list(x) && all(vapply(x, is.double, TRUE)))

run_one <- function(cl, syms) {
  assign(".Random.seed", cl$rng, envir = globalenv())
  if (!is.null(cl$bad_seed)) assign(".Random.seed", cl$bad_seed[[1]], envir = globalenv())
  f <- function() do.call(.Call, c(list(syms[[cl$routine]]), cl$args), quote = TRUE)
  res <- switch(cl$warn,
    muffle = tryCatch(withCallingHandlers(f(), warning = function(w) invokeRestart("muffleWarning")),
                      error = function(e) e),
    warn2 = {
      op <- options(warn = 2)
      on.exit(options(op))
      tryCatch(f(), error = function(e) e)
    },
    catch = tryCatch(f(), error = function(e) e, warning = function(w) w))
  if (inherits(res, "condition")) {
    msg <- conditionMessage(res)
    if (identical(cl$expect, "result"))
      return(list(kind = "bad", msg = paste("expected a result, got the R error:", msg)))
    return(list(kind = "error", msg = msg))
  }
  if (identical(cl$expect, "error")) return(list(kind = "bad", msg = "expected an R error, got a result"))
  want <- result_names[[cl$routine]]
  well_formed <- function(want) if (is.null(want)) is.double(res)
    else is.list(res) && identical(names(res), want) && all(vapply(res, doubles, TRUE))
  ok <- if (is.list(want)) any(vapply(want, well_formed, TRUE)) else well_formed(want)
  list(kind = if (ok) "ok" else "bad", msg = if (!ok) "a malformed result")
}

child_main <- function() {
  suppressPackageStartupMessages(library(Tolvane))
  ns <- asNamespace("Tolvane")
  syms <- lapply(routines, get, envir = ns)
  ks <- setdiff(seq(opt$from, opt$to), as.integer(strsplit(opt$skip, ",")[[1]]))
  stats <- list(ok = 0, error = 0, bad = list(), messages = character(0))
  for (k in ks) {
    cl <- make_call(opt$seed, k)
    cat("@", k, "\n", sep = "", file = stderr())
    # Checks of this script itself: a call that kills or stalls its process.
    if (k == opt$inject_crash) tools::pskill(Sys.getpid(), 11L)
    if (k == opt$inject_hang) Sys.sleep(1e6)
    r <- run_one(cl, syms)
    if (r$kind == "ok") stats$ok <- stats$ok + 1
    else if (r$kind == "error") {
      stats$error <- stats$error + 1
      stats$messages <- c(stats$messages, substr(r$msg, 1, 100))
    } else stats$bad[[as.character(k)]] <- r$msg
    # A collection now and then makes heap damage show up near its cause.
    if (length(ks) <= 50 || k %% 100 == 0) invisible(gc())
  }
  invisible(gc())
  cat("@done\n", file = stderr())
  stats$messages <- table(stats$messages)
  saveRDS(stats, opt$stats)
}

# ---- Parent side -------------------------------------------------------------

# This script's path, as given by Rscript (--file=) or by R -f.
script_path <- function() {
  a <- commandArgs()
  f <- sub("^--file=", "", grep("^--file=", a, value = TRUE))
  if (!length(f)) f <- a[which(a == "-f")[1] + 1]
  normalizePath(f[1])
}

run_child <- function(from, to) {
  stats_file <- tempfile(fileext = ".rds")
  err_file <- tempfile(fileext = ".err")
  on.exit(unlink(c(stats_file, err_file)))
  child_args <- c("--vanilla", shQuote(child_script), "--child", "--seed", opt$seed, "--from", from,
                  "--to", to, "--stats", shQuote(stats_file),
                  "--inject-crash", opt$inject_crash, "--inject-hang", opt$inject_hang,
                  if (nzchar(opt$lib)) c("--lib", shQuote(opt$lib)))
  # The address-space cap keeps a huge result to an R allocation error.
  cmd <- sprintf("ulimit -v %d; exec timeout -k 5 %d %s %s", as.integer(opt$mem_gb * 1024^2),
                 as.integer(opt$timeout), shQuote(file.path(R.home("bin"), "Rscript")),
                 paste(child_args, collapse = " "))
  status <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = FALSE,
                                     stderr = err_file))
  err <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character(0)
  marks <- grep("^@", err)
  started <- suppressWarnings(as.integer(sub("^@", "", err[marks])))
  started <- started[!is.na(started)]
  # R reports a protect-stack imbalance on stderr, after the call's mark.
  imbalance <- vapply(grep("stack imbalance", err), function(i) {
    before <- marks[marks < i]
    if (length(before)) as.integer(sub("^@", "", err[max(before)])) else NA_integer_
  }, 1L)
  done <- "@done" %in% err && status == 0 && file.exists(stats_file)
  list(done = done, status = status, hang = status %in% c(124, 137),
       last = if (length(started)) max(started) else NA_integer_,
       imbalance = imbalance, stats = if (done) readRDS(stats_file),
       tail = utils::tail(err[-marks], 20))
}

dies <- function(from, to) !run_child(from, to)$done

save_failure <- function(kind, from, k, note) {
  dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(opt$out, sprintf("%s-seed%d-call%d.rds", kind, as.integer(opt$seed), k))
  calls <- lapply(seq(from, k), function(j) make_call(opt$seed, j))
  saveRDS(list(kind = kind, seed = opt$seed, note = note, calls = calls), file)
  message(sprintf("%s at call %d (%s): saved %s; replay, under the same cap, with\n  (ulimit -v %d; Rscript tools/fuzz.R --replay %s)",
                  kind, k, note, file, as.integer(opt$mem_gb * 1024^2), file))
}

parent_main <- function() {
  # Children run a copy, so that editing this file during a run is harmless.
  child_script <<- tempfile(fileext = ".R")
  file.copy(script_path(), child_script)
  n <- as.integer(opt$calls)
  t0 <- Sys.time()
  calls <- 0; ok <- 0; errs <- 0; crashes <- 0; hangs <- 0; other <- 0
  messages <- integer(0)
  from <- 1L
  while (from <= n) {
    to <- min(n, from + as.integer(opt$batch) - 1L)
    r <- run_child(from, to)
    if (r$done) {
      calls <- calls + (to - from + 1)
      ok <- ok + r$stats$ok
      errs <- errs + r$stats$error
      m <- r$stats$messages
      for (msg in names(m)) messages[msg] <- sum(messages[msg], m[[msg]], na.rm = TRUE)
      for (k in names(r$stats$bad)) {
        other <- other + 1
        save_failure("unexpected", as.integer(k), as.integer(k), r$stats$bad[[k]])
      }
      for (k in r$imbalance) { other <- other + 1; save_failure("imbalance", k, k, "protect stack imbalance") }
      from <- to + 1L
      next
    }
    k <- r$last
    # An R error that escapes the calls' handlers is a fault of this script.
    if (is.na(k) || any(r$tail == "Execution halted"))
      stop("child R stopped with an error after call ", k, ":\n", paste(r$tail, collapse = "\n"))
    kind <- if (r$hang) "hang" else "crash"
    if (r$hang) hangs <- hangs + 1 else crashes <- crashes + 1
    calls <- calls + (k - from + 1)
    # The culprit is call k alone, or a shortest run of calls ending at k.
    start <- k
    if (!dies(k, k)) {
      lo <- from; hi <- k
      if (dies(from, k)) {
        while (hi - lo > 1) {
          mid <- (lo + hi) %/% 2
          if (dies(mid, k)) lo <- mid else hi <- mid
        }
        start <- lo
      } else start <- from
    }
    save_failure(kind, start, k, sprintf("exit status %d; calls %d..%d%s", r$status, start, k,
                                         if (start < k) " together" else ""))
    if (length(r$tail)) message(paste(r$tail, collapse = "\n"))
    from <- k + 1L
  }
  if (opt$verbose && length(messages)) {
    message("R errors by message:")
    for (msg in names(sort(messages, decreasing = TRUE)))
      message(sprintf("%7d  %s", messages[[msg]], msg))
  }
  # Most fuzzed inputs are invalid on purpose: the routines refusing them
  # with an R error is the expected outcome, not a failure.
  cat(sprintf("%d results, %d expected refusals of invalid inputs (R errors, counted in finished batches), %d hangs, %d other failures in %.0f s\n",
                  as.integer(ok), as.integer(errs), as.integer(hangs), as.integer(other),
                  as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  cat(sprintf("fuzz: %d calls, %d crashes\n", as.integer(calls), as.integer(crashes + hangs)))
  quit(status = if (crashes + hangs + other > 0) 1 else 0)
}

replay_main <- function() {
  suppressPackageStartupMessages(library(Tolvane))
  syms <- lapply(routines, get, envir = asNamespace("Tolvane"))
  x <- readRDS(opt$replay)
  cat(x$kind, ":", x$note, "\n")
  for (cl in x$calls) {
    cat("call", cl$k, routines[cl$routine], "warnings:", cl$warn, "\n")
    utils::str(cl$args)
    utils::str(run_one(cl, syms))
  }
}

if (opt$child) child_main() else if (nzchar(opt$replay)) replay_main() else parent_main()
