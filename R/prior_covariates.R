# Item covariates: each strength is Gamma(shape, shape exp(-mu_i)), mean
# exp(mu_i) with mu = X beta, independent given beta, in each of K sets;
# beta ~ Normal(0, diag(sd^2)). Given beta the strengths' conditionals stay
# gamma, so the likelihood steps are unchanged (see R/priors.R).
#
# Scale: the likelihood sees ratios only, so moving every strength by a
# factor c and the intercept by log c leaves all but the intercept's own
# prior unchanged. The intercept's posterior is therefore its prior, and
# it carries the strengths' common scale; its draw is exact (see draw()).
#
# With `shape_prior`, the shape is learnt too: given the strengths and
# beta its conditional is closed, covariate_shape_target().

# The intercept only carries the scale (its posterior is its prior): wide,
# yet narrow enough that the strengths stay far from underflow.
intercept_prior_sd <- 5

# A prior for R/priors.R's interface from a design matrix `X` (items x
# terms, intercept in column 1) of the S strengths, in their order. `sd`:
# the prior sd of each column of X. Returns function(K, S).
# `adapt`: how many calls of shift() tune its step (the sampler's warmup).
# `offset`: NULL or the S known terms added to X beta, coefficient 1.
# `shape_prior`: NULL (shape fixed) or the scale of the half-normal prior
# of sqrt(trigamma(shape)) (see shape_log_prior()), `shape` then the start.
prior_covariates <- function(X, shape, sd, rescale = TRUE, adapt = 0L,
                             offset = NULL, shape_prior = NULL) {
  force(X)
  force(shape)
  force(sd)
  force(adapt)
  force(offset)
  force(shape_prior)
  rescale <- isTRUE(rescale)
  function(K, S) covariate_prior(X, shape, sd, K, S, rescale, adapt, offset,
                                 shape_prior)
}

# log p(lambda | shape, beta) + log shape's prior density, at u =
# log(shape): `n` strengths whose log-deviations d = log(lambda) - x'beta
# sum to `D` = sum(d - exp(d)); `scale` the prior's (shape_log_prior()).
covariate_shape_target <- function(u, n, D, scale, low) {
  a <- exp(u)
  n * (a * u - lgamma(a)) + a * D + shape_log_prior(u, scale, low)
}

# The log density of u = log(shape) when sigma = sqrt(trigamma(shape)),
# the sd of a Gamma(shape) log-strength, is half-normal(0, scale^2):
# sigma's density, times |d sigma / d shape| and d shape / d u = shape.
# sigma is bounded to [0.001, 20] (shape from about 0.05 to 10^6), and
# shape below `low` (where a set's strengths underflow, check_shape()).
shape_log_prior <- function(u, scale, low = 0) {
  a <- exp(u)
  if (!is.finite(a) || a < low) return(-Inf)
  s2 <- trigamma(a)
  if (!(s2 >= 1e-6 && s2 <= 400)) return(-Inf)
  -0.5 * s2 / scale^2 + log(-psigamma(a, 2L)) - 0.5 * log(s2) + u
}

