"""The companion's measure table against the engine: a rule's value recomputed in Python from its
counts is the engine's measure value to the last bit, and the ln i! table sits within a few
units in the last place of ln Gamma(i + 1)."""

from __future__ import annotations

import math
import random

import pytest

import varnica_bnb_extension as ext
from varnica._measures import MeasureTable

MEASURE_TYPES = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}
# Thresholds that let weak rules through, so that values far from the strongest are compared.
THRESHOLDS = {"fisher": 0.05, "chi2": 3.84, "mi": 0.0, "leverage": 0.0}


def _rows(seed: int, n: int, k: int) -> list[list[int]]:
    """Items of rising frequency, the odd ones more often with item 0 and the even ones less
    often, so that rules of every strength and both signs are found."""
    rng = random.Random(seed)
    shift = (-0.15, 0.1)
    rows = []
    for _ in range(n):
        first = rng.random() < 0.3
        rows.append(
            [0] * first
            + [a for a in range(1, k + 1) if rng.random() < 0.2 + 0.04 * a + shift[a % 2] * first]
        )
    return rows


@pytest.mark.parametrize("measure", sorted(MEASURE_TYPES))
@pytest.mark.parametrize("n", [700, 12_000, 40_000])
def test_values_recomputed_from_counts_are_the_engines_bit_for_bit(measure: str, n: int) -> None:
    k = 12
    rows = _rows(n, n, k)
    rules = ext.find_rules_from_data(
        rows,
        k,
        l_max=3,
        q=150,
        t_type=3,
        measure_type=MEASURE_TYPES[measure],
        m_threshold=THRESHOLDS[measure],
    )
    assert len(rules) > 20
    assert any(rule.is_negative for rule in rules)
    table = MeasureTable(MEASURE_TYPES[measure], n)
    for rule in rules:
        # A negative rule's counts are those of "not A" already.
        value = table.value(rule.frequency_xa, rule.frequency_x, rule.frequency_a)
        assert value.hex() == rule.measure_value.hex(), (rule, value)


def test_ln_factorials_stay_within_a_few_units_of_ln_gamma() -> None:
    # A plain running sum of ln i drifts by some 60 units in the last place by 60 000; the
    # compensated one stays within the few units by which the library's lgamma itself errs.
    n = 60_000
    table = MeasureTable(1, n)._table()
    assert table[:3] == [0.0, 0.0, math.log(2.0)]
    worst = max(abs(table[i] - math.lgamma(i + 1.0)) / math.ulp(table[i]) for i in range(2, n + 1))
    assert worst <= 4.0, worst
