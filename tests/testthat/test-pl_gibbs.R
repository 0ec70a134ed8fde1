test_that("two items follow their exact Beta posterior", {
  # 6 rankings put A first and 2 put B first.
  first <- c(rep("A", 6), rep("B", 2))
  other <- ifelse(first == "A", "B", "A")
  cases <- list(
    # Rankings of length 1: `items` names the item never ranked first.
    list(rankings = matrix(first), group = NULL, rate = 1, shape = 1),
    list(rankings = matrix(first), group = NULL, rate = 0.02, shape = 2),
    # Full rankings of two items: the forced last place adds nothing.
    list(rankings = cbind(first, other), group = NULL, rate = 20, shape = 1)
  )
  for (case in cases) {
    set.seed(7)
    fit <- pl_gibbs(case$rankings, sets = "all", items = c("A", "B"),
                    iter = 3000, warmup = 200, chains = 2, shape = case$shape,
                    rate = case$rate)
    expect_beta_draws(share(fit, "lambda[A]", c("lambda[A]", "lambda[B]")),
                      case$shape + 6, case$shape + 2)
  }
  # Known groups: each group's strengths see only that group's rankings.
  set.seed(7)
  fit <- pl_gibbs(matrix(first), sets = "all",
                  group = rep(c("g", "h"), each = 4), items = c("A", "B"),
                  iter = 3000, warmup = 200, chains = 2)
  expect_beta_draws(share(fit, "lambda[g,A]", c("lambda[g,A]", "lambda[g,B]")),
                    5, 1)
  expect_beta_draws(share(fit, "lambda[h,A]", c("lambda[h,A]", "lambda[h,B]")),
                    3, 3)
})

test_that("two items among many follow their exact Beta posterior", {
  # 6 judges put A above B, 2 put B above A; nothing else is informative, so
  # lambda_A / (lambda_A + lambda_B) ~ Beta(shape + 6, shape + 2), and C, D,
  # E (in no set, or alone in one) keep their Gamma(shape, rate) prior.
  items <- c("A", "B", "C", "D", "E")
  pairs <- c(rep(list(c("A", "B")), 6), rep(list(c("B", "A")), 2))
  ranks <- data.frame(A = c(1, 2, NA, NA), B = c(2, 1, NA, NA), C = c(NA, NA, 1, NA),
                      D = NA, E = NA)
  cases <- list(
    list(rankings = c(pairs, list("C", character(0))), sets = "named"),
    list(rankings = list(c("A", "B"), c("B", "A")), sets = "named",
         weights = c(6, 2), shape = 2, rate = 0.5),
    list(rankings = as.list(c(rep("A", 6), "B", "B")),
         sets = rep(list(c("A", "B")), 8)),
    list(rankings = ranks, input = "ranks", sets = "named",
         weights = c(6, 2, 3, 1)),
    # Known groups: group g holds the informative rankings.
    list(rankings = c(pairs, list(c("C", "D"), c("D", "C"))), sets = "named",
         group = rep(c("g", "h"), c(8, 2)))
  )
  for (case in cases) {
    shape <- if (is.null(case$shape)) 1 else case$shape
    rate <- if (is.null(case$rate)) 1 else case$rate
    set.seed(8)
    # A and B apart from the rest: the fit says so (in group g, of all
    # items: A and B are the only ones present there).
    expect_warning(
      fit <- pl_gibbs(case$rankings, sets = case$sets,
                      input = if (is.null(case$input)) "orderings" else "ranks",
                      weights = case$weights, group = case$group, items = items,
                      iter = 2000, warmup = 200, chains = 2, shape = shape,
                      rate = rate, shares = "all"),
      class = "tolvane_warning_components")
    g <- if (is.null(case$group)) "" else "g,"
    v <- function(item) sprintf("lambda[%s%s]", g, item)
    expect_beta_draws(share(fit, v("A"), c(v("A"), v("B"))), shape + 6, shape + 2)
    d <- posterior::as_draws_array(fit)
    for (item in c("C", "E"))
      expect_gamma_draws(d[, , v(item), drop = TRUE], shape, rate)
  }
})

