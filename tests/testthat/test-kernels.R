# The kernels against the plain-R references in helper-reference.R: same
# values bit for bit, same errors, same seed afterwards.

test_that("updateZ_and_rowsums matches the reference on random input", {
  set.seed(20261216)
  for (case in 1:40) {
    n <- sample(0:12, 1)
    args <- random_pair_args(n, n_strengths = sample(1:8, 1),
                             extra_cols = sample(0:2, 1), p_bad = runif(1, 0, 0.3))
    expect_matches_reference(updateZ_and_rowsums, ref_updateZ, args, seed = case)
  }
})

test_that("updateZ_and_rowsums handles its edge cases like the reference", {
  z3 <- matrix(0L, 3, 3)
  cases <- list(
    "n = 0" = list(matrix(integer(), 0, 0), integer(), numeric()),
    "n = 0, extra columns" = list(matrix(integer(), 0, 2), integer(), numeric()),
    "n = 1" = list(matrix(5L, 1, 1), 1L, 2),
    "lower triangle and diagonal only" = list(matrix(c(4L, 2, 3, 0, 4, 1, 0, 0, 4), 3), 1:3, c(1, 2, 3)),
    "one strength shared" = list(matrix(2L, 3, 3), c(1L, 1L, 1L), 0.7),
    "zero strength beside a positive one" = list(matrix(1L, 3, 3), 1:3, c(0, 2, 0)),
    "negative strength, positive sum" = list(matrix(1L, 2, 2), 1:2, c(-1, 3)),
    "negative sum" = list(matrix(1L, 2, 2), 1:2, c(-3, 1)),
    "infinite strength" = list(matrix(1L, 3, 3), 1:3, c(Inf, 1, 1)),
    "sum overflows" = list(matrix(1L, 2, 2), 1:2, c(1e308, 1e308)),
    "missing strengths" = list(matrix(1L, 4, 4), c(NA, 1L, 2L, 3L), c(1, NA, NaN)),
    "index out of range" = list(matrix(1L, 3, 3), c(0L, -1L, 9L), 1),
    "extra entries in strength_index" = list(matrix(1L, 2, 2), c(1L, 2L, NA, 99L), c(1, 2)),
    "counts NA and negative" = list(matrix(c(0L, NA, -2L, 1L), 2, 2), 1:2, c(1, 1)),
    "double counts" = list(matrix(c(0, 2, 3, 0), 2, 2), c(1, 2), c(1, 1)),
    "logical counts" = list(matrix(TRUE, 3, 3), 1:3, c(1, 2, 3)),
    "factor index" = list(matrix(1L, 3, 3), factor(c("b", "a", "b")), c(2, 5)),
    "matrix of strengths" = list(matrix(1L, 2, 2), 3:4, matrix(1:4, 2)),
    "logical strengths" = list(matrix(1L, 2, 2), 1:2, c(TRUE, TRUE)),
    "huge counts" = list(matrix(.Machine$integer.max, 2, 2), 1:2, c(1, 1))
  )
  for (name in names(cases)) {
    expect_matches_reference(updateZ_and_rowsums, ref_updateZ, cases[[name]], info = name)
  }
})

test_that("updateZ_and_rowsums returns the documented shapes and draws nothing for zeros", {
  set.seed(3)
  before <- .Random.seed
  out <- updateZ_and_rowsums(matrix(0L, 4, 6), 1:4, rep(1, 4))
  expect_identical(.Random.seed, before)
  expect_identical(out, list(Z = matrix(0, 4, 4), rowSumsZ = numeric(4)))
  empty <- updateZ_and_rowsums(matrix(integer(), 0, 0), integer(), numeric())
  expect_identical(empty, list(Z = matrix(numeric(), 0, 0), rowSumsZ = numeric()))
  expect_identical(.Random.seed, before)
})

test_that("updateZ_and_rowsums gives exact gamma draws on a larger problem", {
  set.seed(8)
  n <- 150
  counts <- matrix(rpois(n * n, 0.3), n, n)
  args <- list(counts, seq_len(n), rgamma(n, 3))
  expect_matches_reference(updateZ_and_rowsums, ref_updateZ, args)
  out <- updateZ_and_rowsums(counts, seq_len(n), args[[3]])
  expect_identical(out$Z, t(out$Z))
  expect_identical(out$rowSumsZ, apply(out$Z, 1, function(r) Reduce(`+`, r, 0)))
})

