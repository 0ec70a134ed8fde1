# Item covariates: the prior Gamma(shape, shape exp(-x'beta)) of the
# strengths, its coefficients' draws, the front ends and predictions for
# items outside the data. Calibration is in test-sbc.R.

covariate_cases <- list(
  list(shape = 1, K = 1L, X = cbind(1, c(-1, 0, 0.5, 2)), beta = c(0.2, 0.7)),
  list(shape = 2.5, K = 2L, X = cbind(1, c(0, 1, 0), c(1.5, -0.3, 0.2)),
       beta = c(-0.4, 1, -0.5)),
  list(shape = 0.6, K = 3L, X = cbind(1, c(1, -1)), beta = c(1, 0.3)),
  # An offset() term: known parts of the log prior means.
  list(shape = 1.3, K = 2L, X = cbind(1, c(0.5, -1, 2)), beta = c(0.1, -0.6),
       offset = c(0.4, -1.2, 0))
)

case_offset <- function(case) if (is.null(case$offset)) 0 else case$offset

# A prior of a case with beta set: settle() puts beta at its conditional
# mode given the strengths; strengths exp(X beta) centre it near `beta`.
case_prior <- function(case, rescale = TRUE) {
  X <- case$X
  colnames(X) <- c("(Intercept)", paste0("x", seq_len(ncol(X) - 1L)))
  sd <- c(5, rep(2, ncol(X) - 1L))
  prior <- Tolvane:::prior_covariates(X, case$shape, sd, rescale,
                                      offset = case$offset)(case$K, nrow(X))
  prior$init()
  prior$settle(matrix(rep(exp(case_offset(case) + X %*% case$beta), each = case$K),
                      case$K))
  prior
}

test_that("the covariate prior's log density is dgamma's given beta, with its derivatives", {
  set.seed(1)
  for (case in covariate_cases) {
    prior <- case_prior(case)
    S <- nrow(case$X)
    n <- case$K * S
    beta <- prior$record()
    mu <- rep(case_offset(case) + as.vector(case$X %*% beta), case$K)  # set after set
    x <- mu + stats::rnorm(n, 0, 0.7)
    label <- sprintf("shape %g, %d sets", case$shape, case$K)
    # log lambda has density dgamma(lambda) lambda; the prior drops the
    # constants that depend on neither x nor beta.
    rate <- case$shape * exp(-mu)
    exact <- sum(stats::dgamma(exp(x), case$shape, rate, log = TRUE) + x)
    const <- n * (case$shape * log(case$shape) - lgamma(case$shape))
    expect_equal(prior$log_density(x) + const, exact, label = label)
    expect_prior_derivatives(prior, x, label)
    lambda <- matrix(exp(x), case$K, S, byrow = TRUE)
    expect_equal(prior$log_density_lambda(lambda) + const,
                 sum(stats::dgamma(lambda, case$shape,
                                   matrix(rate, case$K, byrow = TRUE), log = TRUE)),
                 label = label)
    expect_identical(prior$variables(),
                     paste0("beta[", c("(Intercept)", paste0("x", seq_len(ncol(case$X) - 1L))), "]"))
    # The rescaling move keeps shares, log density and gradient in step.
    r <- prior$rescale_log(x, lp = prior$log_density(x, 1), grad = prior$gradient(x, 1))
    expect_equal(r$lp, prior$log_density(r$x, 1), label = label)
    expect_equal(r$grad, prior$gradient(r$x, 1), label = label)
    expect_equal(diff(matrix(r$x - x, S)), matrix(0, S - 1, case$K))
  }
})

test_that("the strengths' draws given beta follow their gamma conditionals", {
  set.seed(2)
  case <- covariate_cases[[2]]
  prior <- case_prior(case, rescale = FALSE)
  beta <- prior$record()
  rate <- case$shape * exp(-as.vector(case$X %*% beta))
  wins <- matrix(c(0, 3, 1, 5, 2, 0), 2, 3)
  expo <- matrix(c(0.4, 2, 1, 3, 0.1, 1.5), 2, 3)
  # Each draw also moves beta: one cell at a time, from the same beta.
  draws <- replicate(2000, {
    prior$settle(matrix(rep(exp(case$X %*% case$beta), each = 2), 2))
    prior$draw(wins, expo)[2, 3]
  })
  expect_distributed(draws, "pgamma", case$shape + wins[2, 3], rate[3] + expo[2, 3])
})

