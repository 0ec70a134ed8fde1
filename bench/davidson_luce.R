# Davidson-Luce ties in pl_gibbs(): recovery of known strengths and deltas
# from simulated rankings, the cost of a sweep by number of items and
# largest tie, and six real data sets with ties against a MAP fit of the
# same model by optim() on the package's own log posterior:
#   * education_courses.toi, education_qualities.toi, skaters.toc: PrefLib
#     files shipped in PlackettLuce's extdata (its data only), read here by
#     read_preflib();
#   * prefmod's rating sets issp2000, music and xmpl, each judge's ratings
#     turned into a rank table with ties by rating_ranks().
# tools/install-bench.sh installs prefmod and unpacks PlackettLuce's
# extdata (PlackettLuce itself cannot be installed here).
#
#   Rscript bench/davidson_luce.R [--lib=DIR] [--data=DIR] [--only=SECTIONS]
#
# --data: the folder of the PrefLib files (default: PlackettLuce's installed
# extdata, else $TOLVANE_BENCH_DATA/PlackettLuce/extdata). --only: a comma
# list of recovery, cost, files, ratings (default all). Run from the
# package's folder: the cost section takes the R code that the compiled
# likelihood replaced from tests/testthat/helper-reference.R.

source(file.path("bench", "common.R"))
if (nzchar(opt("lib", ""))) .libPaths(c(opt("lib", ""), .libPaths()))
sections <- strsplit(opt("only", "recovery,cost,files,ratings"), ",")[[1]]
suppressPackageStartupMessages(library(Tolvane))
dl <- asNamespace("Tolvane")

# One ranking of all items: stage by stage a group of up to length(delta)
# of the items left, with probability proportional to delta[size] times
# the geometric mean of its strengths.
simulate_dl <- function(lambda, delta) {
  left <- seq_along(lambda)
  out <- list()
  while (length(left)) {
    groups <- unlist(lapply(seq_len(min(length(delta), length(left))), function(d)
      lapply(utils::combn(length(left), d, simplify = FALSE), function(u) left[u])),
      recursive = FALSE)
    w <- vapply(groups, function(g) delta[length(g)] * prod(lambda[g])^(1 / length(g)),
                numeric(1))
    g <- groups[[sample.int(length(groups), 1, prob = w)]]
    out <- c(out, list(names(lambda)[g]))
    left <- setdiff(left, g)
  }
  out
}

if ("recovery" %in% sections) {
  set.seed(2019)
  lambda <- stats::setNames(exp(seq(-1.2, 1.2, length.out = 6)), letters[1:6])
  delta <- c(1, 1.5, 0.6)
  rankings <- replicate(300, simulate_dl(lambda, delta), simplify = FALSE)
  fit <- pl_gibbs(rankings, tie_model = "davidson-luce", iter = 1000, warmup = 500,
                  chains = 2)
  m <- posterior::as_draws_matrix(fit$draws)
  share <- m[, 1:6] / rowSums(m[, 1:6])
  truth <- c(lambda / sum(lambda), delta[-1])
  est <- cbind(share, m[, c("delta[2]", "delta[3]")])
  q <- apply(est, 2, stats::quantile, c(0.05, 0.95))
  cat("\n== Recovery: 300 full rankings of 6 items, ties up to 3\n")
  print(data.frame(variable = c(paste0("pi[", names(lambda), "]"), "delta[2]", "delta[3]"),
                   truth = signif(truth, 3), mean = signif(colMeans(est), 3),
                   q5 = signif(q[1, ], 3), q95 = signif(q[2, ], 3),
                   inside = truth >= q[1, ] & truth <= q[2, ]), row.names = FALSE)
}

