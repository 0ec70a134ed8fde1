# The routines of TolvaneCore (src/core/) against the R code they replaced
# (kept as the tests' references, tests/testthat/helper-reference.R), side
# by side in one process: CPU seconds (user + system), median of three
# alternating runs. For each: the routine alone on a realistic input, then
# the whole call that uses it (the R code swapped in for the compiled one).
#   (1) autocovariances of the ESS, on the draws of a two-cluster mixture
#       of 6 items and 1000 rankings (pl_gibbs() defaults: 4 chains of
#       2000 draws), and the whole fit;
#   (2) pair log-likelihood and gradient of the Hamiltonian move, on a
#       league of 100 players with about 20 games each, and the whole
#       default bt_gibbs() fit of it.
# Run after installing the package, from the repository: Rscript bench/core.R
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")
ref <- new.env(parent = ns)
sys.source(file.path("tests", "testthat", "helper-reference.R"), envir = ref)
compiled <- mget(c("chain_autocovariances", "col_rank", "rk_wins_loglik_sum", "rk_wins_logprod",
                   "rk_wins_grad_scatter"), envir = ns)
in_r <- list(chain_autocovariances = ref$ref_chain_autocovariances,
             col_rank = ref$ref_col_rank,
             rk_wins_loglik_sum = ref$ref_pairs_loglik,
             rk_wins_logprod = ref$ref_pairs_logprod,
             rk_wins_grad_scatter = ref$ref_pairs_grad)
use <- function(fns) for (f in names(fns)) {
  unlockBinding(f, ns)
  assign(f, fns[[f]], envir = ns)
  lockBinding(f, ns)
}

cpu <- function(f) {
  invisible(gc())
  t <- proc.time()
  f()
  t <- proc.time() - t
  t[["user.self"]] + t[["sys.self"]]
}
# Median of three of f() with the R code and with the compiled routines,
# alternating, and the value of each (which must agree).
side_by_side <- function(what, f) {
  secs <- matrix(NA_real_, 3, 2, dimnames = list(NULL, c("R", "C++")))
  for (r in 1:3) {
    use(in_r); secs[r, "R"] <- cpu(function() v_r <<- f())
    use(compiled); secs[r, "C++"] <- cpu(function() v_c <<- f())
  }
  med <- apply(secs, 2, stats::median)
  data.frame(what = what, R_s = med[["R"]], cpp_s = med[["C++"]],
             speedup = med[["R"]] / med[["C++"]],
             max_rel_diff = max(abs(unlist(v_r) - unlist(v_c)) /
                                  pmax(abs(unlist(v_c)), .Machine$double.xmin), na.rm = TRUE))
}
rows <- list()

# (1) A mixture fit and the summaries of its draws.
set.seed(7)
lambda <- rbind(c(6, 4, 3, 1, 1, 0.5), c(0.5, 1, 2, 3, 4, 6))
z <- 1 + (stats::runif(1000) > 0.6)
rankings <- t(vapply(z, function(k) sample.int(6, 6, prob = lambda[k, ]), integer(6)))
fit <- pl_gibbs(rankings, input = "orderings", clusters = 2)
draws <- posterior::as_draws_array(fit)
# The lags the ESS looks at, on every variable's split draws, 20 times.
src <- ns$draws_blocks(draws)
b <- src$get(seq_along(src$variables))
half <- ns$split_halves(src$n_iter, src$n_chains)
y <- matrix(ns$split_block(b, half), half$n)
yc <- y - rep(colMeans(y), each = half$n)
cols <- seq_len(ncol(y) / half$m)
rows[[1]] <- side_by_side(
  sprintf("(1) autocovariances, lags 0-19 of %d variables x %d split chains x %d draws, x20",
          length(cols), half$m, half$n),
  function() {
    for (k in 1:20) out <- ns$chain_autocovariances(yc, half$n, half$m, 0:19, cols)
    out
  })
rows[[2]] <- side_by_side("(1) convergence table of the mixture's draws (R-hat, ESS)",
                          function() ns$convergence_table(draws, 2L)[, c("rhat", "ess_bulk", "ess_tail")])
rows[[3]] <- side_by_side("(1) whole default pl_gibbs() fit, 2 clusters", function() {
  set.seed(1)
  as.vector(posterior::as_draws_matrix(pl_gibbs(rankings, input = "orderings", clusters = 2)))
})

# (2) A league of 100 players.
set.seed(2)
J <- 100
n_games <- J * 20 / 2
a <- sample.int(J, n_games, TRUE)
h <- (a + sample.int(J - 1L, n_games, TRUE) - 1L) %% J + 1L
strength <- exp(stats::rnorm(J, 0, 0.5))
a_wins <- stats::runif(n_games) < strength[a] / (strength[a] + strength[h])
games <- data.frame(winner = ifelse(a_wins, a, h), loser = ifelse(a_wins, h, a))
tab <- table(factor(games$winner, 1:J), factor(games$loser, 1:J))
up <- which(upper.tri(tab) & (tab + t(tab)) > 0, arr.ind = TRUE)
pairs <- ns$bt_pairs(up[, 1], up[, 2], tab[up], t(tab)[up], S = J)
prior <- ns$bt_prior(ns$flat_prior(ns$prior_gamma(1, 1, 1L, J)))
tied <- ns$bt_pairs(up[, 1], up[, 2], tab[up], t(tab)[up], tie = stats::rpois(nrow(up), 0.3),
                    S = J)
qs <- matrix(stats::rnorm(J * 2000, 0, 0.5), J)
grad_calls <- function(pairs) function() {
  out <- 0
  for (k in seq_len(ncol(qs))) {
    q <- c(qs[, k], if (pairs$has_ties) -1)
    out <- out + ns$bt_grad(q, pairs, prior) + ns$bt_log_post(q, pairs, prior)
  }
  out
}
rows[[4]] <- side_by_side(sprintf("(2) 2000 gradients and log posteriors, %d pairs of %d players",
                                  pairs$P, J), grad_calls(pairs))
rows[[5]] <- side_by_side("(2) the same with ties (theta)", grad_calls(tied))
rows[[6]] <- side_by_side("(2) whole default bt_gibbs() fit of the league", function() {
  set.seed(1)
  as.vector(posterior::as_draws_matrix(bt_gibbs(games)))
})
out <- do.call(rbind, rows)
print(format(out, digits = 3), right = FALSE, row.names = FALSE)