# The regression shared by the covariates' prior and the pooled prior's
# parents (R/prior_pooled_covariates.R): S positive values each
# Gamma(shape, shape exp(-m_i)), m = offset + X b, b ~ Normal(0,
# diag(sd^2)), in K sets. It holds b, draws it given the values, and
# shifts its slopes jointly with whatever follows them.
covariate_regression <- function(X, sd, offset = NULL, adapt = 0L) {
  P <- ncol(X)
  prec <- 1 / sd^2
  beta <- numeric(P)
  mu <- numeric(nrow(X))
  # Without an offset, 0: mu is X beta to the bit.
  off <- if (is.null(offset)) 0 else as.vector(offset)
  linear <- function(b) off + as.vector(X %*% b)
  set_beta <- function(b) {
    beta <<- b
    mu <<- linear(b)
  }

  # beta given the values (K x S): log density
  #   sum over sets and items of -shape mu_i - shape exp(-mu_i) lambda_ki,
  # minus the prior's |beta / sd|^2 / 2, log-concave: a Poisson-like
  # regression. Drawn by an independence Metropolis-Hastings step from a
  # multivariate t at its mode, the mode found by Newton steps from a start
  # that depends on the values only: the proposal does not depend on
  # the current beta, so the step is exact whether or not Newton converged.
  log_target <- function(b, a, logw) {
    m <- linear(b)
    -sum(a * m) - sum(exp(logw - m)) - 0.5 * sum(prec * b * b)
  }
  conditional_mode <- function(lambda, shape) {
    K <- nrow(lambda)
    a <- K * shape
    logw <- log(shape) + log(if (K == 1L) as.vector(lambda) else colSums(lambda))
    # Start: least squares of the centred log-values on X, with the
    # prior as a ridge.
    y <- colMeans(matrix(log(lambda), K)) - digamma(shape) + log(shape) - off
    b <- solve(crossprod(X) + diag(prec, P), crossprod(X, y))[, 1]
    m <- newton_mode(function(b) log_target(b, a, logw), function(b) {
      e <- exp(logw - linear(b))
      list(g = as.vector(crossprod(X, e - a)) - prec * b,
           H = crossprod(X * sqrt(e)) + diag(prec, P))
    }, b)
    c(m, list(a = a, logw = logw))
  }
  df <- 8
  accepted <- 0
  tried <- 0
  draw_beta <- function(lambda, shape) {
    m <- conditional_mode(lambda, shape)
    step <- t_independence_step(beta, function(b) log_target(b, m$a, m$logw), m, df)
    tried <<- tried + 1
    if (step$accepted) {
      set_beta(step$value)
      accepted <<- accepted + 1
    }
  }

  # The intercept carries the values' common scale, which the likelihood
  # does not see: its conditional is its prior. A fresh draw; returns the
  # change, by which the caller moves the log-values along.
  redraw_intercept <- function() {
    b0 <- stats::rnorm(1L, 0, sd[1])
    t <- b0 - beta[1]
    set_beta(replace(beta, 1L, b0))
    t
  }

  # Where the data say little, the values hold beta tightly and beta
  # them, and the draws above move beta slowly. This move shifts the
  # slopes by d and every log-value by X d together (`apply(current, e)`
  # makes the moved state, e = exp(X d)): the residuals around X beta, and
  # so their prior density, stay as they were (the map keeps volume on the
  # log scale), so the acceptance ratio is the likelihood's (`loglik` of a
  # state) times beta's prior's. A random walk, each slope's step scaled by
  # its covariate's spread, the common step tuned towards acceptance 0.3
  # over the first `adapt` calls (the warmup, `calls` counting them) and
  # fixed after.
  slopes <- seq_len(P)[-1L]
  spread <- if (length(slopes)) apply(X[, slopes, drop = FALSE], 2L, stats::sd) else NULL
  spread[!(spread > 0)] <- 1
  log_step <- log(0.5)
  shift_slopes <- function(current, loglik, apply, calls) {
    if (!length(slopes)) return(current)
    d <- numeric(P)
    d[slopes] <- stats::rnorm(length(slopes), 0, exp(log_step) / spread)
    new <- apply(current, exp(as.vector(X %*% d)))
    b <- beta + d
    ratio <- loglik(new) - loglik(current) -
      0.5 * sum(prec * (b * b - beta * beta))
    ok <- is.finite(ratio) && log(stats::runif(1L)) < ratio
    if (calls <= adapt)
      log_step <<- log_step + (ok - 0.3) * calls^-0.6
    if (!ok) return(current)
    set_beta(b)
    new
  }

  list(beta = function() beta, mu = function() mu, set = set_beta,
       mode = function(lambda, shape) conditional_mode(lambda, shape)$b,
       draw = draw_beta, redraw_intercept = redraw_intercept, shift = shift_slopes,
       acceptance = function() accepted / max(1, tried))
}

