# The default fit of bench/afl.R alone, bt_gibbs(train, period = "week")
# (a weekly AFL league with draws and home grounds, the walk at its
# defaults), under two or more installed versions of the package. As in
# bench/static_speed.R each fit is a child Rscript with its own library,
# the versions' children alternating; a child times the whole call (CPU
# seconds, user + system) after a short discarded fit, and reports the
# fit's own diagnostics: the largest R-hat and the lowest bulk and tail
# ESS over every quantity summary() gives. Medians over the repetitions.
#
# Rscript bench/afl_speed.R --libs=main=/tmp/a,new=/tmp/b [--reps=3] [--seed=1]
#     [--extra='warmup = 500'] [--walk-joint=name,...] [--no-walk-joint=name,...]
#   --extra  further arguments of the bt_gibbs() call, as R code
#   --walk-joint, --no-walk-joint  the versions (by name) whose fits add or
#     leave out the walk's joint move of log sigma with the innovations
#     (the same library may be named twice)
source(file.path("bench", "common.R"))
options(width = 200)

if ("--child" %in% args) {
  suppressPackageStartupMessages(library(Tolvane, lib.loc = opt("lib", NULL)))
  options(tolvane.progress = FALSE)
  joint <- opt("walk-joint", "")
  if (nzchar(joint)) {
    ns <- asNamespace("Tolvane")
    utils::assignInNamespace("dynamic_moves", c(setdiff(ns$dynamic_moves, "sigma_joint"),
                                                if (joint == "1") "sigma_joint"), "Tolvane")
  }
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  games <- afl_games()
  train <- games[!attr(games, "bridged") & !attr(games, "ahead"), ]
  call_args <- c(list(train, period = "week"),
                 eval(parse(text = sprintf("list(%s)", opt("extra", "")))))
  short <- call_args
  short[c("iter", "warmup", "chains")] <- list(20, 20, 1)
  invisible(suppressWarnings(do.call(bt_gibbs, short)))
  set.seed(as.integer(opt("seed", 1)))
  t0 <- cpu()
  fit <- quiet(do.call(bt_gibbs, call_args))
  secs <- cpu() - t0
  s <- summary(fit)
  cat(sprintf("RESULT %.4f %.5f %.1f %.1f\n", secs, max(s$rhat, na.rm = TRUE),
              min(s$ess_bulk, na.rm = TRUE), min(s$ess_tail, na.rm = TRUE)))
  quit(save = "no")
}

libs <- strsplit(strsplit(opt("libs", ""), ",")[[1]], "=")
libs <- stats::setNames(vapply(libs, `[`, "", 2), vapply(libs, `[`, "", 1))
if (!length(libs)) stop("--libs=name=library,... is needed")
reps <- as.integer(opt("reps", 3))
seed <- as.integer(opt("seed", 1))
extra <- opt("extra", "")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])

joint_on <- strsplit(opt("walk-joint", ""), ",")[[1]]
joint_off <- strsplit(opt("no-walk-joint", ""), ",")[[1]]
child <- function(lib, rep, name) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(self), "--child", paste0("--lib=", lib),
                   paste0("--walk-joint=",
                          if (name %in% joint_on) 1 else if (name %in% joint_off) 0),
                   paste0("--seed=", seed + rep), shQuote(paste0("--extra=", extra))),
                 stdout = TRUE)
  hit <- grep("^RESULT ", out, value = TRUE)
  if (!length(hit)) return(rep(NA_real_, 4))
  as.numeric(strsplit(hit, " ")[[1]][-1])
}

res <- array(NA_real_, c(reps, length(libs), 4),
             list(NULL, names(libs), c("seconds", "rhat", "ess_bulk", "ess_tail")))
for (r in seq_len(reps)) {
  order <- if (r %% 2) seq_along(libs) else rev(seq_along(libs))
  for (k in order) res[r, k, ] <- child(libs[[k]], r, names(libs)[k])
}
med <- apply(res, c(2, 3), stats::median)
cat(sprintf("bt_gibbs(train, period = \"week\"%s) on bench/afl.R's league, median of %d\n",
            if (nzchar(extra)) paste0(", ", extra) else "", reps))
print(data.frame(version = names(libs), cpu_s = round(med[, "seconds"], 2),
                 all_cpu_s = apply(round(res[, , "seconds", drop = FALSE], 1), 2, paste,
                                   collapse = " "),
                 max_rhat = round(med[, "rhat"], 4), min_ess_bulk = round(med[, "ess_bulk"]),
                 min_ess_tail = round(med[, "ess_tail"]),
                 bulk_per_s = round(med[, "ess_bulk"] / med[, "seconds"], 1)), row.names = FALSE)
