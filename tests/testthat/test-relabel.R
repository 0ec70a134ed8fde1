# Mixture draws with known clusters, each draw's labels possibly swapped.
switched_draws <- function(swap) {
  D <- length(swap)
  base <- rbind(c(6, 3, 1, 0.7), c(1, 3, 6, 0.3))  # 3 items and omega
  noise <- function() stats::runif(D, 0.95, 1.05)
  m <- matrix(0, D, 8)
  for (d in seq_len(D)) {
    k <- if (swap[d]) 2:1 else 1:2
    m[d, ] <- c(base[k[1], 1:3], base[k[2], 1:3], base[k, 4]) * noise()[1]
  }
  arr <- array(m, c(D / 2, 2, 8), dimnames = list(NULL, NULL,
    c(paste0("lambda[", rep(1:2, each = 3), ",", 1:3, "]"), "omega[1]", "omega[2]")))
  posterior::as_draws_array(arr)
}

test_that("relabelling undoes switched labels across chains", {
  set.seed(1)
  # Chain 2 is entirely switched, chain 1 switches half way.
  swap <- c(rep(FALSE, 25), rep(TRUE, 25), rep(TRUE, 50))
  out <- relabel_mixture(switched_draws(swap), K = 2, J = 3)
  m <- posterior::as_draws_matrix(out)
  expect_true(all(m[, "omega[1]"] > m[, "omega[2]"]))
  expect_true(all(m[, "lambda[1,1]"] > m[, "lambda[1,3]"]))
  expect_true(all(m[, "lambda[2,3]"] > m[, "lambda[2,1]"]))
  expect_identical(posterior::variables(out), posterior::variables(switched_draws(swap)))
})

test_that("all_permutations lists every ordering once", {
  p <- all_permutations(4L)
  expect_identical(dim(p), c(24L, 4L))
  expect_identical(anyDuplicated(apply(p, 1, paste, collapse = "")), 0L)
  expect_true(all(apply(p, 1, function(r) setequal(r, 1:4))))
})
