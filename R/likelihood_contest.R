# Contest variables: conditions of a game that differ between its two
# sides (rest days, previous wins), read from two columns of the data,
# `<variable>_winner` and `<variable>_loser`. Each side's strength is its
# lambda times exp(z'gamma), z the side's row of the design (no intercept:
# it cancels between the sides). The records of the comparison set carry
# the rows of both sides (`Xi`, `Xj`), so that games with the same
# players but other conditions are records of their own.
#
# Given the augmentation's latent gammas, each side contributes
#   shape z'gamma - A exp(z'gamma),
# with `shape` its wins (and ties) and A its strength times its latent
# rate: a Poisson regression, log-concave in gamma, drawn exactly by an
# independence Metropolis-Hastings step from a multivariate t at its mode.

# The sides of a data frame of games as R users name them: the variable,
# an underscore and the column of the player ("rest_winner"; in
# predict()'s newdata "rest_item1").
contest_column <- function(variable, side) paste0(variable, "_", side)

# The checked contest formula of bt_gibbs() and the columns it reads from
# `wins`, or NULL. Refused: any form other than a one-sided formula, and a
# variable given as one column per game or with a side missing.
contest_columns <- function(contest, wins, call) {
  if (is.null(contest)) return(NULL)
  if (!inherits(contest, "formula") || length(contest) != 2L)
    abort_arg("contest", "be a one-sided formula such as `~ rest + prev_wins`",
              if (inherits(contest, "formula"))
                sprintf("a formula with a left-hand side `%s`", deparse1(contest[[2L]]))
              else describe(contest), call)
  if (!is.data.frame(wins))
    abort_arg("contest", "be `NULL` unless `wins` is a data frame", call = call,
              detail = paste("contest variables are read from two columns of a data",
                             "frame of games, one per side"))
  vars <- contest_variables(contest, names(wins), c("winner", "loser"))
  if (!length(vars))
    abort_arg("contest", "name at least one variable", deparse1(contest), call)
  for (v in vars) contest_check_sides(v, names(wins), c("winner", "loser"),
                                      "wins", call)
  vars
}

# The variables of a contest formula: the names it reads, less functions
# (log in log(rest)) that name no column of the data frame.
contest_variables <- function(contest, nm, sides) {
  env <- if (is.null(environment(contest))) globalenv() else environment(contest)
  vars <- all.vars(contest)
  column <- vapply(vars, function(v) any(c(v, contest_column(v, sides)) %in% nm), NA)
  vars[column | !vapply(vars, exists, NA, envir = env, mode = "function")]
}

# A variable read from the columns of both sides: refused when one side
# is missing, or when the data have a single column of that name, whose
# value would be the same for both sides and cancel.
contest_check_sides <- function(v, nm, sides, arg, call) {
  cols <- contest_column(v, sides)
  has <- cols %in% nm
  if (all(has)) {
    if (v %in% nm)
      abort_arg(arg, sprintf("have either `%s` or `%s` and `%s`, not both", v,
                             cols[1], cols[2]), call = call,
                detail = sprintf(paste("`contest` reads `%s` from one column per side;",
                                       "a column `%s` for the whole game is not read"),
                                 v, v))
    return(invisible(cols))
  }
  reading <- sprintf(paste(
    "`contest` reads each variable from one column per side, `%s` and `%s`;",
    "a single value per game would be the same for both sides and cancel out",
    "of every outcome"), cols[1], cols[2])
  detail <- if (v %in% nm && !any(has))
    sprintf(paste("%s has a single column `%s`: for a condition of the game as",
                  "a whole leave `%s` out of `contest` (it has no effect); for a",
                  "value of each side, give the two columns"), sprintf("`%s`", arg), v, v)
  else if (any(has))
    sprintf("`%s` is missing (only `%s` is given)", cols[!has], cols[has])
  else sprintf("neither `%s` nor `%s` is in `%s`", cols[1], cols[2], arg)
  abort_arg(arg, sprintf("have the columns `%s` and `%s` for the contest variable `%s`",
                         cols[1], cols[2], v), call = call,
            detail = paste0(detail, "; ", reading))
}

# Each side's values of the variables as a data frame named by the
# variables (`side` the player column: "winner", "item1"). NA refused by
# row and column.
contest_side_frame <- function(df, vars, side, arg, call) {
  out <- lapply(vars, function(v) {
    col <- contest_column(v, side)
    x <- df[[col]]
    if (!is.null(dim(x)) || is.list(x))
      abort_arg(arg, sprintf("have a plain column `%s`", col), call = call,
                detail = sprintf("it is %s", column_kind(x)))
    bad <- which(is.na(x))
    if (length(bad))
      abort_arg(arg, sprintf("have no `NA` in the contest column `%s`", col),
                call = call, detail = sprintf("row %d is NA", bad[1]))
    x
  })
  structure(out, names = vars, class = "data.frame",
            row.names = .set_row_names(nrow(df)))
}

