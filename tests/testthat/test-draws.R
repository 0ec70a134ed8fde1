test_that("raw draws convert to every posterior format", {
  for (convert in list(posterior::as_draws, posterior::as_draws_array,
                       posterior::as_draws_df, posterior::as_draws_matrix)) {
    d <- convert(fit_bt)
    expect_s3_class(d, "draws")
    expect_identical(posterior::ndraws(d), 200L)
    expect_identical(posterior::nchains(d), 2L)
  }
  expect_identical(posterior::variables(posterior::as_draws(fit_bt)),
                   paste0("lambda[", rownames(tennis), "]"))
})

test_that("as.array() and as.matrix() give shares within each cluster and the weights", {
  raw <- unclass(posterior::as_draws_array(fit_mix))
  arr <- as.array(fit_mix)
  expect_identical(dim(arr), c(60L, 2L, 10L))
  expect_identical(dimnames(arr)[[3]], posterior::variables(fit_mix))
  expect_identical(posterior::variables(fit_mix),
                   c(paste0("pi[", rep(1:2, each = 4), ",",
                            c("order", "prices", "say", "speech"), "]"),
                     "omega[1]", "omega[2]"))
  cluster2 <- raw[, , 5:8]
  expect_equal(unname(arr[, , 5:8]),
               unname(cluster2 / as.vector(apply(cluster2, 1:2, sum))))
  expect_equal(unname(apply(arr[, , 1:4], 1:2, sum)), matrix(1, 60, 2))
  expect_identical(arr[, , "omega[1]"], raw[, , "omega[1]"])
  m <- as.matrix(fit_mix)
  expect_identical(dim(m), c(120L, 10L))
  # Chains stacked: chain 2 starts at row 61.
  expect_identical(m[61, ], arr[1, 2, ])
  expect_identical(posterior::ndraws(fit_mix), 120L)
  expect_identical(posterior::nchains(fit_mix), 2L)
})

test_that("bayesplot's mcmc functions take a fit", {
  skip_if_not_installed("bayesplot")
  trace <- bayesplot::mcmc_trace(fit_bt)
  expect_s3_class(trace, "ggplot")
  expect_setequal(levels(trace$data$parameter), posterior::variables(fit_bt))
  intervals <- bayesplot::mcmc_intervals(fit_mix, regex_pars = "^omega")
  expect_setequal(as.character(intervals$data$parameter),
                  c("omega[1]", "omega[2]"))
})

