# Installs the packages a make target needs that are missing (or older than
# DESCRIPTION asks), and nothing more:
#   Rscript tools/install-deps.R install   # install the package, build its vignette
#   Rscript tools/install-deps.R test      # and the suggested packages, for R CMD check
#   Rscript tools/install-deps.R install pkgdown   # named extras on top
# As root on Debian, each package comes as Debian's prebuilt binary
# (r-cran-<name>) through apt. Whatever apt cannot provide, and everything
# elsewhere, is installed from the CRAN mirror of the `repos` option.
args <- commandArgs(trailingOnly = TRUE)
target <- if (length(args)) args[1] else "install"
if (!target %in% c("install", "test"))
  stop("usage: Rscript tools/install-deps.R install|test [package ...]")

# "a, b (>= 1.0)" -> data frame of name and minimum version.
parse_deps <- function(x) {
  if (is.na(x)) return(data.frame(name = character(), min = character()))
  x <- trimws(strsplit(gsub("\\s+", " ", x), ",")[[1]])
  x <- x[nzchar(x)]
  data.frame(name = sub(" ?\\(.*$", "", x),
             min = ifelse(grepl(">=", x), sub("^.*>= ?([^)]+)\\).*$", "\\1", x), NA),
             stringsAsFactors = FALSE)
}
desc <- read.dcf("DESCRIPTION")[1, ]
fields <- c("Depends", "Imports", "LinkingTo", "VignetteBuilder",
            if (target == "test") "Suggests")
deps <- do.call(rbind, lapply(desc[intersect(fields, names(desc))], parse_deps))
# The vignettes' output format (html_vignette) comes from rmarkdown, which
# needs pandoc (Debian's r-cran-rmarkdown brings it); loo computes the
# model comparison that a vignette shows.
deps <- rbind(deps, data.frame(name = c("rmarkdown", "loo", args[-1]), min = NA))
deps <- deps[deps$name != "R" & !duplicated(deps$name), , drop = FALSE]

missing_deps <- function() {
  ok <- vapply(seq_len(nrow(deps)), function(i) {
    if (!nzchar(system.file(package = deps$name[i]))) return(FALSE)
    is.na(deps$min[i]) ||
      utils::packageVersion(deps$name[i]) >= package_version(deps$min[i])
  }, logical(1))
  deps$name[!ok]
}

todo <- missing_deps()
if (!length(todo)) {
  message("All packages for `make ", target, "` are installed.")
  quit(save = "no")
}

apt_usable <- file.exists("/etc/debian_version") &&
  nzchar(Sys.which("apt-get")) && Sys.info()[["effective_user"]] == "root"
if (apt_usable) {
  lists <- list.files("/var/lib/apt/lists", pattern = "_Packages")
  if (!length(lists)) system2("apt-get", "update")
  debian <- paste0("r-cran-", tolower(todo))
  known <- vapply(debian, function(p) {
    out <- suppressWarnings(system2("apt-cache", c("policy", p), stdout = TRUE,
                                    stderr = FALSE))
    any(grepl("Candidate: [^(]", out))
  }, logical(1))
  if (any(known)) {
    message("Installing Debian's binaries: ", paste(debian[known], collapse = " "))
    Sys.setenv(DEBIAN_FRONTEND = "noninteractive")
    status <- system2("apt-get", c("install", "-y", "--no-install-recommends",
                                   debian[known]))
    if (status != 0) {
      # Package lists that are out of date name files the mirror no longer has.
      system2("apt-get", "update")
      system2("apt-get", c("install", "-y", "--no-install-recommends",
                           debian[known]))
    }
  }
  todo <- missing_deps()
}

if (length(todo)) {
  repos <- getOption("repos")
  if (!length(repos) || any(is.na(repos) | repos == "@CRAN@"))
    stop("No CRAN mirror is set, so these packages cannot be installed: ",
         paste(todo, collapse = ", "), ". Set one in ~/.Rprofile, e.g. ",
         "options(repos = c(CRAN = \"<address of a CRAN mirror>\")), or ",
         "install the packages yourself.", call. = FALSE)
  lib <- .libPaths()[1]
  if (file.access(lib, 2) != 0) {
    # Not allowed to write to the site library: use the user's library,
    # which R puts on the library path from now on.
    lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing from ", paste(repos, collapse = ", "), " into ", lib, ": ",
          paste(todo, collapse = ", "))
  utils::install.packages(todo, lib = lib, repos = repos,
                          Ncpus = max(1L, parallel::detectCores(), na.rm = TRUE))
  todo <- missing_deps()
}
if (length(todo)) stop("Could not install: ", paste(todo, collapse = ", "),
                       call. = FALSE)
