"""Shared fixtures of the extension's Python tests.

Every test imports the installed extension module directly; the fixtures here only provide
small datasets that several files use and a way to run a snippet in a fresh interpreter
(for behaviour that must be observed from outside the process, such as signals or a
second initialisation of the module).
"""

from __future__ import annotations

import random
import subprocess
import sys
import textwrap

import pytest

# The four-row example whose Tarone analysis is worked out by hand: supports 3, 3, 1 over
# four rows, so the pairs reach min_p 0.25 once and 0.75 twice.
TARONE_EXAMPLE = [[0, 1], [0, 1], [0, 2], [1]]


@pytest.fixture
def tarone_example() -> list[list[int]]:
    return [list(row) for row in TARONE_EXAMPLE]


def random_dataset(seed: int, n_rows: int, k: int, density: float) -> list[list[int]]:
    """Rows of attributes 0..k, each present with probability `density`."""
    rng = random.Random(seed)
    return [[a for a in range(k + 1) if rng.random() < density] for _ in range(n_rows)]


def run_python(code: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter and returns the finished process."""
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
