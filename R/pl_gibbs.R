#' Plackett-Luce models by Gibbs sampling
#'
#' Draws from the posterior of the Plackett-Luce model for rankings, in
#' which each position is filled by item `m` with probability proportional to
#' its strength `lambda_m` among the items of the ranking's set not yet
#' chosen. Strengths have independent Gamma(`shape`, `rate`) priors. Three
#' variants:
#'
#' * one set of strengths for all rankings (`group = NULL`, `clusters = 1`);
#' * one set per known group of rankers (`group` given);
#' * a mixture of `clusters` latent groups (Mollica and Tardella, 2017), with
#'   Dirichlet(`alpha`) weights `omega`.
#'
#' Each sweep draws the exponential waiting times of the data augmentation
#' (Caron and Doucet, 2012), one per ranked position, and then every strength
#' from its gamma full conditional; a mixture first draws each ranking's
#' cluster from its full conditional and the weights from their Dirichlet
#' conditional. A sweep costs time and memory in proportion to the number of
#' ranked positions plus the number of items (and the size of `sets`), not
#' to rankings times items.
#'
#' @section Orderings and rank tables:
#' With `input = "orderings"` (the default), each ranking lists items best
#' first: a matrix with one ranking per row (item ids in `1:J` or item
#' names), padded with `NA` (or 0, or `""`) after its last item, or a list
#' of vectors of any lengths. A ranking may name any number of items,
#' including none.
#'
#' With `input = "ranks"`, `rankings` is a rank table: a matrix or data
#' frame with one column per item (its column name is the item's name) and
#' one row per ranking, holding each item's rank (1 = best; `NA` or 0 = not
#' ranked). Ranks in a row must run 1, 2, 3, ... without gaps, and without
#' ties unless `tie_model` is given (see the section on ties).
#'
#' ```
#' # The same two rankings, as orderings and as a rank table
#' rbind(c("b", "a", "c"), c("c", "a", NA))
#' rbind(c(a = 2, b = 1, c = 3), c(2, NA, 1))
#' ```
#'
#' A data frame, or a matrix whose column names may be item names, is
#' refused unless `input` says which it is: ranks read as item ids give
#' wrong answers without any error. So is a numeric matrix whose every row
#' reads both ways (a permutation of `1:k` followed by padding, such as
#' simulated full rankings of item ids) when the two readings differ: row
#' `c(2, 3, 1)` lists item 2 first as an ordering, item 3 first as ranks.
#' A list of vectors is always read as orderings. With `input = "ranks"`
#' every column is an item: drop columns such as a judge id or a covariate
#' first.
#'
#' @section Choice sets:
#' `sets` says which items each ranking chose from. The likelihood of a
#' ranking is the product, over its named positions, of the chosen item's
#' strength over the total strength of the items of its set not chosen yet.
#'
#' * `sets = "all"`: every item was available to every ranking. A ranking
#'   that names `k` items puts them, in that order, above all the others
#'   (a top-`k` ranking): `c("b", "a")` among items a, b, c says b first,
#'   then a, then c.
#' * `sets = "named"`: each ranking orders exactly the items it names, the
#'   others were not available to it: `c("b", "a")` says only that b beat a.
#' * a list with one vector of items per ranking (ids or names, as in
#'   `rankings`), or a logical matrix with one row per ranking and one
#'   column per item: each ranking's own set. The ranking names some or all
#'   of its set, best first, and the set's other items rank below the named
#'   ones: `c("b", "a")` with set `c("a", "b", "d")` says b, then a, then d,
#'   and nothing about c.
#'
#' `sets = NULL` (the default) is accepted only when every ranking names
#' every item, where all readings agree; otherwise the call is refused, as
#' nothing is guessed. Rankings that carry no information (a set of one
#' item, or no item named) are allowed and change nothing; when no ranking
#' carries any (or all weights are 0), the draws are from the prior. A
#' ranking whose named items fill its set has its last place forced, so
#' that place is not counted. Items that no set contains keep their prior.
#'
#' @section Ties:
#' With `tie_model = "davidson-luce"`, rankings may hold ties, read by the
#' Davidson-Luce model (Firth, Kosmidis and Turner, 2019). A ranking is then
#' a sequence of groups of tied items, best first: at each stage the next
#' group `T` is chosen from the items `S` of the ranking's set not yet
#' chosen with probability
#' \deqn{\delta_{|T|} (\prod_{i \in T} \lambda_i)^{1/|T|} / \sum_{U}
#'   \delta_{|U|} (\prod_{i \in U} \lambda_i)^{1/|U|},}{delta_|T| *
#'   (prod over T of lambda)^(1/|T|) / sum over U of the same,}
#' the sum running over all groups `U` of `S` of up to `D` items, `D` being
#' the largest group of tied items in the data. `delta[1]` is 1; each of
#' `delta[2]`, ..., `delta[D]` has a Gamma(`delta_prior[1]`,
#' `delta_prior[2]`) prior and is recorded after the strengths. A `delta`
#' above 1 makes ties of that size more likely than under equal
#' strengths' chance alone. Between two items the model is Davidson's
#' (see [bt_gibbs()], `tie_model = "davidson"`) with `nu = delta[2]`.
#'
#' Ties are given as equal ranks in a rank table (`input = "ranks"`,
#' numbered 1, 2, 2, 3 or 1, 2, 2, 4), or as a list of rankings whose
#' elements are vectors of tied items:
#' `list(list("a", c("b", "c"), "d"))` says a first, b and c tied, then d.
#' Without `tie_model`, a tie is refused. Choice sets, partial rankings,
#' `weights` and known groups work as without ties (the groups have their
#' own strengths and share `delta`); a last group that fills its set is a
#' stage like any other (its tie has a probability), a single item left
#' over is not. Ties work with item covariates and with groups that
#' borrow strength (`pool`). Mixtures (`clusters` above 1) are not
#' available with ties: the sampler of a mixture allocates each ranking to
#' a cluster given its waiting times, which this model does not have.
#' With no tie in the data the model is Plackett-Luce's and `tie_model`
#' changes nothing.
#'
#' No data augmentation is known for this model: each sweep is a
#' Hamiltonian move (over 20 parameters) or an independence
#' Metropolis-Hastings move (up to 20) on the log scale of strengths and
#' `delta`, centred on the posterior mode, then the prior's rescaling move;
#' all leave the posterior exactly invariant. With `covariates` or `pool`
#' the Hamiltonian move runs at every size (the prior's own parameters move
#' the strengths' conditional away from the mode that the independence
#' move is centred on), followed by those parameters' own moves given the
#' strengths. The sums over groups `U` are
#' the elementary symmetric polynomials of the \eqn{\lambda^{1/d}}, built
#' item by item for all stages at once: a sweep costs in proportion to
#' stages times items times \eqn{D^2}.
#'
#' @section Scale:
#' As in [bt_gibbs()], the likelihood only sees ratios of strengths within a
#' group or cluster; `rate` sets their scale and nothing else, and
#' `rescale = TRUE` redraws each group's total strength from its
#' conditional, Gamma(`shape` times the number of items, `rate`), after every
#' sweep. With `time` the chain over periods has rescaling moves of its own
#' (each period's and all strengths'), and `rescale` is not used.
#'
#' @section Item covariates:
#' With `item_data` and `covariates`, every strength follows
#' Gamma(`shape`, `shape * exp(-x_i'beta)`) given the coefficients `beta`
#' of the items' covariates, as in [bt_gibbs()] (see its section on item
#' covariates for the model, the priors and the meaning of the intercept).
#' With known groups the groups share `beta`: each group's strengths
#' scatter around the same covariates' prediction, and so do the clusters
#' of a mixture (`clusters > 1`; relabelling leaves `beta` as it is). The
#' draws `beta[<term>]` are recorded after the strengths (and a mixture's
#' weights), then `shape`, learnt unless given (see `shape_prior`).
#'
#' @section Groups that borrow strength:
#' With `group` and `pool = TRUE`, the groups' strengths of each item
#' share a parent, with `kappa` measuring how alike the groups are, as in
#' [bt_gibbs()] (see its section of that name for the model, the prior of
#' `kappa` and the moves). The draws `kappa` are recorded after the
#' strengths, then the parents' `shape`, learnt unless given (see
#' `shape_prior`). With `covariates` as well, the parents follow the items'
#' covariates, as there: `beta` is recorded before `kappa`. With `group`
#' of two columns, outer group first, the judges (inner groups) pool
#' within their outer group and the outer groups across them, as in
#' [bt_gibbs()]'s section Judges nested in groups: variables
#' `lambda[<judge>,<item>]`, `parent[<outer>,<item>]`, `kappa1`, `kappa2`
#' and `shape`; `predict(fit, rankings, group = <outer>)` scores rankings
#' of a new judge of that outer group.
#'
#' @section Cluster probabilities from the judges:
#' With `judge_data` and `cluster_covariates` (`clusters` of 2 or more), a
#' mixture of experts (Gormley and Murphy, 2008): the judge of ranking
#' \eqn{n} belongs to cluster \eqn{k} with probability
#' \deqn{p_{nk} = \exp(x_n'\gamma_k) / \sum_j \exp(x_n'\gamma_j),}{p_nk =
#' exp(x_n'gamma_k) / sum over j of exp(x_n'gamma_j),}
#' \eqn{x_n} being the ranking's row of the model matrix of
#' `cluster_covariates` on `judge_data` (intercept first), in place of
#' weights `omega` shared by all. Every entry of every row \eqn{\gamma_k}
#' has an independent Normal(0, `gamma_prior_sd`^2) prior: no cluster is a
#' baseline, so that relabelling the clusters moves their rows with them.
#' The probabilities do not change when one vector is added to every row;
#' the draws `gamma[<k>,<term>]` are therefore the rows centred over the
#' clusters term by term (they sum to 0 over the clusters), which the data
#' identify. `gamma[k, term]` minus `gamma[j, term]` is the change in the
#' log odds of cluster `k` against cluster `j` per unit of the term.
#' `omega[<k>]` is then not a parameter but the cluster's share of the
#' fit's judges, the mean of their \eqn{p_{nk}} weighted by `weights`.
#' Continuous covariates are best centred and scaled, so that
#' `gamma_prior_sd` means the same for every term.
#'
#' Each sweep draws every ranking's cluster given the strengths and its own
#' \eqn{p_{nk}}, the strengths given the clusters, then each row
#' \eqn{\gamma_k} given the clusters and the other rows, a logistic
#' regression with an offset (Holmes and Held, 2006), by an independence
#' Metropolis-Hastings step from a multivariate t at its mode, and the
#' rows' common part from its conditional, its prior; last a Hamiltonian
#' move of the log-strengths and gamma together with the clusters summed
#' out (unless `joint = FALSE`), made twice. Its metric is the Hessian at that
#' posterior's mode (found once from the EM start, even with
#' `start = "prior"`), then the covariance of the chain's draws from 15%
#' to 60% of warmup, renumbered to the chain's current labelling of
#' the clusters (an auxiliary draw of the labelling keeps it exact); then
#' a slice-sampling update (Neal, 2003) of each cluster's intercept against
#' the last cluster's in that same posterior, whose stepping out fits the
#' far wider spread of the coefficients where a cluster holds few judges:
#' all exact. Given the clusters, the strengths and gamma are nearly fixed, so
#' the Gibbs steps alone move them slowly (on carconf, 4 chains of 2000
#' draws: R-hat 1.2 to 1.3 on `omega`). The mixture's joint move below is
#' not used. Rankings merge only when their judges' rows of
#' the model matrix are equal too. [membership()] gives each ranking's
#' clusters under its own probabilities, `predict(type = "cluster")` a new
#' judge's from covariates alone, and `log_lik()` weighs each ranking's
#' clusters by its judge's. Not available with `group`, ties or item
#' covariates.
#'
#' @section Mixture moves:
#' Two additions make each draw of a mixture worth more, both exact:
#' * `start = "mode"`: chains start at the posterior mode found by EM with
#'   minorise-maximise steps (Hunter, 2004), best of four random starts.
#' * `joint`: an independence Metropolis-Hastings move of all strengths
#'   and weights together, with the labels summed out, from a multivariate
#'   t proposal at the mode, made a multiple-try move with four proposals
#'   per step (Tierney, 1994; Liu, Liang and Wong, 2000). It runs every
#'   sweep and does most of the work; the Gibbs sweep above then runs every
#'   10th sweep only. Not with `cluster_covariates`, where the weights
#'   are not free parameters.
#'
#' @section Strengths that change over time:
#' With `time` (one time per ranking: numbers, `Date`, `POSIXct` or an
#' ordered factor, no `NA`), each item has one strength per period, from
#' the first period in which it is in a ranking's set to the last (periods
#' in between included, where its strength follows the chain alone; an
#' item in no ranking's set has none, and is not an item of the fit):
#' variables `lambda[<item>,<period>]`, each period named by its time (or
#' the start of its bin), then `phi`. Periods are the distinct times of the
#' rankings whose set holds an item or, with `period`, bins of them: as in
#' [bt_gibbs()], without `period` consecutive periods are one step apart
#' whatever the gap between their times (irregular gaps count as one step
#' each); with `period` they lie on a regular grid, bins without rankings
#' are left out, and a gap of `k` bins counts as `k` steps. With
#' `sets = "all"` every item is in every set, so every item has a strength
#' in every period. A ranking of period `t` is a ranking of its items'
#' strengths in `t`; choice sets, partial rankings and `weights` work as
#' without `time`.
#'
#' With `group` as well, each group's item has its own strengths from the
#' group's first period with the item in a set to its last, chained as
#' below, `phi` shared by all chains: variables
#' `lambda[<group>,<item>,<period>]`, an item of two groups having two
#' chains that the model does not link, and a ranking of group `g` and
#' period `t` a ranking of group `g`'s strengths in `t` (with
#' `sets = "all"`, of all items, every item having strengths over each
#' group's periods). Shares, ranks and plots are then within each group
#' and period (a group without rankings in a period that its chains span
#' has shares there from the chains alone); `coef()` gives a groups x
#' items x periods array, or with `coef(fit, group = )` one group's items
#' x periods matrix; `predict(type = "ranking")` takes a group per ranking
#' (or gives every group's), an item without strengths in the group it is
#' asked of getting the chain's prior there.
#'
#' The strengths follow one of the chains of [bt_gibbs()]'s section on
#' strengths that change over time: by default its random walk on the
#' log-strengths (no `phi`; the step sd `sigma` learnt under a half-normal
#' prior of scale `sigma_prior`, 0.1 when not given), or with
#' `dynamics = "gamma"` its gamma autoregression (stationary with the
#' Gamma(`shape`, `rate`) prior as marginal, persistence `phi` learnt under
#' a Beta(`phi_prior`) prior on `phi / (1 + phi)`), or with
#' `dynamics = "lognormal"` its log-normal chain (steps of the same size at
#' every strength; its stationary sd learnt with `sigma_prior`). Each
#' sweep draws the
#' waiting times of the augmentation, every strength from its gamma
#' conditional given them and the chain's latent counts (log-normal chain:
#' each item's trajectory by an independence step given the waits), then, with the
#' waits and the counts integrated out, all log-strengths at once by
#' [bt_gibbs()]'s Hamiltonian move against the rankings' own likelihood,
#' each period's common scale
#' and the common scale of all strengths by slice sampling (the likelihood
#' sees ratios within a period only), `phi` with every trajectory and then
#' alone by slice sampling (log-normal chain: once more given each step's
#' innovation, as in [bt_gibbs()]), and last
#' the counts from their exact law (gamma chain). A sweep costs time in proportion to
#' the ranked positions (and the sizes of listed sets) plus the
#' item-periods.
#'
#' [summary()][summary.tolvane_fit()], `coef()`, [plot()][plot.tolvane_fit()],
#' [ranks()] and [log_lik()] work per period as for [bt_gibbs()] (shares
#' `pi[<item>,<period>]` among the items of each period; one
#' log-likelihood column per ranking, under its period's strengths).
#' `predict(type = "ranking")` takes the time of each ranking of `newdata`
#' in its `time` argument: in a period of the fit from that period's
#' strengths, before or after an item's periods by running its chain
#' backward or forward (exact draws); `predict(type = "first")` gives each
#' item's share within each period.
#'
#' Not available with `time`, each for want of an exact sampler with the
#' chain: `clusters` above 1 (a chain per cluster, whose rankings change
#' every sweep, is not built) and `pool` (each group's item has a chain of
#' its own, and no prior links the groups' chains);
#' `covariates` (the chain's marginal is the one Gamma(`shape`, `rate`)
#' prior, not a prior per item); ties (`tie_model`: Davidson-Luce has no
#' augmentation, so no wins and exposures for the chain to join); and
#' `keep` (summaries per period need every strength).
#'
#' @section Placings of teams:
#' With `teams = TRUE`, each place of a ranking holds a team: `rankings`
#' is a list of rankings, each a list of lineups (vectors of players'
#' names or whole-number ids), best placed first, or a vector of one
#' player a place. A team's strength is the sum of its players' strengths,
#' each weighted by its known contribution to that ranking (in
#' `team_weights`, shaped as `rankings`: per ranking a list with one
#' vector of positive numbers per lineup; every player counts 1 without
#' it), and the ranking of the teams is Plackett-Luce's on those sums: the
#' first-placed team is chosen with probability its strength over the sum
#' of all the teams', the second among the others, and so on. Each ranking
#' ranks the teams it names (its set is theirs), and the items of the fit
#' are the players. A player twice in one ranking, an empty lineup and
#' contributions that do not match their lineups are refused. Each sweep
#' draws the waiting times on the teams' summed strengths, then allocates
#' each team's choices to its players, player `k` with probability
#' `w_k lambda_k / s` (a multinomial latent count), so that every player's
#' conditional is gamma: exact, as in the team games of [bt_gibbs()]. As
#' there, these draws are strongly correlated, and by default the
#' Hamiltonian move of [bt_gibbs()] (its section Moves on the log scale)
#' runs every sweep on the players' log-strengths, up to 5000 players
#' (with groups, players times groups), the augmentation every 10th;
#' `joint = FALSE` leaves the augmentation alone.
#' By default each ranking ranks the teams it names (`sets = "named"`).
#' Choice `sets` give each ranking's field where not every team was placed
#' (only the first three of eight crews reported): a list with one set
#' per ranking, each a list of lineups holding every lineup that its
#' ranking places (found by their players); the set's other lineups rank
#' below the placed ones, in no order. `team_weights` is then shaped as
#' `sets` (the contributions of each set's lineups). With
#' `input = "ranks"`, `rankings` is a rank table of lineups, a data frame
#' with one row per lineup of a ranking: `ranking` (which ranking; rankings
#' in the order of their first rows), `lineup` (a list column of players,
#' or one player a row), `rank` (1 the best, numbered without gaps or
#' ties; `NA` or 0 for a lineup of the field not placed) and optionally
#' `weight` (the contributions, shaped as `lineup`; `team_weights` must
#' then be `NULL`), the same placings as the sets give.
#' `group`, `pool = TRUE`, item `covariates`, `weights` and `keep` work as
#' for items; `sets = "all"`, `items`, mixtures and `time` are not
#' available with teams. [log_lik()] gives one column per ranking;
#' [predict()][predict.tolvane_fit()] the probability of a ranking of
#' lineups (with `sets` or `input` as here) and, with `type = "first"`,
#' each lineup's chance of placing first in its field. With one player a
#' place and the moves off (`joint = FALSE`) the fit is that of the same
#' rankings with `sets = "named"`, draw for draw.
#'
#' With `tie_model = "davidson-luce"`, a place may hold a list of lineups
#' tied there (`list(c("Ann", "Bo"), list("Cy", c("Di", "Ed")))`: Ann and
#' Bo first, Cy and the team of Di and Ed tied second), with its
#' contributions in `team_weights` shaped alike, and the Davidson-Luce
#' model (see the section Ties) runs on the teams' summed strengths. It has
#' no augmentation: the moves on the log scale are the whole sampler, on
#' the players' log-strengths through each team's `log(sum_k w_k
#' lambda_k)`. `group`, `pool = TRUE` and `covariates` work with them;
#' without a tied place the fit is the one without ties. With one player a
#' place it is that of the same rankings of items with `sets = "named"`,
#' draw for draw.
#'
#' @section Label switching:
#' The mixture likelihood does not change when clusters swap labels, so
#' chains may visit the clusters in different orders, which ruins R-hat and
#' any summary across chains. With `relabel = TRUE` (the default) the draws
#' are relabelled after sampling: each draw's clusters are permuted to best
#' match (in squared distance of the normalised strengths and weights) a
#' reference that is refined over a few passes, each draw's best permutation
#' found by an assignment solver ([clue::solve_LSAP()]) for any number of
#' clusters, and the clusters are then numbered by decreasing mean weight.
#' Use `relabel = FALSE` to get the raw draws.
#'
#' @inheritParams bt_gibbs
#' @param rankings The rankings: orderings (a matrix or data frame of item
#'   ids or names, one ranking per row, best first, padded with `NA`, 0 or
#'   `""` after its last item; or a list of vectors of ids or names, one
#'   ranking each; with `tie_model`, a ranking may be a list of vectors of
#'   tied items), or with
#'   `input = "ranks"` a rank table (a numeric matrix or data frame, one
#'   column per item, ranks 1, 2, ... with `NA` or 0 for unranked items).
#'   No item twice in a ranking. See the sections below.
#' @param sets Which items each ranking chose from: `"all"`, `"named"`, a
#'   list with one vector of item ids or names per ranking (each containing
#'   the items its ranking names), or a logical matrix with one row per
#'   ranking and one column per item (named by item, or in the order of
#'   `items`). `NULL` only when every ranking names every item. With
#'   `teams = TRUE`: `NULL` or `"named"` (each ranking ranks the lineups it
#'   places), or a list with one list of lineups per ranking (see the
#'   section Placings of teams).
#' @param input `"orderings"` or `"ranks"`: how to read `rankings` (with
#'   `teams = TRUE`, `"ranks"` reads a rank table of lineups: see the
#'   section Placings of teams).
#' @param weights `NULL` or a vector of non-negative whole numbers, one per
#'   ranking: how many judges gave it. The posterior is the one from
#'   repeating each ranking that many times. Identical rankings (the same
#'   items in the same order, from the same set, in the same group, from
#'   judges with the same covariates) are
#'   merged into one row weighing their total before sampling, whether or
#'   not `weights` are given: the posterior is the same, and a sweep costs
#'   what the distinct rankings cost. The fit keeps the rankings as given.
#' @param group `NULL` or a vector (character, factor or numeric) with one
#'   non-missing entry per ranking: the known group of each ranking; or,
#'   with `pool = TRUE`, a data frame or list of two such vectors, the
#'   outer group first, each inner group (judge) in one outer group (see
#'   the section Judges nested in groups of [bt_gibbs()]).
#'   Groups are named by their values (factor levels in order; unused levels
#'   are dropped). With `time`, each group's item has a chain of
#'   strengths of its own over the periods (see the section Strengths that
#'   change over time).
#' @param clusters Positive whole number: the number of mixture components;
#'   1 for no mixture. Must be 1 when `group` is given (the groups are
#'   known, there is nothing to mix), with `time` (a cluster's rankings
#'   change every sweep, so no chain over periods holds its strengths), and
#'   with ties (`tie_model`): a mixture allocates each ranking to a cluster
#'   given its waiting times, which rankings with Davidson-Luce ties do not
#'   have. With `covariates`, every cluster's strengths scatter around the
#'   same prediction `exp(x'beta)`. At least 2 with `cluster_covariates`,
#'   which set the weights of a mixture's clusters.
#' @param items `NULL` or a character vector of distinct names of all the
#'   items. For item ids, `items[m]` names id `m` (default: the ids
#'   `1:max`); for item names, it gives the full set of items and its order
#'   (default: the sorted names that occur in `rankings` and `sets`), which
#'   matters with `sets = "all"` when some items are never named. For a rank
#'   table without column names it names the columns.
#' @param alpha Positive number: concentration of the symmetric Dirichlet
#'   prior on the mixture weights.
#' @param relabel `TRUE` or `FALSE`: undo label switching in a mixture.
#' @param joint `NULL`, `TRUE` or `FALSE`: add the joint move to each sweep
#'   of a mixture (with `FALSE`, every sweep is a Gibbs sweep); with
#'   `teams = TRUE`, `FALSE` turns off the Hamiltonian move of the players'
#'   log-strengths (see the section Placings of teams). `NULL`
#'   chooses: on while the strengths and weights number at most 60
#'   (`clusters` times items plus `clusters - 1`), off with `covariates`.
#'   With `cluster_covariates` it is the Hamiltonian move of the strengths
#'   and gamma (see the section on judges), on unless `FALSE`. Must not be
#'   `TRUE` with `covariates`: it proposes the strengths under independent
#'   gamma priors, not around the covariates' prediction.
#' @param start `"mode"` or `"prior"`: start the chains of a mixture at the
#'   posterior mode (EM) or at a draw from the prior.
#' @param tie_model `NULL` (no ties) or `"davidson-luce"`: the model of tied
#'   items in the rankings (see the section on ties). Must be `NULL` with
#'   `time`: Davidson-Luce ties have no augmentation for the chain over
#'   periods to join.
#' @param delta_prior Two positive finite numbers: shape and rate of the
#'   gamma prior on each of `delta[2]`, ..., `delta[D]`. Used only with
#'   `tie_model = "davidson-luce"` when the data hold ties.
#' @param judge_data `NULL` or a data frame with one row per ranking, in the
#'   order of `rankings`: the covariates of each ranking's judge, for
#'   `cluster_covariates`. Columns the formula uses must have no missing
#'   values. Given only with `cluster_covariates`, and so not with `time`.
#' @param cluster_covariates `NULL` or a one-sided formula over the columns
#'   of `judge_data`, with an intercept, such as `~ age + sex`: the
#'   covariates of each judge's cluster probabilities in a mixture
#'   (`clusters` of 2 or more). Read as `covariates` is (terms such as
#'   `scale(age)` keep the fit's judges' values for new judges), but
#'   without `offset()`, which would cancel out of the cluster
#'   probabilities. See the section on cluster probabilities from the
#'   judges. Not available with `group` (known groups have no weights to
#'   set), nor with `tie_model` or `time`, which have no mixtures yet.
#' @param gamma_prior_sd Positive finite number: the sd of the normal prior
#'   of every coefficient of `cluster_covariates` in every cluster.
#' @param time `NULL` or a vector with one time per ranking: numbers,
#'   `Date`, `POSIXct` or an ordered factor (its levels being the order of
#'   the times), no `NA`. Makes the strengths change over time (see the
#'   section of that name). Text is refused: its order could be that of
#'   the text or that of the times.
#' @param period `NULL` or, with `time`, how times are binned into periods:
#'   a positive number, the width of each bin (in days for `Date` times),
#'   or for `Date` and `POSIXct` times one of `"day"`, `"week"`,
#'   `"month"`, `"quarter"`, `"year"`: bins of the calendar, as in
#'   [bt_gibbs()]. Each bin is named by its start.
#'   `NULL` makes each distinct time a period, one step of the chain from
#'   the next whatever the gap between them. Must be `NULL` without `time`
#'   and with an ordered factor `time`, as in [bt_gibbs()].
#' @param phi_prior Two positive finite numbers: the shapes of the Beta prior
#'   of `phi / (1 + phi)`, the correlation of an item's consecutive strengths.
#'   Given only with `time` and a stationary chain, named by `dynamics`
#'   (not with the default walk), restricted to `phi` between 1e-6 and 1e6:
#'   with few periods the posterior of `phi` keeps the prior's heavy right
#'   tail, and beyond 1e6 (strengths constant to about three digits) the
#'   chain's density runs out of numerical precision.
#' @param dynamics `"walk"` (the default), `"gamma"` or `"lognormal"`: the
#'   chain of each item's strengths over periods, as in [bt_gibbs()] (the
#'   walk for strengths that drift, the stationary chains for strengths
#'   about a stable spread; which to pick when: [bt_gibbs()]'s section on
#'   strengths that change over time). Given only with `time`.
#' @param sigma_prior `NULL` or a positive finite number: the scale of the
#'   half-normal prior of a learnt sd `sigma`, as in [bt_gibbs()]: with
#'   `dynamics = "lognormal"` the chain's stationary sd, with
#'   `dynamics = "walk"` its step sd a period (`NULL`: 0.1). Must be `NULL`
#'   without `time` and with `dynamics = "gamma"`.
#' @param shares `"present"` (the default) or `"all"`: with `group` or
#'   `time`, whether the normalised strengths `pi` of a group or period are
#'   shares among the items present there (in the set of a ranking of
#'   positive weight in it; the others' `pi` are `NA`) or among all, as in
#'   [bt_gibbs()].
#' @param teams `TRUE` or `FALSE` (the default): whether each place of a
#'   ranking holds a team of players (see the section Placings of teams)
#'   rather than one item. A list of vectors in a ranking is otherwise
#'   read as tied items, with `tie_model`.
#' @param team_weights `NULL` or, with `teams = TRUE`, a list with one
#'   entry per ranking: a list with one vector of positive finite numbers
#'   per lineup of that ranking (with choice `sets`, per lineup of its
#'   set), each number the contribution of the player in its place (an
#'   entry `NULL` counts that ranking's players 1), a tied place's a list
#'   of such vectors. `NULL` counts every player 1.
#' @return An object of class `tolvane_fit`, with variables `lambda[<item>]`
#'   (one set of strengths), `lambda[<group>,<item>]` (groups) or
#'   `lambda[<k>,<item>]` and `omega[<k>]` (mixtures; with
#'   `cluster_covariates` followed by `gamma[<k>,<term>]`), then `beta[<term>]`
#'   with covariates, or `delta[2]`, ..., `delta[D]` with ties, then `kappa`
#'   with `pool = TRUE`, then `shape` where it is learnt; with `time`, `lambda[<item>,<period>]`
#'   (with `group`, `lambda[<group>,<item>,<period>]`) then `sigma` (the
#'   default walk), or `phi` (the stationary chains; `sigma` after it with
#'   `sigma_prior`). Its `n_data` is the
#'   number of judges (the sum of `weights`), whether or not their rankings
#'   carry information. See [bt_gibbs()] for the methods, and for chains
#'   and reproducibility.
#' @inheritSection bt_gibbs Progress
#' @references Mollica, C. and Tardella, L. (2017). Bayesian Plackett-Luce
#'   mixture models for partially ranked data. *Psychometrika*, 82(2),
#'   442-458.
#'
#'   Firth, D., Kosmidis, I. and Turner, H. L. (2019). Davidson-Luce model
#'   for multi-item choice with ties. arXiv:1909.07123.
#'
#'   Caron, F. and Doucet, A. (2012). Efficient Bayesian inference for
#'   generalized Bradley-Terry models. *Journal of Computational and
#'   Graphical Statistics*, 21(1), 174-196.
#'
#'   Hunter, D. R. (2004). MM algorithms for generalized Bradley-Terry
#'   models. *Annals of Statistics*, 32(1), 384-406.
#'
#'   Gormley, I. C. and Murphy, T. B. (2008). A mixture of experts model
#'   for rank data with applications in election studies. *Annals of
#'   Applied Statistics*, 2(4), 1452-1477.
#'
#'   Holmes, C. C. and Held, L. (2006). Bayesian auxiliary variable models
#'   for binary and multinomial regression. *Bayesian Analysis*, 1(1),
#'   145-168.
#'
#'   Tierney, L. (1994). Markov chains for exploring posterior distributions.
#'   *Annals of Statistics*, 22(4), 1701-1762.
#'
#'   Neal, R. M. (2003). Slice sampling. *Annals of Statistics*, 31(3),
#'   705-767.
#'
#'   Huang, T.-K., Weng, R. C. and Lin, C.-J. (2006). Generalized
#'   Bradley-Terry models and multi-class probability estimates. *Journal
#'   of Machine Learning Research*, 7, 85-115.
#' @seealso [bt_gibbs()] for paired comparisons.
#' @export
#' @examples
#' rankings <- rbind(c("a", "b", "c"), c("a", "c", "b"), c("b", "a", "c"),
#'                   c("c", "b", "a"), c("a", "b", "c"))
#' set.seed(1)
#' fit <- pl_gibbs(rankings, iter = 300, warmup = 100, chains = 2)
#' coef(fit)
#'
#' # Top-2 rankings of four items: the unnamed items rank below
#' top2 <- rbind(c("a", "b"), c("a", "c"), c("d", "a"))
#' fit <- pl_gibbs(top2, sets = "all", items = c("a", "b", "c", "d"),
#'                 iter = 300, warmup = 100, chains = 2)
#'
#' # Each judge ranked only the items they were given
#' given <- list(c("a", "b"), c("c", "a", "d"), c("b", "d"))
#' fit <- pl_gibbs(given, sets = "named", iter = 300, warmup = 100,
#'                 chains = 2)
#'
#' # Each judge's own set, of which they named their favourite only
#' fit <- pl_gibbs(list("a", "c", "b"), sets = given, iter = 300,
#'                 warmup = 100, chains = 2)
#'
#' # A rank table (columns are items), with how many judges gave each row
#' ranks <- data.frame(a = c(1, 2, NA), b = c(2, 1, 1), c = c(3, NA, 2))
#' fit <- pl_gibbs(ranks, input = "ranks", sets = "named",
#'                 weights = c(5, 2, 1), iter = 300, warmup = 100,
#'                 chains = 2)
#' coef(fit)
#'
#' # Known groups of rankers
#' fit <- pl_gibbs(rankings, group = c(1, 1, 1, 2, 2), iter = 300,
#'                 warmup = 100, chains = 2)
#' coef(fit)
#'
#' # Rankings with ties: tied groups, or equal ranks
#' tied <- list(list("a", c("b", "c")), list(c("a", "b"), "c"),
#'              list("c", "a", "b"), list("a", "b", "c"))
#' fit <- pl_gibbs(tied, tie_model = "davidson-luce", iter = 300,
#'                 warmup = 100, chains = 2)
#' coef(fit)
#' # The chance that b and c tie when only they are ranked
#' predict(fit, list(list(c("b", "c"))), sets = "named")
#'
#' # The same groups borrowing strength from each other
#' fit <- pl_gibbs(rankings, group = c(1, 1, 1, 2, 2), pool = TRUE,
#'                 iter = 2500, warmup = 500, chains = 2)
#' attr(coef(fit), "kappa")
#'
#' # A two-cluster mixture of the German goals data
#' fit <- pl_gibbs(german_goals, clusters = 2, iter = 500, warmup = 250,
#'                 chains = 2)
#' coef(fit)
#'
#' # Cluster probabilities that follow a judge's covariate (made up here),
#' # on a sample of the rankings. Without the joint move these chains mix
#' # slowly: a run this short warns that they have not converged, and a real
#' # fit runs thousands of sweeps
#' rows <- sample(nrow(german_goals), 150)
#' judges <- data.frame(region = sample(c("north", "south"), 150, TRUE))
#' fit <- pl_gibbs(german_goals[rows, ], clusters = 2, judge_data = judges,
#'                 cluster_covariates = ~ region, iter = 150, warmup = 50,
#'                 chains = 2)
#' attr(coef(fit), "gamma")
#' predict(fit, type = "cluster",
#'         judge_data = data.frame(region = c("north", "south")))
#'
#' # Strengths over three seasons: each judge ranks a set of three items
#' season <- rep(2021:2023, each = 4)
#' seen <- list(c("a", "b", "c"), c("b", "c", "d"), c("a", "c", "d"),
#'              c("a", "b", "d"))
#' sets <- rep(seen, 3)
#' ranked <- lapply(sets, sample)
#' fit <- pl_gibbs(ranked, sets = "named", time = season, iter = 600,
#'                 warmup = 200, chains = 2)
#' coef(fit)
#' # The chance of a ranking now and two seasons on
#' predict(fit, list(c("a", "b", "c"), c("a", "b", "c")), sets = "named",
#'         time = c(2023, 2025))
#'
#' # Placings of teams: three free-for-alls, teams of one or two players,
#' # each player weighted by its share of the play
#' placings <- list(list(c("Ann", "Bo"), "Cy", c("Di", "Ed")),
#'                  list("Cy", c("Ann", "Di"), "Bo"),
#'                  list(c("Bo", "Ed"), c("Ann", "Cy")))
#' shares <- list(list(c(1, 0.5), 1, c(1, 1)), list(1, c(0.5, 1), 1),
#'                list(c(1, 1), c(1, 0.6)))
#' fit <- pl_gibbs(placings, teams = TRUE, team_weights = shares, iter = 200,
#'                 warmup = 100, chains = 2)
#' coef(fit)
#'
#' # A tied place: two teams level second, under Davidson-Luce ties
#' placings[[4]] <- list("Ed", list(c("Ann", "Bo"), "Cy"))
#' shares[[4]] <- list(1, list(c(1, 1), 1))
#' fit_tied <- pl_gibbs(placings, teams = TRUE, team_weights = shares,
#'                      tie_model = "davidson-luce", iter = 200, warmup = 100,
#'                      chains = 2)
#' coef(fit_tied)
pl_gibbs <- function(rankings, sets = NULL, input = c("orderings", "ranks"),
                     weights = NULL, group = NULL, clusters = 1, iter = 2000,
                     warmup = 1000, chains = 4, shape = 1, rate = 1,
                     items = NULL, alpha = 1, rescale = TRUE,
                     relabel = TRUE, joint = NULL, start = c("mode", "prior"),
                     item_data = NULL, covariates = NULL, beta_prior_sd = 2,
                     thin = NULL, keep = NULL, tie_model = NULL,
                     delta_prior = c(1, 1), pool = FALSE,
                     kappa_prior = c(2, 0.1), judge_data = NULL,
                     cluster_covariates = NULL, gamma_prior_sd = 2,
                     time = NULL, period = NULL, phi_prior = c(1, 1),
                     dynamics = c("walk", "gamma", "lognormal"), sigma_prior = NULL,
                     shares = c("present", "all"), shape_prior = 1, teams = FALSE,
                     team_weights = NULL) {
  call <- sys.call()
  dynamic <- !is.null(time)
  if (dynamic)
    check_pl_dynamic(list(group = group, clusters = clusters, pool = pool,
                          covariates = covariates, item_data = item_data,
                          cluster_covariates = cluster_covariates,
                          judge_data = judge_data, tie_model = tie_model,
                          keep = keep), call)
  else refuse_dynamic_args(list(period = period, sigma_prior = sigma_prior,
                                phi_prior = if (!missing(phi_prior)) phi_prior,
                                dynamics = if (!missing(dynamics)) dynamics),
                           "without `time`", call)
  if (!is.null(tie_model))
    tie_model <- check_choice(tie_model, "davidson-luce", "tie_model", call)
  joint <- check_auto_flag(joint, "joint", call)
  if (missing(start)) start <- "mode"
  if (!(is.character(start) && length(start) == 1L &&
        start %in% c("mode", "prior")))
    abort_arg("start", "be \"mode\" or \"prior\"", describe(start), call)
  settings <- check_run(iter, warmup, chains, shape, rate, call)
  settings$rescale <- check_flag(rescale, "rescale", call)
  settings$shares <- check_choice(shares, c("present", "all"), "shares", call)
  clusters <- check_count(clusters, "clusters", call = call)
  settings$alpha <- check_positive(alpha, "alpha", call)
  relabel <- check_flag(relabel, "relabel", call)
  ties <- !is.null(tie_model)
  experts <- !is.null(cluster_covariates) || !is.null(judge_data)
  if (experts) {
    if (ties)
      abort_arg("cluster_covariates", "be `NULL` with `tie_model = \"davidson-luce\"`",
                call = call, detail = "a mixture allocates each ranking to a cluster given its waiting times, which rankings with Davidson-Luce ties do not have")
    if (!is.null(group))
      abort_arg("cluster_covariates", "be `NULL` when `group` is given", call = call,
                detail = paste("judges' covariates set the weights of the clusters of",
                               "a mixture (`clusters` of 2 or more); known groups have",
                               "no weights"))
    if (clusters < 2L)
      abort_arg("clusters", "be at least 2 with `cluster_covariates`", clusters, call,
                detail = "the covariates set the weights of the clusters of a mixture")
  }
  if (ties) {
    settings$tie_model <- tie_model
    settings$delta_prior <- check_gamma_prior(delta_prior, "delta_prior", call)
    if (clusters > 1L)
      abort_arg("clusters", "be 1 with `tie_model = \"davidson-luce\"`", clusters,
                call, detail = "a mixture allocates each ranking to a cluster given its waiting times, which rankings with Davidson-Luce ties do not have")
  }
  nested <- is.list(group) && length(group) == 2L
  settings <- check_pool(pool, kappa_prior, group, settings, call, nested, covariates)
  settings <- check_shape_prior(shape_prior, !missing(shape_prior), !missing(shape),
                                covariates, settings, call)
  if (!is.null(covariates)) {
    check_covariate_rate(covariates, settings$rate, call)
    if (isTRUE(joint))
      abort_arg("joint", "be `NULL` or `FALSE` with `covariates`", "TRUE", call,
                detail = "the joint move proposes strengths under independent gamma priors, not around the covariates' prediction")
  }
  teams <- check_flag(teams, "teams", call)
  if (!teams && !is.null(team_weights))
    abort_arg("team_weights", "be `NULL` without `teams = TRUE`", call = call,
              detail = "contributions are those of the players of teams")
  if (teams) {
    input <- if (missing(input)) "orderings"
             else check_choice(input, c("orderings", "ranks"), "input", call)
    check_pl_team_args(list(items = items,
                            clusters = if (clusters > 1L) clusters,
                            judge_data = judge_data,
                            cluster_covariates = cluster_covariates, time = time), call)
    if (ties) {
      # Tied places have no augmentation: the moves are the whole sampler.
      if (isFALSE(joint))
        abort_arg("joint", "not be `FALSE` with `tie_model = \"davidson-luce\"` and teams",
                  call = call, detail = "tied places of teams are sampled by the moves alone")
      if (!is.null(sets) || input != "orderings")
        abort_arg(if (!is.null(sets)) "sets" else "input",
                  "be left out with tied places of teams", call = call,
                  detail = "choice sets and rank tables are read for untied placings only")
      return(pl_teams_dl(rankings, team_weights, weights, group, settings, item_data,
                         covariates, beta_prior_sd, keep, thin, call))
    }
    # The moves on the log scale: automatic, or off with `joint = FALSE`.
    if (isFALSE(joint)) settings$hmc <- settings$imh <- FALSE
    return(pl_teams(rankings, team_weights, weights, group, settings, item_data,
                    covariates, beta_prior_sd, keep, thin, call, sets, input))
  }
  input_given <- !missing(input)
  if (!input_given) input <- "orderings"
  if (!(is.character(input) && length(input) == 1L &&
        input %in% c("orderings", "ranks")))
    abort_arg("input", "be \"orderings\" or \"ranks\"", describe(input), call)
  data <- pl_rankings(rankings, input, sets, items, weights, input_given, call,
                      ties = ties, tie_hint = if (dynamic)
                        "Ties are not available with `time`" else tie_model_hint)
  if (dynamic) {
    refuse_walk_phi(dynamics, !missing(phi_prior), call)
    return(pl_dynamic(data, time, period, phi_prior, dynamics, sigma_prior, settings,
                      thin, call, group))
  }
  N <- length(data$length)
  if (experts) {
    info <- expert_model(judge_data, cluster_covariates, gamma_prior_sd, N, call)
    data$judge_X <- info$X
    data$judge_key <- info$key
    info$X <- NULL
    info$key <- NULL
    data$experts <- info
    settings$cluster_covariates <- info$formula
    settings$gamma_prior_sd <- info$sd[1]
  }
  # Without a tie in the data the model is Plackett-Luce's.
  max_tie <- dl_max_tie(data)
  if (max_tie > 1L) data$max_tie <- max_tie
  if (!is.null(group) && clusters > 1L)
    abort_arg("clusters", "be 1 when `group` is given", clusters, call)
  if (!is.null(group)) {
    g <- pl_groups(group, N, call)
    data$group <- g$index
    levels <- g$levels
    if (nested) settings$nested <- g[c("outer", "outer_levels")]
  } else {
    levels <- if (clusters > 1L) as.character(seq_len(clusters)) else NULL
  }
  K <- max(1L, length(levels))
  J <- length(data$items)
  check_shape(settings$shape, J, call)
  cov <- covariate_model(item_data, covariates, beta_prior_sd, data$items, call)
  data$covariates <- cov
  settings$covariates <- cov$formula
  type <- if (clusters > 1L) "mixture" else if (is.null(group)) "single"
          else "grouped"
  components <- data_components(data, levels = levels)
  lambda_names <- if (is.null(levels)) paste0("lambda[", data$items, "]") else
    paste0("lambda[", rep(levels, each = J), ",", rep(data$items, K), "]")
  variables <- lambda_names
  if (type == "mixture") variables <- c(lambda_names, paste0("omega[", levels, "]"))
  if (experts) {
    terms <- colnames(data$judge_X)
    variables <- c(variables, paste0("gamma[", rep(levels, each = length(terms)), ",",
                                     rep(terms, K), "]"))
  }
  if (max_tie > 1L) variables <- c(variables, paste0("delta[", seq_len(max_tie)[-1L], "]"))
  if (!is.null(cov)) variables <- c(variables, paste0("beta[", colnames(cov$X), "]"))
  if (nested) variables <- c(variables, nested_variables(g, data$items))
  else if (settings$pool) variables <- c(variables, "kappa")
  if (!is.null(settings$shape_prior)) variables <- c(variables, "shape")
  kept <- resolve_keep(keep, data$items, lambda_names, call = call)
  settings <- check_thin(thin, settings, length(variables), call)
  # Identical rankings are sampled as one weighted row (R/duplicates.R);
  # the fit keeps the rankings as given, and the map to the merged rows.
  data$merge <- merge_rankings(data)
  rows <- if (is.null(data$merge)) data else data$merge$data
  layout <- pl_layout(rows)
  group_of_row <- if (is.null(rows$group)) rep(1L, length(layout$row))
                  else rows$group[layout$row]
  sampler <- if (type == "mixture") pl_mixture_sampler else pl_grouped_sampler
  chain_data <- list(layout = layout, group = group_of_row, K = K)
  run <- pooled_settings(covariate_settings(at_unit_rate(settings), cov), cov)
  if (max_tie > 1L) {
    sampler <- pl_dl_sampler
    chain_data <- list(K = K, moves = dl_moves_setup(dl_layout(rows, max_tie, K), run))
  }
  if (type == "mixture") {
    # The independence move pays while its dimension is small (as measured
    # in bench/peers.R); the mode is found once, before the chains.
    if (is.null(joint)) joint <- experts || (is.null(cov) && K * J + K - 1L <= 60L)
    if (joint || start == "mode")
      mode <- pl_mixture_em(layout, K, shape, 1, settings$alpha)
    if (start == "mode") chain_data$mode <- mode
    if (joint && !experts)
      chain_data$joint <- pl_mixture_joint_setup(layout, K, shape, 1,
                                                 settings$alpha, mode)
    if (experts) {
      # The sampler's rows, and the distinct judges of all the rankings
      # with their weights, for the clusters' shares.
      first <- !duplicated(data$judge_key)
      chain_data$experts <- list(
        X = rows$judge_X[layout$row, , drop = FALSE], sd = data$experts$sd,
        Xu = data$judge_X[first, , drop = FALSE],
        wu = as.vector(rowsum(data$weights, data$judge_key))[
          data$judge_key[first]])
      if (joint) chain_data$experts$metric <- expert_joint_setup(
        layout, chain_data$experts$X, data$experts$sd, K,
        prior_gamma(shape, 1, K, J), mode)
    }
  }
  present <- if (type == "grouped")
    present_strengths(as.vector(ranked_present(data, K)), K, settings$shares)
  out <- finish_draws(
    run_chains(sampler, chain_data, run),
    variables, present_sets(K, present), settings$rate, kept,
    relabel = if (type == "mixture" && relabel) J, call = call)
  new_fit(out, model = "plackett-luce", type = type, items = data$items,
          levels = levels, names = data$items, settings = settings,
          call = call, n_data = sum(data$weights), data = data,
          components = components, present = present)
}

