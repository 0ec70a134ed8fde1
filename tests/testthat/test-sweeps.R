# The compiled sweeps draw what the R steps draw, in the same order.

sweep_settings <- list(shape = 1, rate = 1, rescale = TRUE, theta_prior = c(1, 1),
                       home_prior = c(2, 2), alpha = 1, warmup = 4L)

# n players, `games` games between random pairs, with ties and home sides.
sweep_games <- function(n, games, ties, home, seed) {
  set.seed(seed)
  i <- sample.int(n, games, TRUE)
  j <- (i + sample.int(n - 1, games, TRUE) - 1) %% n + 1
  df <- data.frame(winner = paste0("p", i), loser = paste0("p", j))
  if (ties) df$tie <- stats::runif(games) < 0.2
  if (home) df$home <- ifelse(stats::runif(games) < 0.5, df$winner, NA)
  df
}

# Compiled sweeps and their R reference from one seed: the same records,
# the same state after, and the generator left in the same place.
expect_sweeps_match <- function(make_sampler, data, settings, keep, label) {
  set.seed(11)
  got <- compiled_sweeps(make_sampler, data, settings, keep)
  got_seed <- .Random.seed
  set.seed(11)
  want <- ref_sweeps(make_sampler, data, settings, keep)
  expect_identical(unname(got$draws), unname(want$draws), label = label)
  expect_identical(got$state$lambda, want$state$lambda, label = label)
  expect_identical(got_seed, .Random.seed, label = label)
}

test_that("paired comparisons' compiled sweeps are the R steps' draws", {
  keep <- c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE)
  cases <- list(
    plain = list(n = 30, games = 300, ties = FALSE, home = FALSE),
    ties = list(n = 30, games = 300, ties = TRUE, home = FALSE),
    home = list(n = 30, games = 300, ties = FALSE, home = TRUE),
    both = list(n = 400, games = 6000, ties = TRUE, home = TRUE),
    kernel = list(n = 8, games = 400, ties = FALSE, home = FALSE, kernel = TRUE),
    shared = list(n = 12, games = 300, ties = FALSE, home = FALSE, shared = TRUE,
                  kernel = FALSE),
    fixed_scale = list(n = 20, games = 200, ties = TRUE, home = TRUE, rescale = FALSE,
                       shape = 2.5),
    # A set of strengths per group, one group without games.
    groups = list(n = 30, games = 600, ties = FALSE, home = FALSE, K = 4L),
    groups_both = list(n = 25, games = 900, ties = TRUE, home = TRUE, K = 3L),
    groups_fixed = list(n = 12, games = 300, ties = TRUE, home = FALSE, K = 2L,
                        rescale = FALSE, shape = 0.5, shared = TRUE),
    # The pooled prior, its shape learnt or fixed; with one group too.
    pooled = list(n = 30, games = 600, ties = TRUE, home = TRUE, K = 3L, pool = 1),
    pooled_fixed = list(n = 20, games = 400, ties = FALSE, home = FALSE, K = 4L,
                        pool = NULL, rescale = FALSE, shape = 2),
    pooled_one = list(n = 15, games = 300, ties = FALSE, home = TRUE, K = 1L, pool = 0.5))
  for (name in names(cases)) {
    x <- cases[[name]]
    settings <- sweep_settings
    if (!is.null(x$rescale)) settings$rescale <- x$rescale
    if (!is.null(x$shape)) settings$shape <- x$shape
    if ("pool" %in% names(x))
      settings$prior <- prior_pooled(settings$shape, c(2, 0.1), settings$rescale, x$pool)
    games <- sweep_games(x$n, x$games, x$ties, x$home, nchar(name))
    K <- if (is.null(x$K)) 1L else x$K
    groups <- if (K > 1L) {
      g <- rep_len(seq_len(K - (K > 3L)), nrow(games))
      list(index = g, levels = paste0("g", seq_len(K)))
    }
    cmp <- read_comparisons(games, NULL, NULL, groups)
    # Strengths shared by items: some records are between one strength.
    data <- bt_data(cmp, if (isTRUE(x$shared)) rep_len(1:5, length(cmp$items)), NULL,
                    kernel = x$kernel, K = K)
    expect_sweeps_match(bt_sampler, data, settings, keep, name)
  }
})

