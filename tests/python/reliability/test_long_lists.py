"""Attribute lists of any length mean what their distinct existing attributes mean.

Each list argument is given once as a short list and once padded to 10^5 entries with
attributes that cannot change the result: attributes that occur in no row (never in a state,
never a consequent), attributes above k (no such attribute), and repeats of the short list's
own entries, all shuffled in. The two calls must give the same rules, bit for bit.
"""

from __future__ import annotations

import random

import pytest

import varnica_bnb_extension as ext

LONG = 100_000
# Rows use attributes 0 to 29; 30 to K occur nowhere.
K = 60_000
PRESENT = 30


def dataset() -> list[list[int]]:
    rng = random.Random(16)
    rows = [[a for a in range(PRESENT) if rng.random() < 0.3] for _ in range(300)]
    # A few planted dependencies, so that every list has rules to change.
    for row in rows[:120]:
        row.extend(a for a in (3, 4, 7) if a not in row)
    return rows


def padded_attributes(short: list[int], rng: random.Random) -> list[int]:
    absent = rng.sample(range(PRESENT, K + 1), 40_000)
    beyond = [K + 1 + rng.randrange(10**12) for _ in range(30_000)]
    repeats = [rng.choice(short) for _ in range(LONG - len(absent) - len(beyond) - len(short))]
    long = short + absent + beyond + repeats
    rng.shuffle(long)
    return long


def padded_pairs(short: list[tuple[int, int]], rng: random.Random) -> list[tuple[int, int]]:
    def anywhere_absent():
        return rng.choice((rng.randrange(PRESENT, K + 1), K + 1 + rng.randrange(10**12)))

    filler = []
    while len(filler) < LONG - 2 * len(short):
        # A pair forbids nothing when either side never occurs.
        b, a = rng.randrange(PRESENT), anywhere_absent()
        filler.append((b, a) if rng.random() < 0.5 else (a, b))
    long = short + short + filler
    rng.shuffle(long)
    return long


CASES = {
    "required_consequents": [4, 7, 12],
    "excluded_consequents": [4, 7],
    "excluded_attributes": [3, 12],
    "consequent_only": [4, 9],
    "constraints": [(3, 4), (4, 7), (7, 3)],
}


def rule_bits(rules):
    return [
        (
            r.antecedent,
            r.consequent,
            r.is_negative,
            r.measure_value.hex(),
            r.frequency_x,
            r.frequency_xa,
            r.frequency_a,
        )
        for r in rules
    ]


@pytest.mark.parametrize("name", CASES)
def test_a_long_list_gives_the_short_lists_rules(name):
    data = dataset()
    short = CASES[name]
    rng = random.Random(name)
    long = padded_pairs(short, rng) if name == "constraints" else padded_attributes(short, rng)
    assert len(long) == LONG

    common = {"q": 1000, "l_max": 3, "t_type": 3, "m_threshold": 0.5}
    without = ext.find_rules_from_data(data, K, **common)
    with_short = ext.find_rules_from_data(data, K, **common, **{name: short})
    with_long = ext.find_rules_from_data(data, K, **common, **{name: long})
    assert rule_bits(with_long) == rule_bits(with_short)
    # The list does restrict the search, so the comparison above is not vacuous.
    assert rule_bits(with_short) != rule_bits(without)
