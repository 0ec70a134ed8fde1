#' Latent variables of one Bradley-Terry Gibbs sweep
#'
#' Draws, for every unordered pair of units with a positive count, a gamma
#' variate with shape equal to the count and rate equal to the sum of the two
#' units' strengths: the latent variables of the data augmentation of Caron
#' and Doucet (2012). This is the low-level building block of [bt_gibbs()],
#' exported for users who write their own samplers. The arguments are passed
#' to compiled code unchanged, so they are not validated in R.
#'
#' Only the strict upper triangle of the first `nrow(pair_counts)` columns of
#' `pair_counts` is read. Pairs whose count is not positive (or `NA`), or
#' where either unit has no usable strength (a missing or out-of-range
#' `strength_index`, a missing or `NaN` strength), or whose strength sum is
#' not finite or not positive, get 0 and consume no random numbers.
#'
#' Draws come from R's random number generator, one `rgamma()` variate per
#' qualifying pair, visited row by row over the upper triangle; the seed
#' advances by exactly those draws.
#'
#' @param pair_counts Integer matrix (double and logical are coerced) with
#'   `n` rows and at least `n` columns; entry `[j, l]`, `j < l`, is the number
#'   of comparisons between units `j` and `l`.
#' @param strength_index Integer vector with at least `n` entries: for each
#'   unit, the 1-based position of its strength in `strengths`. Units may
#'   share a strength.
#' @param strengths Numeric vector of strengths, of any length.
#' @return A list with elements `Z`, the symmetric `n` x `n` matrix of draws
#'   (0 where nothing was drawn, including the diagonal), and `rowSumsZ`, its
#'   row sums.
#' @references Caron, F. and Doucet, A. (2012). Efficient Bayesian inference
#'   for generalized Bradley-Terry models. *Journal of Computational and
#'   Graphical Statistics*, 21(1), 174-196.
#' @family kernels
#' @keywords internal
#' @export
#' @examples
#' counts <- matrix(c(0, 3, 1,
#'                    3, 0, 2,
#'                    1, 2, 0), 3, 3, byrow = TRUE)
#' set.seed(1)
#' updateZ_and_rowsums(counts, 1:3, c(1, 2, 0.5))
updateZ_and_rowsums <- function(pair_counts, strength_index, strengths) {
  .Call(`_Tolvane_updateZ_and_rowsums`, pair_counts, strength_index, strengths)
}

#' Latent variables of one Plackett-Luce Gibbs sweep
#'
#' For every position of every ranking, draws the exponential waiting time of
#' the Plackett-Luce model, whose rate is the total strength of the items not
#' yet chosen in that ranking, and accumulates each item's exposure: the
#' waiting time summed over the positions at which it was still unchosen.
#' Each ranking uses the strengths of its own cluster. This is the
#' augmentation of a Plackett-Luce Gibbs sweep for rankings that choose from
#' all the items, exported for users who write their own samplers;
#' [pl_gibbs()] draws the same waiting times in R, for rankings of any set of
#' items at a cost that follows the ranked positions rather than rankings
#' times items. The arguments are passed to compiled code unchanged.
#'
#' Draws come from R's random number generator, one `rexp()` variate per
#' position, ranking by ranking and from the first position to the last; the
#' seed advances by exactly those draws, also when an error stops the call
#' part way.
#'
#' @param rankings Integer matrix (double and logical are coerced), one
#'   ranking per row: column `k` holds the 1-based id of the item chosen at
#'   position `k`. Ids must lie in `1:ncol(latent_strength)`.
#' @param ranking_cluster Integer vector with one cluster label per ranking,
#'   in `1:nrow(latent_strength)`.
#' @param latent_strength Numeric matrix with one row per cluster and one
#'   column per item. The rows of the clusters that are used must be finite
#'   and strictly positive.
#' @return A list with elements `augmentation`, the `nrow(rankings)` x
#'   `ncol(rankings)` matrix of waiting times, and `exposure`, the
#'   `nrow(rankings)` x `ncol(latent_strength)` matrix of exposures.
#' @family kernels
#' @keywords internal
#' @export
#' @examples
#' rankings <- rbind(c(1, 2, 3), c(3, 1, 2))
#' strengths <- rbind(c(1, 2, 3), c(3, 2, 1))
#' set.seed(1)
#' pl_grouped_augmentation_cpp(rankings, c(1, 2), strengths)
pl_grouped_augmentation_cpp <- function(rankings, ranking_cluster, latent_strength) {
  .Call(`_Tolvane_pl_grouped_augmentation_cpp`, rankings, ranking_cluster, latent_strength)
}
