# The gamma chain's compiled pieces (src/core/gamma_chain.cpp) against the
# R code they replaced (helper-reference.R): the same values and, for the
# draws and moves, the same draws from the same seed.

gc_routine <- function(name) get(paste0("_TolvaneCore_gamma_", name), asNamespace("Tolvane"))$address

# z near 0 and at it, about the cut between besselI() and the asymptotic
# series (w = 50 + nu^2, here z about 625 at shape 1), far out (where the
# variance gives way to its normal limit, 1e14) and at the top of doubles.
gc_z <- c(0, 5e-324, 1e-300, 1e-12, 0.02, 1, 3.99, 4, 624, 626, 1e4, 1e9, 1e14, 2e14, 1e40,
          1e300)
gc_shapes <- c(0.01, 0.3, 1, 2.5, 40, 400)

test_that("log S(z) and the counts' moments are the R code's, value for value", {
  for (a in gc_shapes) {
    lab <- paste("shape", a)
    expect_identical(Tolvane:::log_bessel_sum(gc_z, a),
                     suppressWarnings(ref_log_bessel_sum(gc_z, a)), label = lab)
    expect_identical(suppressWarnings(Tolvane:::bessel_moments(gc_z, a)),
                     suppressWarnings(ref_bessel_moments(gc_z, a)), label = lab)
    expect_identical(.Call(gc_routine("bessel"), gc_z, a, 2L),
                     sqrt(gc_z) * ref_bessel_ratio(2 * sqrt(gc_z), a - 1), label = lab)
  }
  # Sums of the law's terms where the ratio fails, and R's own besselI()
  # beside them.
  expect_equal(Tolvane:::log_bessel_sum(c(2, 50), 3),
               log(besselI(2 * sqrt(c(2, 50)), 2)) - log(c(2, 50)), tolerance = 1e-13)
  expect_identical(Tolvane:::bessel_moments(c(NaN, Inf), 1), list(mean = c(NaN, NaN),
                                                                  var = c(NaN, NaN)))
})

test_that("the step density and its derivatives are the R code's", {
  set.seed(3)
  x <- c(exp(stats::rnorm(40, 0, 3)), 1e-300, 1, 1e300)
  y <- c(exp(stats::rnorm(40, 0, 3)), 1, 1e-300, 1)
  pg <- c(exp(stats::rnorm(40, 0, 4)), 0, 1e6, 1e-6)
  for (a in gc_shapes) {
    expect_identical(Tolvane:::transition_log_density(y, x, pg, a),
                     suppressWarnings(ref_transition_log_density(y, x, pg, a)))
    for (h in c(TRUE, FALSE))
      expect_identical(suppressWarnings(Tolvane:::gamma_chain(a)$step_derivatives(
        log(x), log(y), x, y, pg, h)), suppressWarnings(ref_gamma_step_derivatives(x, y, pg, a, h)),
        label = paste("shape", a, "hessian", h))
  }
  # Recycled as R's arithmetic recycles.
  expect_identical(Tolvane:::transition_log_density(2, c(0.5, 1, 3), 1.5, 2),
                   ref_transition_log_density(2, c(0.5, 1, 3), 1.5, 2))
  expect_identical(Tolvane:::transition_log_density(numeric(0), 1, 1, 2), numeric(0))
})

test_that("the counts are drawn as the R code drew them, draw for draw", {
  set.seed(5)
  z <- c(0, exp(stats::rnorm(300, 0, 5)), 0, 0.997, 3.99, 4, 4.01, 5e-324, 1e8)
  for (a in c(0.05, 1, 2.5, 40)) {
    set.seed(9)
    ref <- ref_draw_bessel(z, a)
    ref_seed <- .Random.seed
    set.seed(9)
    expect_identical(Tolvane:::draw_bessel(z, a), ref, label = paste("shape", a))
    expect_identical(.Random.seed, ref_seed)
  }
  expect_identical(Tolvane:::draw_bessel(c(0, 0), 2), c(0, 0))
  expect_error(Tolvane:::draw_bessel(c(1, -1), 2), "finite and non-negative")
  expect_error(Tolvane:::draw_bessel(1, 0), "`shape` must be a number")
  # Past about 1e19 the law's slopes fall below the rounding of its log.
  expect_error(Tolvane:::draw_bessel(1e30, 1), "double precision")
})

