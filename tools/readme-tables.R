# Puts the benches' tables into README.md: each block between
#   <!-- table: NAME -->  and  <!-- end table -->
# becomes bench/results/NAME.md as the bench last wrote it (see publish()
# in bench/common.R). Run from the package's folder after the benches:
#   Rscript tools/readme-tables.R [README.md]
args <- commandArgs(TRUE)
file <- if (length(args)) args[1] else "README.md"
lines <- readLines(file)
open <- grep("^<!-- table: [A-Za-z0-9_.-]+ -->$", lines)
close <- grep("^<!-- end table -->$", lines)
if (length(open) != length(close) || any(close <= open) ||
    any(utils::head(close, -1) >= utils::tail(open, -1)))
  stop("unmatched table markers in ", file, call. = FALSE)
out <- character(0)
from <- 1L
for (k in seq_along(open)) {
  name <- sub("^<!-- table: (.*) -->$", "\\1", lines[open[k]])
  result <- file.path("bench/results", paste0(name, ".md"))
  body <- if (file.exists(result)) readLines(result) else {
    message("no ", result, " (run its bench): the table stays as it is")
    lines[seq_len(close[k] - open[k] - 1L) + open[k]]
  }
  out <- c(out, lines[from:open[k]], body, lines[close[k]])
  from <- close[k] + 1L
}
out <- c(out, if (from <= length(lines)) lines[from:length(lines)])
writeLines(out, file)
cat(sprintf("%s: %d tables\n", file, length(open)))