# The groups of N rankings: list(index, levels), each ranking's group
# number and the groups' names (factor levels in order, unused levels
# dropped; otherwise the sorted values).
pl_groups <- function(group, N, call) {
  nested <- nested_groups(group, N, "ranking", call)
  if (!is.null(nested)) return(nested)
  check_per_entry(group, N, "group", "ranking", call)
  f <- if (is.factor(group)) droplevels(group) else factor(group)
  list(index = as.integer(f), levels = levels(f))
}

# `data`: the layout of the rankings (see R/pl_layout.R), the group of each
# of its rows and the number of groups K. A sweep is the likelihood's step
# then the prior's draw of the strengths (R/priors.R); the state is the
# K x J matrix of strengths.
pl_grouped_sampler <- function(data, settings) {
  K <- data$K
  prior <- strength_prior(settings, K, data$layout$J)
  latent <- pl_grouped_step(data)
  # The prior's own parameters, if it has any, are recorded last.
  extra <- length(prior$variables()) > 0L
  loglik <- if (!is.null(prior$shift)) pl_grouped_loglik(data)
  compiled <- if (is.null(loglik)) pl_compiled_sweeps(data, settings, prior)
  steps <- list(if (is.null(compiled)) augment_step(function(state) latent(state$lambda), prior)
                else compiled_step(compiled))
  if (!is.null(loglik))
    steps <- c(steps, shift_step(prior, function(lambda, state) loglik(lambda)))
  out <- drive(function() list(lambda = prior$init()), steps, function(state) {
    if (extra) c(t(state$lambda), prior$record()) else as.vector(t(state$lambda))
  }, settings$warmup)
  # Runs of sweeps in one call.
  if (!is.null(compiled)) out$block <- compiled
  out
}

