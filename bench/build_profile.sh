#!/bin/sh
# Builds bench/profile_search in three flavours under build/perf-profile/ (or the directory
# given), through the CMake targets of the `profile` preset:
#   profile_search            the search as the extension runs it
#   profile_search_reference  the reference search (VARNICA_REFERENCE)
#   profile_search_counting   the fast search with the work counters (VARNICA_SEARCH_STATS)
# with the release flags of the CMake build (-O3 -DNDEBUG, no contraction, no fast-math).
# The same as `cmake --preset profile && cmake --build --preset profile`.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/perf-profile}
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNICA_BUILD_TESTS=OFF \
  -DVARNICA_BUILD_EXTENSION=OFF -DVARNICA_BUILD_PROFILER=ON >/dev/null
cmake --build "$out" --target profile_search profile_search_reference profile_search_counting
