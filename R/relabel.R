# Undoes label switching in mixture draws. Each draw is summarised by its
# normalised strengths and weights (a K x (J + 1) matrix); its clusters are
# permuted to minimise the squared distance to a reference, the reference is
# recomputed as the mean of the permuted draws, and this is repeated until
# no permutation changes. Clusters are finally numbered by mean weight.
relabel_mixture <- function(draws, K, J, max_passes = 10L) {
  arr <- unclass(draws)
  dims <- dim(arr)
  D <- dims[1] * dims[2]
  m <- matrix(arr, D, dims[3])
  # lambda columns are cluster-major: cluster c, item j at (c - 1) * J + j.
  lam <- array(m[, seq_len(K * J)], c(D, J, K))
  omega <- m[, K * J + seq_len(K), drop = FALSE]
  feat <- array(0, c(D, K, J + 1L))
  for (c in seq_len(K)) {
    feat[, c, seq_len(J)] <- lam[, , c] / rowSums(lam[, , c, drop = FALSE])
    feat[, c, J + 1L] <- omega[, c]
  }
  by_weight <- t(apply(omega, 1L, order, decreasing = TRUE))
  perm <- if (K > 6L) by_weight else {
    perms <- all_permutations(K)
    perm <- by_weight
    for (pass in seq_len(max_passes)) {
      ref <- reference(feat, perm)
      cost <- matrix(0, D, K * K)  # cost[, (c - 1) * K + r]: draw cluster c as r
      for (c in seq_len(K)) {
        fc <- matrix(feat[, c, ], D)
        for (r in seq_len(K))
          cost[, (c - 1L) * K + r] <- rowSums(sweep(fc, 2L, ref[r, ])^2)
      }
      total <- matrix(0, D, nrow(perms))
      for (p in seq_len(nrow(perms)))
        for (r in seq_len(K))
          total[, p] <- total[, p] + cost[, (perms[p, r] - 1L) * K + r]
      new <- perms[max.col(-total, "first"), , drop = FALSE]
      if (identical(new, perm)) break
      perm <- new
    }
    perm
  }
  # Number the clusters by decreasing mean weight.
  mean_omega <- colMeans(matrix(omega[cbind(rep(seq_len(D), K), as.vector(perm))], D))
  perm <- perm[, order(mean_omega, decreasing = TRUE), drop = FALSE]
  # perm[d, r]: the cluster of draw d that becomes cluster r.
  out <- m
  for (r in seq_len(K)) {
    rows <- cbind(seq_len(D), perm[, r])
    for (j in seq_len(J))
      out[, (r - 1L) * J + j] <- lam[cbind(rows[, 1], j, rows[, 2])]
    out[, K * J + r] <- omega[rows]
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

all_permutations <- function(K) {
  if (K == 1L) return(matrix(1L, 1L, 1L))
  smaller <- all_permutations(K - 1L)
  do.call(rbind, lapply(seq_len(K), function(first)
    cbind(first, matrix(setdiff(seq_len(K), first)[smaller], nrow(smaller)))))
}
