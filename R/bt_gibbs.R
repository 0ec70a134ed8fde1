#' Bradley-Terry model by Gibbs sampling
#'
#' Draws from the posterior of the Bradley-Terry model, in which unit `i`
#' beats unit `j` with probability `lambda_i / (lambda_i + lambda_j)`, under
#' independent Gamma(`shape`, `rate`) priors on the strengths. Each sweep
#' draws the latent variables of Caron and Doucet (2012) with
#' [updateZ_and_rowsums()] and then every strength from its gamma full
#' conditional.
#'
#' @section Scale and the rescaling move:
#' The likelihood only sees ratios of strengths, so their overall scale is
#' fixed by the prior alone: `rate` sets the units (with the default
#' `rate = 1` and `shape = 1` an average strength is about 1) and has no
#' effect on ratios such as `lambda_i / (lambda_i + lambda_j)` or on [coef()].
#' Left to the latent variables, the scale wanders slowly; with
#' `rescale = TRUE` each sweep ends by redrawing the total strength from its
#' conditional, Gamma(`shape` times the number of strengths, `rate`), and
#' scaling all strengths by it. This leaves the posterior unchanged and
#' raises the effective sample size of the strengths many-fold.
#'
#' @param wins Either a square numeric matrix, `wins[i, j]` being the number
#'   of times item `i` beat item `j` (non-negative whole numbers, no `NA`;
#'   the diagonal is ignored; row or column names name the items), or a data
#'   frame with columns `winner` and `loser` (item names or ids, no `NA`) and
#'   an optional `count` column of non-negative whole numbers (each row
#'   counts once without it).
#' @param iter Positive whole number: draws kept per chain, after warmup.
#' @param warmup Non-negative whole number: sweeps discarded at the start of
#'   each chain.
#' @param chains Positive whole number: number of independent chains, run
#'   through [future.apply::future_lapply()] under the current
#'   [future::plan()].
#' @param shape Positive number: shape of the gamma prior on each strength.
#' @param rate Positive number: rate of the gamma prior on each strength. It
#'   sets the scale of the strengths only (see below).
#' @param strengths `NULL` (each item has its own strength) or a vector with
#'   one entry per item, in the order of the items; items with equal entries
#'   share one strength, named by that entry.
#' @param rescale `TRUE` or `FALSE`: end each sweep with the rescaling move.
#' @return An object of class `tolvane_fit`: use [posterior::as_draws()] for
#'   the draws (variables `lambda[<item>]`, or `lambda[<strength>]` when
#'   items share strengths), and [summary()][summary.tolvane_fit()],
#'   [print()][print.tolvane_fit()], [plot()][plot.tolvane_fit()] and
#'   [coef()][coef.tolvane_fit()].
#'
#' @section Chains, progress and reproducibility:
#' Chains run through [future.apply::future_lapply()] with
#' `future.seed = TRUE`: set a [future::plan()] to run them in parallel.
#' Under [set.seed()] the draws are the same whatever plan is in force.
#' Progress is reported through \pkg{progressr} and nothing is printed
#' unless asked: wrap the call in [progressr::with_progress()] to see it.
#' @references Caron, F. and Doucet, A. (2012). Efficient Bayesian inference
#'   for generalized Bradley-Terry models. *Journal of Computational and
#'   Graphical Statistics*, 21(1), 174-196.
#' @seealso [pl_gibbs()] for rankings.
#' @family samplers
#' @export
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 500, warmup = 200, chains = 2)
#' fit
#' coef(fit)
#'
#' # The same matches as a data frame of results
#' games <- data.frame(winner = c("A", "A", "B"), loser = c("B", "C", "C"),
#'                     count = c(3, 2, 1))
#' summary(bt_gibbs(games, iter = 200, warmup = 100, chains = 1))
bt_gibbs <- function(wins, iter = 2000, warmup = 1000, chains = 4,
                     shape = 1, rate = 1, strengths = NULL, rescale = TRUE) {
  call <- sys.call()
  settings <- check_run(iter, warmup, chains, shape, rate, call)
  settings$rescale <- check_flag(rescale, "rescale", call)
  wins <- bt_wins_matrix(wins, call)
  data <- bt_data(wins, strengths, call)
  draws <- as_draws_chains(run_chains(bt_sampler, data, settings),
                           paste0("lambda[", data$names, "]"))
  check_convergence(draws, 1L, call)
  new_fit(draws, model = "bradley-terry", type = "single",
          items = rownames(wins), levels = NULL, names = data$names,
          settings = settings, call = call,
          n_data = sum(wins) - sum(diag(wins)))
}

