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
