# `data`: what the model was fitted to, for methods that recompute
# likelihoods (pl_gibbs() keeps its parsed rankings, see R/rankings.R).
# `components`: the connected components of the data (R/components.R); a
# fit whose items are not all connected warns once, here, after sampling.
new_fit <- function(draws, model, type, items, levels, names, settings, call,
                    n_data, data = NULL, components = NULL) {
  if (!is.null(components)) components_warning(components, call)
  structure(list(draws = draws, model = model, type = type, items = items,
                 levels = levels, names = names, settings = settings,
                 call = call, n_data = n_data, data = data,
                 components = components),
            class = "tolvane_fit")
}

# Methods trust a fit's parts to agree with each other; a fit edited by hand
# is checked once, so that it fails here by name rather than deep inside.
check_fit <- function(fit, arg, call = NULL) {
  bad <- function(what)
    abort_arg(arg, "be a fit made by `bt_gibbs()` or `pl_gibbs()`", call = call,
              detail = what)
  if (!inherits(fit, "tolvane_fit") || !is.list(fit))
    bad(sprintf("it is %s", describe(fit)))
  if (!posterior::is_draws(fit$draws)) bad("its `draws` are not posterior draws")
  if (!identical(fit$model, "bradley-terry") && !identical(fit$model, "plackett-luce"))
    bad("its `model` is neither \"bradley-terry\" nor \"plackett-luce\"")
  if (!(is.character(fit$type) && length(fit$type) == 1L &&
        fit$type %in% c("single", "grouped", "mixture")))
    bad("its `type` is not \"single\", \"grouped\" or \"mixture\"")
  if (!is.character(fit$items) || !is.character(fit$names) ||
      !length(fit$names) || anyNA(fit$names))
    bad("its `items` or `names` are not item names")
  K <- max(1L, length(fit$levels))
  if ((fit$type == "single") != is.null(fit$levels))
    bad("its `levels` do not match its `type`")
  vars <- posterior::variables(fit$draws)
  want <- sum(startsWith(vars, "lambda["))
  if (want != K * length(fit$names))
    bad(sprintf("its draws hold %d strengths, not %d (%d sets of %d)", want,
                K * length(fit$names), K, length(fit$names)))
  invisible(fit)
}
