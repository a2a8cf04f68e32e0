"""ln p of tables with up to a million rows, against scipy's hypergeometric tail.

A double holds ln(n!) to about one unit in its last place, so ln p, a sum of such entries, is
good to a few units in the last place of ln(n!), about 1e-9 at a million rows. Relative to ln p
that is 1e-12 or better once |ln p| is at least a thousandth of ln(n!); the tables here are
drawn that strong. (A log-factorial table summed without compensation was off by some 1e-7 at
a million rows and failed this.)
"""

from __future__ import annotations

import math
import random

import pytest
from scipy.stats import hypergeom

import varnica_bnb_extension as ext


def strong_table(rng: random.Random, n: int) -> tuple[int, int, int]:
    """Margins x, a and a co-occurrence c well above its expected value x a / n."""
    while True:
        x, a = rng.randint(1, n // 2), rng.randint(1, n // 2)
        expected, top = x * a / n, min(x, a)
        c = int(expected + rng.uniform(0.1, 0.9) * (top - expected))
        if c > expected + 1 and -hypergeom.logsf(c - 1, n, a, x) >= 1e-3 * math.lgamma(n + 1):
            return c, x, a


@pytest.mark.parametrize(("n", "tables"), [(10_000, 12), (100_000, 8), (1_000_000, 5)])
def test_ln_p_matches_scipy_to_1e_12_at_up_to_a_million_rows(n, tables):
    rng = random.Random(n)
    for _ in range(tables):
        c, x, a = strong_table(rng, n)
        rows = [[0, 1]] * c + [[0]] * (x - c) + [[1]] * (a - c) + [[]] * (n - x - a + c)
        rules = ext.find_rules_from_data(rows, 1, q=1, l_max=2, m_threshold=1.0)
        assert len(rules) == 1
        r = rules[0]
        assert (r.frequency_xa, sorted((r.frequency_x, r.frequency_a))) == (c, sorted((x, a)))
        expected = float(hypergeom.logsf(c - 1, n, a, x))
        assert math.isfinite(expected)
        assert r.measure_value == pytest.approx(expected, rel=1e-12, abs=0), (c, x, a, n)