covariate_prior <- function(X, shape, sd, K, S, rescale, adapt = 0L,
                            offset = NULL, shape_prior = NULL) {
  stopifnot(nrow(X) == S, colnames(X)[1] == "(Intercept)",
            is.null(offset) || length(offset) == S)
  n <- K * S
  reg <- covariate_regression(X, sd, offset, adapt)
  # Log-strengths come set after set; mu repeats for each set.
  centre <- function() if (K == 1L) reg$mu() else rep(reg$mu(), K)
  rate_of <- function() shape * exp(-reg$mu())

  # The parameters' moves given strengths that another step has just
  # drawn: the shape (if learnt) given them and beta, each set's common scale from its conditional given beta,
  # Gamma(S shape, sum of rate times strength) for the factor, then beta
  # (covariate_regression()), then the joint move of the intercept and
  # every strength, whose conditional (the likelihood and the strengths'
  # prior being unchanged by it) is the intercept's prior: a fresh draw,
  # the strengths following.
  learn <- !is.null(shape_prior)
  low <- shape_floor(S)
  draw_shape <- function(lambda) {
    d <- log(lambda) - rep(reg$mu(), each = K)
    D <- sum(d - exp(d))
    shape <<- exp(slice_step(log(shape), function(u)
      covariate_shape_target(u, n, D, shape_prior, low)))
  }
  update <- function(lambda) {
    lambda <- matrix(lambda, K, S)
    if (learn) draw_shape(lambda)
    if (rescale) {
      r <- rate_of()
      total <- as.vector(lambda %*% r)
      lambda <- lambda * (stats::rgamma(K, S * shape, 1) / total)
    }
    reg$draw(floor_positive(lambda), shape)
    if (rescale) lambda <- lambda * exp(reg$redraw_intercept())
    floor_positive(lambda)
  }

  # The slopes' shift (see covariate_regression()), scored by `loglik(lambda)`,
  # the likelihood of K x S strengths up to a constant.
  calls <- 0L
  along <- function(lambda, e) floor_positive(lambda * rep(e, each = K))
  shift <- function(lambda, loglik) {
    lambda <- matrix(lambda, K, S)
    calls <<- calls + 1L
    lambda <- reg$shift(lambda, loglik, along, calls)
    if (learn) lambda <- stretch(lambda, loglik)
    lambda
  }

  # With the shape learnt, where the data say little the strengths' spread
  # and the shape hold each other: a random walk on log(shape) with every
  # log-deviation d = log(lambda) - x'beta moved with it, standardised
  # deviations kept, (d - m(a)) / s(a) with m and s the mean and sd of a
  # Gamma(a, a) log-strength. The map's Jacobian is (s(a') / s(a))^n;
  # the step is tuned as the slopes' is.
  log_stretch <- log(0.3)
  log_deviations <- function(d, a) n * (a * log(a) - lgamma(a)) + a * sum(d - exp(d))
  stretch <- function(lambda, loglik) {
    u <- log(shape)
    v <- u + stats::rnorm(1L, 0, exp(log_stretch))
    a <- exp(v)
    prior_new <- shape_log_prior(v, shape_prior, low)
    ok <- FALSE
    if (is.finite(prior_new)) {
      m <- rep(reg$mu(), each = K)
      d <- log(lambda) - m
      s_old <- sqrt(trigamma(shape))
      s_new <- sqrt(trigamma(a))
      d_new <- digamma(a) - v + (d - digamma(shape) + u) * (s_new / s_old)
      new <- floor_positive(exp(m + d_new))
      ratio <- loglik(new) - loglik(lambda) +
        log_deviations(d_new, a) - log_deviations(d, shape) + n * log(s_new / s_old) +
        prior_new - shape_log_prior(u, shape_prior, low)
      ok <- is.finite(ratio) && log(stats::runif(1L)) < ratio
    }
    if (calls <= adapt)
      log_stretch <<- log_stretch + (ok - 0.3) * calls^-0.6
    if (!ok) return(lambda)
    shape <<- a
    new
  }

  rescale_log <- if (rescale) function(x, lp = NULL, grad = NULL)
    rescale_sets_log(x, lp, grad, rep(rate_of(), K), shape, K, S)

  list(
    K = K, S = S,
    # Chains start with beta at 0: the covariates' scales are the user's,
    # and a draw of beta from its prior could put the strengths far out.
    init = function() {
      reg$set(numeric(ncol(X)))
      floor_positive(matrix(stats::rgamma(n, shape, shape), K, S))
    },
    draw = function(wins, exposure) {
      lambda <- stats::rgamma(n, shape + wins, rep(rate_of(), each = K) + exposure)
      update(floor_positive(lambda))
    },
    update = update,
    shift = shift,
    # beta at its conditional mode given the strengths, for the moves'
    # metric (see bt_moves_setup()).
    settle = function(lambda) reg$set(reg$mode(matrix(lambda, K, S), shape)),
    variables = function() c(paste0("beta[", colnames(X), "]"), if (learn) "shape"),
    record = function() if (learn) c(reg$beta(), shape) else reg$beta(),
    acceptance = reg$acceptance,
    log_density = function(x, plus = 0) {
      d <- x - centre()
      plus + shape * sum(d) - shape * sum(exp(d))
    },
    gradient = function(x, plus = 0) plus + shape - shape * exp(x - centre()),
    hessian_diag = function(x) shape * exp(x - centre()),
    log_density_batch = function(X, plus = 0) {
      B <- ncol(X)
      D <- X - centre()
      plus + shape * .colSums(D, n, B) - shape * .colSums(exp(D), n, B)
    },
    rescale_log = rescale_log,
    mode = function(wins, exposure) {
      lambda <- pmax(shape - 1 + wins, 1e-3) /
        (rep(rate_of(), each = K) + exposure)
      dim(lambda) <- c(K, S)
      lambda
    },
    log_density_lambda = function(lambda)
      sum((shape - 1) * log(lambda) - rep(rate_of(), each = K) * lambda) -
        K * shape * sum(reg$mu())
  )
}

