#!/usr/bin/env bash
# Sets up a virtual environment, installs the package with its test extra, builds and runs
# the C++ unit tests, then runs pytest. Usage: scripts/test.sh [extra pytest arguments]
# On a fresh Debian or Ubuntu machine it installs the system packages the build needs
# (GoogleTest, zlib's headers, Python's venv and headers, a C++ compiler) when it runs as root, and otherwise
# stops with one line saying what to install.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VARNICA_VENV:-.venv}
werror=${VARNICA_WERROR:-OFF}

# Debian packages that are missing, each found missing by a check of what the build uses.
missing=()
python_include=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
[ -f "$python_include/Python.h" ] || missing+=(python3-dev)
python3 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
command -v c++ >/dev/null 2>&1 || missing+=(g++)
gtest_found=false
for prefix in /usr /usr/local ${GTEST_ROOT:+"$GTEST_ROOT"}; do
  [ -f "$prefix/include/gtest/gtest.h" ] && gtest_found=true
done
$gtest_found || missing+=(libgtest-dev)
# zlib's header, for reading gzip-compressed transaction files.
[ -f /usr/include/zlib.h ] || [ -f /usr/local/include/zlib.h ] || missing+=(zlib1g-dev)
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "scripts/test.sh: missing ${missing[*]}; install them first (Debian/Ubuntu: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet cmake ninja
"$venv/bin/python" -m pip install --quiet -C cmake.define.VARNICA_WERROR="$werror" ".[test]"
export PATH="$PWD/$venv/bin:$PATH"
cmake --preset dev -DVARNICA_WERROR="$werror" >/dev/null
cmake --build --preset dev
ctest --preset dev
"$venv/bin/python" -X dev -m pytest "$@"
