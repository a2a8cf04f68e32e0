"""Shared fixtures of the extension's Python tests.

Every test imports the installed extension module directly; the datasets and helpers live in
ext_support.py.
"""

from __future__ import annotations

import pytest

from ext_support import TARONE_EXAMPLE


@pytest.fixture
def tarone_example() -> list[list[int]]:
    return [list(row) for row in TARONE_EXAMPLE]
