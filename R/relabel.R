# Undoes label switching in mixture draws. Each draw is summarised by its
# normalised strengths and weights (a K x (J + 1) matrix); its clusters are
# matched to the clusters of a reference by an assignment that minimises
# the total squared distance (clue::solve_LSAP, so any number of clusters
# costs K^3 per draw rather than K!), the reference is recomputed as the
# mean of the matched draws, and this is repeated until no assignment
# changes. Clusters are finally numbered by mean weight. A mixture with
# judges' covariates has its weights (the clusters' shares of the judges)
# in the same place, and its coefficients `gamma[<k>,<term>]`, cluster
# after cluster, follow their cluster.
relabel_mixture <- function(draws, K, J, max_passes = 10L) {
  arr <- unclass(draws)
  dims <- dim(arr)
  D <- dims[1] * dims[2]
  m <- matrix(arr, D, dims[3])
  gam <- which(startsWith(dimnames(arr)[[3]], "gamma["))
  P <- length(gam) %/% K
  # lambda columns are cluster-major: cluster c, item j at (c - 1) * J + j.
  lam <- array(m[, seq_len(K * J)], c(D, J, K))
  omega <- m[, K * J + seq_len(K), drop = FALSE]
  feat <- array(0, c(D, K, J + 1L))
  for (c in seq_len(K)) {
    feat[, c, seq_len(J)] <- lam[, , c] / rowSums(lam[, , c, drop = FALSE])
    feat[, c, J + 1L] <- omega[, c]
  }
  flat <- matrix(feat, D * K, J + 1L)  # row (c - 1) * D + d: draw d, cluster c
  norms <- rowSums(flat^2)
  # perm[d, r]: the cluster of draw d that becomes cluster r.
  perm <- matrix(t(apply(omega, 1L, order, decreasing = TRUE)), D, K)
  if (K > 1L) {
    for (pass in seq_len(max_passes)) {
      ref <- reference(feat, perm)
      # cost[d, c, r]: squared distance of draw d's cluster c to reference r.
      cost <- array(norms - 2 * flat %*% t(ref) + rep(rowSums(ref^2), each = D * K),
                    c(D, K, K))
      cost[cost < 0] <- 0
      new <- t(vapply(seq_len(D), function(d)
        order(as.integer(clue::solve_LSAP(cost[d, , ]))), integer(K)))
      if (identical(new, perm)) break
      perm <- new
    }
  }
  # Number the clusters by decreasing mean weight.
  mean_omega <- colMeans(matrix(omega[cbind(rep(seq_len(D), K), as.vector(perm))], D))
  perm <- perm[, order(mean_omega, decreasing = TRUE), drop = FALSE]
  out <- m
  for (r in seq_len(K)) {
    rows <- cbind(seq_len(D), perm[, r])
    for (j in seq_len(J))
      out[, (r - 1L) * J + j] <- lam[cbind(rows[, 1], j, rows[, 2])]
    out[, K * J + r] <- omega[rows]
    for (p in seq_len(P))
      out[, gam[(r - 1L) * P + p]] <- m[cbind(rows[, 1], gam[(rows[, 2] - 1L) * P + p])]
  }
  arr[] <- out
  posterior::as_draws_array(arr)
}

# Mean of the permuted features: a K x (J + 1) matrix.
reference <- function(feat, perm) {
  dims <- dim(feat)
  flat <- matrix(feat, dims[1] * dims[2], dims[3])
  t(vapply(seq_len(dims[2]), function(r)
    colMeans(flat[seq_len(dims[1]) + (perm[, r] - 1L) * dims[1], , drop = FALSE]),
    numeric(dims[3])))
}
