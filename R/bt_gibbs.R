#' Bradley-Terry models by Gibbs sampling
#'
#' Draws from the posterior of the Bradley-Terry model for paired
#' comparisons, extended to drawn games (ties) and to a home (order)
#' advantage when the data have them. Strengths `lambda` have independent
#' Gamma(`shape`, `rate`) priors. Each sweep draws the latent gamma
#' variables of the data augmentation of Caron and Doucet (2012), then the
#' tie parameter and the home advantage, then every strength, each from its
#' full conditional (Davidson's model of ties is sampled by moves on the
#' log scale instead: see below).
#'
#' @section Models:
#' * **Wins only** (no drawn game, no home side in the data): `i` beats `j`
#'   with probability `lambda_i / (lambda_i + lambda_j)`.
#' * **Ties** (Rao and Kupper, 1967), used when any game is drawn: with
#'   `theta >= 1`,
#'   \deqn{P(i \textrm{ beats } j) = \frac{\lambda_i}{\lambda_i + \theta\lambda_j},
#'   \quad P(\textrm{tie}) = \frac{(\theta^2 - 1)\lambda_i\lambda_j}
#'   {(\lambda_i + \theta\lambda_j)(\theta\lambda_i + \lambda_j)}.}{
#'   P(i beats j) = lambda_i / (lambda_i + theta lambda_j),
#'   P(tie) = (theta^2 - 1) lambda_i lambda_j / ((lambda_i + theta lambda_j) (theta lambda_i + lambda_j)).}
#'   `theta - 1` has a Gamma(`theta_prior[1]`, `theta_prior[2]`) prior
#'   (default Gamma(1, 1): prior mean `theta = 2`, median 1.69); its draws
#'   are the variable `theta`. Larger `theta` means more ties: between equal
#'   players `P(tie) = (theta - 1) / (theta + 1)`.
#' * **Davidson's ties** (Davidson, 1970), with `tie_model = "davidson"`,
#'   used when any game is drawn: with `nu > 0`,
#'   \deqn{P(i \textrm{ beats } j) = \frac{\lambda_i}{\lambda_i + \lambda_j +
#'   \nu\sqrt{\lambda_i\lambda_j}}, \quad P(\textrm{tie}) =
#'   \frac{\nu\sqrt{\lambda_i\lambda_j}}{\lambda_i + \lambda_j +
#'   \nu\sqrt{\lambda_i\lambda_j}}.}{
#'   P(i beats j) = lambda_i / (lambda_i + lambda_j + nu sqrt(lambda_i lambda_j)),
#'   P(tie) = nu sqrt(lambda_i lambda_j) / (lambda_i + lambda_j + nu sqrt(lambda_i lambda_j)).}
#'   `nu` has a Gamma(`nu_prior[1]`, `nu_prior[2]`) prior (default
#'   Gamma(1, 1): prior mean 1); its draws are the variable `nu`, in the
#'   place of `theta`. Between equal players `P(tie) = nu / (2 + nu)`.
#' * **Home advantage**, used when any game has a home side: the side with
#'   the advantage has its strength multiplied by `home > 0` in the formulas
#'   above, so that without ties
#'   `P(i at home beats j) = home lambda_i / (home lambda_i + lambda_j)`.
#'   `home` has a Gamma(`home_prior[1]`, `home_prior[2]`) prior (default
#'   Gamma(2, 2): mean 1, no advantage); its draws are the variable `home`.
#'
#' Ties and home advantage work together. The variables are `lambda[...]`
#' first, then `theta` (or `nu`) and `home` when the model has them.
#'
#' @section Choosing a model of ties:
#' Both models reduce to the Bradley-Terry model when no game is drawn, and
#' without drawn games in the data `tie_model` has no effect: the model has
#' no tie parameter (a tie parameter fitted to data without ties would only
#' be pushed towards no ties by them). They differ in which games end
#' drawn. Under Rao and Kupper a tie is the outcome of a close game: the
#' threshold `theta` widens the comparison, and as the ratio `r` of the two
#' strengths grows the chance of a draw falls as `1 / r`. Under Davidson
#' the chance of a draw is proportional to the geometric mean of the two
#' strengths, and falls as `1 / sqrt(r)`: draws stay likelier between
#' unequal players. Between equals the two give `(theta - 1) / (theta + 1)`
#' and `nu / (2 + nu)`. To choose, fit both and compare their expected predictive
#' accuracy with [loo::loo()] on the fits (see [log_lik()]): the
#' observations are the same records in both.
#'
#' @section Sampler:
#' With `a` and `b` the strengths of the two sides of a game (`a` times
#' `home` for the side at home), the games of each compared pair get the
#' latent variables `z1 ~ Gamma(wins of a + ties, a + theta b)` and
#' `z2 ~ Gamma(wins of b + ties, theta a + b)` (one gamma
#' `z ~ Gamma(games, a + b)` without ties). Given them, every strength,
#' `home`, and `theta - 1` (after expanding `(theta^2 - 1)^T` with a binomial
#' latent count) have gamma full conditionals, so every step is an exact
#' draw. The data are kept as the list of compared pairs with their counts:
#' a sweep costs time and memory in proportion to the number of compared
#' pairs plus the number of strengths, and a data frame or a sparse matrix
#' is never expanded to an `n` x `n` matrix. The gammas of the compared
#' pairs come from R's vectorised [rgamma()], except for small data (up to
#' 200 items) of wins only in which most pairs are compared, where
#' [updateZ_and_rowsums()] draws the same variates about as fast.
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
#' @section Item covariates:
#' With `item_data` and `covariates`, the strengths are modelled by what
#' is known of the items: with `x_i` the row of item `i` in the design
#' matrix of `covariates` ([stats::model.matrix()], with an intercept;
#' factors expand into contrasts),
#' \deqn{\lambda_i \mid \beta \sim \textrm{Gamma}(\textrm{shape},
#' \textrm{shape}\, e^{-x_i'\beta}),}{lambda_i | beta ~ Gamma(shape,
#' shape exp(-x_i'beta)),}
#' independent given `beta`: strengths have mean `exp(x_i'beta)`, and
#' `shape` is how closely they follow it (coefficient of variation
#' `1 / sqrt(shape)`, sd of the log-strengths around `x_i'beta`
#' `sqrt(trigamma(shape))`: the part of the random effect's sd in
#' \pkg{BradleyTerry2}'s `BTm(~ ... + (1|..))`). Unless `shape` is given,
#' it is learnt, under a half-normal prior of scale `shape_prior` on that
#' sd, and its draws are the variable `shape`, recorded after `beta`:
#' a fixed shape sets how far the strengths stray from the covariates'
#' prediction whatever the data say, and with it how uncertain `beta` is
#' (`shape = 1`, an sd of 1.28, makes `beta` several times as uncertain
#' as a log-linear fit where the covariates explain the strengths well).
#' A given `shape` is kept fixed (compare shapes with [loo::loo()], see
#' [log_lik()]). The coefficients have independent
#' Normal(0, `beta_prior_sd`^2) priors, on the covariates' own scale (centre
#' and scale the covariates, for example with [scale()], for the default to
#' be weakly informative), except the intercept, whose prior is
#' Normal(0, 5^2). Their draws are the variables `beta[<term>]`, named by the
#' columns of the design matrix, such as `beta[(Intercept)]` and `beta[SVL]`,
#' recorded last and reported by [summary()][summary.tolvane_fit()] and
#' [coef()][coef.tolvane_fit()] (attribute `"beta"`) as parameters.
#'
#' The strengths are defined up to a common factor only, and the intercept
#' absorbs it: multiplying every strength by `c` and adding `log(c)` to the
#' intercept changes neither the likelihood nor the rest of the prior, so
#' the intercept's posterior is its prior whatever the data, and it only
#' sets the scale of the raw `lambda` draws. The other coefficients are
#' contrasts, comparable to those of a log-linear (log-strength) model: a
#' unit more of a covariate multiplies the expected strength by
#' `exp(beta)`, and the odds of winning against a given opponent by about
#' that much. `rate` has no part in this model and must be left at 1.
#'
#' Each sweep draws the strengths from their gamma conditionals as before,
#' then a learnt `shape` from its conditional given them and `beta` (a
#' closed form, sampled by a slice step on `log(shape)`, Neal 2003), each
#' set's common scale from its conditional, `beta` by an
#' independence Metropolis-Hastings step from a multivariate t at the mode
#' of its conditional (a log-concave, Poisson-like regression on the
#' strengths), the intercept jointly with the strengths' scale, from its
#' prior, and last a random-walk Metropolis move that shifts the other
#' coefficients and the log-strengths together (the strengths' deviations
#' from the covariates' prediction kept), scored by the likelihood, whose
#' step is tuned in warmup, and with `shape` learnt a random-walk move of
#' `log(shape)` that stretches every strength's log-deviation from the
#' prediction with it (the deviations, standardised by the gamma's
#' log-scale mean and sd, kept), scored by the likelihood: all exact. The last move matters where the
#' data say little about each item (on the flat lizards, 91 contests among
#' 75 lizards, it gives 1.7 times the effective draws of `beta`). The
#' Hamiltonian move runs given the current `beta`,
#' which is redrawn after it; the independence move runs only with
#' `imh = TRUE`. Items sharing strengths (`strengths`) cannot
#' have covariates. [predict()][predict.tolvane_fit()] predicts games of
#' items that are not in the data from their covariates.
#'
#' With `group` (see the section Groups of judges) the groups share `beta`,
#' as in [pl_gibbs()]: every group's strength of item `i` follows the prior
#' above, independently of the other groups' given `beta`, so that each
#' group's strengths scatter around the same covariates' prediction. The
#' moves above run as they
#' are, each group's scale drawn apart (the likelihood sees ratios within
#' a group only) and the intercept carrying all of them together.
#' [predict()][predict.tolvane_fit()] then draws a new item's strength in
#' each group apart from its covariates. With `pool = TRUE` as well the
#' covariates explain the parents the groups share instead (see the section
#' Groups that borrow strength).
#'
#' @section Contest variables:
#' With `contest`, a one-sided formula such as `~ rest + prev_wins`, the
#' conditions of each game that differ between its two sides (days of
#' rest, previous wins, a side's form on the surface played) enter each
#' side's strength, as the contest-specific variables of
#' \pkg{BradleyTerry2}: the side of item `i` with values `z` has strength
#' `lambda_i exp(z'contest)` in the formulas of the section Models (home
#' and ties included), so that without ties
#' `P(i beats j) = lambda_i exp(z_i'contest) / (lambda_i exp(z_i'contest) +
#' lambda_j exp(z_j'contest))`.
#' Each variable `v` of the formula is read from two columns of `wins`,
#' `v_winner` and `v_loser`: its value for the side of the row's winner and
#' for that of its loser (for a drawn game, of the players in those two
#' columns). `z` is the row of [stats::model.matrix()] built on both sides
#' at once, so that a factor's levels and contrasts are the same for both;
#' the intercept (which the formula must keep) cancels between the sides
#' and is dropped. The coefficients have independent
#' Normal(0, `contest_prior_sd`^2) priors, on the variables' own scale; their
#' draws are the variables `contest[<column>]`, named by the columns of the
#' design (`contest[rest]`, `contest[surfacegrass]`), recorded after `home`
#' and before `beta`, and reported by [summary()][summary.tolvane_fit()],
#' `print()` and [coef()][coef.tolvane_fit()] (attribute `"contest"`).
#' A unit more of a variable on one side multiplies that side's odds of
#' winning by `exp(contest)`.
#'
#' A condition of the game as a whole (the same for both sides) would
#' cancel from every outcome: a single column `v` for a variable of the
#' formula is refused, as is a variable with one of its two columns
#' missing, or with `NA`; columns `v_winner` and `v_loser` without `v` in
#' `contest` are refused as any column not read. A variable whose two
#' sides are equal in every game is accepted with a warning: its
#' coefficient's draws follow its prior. Games of the same players with
#' other conditions are records of their own (see [log_lik()]).
#' [predict()][predict.tolvane_fit()] reads the same variables from
#' `newdata`, named after its player columns: `v_item1` and `v_item2`
#' (or `v_winner` and `v_loser`), and refuses a `newdata` without them, or
#' with a level of a factor that no side of the data has.
#'
#' Each sweep draws the coefficients twice, both exactly: given the
#' augmentation's latent gammas (after `theta` and `home`), where each
#' side adds `wins z'contest - A exp(z'contest)` to their log-concave
#' conditional (`A` its strength times its latent rate), by an independence
#' Metropolis-Hastings step from a multivariate t at the conditional's
#' mode; then, after the strengths and the Hamiltonian move, given the
#' strengths with the latent variables integrated out, by a slice step on
#' each coefficient (Neal, 2003), which mixes many times faster. The
#' design's columns are centred over the sides for the sampler, which
#' changes no outcome. The Hamiltonian move runs given the coefficients,
#' the sides' `z'contest` as offsets of their log-strengths, with the
#' augmentation sweep at every sweep; the independence move is not used
#' (`imh` must be `NULL` or `FALSE`). Contest variables work with ties
#' (Rao and Kupper), home advantage, `group` (the coefficients shared by
#' the groups), `strengths`, `pool` and item `covariates`. They are not
#' available with Davidson's ties (`tie_model = "davidson"` with drawn
#' games), which have no augmentation for the coefficients to be drawn
#' from, nor with a `time` column, whose moves of strengths over periods
#' score the games without them.
#'
#' @section Groups of judges:
#' With `group` (one value per row of a data frame `wins`: the group of
#' the judges, or of whatever else splits the games), every group has its
#' own strength of every item, `lambda[<group>,<item>]`, as in
#' [pl_gibbs()] with `group`: the games of a group are the Bradley-Terry
#' model of its strengths, each set with the prior above. `theta` (or
#' `nu`) and `home` are shared by the groups: the chance of a draw between
#' equals and the advantage of the home side are taken to be the same for
#' all. Groups are named by their values (factor levels in order, unused
#' levels dropped). [coef()][coef.tolvane_fit()], [summary()][summary.tolvane_fit()],
#' [plot()][plot.tolvane_fit()] and [ranks()] report each group's
#' normalised strengths `pi[<group>,<item>]`; [log_lik()] gives each
#' record under its group's strengths; [predict()][predict.tolvane_fit()]
#' predicts a game in a group given by its `group` argument or a `group`
#' column of `newdata`, or in every group. The data frame itself never
#' holds the groups: a column `group` is refused as any other column not
#' read, so that the groups are always given by the one argument. Groups
#' cannot be combined with `strengths`; with `covariates` they share `beta`
#' (see the section on item covariates).
#'
#' @section Groups that borrow strength:
#' With `group` and `pool = TRUE` (here and in [pl_gibbs()]) the groups'
#' strengths of an item share a parent instead of independent priors:
#' \deqn{\lambda_{gi} \mid \kappa, \nu_i \sim \textrm{Gamma}(\kappa,
#' \kappa\nu_i), \quad \nu_i \sim \textrm{Gamma}(\textrm{shape}, 1),}{
#' lambda[g, i] | kappa, nu_i ~ Gamma(kappa, kappa nu_i), nu_i ~ Gamma(shape, 1),}
#' so that every group's strength of item `i` has mean `1 / nu_i` and
#' coefficient of variation `1 / sqrt(kappa)` around it. `kappa` measures
#' how alike the groups are: with `kappa` large every group has the
#' same strengths, and their ratios have the prior of a single set of
#' Gamma(`shape`) strengths (ratios of `1 / nu_i`); with `kappa` small each
#' group's strengths spread freely around the parent, nearly independent of
#' the other groups'. A group with few games lands near the others as far
#' as `kappa` says they agree. `kappa` has a Gamma(`kappa_prior[1]`,
#' `kappa_prior[2]`) prior (default Gamma(2, 0.1): mean 20, 90% between 3.6
#' and 47) and its draws are the variable `kappa`. Unless `shape` is
#' given, the parents' shape is learnt too, under a half-normal prior of
#' scale `shape_prior` on `sqrt(trigamma(shape))` (the sd of the parents'
#' log-strengths across items), its draws the variable `shape`, recorded
#' after `kappa`; a given `shape` is kept fixed. The
#' parents `nu_i` are not recorded (they carry the common scale, which the
#' likelihood does not see). `rate` only sets the units of the draws of
#' `lambda`, as without pooling.
#'
#' Given `kappa` and the parents every strength's conditional stays gamma,
#' so the augmentation sweep is unchanged. Each sweep then draws `kappa`
#' from its conditional given the strengths with the parents summed out
#' (a closed form, sampled by a slice step on `log(kappa)`, Neal 2003), a
#' learnt `shape` from its conditional given them and `kappa` (the parents
#' summed out again, a slice step on `log(shape)`), the
#' parents from their gamma conditionals, and, with `rescale = TRUE`, each
#' group's scale from its gamma conditional given the parents and the
#' common scale of all strengths and parents together: all exact. The
#' Hamiltonian move runs given `kappa` and the parents; the independence
#' move runs only with `imh = TRUE`. With Davidson's ties (sampled by moves
#' alone) the same moves of `kappa`, the parents and the scales follow the
#' Hamiltonian move.
#'
#' With `covariates` as well (see the section Item covariates), the
#' parents carry them:
#' \deqn{\nu_i \mid \beta \sim \textrm{Gamma}(\textrm{shape},
#' \textrm{shape}\, e^{x_i'\beta}),}{nu_i | beta ~ Gamma(shape,
#' shape exp(x_i'beta)),}
#' so that `nu_i` has mean `exp(-x_i'beta)` and the parent strength
#' `1 / nu_i`, around which the groups' strengths of item `i` scatter, has
#' log-mean `x_i'beta + log(shape) - digamma(shape)` (linear in the
#' covariates, the constant absorbed by the intercept) and log-sd
#' `sqrt(trigamma(shape))`: the covariates explain each item's common
#' level, `kappa` how far the groups stray from it. `beta` has the priors
#' of the section Item covariates and its draws are recorded before
#' `kappa` and `shape`; `shape`, `kappa_prior` and `shape_prior` are as
#' above, and `rate` must be 1. Each sweep draws `kappa` and a learnt
#' `shape` with the parents summed out, the parents, each group's scale,
#' `beta` given the parents (the independence step of the section Item
#' covariates, on the parents), the intercept jointly with the scale of
#' every strength and parent from its prior, and last the random-walk move
#' of the other coefficients with the log-parents and log-strengths
#' (each strength's ratio to its parent kept), scored by the likelihood:
#' all exact. [predict()][predict.tolvane_fit()] draws a new item's parent
#' from its covariates under each draw of `beta` and `shape`, then its
#' strength in each group given the parent and `kappa`.
#'
#' @section Judges nested in groups:
#' A judge's several answers are linked by the judge's strengths, and the
#' judges of a region (a country, a panel) by the region's. With `group`
#' given two columns, the outer group first, such as
#' `group = data.frame(region, judge)` (a data frame or a list of two
#' vectors, one entry per row of `wins` or, in [pl_gibbs()], per ranking),
#' and `pool = TRUE`, every judge `j` of outer group `c` has strengths
#' \deqn{\lambda_{ji} \mid \kappa_1, \nu \sim \textrm{Gamma}(\kappa_1,
#' \kappa_1\nu_{ci}), \quad \nu_{ci} \mid \kappa_2, \mu \sim
#' \textrm{Gamma}(\kappa_2, \kappa_2\mu_i), \quad \mu_i \sim
#' \textrm{Gamma}(\textrm{shape}, 1):}{lambda[j, i] | kappa1, nu ~
#' Gamma(kappa1, kappa1 nu[c, i]), nu[c, i] | kappa2, mu ~ Gamma(kappa2,
#' kappa2 mu_i), mu_i ~ Gamma(shape, 1):}
#' `kappa1` says how alike the judges of a group are, `kappa2` how alike
#' the groups. Each judge must be in one outer group: a judge met in two
#' is refused (either the same judge in both, crossed rather than nested,
#' or ids numbered within each group, to be told apart as with
#' `paste(region, judge)`), as are outer and inner groups of the same
#' name. The judges are the fit's groups, with strengths
#' `lambda[<judge>,<item>]` and all that the section Groups of judges
#' says of groups; the outer groups' parent strengths `1 / nu[c, i]`, as
#' shares within each outer group, are the variables
#' `parent[<outer>,<item>]` (their scale is the prior's alone), then come
#' `kappa1`, `kappa2` and a learnt `shape` (as in the section Groups that
#' borrow strength). `kappa_prior` is one gamma prior for both, or a list
#' of two, `kappa1`'s first. [predict()][predict.tolvane_fit()] takes an
#' outer group's name in `group` for a new judge of it, whose strengths
#' are drawn given the group's parents and `kappa1` under each draw; items
#' outside the fit are not predicted. Item `covariates` and Davidson's
#' ties are not available with two levels.
#'
#' Given `kappa1` and the parents the strengths' conditionals stay gamma,
#' and each sweep draws, after the strengths, `kappa1` with the parents
#' `nu` summed out (a slice step on `log(kappa1)`), `nu` from its gamma
#' conditional, `kappa2` and a learnt `shape` with `mu` summed out, `mu`
#' from its gamma conditional, and with `rescale = TRUE` each judge's
#' scale, each outer group's scale (its parents with its judges'
#' strengths) and the common scale, each from its gamma conditional: all
#' exact.
#' @section Strengths that change over time:
#' With a `time` column in a data frame `wins`, each item has one strength
#' per period, from the period of its first game to that of its last
#' (periods in between without its games included; an item without a game
#' of positive count has none, and is not an item of the fit): variables
#' `lambda[<item>,<period>]`, each period named by its time, as in
#' `lambda[Arsenal,2009]`. Periods are the distinct times or, with
#' `period`, bins of them. Without `period`, consecutive periods are one
#' step apart whatever the gap between their times; with `period` they
#' lie on a regular grid, bins without games are left out, and a gap of
#' `k` bins counts as `k` steps.
#'
#' With `group` as well (men's and women's tours, say), items compare
#' within their group only, and each group-item pair has its own
#' strengths from its first game in the group to its last, chained as
#' below, `phi` (the walk's `sigma`) shared by all chains: variables
#' `lambda[<group>,<item>,<period>]`, an item of two groups having two
#' chains that the model does not link. Shares, ranks and plots are then
#' within each group and period (a group without games in a period that
#' its items' chains span has shares there from the chains alone);
#' `coef()` gives a groups x items x periods array, or with
#' `coef(fit, group = )` one group's items x periods matrix;
#' [predict()][predict.tolvane_fit()] takes the groups as in the static
#' model, an item without games in the group it is asked of getting the
#' chain's prior there. `pool = TRUE` is not available over time.
#'
#' Three chains link an item's periods, chosen by `dynamics`: by default
#' a random walk on the log-strengths (`"walk"`, below), or one of two
#' stationary chains, the gamma autoregression (`"gamma"`, formerly the
#' default) and a log-normal one (`"lognormal"`).
#' With `dynamics = "gamma"` each item's strengths follow the gamma
#' autoregression of Pitt and Walker (2005), stationary with the static
#' model's Gamma(`shape`, `rate`) prior as marginal: with a latent count `c`,
#' `c | lambda[t] ~ Poisson(rate phi lambda[t])` and
#' `lambda[t+1] | c ~ Gamma(shape + c, rate (1 + phi))`, so that
#' consecutive strengths have correlation `phi / (1 + phi)` (`rho^k` over
#' `k` steps, `rho` that of one step). The persistence `phi` (unitless; one
#' for all items) is learnt, with a Beta(`phi_prior[1]`, `phi_prior[2]`)
#' prior on `phi / (1 + phi)`; its draws are the variable `phi`, recorded
#' last. Ties (both tie models) and home advantage work as in the static
#' model, their parameters shared by all periods. Davidson's ties have no
#' augmentation: each sweep then moves the strengths by the Hamiltonian
#' move against the games below (with the rescaling, `phi` and count
#' steps), and `nu` and `home` by slice steps on their logs given the
#' strengths.
#' On the log scale a step of the chain has variance about
#' `2 / (rate phi lambda[t])`: weak items move more from period to period
#' than strong ones, and each is drawn towards the prior mean as it is
#' forecast ahead. Where strengths change about as much at every level (a
#' log-normal random walk), `dynamics = "lognormal"` chains the
#' log-strengths instead: a Gaussian autoregression, stationary with the
#' log-moments of the static prior (mean `digamma(shape) - log(rate)`,
#' variance `trigamma(shape)`: a log-normal marginal, not the gamma one),
#' correlation `phi / (1 + phi)` a step as above, so that every step has
#' the same variance `trigamma(shape) (1 - rho^2)` whatever the strength.
#' On simulated leagues whose log-strengths walk it forecasts held-out
#' games better than the gamma chain; on real leagues the two are within
#' noise of each other. With `sigma_prior` its stationary sd `sigma` (the
#' spread of the log-strengths within a period) is learnt instead of set
#' by `shape`, under a half-normal prior of scale `sigma_prior`, and
#' recorded after `phi`, so that the spread of strengths within a period
#' is the data's rather than the prior's.
#'
#' Both chains are stationary: they hold the spread of strengths in every
#' period to their marginal and pull each forecast back towards it.
#' `dynamics = "walk"`, the default, drops that: each item's log-strength
#' starts from the static prior (its first strength Gamma(`shape`,
#' `rate`)) and then walks, `log(lambda[t+1]) = log(lambda[t]) + N(0, k
#' sigma^2)` over a gap of `k` steps, without drift and without `phi`. The
#' step sd `sigma` (a period) is always learnt, under a half-normal prior
#' of scale `sigma_prior` (0.1 when not given: a median of 0.07, steps of
#' up to about 0.2 a period plausible, larger ones only where the games show
#' them), and recorded last; a forecast `k` periods ahead spreads by
#' `k sigma^2` on the log scale, and the order of strengths it forecasts
#' does not fade to the prior's. Its moves are the log-normal chain's
#' (`sigma` by slice sampling given the log-strengths, then given each
#' step's standard normal innovation with the starts fixed); as for the
#' other chains, the common level of a period is pinned by the prior alone
#' (the likelihood sees ratios within a period), and the shares `pi` do not
#' depend on it.
#'
#' Which chain: the walk (the default) unless there is a reason for
#' another. It suits strengths that drift and need not return (teams over
#' seasons, players over a career), and with its default prior it stays
#' close to one strength per item where they barely move. A stationary
#' chain suits strengths that wander about a stable spread, where long
#' forecasts should return to it; the gamma chain where weak items should
#' move more than strong ones. On `bench/dynamic_forecast.R`'s held-out
#' periods (log loss per game, lower is better, minus that of one strength
#' per item over all periods; paired standard errors; three draws of each
#' simulated league), the default walk gained 0.017 to 0.027 (SE 0.004 to
#' 0.006) on leagues whose log-strengths walk, 0.031 to 0.061 (SE 0.005 to
#' 0.006) on one of jumps and steady rises, and 0.013 to 0.024 (SE 0.009
#' to 0.012) on a thin league of 10 games a team a season; on Premier
#' League seasons and on NCAA ice hockey by month, where strengths barely
#' move, it was within 0.001 of the static fit (SE 0.006 and 0.001). The
#' gamma chain gained less than the walk on all simulated draws but one,
#' and was 0.006 to 0.008 worse than the static fit on the two real
#' leagues (SE 0.008 to 0.009). With a prior of scale 0.2 to 0.5 for its
#' step the walk forecast the moving leagues within 0.003 of the default,
#' and the ice hockey 0.001 to 0.004 worse than the static fit (0.5 to
#' 2.2 SE); 0.05 held `sigma` too low where strengths move. `loo()` compares chains on a fit's own
#' data.
#'
#' Each sweep draws the likelihood's latent variables, then every strength
#' from its gamma conditional given the counts (with the log-normal chain,
#' which has no counts, each item's trajectory by an independence
#' Metropolis-Hastings step from a Gaussian fitted at the mode of its
#' conditional given the latent variables), then, with the latent
#' variables and the counts integrated out, all log-strengths at once by a
#' Hamiltonian Monte Carlo move against the games' own likelihood times the
#' chain's density (given the latent variables, the trajectories would be
#' all but pinned; this move is what makes them mix), with a metric that is
#' tridiagonal along each item's trajectory (the chain's curvature plus
#' the games' information), adapted in warmup with the step size and then
#' fixed, each period's common scale
#' and the common scale of all strengths by slice sampling (the likelihood
#' sees ratios within a period only), `phi` by slice sampling on
#' `log(phi)`, and last the counts from their exact (Bessel) law given
#' their two strengths (gamma chain); the log-normal chain moves `phi` once
#' more given each step's standard normal innovation, every trajectory
#' with it, scored by the games (which nearly doubles the effective draws of
#' `phi` at high persistence), and a learnt `sigma` likewise, by slice
#' sampling given the log-strengths and then given the innovations. Every
#' step is exact. A sweep costs time in
#' proportion to the games plus the item-periods, never items times
#' periods.
#'
#' [summary()][summary.tolvane_fit()] reports `pi[<item>,<period>]`,
#' each strength's share among the strengths of its period; `print()` the
#' parameters, the last period's shares and the games per item and period;
#' `coef()` gives
#' them as an items x periods matrix (`NA` where an item is not active),
#' or the periods of `coef(fit, time = ...)`. [plot()][plot.tolvane_fit()]
#' draws the shares' trajectories (or centred log-strengths) with bands,
#' for chosen items or the strongest; [ranks()] ranks the items of each
#' period, or of the periods of `ranks(fit, time = ...)`, within it;
#' [log_lik()] gives each record (a pair's games in a period, with the
#' same side at home) under the strengths of its period, for
#' [loo::loo()]; [predict()][predict.tolvane_fit()] gives outcome
#' probabilities at the times of a `time` column of `newdata`: in a
#' period of the fit from the strengths of that period, after an item's
#' last period by running its chain forward from each draw (exact draws
#' `k` steps ahead, `k` counted on the grid of `period`, or without it one
#' step per distinct new time after the last), and before its first period
#' by running it backward, which is as exact: the chain is reversible, its
#' consecutive strengths exchangeable. The Hamiltonian and independence
#' moves, `strengths`, `covariates` and `keep` are not
#' available with `time`.
#'
#' @section Team games:
#' When `winner` and `loser` of a data frame `wins` are list columns, each
#' entry a vector of players (a lineup), every side of a game is a team
#' and the items of the fit are its players (Huang, Weng and Lin, 2006):
#' a side's strength is the sum of its players' strengths, each weighted
#' by its known contribution to that game (the share of minutes it
#' played, say),
#' \deqn{s = \sum_k w_k \lambda_k,}{s = sum_k w_k lambda_k,}
#' and the side of strength `s` beats that of strength `t` with
#' probability `s / (s + t)` (the formulas of the section Models with the
#' sides' strengths in place of the items', Rao and Kupper's ties and the
#' home factor, which multiplies the home side's sum, included). The
#' contributions come in list columns `winner_weight` and `loser_weight`,
#' one positive number per player in the order of its side, given together
#' (without them every player counts 1). An atomic `winner` or `loser`
#' column is read as one player a side, so that games of a team against a
#' single player mix with the others; `home` names any player of the side
#' with the advantage. A player on both sides of a game, a player named
#' twice on one side, an empty side, and contributions that do not match
#' their side's players are refused. With one player a side and no
#' contributions other than 1 and `hmc = FALSE`, `imh = FALSE`, the fit is
#' that of the same games in atomic columns with those, draw for draw.
#'
#' The augmentation runs on the sides' summed strengths as it does on the
#' items' (Caron and Doucet, 2012): each sweep draws the latent gammas,
#' `theta` and `home` given them, then allocates each side's wins (and
#' drawn games) to its players, player `k` with probability
#' `w_k lambda_k / s` (a multinomial latent count), which leaves every
#' player's conditional gamma: its shape adds the wins allocated to it, its
#' rate `w_k` times its sides' latent rates. Every step is an exact draw,
#' but a player's strength is told apart from its team-mates' only through
#' the lineups, and these draws are strongly correlated. The moves on the
#' log scale (section Moves on the log scale) therefore run on the
#' players' log-strengths, the likelihood that of the sides' weighted sums:
#' by default the Hamiltonian move, at every size up to 5000 players (with
#' groups, players times groups), and the augmentation every 10th sweep;
#' the independence move only with `imh = TRUE` (its proposal, centred at
#' the mode, fits these skewed posteriors poorly); `hmc = FALSE` and
#' `imh = FALSE` give the augmentation alone. Groups, `pool = TRUE`, item `covariates` and `keep` work as
#' for items, the players being the items.
#'
#' With `tie_model = "davidson"` and drawn games, Davidson's model scores
#' the sides' summed strengths (a draw has probability proportional to
#' `nu sqrt(s t)`). It has no augmentation, for lineups as for items: the
#' moves on the log scale are the whole sampler, on the players'
#' log-strengths through each side's `log(sum_k w_k lambda_k)` (chosen as
#' for items, see the section Moves on the log scale; `hmc` and `imh` may
#' be given, not both `FALSE`). Home advantage, groups, `pool = TRUE` and
#' `covariates` combine with them as for items; with one player a side it
#' is the fit of the same games in atomic columns, draw for draw.
#'
#' With a `time` column each player has a strength per period, chained as
#' items' are (see the section Strengths that change over time: `period`,
#' `dynamics`, `phi_prior` and `sigma_prior` as there), and a side's
#' strength in a game is its players' weighted sum in the game's period.
#' Each sweep allocates the lineups' wins as above (Davidson's ties: slice
#' steps of `nu` and `home` instead), and the chain's moves score the games
#' of the lineups themselves. Groups work as there (each group's player a
#' chain of its own); `pool`, `covariates` and `keep` are refused as they
#' are for items over time. With one player a side the fit is that of the
#' same games in atomic columns, draw for draw, but for the log-normal
#' chain, whose joint move of `phi` with the trajectories runs for players
#' alone. [predict()][predict.tolvane_fit()]
#' then takes a `time` column too (the players' strengths at that time,
#' forecast past the last period), and [plot()][plot.tolvane_fit()] draws
#' each player's path. [predict()][predict.tolvane_fit()]
#' takes lineups in list columns `item1` and `item2` (and contributions in
#' `item1_weight` and `item2_weight`), any lineup against any other,
#' players never seen together or never seen at all included (the latter
#' from the prior, as new items); [log_lik()] gives each record: the games
#' between the same two lineups (players and contributions) with the same
#' side at home. Not available with team games: `contest` variables,
#' `strengths` and a `ties` matrix.
#'
#' @section Moves on the log scale:
#' Two Metropolis moves on the log-strengths (with `log(home)` and
#' `log(theta - 1)`) make each draw worth more; both are exact and use the
#' posterior mode and its Hessian, found once before the chains. Where one
#' of them runs, it runs every sweep and the augmentation sweep above only
#' every 10th (with `hmc`) or 50th sweep, as a safeguard for the tails:
#' * `hmc`: Hamiltonian Monte Carlo, the diagonal of the Hessian at the
#'   mode as metric, step size tuned in warmup, then as many leapfrog
#'   steps as make a trajectory of length 2.5 in the standardised
#'   coordinates, 3.5 with fewer than 8 games per strength, where the prior
#'   leads and the posterior is skewed (Duane et al., 1987; Neal, 2011;
#'   Hoffman and Gelman, 2014). Where the data lead, each trajectory draws
#'   its number of steps uniformly within half that number of it, so that
#'   draws do not keep swinging to the far side of the mean, which leaves
#'   the tails mixing slowly; where the prior leads the number is fixed.
#' * `imh`: independence Metropolis-Hastings with a multivariate t proposal
#'   centred at the mode and scaled by the inverse Hessian, made a
#'   multiple-try move with four proposals per step, drawn and scored in
#'   blocks (Tierney, 1994; Liu, Liang and Wong, 2000).
#'
#' Davidson's model of ties has no known gamma augmentation: with drawn
#' games its sampler is made of these moves alone (at least one of them
#' on, `log(nu)` in the place of `log(theta - 1)`), each sweep ending with
#' the rescaling move on the log scale when `rescale = TRUE`. With
#' `covariates` or `pool = TRUE` the Hamiltonian move runs at every size,
#' then the prior's own parameters (`beta`, `kappa`) are drawn given the
#' strengths as in the augmentation sweep. Its
#' Hamiltonian trajectories are shorter, of length 2 (2.5 with fewer than 8
#' games per strength): without the augmentation sweeps longer ones leave
#' the tails mixing slowly. A sweep costs time in proportion to the number
#' of compared pairs plus the number of strengths, times the number of
#' leapfrog steps.
#'
#' @param wins The games, in one of three forms:
#'   * a square numeric (or logical) matrix, `wins[i, j]` being the number
#'     of times item `i` beat item `j` (whole numbers from 0 to 2^53, above
#'     which whole numbers cannot be told apart; no `NA`; the diagonal is
#'     ignored). Row or column names name the items; when both are given
#'     they must be the same distinct, non-empty names, in any order: the
#'     columns are read by name;
#'   * a square sparse matrix of the same meaning from the \pkg{Matrix}
#'     package (for example a `dgCMatrix`), never made dense;
#'   * a data frame (a tibble too) with columns `winner` and `loser`, an
#'     optional `count` column of whole numbers from 0 to 2^53 (each row
#'     counts once without it), an optional logical `tie` column (`TRUE`
#'     for a drawn game, whose `winner` and `loser` are just its two
#'     players) and an optional `home` column naming, in each row, the
#'     player who had the home (or order) advantage: the `winner` or the
#'     `loser`, or `NA` (or `""`, an empty cell of a file) for neutral
#'     ground. `winner` and `loser` hold item names (character or factor)
#'     or whole-number ids, no `NA` and no `""` (an empty name is taken for
#'     a missing player), different in every row. When both are factors
#'     their levels are the items, in that order, so that an unused level
#'     is an item without games, whose strength follows its prior (use
#'     [droplevels()] to leave it out); otherwise the items are the names
#'     met, sorted. An optional `time` column (numbers, `Date`, `POSIXct`
#'     or an ordered factor, no `NA`) makes the strengths change over time
#'     (see the section on that). With `contest`, the columns of its
#'     variables, `<variable>_winner` and `<variable>_loser`, are read too
#'     (see the section Contest variables). `winner` and `loser` may be list
#'     columns of lineups, with `winner_weight` and `loser_weight` (see the
#'     section Team games). Only these columns are read, and a
#'     data frame with
#'     any other column is refused rather than read without it: select the
#'     columns to use, as in `wins[c("winner", "loser", "count")]`.
#'
#'   Home advantage is given through the data frame form only.
#' @param ties `NULL` or, with a matrix `wins`, a symmetric matrix (base or
#'   \pkg{Matrix}, dense or sparse) of the same size and item names (read
#'   by name when named, in any order; by position otherwise):
#'   `ties[i, j]` is the number of drawn games between `i` and `j`
#'   (whole numbers from 0 to 2^53; the diagonal is ignored). With a data
#'   frame `wins`, use its `tie` column instead.
#' @param iter Positive whole number: sweeps per chain after warmup. Each
#'   chain keeps `iter %/% thin` draws (all `iter` with `thin = 1`).
#' @param warmup Non-negative whole number: sweeps discarded at the start of
#'   each chain.
#' @param chains Positive whole number: number of independent chains, run
#'   through [future.apply::future_lapply()] under the current
#'   [future::plan()].
#' @param shape Positive number, at least 0.01 and at least 0.1 divided by
#'   the number of strengths (per group or cluster): shape of the gamma prior
#'   on each strength (with `pool = TRUE`, of the parents' gamma prior).
#'   Smaller shapes put so much prior mass near 0 that the draws underflow
#'   double precision, and are refused. With `covariates` or `pool = TRUE`,
#'   leaving `shape` out learns it (see `shape_prior`; the chains start at
#'   1), and giving it, even as 1, keeps it fixed.
#' @param rate Positive finite number: rate of the gamma prior on each
#'   strength. It sets the scale of the strengths only: the chains run at
#'   rate 1 and the draws of `lambda` are divided by `rate`, so the shares
#'   and every other variable do not depend on it. Must be 1 with
#'   `covariates`, whose intercept sets the strengths' scale.
#' @param strengths `NULL` (each item has its own strength) or a vector with
#'   one entry per item, in the order of the items; items with equal entries
#'   share one strength, named by that entry. Must be `NULL` with `group`,
#'   `covariates` or a `time` column, which give every item a strength of
#'   its own (in each group, from its own covariates, in each period).
#' @param rescale `TRUE` or `FALSE`: end each sweep with the rescaling move.
#'   Not used with a `time` column, whose chain over periods has rescaling
#'   moves of its own.
#' @param theta_prior Two positive numbers: shape and rate of the gamma
#'   prior on `theta - 1`. Used only when some game is drawn.
#' @param home_prior Two positive numbers: shape and rate of the gamma
#'   prior on `home`. Used only when some game has a home side.
#' @param hmc `NULL`, `TRUE` or `FALSE`: add the Hamiltonian move to each
#'   sweep. `NULL` chooses: on for more than 20 and up to 5000 parameters
#'   (beyond 5000 too for Davidson's ties), off otherwise; on at every size
#'   up to 5000 when `imh` is `NULL` and the model is Rao and Kupper's
#'   with one set of strengths, no `covariates`, `pool` or `contest`
#'   (whose sweeps then run in compiled code); with team games on from 1
#'   up to 5000 parameters. Must not be
#'   `TRUE` with a `time` column: the chain over periods has moves of its
#'   own.
#' @param imh `NULL`, `TRUE` or `FALSE`: add the independence move to each
#'   sweep. `NULL` chooses: on for up to 20 parameters where `hmc` is not
#'   on by the rule above, off otherwise (with team games off at every
#'   size), and
#'   off with `covariates` or `pool = TRUE`, whose priors have parameters
#'   of their own: the move's proposals, centred at one mode, then seldom
#'   fit the strengths' conditional as those parameters move (with `TRUE`
#'   each step's proposals are scored under the prior as it is then). Must
#'   not be `TRUE` with a `time` column, whose
#'   chain over periods has moves of its own. With `tie_model = "davidson"`
#'   and drawn games, `hmc` and `imh` cannot both be `FALSE`: without an
#'   augmentation for Davidson's ties, these moves are the whole sampler.
#' @param tie_model `"rao-kupper"` (the default) or `"davidson"`: the model
#'   of drawn games (see the sections Models and Choosing a model of ties).
#'   Used only when some game is drawn.
#' @param nu_prior Two positive finite numbers: shape and rate of the gamma
#'   prior on Davidson's `nu`. Used only with `tie_model = "davidson"` when
#'   some game is drawn.
#' @param item_data `NULL` or a data frame with one row per item, the items
#'   named by its `item` column (character, factor or whole numbers) or,
#'   without one, by its row names: every item of the data needs a row;
#'   further rows describe items not in the data, for
#'   [predict()][predict.tolvane_fit()] (Bradley-Terry). Given only with
#'   `covariates`, and so not with strengths that change over time.
#' @param covariates `NULL` or a one-sided formula over the columns of
#'   `item_data` (not its `item` column, which names the items), such as
#'   `~ SVL + throat`, with an intercept (not removed by `- 1` or `0 +`).
#'   Its columns may be numeric, logical or factors (character columns are
#'   read as factors, levels that no item of the data has are dropped);
#'   the items of the data must have no `NA` in them. It is read on the
#'   rows of the items of the data, as [stats::lm()] reads its formula:
#'   terms that depend on all of them, such as `scale(x)`, `poly(x, 2)`,
#'   `splines::ns(x, 2)` or `I(x - mean(x))`, keep these items' centre,
#'   scale, coefficients or knots for the items that
#'   [predict()][predict.tolvane_fit()] meets, as a column computed
#'   beforehand would. An `offset(z)` term adds `z` to `x_i'beta` with
#'   coefficient 1 (a known part of each item's log prior mean). See the
#'   section on item covariates. Not available with strengths that change over time (a `time` column,
#'   or `time` in [pl_gibbs()]), whose prior is the chain over periods.
#' @param beta_prior_sd Positive finite number: the prior standard
#'   deviation of each coefficient of `covariates` but the intercept, on
#'   the log scale of the strengths. Default 2: a covariate with standard
#'   deviation 1 is given room to multiply strengths by up to about
#'   `exp(4) = 55` per unit, and is shrunk towards no effect beyond.
#' @param group `NULL` or, with a data frame `wins`, a vector (character,
#'   factor or numeric) with one non-missing entry per row: the group of
#'   each row's games (see the section Groups of judges); or, with
#'   `pool = TRUE`, a data frame or list of two such vectors, the outer
#'   group first, each inner group (judge) in one outer group (see the
#'   section Judges nested in groups). With a `time`
#'   column, each group's item has a chain of strengths of its own over
#'   the periods (see the section Strengths that change over time).
#' @param pool `TRUE` or `FALSE`: with `group`, let the groups' strengths of
#'   each item share a parent (see the section Groups that borrow
#'   strength; with `covariates`, the parents follow them). Refused
#'   without `group` (nothing to pool) and with strengths
#'   that change over time, whose prior is the chain over periods (in
#'   [bt_gibbs()] each group's item has a chain of its own, which no prior
#'   links to the other groups').
#' @param kappa_prior Two positive finite numbers: shape and rate of the
#'   gamma prior on `kappa`. Used only with `pool = TRUE`. With a two-level
#'   `group`, the prior of `kappa1` and `kappa2` alike, or a list of two
#'   such pairs, `kappa1`'s first.
#' @param shape_prior Positive finite number: the scale of the half-normal
#'   prior of `sqrt(trigamma(shape))`, the sd of the log-strengths around
#'   the covariates' prediction (with `pool = TRUE`, of the parents'
#'   log-strengths across items, around the covariates' prediction with
#'   `covariates`), when `shape` is learnt: with `covariates`
#'   or `pool = TRUE` and `shape` left out. That sd is restricted to
#'   between 0.001 and 20 (`shape` from about 0.05 to 10^6, and at least
#'   the least `shape` allows). The default 1 gives the sd a prior median
#'   of 0.67 and 95% below 1.96, room for the random-effect sds of most
#'   paired-comparison data, and gives small sds (strengths the covariates
#'   explain) the most weight; `shape = 1` has sd 1.28. Must not be given
#'   without `covariates` or `pool = TRUE`, nor with `shape`, which is then
#'   fixed.
#' @param period `NULL` or, with a `time` column, how times are binned
#'   into periods: a positive number, the width of each bin (in days for
#'   `Date` times), or for `Date` and `POSIXct` times one of `"day"`,
#'   `"week"`, `"month"`, `"quarter"`, `"year"`: bins of the calendar
#'   (weeks from Monday), each `POSIXct` time in the bin of its date in its
#'   own time zone, whatever daylight saving does to the length of a day.
#'   Each bin is named by its start. `NULL` makes each distinct time a
#'   period. Must be `NULL` without a `time` column and with an ordered
#'   factor `time`, whose levels are the periods; a number is refused with
#'   `POSIXct` times (it could be read as seconds or as days), and a unit
#'   of the calendar with numbers.
#' @param phi_prior Two positive finite numbers: the shapes of the Beta prior
#'   of `phi / (1 + phi)`, the correlation of an item's consecutive strengths.
#'   Given only with a `time` column and a stationary chain, named by
#'   `dynamics` (not with the default walk, which has no `phi`), restricted
#'   to `phi` between 1e-6 and 1e6: with few periods the posterior of `phi`
#'   keeps the prior's heavy right tail, and beyond 1e6 (strengths constant
#'   to about three digits) the chain's density runs out of numerical
#'   precision.
#' @param dynamics `"walk"` (the default), `"gamma"` or `"lognormal"`: the
#'   chain of each item's strengths over periods, with a `time` column.
#'   `"walk"` makes the log-strengths a Gaussian random walk from the static
#'   prior, its step sd learnt: for strengths that drift, and forecasts that
#'   keep the order of the last period and grow more uncertain with the
#'   horizon. `"gamma"` keeps the static Gamma(`shape`, `rate`) prior as each
#'   period's marginal (weak items move more than strong ones);
#'   `"lognormal"` makes the log-strengths a Gaussian autoregression with
#'   its log-moments, whose steps are as large at every strength; both are
#'   stationary, for strengths that wander about a stable spread and
#'   forecasts that return to it. Which to pick: see "Strengths that change
#'   over time". Given only with a `time` column.
#' @param sigma_prior `NULL` (the default) or a positive finite number: the
#'   scale of a half-normal prior of a learnt sd `sigma`, restricted to
#'   between 0.001 and 20. With `dynamics = "lognormal"` the chain's
#'   stationary sd of the log-strengths (for example 1, close to the sd
#'   1.28 that `shape = 1` sets; `NULL` sets `sigma` to
#'   `sqrt(trigamma(shape))`); with `dynamics = "walk"` the sd of its step a
#'   period (`NULL`: 0.1). Must be `NULL` without a `time` column and with
#'   `dynamics = "gamma"`, which keeps the Gamma(`shape`, `rate`) prior in
#'   every period.
#' @param shares `"present"` (the default) or `"all"`: with `group` or a
#'   `time` column, the items among which the normalised strengths `pi` of
#'   a group or period are shares. `"present"` takes the items with games
#'   in that group or period: an item absent there (a team relegated for a
#'   season, a player who is in one group's data only) has a strength from
#'   the prior and the chain alone, and its `pi` is `NA`; [ranks()],
#'   [coef()][coef.tolvane_fit()], [plot()][plot.tolvane_fit()] and
#'   [summary()][summary.tolvane_fit()] then leave it out, and its group's
#'   components are those of the items present. `"all"` takes every item
#'   of the group, or every item within its first and last period. The
#'   draws are the same either way.
#' @param thin `NULL` or a positive whole number, at most `iter`: keep the
#'   draw of every `thin`-th sweep after warmup, so that each chain keeps
#'   `iter %/% thin` draws and the run still makes `iter` sweeps (the
#'   convention of \pkg{rstan}). Thinning happens inside the chains, which
#'   never hold more than the kept draws. `NULL` keeps every draw unless the
#'   chains would hold more than 10^8 numbers (variables times `iter` times
#'   `chains`, 800 MB); `thin` is then the smallest whole number that keeps
#'   them within that, and `print()` says so. A run whose kept draws would
#'   not fit in the memory the machine has free (twice their size, on
#'   systems that report it) is refused before it starts.
#' @param keep `NULL` (keep the draws of every variable) or the strengths
#'   whose draws the fit keeps, the model's other parameters (`theta`,
#'   `home`, mixture weights `omega`, prior parameters) being always kept:
#'   a character vector of variable names (`"lambda[<item>]"` or
#'   `"pi[<item>]"`), item names or strength names, an item or strength
#'   name standing for its strength in every group or cluster; or whole
#'   numbers, strengths by position; `character(0)` keeps none. Whatever is
#'   kept, the mean, sd, 5%, 50% and 95% quantiles of the normalised
#'   strengths, R-hat and ESS of every variable are computed from all the
#'   draws and stored: [summary()][summary.tolvane_fit()], `print()`,
#'   [coef()][coef.tolvane_fit()] and [plot()][plot.tolvane_fit()] work for
#'   every item; [posterior::as_draws()] gives the kept draws; [log_lik()],
#'   [ranks()] and [membership()] need every strength and are refused,
#'   and [predict()][predict.tolvane_fit()] works for pairs of kept
#'   strengths only. Meant for fits of very many strengths. Must be `NULL`
#'   with strengths that change over time (a `time` column, or `time` in
#'   [pl_gibbs()]): the summaries of each period need every strength.
#' @param contest `NULL` or, with a data frame `wins`, a one-sided formula
#'   over contest variables, such as `~ rest + prev_wins`, each read from
#'   the two columns `<variable>_winner` and `<variable>_loser` of `wins`
#'   (numeric, logical, character or factor; no `NA`), keeping its
#'   intercept (which cancels and is dropped) and without `offset()` terms.
#'   See the section Contest variables. Not available with Davidson's ties
#'   or a `time` column.
#' @param contest_prior_sd Positive finite number: the prior standard
#'   deviation of each contest coefficient, on the log scale of the sides'
#'   strengths. Default 2, as `beta_prior_sd`. Used only with `contest`.
#' @return An object of class `tolvane_fit`: use [posterior::as_draws()] for
#'   the draws (variables `lambda[<item>]`, or `lambda[<strength>]` when
#'   items share strengths, or `lambda[<group>,<item>]` with groups, then
#'   `theta` (`nu` for Davidson's ties) and `home` when the model has them,
#'   then `contest[<column>]` with contest variables, then `beta[<term>]`
#'   with covariates, then `kappa` with `pool = TRUE`, then `shape` where it
#'   is learnt),
#'   and [summary()][summary.tolvane_fit()],
#'   [print()][print.tolvane_fit()], [plot()][plot.tolvane_fit()] and
#'   [coef()][coef.tolvane_fit()]. Its `summary` holds the summaries of
#'   every variable, computed at sampling from all the kept sweeps (see
#'   `keep`).
#'
#' @section Chains and reproducibility:
#' Chains run through [future.apply::future_lapply()] with
#' `future.seed = TRUE`: set a [future::plan()] to run them in parallel.
#' Under [set.seed()] the draws are the same whatever plan is in force.
#' Every argument and the data are checked before the first random number
#' is drawn, so a call refused with an error leaves `.Random.seed` as it
#' was.
#' @section Progress:
#' A chain expected to run for more than about 5 seconds, judged from its
#' pace over its first sweeps, prints a line with [message()] at each tenth
#' of its sweeps, in interactive sessions and under `Rscript` alike:
#' "Chain 1: 30% (900/3000 sweeps), about 12 s left". Chains in parallel
#' workers print theirs as they go, through \pkg{future}. Shorter runs
#' print nothing. `options(tolvane.progress = FALSE)` silences all progress
#' (the lines and the \pkg{progressr} updates below), and
#' `options(tolvane.progress = TRUE)` prints the lines for every run; the
#' default, `NULL`, prints them for long runs only, and not while
#' \pkg{knitr} knits a document (whose output would keep them).
#' [suppressMessages()] also silences the lines.
#'
#' Progress is signalled through \pkg{progressr} too. When its handlers are
#' set up, by [progressr::handlers(global = TRUE)][progressr::handlers()]
#' or by wrapping the call in [progressr::with_progress()], and
#' \pkg{progressr} is enabled, they show it in place of the lines. Each
#' update names its chain, its sweep and the time that chain has left at
#' its pace so far ("chain 1 of 2: sweep 600 of 3000, about 4 min left"),
#' shown by handlers that print messages, such as
#' `progressr::handlers("cli")`. \pkg{progressr} is enabled by default in
#' interactive sessions only: under `Rscript` set
#' `options(progressr.enable = TRUE)` as well.
#' @references Caron, F. and Doucet, A. (2012). Efficient Bayesian inference
#'   for generalized Bradley-Terry models. *Journal of Computational and
#'   Graphical Statistics*, 21(1), 174-196.
#'
#'   Davidson, R. R. (1970). On extending the Bradley-Terry model to
#'   accommodate ties in paired comparison experiments. *Journal of the
#'   American Statistical Association*, 65(329), 317-328.
#'
#'   Duane, S., Kennedy, A. D., Pendleton, B. J. and Roweth, D. (1987).
#'   Hybrid Monte Carlo. *Physics Letters B*, 195(2), 216-222.
#'
#'   Hoffman, M. D. and Gelman, A. (2014). The No-U-Turn sampler. *Journal
#'   of Machine Learning Research*, 15, 1593-1623.
#'
#'   Huang, T.-K., Weng, R. C. and Lin, C.-J. (2006). Generalized
#'   Bradley-Terry models and multi-class probability estimates. *Journal
#'   of Machine Learning Research*, 7, 85-115.
#'
#'   Neal, R. M. (2003). Slice sampling. *Annals of Statistics*, 31(3),
#'   705-767.
#'
#'   Neal, R. M. (2011). MCMC using Hamiltonian dynamics. In *Handbook of
#'   Markov Chain Monte Carlo*, chapter 5. Chapman & Hall/CRC.
#'
#'   Pitt, M. K. and Walker, S. G. (2005). Constructing stationary time
#'   series models using auxiliary variables with applications. *Journal of
#'   the American Statistical Association*, 100(470), 554-564.
#'
#'   Rao, P. V. and Kupper, L. L. (1967). Ties in paired-comparison
#'   experiments: a generalization of the Bradley-Terry model. *Journal of
#'   the American Statistical Association*, 62(317), 194-204.
#'
#'   Tierney, L. (1994). Markov chains for exploring posterior distributions.
#'   *Annals of Statistics*, 22(4), 1701-1762.
#' @seealso [pl_gibbs()] for rankings.
#' @export
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis, iter = 1000, warmup = 500, chains = 2)
#' fit
#' coef(fit)
#'
#' # The same matches as a data frame of results
#' games <- data.frame(winner = c("A", "A", "B"), loser = c("B", "C", "C"),
#'                     count = c(3, 2, 1))
#' summary(bt_gibbs(games, iter = 1000, warmup = 500, chains = 2))
#'
#' # Drawn games and a home side
#' games <- data.frame(winner = c("A", "B", "A", "C", "B"),
#'                     loser = c("B", "C", "C", "A", "A"),
#'                     tie = c(FALSE, TRUE, FALSE, FALSE, TRUE),
#'                     home = c("A", "B", NA, "C", "A"),
#'                     count = c(5, 2, 3, 4, 2))
#' fit <- bt_gibbs(games, iter = 300, warmup = 100, chains = 2)
#' summary(fit)
#'
#' # Every 4th draw, and the draws of two players only: the summaries of
#' # all five are stored
#' fit <- bt_gibbs(tennis, iter = 2000, warmup = 200, chains = 2, thin = 4,
#'                 keep = c("Graf", "Seles"))
#' fit
#' posterior::variables(fit)
#'
#' # A sparse matrix of wins, with a matrix of drawn games
#' wins <- Matrix::sparseMatrix(i = c(1, 2, 3), j = c(2, 3, 1), x = c(4, 2, 1),
#'                              dims = c(3, 3))
#' ties <- matrix(c(0, 1, 0, 1, 0, 2, 0, 2, 0), 3, 3)
#' summary(bt_gibbs(wins, ties, iter = 300, warmup = 100, chains = 2))
#'
#' # Strengths modelled by a covariate of the items, and a game of an item
#' # that is not in the data, predicted from its covariate
#' players <- data.frame(item = c("A", "B", "C", "D"), age = c(-1, 0, 1, 2))
#' games <- data.frame(winner = c("A", "A", "B", "B", "C"),
#'                     loser = c("B", "C", "C", "A", "A"))
#' fit <- bt_gibbs(games, item_data = players, covariates = ~ age,
#'                 iter = 300, warmup = 100, chains = 2)
#' coef(fit)
#' predict(fit, data.frame(item1 = "D", item2 = "A"))
#'
#' # Strengths that change over seasons: by default the log-strengths walk,
#' # their step a season learnt
#' teams <- c("Ash", "Birch", "Cedar", "Elm")
#' seasons <- do.call(rbind, lapply(2019:2022, function(y) {
#'   pair <- t(replicate(12, sample(teams, 2)))
#'   data.frame(winner = pair[, 1], loser = pair[, 2], time = y)
#' }))
#' fit <- bt_gibbs(seasons, iter = 300, warmup = 150, chains = 2)
#' coef(fit)
#' coef(fit, time = 2022)
#' plot(fit, items = c("Ash", "Elm"))
#' # In the last season, and two seasons on
#' predict(fit, data.frame(item1 = "Ash", item2 = "Elm", time = c(2022, 2024)))
#' # A stationary chain instead, which pulls forecasts back to a stable spread
#' fit_ln <- bt_gibbs(seasons, iter = 200, warmup = 100, chains = 2,
#'                    dynamics = "lognormal")
#' predict(fit_ln, data.frame(item1 = "Ash", item2 = "Elm", time = 2024))
#'
#' # Davidson's ties, and the two models of ties compared by loo, on a
#' # double round robin of 6 teams (a home and an away game for every pair)
#' teams <- c("Ash", "Birch", "Cedar", "Elm", "Oak", "Pine")
#' league <- expand.grid(home = teams, away = teams, stringsAsFactors = FALSE)
#' league <- league[league$home != league$away, ]
#' result <- sample(c("home", "away", "draw"), nrow(league), replace = TRUE,
#'                  prob = c(0.45, 0.3, 0.25))
#' games <- data.frame(winner = ifelse(result == "away", league$away, league$home),
#'                     loser = ifelse(result == "away", league$home, league$away),
#'                     tie = result == "draw", home = league$home)
#' fit_d <- bt_gibbs(games, tie_model = "davidson", iter = 500, warmup = 200,
#'                   chains = 2)
#' summary(fit_d)
#' predict(fit_d, data.frame(item1 = "Ash", item2 = "Elm", home = "Elm"))
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   fit_rk <- bt_gibbs(games, iter = 500, warmup = 200, chains = 2)
#'   loo::loo_compare(list(rao_kupper = loo::loo(fit_rk),
#'                         davidson = loo::loo(fit_d)))
#' }
#'
#' # Contest variables: each side's days of rest, read from two columns
#' games <- data.frame(winner = c("A", "B", "C", "A", "B", "C"),
#'                     loser = c("B", "C", "A", "C", "A", "B"),
#'                     rest_winner = c(3, 2, 4, 1, 3, 2),
#'                     rest_loser = c(1, 2, 1, 2, 0, 3))
#' fit <- bt_gibbs(games, contest = ~ rest, iter = 300, warmup = 100, chains = 2)
#' coef(fit)
#' predict(fit, data.frame(item1 = "A", item2 = "B", rest_item1 = 0, rest_item2 = 3))
#'
#' # Two groups of judges, who borrow strength from each other
#' judges <- data.frame(winner = c("A", "A", "B", "C", "B", "C", "A"),
#'                      loser = c("B", "C", "C", "A", "A", "B", "B"))
#' panel <- c("x", "x", "x", "y", "y", "y", "y")
#' fit_g <- bt_gibbs(judges, group = panel, pool = TRUE, iter = 2500,
#'                   warmup = 500, chains = 2)
#' coef(fit_g)
#' predict(fit_g, data.frame(item1 = "A", item2 = "C", group = "y"))
#'
#' # Judges nested in regions: each judge's strengths around the region's
#' judged <- data.frame(winner = rep(c("A", "B", "A", "C"), 3),
#'                      loser = rep(c("B", "C", "C", "B"), 3),
#'                      region = rep(c("east", "west"), c(8, 4)),
#'                      judge = rep(c("e1", "e2", "w1"), each = 4))
#' fit_n <- bt_gibbs(judged[c("winner", "loser")], group = judged[c("region", "judge")],
#'                   pool = TRUE, iter = 500, warmup = 200, chains = 2)
#' coef(fit_n)
#' # A judge not in the data, from the west
#' predict(fit_n, data.frame(item1 = "A", item2 = "B", group = "west"))
#'
#' # Team games: lineups of players, each weighted by its share of the
#' # minutes; a lineup never seen together predicted against another
#' games <- data.frame(winner = I(list(c("Ann", "Bo"), "Cy", c("Ann", "Cy"),
#'                                     c("Bo", "Di"))),
#'                     loser = I(list(c("Cy", "Di"), c("Ann", "Di"), c("Bo", "Di"),
#'                                    "Ann")),
#'                     winner_weight = I(list(c(1, 0.5), 1, c(0.5, 1), c(1, 1))),
#'                     loser_weight = I(list(c(1, 1), c(1, 1), c(1, 0.5), 1)))
#' fit_t <- bt_gibbs(games, iter = 300, warmup = 100, chains = 2)
#' coef(fit_t)
#' predict(fit_t, data.frame(item1 = I(list(c("Ann", "Di"))), item2 = "Bo"))
#'
#' # The same lineups with a drawn game, under Davidson's ties
#' games_d <- cbind(games, tie = c(FALSE, TRUE, FALSE, FALSE))
#' fit_td <- bt_gibbs(games_d, tie_model = "davidson", iter = 300, warmup = 100,
#'                    chains = 2)
#' coef(fit_td)
#'
#' # Team games over two seasons: each player's strength per season
#' games_s <- rbind(cbind(games, time = 2023), cbind(games[c(2, 1, 4, 3), ], time = 2024))
#' fit_ts <- bt_gibbs(games_s, iter = 300, warmup = 100, chains = 2)
#' predict(fit_ts, data.frame(item1 = I(list(c("Ann", "Bo"))), item2 = "Cy",
#'                            time = 2025))
bt_gibbs <- function(wins, ties = NULL, iter = 2000, warmup = 1000,
                     chains = 4, shape = 1, rate = 1, strengths = NULL,
                     rescale = TRUE, theta_prior = c(1, 1),
                     home_prior = c(2, 2), hmc = NULL, imh = NULL,
                     tie_model = c("rao-kupper", "davidson"),
                     nu_prior = c(1, 1), item_data = NULL, covariates = NULL,
                     beta_prior_sd = 2, thin = NULL, keep = NULL, group = NULL,
                     pool = FALSE, kappa_prior = c(2, 0.1), period = NULL,
                     phi_prior = c(1, 1), dynamics = c("walk", "gamma", "lognormal"),
                     sigma_prior = NULL, shares = c("present", "all"),
                     shape_prior = 1, contest = NULL, contest_prior_sd = 2) {
  call <- sys.call()
  settings <- check_run(iter, warmup, chains, shape, rate, call)
  settings$rescale <- check_flag(rescale, "rescale", call)
  settings$shares <- check_choice(shares, c("present", "all"), "shares", call)
  settings$theta_prior <- check_gamma_prior(theta_prior, "theta_prior", call)
  settings$home_prior <- check_gamma_prior(home_prior, "home_prior", call)
  settings$hmc <- check_auto_flag(hmc, "hmc", call)
  settings$imh <- check_auto_flag(imh, "imh", call)
  settings$tie_model <- check_choice(tie_model, c("rao-kupper", "davidson"),
                                     "tie_model", call)
  settings$nu_prior <- check_gamma_prior(nu_prior, "nu_prior", call)
  groups <- bt_groups(group, wins, call)
  nested <- !is.null(groups$outer)
  settings <- check_pool(pool, kappa_prior, groups, settings, call, nested, covariates)
  if (nested) settings$nested <- groups[c("outer", "outer_levels")]
  settings <- check_shape_prior(shape_prior, !missing(shape_prior), !missing(shape),
                                covariates, settings, call)
  if (!is.null(groups)) {
    if (!is.null(strengths))
      abort_arg("strengths", "be `NULL` with `group`", call = call,
                detail = "each group has its own strength of every item")
  }
  if (!is.null(covariates)) {
    check_covariate_rate(covariates, settings$rate, call)
    if (!is.null(strengths))
      abort_arg("strengths", "be `NULL` with `covariates`", call = call,
                detail = "covariates describe items, not shared strengths")
  }
  if (is_team_games(wins)) {
    check_team_args(wins, ties, strengths, contest, settings, call)
    comparisons <- read_team_games(wins, call, groups)
    if (!is.null(comparisons$time)) {
      refuse_walk_phi(dynamics, !missing(phi_prior), call)
      return(bt_teams_dynamic(comparisons, settings, period, phi_prior, dynamics,
                              sigma_prior, covariates, item_data, keep, thin, call,
                              groups$levels))
    }
    refuse_dynamic_args(list(period = period, sigma_prior = sigma_prior,
                             phi_prior = if (!missing(phi_prior)) phi_prior,
                             dynamics = if (!missing(dynamics)) dynamics),
                        "without a `time` column in `wins`", call)
    cov <- covariate_model(item_data, covariates, beta_prior_sd,
                           comparisons$players, call)
    return(bt_teams_fit(comparisons, settings, cov, keep, thin, groups$levels, call))
  }
  contest_vars <- contest_columns(contest, wins, call)
  if (!is.null(contest)) {
    contest_prior_sd <- check_positive(contest_prior_sd, "contest_prior_sd", call)
    if ("time" %in% names(wins))
      abort_arg("contest", "be `NULL` with a `time` column in `wins`", call = call,
                detail = paste("the moves of strengths that change over time score the",
                               "games without contest variables"))
    if (isTRUE(settings$imh))
      abort_arg("imh", "be `NULL` or `FALSE` with `contest`", "TRUE", call,
                detail = "the contest coefficients change the likelihood that proposals made ahead are scored under")
    settings$imh <- FALSE
  }
  comparisons <- read_comparisons(wins, ties, call, groups,
                                  if (!is.null(contest))
                                    list(formula = contest, vars = contest_vars))
  if (!is.null(comparisons$time)) {
    refuse_walk_phi(dynamics, !missing(phi_prior), call)
    return(bt_dynamic(comparisons, settings, period, phi_prior, dynamics, sigma_prior,
                      strengths, covariates, item_data, keep, thin, hmc, imh, call,
                      groups$levels))
  }
  refuse_dynamic_args(list(period = period, sigma_prior = sigma_prior,
                           phi_prior = if (!missing(phi_prior)) phi_prior,
                           dynamics = if (!missing(dynamics)) dynamics),
                      "without a `time` column in `wins`", call)
  davidson <- settings$tie_model == "davidson" && comparisons$has_ties
  # Where a prior has parameters of its own, the independence move runs
  # only when asked for, or as part of Davidson's sampler of moves alone:
  # its proposals are then scored one step at a time.
  if (!davidson && is.null(settings$imh) && (settings$pool || !is.null(covariates)))
    settings$imh <- FALSE
  if (davidson && isFALSE(settings$hmc) && isFALSE(settings$imh))
    abort_arg("imh", "be `NULL` or `TRUE` when `hmc = FALSE` with Davidson's ties",
              describe(imh), call,
              detail = "these moves are the whole sampler of that model")
  if (davidson && nested)
    abort_arg("tie_model", "be \"rao-kupper\" with a two-level `group`", "\"davidson\"",
              call, detail = "Davidson's ties are not yet sampled with judges nested in groups")
  if (davidson && !is.null(contest))
    abort_arg("contest", "be `NULL` with `tie_model = \"davidson\"`", call = call,
              detail = "Davidson's ties have no augmentation for the contest coefficients to be drawn from")
  cov <- covariate_model(item_data, covariates, beta_prior_sd,
                         comparisons$items, call)
  levels <- groups$levels
  data <- bt_data(comparisons, strengths, call, K = max(1L, length(levels)),
                  contest_sd = contest_prior_sd)
  if (!is.null(data$contest)) contest_warn_constant(data$contest, call)
  components <- data_components(comparisons, data$index, levels)
  check_shape(settings$shape, length(data$names), call)
  settings$covariates <- cov$formula
  settings$contest <- contest
  if (!is.null(contest)) settings$contest_prior_sd <- contest_prior_sd
  lambda_names <- if (is.null(levels)) paste0("lambda[", data$names, "]") else
    paste0("lambda[", rep(levels, each = length(data$names)), ",",
           rep(data$names, data$K), "]")
  variables <- c(lambda_names,
                 if (data$has_ties) (if (davidson) "nu" else "theta"),
                 if (data$has_home) "home",
                 if (!is.null(data$contest)) paste0("contest[", data$contest$names, "]"),
                 if (!is.null(cov)) paste0("beta[", colnames(cov$X), "]"),
                 if (nested) nested_variables(groups, data$names)
                 else if (settings$pool) "kappa",
                 if (!is.null(settings$shape_prior)) "shape")
  kept <- resolve_keep(keep, data$names, lambda_names,
                       comparisons$items, data$index, call)
  settings <- check_thin(thin, settings, length(variables), call)
  run <- pooled_settings(covariate_settings(at_unit_rate(settings), cov), cov)
  data$moves <- bt_moves_setup(comparisons, data, run)
  sampler <- if (davidson) bt_davidson_sampler else bt_sampler
  present <- if (!is.null(levels))
    present_strengths(pairs_present(data$si, data$sj, data$n_strengths), data$K,
                      settings$shares)
  out <- finish_draws(run_chains(sampler, data, run), variables,
                      present_sets(data$K, present), settings$rate, kept, call = call)
  new_fit(out, model = "bradley-terry",
          type = if (is.null(levels)) "single" else "grouped",
          items = comparisons$items, levels = levels, names = data$names,
          settings = settings, call = call, n_data = comparisons$n_games,
          data = c(comparisons, list(strength_index = data$index,
                                     covariates = cov)),
          components = components, present = present)
}

