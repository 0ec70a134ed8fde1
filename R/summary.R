#' Summaries of a fit
#'
#' What the data identify, with posterior intervals and convergence
#' diagnostics. The strengths of a Bradley-Terry or Plackett-Luce model are
#' only defined up to a common factor (the prior alone sets their scale), so
#' each strength `lambda` is reported as its **normalised strength** `pi`:
#' the strength divided by the total of its group or cluster, so that the
#' `pi` of a set sum to 1. These are the probabilities that each item is
#' ranked first (Plackett-Luce) and give `pi_i / (pi_i + pi_j)`, the
#' probability that `i` beats `j` (Bradley-Terry). The model's other
#' parameters (the mixture weights `omega`, and any others a model has) are
#' reported as they are. Centred log-strengths are not reported; they follow
#' from the draws of `pi` (`log(pi)` minus its mean over the items), and
#' `plot(fit, scale = "log")` draws them.
#'
#' `summary()` gives, for every identified variable, the posterior mean,
#' standard deviation, quantiles, R-hat and bulk and tail effective sample
#' sizes (ESS), the values [posterior::summarise_draws()] gives on the
#' identified draws (see [as.array()][as_draws.tolvane_fit]). `print()` gives the model,
#' the run and the same table in short. `coef()` gives the posterior mean
#' normalised strengths.
#'
#' For a fit whose strengths change over time, `print()` gives instead the
#' model's parameters (`theta`, `home`, `phi`, `sigma`: those it has), a
#' leaderboard of the last period (its items by posterior mean share, with
#' the number of games, or rankings by weight, each had in that period)
#' and the spread of games (rankings) per item and period. With few (a
#' median below 5) each period's strengths rest largely on the chain
#' linking an item's periods rather than on that period's data, and
#' `print()` says so. [ranks()] and [plot()][plot.tolvane_fit()] show the
#' other periods.
#'
#' Fits store, at sampling, the mean, sd, quantiles 5%, 50% and 95%,
#' R-hat and ESS of every identified variable, computed from all the draws
#' (after thinning) before any are dropped. `summary()` and `print()` give
#' these stored values whenever the quantiles asked for are among them, so
#' that they work the same on a fit that kept the draws of some strengths
#' only (`keep` in [bt_gibbs()] and [pl_gibbs()]); on such a fit other
#' quantiles are refused, and `coef()` gives the stored means.
#'
#' R-hat below 1.01 and bulk and tail ESS of at least 100 per chain mean the
#' chains agree and the summaries are precise; [bt_gibbs()] and [pl_gibbs()]
#' warn after sampling when a variable falls short. The raw draws of
#' `lambda` stay available through [posterior::as_draws()].
#'
#' @param object,x A `tolvane_fit` object.
#' @param probs Numeric vector of probabilities in (0, 1): the quantiles to
#'   report. On a fit that kept the draws of some strengths only, among
#'   0.05, 0.5 and 0.95, the quantiles stored at sampling.
#' @param digits Positive whole number: significant digits to print.
#' @param n Non-negative whole number or `Inf`: the most variables to print
#'   (`0` prints the overview alone); for a fit whose strengths change over
#'   time, the most items of the last period's leaderboard.
#' @param ... For `coef()` of a fit whose strengths change over time,
#'   `time`: a vector of times of the fit's kind (or period labels) whose
#'   shares to give, one column each. A time before the first period or
#'   after the last gives the shares among all items, each item's strength
#'   run along its chain from its first or last period (a forecast); so
#'   does a time in a bin of the grid without games (`period`), each item's
#'   strength there drawn from its chain's bridge between its neighbouring
#'   periods where it has both. A time between two distinct times of a fit
#'   without `period` is in the earlier period, as in [predict()].
#'   Refused for other fits. With groups over time also `group`: names of
#'   groups of the fit, whose shares to give (one group: a matrix of its
#'   items).
#'
#' @details
#' When the data do not link all items (several components of the
#' comparison graph, see `fit$components`), `pi` still sums to 1 over all
#' items of a set, so that it means the same in every fit and in `coef()`
#' and [predict()]; but across components only the prior relates the
#' strengths, so compare shares within a component. `summary()` then gets a
#' `component` column (1 the largest) and `print()` says so.
#'
#' @return `summary()`: a `draws_summary` data frame, one row per variable
#'   (`pi[...]` for strengths), with a last column `component` (the
#'   strength's component of the data, over time its item's, see
#'   [ranks()]; `NA` for other parameters) when the
#'   data do not link all items. `print()`: `x`, invisibly. `coef()`: a named
#'   vector (one set of strengths), or a matrix with one row per group or
#'   cluster and one column per item; over time a matrix of items x
#'   periods, with groups an array of groups x items x periods; the
#'   posterior means of the model's
#'   other parameters are attributes named after them (for a mixture,
#'   `"omega"`, the weights; with `cluster_covariates`, `"gamma"`, a matrix
#'   with one row per cluster and one column per term).
#' @examples
#' set.seed(1)
#' fit <- bt_gibbs(tennis)
#' fit
#' summary(fit)
#' coef(fit)
#' @export
summary.tolvane_fit <- function(object, probs = c(0.05, 0.5, 0.95), ...) {
  check_fit(object, "object")
  probs <- check_probs(probs, "probs")
  if (anyDuplicated(probs))
    abort_arg("probs", "hold distinct probabilities", call = NULL,
              detail = sprintf("%s is given twice", describe(probs[anyDuplicated(probs)])))
  stored <- stored_summary(object, probs)
  if (!is.null(stored)) return(add_components(stored, object))
  if (partial_fit(object))
    abort_arg("probs", sprintf("be among %s for a fit that kept the draws of some strengths only",
                               toString(stored_probs)),
              call = NULL, detail = "their quantiles were stored at sampling; refit with `keep = NULL` for others")
  src <- draws_blocks(object$draws, fit_sets(object))
  s <- column_summaries(src, probs)
  q <- stats::setNames(lapply(seq_along(probs), function(i) s$q[, i]),
                       paste0("q", probs * 100))
  add_components(new_draws_summary(src$variables,
                                    c(list(mean = s$mean, sd = s$sd), q,
                                      s[c("rhat", "ess_bulk", "ess_tail")])),
                 object)
}

