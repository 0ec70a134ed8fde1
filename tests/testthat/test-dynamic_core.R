# The chain over periods' compiled routines (src/core/dynamic*.cpp) against
# the R code they replaced (helper-reference.R): identical values, and the
# same draws from the same seed.

# Teams entering late, skipping periods (gaps of 2 and 3 steps) and with
# ties and home sides; its layout, likelihood and per-item offsets.
core_league <- function() {
  set.seed(11)
  teams <- c("A", "B", "C", "D", "E")
  g <- do.call(rbind, lapply(1:7, function(t) {
    on <- if (t < 3) teams[1:3] else if (t %in% c(4, 5)) teams[c(1, 2, 4, 5)] else teams
    p <- t(replicate(6, sample(on, 2)))
    data.frame(winner = p[, 1], loser = p[, 2], tie = stats::runif(6) < 0.2,
               home = ifelse(stats::runif(6) < 0.5, p[, 1], p[, 2]), time = t)
  }))
  cmp <- Tolvane:::read_comparisons(g, NULL, NULL)
  lay <- Tolvane:::dynamic_layout(cmp, NULL, NULL)
  n <- lay$n_strengths
  has_next <- logical(n)
  has_next[lay$from] <- TRUE
  list(lay = lay, n = n, has_next = has_next,
       offset = sequence(rle(lay$item)$lengths) - 1L,
       lik = Tolvane:::pairs_likelihood(lay$comparisons, n))
}

test_that("the tridiagonal factor and solves match the R loops", {
  L <- core_league()
  n <- L$n
  cont <- L$offset > 0L
  for (k in 1:3) {
    set.seed(k)
    # An indefinite Hessian on the last try raises pivots.
    d <- if (k < 3) stats::rexp(n) + 1 else stats::rnorm(n)
    o <- numeric(n)
    o[L$lay$from] <- -stats::runif(length(L$lay$from))
    f <- .Call(Tolvane:::`_TolvaneCore_tri_factor`$address, d, o, cont, L$has_next)
    expect_identical(f, ref_tri_factor(d, o, L$offset, L$has_next))
    g <- stats::rnorm(n)
    for (back in c(FALSE, TRUE))
      expect_identical(.Call(Tolvane:::`_TolvaneCore_tri_solve`$address, f$l, f$m, cont,
                             L$has_next, g, back),
                       ref_tri_solve(f, g, L$offset, L$has_next, back))
    expect_identical(.Call(Tolvane:::`_TolvaneCore_tri_solve`$address, f$l, f$m, cont,
                           L$has_next, g, NA), ref_tri_times(f, g, L$lay$from))
  }
})