test_that("shares are among the items present in each group or period", {
  # Each case: a fit, the absent strengths' identified names, and the
  # sets of identified names whose shares sum to 1 in every draw.
  pairs <- data.frame(winner = c("a", "b", "c", "d"), loser = c("b", "a", "d", "c"))
  # b sits out period 2 inside its run of periods 1 to 3.
  league <- data.frame(winner = c("a", "b", "c", "a", "c", "b", "a"),
                       loser = c("b", "c", "a", "c", "a", "a", "c"),
                       time = c(1, 1, 1, 2, 2, 3, 3))
  # b's only ranking of period 2 has weight 0.
  ranked <- list(c("a", "b"), c("b", "c"), c("a", "c"), c("c", "a"),
                 c("b", "a"), c("c", "b"), c("a", "c"))
  fit <- function(shares, f, ...) {
    set.seed(3)
    quietly(unlinked(f(..., iter = 60, warmup = 30, chains = 2, shares = shares)))
  }
  cases <- list(
    list(fit = function(s) fit(s, bt_gibbs, pairs, group = c(1, 1, 2, 2)),
         absent = c("pi[1,c]", "pi[1,d]", "pi[2,a]", "pi[2,b]"),
         sets = list(c("pi[1,a]", "pi[1,b]"), c("pi[2,c]", "pi[2,d]"))),
    list(fit = function(s) fit(s, pl_gibbs, ranked, sets = "named",
                               group = c(1, 1, 1, 2, 2, 2, 2),
                               weights = c(1, 1, 1, 1, 1, 0, 1)),
         absent = character(0),
         sets = list(c("pi[1,a]", "pi[1,b]", "pi[1,c]"), c("pi[2,a]", "pi[2,b]", "pi[2,c]"))),
    list(fit = function(s) fit(s, pl_gibbs, ranked[1:4], sets = "named",
                               group = c(1, 1, 2, 2)),
         absent = "pi[2,b]",
         sets = list(c("pi[1,a]", "pi[1,b]", "pi[1,c]"), c("pi[2,a]", "pi[2,c]"))),
    list(fit = function(s) fit(s, bt_gibbs, league),
         absent = "pi[b,2]",
         sets = list(c("pi[a,1]", "pi[b,1]", "pi[c,1]"), c("pi[a,2]", "pi[c,2]"),
                     c("pi[a,3]", "pi[b,3]", "pi[c,3]"))),
    list(fit = function(s) fit(s, pl_gibbs, ranked, sets = "named",
                               time = c(1, 1, 2, 2, 3, 2, 3),
                               weights = c(1, 1, 1, 1, 1, 0, 1)),
         absent = "pi[b,2]",
         sets = list(c("pi[a,1]", "pi[b,1]", "pi[c,1]"), c("pi[a,2]", "pi[c,2]"),
                     c("pi[a,3]", "pi[b,3]", "pi[c,3]"))),
    # A group, and a period, whose rankings all weigh 0 keep all their
    # items (the prior's shares); d is present in no period.
    list(fit = function(s) fit(s, pl_gibbs, ranked, sets = "named",
                               group = c(1, 1, 1, 2, 2, 2, 2),
                               weights = c(1, 1, 1, 0, 0, 0, 0)),
         absent = character(0),
         sets = list(c("pi[1,a]", "pi[1,b]", "pi[1,c]"), c("pi[2,a]", "pi[2,b]", "pi[2,c]"))),
    list(fit = function(s) fit(s, pl_gibbs, c(ranked, list(c("d", "a"))), sets = "named",
                               time = c(1, 1, 2, 2, 3, 3, 3, 3),
                               weights = c(1, 1, 0, 0, 1, 1, 1, 0)),
         absent = "pi[d,3]", nowhere = "d",
         sets = list(c("pi[a,1]", "pi[b,1]", "pi[c,1]"), c("pi[a,2]", "pi[b,2]", "pi[c,2]"),
                     c("pi[a,3]", "pi[b,3]", "pi[c,3]"))),
    # No item present anywhere: the prior, its shares among all items.
    list(fit = function(s) fit(s, pl_gibbs, ranked[1:2], sets = "named", group = 1:2,
                               weights = c(0, 0)),
         absent = character(0),
         sets = list(c("pi[1,a]", "pi[1,b]", "pi[1,c]"), c("pi[2,a]", "pi[2,b]", "pi[2,c]"))))
  for (case in cases) {
    present <- case$fit("present")
    all <- case$fit("all")
    label <- deparse1(present$call)
    # Only the outputs differ: the draws are the same.
    expect_identical(posterior::as_draws_array(present), posterior::as_draws_array(all))
    m <- as.matrix(present)
    expect_true(all(is.na(m[, case$absent])), label = label)
    for (s in case$sets)
      expect_equal(rowSums(m[, s, drop = FALSE]), rep(1, nrow(m)), label = label)
    expect_false(anyNA(as.matrix(all)), label = label)
    tab <- summary(present)
    expect_true(all(is.na(tab$mean[tab$variable %in% case$absent])), label = label)
    printed <- capture.output(print(present))
    for (v in case$absent) expect_false(any(grepl(v, printed, fixed = TRUE)), label = label)
    # ranks(), coef() and plot() leave the absent out.
    r <- ranks(present)
    set_col <- intersect(c("group", "period"), names(r))
    shown <- if (present$type == "dynamic") sprintf("pi[%s,%s]", r$item, r[[set_col]])
             else sprintf("pi[%s,%s]", r[[set_col]], r$item)
    expect_setequal(shown, setdiff(unlist(case$sets), case$absent))
    expect_identical(sum(is.na(coef(present))) - sum(is.na(coef(all))),
                     length(case$absent), label = label)
    if (present$model == "plackett-luce") {
      first <- predict(present, type = "first")
      set_col <- intersect(c("group", "period"), names(first))
      expect_setequal(paste(first$item, first[[set_col]]), paste(r$item, r[[set_col]]))
    }
    grDevices::pdf(NULL)
    expect_no_error(plot(present))
    for (item in case$nowhere)
      expect_arg_error(plot(present, items = item), "items", "no data of positive weight")
    grDevices::dev.off()
  }
})

test_that("a group's absent items split no components and get no first choices", {
  set.seed(4)
  fit <- quietly(bt_gibbs(data.frame(winner = c("a", "b", "c", "d"),
                                     loser = c("b", "a", "d", "c")),
                          group = c(1, 1, 2, 2), iter = 60, warmup = 30, chains = 2))
  expect_equal(unname(fit$components), matrix(c(1L, 1L, NA, NA, NA, NA, 1L, 1L), 4))
  expect_false("component" %in% names(summary(fit)))
  set.seed(5)
  pl <- quietly(pl_gibbs(list(c("a", "b"), c("b", "a"), c("a", "c")), sets = "named",
                         group = c(1, 1, 2), iter = 60, warmup = 30, chains = 2))
  first <- predict(pl, type = "first")
  expect_identical(paste(first$group, first$item), c("1 a", "2 a", "1 b", "2 c"))
  expect_equal(as.vector(tapply(first$mean, first$group, sum)), c(1, 1))
})

test_that("`shares` is checked", {
  expect_arg_error(bt_gibbs(tennis, shares = "some"), "shares")
  expect_arg_error(pl_gibbs(german_goals, shares = NA), "shares")
})