# ---- The front end -----------------------------------------------------------

# Covariates set the strengths' scale through the intercept: `rate` is
# refused unless left at 1.
check_covariate_rate <- function(covariates, rate, call) {
  if (!is.null(covariates) && rate != 1)
    abort_arg("rate", "be 1 with `covariates`", describe(rate), call,
              detail = "the intercept sets the strengths' scale")
  invisible()
}

# The covariates of a fit from the user's `item_data` and `covariates`
# (NULL when neither is given), checked by name: list(X, the design of the
# fit's `items`, in order; offset, NULL or the known terms added to X beta;
# what new_design() needs to build the design of other items; item_data
# and its item names; sd, the prior sd of each column of X). The design is
# read on the rows of the fit's items alone: terms that depend on all the
# items (`scale(x)`, `poly(x, 2)`) are the fit's, and other rows of
# `item_data` only describe items to predict.
covariate_model <- function(item_data, covariates, beta_prior_sd, items, call) {
  if (is.null(covariates)) {
    if (!is.null(item_data))
      abort_arg("covariates", "be a one-sided formula over the columns of `item_data`",
                "NULL", call, detail = "`item_data` is given without it")
    return(NULL)
  }
  if (!inherits(covariates, "formula"))
    abort_arg("covariates", "be a one-sided formula such as `~ x + z`",
              describe(covariates), call)
  if (length(covariates) != 2L)
    abort_arg("covariates", "be a one-sided formula such as `~ x + z`", call = call,
              detail = sprintf("it has a left-hand side `%s`",
                               deparse1(covariates[[2L]])))
  if (is.null(item_data))
    abort_arg("item_data", "be a data frame with one row per item", "NULL", call,
              detail = "`covariates` is given")
  rows <- item_table(item_data, "item_data", call)
  sd <- check_positive(beta_prior_sd, "beta_prior_sd", call)
  at <- match(items, rows$names)
  if (anyNA(at))
    abort_arg("item_data", "have a row for every item of the data", call = call,
              detail = sprintf("item %s has none", describe(items[is.na(at)][1])))
  cols <- setdiff(names(item_data), if (rows$from_column) "item")
  frame <- item_data[at, cols, drop = FALSE]
  tt <- formula_terms(covariates, frame, "covariates", "item_data",
                      "it carries the strengths' common scale", call,
                      naming = if (rows$from_column) "item")
  design <- fit_design(tt, frame, covariates, "covariates", "item_data",
                       "be a formula that `model.matrix()` reads on `item_data`",
                       call, item_label(items), "item")
  X <- design$X
  rownames(X) <- items
  c(design[setdiff(names(design), "X")],
    list(X = X, formula = covariates, item_data = item_data, names = rows$names,
         sd = c(intercept_prior_sd, rep(sd, ncol(X) - 1L))))
}

# The item names of an item table: its `item` column, else its row names.
item_table <- function(item_data, arg, call) {
  if (!is.data.frame(item_data))
    abort_arg(arg, "be a data frame with one row per item", describe(item_data), call)
  from_column <- "item" %in% names(item_data)
  names <- if (from_column) item_data$item else rownames(item_data)
  what <- if (from_column) "its `item` column" else "its row names"
  if (!(is.character(names) || is.factor(names) ||
        (is.numeric(names) && all(is_whole(names)))))
    abort_arg(arg, "name its items in an `item` column or its row names",
              call = call, detail = sprintf("%s is %s", what, describe(names)))
  names <- as.character(names)
  bad <- which(is.na(names) | names == "")
  if (length(bad))
    abort_arg(arg, "name every item", call = call,
              detail = sprintf("row %d of %s is missing", bad[1], what))
  dup <- which(duplicated(names))
  if (length(dup))
    abort_arg(arg, "have one row per item", call = call,
              detail = sprintf("%s has %s twice", what, describe(names[dup[1]])))
  list(names = names, from_column = from_column)
}

