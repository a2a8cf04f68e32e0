"""The test session itself on a busy machine: started as a background job, whose SIGINT is
ignored, its children still get Python's handler (the Ctrl-C tests rely on it)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from ext_support import run_python

ROOT = Path(__file__).resolve().parents[2]


def test_children_start_with_the_default_sigint_handler():
    finished = run_python(
        "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"
    )
    assert finished.stdout.strip() == "True", finished.stderr


def test_a_session_started_with_sigint_ignored_gives_children_the_default_handler():
    # As `scripts/test.sh &` starts pytest: SIGINT ignored before the interpreter starts.
    start = (
        "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
        "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"
    )
    test = (
        f"{Path(__file__).relative_to(ROOT)}::test_children_start_with_the_default_sigint_handler"
    )
    finished = subprocess.run(
        [sys.executable, "-c", start, "-m", "pytest", "-q", "-p", "no:cacheprovider", test],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert finished.returncode == 0, finished.stdout + finished.stderr
