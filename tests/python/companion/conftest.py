"""Fixtures of the companion's tests: the example generator's planted baskets, in process and
as a file written by running the script."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import matplotlib
import pytest
from companion_support import MAKE_BASKETS, MARKUP_LABELS
from companion_support import planted_baskets as make_planted_baskets

import varnica

# Figures render off screen, whatever display the machine has.
matplotlib.use("Agg")


@pytest.fixture(scope="session")
def planted_baskets() -> list[list[str]]:
    """1500 baskets of the example generator with a fixed seed."""
    return make_planted_baskets(1500, seed=7)


@pytest.fixture(scope="session")
def planted(planted_baskets: list[list[str]]) -> varnica.Transactions:
    return varnica.Transactions.from_baskets(planted_baskets)


@pytest.fixture(scope="session")
def planted_rules(planted: varnica.Transactions) -> varnica.RuleList:
    """40 rules of both signs of the planted baskets, tested by the layered method."""
    return varnica.find_rules(planted, q=40, rules="both", significance="layered")


@pytest.fixture(scope="session")
def markup_rules() -> varnica.RuleList:
    """Rules of both signs over the MARKUP_LABELS."""
    baskets = [[MARKUP_LABELS[i] for i in range(4) if (row >> i) & 1] for row in range(40)]
    transactions = varnica.Transactions.from_baskets(baskets)
    return varnica.find_rules(transactions, q=10, threshold=1.0, rules="both")


@pytest.fixture(scope="session")
def planted_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The example generator's file, written by running the script as a user would."""
    path = tmp_path_factory.mktemp("planted") / "baskets.csv"
    subprocess.run([sys.executable, str(MAKE_BASKETS), str(path), "--baskets", "1500"], check=True)
    return path