item_label <- function(items) function(r) paste("item", describe(items[r]))

# The design of `items`, from the rows of `item_data` (or the fit's own):
# list(X, offset).
covariate_rows <- function(info, item_data, items, arg, call) {
  if (is.null(item_data)) item_data <- info$item_data
  rows <- item_table(item_data, arg, call)
  at <- match(items, rows$names)
  if (anyNA(at))
    abort_arg(arg, "have a row for every item to predict", call = call,
              detail = sprintf("item %s has none", describe(items[is.na(at)][1])))
  new_design(info, item_data[at, , drop = FALSE], arg, "covariates", call,
             item_label(items), "item")
}

# bt_gibbs() and pl_gibbs() with covariates: the run's prior. The prior
# has its own scale (the intercept), so `rate` has no part in it.
covariate_settings <- function(settings, info) {
  if (is.null(info)) return(settings)
  settings$prior <- prior_covariates(info$X, settings$shape, info$sd,
                                     settings$rescale, settings$warmup, info$offset,
                                     settings$shape_prior)
  settings
}

# ---- Designs read as lm() and predict.lm() read them ---------------------------
# Shared by the item covariates and the judges' (R/experts.R). In the
# messages, `label(r)` names row r of the data and `unit` what a row is
# ("item"); errors name the user's columns, not the design's.

# The terms of a one-sided formula `f` (argument `arg`) over the columns of
# `frame` (argument `frame_arg`), which must keep its intercept (`why`).
# `naming`: the column of the table that names its rows, if any.
formula_terms <- function(f, frame, arg, frame_arg, why, call, naming = NULL) {
  if (!is.null(naming) && naming %in% all.vars(f))
    abort_arg(arg, sprintf("use columns of `%s` other than `%s`", frame_arg, naming),
              call = call, detail = sprintf(paste(
                "`%s` is the column that names the items and cannot be a",
                "covariate"), naming))
  unknown <- setdiff(all.vars(f), c(names(frame), "."))
  # A function passed as a value (`C(f, contr.sum)`) is no column.
  env <- if (is.null(environment(f))) parent.frame() else environment(f)
  unknown <- unknown[!vapply(unknown, exists, logical(1), envir = env, mode = "function")]
  if (length(unknown))
    abort_arg(arg, sprintf("name columns of `%s`", frame_arg), call = call,
              detail = sprintf("`%s` is not one", unknown[1]))
  tt <- tryCatch(stats::terms(f, data = frame),
                 error = function(e) abort_arg(arg,
                   "be a formula that `model.matrix()` reads", call = call,
                   detail = conditionMessage(e)))
  if (attr(tt, "intercept") != 1L)
    abort_arg(arg, "keep the intercept", deparse1(f), call, detail = why)
  tt
}

# The design of terms `tt` on the fit's rows `data`, as lm() builds it:
# list(X, offset (NULL without `offset()` terms), terms (with the
# `predvars` that rebuild the same columns on other rows), xlevels,
# contrasts, columns (the columns of `data` it reads) and their classes).
# Levels that no row uses are dropped.
fit_design <- function(tt, data, formula, arg, data_arg, must, call, label, unit) {
  warned <- held_warnings()
  mf <- tryCatch(warned$hold(stats::model.frame(tt, data, na.action = stats::na.pass,
                                                drop.unused.levels = TRUE)),
                 error = function(e) abort_arg(arg, must, call = call,
                                               detail = failing_term(tt, data, e)))
  tt <- attr(mf, "terms")
  columns <- intersect(names(data), all.vars(tt))
  check_factor_levels(mf, tt, columns, arg, unit, call)
  X <- tryCatch(warned$hold(stats::model.matrix(tt, mf)),
                error = function(e) abort_arg(arg, must, call = call,
                                              detail = conditionMessage(e)))
  offset <- stats::model.offset(mf)
  check_design(X, offset, tt, data, formula, data_arg, call, label)
  warned$release()
  # What the variables compute from all the rows at once (mean(x) in
  # I(x - mean(x))) is kept at its value here, as makepredictcall() keeps
  # scale()'s centre or poly()'s coefficients.
  attr(tt, "predvars") <- freeze_summaries(attr(tt, "predvars"), data,
                                           environment(tt), nrow(data))
  contrasts <- attr(X, "contrasts")
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, offset = offset, terms = tt, xlevels = stats::.getXlevels(tt, mf),
       contrasts = contrasts, columns = columns,
       classes = vapply(data[columns], stats::.MFclass, ""))
}