# The log-likelihood of K x J strengths with known groups, each group's
# rankings under its own strengths, weighted.
pl_grouped_loglik <- function(data) {
  lay <- data$layout
  # Each part with its own rest bins: a row whose listed set leaves two
  # or more items unchosen sums their strengths.
  parts <- lapply(seq_len(data$K), function(g)
    layout_rows(lay, which(data$group == g), bins = TRUE))
  function(lambda) {
    ll <- 0
    for (g in seq_along(parts)) {
      part <- parts[[g]]
      if (!length(part$row)) next
      lam <- lambda[g, ]
      ll <- ll + sum(part$w * rows_loglik(part, lam, rest_strength(part, lam)))
    }
    ll
  }
}

# The likelihood's half of a sweep with known groups: the waiting times of
# each group's rankings given its strengths, and list(wins, exposure), K x J:
# the choices of each item in each group (fixed counts) and the rate its
# waits add to the strength's conditional. With `mean`, the waits at their
# means: the expected exposures (the likelihood's gradient).
pl_grouped_step <- function(data, mean = FALSE) {
  lay <- data$layout
  K <- data$K
  J <- lay$J
  unit <- all(lay$w == 1)
  parts <- lapply(seq_len(K), function(g)
    layout_rows(lay, which(data$group == g), bins = TRUE))
  chosen <- vapply(parts, function(p) as.numeric(choice_counts(p, p$w)),
                   numeric(J))
  wins <- matrix(t(chosen), K, J)
  function(lambda) {
    expo <- matrix(0, K, J)
    for (g in seq_len(K)) {
      part <- parts[[g]]
      if (!length(part$e)) next
      wait <- pl_waiting(part, set_strengths(part, lambda[g, ]),
                         if (!unit) part$w, mean = mean)
      expo[g, ] <- exposure(part, wait)
    }
    list(wins = wins, exposure = expo)
  }
}

