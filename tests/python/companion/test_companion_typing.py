"""Type checking: the companion passes `mypy --strict`, the extension's stubs match the module at
run time, and a user's mistakes with option names or values are caught before anything runs."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest
from companion_support import REPO

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed"
)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("mypy-cache")


def _mypy(module: str, *arguments: str, cache: Path) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ, MYPYPATH=str(REPO / "python"))
    return subprocess.run(
        [sys.executable, "-m", module, *arguments],
        cwd=REPO,  # where pyproject.toml holds the settings
        check=False,
        capture_output=True,
        text=True,
        env=environment,
        timeout=280,
    )


def test_companion_passes_mypy_strict(mypy_cache: Path) -> None:
    run = _mypy("mypy", "--strict", "--cache-dir", str(mypy_cache), cache=mypy_cache)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("Success")


def test_stubs_match_the_extension(mypy_cache: Path) -> None:
    run = _mypy("mypy.stubtest", "varnica_bnb_extension", cache=mypy_cache)
    assert run.returncode == 0, run.stdout + run.stderr


USER_CODE = """\
import varnica
transactions = varnica.Transactions.from_baskets([["milk", "bread"]])
varnica.find_rules(transactions, rules="all")
varnica.find_rules(transactions, minimum_support=3)
reveal_type(varnica.find_rules(transactions)[0].antecedent)
reveal_type(varnica.tarone(transactions).m_eff)
reveal_type(varnica.tarone(transactions).spectrum)
"""


def test_editors_know_the_options(tmp_path: Path, mypy_cache: Path) -> None:
    script = tmp_path / "user.py"
    script.write_text(USER_CODE)
    run = _mypy("mypy", "--strict", "--cache-dir", str(mypy_cache), str(script), cache=mypy_cache)
    found = [
        line.split(":", 2)[1:] for line in run.stdout.splitlines() if line.startswith(str(script))
    ]
    by_line: dict[int, str] = {}
    for number, text in found:
        # mypy versions differ in whether they spell out "builtins."
        by_line[int(number)] = by_line.get(int(number), "") + text.replace("builtins.", "")
    assert 'Argument "rules" to "find_rules" has incompatible type' in by_line[3]
    assert 'Unexpected keyword argument "minimum_support"' in by_line[4]
    assert 'Revealed type is "tuple[typing.Hashable, ...]"' in by_line[5]
    assert 'Revealed type is "int | None"' in by_line[6]
    assert 'Revealed type is "list[tuple[float, int]]"' in by_line[7]