# The design of other rows `data` under a fit's `info` (from fit_design()),
# as predict.lm() builds it: list(X, offset). `formula_arg`: the argument
# that gave the fit's formula.
new_design <- function(info, data, arg, formula_arg, call, label, unit) {
  missing <- setdiff(info$columns, names(data))
  if (length(missing))
    abort_arg(arg, sprintf("have the columns of the fit's `%s`", formula_arg),
              call = call, detail = sprintf("`%s` is missing", missing[1]))
  # A column of another kind would give other columns of the design.
  kind <- function(cl) ifelse(cl %in% c("factor", "ordered"), "character", cl)
  now <- vapply(data[info$columns], stats::.MFclass, "")
  # A column of NA alone is logical: its NA is reported below.
  blank <- vapply(data[info$columns], function(x) all(is.na(x)), NA)
  bad <- which(kind(now) != kind(info$classes) & !blank)
  if (length(bad))
    abort_arg(arg, sprintf("have a column `%s` of the fit's kind (%s)",
                           info$columns[bad[1]], info$classes[[bad[1]]]),
              now[[bad[1]]], call)
  for (v in info$columns[blank & kind(info$classes) == "character"])
    data[[v]] <- as.character(data[[v]])
  Terms <- stats::delete.response(info$terms)
  must <- "hold covariates the fit can read"
  warned <- held_warnings()
  read <- function(expr) tryCatch(warned$hold(expr), error = function(e)
    abort_arg(arg, must, call = call, detail = conditionMessage(e)))
  mf <- read(stats::model.frame(Terms, data, na.action = stats::na.pass))
  for (v in names(info$xlevels)) {
    x <- as.character(mf[[v]])
    new <- which(!is.na(x) & !(x %in% info$xlevels[[v]]))
    if (length(new))
      abort_arg(arg, sprintf("use levels of %s that the fit knows",
                             variable_name(v, info$columns)), call = call,
                detail = sprintf("%s has %s, which no %s of the fit has (%s)",
                                 label(new[1]), describe(x[new[1]]), unit,
                                 known_levels(info$xlevels[[v]])))
  }
  # With `xlev`, model.frame() drops a C() term's contrasts with a warning;
  # the fit's contrasts put them back below.
  dropped <- sub("%s", "", gettext("contrasts dropped from factor %s", domain = "R-stats"),
                 fixed = TRUE)
  mf <- read(withCallingHandlers(
    stats::model.frame(Terms, data, na.action = stats::na.pass, xlev = info$xlevels),
    warning = function(w) if (startsWith(conditionMessage(w), dropped))
      invokeRestart("muffleWarning")))
  X <- read(stats::model.matrix(Terms, mf, contrasts.arg = info$contrasts))
  offset <- stats::model.offset(mf)
  check_design(X, offset, Terms, data, info$formula, arg, call, label)
  warned$release()
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  list(X = X, offset = offset)
}

# Warnings of building a design (log() of a negative number: "NaNs
# produced"), held until check_design() has passed: when it refuses the
# design, its message names the value and they would only repeat it.
held_warnings <- function() {
  held <- list()
  list(hold = function(expr) withCallingHandlers(expr, warning = function(w) {
         held[[length(held) + 1L]] <<- w
         invokeRestart("muffleWarning")
       }),
       release = function() for (w in held) warning(w))
}

known_levels <- function(levels) {
  shown <- paste0("\"", utils::head(levels, 5L), "\"", collapse = ", ")
  if (length(levels) > 5L) shown <- paste0(shown, ", ...")
  paste("it knows", shown)
}

# The user's columns that a variable or term of a formula (as text) reads.
user_columns <- function(text, columns) {
  vars <- tryCatch(all.vars(str2lang(text)), error = function(e) character())
  out <- intersect(vars, columns)
  if (length(out)) out else text
}