# The groups of the rows of a data frame of games: NULL, or list(index,
# levels), each row's group number and the groups' names (factor levels in
# order, unused levels dropped; otherwise the sorted values).
bt_groups <- function(group, wins, call) {
  if (is.null(group)) return(NULL)
  if (!is.data.frame(wins))
    abort_arg("group", "be `NULL` unless `wins` is a data frame", call = call,
              detail = paste("`group` gives the group of each row of games;",
                             "a matrix has no rows of games: build a data frame",
                             "with columns `winner` and `loser`"))
  nested <- nested_groups(group, nrow(wins), "row of `wins`", call)
  if (!is.null(nested)) return(nested)
  check_per_entry(group, nrow(wins), "group", "row of `wins`", call)
  if (is.character(group) && any(group == ""))
    abort_arg("group", "name the group of every row", call = call,
              detail = sprintf("entry %d is \"\"", which(group == "")[1]))
  f <- if (is.factor(group)) droplevels(group) else factor(group)
  list(index = as.integer(f), levels = levels(f))
}

# `pool` and `kappa_prior`, shared by bt_gibbs() and pl_gibbs(): groups
# that borrow strength need groups. `nested`: `group` has two levels,
# pooled at both (R/prior_pooled_nested.R).
check_pool <- function(pool, kappa_prior, groups, settings, call, nested = FALSE,
                       covariates = NULL) {
  settings$pool <- check_flag(pool, "pool", call)
  if (nested) {
    if (!settings$pool)
      abort_arg("pool", "be `TRUE` with a two-level `group`", "FALSE", call,
                detail = paste("the judges' strengths are pooled within their outer",
                               "group, the outer groups' across them; for groups of",
                               "their own give `group` one column"))
    if (!is.null(covariates))
      abort_arg("covariates", "be `NULL` with a two-level `group`", call = call,
                detail = "item covariates explain the parents of one-level pooling only")
    settings$kappa_prior <- check_nested_kappa_prior(kappa_prior, call)
    return(settings)
  }
  if (!settings$pool) return(settings)
  settings$kappa_prior <- check_gamma_prior(kappa_prior, "kappa_prior", call)
  if (is.null(groups))
    abort_arg("pool", "be `FALSE` without `group`", "TRUE", call,
              detail = "groups borrow strength from each other: give each row's `group`")
  settings
}