test_that("the compiled Hamiltonian sweeps are the R moves' draws, tuning included", {
  # Sweeps 1 to 14 with warmup 8: adaptation, the freeze and the
  # augmentation every tenth sweep all fall inside; a second run goes on
  # from where the first left.
  cases <- list(plain = list(ties = FALSE, home = FALSE),
                both = list(ties = TRUE, home = TRUE),
                groups = list(ties = TRUE, home = TRUE, K = 3L),
                # The pooled prior's update() after every move.
                pooled = list(ties = TRUE, home = FALSE, K = 2L, pool = 1),
                pooled_fixed = list(ties = FALSE, home = TRUE, K = 3L, pool = NULL))
  for (name in names(cases)) {
    x <- cases[[name]]
    K <- if (is.null(x$K)) 1L else x$K
    groups <- if (K > 1L) list(index = rep_len(seq_len(K), 1500), levels = letters[1:K])
    cmp <- read_comparisons(sweep_games(30, 1500, x$ties, x$home, 3), NULL, NULL, groups)
    settings <- sweep_settings
    settings$warmup <- 8L
    if ("pool" %in% names(x)) settings$prior <- prior_pooled(1, c(2, 0.1), TRUE, x$pool)
    data <- bt_data(cmp, NULL, NULL, K = K)
    data$moves <- bt_moves_setup(cmp, data, settings)
    expect_true(data$moves$hmc)
    set.seed(5)
    s <- bt_sampler(data, settings)
    state <- s$init()
    a <- s$block(state, rep(TRUE, 6))
    b <- s$block(a$state, rep(c(TRUE, FALSE), 4))
    got_seed <- .Random.seed
    set.seed(5)
    s0 <- bt_sampler(c(data, list(compiled = FALSE)), settings)
    state <- s0$init()
    want <- NULL
    for (k in 1:14) {
      state <- s0$sweep(state)
      if (k <= 6 || k %% 2 == 1) want <- rbind(want, s0$record(state))
    }
    expect_identical(unname(rbind(a$draws, b$draws)), unname(want), label = name)
    expect_identical(got_seed, .Random.seed, label = name)
  }
})

test_that("rankings' compiled sweeps are the R steps' draws", {
  keep <- c(TRUE, TRUE, FALSE, TRUE, TRUE)
  set.seed(2)
  top <- t(replicate(200, sample.int(40, 6)))
  full <- t(replicate(150, sample.int(6)))
  mixed <- t(replicate(200, {
    k <- sample(2:6, 1)
    c(sample.int(8, k), rep(NA, 6 - k))
  }))
  cases <- list(top_all = list(r = top, J = 40, sets = "all"),
                top_named = list(r = top, J = 40, sets = "named"),
                full = list(r = full, J = 6, sets = "all"),
                lengths = list(r = mixed, J = 8, sets = "all"),
                weighted = list(r = mixed, J = 8, sets = "named", w = rep(1:4, 50)),
                # Known groups, the fourth without rankings; weights in one
                # group only are drawn as weights in every group.
                groups_all = list(r = top, J = 40, sets = "all", K = 4L),
                groups_named = list(r = mixed, J = 8, sets = "named", K = 3L,
                                    w = rep(c(1, 1, 2, 1), 50)),
                groups_full = list(r = full, J = 6, sets = "all", K = 2L, rescale = FALSE),
                pooled = list(r = mixed, J = 8, sets = "named", K = 3L, pool = 1),
                pooled_fixed = list(r = top, J = 40, sets = "all", K = 4L, pool = NULL,
                                    rescale = FALSE))
  for (name in names(cases)) {
    x <- cases[[name]]
    parsed <- pl_rankings(x$r, "orderings", x$sets, as.character(seq_len(x$J)), x$w,
                          TRUE, NULL)
    lay <- pl_layout(parsed)
    K <- if (is.null(x$K)) 1L else x$K
    group <- rep_len(seq_len(K - (K > 3L)), nrow(x$r))[lay$row]
    data <- list(layout = lay, group = group, K = K)
    settings <- sweep_settings
    if (!is.null(x$rescale)) settings$rescale <- x$rescale
    if ("pool" %in% names(x))
      settings$prior <- prior_pooled(1, c(2, 0.1), settings$rescale, x$pool)
    expect_sweeps_match(pl_grouped_sampler, data, settings, keep, name)
  }
})

