# Fixtures for the tests of the moves.

# Probabilities of (i wins, j wins, tie) in the Rao-Kupper model with an
# order effect, straight from the model's definition.
rao_kupper <- function(li, lj, theta, home_i = 1) {
  li <- li * home_i
  c(win_i = li / (li + theta * lj), win_j = lj / (lj + theta * li),
    tie = (theta^2 - 1) * li * lj / ((li + theta * lj) * (theta * li + lj)))
}

# Results for rows (i, j, home, games) drawn from the model.
simulate_pairs_rk <- function(i, j, home, games, lambda, theta, home_eff, S) {
  out <- t(vapply(seq_along(i), function(r) {
    p <- rao_kupper(lambda[i[r]], lambda[j[r]], theta,
                    if (home[r]) home_eff else 1)
    as.vector(stats::rmultinom(1, games[r], p))
  }, numeric(3)))
  Tolvane:::bt_pairs(i, j, out[, 1], out[, 2], tie = out[, 3], home = home,
                     S = S, has_ties = TRUE, has_home = TRUE)
}

# Exactness check for a move that leaves the posterior invariant: draw the
# parameters from the prior, data from the model, start the move at the
# true parameters (an exact posterior draw) and apply it `steps` times. The
# end points are again exact posterior draws, so over many replicates they
# follow the prior; and for a reversible move (truth, end point) is an
# exchangeable pair, so the end point is as often closer to the posterior
# mode (in the move's own metric) as the truth is. `make_move(data)`
# returns a move with $step(state) and $distance(q). Returns the end points
# (one row per replicate), with attribute "closer": 1 where the end point
# is the closer, -1 where the truth is, 0 where the move never moved.
end_points <- function(reps, steps, make_move, draw_truth, simulate) {
  out <- vapply(seq_len(reps), function(r) {
    truth <- draw_truth()
    move <- make_move(simulate(truth))
    state <- list(q = truth$q, lp = NULL, grad = NULL)
    for (s in seq_len(steps)) state <- move$step(state)
    c(state$q, sign(move$distance(truth$q) - move$distance(state$q)))
  }, numeric(length(draw_truth()$q) + 1L))
  structure(t(out[-nrow(out), , drop = FALSE]), closer = out[nrow(out), ])
}

# Passes when the end points are as often closer to the mode as the truth
# is (binomial test at level 1e-3).
expect_exchangeable <- function(ends, label = "") {
  closer <- attr(ends, "closer")
  closer <- closer[closer != 0] > 0
  p <- stats::binom.test(sum(closer), length(closer))$p.value
  expect_gt(p, 1e-3, label = sprintf("closer in %.0f%%: p-value %s",
                                     100 * mean(closer), label))
}

# Passes when a sample looks like draws from the continuous distribution
# `cdf` (Kolmogorov-Smirnov at level 1e-3).
expect_distributed <- function(x, cdf, ..., label = "") {
  p <- suppressWarnings(stats::ks.test(x, cdf, ...)$p.value)
  expect_gt(p, 1e-3, label = sprintf("KS p-value %s", label))
}

# Checks draws `p` against a density known up to a constant on a grid over
# its support: mean and two quantiles within 4 Monte Carlo standard errors.
expect_matches_density <- function(p, grid, density) {
  w <- density / sum(density)
  cdf <- cumsum(w)
  q <- c(0.1, 0.9)
  exact_q <- vapply(q, function(x) grid[which(cdf >= x)[1]], numeric(1))
  p <- matrix(p, ncol = ncol(as.matrix(p)))
  expect_lt(abs(mean(p) - sum(w * grid)), 4 * posterior::mcse_mean(p))
  q_err <- abs(stats::quantile(p, q, names = FALSE) - exact_q)
  q_mcse <- vapply(q, function(x) posterior::mcse_quantile(p, x), numeric(1))
  expect_true(all(q_err < 4 * q_mcse + 2 * diff(grid[1:2])),
              label = sprintf("quantile errors %s", toString(signif(q_err, 2))))
}

# The layout of rankings given as a matrix of item numbers 1..J, best first
# (top-k rankings of all J items when it has fewer than J columns).
mixture_layout <- function(r, J) {
  d <- read_rankings(matrix(as.character(r), nrow(r)), sets = "all",
                     items = as.character(seq_len(J)))
  Tolvane:::pl_layout(d)
}

# ---- Fits made of the moves alone --------------------------------------------

# The plain model's pairs from a square wins matrix (one row per compared
# unordered pair).
bt_pairs_from_wins <- function(wins) {
  g <- wins + t(wins)
  idx <- which(upper.tri(g) & g > 0, arr.ind = TRUE)
  bt_pairs(idx[, 1], idx[, 2], wins[idx], wins[idx[, 2:1, drop = FALSE]],
           S = nrow(wins))
}

