# Strengths that change over time: each item's strength is a Markov chain
# over the periods from its first to its last, stationary with marginal
# Gamma(shape, 1) (chains run at unit rate, see at_unit_rate()): the gamma
# autoregression of Pitt and Walker (2005),
#   c[t] | lambda[t] ~ Poisson(phi lambda[t]),
#   lambda[t+1] | c[t] ~ Gamma(shape + c[t], 1 + phi),
# whose consecutive strengths have correlation rho = phi / (1 + phi). It is
# the Cox-Ingersoll-Ross diffusion seen at unit steps, so k steps are one
# step of the same chain with correlation rho^k: a transition over a gap of
# k steps uses phi_k = rho^k / (1 - rho^k).
#
# The strengths come item after item, each item's periods in order (see
# dynamic_layout()); transition j links strength from[j] to from[j] + 1.
# Given the counts c, every strength is gamma, so the likelihood's wins and
# exposures (R/priors.R) join it as in the static model. The counts given
# their two strengths have a Bessel law, drawn exactly (draw_bessel()).
# Everything costs time in proportion to the strengths, never items x
# periods. The chain itself is one of dynamic_chain()'s: this one, the
# log-normal chain (R/chain_lognormal.R) or the random walk
# (R/chain_walk.R), which have no counts; the moves
# below see a chain only through its densities and their derivatives.
# For the walk and the log-normal chain (`core_kind`) the moves' hot paths
# run in TolvaneCore (src/core/dynamic.cpp, dynamic_slice.cpp), computed
# and drawn as the R code here computes and draws them: the trajectory
# move, the collapsed move's leapfrog path, the rescalings, and the slice
# steps of phi and sigma (those against the games where the likelihood is
# the pairs' own). The gamma chain's run in TolvaneCore too
# (src/core/gamma_chain.cpp): log S(z) through R's bessel_i_ex(), the
# counts' moments and exact draws, the transitions' density, and the slice
# steps of phi and of the rescalings (and phi with the trajectories and the
# collapsed move's leapfrog path against the pairs), all drawn as the R
# code drew them; R's Bessel function then takes most of a sweep. On
# bench/gamma_chain.R's leagues a sweep took 188 ms before, 140 after (1000
# players over 10 periods), 4.6 and 2.4 (football over five seasons), 9.7
# and 6.2 (30 teams over 12 periods). Rankings and Davidson's ties take
# the R code for the moves against the games. On a weekly AFL league
# (bench/afl.R) a sweep of the walk took 24 ms before, 2 ms after; on
# bench/dynamic_stan.R's 30 teams over 12
# periods the log-normal chain's fit 20 CPU s before, 4 to 5 after. On
# bench/dynamic_scale.R's 10^4 players over 100 periods (10^6 games) a
# sweep of the walk took 1.69 CPU s, 0.70 once the slice steps read their
# densities from sums made once a call, sigma's non-centred step was
# compiled and the Newton steps and leapfrog took fewer passes (the
# log-normal chain's 2.76 and 1.71); there the Hamiltonian path is a
# third of a sweep, the trajectory move and sigma's non-centred step a
# fifth each, and one chain of 600 draws at 10^3 players over 100 periods
# gave the shares 0.009 effective draws a draw at least (0.25 median,
# sigma 0.02). On bench/dynamic_stan.R's league phi
# mixed slowest (0.06-0.2 effective draws a draw, NCAA ice hockey by
# month and phi = 20): extra rounds of the phi moves a sweep left that as
# it was, and the joint move of log phi with the innovations (joint_move())
# raised it to 0.24 and 0.34 (a path of 16 steps on average; 8 gave 0.13
# and 0.21, 32 no more than 16) for a quarter more time a sweep.

# A prior for R/priors.R's interface from a layout: `from` (transitions'
# first strengths), `gap` (their steps), `first` (whether a strength opens
# its item's chain), `period` (period of each strength, for the per-period
# rescaling). `phi_prior`: Beta prior of rho. `sigma_prior`: NULL, or the
# scale of the half-normal prior of the log-normal chain's stationary sd
# (the walk's step sd), then learnt. Returns function(K, S).
prior_dynamic <- function(layout, shape, phi_prior, moves = dynamic_moves,
                          warmup = 0, dynamics = "gamma", sigma_prior = NULL) {
  force(layout)
  force(shape)
  force(phi_prior)
  force(moves)
  force(warmup)
  force(dynamics)
  force(sigma_prior)
  function(K, S) {
    stopifnot(K == 1L, S == layout$n_strengths)
    dynamic_prior(layout, shape, phi_prior, moves, warmup, dynamics, sigma_prior)
  }
}

# The moves a sweep makes after the strengths' gamma draw (the log-normal
# chain's trajectory move in its place): the Hamiltonian
# move of all log-strengths against the games themselves, the rescaling
# of each period and of all strengths (the likelihood sees ratios within a
# period only), phi with the trajectories, then phi alone; each with the
# counts integrated out, the counts redrawn last. On bench/dynamic.R's
# league at phi = 20 the least effective draws per draw of a trajectory
# point rose from 0.03 (6 fixed leapfrog steps, phi alone) to 0.2-0.36
# (median 0.87), phi's from 0.02 to 0.10. "trajectory" (each item's
# trajectory given the wins and exposures, by an independence step) is
# left out: on bench/dynamic.R's
# league the Hamiltonian move gives 20 times its least effective draws per
# second, and the two together no more than the Hamiltonian move alone.
# Tried and left out, on the same league at phi = 20, where phi itself
# mixes slowest (about 0.1 effective draws per draw) and the slowest
# trajectory points are those most correlated with it: log phi inside the
# Hamiltonian move (least 0.26 for 0.22-0.27, median down), the joint
# phi move scaled about the posterior mean by each point's prior share
# (no gain), and that move three times a sweep (least 0.34, but no more
# effective draws a second).
# "phi_noncentred" (the log-normal chain's; the gamma chain has no
# continuous non-centred form): on the same league at phi = 20 it lifts
# phi's effective draws per draw from 0.10 to 0.18, the least trajectory
# point's from 0.40 to 0.57, for 6% more time a sweep.
# With the pairs' likelihood in compiled form, "phi_noncentred" ends with
# the joint Hamiltonian move of log phi and the innovations (joint_move()).
# A learnt stationary sd sigma (log-normal chain) moves as phi does: given
# the log-strengths (centred), then in the non-centred form, where it
# scales every deviation from the stationary mean (after phi's move).
# "sigma_joint" (the walk's, left out): log sigma with the starts'
# log-strengths and the steps' innovations by a Hamiltonian move against
# the games (walk_joint_move()), after sigma's slice steps. On bench/afl.R's
# league (bench/afl_speed.R, median of 3) it doubles the least bulk ESS
# (718 to 1416) for 10.6 to 14.6 CPU s, 67.5 to 97 a second; on
# bench/dynamic_scale.R's 10^3 players over 100 periods (one chain, 600
# draws) sigma's ESS a draw rises from 0.020 to 0.067 but the slowest
# shares' stays at 0.009 for 47% more time, 0.011 to 0.007 a second
# (over 10 periods the slowest shares' rise from 0.042 to 0.185 a draw,
# 0.59 to 1.74 a second, sigma's 2.76 to 1.80).
# Names kept for the tests and benches that pick moves.
dynamic_moves <- c("collapsed", "rescale_periods", "rescale_all", "phi_scale", "phi",
                   "phi_noncentred")

