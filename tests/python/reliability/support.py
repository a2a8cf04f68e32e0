"""Helpers for the reliability tests: child interpreters, resident memory, sanitizer runs."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

# The sanitize script preloads the address sanitizer's runtime into the interpreter. Such a
# process reserves terabytes of shadow address space, so address-space limits cannot work.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Child interpreters start here, so that they can import this package by its full name.
TESTS_ROOT = str(Path(__file__).resolve().parents[__package__.count(".") + 1])


def rss_bytes() -> int:
    """Resident set size of this process."""
    with open("/proc/self/statm", encoding="ascii") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def child_command(code: str) -> list[str]:
    return [sys.executable, "-X", "dev", "-W", "error", "-c", textwrap.dedent(code)]


def run_child(code: str, *, env: dict[str, str] | None = None, timeout: float = 120.0):
    """Runs `code` in a fresh interpreter and returns the completed process (text output).

    The child starts in TESTS_ROOT, so it can import this package by its name."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        child_command(code),
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
        cwd=TESTS_ROOT,
    )
