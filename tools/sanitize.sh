#!/usr/bin/env bash
# Runs the test suite, then the short fuzz, against the package built with
# AddressSanitizer and UndefinedBehaviorSanitizer (tools/Makevars.sanitize),
# as CRAN's sanitizer checks do. Fails on a test failure or on any
# sanitizer report that tools/asan.supp or tools/ubsan.supp does not
# suppress (only reports from R itself belong there).
#   tools/sanitize.sh LIB    (LIB: a library holding the instrumented package)
#
# The stock R is not built with ASan, so the ASan runtime is preloaded into
# it (it must come first among the libraries, or it refuses to start) and
# with it into every process that R starts: R's front-end script runs sed
# and uname, and the tests start worker R processes. Hence:
#   detect_leaks=0            LeakSanitizer would fail those tools on their
#                             own small leaks at exit; leaks in the package
#                             are valgrind's to find (make valgrind).
#   allocator_may_return_null R expects a failed malloc to return NULL (its
#                             "cannot allocate" error); ASan would abort.
#   halt_on_error=1 (UBSan)   a report ends the process, so that one in a
#                             worker process, whose output nobody reads,
#                             still fails its test.
# ASan writes its reports to files under check/sanitize (one per process).
# UBSan ignores log_path when ASan's runtime is loaded too, so its reports
# are found in the output of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$(cd "${1:?usage: tools/sanitize.sh LIB}" && pwd)
R=${R:-R}
FUZZ_CALLS=${FUZZ_CALLS:-10000}
# A plain build here would make every check below pass without checking.
for so in "$lib"/Tolvane/libs/Tolvane.so "$lib"/Tolvane/libs/TolvaneCore.so; do
  libs=$(ldd "$so" 2>&1 || true)
  if [[ "$libs" != *libasan* || "$libs" != *libubsan* ]]; then
    echo "$so is not built with the sanitizers (R_MAKEVARS_USER=tools/Makevars.sanitize)"
    exit 1
  fi
done
cxx=$("$R" CMD config CXX | cut -d' ' -f1)
asan=$("$cxx" -print-file-name=libasan.so)
[ -e "$asan" ] || { echo "no ASan runtime for $cxx"; exit 1; }

out=$PWD/check/sanitize
rm -rf "$out" && mkdir -p "$out"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
export LD_PRELOAD="$asan"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$out/report-asan:suppressions=$PWD/tools/asan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tools/ubsan.supp"

reports() { find "$out" -maxdepth 1 -name 'report-*' | wc -l; }
ubsan_reports() { grep -c 'runtime error:' "$@" || true; }

status=0
run() {  # name, working directory, then R's arguments
  local name=$1 dir=$2 rc=0 before after t0
  shift 2
  before=$(reports)
  t0=$SECONDS
  (cd "$dir" && "$R" --vanilla "$@") >"$out/$name.out" 2>&1 || rc=$?
  after=$(( $(reports) - before + $(ubsan_reports "$out/$name.out") ))
  echo "$name: $after sanitizer reports, exit $rc, $((SECONDS - t0)) s"
  if [ "$rc" -ne 0 ] || [ "$after" -ne 0 ]; then
    status=1
    tail -n 40 "$out/$name.out"
  fi
}

# The sanitizers must be live: a heap overflow and a signed overflow in a
# scrap library built with the same flags must each be reported.
canary=$out/canary
mkdir -p "$canary"
cat >"$canary/canary.cpp" <<'EOF'
#include <R.h>
#include <Rinternals.h>
#include <climits>
extern "C" SEXP heap_overflow(SEXP n) {
    int* p = new int[Rf_asInteger(n)];
    int x = p[Rf_asInteger(n)];
    delete[] p;
    return Rf_ScalarInteger(x);
}
extern "C" SEXP signed_overflow(SEXP n) {
    int x = INT_MAX - 1;
    return Rf_ScalarInteger(x + Rf_asInteger(n));
}
EOF
(export R_MAKEVARS_USER=$PWD/tools/Makevars.sanitize; cd "$canary" &&
  "$R" CMD SHLIB -o canary.so canary.cpp >build.log 2>&1) || { cat "$canary/build.log"; exit 1; }
canary_run() {  # routine; prints the reports it caused
  rm -f "$out"/report-*
  "$R" --vanilla --no-echo -e "dyn.load('$canary/canary.so'); invisible(.Call('$1', 4L))" \
    2>&1 || true
  cat "$out"/report-* 2>/dev/null
  rm -f "$out"/report-*
}
heap=$(canary_run heap_overflow)
signed=$(canary_run signed_overflow)
if [[ "$heap" != *heap-buffer-overflow* ]] ||
   [[ "$signed" != *"runtime error: signed integer overflow"* ]]; then
  echo "sanitize: the canary's faults went unreported; the sanitizers are not working"
  exit 1
fi
echo "canary: heap overflow and signed overflow reported"

# The whole suite, heavy tests included.
export NOT_CRAN=true
run tests tests -e "library(testthat); library(Tolvane)" \
  -e "res <- as.data.frame(test_dir('testthat', package = 'Tolvane', load_package = 'installed', reporter = 'summary', stop_on_failure = FALSE))" \
  -e "cat(sprintf('%d passed, %d failed\n', sum(res\$passed), sum(res\$failed) + sum(res\$error)))" \
  -e "quit(status = sum(res\$failed) + sum(res\$error) > 0)"
grep -E '^[0-9]+ passed, [0-9]+ failed$' "$out/tests.out" | sed 's/^/tests: /' || true
# The short fuzz in one R process (the fuzz's own address-space cap cannot
# hold ASan's shadow memory), the large calls included.
run fuzz . --no-echo -f tools/fuzz.R --args --child --from 1 --to "$FUZZ_CALLS" \
  --stats "$out/fuzz-stats.rds"
# A child counts calls without the outcome they must have; the parent fails on them.
"$R" --vanilla --no-echo -e "s <- readRDS('$out/fuzz-stats.rds')" \
  -e "cat(sprintf('fuzz: %d results, %d R errors, %d unexpected outcomes\n', s\$ok, s\$error, length(s\$bad)))" \
  -e "for (k in names(s\$bad)) cat('  call', k, ':', s\$bad[[k]], '\n')" \
  -e "quit(status = length(s\$bad) > 0)" || status=1

if [ "$(reports)" -ne 0 ]; then
  echo "ASan reports:"
  for f in "$out"/report-*; do echo "== $f"; head -n 60 "$f"; done
fi
grep -h -A 30 'runtime error:' "$out"/*.out || true
echo "sanitize: $(if [ "$status" -eq 0 ]; then echo clean; else echo FAILED; fi) in $SECONDS s"
exit "$status"
