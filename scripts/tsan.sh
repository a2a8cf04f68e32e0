#!/usr/bin/env bash
# Runs the C++ tests of the parallel search and a subset of the engine's Python tests (its counted
# search's included) under the thread sanitizer. Any report fails the script.
#
#   1. builds the C++ unit tests with the `tsan` preset and runs those of the parallel search and
#      of the concurrent structures it uses;
#   2. builds the package with VARNICA_TSAN=ON into its own virtual environment and runs the
#      engine's equality and multi-thread tests with the sanitizer runtime preloaded, every report
#      written to a log directory that is checked afterwards.
#
# Usage: scripts/tsan.sh [pytest arguments; default: the subset below]
# Environment (all optional): VARNICA_TSAN_CPP_BUILD (default build/tsan), VARNICA_TSAN_VENV
# (.venv-tsan), VARNICA_TSAN_WHEEL_BUILD (build/tsan-wheel).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cpp_build=${VARNICA_TSAN_CPP_BUILD:-build/tsan}
venv=${VARNICA_TSAN_VENV:-.venv-tsan}
wheel_build=${VARNICA_TSAN_WHEEL_BUILD:-build/tsan-wheel}
work=$root/$wheel_build-run
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

tsan_runtime=$(g++ -print-file-name=libtsan.so)
[ -f "$tsan_runtime" ] || {
  echo "tsan.sh: the compiler's thread-sanitizer runtime is missing" >&2
  exit 2
}
rm -rf "$work"
mkdir -p "$work/reports"

# A thread's thread-local storage of a library loaded at run time (the modules, the C++ runtime's
# exception state) is a block that glibc allocates on first use; when a later thread reuses the
# cached stack of one that has finished, glibc frees that block from the later thread, through a
# lock the sanitizer does not see, and the free is reported as racing with the finished thread's
# last writes. Every thread of the search writes such storage at its start (it readies its
# exception state), so any run may meet it; the suppression names only glibc's freeing.
cat >"$work/tsan.supp" <<'EOF'
race:_dl_deallocate_tls
EOF

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet cmake ninja
export PATH="$root/$venv/bin:$PATH"

echo "== C++ tests of the parallel search under the thread sanitizer"
cmake --preset tsan -B "$cpp_build" >/dev/null
cmake --build "$cpp_build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$work/tsan.supp \
  ctest --test-dir "$cpp_build" --output-on-failure \
  -R 'EngineSearch|PermutationSearch|ConcurrentMap|MeasureCache|PoisonMutex|SharedOwner|ResultCollector|LanedOpenList|ThreadTeam'

echo "== the engine module with the thread sanitizer"
"$venv/bin/python" -m pip install --quiet \
  -C build-dir="$wheel_build" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.VARNICA_TSAN=ON \
  -C cmake.define.VARNICA_WERROR=ON \
  ".[test]"

echo "== engine tests under the thread sanitizer"
# The interpreter is not instrumented; its own threads synchronise through the pthread calls
# that the runtime intercepts, so reports can only come from our code.
export TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:log_path=$work/reports/tsan:suppressions=$work/tsan.supp
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
if [ "$#" -eq 0 ]; then
  set -- tests/python/test_engine.py tests/python/test_generalisations.py \
    tests/python/test_search_counted.py tests/python/companion/test_companion_permutation.py \
    -k "random_cases or eight_searches or progress or members or beating_every_generalisation or by_value or minima"
fi
pytest_status=0
LD_PRELOAD="$tsan_runtime" "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@" ||
  pytest_status=$?

reports=$(grep -l "WARNING: ThreadSanitizer" "$work"/reports/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "tsan.sh: thread-sanitizer reports:" >&2
  for report in $reports; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
if [ "$pytest_status" -ne 0 ]; then
  echo "tsan.sh: pytest failed (exit $pytest_status)" >&2
  exit "$pytest_status"
fi
echo "tsan.sh: no thread-sanitizer report"
