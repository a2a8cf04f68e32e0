"""Resident memory stays flat over many failing and successful calls.

Every failure path releases what the call built so far (bound arguments, partly converted
rows, renamed exceptions), and every result object releases its record when it goes. A leak
of even a few bytes per call shows up as steady growth over 100,000 calls.
"""

from __future__ import annotations

import gc
import os

import varnica_bnb_extension as ext

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

TEN_ROWS = [[0, 1]] * 5 + [[2]] * 5
# Fails only at its last row, after the others have been converted.
LATE_FAILURE = [[0, 1, 2, 3]] * 100 + ["x"]
RESULT = ext.tarone(TEN_ROWS, 2, 0.05)

find = ext.find_rules_from_data
FAILING_CALLS = [
    (TypeError, lambda: find(*range(15))),
    (TypeError, lambda: find(TEN_ROWS, 2, bogus=1)),
    (TypeError, lambda: find(TEN_ROWS, 2, k=2)),
    (TypeError, lambda: find()),
    (TypeError, lambda: find(LATE_FAILURE, 2)),
    (TypeError, lambda: find(TEN_ROWS, 2, q=None)),
    (OverflowError, lambda: find([[0, 1]] * 20 + [[0, -1]], 2)),
    (OverflowError, lambda: find(TEN_ROWS, 2, t_type=256)),
    (TypeError, lambda: find(TEN_ROWS, 2, constraints=[(0, 1)] * 50 + [(0, 1, 2)])),
    (TypeError, lambda: find(TEN_ROWS, 2, required_consequents=[0, 1, {}])),
    (OverflowError, lambda: ext.tarone(TEN_ROWS, 2**64 - 1)),
    (TypeError, lambda: ext.tarone(LATE_FAILURE, 2, alpha="x")),
    (TypeError, lambda: RESULT.m_eff_at()),
    (TypeError, lambda: RESULT.threshold_at(None)),
    (TypeError, lambda: ext.Rule()),
]


def succeed():
    rules = find(TEN_ROWS, 2, t_type=3)
    for rule in rules:
        rule.antecedent  # noqa: B018 - each read builds a new list
    result = ext.tarone(TEN_ROWS, 2, alpha=0.05)
    result.spectrum  # noqa: B018
    repr(result)
    result.m_eff_at(0.01)
    result.threshold_at(alpha=0.5)


def fail(count):
    for i in range(count):
        expected, call = FAILING_CALLS[i % len(FAILING_CALLS)]
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"call {i % len(FAILING_CALLS)} did not fail")


def resident_bytes():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def test_resident_memory_does_not_keep_growing():
    # Warm-up: let the allocators reach their working size first.
    fail(10_000)
    for _ in range(1_000):
        succeed()
    before = resident_bytes()

    fail(100_000)
    after_failures = resident_bytes()
    for _ in range(10_000):
        succeed()
    after_successes = resident_bytes()

    limit = 2 * 1024 * 1024
    assert after_failures - before < limit, (before, after_failures)
    assert after_successes - after_failures < limit, (after_failures, after_successes)