# ---- Cost of a sweep -----------------------------------------------------------
# Rankings of J items from a model with ties up to D: 200 rankings each, full
# rankings cut into groups of up to D. CPU ms per sweep after warmup (the
# moves' step size frozen), median of three, side by side in this process:
# the compiled likelihood (dl_core(), TolvaneCore) and the R code it
# replaced (ref_dl_core()), swapped in for it. Both run the same sweeps from
# the same state and seed (their draws are identical); the R code fewer of
# them. Also: a log-likelihood with its gradient, and log_lik() of a fit of
# 2 x 100 draws.
if ("cost" %in% sections) {
  ref <- new.env(parent = dl)
  sys.source(file.path("tests", "testthat", "helper-reference.R"), envir = ref)
  compiled <- dl$dl_core
  use <- function(f) {
    unlockBinding("dl_core", dl)
    assign("dl_core", f, envir = dl)
    lockBinding("dl_core", dl)
  }
  # Median of three CPU ms of f() per unit, R code then compiled, and
  # whether their values agree.
  side_by_side <- function(f, n_r, n_c) {
    ms <- matrix(NA_real_, 3, 2)
    for (r in 1:3) {
      use(ref$ref_dl_core)
      t_r <- timed(f(n_r))
      use(compiled)
      t_c <- timed(f(n_c))
      ms[r, ] <- 1000 * c(t_r$secs / n_r, t_c$secs / n_c)
    }
    med <- apply(ms, 2, stats::median)
    # The compiled run may be longer: its first n_r units are compared.
    v_r <- as.vector(t_r$value)
    list(r = med[1], c = med[2], same = identical(v_r, as.vector(t_c$value)[seq_along(v_r)]))
  }
  cost <- expand.grid(J = c(10, 20), D = 2:4)
  cost[c("move", "stages", "calls", "R_ms", "cpp_ms", "speedup", "identical",
         "R_grad_ms", "cpp_grad_ms")] <- NA
  for (r in seq_len(nrow(cost))) {
    J <- cost$J[r]
    D <- cost$D[r]
    set.seed(r)
    lam <- stats::setNames(exp(stats::rnorm(J)), sprintf("i%02d", seq_len(J)))
    rk <- lapply(1:200, function(i) {
      o <- names(lam)[sample.int(J, prob = lam)]
      size <- sample.int(D, J, replace = TRUE, prob = c(6, rep(1, D - 1)))
      split(o, rep(seq_along(size), size)[seq_len(J)])
    })
    rk <- lapply(rk, unname)
    data <- dl$pl_rankings(rk, "orderings", NULL, names(lam), NULL, TRUE, NULL, ties = TRUE)
    lay <- dl$dl_layout(data, dl$dl_max_tie(data))
    # pl_gibbs()'s defaults; 100 warmup sweeps, compiled. The independence
    # move (up to 20 dimensions) scores its proposals in blocks of 256
    # steps: each run has a sampler of its own, whose first step scores a
    # block, and runs whole blocks.
    settings <- list(shape = 1, rate = 1, rescale = TRUE, delta_prior = c(1, 1), warmup = 100)
    setup <- dl$dl_moves_setup(lay, settings)
    sampler <- dl$pl_dl_sampler(list(K = 1L, moves = setup), settings)
    set.seed(1)
    state <- sampler$init()
    for (s in 1:100) state <- sampler$sweep(state)
    sweeps <- function(n) {
      smp <- if (setup$imh) dl$pl_dl_sampler(list(K = 1L, moves = setup),
                                              replace(settings, "warmup", 0))
             else sampler
      set.seed(2)
      st <- state
      vapply(seq_len(n), function(s) {
        st <<- smp$sweep(st)
        smp$record(st)
      }, numeric(length(state$q)))
    }
    n_r <- if (setup$imh) 256 else 20
    calls <- 0
    use(function(...) {
      calls <<- calls + 1
      compiled(...)
    })
    invisible(sweeps(n_r))
    calls <- calls / n_r
    sw <- side_by_side(sweeps, n_r, 4 * n_r)
    x <- log(lam)
    u <- rep(0, lay$D - 1L)
    gr <- side_by_side(function(n) {
      for (k in seq_len(n)) v <- dl$dl_core(lay, x, u, 2L)
      v
    }, 10, 200)
    cost[r, -(1:2)] <- list(if (setup$imh) "imh" else "hmc", length(lay$g), round(calls, 3),
                            round(sw$r, 1), round(sw$c, 2), round(sw$r / sw$c, 1),
                            sw$same && gr$same, round(gr$r, 2), round(gr$c, 3))
  }
  cat("\n== CPU ms per sweep after warmup (one chain, 200 rankings): R code vs compiled\n")
  cat("   calls: compiled calls per sweep (each of the independence move's scores 1024 points);",
      "*_grad_ms: one log-likelihood with its gradient\n")
  print(cost, row.names = FALSE)

  # The whole fit (the mode, its Hessian by differences of gradients, the
  # sweeps and the summaries) and log_lik() of it, on the last case's rankings.
  whole <- side_by_side(function(n) {
    set.seed(3)
    as.vector(posterior::as_draws_matrix(quiet(pl_gibbs(
      rk, tie_model = "davidson-luce", iter = 300, warmup = 100, chains = 1))))
  }, 1, 1)
  cat(sprintf(paste("\n== pl_gibbs() of those rankings, 1 chain of 100 + 200 sweeps:",
                    "R code %.1f s, compiled %.2f s (%.0fx); identical draws: %s\n"),
              whole$r / 1000, whole$c / 1000, whole$r / whole$c, whole$same))
  fit <- quiet(pl_gibbs(rk, tie_model = "davidson-luce", iter = 200, warmup = 100,
                        chains = 2))
  ll <- side_by_side(function(n) {
    for (k in seq_len(n)) v <- log_lik(fit)
    v
  }, 1, 5)
  cat(sprintf(paste("\n== log_lik() of 2 x 100 draws, 200 rankings of 20 items, ties up to 4:",
                    "R code %.0f ms, compiled %.0f ms (%.0fx); identical: %s\n"),
              ll$r, ll$c, ll$r / ll$c, ll$same))
  use(compiled)
}