# `shape_prior`, shared by bt_gibbs() and pl_gibbs(): the shape is learnt
# (settings$shape_prior its prior's scale, settings$shape the chains' start)
# in the models whose prior has parameters of its own to centre the
# strengths (covariates, pooling), unless `shape` is given.
check_shape_prior <- function(shape_prior, prior_given, shape_given, covariates,
                              settings, call) {
  if (is.null(covariates) && !settings$pool) {
    if (prior_given)
      abort_arg("shape_prior", "not be given without `covariates` or `pool = TRUE`",
                call = call, detail = "`shape` is learnt only in those models")
    return(settings)
  }
  if (shape_given) {
    if (prior_given)
      abort_arg("shape_prior", "not be given with `shape`", call = call,
                detail = "a given `shape` is fixed; leave it out to learn it")
    return(settings)
  }
  settings$shape_prior <- check_positive(shape_prior, "shape_prior", call = call)
  settings
}

# Everything a chain needs, computed once from a comparison set
# (R/comparisons.R): the strength of each side of every record, the
# per-record shapes of the latent gammas, the wins (and ties) of each
# strength, and the route of the latent step (`kernel`: NULL to choose by
# speed, or TRUE / FALSE to force one, for benchmarks and tests).
bt_data <- function(comparisons, strengths, call, kernel = NULL, K = 1L,
                    contest_sd = 2) {
  cmp <- comparisons
  n <- length(cmp$items)
  if (is.null(strengths)) {
    index <- seq_len(n)
    names <- cmp$items
  } else {
    check_per_entry(strengths, n, "strengths", "item", call)
    empty <- which(as.character(strengths) == "")
    if (length(empty))
      abort_arg("strengths", "name each strength", call = call,
                detail = sprintf("entry %d is \"\"", empty[1]))
    f <- if (is.factor(strengths)) droplevels(strengths)
         else factor(strengths, levels = unique(strengths))
    index <- as.integer(f)
    names <- levels(f)
  }
  # With K groups the strengths are K sets of S, set after set: group g's
  # items are strengths of their own.
  shift <- if (is.null(cmp$group)) 0L else (cmp$group - 1L) * length(names)
  S <- length(names) * K
  data <- list(index = index, names = names, n_strengths = S, K = K,
               si = index[cmp$i] + shift, sj = index[cmp$j] + shift,
               has_ties = cmp$has_ties, has_home = cmp$has_home,
               identity = identical(index, seq_len(n)))
  # A strength's likelihood has lambda^(wins + ties) of its items.
  data$won <- sum_by(c(data$si, data$sj),
                     c(cmp$win_i + cmp$tie, cmp$win_j + cmp$tie), S)
  if (data$has_ties) {
    data$shape_i <- cmp$win_i + cmp$tie
    data$shape_j <- cmp$win_j + cmp$tie
    data$n_ties <- sum(cmp$tie)
  } else {
    data$games <- cmp$win_i + cmp$win_j
    data$win_i <- cmp$win_i
  }
  if (data$has_home) {
    data$at_home <- which(cmp$home)
    data$home_won <- sum(cmp$win_i[cmp$home] + cmp$tie[cmp$home])
  }
  # Contest variables give the two sides of a record exposures of their
  # own (R/likelihood_contest.R).
  if (!is.null(cmp$contest))
    data$contest <- contest_data(cmp$contest, cmp$win_i + cmp$tie,
                                 cmp$win_j + cmp$tie, contest_sd)
  if (is.null(kernel)) kernel <- K == 1L && is.null(data$contest) && bt_use_kernel(data, n)
  if (kernel) {
    data$pairs <- matrix(0L, n, n)
    games <- as.integer(data$games)
    data$pairs[cbind(cmp$i, cmp$j)] <- games
    data$pairs[cbind(cmp$j, cmp$i)] <- games
  } else if (!data$has_ties && !data$has_home && is.null(data$contest)) {
    data$to_both <- incidence(as.vector(rbind(data$si, data$sj)), S, 2L)
  } else {
    data$to_i <- incidence(data$si, S)
    data$to_j <- incidence(data$sj, S)
  }
  data
}

