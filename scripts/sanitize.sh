#!/usr/bin/env bash
# Runs the C++ unit tests and the Python tests under the address and undefined-behaviour
# sanitizers (leak detection included). Any sanitizer report fails the script.
#
#   1. builds the C++ unit tests with the `sanitize` preset and runs them with ctest;
#   2. builds the extension with VARNICA_SANITIZE=ON into its own virtual environment;
#   3. proves that the leak checker, with this script's suppressions, still reports a leak
#      made by native code called from Python (a throwaway canary module);
#   4. runs pytest with the sanitizer runtime preloaded into the interpreter, the smaller
#      "sanitize" fuzzing profile, and every sanitizer report written to a log directory
#      that is checked afterwards (reports of child processes count too).
#
# Usage: scripts/sanitize.sh [pytest arguments; default: the whole tests/python suite, less
# the tests that cannot work under the sanitizer, see `incompatible` below]
# Environment (all optional): VARNICA_SANITIZE_CPP_BUILD (default build/sanitize),
# VARNICA_SANITIZE_VENV (.venv-sanitize), VARNICA_SANITIZE_WHEEL_BUILD (build/sanitize-wheel).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cpp_build=${VARNICA_SANITIZE_CPP_BUILD:-build/sanitize}
venv=${VARNICA_SANITIZE_VENV:-.venv-sanitize}
wheel_build=${VARNICA_SANITIZE_WHEEL_BUILD:-build/sanitize-wheel}
work=$root/$wheel_build-run
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
[ -f "$asan_runtime" ] && [ -f "$ubsan_runtime" ] || {
  echo "sanitize.sh: the compiler's sanitizer runtimes are missing" >&2
  exit 2
}

rm -rf "$work"
mkdir -p "$work/reports"

# The interpreter keeps some allocations for its whole life and drops a few at exit without
# freeing them; those are the only leaks forgiven. Each pattern names the function that made
# the allocation inside CPython (or the module of a third-party extension), never a frame that
# native code of ours can sit above: a suppression matches any frame of a leak's stack, so
# anything as broad as the interpreter's library would hide our own leaks too. The canary
# below checks exactly that.
cat >"$work/lsan.supp" <<'EOF'
leak:_PyObject_GC_New
leak:_PyObject_GC_NewVar
leak:_PyObject_GC_Resize
leak:gc_alloc
leak:_PyObject_New
leak:_PyObject_NewVar
leak:PyType_GenericAlloc
leak:_PyType_AllocNoTrack
leak:PyFloat_FromDouble
leak:PyLong_FromLong
leak:_PyLong_New
leak:PyUnicode_New
leak:resize_compact
leak:unicode_result
leak:PyBytes_FromStringAndSize
leak:_PyBytes_Resize
leak:PyTuple_New
leak:PyList_New
leak:list_resize
leak:dictresize
leak:new_keys_object
leak:PyMem_Malloc
leak:PyMem_Realloc
leak:PyMem_Calloc
leak:PyObject_Malloc
leak:PyObject_Realloc
leak:PyObject_Calloc
leak:_PyMem_RawMalloc
leak:_PyMem_RawRealloc
leak:_PyMem_DebugRawAlloc
leak:_PyMem_DebugRawRealloc
leak:traceback_new
leak:_multiarray_umath
leak:libopenblas
EOF

asan_options=halt_on_error=1:abort_on_error=0:detect_leaks=1:allocator_may_return_null=1
asan_options+=:detect_odr_violation=0:strict_init_order=1:check_initialization_order=1
export ASAN_OPTIONS=$asan_options
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$work/lsan.supp:print_suppressions=0

# The build tools come from the environment's own CMake and Ninja.
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet cmake ninja
export PATH="$root/$venv/bin:$PATH"

echo "== C++ unit tests under the sanitizers"
cmake --preset sanitize -B "$cpp_build" >/dev/null
cmake --build "$cpp_build"
ctest --test-dir "$cpp_build" --output-on-failure

echo "== extension with the sanitizers"
"$venv/bin/python" -m pip install --quiet \
  -C build-dir="$wheel_build" \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.VARNICA_BUILD_EXTENSION=ON \
  -C cmake.define.VARNICA_SANITIZE=ON \
  -C cmake.define.VARNICA_WERROR=ON \
  ".[test]"
python=$root/$venv/bin/python

# From here on every process loads the runtimes first; pymalloc is bypassed so that the
# sanitizer sees (and checks the bounds of) every allocation the interpreter makes.
export LD_PRELOAD="$asan_runtime:$ubsan_runtime"
export PYTHONMALLOC=malloc

