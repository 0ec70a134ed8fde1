# Judges nested in outer groups, pooled at both levels: for judge j of
# outer group c(j),
#   lambda[j, i] | kappa1, nu ~ Gamma(kappa1, kappa1 nu[c(j), i]),
#   nu[c, i] | kappa2, mu ~ Gamma(kappa2, kappa2 mu_i),  mu_i ~ Gamma(a, 1),
# kappa1, kappa2 with gamma priors, `a` learnt under `shape_prior` unless
# given. Given kappa1 and nu every strength's conditional stays gamma, so
# the likelihood steps are unchanged (R/priors.R).
#
# Each sweep, after the strengths: kappa1 with nu summed out (given mu and
# kappa2: per outer group the one-level pooled target, its parents' shape
# kappa2 and rates kappa2 mu), then nu from its gamma conditional; kappa2
# with mu summed out, a (mu summed out, then the ridge), then mu. Blocked
# draws of (kappa1, nu) and (kappa2, a, mu). Last (shift()), kappa1 again
# with the strengths' quantiles kept, scored by the likelihood.
#
# Scale: the likelihood sees ratios within a judge only. Three exact
# moves, each from its gamma conditional (Jacobians and Haar measure
# included): a judge's strengths by g, Gamma(S kappa1, kappa1 sum_i
# nu[c, i] lambda[j, i]); an outer group's nu by g and its judges'
# strengths by 1 / g, Gamma(S kappa2, kappa2 sum_i mu_i nu[c, i]); mu and
# every strength by g, nu by 1 / g, Gamma(S a, sum(mu)).

# log p(kappa1 | lambda, mu, kappa2) + log kappa1 at u = log kappa1, nu
# summed out: L and T the C x S sums of log lambda and lambda over each
# outer group's judges, `n` its judges' count.
nested_kappa_target <- function(u, L, T, n, kappa2, mu, prior) {
  out <- prior[1] * u - prior[2] * exp(u)
  for (c in seq_along(n))
    out <- out + pooled_kappa_target(u, L[c, ], T[c, ], n[c], kappa2, c(0, 0), kappa2 * mu)
  out
}

# kappa1 moved with every strength's quantile in its gamma prior given its
# parent kept (the strengths' prior given kappa1 is then uniform in those
# quantiles): a slice step on log kappa1 scored by the likelihood
# loglik(lambda) and kappa1's prior `prior` (Jacobian of the log
# included). Given the strengths kappa1 all but stands still where many
# judges give few answers each; this move lets it travel. `r`: each
# strength's parent rate. list(kappa, lambda).
nested_kappa_shift <- function(lambda, kappa, r, prior, loglik) {
  # Each strength's quantile from the nearer tail, for precision.
  upper <- lambda * r > 1
  lq <- stats::pgamma(lambda, kappa, kappa * r, lower.tail = !upper, log.p = TRUE)
  at <- function(k) floor_positive(array(stats::qgamma(lq, k, k * r, lower.tail = !upper,
                                                       log.p = TRUE), dim(lambda)))
  f <- function(u) {
    k <- exp(u)
    if (!is.finite(k) || k <= 0) return(-Inf)
    l <- at(k)
    if (!all(is.finite(l))) return(-Inf)
    loglik(l) + prior[1] * u - prior[2] * k
  }
  u <- slice_step(log(kappa), f)
  if (u == log(kappa)) return(list(kappa = kappa, lambda = lambda))
  list(kappa = exp(u), lambda = at(exp(u)))
}

# The outer groups' parents nu (C x S) from their gamma conditionals given
# the strengths' sums T over each outer group's n judges, kappa1, kappa2
# and the items' mu.
nested_parent_draw <- function(mu, T, n, kappa1, kappa2) {
  C <- nrow(T)
  floor_positive(matrix(stats::rgamma(length(T), kappa2 + n * kappa1,
                                      kappa2 * rep(mu, each = C) + kappa1 * T), C))
}

# A prior for R/priors.R's interface. `outer`: the outer group of each of
# the K judges (1..C); `kappa_prior`: list of kappa1's and kappa2's gamma
# priors. Returns function(K, S).
prior_pooled_nested <- function(a, kappa_prior, outer, rescale = TRUE,
                                shape_prior = NULL) {
  force(a)
  force(kappa_prior)
  force(outer)
  force(shape_prior)
  rescale <- isTRUE(rescale)
  function(K, S) {
    stopifnot(length(outer) == K)
    nested_prior(a, kappa_prior, outer, K, S, rescale, shape_prior)
  }
}