# The registered kernel draws the same gammas in the same order as the
# pair-list step for the plain model, but scans and fills n x n matrices.
# Measured in bench/samplers.R, the two are within about 10% of each other
# for small data in which most pairs are compared (its matrices then stay
# under 0.5 MB); the kernel is kept there, where it also reproduces earlier
# fits draw for draw. Elsewhere the pair list is as fast or up to twice as
# fast, and its memory follows the pairs.
bt_use_kernel <- function(data, n) {
  if (data$has_ties || data$has_home || n > 200L) return(FALSE)
  all(data$games <= .Machine$integer.max) &&
    length(data$games) >= 0.75 * n * (n - 1) / 2
}

# S x P matrix whose column p has a 1 in each of its `per` rows
# rows[(p - 1) * per + 1:per]: multiplying it by a per-pair vector sums that
# vector over each strength's pairs, in the order of the pairs. Sparse,
# except when small enough that a dense product beats the sparse one's
# dispatch overhead.
incidence <- function(rows, S, per = 1L) {
  P <- length(rows) %/% per
  if (as.numeric(S) * P <= 65536) {
    cells <- rows + (rep(seq_len(P), each = per) - 1) * S
    return(matrix(as.numeric(tabulate(cells, S * P)), S, P))
  }
  Matrix::sparseMatrix(i = rows, p = seq.int(0L, by = per, length.out = P + 1L),
                       x = rep(1, length(rows)), dims = c(S, P))
}

