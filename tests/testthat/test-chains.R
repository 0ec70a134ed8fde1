test_that("draws are reproducible under set.seed() and differ across seeds", {
  run <- function(seed) {
    set.seed(seed)
    posterior::as_draws_array(quietly(bt_gibbs(tennis, iter = 20, warmup = 5,
                                               chains = 2)))
  }
  a <- run(1)
  expect_identical(run(1), a)
  expect_false(identical(run(2), a))
  # Chains start from and follow their own streams.
  expect_false(identical(a[, 1, ], a[, 2, ]))
})

test_that("draws do not depend on the future plan", {
  skip_on_cran()
  # Workers load the installed package, so this runs where it is installed
  # (as under R CMD check), not from a source tree loaded in place.
  skip_if(length(find.package("Tolvane", lib.loc = .libPaths(), quiet = TRUE)) == 0,
          "Tolvane is not installed")
  r <- rbind(c(1, 2, 3), c(2, 1, 3), c(3, 2, 1), c(1, 3, 2))
  fits <- function() {
    set.seed(123)
    quietly(list(
      bt = posterior::as_draws_array(bt_gibbs(tennis, iter = 30, warmup = 10,
                                              chains = 3)),
      pl = posterior::as_draws_array(pl_gibbs(r, clusters = 2, iter = 30,
                                              warmup = 10, chains = 3))))
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- fits()
  # Two local workers in background sessions, and two as a cluster, the
  # plan that spreads chains over several machines.
  plans <- list(function() future::plan(future::multisession, workers = 2),
                function() future::plan(future::cluster, workers = 2))
  for (set_plan in plans) {
    set_plan()
    expect_identical(fits(), sequential)
    future::plan(future::sequential)
  }
})

test_that("sampling prints nothing and signals progress", {
  # progressr stays off in non-interactive sessions unless enabled.
  withr::local_options(progressr.enable = TRUE, tolvane.progress = NULL)
  ticks <- 0
  said <- character()
  # A run this short has not converged: that warning aside, nothing.
  expect_silent(withCallingHandlers(
    fit <- quietly(pl_gibbs(rbind(c(1, 2), c(2, 1)), iter = 50, warmup = 50,
                            chains = 2)),
    progression = function(c) {
      ticks <<- ticks + 1
      said <<- c(said, conditionMessage(c))
    }))
  expect_gt(ticks, 2 * 10)
  # Each tick says where its chain is and how long it has left.
  expect_true(any(grepl("^chain 2 of 2: sweep 100 of 100, about 0 s left$", said)))
  expect_true(any(grepl("^chain 1 of 2: sweep 5 of 100, about [0-9]+ s left$", said)))
})

test_that("long runs print progress lines, unless silenced or shown by progressr", {
  withr::local_options(tolvane.progress = NULL, progressr.enable = FALSE)
  r <- rbind(c(1, 2, 3), c(2, 1, 3), c(3, 2, 1))
  # 47 sweeps: ticks every 2, the last sweep off a tick.
  lines <- function(fit_it) {
    said <- character()
    withCallingHandlers(quietly(fit_it()), tolvane_message_progress = function(c) {
      said <<- c(said, conditionMessage(c))
      invokeRestart("muffleMessage")
    })
    said
  }
  runs <- list(
    function() bt_gibbs(tennis, iter = 30, warmup = 17, chains = 2),
    function() pl_gibbs(r, iter = 30, warmup = 17, chains = 2),
    function() pl_gibbs(r, clusters = 2, iter = 30, warmup = 17, chains = 2))
  for (run in runs) {
    # A short run, by default: nothing at all.
    expect_silent(quietly(run()))
    # Every run counts as long: a line at the first tick, then one per tenth.
    withr::with_options(list(tolvane.progress_after = 0), said <- lines(run))
    for (chain in 1:2) {
      mine <- said[startsWith(said, sprintf("Chain %d: ", chain))]
      expect_length(mine, 11L)
      expect_match(mine[1], "^Chain [12]: 4% \\(2/47 sweeps\\), about [0-9]+ s left\n$")
      expect_match(mine[11], "^Chain [12]: 100% \\(47/47 sweeps\\), done in [0-9]+ s\n$")
    }
    expect_length(said, 22L)
    # TRUE asks for the lines of every run; FALSE silences them.
    withr::with_options(list(tolvane.progress = TRUE), said <- lines(run))
    expect_length(said, 22L)
    withr::with_options(list(tolvane.progress_after = 0, tolvane.progress = FALSE),
                        expect_silent(quietly(run())))
    # Nor does a document being knitted keep them in its output.
    withr::with_options(list(tolvane.progress_after = 0, knitr.in.progress = TRUE),
                        expect_silent(quietly(run())))
  }
  # Handlers of progressr that are set up and enabled show it instead.
  ticks <- 0
  withr::with_options(list(tolvane.progress_after = 0), {
    expect_silent(progressr::with_progress(
      withCallingHandlers(quietly(runs[[1]]()),
                          progression = function(c) ticks <<- ticks + 1),
      handlers = progressr::handler_void(), enable = TRUE))
    expect_gt(ticks, 2 * 20)
    # Not enabled, as by default under Rscript, they show nothing: the lines do.
    expect_length(lines(function() progressr::with_progress(runs[[1]](),
      handlers = progressr::handler_void())), 22L)
  })
  # FALSE silences the progressr updates as well.
  ticks <- 0
  withr::with_options(list(tolvane.progress = FALSE, progressr.enable = TRUE),
    withCallingHandlers(quietly(runs[[1]]()),
                        progression = function(c) ticks <<- ticks + 1))
  expect_identical(ticks, 0)
})

test_that("the progress option is checked before any draw", {
  withr::local_options(tolvane.progress = "yes")
  set.seed(3)
  seed <- .Random.seed
  expect_error(bt_gibbs(tennis, iter = 10, warmup = 5, chains = 1),
               "^`options\\(tolvane.progress\\)` must be `NULL`, `TRUE` or `FALSE`, not \"yes\"\\.$",
               class = "tolvane_error_argument")
  expect_error(pl_gibbs(rbind(1:3, 3:1), iter = 10), class = "tolvane_error_argument")
  expect_identical(.Random.seed, seed)
})

test_that("durations read in the unit that suits them", {
  cases <- list(c(0.4, "0 s"), c(59, "59 s"), c(61, "1 min"), c(3599, "60 min"),
                c(5400, "1.5 h"), c(Inf, "Inf s"), c(NaN, "NaN s"))
  for (case in cases)
    expect_identical(Tolvane:::format_duration(as.numeric(case[1])), case[2])
})

test_that("an interrupted run leaves the session usable and the next run exact", {
  runs <- list(
    function(iter) quietly(bt_gibbs(tennis, iter = iter, warmup = 10, chains = 1)),
    function(iter) quietly(pl_gibbs(german_goals[1:200, ], clusters = 2,
                                    iter = iter, warmup = 10, chains = 1))
  )
  for (run in runs) {
    set.seed(1)
    ref <- posterior::as_draws_array(run(50))
    expect_error(suppressMessages({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      run(1e6)
    }), "time limit")
    setTimeLimit()
    set.seed(1)
    expect_identical(posterior::as_draws_array(run(50)), ref)
  }
})

test_that("the chains' draws are the draws_array posterior makes of them", {
  chains <- list(matrix(1:6 + 0.5, 3), matrix(7:12 + 0.5, 3))
  arr <- array(c(chains[[1]][, 1], chains[[2]][, 1], chains[[1]][, 2], chains[[2]][, 2]),
               c(3, 2, 2), dimnames = list(iteration = NULL, chain = NULL,
                                           variable = c("lambda[a]", "theta")))
  expect_identical(as_draws_chains(chains, c("lambda[a]", "theta")),
                   posterior::as_draws_array(arr))
  expect_identical(as_draws_chains(chains, c("lambda[a]", "theta"), 2L),
                   posterior::as_draws_array(arr[, , 2, drop = FALSE]))
  expect_error(as_draws_chains(chains, c("x", "x")), "Duplicate variable names")
})
