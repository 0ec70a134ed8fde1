#' Plackett-Luce models by Gibbs sampling
#'
#' Draws from the posterior of the Plackett-Luce model for rankings, in
#' which each position is filled by item `m` with probability proportional to
#' its strength `lambda_m` among the items not yet chosen. Strengths have
#' independent Gamma(`shape`, `rate`) priors. Three variants:
#'
#' * one set of strengths for all rankings (`group = NULL`, `clusters = 1`);
#' * one set per known group of rankers (`group` given);
#' * a mixture of `clusters` latent groups (Mollica and Tardella, 2017), with
#'   Dirichlet(`alpha`) weights `omega`.
#'
#' Each sweep draws the exponential waiting times of the data augmentation
#' with [pl_grouped_augmentation_cpp()] and then every strength from its
#' gamma full conditional; a mixture first draws each ranking's cluster from
#' its full conditional and the weights from their Dirichlet conditional.
#'
#' @section Rankings:
#' Every ranking names its top `L` items, best first, and all rankings have
#' the same length `L`. A ranking of all `J` items is complete once its first
#' `J - 1` items are known, so for full rankings the last column is dropped
#' before sampling (it carries no information); the choices counted are then
#' exactly the positions passed to the augmentation. For top-`L` rankings
#' with `L < J` every position is used.
#'
#' @section Scale:
#' As in [bt_gibbs()], the likelihood only sees ratios of strengths within a
#' group or cluster; `rate` sets their scale and nothing else, and
#' `rescale = TRUE` redraws each group's total strength from its
#' conditional, Gamma(`shape` times the number of items, `rate`), after every
#' sweep.
#'
#' @section Label switching:
#' The mixture likelihood does not change when clusters swap labels, so
#' chains may visit the clusters in different orders, which ruins R-hat and
#' any summary across chains. With `relabel = TRUE` (the default) the draws
#' are relabelled after sampling: each draw's clusters are permuted to best
#' match (in squared distance of the normalised strengths and weights) a
#' reference that is refined over a few passes, and the clusters are then
#' numbered by decreasing mean weight. With more than 6 clusters a simple
#' ordering constraint is used instead (clusters sorted by weight in every
#' draw). Use `relabel = FALSE` to get the raw draws.
#'
#' @inheritParams bt_gibbs
#' @param rankings The rankings, best first: an integer matrix of item ids
#'   in `1:J`, a character matrix of item names, or a list of equal-length
#'   integer or character vectors (one ranking each). One row per ranking,
#'   no `NA`, no item twice in a ranking.
#' @param group `NULL` or a vector (character, factor or numeric) with one
#'   non-missing entry per ranking: the known group of each ranking.
#'   Groups are named by their values (factor levels in order; unused levels
#'   are dropped).
#' @param clusters Positive whole number: the number of mixture components;
#'   1 for no mixture. Must be 1 when `group` is given.
#' @param items `NULL` or a character vector naming all the items. For an
#'   integer matrix, `items[m]` names id `m` (default: the ids `1:max`); for
#'   item names, it gives the full set and its order (default: the sorted
#'   names that occur), which matters for top-`L` rankings that do not name
#'   every item.
#' @param alpha Positive number: concentration of the symmetric Dirichlet
#'   prior on the mixture weights.
#' @param relabel `TRUE` or `FALSE`: undo label switching in a mixture.
#' @return An object of class `tolvane_fit`, with variables `lambda[<item>]`
#'   (one set of strengths), `lambda[<group>,<item>]` (groups) or
#'   `lambda[<k>,<item>]` and `omega[<k>]` (mixtures). See [bt_gibbs()] for
#'   the methods, and for chains, progress and reproducibility.
#' @references Mollica, C. and Tardella, L. (2017). Bayesian Plackett-Luce
#'   mixture models for partially ranked data. *Psychometrika*, 82(2),
#'   442-458.
#'
#'   Caron, F. and Doucet, A. (2012). Efficient Bayesian inference for
#'   generalized Bradley-Terry models. *Journal of Computational and
#'   Graphical Statistics*, 21(1), 174-196.
#' @family samplers
#' @export
#' @examples
#' rankings <- rbind(c("a", "b", "c"), c("a", "c", "b"), c("b", "a", "c"),
#'                   c("c", "b", "a"), c("a", "b", "c"))
#' set.seed(1)
#' fit <- pl_gibbs(rankings, iter = 300, warmup = 100, chains = 2)
#' coef(fit)
#'
#' # Known groups of rankers
#' fit <- pl_gibbs(rankings, group = c(1, 1, 1, 2, 2), iter = 300,
#'                 warmup = 100, chains = 2)
#' coef(fit)
#'
#' # A two-cluster mixture on a sample of the German goals data
#' rows <- sample(nrow(german_goals), 300)
#' fit <- pl_gibbs(german_goals[rows, ], clusters = 2, iter = 200,
#'                 warmup = 100, chains = 2)
#' coef(fit)
pl_gibbs <- function(rankings, group = NULL, clusters = 1, iter = 2000,
                     warmup = 1000, chains = 4, shape = 1, rate = 1,
                     items = NULL, alpha = 1, rescale = TRUE,
                     relabel = TRUE) {
  call <- sys.call()
  settings <- check_run(iter, warmup, chains, shape, rate, call)
  settings$rescale <- check_flag(rescale, "rescale", call)
  clusters <- check_count(clusters, "clusters", call = call)
  settings$alpha <- check_positive(alpha, "alpha", call)
  relabel <- check_flag(relabel, "relabel", call)
  data <- pl_rankings(rankings, items, call)
  N <- nrow(data$rankings)
  if (!is.null(group) && clusters > 1L)
    abort_arg("clusters", "be 1 when `group` is given", clusters, call)
  if (!is.null(group)) {
    check_per_entry(group, N, "group", "ranking", call)
    f <- if (is.factor(group)) droplevels(group) else factor(group)
    data$group <- as.integer(f)
    levels <- levels(f)
  } else {
    data$group <- rep(1L, N)
    levels <- if (clusters > 1L) as.character(seq_len(clusters)) else NULL
  }
  data$K <- max(1L, length(levels))
  J <- length(data$items)
  type <- if (clusters > 1L) "mixture" else if (is.null(group)) "single"
          else "grouped"
  lambda_names <- if (is.null(levels)) paste0("lambda[", data$items, "]") else
    paste0("lambda[", rep(levels, each = J), ",", rep(data$items, data$K), "]")
  variables <- lambda_names
  if (type == "mixture") variables <- c(lambda_names, paste0("omega[", levels, "]"))
  sampler <- if (type == "mixture") pl_mixture_sampler else pl_grouped_sampler
  draws <- as_draws_chains(run_chains(sampler, data, settings), variables)
  if (type == "mixture" && relabel)
    draws <- relabel_mixture(draws, data$K, J)
  check_convergence(draws, data$K, call)
  new_fit(draws, model = "plackett-luce", type = type, items = data$items,
          levels = levels, names = data$items, settings = settings,
          call = call, n_data = N)
}