# Sums of the whole numbers `x` over each of S strengths.
sum_by <- function(index, x, S) {
  g <- key_groups(index)
  out <- numeric(S)
  out[index[g$order[g$first]]] <- group_sums(g, x)
  out
}

# State of a chain: list(lambda, theta, home); theta is 1 without ties and
# home is 1 without home advantage. A sweep is the likelihood's step (the
# latent gammas, then theta and home given them), the prior's draw of the
# strengths given the wins and exposures (R/priors.R), then the moves.
bt_sampler <- function(data, settings) {
  S <- data$n_strengths
  theta_prior <- settings$theta_prior
  home_prior <- settings$home_prior
  prior <- flat_prior(strength_prior(settings, data$K, S %/% data$K))
  latent <- if (!is.null(data$pairs)) bt_kernel_step(data)
            else if (!is.null(data$units)) team_latent_step(data, settings, theta_prior, home_prior)
            else if (!is.null(data$davidson)) dv_slice_step(data, settings$nu_prior, home_prior)
            else bt_pair_step(data, theta_prior, home_prior)
  moves <- if (!is.null(data$moves)) bt_chain_moves(data$moves, prior)
  loglik <- if (!is.null(prior$shift) || !is.null(data$contest))
    (if (!is.null(data$units)) team_strength_loglik else bt_strength_loglik)(data)
  cd <- data$contest
  contest_slice <- if (!is.null(cd))
    contest_slice_setup(cd)
  # The prior's own parameters, if it has any, are recorded last.
  extra <- length(prior$variables()) > 0L
  # The augmentation sweep runs every `every` sweeps (see bt_moves_setup()).
  every <- if (is.null(data$moves)) 1L else data$moves$augment_every
  compiled <- bt_compiled_sweeps(data, settings)
  steps <- list(if (is.null(compiled)) augment_step(latent, prior, every, flat = TRUE)
                else compiled_step(compiled, every))
  if (!is.null(moves)) steps <- c(steps, function(state, s, warmup) {
    state <- moves$step(state, warmup)
    # A prior with parameters of its own redraws them given the moved
    # strengths, which the moves' cached log posterior then no longer fits.
    if (!is.null(prior$update)) {
      state$lambda <- as.vector(prior$update(state$lambda))
      state$m <- NULL
    }
    state
  })
  # The contest coefficients again, given the strengths, the latent
  # variables integrated out: given them alone gamma is tied to the
  # latent rates' scale.
  if (!is.null(cd)) steps <- c(steps, function(state, s, warmup) {
    state$gamma <- contest_slice_step(state$gamma, function(g)
      loglik(state$lambda, state$theta, state$home, g), contest_slice, cd$prec)
    state$m <- NULL
    state
  })
  if (!is.null(prior$shift))
    steps <- c(steps, shift_step(prior, function(lambda, state)
      loglik(lambda, state$theta, state$home, state$gamma)))
  record <- function(state) {
    c(state$lambda, if (data$has_ties) state$theta,
      if (data$has_home) state$home, state$gamma, if (extra) prior$record())
  }
  init <- function() {
    lambda <- prior$init()
    dim(lambda) <- NULL
    list(lambda = lambda,
         # Davidson's nu in theta's place.
         theta = if (!is.null(data$davidson))
           floor_positive(stats::rgamma(1L, settings$nu_prior[1], settings$nu_prior[2]))
         else if (data$has_ties)
           1 + stats::rgamma(1L, theta_prior[1], theta_prior[2]) else 1,
         home = if (data$has_home)
           floor_positive(stats::rgamma(1L, home_prior[1], home_prior[2]))
           else 1,
         # Contest coefficients start at no effect, as beta does.
         gamma = if (!is.null(data$contest)) numeric(length(data$contest$names)))
  }
  out <- drive(init, steps, record, settings$warmup)
  # With the augmentation as the whole sweep, or with the Hamiltonian move
  # alone beside it, runs of sweeps are one call.
  if (!is.null(compiled) && length(steps) == 1L) out$block <- compiled
  # Over time under the walk: runs of sweeps in one call (R/dynamic_sweeps.R).
  walk <- if (is.null(compiled) && length(steps) == 1L)
    bt_walk_sweeps(data, settings, prior, out)
  if (!is.null(walk)) out$block <- walk
  hmc <- if (!is.null(moves) && length(steps) == 2L) bt_compiled_moves(data, settings)
  if (!is.null(hmc)) out$block <- function(state, keep) {
    res <- hmc(state, keep, out$count(), settings$warmup)
    out$skip(length(keep))
    res
  }
  # Where the independence move runs alone between augmentation sweeps,
  # those runs of sweeps are made at once (see run_one_chain()).
  if (!is.null(moves$run)) out$sweeps <- function(state, n) {
    draws <- NULL
    while (n > 0L) {
      s <- out$count()
      if ((s + 1L) %% every == 0L) {
        state <- out$sweep(state)
        draws <- rbind(draws, record(state))
        n <- n - 1L
      } else {
        m <- min(n, every - 1L - s %% every)
        res <- moves$run(state, m)
        state <- res$state
        if (extra) {
          own <- prior$record()
          res$draws <- cbind(res$draws, matrix(own, m, length(own), byrow = TRUE))
        }
        draws <- rbind(draws, res$draws)
        out$skip(m)
        n <- n - m
      }
    }
    list(state = state, draws = draws)
  }
  out
}

