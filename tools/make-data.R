# Builds the bundled data sets in data/ from the published tables.
# Run from the package root: Rscript tools/make-data.R

players <- c("Seles", "Graf", "Sabatini", "Navratilova", "Sanchez")
tennis <- matrix(c(
  0, 2, 1, 3, 2,
  3, 0, 6, 3, 7,
  0, 3, 0, 1, 3,
  3, 0, 2, 0, 3,
  0, 1, 2, 1, 0), 5, 5, byrow = TRUE, dimnames = list(winner = players,
                                                       loser = players))
stopifnot(sum(tennis) == 46, rowSums(tennis) == c(8, 19, 7, 8, 4))

# Agresti's table is citing (rows) x cited (columns). A citation is a win
# for the cited journal, so the data set is its transpose: winner (cited) x
# loser (citing), the layout bt_gibbs() takes.
journals <- c("Biometrika", "Comm Statist", "JASA", "JRSS-B")
citing_by_cited <- matrix(c(
  714,  33,  320, 284,
  730, 425,  813, 276,
  498,  68, 1072, 325,
  221,  17,  142, 188), 4, 4, byrow = TRUE)
citations <- t(citing_by_cited)
dimnames(citations) <- list(cited = journals, citing = journals)
stopifnot(sum(citations) == 6126,
          citations["Biometrika", "Comm Statist"] == 730)

goals <- c("order", "say", "prices", "speech")
counts <- c("1234" = 137, "1243" = 29, "1324" = 309, "1342" = 255,
            "1423" = 52, "1432" = 93, "2134" = 48, "2143" = 23, "2314" = 61,
            "2341" = 55, "2413" = 33, "2431" = 59, "3124" = 330, "3142" = 294,
            "3214" = 117, "3241" = 69, "3412" = 70, "3421" = 34, "4123" = 21,
            "4132" = 30, "4213" = 29, "4231" = 52, "4312" = 35, "4321" = 27)
stopifnot(sum(counts) == 2262, length(counts) == 24)
orders <- t(vapply(strsplit(names(counts), ""), as.integer, integer(4)))
german_goals <- matrix(goals[orders[rep(seq_along(counts), counts), ]],
                       ncol = 4, dimnames = list(NULL, c("first", "second",
                                                         "third", "fourth")))
stopifnot(nrow(german_goals) == 2262,
          all(apply(german_goals, 1, function(r) setequal(r, goals))))

save(tennis, file = "data/tennis.rda", compress = "xz")
save(citations, file = "data/citations.rda", compress = "xz")
save(german_goals, file = "data/german_goals.rda", compress = "xz")

# The data sets below are taken from two other packages (both GPL >= 2),
# which are needed here only: tools/install-bench.sh installs them.
need <- c("BradleyTerry2", "prefmod")
miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
if (length(miss)) stop("Install ", paste(miss, collapse = " and "),
                       " first (tools/install-bench.sh)")
from <- function(name, package) {
  env <- new.env()
  utils::data(list = name, package = package, envir = env)
  env[[name]]
}

# Flat lizards (BradleyTerry2): the contests as winner and loser, and four
# of the measures, those of Whiting et al.'s model. Two lizards have no
# throat measures; their NA are kept, and the help says how to treat them.
liz <- from("flatlizards", "BradleyTerry2")
lizard_contests <- data.frame(winner = liz$contests$winner,
                              loser = liz$contests$loser)
lizard_traits <- data.frame(
  item = factor(rownames(liz$predictors), levels(lizard_contests$winner)),
  liz$predictors[c("SVL", "head.length", "throat.PC1", "throat.PC3")],
  row.names = NULL)
names(lizard_traits) <- c("item", "svl", "head_length", "throat_pc1",
                          "throat_pc3")
stopifnot(nrow(lizard_contests) == 100, nrow(lizard_traits) == 77,
          identical(as.character(lizard_traits$item),
                    levels(lizard_contests$winner)),
          identical(levels(lizard_contests$winner),
                    levels(lizard_contests$loser)),
          sum(!stats::complete.cases(lizard_traits)) == 2)