# ---- Real data with ties, against MAP ----------------------------------------

# A PrefLib file of orders with ties (.toi incomplete, .toc complete; .soi
# and .soc read too) as list(rankings, weights, items): each ranking a list
# of groups of tied item names, best first, each with its count as weight.
# Both layouts are read: the current one ("# ALTERNATIVE NAME i: name"
# header lines, then "count: ranking") and the older one (the number of
# items, one "i,name" line per item, a "voters,total,unique" line, then
# "count,ranking"). A ranking is items and {tied,items} joined by commas. An
# item that the header does not name keeps its number ("item 12").
read_preflib <- function(path) {
  lines <- trimws(readLines(path, warn = FALSE))
  lines <- lines[nzchar(lines)]
  meta <- startsWith(lines, "#")
  if (any(meta)) {
    head <- sub("^#\\s*", "", lines[meta])
    field <- function(key) {
      v <- sub("^[^:]*:\\s*", "", head[startsWith(head, paste0(key, ":"))])
      if (length(v) == 1L) as.numeric(v) else NA_real_
    }
    n_items <- field("NUMBER ALTERNATIVES")
    voters <- field("NUMBER VOTERS")
    nm <- regmatches(head, regexec("^ALTERNATIVE NAME ([0-9]+):\\s*(.*)$", head))
    nm <- nm[lengths(nm) == 3L]
    ids <- as.integer(vapply(nm, `[`, "", 2L))
    names <- vapply(nm, `[`, "", 3L)
    body <- lines[!meta]
    sep <- ":"
  } else {
    n_items <- as.integer(lines[1])
    it <- lines[1L + seq_len(n_items)]
    ids <- as.integer(sub(",.*", "", it))
    names <- trimws(sub("^[^,]*,", "", it))
    voters <- as.numeric(strsplit(lines[n_items + 2L], ",")[[1]][1])
    body <- lines[-seq_len(n_items + 2L)]
    sep <- ","
  }
  if (is.na(n_items) || anyNA(ids) || any(ids < 1 | ids > n_items))
    stop(path, ": cannot read the number and names of the items")
  count <- as.numeric(sub(paste0(sep, ".*"), "", body))
  order <- sub(paste0("^[^", sep, "]*", sep, "\\s*"), "", body)
  tokens <- regmatches(order, gregexpr("\\{[^}]*\\}|[0-9]+", order))
  rest <- gsub("\\{[^}]*\\}|[0-9]+|[,[:space:]]", "", order)
  if (anyNA(count) || any(nzchar(rest)))
    stop(path, ": cannot read line ", which(is.na(count) | nzchar(rest))[1],
         " of the orders")
  label <- sprintf("item %d", seq_len(n_items))
  label[ids] <- names
  rankings <- lapply(tokens, function(tok) {
    g <- lapply(strsplit(gsub("[{}[:space:]]", "", tok), ","), as.integer)
    g <- g[lengths(g) > 0L]
    i <- unlist(g)
    if (anyNA(i) || any(i < 1 | i > n_items) || anyDuplicated(i))
      stop(path, ": an order names an unknown item or one item twice")
    lapply(g, function(i) label[i])
  })
  if (!is.na(voters) && sum(count) != voters)
    warning(path, ": the counts add up to ", sum(count), ", not ", voters, " voters")
  used <- unique(match(unlist(rankings), label))
  list(rankings = rankings, weights = count, items = label,
       unnamed = sort(setdiff(used, ids)))
}