test_that("beta's draws given the strengths follow its conditional density", {
  # One set of four strengths and one covariate: the conditional of
  # (intercept, slope) on a grid, whose slope marginal the draws must match.
  set.seed(3)
  X <- cbind("(Intercept)" = 1, x = c(-1, 0, 0.5, 2))
  shape <- 1.5
  sd <- c(5, 2)
  lambda <- matrix(c(0.3, 1.1, 0.8, 4), 1)
  # Also with an offset(), a known term of each item's mu.
  for (offset in list(NULL, c(0.8, -0.5, 0, 1.2))) {
    prior <- Tolvane:::prior_covariates(X, shape, sd, rescale = FALSE,
                                        offset = offset)(1L, 4L)
    prior$init()
    draws <- t(vapply(seq_len(4000), function(s) {
      prior$update(lambda)
      prior$record()
    }, numeric(2)))
    log_target <- function(b0, b1) {
      mu <- outer(rep(1, length(b0)), X[, 1]) * b0 + outer(b1, X[, 2]) +
        rep(if (is.null(offset)) 0 else offset, each = length(b0))
      -shape * rowSums(mu) - shape * rowSums(exp(-mu) * rep(lambda, each = length(b0))) -
        b0^2 / (2 * sd[1]^2) - b1^2 / (2 * sd[2]^2)
    }
    b0 <- seq(-4, 4, length.out = 401)
    b1 <- seq(-3, 3, length.out = 301)
    lp <- outer(b0, b1, function(a, b) log_target(a, b))
    dens <- exp(lp - max(lp))
    expect_matches_density(draws[, 2], b1, colSums(dens))
    expect_matches_density(draws[, 1], b0, rowSums(dens))
  }
})

test_that("the intercept's joint move draws it from its prior with the strengths' scale", {
  set.seed(4)
  X <- cbind("(Intercept)" = 1, x = c(-1, 0, 2))
  prior <- Tolvane:::prior_covariates(X, 2, c(5, 2))(1L, 3L)
  prior$init()
  lambda <- matrix(c(0.5, 1, 3), 1)
  out <- t(vapply(seq_len(2000), function(s) {
    new <- prior$update(lambda)
    c(prior$record()[1], new / sum(new))
  }, numeric(4)))
  expect_distributed(out[, 1], "pnorm", 0, 5)
  expect_equal(unname(out[1, 2:4]), c(0.5, 1, 3) / 4.5)
  expect_equal(unname(apply(out[, 2:4], 2, stats::sd)), numeric(3))
})

test_that("the likelihoods that score the joint move of beta and the strengths are the models'", {
  # Up to terms free of the strengths: differences between two sets of
  # strengths must agree.
  set.seed(9)
  games <- data.frame(winner = c("a", "b", "c", "a", "d", "b"),
                      loser = c("b", "c", "a", "d", "c", "d"),
                      tie = c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE),
                      home = c("a", NA, "a", "d", "c", NA), count = c(3, 1, 2, 1, 2, 4))
  for (data in list(games, games[c("winner", "loser", "count")])) {
    cmp <- Tolvane:::read_comparisons(data, NULL, NULL)
    f <- Tolvane:::bt_strength_loglik(Tolvane:::bt_data(cmp, NULL, NULL))
    l1 <- stats::rgamma(4, 2)
    l2 <- stats::rgamma(4, 2)
    th <- if (cmp$has_ties) 1.7 else 1
    h <- if (cmp$has_home) 1.4 else 1
    expect_equal(f(l1, th, h) - f(l2, th, h),
                 sum(Tolvane:::record_loglik(cmp, l1, th, h)) -
                   sum(Tolvane:::record_loglik(cmp, l2, th, h)))
  }
  parsed <- read_rankings(list(c("a", "b", "c"), c("c", "a"), c("b", "c"), c("a", "c", "b")),
                          sets = "named", weights = c(2, 1, 3, 1))
  group <- c(1L, 2L, 2L, 1L)
  layout <- Tolvane:::pl_layout(parsed)
  f <- Tolvane:::pl_grouped_loglik(list(layout = layout, group = group[layout$row], K = 2L))
  lambda <- matrix(stats::rgamma(6, 2), 2)
  ll <- Tolvane:::pl_loglik(parsed, lambda)
  expect_equal(f(lambda), sum(parsed$weights * ll[cbind(1:4, group)]))
})