test_that("orderings, lists and rank tables of the same rankings draw alike", {
  items <- c("x", "y", "z", "w")
  ids <- rbind(c(2L, 1L, 3L), c(3L, 4L, NA), c(1L, 2L, 4L), c(4L, NA, NA))
  names <- matrix(items[ids], 4)
  ranks <- matrix(NA, 4, 4, dimnames = list(NULL, items))
  for (i in 1:4) ranks[i, names[i, !is.na(names[i, ])]] <- seq_len(sum(!is.na(names[i, ])))
  forms <- list(
    list(ids), list(replace(ids, is.na(ids), 0L)), list(names),
    list(lapply(1:4, function(i) names[i, !is.na(names[i, ])])),
    list(ranks, input = "ranks"),
    list(as.data.frame(ranks), input = "ranks"),
    # Sets that hold just the named items are read as "named".
    list(names, sets = lapply(1:4, function(i) names[i, !is.na(names[i, ])]))
  )
  draws <- lapply(forms, function(form) {
    set.seed(11)
    fit <- pl_gibbs(form[[1]], sets = if (is.null(form$sets)) "named" else form$sets,
                    input = if (is.null(form$input)) "orderings" else form$input,
                    items = items, iter = 30, warmup = 5, chains = 1)
    posterior::as_draws_array(fit)
  })
  for (d in draws[-1]) expect_identical(d, draws[[1]])
  expect_identical(posterior::variables(draws[[1]]), paste0("lambda[", items, "]"))
})

test_that("fits keep their rankings, from which the likelihood is recomputed", {
  r <- list(c("b", "a"), c("c", "a", "b"), "c")
  set.seed(1)
  fit <- unlinked(pl_gibbs(r, sets = "named", weights = c(2, 1, 1),
                           group = c(1, 2, 2), iter = 5, warmup = 0, chains = 1))
  want <- read_rankings(r, sets = "named", weights = c(2, 1, 1))
  want$group <- c(1L, 2L, 2L)
  expect_identical(fit$data, want)
  expect_identical(fit$n_data, 4)
  lambda <- matrix(posterior::as_draws_matrix(fit)[1, ], 2, byrow = TRUE)
  expect_equal(pl_loglik(fit$data, lambda), ref_pl_loglik(fit$data, lambda))
})

test_that("rankings that carry no information change nothing", {
  none <- list("a", character(0), c("b", "c"))
  set.seed(2)
  for (clusters in 1:2) {
    fit <- unlinked(pl_gibbs(none[1:2], sets = "named", items = c("a", "b"),
                             clusters = clusters, iter = 50, warmup = 0,
                             chains = 1))
    expect_true(all(is.finite(posterior::as_draws_matrix(fit))))
  }
  # Weight 0 and empty rankings leave the draws as they were.
  draws <- lapply(list(list(none, c(0, 5, 1)), list(none[3], 1)), function(x) {
    set.seed(3)
    posterior::as_draws_array(unlinked(pl_gibbs(
      x[[1]], sets = "named", weights = x[[2]], items = c("a", "b", "c"),
      iter = 20, warmup = 0, chains = 1)))
  })
  expect_identical(draws[[1]], draws[[2]])
})

