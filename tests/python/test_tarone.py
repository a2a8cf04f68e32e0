"""tarone() and TaroneResult, against a brute-force oracle written here.

The oracle enumerates every attribute pair, takes its minimal attainable one-sided Fisher
p-value from the two supports with exact integer binomials, and finds Tarone's m_eff by a
linear scan over m; scipy's hypergeometric tail checks the logarithms independently.
"""

from __future__ import annotations

import gzip
import hashlib
import math
import re
from itertools import combinations

import pytest

import varnica_bnb_extension as ext
from datasets import dataset
from ext_support import random_dataset

TOLERANCE = 1e-12  # the comparison tolerance of Tarone's criterion


def oracle_ln_min_p(x: int, y: int, n: int) -> float:
    """ln of the probability of the most extreme table with margins x, y over n rows."""
    lo, hi = min(x, y), max(x, y)
    return math.log(math.comb(hi, lo)) - math.log(math.comb(n, lo))


def oracle(data, k, alpha=None):
    n = len(data)
    supports = [sum(1 for row in data if a in row) for a in range(k + 1)]
    values = sorted(oracle_ln_min_p(x, y, n) for x, y in combinations(supports, 2))
    m_eff = None
    if alpha is not None:
        m_eff = 1
        if len(values) > 1:
            ln_alpha = math.log(alpha) if alpha > 0 else -math.inf
            for m in range(1, len(values) + 1):
                cutoff = ln_alpha - math.log(m) + TOLERANCE
                if sum(1 for v in values if v <= cutoff) <= m:
                    m_eff = m
                    break
    return supports, values, m_eff


def clusters(pairs, width=1e-9):
    """Groups (ln p, count) pairs whose values lie within `width` of the group's first."""
    grouped = []
    for value, count in sorted(pairs):
        if grouped and value - grouped[-1][0] < width:
            grouped[-1][1] += count
        else:
            grouped.append([value, count])
    return grouped


def native_log_spectrum(result):
    return [(math.log(p) if p > 0 else -math.inf, count) for p, count in result.spectrum]


CASES = [
    (seed, n_rows, k, density)
    for seed, (n_rows, k, density) in enumerate(
        [
            (1, 3, 0.5),
            (8, 5, 0.3),
            (20, 9, 0.5),
            (40, 14, 0.2),
            (60, 25, 0.6),
            (0, 4, 0.5),
            (33, 30, 0.05),
            (100, 40, 0.3),
        ]
    )
]
ALPHAS = [0.05, 0.01, 1e-4, 0.5, 1.0]


@pytest.mark.parametrize(("seed", "n_rows", "k", "density"), CASES)
def test_against_the_brute_force_oracle(seed, n_rows, k, density):
    data = random_dataset(seed, n_rows, k, density)
    supports, values, _ = oracle(data, k)
    result = ext.tarone(data, k)
    context = f"seed={seed} data={data}"
    assert result.n_items == k + 1, context
    assert result.n_transactions == n_rows, context
    assert result.n_hypotheses == math.comb(k + 1, 2) == len(values), context
    assert (result.alpha, result.m_eff, result.threshold) == (None, None, None)

    spectrum = result.spectrum
    assert sum(count for _, count in spectrum) == result.n_hypotheses, context
    probabilities = [p for p, _ in spectrum]
    assert probabilities == sorted(probabilities), context
    # Strictly ascending logarithms with merged neighbours at least 1e-12 apart.
    logs = [value for value, _ in native_log_spectrum(result) if value > -700]
    assert all(b - a >= TOLERANCE * 0.999 for a, b in zip(logs, logs[1:])), context

    expected = clusters([(v, 1) for v in values])
    got = clusters(native_log_spectrum(result))
    assert [count for _, count in got] == [count for _, count in expected], context
    for (got_value, _), (expected_value, _) in zip(got, expected):
        assert got_value == pytest.approx(expected_value, rel=1e-9, abs=1e-9), context

    for alpha in ALPHAS:
        _, _, m_eff = oracle(data, k, alpha)
        with_alpha = ext.tarone(data, k, alpha)
        assert with_alpha.m_eff == m_eff, f"{context} alpha={alpha}"
        assert with_alpha.threshold == alpha / m_eff
        assert with_alpha.alpha == alpha
        assert result.m_eff_at(alpha) == m_eff
        assert result.threshold_at(alpha) == alpha / m_eff
        assert with_alpha.spectrum == spectrum