test_that("bt_gibbs() recovers the coefficients of simulated covariates", {
  skip_on_cran()
  set.seed(5)
  S <- 80
  item_data <- data.frame(item = sprintf("p%02d", seq_len(S)), size = stats::rnorm(S),
                          colour = sample(c("red", "blue", "green"), S, TRUE))
  X <- stats::model.matrix(~ size + colour, item_data)
  beta <- c(0.5, 0.8, -0.6, 0.4)
  lambda <- stats::setNames(stats::rgamma(S, 8, 8 * exp(-X %*% beta)), item_data$item)
  games <- simulate_games(lambda, 1500)[c("winner", "loser")]
  fit <- quietly(bt_gibbs(games, item_data = item_data, shape = 8,
                          covariates = ~ size + colour, iter = 1000, warmup = 300,
                          chains = 2))
  s <- summary(fit)
  rows <- match(c("beta[size]", "beta[colourgreen]", "beta[colourred]"), s$variable)
  z <- as.numeric((s$mean[rows] - beta[-1]) / s$sd[rows])
  expect_true(all(abs(z) < 4), label = sprintf("z-scores %s", toString(round(z, 2))))
  expect_true(all(s$ess_bulk[rows] > 100))
  # The intercept carries the scale only: its posterior is its prior.
  expect_lt(abs(s$mean[s$variable == "beta[(Intercept)]"]), 4 * 5 / sqrt(200))
})

test_that("fits with covariates report beta as parameters and predict new items", {
  set.seed(6)
  items <- c("A", "B", "C", "D")
  item_data <- data.frame(x = c(-1, 0, 1, 2, 0), row.names = c(items, "N"))
  games <- data.frame(winner = c("A", "B", "C", "D", "C", "D", "B"),
                      loser = c("B", "C", "D", "A", "A", "B", "D"),
                      count = c(1, 2, 3, 3, 4, 2, 1))
  # A large shape ties strengths to exp(x'beta): a new item N with the
  # covariate of B plays as B does.
  fit <- quietly(bt_gibbs(games, item_data = item_data, covariates = ~ x,
                          shape = 400, iter = 1500, warmup = 300, chains = 2))
  vars <- posterior::variables(posterior::as_draws(fit))
  expect_identical(tail(vars, 2), c("beta[(Intercept)]", "beta[x]"))
  expect_named(attr(coef(fit), "beta"), c("(Intercept)", "x"))
  expect_output(print(fit), "beta\\[x\\]")
  expect_output(print(fit), "~x")
  ll <- log_lik(fit)
  expect_identical(nrow(ll), 3000L)
  expect_true(all(is.finite(ll)))
  new <- data.frame(item1 = c("N", "B"), item2 = c("A", "A"))
  p <- predict(fit, new)
  expect_identical(p$item1, c("N", "N", "B", "B"))
  expect_lt(abs(p$mean[1] - p$mean[3]), 0.03)
  # Another table of items, passed to predict(): M has D's covariate.
  p2 <- predict(fit, data.frame(item1 = "M", item2 = "A"),
                item_data = data.frame(item = "M", x = 2))
  p3 <- predict(fit, data.frame(item1 = "D", item2 = "A"))
  expect_lt(abs(p2$mean[1] - p3$mean[1]), 0.03)
})