pl_mixture_sampler <- function(data, settings) {
  lay <- data$layout
  K <- data$K
  J <- lay$J
  prior <- strength_prior(settings, K, J)
  experts <- data$experts
  latent <- pl_mixture_step(lay, K, settings$alpha, experts = !is.null(experts))
  extra <- length(prior$variables()) > 0L
  if (!is.null(experts))
    return(pl_expert_sampler(data, settings, experts, prior, latent, extra))
  joint <- if (!is.null(data$joint)) pl_mixture_imh_move(data$joint)
  # With the joint move, which does most of the work at a fraction of the
  # cost, the Gibbs sweep runs every `every` sweeps only.
  every <- if (is.null(joint)) 1L else data$joint$gibbs_every
  compiled <- pl_mixture_compiled_sweeps(data, settings)
  steps <- list(if (is.null(compiled)) augment_step(latent, prior, every)
                else compiled_step(compiled))
  if (!is.null(joint)) steps <- c(steps, function(state, s, warmup) {
    # state$m keeps the move's log coordinates (and log posterior) while
    # no Gibbs sweep changes the state, so that they are not scored again.
    m <- state$m
    if (is.null(m)) m <- list(q = pl_mixture_pack(state$lambda, state$omega))
    m <- joint$step(m)
    if (identical(m, state$m)) return(state)
    new <- pl_mixture_unpack(m$q, K, J)
    list(lambda = floor_positive(new$lambda), omega = new$omega, m = m)
  })
  out <- drive(function() {
    if (!is.null(data$mode))
      return(list(lambda = floor_positive(data$mode$lambda),
                  omega = data$mode$omega))
    list(lambda = prior$init(), omega = rep(1 / K, K))
  }, steps, function(state) c(as.vector(t(state$lambda)), state$omega,
                              if (extra) prior$record()),
  settings$warmup)
  # Runs of Gibbs sweeps in one call.
  if (!is.null(compiled)) out$block <- compiled
  out
}

