# Davidson-Luce ties in placings of teams: a place holds a lineup, or a list
# of lineups tied there.

# Placings of lineups of A, B and C with weights, some places tied.
tied_placings <- list(list(c("A", "B"), "C"), list(list("C", "A"), "B"),
                      list(list("B", c("A", "C"))), list("A", "B", "C"),
                      list(list(c("B", "C"), "A")), list("C", list("B", "A")))
tied_weights <- list(list(c(1, 0.4), 1), list(list(1, 2), 1), list(list(1, c(0.5, 1))),
                     NULL, list(list(c(1, 0.3), 1)), list(1, list(1, 0.6)))

# The log-likelihood of `placings` at shares x (a list of grid vectors by
# player) and delta_2, from the model's formulas: at each stage the next place's group
# T of the lineups left is chosen with probability delta_|T| g(T) / Z, g
# the geometric mean of T's summed strengths, Z the sum of delta_|U| g(U)
# over the groups U of at most 2 of them.
tied_loglik <- function(x, delta2, placings = tied_placings, weights = tied_weights) {
  ll <- 0
  delta <- list(1, delta2)
  for (r in seq_along(placings)) {
    w <- weights[[r]]
    places <- lapply(seq_along(placings[[r]]), function(k) {
      p <- placings[[r]][[k]]
      if (!is.list(p)) p <- list(p)
      wk <- if (is.null(w)) lapply(p, function(l) rep(1, length(l))) else w[[k]]
      if (!is.list(wk)) wk <- list(wk)
      Map(function(l, wl) Reduce(`+`, Map(function(i, wi) wi * x[[i]], l, wl)), p, wk)
    })
    for (k in seq_along(places)) {
      left <- unlist(places[k:length(places)], recursive = FALSE)
      if (length(left) < 2L) break
      z <- Reduce(`+`, left)
      if (length(left) >= 2L)
        for (pair in utils::combn(length(left), 2, simplify = FALSE))
          z <- z + delta2 * sqrt(left[[pair[1]]] * left[[pair[2]]])
      s <- places[[k]]
      g <- if (length(s) == 1L) s[[1]] else sqrt(s[[1]] * s[[2]])
      ll <- ll + log(delta[[length(s)]] * g / z)
    }
  }
  ll
}

test_that("with one player a place the fit is pl_gibbs()'s, draw for draw", {
  tied <- list(list("a", c("b", "c"), "d"), list(c("a", "b"), "c"), list("d", "a", "c", "b"),
               list("c", c("a", "d")), list("b", "d", "a"), list(c("a", "b", "c"), "d"))
  as_teams <- function(r) lapply(r, function(x) lapply(x, function(p)
    if (length(p) > 1L) as.list(p) else p))
  cases <- list(plain = list(), groups = list(group = rep(c("g", "h"), 3)),
                pooled = list(group = rep(c("g", "h"), 3), pool = TRUE))
  for (name in names(cases)) {
    run <- c(list(tie_model = "davidson-luce", iter = 40, warmup = 20, chains = 2),
             cases[[name]])
    set.seed(4)
    plain <- quietly(do.call(pl_gibbs, c(list(tied, sets = "named"), run)))
    set.seed(4)
    fit <- quietly(do.call(pl_gibbs, c(list(as_teams(tied), teams = TRUE), run)))
    expect_identical(unclass(fit$draws), unclass(plain$draws), label = name)
    expect_equal(log_lik(fit), log_lik(plain), label = name)
  }
})

test_that("placings of teams with ties follow the exact posterior (quadrature)", {
  skip_on_cran()
  shape <- 1.5
  dp <- c(2, 2)
  exact <- grid_posterior(function(xa, xb, delta2) {
    xc <- 1 - xa - xb
    ok <- xc > 0
    lp <- rep(-Inf, length(xa))
    x <- list(A = xa[ok], B = xb[ok], C = xc[ok])
    lp[ok] <- (shape - 1) * log(x$A * x$B * x$C) + tied_loglik(x, delta2[ok]) +
      stats::dgamma(delta2[ok], dp[1], dp[2], log = TRUE)
    lp
  }, list(xa = cells(0, 1, 60), xb = cells(0, 1, 60), delta2 = cells(0, 5, 50)))
  set.seed(6)
  fit <- pl_gibbs(tied_placings, teams = TRUE, team_weights = tied_weights,
                  tie_model = "davidson-luce", delta_prior = dp, shape = shape,
                  iter = 5000, warmup = 300, chains = 2)
  d <- posterior::as_draws_array(fit)
  lam <- function(k) d[, , paste0("lambda[", k, "]"), drop = TRUE]
  total <- lam("A") + lam("B") + lam("C")
  expect_grid_draws(lam("A") / total, exact$xa, "xa")
  expect_grid_draws(lam("B") / total, exact$xb, "xb")
  expect_grid_draws(d[, , "delta[2]", drop = TRUE], exact$delta2, "delta2")
  # log_lik() and predict() score each ranking as the formulas do.
  m <- unclass(posterior::as_draws_matrix(fit))[1:50, ]
  x <- list(A = m[, "lambda[A]"], B = m[, "lambda[B]"], C = m[, "lambda[C]"])
  expect_equal(rowSums(log_lik(fit)[1:50, ]), tied_loglik(x, m[, "delta[2]"]),
               ignore_attr = TRUE)
  p <- predict(fit, tied_placings[2], team_weights = tied_weights[2])
  all <- unclass(posterior::as_draws_matrix(fit))
  xs <- list(A = all[, "lambda[A]"], B = all[, "lambda[B]"], C = all[, "lambda[C]"])
  expect_equal(p$mean, mean(exp(tied_loglik(xs, all[, "delta[2]"], tied_placings[2],
                                            tied_weights[2]))))
})