# The design of both sides of every game of `df`: list(Xw, Xl, the rows of
# the winners' and losers' sides (no intercept), and `info`, what predict()
# needs to build the same columns on other games).
contest_design <- function(df, contest, vars, call) {
  n <- nrow(df)
  wf <- contest_side_frame(df, vars, "winner", "wins", call)
  lf <- contest_side_frame(df, vars, "loser", "wins", call)
  # One frame of both sides, so that factors have the same levels and
  # contrasts on each.
  frame <- rbind(wf, lf)
  for (v in vars) if (is.factor(wf[[v]]) || is.factor(lf[[v]]))
    frame[[v]] <- factor(c(as.character(wf[[v]]), as.character(lf[[v]])),
                         levels = union(levels(factor(wf[[v]])), levels(factor(lf[[v]]))))
  label <- function(r) sprintf("row %d (the %s's side)", (r - 1L) %% n + 1L,
                               if (r > n) "loser" else "winner")
  tt <- formula_terms(contest, frame, "contest", "wins",
                      "the sides' intercepts cancel, and factors are read as contrasts against it",
                      call)
  if (length(attr(tt, "offset")))
    abort_arg("contest", "have no `offset()` term", deparse1(contest), call,
              detail = "contest variables have coefficients to learn; an offset has none")
  design <- fit_design(tt, frame, contest, "contest", "wins",
                       "be a formula that `model.matrix()` reads on the sides of `wins`",
                       call, label, "side")
  X <- design$X[, colnames(design$X) != "(Intercept)", drop = FALSE]
  if (!ncol(X))
    abort_arg("contest", "give at least one column besides the intercept",
              deparse1(contest), call)
  design$columns <- vars
  list(Xw = X[seq_len(n), , drop = FALSE], Xl = X[n + seq_len(n), , drop = FALSE],
       info = c(design[setdiff(names(design), c("X", "offset"))],
                list(formula = contest, names = colnames(X))))
}

# Integer ids of the distinct rows of a numeric matrix, compared exactly.
row_ids <- function(M) {
  if (!nrow(M)) return(integer(0))
  o <- do.call(order, c(unname(as.data.frame(M)), method = "radix"))
  s <- M[o, , drop = FALSE]
  new <- c(TRUE, rowSums(s[-1L, , drop = FALSE] != s[-nrow(s), , drop = FALSE]) > 0)
  id <- integer(nrow(M))
  id[o] <- cumsum(new)
  id
}

# The contest design on each record's sides, given the records' first
# games (`row`, rows of the data frame) and which of them had i as winner.
contest_records <- function(design, row, i_won) {
  Xi <- design$Xl[row, , drop = FALSE]
  Xi[i_won, ] <- design$Xw[row[i_won], , drop = FALSE]
  Xj <- design$Xw[row, , drop = FALSE]
  Xj[i_won, ] <- design$Xl[row[i_won], , drop = FALSE]
  rownames(Xi) <- rownames(Xj) <- NULL
  list(Xi = Xi, Xj = Xj, info = design$info)
}

# What the samplers need: the design of both sides stacked (records' i
# sides, then their j sides), the constant linear term of the conditional
# (each side's wins and ties times its row), the prior precision.
#
# The columns are centred over the sides: a constant added to a column for
# both sides cancels from every outcome, so the posterior is unchanged,
# but given the latent rates gamma is then far less tied to their common
# scale, and mixes many times faster.
contest_data <- function(contest, shape_i, shape_j, sd) {
  X <- rbind(contest$Xi, contest$Xj)
  centre <- colMeans(X)
  X <- sweep(X, 2L, centre)
  P <- nrow(contest$Xi)
  list(X = X, Xi = X[seq_len(P), , drop = FALSE], Xj = X[P + seq_len(P), , drop = FALSE],
       P = P,
       linear = as.vector(crossprod(X, c(shape_i, shape_j))), games = shape_i + shape_j,
       prec = rep(1 / sd^2, ncol(X)), names = contest$info$names)
}

# The log density of gamma given the latent rates: `logA` the log of each
# stacked side's strength times its latent rate.
contest_log_target <- function(g, X, linear, logA, prec) {
  eta <- as.vector(X %*% g)
  sum(linear * g) - sum(exp(logA + eta)) + contest_log_prior(g, prec)
}

# The coefficients' Normal(0, 1 / prec) prior, up to a constant.
contest_log_prior <- function(g, prec) -0.5 * sum(prec * g * g)