# The component of the data each strength's item is in, as a last column
# (NA for the other parameters), when the data do not link all items. Rows
# are found by name, set-major as identified_variables() lays them out.
add_components <- function(tab, fit) {
  comp <- name_components(fit)
  if (is.null(comp)) return(tab)
  S <- nrow(comp)
  at <- match(tab$variable, identified_variables(fit)) - 1L
  tab$component <- comp[cbind(at %% S + 1L, pmin(at %/% S + 1L, ncol(comp)))]
  tab
}

# The stored summaries of a fit at quantiles `probs`, or NULL when it has
# none or not at these quantiles.
stored_summary <- function(fit, probs) {
  m <- fit$summary
  if (is.null(m)) return(NULL)
  q <- paste0("q", probs * 100)
  if (!all(q %in% colnames(m)) || anyDuplicated(q)) return(NULL)
  cols <- c("mean", "sd", q, "rhat", "ess_bulk", "ess_tail")
  new_draws_summary(identified_variables(fit, attr(m, "other")),
                    lapply(stats::setNames(cols, cols), function(c) m[, c]))
}

# The table posterior::summarise_draws() would return for these columns,
# but with plain numbers: its tibble::num() columns drop the digits of
# round() (round(x, 2) gives whole numbers) and refuse as.character() and
# summary().
new_draws_summary <- function(variable, columns) {
  columns <- lapply(columns, as.numeric)
  out <- tibble::as_tibble(c(list(variable = variable), columns))
  class(out) <- c("draws_summary", "tbl_df", "tbl", "data.frame")
  out
}

