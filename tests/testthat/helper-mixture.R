# Full rankings of 6 items from two clusters with opposite orders of
# strength, `n` rankings each: cluster 1's rankings come first. Each
# neighbour is 4 times the next, so that a ranking is far likelier under
# its own cluster (by a factor above 200 in 2000 simulated).
simulate_two_clusters <- function(n) {
  lambda <- 4^(5:0)
  rbind(simulate_pl(lambda, n), simulate_pl(rev(lambda), n))
}

# The fitted cluster whose strongest item is item 1.
cluster_of_item_1 <- function(fit) which.max(coef(fit)[, "1"])