test_that("weights give the posterior of repeated rankings", {
  skip_on_cran()
  set.seed(12)
  items <- c("a", "b", "c", "d", "e")
  r <- lapply(1:12, function(i) sample(items, 2, prob = c(5, 4, 3, 2, 1)))
  w <- sample.int(12, 12, replace = TRUE)
  repeated <- r[rep(seq_along(r), w)]
  # Draws with the strengths normalised within each cluster.
  normalised <- function(d) {
    d <- unclass(d)
    lam <- grep("^lambda", dimnames(d)[[3]])
    for (k in split(lam, rep(seq_len(length(lam) / 5), each = 5)))
      d[, , k] <- d[, , k] / as.vector(apply(d[, , k, drop = FALSE], 1:2, sum))
    d
  }
  # Posterior means of the normalised strengths (and weights) within Monte
  # Carlo error of each other.
  same_means <- function(a, b) {
    da <- posterior::as_draws_array(a)
    db <- posterior::as_draws_array(b)
    va <- normalised(da)
    vb <- normalised(db)
    se <- sqrt(apply(va, 3, posterior::mcse_mean)^2 +
                 apply(vb, 3, posterior::mcse_mean)^2)
    expect_true(all(abs(apply(va, 3, mean) - apply(vb, 3, mean)) < 4 * se))
  }
  fit <- function(x, weights, clusters) {
    pl_gibbs(x, sets = "all", weights = weights, clusters = clusters,
             items = items, iter = 1500, warmup = 300, chains = 2)
  }
  same_means(fit(r, w, 1), fit(repeated, NULL, 1))
  same_means(fit(r, w, 2), fit(repeated, NULL, 2))
})

test_that("judges ranking the 3 of 5 items they saw are recovered", {
  set.seed(13)
  truth <- c(5, 4, 3, 2, 1) / 15
  seen <- replicate(1500, sample.int(5, 3), simplify = FALSE)
  r <- t(vapply(seen, function(s) s[sample.int(3, 3, prob = truth[s])],
                integer(3)))
  expect_arg_error(pl_gibbs(r), "sets", "sets = \"named\"")
  skip_on_cran()
  fit <- pl_gibbs(r, sets = "named", iter = 600, warmup = 200, chains = 2)
  expect_lt(max(abs(coef(fit) - truth)), 0.03)
})

test_that("a mixture of judges ranking their own subsets is recovered", {
  skip_on_cran()
  set.seed(14)
  truth <- rbind(c(8, 4, 2, 1, 1, 0.5), c(0.5, 1, 1, 2, 4, 8))
  cluster <- rep(1:2, c(600, 300))
  seen <- replicate(900, sample.int(6, 4), simplify = FALSE)
  r <- lapply(seq_along(seen), function(i) {
    s <- seen[[i]]
    s[sample.int(4, 2, prob = truth[cluster[i], s])]
  })
  # Each judge named their top 2 of the 4 items they saw.
  fit <- pl_gibbs(r, sets = seen, clusters = 2, iter = 600, warmup = 300,
                  chains = 2)
  est <- coef(fit)
  expect_lt(max(abs(attr(est, "omega") - c(2, 1) / 3)), 0.07)
  expect_lt(max(abs(est - truth / rowSums(truth))), 0.06)
})

test_that("variables are named by group level and by cluster", {
  r <- rbind(c("a", "b"), c("b", "a"), c("a", "b"))
  set.seed(1)
  grouped <- pl_gibbs(r, group = factor(c("hi", "lo", "hi"), c("lo", "hi", "x")),
                      iter = 5, warmup = 0, chains = 1)
  expect_identical(posterior::variables(posterior::as_draws(grouped)),
                   c("lambda[lo,a]", "lambda[lo,b]", "lambda[hi,a]",
                     "lambda[hi,b]"))
  mixture <- pl_gibbs(r, clusters = 2, iter = 5, warmup = 0, chains = 1)
  expect_identical(posterior::variables(posterior::as_draws(mixture)),
                   c("lambda[1,a]", "lambda[1,b]", "lambda[2,a]",
                     "lambda[2,b]", "omega[1]", "omega[2]"))
})

test_that("strengths of known groups are recovered from top-3 rankings", {
  skip_on_cran()
  set.seed(20)
  truth <- rbind(c(6, 4, 2, 1, 1, 0.5), c(0.5, 1, 1, 2, 4, 6))
  r <- rbind(simulate_pl(truth[1, ], 500, 3), simulate_pl(truth[2, ], 500, 3))
  fit <- pl_gibbs(r, sets = "all", group = rep(c("u", "v"), each = 500),
                  iter = 800, warmup = 200, chains = 2)
  est <- coef(fit)
  expect_identical(dimnames(est), list(c("u", "v"), as.character(1:6)))
  expect_lt(max(abs(est - truth / rowSums(truth))), 0.04)
})