#' @rdname summary.tolvane_fit
#' @export
print.tolvane_fit <- function(x, digits = 3, n = 20, ...) {
  check_fit(x, "x")
  digits <- check_count(digits, "digits")
  n <- check_limit(n, "n", min = 0)
  s <- x$settings
  x <- with_kind(x)
  what <- kind_label(x)
  model <- if (x$model == "bradley-terry") "Bradley-Terry" else "Plackett-Luce"
  if (!is.null(x$data$max_tie)) what <- paste0(what, ", Davidson-Luce ties")
  data <- if (x$model == "bradley-terry") "comparisons" else "rankings"
  # Counts as "%.0f": weights and games may pass 2^31.
  cat(sprintf("%s model%s: %.0f items, %.0f %s\n", model, what,
              length(x$items), x$n_data, data))
  # A learnt shape is named, with its prior.
  learnt <- !is.null(s$shape_prior)
  shape <- if (learnt) "shape" else format(s$shape)
  learnt <- if (learnt)
    sprintf(", shape learnt (sd of log-strengths sqrt(trigamma(shape)) ~ half-normal(%s))",
            format(s$shape_prior)) else ""
  parents <- if (is.null(s$covariates)) sprintf("Gamma(%s, 1)", shape)
             else sprintf("Gamma(%s, %s exp(x'beta))", shape, shape)
  prior <- if (!is.null(s$nested))
    sprintf(paste("Gamma(kappa1, kappa1 nu[c,i]) pooled across the judges of outer group c,",
                  "nu[c,i] ~ Gamma(kappa2, kappa2 mu_i) across the %.0f outer groups,",
                  "mu_i ~ Gamma(%s, 1), kappa1 ~ Gamma(%s, %s), kappa2 ~ Gamma(%s, %s)%s%s"),
            length(s$nested$outer_levels), shape, format(s$kappa_prior[[1]][1]),
            format(s$kappa_prior[[1]][2]), format(s$kappa_prior[[2]][1]),
            format(s$kappa_prior[[2]][2]), learnt,
            if (s$rate != 1) sprintf(", scale 1/%s", format(s$rate)) else "")
  else if (isTRUE(s$pool)) sprintf(paste("Gamma(kappa, kappa nu_i) pooled across groups,",
                                              "nu_i ~ %s, kappa ~ Gamma(%s, %s)%s%s%s"),
                                        parents, format(s$kappa_prior[1]),
                                        format(s$kappa_prior[2]), learnt,
                                        if (s$rate != 1) sprintf(", scale 1/%s", format(s$rate)) else "",
                                        if (!is.null(s$covariates))
                                          paste(", x:", deparse1(s$covariates)) else "")
           else if (is.null(s$covariates)) sprintf("Gamma(%s, %s)", format(s$shape), format(s$rate))
           else sprintf("Gamma(%s, %s exp(-x'beta))%s, x: %s", shape, shape, learnt,
                        deparse1(s$covariates))
  prior <- prior_label(x, prior)
  thin <- if (is.null(s$thin)) 1L else s$thin
  if (thin == 1L) {
    cat(sprintf("%.0f chains x %.0f draws after %.0f warmup; prior %s\n",
                s$chains, s$iter, s$warmup, prior))
  } else {
    cat(sprintf(paste("%.0f chains x %.0f draws (%.0f sweeps thinned by %.0f%s)",
                      "after %.0f warmup; prior %s\n"),
                s$chains, s$iter %/% thin, s$iter, thin,
                if (isTRUE(s$thin_auto)) ", chosen to fit the memory budget"
                else "", s$warmup, prior))
  }
  if (!is.null(s$contest))
    cat(strwrap(sprintf(paste(
      "Contest variables %s: each side's strength times exp(z'contest), z its",
      "own values; prior Normal(0, %s^2)"),
      deparse1(s$contest), format(s$contest_prior_sd))), sep = "\n")
  if (!is.null(s$cluster_covariates))
    cat(strwrap(sprintf(paste(
      "Cluster probabilities softmax(x'gamma), x: %s; gamma centred over the",
      "clusters, prior Normal(0, %s^2); omega: the clusters' shares of the judges"),
      deparse1(s$cluster_covariates), format(s$gamma_prior_sd))), sep = "\n")
  if (partial_fit(x))
    cat(sprintf(paste("Draws kept for %.0f of %.0f strengths; the summaries of",
                      "all were stored at sampling\n"),
                length(x$kept), n_sets(x) * length(x$names)))
  tab <- summary(x, probs = c(0.05, 0.95))
  # Absent items have no shares in their group or period.
  tab <- tab[!(startsWith(tab$variable, "pi[") & is.na(tab$mean)), , drop = FALSE]
  worst <- function(v, f) {
    i <- f(tab[[v]])
    if (!length(i)) return("NA")
    sprintf("%s (%s)", if (v == "rhat") sprintf("%.3f", tab[[v]][i])
            else sprintf("%.0f", tab[[v]][i]), tab$variable[i])
  }
  cat(sprintf("Worst R-hat %s; lowest bulk ESS %s; lowest tail ESS %s\n",
              worst("rhat", which.max), worst("ess_bulk", which.min),
              worst("ess_tail", which.min)))
  comp <- name_components(x)
  if (!is.null(comp)) {
    # Sizes in items, as the fit's warning gave them.
    sizes <- component_sizes(as.matrix(x$components)[, 1L])
    where <- if (ncol(as.matrix(x$components)) == 1L)
      sprintf("The data link the items into %.0f components (sizes %s%s)",
              length(sizes), paste(utils::head(sizes, 5L), collapse = ", "),
              if (length(sizes) > 5L) ", ..." else "")
      else "In some groups the data do not link all items"
    cat(strwrap(paste0(where, ": shares across components rest on the prior ",
                       "alone; summary()'s `component` column says where ",
                       "each item is")), sep = "\n")
  }
  print_strengths(x, tab, digits, n)
  invisible(x)
}