# Two items over periods (strengths 1-3 and 4-5, transitions from 1, 2
# and 4, the second over two steps) and three records between them.
gc_layout <- list(from = c(1L, 2L, 4L), gap = c(1, 2, 1), first = c(TRUE, FALSE, FALSE, TRUE, FALSE),
                  item = c(1, 1, 1, 2, 2), cont = c(FALSE, TRUE, TRUE, FALSE, TRUE),
                  has_next = c(TRUE, TRUE, FALSE, TRUE, FALSE),
                  pairs = list(c(1L, 2L, 5L), c(4L, 5L, 3L), c(2, 1, 0.5), c(0, 1, 1.5), c(1, 0, -1)))
gc_prior <- c(2, 1.5, log(1e-6), log(1e6))

test_that("phi's and the rescalings' slice steps draw as the R code did", {
  lay <- gc_layout
  lambda <- c(0.4, 1.3, 2.2, 0.05, 3)
  # Per period: the strengths, transitions in and out; then all at once.
  groups <- list(list(s = c(1L, 4L), tr = c(1L, 3L), mf = c(1, 1), mt = c(0, 0), starts = c(1L, 4L)),
                 list(s = c(2L, 5L), tr = c(1L, 3L, 2L), mf = c(0, 0, 1), mt = c(1, 1, 0),
                      starts = integer(0)),
                 list(s = 3L, tr = 2L, mf = 0, mt = 1, starts = integer(0)),
                 list(s = 1:5, tr = 1:3, mf = c(1, 1, 1), mt = c(1, 1, 1), starts = c(1L, 4L)))
  flat <- function(key) as.integer(unlist(lapply(groups, `[[`, key)))
  ptr <- function(key) c(0L, cumsum(lengths(lapply(groups, `[[`, key))))
  compiled_groups <- list(ptr("s"), flat("s"), ptr("tr"), flat("tr"), flat("mf"), flat("mt"),
                          ptr("starts"), flat("starts"))
  for (case in list(list(a = 0.3, u = -2, unit = FALSE), list(a = 1, u = 1, unit = TRUE),
                    list(a = 4, u = 3, unit = FALSE))) {
    gap <- if (case$unit) c(1, 1, 1) else lay$gap
    run <- function(f) {
      set.seed(21)
      list(f(), .Random.seed)
    }
    expect_identical(
      run(function() .Call(gc_routine("phi"), case$u, lambda, lay$from, gap, case$unit, case$a,
                           gc_prior, 1)),
      run(function() ref_gamma_phi(case$u, lambda, lay$from, gap, case$unit, case$a, gc_prior, 1)))
    pg <- ref_phi_of(exp(case$u), gap, case$unit)
    expect_identical(
      run(function() .Call(gc_routine("rescale"), lambda, lay$from, pg, case$a, compiled_groups,
                           0.5)),
      run(function() ref_gamma_rescale(lambda, lay$from, pg, case$a, groups, 0.5)))
    X <- log(lambda)
    m <- ave(X, lay$item)
    expect_identical(
      run(function() .Call(gc_routine("phi_scale"), case$u, m, X - m, 2L, lay$from, gap,
                           case$unit, lay$first, case$a, gc_prior, lay$pairs, 0.2, -0.1, 1)),
      run(function() ref_gamma_phi_scale(case$u, m, X - m, 2L, lay$from, gap, case$unit,
                                         lay$first, case$a, gc_prior, lay$pairs, 0.2, -0.1, 1)))
  }
})

test_that("the leapfrog path is the R code's", {
  lay <- gc_layout
  f <- list(l = c(1.2, 0.9, 1.5, 0.7, 1.1), m = c(-0.3, -0.2, 0, -0.4, 0))
  X <- log(c(0.4, 1.3, 2.2, 0.05, 3))
  for (case in list(list(a = 0.3, pg = c(0.5, 2, 20), steps = 1L, e = 0.1),
                    list(a = 2, pg = c(30, 0, 4), steps = 7L, e = 0.3),
                    # A path that overflows: stopped, h1 -Inf.
                    list(a = 1, pg = c(1, 1, 1), steps = 5L, e = 400))) {
    got <- .Call(gc_routine("leapfrog"), X, cos(1:5), case$e, case$steps, f$l, f$m, lay$cont,
                 lay$has_next, list(case$a, case$pg, lay$from, lay$first), lay$pairs, 0.2, -0.1)
    ref <- suppressWarnings(ref_gamma_leapfrog(X, cos(1:5), case$e, case$steps, f, lay$cont,
                                               lay$has_next, case$a, case$pg, lay$from, lay$first,
                                               lay$item, lay$pairs, 0.2, -0.1))
    expect_identical(got[-3], ref, label = paste("shape", case$a))
  }
})