test_that("terms read from all the items predict new items as the precomputed columns do", {
  # Items a-d are fitted; n and m are new, m outside the fitted range. Each
  # formula against its columns computed by hand from the fitted items'
  # values alone (mean, sd, range, median, polynomial fit), new rows included.
  games <- data.frame(winner = c("a", "b", "c", "d", "a", "c"),
                      loser = c("b", "c", "d", "a", "c", "b"))
  idata <- data.frame(item = c("a", "b", "c", "d", "n", "m"), x = c(1, 2, 4, 8, 3, 10),
                      z = c(1, 2, 0.5, 1, 4, 0.25),
                      f = factor(c("u", "v", "u", "v", "v", "u")))
  fitted <- 1:4
  xf <- idata$x[fitted]
  # poly()'s columns are polynomials of degree 2 in x: their coefficients
  # on the fitted rows extend them to the new ones.
  raw <- cbind(1, idata$x, idata$x^2)
  poly_cols <- raw %*% qr.solve(raw[fitted, ], stats::poly(xf, 2))
  cases <- list(
    list(~ I(x - mean(x)), cbind(c1 = idata$x - mean(xf))),
    list(~ scale(x), cbind(c1 = (idata$x - mean(xf)) / stats::sd(xf))),
    list(~ poly(x, 2), poly_cols),
    list(~ splines::ns(x, 2), splines::ns(idata$x, knots = stats::median(xf),
                                          Boundary.knots = range(xf))),
    list(~ log(x), cbind(c1 = log(idata$x))),
    list(~ x + offset(log(z)), cbind(c1 = idata$x), offset = log(idata$z)),
    # A function given as an argument is no column of `item_data`.
    list(~ C(f, contr.sum), cbind(c1 = ifelse(idata$f == "u", 1, -1))))
  new <- data.frame(item1 = c("n", "m"), item2 = c("a", "n"))
  fit <- function(f, data) {
    set.seed(1)
    quietly(bt_gibbs(games, item_data = data, covariates = f, iter = 60, warmup = 20,
                     chains = 1))
  }
  for (case in cases) {
    label <- deparse1(case[[1]])
    cols <- case[[2]]
    colnames(cols) <- paste0("c", seq_len(ncol(cols)))
    hand <- cbind(idata, cols, off = if (is.null(case$offset)) 0 else case$offset)
    f_hand <- stats::reformulate(c(colnames(cols), "offset(off)"))
    one <- fit(case[[1]], idata)
    two <- fit(f_hand, hand)
    expect_equal(unname(Tolvane:::covariate_rows(one$data$covariates, NULL, c("n", "m"),
                                                 "item_data", NULL)$X),
                 unname(cbind(1, cols[5:6, , drop = FALSE])), label = label)
    expect_equal(unname(unclass(posterior::as_draws_matrix(one$draws))),
                 unname(unclass(posterior::as_draws_matrix(two$draws))), label = label)
    set.seed(2)
    p1 <- predict(one, new)
    set.seed(2)
    p2 <- predict(two, new)
    expect_equal(p1$mean, p2$mean, label = label)
  }
  # The offset moves the new items' strengths as it does the fitted ones'.
  rows <- Tolvane:::covariate_rows(fit(~ x + offset(log(z)), idata)$data$covariates,
                                   NULL, c("n", "m"), "item_data", NULL)
  expect_equal(rows$offset, log(c(4, 0.25)), ignore_attr = TRUE)
})

test_that("levels that no fitted item uses are dropped, and unseen levels refused by name", {
  idata <- data.frame(item = c("a", "b", "c", "n"), x = c(1, 2, 3, 0),
                      f = factor(c("u", "v", "u", "w"), levels = c("u", "v", "w", "zz")))
  info <- Tolvane:::covariate_model(idata, ~ f, 2, c("a", "b", "c"), NULL)
  expect_identical(colnames(info$X), c("(Intercept)", "fv"))
  expect_equal(unname(info$X[, "fv"]), c(0, 1, 0))
  expect_identical(info$xlevels$f, c("u", "v"))
  for (level in c("w", "zz"))
    expect_arg_error(Tolvane:::covariate_rows(info, transform(idata[4, ], f = level), "n",
                                              "item_data", NULL),
                     "item_data", sprintf("levels of `f`.*item \"n\" has \"%s\", which no item of the fit has", level))
  expect_arg_error(Tolvane:::covariate_rows(info, data.frame(item = "n", f = 1), "n",
                                            "item_data", NULL),
                   "item_data", "column `f` of the fit's kind \\(factor\\), not numeric")
})

