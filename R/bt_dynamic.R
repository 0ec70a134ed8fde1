# bt_gibbs() with a `time` column: one strength per item and period, the
# chain over periods as the strengths' prior (R/prior_dynamic.R), the
# likelihood's step unchanged, reading each strength as an item of its
# period (R/periods.R).
bt_dynamic <- function(comparisons, settings, period, phi_prior, dynamics, sigma_prior,
                       strengths, covariates, item_data, keep, thin, hmc, imh, call,
                       levels = NULL) {
  settings <- check_dynamics(dynamics, sigma_prior, phi_prior, settings, call)
  # Kept where it was among the settings.
  phi_prior <- settings$phi_prior
  settings$phi_prior <- NULL
  if (!is.null(strengths))
    abort_arg("strengths", "be `NULL` with a `time` column", call = call,
              detail = "each item has its own strength in each period")
  check_dynamic_args(settings, covariates, item_data, keep, "item", call)
  davidson <- settings$tie_model == "davidson" && comparisons$has_ties
  dyn <- dynamic_layout(comparisons, period, call, levels)
  cells <- dynamic_cells(dyn)
  data <- bt_data(dyn$comparisons, NULL, call, kernel = FALSE)
  # Davidson's ties have no augmentation: the chain's Hamiltonian move
  # against the games moves the strengths, slice steps nu and home.
  if (davidson) data$davidson <- dyn$comparisons[c("win_i", "win_j", "tie")]
  check_shape(settings$shape, data$n_strengths, call)
  # The prior rescales each period's strengths: with groups, each group's.
  r <- dynamic_run(data, settings, davidson, thin, phi_prior, period, dyn, cells, call)
  variables <- r$variables
  settings <- r$settings
  run <- r$run
  present <- present_strengths(pairs_present(data$si, data$sj, data$n_strengths), cells,
                               settings$shares)
  out <- finish_draws(run_chains(bt_sampler, data, run), variables,
                      present_sets(cells, present), settings$rate, call = call)
  n <- length(comparisons$items)
  data_items <- sort(unique((dyn$item - 1L) %% n + 1L))
  components <- if (is.null(levels)) keep_components(data_components(comparisons), data_items)
    else {
      # Each group's components among the items with strengths in it.
      seen <- matrix(seq_len(n * length(levels)) %in% dyn$item, n)
      present_components(data_components(comparisons, NULL, levels)[data_items, , drop = FALSE],
                         seen[data_items, , drop = FALSE])
    }
  new_fit(out, model = "bradley-terry", type = "dynamic",
          items = comparisons$items[data_items], levels = dyn$labels,
          names = data$names, settings = settings, call = call,
          n_data = comparisons$n_games,
          data = c(dyn$comparisons,
                   list(strength_index = seq_len(data$n_strengths),
                        dynamic = dyn[intersect(c("item", "period", "labels", "position",
                                                  "items", "grid", "group", "groups",
                                                  "cell"), names(dyn))])),
          components = components, present = present)
}

# The arguments of the chain over periods that were given (NULL: not
# given) to a fit without times: refused rather than ignored.
refuse_dynamic_args <- function(given, without, call) {
  for (arg in names(given))
    if (!is.null(given[[arg]]))
      abort_arg(arg, paste(if (arg %in% c("period", "sigma_prior")) "be `NULL`" else "be left out",
                           without), describe(given[[arg]]), call,
                detail = "it is used only for strengths that change over time")
}

# `dynamics`, `sigma_prior` and `phi_prior`, for bt_dynamic() and
# pl_dynamic(); into `settings`.
check_dynamics <- function(dynamics, sigma_prior, phi_prior, settings, call) {
  phi_prior <- check_beta_prior(phi_prior, "phi_prior", call)
  settings$dynamics <- check_choice(dynamics, dynamic_choices, "dynamics", call)
  walk <- settings$dynamics == "walk"
  if (!is.null(sigma_prior)) {
    sigma_prior <- check_positive(sigma_prior, "sigma_prior", call)
    if (settings$dynamics == "gamma")
      abort_arg("sigma_prior", "be `NULL` with `dynamics = \"gamma\"`",
                format(sigma_prior), call,
                detail = "the gamma chain keeps the Gamma(`shape`, `rate`) prior in every period")
  } else if (walk) sigma_prior <- walk_sigma_prior
  settings$sigma_prior <- sigma_prior
  if (!walk) settings$phi_prior <- phi_prior
  settings
}

