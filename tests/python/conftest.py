"""Shared fixtures of the extension's Python tests.

Every test imports the installed extension module directly; the datasets and helpers live in
ext_support.py.
"""

from __future__ import annotations

import signal

import pytest

from ext_support import TARONE_EXAMPLE

# A shell starts a background job (`scripts/test.sh &`) with SIGINT ignored, and every child
# would inherit that: the Ctrl-C tests' children would never see their KeyboardInterrupt.
# With Python's own handler here, each child starts with the default disposition again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def tarone_example() -> list[list[int]]:
    return [list(row) for row in TARONE_EXAMPLE]