dynamic_prior <- function(layout, shape, phi_prior, moves = dynamic_moves,
                          warmup = 0, dynamics = "gamma", sigma_prior = NULL) {
  ch <- dynamic_chain(dynamics, shape)
  # The walk has no phi: its transitions see their gaps where the other
  # chains' see their per-step phi, and its moves of phi are left out.
  walk <- isTRUE(ch$walk)
  if (walk) moves <- setdiff(moves, c("phi", "phi_scale", "phi_noncentred"))
  learn_sigma <- !is.null(sigma_prior)
  sigma <- NULL
  n <- layout$n_strengths
  from <- layout$from
  to <- from + 1L
  gap <- layout$gap
  first <- layout$first
  period <- layout$period
  n_periods <- max(period)
  # Per period: its strengths, and the transitions into and out of them.
  by_period <- split(seq_len(n), factor(period, seq_len(n_periods)))
  in_period <- split(seq_along(from), factor(period[to], seq_len(n_periods)))
  out_period <- split(seq_along(from), factor(period[from], seq_len(n_periods)))
  a <- shape
  phi <- 1
  counts <- numeric(length(from))
  widths <- c(phi = 1, all = 0.5, period = 0.5)
  # phi is kept to [1e-6, 1e6] (correlations 1e-6 to 1 - 1e-6): with few
  # periods its posterior keeps the prior's heavy right tail, and far out
  # in it the counts' law (means near phi lambda) and the chain's density
  # (a difference of terms of size phi) run out of digits.
  log_phi_range <- log(c(1e-6, 1e6))

  # Per-transition phi over gaps of `gap` steps: phi_k = rho^k / (1 -
  # rho^k) as 1 / (rho^-k - 1), on the log scale. Past about 700 / log(1 +
  # 1 / phi) steps rho^-k overflows and phi_k is 0: its true value is below
  # the smallest double, where a step's density and counts (all 0) are
  # those of independent draws from the stationary law to within rounding.
  unit_gaps <- all(gap == 1)
  # All transitions' (`tr` NULL) without indexing: the walk's are its gaps.
  walk_gap <- as.double(gap)
  phi_of <- function(p, tr = NULL) {
    if (walk) return(if (is.null(tr)) walk_gap else walk_gap[tr])
    k <- if (is.null(tr)) gap else gap[tr]
    if (unit_gaps) return(rep(p, length(k)))
    1 / expm1(k * log1p(1 / p))
  }
  # Log density of the strengths given phi, counts integrated out (up to
  # a constant), as a sum of per-transition and per-chain-start terms.
  log_prior <- function(lambda, p = phi, tr = NULL,
                        starts = which(first)) {
    pg <- phi_of(p, tr)
    x <- lambda[if (is.null(tr)) from else from[tr]]
    y <- lambda[if (is.null(tr)) to else to[tr]]
    sum(ch$log_step(y, x, pg)) + sum(ch$log_start(lambda[starts]))
  }
  # phi by slice sampling on log phi, under the Beta prior of rho.
  # The log density of u = log phi under the Beta prior of rho =
  # phi / (1 + phi) (rho^a (1 - rho)^b with the Jacobian), within the range.
  log_phi_prior <- function(u) {
    if (u < log_phi_range[1] || u > log_phi_range[2]) return(-Inf)
    phi_prior[1] * stats::plogis(u, log.p = TRUE) +
      phi_prior[2] * stats::plogis(-u, log.p = TRUE)
  }
  draw_phi <- function(lambda) {
    if (!length(from)) return(invisible())
    if (gamma_core) {
      u <- suppressWarnings(.Call(`_TolvaneCore_gamma_phi`$address, log(phi), as.double(lambda),
                                  from, as.double(gap), unit_gaps, ch$shape,
                                  c(phi_prior, log_phi_range), widths[["phi"]]))
      phi <<- exp(u)
      return(invisible())
    }
    if (compiled) {
      u <- .Call(`_TolvaneCore_dynamic_phi`$address, log(phi), lambda, from, as.double(gap),
                 unit_gaps, ch$core_kind, core_par(), c(phi_prior, log_phi_range),
                 widths[["phi"]])
      phi <<- exp(u)
      return(invisible())
    }
    x <- lambda[from]
    y <- lambda[to]
    logf <- function(u) {
      lp <- log_phi_prior(u)
      if (!is.finite(lp)) return(lp)
      lp + sum(ch$log_step(y, x, phi_of(exp(u))))
    }
    phi <<- exp(slice_step(log(phi), logf, widths[["phi"]]))
  }
  log_sigma_prior <- function(u) sigma_log_prior(u, sigma_prior)
  set_sigma <- function(v) {
    sigma <<- v
    ch$set_variance(v * v)
  }
  # Given the strengths (the chain's normalising terms in s2 are kept in
  # its densities for this).
  draw_sigma <- function(lambda) {
    if (compiled) {
      u <- .Call(`_TolvaneCore_dynamic_sigma`$address, log(sigma), lambda, from,
                 as.double(phi_of(phi)), first, ch$core_kind, core_par(), sigma_prior,
                 widths[["phi"]])
      return(set_sigma(exp(u)))
    }
    logf <- function(u) {
      lp <- log_sigma_prior(u)
      if (!is.finite(lp)) return(lp)
      ch$set_variance(exp(2 * u))
      lp + log_prior(lambda)
    }
    set_sigma(exp(slice_step(log(sigma), logf, widths[["phi"]])))
  }
  # Given the innovations: the log-strengths' deviations from the
  # stationary mean (the walk's: from each chain's start, which sigma does
  # not scale) scale with sigma, scored by the likelihood alone.
  # `z`: with the pairs' own likelihood in compiled form, its theta and
  # home, for the same step in TolvaneCore (src/core/dynamic_slice.cpp).
  chain_of <- cumsum(first)
  sigma_noncentred <- function(lambda, loglik, z = NULL) {
    X <- log(lambda)
    m <- if (walk) X[first][chain_of] else ch$mean
    dev <- X - m
    s_new <- if (!is.null(z))
      exp(.Call(`_TolvaneCore_dynamic_sigma_nc`$address, log(sigma), as.double(m), dev,
                trajectory$core, log(z$theta), log(z$home), as.double(sigma_prior),
                widths[["phi"]]))
    else {
      logf <- function(u) {
        lp <- log_sigma_prior(u)
        if (!is.finite(lp)) return(lp)
        lp + loglik(m + dev * (exp(u) / sigma))
      }
      exp(slice_step(log(sigma), logf, widths[["phi"]]))
    }
    lambda <- exp(m + dev * (s_new / sigma))
    set_sigma(s_new)
    lambda
  }
  # Multiplying the strengths `s` by g leaves the likelihood as it is
  # when `s` are all the strengths of some periods; with the counts
  # integrated out, log g has density N log g plus the log prior of the
  # moved strengths (N of them: the Jacobian of the log). Terms that do
  # not involve `s` cancel, so only the transitions `tr` and chain starts
  # touching them are scored: those of `tr` out of `s` (from) or into it
  # (to) given by `moves_from`, `moves_to`. Each slice evaluation touches
  # these pieces only, so a period's move costs its own strengths.
  # The walk and the log-normal chain: every group's slice step in one
  # call of TolvaneCore (src/core/dynamic_slice.cpp), the same draws.
  compiled <- !is.null(ch$core_kind)
  # The gamma chain's: the same steps in TolvaneCore (src/core/gamma_chain.cpp),
  # given the chain's shape.
  gamma_core <- isTRUE(ch$gamma)
  core_par <- function()
    c(a, if (is.null(ch$mean)) 0 else ch$mean, ch$variance())
  # The groups of strengths rescale_periods and rescale_all move, as
  # offsets into index vectors (see the routine).
  rescale_groups <- function(groups) {
    ptr <- function(sizes) c(0L, cumsum(as.integer(sizes)))
    list(ptr(lengths(lapply(groups, `[[`, "s"))), as.integer(unlist(lapply(groups, `[[`, "s"))),
         ptr(lengths(lapply(groups, `[[`, "tr"))), as.integer(unlist(lapply(groups, `[[`, "tr"))),
         as.integer(unlist(lapply(groups, `[[`, "mf"))),
         as.integer(unlist(lapply(groups, `[[`, "mt"))),
         ptr(lengths(lapply(groups, `[[`, "starts"))),
         as.integer(unlist(lapply(groups, `[[`, "starts"))))
  }
  core_rescale <- function(lambda, groups, width)
    if (gamma_core) suppressWarnings(.Call(`_TolvaneCore_gamma_rescale`$address, lambda, from,
                                           as.double(phi_of(phi)), ch$shape, groups, width))
    else .Call(`_TolvaneCore_dynamic_rescale`$address, lambda, from, as.double(phi_of(phi)),
          ch$core_kind, core_par(), groups, width)
  rescale <- function(lambda, s, tr, moves_from, moves_to, starts, width) {
    pg <- phi_of(phi, tr)
    x <- lambda[from[tr]]
    y <- lambda[to[tr]]
    l0 <- lambda[starts]
    logf <- function(v) {
      g <- exp(v)
      ls <- l0 * g
      length(s) * v +
        sum(ch$log_step(y * g^moves_to, x * g^moves_from, pg)) + sum(ch$log_start(ls))
    }
    v <- slice_step(0, logf, width)
    lambda[s] <- lambda[s] * exp(v)
    lambda
  }
  # phi together with the trajectories: log phi moves by e while each
  # item's log-strengths move towards their own mean by exp(-e / 2), as the
  # chain's steps shrink with phi. Alone, phi given the strengths is pinned
  # by their roughness and creeps. The map is a group of translations in e
  # whose Jacobian is exp(-e / 2) per deviation (n - items of them), so a
  # slice step on e under the target times that Jacobian is exact (Liu and
  # Sabatti, 2000). `loglik`: the likelihood of the log-strengths.
  item_index <- match(layout$item, unique(layout$item))
  item_size <- tabulate(item_index)
  # `z`: with the pairs' own likelihood in compiled form, its theta and
  # home, for the same step in TolvaneCore (src/core/dynamic_slice.cpp).
  phi_scale <- function(lambda, loglik, z = NULL) {
    X <- log(lambda)
    m <- (as.vector(rowsum(X, item_index, reorder = FALSE)) / item_size)[item_index]
    dev <- X - m
    if (!is.null(z) && gamma_core) {
      e <- suppressWarnings(.Call(`_TolvaneCore_gamma_phi_scale`$address, log(phi), m, dev,
                                  length(item_size), from, as.double(gap), unit_gaps, first,
                                  ch$shape, c(phi_prior, log_phi_range), trajectory$core,
                                  log(z$theta), log(z$home), widths[["phi"]]))
      phi <<- phi * exp(e)
      return(exp(m + dev * exp(-e / 2)))
    }
    if (!is.null(z)) {
      e <- .Call(`_TolvaneCore_dynamic_phi_scale`$address, log(phi), m, dev,
                 length(item_size), from, as.double(gap), unit_gaps, first, ch$core_kind,
                 core_par(), c(phi_prior, log_phi_range), trajectory$core, log(z$theta),
                 log(z$home), widths[["phi"]])
      phi <<- phi * exp(e)
      return(exp(m + dev * exp(-e / 2)))
    }
    logf <- function(e) {
      u <- log(phi) + e
      lp <- log_phi_prior(u)
      if (!is.finite(lp)) return(lp)
      Xe <- m + dev * exp(-e / 2)
      lp + log_prior(exp(Xe), exp(u)) + sum(Xe) + loglik(Xe) -
        e * (n - length(item_size)) / 2
    }
    e <- slice_step(0, logf, widths[["phi"]])
    phi <<- phi * exp(e)
    exp(m + dev * exp(-e / 2))
  }
  # phi in the chain's non-centred form (the log-normal chain's): given
  # each start's and step's innovation, phi moves every trajectory with it
  # and is scored by the likelihood alone. Interwoven with the centred
  # steps above (Yu and Meng, 2011): each is a Gibbs step, in its own
  # parametrisation, of the same posterior.
  by_step <- split(seq_along(from), layout$step)
  phi_noncentred <- function(lambda, loglik, z = NULL) {
    eps <- ch$innovations(log(lambda), from, first, phi_of(phi))
    if (!is.null(z)) {
      r <- .Call(`_TolvaneCore_dynamic_phi_nc`$address, log(phi), eps, from, as.double(gap),
                 unit_gaps, first, core_par(), c(phi_prior, log_phi_range), trajectory$core,
                 log(z$theta), log(z$home), widths[["phi"]])
      phi <<- exp(r[1])
      return(exp(r[-1]))
    }
    logf <- function(u) {
      lp <- log_phi_prior(u)
      if (!is.finite(lp)) return(lp)
      lp + loglik(ch$trajectories(eps, from, first, by_step, phi_of(exp(u))))
    }
    phi <<- exp(slice_step(log(phi), logf, widths[["phi"]]))
    exp(ch$trajectories(eps, from, first, by_step, phi_of(phi)))
  }
  # log phi with the innovations of every start and step (the non-centred
  # coordinates, standard normal under the prior) by a Hamiltonian move
  # against the games, in TolvaneCore (src/core/dynamic_joint.cpp): the
  # direction in which phi and the weakly informed trajectories move
  # together, which the moves above take one at a time. Unit metric; the
  # step size by dual averaging over warmup towards 0.75 acceptance.
  joint <- new.env()
  joint$eps <- 0.1
  joint$sweep <- 0
  joint$h_bar <- 0
  joint$log_bar <- 0
  joint_move <- function(lambda, z) {
    q <- c(ch$innovations(log(lambda), from, first, phi_of(phi)), log(phi))
    r <- joint_path(function(...) .Call(`_TolvaneCore_dynamic_joint`$address, ...), q,
                    c(ch$mean, sqrt(ch$variance()), joint_prior(phi_prior), log_phi_range), z)
    if (is.null(r)) return(lambda)
    phi <<- exp(r[3L + n])
    exp(r[3L + n + seq_len(n)])
  }
  # The walk's: log sigma with the starts' log-strengths and the steps'
  # innovations (src/core/dynamic_joint.cpp), within sigma_log_prior()'s
  # range.
  walk_joint_move <- function(lambda, z) {
    X <- log(lambda)
    q <- X
    q[from + 1L] <- (X[from + 1L] - X[from]) / (sigma * sqrt(walk_gap))
    r <- joint_path(function(...) .Call(`_TolvaneCore_walk_joint`$address, ...),
                    c(q, log(sigma)), c(a, walk_joint_prior(sigma_prior), -7, 3), z)
    if (is.null(r)) return(lambda)
    set_sigma(exp(r[3L + n]))
    exp(r[3L + n + seq_len(n)])
  }
  # One path of either from q by `core` (the compiled path, called with
  # the arguments both routines take): its result where it is taken, else
  # NULL. Unit metric; the step size by dual averaging over warmup
  # towards 0.75 acceptance.
  joint_path <- function(core, q, par, z) {
    joint$sweep <- joint$sweep + 1
    p <- stats::rnorm(n + 1L)
    e <- joint$eps * stats::runif(1L, 0.8, 1.2)
    r <- core(q, p, e, sample.int(31L, 1L), from, as.double(gap), first, par,
              trajectory$core, c(log(z$theta), log(z$home)))
    acc <- if (is.finite(r[2]) && is.finite(r[1])) min(1, exp(r[2] - r[1])) else 0
    take <- stats::runif(1L) < acc
    if (joint$sweep <= warmup) {
      t <- joint$sweep
      joint$h_bar <- (1 - 1 / (t + 10)) * joint$h_bar + (0.75 - acc) / (t + 10)
      log_e <- log(1) - sqrt(t) / 0.05 * joint$h_bar
      joint$log_bar <- t^-0.75 * log_e + (1 - t^-0.75) * joint$log_bar
      joint$eps <- exp(if (t == warmup) joint$log_bar else log_e)
    }
    if (take) r
  }
  draw_counts <- function(lambda) {
    if (!length(from) || !ch$counts) return(invisible())
    pg <- phi_of(phi)
    counts <<- draw_bessel(pg * (1 + pg) * lambda[from] * lambda[to], a)
  }
  # Shape and rate each strength's conditional gets from the chain.
  chain_terms <- function() {
    pg <- phi_of(phi)
    sh <- rep(a, n)
    rt <- rep(1, n)
    sh[from] <- sh[from] + counts
    sh[to] <- sh[to] + counts
    rt[from] <- rt[from] + pg
    rt[to] <- rt[to] + pg
    list(shape = sh, rate = rt)
  }
  # The log-normal chain has no gamma conditional: its strengths move by
  # the trajectory move given the wins and exposures in its place.
  # Without an augmentation (Davidson's ties) the Hamiltonian move against
  # the games themselves is what moves the strengths.
  augmented <- !isTRUE(layout$davidson)
  trajectory <- if (!ch$counts || !augmented ||
                    (any(c("trajectory", "collapsed") %in% moves) && length(from)))
    trajectory_move(layout, ch, a, warmup)
  # With the games' own likelihood at hand, phi moves with the
  # trajectories after the other moves.
  collapsed_scale <- "phi_scale" %in% moves && "collapsed" %in% moves && !is.null(trajectory)
  noncentred <- "phi_noncentred" %in% moves && !is.null(ch$innovations) && length(from) &&
    "collapsed" %in% moves && !is.null(trajectory$loglik)
  # The walk's sigma in its non-centred form, with the games at hand.
  walk_noncentred <- walk && length(from) && "collapsed" %in% moves &&
    !is.null(trajectory$loglik)
  walk_joint <- walk_noncentred && learn_sigma && "sigma_joint" %in% moves &&
    compiled && !is.null(trajectory$core) && !is.unsorted(from, strictly = TRUE)
  all_starts <- which(first)
  all_tr <- seq_along(from)
  # The phi moves against the games in one call each: a compiled chain and
  # the pairs' likelihood in compiled form (the transitions in order).
  core_games <- compiled && !is.null(trajectory$core) && !is.unsorted(from, strictly = TRUE)
  core_sigma <- compiled && !is.null(trajectory$core)
  gamma_games <- gamma_core && !is.null(trajectory$core)
  if (compiled || gamma_core) {
    period_groups <- rescale_groups(lapply(seq_len(n_periods), function(p) {
      tr_in <- in_period[[p]]
      tr_out <- out_period[[p]]
      s <- by_period[[p]]
      list(s = s, tr = c(tr_in, tr_out), mf = rep(c(0, 1), c(length(tr_in), length(tr_out))),
           mt = rep(c(1, 0), c(length(tr_in), length(tr_out))), starts = s[first[s]])
    }))
    all_group <- rescale_groups(list(list(s = seq_len(n), tr = all_tr, mf = rep(1, length(all_tr)),
                                          mt = rep(1, length(all_tr)), starts = all_starts)))
  }
  # The strengths of the last sweep, from which the log-normal chain's
  # moves start (the gamma chain's draw needs only the counts).
  current <- NULL
  list(
    K = 1L, S = n,
    init = function() {
      # A start only (clamped below): qbeta()'s warnings on extreme shapes
      # say nothing about the fit.
      if (!walk) {
        phi <<- suppressWarnings(stats::qbeta(stats::runif(1L, 0.2, 0.8), phi_prior[1],
                                              phi_prior[2]))
        phi <<- min(max(phi, 0.1), 0.95)
        phi <<- phi / (1 - phi)
      }
      if (learn_sigma) set_sigma(min(max(sigma_prior * abs(stats::rnorm(1L)), 0.01), 10))
      lambda <- simulate_dynamic_prior(layout, a, phi, dynamics, sigma)
      draw_counts(lambda)
      current <<- lambda
      matrix(lambda, 1L, n)
    },
    given_latent = TRUE,
    # `wins` and `exposure` NULL: no augmentation (Davidson's ties, whose
    # `z$theta` is nu), so no draw given them.
    draw = function(wins, exposure, z = list(theta = 1, home = 1)) {
      # The likelihood of the log-strengths themselves, given theta and home.
      games <- function(X) trajectory$loglik(X, log(z$theta), log(z$home))
      if (ch$counts && augmented) {
        ct <- chain_terms()
        lambda <- floor_positive(stats::rgamma(n, ct$shape + wins, ct$rate + exposure))
      } else lambda <- current
      if (augmented && !is.null(trajectory) && ("trajectory" %in% moves || !ch$counts))
        lambda <- floor_positive(trajectory$move(lambda, wins, exposure, phi_of(phi)))
      # Without the games' own likelihood, phi moves with the trajectories
      # given the latent wins and exposures, so before any move that
      # integrates them out (after which they are stale).
      if ("phi_scale" %in% moves && length(from) && !collapsed_scale && augmented)
        lambda <- phi_scale(floor_positive(lambda), function(X)
          sum(wins * X - exposure * exp(X)))
      if (!is.null(trajectory) && "collapsed" %in% moves)
        lambda <- floor_positive(trajectory$collapsed(lambda, z$theta, z$home,
                                                      phi_of(phi)))
      if ("rescale_periods" %in% moves && (compiled || gamma_core))
        lambda <- core_rescale(as.double(lambda), period_groups, widths[["period"]])
      else if ("rescale_periods" %in% moves)
        for (p in seq_len(n_periods)) {
          tr_in <- in_period[[p]]
          tr_out <- out_period[[p]]
          s <- by_period[[p]]
          lambda <- rescale(lambda, s, c(tr_in, tr_out),
                            rep(c(0, 1), c(length(tr_in), length(tr_out))),
                            rep(c(1, 0), c(length(tr_in), length(tr_out))),
                            s[first[s]], widths[["period"]])
        }
      if ("rescale_all" %in% moves && (compiled || gamma_core))
        lambda <- core_rescale(as.double(lambda), all_group, widths[["all"]])
      else if ("rescale_all" %in% moves)
        lambda <- rescale(lambda, seq_len(n), all_tr, 1, 1, all_starts, widths[["all"]])
      if (collapsed_scale)
        lambda <- phi_scale(floor_positive(lambda), games, if (core_games || gamma_games) z)
      lambda <- floor_positive(lambda)
      if ("phi" %in% moves) draw_phi(lambda)
      if (learn_sigma) draw_sigma(lambda)
      if (noncentred) {
        lambda <- floor_positive(phi_noncentred(lambda, games, if (core_games) z))
        if (learn_sigma)
          lambda <- floor_positive(sigma_noncentred(lambda, games, if (core_sigma) z))
        if (core_games) lambda <- floor_positive(joint_move(lambda, z))
      }
      if (walk_noncentred)
        lambda <- floor_positive(sigma_noncentred(lambda, games, if (core_sigma) z))
      if (walk_joint) lambda <- floor_positive(walk_joint_move(lambda, z))
      draw_counts(lambda)
      current <<- lambda
      matrix(lambda, 1L, n)
    },
    variables = function() c(if (!walk) "phi", if (learn_sigma) "sigma"),
    record = function() c(if (!walk) phi, sigma),
    # For the tests and benches.
    state = function() list(phi = phi, sigma = sigma, counts = counts,
                            acceptance = if (!is.null(trajectory)) trajectory$acceptance(),
                            hmc = if (!is.null(trajectory)) trajectory$hmc_state()),
    set_state = function(p, c = counts) {
      phi <<- p
      counts <<- c
    },
    log_prior = log_prior,
    # The walk's sweep as draw() makes it for the pairs' likelihood, for
    # bt_walk_sweeps() (R/dynamic_sweeps.R): what it reads, and the state
    # read before and put back after each run of compiled sweeps. NULL for
    # other chains, likelihoods or moves.
    walk_core = if (walk && compiled && learn_sigma && walk_noncentred && augmented &&
                    !is.null(trajectory$core) && !is.null(trajectory$hmc_tune) &&
                    setequal(setdiff(moves, "sigma_joint"),
                             c("collapsed", "rescale_periods", "rescale_all")) &&
                    (walk_joint || !"sigma_joint" %in% moves))
      list(
        records = list(from = from, pg = as.double(phi_of(phi)), first = first,
                       cont = trajectory$cont, has_next = trajectory$has_next,
                       shape = as.double(a), periods = period_groups, all = all_group,
                       scale = as.double(sigma_prior),
                       widths = as.double(widths[c("period", "all", "phi")]),
                       pairs = trajectory$core),
        get = function() list(sigma = sigma, counts = trajectory$counts(),
                              hmc = trajectory$hmc_tune(),
                              joint = if (walk_joint)
                                c(joint$eps, joint$sweep, joint$h_bar, joint$log_bar, warmup,
                                  a, walk_joint_prior(sigma_prior), -7, 3) else numeric()),
        set = function(lambda, s, counts, tune, f, mean_x, j = numeric()) {
          set_sigma(s)
          if (length(j)) {
            joint$eps <- j[1]
            joint$sweep <- j[2]
            joint$h_bar <- j[3]
            joint$log_bar <- j[4]
          }
          trajectory$set_counts(counts)
          trajectory$hmc_set_tune(tune, f, mean_x)
          current <<- lambda
        })
  )
}