# `phi_prior` given with `dynamics = "walk"`: refused rather than ignored
# (by bt_gibbs() and pl_gibbs(), which know whether it was given). Left
# to its default, `dynamics` is the walk too, but `phi_prior` alone may
# have meant a stationary chain: refused, naming both.
refuse_walk_phi <- function(dynamics, given, call) {
  if (!given) return(invisible())
  if (identical(dynamics, dynamic_choices))
    abort_arg("phi_prior", "be left out with the default `dynamics = \"walk\"`", call = call,
              detail = paste("the walk has no persistence phi (`sigma_prior` sets the prior",
                             "of its steps): for a chain with `phi`, give",
                             "`dynamics = \"gamma\"` or `\"lognormal\"`"))
  if (identical(dynamics, "walk"))
    abort_arg("phi_prior", "be left out with `dynamics = \"walk\"`", call = call,
              detail = "the walk has no persistence phi: `sigma_prior` sets the prior of its steps")
}

# The first is the default.
dynamic_choices <- c("walk", "gamma", "lognormal")

# The half-normal scale of the walk's step sd a period when `sigma_prior`
# is not given: a median of 0.07, 95% below 0.2. Where periods are short
# and strengths barely move (a season by month) the walk then forecasts
# within noise of one strength for all periods, where 0.2 to 0.5 left it
# one or two standard errors worse; where strengths move, the games pull
# sigma up to 0.2-0.3 and it forecasts as with 0.5 (bench/dynamic_forecast.R).
walk_sigma_prior <- 0.1

# The chain's own variables, recorded after the strengths and the
# likelihood's.
chain_variables <- function(settings)
  c(if (settings$dynamics != "walk") "phi", if (!is.null(settings$sigma_prior)) "sigma")

check_beta_prior <- function(x, arg, call = NULL) {
  ok <- is.numeric(x) && length(x) == 2L && !anyNA(x) && all(is.finite(x)) &&
    all(x > 0)
  if (!ok) abort_arg(arg, "be two positive finite numbers (the Beta prior's shapes)",
                     if (is.numeric(x) && length(x) == 2L)
                       paste0("c(", toString(format(x, trim = TRUE)), ")") else describe(x),
                     call)
  unname(as.numeric(x))
}

