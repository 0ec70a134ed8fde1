# CPU seconds per sweep of the static samplers with groups, their sweeps
# compiled (R/sweeps.R) against the R steps they replace (the route every
# version before them took, draw for draw the same), side by side in one
# process, median of three runs of each.
#   bt:     200 items, 5 groups, 10^4 comparisons: the default sampler (the
#           Hamiltonian move, the augmentation every 10th sweep) and the
#           augmentation alone (hmc = FALSE, imh = FALSE)
#   pl:     5000 top-5 rankings of 20 items in 5 groups
#   mixture: the same 5000 rankings as 3 clusters (pl_gibbs(clusters = 3):
#           62 dimensions, beyond the joint move's 60, so Gibbs sweeps alone)
#   each grouped one again under the pooled prior (pool = TRUE, its shape
#   learnt; the prior's own draws after every move)
#
# Rscript bench/group_sweeps.R [--sweeps=400] [--reps=3] [--seed=1] [--lib=DIR]
source(file.path("bench", "common.R"))
lib <- opt("lib", "")
suppressPackageStartupMessages(library(Tolvane, lib.loc = if (nzchar(lib)) lib))
ns <- asNamespace("Tolvane")
sweeps <- opt("sweeps", 400)
reps <- opt("reps", 3)
seed <- opt("seed", 1)

settings <- list(shape = 1, rate = 1, rescale = TRUE, theta_prior = c(1, 1),
                 home_prior = c(2, 2), alpha = 1, warmup = sweeps %/% 2)

# CPU seconds per sweep of `sweeps` sweeps from the sampler's start: by its
# compiled block where it has one (a call per 50 sweeps, as run_one_chain()'s
# ticks), else sweep by sweep (with `compiled`, its compiled steps among
# steps in R), or by the R steps alone.
time_route <- function(make, data, settings, compiled) {
  if (!compiled) data$compiled <- FALSE
  set.seed(seed)
  s <- make(data, settings)
  state <- s$init()
  timed({
    if (compiled && is.function(s$block)) {
      for (k in seq_len(sweeps %/% 50)) state <- s$block(state, rep(TRUE, 50))$state
    } else for (k in seq_len(sweeps)) {
      state <- s$sweep(state)
      s$record(state)
    }
  })$secs / sweeps
}

compare <- function(label, make, data, pool = FALSE) {
  if (pool) settings$prior <- ns$prior_pooled(1, c(2, 0.1), TRUE, 1)
  r <- vapply(seq_len(reps), function(i)
    c(R = time_route(make, data, settings, FALSE),
      compiled = time_route(make, data, settings, TRUE)), numeric(2))
  m <- apply(r, 1, stats::median)
  cat(sprintf("%-28s %10.3f %10.3f %7.1fx\n", label, 1e3 * m[["R"]], 1e3 * m[["compiled"]],
              m[["R"]] / m[["compiled"]]))
}

# ---- Paired comparisons in groups ---------------------------------------------

set.seed(seed)
n <- 200
K <- 5
G <- 1e4
lam <- matrix(exp(stats::rnorm(n * K, 0, 0.7)), K, n)
g <- sample.int(K, G, TRUE)
i <- sample.int(n, G, TRUE)
j <- (i + sample.int(n - 1, G, TRUE) - 1) %% n + 1
first <- stats::runif(G) < lam[cbind(g, i)] / (lam[cbind(g, i)] + lam[cbind(g, j)])
items <- sprintf("i%03d", seq_len(n))
games <- data.frame(winner = items[ifelse(first, i, j)], loser = items[ifelse(first, j, i)])
cmp <- ns$read_comparisons(games, NULL, NULL, list(index = g, levels = paste0("g", 1:K)))
bt <- ns$bt_data(cmp, NULL, NULL, K = as.integer(K))
bt_moves <- bt
bt_moves$moves <- ns$bt_moves_setup(cmp, bt, settings)
pooled_moves <- bt
pooled_moves$moves <- ns$bt_moves_setup(cmp, bt, c(settings, list(
  prior = ns$prior_pooled(1, c(2, 0.1), TRUE, 1), imh = FALSE)))

# ---- Rankings in groups -------------------------------------------------------

set.seed(seed)
J <- 20
N <- 5000
w <- matrix(exp(stats::rnorm(K * J)), K, J)
rg <- sample.int(K, N, TRUE)
top <- t(vapply(rg, function(k) sample.int(J, 5, prob = w[k, ]), integer(5)))
parsed <- ns$pl_rankings(top, "orderings", "all", as.character(seq_len(J)), NULL, TRUE, NULL)
lay <- ns$pl_layout(parsed)
pl <- list(layout = lay, group = rg[lay$row], K = as.integer(K))

cat(sprintf("ms of CPU per sweep, %d sweeps, median of %d\n", sweeps, reps))
cat(sprintf("%-28s %10s %10s %8s\n", "", "R steps", "compiled", "ratio"))
compare("bt groups, Hamiltonian", ns$bt_sampler, bt_moves)
compare("bt groups, augmentation", ns$bt_sampler, bt)
compare("pl groups", ns$pl_grouped_sampler, pl)
compare("pl mixture, 3 clusters", ns$pl_mixture_sampler, list(layout = lay, K = 3L))
compare("bt pooled, Hamiltonian", ns$bt_sampler, pooled_moves, pool = TRUE)
compare("bt pooled, augmentation", ns$bt_sampler, bt, pool = TRUE)
compare("pl pooled", ns$pl_grouped_sampler, pl, pool = TRUE)