# The chains over periods (`dynamics`), each as what the moves need at
# unit rate: the log density of a step from x to y (phi per step) and of
# a chain's start, on the strengths' scale, the start's up to a constant;
# their derivatives in the log-strengths (gradients g, and with `hessian`
# the negative second derivatives d and, between the two ends of a step,
# o); draws of starts and steps; and whether counts join the chain, giving
# every strength a gamma conditional.
dynamic_chain <- function(dynamics, shape, sigma = NULL) {
  switch(dynamics, gamma = gamma_chain(shape),
         lognormal = lognormal_chain(shape, if (is.null(sigma)) trigamma(shape) else sigma^2),
         # sigma is set (set_variance()) before the walk's first use.
         walk = walk_chain(shape, if (is.null(sigma)) 1 else sigma^2))
}

gamma_chain <- function(shape) {
  a <- shape
  list(
    counts = TRUE,
    # Its moves' hot paths are compiled (gamma_chain.cpp) apart from the
    # walk's and the log-normal chain's (core_kind).
    gamma = TRUE,
    shape = as.double(a),
    log_step = function(y, x, pg) transition_log_density(y, x, pg, a),
    log_start = function(l) (a - 1) * log(l) - l,
    # Derivatives of log S(z) in log z (z = pg (1 + pg) ex ey) are the
    # counts' mean and variance. Without `hessian` (gradients only), the
    # mean from I_(nu+1)(w) / I_nu(w) to about 1e-5 relative at a tenth of
    # besselI()'s cost: the ratio's backward recurrence 1 / r_nu = 2 (nu +
    # 1) / w + r_(nu+1) from order nu + 12, started at the middle of
    # Amos's (1974) bounds there. In TolvaneCore (src/core/gamma_chain.cpp).
    step_derivatives = function(X, Y, ex, ey, pg, hessian)
      .Call(`_TolvaneCore_gamma_derivatives`$address, as.double(ex), as.double(ey),
            as.double(rep_len(pg, length(ex))), as.double(a), hessian),
    start_derivatives = function(X, e) list(g = (a - 1) - e, d = e),
    start = function(k) stats::rgamma(k, a, 1),
    step = function(x, pg) {
      c <- stats::rpois(length(x), pg * x)
      stats::rgamma(length(x), a + c, 1 + pg)
    }
  )
}