# The prior print() names: over time, the chain built on the static prior
# `prior` (its text).
prior_label <- function(x, prior) UseMethod("prior_label")

#' @export
prior_label.tolvane_fit <- function(x, prior) prior

#' @export
prior_label.tolvane_bt_dynamic <- function(x, prior) {
  s <- x$settings
  if (identical(s$dynamics, "walk"))
    return(sprintf(paste("%s in each item's first period, then a random walk on the",
                         "log-strengths of step sd sigma a period, sigma ~ half-normal(%s)"),
                   prior, format(s$sigma_prior)))
  chain <- if (!identical(s$dynamics, "lognormal")) prior
    else if (is.null(s$sigma_prior)) paste("log-normal with the log-moments of", prior)
    else sprintf("log-normal with the log-mean of %s and sd sigma ~ half-normal(%s)",
                 prior, format(s$sigma_prior))
  sprintf("%s in every period, chained with persistence phi ~ Beta(%s, %s) on phi / (1 + phi)",
          chain, format(s$phi_prior[1]), format(s$phi_prior[2]))
}

#' @export
prior_label.tolvane_pl_dynamic <- prior_label.tolvane_bt_dynamic

# What print() says of a fit's kind after its model's name.
kind_label <- function(x) UseMethod("kind_label")

#' @export
kind_label.tolvane_fit <- function(x) ""

#' @export
kind_label.tolvane_bt_grouped <- function(x) {
  outer <- x$settings$nested$outer_levels
  sprintf(", %.0f groups%s", length(x$levels),
          if (is.null(outer)) "" else sprintf(" in %.0f outer groups", length(outer)))
}

#' @export
kind_label.tolvane_pl_grouped <- kind_label.tolvane_bt_grouped

#' @export
kind_label.tolvane_pl_mixture <- function(x)
  sprintf(", mixture of %.0f clusters", length(x$levels))

#' @export
kind_label.tolvane_bt_dynamic <- function(x) {
  groups <- x$data$dynamic$groups
  sprintf(", %sdynamic over %.0f periods",
          if (is.null(groups)) "" else sprintf("%.0f groups, ", length(groups)),
          length(x$levels))
}

#' @export
kind_label.tolvane_pl_dynamic <- kind_label.tolvane_bt_dynamic

# The strengths' part of print(): a table of the shares in each set, or
# over time a leaderboard of the last period (print_dynamic()).
# `tab`: print()'s summary table.
print_strengths <- function(x, tab, digits, n) UseMethod("print_strengths")

#' @export
print_strengths.tolvane_bt_dynamic <- function(x, tab, digits, n)
  print_dynamic(x, tab, digits, n)