# The posterior mean shares of a dynamic fit: items x periods, NA where an
# item is not active; with `time`, the periods holding those times, and at
# times before the first period or after the last the shares among all
# items, each one's strength run along its chain to that time. With
# groups, groups x items x periods, or with `group` the groups named
# (one group: its items x periods).
dynamic_coef <- function(fit, time = NULL, group = NULL, call = NULL) {
  dyn <- fit$data$dynamic
  groups <- dyn$groups
  if (is.null(groups) && !is.null(group))
    abort_arg("group", "be `NULL` for a fit without `group`", describe(group), call,
              detail = "its items have one strength per period")
  K <- max(1L, length(groups))
  n <- length(dyn$items) %/% K
  real <- (dyn$item - 1L) %% n + 1L
  g_of <- if (is.null(dyn$group)) rep(1L, length(real)) else dyn$group
  sel <- seq_len(K)
  if (!is.null(group)) {
    if (!(is.character(group) || is.factor(group)) || !length(group) || anyNA(group))
      abort_arg("group", "be names of groups of the fit", describe(group), call)
    sel <- match(as.character(group), groups)
    if (anyNA(sel))
      abort_arg("group", "name groups of the fit", call = call,
                detail = sprintf("%s is not one", describe(as.character(group)[is.na(sel)][1])))
  }
  tab <- summary(fit)
  is_pi <- startsWith(tab$variable, "pi[")
  items <- dyn$items[sort(unique(real))]
  out <- array(NA_real_, c(K, length(items), length(dyn$labels)),
               dimnames = list(groups, items, dyn$labels))
  out[cbind(g_of, match(dyn$items[real], items), dyn$period)] <- tab$mean[is_pi]
  if (!is.null(time)) {
    # A period's own label (a year as text, say) names it as before; an
    # instant is placed by its position, its label being that of its own
    # zone, which need not be the fit's.
    instants <- inherits(time, "POSIXct") && identical(dyn$grid$time$class, "POSIXct")
    at <- if (instants) rep(NA_integer_, length(time))
          else match(time_labels(time), dyn$labels)
    if (anyNA(at)) {
      pos <- time_positions(time, dyn, "time", call)
      at <- match(pos, dyn$position)
    }
    out <- out[, , ifelse(is.na(at), 1L, at), drop = FALSE]
    if (anyNA(at)) {
      d <- fit_draws(fit, arg = "object", what = "`coef()` beyond the fitted periods",
                     partial = TRUE, call = call)
      for (g in sel) {
        # The items with a chain in this group.
        u <- (g - 1L) * n + match(items, dyn$items[seq_len(n)])
        has <- u %in% dyn$item
        for (k in which(is.na(at))) {
          lam <- dynamic_strength_draws(fit, d, u[has], rep(pos[k], sum(has)))
          out[g, has, k] <- colMeans(lam / rowSums(lam))
        }
      }
    }
    dimnames(out)[[3L]] <- time_labels(time)
  }
  one <- function(g, rows) matrix(out[g, rows, ], length(rows),
                                  dimnames = list(items[rows], dimnames(out)[[3L]]))
  out <- if (is.null(groups)) one(1L, seq_along(items))
         # One group: its own items.
         else if (length(sel) == 1L) one(sel, match(dyn$items[sort(unique(real[g_of == sel]))],
                                                     items))
         else out[sel, , , drop = FALSE]
  for (v in tab$variable[!is_pi]) attr(out, v) <- as.numeric(tab$mean[tab$variable == v])
  out
}

# The arguments that a fit over time refuses, for items or team games'
# players (`who`). Pooling links the groups' strengths of an item through
# its parent, which over time would have to be a chain of its own.
check_dynamic_args <- function(settings, covariates, item_data, keep, who, call) {
  if (!is.null(covariates) || !is.null(item_data))
    abort_arg(if (!is.null(covariates)) "covariates" else "item_data",
              "be `NULL` with a `time` column", call = call,
              detail = "the chain over periods is the strengths' prior")
  if (!is.null(keep))
    abort_arg("keep", "be `NULL` with a `time` column", describe(keep), call,
              detail = "summaries per period need every strength")
  for (arg in c("hmc", "imh"))
    if (isTRUE(settings[[arg]]))
      abort_arg(arg, "be `NULL` or `FALSE` with a `time` column", "TRUE", call,
                detail = "the chain over periods is drawn by its own moves")
  if (settings$pool)
    abort_arg("pool", "be `FALSE` with a `time` column", "TRUE", call,
              detail = paste(sprintf("over time each group's %s has a chain of its own,", who),
                             "and no prior links the groups' chains"))
  invisible(TRUE)
}

# What a fit of pairs over time (players' or lineups') runs with, given its
# strengths' `data`: the variables recorded, the settings with `thin`, and
# the run's settings with the chain's prior over `chain`'s layout.
dynamic_run <- function(data, settings, davidson, thin, phi_prior, period, chain, cells,
                        call) {
  variables <- c(paste0("lambda[", data$names, "]"),
                 if (data$has_ties) (if (davidson) "nu" else "theta"),
                 if (data$has_home) "home", chain_variables(settings))
  settings <- check_thin(thin, settings, length(variables), call)
  settings$phi_prior <- phi_prior
  settings$period <- period
  run <- at_unit_rate(settings)
  chain$period <- cells
  chain$davidson <- davidson
  run$prior <- prior_dynamic(chain, settings$shape, phi_prior,
                             warmup = settings$warmup, dynamics = settings$dynamics,
                             sigma_prior = settings$sigma_prior)
  list(variables = variables, settings = settings, run = run)
}