# A mixture whose weights follow the judges' covariates (R/experts.R): the
# state holds the strengths and the K x P coefficients gamma. A sweep draws
# each row's clusters given both, the strengths given the clusters, then
# gamma given the clusters, and (with `metric`, the joint setting) the
# strengths and gamma together with the clusters summed out. The mixture's
# joint move is not used: it treats the weights as parameters.
pl_expert_sampler <- function(data, settings, experts, prior, latent, extra) {
  K <- data$K
  move <- expert_move(experts$X, data$layout$w, experts$sd, K, experts$Xu,
                      experts$wu)
  P <- ncol(experts$X)
  # The rows' clusters, counted by the augmentation, then the clusters'
  # coefficients given them, after the strengths.
  augment <- augment_step(function(state)
    latent(list(lambda = state$lambda, logp = move$log_probs(state$gamma)))[
      c("wins", "exposure", "counts")], prior)
  coefficients <- function(state, s, warmup) {
    state$gamma <- move$update(state$gamma, state$counts)
    state$counts <- NULL
    state
  }
  # Then the strengths and gamma together, the clusters summed out; the
  # clusters are drawn anew from the result at the next sweep. gamma's
  # common part, which the likelihood does not see, stays as it was.
  # Measured in bench/experts.R on carconf: trajectories of length 3 in the
  # warmup's metric gave more effective draws per second than 8. Two moves
  # a sweep (the warmup's adaptation counts moves): with one, the least ESS
  # of omega and gamma ran from 284 to 1109 over 6 seeds (R-hat up to
  # 1.012), with two from 725 to 1417 (R-hat up to 1.0065), at 1.6 times
  # the cost.
  target <- expert_target(data$layout, experts$X, experts$sd, K, prior)
  moves <- 2L
  hmc <- if (!is.null(experts$metric))
    expert_hmc_move(target, experts$metric, K, data$layout$J, P, moves * settings$warmup,
                    steps = 8L, length = 3, max_steps = 64L)
  # Then each cluster's intercept against the last one's, by slice
  # sampling in the same posterior. The chains stay long where a cluster
  # holds few judges: its coefficients there spread far wider than the
  # metric fitted at warmup says, and the slice's stepping out fits any
  # width. Measured in bench/experts.R on carconf (3 seeds, one move a
  # sweep): the least ESS of omega and gamma 506 to 1109, against 345 to
  # 678 without, at a fifth more time.
  intercepts <- K * data$layout$J + (seq_len(K - 1L) - 1L) * P + 1L
  joint <- function(state, s, warmup) {
    q <- target$pack(state$lambda, state$gamma)
    new <- q
    for (i in seq_len(moves)) new <- hmc$step(new, warmup)
    for (j in intercepts)
      new[j] <- slice_step(new[j], function(x) target$log_post(replace(new, j, x)))
    if (identical(new, q)) return(state)
    u <- target$unpack(new)
    g <- rbind(u$y, 0)
    state$lambda <- floor_positive(u$lambda)
    state$gamma <- g - rep(colMeans(g) - colMeans(state$gamma), each = K)
    state
  }
  drive(function() {
    gamma <- matrix(0, K, P)
    if (!is.null(data$mode)) {
      # From the EM mode's weights, the same for every judge.
      lw <- log(pmax(data$mode$omega, 1e-8))
      gamma[, 1L] <- lw - mean(lw)
      return(list(lambda = floor_positive(data$mode$lambda), gamma = gamma))
    }
    list(lambda = prior$init(), gamma = gamma)
  }, c(list(augment, coefficients), if (!is.null(hmc)) list(joint)),
  function(state) c(as.vector(t(state$lambda)), move$shares(state$gamma),
                    centred_gamma(state$gamma), if (extra) prior$record()),
  settings$warmup)
}