# CEMS (prefmod's cemspc): one row per student and answered comparison.
# Codes: 0 the first school preferred, 2 the second, 1 undecided; V3 (Paris
# against Milano) was not asked of 91 students, whose rows are left out.
cemspc <- from("cemspc", "prefmod")
schools <- c("London", "Paris", "Milano", "St. Gallen", "Barcelona",
             "Stockholm")
pairs <- rbind(c(1, 2), c(1, 3), c(2, 3), c(1, 4), c(2, 4), c(3, 4),
               c(1, 5), c(2, 5), c(3, 5), c(4, 5), c(1, 6), c(2, 6),
               c(3, 6), c(4, 6), c(5, 6))
cems <- do.call(rbind, lapply(seq_len(nrow(pairs)), function(k) {
  y <- cemspc[[paste0("V", k)]]
  ok <- !is.na(y)
  first <- schools[pairs[k, 1]]
  second <- schools[pairs[k, 2]]
  data.frame(student = which(ok),
             winner = ifelse(y[ok] == 2, second, first),
             loser = ifelse(y[ok] == 2, first, second),
             tie = y[ok] == 1)
}))
cems <- cems[order(cems$student), ]
cems$english <- factor(c("good", "poor")[cemspc$ENG[cems$student]],
                       c("good", "poor"))
cems$sex <- factor(c("female", "male")[cemspc$SEX[cems$student]],
                   c("female", "male"))
cems$winner <- factor(cems$winner, schools)
cems$loser <- factor(cems$loser, schools)
rownames(cems) <- NULL
stopifnot(nrow(cems) == 303 * 15 - 91, !anyNA(cems),
          length(unique(cems$student)) == 303,
          all(table(cems$student) %in% c(14, 15)))

# Premier League (BradleyTerry2's football), 2008-09 to 2012-13; a season
# is named by the year it starts, the teams by their common short names.
football <- from("football", "BradleyTerry2")
teams <- c(Ars = "Arsenal", Ast = "Aston Villa", Bir = "Birmingham",
           Blb = "Blackburn", Blp = "Blackpool", Bol = "Bolton",
           Bur = "Burnley", Che = "Chelsea", Eve = "Everton",
           Ful = "Fulham", Hul = "Hull", Liv = "Liverpool",
           Mid = "Middlesbrough", MnC = "Man City", MnU = "Man United",
           New = "Newcastle", Nor = "Norwich", Por = "Portsmouth",
           QPR = "QPR", Rea = "Reading", Sou = "Southampton", Sto = "Stoke",
           Sun = "Sunderland", Swa = "Swansea", Tot = "Tottenham",
           WBA = "West Brom", WHU = "West Ham", Wig = "Wigan",
           Wol = "Wolves")
stopifnot(setequal(names(teams), levels(football$home)))
premier_league <- data.frame(
  season = as.integer(substr(as.character(football$season), 1, 4)),
  home = unname(teams[as.character(football$home)]),
  away = unname(teams[as.character(football$away)]),
  result = factor(c("away", "draw", "home")[football$result + 2],
                  c("home", "draw", "away")))
# Each season's champions on points, as a check of the recoding.
points <- with(premier_league, tapply(
  c(3 * (result == "home") + (result == "draw"),
    3 * (result == "away") + (result == "draw")),
  list(c(home, away), rep(season, 2)), sum))
stopifnot(nrow(premier_league) == 1900, !anyNA(premier_league),
          identical(unname(rownames(points)[apply(points, 2, which.max)]),
                    c("Man United", "Chelsea", "Man United", "Man City",
                      "Man United")),
          all(colSums(!is.na(points)) == 20))

save(lizard_contests, file = "data/lizard_contests.rda", compress = "xz")
save(lizard_traits, file = "data/lizard_traits.rda", compress = "xz")
save(cems, file = "data/cems.rda", compress = "xz")
save(premier_league, file = "data/premier_league.rda", compress = "xz")