test_that("pl_gibbs() takes covariates with groups", {
  set.seed(7)
  rankings <- t(replicate(20, sample(c("a", "b", "c"))))
  item_data <- data.frame(item = c("c", "b", "a", "z"), x = c(1, 0, -1, NA))
  fit <- quietly(pl_gibbs(rankings, group = rep(1:2, 10), item_data = item_data,
                          covariates = ~ x, iter = 50, warmup = 20, chains = 1))
  vars <- posterior::variables(posterior::as_draws(fit))
  expect_identical(length(vars), 2L * 3L + 3L)
  expect_identical(tail(vars, 2), c("beta[x]", "shape"))
})

test_that("a mixture's clusters share beta, which relabelling leaves alone", {
  # Two clusters of opposite orders: the covariate x explains neither, and
  # the clusters' labels swap between chains.
  set.seed(11)
  items <- letters[1:5]
  x <- c(-1, -0.5, 0, 0.5, 1)
  rankings <- rbind(t(replicate(30, sample(items, prob = exp(2 * x)))),
                    t(replicate(30, sample(items, prob = exp(-2 * x)))))
  idata <- data.frame(item = items, x = x)
  fit <- quietly(pl_gibbs(rankings, clusters = 2, item_data = idata, covariates = ~ x,
                          iter = 300, warmup = 200, chains = 2))
  d <- posterior::as_draws_matrix(fit)
  expect_identical(tail(posterior::variables(d), 5),
                   c("omega[1]", "omega[2]", "beta[(Intercept)]", "beta[x]", "shape"))
  # Relabelled, each cluster keeps one order; beta[x] is near 0.
  pi_a <- coef(fit)[, "a"]
  expect_gt(max(pi_a) / min(pi_a), 4)
  expect_lt(abs(mean(d[, "beta[x]"])), 1)
  expect_arg_error(pl_gibbs(rankings, clusters = 2, item_data = idata, covariates = ~ x,
                            joint = TRUE), "joint", "around the covariates' prediction")
})

test_that("bt_gibbs() takes covariates with groups, and predicts a new item in each group", {
  # A beats B in group x, B beats A in y; N, new, has C's covariate.
  set.seed(9)
  games <- data.frame(winner = rep(c("A", "B", "C", "A", "B", "C"), c(9, 1, 2, 1, 9, 2)),
                      loser = rep(c("B", "A", "A", "B", "A", "B"), c(9, 1, 2, 1, 9, 2)),
                      home = NA)
  games$home[c(1, 14)] <- c("A", "B")
  grp <- rep(c("x", "y"), each = 12)
  idata <- data.frame(item = c("A", "B", "C", "N"), x = c(1, -1, 0, 0))
  fit <- quietly(bt_gibbs(games, group = grp, item_data = idata, covariates = ~ x,
                          iter = 600, warmup = 200, chains = 2))
  expect_identical(posterior::variables(posterior::as_draws(fit)),
                   c(paste0("lambda[", rep(c("x", "y"), each = 3), ",", c("A", "B", "C"), "]"),
                     "home", "beta[(Intercept)]", "beta[x]", "shape"))
  expect_named(attr(coef(fit), "beta"), c("(Intercept)", "x"))
  p <- predict(fit, data.frame(item1 = "N", item2 = "A"))
  expect_identical(p$group, rep(c("x", "y"), each = 2))
  # Under its own group's strengths, N meets a strong A in x and a weak one in y.
  n_wins <- p$mean[p$outcome == "item1"]
  expect_gt(n_wins[2] - n_wins[1], 0.2)
  by_group <- predict(fit, data.frame(item1 = "N", item2 = "A", group = "y"))
  expect_lt(abs(by_group$mean[1] - n_wins[2]), 0.05)
})

