# Time of ranks() on a large league and of the connected components of
# large data, in one process.
# * ranks(): 10^5 items, 1000 draws (4 chains of 250), a fit built by hand
#   from gamma draws, so no sampling is timed.
# * Components: 10^6 items and 10^6 games between random pairs (a giant
#   component and many small ones), from the comparison set to the
#   numbered components; then rankings of 10^6 items, 10^6 rankings of 3
#   named items each (sets = "named").
#
# Rscript bench/ranks.R [--items=N] [--draws=N] [--graph=N]
suppressPackageStartupMessages(library(Tolvane))
ns <- asNamespace("Tolvane")
source(file.path("bench", "common.R"))
J <- opt("items", 1e5)
D <- opt("draws", 1000)
G <- opt("graph", 1e6)
set.seed(1)

chains <- 4
names <- sprintf("item%06d", seq_len(J))
arr <- array(stats::rgamma(D * J, shape = 1), c(D / chains, chains, J),
             dimnames = list(NULL, NULL, paste0("lambda[", names, "]")))
fit <- ns$new_fit(posterior::as_draws_array(arr), model = "bradley-terry",
                  type = "single", items = names, levels = NULL,
                  names = names, settings = list(), call = NULL, n_data = 0)
rm(arr)
gc()
t <- system.time(r <- ranks(fit, ndraws = D))
cat(sprintf("ranks(): %g items x %d draws: %.1f s elapsed (%.1f s user)\n",
            J, attr(r, "ndraws"), t[["elapsed"]], t[["user.self"]]))
rm(fit, r)
gc()

i <- sample.int(G, G, TRUE)
j <- (i + sample.int(G - 1, G, TRUE) - 1) %% G + 1
cmp <- ns$comparison_set(as.character(seq_len(G)), i, j, rep(1, G),
                         logical(G))
t <- system.time(comp <- ns$data_components(cmp))
sizes <- tabulate(comp)
cat(sprintf(paste("components of %g items, %g games: %.2f s elapsed;",
                  "%d components, the largest %d items\n"),
            G, G, t[["elapsed"]], length(sizes), sizes[1]))

named <- as.integer(sample.int(G, 3 * G, TRUE))
data <- list(items = as.character(seq_len(G)), named = named,
             length = rep(3L, G), sets = "named", weights = rep(1, G))
t <- system.time(comp <- ns$data_components(data))
sizes <- tabulate(comp)
cat(sprintf(paste("components of %g items, %g rankings of 3: %.2f s elapsed;",
                  "%d components, the largest %d items\n"),
            G, G, t[["elapsed"]], length(sizes), sizes[1]))