# A variable of the model frame as the user wrote it, with the columns it
# reads when it is not a column itself: "`f`", "`factor(x > 0)` (of `x`)".
variable_name <- function(text, columns) {
  from <- user_columns(text, columns)
  if (identical(from, text)) return(sprintf("`%s`", text))
  sprintf("`%s` (of %s)", text, paste0("`", from, "`", collapse = " and "))
}

# What failed in evaluating the terms `tt` on `data`, naming the term and
# the user's columns it reads rather than base R's text alone.
failing_term <- function(tt, data, e) {
  vars <- as.list(attr(tt, "variables"))[-1L]
  for (v in vars) {
    bad <- tryCatch({ eval(v, data, environment(tt)); FALSE }, error = function(e) TRUE)
    if (bad)
      return(sprintf("%s fails: %s", variable_name(deparse1(v), names(data)),
                     conditionMessage(e)))
  }
  conditionMessage(e)
}

# model.matrix() applies contrasts to every factor (and character column)
# of the frame, and a factor needs two levels for them; a logical column
# with one value gives a column equal to the intercept.
check_factor_levels <- function(mf, tt, columns, arg, unit, call) {
  offsets <- attr(tt, "offset")
  for (j in seq_along(mf)) {
    if (j %in% offsets) next
    x <- mf[[j]]
    if (!(is.factor(x) || is.character(x) || is.logical(x))) next
    values <- unique(as.character(x[!is.na(x)]))
    if (length(values) < 2L)
      abort_arg(arg, sprintf("use factors and logical columns that take two values or more over the %ss", unit),
                call = call, detail = sprintf(
                  "%s is %s for every %s; drop it from the formula",
                  variable_name(names(mf)[j], columns),
                  if (length(values)) describe(if (is.logical(x)) as.logical(values)
                                               else values) else "NA", unit))
  }
}

# Every value a design uses (and its offset) must be known and finite. The
# message names the user's column: through the design column's term
# (attribute `assign`), the column of that term whose value is missing or
# not finite, else the columns the term read.
check_design <- function(X, offset, tt, data, formula, arg, call, label) {
  values <- if (is.null(offset)) X else cbind(X, offset)
  bad <- which(!is.finite(values), arr.ind = TRUE)
  if (!length(bad)) return(invisible())
  r <- bad[1, 1]
  j <- bad[1, 2]
  term <- if (j > ncol(X)) {
    paste(vapply(attr(tt, "offset"), function(i)
      deparse1(attr(tt, "variables")[[i + 1L]]), ""), collapse = " + ")
  } else attr(tt, "term.labels")[attr(X, "assign")[j]]
  columns <- intersect(user_columns(term, names(data)), names(data))
  unknown <- function(x) if (is.numeric(x)) !is.finite(x) else is.na(x)
  gap <- Filter(function(v) unknown(data[[v]][r]), columns)
  must <- sprintf("have finite values in the columns of `%s`", deparse1(formula))
  value <- format(values[r, j])
  detail <- if (length(gap))
    sprintf("%s has %s in `%s`", label(r), format(data[[gap[1]]][r]), gap[1])
  else if (length(columns))
    sprintf("%s has %s, which gives %s in `%s`", label(r),
            paste(sprintf("`%s` = %s", columns,
                          vapply(columns, function(v) describe(data[[v]][r]), "")),
                  collapse = " and "), value, term)
  else sprintf("%s has %s in `%s`", label(r), value, term)
  abort_arg(arg, must, call = call, detail = detail)
}

# The variables' calls `e` (the terms' `predvars`) with every part that
# reads the `n` rows of `data` but is not one value per row (mean(x), a
# summary of all the rows) replaced by its value on these rows, so that
# other rows are read as these were.
freeze_summaries <- function(e, data, env, n) {
  if (!is.call(e) || n < 2L) return(e)
  if (!length(intersect(all.vars(e), names(data)))) return(e)
  value <- tryCatch(eval(e, data, env), error = function(err) NULL)
  if (is.atomic(value) && !is.null(value) && NROW(value) != n) return(value)
  for (i in seq_along(e)[-1L])
    if (!is.null(e[[i]])) e[[i]] <- freeze_summaries(e[[i]], data, env, n)
  e
}