test_that("a learnt shape's prior is half-normal on the log-strengths' sd, Jacobian included", {
  # The mass of each range of sigma = sqrt(trigamma(shape)), integrated on
  # u = log(shape), against the half-normal's.
  u_of <- function(sigma) stats::uniroot(function(u) trigamma(exp(u)) - sigma^2,
                                         c(-5, 17), tol = 1e-12)$root
  for (scale in c(0.4, 1, 3)) {
    f <- function(u) vapply(u, function(v) exp(Tolvane:::shape_log_prior(v, scale)), 0)
    mass <- function(lo, hi)
      stats::integrate(f, u_of(hi), u_of(lo), rel.tol = 1e-9)$value
    half <- function(lo, hi) stats::pnorm(hi, 0, scale) - stats::pnorm(lo, 0, scale)
    cuts <- c(0.001, 0.3 * scale, scale, 20)
    got <- mapply(mass, cuts[-4], cuts[-1])
    expect_equal(got / sum(got), half(cuts[-4], cuts[-1]) / half(0.001, 20),
                 tolerance = 1e-6, label = sprintf("scale %g", scale))
  }
  # Beyond sigma's range, and below the shape the strengths allow.
  expect_identical(Tolvane:::shape_log_prior(log(0.04), 1), -Inf)
  expect_identical(Tolvane:::shape_log_prior(log(2e6), 1), -Inf)
  expect_identical(Tolvane:::shape_log_prior(log(0.3), 1, low = 0.5), -Inf)
})

test_that("a learnt shape's conditional is the strengths' gamma density given beta", {
  set.seed(10)
  X <- cbind("(Intercept)" = 1, x = c(-1, 0, 0.5, 2))
  beta <- c(0.3, 0.8)
  mu <- as.vector(X %*% beta)
  lambda <- matrix(stats::rgamma(8, 2, 2 * exp(-rep(mu, each = 2))), 2)
  d <- log(lambda) - rep(mu, each = 2)
  exact <- function(a) sum(stats::dgamma(lambda, a, a * exp(-rep(mu, each = 2)), log = TRUE)) +
    Tolvane:::shape_log_prior(log(a), 1)
  target <- function(a) Tolvane:::covariate_shape_target(log(a), 8, sum(d - exp(d)), 1, 0.025)
  shapes <- c(0.3, 1.7, 40)
  expect_equal(diff(vapply(shapes, target, 0)), diff(vapply(shapes, exact, 0)))
})

test_that("shape is learnt by default with covariates, and fixed when given", {
  set.seed(11)
  games <- data.frame(winner = c("A", "B", "C", "D", "C", "D", "B"),
                      loser = c("B", "C", "D", "A", "A", "B", "D"))
  idata <- data.frame(item = c("A", "B", "C", "D"), x = c(-1, 0, 1, 2))
  fit <- quietly(bt_gibbs(games, item_data = idata, covariates = ~ x,
                          iter = 100, warmup = 50, chains = 1))
  d <- posterior::as_draws_matrix(fit)
  expect_identical(tail(posterior::variables(d), 3),
                   c("beta[(Intercept)]", "beta[x]", "shape"))
  expect_gt(stats::sd(d[, "shape"]), 0)
  expect_output(print(fit), "Gamma\\(shape, shape exp\\(-x'beta\\)\\), shape learnt .*half-normal\\(1\\)")
  expect_identical(fit$settings$shape_prior, 1)
  fixed <- quietly(bt_gibbs(games, item_data = idata, covariates = ~ x, shape = 1,
                            iter = 100, warmup = 50, chains = 1))
  expect_identical(tail(posterior::variables(posterior::as_draws(fixed)), 1), "beta[x]")
  expect_output(print(fixed), "Gamma\\(1, 1 exp\\(-x'beta\\)\\), x")
  expect_null(fixed$settings$shape_prior)
  rankings <- rbind(c("A", "B", "C"), c("B", "A", "D"), c("C", "D", "A"))
  pl <- quietly(pl_gibbs(rankings, sets = "named", item_data = idata, covariates = ~ x,
                         shape_prior = 0.5, iter = 60, warmup = 30, chains = 1))
  expect_identical(tail(posterior::variables(posterior::as_draws(pl)), 2),
                   c("beta[x]", "shape"))
  expect_output(print(pl), "half-normal\\(0.5\\)")
})