# log p(y | x) of one step of the chain, for vectors (recycled): with z =
# phi (1 + phi) x y and nu = shape - 1,
#   -phi x - (1 + phi) y + shape log(1 + phi) + nu log y + log S(z),
#   S(z) = sum_c z^c / (c! Gamma(shape + c)) = z^(-nu/2) I_nu(2 sqrt(z)).
# log S(z) is log(e^-w I_nu(w)) + w - nu / 2 log z at w = 2 sqrt(z), by
# R's besselI() (bessel_i_ex() in TolvaneCore, src/core/gamma_chain.cpp)
# up to w = 50 + nu^2 and its asymptotic series (Abramowitz and Stegun
# 9.7.1) beyond: besselI() costs time in proportion to w, so that long
# chains at high persistence (large phi lambda) would cost more a sweep
# than their data. Where that under- or overflows (extreme z), by summing
# the series in c around its largest term. Its warnings of lost precision
# say nothing the fallback does not mend.
transition_log_density <- function(y, x, phi, shape) {
  n <- length(y)
  if (length(x) != n || (length(phi) != n && length(phi) != 1L)) {
    n <- if (length(y) && length(x) && length(phi)) max(length(y), length(x), length(phi)) else 0L
    y <- rep_len(y, n)
    x <- rep_len(x, n)
    phi <- rep_len(phi, n)
  }
  suppressWarnings(.Call(`_TolvaneCore_gamma_log_step`$address, as.double(y), as.double(x),
                         as.double(phi), as.double(shape)))
}

