"""Shared fixtures of the companion's tests: the repository's paths and a planted basket file."""

from __future__ import annotations

import importlib.util
import random
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

import varnica

REPO = Path(__file__).resolve().parents[3]
DATA = REPO.parent / "shared" / "data"
MAKE_BASKETS = REPO / "examples" / "make_baskets.py"


def _example_module() -> ModuleType:
    spec = importlib.util.spec_from_file_location("make_baskets", MAKE_BASKETS)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def planted_baskets() -> list[list[str]]:
    """1500 baskets of the example generator, made in process with a fixed seed."""
    make_baskets = _example_module()
    rng = random.Random(7)
    return [make_baskets.make_basket(rng) for _ in range(1500)]


@pytest.fixture(scope="session")
def planted(planted_baskets: list[list[str]]) -> varnica.Transactions:
    return varnica.Transactions.from_baskets(planted_baskets)


@pytest.fixture(scope="session")
def planted_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The example generator's file, written by running the script as a user would."""
    path = tmp_path_factory.mktemp("planted") / "baskets.csv"
    subprocess.run([sys.executable, str(MAKE_BASKETS), str(path), "--baskets", "1500"], check=True)
    return path