# Turns either accepted form of `wins` into a checked square matrix with
# item names.
bt_wins_matrix <- function(wins, call) {
  if (is.data.frame(wins)) return(bt_wins_from_df(wins, call))
  if (!is.matrix(wins) || !(is.numeric(wins) || is.logical(wins)))
    abort_arg("wins", "be a square numeric matrix or a data frame",
              describe(wins), call)
  if (nrow(wins) != ncol(wins))
    abort_arg("wins", "be a square matrix",
              sprintf("a %d x %d matrix", nrow(wins), ncol(wins)), call)
  if (nrow(wins) < 2L)
    abort_arg("wins", "compare at least 2 items", nrow(wins), call)
  bad <- which(is.na(wins), arr.ind = TRUE)
  if (nrow(bad))
    abort_arg("wins", "not contain missing values", call = call,
              detail = sprintf("entry [%d, %d] is NA", bad[1, 1], bad[1, 2]))
  bad <- which(!is_whole(wins + 0) | wins < 0, arr.ind = TRUE)
  if (nrow(bad))
    abort_arg("wins", "contain non-negative whole numbers", call = call,
              detail = sprintf("entry [%d, %d] is %s", bad[1, 1], bad[1, 2],
                               format(wins[bad[1, , drop = FALSE]])))
  rn <- rownames(wins)
  cn <- colnames(wins)
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn))
    abort_arg("wins", "have the same row and column names", call = call)
  items <- if (!is.null(rn)) rn else if (!is.null(cn)) cn
           else as.character(seq_len(nrow(wins)))
  if (anyNA(items) || anyDuplicated(items))
    abort_arg("wins", "have distinct, non-missing item names", call = call)
  storage.mode(wins) <- "double"
  dimnames(wins) <- list(items, items)
  wins
}

bt_wins_from_df <- function(df, call) {
  missing <- setdiff(c("winner", "loser"), names(df))
  if (length(missing))
    abort_arg("wins", "have columns `winner` and `loser`", call = call,
              detail = sprintf("`%s` is missing", missing[1]))
  winner <- df$winner
  loser <- df$loser
  count <- if ("count" %in% names(df)) df$count else rep(1, nrow(df))
  if (anyNA(winner) || anyNA(loser))
    abort_arg("wins", "have no missing `winner` or `loser`", call = call)
  if (!is.numeric(count) || anyNA(count) || any(!is_whole(count) | count < 0))
    abort_arg("wins", "have a `count` column of non-negative whole numbers",
              call = call)
  same <- which(as.character(winner) == as.character(loser))
  if (length(same))
    abort_arg("wins", "have a `loser` different from the `winner`",
              call = call, detail = sprintf("row %d has %s for both", same[1],
                                            describe(as.character(winner[same[1]]))))
  items <- if (is.factor(winner) && is.factor(loser)) {
    union(levels(winner), levels(loser))
  } else {
    ids <- unique(c(as.character(winner), as.character(loser)))
    if (is.numeric(winner) && is.numeric(loser)) ids[order(as.numeric(ids))]
    else sort(ids)
  }
  n <- length(items)
  if (n < 2L) abort_arg("wins", "compare at least 2 items", n, call)
  cell <- match(as.character(winner), items) +
    (match(as.character(loser), items) - 1L) * n
  wins <- matrix(0, n, n, dimnames = list(items, items))
  totals <- rowsum(as.numeric(count), cell)
  wins[as.integer(rownames(totals))] <- totals
  wins
}

# Everything a chain needs, computed once: the comparison counts for the
# kernel and the wins summed over the items of each strength.
bt_data <- function(wins, strengths, call) {
  n <- nrow(wins)
  if (is.null(strengths)) {
    index <- seq_len(n)
    names <- rownames(wins)
  } else {
    check_per_entry(strengths, n, "strengths", "item", call)
    f <- if (is.factor(strengths)) droplevels(strengths)
         else factor(strengths, levels = unique(strengths))
    index <- as.integer(f)
    names <- levels(f)
  }
  diag(wins) <- 0
  pairs <- wins + t(wins)
  if (any(pairs > .Machine$integer.max))
    abort_arg("wins", "have fewer comparisons per pair than the integer limit",
              call = call)
  storage.mode(pairs) <- "integer"
  list(pairs = pairs, index = as.integer(index), names = names,
       n_strengths = length(names),
       won = as.vector(rowsum(rowSums(wins), index, reorder = TRUE)),
       identity = identical(as.integer(index), seq_len(n)))
}

bt_sampler <- function(data, settings) {
  pairs <- data$pairs
  index <- data$index
  S <- data$n_strengths
  shape_post <- settings$shape + data$won
  shape <- settings$shape
  rate <- settings$rate
  identity <- data$identity
  rescale <- settings$rescale
  list(
    init = function() floor_positive(stats::rgamma(S, shape, rate)),
    sweep = function(lambda) {
      z <- updateZ_and_rowsums(pairs, index, lambda)$rowSumsZ
      if (!identity) z <- as.vector(rowsum(z, index, reorder = TRUE))
      lambda <- stats::rgamma(S, shape_post, rate + z)
      if (rescale)
        lambda <- lambda * (stats::rgamma(1L, S * shape, rate) / sum(lambda))
      floor_positive(lambda)
    },
    record = function(lambda) lambda
  )
}
