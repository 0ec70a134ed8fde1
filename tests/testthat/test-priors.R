gamma_cases <- list(list(shape = 1, rate = 1, K = 1L, S = 4L),
                    list(shape = 2.5, rate = 0.3, K = 2L, S = 3L),
                    list(shape = 0.4, rate = 4, K = 3L, S = 2L))

test_that("the gamma prior's log density is dgamma's on the log scale, with its derivatives", {
  set.seed(1)
  for (case in gamma_cases) {
    prior <- Tolvane:::prior_gamma(case$shape, case$rate, case$K, case$S)
    n <- case$K * case$S
    x <- stats::rnorm(n, 0, 0.7)
    label <- sprintf("shape %g, rate %g", case$shape, case$rate)
    # log lambda has density dgamma(lambda) lambda; the prior drops the
    # constant of the gamma density.
    const <- n * (case$shape * log(case$rate) - lgamma(case$shape))
    exact <- sum(stats::dgamma(exp(x), case$shape, case$rate, log = TRUE) + x)
    expect_equal(prior$log_density(x) + const, exact, label = label)
    expect_equal(prior$log_density(x, plus = 2) - prior$log_density(x), 2)
    expect_prior_derivatives(prior, x, label)
    lambda <- matrix(exp(x), case$K, case$S)
    expect_equal(prior$log_density_lambda(lambda) + const,
                 sum(stats::dgamma(lambda, case$shape, case$rate, log = TRUE)))
    expect_identical(prior$variables(), character(0))
    expect_null(prior$record())
  }
})

test_that("the gamma prior's mode maximises the strengths' conditional density", {
  prior <- Tolvane:::prior_gamma(1.5, 2, 2L, 3L)
  wins <- matrix(c(0, 4, 1, 7, 2, 3), 2, 3)
  expo <- matrix(c(0.5, 3, 1, 2.5, 0.2, 4), 2, 3)
  mode <- prior$mode(wins, expo)
  expect_identical(dim(mode), c(2L, 3L))
  conditional <- function(lambda)
    prior$log_density_lambda(lambda) + sum(wins * log(lambda) - expo * lambda)
  for (k in seq_along(mode)) for (step in c(-1e-3, 1e-3)) {
    moved <- mode
    moved[k] <- moved[k] + step
    expect_lt(conditional(moved), conditional(mode))
  }
})

test_that("the gamma prior's draws follow the exact gamma conditional", {
  set.seed(2)
  wins <- matrix(c(0, 3, 1, 5, 2, 0), 2, 3)
  expo <- matrix(c(0.4, 2, 1, 3, 0.1, 1.5), 2, 3)
  prior <- Tolvane:::prior_gamma(1.5, 2, 2L, 3L, rescale = FALSE)
  draws <- replicate(3000, prior$draw(wins, expo))
  expect_identical(dim(draws), c(2L, 3L, 3000L))
  for (k in seq_len(6))
    expect_distributed(draws[(k - 1) %% 2 + 1, (k - 1) %/% 2 + 1, ], "pgamma",
                       1.5 + wins[k], 2 + expo[k], label = paste("cell", k))
  init <- replicate(3000, prior$init())
  expect_identical(dim(init), c(2L, 3L, 3000L))
  expect_distributed(init[2, 3, ], "pgamma", 1.5, 2, label = "init")
  # With the rescaling move each set's total is Gamma(S shape, rate), and
  # with equal exposures within a set the shares are Dirichlet(shape + wins).
  prior <- Tolvane:::prior_gamma(1.5, 2, 2L, 3L, rescale = TRUE)
  flat <- matrix(c(0.5, 4), 2, 3)
  draws <- replicate(3000, prior$draw(wins, flat))
  for (k in 1:2) {
    total <- colSums(draws[k, , ])
    a <- 1.5 + wins[k, ]
    expect_distributed(total, "pgamma", 3 * 1.5, 2, label = paste("total", k))
    expect_distributed(draws[k, 1, ] / total, "pbeta", a[1], sum(a) - a[1],
                       label = paste("share", k))
  }
})

test_that("the rescaling move on the log scale keeps shares, log density and gradient in step", {
  set.seed(3)
  for (case in gamma_cases) {
    prior <- Tolvane:::prior_gamma(case$shape, case$rate, case$K, case$S)
    S <- case$S
    x <- stats::rnorm(case$K * S)
    r <- prior$rescale_log(x, lp = prior$log_density(x, 1), grad = prior$gradient(x, 1))
    expect_equal(r$lp, prior$log_density(r$x, 1))
    expect_equal(r$grad, prior$gradient(r$x, 1))
    shares <- function(x) {
      e <- matrix(exp(x), S)
      e / rep(colSums(e), each = S)
    }
    expect_equal(shares(r$x), shares(x))
    expect_null(prior$rescale_log(x)$lp)
  }
  # Each set's new total is Gamma(S shape, rate), whatever it was.
  prior <- Tolvane:::prior_gamma(2, 3, 2L, 4L)
  totals <- replicate(3000, colSums(matrix(exp(prior$rescale_log(1:8 / 4)$x), 4)))
  for (k in 1:2)
    expect_distributed(totals[k, ], "pgamma", 8, 3, label = paste("set", k))
})

test_that("a prior with a parameter of its own plugs into the samplers", {
  # Strengths Gamma(shape, b) with b ~ Gamma(2, 1), drawn given the
  # strengths after them; b is recorded after the strengths. Rankings of
  # one item carry no information, so b's draws follow its prior (thinned
  # to draws nearly independent).
  hierarchical <- function(K, S) {
    b <- 1
    list(K = K, S = S,
         init = function() matrix(stats::rgamma(K * S, 1.5, b), K, S),
         draw = function(wins, exposure) {
           lambda <- matrix(stats::rgamma(K * S, 1.5 + wins, b + exposure), K, S)
           b <<- stats::rgamma(1L, 2 + K * S * 1.5, 1 + sum(lambda))
           Tolvane:::floor_positive(lambda)
         },
         variables = function() "b", record = function() b)
  }
  parsed <- Tolvane:::pl_rankings(list("a", "b", "c", "a"), "orderings", "named",
                                  NULL, NULL, TRUE, NULL)
  layout <- Tolvane:::pl_layout(parsed)
  data <- list(layout = layout, group = rep(1:2, length.out = length(layout$row)),
               K = 2L)
  settings <- list(iter = 4000, warmup = 10, prior = hierarchical)
  set.seed(4)
  out <- Tolvane:::run_one_chain(Tolvane:::pl_grouped_sampler(data, settings),
                                 settings, every = 100L, progress = function(done) NULL)
  expect_identical(ncol(out), 2L * 3L + 1L)
  expect_distributed(out[seq(20, 4000, by = 20), 7], "pgamma", 2, 1, label = "b")
})
