test_that("ranking keys are equal for identical rankings only", {
  # Each case: rankings, sets, group, and which of them are the same.
  cases <- list(
    prefix = list(r = list(c("a", "b"), c("a", "b", "c"), c("a", "b"), "a"),
                  sets = "all", same = c(1, 2, 1, 3)),
    order = list(r = list(c("a", "b"), c("b", "a"), c("b", "a")),
                 sets = "named", same = c(1, 2, 2)),
    listed = list(r = list("a", "a", "a", c("a", "b")),
                  sets = list(c("a", "b", "c"), c("c", "b", "a"), c("a", "b"),
                              c("a", "b", "c")),
                  same = c(1, 1, 2, 3)),
    group = list(r = list(c("a", "b"), c("a", "b"), c("a", "b")), sets = "all",
                 group = c(1L, 2L, 1L), same = c(1, 2, 1)),
    empty = list(r = list(character(0), "c", character(0)), sets = "named",
                 same = c(1, 2, 1)))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    data <- read_rankings(x$r, sets = x$sets, items = c("a", "b", "c"))
    data$group <- x$group
    id <- ranking_keys(data)
    expect_identical(outer(id, id, `==`), outer(x$same, x$same, `==`), info = nm)
  }
})

test_that("duplicates are sampled exactly as their distinct rows with weights", {
  items <- c("a", "b", "c", "d")
  r <- list(c("a", "b"), c("c", "a", "d"), c("a", "b"), c("b", "d"),
            c("c", "a", "d"), c("a", "b"))
  first <- c(1, 2, 4)
  given <- c(3, 2, 1)
  cases <- list(
    all = list(sets = "all"),
    named = list(sets = "named", weights = c(1, 2, 0, 1, 1, 3)),
    grouped = list(sets = "all", group = c("u", "u", "v", "u", "u", "u")),
    mixture = list(sets = "all", clusters = 2))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    w <- if (is.null(x$weights)) rep(1, 6) else x$weights
    key <- paste(vapply(r, paste, "", collapse = ","), x$group)
    rows <- which(!duplicated(key))
    fit <- function(r, weights, group) {
      set.seed(5)
      quietly(pl_gibbs(r, sets = x$sets, weights = weights, group = group,
                       clusters = if (is.null(x$clusters)) 1 else x$clusters,
                       items = items, iter = 40, warmup = 10, chains = 2))
    }
    merged <- fit(r, x$weights, x$group)
    distinct <- fit(r[rows], as.vector(tapply(w, match(key, key[rows]), sum)),
                    x$group[rows])
    expect_identical(posterior::as_draws_array(merged),
                     posterior::as_draws_array(distinct), info = nm)
    expect_identical(merged$data$merge$row, match(key, key[rows]), info = nm)
    expect_identical(merged$n_data, sum(w), info = nm)
  }
})

test_that("log_lik gives every ranking as given its own column", {
  items <- c("a", "b", "c")
  r <- list(c("a", "b"), c("b", "c"), c("a", "b"), "c", c("a", "b"))
  w <- c(1, 2, 3, 1, 0)
  for (clusters in 1:2) {
    set.seed(7)
    fit <- quietly(pl_gibbs(r, sets = "all", weights = w, items = items,
                            clusters = clusters, iter = 30, warmup = 10,
                            chains = 2))
    expect_false(is.null(fit$data$merge))
    ll <- log_lik(fit)
    expect_identical(dim(ll), c(60L, 5L))
    # Direct, on the rankings as given and without merging.
    d <- fit_draws(fit)
    data <- read_rankings(r, sets = "all", items = items, weights = w)
    direct <- pl_log_lik(data, fit$type, d)
    expect_equal(rowSums(ll), rowSums(direct), tolerance = 1e-10,
                 ignore_attr = TRUE)
    expect_equal(ll[, 1] * 3, ll[, 3], ignore_attr = TRUE)
    expect_equal(ll[, 5], rep(0, 60), ignore_attr = TRUE)
  }
})

test_that("merged rankings give the posterior of one row per judge", {
  skip_on_cran()
  set.seed(21)
  items <- c("a", "b", "c", "d")
  r <- t(replicate(300, sample(items, 3, prob = c(6, 3, 2, 1))))
  fit <- pl_gibbs(r, sets = "all", items = items, iter = 1500, warmup = 300,
                  chains = 2)
  expect_gt(length(fit$data$length), 4 * length(unique(fit$data$merge$row)))
  # The same sampler on every row as given, one judge each.
  data <- read_rankings(r, sets = "all", items = items)
  lay <- pl_layout(data)
  chains <- run_chains(pl_grouped_sampler,
                       list(layout = lay, group = rep(1L, length(lay$row)), K = 1L),
                       c(fit$settings[c("iter", "warmup", "chains", "shape",
                                        "rate", "rescale")], thin = 1L))
  unit <- array(0, c(1500, 2, 4))
  for (c in 1:2) unit[, c, ] <- chains[[c]] / rowSums(chains[[c]])
  merged <- as.array(fit)
  se <- sqrt(apply(merged, 3, posterior::mcse_mean)^2 +
               apply(unit, 3, posterior::mcse_mean)^2)
  expect_true(all(abs(apply(merged, 3, mean) - apply(unit, 3, mean)) < 4 * se))
})
