# `data`: what the model was fitted to, for methods that recompute
# likelihoods (pl_gibbs() keeps its parsed rankings, see R/rankings.R).
new_fit <- function(draws, model, type, items, levels, names, settings, call,
                    n_data, data = NULL) {
  structure(list(draws = draws, model = model, type = type, items = items,
                 levels = levels, names = names, settings = settings,
                 call = call, n_data = n_data, data = data),
            class = "tolvane_fit")
}
