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

#' Contests between male flat lizards
#'
#' The outcomes of 100 contests between 77 male Augrabies flat lizards
#' (*Platysaurus broadleyi*), observed at Augrabies Falls National Park,
#' South Africa, in September and October 2002. Each contest had a clear
#' winner, and no pair of lizards met twice. The lizards' measures are in
#' [lizard_traits]: together they are the classic example of a
#' Bradley-Terry model whose strengths follow the items' covariates.
#'
#' @format A data frame with 100 rows, one per contest, and two factor
#'   columns `winner` and `loser`, with the same 77 levels `"lizard003"` to
#'   `"lizard189"` (every lizard of [lizard_traits], in the same order), as
#'   [bt_gibbs()] reads them.
#' @source The `flatlizards` data of the **BradleyTerry2** package (GPL >=
#'   2; Turner and Firth, 2012), collected by Martin Whiting and published
#'   there with his permission; recoded by `tools/make-data.R` in
#'   Tolvane's sources.
#'
#'   Whiting, M. J., Stuart-Fox, D. M., O'Connor, D., Firth, D., Bennett,
#'   N. C. and Blomberg, S. P. (2006). Ultraviolet signals ultra-aggression
#'   in a lizard. *Animal Behaviour*, 72, 353-363.
#'
#'   Turner, H. and Firth, D. (2012). Bradley-Terry models in R: the
#'   BradleyTerry2 package. *Journal of Statistical Software*, 48(9), 1-21.
#' @seealso [lizard_traits] for the lizards' measures;
#'   `vignette("getting-started", package = "Tolvane")` fits the two.
#' @examples
#' head(lizard_contests)
#' # Contests per lizard
#' table(table(unlist(lizard_contests)))
"lizard_contests"

#' Measures of the male flat lizards
#'
#' Four measures of each of the 77 lizards of [lizard_contests]: those of
#' the model of Whiting et al. (2006), in which a lizard's fighting ability
#' rises with its size and with the ultraviolet of its throat.
#'
#' @format A data frame with 77 rows, one per lizard, as `item_data` of
#'   [bt_gibbs()] takes it:
#'   * `item`: the lizard, a factor with the levels of [lizard_contests];
#'   * `svl`: snout-vent length (body length), centred;
#'   * `head_length`: head length, the residual of its least-squares
#'     regression on snout-vent length;
#'   * `throat_pc1`, `throat_pc3`: the first and third principal components
#'     of the reflectance spectrum of the throat.
#'
#'   The throat of two lizards, `lizard096` and `lizard099`, could not be
#'   measured (instrument failures unrelated to the lizards): their
#'   `throat_pc1` and `throat_pc3` are `NA`. [bt_gibbs()] refuses items
#'   without covariates, so leave their contests out (or these terms) to
#'   fit a model with them, as the example does.
#' @source The `flatlizards` data of the **BradleyTerry2** package: see
#'   [lizard_contests].
#' @seealso [lizard_contests]
#' @examples
#' summary(lizard_traits)
#' # The contests of the lizards with every measure, and a short fit
#' measured <- as.character(lizard_traits$item[complete.cases(lizard_traits)])
#' contests <- lizard_contests[lizard_contests$winner %in% measured &
#'                               lizard_contests$loser %in% measured, ]
#' contests[] <- lapply(contests, factor, levels = measured)
#' set.seed(1)
#' fit <- suppressWarnings(bt_gibbs(contests, item_data = lizard_traits,
#'                                  covariates = ~ svl + throat_pc1,
#'                                  iter = 200, warmup = 100, chains = 1))
#' attr(coef(fit), "beta")
"lizard_traits"

#' Students' preferences among six European management schools (CEMS)
#'
#' In a survey of the Community of European Management Schools (CEMS), 303
#' students chose, for each of the 15 pairs of six schools, the one where
#' they would rather spend a semester abroad, or said they could not decide.
#' Their knowledge of English and their sex were recorded with their
#' answers: a classic data set of paired comparisons whose judges fall into
#' groups.
#'
#' @format A data frame with 4454 rows, one per student and answered pair
#'   (303 students times 15 pairs, less the pair Paris-Milano, not asked of
#'   91 students), ordered by student:
#'   * `student`: the student, 1 to 303;
#'   * `winner`, `loser`: factors with levels `"London"`, `"Paris"`,
#'     `"Milano"`, `"St. Gallen"`, `"Barcelona"`, `"Stockholm"`: the school
#'     preferred and the other one (for an undecided answer, just the two
#'     schools);
#'   * `tie`: `TRUE` when the student could not decide;
#'   * `english`: the student's knowledge of English, `"good"` or `"poor"`;
#'   * `sex`: `"female"` or `"male"`.
#'
#'   [bt_gibbs()] reads the columns `winner`, `loser` and `tie` and refuses
#'   the others: select them, and pass a grouping of the students as
#'   `group`.
#' @source The `cemspc` data of the **prefmod** package (GPL >= 2),
#'   recoded one row per answer by `tools/make-data.R` in Tolvane's
#'   sources.
#'
#'   Dittrich, R., Hatzinger, R. and Katzenbeisser, W. (1998). Modelling the
#'   effect of subject-specific covariates in paired comparison studies with
#'   an application to university rankings. *Journal of the Royal
#'   Statistical Society, Series C (Applied Statistics)*, 47(4), 511-525.
#' @seealso [bt_gibbs()] with `group`;
#'   `vignette("getting-started", package = "Tolvane")`.
#' @examples
#' head(cems)
#' # Share of undecided answers, and students per group
#' mean(cems$tie)
#' with(cems[!duplicated(cems$student), ], table(english, sex))
"cems"

#' Five seasons of the English Premier League
#'
#' The results of all 1900 games of the English Premier League in the five
#' seasons from 2008-09 to 2012-13: in each season 20 teams play every
#' other team twice, once at home and once away. Three teams go down and
#' three come up each season, so 29 teams appear. A league of home
#' advantage, many draws and strengths that change from season to season.
#'
#' @format A data frame with 1900 rows, one per game, in the order of the
#'   source:
#'   * `season`: the year in which the season started (integer, 2008 for
#'     2008-09, ..., 2012 for 2012-13);
#'   * `home`, `away`: the home and away team (character), by their common
#'     short names (`"Man United"`, `"West Brom"`, `"Wolves"`, ...);
#'   * `result`: a factor with levels `"home"` (a home win), `"draw"` and
#'     `"away"` (an away win).
#' @source The `football` data of the **BradleyTerry2** package (GPL >= 2;
#'   Turner and Firth, 2012), downloaded by its authors from ESPN's
#'   football results in 2013; recoded by `tools/make-data.R` in Tolvane's
#'   sources.
#' @seealso `vignette("league-over-time", package = "Tolvane")`, which fits
#'   strengths that change over the seasons.
#' @examples
#' head(premier_league)
#' with(premier_league, table(season, result))
#' # As bt_gibbs() reads a league: winner, loser, draws, home side, time
#' pl <- premier_league
#' games <- data.frame(
#'   winner = ifelse(pl$result == "away", pl$away, pl$home),
#'   loser = ifelse(pl$result == "away", pl$home, pl$away),
#'   tie = pl$result == "draw", home = pl$home, time = pl$season)
#' head(games)
"premier_league"
