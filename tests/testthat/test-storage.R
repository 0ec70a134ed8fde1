# A full fit and the same run (same seed) with `thin` or `keep`.
storage_fits <- function(fit_fn, ...) {
  run <- function(...) {
    set.seed(31)
    quietly(fit_fn(..., iter = 60, warmup = 20, chains = 2))
  }
  list(full = run(), other = run(...))
}

test_that("thinning keeps every thin-th draw of the same run", {
  r <- rbind(c(1, 2, 3), c(2, 1, 3), c(3, 2, 1), c(1, 3, 2))
  # bt_gibbs() on tennis makes runs of sweeps at once, pl_gibbs() one at a time.
  cases <- list(bt = function(...) bt_gibbs(tennis, ...),
                pl = function(...) pl_gibbs(r, ...),
                mixture = function(...) pl_gibbs(r, clusters = 2, relabel = FALSE, ...))
  for (nm in names(cases)) {
    f <- storage_fits(cases[[nm]], thin = 7)
    full <- posterior::as_draws_array(f$full)
    thinned <- posterior::as_draws_array(f$other)
    want <- unclass(full)[seq(7, 56, by = 7), , , drop = FALSE]
    expect_identical(dim(thinned), dim(want), info = nm)
    expect_identical(as.vector(thinned), as.vector(want), info = nm)
    expect_identical(f$other$settings$thin, 7L, info = nm)
  }
  out <- capture.output(print(f$other))
  expect_match(out[2], "2 chains x 8 draws (60 sweeps thinned by 7)", fixed = TRUE)
})

test_that("thin is chosen to keep the draws within the budget", {
  # variables, iter, chains, thin
  cases <- rbind(c(5, 2000, 4, 1), c(1e4, 2000, 4, 1), c(3e4, 2000, 4, 3),
                 c(1e5, 2000, 4, 8), c(1e5, 2000, 2, 4), c(1e6, 1000, 4, 39),
                 c(1e9, 10, 1, 6))
  for (i in seq_len(nrow(cases))) {
    x <- cases[i, ]
    thin <- auto_thin(x[1], x[2], x[3])
    expect_identical(thin, as.integer(x[4]), info = i)
    # The smallest that fits, unless one draw per chain is already too many.
    if (thin > 1L && x[2] %/% thin > 1) {
      expect_lte(x[1] * (x[2] %/% thin) * x[3], draws_budget)
      expect_gt(x[1] * (x[2] %/% (thin - 1L)) * x[3], draws_budget)
    }
  }
})

test_that("keep holds the chosen draws and the summaries of all", {
  g <- rbind(c("a", "b", "c"), c("b", "a", "c"), c("c", "a", "b"), c("a", "c", "b"))
  # fit, keep, the lambda variables kept
  cases <- list(
    list(function(...) bt_gibbs(tennis, ...), c("Graf", "pi[Seles]"),
         c("lambda[Seles]", "lambda[Graf]")),
    list(function(...) bt_gibbs(tennis, ...), c(5, 1), 
         c("lambda[Seles]", "lambda[Sanchez]")),
    list(function(...) bt_gibbs(tennis, ...), character(0), character(0)),
    list(function(...) pl_gibbs(g, group = c(1, 1, 2, 2), ...), c("b", "lambda[1,c]"),
         c("lambda[1,b]", "lambda[1,c]", "lambda[2,b]")),
    list(function(...) pl_gibbs(g, clusters = 2, ...), "a",
         c("lambda[1,a]", "lambda[2,a]", "omega[1]", "omega[2]")))
  for (i in seq_along(cases)) {
    x <- cases[[i]]
    f <- storage_fits(x[[1]], keep = x[[2]])
    vars <- posterior::variables(posterior::as_draws(f$other))
    expect_identical(grep("^(lambda|omega)", vars, value = TRUE), x[[3]], info = i)
    expect_identical(unclass(posterior::as_draws_array(f$other)),
                     unclass(posterior::as_draws_array(f$full))[, , vars, drop = FALSE],
                     info = i)
    expect_equal(as.array(f$other),
                 as.array(f$full)[, , posterior::variables(f$other), drop = FALSE],
                 tolerance = 1e-12, info = i)
    expect_equal(summary(f$other), summary(f$full), tolerance = 1e-10, info = i)
    expect_equal(coef(f$other), coef(f$full), tolerance = 1e-10, info = i)
  }
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(f$other), f$other)
})