# The likelihood's half of a sweep, through the registered kernel (plain
# model only): the state with, per strength, its wins (the shape its gamma
# conditional adds to the prior's: fixed counts) and its exposure (the
# rate it adds: here the sum of its items' latent gammas).
bt_kernel_step <- function(data) {
  pairs <- data$pairs
  index <- data$index
  identity <- data$identity
  won <- data$won
  function(state) {
    z <- updateZ_and_rowsums(pairs, index, state$lambda)$rowSumsZ
    if (!identity) z <- as.vector(rowsum(z, index, reorder = TRUE))
    state$wins <- won
    state$exposure <- z
    state
  }
}

# The likelihood's half of a sweep on the list of compared pairs. With effective strengths
# a = lambda_i (times home when i had the advantage) and b = lambda_j, the
# games of a record are augmented (Caron and Doucet, 2012) by
#   z1 ~ Gamma(win_i + tie, a + theta b),  z2 ~ Gamma(win_j + tie, theta a + b);
# without ties theta = 1 and a single z ~ Gamma(win_i + win_j, a + b) stands
# for z1 + z2. Given them, theta - 1 and home have gamma conditionals (theta
# after expanding (theta^2 - 1)^T = (theta - 1)^T (theta - 1 + 2)^T with a
# binomial count K), and lambda_i's exposure gains (home) (z1 + theta z2),
# lambda_j's theta z1 + z2. The wins are the fixed counts.
#
# With contest variables each side's strength also has its multiplier
# exp(z'gamma): the sides' latent rates are scaled by them, gamma is drawn
# given the latent variables after home (R/likelihood_contest.R), and the
# strengths' exposures take the new multipliers.
bt_pair_step <- function(data, theta_prior, home_prior) {
  si <- data$si
  sj <- data$sj
  P <- length(si)
  ties <- data$has_ties
  home_adv <- data$has_home
  at_home <- data$at_home
  cd <- data$contest
  exposure <- function(zi, zj) {
    if (is.null(data$to_both)) {
      as.vector(data$to_i %*% zi) + as.vector(data$to_j %*% zj)
    } else {
      as.vector(data$to_both %*% zi)
    }
  }
  function(state) {
    lambda <- state$lambda
    theta <- state$theta
    home <- state$home
    a <- lambda[si]
    b <- lambda[sj]
    if (!is.null(cd)) {
      m <- contest_multipliers(cd, state$gamma)
      a <- a * m$i
      b <- b * m$j
    }
    # The home sides' strengths before the advantage, for home's draw.
    a_home <- if (home_adv) a[at_home]
    if (home_adv) a[at_home] <- a_home * home
    if (ties) {
      z1 <- stats::rgamma(P, data$shape_i, a + theta * b)
      z2 <- stats::rgamma(P, data$shape_j, theta * a + b)
      u <- theta - 1
      k <- stats::rbinom(1L, data$n_ties, u / (u + 2))
      theta <- 1 + stats::rgamma(1L, theta_prior[1] + data$n_ties + k,
                                 theta_prior[2] + sum(b * z1 + a * z2))
      zi <- z1 + theta * z2
      zj <- theta * z1 + z2
    } else {
      zi <- zj <- stats::rgamma(P, data$games, a + b)
    }
    if (home_adv) {
      home <- floor_positive(stats::rgamma(
        1L, home_prior[1] + data$home_won,
        home_prior[2] + sum(a_home * zi[at_home])))
      zi[at_home] <- zi[at_home] * home
    }
    gamma <- state$gamma
    if (!is.null(cd)) {
      gamma <- contest_step(gamma, cd$X, cd$linear,
                            log(c(lambda[si] * zi, lambda[sj] * zj)), cd$prec)
      m <- contest_multipliers(cd, gamma)
      zi <- zi * m$i
      zj <- zj * m$j
    }
    list(lambda = lambda, theta = theta, home = home, gamma = gamma,
         wins = data$won, exposure = exposure(zi, zj))
  }
}

# The log-likelihood of the strengths given theta, home and the contest
# coefficients `gamma` (R/likelihood_pairs.R): for the moves that score
# the strengths against the games themselves.
bt_strength_loglik <- function(data) {
  si <- data$si
  sj <- data$sj
  A <- if (data$has_ties) data$shape_i else data$win_i
  B <- if (data$has_ties) data$shape_j else data$games - data$win_i
  at_home <- seq_along(si) %in% data$at_home
  function(lambda, theta = 1, home = 1, gamma = NULL) {
    log_mult <- if (!is.null(data$contest)) contest_log_multipliers(data$contest, gamma)
    d <- pair_log_ratio(as.vector(lambda), si, sj, at_home, home, log_mult)
    sum(rk_wins_loglik(d, log(theta), A, B))
  }
}
