new_fit <- function(draws, model, type, items, levels, names, settings, call,
                    n_data) {
  structure(list(draws = draws, model = model, type = type, items = items,
                 levels = levels, names = names, settings = settings,
                 call = call, n_data = n_data),
            class = "tolvane_fit")
}
