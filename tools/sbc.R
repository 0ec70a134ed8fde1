# Simulation-based calibration (Talts et al., 2018) of the samplers. For
# each model of the table in tests/testthat/helper-sbc.R: draw parameters
# from the prior, data from the model, fit with bt_gibbs() or pl_gibbs(), and
# rank each true identified quantity among thinned posterior draws. Prints,
# per model, the uniformity p-values of every quantity, the model's combined
# p-value and a one-line verdict; writes the rank histograms to a PDF.
# Exits 1 if any model fails.
#
#   Rscript tools/sbc.R [--size small|large] [--replicates N] [--models a,b]
#                       [--seed S] [--cores C] [--pdf FILE] [--lib DIR]
#                       [--rate-off-by-one]
#
# --rate-off-by-one plants a fault in every sampler (one conditional rate
# too large by a few units; see sbc_with_rate_off()): every model must then
# fail.

opt <- list(size = "large", replicates = 0, models = "", seed = 1, cores = 1,
            pdf = "sbc.pdf", lib = "", rate_off_by_one = FALSE)
args <- commandArgs(trailingOnly = TRUE)
while (length(args)) {
  key <- gsub("-", "_", sub("^--", "", args[1]))
  if (!key %in% names(opt)) stop("unknown option ", args[1])
  if (is.logical(opt[[key]])) {
    opt[[key]] <- TRUE
    args <- args[-1]
  } else {
    opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(args[2]) else args[2]
    args <- args[-(1:2)]
  }
}
if (nzchar(opt$lib)) .libPaths(c(normalizePath(opt$lib), .libPaths()))
suppressPackageStartupMessages(library(Tolvane))

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
helpers <- file.path(dirname(normalizePath(script)), "..", "tests", "testthat")
source(file.path(helpers, "helper-fixtures.R"))
source(file.path(helpers, "helper-sbc.R"))

size <- sbc_sizes[[opt$size]]
if (is.null(size)) stop("--size must be one of ", toString(names(sbc_sizes)))
if (opt$replicates > 0) size$replicates <- opt$replicates
models <- if (nzchar(opt$models)) strsplit(opt$models, ",")[[1]] else names(sbc_models)
unknown <- setdiff(models, names(sbc_models))
if (length(unknown)) stop("unknown model ", unknown[1], "; models: ", toString(names(sbc_models)))
run <- if (opt$rate_off_by_one) sbc_with_rate_off else identity

cat(sprintf("SBC, %s size: %d replicates per model, %d kept draws each, %d bins, seed %g%s\n",
            opt$size, as.integer(size$replicates), as.integer(size$draws),
            as.integer(size$bins), opt$seed,
            if (opt$rate_off_by_one) ", with a conditional rate off" else ""))
cat("lambda[...] are shares: strengths over the total of their group or cluster.\n\n")

t_all <- Sys.time()
results <- list()
for (name in models) {
  model <- sbc_models[[name]]
  t0 <- Sys.time()
  ranks <- run(sbc_ranks(model, size, seed = opt$seed, cores = opt$cores))
  secs <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  u <- sbc_uniformity(ranks, size$bins)
  pass <- u$p >= sbc_alpha
  worst <- rownames(which(u$tests == min(u$tests), arr.ind = TRUE))[1]
  p <- format.pval(u$p, digits = 3, eps = 1e-16)
  p <- if (startsWith(p, "<")) paste("p <", substring(p, 2)) else paste("p =", p)
  verdict <- if (pass) sprintf("PASS  %-11s ranks uniform (%s)", name, p)
  else sprintf("FAIL  %-11s ranks not uniform (%s; worst: %s)", name, p, worst)
  cat(sprintf("== %s: %s\n", name, model$title))
  cat(sprintf("   every %dth draw kept after %d warmup sweeps; median ESS of the %d kept draws %.0f; %.0f s\n",
              as.integer(model$thin), as.integer(size$warmup), as.integer(size$draws),
              stats::median(attr(ranks, "ess")), secs))
  cat(sprintf("   %-14s %9s %9s\n", "quantity", "chisq p", "KS p"))
  for (q in rownames(u$tests))
    cat(sprintf("   %-14s %9.3g %9.3g\n", q, u$tests[q, "chisq"], u$tests[q, "ks"]))
  cat(sprintf("   combined (Bonferroni over %d tests): %s\n", length(u$tests), p))
  cat(verdict, "\n\n", sep = "")
  results[[name]] <- list(model = model, ranks = ranks, u = u, verdict = verdict)
}

# Rank histograms: one page per model, one panel per quantity, with the
# count expected in each bin and its central 99% binomial range.
grDevices::pdf(opt$pdf, width = 10, height = 7.5)
for (name in names(results)) {
  r <- results[[name]]
  P <- ncol(r$ranks)
  cols <- ceiling(sqrt(P))
  graphics::par(mfrow = c(ceiling(P / cols), cols), mar = c(2, 2, 2, 0.5),
                oma = c(0, 0, 3, 0))
  S <- nrow(r$ranks)
  L1 <- attr(r$ranks, "draws") + 1
  band <- stats::qbinom(c(0.005, 0.995), S, 1 / size$bins)
  for (q in colnames(r$ranks)) {
    counts <- tabulate(r$ranks[, q] %/% (L1 / size$bins) + 1, size$bins)
    graphics::barplot(counts, space = 0, ylim = c(0, max(counts, band[2]) * 1.05),
                      main = q, cex.main = 0.9, col = "grey80", border = "grey40")
    graphics::rect(0, band[1], size$bins, band[2], col = grDevices::adjustcolor("steelblue", 0.2),
                   border = NA)
    graphics::abline(h = S / size$bins, col = "steelblue")
  }
  graphics::mtext(paste0(name, ": ", r$model$title, "\n", trimws(r$verdict)),
                  outer = TRUE, cex = 0.9)
}
invisible(grDevices::dev.off())

cat("Summary:\n")
for (r in results) cat("  ", r$verdict, "\n", sep = "")
cat(sprintf("%d models, %d failed, %.0f s; rank histograms in %s\n", length(results),
            sum(!vapply(results, function(r) r$u$p >= sbc_alpha, TRUE)),
            as.numeric(difftime(Sys.time(), t_all, units = "secs")), opt$pdf))
quit(status = if (all(vapply(results, function(r) r$u$p >= sbc_alpha, TRUE))) 0 else 1)