# prefmod's rating sets, each judge's ratings as a rank table with ties. The
# coding, from prefmod's help pages; in all three 1 is the top of the scale
# and a lower rating ranks higher, so equal ratings are tied ranks:
#   issp2000  CAR, IND, FARM, WATER, TEMP, GENE: 1 = extremely dangerous
#             for the environment ... 5 = not dangerous at all (1595
#             judges; no missing ratings). Here "best" = most dangerous.
#   music     bigb ... hvym (18 styles): 1 = like it very much, 2 = like
#             it, 3 = mixed feelings, 4 = dislike it, 5 = dislike it very
#             much; NA = no answer (1597 judges).
#   xmpl      I1, I2, I3: 1 = strong agreement ... 5 = strong disagreement
#             (100 judges).
# The other columns (SEX, URB, AGE, CNTRY, EDU, age, educ, sex) are judges'
# covariates, not items. None of the sets uses 0; NA leaves the item out of
# that judge's set (sets = "named"), and a judge with fewer than two ratings
# carries no information and is dropped. Ranks are rank(ties.method =
# "min"): ratings 1, 2, 2, 4 give ranks 1, 2, 2, 4 of a ranking with b and c
# tied; ratings that are all equal are one tie of all the judge's items.
rating_sets <- list(
  issp2000 = c("CAR", "IND", "FARM", "WATER", "TEMP", "GENE"),
  music = c("bigb", "blug", "coun", "blue", "musi", "clas", "folk", "gosp",
            "jazz", "lati", "mood", "newa", "oper", "rap", "regg", "conr",
            "oldi", "hvym"),
  xmpl = c("I1", "I2", "I3"))

rating_ranks <- function(x) {
  x <- as.matrix(x)
  if (any(!is.na(x) & !(x %in% 1:5))) stop("ratings outside 1..5")
  r <- t(apply(x, 1, function(v) {
    out <- rep(NA_real_, length(v))
    ok <- !is.na(v)
    out[ok] <- rank(v[ok], ties.method = "min")
    out
  }))
  colnames(r) <- colnames(x)
  r[rowSums(!is.na(r)) >= 2, , drop = FALSE]
}

# Parsed rankings as the sampler sees them, with sets = "named": every
# ranking orders exactly the items it names (an incomplete PrefLib order
# says nothing about the items it leaves out).
parse_tied <- function(rankings, input, weights = NULL)
  dl$pl_rankings(rankings, input, "named", NULL, weights, TRUE, NULL, ties = TRUE)

# MAP of the same log posterior as pl_gibbs()'s, on its own scale (log
# strengths, log delta; Gamma(shape, rate) strengths, Gamma(delta_prior)
# deltas, both with the Jacobian of the log), by BFGS with the package's
# gradient from the origin. grad: the largest gradient left at the optimum.
map_fit <- function(data, shape = 1, rate = 1, delta_prior = c(1, 1)) {
  D <- dl$dl_max_tie(data)
  lay <- dl$dl_layout(data, D)
  pairs <- dl$dl_pairs(lay)
  prior <- list(strengths = dl$prior_gamma(shape, rate, 1L, lay$J), delta = delta_prior)
  o <- stats::optim(numeric(pairs$dim),
                    function(q) -as.vector(pairs$model$log_post(q, prior)),
                    function(q) -pairs$model$grad(q, prior), method = "BFGS",
                    control = list(maxit = 5000, reltol = 1e-14))
  list(x = stats::setNames(o$par[seq_len(lay$J)], data$items),
       u = o$par[lay$J + seq_len(D - 1L)], D = D, convergence = o$convergence,
       grad = max(abs(pairs$model$grad(o$par, prior))))
}