# The likelihood's half of a mixture's Gibbs sweep: each ranking's cluster,
# the weights, and the waiting times given the strengths; returns the new
# weights `omega` and list(wins, exposure), K x J: the choices of each item
# in each cluster's rankings and the rate their waits add. With `experts`,
# each row's log cluster probabilities come in `state$logp` (rows x K) and
# the rows' counts in each cluster go out as `counts` (rows x K), in place
# of the weights.
pl_mixture_step <- function(lay, K, alpha, experts = FALSE) {
  N <- length(lay$row)
  J <- lay$J
  unit <- all(lay$w == 1)
  whole <- list(size = sum(lay$e) + length(lay$rest_item), bins = item_bins(lay))
  function(state) {
    lambda <- state$lambda
    # Drawing each ranking's cluster takes its likelihood under every
    # cluster: rankings x clusters numbers, kept with the rests for the
    # waits.
    rest <- matrix(0, N, K)
    lp <- matrix(0, N, K)
    for (c in seq_len(K)) {
      lam <- lambda[c, ]
      rest[, c] <- rest_strength(lay, lam)
      lp[, c] <- rows_loglik(lay, lam, rest[, c]) +
        if (experts) state$logp[, c] else log(state$omega[c])
    }
    n <- cluster_counts(lp, lay$w, unit)
    if (experts) {
      omega <- NULL
      held <- if (unit) {
        m <- matrix(0, N, K)
        m[cbind(seq_len(N), n)] <- 1
        m
      } else n
    } else {
      size <- if (unit) tabulate(n, K) else colSums(n)
      g <- stats::rgamma(K, alpha + size, 1)
      omega <- g / sum(g)
    }
    expo <- matrix(0, K, J)
    counts <- matrix(0, K, J)
    # The rows of a cluster change every sweep: their exposures are
    # summed through their places in the whole layout.
    for (c in seq_len(K)) {
      rows <- if (unit) which(n == c) else which(n[, c] > 0)
      if (!length(rows)) next
      part <- layout_rows(lay, rows)
      times <- if (unit) rep(1, length(rows)) else n[rows, c]
      sets <- set_strengths(part, lambda[c, ], rest[rows, c])
      wait <- pl_waiting(part, sets, if (!unit) times)
      expo[c, ] <- exposure(part, wait, whole)
      counts[c, ] <- choice_counts(part, times, whole)
    }
    out <- list(omega = omega, wins = counts, exposure = expo)
    if (experts) out$counts <- held
    out
  }
}