# One exact draw of gamma given the latent rates: an independence
# Metropolis-Hastings step from a multivariate t (8 degrees of freedom) at
# the conditional's mode, scaled by its Hessian there. The mode is found by
# damped Newton steps from 0, so the proposal depends on the latent rates
# only, never on the current gamma: the step is exact whether or not
# Newton converged.
contest_step <- function(g, X, linear, logA, prec, df = 8) {
  p <- length(g)
  f <- function(b) contest_log_target(b, X, linear, logA, prec)
  mode <- newton_mode(f, function(b) {
    e <- exp(logA + as.vector(X %*% b))
    list(g = linear - as.vector(crossprod(X, e)) - prec * b,
         H = crossprod(X * sqrt(e)) + diag(prec, p))
  }, numeric(p))
  t_independence_step(g, f, mode, df)$value
}

# Each record's two multipliers exp(z'gamma).
contest_multipliers <- function(cd, g) lapply(contest_log_multipliers(cd, g), exp)
contest_log_multipliers <- function(cd, g)
  list(i = as.vector(cd$Xi %*% g), j = as.vector(cd$Xj %*% g))

# Columns whose two sides are equal in every game cancel from the
# likelihood: their coefficients keep their prior. Warned, by column.
contest_warn_constant <- function(cd, call) {
  same <- colSums(cd$Xi != cd$Xj) == 0
  if (!any(same)) return(invisible())
  cols <- paste0("`", cd$names[same], "`", collapse = ", ")
  warning(structure(class = c("tolvane_warning_contest", "warning", "condition"),
                    list(message = sprintf(paste(
                      "Contest column%s %s %s the same for both sides of every game:",
                      "%s cancel%s from the likelihood and %s draws follow the prior."),
                      if (sum(same) > 1L) "s" else "", cols,
                      if (sum(same) > 1L) "are" else "is",
                      if (sum(same) > 1L) "they" else "it",
                      if (sum(same) > 1L) "" else "s",
                      if (sum(same) > 1L) "their" else "its"),
                      call = call)))
}

# The contest design of predict()'s games: the two sides' rows from the
# columns `<variable>_<col>` of `newdata`, `cols` its player columns.
# Missing columns and levels the fit has not seen are refused by name.
contest_newdata <- function(info, newdata, cols, call) {
  vars <- info$columns
  for (v in vars) contest_check_sides(v, names(newdata), cols, "newdata", call)
  n <- nrow(newdata)
  if (!n) {
    none <- matrix(0, 0L, length(info$names), dimnames = list(NULL, info$names))
    return(list(X1 = none, X2 = none))
  }
  sides <- lapply(cols, function(s) contest_side_frame(newdata, vars, s, "newdata", call))
  for (v in names(info$xlevels)) {
    if (!v %in% vars) next
    for (k in 1:2) {
      x <- as.character(sides[[k]][[v]])
      new <- which(!x %in% info$xlevels[[v]])
      if (length(new))
        abort_arg("newdata", sprintf("use levels of the contest variable `%s` that the fit knows", v),
                  call = call, detail = sprintf(
                    "row %d has %s in `%s`, which no side of the fit's games has (%s)",
                    new[1], describe(x[new[1]]), contest_column(v, cols[k]),
                    known_levels(info$xlevels[[v]])))
    }
  }
  frame <- rbind(sides[[1]], sides[[2]])
  label <- function(r) sprintf("row %d (`%s`'s side)", (r - 1L) %% n + 1L,
                               cols[1L + (r > n)])
  X <- new_design(info, frame, "newdata", "contest", call, label, "side")$X
  X <- X[, info$names, drop = FALSE]
  list(X1 = X[seq_len(n), , drop = FALSE], X2 = X[n + seq_len(n), , drop = FALSE])
}

# gamma given the strengths, theta and home, the latent variables
# integrated out: the log-likelihood of the records with the sides'
# offsets, log-concave in gamma. `loglik(lambda, theta, home, gamma)` as
# bt_strength_loglik() gives it (the sides' wins times z'gamma included).
# Each coordinate is moved by a slice step (Neal, 2003), its width fixed
# from the data alone: three times the coefficient's sd at even odds.
contest_slice_setup <- function(cd) {
  diff <- cd$Xi - cd$Xj
  list(width = 3 / sqrt(colSums(cd$games * diff^2) / 4 + cd$prec))
}

contest_slice_step <- function(g, loglik, setup, prec) {
  for (k in seq_along(g)) {
    f <- function(x) {
      g[k] <- x
      loglik(g) + contest_log_prior(g, prec)
    }
    g[k] <- slice_step(g[k], f, setup$width[k])
  }
  g
}
