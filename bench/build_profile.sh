#!/bin/sh
# Builds bench/profile_search in three flavours under build/perf-profile/:
#   profile_search            the search as the extension runs it
#   profile_search_reference  the reference search (VARNICA_REFERENCE)
#   profile_search_counting   the fast search with the work counters (VARNICA_SEARCH_STATS)
# with the release flags of the CMake build (-O3 -DNDEBUG, no contraction, no fast-math).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/perf-profile}
mkdir -p "$out"
cxx=${CXX:-g++}
flags="-std=c++20 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -ffp-contract=off -fno-fast-math -I$root/src"
sources=$(ls "$root"/src/platform/*.cpp "$root"/src/matrix/*.cpp "$root"/src/measures/*.cpp \
    "$root"/src/rules/*.cpp "$root"/bench/profile_search.cpp)
$cxx $flags -o "$out/profile_search" $sources -lz & fast=$!
$cxx $flags -DVARNICA_REFERENCE=1 -o "$out/profile_search_reference" $sources -lz & reference=$!
$cxx $flags -DVARNICA_SEARCH_STATS=1 -o "$out/profile_search_counting" $sources -lz & counting=$!
wait $fast && wait $reference && wait $counting
