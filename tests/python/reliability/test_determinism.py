"""The same call gives the same bits: within one process and across processes.

Nothing that the results depend on may come from hashing, allocation addresses or the seed
of the measure cache. signature.py writes down, exactly, the rules of every measure type with
both signs on data with many ties and Tarone's correction of the same data; the same text
must come out of repeated calls in one process and out of child processes started with
different PYTHONHASHSEED values.
"""

from __future__ import annotations

import pytest

from .signature import MEASURE_TYPES, signature
from .support import run_child


def test_the_signature_covers_every_measure_and_both_signs():
    text = signature()
    for measure_type in MEASURE_TYPES:
        assert f"measure {measure_type}: 0 rules" not in text
    assert "-> not " in text
    assert "TaroneResult(" in text


def test_repeated_calls_in_one_process_agree():
    first = signature()
    for _ in range(3):
        assert signature() == first


@pytest.mark.parametrize("hash_seed", ["0", "1", "4242", "random"])
def test_processes_with_different_hash_seeds_agree(hash_seed):
    child = run_child(
        f"from {__package__}.signature import signature\nprint(signature())",
        env={"PYTHONHASHSEED": hash_seed},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.rstrip("\n") == signature()
