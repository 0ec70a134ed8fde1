# CPU seconds of whole fits whose sweeps run compiled since the groups'
# and mixtures' sweeps were (bench/group_sweeps.R times the sweeps alone),
# under two or more installed versions of the package: each fit in a child
# Rscript with its own library, the versions' children alternated, so that
# a machine shared with other jobs slows each alike; median of the
# repetitions. Fits (2 chains, 1000 draws after 1000 warmup):
#   mixture: pl_gibbs(clusters = 2, joint = FALSE) on 1000 complete
#            rankings of 6 items (bench/peers.R's `plain` mixture)
#   pooled:  bt_gibbs(group =, pool = TRUE) on 200 items in 5 groups,
#            10^4 games (the Hamiltonian move, shape learnt)
#
# Rscript bench/group_fits.R --libs=old=/tmp/a,new=/tmp/b [--reps=3]
source(file.path("bench", "common.R"))

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = opt("lib", NULL)))
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  fit <- switch(opt("fit", "mixture"),
    mixture = {
      set.seed(76)
      lam <- rbind(exp(stats::rnorm(6)), exp(stats::rnorm(6)))
      lab <- sample.int(2, 1000, TRUE, prob = c(0.6, 0.4))
      r <- t(vapply(lab, function(k) sample.int(6, 6, prob = lam[k, ]), integer(6)))
      function() pl_gibbs(r, input = "orderings", clusters = 2, joint = FALSE,
                          start = "prior", iter = 1000, warmup = 1000, chains = 2)
    },
    pooled = {
      set.seed(5)
      K <- 5
      n <- 200
      G <- 1e4
      g <- sample.int(K, G, TRUE)
      i <- sample.int(n, G, TRUE)
      j <- (i + sample.int(n - 1, G, TRUE) - 1) %% n + 1
      games <- data.frame(winner = sprintf("i%03d", i), loser = sprintf("i%03d", j))
      function() bt_gibbs(games, group = g, pool = TRUE, iter = 1000, warmup = 1000,
                          chains = 2)
    })
  set.seed(1)
  t0 <- cpu()
  quiet(fit())
  cat(cpu() - t0, "\n")
  quit(save = "no")
}

libs <- strsplit(strsplit(opt("libs", ""), ",")[[1]], "=")
if (length(libs) < 2L) stop("give --libs=name=library,name=library")
names(libs) <- vapply(libs, `[`, "", 1)
libs <- vapply(libs, `[`, "", 2)
reps <- opt("reps", 3)
script <- file.path("bench", "group_fits.R")
secs <- list()
for (fit in c("mixture", "pooled")) for (r in seq_len(reps)) for (v in names(libs)) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--child", paste0("--lib=", libs[[v]]), paste0("--fit=", fit)),
                 stdout = TRUE)
  secs[[fit]][[v]] <- c(secs[[fit]][[v]], as.numeric(out[length(out)]))
}
cat(sprintf("CPU seconds of the whole fit, median of %d\n", reps))
cat(sprintf("%-10s %s\n", "", paste(sprintf("%13s", names(libs)), collapse = "")))
for (fit in names(secs))
  cat(sprintf("%-10s %s\n", fit, paste(sprintf("%13.2f", vapply(secs[[fit]], stats::median, 1)),
                                       collapse = "")))