test_that("a two-cluster mixture is recovered and labelled consistently", {
  skip_on_cran()
  set.seed(21)
  truth <- rbind(c(8, 4, 2, 1), c(1, 2, 4, 8))
  r <- rbind(simulate_pl(truth[1, ], 420), simulate_pl(truth[2, ], 180))
  fit <- pl_gibbs(r, input = "orderings", clusters = 2, iter = 600,
                  warmup = 300, chains = 3)
  est <- coef(fit)
  # Cluster 1 is the larger one after relabelling.
  expect_lt(max(abs(attr(est, "omega") - c(0.7, 0.3))), 0.07)
  expect_lt(max(abs(est - truth / rowSums(truth))), 0.06)
  expect_lt(max(summary(fit)$rhat), 1.05)
})

test_that("bad sampler arguments are refused before sampling", {
  ok <- list(c(1, 2, 3), c(3, 1, 2))
  expect_arg_error(pl_gibbs(ok, group = 1), "group",
                   "^`group` must have length 2 \\(one entry per ranking\\), not length 1\\.$")
  expect_arg_error(pl_gibbs(ok, group = c("a", NA)), "group", "entry 2 is NA")
  expect_arg_error(pl_gibbs(ok, clusters = 0), "clusters")
  expect_arg_error(pl_gibbs(ok, group = 1:2, clusters = 2), "clusters")
  expect_arg_error(pl_gibbs(ok, iter = 0), "iter")
  expect_arg_error(pl_gibbs(ok, shape = -1), "shape")
  expect_arg_error(pl_gibbs(ok, rate = 0), "rate")
  expect_arg_error(pl_gibbs(ok, alpha = 0), "alpha")
  expect_arg_error(pl_gibbs(ok, relabel = "yes"), "relabel")
  expect_arg_error(pl_gibbs(ok, clusters = 2, joint = 1), "joint")
  expect_arg_error(pl_gibbs(ok, clusters = 2, start = "em"), "start",
                   "^`start` must be \"mode\" or \"prior\", not \"em\"\\.$")
})

test_that("rankings with no information at all give the prior", {
  # Strengths are then iid Gamma(shape, rate) and a mixture's weights
  # Dirichlet(alpha); the clusters of a mixture are pooled, so that
  # relabelling does not matter.
  items <- c("a", "b", "c")
  data <- list(
    empty = list(rankings = list(NULL, character(0), NULL), sets = "all"),
    unweighted = list(rankings = list(c("a", "b", "c"), c("b", "a"), "c"),
                      sets = "all", weights = c(0, 0, 0)),
    one_item_sets = list(rankings = list("a", "b", character(0)),
                         sets = list("a", "b", "c")))
  variants <- list(single = list(), grouped = list(group = c("g", "h", "h")),
                   mixture = list(clusters = 2))
  for (d in names(data)) for (v in names(variants)) {
    set.seed(30)
    fit <- do.call(pl_gibbs, c(data[[d]], variants[[v]], list(
      items = items, shape = 2, rate = 0.5, alpha = 3, iter = 1000,
      warmup = 100, chains = 2)))
    info <- paste(d, v)
    expect_identical(fit$n_data, if (d == "unweighted") 0 else 3, info = info)
    draws <- posterior::as_draws_array(fit)
    pooled <- function(pattern) {
      vars <- grep(pattern, dimnames(draws)[[3]])
      matrix(draws[, , vars], dim(draws)[1])
    }
    expect_gamma_draws(pooled("^lambda"), 2, 0.5)
    if (v == "mixture") expect_beta_draws(pooled("^omega"), 3, 3)
  }
})