test_that("pl_grouped_augmentation_cpp matches the reference on random input", {
  set.seed(42)
  for (case in 1:40) {
    J <- sample(1:9, 1)
    args <- random_pl_args(N = sample(1:15, 1), L = sample(0:J, 1), J = J,
                           K = sample(1:3, 1), p_bad = sample(c(0, 0, 0.02, 0.1), 1))
    expect_matches_reference(pl_grouped_augmentation_cpp, ref_pl, args, seed = case)
  }
})

test_that("pl_grouped_augmentation_cpp handles its edge cases like the reference", {
  s <- matrix(c(1, 2, 3, 4, 5, 6), 2, 3)
  cases <- list(
    "no rankings" = list(matrix(integer(), 0, 2), integer(), s),
    "no positions" = list(matrix(integer(), 3, 0), c(1L, 2L, 1L), s),
    "no positions, bad label" = list(matrix(integer(), 2, 0), c(1L, 3L), s),
    "no positions, bad strength" = list(matrix(integer(), 1, 0), 2L, rbind(1:3, c(1, 0, 1))),
    "no clusters" = list(matrix(integer(), 0, 2), integer(), matrix(numeric(), 0, 3)),
    "no items" = list(matrix(integer(), 0, 2), integer(), matrix(numeric(), 2, 0)),
    "label length wins over empty strengths" = list(matrix(integer(), 0, 2), 1L, matrix(numeric(), 0, 0)),
    "unused cluster may be bad" = list(rbind(c(1L, 2L)), 1L, rbind(c(1, 2, 3), c(NaN, 0, -1))),
    "sum overflows" = list(rbind(c(1L, 2L), c(2L, 1L)), c(1L, 2L), rbind(c(1, 2, 3), c(1e308, 1e308, 1))),
    "overflow with no positions" = list(matrix(integer(), 1, 0), 1L, rbind(c(1e308, 1e308))),
    "cancellation to zero" = list(rbind(c(1L, 2L)), 1L, rbind(c(1e20, 1))),
    "full rankings" = list(rbind(c(3L, 1L, 2L), c(2L, 3L, 1L)), c(1L, 2L), s),
    "repeated item" = list(rbind(c(1L, 1L), c(2L, 2L)), c(1L, 1L), rbind(c(1, 1, 5))),
    "repeats exhaust the risk set" = list(rbind(c(3L, 3L, 3L)), 1L, rbind(c(1, 1, 1))),
    "NA label" = list(rbind(1L), NA_integer_, s),
    "NA id after a draw" = list(rbind(c(1L, NA)), 1L, s),
    "error in a later ranking" = list(rbind(c(1L, 2L), c(2L, 9L)), c(1L, 1L), s),
    "double rankings" = list(rbind(c(1, 2), c(3, 1)), c(2, 1), s),
    "ids coerced to NA" = list(rbind(c(1, 1e10)), 1L, s),
    "factor labels" = list(rbind(1:2, 2:3), factor(c("x", "y")), s),
    "integer strengths" = list(rbind(1:2), 1L, matrix(1:3, 1)),
    "tiny strengths" = list(rbind(c(1L, 2L)), 1L, rbind(c(1e-310, 1e-310)))
  )
  for (name in names(cases)) {
    expect_matches_reference(pl_grouped_augmentation_cpp, ref_pl, cases[[name]], info = name)
  }
})

test_that("pl_grouped_augmentation_cpp gives the exposure of each position", {
  set.seed(5)
  out <- pl_grouped_augmentation_cpp(rbind(c(2L, 4L), c(1L, 3L)), c(1L, 1L), rbind(1:4))
  aug <- out$augmentation
  expect_identical(out$exposure[1, ], c(sum(aug[1, ]), aug[1, 1], sum(aug[1, ]), sum(aug[1, ])))
  expect_identical(out$exposure[2, ], c(aug[2, 1], sum(aug[2, ]), sum(aug[2, ]), sum(aug[2, ])))
  expect_identical(names(out), c("augmentation", "exposure"))
  expect_identical(attributes(out$exposure), list(dim = c(2L, 4L)))
})

