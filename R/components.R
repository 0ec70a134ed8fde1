# Connected components of the data: which items the data relate to each
# other. The likelihood sees only ratios of strengths within a component;
# across components only the prior relates them, so a fit whose items fall
# into several components says so once, as it is made (see new_fit()).

# The components of a fit's data, one integer per item (named by item), 1
# the largest component. `data` is a comparison set (R/comparisons.R),
# whose items sharing a strength (`index`, one strength per item) count as
# linked, or parsed rankings (R/rankings.R). With known groups (`group` in
# the parsed rankings) each group's strengths are identified by its own
# rankings only: an items x groups matrix, one column per group of
# `levels`. A mixture's clusters draw on all the rankings, which are
# pooled.
data_components <- function(data, index = NULL, levels = NULL) {
  if (is.null(data$named)) {
    J <- length(data$items)
    if (!is.null(data$group)) {
      # Games grouped by judge (bt_gibbs(group =)): each group's own games.
      out <- vapply(seq_along(levels), function(g) {
        at <- data$group == g
        graph_components(J, data$i[at], data$j[at])
      }, integer(J))
      return(matrix(out, ncol = length(levels), dimnames = list(data$items, levels)))
    }
    # Each item sharing a strength is linked to the first item of it.
    first <- if (is.null(index)) seq_len(J) else match(index, index)
    shared <- which(first != seq_len(J))
    out <- graph_components(J, c(data$i, shared), c(data$j, first[shared]))
    return(stats::setNames(out, data$items))
  }
  if (is.null(data$group)) return(ranking_components(data, TRUE))
  out <- vapply(seq_along(levels), function(g)
    ranking_components(data, data$group == g), integer(length(data$items)))
  matrix(out, ncol = length(levels), dimnames = list(data$items, levels))
}

# The components of the items `at` of `components` (a vector by item)
# alone, numbered anew by decreasing size. A fit over time has strengths
# only for the items that play (or are in a ranking's set), so only these
# are its items; the others were components of one item each.
keep_components <- function(components, at) {
  comp <- components[at]
  stats::setNames(graph_components(length(comp), seq_along(comp), match(comp, comp)),
                  names(comp))
}

# Components of the rankings selected by `use` (TRUE or a logical vector
# over rankings). A ranking links the items of its set when it carries
# information: a positive weight, and at least one item chosen from a set
# of two or more.
ranking_components <- function(data, use) {
  J <- length(data$items)
  N <- length(data$length)
  size <- switch(data$sets,
                 all = rep(J, N),
                 named = data$length,
                 listed = data$length + data$unnamed_length)
  keep <- use & data$weights > 0 & data$length >= 1L & size >= 2L
  if (data$sets == "all") {
    # Each such ranking chose from all items.
    out <- if (any(keep)) rep(1L, J) else seq_len(J)
    return(stats::setNames(out, data$items))
  }
  # A star from each ranking's first named item to the rest of its set.
  start <- cumsum(c(0L, data$length))[seq_len(N)] + 1L
  first <- data$named[start[keep]]
  id <- cumsum(keep)
  on <- rep.int(keep, data$length)
  from <- first[rep.int(id, data$length)[on]]
  to <- data$named[on]
  if (data$sets == "listed") {
    on <- rep.int(keep, data$unnamed_length)
    from <- c(from, first[rep.int(id, data$unnamed_length)[on]])
    to <- c(to, data$unnamed[on])
  }
  stats::setNames(graph_components(J, from, to), data$items)
}

# Components of the undirected graph on vertices 1..n with edges
# from[e] -- to[e]: an integer per vertex, numbered by decreasing size (ties
# by their first vertex), so that 1 is the largest. Every vertex points at a
# smaller one or at itself; each round hooks the root of every edge's larger
# end onto the smaller root, then jumps pointers until each vertex points
# at its root. Edges within one tree drop out, so rounds get cheaper. All
# steps are vectorised over vertices or edges: O((n + edges) log n) in
# practice, with no n x n structure.
graph_components <- function(n, from, to) {
  parent <- seq_len(n)
  from <- as.integer(from)
  to <- as.integer(to)
  repeat {
    a <- parent[from]
    b <- parent[to]
    cross <- a != b
    if (!any(cross)) break
    from <- from[cross]
    to <- to[cross]
    hi <- pmax(a[cross], b[cross])
    lo <- pmin(a[cross], b[cross])
    # Where a root gets several hooks the last assignment wins: the
    # smallest, once sorted by decreasing `lo`.
    o <- order(lo, decreasing = TRUE, method = "radix")
    parent[hi[o]] <- lo[o]
    repeat {
      up <- parent[parent]
      if (!any(up != parent)) break
      parent <- up
    }
  }
  sizes <- tabulate(parent, n)
  roots <- which(sizes > 0L)
  rank <- integer(n)
  rank[roots[order(-sizes[roots], roots)]] <- seq_along(roots)
  rank[parent]
}