def test_m_eff_at_agrees_with_a_fresh_analysis():
    data = random_dataset(7, 300, 60, 0.1)
    result = ext.tarone(data, 60)
    for alpha in [1e-12, 1e-8, 1e-6, 1e-4, 0.001, 0.01, 0.05, 0.1, 0.3, 1.0, 2.0]:
        fresh = ext.tarone(data, 60, alpha)
        assert result.m_eff_at(alpha) == fresh.m_eff
        assert result.threshold_at(alpha) == fresh.threshold


# Margins (x, y, n), from tiny to a few thousand rows; the last ones reach logarithms far
# below -745, where the probability itself underflows to zero.
MARGINS = [
    (1, 1, 2),
    (1, 3, 4),
    (3, 3, 4),
    (2, 5, 9),
    (10, 10, 20),
    (7, 40, 100),
    (50, 50, 100),
    (1, 999, 1000),
    (300, 700, 1000),
    (123, 456, 789),
    (1000, 1000, 2000),
    (20, 2000, 3000),
    (999, 1001, 3000),
    (1500, 1500, 3000),
    (2500, 2600, 4000),
    (2000, 2000, 4000),
    (0, 5, 10),
    (0, 0, 3),
    (4, 4, 4),
]


@pytest.mark.parametrize(("x", "y", "n"), MARGINS)
def test_bound_logarithm_against_scipy(x, y, n):
    stats = pytest.importorskip("scipy.stats")
    # Attribute 0 in the first x rows and attribute 1 in the first y rows: one pair.
    data = [[a for a, support in ((0, x), (1, y)) if row < support] for row in range(n)]
    spectrum = ext.tarone(data, 1).spectrum
    assert len(spectrum) == 1 and spectrum[0][1] == 1
    p = spectrum[0][0]
    lo, hi = min(x, y), max(x, y)
    expected = float(stats.hypergeom.logsf(lo - 1, n, hi, lo))
    if expected < -745:
        # Far below the smallest double: the stored logarithm is finite, its exponential 0.
        assert p == 0.0
        assert oracle_ln_min_p(x, y, n) == pytest.approx(expected, rel=1e-9)
    elif expected < -700:
        # Subnormal probabilities keep only a few digits.
        assert p == pytest.approx(math.exp(expected), rel=1e-3)
    else:
        got = math.log(p)
        assert abs(got - expected) <= max(1e-9, 1e-9 * abs(expected))


def test_worked_example(tarone_example):
    result = ext.tarone(tarone_example, 2)
    assert (result.n_items, result.n_transactions, result.n_hypotheses) == (3, 4, 3)
    assert (result.alpha, result.m_eff, result.threshold) == (None, None, None)
    assert repr(result) == (
        "TaroneResult(n_items=3, n_hypotheses=3, alpha=None, m_eff=None, threshold=None)"
    )
    # None, positionally or by keyword, means that no alpha was given.
    for same in (ext.tarone(tarone_example, 2, None), ext.tarone(tarone_example, 2, alpha=None)):
        assert repr(same) == repr(result)
    spectrum = result.spectrum
    assert [count for _, count in spectrum] == [1, 2]
    assert [type(p) for p, _ in spectrum] == [float, float]
    assert spectrum[0][0] == pytest.approx(0.25, rel=1e-12)
    assert spectrum[1][0] == pytest.approx(0.75, rel=1e-12)


