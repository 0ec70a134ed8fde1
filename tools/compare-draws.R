# Compares the draws of two installed versions of Tolvane, call by call,
# under the same seeds: for refactors that must leave every fit as it was.
#   Rscript tools/compare-draws.R LIB_BEFORE LIB_AFTER
# Each version runs in its own R process (one can load only one version of
# a package); the table below covers each model, route and option.
args <- commandArgs(trailingOnly = TRUE)

cases <- function() {
  set.seed(100)
  dense <- matrix(stats::rpois(64, 2), 8, 8, dimnames = list(letters[1:8], letters[1:8]))
  diag(dense) <- 0
  players <- sprintf("p%02d", 1:40)
  lambda <- stats::setNames(exp(stats::rnorm(40)), players)
  games <- local({
    w <- sample(players, 150, replace = TRUE)
    l <- vapply(w, function(x) sample(setdiff(players, x), 1), "")
    first <- stats::runif(150) < lambda[w] / (lambda[w] + lambda[l])
    data.frame(winner = ifelse(first, w, l), loser = ifelse(first, l, w))
  })
  drawn <- local({
    g <- games[1:60, ]
    g$tie <- stats::runif(60) < 0.25
    g$home <- ifelse(stats::runif(60) < 0.5, g$winner, ifelse(stats::runif(60) < 0.5, g$loser, NA))
    g
  })
  home_only <- transform(games, home = ifelse(seq_along(winner) %% 3 == 0, winner,
                                              ifelse(seq_along(winner) %% 3 == 1, loser, NA)))
  ties <- matrix(stats::rpois(64, 0.5), 8, 8)
  ties <- ties + t(ties)
  diag(ties) <- 0
  sparse <- Matrix::sparseMatrix(i = c(1, 2, 3, 4, 1), j = c(2, 3, 4, 1, 3),
                                 x = c(3, 2, 4, 1, 2), dims = c(4, 4))
  full <- t(replicate(30, sample(letters[1:5], 5, prob = 5:1)))
  top2 <- full[, 1:2]
  named <- lapply(1:25, function(i) sample(letters[1:6], sample(2:4, 1)))
  listed_sets <- lapply(named, function(x) union(x, sample(letters[1:6], 1)))
  ranks <- data.frame(a = c(1, 2, NA, 3), b = c(2, 1, 1, 1), c = c(3, NA, 2, 2))
  timed <- transform(games, time = rep(1:5, each = 30))
  timed_drawn <- transform(drawn, time = rep(c(2001, 2003, 2004), 20))
  goals <- Tolvane::german_goals[seq(1, nrow(Tolvane::german_goals), by = 7), ]
  tied <- rep(list(list("a", c("b", "c"), "d"), list("b", "a", "d", "c"),
                   list(c("a", "d"), "c", "b"), list("d", "c", "b", "a")), 5)
  player_data <- data.frame(x = stats::rnorm(40), row.names = players)
  letter_data <- data.frame(x = c(-1, -0.4, 0, 0.3, 0.8, 1.1, 1.5, 2), row.names = letters[1:8])
  judges <- data.frame(x = stats::rnorm(nrow(goals)))
  # No further random draws here: the data above stay those of every case.
  contested <- transform(games, v_winner = sin(seq_along(winner)),
                         v_loser = cos(seq_along(winner)))
  # Lineups of two against one and placings of teams, without random draws.
  k <- (seq_len(60) * 7) %% 38 + 1
  lineups <- data.frame(winner = I(Map(c, players[k], players[k + 1])),
                        loser = I(as.list(players[k + 2])))
  placings <- lapply(1:20, function(i)
    list(letters[c(i %% 6 + 1, (i + 1) %% 6 + 1)], letters[(i + 2) %% 6 + 1],
         letters[(i + 3) %% 6 + 1]))
  run <- list(iter = 150, warmup = 60, chains = 2)
  bt <- function(...) c(list(FUN = "bt_gibbs"), run, list(...))
  pl <- function(...) c(list(FUN = "pl_gibbs"), run, list(...))
  list(
    bt_kernel = bt(wins = dense, hmc = FALSE, imh = FALSE),
    bt_teams = bt(wins = lineups, hmc = FALSE, imh = FALSE),
    bt_teams_moves = bt(wins = lineups),
    pl_teams = pl(rankings = placings, teams = TRUE, joint = FALSE),
    pl_teams_moves = pl(rankings = placings, teams = TRUE),
    bt_kernel_imh = bt(wins = dense),
    bt_kernel_hmc = bt(wins = dense, hmc = TRUE, imh = FALSE),
    bt_kernel_no_rescale = bt(wins = dense, rescale = FALSE, hmc = FALSE, imh = FALSE),
    bt_kernel_shared = bt(wins = dense, strengths = rep(c("x", "y", "z", "w"), 2)),
    bt_pairs = bt(wins = games, hmc = FALSE, imh = FALSE),
    bt_pairs_hmc = bt(wins = games),
    bt_pairs_hmc_imh = bt(wins = games, hmc = TRUE, imh = TRUE, shape = 2, rate = 3),
    bt_pairs_no_rescale = bt(wins = games, rescale = FALSE),
    bt_pairs_shared = bt(wins = games, strengths = rep(1:8, 5), imh = TRUE),
    bt_sparse_matrix = bt(wins = sparse),
    bt_ties_matrix = bt(wins = dense, ties = ties, hmc = FALSE, imh = FALSE),
    bt_ties_imh = bt(wins = dense, ties = ties, imh = TRUE, theta_prior = c(2, 1)),
    bt_home = bt(wins = home_only, home_prior = c(3, 2)),
    bt_ties_home = bt(wins = drawn, hmc = FALSE, imh = FALSE),
    bt_ties_home_moves = bt(wins = drawn, hmc = TRUE, imh = TRUE, rescale = FALSE),
    bt_groups = bt(wins = games, group = rep(c("u", "v"), 75)),
    bt_groups_pool = bt(wins = drawn, group = rep(c("u", "v", "w"), 20), pool = TRUE, shape = 1),
    bt_time = bt(wins = timed, dynamics = "gamma"),
    bt_time_ties_home = bt(wins = timed_drawn, period = 1, dynamics = "gamma"),
    bt_time_lognormal = bt(wins = timed, dynamics = "lognormal", sigma_prior = 1),
    pl_time = pl(rankings = named, sets = "named", time = rep(1:5, 5), dynamics = "gamma"),
    pl_time_all = pl(rankings = top2, sets = "all", items = letters[1:6],
                     time = rep(1:3, each = 10), dynamics = "gamma"),
    pl_single = pl(rankings = full),
    pl_top2_all = pl(rankings = top2, sets = "all", items = letters[1:6], shape = 2, rate = 0.5),
    pl_named = pl(rankings = named, sets = "named"),
    pl_listed = pl(rankings = lapply(named, `[`, 1), sets = listed_sets, rescale = FALSE),
    pl_weights = pl(rankings = ranks, input = "ranks", sets = "named", weights = c(5, 2, 1, 3)),
    pl_groups = pl(rankings = full, group = rep(c("u", "v", "w"), 10)),
    pl_mixture_joint_mode = pl(rankings = goals, clusters = 2),
    pl_mixture_joint_prior = pl(rankings = goals, clusters = 2, joint = TRUE, start = "prior"),
    pl_mixture_gibbs_mode = pl(rankings = goals, clusters = 2, joint = FALSE),
    pl_mixture_gibbs_prior = pl(rankings = full, clusters = 3, joint = FALSE,
                                start = "prior", relabel = FALSE, rescale = FALSE),
    pl_mixture_weights = pl(rankings = ranks, input = "ranks", sets = "named",
                            weights = c(5, 2, 1, 3), clusters = 2, start = "prior"),
    # Priors with parameters of their own, `shape` given.
    bt_davidson = bt(wins = drawn, tie_model = "davidson"),
    bt_davidson_hmc = bt(wins = drawn, tie_model = "davidson", hmc = TRUE, imh = FALSE),
    bt_covariates = bt(wins = games, item_data = player_data, covariates = ~ x, shape = 1),
    bt_covariates_small = bt(wins = dense, item_data = letter_data, covariates = ~ x,
                             shape = 2),
    bt_pooled = bt(wins = games, group = rep(1:2, 75), pool = TRUE, shape = 1),
    bt_grouped_covariates = bt(wins = games, group = rep(1:2, 75), item_data = player_data,
                               covariates = ~ x, shape = 1),
    pl_covariates = pl(rankings = full, item_data = letter_data[1:5, , drop = FALSE],
                       covariates = ~ x, shape = 1),
    pl_pooled = pl(rankings = full, group = rep(c("u", "v", "w"), 10), pool = TRUE,
                   shape = 1),
    pl_davidson_luce = pl(rankings = tied, tie_model = "davidson-luce"),
    pl_experts = pl(rankings = goals, clusters = 2, cluster_covariates = ~ x,
                    judge_data = judges),
    pl_experts_gibbs = pl(rankings = goals, clusters = 2, cluster_covariates = ~ x,
                          judge_data = judges, joint = FALSE),
    bt_davidson_covariates = bt(wins = drawn, tie_model = "davidson",
                                item_data = player_data, covariates = ~ x),
    bt_davidson_pooled = bt(wins = drawn, tie_model = "davidson",
                            group = rep(c("u", "v", "w"), 20), pool = TRUE),
    bt_covariates_imh = bt(wins = dense, item_data = letter_data, covariates = ~ x,
                           imh = TRUE, hmc = FALSE),
    bt_covariates_shape = bt(wins = games, item_data = player_data, covariates = ~ x),
    bt_pooled_covariates = bt(wins = games, group = rep(1:2, 75), pool = TRUE,
                              item_data = player_data, covariates = ~ x),
    bt_time_groups = bt(wins = timed, group = rep(c("u", "v"), 75), dynamics = "gamma"),
    bt_time_davidson = bt(wins = timed_drawn, period = 1, tie_model = "davidson",
                          dynamics = "gamma"),
    bt_contest = bt(wins = contested, contest = ~ v),
    pl_mixture_covariates = pl(rankings = full, clusters = 2,
                               item_data = letter_data[1:5, , drop = FALSE],
                               covariates = ~ x),
    pl_davidson_luce_covariates = pl(rankings = tied, tie_model = "davidson-luce",
                                     item_data = letter_data[1:4, , drop = FALSE],
                                     covariates = ~ x),
    pl_davidson_luce_pooled = pl(rankings = tied, tie_model = "davidson-luce",
                                 group = rep(c("u", "v"), 10), pool = TRUE),
    pl_time_groups = pl(rankings = named, sets = "named", time = rep(1:5, 5),
                        group = rep(c("u", "v"), length.out = 25), dynamics = "gamma"),
    pl_pooled_covariates = pl(rankings = full, group = rep(c("u", "v", "w"), 10),
                              pool = TRUE, item_data = letter_data[1:5, , drop = FALSE],
                              covariates = ~ x),
    # The prior of the walk's steps given: the same under any default.
    bt_time_walk = bt(wins = timed_drawn, period = 1, dynamics = "walk", sigma_prior = 0.5),
    # The walk at its defaults (compiled sweeps), with groups and home alone.
    bt_time_walk_default = bt(wins = timed),
    bt_time_walk_groups = bt(wins = timed, group = rep(c("u", "v"), 75)),
    bt_time_walk_home = bt(wins = transform(home_only, time = rep(1:5, each = 30)))
  )
}

