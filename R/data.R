#' Women's tennis matches, 1989-1990
#'
#' Results of the matches among five top women tennis players in 1989 and
#' 1990: a classic small Bradley-Terry example (46 matches).
#'
#' @format A 5 x 5 integer-valued matrix; `tennis[i, j]` is the number of
#'   times player `i` (row, `winner`) beat player `j` (column, `loser`).
#'   Players: Seles, Graf, Sabatini, Navratilova, Sanchez.
#' @source Agresti, A. (2007). *An Introduction to Categorical Data
#'   Analysis*, 2nd ed., Wiley, Table 10.11 (also in Agresti, A. (2002),
#'   *Categorical Data Analysis*, 2nd ed.).
#' @seealso [bt_gibbs()]
#' @examples
#' tennis
#' rowSums(tennis)  # wins per player
"tennis"

#' Citations among four statistics journals
#'
#' Cross-citations among four statistics journals, as analysed
#' by Stigler (1994) and tabulated by Agresti. A citation of journal `i` in
#' journal `j` is read as a win for `i` (the cited journal) over `j`, so the
#' matrix is laid out as [bt_gibbs()] takes it and `bt_gibbs(citations)`
#' ranks the journals as Stigler's export scores do: JRSS-B, Biometrika,
#' JASA, Comm Statist. Self-citations (the diagonal) are not comparisons and
#' are ignored by [bt_gibbs()].
#'
#' @format A 4 x 4 matrix with dimnames `cited` (rows, the winner) and
#'   `citing` (columns, the loser): `citations[i, j]` is the number of
#'   citations of journal `i` in journal `j`. Journals: Biometrika, Comm
#'   Statist (Communications in Statistics), JASA (Journal of the American
#'   Statistical Association), JRSS-B (Journal of the Royal Statistical
#'   Society, Series B). Agresti's table is its transpose (citing journals
#'   in rows).
#' @source Stigler, S. M. (1994). Citation patterns in the journals of
#'   statistics and probability. *Statistical Science*, 9(1), 94-108.
#'   Tabulated in Agresti, A. (2002). *Categorical Data Analysis*, 2nd ed.,
#'   Wiley, Table 10.6.
#' @seealso [bt_gibbs()]
#' @examples
#' citations["Biometrika", "JASA"]  # citations of Biometrika in JASA
#' set.seed(1)
#' fit <- bt_gibbs(citations)
#' sort(coef(fit), decreasing = TRUE)
"citations"

#' Political goals ranked by 2262 German respondents
#'
#' Each of 2262 respondents of a German survey ordered four political goals
#' from most to least important: a classic data set for mixtures of
#' Plackett-Luce models.
#'
#' @format A 2262 x 4 character matrix with columns `first` to `fourth`;
#'   each row is one respondent's ordering of the goals
#'   * `"order"`: maintain order in the nation,
#'   * `"say"`: give people more say in government decisions,
#'   * `"prices"`: fight rising prices,
#'   * `"speech"`: protect freedom of speech.
#' @source Croon, M. A. (1989). Latent class models for the analysis of
#'   rankings. In G. De Soete, H. Feger and K. C. Klauer (eds.), *New
#'   Developments in Psychological Choice Modeling*, 99-121. North-Holland.
#' @seealso [pl_gibbs()]
#' @examples
#' head(german_goals)
#' table(german_goals[, "first"])
"german_goals"
