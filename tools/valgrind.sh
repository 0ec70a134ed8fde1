#!/usr/bin/env bash
# Runs the test suite, then a slice of the fuzz calls, in R under valgrind's
# memcheck. Fails on a test failure or on any error valgrind reports that
# tools/valgrind.supp does not suppress (definite leaks included).
#   tools/valgrind.sh LIB    (LIB: a library holding the installed package)
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(cd "${1:?usage: tools/valgrind.sh LIB}" && pwd)
R=${R:-R}
FUZZ_CALLS=${FUZZ_CALLS:-1000}
command -v valgrind >/dev/null || { echo "valgrind is missing: apt-get install valgrind"; exit 1; }

out=$PWD/check/valgrind
rm -rf "$out" && mkdir -p "$out"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
# The tests run in this process, under valgrind: testthat's worker
# processes (Config/testthat/parallel) would run them outside it.
export TESTTHAT_PARALLEL=false
vg="valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
    --suppressions=$PWD/tools/valgrind.supp"

status=0
run() {  # name, working directory, then R's arguments
  local name=$1 dir=$2 rc=0
  shift 2
  (cd "$dir" && "$R" -d "$vg --log-file=$out/$name.log" --vanilla "$@") >"$out/$name.out" 2>&1 || rc=$?
  echo "$name: $(grep -h 'ERROR SUMMARY' "$out/$name.log" | sed 's/^==[0-9]*== //') (exit $rc)"
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 40 "$out/$name.out"
    grep -v '^==[0-9]*== *$' "$out/$name.log" | head -n 120
  fi
}

# The whole suite, heavy tests included, in two runs. test-chains.R runs as
# on CRAN: its future-plan test compares draws made under valgrind with draws
# of worker processes outside it, and valgrind does long double arithmetic
# (R's sum(), for one) in double precision, so they differ in the last bits.
# test-sbc.R runs as on CRAN too: its 700 fits take half a minute natively,
# hours under valgrind, and call the kernels only as the other tests do.
suite() {  # NOT_CRAN, then test_dir's filter arguments
  export NOT_CRAN=$1
  shift
  run "tests-$NOT_CRAN" tests -e "library(testthat); library(Tolvane)" \
    -e "test_dir('testthat', package = 'Tolvane', load_package = 'installed', $*)"
}
suite true "filter = 'chains|sbc', invert = TRUE"
suite false "filter = 'chains|sbc'"
# Calls 5 to 7 (10^8 columns) are skipped: a kernel's working space for them
# is kept in check only by the fuzz's address-space cap, which valgrind cannot
# run under.
run fuzz . --no-echo -f tools/fuzz.R --args --child --from 1 --to "$FUZZ_CALLS" \
  --skip 5,6,7 --stats "$out/fuzz-stats.rds"
exit "$status"