test_that("a learnt shape narrows beta where the covariates explain the strengths", {
  skip_on_cran()
  # Strengths exp(x) exactly, many games: the spread around the
  # prediction is learnt small, and beta far sharper than under shape 1.
  set.seed(12)
  S <- 12
  idata <- data.frame(item = sprintf("p%02d", seq_len(S)), x = seq(-1.5, 1.5, length.out = S))
  games <- simulate_games(stats::setNames(exp(idata$x), idata$item), 1200)[c("winner", "loser")]
  fit <- function(...) quietly(bt_gibbs(games, item_data = idata, covariates = ~ x,
                                        iter = 1500, warmup = 500, chains = 2, ...))
  learnt <- summary(fit())
  fixed <- summary(fit(shape = 1))
  sd_x <- function(s) s$sd[s$variable == "beta[x]"]
  expect_gt(sd_x(fixed) / sd_x(learnt), 2)
  shape <- posterior::as_draws_matrix(fit())[, "shape"]
  expect_lt(stats::median(sqrt(trigamma(shape))), 0.3)
  expect_lt(abs(learnt$mean[learnt$variable == "beta[x]"] - 1), 4 * sd_x(learnt))
})

test_that("new items' strengths are drawn under each draw's own shape", {
  # Few games leave the shape as wide as its prior: under the wrong shape
  # the new item's strengths would not follow each draw's gamma.
  set.seed(13)
  games <- data.frame(winner = c("A", "B", "C"), loser = c("B", "C", "A"))
  idata <- data.frame(item = c("A", "B", "C", "N"), x = c(-1, 0, 1, 0.5))
  fit <- quietly(bt_gibbs(games, item_data = idata, covariates = ~ x, iter = 2000,
                          warmup = 200, chains = 1))
  m <- posterior::as_draws_matrix(fit)
  lam <- Tolvane:::new_strengths(fit, fit$data$covariates, NULL, "N", NULL)[[1]]
  mu <- m[, "beta[(Intercept)]"] + 0.5 * m[, "beta[x]"]
  a <- as.vector(m[, "shape"])
  expect_gt(diff(stats::quantile(a, c(0.1, 0.9))), 1)
  expect_distributed(stats::pgamma(as.vector(lam), a, a * exp(-as.vector(mu))), "punif")
})