nested_prior <- function(a, kappa_prior, outer, K, S, rescale, shape_prior) {
  learn <- !is.null(shape_prior)
  low <- shape_floor(S)
  C <- max(outer)
  n_judges <- tabulate(outer, C)
  p1 <- kappa_prior[[1]]
  p2 <- kappa_prior[[2]]
  kappa1 <- p1[1] / p1[2]
  kappa2 <- p2[1] / p2[2]
  nu <- matrix(1, C, S)
  mu <- rep(1, S)
  # Each judge's rates, K x S; on the log scale set after set.
  rate_matrix <- function() kappa1 * nu[outer, , drop = FALSE]
  rate_log <- function() as.vector(t(rate_matrix()))
  by_outer <- function(m) rowsum(m, outer, reorder = TRUE)

  update <- function(lambda) {
    lambda <- matrix(lambda, K, S)
    L <- by_outer(log(lambda))
    T <- by_outer(lambda)
    kappa1 <<- exp(slice_step(log(kappa1), function(u)
      nested_kappa_target(u, L, T, n_judges, kappa2, mu, p1)))
    nu <<- nested_parent_draw(mu, T, n_judges, kappa1, kappa2)
    kappa2 <<- exp(slice_step(log(kappa2), function(u)
      pooled_kappa_target(u, .colSums(log(nu), C, S), .colSums(nu, C, S), C, a, p2)))
    if (learn) {
      Tn <- .colSums(nu, C, S)
      a <<- exp(slice_step(log(a), function(u)
        pooled_shape_target(u, Tn, C, kappa2, shape_prior, low)))
      u <- log(a)
      t <- slice_step(0, function(t)
        pooled_ridge_target(t, u, Tn, C, kappa2, shape_prior, low))
      # nu down by e^t, the strengths up with them: the strengths' prior
      # given nu and its Jacobian cancel along the line.
      a <<- exp(u + t)
      nu <<- floor_positive(nu * exp(-t))
      lambda <- floor_positive(lambda * exp(t))
    }
    mu <<- floor_positive(stats::rgamma(S, a + C * kappa2, 1 + kappa2 * .colSums(nu, C, S)))
    if (rescale) {
      total <- .rowSums(lambda * rate_matrix(), K, S)
      lambda <- lambda * (stats::rgamma(K, S * kappa1, 1) / total)
      g <- stats::rgamma(C, S * kappa2, 1) / as.vector(nu %*% (kappa2 * mu))
      nu <<- floor_positive(nu * g)
      lambda <- lambda / g[outer]
      g <- stats::rgamma(1L, S * a, sum(mu))
      mu <<- floor_positive(mu * g)
      nu <<- floor_positive(nu / g)
      lambda <- lambda * g
    }
    floor_positive(lambda)
  }

  c(list(
    K = K, S = S,
    init = function() {
      kappa1 <<- p1[1] / p1[2]
      kappa2 <<- p2[1] / p2[2]
      mu <<- floor_positive(stats::rgamma(S, a, 1))
      nu <<- floor_positive(matrix(stats::rgamma(C * S, kappa2, kappa2 * rep(mu, each = C)), C, S))
      floor_positive(matrix(stats::rgamma(K * S, kappa1, rate_matrix()), K, S))
    },
    draw = function(wins, exposure) {
      lambda <- stats::rgamma(K * S, kappa1 + wins, rate_matrix() + exposure)
      update(floor_positive(lambda))
    },
    update = update,
    shift = function(lambda, loglik) {
      lambda <- matrix(lambda, K, S)
      moved <- nested_kappa_shift(lambda, kappa1, nu[outer, , drop = FALSE], p1, loglik)
      kappa1 <<- moved$kappa
      moved$lambda
    },
    # nu and mu near their conditional modes given the strengths, for the
    # moves' metric: a few rounds of their conditional means.
    settle = function(lambda) {
      T <- by_outer(matrix(lambda, K, S))
      for (r in 1:5) {
        nu <<- (kappa2 + n_judges * kappa1) / (kappa2 * rep(mu, each = C) + kappa1 * T)
        mu <<- (a + C * kappa2) / (1 + kappa2 * .colSums(nu, C, S))
      }
    },
    variables = function() c(paste0("parent[", rep(seq_len(C), each = S), ",",
                                    rep(seq_len(S), C), "]"), "kappa1", "kappa2",
                             if (learn) "shape"),
    # The outer groups' parent strengths 1 / nu as shares within each outer
    # group, outer after outer: their scale is the prior's alone.
    record = function() {
      p <- 1 / nu
      c(as.vector(t(p / .rowSums(p, C, S))), kappa1, kappa2, if (learn) a)
    }
  ), gamma_rate_members(K, S, function() kappa1, rate_matrix, rate_log, rescale))
}