@pytest.mark.parametrize(
    ("alpha", "m_eff", "threshold", "text"),
    [
        (0.5, 1, 0.5, "alpha=Some(0.5), m_eff=Some(1), threshold=Some(0.5)"),
        (1, 2, 0.5, "alpha=Some(1.0), m_eff=Some(2), threshold=Some(0.5)"),
        (0.05, 1, 0.05, "alpha=Some(0.05), m_eff=Some(1), threshold=Some(0.05)"),
        (1e-5, 1, 1e-5, "alpha=Some(1e-5), m_eff=Some(1), threshold=Some(1e-5)"),
    ],
)
def test_worked_example_with_alpha(tarone_example, alpha, m_eff, threshold, text):
    result = ext.tarone(tarone_example, 2, alpha)
    assert (result.alpha, result.m_eff, result.threshold) == (float(alpha), m_eff, threshold)
    assert type(result.alpha) is float and type(result.m_eff) is int
    assert result.n_transactions == 4
    assert repr(result) == f"TaroneResult(n_items=3, n_hypotheses=3, {text})"
    assert str(result) == repr(result)


def test_methods_do_not_change_the_result(tarone_example):
    result = ext.tarone(tarone_example, 2, alpha=0.05)
    assert result.m_eff_at(1.0) == 2
    assert result.threshold_at(1.0) == 0.5
    assert result.m_eff_at(alpha=0.5) == 1
    assert (result.m_eff, result.threshold) == (1, 0.05)


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (0.05, "0.05"),
        (1.0, "1.0"),
        (1 / 60, "0.016666666666666666"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
        (0.0001, "0.0001"),
        (1e-5, "1e-5"),
        (2.5e-7, "2.5e-7"),
        (1e15, "1000000000000000.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e16"),
        (1.5e300, "1.5e300"),
        (5e-324, "5e-324"),
        (-0.25, "-0.25"),
        (123.456, "123.456"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_repr_formats_doubles(value, text):
    # One attribute: no pairs, so m_eff is 1 and the threshold repeats alpha.
    result = ext.tarone([[0]], 0, alpha=value)
    assert repr(result) == (
        f"TaroneResult(n_items=1, n_hypotheses=0, alpha=Some({text}), m_eff=Some(1), "
        f"threshold=Some({text}))"
    )


@pytest.mark.parametrize("alpha", [0, 0.0, -1.0, -math.inf, math.nan])
def test_degenerate_alpha_gives_one_test(tarone_example, alpha):
    result = ext.tarone(tarone_example, 2, alpha)
    assert result.m_eff == 1
    assert result.threshold == alpha or (math.isnan(alpha) and math.isnan(result.threshold))


def test_infinite_alpha_counts_every_pair(tarone_example):
    result = ext.tarone(tarone_example, 2, math.inf)
    assert (result.m_eff, result.threshold) == (3, math.inf)


@pytest.mark.parametrize(
    ("data", "k", "n_hypotheses", "spectrum"),
    [
        ([[0]], 0, 0, []),
        ([], 0, 0, []),
        ([], 3, 6, [(1.0, 6)]),
        ([[0, 1, 9], [5]], 1, 1, [(0.5, 1)]),
    ],
    ids=["one-attribute", "no-rows-one-attribute", "no-rows", "indices-above-k"],
)
def test_small_edge_cases(data, k, n_hypotheses, spectrum):
    result = ext.tarone(data, k)
    assert result.n_hypotheses == n_hypotheses
    assert result.n_items == k + 1
    assert result.n_transactions == len(data)
    assert result.spectrum == spectrum
    for alpha in (1e-3, 0.5, 0.99):
        assert result.m_eff_at(alpha) == 1
        assert result.threshold_at(alpha) == alpha


def test_indices_above_k_change_nothing(tarone_example):
    noisy = [row + [7, 100] for row in tarone_example]
    assert repr(ext.tarone(noisy, 2, 0.05)) == repr(ext.tarone(tarone_example, 2, 0.05))
    assert ext.tarone(noisy, 2).spectrum == ext.tarone(tarone_example, 2).spectrum


def test_values_closer_than_the_tolerance_share_one_entry():
    # Margins (lo, hi) and (n - hi, n - lo) have the same minimal p-value in exact arithmetic
    # (over 10 rows: 21/45 for (2, 7) and (3, 8), 1/15 for (2, 3) and (7, 8)), computed from
    # different table entries, so the raw values differ at most in their last bits and merge.
    n = 10
    supports = [2, 7, 3, 8]
    data = [[a for a, s in enumerate(supports) if row < s] for row in range(n)]
    expected = clusters([(oracle_ln_min_p(x, y, n), 1) for x, y in combinations(supports, 2)])
    assert [count for _, count in expected] == [2, 1, 2, 1]
    spectrum = ext.tarone(data, 3).spectrum
    assert [count for _, count in spectrum] == [count for _, count in expected]
    assert spectrum[0][0] == pytest.approx(1 / 15, rel=1e-12)
    assert spectrum[2][0] == pytest.approx(21 / 45, rel=1e-12)


def test_spectrum_is_a_fresh_list(tarone_example):
    result = ext.tarone(tarone_example, 2)
    first = result.spectrum
    first.clear()
    assert len(result.spectrum) == 2
    assert result.spectrum is not result.spectrum


PROPERTIES = [
    ("n_items", "Number of items (columns)."),
    ("n_transactions", "Number of transactions (rows)."),
    ("n_hypotheses", "Total hypotheses considered = C(n_items, 2)."),
    ("alpha", "The alpha passed in (None if not given)."),
    ("m_eff", "Tarone effective number of tests at `alpha` (None if alpha not given)."),
    ("threshold", "Corrected raw-p rejection cutoff = `alpha / m_eff` (None if alpha not given)."),
    ("spectrum", "The minimal-p histogram as (min_p, pair_count), ascending by min_p."),
]


def test_class_properties_and_docstrings(tarone_example):
    cls = ext.TaroneResult
    assert cls.__doc__ == "Result of a Tarone analysis over the pairwise Fisher hypothesis space."
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__weakrefoffset__ == 0
    getters = [
        name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"
    ]
    assert getters == [name for name, _ in PROPERTIES]
    for name, doc in PROPERTIES:
        assert getattr(cls, name).__doc__ == doc
    result = ext.tarone(tarone_example, 2, 0.05)
    for name, _ in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(result, name, None)
        with pytest.raises(AttributeError):
            delattr(result, name)
    with pytest.raises(AttributeError):
        result.extra = 1
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError, match="^No constructor defined for TaroneResult$"):
        cls()
    assert result != ext.tarone(tarone_example, 2, 0.05)
    assert re.fullmatch(r"TaroneResult\(.*\)", repr(result))


# -- public datasets: the spectrum as first computed (raw spectrum stored and sorted) ---------

# name: (k, n_hypotheses, spectrum length, m_eff at 0.05, digest of the spectrum's bits and of
# m_eff_at for four alphas), recorded from the implementation that stored the raw spectrum
# whole and sorted it.
RECORDED_SPECTRA = {
    "mushroom.dat": (119, 7140, 3824, 6522, "1e3acf156388161a"),
    "chess.dat": (75, 2850, 1793, 2330, "9cdfbcfbbb39bfdb"),
    "connect.dat.gz": (129, 8385, 7630, 7664, "f9e099f2c11bc404"),
    "retail.dat.gz": (16469, 135622215, 170016, 81096936, "94ef4b2e833d98a6"),
    "T10I4D100K.dat.gz": (999, 499500, 272061, 377144, "cb114f1972ebbb71"),
}


def spectrum_digest(result) -> str:
    digest = hashlib.sha256()
    for p, count in result.spectrum:
        digest.update(f"{float(p).hex()} {count};".encode())
    for alpha in (1e-6, 0.01, 0.05, 0.5):
        digest.update(f"{result.m_eff_at(alpha)};".encode())
    return digest.hexdigest()[:16]


@pytest.mark.parametrize("name", RECORDED_SPECTRA)
def test_public_dataset_spectrum_is_bit_identical_to_the_recorded_one(name):
    path = dataset(name)
    text = gzip.open(path, "rt").read() if name.endswith(".gz") else path.read_text()
    rows = [[int(item) for item in line.split()] for line in text.splitlines()]
    k = max(max(row) for row in rows if row)
    result = ext.tarone(rows, k, 0.05)
    got = (k, result.n_hypotheses, len(result.spectrum), result.m_eff, spectrum_digest(result))
    assert got == RECORDED_SPECTRA[name]