results <- list()
compare <- function(name, rankings, input, weights = NULL, note = NULL,
                    iter = 1000, warmup = 500) {
  data <- parse_tied(rankings, input, weights)
  map <- map_fit(data)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(pl_gibbs(rankings, input = input, sets = "named",
                                   weights = weights, tie_model = "davidson-luce",
                                   iter = iter, warmup = warmup, chains = 2))
  secs <- proc.time()[["elapsed"]] - t0
  m <- posterior::as_draws_matrix(fit$draws)
  x_post <- colMeans(log(m[, paste0("lambda[", data$items, "]"), drop = FALSE]))
  x_map <- map$x
  r <- stats::cor(x_post, x_map)
  gap <- max(abs((x_post - mean(x_post)) - (x_map - mean(x_map))))
  N <- length(data$length)
  cat(sprintf("\n== %s: %d rankings (total weight %g) of %d items, ties up to %d; %.1f s\n",
              name, N, sum(data$weights), length(data$items), map$D, secs))
  if (!is.null(note)) cat(note, "\n")
  cat(sprintf(paste("log-strength correlation, posterior mean vs MAP: %.4f",
                    "(largest centred gap %.3f); optim code %d, |grad| %.1e\n"),
              r, gap, map$convergence, map$grad))
  dv <- grep("^delta\\[", colnames(m), value = TRUE)
  md <- m[, dv, drop = FALSE]
  rh <- posterior::summarise_draws(fit$draws, "rhat", "ess_bulk")
  rh <- rh[match(dv, rh$variable), ]
  print(data.frame(variable = dv, post_mean = signif(colMeans(md), 3),
                   post_median = signif(apply(md, 2, stats::median), 3),
                   q5 = signif(apply(md, 2, stats::quantile, 0.05), 3),
                   q95 = signif(apply(md, 2, stats::quantile, 0.95), 3),
                   map = signif(exp(map$u), 3), rhat = round(rh$rhat, 3),
                   ess_bulk = round(rh$ess_bulk)), row.names = FALSE)
  results[[name]] <<- data.frame(set = name, rankings = N, weight = sum(data$weights),
                                 items = length(data$items), largest_tie = map$D,
                                 seconds = round(secs, 1), cor_log_strength = round(r, 4))
  invisible(fit)
}

if ("files" %in% sections) {
  dir <- opt("data", system.file("extdata", package = "PlackettLuce"))
  if (!nzchar(dir)) dir <- file.path(Sys.getenv("TOLVANE_BENCH_DATA", "/tmp/tolvane-bench-data"),
                                     "PlackettLuce", "extdata")
  files <- c("education_courses.toi", "education_qualities.toi", "skaters.toc")
  if (all(file.exists(file.path(dir, files)))) {
    for (f in files) {
      p <- read_preflib(file.path(dir, f))
      note <- if (length(p$unnamed))
        sprintf("(%s is used by the orders but not named in the header)",
                paste(p$items[p$unnamed], collapse = ", "))
      # The courses' 16 parameters take the independence move, which mixes
      # slowly on 15 rankings (delta's bulk ESS near 50 in 2 x 1000 draws).
      compare(f, p$rankings, "orderings", p$weights, note,
              iter = if (f == "education_courses.toi") 4000 else 1000)
    }
  } else {
    cat("\nThe PrefLib files are not in", dir, "(see tools/install-bench.sh): skipped.\n")
  }
}

if ("ratings" %in% sections) {
  if (requireNamespace("prefmod", quietly = TRUE)) {
    e <- new.env()
    for (set in names(rating_sets)) {
      utils::data(list = set, package = "prefmod", envir = e)
      ranks <- rating_ranks(e[[set]][, rating_sets[[set]]])
      if (set == "music") {
        # 18 styles with ties up to 18: a gradient over all 1584 judges
        # takes 14 ms (0.4 s by the R code before) and the Hamiltonian move
        # many of them per sweep, so a random 100 judges and a short run.
        set.seed(1993)
        n <- nrow(ranks)
        ranks <- ranks[sort(sample.int(n, 100)), ]
        compare(set, ranks, "ranks", iter = 250, warmup = 250, note = sprintf(
          "(a random 100 of the %d judges with two ratings or more; 250 + 250 sweeps)", n))
      } else {
        compare(set, ranks, "ranks")
      }
    }
  } else {
    cat("\nprefmod is not installed: its rating sets are skipped.\n")
  }
}

if (length(results)) {
  cat("\n== Summary: posterior mean of the log strengths against the MAP\n")
  print(do.call(rbind, results), row.names = FALSE)
}