# How many of each row's judges belong to each cluster, given the log
# probabilities `lp` (rows x clusters, up to a constant per row): with one
# judge per row, a vector of clusters drawn by inverse CDF; else a rows x
# clusters matrix of Multinomial(w, p) counts, drawn as a chain of binomials.
cluster_counts <- function(lp, w, unit) {
  N <- nrow(lp)
  K <- ncol(lp)
  top <- lp[, 1L]
  for (c in seq_len(K)[-1L]) top <- pmax(top, lp[, c])
  p <- exp(lp - top)
  if (unit) {
    u <- stats::runif(N) * .rowSums(p, N, K)
    label <- rep(1L, N)
    cum <- p[, 1L]
    for (c in seq_len(K)[-1L]) {
      label <- label + (cum < u)
      cum <- cum + p[, c]
    }
    return(label)
  }
  # Tail sums from the last cluster, so that no difference cancels.
  tail <- p
  for (c in (K - 1L):1) tail[, c] <- tail[, c + 1L] + p[, c]
  n <- matrix(0, N, K)
  left <- w
  for (c in seq_len(K - 1L)) {
    prob <- p[, c] / tail[, c]
    prob[!(tail[, c] > 0)] <- 0
    n[, c] <- stats::rbinom(N, left, pmin(prob, 1))
    left <- left - n[, c]
  }
  n[, K] <- left
  n
}