test_that("the kernels' own messages are exact", {
  s <- rbind(c(1, 2, 3))
  cases <- list(
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1:2, s),
         "`ranking_cluster` must have one label per ranking."),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1L, matrix(numeric(), 0, 3)),
         "`latent_strength` must have at least one row and one column."),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 2L, s),
         "`ranking_cluster` contains an out-of-range label."),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1L, rbind(c(1, -2, 3))),
         "`latent_strength` must be finite and strictly positive."),
    list(pl_grouped_augmentation_cpp, list(rbind(4L), 1L, s),
         "`rankings` contains an out-of-range item id."),
    list(pl_grouped_augmentation_cpp, list(rbind(c(1L, 2L)), 1L, rbind(c(1e20, 1))),
         "PL risk-set strength became non-positive."),
    list(updateZ_and_rowsums, list(matrix(1L, 3, 2), 1:3, 1),
         "`pair_counts` must have at least as many columns as rows."),
    list(updateZ_and_rowsums, list(matrix(1L, 3, 3), 1:2, 1),
         "`strength_index` must have an entry for every row of `pair_counts`.")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
})

test_that("conversion errors are exact, come in argument order and draw nothing", {
  s <- rbind(c(1, 2))
  msg <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  cases <- list(
    list(updateZ_and_rowsums, list(NULL, NULL, NULL), msg("NULL", "integer")),
    list(updateZ_and_rowsums, list(matrix(1L), NULL, NULL), msg("NULL", "integer")),
    list(updateZ_and_rowsums, list(matrix(1L), 1L, NULL), msg("NULL", "double")),
    list(updateZ_and_rowsums, list(matrix("a"), NULL, NULL), msg("character", "integer")),
    list(updateZ_and_rowsums, list(1:4, NULL, NULL), "Not a matrix."),
    list(updateZ_and_rowsums, list(array(1L, c(2, 2, 2)), 1:2, 1), "Not a matrix."),
    list(updateZ_and_rowsums, list(matrix(1L), list(1), 1), msg("list", "integer")),
    list(updateZ_and_rowsums, list(matrix(1L), 1L, "1"), msg("character", "double")),
    list(pl_grouped_augmentation_cpp, list(NULL, NULL, NULL), msg("NULL", "integer")),
    list(pl_grouped_augmentation_cpp, list(1:2, 1L, s), "Not a matrix."),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), sum, s), msg("builtin", "integer")),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1L, NULL), msg("NULL", "double")),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1L, c(1, 2)), "Not a matrix."),
    list(pl_grouped_augmentation_cpp, list(rbind(1L), 1L, array(1, c(1, 2, 1))), "Not a matrix."),
    list(pl_grouped_augmentation_cpp, list(matrix(list(1), 1, 1), 1L, NULL), msg("list", "integer"))
  )
  for (case in cases) {
    set.seed(11)
    before <- .Random.seed
    expect_error(do.call(case[[1]], case[[2]]), case[[3]], fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("a conversion error in a fresh session still leaves a seed", {
  if (exists(".Random.seed", globalenv())) {
    old <- get(".Random.seed", globalenv())
    on.exit(assign(".Random.seed", old, globalenv()))
    rm(".Random.seed", envir = globalenv())
  }
  expect_error(updateZ_and_rowsums(NULL, 1L, 1), "Not compatible")
  expect_true(exists(".Random.seed", globalenv()))
})

test_that("inputs of the target type are used in place", {
  counts <- matrix(2L, 3, 3)
  index <- 1:3
  strengths <- c(1, 2, 3)
  attr(strengths, "class") <- "odd"
  set.seed(1)
  a <- updateZ_and_rowsums(counts, index, strengths)
  set.seed(1)
  b <- updateZ_and_rowsums(matrix(2, 3, 3), c(1, 2, 3), c(1, 2, 3))
  expect_identical(a, b)
  expect_identical(counts, matrix(2L, 3, 3))
})

test_that("errors are signalled through base stop, whatever `stop` is in scope", {
  called <- FALSE
  assign("stop", function(...) called <<- TRUE, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  attach(list(stop = function(...) called <<- TRUE), name = "tolvane_fake_stop",
         warn.conflicts = FALSE)
  on.exit(detach("tolvane_fake_stop"), add = TRUE)
  expect_error(pl_grouped_augmentation_cpp(rbind(9L), 1L, rbind(1)), "out-of-range item id")
  expect_error(updateZ_and_rowsums(NULL, 1, 1), "Not compatible")
  expect_false(called)
})

test_that("the routine table is registered and dynamic lookup is off", {
  routines <- getDLLRegisteredRoutines("Tolvane")
  expect_identical(
    unname(vapply(routines$.Call, function(r) r$name, "")),
    c("_Tolvane_pl_grouped_augmentation_cpp", "_Tolvane_updateZ_and_rowsums")
  )
  expect_identical(unname(vapply(routines$.Call, function(r) r$numParameters, 0L)), c(3L, 3L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  expect_false(getLoadedDLLs()[["Tolvane"]][["dynamicLookup"]])
  # R_init_Tolvane is a symbol of the library, but not a registered routine.
  for (name in c("updateZ_and_rowsums", "R_init_Tolvane", "_Tolvane_nothing")) {
    expect_error(.Call(name, NULL, NULL, NULL, PACKAGE = "Tolvane"))
  }
  expect_error(.Call("_Tolvane_updateZ_and_rowsums", matrix(1L), 1L, PACKAGE = "Tolvane"))
})

# An R error inside R's own functions (a failed allocation, a warning turned
# into an error) must unwind the call: nothing stays protected, the
# random-number scope closes, and the next call syncs the seed as usual.
expect_seed_in_sync <- function() {
  set.seed(9)
  a <- updateZ_and_rowsums(matrix(1L, 2, 2), 1:2, c(1, 1))$Z[1, 2]
  u <- runif(1)
  set.seed(9)
  expect_identical(c(a, u), c(rgamma(1, 1, scale = 1 / 2), runif(1)))
}

vcells_mb <- function() {
  invisible(gc())
  gc()[2, 2]
}

with_vsize_limit <- function(extra_mb, code) {
  invisible(gc())
  limit <- max(gc()[2, 4] + 1, vcells_mb() + extra_mb)
  if (!is.finite(mem.maxVSize(limit))) skip("cannot set a vector memory limit")
  on.exit(mem.maxVSize(Inf))
  force(code)
}

test_that("a failed allocation of the results unwinds and leaks nothing", {
  skip_on_cran()
  base <- vcells_mb()
  rankings <- matrix(rep(1:200, each = 20000L), 20000L, 200L)  # 16 MB, kept in place
  strengths <- matrix(1, 1, 20000L)                           # exposure would be 3.2 GB
  err <- with_vsize_limit(100, tryCatch(
    pl_grouped_augmentation_cpp(rankings, rep(1L, 20000L), strengths),
    error = conditionMessage
  ))
  expect_match(err, "memory")
  rm(rankings, strengths)
  expect_lt(vcells_mb() - base, 4)
  expect_seed_in_sync()

  counts <- matrix(1L, 4000L, 4000L)  # 64 MB; Z would be 128 MB
  err <- with_vsize_limit(64, tryCatch(
    updateZ_and_rowsums(counts, rep(1L, 4000L), 1),
    error = conditionMessage
  ))
  expect_match(err, "memory")
  rm(counts)
  expect_lt(vcells_mb() - base, 4)
  expect_seed_in_sync()
})

test_that("a coercion warning turned into an error unwinds and leaks nothing", {
  skip_on_cran()
  base <- vcells_mb()
  counts <- matrix(1L, 3000L, 3000L)
  withr::local_options(warn = 2)
  expect_error(updateZ_and_rowsums(counts, c(1e10, rep(1, 2999)), 1), "coercion")
  expect_error(pl_grouped_augmentation_cpp(counts, 1L, rbind(c(1, 2))), "one label")
  expect_error(pl_grouped_augmentation_cpp(rbind(c(1, 1e10)), 1L, rbind(c(1, 2))), "coercion")
  rm(counts)
  expect_lt(vcells_mb() - base, 4)
  expect_seed_in_sync()
})

test_that("Tolvane's routine table keeps its two routines; TolvaneCore has its own", {
  main <- getDLLRegisteredRoutines("Tolvane")
  expect_identical(sort(names(main$.Call)),
                   c("_Tolvane_pl_grouped_augmentation_cpp", "_Tolvane_updateZ_and_rowsums"))
  expect_identical(lengths(main[c(".C", ".Fortran", ".External")], use.names = FALSE), c(0L, 0L, 0L))
  core <- getDLLRegisteredRoutines("TolvaneCore")
  expect_identical(sort(names(core$.Call)),
                   sort(c("_TolvaneCore_chain_autocovariances", "_TolvaneCore_dl_loglik",
                          "_TolvaneCore_pairs_grad", "_TolvaneCore_pairs_loglik",
                          "_TolvaneCore_pairs_logprod", "_TolvaneCore_col_rank",
                          "_TolvaneCore_split_rhat", "_TolvaneCore_split_ess",
                          "_TolvaneCore_pl_draws_loglik", "_TolvaneCore_pairs_sweeps",
                          "_TolvaneCore_pairs_hmc_sweeps", "_TolvaneCore_pl_sweeps",
                          "_TolvaneCore_pairs_group_sweeps",
                          "_TolvaneCore_pairs_group_hmc_sweeps", "_TolvaneCore_pl_group_sweeps",
                          "_TolvaneCore_pl_mixture_sweeps",
                          "_TolvaneCore_team_rankings_loglik", "_TolvaneCore_team_sums",
                          "_TolvaneCore_tri_factor",
                          "_TolvaneCore_tri_solve", "_TolvaneCore_dynamic_leapfrog",
                          "_TolvaneCore_dynamic_newton", "_TolvaneCore_dynamic_ratio",
                          "_TolvaneCore_dynamic_rescale", "_TolvaneCore_dynamic_sigma",
                          "_TolvaneCore_dynamic_phi", "_TolvaneCore_dynamic_phi_nc",
                          "_TolvaneCore_dynamic_phi_scale", "_TolvaneCore_dynamic_joint",
                          "_TolvaneCore_walk_joint",
                          "_TolvaneCore_dynamic_sigma_nc",
                          paste0("_TolvaneCore_gamma_", c("bessel", "log_step", "derivatives",
                                                           "counts", "phi", "rescale",
                                                           "phi_scale", "leapfrog")),
                          "_TolvaneCore_walk_sweeps", "_TolvaneCore_expert_loglik",
                          "_TolvaneCore_expert_row_step", "_TolvaneCore_mixture_estep")))
  expect_false(unclass(getLoadedDLLs()[["TolvaneCore"]])$dynamicLookup)
})

test_that("TolvaneCore's routines refuse malformed input with an R error", {
  ac <- `_TolvaneCore_chain_autocovariances`
  ll <- `_TolvaneCore_pairs_loglik`
  gr <- `_TolvaneCore_pairs_grad`
  tr <- `_TolvaneCore_team_rankings_loglik`
  ts <- `_TolvaneCore_team_sums`
  sr <- `_TolvaneCore_split_rhat`
  se <- `_TolvaneCore_split_ess`
  y <- matrix(0.5, 4, 6)
  d <- c(0.1, -0.2, 0.3)
  w <- c(1, 2, 0)
  # Records sorted by i: sides (1, 2), (1, 3), (2, 3).
  grad <- function(...) {
    a <- list(d = d, c = NULL, A = w, B = w, ends_i = 2:3, strength_i = 1:2,
              order_j = 1:3, ends_j = 1:3, strength_j = c(2L, 3L, 3L), S = 3L, home = NULL,
              b = NULL)
    a[names(list(...))] <- list(...)
    do.call(.Call, unname(c(list(gr), a)))
  }
  # Two stages of one set of three items, ties up to 2.
  dl <- function(...) {
    a <- list(ends = c(3L, 5L), items = c(1:3, 1L, 3L), g = c(1L, 1L), w = c(1, 2),
              A = matrix(0.5, 1, 3), n = c(2, 1), X = d, U = 0.2, what = 2L)
    a[names(list(...))] <- list(...)
    do.call(.Call, unname(c(list(`_TolvaneCore_dl_loglik`), a)))
  }
  cases <- list(
    list(quote(.Call(ac, 1:24, 4L, 2L, 0L, 1L)), "`yc` must be a double"),
    list(quote(.Call(ac, as.numeric(1:24), 4L, 2L, 0L, 1L)), "must be a matrix"),
    list(quote(.Call(ac, y, 4, 2L, 0L, 1L)), "`n` must be an integer vector"),
    list(quote(.Call(ac, y, NA_integer_, 2L, 0L, 1L)), "`n` must be an integer in"),
    list(quote(.Call(ac, y, 3L, 2L, 0L, 1L)), "`n` = 3 rows"),
    list(quote(.Call(ac, y, 4L, 4L, 0L, 1L)), "multiple of `m`"),
    list(quote(.Call(ac, y, 4L, 0L, 0L, 1L)), "`m` must be an integer in"),
    list(quote(.Call(ac, y, 4L, 2L, 4L, 1L)), "`lags` must lie in \\[0, 3\\]"),
    list(quote(.Call(ac, y, 4L, 2L, c(0L, NA), 1L)), "`lags` must lie in"),
    list(quote(.Call(ac, y, 4L, 2L, 0L, 4L)), "`cols` must lie in \\[1, 3\\]"),
    list(quote(.Call(ac, y, 4L, 2L, 0L, factor("a"))), "not of type factor"),
    list(quote(.Call(ac, y, 4L, 2L, 0L)), "Incorrect number of arguments"),
    list(quote(.Call(`_TolvaneCore_col_rank`, y, 1L)), "`fold` must be TRUE or FALSE"),
    list(quote(.Call(sr, 1:4, 2L, 0:1, logical(1))), "`x` must be a double"),
    list(quote(.Call(sr, y[, 1], 2L, 0:1, logical(1))), "`x` must be a matrix"),
    list(quote(.Call(sr, y, 5L, 0L, logical(6))), "`n` must be an integer in \\[1, 4\\]"),
    list(quote(.Call(sr, y, 2L, integer(0), logical(6))), "at least one chain"),
    list(quote(.Call(sr, y, 2L, c(0L, 3L), logical(6))), "`starts` must lie in \\[0, 2\\]"),
    list(quote(.Call(sr, y, 2L, c(0, 2), logical(6))), "`starts` must be an integer"),
    list(quote(.Call(sr, y, 2L, c(0L, 2L), logical(5))), "`skip` must have length 6"),
    list(quote(.Call(sr, y, 2L, c(0L, 2L), c(NA, logical(5)))), "`skip` must not be missing"),
    list(quote(.Call(se, y, 2L, c(0L, 2L), 0:5, NULL)), "`skip` must be a logical"),
    list(quote(.Call(se, y, 2L, c(0L, 2L), logical(6), 1:6)), "`below` must be a double"),
    list(quote(.Call(se, y, 2L, c(0L, 2L), logical(6), 1)), "`below` must have length 6"),
    list(quote(.Call(ll, 1:3, NULL, w, w)), "`d` must be a double"),
    list(quote(.Call(ll, d, NULL, w[-1], w)), "`A` must have length 3, not 2"),
    list(quote(.Call(ll, d, NULL, w, list(1, 2, 3))), "`B` must be a double"),
    list(quote(.Call(ll, d, c(0, 1), w, w)), "`c` must have length 1"),
    list(quote(.Call(ll, d, "0", w, w)), "`c` must be a double"),
    list(quote(grad(S = -1L)), "`S` must be an integer in"),
    list(quote(grad(S = 2L)), "`strength_j` must lie in \\[1, 2\\]: entry 2"),
    list(quote(grad(strength_i = c(1L, 4L))), "`strength_i` must lie in \\[1, 3\\]"),
    list(quote(grad(ends_i = c(2L, 4L))), "`ends_i` must lie in \\[1, 3\\]"),
    list(quote(grad(strength_i = 1L)), "`strength_i` must have length 2"),
    list(quote(grad(order_j = 1:2)), "`order_j` must have length 3"),
    list(quote(grad(order_j = c(1L, 0L, 3L))), "`order_j` must lie in"),
    list(quote(grad(ends_j = c(1L, NA, 3L))), "`ends_j` must lie in"),
    list(quote(grad(strength_j = c(2, 3, 3))), "`strength_j` must be an integer"),
    list(quote(grad(home = 1)), "`home` must have length 3"),
    list(quote(grad(b = 1)), "`b` must have length 3"),
    list(quote(dl(ends = c(3L, 3L))), "`ends` must increase strictly within \\[1, 5\\]: entry 2"),
    list(quote(dl(ends = c(3L, 4L))), "`ends` must end at the length of `items`"),
    list(quote(dl(items = c(1:3, 1L, 4L))), "`items` must lie in \\[1, 3\\]"),
    list(quote(dl(g = c(1L, 2L))), "`g` must lie in \\[1, 1\\]"),
    list(quote(dl(w = 1)), "`w` must have length 2"),
    list(quote(dl(n = c(2, 1, 1, 1), U = 1:3 / 10)), "`n` must have length in \\[1, 3\\], not 4"),
    list(quote(dl(A = c(0.5, 0.5, 0.5))), "`A` must be a matrix"),
    list(quote(dl(X = c(d, 1))), "`X` must have a multiple of 3 entries"),
    list(quote(dl(U = c(0.2, 0.1))), "`U` must have length 1"),
    list(quote(dl(X = c(d, d))), "`U` must have length 2"),
    list(quote(dl(X = c(d, d), U = c(0.2, 0.1))), "A gradient needs one point, not 2"),
    list(quote(dl(what = 3L)), "`what` must be an integer in \\[0, 2\\]"),
    list(quote(.Call(tr, 1, 1, 2L, 1L, 1L, 1L, TRUE)), "`e` must lie in \\[1, 1\\]"),
    list(quote(.Call(tr, c(1, 2), 1, 1L, 1L, 3L, 1L, TRUE)), "`rest` must lie in \\[1, 2\\]"),
    list(quote(.Call(tr, c(1, 2), 1, 1L, 1:2, 2L, 1L, TRUE)), "`pos` must have length 1"),
    list(quote(.Call(tr, c(1, 2), 1, 1L, 1L, 2L, 2L, TRUE)), "`rest_row` must lie in"),
    list(quote(.Call(tr, c(1, 2), 1, 1L, 1L, 2L, 1:2, TRUE)), "`rest_row` must have length 1"),
    list(quote(.Call(tr, c(1, 2), 1, 1L, 1L, 2L, 1L, NA)), "`grad` must be TRUE or FALSE"),
    list(quote(.Call(tr, 1:2, 1, 1L, 1L, 2L, 1L, TRUE)), "`s` must be a double"),
    list(quote(.Call(ts, 1, 2L, 1, 1L, 1L)), "`index` must lie in \\[1, 1\\]"),
    list(quote(.Call(ts, 1, 1L, 1, 2L, 1L)), "`by` must lie in \\[1, 1\\]"),
    list(quote(.Call(ts, 1, 1L, c(1, 2), 1L, 1L)), "`weight` must have length 1"),
    list(quote(.Call(ts, 1, 1L, 1, 1L, -1L)), "`n` must be an integer in"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # No records: a zero gradient of the right length.
  expect_identical(.Call(gr, numeric(0), 0, numeric(0), numeric(0), integer(0), integer(0),
                         integer(0), integer(0), integer(0), 2L, numeric(0), NULL), numeric(4))
  expect_identical(.Call(ll, numeric(0), NULL, numeric(0), numeric(0)), 0)
  expect_identical(.Call(ac, matrix(0, 1, 0), 1L, 1L, 0L, integer(0)), matrix(0, 1, 0))
  # No stages: log Z of none, a log-likelihood of the sums of A and n alone.
  expect_identical(dl(ends = integer(0), items = integer(0), g = integer(0), w = numeric(0),
                      what = 0L), matrix(0, 0, 1))
  expect_identical(dl(ends = integer(0), items = integer(0), g = integer(0), w = numeric(0)),
                   c(sum(0.5 * d) + 0.2, rep(0.5, 3), 1))
})

test_that("pl_draws_loglik refuses malformed input with an R error", {
  # Two draws of two sets of three items; rows (1, 2 | rest 3) and (3 | rest
  # 1, 2); three rankings, the last carrying no information.
  pd <- function(...) {
    a <- list(lambda = array(1, c(2, 2, 3)), e = c(2L, 1L), items = c(1L, 3L, 2L),
              rest_items = c(3L, 1L, 2L), rest_ends = c(1L, 3L), row = c(1L, 2L, 0L),
              weight = c(1, 2, 1), group = c(2L, 1L, 1L), omega = NULL, X = NULL,
              judge = NULL, gamma = NULL)
    a[names(list(...))] <- list(...)
    do.call(.Call, unname(c(list(`_TolvaneCore_pl_draws_loglik`), a)))
  }
  expect_identical(dim(pd()), c(2L, 3L))
  cases <- list(
    list(quote(pd(lambda = matrix(1, 2, 3))), "`lambda` must be an array of draws x sets"),
    list(quote(pd(lambda = array(1L, c(2, 2, 3)))), "`lambda` must be a double"),
    list(quote(pd(lambda = array(1, c(0, 2, 3)))), "at least one draw"),
    list(quote(pd(e = c(1L, 2L))), "`e` must be positive and non-increasing: entry 2"),
    list(quote(pd(e = c(2L, NA))), "`e` must be positive"),
    list(quote(pd(items = 1:2)), "`items` must have length 3"),
    list(quote(pd(items = c(1L, 4L, 2L))), "`items` must lie in \\[1, 3\\]"),
    list(quote(pd(rest_items = c(3L, 0L, 2L))), "`rest_items` must lie in \\[1, 3\\]"),
    list(quote(pd(rest_ends = c(2L, 1L))), "`rest_ends` must increase strictly"),
    list(quote(pd(rest_ends = c(1L, 2L))), "`rest_ends` must end at the length"),
    list(quote(pd(rest_ends = 3L)), "`rest_ends` must have length 2"),
    list(quote(pd(rest_items = c(3L, 4L), rest_ends = NULL)), "`rest_items` must lie in \\[0, 3\\]"),
    list(quote(pd(rest_items = 1:3, rest_ends = NULL)), "`rest_items` must have length 2"),
    list(quote(pd(row = c(1L, 3L, 0L))), "`row` must lie in \\[0, 2\\]"),
    list(quote(pd(row = c(1, 2, 0))), "`row` must be an integer"),
    list(quote(pd(weight = 1)), "`weight` must have length 3"),
    list(quote(pd(group = c(2L, 3L, 1L))), "`group` must lie in \\[1, 2\\]"),
    list(quote(pd(group = NULL)), "With 2 sets of strengths, give"),
    list(quote(pd(omega = matrix(0.5, 2, 2))), "at most one of"),
    list(quote(pd(group = NULL, omega = matrix(0.5, 1, 2))), "`omega` must have length 4"),
    list(quote(pd(group = NULL, X = 1, judge = 1:3, gamma = 1)), "`X` must be a matrix"),
    list(quote(pd(group = NULL, X = matrix(1, 2, 1), judge = c(1L, 3L, 1L), gamma = 1:4 / 4)),
         "`judge` must lie in \\[1, 2\\]"),
    list(quote(pd(group = NULL, X = matrix(1, 2, 1), judge = c(1L, 2L, 1L), gamma = 1)),
         "`gamma` must have length 4"),
    list(quote(pd(gamma = 1)), "`judge` and `gamma` go with `X`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  # No rankings; no layout rows, every ranking carrying no information.
  expect_identical(pd(row = integer(0), weight = numeric(0), group = integer(0)),
                   matrix(0, 2, 0))
  expect_identical(pd(e = integer(0), items = integer(0), rest_items = integer(0),
                      rest_ends = integer(0), row = c(0L, 0L), weight = c(1, 2),
                      group = 1:2), matrix(0, 2, 2))
})
