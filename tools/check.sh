#!/usr/bin/env bash
# Builds the package, runs R CMD check --as-cran on it (tests included), then
# the short fuzz (tools/fuzz.R) against the package the check installed.
# Fails on any ERROR or WARNING, on a compiler warning in the package's own
# code, or on a fuzz crash. Ends with the testthat totals.
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
# The package declares Encoding: UTF-8, and R CMD check switches to
# en_US.UTF-8 to read it, which a minimal system may lack ("cannot be
# honored" warnings). Run the whole check under a UTF-8 locale that exists.
if ! locale charmap 2>/dev/null | grep -qi 'utf-\?8'; then
  utf8=$(locale -a 2>/dev/null | grep -iE '^(C|en_US)\.utf-?8$' | head -n 1 || true)
  if [ -n "$utf8" ]; then
    export LANG="$utf8" LC_ALL="$utf8"
    echo "check: the session's locale is not UTF-8; running the check under $utf8"
  else
    echo "check: no UTF-8 locale found; the check may warn about the encoding"
  fi
fi
out=check
rm -rf "$out" && mkdir -p "$out"

"$R" CMD build --no-manual . >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
tarball=$(ls -t Tolvane_*.tar.gz | head -n 1)
mv "$tarball" "$out/"

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FORCE_SUGGESTS_=true
export R_MAKEVARS_USER="$PWD/tools/Makevars.strict"
# The heavier tests (skip_on_cran) take seconds: run them too.
export NOT_CRAN=true
# --as-cran wants qpdf to check PDF sizes in inst/doc; a fresh machine lacks
# it, and the package ships no PDFs, so a no-op stands in.
command -v qpdf >/dev/null || export R_QPDF=true
status=0
(cd "$out" && "$R" CMD check --as-cran --no-manual "$tarball") | tee "$out/check.log" || status=$?

rout=$(ls "$out"/Tolvane.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1 || true)
passed=0; failed=0
if [ -n "$rout" ]; then
  line=$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -n 1 || true)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"$line")
    passed=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$line")
  fi
fi

# About a minute; FUZZ_CALLS raises it.
if [ -d "$out/Tolvane.Rcheck/Tolvane" ]; then
  "$R" --vanilla --no-echo -f tools/fuzz.R --args --lib "$out/Tolvane.Rcheck" \
    --calls "${FUZZ_CALLS:-10000}" --out "$out/fuzz-crashes" || status=1
else
  echo "fuzz: not run, the check did not install the package"
  status=1
fi

if grep -n 'warning:' "$out/Tolvane.Rcheck/00install.out"; then
  echo "Compiler warnings in the package's code (above)."
  status=1
fi
if grep -qE '^Status:.*(ERROR|WARNING)' "$out/check.log" || ! grep -q '^Status:' "$out/check.log"; then
  status=1
fi
if [ "$status" -ne 0 ] && [ -n "$rout" ]; then tail -n 60 "$rout"; fi
echo "$passed passed, $failed failed"
exit "$status"
