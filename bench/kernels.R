# Kernel time against "the floor": R's vectorised generator drawing the same
# variates plus allocating the same zero-filled results. Kernel and floor run
# alternately in one process; the table gives median times (CPU time of this
# process, user + system: on a shared machine it is steadier than wall time,
# which is also shown as a ratio), the median of the per-pair ratios, and the
# peak R heap used by one kernel call next to the size of its result.
#
#   Rscript bench/kernels.R [reps]
suppressPackageStartupMessages(library(Tolvane))
source("bench/common.R")
reps <- if (length(args)) as.integer(args[[1]]) else 11L

# Mean time of f() over `times` calls, each after a full collection (so that
# garbage left by the other contender does not land on this one's clock).
mean_time <- function(f, times) {
  total <- c(cpu = 0, wall = 0)
  for (i in seq_len(times)) {
    invisible(gc())
    t0 <- proc.time()
    f()
    t <- proc.time() - t0
    total <- total + c(t[["user.self"]] + t[["sys.self"]], t[["elapsed"]])
  }
  total / times
}

peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 2])
  out <- f()
  peak <- sum(gc()[, 6]) - base
  result <- sum(vapply(out, function(x) as.numeric(object.size(x)), 0)) / 2^20
  c(peak = peak, result = result)
}

pairs_case <- function(n, density, max_count) {
  set.seed(1)
  counts <- matrix(0L, n, n)
  up <- which(upper.tri(counts))
  hit <- if (density < 1) up[runif(length(up)) < density] else up
  counts[hit] <- sample.int(max_count, length(hit), replace = TRUE)
  strengths <- rgamma(n, 2)
  ij <- arrayInd(hit, c(n, n))
  ij <- ij[order(ij[, 1], ij[, 2]), , drop = FALSE]
  shape <- counts[ij]
  scale <- 1 / (strengths[ij[, 1]] + strengths[ij[, 2]])
  list(
    kernel = function() updateZ_and_rowsums(counts, seq_len(n), strengths),
    floor = function() {
      z <- matrix(0, n, n)
      rs <- numeric(n)
      rgamma(length(shape), shape = shape, scale = scale)
    }
  )
}

rankings_case <- function(N, J, L, K) {
  set.seed(1)
  rankings <- matrix(0L, N, L)
  for (i in seq_len(N)) rankings[i, ] <- sample.int(J, L)
  cluster <- sample.int(K, N, replace = TRUE)
  strength <- matrix(rgamma(K * J, 2), K, J)
  list(
    kernel = function() pl_grouped_augmentation_cpp(rankings, cluster, strength),
    floor = function() {
      a <- matrix(0, N, L)
      e <- matrix(0, N, J)
      rexp(N * L, 2)
    }
  )
}

# Named "shape: input", the README's two columns.
cases <- list(
  "pairs dense: n = 1500, every pair compared 1–10 times" = function() pairs_case(1500, 1, 10),
  "pairs sparse: n = 3000, 1% of pairs compared" = function() pairs_case(3000, 0.01, 10),
  "rankings full: N = 20000, J = L = 50, 3 clusters" = function() rankings_case(20000, 50, 50, 3),
  "rankings long: N = 200, J = L = 3000" = function() rankings_case(200, 3000, 3000, 1),
  "rankings top-k: N = 50000, J = 200, L = 5" = function() rankings_case(50000, 200, 5, 1)
)

rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]()
  case$kernel()
  times <- max(1L, ceiling(0.25 / mean_time(case$floor, 1)[["wall"]]))
  k <- f <- matrix(0, reps, 2, dimnames = list(NULL, c("cpu", "wall")))
  for (r in seq_len(reps)) {
    k[r, ] <- mean_time(case$kernel, times)
    f[r, ] <- mean_time(case$floor, times)
  }
  mem <- peak_mb(case$kernel)
  data.frame(
    shape = name,
    kernel_ms = round(1000 * median(k[, "cpu"]), 1),
    floor_ms = round(1000 * median(f[, "cpu"]), 1),
    ratio = round(median(k[, "cpu"]) / median(f[, "cpu"]), 3),
    pair_ratio = round(median(k[, "cpu"] / f[, "cpu"]), 3),
    wall_ratio = round(median(k[, "wall"]) / median(f[, "wall"]), 3),
    peak_mb = round(mem[["peak"]], 1),
    result_mb = round(mem[["result"]], 1)
  )
})
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
cat("\n")
publish("kernels", data.frame(shape = sub(":.*", "", table$shape),
                              input = sub("^[^:]*: ", "", table$shape),
                              `kernel ms` = table$kernel_ms, `floor ms` = table$floor_ms,
                              ratio = table$ratio, `peak MB` = table$peak_mb,
                              `result MB` = table$result_mb, check.names = FALSE))
