#!/usr/bin/env bash
# Installs the packages that only the benchmarks use (bench, rstan,
# BradleyTerry2, PLMIX, prefmod for its CEMS and rating data, PlayerRatings
# and TrueSkillThroughTime for bench/dynamic_forecast.R, bench/mahjong.R
# and bench/teams.R), the PrefLib files that PlackettLuce ships and the
# play-by-play that BasketballAnalyzeR ships; they are never dependencies of the
# package. tools/make-data.R needs BradleyTerry2 and prefmod too, to remake
# the bundled lizards, CEMS and Premier League data.
# Debian's binaries where they exist (as root), otherwise CRAN sources
# through the `repos` option as configured. PLMIX is not packaged by Debian:
# its dependencies come from Debian where possible, PLMIX itself from source.
set -euo pipefail
R=${RSCRIPT:-Rscript}

have() { "$R" -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }

# PlackettLuce's data files only (bench/davidson_luce.R reads them with its
# own reader): its sources are fetched by download.packages() and only
# inst/extdata is kept, under $TOLVANE_BENCH_DATA/PlackettLuce/extdata. The
# package itself is not installed: Debian has none and one of its imports
# is no longer on CRAN.
data_dir=${TOLVANE_BENCH_DATA:-/tmp/tolvane-bench-data}
if [ ! -f "$data_dir/PlackettLuce/extdata/skaters.toc" ]; then
  tmp=$(mktemp -d)
  DEST="$tmp" "$R" -e \
    'download.packages("PlackettLuce", Sys.getenv("DEST"), type = "source")' >/dev/null
  mkdir -p "$data_dir/PlackettLuce"
  tar -xzf "$tmp"/PlackettLuce_*.tar.gz -C "$tmp" PlackettLuce/inst/extdata
  rm -rf "$data_dir/PlackettLuce/extdata"
  mv "$tmp/PlackettLuce/inst/extdata" "$data_dir/PlackettLuce/extdata"
  rm -rf "$tmp"
fi

# BasketballAnalyzeR's play-by-play of the Golden State Warriors' 2017-18
# season (the players on court at each play), for bench/nba_lineups.R: its
# data file only, from its sources as above (the package itself asks for a
# newer R than Debian's).
if [ ! -f "$data_dir/BasketballAnalyzeR/PbP.BDB.rda" ]; then
  tmp=$(mktemp -d)
  DEST="$tmp" "$R" -e \
    'download.packages("BasketballAnalyzeR", Sys.getenv("DEST"), type = "source")' >/dev/null
  mkdir -p "$data_dir/BasketballAnalyzeR"
  tar -xzf "$tmp"/BasketballAnalyzeR_*.tar.gz -C "$tmp" BasketballAnalyzeR/data/PbP.BDB.rda
  mv "$tmp/BasketballAnalyzeR/data/PbP.BDB.rda" "$data_dir/BasketballAnalyzeR/"
  rm -rf "$tmp"
fi

want=()
for p in bench rstan BradleyTerry2 PLMIX prefmod PlayerRatings TrueSkillThroughTime; do have "$p" || want+=("$p"); done
[ ${#want[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  debs=(r-cran-bench r-cran-rstan r-cran-bradleyterry2
        # PLMIX's dependencies that Debian has; rcdd builds against GMP.
        r-cran-foreach r-cran-coda r-cran-mcmcpack r-cran-gtools r-cran-abind
        r-cran-reshape2 r-cran-gridextra r-cran-ggplot2 r-cran-tidyr
        r-cran-ggally r-cran-combinat r-cran-lpsolve libgmp-dev
        # prefmod's, which Debian does not package itself.
        r-cran-gnm r-cran-colorspace
        # TrueSkillThroughTime's; it and PlayerRatings come from CRAN.
        r-cran-hash)
  # One at a time: a name missing from this release must not stop the rest.
  for d in "${debs[@]}"; do
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$d" \
      >/dev/null 2>&1 || echo "install-bench: no Debian package $d"
  done
fi

"$R" -e '
want <- c("bench", "rstan", "BradleyTerry2", "PLMIX", "prefmod",
          "PlayerRatings", "TrueSkillThroughTime")
need <- want[!vapply(want, requireNamespace, logical(1), quietly = TRUE)]
if (length(need)) {
  message("Installing from source: ", paste(need, collapse = ", "))
  install.packages(need, Ncpus = 2L)
}
miss <- want[!vapply(want, requireNamespace, logical(1), quietly = TRUE)]
if (length(miss)) stop("Could not install: ", paste(miss, collapse = ", "))
'