# log S(z) above.
log_bessel_sum <- function(z, shape)
  suppressWarnings(.Call(`_TolvaneCore_gamma_bessel`$address, as.double(z), as.double(shape), 0L))

# Exact draws of c with p(c) ∝ z^c / (c! Gamma(shape + c)), one per entry
# of z, by rejection from a discrete envelope, in TolvaneCore. log p is
# concave in c, so it lies under its value at the mode m (the root of c^2
# + (shape - 1) c = z, floored) on [lo, hi] = m -/+ about one sd, and
# beyond under the lines through (hi - 1, hi) and (lo, lo + 1): geometric
# tails (one step further out where a neighbour of the mode is all but as
# likely as it, so that a tail's line is steep). Acceptance is about two
# in three whatever z. At z = 0 the law is all at 0: a gap of many steps,
# whose phi_k underflows, or two strengths at the floor of doubles.
draw_bessel <- function(z, shape)
  .Call(`_TolvaneCore_gamma_counts`$address, as.double(z), as.double(shape))

# A draw of all strengths from the chain's prior (used to start chains and
# by the tests): each chain from its start, a period at a time.
simulate_dynamic_prior <- function(layout, shape, phi, dynamics = "gamma", sigma = NULL) {
  ch <- dynamic_chain(dynamics, shape, sigma)
  n <- layout$n_strengths
  lambda <- numeric(n)
  start <- which(layout$first)
  lambda[start] <- ch$start(length(start))
  pg <- chain_steps(layout$gap, phi, dynamics)
  # Transitions in order of their step along each chain.
  step <- layout$step
  for (s in seq_len(max(c(0L, step)))) {
    j <- which(step == s)
    lambda[layout$from[j] + 1L] <- ch$step(lambda[layout$from[j]], pg[j])
  }
  floor_positive(lambda)
}

