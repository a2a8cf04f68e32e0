"""No leaks over long use.

A million calls in a fixed mix: successful small calls of every callable, every kind of
argument error, and calls that fail in the middle of converting `data` or a list (a raising
`__index__` or iterator takes the same cleanup path as an interrupted conversion), plus
MemoryError for an absurd k. Resident memory must level off: what it grows between 20% and
100% of the calls must stay within allocator noise. A shorter run under tracemalloc checks
the Python side on its own, and the reference counts of every argument object and of the
shared singletons must come back to where they were.
"""

from __future__ import annotations

import gc
import sys
import tracemalloc

import pytest

import varnica_bnb_extension as ext

from .hostile_values import Boom, FailingIndex, FailsMidway
from .support import UNDER_ASAN, rss_bytes

SMALL_DATA = [[0, 1]] * 5 + [[2]] * 5
SMALL_ROW = SMALL_DATA[0]
HUGE_K = 2**70
BAD_INDEX = FailingIndex()
BAD_ROWS = FailsMidway(SMALL_DATA)
BAD_LIST = FailsMidway([0, 1])
DATA_WITH_BAD_ITEM = SMALL_DATA + [[0, BAD_INDEX]]
CONSTRAINTS_WITH_LIST = [(0, 1), [0, 1]]
RESULT = ext.tarone(SMALL_DATA, 2, 0.05)
RULES = ext.find_rules_from_data(SMALL_DATA, 2)


def read_everything() -> None:
    """Every getter of both classes: each read makes a new Python object."""
    for rule in RULES:
        _ = (
            rule.antecedent,
            rule.consequent,
            rule.is_negative,
            rule.measure_value,
            rule.frequency_x,
            rule.frequency_xa,
            rule.frequency_a,
        )
    _ = (RESULT.spectrum, repr(RESULT), RESULT.alpha, RESULT.m_eff, RESULT.threshold)
    _ = (RESULT.n_items, RESULT.n_transactions, RESULT.n_hypotheses)


# (call, the exception it must raise or None)
MIX = (
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2), None),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, t_type=3, measure_type=3), None),
    (lambda: ext.tarone(SMALL_DATA, 2, 0.05), None),
    (lambda: RESULT.m_eff_at(0.5), None),
    (lambda: RESULT.threshold_at(alpha=1.0), None),
    (read_everything, None),
    (lambda: ext.find_rules_from_data(SMALL_DATA), TypeError),
    (lambda: ext.tarone(SMALL_DATA, 2, 0.05, 1), TypeError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, bogus=1), TypeError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, k=2, data=SMALL_DATA), TypeError),
    (lambda: RESULT.m_eff_at(), TypeError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, q=None), TypeError),
    (lambda: ext.tarone("abc", 2), TypeError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, constraints=CONSTRAINTS_WITH_LIST), TypeError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, HUGE_K), OverflowError),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, t_type=256), OverflowError),
    (lambda: ext.find_rules_from_data(DATA_WITH_BAD_ITEM, 2), Boom),
    (lambda: ext.tarone(BAD_ROWS, 2), Boom),
    (lambda: ext.find_rules_from_data(SMALL_DATA, 2, excluded_attributes=BAD_LIST), Boom),
    (lambda: ext.Rule(), TypeError),
)
# The address sanitizer's operator new aborts on an impossible allocation instead of
# throwing std::bad_alloc.
if not UNDER_ASAN:
    MIX += ((lambda: ext.tarone(SMALL_DATA, 2**50), MemoryError),)

WATCHED = {
    "data": SMALL_DATA,
    "row": SMALL_ROW,
    "huge k": HUGE_K,
    "bad index": BAD_INDEX,
    "bad rows": BAD_ROWS,
    "bad list": BAD_LIST,
    "data with bad item": DATA_WITH_BAD_ITEM,
    "constraints": CONSTRAINTS_WITH_LIST,
    "result": RESULT,
    "rules": RULES,
    "None": None,
    "True": True,
    "False": False,
}


def run_mix(calls: int) -> None:
    for i in range(calls):
        call, error = MIX[i % len(MIX)]
        if error is None:
            call()
            continue
        try:
            call()
        except error:
            pass
        else:
            raise AssertionError(f"call {i % len(MIX)} did not raise {error.__name__}")


def reference_counts() -> dict[str, int]:
    return {name: sys.getrefcount(value) for name, value in WATCHED.items()}


@pytest.mark.skipif(
    UNDER_ASAN,
    reason="the address sanitizer holds freed memory in quarantine; it checks leaks itself",
)
def test_resident_memory_levels_off_over_a_million_calls():
    total = 1_000_000
    run_mix(total // 5)
    gc.collect()
    at_fifth = rss_bytes()
    run_mix(total - total // 5)
    gc.collect()
    at_end = rss_bytes()
    growth = at_end - at_fifth
    print(f"resident memory: {at_fifth / 2**20:.1f} MiB at 20%, grew {growth / 2**10:.0f} KiB")
    # One leaked byte per call would already be 800 KB.
    assert growth < 512 * 2**10


def test_python_objects_and_references_come_back():
    run_mix(len(MIX) * 10)  # warm up caches, type objects and interned strings
    gc.collect()
    counts_before = reference_counts()
    tracemalloc.start()
    try:
        run_mix(20_000)
        gc.collect()
        at_fifth, _ = tracemalloc.get_traced_memory()
        run_mix(80_000)
        gc.collect()
        at_end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    counts_after = reference_counts()
    print(f"traced Python memory grew {at_end - at_fifth} bytes")
    assert at_end - at_fifth < 32 * 2**10
    assert counts_after == counts_before