# `group` given as two columns (a data frame or a list), outer first: the
# judges nested in their outer groups, one entry per `per` in each. NULL
# unless so given, else list(index, levels) of the judges (as a one-level
# `group`) with `outer`, each judge's outer group, and `outer_levels`.
nested_groups <- function(group, n, per, call) {
  if (!is.list(group)) return(NULL)
  if (length(group) != 2L)
    abort_arg("group", "have two columns, outer group first, with a data frame or list",
              sprintf("%d", length(group)), call,
              detail = "such as `data.frame(region, judge)`: each judge within one region")
  labels <- names(group)
  if (is.null(labels) || any(labels == "")) labels <- c("[[1]]", "[[2]]")
  else labels <- paste0("$", labels)
  f <- lapply(1:2, function(k) {
    arg <- paste0("group", labels[k])
    x <- group[[k]]
    check_per_entry(x, n, arg, per, call)
    if (is.character(x) && any(x == ""))
      abort_arg(arg, "name the group of every row", call = call,
                detail = sprintf("entry %d is \"\"", which(x == "")[1]))
    if (is.factor(x)) droplevels(x) else factor(x)
  })
  inner <- as.integer(f[[2]])
  outer <- as.integer(f[[1]])
  seen <- unique(data.frame(inner, outer))
  twice <- seen$inner[duplicated(seen$inner)]
  if (length(twice)) {
    j <- twice[1]
    at <- levels(f[[1]])[seen$outer[seen$inner == j]]
    abort_arg("group", sprintf("have each inner group in one outer group (`group%s` within `group%s`)",
                               labels[2], labels[1]), call = call,
              detail = sprintf(paste("%s is in both %s and %s: either the same judge is",
                                     "in both (crossed, not nested: not a model of these) or",
                                     "the ids are numbered within each outer group, then",
                                     "name them apart, as with `paste(%s, %s)`"),
                               describe(levels(f[[2]])[j]), describe(at[1]), describe(at[2]),
                               sub("^\\$", "", labels[1]), sub("^\\$", "", labels[2])))
  }
  both <- intersect(levels(f[[1]]), levels(f[[2]]))
  if (length(both))
    abort_arg("group", "name its outer and inner groups apart", call = call,
              detail = sprintf(paste("%s names both; `predict()` and `coef()` take either",
                                     "kind by name"), describe(both[1])))
  list(index = inner, levels = levels(f[[2]]),
       outer = seen$outer[match(seq_along(levels(f[[2]])), seen$inner)],
       outer_levels = levels(f[[1]]))
}

# The variables of the nested prior's own parameters, recorded after the
# model's others: the outer groups' parent strengths, kappa1 and kappa2.
nested_variables <- function(groups, items)
  c(paste0("parent[", rep(groups$outer_levels, each = length(items)), ",",
           rep(items, length(groups$outer_levels)), "]"), "kappa1", "kappa2")

# `kappa_prior` of a two-level `group`: one gamma prior for kappa1 and
# kappa2 alike, or a list of the two.
check_nested_kappa_prior <- function(x, call) {
  if (is.list(x)) {
    if (length(x) != 2L)
      abort_arg("kappa_prior", "be two numbers or a list of two pairs (kappa1's, kappa2's)",
                describe(x), call)
    return(lapply(1:2, function(k)
      check_gamma_prior(x[[k]], sprintf("kappa_prior[[%d]]", k), call)))
  }
  p <- check_gamma_prior(x, "kappa_prior", call)
  list(p, p)
}

# Strengths of a new judge of each outer group under each draw of a fit,
# for predict(): Gamma(kappa1, kappa1 nu[c, i]), nu[c, ] known up to the
# scale that its shares leave out, which a judge's ratios do not see. A
# list of one draws x items matrix per outer group.
nested_new_judges <- function(fit) {
  m <- unclass(posterior::as_draws_matrix(fit$draws))
  k1 <- rep(m[, "kappa1"], length(fit$items))
  lapply(fit$settings$nested$outer_levels, function(c) {
    share <- m[, paste0("parent[", c, ",", fit$items, "]"), drop = FALSE]
    floor_positive(matrix(stats::rgamma(length(share), k1, k1 / share), nrow(m)))
  })
}