test_that("a mixture's compiled sweeps are the R steps' draws", {
  keep <- c(TRUE, FALSE, TRUE, TRUE, TRUE, FALSE, TRUE)
  set.seed(4)
  top <- t(replicate(300, sample.int(12, 4, prob = rep(c(4, 1), 6))))
  full <- t(replicate(200, sample.int(5)))
  mixed <- t(replicate(240, {
    k <- sample(2:5, 1)
    c(sample.int(7, k), rep(NA, 5 - k))
  }))
  # Weighted rows are drawn into clusters as multinomial counts; tiny
  # strengths make some rows' products underflow (their exact pass).
  cases <- list(top_all = list(r = top, J = 12, sets = "all", K = 3L),
                top_named = list(r = top, J = 12, sets = "named", K = 2L, shape = 0.3),
                full = list(r = full, J = 5, sets = "all", K = 4L, rescale = FALSE),
                weighted = list(r = mixed, J = 7, sets = "named", K = 3L,
                                w = rep(c(1, 3, 2, 1), 60)),
                underflow = list(r = cbind(full, full)[, 1:5], J = 5, sets = "all", K = 2L,
                                 rate = 1e6, shape = 0.01))
  for (name in names(cases)) {
    x <- cases[[name]]
    parsed <- pl_rankings(x$r, "orderings", x$sets, as.character(seq_len(x$J)), x$w,
                          TRUE, NULL)
    data <- list(layout = pl_layout(parsed), K = x$K)
    settings <- sweep_settings
    for (v in c("rescale", "shape", "rate")) if (!is.null(x[[v]])) settings[[v]] <- x[[v]]
    expect_sweeps_match(pl_mixture_sampler, data, settings, keep, name)
  }
})

test_that("the sweep routines refuse malformed arguments before drawing", {
  cmp <- read_comparisons(sweep_games(10, 60, TRUE, TRUE, 1), NULL, NULL)
  r <- bt_sweep_records(bt_data(cmp, NULL, NULL), sweep_settings)
  call_bt <- function(...) {
    a <- modifyList(list(lambda = rep(1, 10), theta = 1.5, home = 1, keep = TRUE), list(...))
    .Call(`_TolvaneCore_pairs_sweeps`$address, a$lambda, a$theta, a$home,
          if (is.null(a$si)) r$si else a$si, r$sj, r$A, r$B, r$at_home, r$won, r$counts,
          r$priors, r$rescale, a$keep)
  }
  set.seed(1)
  before <- .Random.seed
  expect_error(call_bt(si = r$si + 10L), "`si` must lie in")
  expect_error(call_bt(lambda = rep(1, 3)), "`si` must lie in")
  expect_error(call_bt(keep = NA), "`keep` must not be NA")
  expect_error(call_bt(theta = "a"), "`theta` must be a double")
  expect_identical(.Random.seed, before)
  expect_error(.Call(`_TolvaneCore_pl_sweeps`$address, 1, 3L, 1:2, NULL, 0L, NULL, NULL, 0,
                     c(1, 1), 1L, TRUE), "`items` must have length 3")
  expect_error(.Call(`_TolvaneCore_pl_sweeps`$address, c(1, 1), c(1L, 2L), 1:3, NULL,
                     c(0L, 0L), NULL, NULL, c(0, 0), c(1, 1), 1L, TRUE), "non-increasing")
  part <- list(e = 2L, items = 1:2, w = NULL, last = c(0L, 0L), rest_item = NULL,
               rest_row = NULL)
  call_groups <- function(parts, lambda = matrix(1, 2, 3), K = 2L)
    .Call(`_TolvaneCore_pl_group_sweeps`$address, lambda, parts, rep(0, length(lambda)),
          c(1, 1), 1L, K, NULL, TRUE)
  expect_error(call_groups(list(part, modifyList(part, list(items = c(1L, 4L))))),
               "`parts\\[\\[2\\]\\]\\$items` must lie in")
  expect_error(call_groups(list(part)), "list of K = 2")
  expect_error(call_groups(list(part, NULL), lambda = rep(1, 5)), "K = 2 times")
  expect_error(.Call(`_TolvaneCore_pairs_group_sweeps`$address, rep(1, 10), 1.5, 1, r$si,
                     r$sj, r$A, r$B, r$at_home, r$won, r$counts, r$priors, r$rescale, 3L,
                     NULL, TRUE), "`K` must divide")
  pooled <- list(1, rep(1, 3), 1, c(2, 0.1), NULL, 0.01)
  expect_error(.Call(`_TolvaneCore_pl_group_sweeps`$address, matrix(1, 2, 3),
                     list(part, NULL), rep(0, 6), c(1, 1), 1L, 2L, pooled[-6], TRUE),
               "`pooled` must be a list of 6")
  expect_error(.Call(`_TolvaneCore_pl_group_sweeps`$address, matrix(1, 2, 3),
                     list(part, NULL), rep(0, 6), c(1, 1), 1L, 2L,
                     replace(pooled, 2, list(1)), TRUE), "`pooled\\$nu` must have length 3")
  expect_identical(.Random.seed, before)
})

