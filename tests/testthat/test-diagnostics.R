# Hand-made draws: two strengths that never move (their shares are constant,
# so there is nothing to diagnose) and the weights omega[1], omega[2] given
# as iterations x chains matrices.
weights_draws <- function(w1, w2) {
  arr <- array(1, c(nrow(w1), ncol(w1), 4), dimnames = list(NULL, NULL,
    c("lambda[a]", "lambda[b]", "omega[1]", "omega[2]")))
  arr[, , 3] <- w1
  arr[, , 4] <- w2
  posterior::as_draws_array(arr)
}

test_that("the warning names the worst variable and the figure at fault", {
  set.seed(1)
  iid <- function(shift = 0) matrix(rnorm(4000), 1000, 4) + rep(shift, each = 1000)
  # Chains that agree (each half of each chain holds whole periods) but move
  # slowly: bulk ESS about 60 with R-hat 1.
  periodic <- sapply(0:3, function(c) sin(2 * pi * (1:1000 + 62 * c) / 250)) +
    rnorm(4000, 0, 0.05)
  cases <- list(
    list(w1 = iid(), w2 = iid(), pattern = NULL),
    list(w1 = iid(c(0, 0, 0, 0.5)), w2 = iid(c(0, 0, 0, 1.5)),
         pattern = paste0("`omega\\[2\\]` has R-hat [0-9.]+ \\(above 1\\.01\\), ",
                          "bulk ESS .*; 1 other variable falls short too")),
    list(w1 = periodic, w2 = iid(),
         pattern = "`omega\\[1\\]` has bulk ESS [0-9]+.*\\(below 400: 100 per chain\\)\\."),
    list(w1 = iid()[1:3, 1, drop = FALSE], w2 = iid()[1:3, 1, drop = FALSE],
         pattern = "`omega\\[1\\]` has an R-hat that cannot be computed")
  )
  for (case in cases) {
    draws <- weights_draws(case$w1, case$w2)
    if (is.null(case$pattern)) {
      expect_no_warning(check_convergence(draws))
    } else {
      expect_warning(check_convergence(draws), case$pattern,
                     class = "tolvane_warning_convergence")
    }
  }
})

test_that("a short run warns once after sampling and a long one does not", {
  count_warnings <- function(expr) {
    n <- 0L
    withCallingHandlers(expr, tolvane_warning_convergence = function(w) {
      n <<- n + 1L
      expect_match(conditionMessage(w), "more `iter`.*more `chains`")
      invokeRestart("muffleWarning")
    })
    n
  }
  set.seed(3)
  expect_identical(count_warnings(bt_gibbs(tennis, iter = 20, warmup = 5,
                                           chains = 2)), 1L)
  expect_identical(count_warnings(
    pl_gibbs(german_goals[1:300, ], clusters = 2, iter = 20, warmup = 5,
             chains = 2)), 1L)
  expect_no_warning(bt_gibbs(tennis, iter = 1500, warmup = 200, chains = 2))
})

test_that("antithetic draws give no warning, their ESS capped in silence", {
  # Each chain swings from one side of the mean to the other: ESS above
  # the number of draws, which posterior caps with a warning of its own.
  set.seed(3)
  swing <- matrix(rnorm(4000, 0, 0.1) + rep(c(-1, 1), 2000), 1000, 4)
  draws <- weights_draws(0.5 + 0.1 * swing, 0.5 - 0.1 * swing)
  expect_no_warning(tab <- Tolvane:::check_convergence(draws))
  expect_true(all(tab$ess_bulk > 4000))
  fit <- new_fit(draws, model = "plackett-luce", type = "single",
                 items = c("a", "b"), levels = NULL, names = c("a", "b"),
                 settings = list(), call = NULL, n_data = 1)
  expect_no_warning(s <- summary(fit))
  expect_equal(as.numeric(s$ess_bulk[s$variable == "omega[1]"]),
               tab$ess_bulk[tab$variable == "omega[1]"])
})

