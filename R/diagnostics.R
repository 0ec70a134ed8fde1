# Convergence diagnostics of the identified quantities. The raw strengths
# carry the prior's scale, whose slow or fast mixing says nothing about what
# the data identify, so R-hat and ESS are computed on the normalised
# strengths and the model's other parameters.

# R-hat and bulk and tail ESS of every variable of a draws_array; NA where
# a variable does not vary (nothing to diagnose) is marked in `constant`.
convergence_table <- function(draws) {
  arr <- unclass(draws)
  vars <- dimnames(arr)[[3]]
  one <- function(f) vapply(seq_along(vars), function(v) {
    without_capped_ess(f(arr[, , v]))
  }, numeric(1))
  data.frame(variable = vars,
             rhat = one(posterior::rhat),
             ess_bulk = one(posterior::ess_bulk),
             ess_tail = one(posterior::ess_tail),
             constant = vapply(seq_along(vars), function(v) {
               x <- arr[, , v]
               all(x == x[1])
             }, logical(1)),
             stringsAsFactors = FALSE)
}

# Warns once after sampling when the chains have not converged: the largest
# R-hat above 1.01, or a bulk or tail ESS below 100 per chain, on any
# identified quantity. Names the worst variable and what to do. Returns
# the table, invisibly.
check_convergence <- function(draws, K = 1L, call = NULL) {
  tab <- convergence_table(identified_draws(draws, K))
  tab <- tab[!tab$constant, , drop = FALSE]
  if (!nrow(tab)) return(invisible(tab))
  min_ess <- 100 * posterior::nchains(draws)
  bad_rhat <- is.na(tab$rhat) | tab$rhat > 1.01
  ess <- pmin(tab$ess_bulk, tab$ess_tail)
  bad_ess <- is.na(ess) | ess < min_ess
  if (!any(bad_rhat | bad_ess)) return(invisible(tab))
  # The worst: by R-hat if any fails on it, else by the lowest ESS.
  worst <- if (any(bad_rhat)) order(-replace(tab$rhat, is.na(tab$rhat), Inf))[1]
           else order(replace(ess, is.na(ess), -Inf))[1]
  w <- tab[worst, ]
  ess <- c(bulk = w$ess_bulk, tail = w$ess_tail)
  low <- is.na(ess) | ess < min_ess
  problems <- c(
    if (is.na(w$rhat)) "an R-hat that cannot be computed (too few draws)"
    else if (w$rhat > 1.01) sprintf("R-hat %.3f (above 1.01)", w$rhat),
    if (any(low))
      sprintf("%s (below %d: 100 per chain)",
              paste(sprintf("%s ESS %.0f", names(ess)[low], ess[low]),
                    collapse = " and "), min_ess))
  problems <- paste(problems, collapse = ", ")
  n_other <- sum(bad_rhat | bad_ess) - 1L
  others <- if (n_other > 0L)
    sprintf("; %d other variable%s fall%s short too", n_other,
            if (n_other > 1L) "s" else "", if (n_other > 1L) "" else "s")
  msg <- sprintf(paste0(
    "The chains have not converged: `%s` has %s%s. Run longer (more `iter`) ",
    "or more `chains` before using the results; see `summary()`."),
    w$variable, problems, if (is.null(others)) "" else others)
  warning(warningCondition(msg, class = "tolvane_warning_convergence",
                           call = call))
  invisible(tab)
}

# Antithetic draws (as Hamiltonian moves give) can have more effective
# samples than draws; posterior caps the estimate and says so in a warning
# per variable, which would bury the one warning that matters. The capped
# value is what is reported.
without_capped_ess <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning")
  })
}