test_that("the compiled sweeps over time under the walk are the R steps' draws, tuning included", {
  # Teams entering late and skipping periods (gaps of 2 and 3); warmup 8:
  # the metric's adaptation and restarts, the step's freeze and the sweeps
  # after it all fall inside, over two runs; without warmup the first
  # metric takes effect from the second sweep.
  league <- function(ties, home) {
    set.seed(11)
    teams <- c("A", "B", "C", "D", "E")
    do.call(rbind, lapply(1:7, function(t) {
      on <- if (t < 3) teams[1:3] else if (t %in% c(4, 5)) teams[c(1, 2, 4, 5)] else teams
      p <- t(replicate(6, sample(on, 2)))
      g <- data.frame(winner = p[, 1], loser = p[, 2], time = t)
      if (ties) g$tie <- stats::runif(6) < 0.2
      if (home) g$home <- ifelse(stats::runif(6) < 0.5, p[, 1], p[, 2])
      g
    }))
  }
  # The fourth entry: with or without the joint move of log sigma and the
  # innovations.
  cases <- list(both = c(TRUE, TRUE, 8, 0), plain = c(FALSE, FALSE, 8, 0),
                home = c(FALSE, TRUE, 8, 0), no_warmup = c(TRUE, TRUE, 0, 0),
                joint = c(TRUE, TRUE, 8, 1), joint_plain = c(FALSE, FALSE, 8, 1))
  for (name in names(cases)) {
    x <- cases[[name]]
    cmp <- read_comparisons(league(x[1] == 1, x[2] == 1), NULL, NULL)
    settings <- c(sweep_settings, list(iter = 14L, chains = 1L, dynamics = "walk",
                                       sigma_prior = walk_sigma_prior))
    settings$warmup <- as.integer(x[3])
    dyn <- dynamic_layout(cmp, NULL, NULL)
    data <- bt_data(dyn$comparisons, NULL, NULL, kernel = FALSE)
    moves <- if (x[4] == 1) union(dynamic_moves, "sigma_joint")
             else setdiff(dynamic_moves, "sigma_joint")
    run <- sbc_with_replaced("dynamic_moves", function(saved) moves,
                             dynamic_run(data, settings, FALSE, NULL, c(1, 1), NULL, dyn,
                                         dynamic_cells(dyn), NULL)$run)
    set.seed(5)
    s <- bt_sampler(data, run)
    expect_true(is.function(s$block), label = name)
    state <- s$init()
    a <- s$block(state, c(TRUE, FALSE, TRUE, TRUE, TRUE))
    b <- s$block(a$state, rep(c(TRUE, FALSE, TRUE), 3))
    got_seed <- .Random.seed
    set.seed(5)
    s0 <- bt_sampler(c(data, list(compiled = FALSE)), run)
    expect_null(s0$block)
    state <- s0$init()
    want <- NULL
    for (k in 1:14) {
      state <- s0$sweep(state)
      if (k %in% c(1, 3, 4, 5, 6, 8, 9, 11, 12, 14)) want <- rbind(want, s0$record(state))
    }
    expect_identical(unname(rbind(a$draws, b$draws)), unname(want), label = name)
    expect_identical(b$state[c("lambda", "theta", "home")], state[c("lambda", "theta", "home")],
                     label = name)
    expect_identical(got_seed, .Random.seed, label = name)
  }
})
