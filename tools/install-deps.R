# Installs from CRAN every package that DESCRIPTION needs (Depends, Imports,
# LinkingTo, Suggests) and that is not installed yet.
fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
desc <- read.dcf("DESCRIPTION", fields = fields)
deps <- unlist(lapply(desc[!is.na(desc)], function(x) {
  x <- trimws(strsplit(x, ",")[[1]])
  sub("[ (].*$", "", x[nzchar(x)])
}))
deps <- setdiff(unique(deps), c("R", rownames(installed.packages())))
if (length(deps)) {
  if (is.null(getOption("repos")) || getOption("repos")[["CRAN"]] == "@CRAN@") {
    options(repos = c(CRAN = "https://cloud.r-project.org"))
  }
  message("Installing: ", paste(deps, collapse = ", "))
  install.packages(deps, Ncpus = 2L)
  missing <- setdiff(deps, rownames(installed.packages()))
  if (length(missing)) stop("Could not install: ", paste(missing, collapse = ", "))
}