#' @export
print_strengths.tolvane_pl_dynamic <- print_strengths.tolvane_bt_dynamic

#' @export
print_strengths.tolvane_fit <- function(x, tab, digits, n) {
  per <- switch(x$type, grouped = " in each group", mixture = " in each cluster", "")
  cat(sprintf("Normalised strengths pi (summing to 1%s)%s, 90%% intervals:\n",
              per, if (any(!startsWith(tab$variable, "pi["))) " and parameters"
                   else ""))
  show <- utils::head(tab, n)
  out <- data.frame(
    variable = format(show$variable),
    mean = signif(show$mean, digits), q5 = signif(show$q5, digits),
    q95 = signif(show$q95, digits), rhat = sprintf("%.3f", show$rhat),
    ess_bulk = round(show$ess_bulk), ess_tail = round(show$ess_tail))
  # n = 0 keeps the overview above and no rows.
  if (n > 0) print(out, row.names = FALSE)
  if (nrow(tab) > n)
    cat(sprintf("... and %.0f more variables: see summary()\n", nrow(tab) - n))
}

# print() of a fit over time: its parameters, then a leaderboard of its
# last period (the one forecasts start from), then how many games or
# rankings each strength rests on. A table of every item and period, as
# summary() gives, reads as one item's periods and hides the rest.
# `tab`: print()'s summary table, shares of present items included.
print_dynamic <- function(x, tab, digits, n) {
  dyn <- x$data$dynamic
  fmt <- function(show, first)
    data.frame(first = format(first), mean = signif(show$mean, digits),
               q5 = signif(show$q5, digits), q95 = signif(show$q95, digits),
               rhat = sprintf("%.3f", show$rhat), ess_bulk = round(show$ess_bulk),
               ess_tail = round(show$ess_tail))
  par <- tab[!startsWith(tab$variable, "pi["), , drop = FALSE]
  if (nrow(par)) {
    cat("Parameters, 90% intervals:\n")
    out <- fmt(par, par$variable)
    names(out)[1] <- "variable"
    print(out, row.names = FALSE)
  }
  on <- fit_present(x)
  count <- dynamic_counts(x)
  unit <- if (x$model == "bradley-terry") "games" else "rankings"
  # The last period with items present (all weights 0 leave none); with
  # groups, each group's own.
  groups <- if (is.null(dyn$group)) list(NULL) else seq_along(dyn$groups)
  for (g in groups) {
    mine <- if (is.null(g)) on else on & dyn$group == g
    last <- max(c(0L, dyn$period[mine]))
    if (last > 0L) {
      s <- which(dyn$period == last & mine)
      pi <- tab[match(paste0("pi[", x$names[s], "]"), tab$variable), , drop = FALSE]
      ord <- order(-pi$mean, seq_along(s))
      s <- s[ord]
      pi <- pi[ord, , drop = FALSE]
      cat(strwrap(sprintf(paste("%sPeriod %s, the last: shares pi among its %.0f items",
                                "(summing to 1) by posterior mean, 90%% intervals, and",
                                "the %s of each in the period:"),
                          if (is.null(g)) "" else sprintf("Group %s. ", dyn$groups[g]),
                          dyn$labels[last], length(s), unit)), sep = "\n")
      show <- utils::head(seq_along(s), n)
      out <- fmt(pi[show, , drop = FALSE], dyn$items[dyn$item[s[show]]])
      names(out)[1] <- "item"
      out[[unit]] <- format_count(count[s[show]])
      if (n > 0) print(out, row.names = FALSE)
      if (length(s) > n)
        cat(sprintf("... and %.0f more item%s: see coef(), ranks() or summary()\n",
                    length(s) - n, if (length(s) - n > 1) "s" else ""))
    }
  }
  per <- count[on]
  if (length(per)) {
    mid <- stats::median(per)
    line <- sprintf("%s per item and period: %s (%.0f periods)",
                    if (unit == "games") "Games" else "Rankings",
                    if (min(per) == max(per)) sprintf("%s in each", format_count(mid))
                    else sprintf("median %s, from %s to %s", format_count(mid),
                                 format_count(min(per)), format_count(max(per))),
                    length(dyn$labels))
    # A few games a period say little of that period's strength: the
    # chain's pull to the neighbouring periods says most.
    line <- if (mid < 5)
      paste0(line, ": the periods are thin, and the strengths per period rest ",
             "largely on the chain linking each item's periods (`",
             if (identical(x$settings$dynamics, "walk")) "sigma" else "phi", "`), less on ",
             "the period's own ", unit, ".")
      else paste0(line, ".")
    cat(strwrap(line), sep = "\n")
  }
}