test_that("the summaries of all variables at once are posterior's, case by case", {
  set.seed(4)
  ar1 <- function(n, m, phi) {
    e <- matrix(rnorm(n * m), n)
    for (i in seq_len(n)[-1]) e[i, ] <- phi * e[i - 1, ] + e[i, ]
    e
  }
  with_value <- function(v, at) function(n, m) {
    x <- matrix(rnorm(n * m), n)
    x[at(n, m)] <- v
    x
  }
  cases <- list(
    normal = function(n, m) matrix(rnorm(n * m), n),
    ar1 = function(n, m) ar1(n, m, 0.97),
    antithetic = function(n, m) matrix(rnorm(n * m, 0, 0.1) + rep(c(-1, 1), length.out = n * m), n),
    counts = function(n, m) matrix(rpois(n * m, 1), n),
    rare = function(n, m) matrix(rbinom(n * m, 1, 0.03), n),
    thirds = function(n, m) matrix(sample(c(0.1, 0.3, 0.7), n * m, TRUE), n),
    constant = function(n, m) matrix(2.5, n, m),
    per_chain = function(n, m) matrix(rep(seq_len(m), each = n), n),
    within_eps = function(n, m) matrix(rnorm(n * m) * 1e-17, n),
    missing = with_value(NA, function(n, m) min(2, n * m)),
    not_a_number = with_value(NaN, function(n, m) n),
    infinite = with_value(Inf, function(n, m) 1),
    half_infinite = with_value(Inf, function(n, m) seq_len(n * m %/% 2 + 1)),
    both_infinite = with_value(c(-Inf, Inf), function(n, m) c(1, n * m)),
    odd_middle = function(n, m) {
      x <- matrix(1, n, m)
      x[(n + 1) %/% 2, ] <- 2
      x
    })
  probs <- c(0.05, 0.5, 0.95)
  reference <- function(x) suppressWarnings(c(
    mean(x), sd(x), posterior::quantile2(x, probs), posterior::rhat(x),
    posterior::ess_bulk(x), posterior::ess_tail(x)))
  for (n in c(1, 2, 3, 4, 5, 6, 7, 101, 1000)) for (m in c(1, 2, 4)) {
    arr <- array(0, c(n, m, length(cases)))
    for (i in seq_along(cases)) arr[, , i] <- cases[[i]](n, m)
    want <- unname(t(apply(arr, 3, function(x) reference(matrix(x, n)))))
    s <- column_summaries(arr, probs)
    got <- cbind(s$mean, s$sd, s$q, s$rhat, s$ess_bulk, s$ess_tail)
    where <- sprintf("%d draws x %d chains", n, m)
    expect_identical(is.na(got), is.na(want), label = where)
    same <- !is.na(want)
    expect_equal(got[same], want[same], tolerance = 1e-8, label = where)
  }
})

test_that("the compiled ranks are those of the R sort, bit for bit", {
  set.seed(8)
  cols <- list(
    ties = c(3, 1, 3, 2, 1, 3),
    missing = c(2, NA, 1, NaN, 2, NA),
    zeros = c(0, -0, 1, -0, 0, -1),
    infinite = c(Inf, -Inf, 1, Inf, NA, 0),
    constant = rep(5, 6),
    all_missing = c(NA, NaN, NA, NA, NaN, NA),
    draws = rgamma(6, 2))
  x <- do.call(cbind, cols)
  for (n in c(6, 1)) {
    got <- col_rank(x[seq_len(n), , drop = FALSE])
    want <- ref_col_rank(x[seq_len(n), , drop = FALSE])
    expect_identical(got, want, label = sprintf("%d rows", n))
    expect_identical(1 / got$sorted, 1 / want$sorted, label = "signs of zero")
  }
  big <- matrix(round(rnorm(3000 * 4), 1), 3000)
  expect_identical(col_rank(big), ref_col_rank(big))
  # Many draws, few of them distinct, of both signs and of all magnitudes.
  wide <- matrix(sample(c(-1, 1), 6000, TRUE) * round(rexp(6000), 1) *
                   10^sample(-300:300, 6000, TRUE), 2000)
  for (x in list(matrix(rnorm(5), 1), matrix(0, 4, 0), wide))
    expect_identical(col_rank(x), ref_col_rank(x))
  expect_identical(col_rank(matrix(c(2L, 1L, 2L), 3))$rank, matrix(c(2.5, 1, 2.5), 3))
})

test_that("the compiled autocovariances are the R sums to rounding", {
  set.seed(6)
  for (n in c(1, 2, 7, 400)) for (m in c(1, 3)) {
    V <- 5
    y <- matrix(rnorm(n * m * V), n)
    yc <- y - rep(colMeans(y), each = n)
    lags <- unique(c(0L, seq_len(min(n - 1, 9)), n - 1L))
    for (cols in list(seq_len(V), c(4L, 2L), integer(0))) {
      label <- sprintf("%d draws x %d chains, cols %s", n, m, toString(cols))
      got <- chain_autocovariances(yc, n, m, lags, cols)
      want <- ref_chain_autocovariances(yc, n, m, lags, cols)
      expect_equal(got, want, tolerance = 1e-13, label = label)
    }
    # Each variable's sums are its own: beside one on a scale 1e8 times
    # larger (whose products the R sums took in and back out), the same.
    big <- yc
    big[, m + seq_len(m)] <- big[, m + seq_len(m)] * 1e8
    expect_identical(chain_autocovariances(big, n, m, lags, c(1L, 2L, 3L))[, -2, drop = FALSE],
                     chain_autocovariances(yc, n, m, lags, c(1L, 3L)), label = label)
  }
})

test_that("wide draws are summarised block by block with the same values", {
  set.seed(5)
  arr <- array(rnorm(40 * 2 * 7000), c(40, 2, 7000))
  arr[, 2, 1:50] <- arr[, 2, 1:50] + 1
  s <- column_summaries(arr)
  per <- summary_block %/% 80
  expect_length(split_blocks(seq_len(7000), 80, summary_block), ceiling(7000 / per))
  for (v in c(1, per, per + 1, 7000)) {
    x <- arr[, , v]
    expect_equal(c(s$rhat[v], s$ess_bulk[v], s$ess_tail[v]),
                 suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x),
                                    posterior::ess_tail(x))), tolerance = 1e-8)
  }
})