# The augmentation sweep of the model without ties or home advantage on the
# pair list: bt_gibbs()'s own likelihood step and the prior's draw of the
# strengths, on the log scale the moves work in. Returns
# function(state) -> state.
bt_gibbs_pairs <- function(pairs, prior) {
  S <- pairs$S
  data <- list(si = pairs$i, sj = pairs$j, games = pairs$games,
               has_ties = FALSE, has_home = FALSE, won = pairs$won,
               to_both = incidence(as.vector(rbind(pairs$i, pairs$j)), S, 2L))
  latent <- bt_pair_step(data, NULL, NULL)
  function(state) {
    z <- latent(list(lambda = exp(state$q[seq_len(S)]), theta = 1, home = 1))
    lambda <- prior$strengths$draw(z$wins, z$exposure)
    state$q[seq_len(S)] <- log(as.vector(lambda))
    state$lp <- NULL
    state$grad <- NULL
    state
  }
}

# A sampler for run_chains() made of the moves in `settings$moves`, applied
# in the order gibbs, hmc, imh, then the rescaling move. Starts from a draw
# of the Laplace approximation at the mode.
bt_moves_sampler <- function(data, settings) {
  pairs <- data$pairs
  prior <- data$prior
  moves <- settings$moves
  if ("gibbs" %in% moves && (pairs$has_ties || pairs$has_home))
    stop("the stand-in augmentation sweep covers the plain model only")
  hmc <- if ("hmc" %in% moves)
    bt_hmc_move(pairs, prior, data$mode, steps = settings$steps,
                metric = settings$metric)
  imh <- if ("imh" %in% moves) bt_imh_move(pairs, prior, data$mode)
  gibbs <- if ("gibbs" %in% moves) bt_gibbs_pairs(pairs, prior)
  warmup <- settings$warmup
  s <- 0L
  list(
    init = function() {
      map <- bt_metric(data$mode, "diag")
      list(q = map$to_q(stats::rnorm(pairs$dim)), lp = NULL, grad = NULL)
    },
    sweep = function(state) {
      s <<- s + 1L
      in_warmup <- s <= warmup
      if (!is.null(gibbs)) state <- gibbs(state)
      if (!is.null(hmc)) state <- hmc$step(state, in_warmup)
      if (!is.null(imh)) state <- imh$step(state)
      if (settings$rescale) state <- bt_rescale_log(state, pairs, prior)
      state
    },
    record = function(state) {
      q <- state$q
      out <- exp(q[seq_len(pairs$S)])
      if (pairs$has_home) out <- c(out, exp(q[pairs$S + 1L]))
      if (pairs$has_ties) out <- c(out, 1 + exp(q[pairs$dim]))
      out
    }
  )
}

# Fits with the moves alone, from a wins matrix or a bt_pairs() list; draws
# as a draws_array of lambda[...] (and home, theta). `prior`: a bt_prior(),
# by default Gamma(1, 1) strengths, whose draws the rescaling move above
# rescales (made with rescale = FALSE). For tests of each move on its own,
# and for bench/peers.R, which sources this file.
bt_moves_fit <- function(wins, moves = "hmc", iter = 1000, warmup = 1000,
                         chains = 4, prior = NULL, steps = NULL,
                         metric = "diag", rescale = NULL, names = NULL) {
  moves <- strsplit(moves, "_", fixed = TRUE)[[1]]
  # The moves on the log scale mix the total strength by themselves; the
  # augmentation sweep needs the rescaling move.
  if (is.null(rescale)) rescale <- "gibbs" %in% moves
  pairs <- if (is.matrix(wins)) bt_pairs_from_wins(wins) else wins
  if (is.null(names))
    names <- if (is.matrix(wins) && !is.null(rownames(wins))) rownames(wins)
             else as.character(seq_len(pairs$S))
  if (is.null(prior))
    prior <- bt_prior(prior_gamma(1, 1, 1L, pairs$S, rescale = FALSE))
  if (is.null(steps)) steps <- if (pairs$dim > 300) 8L else 4L
  data <- list(pairs = pairs, prior = prior, mode = bt_mode(pairs, prior))
  settings <- list(iter = iter, warmup = warmup, chains = chains,
                   moves = moves, steps = steps, metric = metric,
                   rescale = rescale)
  vars <- paste0("lambda[", names, "]")
  if (pairs$has_home) vars <- c(vars, "home")
  if (pairs$has_ties) vars <- c(vars, "theta")
  as_draws_chains(run_chains(bt_moves_sampler, data, settings), vars)
}


# The log posterior `lp` at `q` (with its gradient attribute) against the
# numerical gradient and Hessian, its batch form at the columns of `Q`
# against the single one, and the mode found where the gradient vanishes.
expect_log_post_derivatives <- function(lp, q, pairs, prior, num_grad, num_hess,
                                        Q, name) {
  expect_equal(attr(lp, "grad"), num_grad, tolerance = 1e-6, label = name)
  expect_equal(as.matrix(Tolvane:::bt_hessian(q, pairs, prior)), -num_hess,
               tolerance = 1e-5, ignore_attr = TRUE, label = name)
  expect_equal(Tolvane:::bt_log_post_batch(Q, pairs, prior),
               apply(Q, 2, Tolvane:::bt_log_post, pairs = pairs, prior = prior),
               ignore_attr = TRUE, label = name)
  mode <- Tolvane:::bt_mode(pairs, prior)
  expect_lt(max(abs(attr(Tolvane:::bt_log_post(mode$q, pairs, prior, TRUE), "grad"))),
            1e-6, label = name)
}