test_that("covariate arguments are checked by name before any draw", {
  games <- data.frame(winner = c("a", "b", "c"), loser = c("b", "c", "a"))
  idata <- data.frame(x = c(1, 2, 3), f = c("u", "v", "u"), row.names = c("a", "b", "c"))
  cases <- list(
    list(list(item_data = idata), "covariates", "`item_data` is given"),
    list(list(covariates = ~ x), "item_data", "NULL"),
    list(list(item_data = idata, covariates = "x"), "covariates", "formula"),
    list(list(item_data = idata, covariates = y ~ x), "covariates", "left-hand side"),
    list(list(item_data = idata, covariates = ~ x + w), "covariates", "`w` is not one"),
    list(list(item_data = idata, covariates = ~ x - 1), "covariates", "intercept"),
    list(list(item_data = as.list(idata), covariates = ~ x), "item_data", "data frame"),
    list(list(item_data = idata[1:2, ], covariates = ~ x), "item_data", "\"c\" has none"),
    list(list(item_data = transform(idata, x = c(1, NA, 3)), covariates = ~ x),
         "item_data", "\"b\" has NA in `x`"),
    list(list(item_data = transform(idata, x = c(1, Inf, 3)), covariates = ~ x),
         "item_data", "finite"),
    list(list(item_data = data.frame(item = c("a", "b", "a"), x = 1:3), covariates = ~ x),
         "item_data", "\"a\" twice"),
    list(list(item_data = data.frame(item = c("a", NA, "c"), x = 1:3), covariates = ~ x),
         "item_data", "row 2"),
    list(list(item_data = idata, covariates = ~ x, beta_prior_sd = -1), "beta_prior_sd", "-1"),
    list(list(item_data = idata, covariates = ~ x, rate = 2), "rate", "scale"),
    list(list(item_data = idata, covariates = ~ x, shape_prior = 0), "shape_prior", "positive"),
    list(list(item_data = idata, covariates = ~ x, shape_prior = c(1, 2)), "shape_prior",
         "positive"),
    list(list(item_data = idata, covariates = ~ x, shape = 2, shape_prior = 1), "shape_prior",
         "with `shape`.*fixed"),
    list(list(shape_prior = 1), "shape_prior", "without `covariates` or `pool = TRUE`"),
    list(list(item_data = idata, covariates = ~ x, strengths = c(1, 1, 2)), "strengths",
         "shared strengths"),
    # Messages name the user's columns, not the design's.
    list(list(item_data = data.frame(item = c("a", "b", "c"), x = 1:3), covariates = ~ item + x),
         "covariates", "`item` is the column that names the items and cannot be a covariate"),
    list(list(item_data = transform(idata, l = c(TRUE, NA, FALSE)), covariates = ~ l),
         "item_data", "item \"b\" has NA in `l`\\."),
    list(list(item_data = transform(idata, x = c(1, 0, 3)), covariates = ~ log(x)),
         "item_data", "item \"b\" has `x` = 0, which gives -Inf in `log\\(x\\)`"),
    # The message says it all: no warning "NaNs produced" besides.
    list(list(item_data = transform(idata, x = c(1, -1, 3)), covariates = ~ log(x)),
         "item_data", "item \"b\" has `x` = -1, which gives NaN in `log\\(x\\)`"),
    list(list(item_data = transform(idata, x = c(1, 2, NA)), covariates = ~ f:x),
         "item_data", "item \"c\" has NA in `x`\\."),
    list(list(item_data = transform(idata, z = c(1, 0, 3)), covariates = ~ x + offset(log(z))),
         "item_data", "item \"b\" has `z` = 0, which gives -Inf in `offset\\(log\\(z\\)\\)`"),
    list(list(item_data = transform(idata, f = "u"), covariates = ~ x + f), "covariates",
         "two values or more over the items; `f` is \"u\" for every item; drop it"),
    list(list(item_data = transform(idata, f = factor(c("u", "u", "u"), c("u", "v"))),
              covariates = ~ x * f), "covariates", "`f` is \"u\" for every item"),
    list(list(item_data = transform(idata, l = TRUE), covariates = ~ l), "covariates",
         "`l` is TRUE for every item"),
    list(list(item_data = idata, covariates = ~ factor(x > 0)), "covariates",
         "`factor\\(x > 0\\)` \\(of `x`\\) is \"TRUE\" for every item"),
    list(list(item_data = transform(idata, f = factor("u")), covariates = ~ C(f, contr.sum)),
         "covariates", "`C\\(f, contr.sum\\)` \\(of `f`\\) fails: contrasts"))
  for (case in cases)
    expect_no_warning(expect_arg_error(do.call(bt_gibbs, c(list(games), case[[1]])),
                                       case[[2]], case[[3]]))
  expect_arg_error(pl_gibbs(list(c("a", "b"), c("c", "a")), sets = "named", shape_prior = 2),
                   "shape_prior", "without `covariates`")
})

test_that("predict() refuses items and tables it cannot read, by name", {
  set.seed(8)
  games <- data.frame(winner = c("a", "b", "c"), loser = c("b", "c", "a"))
  idata <- data.frame(x = c(1, 2, 3, NA), f = c("u", "v", "u", "v"),
                      row.names = c("a", "b", "c", "d"))
  fit <- quietly(bt_gibbs(games, item_data = idata, covariates = ~ x + f,
                          iter = 20, warmup = 10, chains = 1))
  plain <- quietly(bt_gibbs(games, iter = 20, warmup = 10, chains = 1))
  game <- function(a, b) data.frame(item1 = a, item2 = b)
  expect_arg_error(predict(fit, game("e", "a")), "newdata", "\"e\", which is not one")
  expect_arg_error(predict(fit, game("d", "a")), "item_data", "\"d\" has NA in `x`")
  expect_arg_error(predict(fit, game("e", "a"), item_data = data.frame(item = "e", x = 1)),
                   "item_data", "`f` is missing")
  expect_arg_error(predict(fit, game("e", "a"),
                           item_data = data.frame(item = "e", x = 1, f = "w")),
                   "item_data", "levels of `f`.*item \"e\" has \"w\", which no item of the fit has")
  expect_arg_error(predict(plain, game("a", "b"), item_data = idata), "item_data",
                   "without covariates")
  # Whichever sign beta[x] takes, one of the two overflows.
  expect_error(predict(fit, game(c("e", "g"), "a"),
                       item_data = data.frame(item = c("e", "g"), x = c(1e6, -1e6), f = "u")),
               "^`item_data` must give new items covariates near the fitted items'; item \"[eg]\"",
               class = "tolvane_error_argument")
})
