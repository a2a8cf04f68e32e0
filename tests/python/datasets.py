"""Where the tests find the public datasets (FIMI files and one basket file).

The folder is named by the environment variable VARNICA_DATA (a relative path is taken from the
repository's root) and defaults to ../shared/data beside the checkout. A test that needs a file
that is not there is skipped, except in CI (CI=true), where the data must be present and its
absence fails the test.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DATA_DIR = REPO / os.environ.get("VARNICA_DATA", str(Path("..") / "shared" / "data"))


def dataset(name: str) -> Path:
    """The path of the public dataset `name`; skips the test (fails it in CI) when it is missing."""
    path = DATA_DIR / name
    if path.exists():
        return path
    message = f"{path} is not available (VARNICA_DATA names the datasets' folder)"
    if os.environ.get("CI", "").lower() == "true":
        pytest.fail(message, pytrace=False)
    pytest.skip(message)