# Checks `rankings` and turns it into an integer matrix of ids, keeping only
# the positions that carry information.
pl_rankings <- function(rankings, items, call) {
  if (is.data.frame(rankings)) rankings <- as.matrix(rankings)
  if (is.list(rankings) && !is.matrix(rankings)) {
    if (!length(rankings))
      abort_arg("rankings", "hold at least one ranking", call = call)
    ok <- vapply(rankings, function(r) is.atomic(r) && !is.null(r), logical(1))
    if (!all(ok))
      abort_arg("rankings", "be a list of vectors", call = call,
                detail = sprintf("element %d is not one", which(!ok)[1]))
    lens <- lengths(rankings)
    if (any(lens != lens[1]))
      abort_arg("rankings", "hold rankings of equal length", call = call,
                detail = sprintf("ranking %d has %d items, ranking 1 has %d",
                                 which(lens != lens[1])[1],
                                 lens[lens != lens[1]][1], lens[1]))
    rankings <- do.call(rbind, lapply(rankings, function(r)
      if (is.factor(r)) as.character(r) else r))
  }
  if (!is.matrix(rankings) ||
      !(is.numeric(rankings) || is.character(rankings)))
    abort_arg("rankings",
              "be an integer or character matrix, or a list of rankings",
              describe(rankings), call)
  if (!length(rankings))
    abort_arg("rankings", "hold at least one ranking", call = call)
  bad <- which(is.na(rankings), arr.ind = TRUE)
  if (nrow(bad))
    abort_arg("rankings", "not contain missing values", call = call,
              detail = sprintf("ranking %d has one at position %d",
                               bad[1, 1], bad[1, 2]))
  if (!is.null(items) &&
      (!is.character(items) || anyNA(items) || anyDuplicated(items)))
    abort_arg("items", "be a character vector of distinct item names",
              describe(items), call)
  if (is.character(rankings)) {
    if (is.null(items)) items <- sort(unique(as.vector(rankings)))
    ids <- match(rankings, items)
    if (anyNA(ids))
      abort_arg("rankings", "name only items in `items`", call = call,
                detail = sprintf("%s is not one",
                                 describe(rankings[is.na(ids)][1])))
  } else {
    ids <- as.vector(rankings)
    J <- if (is.null(items)) suppressWarnings(max(ids)) else length(items)
    bad <- which(!is_whole(ids) | ids < 1 | ids > J)
    if (length(bad)) {
      range <- if (is.null(items)) "whole numbers of at least 1"
               else sprintf("item ids in 1..%d", J)
      abort_arg("rankings", paste("contain", range), format(ids[bad[1]]), call)
    }
    if (is.null(items)) items <- as.character(seq_len(J))
  }
  ids <- matrix(as.integer(ids), nrow(rankings), ncol(rankings))
  dup <- which(apply(ids, 1L, anyDuplicated) > 0L)
  if (length(dup))
    abort_arg("rankings", "not name an item twice in one ranking",
              call = call, detail = sprintf("ranking %d does", dup[1]))
  J <- length(items)
  if (J < 2L)
    abort_arg("rankings", "involve at least 2 items", J, call)
  # A full ranking's last item is forced: drop that column.
  if (ncol(ids) == J) ids <- ids[, -J, drop = FALSE]
  list(rankings = ids, items = items)
}