echo "== leak canary"
cat >"$work/varnica_leak_canary.cpp" <<'EOF'
// A module whose one function leaks, to prove that leaks of native code called from Python
// are still reported under this script's suppressions. It is called the way the extension's
// functions are (positional tuple and keyword dictionary), so its stack ends in the same
// interpreter frames.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* leak(PyObject*, PyObject*, PyObject*) {
    volatile int* lost = new int[25]{};
    lost[3] = 1;
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"leak", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(leak)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "varnica_leak_canary", nullptr, 0, methods};
PyMODINIT_FUNC PyInit_varnica_leak_canary() { return PyModule_Create(&module); }
EOF
python_include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
extension_suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
LD_PRELOAD= g++ -std=c++20 -shared -fPIC -g -O1 -fsanitize=address -fno-omit-frame-pointer \
  -I"$python_include" "$work/varnica_leak_canary.cpp" -o "$work/varnica_leak_canary$extension_suffix"
canary_status=0
(cd "$work" && ASAN_OPTIONS=$asan_options:log_path="$work/canary" \
  "$python" -c 'import varnica_leak_canary; varnica_leak_canary.leak()') || canary_status=$?
if [ "$canary_status" -eq 0 ] || ! grep -q "varnica_leak_canary.cpp" "$work"/canary.* 2>/dev/null; then
  echo "sanitize.sh: the leak canary was not reported (exit $canary_status); the suppressions hide real leaks" >&2
  cat "$work"/canary.* 2>/dev/null >&2 || true
  exit 1
fi
echo "the canary's leak was reported, as it must be"

echo "== Python tests under the sanitizers"
export ASAN_OPTIONS=$asan_options:log_path=$work/reports/asan
export UBSAN_OPTIONS=$UBSAN_OPTIONS:log_path=$work/reports/ubsan
export VARNICA_FUZZ_PROFILE=sanitize
# NumPy's BLAS starts a pool of worker threads when imported and stops it from a destructor at
# exit, at the same time as the leak checker stops every thread to scan memory; losing that
# race ends the checker with a fatal error instead of a report. One BLAS thread means no pool.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
# Tests that cannot work under the sanitizer: an address-space limit leaves no room for its
# shadow memory, and its quarantine of freed memory makes resident memory grow by design
# (leaks are what LeakSanitizer checks here). Tests of this kind in tests/python/reliability
# skip themselves.
incompatible=(
  --deselect tests/python/test_module.py::test_exhausted_memory_raises_memory_error_and_the_module_keeps_working
  --deselect tests/python/test_memory.py::test_resident_memory_does_not_keep_growing
)
if [ "$#" -eq 0 ]; then
  set -- tests/python "${incompatible[@]}"
fi
run_pytest() {
  pytest_status=0
  rm -f "$work/pytest.xml"
  "$python" -X dev -m pytest -p no:cacheprovider --junitxml="$work/pytest.xml" "$@" ||
    pytest_status=$?
  # Warnings (such as a failed huge allocation, which becomes MemoryError) are not reports; a
  # checker that could not finish its work is.
  reports=$(grep -l -E "ERROR: (Address|Leak)Sanitizer|runtime error:|UndefinedBehaviorSanitizer|Sanitizer has encountered a fatal error" \
    "$work"/reports/* 2>/dev/null || true)
}
run_pytest "$@"

# The leak checker stops every thread of a process at its exit to scan its memory; a thread
# that is itself exiting at that moment can crash the checker's tracer ("Tracer caught
# signal"), which ends that process's check with a fatal error and no verdict. When that is the
# only kind of report and the tests passed, the tests are run once more, and then every report
# counts. When the crash is in the pytest process itself, the checker's fatal error sets that
# process's exit status, so whether the tests passed is read from pytest's own record.
tests_passed() {
  [ "$pytest_status" -eq 0 ] ||
    grep -q -E '<testsuite name="pytest" errors="0" failures="0" ' "$work/pytest.xml" 2>/dev/null
}
only_tracer_crashes() {
  [ -n "$reports" ] && tests_passed || return 1
  for report in $reports; do
    grep -q "Tracer caught signal" "$report" || return 1
    ! grep -q -E "ERROR: (Address|Leak)Sanitizer|runtime error:|UndefinedBehaviorSanitizer" \
      "$report" || return 1
  done
}
if only_tracer_crashes; then
  echo "sanitize.sh: the leak checker's tracer crashed at a process's exit; running the tests again:" >&2
  for report in $reports; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  mv "$work/reports" "$work/reports-first"
  mkdir -p "$work/reports"
  run_pytest "$@"
fi

if [ -n "$reports" ]; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for report in $reports; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
if [ "$pytest_status" -ne 0 ]; then
  echo "sanitize.sh: pytest failed (exit $pytest_status)" >&2
  # A sanitizer ending the interpreter after the last test leaves only its log to say why.
  for report in "$work"/reports/*; do
    [ -f "$report" ] || continue
    echo "--- $report" >&2
    cat "$report" >&2
  done
  exit "$pytest_status"
fi
echo "sanitize.sh: no sanitizer report"
