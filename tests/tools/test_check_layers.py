"""The include check of scripts/check_layers.py, on the real tree and on small made-up ones."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

LAYERS = """# Architecture

<!-- layers -->
1. `platform/`
2. `matrix/`
3. `measures/` `bnb/`
4. `rules/`
5. `binding/`
<!-- /layers -->
"""


def run(root: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--root", str(root)],
        capture_output=True,
        text=True,
        check=False,
    )


def make_tree(root: Path, files: dict[str, str]) -> Path:
    (root / "docs").mkdir()
    (root / "docs" / "architecture.md").write_text(LAYERS)
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


DOWNWARD = {
    "platform/fatal.hpp": "#include <string>\n",
    "matrix/bit_matrix.hpp": '#include "platform/fatal.hpp"\n',
    "bnb/solvers/best_first.hpp": '#include "bnb/open_list.hpp"\n#include "platform/fatal.hpp"\n',
    "rules/driver.cpp": '#include "rules/driver.hpp"\n#include "bnb/solvers/best_first.hpp"\n',
    "binding/python.hpp": "#include <Python.h>\n",
}


def test_the_tree_keeps_its_layers() -> None:
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_downward_includes_pass(tmp_path: Path) -> None:
    assert run(make_tree(tmp_path, DOWNWARD)).returncode == 0


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        (
            "matrix/bit_ops.cpp",
            '#include "rules/search_stats.hpp"\n',
            "src/matrix/bit_ops.cpp:2: includes rules/search_stats.hpp: rules/ is above matrix/",
        ),
        (
            "bnb/solvers/best_first.hpp",
            '#include "measures/measures.hpp"\n',
            "includes measures/measures.hpp: measures/ is a peer of bnb/",
        ),
        ("rules/rule.cpp", "#include <Python.h>\n", "includes Python.h, which only binding/ may"),
        ("rules/rule.hpp", '#include "lib/module.hpp"\n', "from lib/, in no layer"),
    ],
)
def test_an_upward_include_fails(tmp_path: Path, name: str, text: str, message: str) -> None:
    files = dict(DOWNWARD)
    files[name] = files.get(name, "#pragma once\n") + text
    result = run(make_tree(tmp_path, files))
    assert result.returncode == 1
    assert message in result.stdout


def test_a_document_without_the_list_is_an_error(tmp_path: Path) -> None:
    make_tree(tmp_path, DOWNWARD)
    (tmp_path / "docs" / "architecture.md").write_text("# Architecture\n")
    result = run(tmp_path)
    assert result.returncode == 2
    assert "no <!-- layers -->" in result.stderr