# Number of times each item is chosen, by group: a K x J matrix (as a
# vector, column-major). `item_offset` is (rankings - 1L) * K, computed once
# per chain since a mixture recounts every sweep.
choice_counts <- function(item_offset, group, K, J) {
  tabulate(rep.int(group, ncol(item_offset)) + item_offset, K * J)
}

# N x K indicator matrix of the groups: crossprod() with it sums the rows of
# each group, faster than rowsum() (one BLAS call) and with zero rows for
# empty groups.
group_indicator <- function(group, K) {
  G <- matrix(0, length(group), K)
  G[cbind(seq_along(group), group)] <- 1
  G
}

pl_grouped_sampler <- function(data, settings) {
  rankings <- data$rankings
  group <- data$group
  K <- data$K
  J <- length(data$items)
  shape <- settings$shape
  rate <- settings$rate
  rescale <- settings$rescale
  shape_post <- shape + matrix(choice_counts((rankings - 1L) * K, group, K, J), K, J)
  G <- group_indicator(group, K)
  list(
    init = function() floor_positive(matrix(stats::rgamma(K * J, shape, rate), K, J)),
    sweep = function(lambda) {
      aug <- pl_grouped_augmentation_cpp(rankings, group, lambda)
      lambda[] <- stats::rgamma(K * J, shape_post,
                                rate + crossprod(G, aug$exposure))
      if (rescale)
        lambda <- lambda * (stats::rgamma(K, J * shape, rate) / rowSums(lambda))
      floor_positive(lambda)
    },
    record = function(lambda) as.vector(t(lambda))
  )
}

# Log-likelihood of every ranking under every cluster's strengths: N x K.
# Multiplies the choice probabilities and takes one log per 16 positions
# (far fewer logs than positions); products that underflow are redone on
# the log scale.
pl_loglik <- function(rankings, lambda) {
  N <- nrow(rankings)
  L <- ncol(rankings)
  out <- matrix(0, N, nrow(lambda))
  for (c in seq_len(nrow(lambda))) {
    chosen <- matrix(lambda[c, ][rankings], N)
    left <- sum(lambda[c, ])
    ll <- 0
    prob <- 1
    for (k in seq_len(L)) {
      x <- chosen[, k]
      prob <- prob * (x / left)
      left <- left - x
      if (k %% 16L == 0L || k == L) {
        ll <- ll + log(prob)
        prob <- 1
      }
    }
    bad <- which(!is.finite(ll))
    if (length(bad)) ll[bad] <- pl_loglik_exact(chosen[bad, , drop = FALSE],
                                                sum(lambda[c, ]))
    out[, c] <- ll
  }
  out
}

pl_loglik_exact <- function(chosen, total) {
  left <- chosen
  left[, 1L] <- total
  for (k in seq_len(ncol(chosen) - 1L)) left[, k + 1L] <- left[, k] - chosen[, k]
  rowSums(log(chosen) - log(left))
}

pl_mixture_sampler <- function(data, settings) {
  rankings <- data$rankings
  N <- nrow(rankings)
  K <- data$K
  J <- length(data$items)
  shape <- settings$shape
  rate <- settings$rate
  alpha <- settings$alpha
  rescale <- settings$rescale
  item_offset <- (rankings - 1L) * K
  list(
    init = function() {
      list(lambda = floor_positive(matrix(stats::rgamma(K * J, shape, rate), K, J)),
           omega = rep(1 / K, K))
    },
    sweep = function(state) {
      lambda <- state$lambda
      # Labels: categorical draws from log(omega) + log-likelihood, by
      # inverse CDF on the row-normalised probabilities.
      lp <- pl_loglik(rankings, lambda) + rep(log(state$omega), each = N)
      p <- exp(lp - lp[cbind(seq_len(N), max.col(lp, "first"))])
      cum <- p
      if (K > 1L) for (c in 2:K) cum[, c] <- cum[, c - 1L] + p[, c]
      u <- stats::runif(N) * cum[, K]
      label <- 1L + as.integer(rowSums(cum < u))
      g <- stats::rgamma(K, alpha + tabulate(label, K), 1)
      omega <- g / sum(g)
      aug <- pl_grouped_augmentation_cpp(rankings, label, lambda)
      chosen <- choice_counts(item_offset, label, K, J)
      lambda[] <- stats::rgamma(K * J, shape + chosen,
                                rate + crossprod(group_indicator(label, K),
                                                 aug$exposure))
      if (rescale)
        lambda <- lambda * (stats::rgamma(K, J * shape, rate) / rowSums(lambda))
      list(lambda = floor_positive(lambda), omega = omega)
    },
    record = function(state) c(as.vector(t(state$lambda)), state$omega)
  )
}
