# CPU seconds of column_summaries() (mean, sd, quantiles, R-hat, bulk and
# tail ESS of every variable) on draws of a fit's shape, under two or more
# installed versions of the package: each timing a child Rscript with its
# own library, the versions' children alternating; medians over the
# repetitions. Shapes: `afl`, the weekly AFL league over time (4 chains x
# 2000 draws of 2700 trajectory points); `sim1000`, a static fit of 1000
# simulated players (4 x 1000 of 1000 strengths). The draws are AR(1)
# series (coefficient --phi), so that the ESS look past a few lags.
#
# Rscript bench/summaries.R --libs=main=/tmp/a,new=/tmp/b [--reps=3] [--phi=0.5]
source(file.path("bench", "common.R"))
options(width = 200)
shapes <- list(afl = c(2000, 4, 2700), sim1000 = c(1000, 4, 1000))

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = opt("lib", NULL)))
  shape <- shapes[[opt("shape", "afl")]]
  set.seed(1)
  e <- array(stats::rnorm(prod(shape)), shape)
  x <- e
  for (i in seq_len(shape[1])[-1]) x[i, , ] <- opt("phi", 0.5) * x[i - 1L, , ] + e[i, , ]
  rm(e)
  t <- timed(asNamespace("Tolvane")$column_summaries(x, probs = c(0.05, 0.5, 0.95)))
  cat(sprintf("RESULT %.4f %.6f\n", t$secs, sum(t$value$ess_bulk + t$value$ess_tail)))
  quit(save = "no")
}

libs <- strsplit(strsplit(opt("libs", ""), ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2), vapply(libs, `[`, "", 1))
if (!length(libs)) stop("--libs=name=library,... is needed")
reps <- as.integer(opt("reps", 3))
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
child <- function(lib, shape) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(self), "--child", paste0("--lib=", lib), paste0("--shape=", shape),
                   paste0("--phi=", opt("phi", 0.5))), stdout = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) return(c(NA_real_, NA_real_))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}
for (shape in names(shapes)) {
  res <- array(NA_real_, c(reps, length(libs), 2), list(NULL, names(libs), c("secs", "check")))
  for (r in seq_len(reps)) {
    order <- if (r %% 2) seq_along(libs) else rev(seq_along(libs))
    for (k in order) res[r, k, ] <- child(libs[[k]], shape)
  }
  cat(sprintf("%s (%s draws x chains x variables), CPU s of column_summaries(), median of %d:\n",
              shape, paste(shapes[[shape]], collapse = " x "), reps))
  print(data.frame(secs = apply(res[, , 1, drop = FALSE], 2, stats::median),
                   sum_of_ess = apply(res[, , 2, drop = FALSE], 2, stats::median)))
}
