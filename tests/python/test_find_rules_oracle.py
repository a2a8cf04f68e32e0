"""find_rules_from_data checked against independent oracles.

Every returned rule is recounted over the rows and rescored from its counts (scipy's
hypergeometric tail for the Fisher types, exact rational arithmetic for chi-square and leverage);
the two-attribute rules are compared with a brute-force enumeration that knows nothing of the
search; longer rules must lie inside the brute-force candidate set; and whole results are
compared rule for rule with the slow shadow model of the search in `rule_oracle`. Random
instances come from hypothesis with derandomised, database-free settings, so every run tries
the same cases and a failure prints its dataset and parameters.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.stats import hypergeom

import rule_oracle as oracle
import varnica_bnb_extension as ext
from datasets import dataset
from rule_oracle import entry_order, rule_key

FISHER_TYPES = (1, 2, 0, 7)  # 0 and 7 score by Fisher's test, with the threshold -m_threshold
MEASURE_TYPES = (1, 2, 3, 4, 5, 0, 7)
# Thresholds that no small table's statistic hits exactly (0.05 is 1/C(6, 3), for instance),
# for the tests that compare sets of rules with brute force rather than bits with the model.
OFF_GRID_THRESHOLDS = (0.013, 0.047, 0.29)
BIG_Q = 1000  # more than the rules of any generated instance


def examples(count: int):
    return settings(
        max_examples=count,
        derandomize=True,
        database=None,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow],
    )


@st.composite
def transactions(draw, max_k: int = 5, max_rows: int = 30):
    """Rows drawn from a few patterns, most of them unchanged and some with one attribute
    flipped, so that the data holds real dependencies; now and then a row also names an index
    above k or repeats one, which the matrix ignores."""
    k = draw(st.sampled_from(range(max_k, 0, -1)))
    patterns = draw(st.lists(st.sets(st.integers(0, k), min_size=2), min_size=1, max_size=3))
    patterns.append(set())
    flips = st.sampled_from([set()] * (2 * k + 2) + [{a} for a in range(k + 1)])
    rows = []
    for _ in range(draw(st.sampled_from(range(max_rows, 5, -1)))):
        row = sorted(draw(st.sampled_from(patterns)) ^ draw(flips))
        rows.append(row + draw(st.sampled_from([[], [], [], [], [k + 1], row[:1]])))
    return rows, k


def restrictions(k: int):
    """The five optional lists; indices up to k + 1 so that a missing attribute appears too."""
    attributes = st.lists(st.integers(0, k + 1), max_size=3)
    return st.fixed_dictionaries(
        {},
        optional={
            "required_consequents": st.none() | attributes,
            "excluded_consequents": st.none() | attributes,
            "excluded_attributes": st.none() | attributes,
            "consequent_only": st.none() | attributes,
            "constraints": st.none()
            | st.lists(st.tuples(st.integers(0, k), st.integers(0, k)), max_size=3),
        },
    )


@st.composite
def search_cases(
    draw,
    *,
    l_max=st.sampled_from([3, 2, 4]),
    t_type=st.sampled_from([1, 3, 2]),
    q=st.sampled_from([BIG_Q, 3, 1, 5, 2, 10]),
    thresholds=st.sampled_from([0.05, 0.3, 0.01, 0.5]),
):
    rows, k = draw(transactions())
    kwargs = dict(
        q=draw(q),
        l_max=draw(l_max),
        t_type=draw(t_type),
        m_threshold=draw(thresholds),
        min_fr=draw(st.sampled_from([1, 1, 0, 2, 3])),
        min_cf=draw(st.sampled_from([0.0, 0.0, 0.0, 0.4, 0.75, 1.0])),
        measure_type=draw(st.sampled_from(MEASURE_TYPES)),
    )
    kwargs.update(draw(restrictions(k)))
    return rows, k, kwargs


def as_tuples(rules) -> list[tuple]:
    return [
        (rule_key(r), r.measure_value, r.frequency_x, r.frequency_xa, r.frequency_a) for r in rules
    ]


# -- independent oracles ------------------------------------------------------------------------


def count_rows(rows, present, absent: int | None = None) -> int:
    present = set(present)
    return sum(1 for row in rows if present <= set(row) and (absent is None or absent not in row))


def independent_value(measure_type: int, c: int, x: int, a: int, n: int) -> float:
    """The measure of the table (c, x, a, n), computed another way than the native code."""
    if measure_type == 3:
        # n (n c - x a - n/2)^2 / (x (n - x) a (n - a)), in exact rationals; zero at or below
        # independence + 1/2 and for degenerate margins.
        if x in (0, n) or a in (0, n):
            return -0.0
        deviation = Fraction(n * c - x * a) - Fraction(n, 2)
        if deviation < 0:
            return -0.0
        return -float(n * deviation**2 / (x * (n - x) * a * (n - a)))
    if measure_type == 4:
        if c * n <= x * a:
            return -0.0
        cells = [(c, x, a), (x - c, x, n - a), (a - c, n - x, a), (n - x - a + c, n - x, n - a)]
        return -sum(
            (cell / n) * math.log2(Fraction(cell * n, row * column))
            for cell, row, column in cells
            if cell > 0
        )
    if measure_type == 5:
        return -float(Fraction(c, n) - Fraction(x * a, n * n))
    return float(hypergeom.logsf(c - 1, n, a, x))  # upper tail P(N >= c)


def assert_value_matches(rule, measure_type: int, n: int) -> None:
    expected = independent_value(
        measure_type, rule.frequency_xa, rule.frequency_x, rule.frequency_a, n
    )
    tolerance = 1e-9 if measure_type in FISHER_TYPES else 1e-12
    assert math.isclose(rule.measure_value, expected, rel_tol=tolerance, abs_tol=tolerance), (
        rule_key(rule),
        rule.measure_value,
        expected,
    )


def assert_valid(rows, k: int, kwargs: dict, rules, counter=count_rows) -> None:
    """Everything that must hold of any result, whatever the search order."""
    p = oracle.SearchParameters(**kwargs)
    n = len(rows)
    threshold = oracle.internal_threshold(p.measure_type, p.m_threshold)
    assert isinstance(rules, list)
    assert len(rules) <= p.q
    keys = [entry_order(r) for r in rules]
    assert keys == sorted(keys), "not in the total order"
    assert len(set(map(rule_key, rules))) == len(rules), "a rule reported twice"
    for r in rules:
        x, a, negative = list(r.antecedent), r.consequent, r.is_negative
        assert x and x == sorted(set(x)) and a not in x and a <= k
        assert len(x) + 1 <= p.l_max
        assert r.measure_value < 0 and not r.measure_value > threshold
        if p.required_consequents is not None:
            assert a in p.required_consequents
        assert a not in (p.excluded_consequents or [])
        assert not set(x + [a]) & set(p.excluded_attributes or [])
        assert not set(x) & set(p.consequent_only or [])
        assert not any(b in x and c == a for b, c in p.constraints or [])
        assert r.frequency_x == counter(rows, x)
        if negative:
            assert r.frequency_xa == counter(rows, x, absent=a)
            assert r.frequency_a == n - counter(rows, [a])
        else:
            assert r.frequency_xa == counter(rows, x + [a])
            assert r.frequency_a == counter(rows, [a])
        state_frequency = r.frequency_x - r.frequency_xa if negative else r.frequency_xa
        assert state_frequency >= p.min_fr
        assert r.frequency_xa / r.frequency_x >= p.min_cf
        if p.measure_type in (3, 4):
            assert r.frequency_xa * n > r.frequency_x * r.frequency_a
        assert_value_matches(r, p.measure_type, n)


# -- worked examples ----------------------------------------------------------------------------

TWO_BLOCKS = [[0, 1]] * 5 + [[2]] * 5
# The state [0, 1] holds every attribute, so only the terms of its own attributes can keep its
# bound finite; they must, or the pair's two rules would never be evaluated.
PAIR_AND_EMPTY_ROWS = [[0, 1]] * 5 + [[]] * 5
# n = 8, supports 4 and 4, co-occurrence 3: p = 17/70, between 0.05 and e^-0.05.
WEAK_PAIR = [[0, 1]] * 3 + [[0], [1]] + [[]] * 3


@pytest.mark.parametrize(
    ("rows", "k", "kwargs", "value"),
    [
        (TWO_BLOCKS, 2, {}, -math.log(252)),
        # [0] -> 2 and the other pairs across the blocks never co-occur: with min_fr = 0 their
        # states exist, but chi-square and mutual information score them -0.0, not as
        # dependencies.
        (TWO_BLOCKS, 2, {"measure_type": 3, "min_fr": 0}, -6.4),
        (TWO_BLOCKS, 2, {"measure_type": 4, "min_fr": 0}, -1.0),
        (PAIR_AND_EMPTY_ROWS, 1, {}, -math.log(252)),
        (TWO_BLOCKS, 2, {"measure_type": 2}, -math.log(252)),
        (WEAK_PAIR, 1, {"measure_type": 7}, math.log(17 / 70)),
    ],
)
def test_a_symmetric_pair_gives_both_directions(rows, k, kwargs, value):
    rules = ext.find_rules_from_data(rows, k, **kwargs)
    assert [rule_key(r) for r in rules] == [((0,), 1, False), ((1,), 0, False)]
    assert rules[0].measure_value == rules[1].measure_value
    assert rules[0].measure_value == pytest.approx(value, rel=1e-12)
    support = rows.count([0, 1])
    for r in rules:
        assert r.frequency_xa == support
        assert r.frequency_x == r.frequency_a == count_rows(rows, [0])


@pytest.mark.parametrize(
    ("rows", "k", "kwargs"),
    [
        (TWO_BLOCKS, 2, {"l_max": 0}),
        (TWO_BLOCKS, 2, {"l_max": 1}),
        (TWO_BLOCKS, 2, {"t_type": 0}),
        (TWO_BLOCKS, 2, {"t_type": 4}),
        (TWO_BLOCKS, 2, {"q": 0}),
        (TWO_BLOCKS, 2, {"m_threshold": 0.0}),
        ([], 3, {}),
        ([], 3, {"min_fr": 0, "t_type": 3}),
        (WEAK_PAIR, 1, {}),
    ],
)
def test_empty_results(rows, k, kwargs):
    assert ext.find_rules_from_data(rows, k, **kwargs) == []
    assert oracle.search(rows, k, **kwargs) == []


# Attribute 0 is in six of the seven rows and 2 in three, always together with 1. No one-attribute
# rule is significant ([0] -> 2 has p = 20/35, [1] -> 2 has 4/35), but [0, 1] -> 2 has
# fr(X) = fr(XA) = 3 and p = 1/35. The bound of the root [0] (frequency 6) must allow for that
# tighter table, or the search ends at the root and reports nothing.
def test_a_rule_below_a_more_frequent_state_is_found():
    rows = [[0], [0], [0, 1, 2], [0, 1, 2], [1], [0], [0, 1, 2]]
    rules = ext.find_rules_from_data(rows, 2)
    assert [rule_key(r) for r in rules] == [((0, 1), 2, False)]
    assert rules[0].measure_value == pytest.approx(math.log(1 / 35), rel=1e-12)
    assert as_tuples(rules) == as_tuples(oracle.search(rows, 2))


# 1, 2 and 3 occur in the same two of seven rows, so every state over them has the bound
# ln(1/21). The queue's push and pop rules expand [1, 2, 3] before [1, 3] and [2, 3]; so
# [1, 2] -> 3 meets no cached generalisation and is reported, while [1, 3] -> 2 and [2, 3] -> 1
# meet [1] -> 2 and [2] -> 1 of the same value and are not. A queue that served equal bounds
# first-in-first-out or last-in-first-out would not report [1, 2] -> 3.
EQUAL_BOUNDS = [[], [1, 2, 3, 4], [1, 2, 3, 4], [], [4], [], []]
# With q = 3, the value of [0, 2] fills the solver's collector; its child [0, 2, 3] (bound
# about -3.40) is still queued, because children are compared with the threshold read before
# that value was recorded (-3.0, not -3.74). The child is never expanded, but its place in the
# heap makes [0, 2, 4] come out before [0, 2, 5], which decides the three rules of equal value
# that are kept.
QUEUED_UNDER_THE_OLD_THRESHOLD = [
    [], [], [], [], [0, 2, 3, 4, 5], [0], [0, 2, 3, 4, 5], [0, 2, 4, 5], [0, 2, 3, 4, 5], [3]
]  # fmt: skip


@pytest.mark.parametrize(
    ("rows", "k", "kwargs", "expected", "ln_p"),
    [
        (
            EQUAL_BOUNDS,
            4,
            {},
            [((1,), 2), ((1,), 3), ((1, 2), 3), ((2,), 1), ((2,), 3), ((3,), 1), ((3,), 2)],
            -math.log(21),
        ),
        (
            QUEUED_UNDER_THE_OLD_THRESHOLD,
            5,
            {"q": 3},
            [((0, 2), 4), ((0, 2), 5), ((0, 4), 2)],
            -math.log(210),
        ),
    ],
)
def test_search_order_decides_among_equal_values(rows, k, kwargs, expected, ln_p):
    rules = ext.find_rules_from_data(rows, k, **kwargs)
    assert [(tuple(r.antecedent), r.consequent) for r in rules] == expected
    assert {r.measure_value for r in rules} == {rules[0].measure_value}
    assert rules[0].measure_value == pytest.approx(ln_p, rel=1e-12)
    assert as_tuples(rules) == as_tuples(oracle.search(rows, k, **kwargs))


# -- random instances ---------------------------------------------------------------------------


@examples(300)
@given(search_cases())
def test_results_are_valid(case):
    rows, k, kwargs = case
    assert_valid(rows, k, kwargs, ext.find_rules_from_data(rows, k, **kwargs))


@examples(400)
@given(
    search_cases(
        l_max=st.sampled_from([3, 2, 4, 0, 1]),
        t_type=st.sampled_from([1, 3, 2, 0, 4]),
        q=st.sampled_from([BIG_Q, 3, 1, 5, 2, 10, 0]),
        thresholds=st.sampled_from([0.05, 0.3, 0.01, 0.5, 1.0, 0.0]),
    )
)
def test_matches_the_shadow_model_rule_for_rule(case):
    rows, k, kwargs = case
    assert as_tuples(ext.find_rules_from_data(rows, k, **kwargs)) == as_tuples(
        oracle.search(rows, k, **kwargs)
    )


@examples(200)
@given(search_cases(q=st.just(BIG_Q)))
def test_values_are_bit_identical_to_the_written_formulas(case):
    rows, k, kwargs = case
    measure_type, n = kwargs["measure_type"], len(rows)
    tables = oracle.LogFactorials(n)
    for r in ext.find_rules_from_data(rows, k, **kwargs):
        expected = oracle.measure(
            tables, measure_type, r.frequency_xa, r.frequency_x, r.frequency_a, n
        )
        assert r.measure_value == expected, (rule_key(r), r.measure_value.hex(), expected.hex())


@examples(150)
@given(search_cases(l_max=st.integers(2, 4), q=st.sampled_from([3, BIG_Q])))
def test_measure_type_2_is_type_1(case):
    rows, k, kwargs = case
    kwargs["measure_type"] = 1
    type_1 = as_tuples(ext.find_rules_from_data(rows, k, **kwargs))
    kwargs["measure_type"] = 2
    assert as_tuples(ext.find_rules_from_data(rows, k, **kwargs)) == type_1


@examples(300)
@given(
    search_cases(
        l_max=st.just(2),
        t_type=st.just(1),
        q=st.just(BIG_Q),
        thresholds=st.sampled_from(OFF_GRID_THRESHOLDS),
    )
)
def test_pair_rules_are_exactly_the_brute_force_set(case):
    """With two attributes per state the bound is exact for positive rules, so nothing that
    passes the per-rule tests is pruned, and a smaller q keeps the best q of them."""
    rows, k, kwargs = case
    expected = oracle.candidate_rules(rows, k, 1, **kwargs)
    for q in (BIG_Q, 3, 1):
        kwargs["q"] = q
        rules = ext.find_rules_from_data(rows, k, **kwargs)
        assert [rule_key(r) for r in rules] == [rule_key(r) for r in expected[:q]]
        for got, want in zip(rules, expected):
            assert math.isclose(got.measure_value, want.measure_value, rel_tol=1e-12, abs_tol=1e-12)


@examples(300)
@given(
    search_cases(
        l_max=st.just(2),
        t_type=st.sampled_from([2, 3]),
        q=st.just(BIG_Q),
        thresholds=st.sampled_from([0.05, 0.5, *OFF_GRID_THRESHOLDS]),
    )
)
def test_negative_pair_rules_are_the_q_best_of_the_brute_force_set(case):
    """A state's bound covers the negative rules of its own attributes too (their antecedents
    may hold more rows than the state), so with two attributes per state the search keeps
    the q best one-antecedent rules of either sign, whatever q and the threshold."""
    rows, k, kwargs = case
    expected = [r.measure_value for r in oracle.candidate_rules(rows, k, 1, **kwargs)]
    for q in (1, 2, 3, 10):
        kwargs["q"] = q
        rules = ext.find_rules_from_data(rows, k, **kwargs)
        assert [r.measure_value for r in rules] == expected[:q], q


# 50 rows of 0, 40 of 1 and one of both: the state [0, 1] has frequency 1, but its negative
# rules have antecedents of 41 and 51 rows, all but one without the consequent.
RARE_PAIR = [[0]] * 50 + [[1]] * 40 + [[0, 1]]


@pytest.mark.parametrize("m_threshold", [0.05, 0.5])
def test_negative_rules_of_a_rare_state_pass_a_strict_threshold(m_threshold):
    rules = ext.find_rules_from_data(RARE_PAIR, 1, t_type=2, m_threshold=m_threshold)
    assert [rule_key(r) for r in rules] == [((1,), 0, True), ((0,), 1, True)]
    assert rules[0].measure_value == pytest.approx(-56.2, abs=0.05)
    for r in rules:
        assert_value_matches(r, 1, len(RARE_PAIR))
    kwargs = {"t_type": 2, "m_threshold": m_threshold}
    assert as_tuples(rules) == as_tuples(oracle.search(RARE_PAIR, 1, **kwargs))


def test_items_that_never_occur_together_need_min_fr_zero():
    # X -> not A is valued in the state X u {A}, which exists only with min_fr = 0 here.
    rows = [[0]] * 5 + [[1]] * 5
    assert ext.find_rules_from_data(rows, 1, t_type=2) == []
    rules = ext.find_rules_from_data(rows, 1, t_type=2, min_fr=0)
    assert [rule_key(r) for r in rules] == [((0,), 1, True), ((1,), 0, True)]
    for r in rules:
        assert r.measure_value == pytest.approx(-math.log(252), rel=1e-12)
        assert (r.frequency_x, r.frequency_xa, r.frequency_a) == (5, 5, 5)


@examples(200)
@given(
    search_cases(
        l_max=st.just(3),
        q=st.sampled_from([2, BIG_Q]),
        thresholds=st.sampled_from(OFF_GRID_THRESHOLDS),
    )
)
def test_three_attribute_rules_stay_within_the_brute_force_set(case):
    """Longer antecedents depend on the search order through the generalisation test, and the
    bound of a state does not cover every rule below it, so only containment is certain; the
    one-attribute antecedents of positive rules are all found when q is large."""
    rows, k, kwargs = case
    candidates = {
        rule_key(r): r.measure_value for r in oracle.candidate_rules(rows, k, 2, **kwargs)
    }
    rules = ext.find_rules_from_data(rows, k, **kwargs)
    for r in rules:
        assert rule_key(r) in candidates, rule_key(r)
        assert math.isclose(r.measure_value, candidates[rule_key(r)], rel_tol=1e-12, abs_tol=1e-12)
    if kwargs["t_type"] == 1 and kwargs["q"] == BIG_Q:
        found = {rule_key(r) for r in rules}
        assert {key for key in candidates if len(key[0]) == 1} <= found


# -- public datasets ----------------------------------------------------------------------------


def load_fimi(name: str) -> tuple[list[list[int]], int]:
    path = dataset(name)
    rows = [[int(item) for item in line.split()] for line in path.read_text().splitlines()]
    return rows, max(max(row) for row in rows if row)


def matrix_counter(rows, k: int):
    """Row counting over a dense boolean matrix, for datasets too large to scan as sets."""
    present = np.zeros((len(rows), k + 1), dtype=bool)
    for i, row in enumerate(rows):
        present[i, row] = True

    def count(_rows, items, absent: int | None = None) -> int:
        mask = present[:, list(items)].all(axis=1)
        if absent is not None:
            mask &= ~present[:, absent]
        return int(mask.sum())

    return count


@pytest.mark.parametrize(
    ("name", "kwargs"),
    [
        ("mushroom.dat", {"q": 20, "l_max": 2}),
        (
            "mushroom.dat",
            {"q": 20, "l_max": 3, "t_type": 3, "measure_type": 3, "m_threshold": 10.0},
        ),
        ("chess.dat", {"q": 20, "l_max": 3}),
        ("chess.dat", {"q": 20, "l_max": 2, "t_type": 2, "measure_type": 5}),
    ],
)
def test_public_dataset_results_are_valid(name, kwargs):
    rows, k = load_fimi(name)
    rules = ext.find_rules_from_data(rows, k, **kwargs)
    assert len(rules) == kwargs["q"]
    assert_valid(rows, k, kwargs, rules, counter=matrix_counter(rows, k))


def test_public_dataset_best_negative_rule_does_not_depend_on_q():
    # The best negative rule of chess at l_max 3 is [16, 20] -> not 17, for every q.
    rows, k = load_fimi("chess.dat")
    best = ext.find_rules_from_data(rows, k, q=1, l_max=3, t_type=2)
    assert [rule_key(r) for r in best] == [((16, 20), 17, True)]
    assert best[0].measure_value == pytest.approx(-1024.4, abs=0.05)
    assert_valid(rows, k, {"q": 1, "l_max": 3, "t_type": 2}, best, matrix_counter(rows, k))
    for q in (10, 200):
        rules = ext.find_rules_from_data(rows, k, q=q, l_max=3, t_type=2)
        assert as_tuples(rules[:1]) == as_tuples(best)


@pytest.mark.parametrize("name", ["mushroom.dat", "chess.dat"])
def test_public_dataset_best_pairs_are_the_brute_force_best(name):
    # Positive one-attribute rules are exactly bounded, so the 20 best that the search keeps
    # are the 20 best of all attribute pairs, here scored by scipy over the co-occurrence
    # matrix (values compared, since equal p-values are common in these data).
    rows, k = load_fimi(name)
    present = np.zeros((len(rows), k + 1), dtype=np.int64)
    for i, row in enumerate(rows):
        present[i, row] = 1
    supports, together = present.sum(axis=0), present.T @ present
    np.fill_diagonal(together, 0)
    antecedent, consequent = np.nonzero(together)
    values = hypergeom.logsf(
        together[antecedent, consequent] - 1, len(rows), supports[consequent], supports[antecedent]
    )
    rules = ext.find_rules_from_data(rows, k, q=20, l_max=2)
    assert all(together[r.antecedent[0], r.consequent] == r.frequency_xa for r in rules)
    assert np.allclose([r.measure_value for r in rules], np.sort(values)[:20], rtol=1e-9, atol=0)