# Counts of games (possibly weighted) in short.
format_count <- function(x) format(signif(x, 3), trim = TRUE, big.mark = "")

#' @rdname summary.tolvane_fit
#' @export
coef.tolvane_fit <- function(object, ...) {
  coef_kind(with_kind(check_fit(object, "object")), ...)
}

# coef() of a checked fit: over time, the strengths at given times.
coef_kind <- function(object, ...) UseMethod("coef_kind")

#' @exportS3Method coef_kind tolvane_bt_dynamic
#' @noRd
coef_kind.tolvane_bt_dynamic <- function(object, ...)
  dynamic_coef(object, list(...)$time, list(...)$group)

#' @exportS3Method coef_kind tolvane_pl_dynamic
#' @noRd
coef_kind.tolvane_pl_dynamic <- coef_kind.tolvane_bt_dynamic

#' @exportS3Method coef_kind tolvane_fit
#' @noRd
coef_kind.tolvane_fit <- function(object, ...) {
  if (!is.null(list(...)$time))
    abort_arg("time", "be `NULL` for a fit without `time`", describe(list(...)$time),
              detail = "its strengths do not change over time")
  if (partial_fit(object)) return(stored_coef(object))
  means <- apply(normalised_draws(object), c(2L, 3L), mean)
  out <- if (object$type == "single") {
    stats::setNames(means[1, ], object$names)
  } else {
    dimnames(means) <- list(object$levels, object$names)
    means
  }
  m <- as.matrix.tolvane_fit(object)
  other <- colnames(m)[!startsWith(colnames(m), "pi[")]
  family <- sub("\\[.*$", "", other)
  for (f in unique(family)) {
    vars <- other[family == f]
    attr(out, f) <- family_means(f, vars, colMeans(m[, vars, drop = FALSE]))
  }
  out
}

# coef() from the stored means, for a fit that kept some draws only.
stored_coef <- function(fit) {
  tab <- list(variable = identified_variables(fit, attr(fit$summary, "other")),
              mean = fit$summary[, "mean"])
  is_pi <- startsWith(tab$variable, "pi[")
  mean <- tab$mean
  means <- matrix(mean[is_pi], n_sets(fit), length(fit$names), byrow = TRUE)
  out <- if (fit$type == "single") stats::setNames(means[1, ], fit$names) else {
    dimnames(means) <- list(fit$levels, fit$names)
    means
  }
  other <- tab$variable[!is_pi]
  family <- sub("\\[.*$", "", other)
  for (f in unique(family)) {
    vars <- other[family == f]
    attr(out, f) <- family_means(f, vars, mean[!is_pi][family == f])
  }
  out
}

# The means of a family of variables, named by their index; the experts'
# coefficients gamma[<k>,<term>] as a clusters x terms matrix. Terms may
# hold commas (poly(x, 2)1): the cluster is the index up to the first.
family_means <- function(family, vars, value) {
  value <- unname(value)
  if (!all(grepl("\\]$", vars))) return(value)
  index <- sub("^[^[]*\\[(.*)\\]$", "\\1", vars)
  if (family != "gamma") return(stats::setNames(value, index))
  k <- sub(",.*$", "", index)
  term <- sub("^[^,]*,", "", index)
  out <- matrix(NA_real_, length(unique(k)), length(unique(term)),
                dimnames = list(unique(k), unique(term)))
  out[cbind(match(k, rownames(out)), match(term, colnames(out)))] <- value
  out
}

plain <- function(x) {
  attributes(x) <- NULL
  x
}