# What each chain's transitions over `k` steps are given (`pg`): phi_k =
# rho^k / (1 - rho^k) for the stationary chains, k itself for the walk.
chain_steps <- function(k, phi, dynamics = "gamma") {
  if (dynamics == "walk") return(as.numeric(k))
  if (!length(k)) return(numeric(0))
  1 / expm1(k * log1p(1 / phi))
}

# Mean and variance of c under p(c) ∝ z^c / (c! Gamma(shape + c)): with
# nu = shape - 1 and w = 2 sqrt(z), E c = sqrt(z) I_(nu+1)(w) / I_nu(w) and
# E c (c - 1) = z I_(nu+2)(w) / I_nu(w). They are the derivatives of
# log S(z) in log z, for the trajectory move's Newton steps. Far out (z >
# 1e14) the variance's difference cancels, and the law is about normal, of
# variance sqrt(z) / 2 (used for Newton steps and metrics only); where the
# ratio fails, both are summed over the law's terms. In TolvaneCore.
bessel_moments <- function(z, shape)
  .Call(`_TolvaneCore_gamma_bessel`$address, as.double(z), as.double(shape), 1L)

# The joint move of each item's whole trajectory given the likelihood's
# wins and exposures (which make the items independent), the counts
# integrated out: an independence Metropolis-Hastings step per item from
# a Gaussian on the log-strengths at the mode of their conditional, its
# precision the (tridiagonal) negative Hessian there. The mode is sought
# by a fixed number of Newton steps from a start that depends on the wins
# and exposures only, so the proposal does not depend on the current
# trajectory and the step is exact whether or not Newton converged.
trajectory_move <- function(layout, chain, shape, warmup = 0) {
  n <- layout$n_strengths
  from <- layout$from
  to <- from + 1L
  first <- layout$first
  item <- layout$item
  offset <- sequence(rle(item)$lengths) - 1L
  at_offset <- split(seq_len(n), offset)
  has_next <- logical(n)
  has_next[from] <- TRUE
  a <- shape
  # Log conditional of the log-strengths X, summed per item.
  log_target <- function(X, wins, exposure, pg) {
    e <- exp(X)
    per <- wins * X - exposure * e + X
    per[first] <- per[first] + chain$log_start(e[first])
    per[from] <- per[from] + chain$log_step(e[to], e[from], pg)
    as.vector(rowsum(per, item, reorder = FALSE))
  }
  # Gradient and the negative Hessian's diagonal d and off-diagonal o
  # (between s and s + 1, stored at s). Without `hessian`, the gradient
  # alone from close approximations of the Bessel ratios: leapfrog steps
  # stay volume-preserving and reversible whatever field drives them, so
  # only the Metropolis step needs the exact density.
  derivatives <- function(X, wins, exposure, pg, hessian = TRUE) {
    e <- exp(X)
    g <- wins - exposure * e + 1
    st <- chain$start_derivatives(X[first], e[first])
    g[first] <- g[first] + st$g
    tr <- chain$step_derivatives(X[from], X[to], e[from], e[to], pg, hessian)
    g[from] <- g[from] + tr$gx
    g[to] <- g[to] + tr$gy
    if (!hessian) return(list(g = g))
    d <- exposure * e
    d[first] <- d[first] + st$d
    d[from] <- d[from] + tr$dx
    d[to] <- d[to] + tr$dy
    o <- numeric(n)
    o[from] <- tr$o
    list(g = g, d = d, o = o)
  }
  # Cholesky factor of the tridiagonal matrix (d, o), item by item; pivots
  # are kept at least a small part of the diagonal, so that an indefinite
  # Hessian still gives a proper Gaussian. In TolvaneCore
  # (src/core/dynamic.cpp): the R loops over offsets it replaced cost more
  # than the rest of a sweep on long chains (ref_tri_factor(),
  # ref_tri_solve() in the tests).
  cont <- offset > 0L
  factor <- function(d, o)
    .Call(`_TolvaneCore_tri_factor`$address, as.double(d), as.double(o), cont, has_next)
  solve_chol <- function(f, g)
    .Call(`_TolvaneCore_tri_solve`$address, f$l, f$m, cont, has_next, as.double(g), FALSE)
  # Solves L' u = y.
  backsolve_t <- function(f, y)
    .Call(`_TolvaneCore_tri_solve`$address, f$l, f$m, cont, has_next, as.double(y), TRUE)
  # The walk's or the log-normal chain's description for the compiled
  # moves, its transitions given `pg`.
  core_chain <- function(pg)
    list(chain$core_kind, as.double(shape), as.double(if (is.null(chain$mean)) 0 else chain$mean),
         as.double(chain$variance()), as.double(pg), from, first)
  # log q of X under N(mu, (L L')^-1), per item, up to a constant.
  log_q <- function(X, mu, f) {
    r <- X - mu
    lr <- f$l * r
    lr[has_next] <- lr[has_next] + f$m[has_next] * r[which(has_next) + 1L]
    as.vector(rowsum(log(f$l) - 0.5 * lr * lr, item, reorder = FALSE))
  }
  # Each strength's item, numbered in order.
  item_of <- match(item, unique(item))
  accepted <- 0
  tried <- 0
  # The Hamiltonian move needs the data's own likelihood: the pairs' from
  # their comparisons, the rankings' given with the layout.
  lik <- if (!is.null(layout$comparisons))
    pairs_likelihood(layout$comparisons, n, isTRUE(layout$davidson)) else layout$likelihood
  hmc <- if (!is.null(lik))
    collapsed_hmc(layout, warmup, log_target, derivatives, factor, solve_chol, lik,
                  chain, cont, has_next, core_chain)
  else list(move = NULL, state = function() NULL)
  list(
    collapsed = hmc$move,
    hmc_state = hmc$state,
    hmc_tune = hmc$tune,
    hmc_set_tune = hmc$set_tune,
    cont = cont,
    has_next = has_next,
    counts = function() c(accepted, tried),
    set_counts = function(v) {
      accepted <<- v[1]
      tried <<- v[2]
    },
    core = lik$core,
    loglik = hmc$loglik,
    move = function(lambda, wins, exposure, pg) {
      X <- log(lambda)
      if (!is.null(chain$core_kind)) {
        # The same steps in TolvaneCore (src/core/dynamic.cpp).
        chain_desc <- core_chain(pg)
        wins <- as.double(wins)
        exposure <- as.double(exposure)
        f <- .Call(`_TolvaneCore_dynamic_newton`$address, wins, exposure, 5L, cont, has_next,
                   chain_desc)
        prop <- f$mu + backsolve_t(f, stats::rnorm(n))
        ratio <- .Call(`_TolvaneCore_dynamic_ratio`$address, prop, X, f$mu, f$l, f$m, wins,
                       exposure, cont, has_next, chain_desc)
        ok <- is.finite(ratio) & log(stats::runif(length(ratio))) < ratio
        tried <<- tried + length(ok)
        accepted <<- accepted + sum(ok)
        take <- ok[item_of]
        X[take] <- prop[take]
        return(exp(X))
      }
      # Start: the log of each strength's conditional mean without the chain.
      mu <- log((a + wins) / (1 + exposure))
      for (it in 1:5) {
        dv <- derivatives(mu, wins, exposure, pg)
        step <- solve_chol(factor(dv$d, dv$o), dv$g)
        step[!is.finite(step)] <- 0
        mu <- mu + pmin(pmax(step, -2), 2)
      }
      dv <- derivatives(mu, wins, exposure, pg)
      f <- factor(dv$d, dv$o)
      prop <- mu + backsolve_t(f, stats::rnorm(n))
      ratio <- log_target(prop, wins, exposure, pg) -
        log_target(X, wins, exposure, pg) - log_q(prop, mu, f) + log_q(X, mu, f)
      ok <- is.finite(ratio) & log(stats::runif(length(ratio))) < ratio
      tried <<- tried + length(ok)
      accepted <<- accepted + sum(ok)
      take <- ok[match(item, unique(item))]
      X[take] <- prop[take]
      exp(X)
    },
    acceptance = function() accepted / max(1, tried)
  )
}

