#!/usr/bin/env bash
# The static checks of CI, each a matter of seconds:
#   1. every #include of src/ points down the layer order (scripts/check_layers.py);
#   2. the C++ sources are clang-format'ed (.clang-format, clang-format 14);
#   3. ruff's lint and format check over the Python (settings in pyproject.toml);
#   4. mypy --strict over the files that pyproject.toml names;
#   5. clang-tidy (.clang-tidy, clang-tidy 16) over the core, through the `tidy` preset.
# Needs the virtual environment that scripts/test.sh makes (ruff, mypy, cmake and ninja come
# from the test extra and the build tools installed there).
# Usage: scripts/lint.sh [--no-tidy]
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VARNICA_VENV:-.venv}
tidy=1
if [ "${1:-}" = "--no-tidy" ]; then
  tidy=0
fi
for tool in ruff mypy cmake ninja; do
  if [ ! -x "$venv/bin/$tool" ]; then
    echo "lint.sh: $venv/bin/$tool is missing; run scripts/test.sh first" >&2
    exit 2
  fi
done
export PATH="$(cd "$venv" && pwd)/bin:$PATH"
clang_format=${CLANG_FORMAT:-clang-format-14}

echo "== include layers"
python3 scripts/check_layers.py

echo "== clang-format"
# The tracked sources in a checkout; every source under src, tests and bench in an export.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
  git ls-files -z '*.cpp' '*.hpp'
else
  find src tests bench -name '*.cpp' -print0 -o -name '*.hpp' -print0
fi | xargs -0 -r "$clang_format" --dry-run --Werror

echo "== ruff"
ruff check .
ruff format --check .

echo "== mypy --strict"
mypy

if [ "$tidy" -eq 1 ]; then
  echo "== clang-tidy on the core"
  cmake --preset tidy >/dev/null
  cmake --build --preset tidy
fi
echo "lint.sh: clean"
