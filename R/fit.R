# `data`: what the model was fitted to, for methods that recompute
# likelihoods (pl_gibbs() keeps its parsed rankings, see R/rankings.R).
# `components`: the connected components of the data (R/components.R); a
# fit whose items are not all connected warns once, here, after sampling.
# `draws`: a draws_array, or what finish_draws() returns: the draws with
# the stored summaries of every variable (`summary`), and for a fit that
# kept the draws of some strengths only, which (`kept`, indices among the
# lambda variables of all sets) and each set's total strength per draw
# (`totals`, iterations x chains x sets), from which their shares follow.
# `present`: NULL, or for fits of groups or periods whether each strength's
# item has data in its set; shares are among those present (fit_sets()).
new_fit <- function(draws, model, type, items, levels, names, settings, call,
                    n_data, data = NULL, components = NULL, present = NULL) {
  # A dynamic fit's components come per item (and group), not per strength.
  if (type != "dynamic") components <- present_components(components, present)
  if (!is.null(components)) components_warning(components, call)
  stored <- if (posterior::is_draws(draws)) list(draws = draws) else draws
  structure(list(draws = stored$draws, model = model, type = type, items = items,
                 levels = levels, names = names, settings = settings,
                 call = call, n_data = n_data, data = data,
                 components = components, summary = stored$summary,
                 kept = stored$kept, totals = stored$totals, present = present),
            class = fit_class(model, type))
}

# A fit's class: its model and kind first, for methods that differ by them
# (predict_kind()), then "tolvane_fit", which every fit shares.
fit_class <- function(model, type) {
  m <- if (identical(model, "bradley-terry")) "tolvane_bt" else "tolvane_pl"
  c(paste0(m, "_", type), m, "tolvane_fit")
}

# A checked fit with its class by kind: that of a fit saved before fits had
# kinds is rebuilt from its `model` and `type`.
with_kind <- function(fit) {
  if (identical(class(fit), "tolvane_fit")) class(fit) <- fit_class(fit$model, fit$type)
  fit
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
        fit$type %in% c("single", "grouped", "mixture", "dynamic")))
    bad("its `type` is not \"single\", \"grouped\", \"mixture\" or \"dynamic\"")
  if (!is.character(fit$items) || !is.character(fit$names) ||
      !length(fit$names) || anyNA(fit$names))
    bad("its `items` or `names` are not item names")
  # A dynamic fit's levels are its periods; its names, one per strength.
  K <- if (fit$type == "dynamic") 1L else max(1L, length(fit$levels))
  if ((fit$type == "single") != is.null(fit$levels))
    bad("its `levels` do not match its `type`")
  # Methods dispatch on the class, so it must say what `model` and `type`
  # say; a fit saved before fits had kinds has "tolvane_fit" alone, which
  # with_kind() completes.
  if (!identical(class(fit), "tolvane_fit") &&
      !inherits(fit, fit_class(fit$model, fit$type)[1L]))
    bad("its class does not match its `model` and `type`")
  vars <- as.character(posterior::variables(fit$draws))
  want <- sum(startsWith(vars, "lambda["))
  if (is.null(fit$kept) && want != K * length(fit$names))
    bad(sprintf("its draws hold %d strengths, not %d (%d sets of %d)", want,
                K * length(fit$names), K, length(fit$names)))
  if (!is.null(fit$present) && !(is.logical(fit$present) && !anyNA(fit$present) &&
                                  length(fit$present) == K * length(fit$names)))
    bad("its `present` does not mark each strength")
  if (!is.null(fit$kept) && (want != length(fit$kept) || is.null(fit$summary)))
    bad(sprintf("its draws hold %d strengths, not the %d it kept", want,
                length(fit$kept)))
  invisible(fit)
}