test_that("methods that need every strength refuse a fit that kept some", {
  f <- storage_fits(function(...) bt_gibbs(tennis, ...), keep = c("Graf", "Seles"))
  fit <- f$other
  for (call in list(quote(log_lik(fit)), quote(ranks(fit)),
                    quote(summary(fit, probs = 0.25)), quote(plot(fit, level = 0.5))))
    expect_error(eval(call), class = "tolvane_error_argument")
  expect_error(log_lik(fit), "refit with `keep = NULL`")
  pair <- data.frame(item1 = "Graf", item2 = "Seles")
  expect_equal(predict(fit, pair), predict(f$full, pair))
  expect_error(predict(fit, data.frame(item1 = "Graf", item2 = "Sanchez")),
               "\"Sanchez\", whose draws were not kept")
  mix <- storage_fits(function(...) pl_gibbs(german_goals[1:100, ], clusters = 2, ...),
                      keep = 1)$other
  expect_error(membership(mix), "^`fit` must keep the draws of every strength")
  expect_error(predict(mix), "^`object` must keep the draws of every strength")
  # Keeping every strength keeps a fit like any other.
  every <- storage_fits(function(...) bt_gibbs(tennis, ...), keep = 1:5)
  expect_null(every$other$kept)
  expect_equal(ranks(every$other), ranks(every$full))
})

test_that("thin and keep are refused by name before any draw", {
  expect_arg_error(bt_gibbs(tennis, iter = 10, thin = 11), "thin", "at most `iter`")
  expect_arg_error(bt_gibbs(tennis, thin = 1.5), "thin")
  expect_arg_error(bt_gibbs(tennis, keep = "Nobody"), "keep", "\"Nobody\"")
  expect_arg_error(bt_gibbs(tennis, keep = 6), "keep", "from 1 to 5")
  expect_arg_error(pl_gibbs(german_goals, clusters = 2, keep = TRUE), "keep")
})

test_that("draws that would not fit in memory are refused before any draw", {
  set <- function(thin, auto = FALSE) list(iter = 1000, chains = 4, thin = thin,
                                           thin_auto = auto)
  # 1e5 variables x 4 chains x (1000 %/% thin) draws, twice, 8 bytes each.
  expect_identical(check_memory(1e5, set(1), NULL, available = 6.4e9), 6.4e9)
  expect_identical(check_memory(1e5, set(1), NULL, available = NA), 6.4e9)
  expect_error(check_memory(1e5, set(1), NULL, available = 6.3e9),
               "`iter` must leave the draws room in memory: they would need 6.4 GB, more than the 6.3 GB free")
  # Thinned draws, chosen for the user or not.
  expect_error(check_memory(1e5, set(3, TRUE), NULL, available = 1e9),
               "`thin` must .* 2.1 GB.*333 kept draws.*`keep`")
  # A thinning the caller did not choose is not what to change.
  expect_error(check_memory(1e5, c(set(3, TRUE), thin_given = FALSE), NULL, available = 1e9),
               "`iter` must .* 2.1 GB")
  meminfo <- withr::local_tempfile(lines = c("MemTotal: 24000000 kB",
                                            "MemAvailable:   20000000 kB"))
  expect_identical(memory_available(meminfo), 20000000 * 1024)
  expect_identical(memory_available(tempfile()), NA_real_)
  skip_if(is.na(memory_available()), "free memory unknown here")
  expect_arg_error(bt_gibbs(tennis, iter = 1e9, thin = 1), "iter", "room in memory")
  expect_arg_error(bt_gibbs(tennis, iter = 1e9, thin = 2), "thin", "room in memory")
})