if (length(args) == 3L && args[1] == "--run") {
  library(Tolvane, lib.loc = args[2])
  calls <- cases()
  out <- lapply(seq_along(calls), function(k) {
    call <- calls[[k]]
    f <- getExportedValue("Tolvane", call$FUN)
    call$FUN <- NULL
    set.seed(k)
    # A call the version cannot make (a model it does not have) is kept as
    # its message: the comparison then counts it apart.
    fit <- tryCatch(suppressWarnings(do.call(f, call)), error = function(e)
      paste0(names(calls)[k], ": ", conditionMessage(e)))
    if (is.character(fit)) fit else unclass(posterior::as_draws_array(fit))
  })
  names(out) <- names(calls)
  saveRDS(out, args[3])
  quit(save = "no")
}

stopifnot(length(args) == 2L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
for (v in 1:2) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--run", shQuote(args[v]), shQuote(files[v])))
  if (status != 0) stop("the run with ", args[v], " failed")
}
before <- readRDS(files[1])
after <- readRDS(files[2])
failed <- vapply(after, is.character, TRUE)
if (any(failed)) stop("the run with ", args[2], " failed: ", after[[which(failed)[1]]])
new <- vapply(before, is.character, TRUE)
if (any(new))
  cat(sprintf("Not in %s (compared no further): %s\n\n", args[1],
              paste(names(before)[new], collapse = ", ")))
before <- before[!new]
after <- after[!new]
table <- data.frame(
  call = names(before),
  draws = vapply(before, length, 1L),
  identical = mapply(identical, before, after),
  max_abs_diff = mapply(function(a, b) if (identical(dim(a), dim(b))) max(abs(a - b)) else NA,
                        before, after),
  max_rel_diff = mapply(function(a, b) if (identical(dim(a), dim(b)))
    max(abs(a - b) / pmax(abs(a), .Machine$double.xmin)) else NA, before, after))
print(table, row.names = FALSE)
cat(sprintf("\n%d of %d calls identical; largest relative difference %g\n",
            sum(table$identical), nrow(table), max(table$max_rel_diff)))
