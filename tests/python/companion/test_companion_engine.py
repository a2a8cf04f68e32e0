"""find_rules and the command line on the package's engine: threads, progress, a time limit."""

from __future__ import annotations

import io
import os
import subprocess
import sys
from pathlib import Path

import pytest

import varnica
from datasets import dataset
from varnica import Transactions, find_rules
from varnica._search import ProgressLine


def _keys(rules: varnica.RuleList) -> list[tuple[object, ...]]:
    return [
        (tuple(r.antecedent), r.consequent, r.is_negative, r.measure_value.hex(), r.frequency_x)
        for r in rules
    ]


@pytest.fixture(scope="module")
def chess() -> Transactions:
    return Transactions.read(dataset("chess.dat"))


def test_every_thread_count_gives_the_same_rules(planted_file: Path) -> None:
    transactions = Transactions.read(planted_file)
    expected = find_rules(transactions, q=30, l_max=4, rules="both")
    assert expected.completed
    for threads in (1, 2, 5):
        found = find_rules(transactions, q=30, l_max=4, rules="both", threads=threads)
        assert found.completed
        assert _keys(found) == _keys(expected)


def test_time_limit_marks_the_rules_incomplete(chess: Transactions) -> None:
    found = find_rules(chess, l_max=7, time_limit=0.0, threads=2)
    assert not found.completed
    with pytest.raises(ValueError, match="time_limit"):
        find_rules(chess, time_limit=-1.0)
    with pytest.raises(ValueError, match="threads"):
        find_rules(chess, threads=0)
    with pytest.raises(ValueError, match="threads must be at most"):
        find_rules(chess, threads=10**6)


def test_progress_callable_and_line(chess: Transactions) -> None:
    snapshots: list[varnica._engine.SearchProgress] = []
    found = find_rules(chess, l_max=5, threads=2, progress=snapshots.append)
    assert found.completed
    assert snapshots, "a search of this size reports its progress"
    stream = io.StringIO()
    line = ProgressLine(stream)
    line(snapshots[-1])
    line.close()
    text = stream.getvalue()
    assert text.startswith("\rvarnica: ") and text.endswith("\n")
    assert f"{snapshots[-1].states_expanded:,} states expanded" in text


def _cli(*arguments: str | Path) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(Path(varnica.__file__).parents[1]), environment.get("PYTHONPATH", "")]
    )
    return subprocess.run(
        [sys.executable, "-m", "varnica", *map(str, arguments)],
        check=False,
        capture_output=True,
        text=True,
        env=environment,
        timeout=300,
    )


def test_command_line_threads_time_limit_and_exit_status(planted_file: Path) -> None:
    default = _cli("rules", planted_file, "-q", "10")
    threaded = _cli("rules", planted_file, "-q", "10", "--threads", "3")
    assert (default.returncode, threaded.returncode) == (0, 0)
    # No progress line when standard error is not a terminal.
    assert threaded.stderr == ""
    assert threaded.stdout == default.stdout
    chess = dataset("chess.dat")
    stopped = _cli("rules", chess, "--l-max", "7", "--time-limit", "0", "--quiet")
    assert stopped.returncode == 3, stopped.stderr
    assert stopped.stdout.startswith("INCOMPLETE (time limit reached; not the answer): ")
    # argparse wraps the epilog at hyphens too.
    help_text = " ".join(_cli("rules", "--help").stdout.replace("-\n", "-").split())
    assert "3 when --time-limit ended the search" in help_text
    assert _cli("rules", planted_file, "--threads", "0").returncode == 2