test_that("the compiled leapfrog path matches the R one for the walk and the log-normal chain", {
  L <- core_league()
  n <- L$n
  lay <- L$lay
  cont <- L$offset > 0L
  f <- ref_tri_factor(rep(4, n), replace(numeric(n), lay$from, -1), L$offset, L$has_next)
  cases <- list(walk = list(ch = Tolvane:::dynamic_chain("walk", 1.5, 0.4), kind = 0L,
                            pg = as.double(lay$gap)),
                lognormal = list(ch = Tolvane:::dynamic_chain("lognormal", 1, 0.8), kind = 1L,
                                 pg = Tolvane:::chain_steps(lay$gap, 4)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (e in c(0.1, 3)) {  # the long step leaves the posterior's reach
      set.seed(5)
      X <- stats::rnorm(n, 0, 0.5)
      p <- stats::rnorm(n)
      chain_desc <- list(cs$kind, 1.5, if (nm == "walk") 0 else cs$ch$mean,
                         cs$ch$variance(), cs$pg, lay$from, lay$first)
      got <- .Call(Tolvane:::`_TolvaneCore_dynamic_leapfrog`$address, X, p, e, 7L, f$l, f$m,
                   cont, L$has_next, chain_desc, L$lik$core, log(1.3), log(1.2))
      want <- ref_dynamic_leapfrog(X, p, e, 7L, f, L$offset, L$has_next, cs$ch, L$lik, lay,
                                   log(1.3), log(1.2), cs$pg)
      expect_identical(got, want, label = paste(nm, e))
    }
  }
})

test_that("the compiled rescaling and sigma steps draw as the R ones", {
  L <- core_league()
  lay <- L$lay
  n <- L$n
  from <- lay$from
  first <- lay$first
  period <- lay$period
  P <- max(period)
  by_p <- split(seq_len(n), factor(period, seq_len(P)))
  groups <- lapply(seq_len(P), function(p) {
    tr_in <- which(period[from + 1L] == p)
    tr_out <- which(period[from] == p)
    s <- by_p[[p]]
    list(s = s, tr = c(tr_in, tr_out), mf = rep(c(0, 1), c(length(tr_in), length(tr_out))),
         mt = rep(c(1, 0), c(length(tr_in), length(tr_out))), starts = s[first[s]])
  })
  groups <- c(groups, list(list(s = seq_len(n), tr = seq_along(from), mf = rep(1, length(from)),
                                mt = rep(1, length(from)), starts = which(first))))
  env <- environment(Tolvane:::dynamic_prior(lay, 1, c(1, 1), dynamics = "walk",
                                             sigma_prior = 1)$draw)
  flat <- env$rescale_groups(groups)
  for (kind in 0:1) {
    ch <- Tolvane:::dynamic_chain(c("walk", "lognormal")[kind + 1], 1.5, 0.3)
    pg <- if (kind == 0) as.double(lay$gap) else Tolvane:::chain_steps(lay$gap, 3)
    par <- c(1.5, if (kind == 0) 0 else ch$mean, ch$variance())
    set.seed(3)
    lambda <- exp(stats::rnorm(n))
    # Far from its posterior the slice steps out and shrinks many times.
    lambda[first] <- lambda[first] * 50
    got <- .Call(Tolvane:::`_TolvaneCore_dynamic_rescale`$address, lambda, from, pg, kind, par,
                 flat, 0.5)
    seed <- .Random.seed
    set.seed(3)
    lambda <- exp(stats::rnorm(n))
    lambda[first] <- lambda[first] * 50
    expect_identical(got, ref_dynamic_rescale(lambda, groups, from, pg, ch, 0.5))
    expect_identical(.Random.seed, seed)
    for (u0 in c(log(0.3), 2.9)) {
      set.seed(4)
      got <- .Call(Tolvane:::`_TolvaneCore_dynamic_sigma`$address, u0, lambda, from, pg, first,
                   kind, par, 0.7, 1)
      seed <- .Random.seed
      set.seed(4)
      expect_identical(got, ref_dynamic_sigma(u0, lambda, from, pg, first, ch, 0.7, 1))
      expect_identical(.Random.seed, seed)
    }
  }
})

test_that("a likelihood given in R (no compiled form) moves the chain as the compiled one", {
  # The interface other likelihoods reach the chain through: loglik, grad
  # and info closures alone take the R path, with the same draws where
  # the moves are the same.
  L <- core_league()
  for (dyn in c("walk", "lognormal")) {
    draw <- function(strip) {
      lay <- L$lay
      if (strip) {
        lik <- Tolvane:::pairs_likelihood(lay$comparisons, L$n)
        lay$likelihood <- lik[c("loglik", "grad", "info")]
        lay$comparisons <- NULL
      }
      set.seed(8)
      pr <- Tolvane:::dynamic_prior(lay, 1, c(1, 1), warmup = 10, dynamics = dyn,
                                    sigma_prior = 0.5)
      x <- pr$init()
      for (k in 1:20) x <- pr$draw(rep(1, L$n), rep(1, L$n), list(theta = 1.2, home = 1.1))
      x
    }
    # The log-normal chain's joint move of phi needs the compiled
    # likelihood: without it the chain moves by the others alone.
    if (dyn == "walk") expect_identical(draw(TRUE), draw(FALSE), label = dyn)
    else expect_true(all(is.finite(draw(TRUE)) & draw(TRUE) > 0))
  }
})

test_that("the compiled phi step draws as the R one, over unit and longer gaps", {
  L <- core_league()
  lay <- L$lay
  ch <- Tolvane:::dynamic_chain("lognormal", 1, 0.6)
  set.seed(6)
  lambda <- exp(stats::rnorm(L$n))
  for (gap in list(rep(1, length(lay$from)), as.double(lay$gap))) {
    for (u0 in c(log(3), 13)) {  # the second outside the range: stays
      set.seed(9)
      got <- .Call(Tolvane:::`_TolvaneCore_dynamic_phi`$address, u0, lambda, lay$from, gap,
                   all(gap == 1), 1L, c(1, ch$mean, ch$variance()),
                   c(2, 1.5, log(1e-6), log(1e6)), 1)
      seed <- .Random.seed
      set.seed(9)
      expect_identical(got, ref_dynamic_phi(u0, lambda, lay$from, gap, ch, c(2, 1.5),
                                            log(c(1e-6, 1e6)), 1))
      expect_identical(.Random.seed, seed)
    }
  }
})

test_that("the compiled trajectory move draws as the R one", {
  # The R path is the gamma chain's; a chain without its compiled code
  # takes it.
  L <- core_league()
  lay <- L$lay
  for (dyn in c("walk", "lognormal")) {
    ch <- Tolvane:::dynamic_chain(dyn, 1.5, 0.5)
    plain <- ch
    plain$core_kind <- NULL
    pg <- if (dyn == "walk") as.double(lay$gap) else Tolvane:::chain_steps(lay$gap, 3)
    set.seed(2)
    wins <- stats::rpois(L$n, 2)
    exposure <- stats::rexp(L$n) * 3
    lambda <- exp(stats::rnorm(L$n))
    draw <- function(chain) {
      set.seed(7)
      mv <- Tolvane:::trajectory_move(lay, chain, 1.5)
      x <- lambda
      for (k in 1:5) x <- mv$move(x, wins, exposure, pg)
      list(x, mv$acceptance(), .Random.seed)
    }
    got <- draw(ch)
    expect_identical(got, draw(plain), label = dyn)
    expect_gt(got[[2]], 0)
  }
})

test_that("the compiled phi moves against the games draw as the R ones", {
  L <- core_league()
  lay <- L$lay
  ch <- Tolvane:::dynamic_chain("lognormal", 1, 0.6)
  prior <- c(2, 1.5)
  range <- log(c(1e-6, 1e6))
  par <- c(1, ch$mean, ch$variance())
  set.seed(6)
  X <- stats::rnorm(L$n, 0, 0.7)
  for (lphi in c(log(4), log(300))) {
    eps <- ch$innovations(X, lay$from, lay$first, Tolvane:::chain_steps(lay$gap, exp(lphi)))
    set.seed(9)
    got <- .Call(Tolvane:::`_TolvaneCore_dynamic_phi_nc`$address, lphi, eps, lay$from,
                 as.double(lay$gap), all(lay$gap == 1), lay$first, par, c(prior, range),
                 L$lik$core, log(1.3), log(1.2), 1)
    seed <- .Random.seed
    set.seed(9)
    expect_identical(got, ref_dynamic_phi_nc(lphi, eps, lay, ch, prior, range, L$lik, log(1.3),
                                             log(1.2), 1))
    expect_identical(.Random.seed, seed)
    item <- match(lay$item, unique(lay$item))
    m <- (as.vector(rowsum(X, item, reorder = FALSE)) / tabulate(item))[item]
    set.seed(10)
    got <- .Call(Tolvane:::`_TolvaneCore_dynamic_phi_scale`$address, lphi, m, X - m,
                 length(unique(item)), lay$from, as.double(lay$gap), all(lay$gap == 1),
                 lay$first, 1L, par, c(prior, range), L$lik$core, log(1.3), log(1.2), 1)
    seed <- .Random.seed
    set.seed(10)
    expect_identical(got, ref_dynamic_phi_scale(lphi, X, lay, ch, prior, range, L$lik,
                                                log(1.3), log(1.2), 1))
    expect_identical(.Random.seed, seed)
  }
})

test_that("the compiled non-centred sigma step draws as the R one", {
  # The walk's deviations from each chain's start, the log-normal chain's
  # from its mean; with ties and without (one term a record), far out too.
  L <- core_league()
  lay <- L$lay
  set.seed(6)
  X <- stats::rnorm(L$n, 0, 0.7)
  start <- X[lay$first][cumsum(lay$first)]
  for (cs in list(list(m = start, c = log(1.3), u0 = log(0.3)), list(m = -0.5, c = 0, u0 = 2.5),
                  list(m = start, c = 0, u0 = -6.9))) {
    set.seed(12)
    got <- .Call(Tolvane:::`_TolvaneCore_dynamic_sigma_nc`$address, cs$u0, as.double(cs$m),
                 X - cs$m, L$lik$core, cs$c, log(1.2), 0.5, 1)
    seed <- .Random.seed
    set.seed(12)
    expect_identical(got, ref_dynamic_sigma_nc(cs$u0, cs$m, X - cs$m, L$lik, cs$c, log(1.2),
                                               0.5, 1))
    expect_identical(.Random.seed, seed)
  }
})

test_that("the joint moves of log phi or log sigma and the innovations follow their log posterior", {
  L <- core_league()
  lay <- L$lay
  ch <- Tolvane:::dynamic_chain("lognormal", 1, 0.6)
  cases <- list(
    list(routine = "_TolvaneCore_dynamic_joint", walk = FALSE, u = log(6), out = 20,
         par = c(ch$mean, sqrt(ch$variance()), 2, 1.5, log(1e-6), log(1e6))),
    list(routine = "_TolvaneCore_walk_joint", walk = TRUE, u = log(0.4), out = 4,
         par = c(1.5, 0.5, -7, 3)))
  ce <- c(log(1.3), log(1.2))
  for (k in cases) {
    set.seed(4)
    q <- c(stats::rnorm(L$n), k$u)
    p <- stats::rnorm(L$n + 1L)
    joint <- function(q, p, e, steps)
      .Call(getFromNamespace(k$routine, "Tolvane")$address, q, p, e, steps, lay$from,
            as.double(lay$gap), lay$first, k$par, L$lik$core, ce)
    ref <- function(e, steps) ref_dynamic_joint(q, p, e, steps, lay, k$par, L$lik, ce, k$walk)
    # The energies and the map to the log-strengths, then a path whose
    # gradient is checked against central differences.
    expect_equal(joint(q, p, 0.05, 0L), ref(0.05, 0L), tolerance = 1e-12)
    expect_equal(joint(q, p, 0.05, 5L), ref(0.05, 5L), tolerance = 1e-6)
    # Small steps keep the energy; the X of a path are those of its q.
    r <- joint(q, p, 0.002, 50L)
    expect_lt(abs(r[2] - r[1]), 1e-3)
    expect_identical(r[-(1:2)][L$n + 1L + seq_len(L$n)],
                     joint(r[2 + seq_len(L$n + 1L)], p, 0, 0L)[-(1:(3 + L$n))])
    # Out of the range of u: no energy.
    expect_identical(joint(replace(q, L$n + 1L, k$out), p, 0.05, 2L)[1:2], c(-Inf, -Inf))
  }
})
