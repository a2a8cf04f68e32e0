#!/usr/bin/env bash
# Sets up a virtual environment, installs the package with its test extra, builds and runs
# the C++ unit tests, then runs pytest. Usage: scripts/test.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VARNICA_VENV:-.venv}
werror=${VARNICA_WERROR:-OFF}
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet cmake ninja
"$venv/bin/python" -m pip install --quiet -C cmake.define.VARNICA_WERROR="$werror" ".[test]"
export PATH="$PWD/$venv/bin:$PATH"
cmake --preset dev -DVARNICA_WERROR="$werror" >/dev/null
cmake --build --preset dev
ctest --preset dev
"$venv/bin/python" -X dev -m pytest "$@"