# Hamiltonian moves of all log-strengths at once against the posterior
# with every latent variable integrated out: the games' own likelihood
# (ties and home given theta and home) times the chain's density with the
# counts summed out. Given the likelihood's latent gammas a trajectory is
# all but pinned; this move does not condition on them. The metric is
# block-tridiagonal, item by item: the chain's negative Hessian plus the
# diagonal of the games' information, so that each item's trajectory moves
# as a whole. It is adapted in warmup from the running mean of the
# log-strengths (with the step size), then frozen, so that afterwards each
# move is an exact Metropolis-corrected Hamiltonian step.
collapsed_hmc <- function(layout, warmup, log_target, derivatives,
                          factor, solve_chol, lik, chain = NULL, cont = NULL,
                          has_next = NULL, core_chain = NULL) {
  n <- layout$n_strengths
  from <- layout$from
  to <- from + 1L
  zero <- numeric(n)
  loglik <- lik$loglik
  grad_loglik <- lik$grad
  U <- function(X, c, eta, pg)
    loglik(X, c, eta) + sum(log_target(X, zero, zero, pg))
  grad_U <- function(X, c, eta, pg)
    grad_loglik(X, c, eta) + derivatives(X, zero, zero, pg, hessian = FALSE)$g
  metric <- function(X, c, eta, pg) {
    dv <- derivatives(X, zero, zero, pg)
    sound_factor(dv$d + lik$info(X, c, eta), dv$o)
  }
  # Raised pivots can leave huge off-diagonals, whose solves then lose
  # every digit (a kinetic energy of 1e28 where it is about n / 2, seen on
  # a weekly league in warmup): the energies' differences vanish in
  # rounding and the move takes any path. Such a factor gives way to the
  # diagonal one, whose solves are exact to rounding.
  sound_factor <- function(d, o) {
    f <- factor(d, o)
    w <- times_l(f, rep(1, n))
    if (isTRUE(abs(sum(w * solve_chol(f, w)) - n) <= 1e-6 * n)) f else factor(d, zero)
  }
  # p = L z for z standard normal, M = L L'.
  times_l <- function(f, z)
    .Call(`_TolvaneCore_tri_solve`$address, f$l, f$m, cont, has_next, as.double(z), NA)
  # The whole leapfrog path in one call where both the likelihood and the
  # chain have a compiled form (pairs with Rao and Kupper's ties; the walk
  # and the log-normal chain in src/core/dynamic.cpp, the gamma chain in
  # src/core/gamma_chain.cpp); otherwise (rankings, Davidson's ties, a
  # likelihood given in R) the path below in R.
  gamma_path <- !is.null(lik$core) && isTRUE(chain$gamma)
  compiled <- gamma_path || (!is.null(lik$core) && !is.null(chain$core_kind))
  first <- layout$first
  path <- function(X, p, e, steps, c, eta, pg) {
    r <- if (gamma_path)
      suppressWarnings(.Call(`_TolvaneCore_gamma_leapfrog`$address, X, p, e, steps, f$l, f$m,
                             cont, has_next, list(chain$shape, as.double(pg), from,
                                                  first), lik$core, c, eta))
    else .Call(`_TolvaneCore_dynamic_leapfrog`$address, X, p, e, steps, f$l, f$m, cont,
               has_next, core_chain(pg), lik$core, c, eta)
    list(h0 = r[1], h1 = r[2], x = r[-(1:3)])
  }
  sweep <- 0
  eps <- 0.2
  log_eps_bar <- 0
  h_bar <- 0
  mu <- log(10 * eps)
  # The metric adapts over the first three quarters of warmup, at the
  # mean state of each quarter, and the step size over each quarter
  # afresh from the first guess, the last for the metric then frozen.
  # A metric at the current state (which the strengths' gamma draws leave
  # rough) kept acceptance near 0 at every step size for half of warmup,
  # and one average of the step over all warmup left it 3 to 10 times too
  # short (acceptance 0.98-0.999) and the least effective draws a third.
  metric_until <- floor(0.75 * warmup)
  restarts <- floor(warmup * c(0.25, 0.5, 0.75)) + 1
  da_start <- 0
  mean_x <- NULL
  n_mean <- 0
  f <- NULL
  # Leapfrog steps per move: uniform on 1..2 steps - 1, so that no fixed
  # path length falls on a half period of the posterior's oscillation
  # (which gives draws alternating about the mean, or stuck). Mean 8: with
  # the step tuned as below, on bench/dynamic.R's league at phi = 5 and 20
  # it gives more effective draws a second than 5, 11 or 15.
  steps <- 8L
  accepted <- 0
  tried <- 0
  list(
    move = function(lambda, theta, home, pg) {
      sweep <<- sweep + 1
      X <- log(lambda)
      c <- log(theta)
      eta <- log(home)
      adapting <- sweep <= warmup
      # Metric from the states before this move: each sweep of its part of
      # warmup, then frozen.
      if (is.null(f) || sweep <= metric_until) {
        f <<- metric(if (is.null(mean_x)) X else mean_x, c, eta, pg)
        # Without warmup, a metric from the current state would make this
        # move depend on its own start: it takes effect from the next one.
        if (!adapting) return(lambda)
      }
      e <- eps * stats::runif(1L, 0.8, 1.2)
      p <- times_l(f, stats::rnorm(n))
      steps_now <- sample.int(2L * steps - 1L, 1L)
      if (compiled) {
        r <- path(X, p, e, steps_now, c, eta, pg)
        x <- r$x
        h0 <- r$h0
        h1 <- r$h1
      } else {
        x <- X
        g <- grad_U(x, c, eta, pg)
        h0 <- U(x, c, eta, pg) - 0.5 * sum(p * solve_chol(f, p))
        ok_path <- TRUE
        for (s in seq_len(steps_now)) {
          p <- p + 0.5 * e * g
          x <- x + e * solve_chol(f, p)
          g <- grad_U(x, c, eta, pg)
          if (!all(is.finite(g))) {
            ok_path <- FALSE
            break
          }
          p <- p + 0.5 * e * g
        }
        h1 <- if (ok_path) U(x, c, eta, pg) - 0.5 * sum(p * solve_chol(f, p)) else -Inf
      }
      a <- if (is.finite(h1)) min(1, exp(h1 - h0)) else 0
      take <- stats::runif(1L) < a
      if (adapting) {
        # Dual averaging of the step size (Hoffman and Gelman, 2014),
        # towards 0.75 acceptance.
        if (sweep %in% restarts) {
          h_bar <<- 0
          log_eps_bar <<- 0
          da_start <<- sweep - 1
        }
        t <- sweep - da_start
        h_bar <<- (1 - 1 / (t + 10)) * h_bar + (0.75 - a) / (t + 10)
        log_eps <- mu - sqrt(t) / 0.05 * h_bar
        log_eps_bar <<- t^-0.75 * log_eps + (1 - t^-0.75) * log_eps_bar
        eps <<- exp(log_eps)
        if (sweep == warmup) eps <<- exp(log_eps_bar)
        if (sweep <= metric_until) {
          # The metric's point: the mean of the states of this quarter
          # (of the last, until this one has one).
          now <- if (take) x else X
          n_mean <<- if (sweep %in% restarts) 1 else n_mean + 1
          mean_x <<- if (n_mean == 1) now else mean_x + (now - mean_x) / n_mean
        }
      } else {
        tried <<- tried + 1
        accepted <<- accepted + take
      }
      exp(if (take) x else X)
    },
    state = function() list(eps = eps, acceptance = accepted / max(1, tried)),
    loglik = loglik,
    # For the compiled sweeps (R/dynamic_sweeps.R), which run this move:
    # the tuning read before a run and put back after it.
    tune = function() list(f = f, mean_x = mean_x,
                           v = c(sweep, eps, h_bar, log_eps_bar, mu, da_start, steps,
                                 accepted, tried, warmup, metric_until, restarts, n_mean)),
    set_tune = function(v, f_now, mean_now) {
      sweep <<- v[1]
      eps <<- v[2]
      h_bar <<- v[3]
      log_eps_bar <<- v[4]
      da_start <<- v[6]
      accepted <<- v[8]
      tried <<- v[9]
      n_mean <<- v[15]
      f <<- f_now
      mean_x <<- mean_now
    }
  )
}
