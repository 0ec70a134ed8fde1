test_that("plot() draws on any device and returns the fit invisibly", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit_bt))
  expect_invisible(plot(fit_mix, level = 0.5, top = 1))
  # Graphical parameters passed on replace the defaults.
  expect_invisible(plot(fit_bt, xlim = c(0, 1), xlab = "share", ylab = "who",
                        cex.main = 2))
  expect_arg_error(plot(fit_bt, level = 1), "level")
  expect_arg_error(plot(fit_bt, top = 0), "top", "or `Inf`")
})

test_that("each cluster has its own sorted panel, titled with its weight", {
  panels <- strength_panels(fit_mix, 0.9, Inf)
  expect_length(panels, 2)
  omega <- attr(coef(fit_mix), "omega")
  for (k in 1:2) {
    p <- panels[[k]]
    expect_setequal(p$items, fit_mix$names)
    expect_false(is.unsorted(p$q[2, ]))
    expect_true(all(p$q[1, ] <= p$q[2, ] & p$q[2, ] <= p$q[3, ]))
    expect_match(p$title, sprintf("^Cluster %d\nweight %.2f \\[0\\.[0-9]+, 0\\.[0-9]+\\]$",
                                  k, omega[[k]]))
  }
  set.seed(1)
  grouped <- quietly(pl_gibbs(rbind(c(1, 2), c(2, 1), c(1, 2)),
                              group = c("lo", "hi", "hi"), iter = 20,
                              warmup = 0, chains = 1))
  expect_identical(vapply(strength_panels(grouped, 0.9, 10), `[[`, "", "title"),
                   c("Group hi", "Group lo"))
})

test_that("with many items a panel shows the strongest and the weakest", {
  set.seed(1)
  items <- sprintf("item%02d", 1:30)
  shares <- stats::setNames(1:30 / sum(1:30), items)
  fit <- fit_from_array(drifting_draws(shares, iter = 50, chains = 2,
                                       concentration = 1e6), items)
  p <- strength_panels(fit, 0.9, top = 4)[[1]]
  expect_identical(p$items, items[c(1:4, 27:30)])
  expect_equal(p$y, c(1:4, 6:9))
  expect_identical(p$hidden, 22L)
  expect_identical(strength_panels(fit, 0.9, Inf)[[1]]$items, items)
  expect_identical(strength_panels(fit, 0.9, 15)[[1]]$hidden, 0L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, top = 4))
})

test_that("scale = \"log\" draws log-shares centred over each set's present items", {
  # Item 3 is absent from group "lo": its centre is over items 1 and 2.
  set.seed(1)
  fit <- quietly(pl_gibbs(list(c(1, 2, 3), c(2, 1), c(1, 2)), sets = "named",
                          group = c("hi", "lo", "lo"), iter = 50, warmup = 10, chains = 1))
  m <- as.matrix(fit)
  for (case in list(list(set = "hi", items = c("1", "2", "3")),
                    list(set = "lo", items = c("1", "2")))) {
    l <- log(m[, sprintf("pi[%s,%s]", case$set, case$items)])
    want <- apply(l - rowMeans(l), 2L, stats::quantile, probs = c(0.05, 0.5, 0.95),
                  names = FALSE)
    p <- strength_panels(fit, 0.9, Inf, "log")[[match(case$set, fit$levels)]]
    expect_equal(p$q, unname(want[, match(p$items, case$items)]), label = case$set)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, scale = "log"))
  g <- data.frame(winner = c("A", "B", "A", "C"), loser = c("B", "C", "C", "B"),
                  time = c(1, 1, 2, 2))
  dyn <- quietly(bt_gibbs(g, iter = 20, warmup = 10, chains = 1))
  expect_invisible(plot(dyn, scale = "log"))
  # Also when abbreviated, as plot() would take it.
  for (f in list(fit_bt, dyn)) {
    expect_arg_error(plot(f, log = "y"), "log", "with `scale = \"log\"`")
    expect_arg_error(plot(f, lo = "x"), "log", "with `scale = \"log\"`")
  }
  expect_arg_error(plot(fit_bt, scale = "logit"), "scale", "\"share\" or \"log\"")
  kept <- quietly(bt_gibbs(tennis, iter = 20, warmup = 10, chains = 1, keep = 1:2))
  expect_arg_error(plot(kept, scale = "log"), "scale", "every strength")
})