# Sizes of the components numbered by graph_components(), largest first.
component_sizes <- function(components) tabulate(components)

# The warning of a fit whose items fall into several components: NULL when
# all are connected.
components_warning <- function(components, call = NULL) {
  sets <- if (is.matrix(components))
    lapply(seq_len(ncol(components)), function(g) components[, g])
    else list(components)
  n_comp <- vapply(sets, function(s) max(0L, s, na.rm = TRUE), integer(1))
  split <- which(n_comp > 1L)
  if (!length(split)) return(invisible(NULL))
  describe_split <- function(comp) {
    sizes <- component_sizes(comp)
    shown <- paste(utils::head(sizes, 5L), collapse = ", ")
    if (length(sizes) > 5L) shown <- paste0(shown, ", ...")
    sprintf("%d components (sizes %s)", length(sizes), shown)
  }
  where <- if (!is.matrix(components)) {
    sprintf("The data link the %d items into %s", length(components),
            describe_split(components))
  } else {
    groups <- colnames(components)
    parts <- vapply(utils::head(split, 3L), function(g)
      sprintf("in group %s, %s", describe(groups[g]),
              describe_split(sets[[g]])),
      character(1))
    if (length(split) > 3L)
      parts <- c(parts, sprintf("and %d more groups", length(split) - 3L))
    sprintf("The data of %d of %d groups do not link all items: %s",
            length(split), ncol(components), paste(parts, collapse = "; "))
  }
  msg <- paste0(where, ". Across components only the prior relates the ",
                "strengths, so compare items within a component ",
                "(`fit$components`).")
  warning(warningCondition(msg, class = "tolvane_warning_components",
                           call = call))
}

# Which strengths' items are present in their set (group or period): those
# with data there. Shares are taken among them (fit_sets()); an absent
# item's strength comes from the prior alone and would otherwise take a
# part of its set's shares. `shares` "all" (or a fit whose sets hold every
# item) gives NULL: every strength counts. So do data without any item
# present (no data of positive weight): the fit is its prior, whose shares
# are among all items, as a fit of one set without data has them.
present_strengths <- function(present, shares) {
  if (identical(shares, "all") || all(present) || !any(present)) return(NULL)
  present
}

# The strengths (set-major, `S` in all) that games involve, given the
# strength of each record's sides (`si`, `sj`: see bt_data()).
pairs_present <- function(si, sj, S) seq_len(S) %in% c(si, sj)

# Items x groups: whether each item is in the set of a ranking of positive
# weight in each of `K` groups (`data$group`, or one group).
ranked_present <- function(data, K = 1L) {
  J <- length(data$items)
  N <- length(data$length)
  g <- if (is.null(data$group)) rep(1L, N) else data$group
  use <- data$weights > 0
  out <- matrix(FALSE, J, K)
  if (data$sets == "all") {
    out[, unique(g[use & !is.na(g)])] <- TRUE
    return(out)
  }
  r <- rep.int(seq_len(N), data$length)
  items <- data$named
  if (data$sets == "listed") {
    r <- c(r, rep.int(seq_len(N), data$unnamed_length))
    items <- c(items, data$unnamed)
  }
  on <- use[r] & !is.na(g[r])
  out[cbind(items[on], g[r][on])] <- TRUE
  out
}

# A fit of groups links only the items present in each group: the absent
# (NA) take no part in its components, which are numbered anew.
present_components <- function(components, present) {
  if (is.null(present) || !is.matrix(components)) return(components)
  on <- matrix(present, nrow(components))
  for (g in seq_len(ncol(components))) {
    comp <- components[, g]
    comp[!on[, g]] <- NA_integer_
    components[, g] <- match(comp, sort(unique(comp)))
  }
  components
}
