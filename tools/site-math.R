# The mathematics of the site's pages as MathML, which browsers draw
# themselves: pkgdown leaves \eqn and \deqn as TeX for MathJax, which it
# loads from a CDN (or, as Debian patches it, from a path on the builder's
# own disk), so offline, or for any reader but the builder, the TeX showed
# raw. Runs on docs/ after pkgdown::build_site(), from the package root:
# Rscript tools/site-math.R [docs]
args <- commandArgs(trailingOnly = TRUE)
site <- if (length(args)) args[[1]] else "docs"
if (!dir.exists(site))
  stop("No site in ", site, "/: build it first (make site)", call. = FALSE)
if (!nzchar(Sys.which("pandoc")))
  stop("pandoc is needed to turn the TeX into MathML", call. = FALSE)

unescape <- function(x) {
  for (e in list(c("&lt;", "<"), c("&gt;", ">"), c("&quot;", "\""),
                 c("&#39;", "'"), c("&amp;", "&")))
    x <- gsub(e[[1]], e[[2]], x, fixed = TRUE)
  x
}

# One pandoc call per distinct formula: a site has a few dozen.
mathml_cache <- new.env()
mathml <- function(tex, display) {
  key <- paste(display, tex)
  if (!is.null(mathml_cache[[key]])) return(mathml_cache[[key]])
  tex <- gsub("\\s+", " ", trimws(unescape(tex)))
  src <- if (display) paste0("$$", tex, "$$") else paste0("\\(", tex, "\\)")
  out <- system2("pandoc", c("-f", "markdown+tex_math_single_backslash",
                             "-t", "html", "--mathml"),
                 input = src, stdout = TRUE)
  out <- paste(out, collapse = "\n")
  Encoding(out) <- "UTF-8"
  out <- sub("^\\s*<p>", "", sub("</p>\\s*$", "", out))
  if (!grepl("^<math", out))
    stop("pandoc could not read the formula: ", tex, call. = FALSE)
  mathml_cache[[key]] <- out
  out
}

# TeX only in the text of the body: not in the head or a tag's attributes
# (a page's description repeats its first paragraph), nor in code, where
# "$$" or "\(" are R.
convert <- function(html) {
  kept <- "(?s)\\A.*?<body[^>]*>|<(pre|code)\\b.*?</\\1>|<[^>]*>"
  at <- gregexpr(kept, html, perl = TRUE)[[1]]
  starts <- if (at[[1]] == -1) integer() else as.integer(at)
  ends <- starts + attr(at, "match.length") - 1L
  cuts <- c(1L, rbind(starts, ends + 1L), nchar(html) + 1L)
  parts <- substring(html, cuts[-length(cuts)], cuts[-1] - 1L)
  prose <- seq_along(parts) %% 2 == 1
  parts[prose] <- vapply(parts[prose], function(p) {
    m <- gregexpr("(?s)\\$\\$(.+?)\\$\\$|\\\\\\((.+?)\\\\\\)", p, perl = TRUE)
    if (m[[1]][[1]] == -1) return(p)
    found <- regmatches(p, m)[[1]]
    display <- startsWith(found, "$$")
    tex <- substr(found, 3L, nchar(found) - 2L)
    regmatches(p, m) <- list(mapply(mathml, tex, display, USE.NAMES = FALSE))
    p
  }, character(1), USE.NAMES = FALSE)
  paste(parts, collapse = "")
}

pages <- list.files(site, pattern = "\\.html$", recursive = TRUE,
                    full.names = TRUE)
changed <- 0L
for (page in pages) {
  # Pages and pandoc's output are UTF-8 whatever the locale.
  html <- paste(readLines(page, encoding = "UTF-8", warn = FALSE),
                collapse = "\n")
  new <- convert(html)
  # Nothing is left for MathJax to do, so nothing to load.
  new <- gsub("<!-- mathjax -->\\s*(<script[^>]*mathjax[^>]*></script>\\s*)*",
              "", new, perl = TRUE)
  if (!identical(new, html)) {
    writeLines(enc2utf8(new), page, useBytes = TRUE)
    changed <- changed + 1L
  }
}
message("MathML: ", length(ls(mathml_cache)), " formulas in ", changed,
        " of ", length(pages), " pages")
