# What the benches share, sourced first by each (run from the package's
# folder, as `make bench` does): their options, given as --name=value
# (numbers where the default is one), and their data read once.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (!length(hit)) return(default)
  value <- sub("^[^=]*=", "", hit[1])
  if (is.numeric(default)) as.numeric(value) else value
}

# A fit whose short chains warn that they have not converged, where the
# bench measures them as they are.
quiet <- function(expr) suppressWarnings(expr, classes = "tolvane_warning_convergence")

# CEMS (prefmod's cemspc; Dittrich et al., 1998): one row per student and
# answered comparison of two of six management schools, 0 the first
# preferred, 2 the second, 1 undecided (a drawn game between the two);
# each student's group by knowledge of English and sex.
cems_games <- function() {
  cems <- get(utils::data("cemspc", package = "prefmod", envir = environment()))
  schools <- c("London", "Paris", "Milano", "StGallen", "Barcelona", "Stockholm")
  pairs <- list(c(1, 2), c(1, 3), c(2, 3), c(1, 4), c(2, 4), c(3, 4), c(1, 5),
                c(2, 5), c(3, 5), c(4, 5), c(1, 6), c(2, 6), c(3, 6), c(4, 6),
                c(5, 6))
  group_of <- paste0(ifelse(cems$ENG == 1, "goodEng", "poorEng"), ".",
                     ifelse(cems$SEX == 1, "F", "M"))
  games <- do.call(rbind, lapply(seq_along(pairs), function(k) {
    y <- cems[[paste0("V", k)]]
    ok <- !is.na(y)
    first <- schools[pairs[[k]][1]]
    second <- schools[pairs[[k]][2]]
    data.frame(winner = ifelse(y[ok] == 2, second, first),
               loser = ifelse(y[ok] == 2, first, second),
               tie = y[ok] == 1, student = paste0("s", which(ok)), group = group_of[ok])
  }))
  games$winner <- factor(games$winner, schools)
  games$loser <- factor(games$loser, schools)
  # Students in each group, those who answered nothing included.
  structure(games, students = nrow(cems), group_sizes = table(group_of))
}

# The CPU seconds (user) of evaluating `expr`, with its value:
# list(value, secs).
timed <- function(expr) {
  t0 <- proc.time()[["user.self"]]
  value <- force(expr)
  list(value = value, secs = proc.time()[["user.self"]] - t0)
}

# n items with log-normal strengths, `P` distinct compared pairs (a random
# cycle through all items keeps the graph connected, the rest uniform), each
# pair compared 1 + Poisson(1) times.
simulate_pairs <- function(n, P, seed) {
  set.seed(seed)
  lambda <- exp(stats::rnorm(n))
  ring <- sample.int(n)
  first <- cbind(ring, c(ring[-1], ring[1]))
  first <- cbind(pmin(first[, 1], first[, 2]), pmax(first[, 1], first[, 2]))
  all <- which(upper.tri(matrix(0, n, n)), arr.ind = TRUE)
  key <- function(m) m[, 1] + n * m[, 2]
  rest <- all[!key(all) %in% key(first), , drop = FALSE]
  pairs <- rbind(first, rest[sample.int(nrow(rest), P - n), , drop = FALSE])
  games <- 1 + stats::rpois(P, 1)
  won <- stats::rbinom(P, games, lambda[pairs[, 1]] / rowSums(matrix(lambda[pairs], P)))
  items <- sprintf("i%04d", seq_len(n))
  w <- matrix(0, n, n, dimnames = list(items, items))
  w[pairs] <- won
  w[pairs[, 2:1]] <- games - won
  w
}

# A bench's table as markdown: printed, and written to bench/results/<name>.md
# with the command that made it, so that tools/readme-tables.R can put the
# figures into the README instead of anyone typing them. Numbers are kept to
# `digits` significant digits.
publish <- function(name, table, digits = 3) {
  num <- function(x, mark) formatC(signif(x, digits), format = "fg", digits = digits,
                                   big.mark = mark)
  # Thousands marked from five digits on: "5000" items, "27 800" per second.
  cells <- lapply(table, function(x)
    if (is.numeric(x)) ifelse(abs(x) >= 1e4, num(x, " "), num(x, ""))
    else as.character(x))
  lines <- c(paste0("| ", paste(names(table), collapse = " | "), " |"),
             paste0("|", strrep("---|", ncol(table))),
             do.call(paste, c(lapply(cells, trimws), sep = " | ")))
  lines[-(1:2)] <- paste0("| ", lines[-(1:2)], " |")
  cat(lines, sep = "\n")
  dir.create("bench/results", showWarnings = FALSE)
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  writeLines(c(sprintf("<!-- made by `%s` on %s -->",
                       trimws(paste("Rscript", script, paste(args, collapse = " "))),
                       format(Sys.Date())), lines),
             file.path("bench/results", paste0(name, ".md")))
  invisible(lines)
}

# PlayerRatings' AFL results (`aflodds`) as games (winner, loser, tie, home
# ground, date), and which of them bench/afl.R holds out: rounds 20 to 22
# of 2010 (`bridged`) and 2012 (`ahead`).
afl_games <- function() {
  afl <- get(utils::data("aflodds", package = "PlayerRatings", envir = environment()))
  home_won <- afl$Score == 1
  games <- data.frame(
    winner = ifelse(home_won, afl$HomeTeam, afl$AwayTeam),
    loser = ifelse(home_won, afl$AwayTeam, afl$HomeTeam),
    tie = afl$Score == 0.5, home = afl$HomeTeam, time = afl$Date,
    stringsAsFactors = FALSE)
  year <- as.integer(format(afl$Date, "%Y"))
  round <- afl$Week - min(afl$Week[year == 2010]) + 1
  structure(games, bridged = year == 2010 & round >= 20 & round <= 22, ahead = year == 2012)
}
