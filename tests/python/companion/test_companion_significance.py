"""Significance per rule, the redundant flag and the checked options of find_rules, against hand
computations, brute-force counting and scipy's hypergeometric tail."""

from __future__ import annotations

import itertools
import math
import random
from typing import Any

import pytest
from scipy.stats import hypergeom

import rule_oracle as oracle
from varnica import LARGEST_Q, Transactions, find_rules, tarone
from varnica._judging import layered_rule_counts

MEASURE_TYPE = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}


def _random_transactions(seed: int, rows: int = 60, items: int = 7) -> Transactions:
    rng = random.Random(seed)
    # Items of different frequencies, with two planted dependencies, so that rules of every
    # size are found and some generalise others.
    frequency = [rng.uniform(0.15, 0.6) for _ in range(items)]
    baskets = []
    for _ in range(rows):
        basket = {item for item in range(items) if rng.random() < frequency[item]}
        if 0 in basket and rng.random() < 0.7:
            basket.add(1)
        if {2, 3} <= basket and rng.random() < 0.8:
            basket.add(4)
        baskets.append(basket)
    return Transactions.from_baskets(baskets, labels=range(items))


def _counts(transactions: Transactions, items: tuple[int, ...]) -> int:
    return sum(set(items) <= set(row) for row in transactions.data)


def _value(transactions: Transactions, measure: str, x: tuple[int, ...], a: int, negative: bool):
    n = len(transactions)
    fr_x, fr_xa, fr_a = (
        _counts(transactions, x),
        _counts(transactions, (*x, a)),
        _counts(transactions, (a,)),
    )
    tables = oracle.LogFactorials(n)
    if negative:
        return oracle.measure(tables, MEASURE_TYPE[measure], fr_x - fr_xa, fr_x, n - fr_a, n)
    return oracle.measure(tables, MEASURE_TYPE[measure], fr_xa, fr_x, fr_a, n)


# --- redundant ---


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("measure", ["fisher", "chi2", "mi", "leverage"])
def test_redundant_flag_is_a_brute_force_over_all_subsets(seed: int, measure: Any) -> None:
    transactions = _random_transactions(seed)
    threshold = 1.0 if measure == "fisher" else 0.0
    found = find_rules(
        transactions, q=500, l_max=4, rules="both", measure=measure, threshold=threshold
    )
    assert any(len(rule.antecedent) >= 2 for rule in found)
    for rule in found:
        x = rule.antecedent_indices
        a = rule.consequent_index
        assert _value(transactions, measure, x, a, rule.is_negative) == rule.measure_value
        better_or_equal = any(
            _value(transactions, measure, subset, a, rule.is_negative) <= rule.measure_value
            for size in range(1, len(x))
            for subset in itertools.combinations(x, size)
        )
        assert rule.redundant is better_or_equal, str(rule)
    hidden = find_rules(
        transactions,
        q=500,
        l_max=4,
        rules="both",
        measure=measure,
        threshold=threshold,
        redundant="hide",
    )
    assert list(hidden) == [rule for rule in found if not rule.redundant]
    assert hidden.hidden_redundant == sum(rule.redundant for rule in found)


def test_redundant_on_the_generaliser_of_the_search(planted: Transactions) -> None:
    # bread, butter -> jam is planted; bread -> jam alone is weaker, so it is not redundant.
    found = find_rules(planted, q=30, l_max=3)
    by_text = {str(rule): rule for rule in found}
    assert by_text["bread, butter -> jam"].redundant is False
    assert all(not rule.redundant for rule in found if len(rule.antecedent) == 1)


# --- layered ---


@pytest.mark.parametrize("kinds", ["positive", "negative", "both"])
def test_layered_counts_are_every_rule_of_each_size(kinds: str) -> None:
    signs = (True, False) if kinds == "both" else ((kinds == "negative"),)
    for m in range(1, 7):
        for l in range(2, m + 1):
            rules = {
                (frozenset(itemset) - {a}, a, sign)
                for itemset in itertools.combinations(range(m), l)
                for a in itemset
                for sign in signs
            }
            assert layered_rule_counts(m, l, kinds) == len(rules)


def test_layered_by_hand() -> None:
    transactions = _random_transactions(11, rows=80, items=5)
    alpha = 0.05
    found = find_rules(
        transactions, q=200, l_max=3, rules="both", threshold=1.0, significance="layered"
    )
    assert found.significance == "layered" and found.alpha == alpha
    sizes = set()
    n = len(transactions)
    for rule in found:
        l = len(rule.antecedent) + 1
        sizes.add(l)
        # Two sizes (2 and 3) share alpha; S_l = C(5, l) * l, twice for both signs.
        critical = alpha / (2 * (math.comb(5, l) * l * 2))
        assert rule.critical_p == pytest.approx(critical, rel=1e-12)
        p = hypergeom.sf(rule.frequency_xa - 1, n, rule.frequency_a, rule.frequency_x)
        assert math.exp(rule.measure_value) == pytest.approx(p, rel=1e-9)
        assert rule.significant is bool(p <= critical)
        assert rule.significance == "layered"
    assert sizes == {2, 3}
    assert any(rule.significant for rule in found) and not all(rule.significant for rule in found)


# --- holdout ---


def test_holdout_is_reproducible_and_tested_on_the_other_rows(planted: Transactions) -> None:
    options: dict[str, Any] = {"q": 40, "rules": "both", "significance": "holdout", "seed": 3}
    first = find_rules(planted, **options)
    assert list(find_rules(planted, **options)) == list(first)
    assert list(find_rules(planted, **{**options, "seed": 4})) != list(first)
    explored, held = first.transactions, first.holdout_transactions
    assert held is not None
    assert (len(explored), len(held)) == (750, 750)
    assert sorted(explored.data + held.data) == sorted(planted.data)
    # The search ran on the exploratory rows alone.
    assert [str(r) for r in find_rules(explored, q=40, rules="both")] == [str(r) for r in first]
    n = len(held)
    p_values = []
    for rule in first:
        x, a = rule.antecedent_indices, rule.consequent_index
        fr_x, fr_xa, fr_a = _counts(held, x), _counts(held, (*x, a)), _counts(held, (a,))
        if rule.is_negative:
            fr_xa, fr_a = fr_x - fr_xa, n - fr_a
        p = hypergeom.sf(fr_xa - 1, n, fr_a, fr_x)
        assert rule.holdout_p_value == pytest.approx(p, rel=1e-9, abs=1e-300)
        p_values.append(rule.holdout_p_value)
    # Holm's step-down procedure, by hand.
    order = sorted(range(len(first)), key=p_values.__getitem__)
    rejected = set()
    for rank, position in enumerate(order):
        if p_values[position] > 0.05 / (len(first) - rank):
            break
        rejected.add(position)
    assert {i for i, rule in enumerate(first) if rule.significant} == rejected
    assert 0 < len(rejected) < len(first)


def test_holdout_tests_other_measures_with_fishers_test(planted: Transactions) -> None:
    found = find_rules(planted, q=10, measure="chi2", significance="holdout")
    assert all(rule.holdout_ln_p is not None for rule in found)
    assert all(math.isnan(rule.ln_p) for rule in found)


# --- tarone ---


def test_tarone_is_alpha_over_m_eff(planted: Transactions) -> None:
    alpha = 0.01
    # m_eff by hand: the least m with at most m pairs whose most extreme table reaches alpha / m.
    n = len(planted)
    support = [sum(i in row for row in planted.data) for i in range(planted.n_items)]
    min_p = [hypergeom.pmf(min(x, y), n, x, y) for x, y in itertools.combinations(support, 2)]
    m_eff = next(
        m for m in range(1, len(min_p) + 1) if sum(p <= alpha / m * (1 + 1e-9) for p in min_p) <= m
    )
    assert m_eff == tarone(planted, alpha).m_eff
    found = find_rules(planted, q=60, l_max=2, significance="tarone", alpha=alpha)
    for rule in found:
        assert rule.critical_p == pytest.approx(alpha / m_eff, rel=1e-12)
        assert rule.significant is (rule.p_value <= alpha / m_eff)
    assert any(rule.significant for rule in found) and not all(rule.significant for rule in found)


# --- checked options ---

OPTION_ERRORS: list[tuple[dict[str, Any], str]] = [
    ({"l_max": 1}, "l_max must be an integer from 2 to 2**64 - 1, not 1"),
    ({"q": 0}, "q must be an integer from 1 to 2**48, not 0"),
    ({"q": LARGEST_Q + 1}, f"q must be an integer from 1 to 2**48, not {LARGEST_Q + 1}"),
    ({"threshold": -1}, "threshold must be a p-value in (0, 1] for measure 'fisher', not -1.0"),
    ({"threshold": 0.0}, "threshold must be a p-value in (0, 1] for measure 'fisher', not 0.0"),
    ({"threshold": 1.5}, "threshold must be a p-value in (0, 1] for measure 'fisher', not 1.5"),
    ({"threshold": math.nan}, "threshold must be a number, not nan"),
    (
        {"measure": "chi2", "threshold": -1},
        "threshold must be a finite number of at least 0 for measure 'chi2', not -1.0",
    ),
    (
        {"measure": "mi", "threshold": math.inf},
        "threshold must be a finite number of at least 0 for measure 'mi', not inf",
    ),
    ({"min_cf": 1.5}, "min_cf must be in [0, 1], not 1.5"),
    ({"min_cf": -0.1}, "min_cf must be in [0, 1], not -0.1"),
    ({"alpha": 0}, "alpha must be in (0, 1], not 0.0"),
    ({"alpha": 1.5}, "alpha must be in (0, 1], not 1.5"),
    ({"holdout": 1.0}, "holdout must be in (0, 1), not 1.0"),
    ({"holdout": 0}, "holdout must be in (0, 1), not 0.0"),
    ({"significance": "bonferroni"}, "significance must be one of 'layered', 'holdout', 'tarone'"),
    ({"redundant": "drop"}, "redundant must be one of 'flag', 'hide', not 'drop'"),
    ({"significance": "layered", "measure": "mi"}, "needs measure='fisher', not 'mi'"),
    ({"significance": "tarone"}, "needs l_max=2 and rules='positive', not l_max=3"),
    ({"significance": "tarone", "l_max": 2, "rules": "both"}, "rules='both'"),
]


@pytest.mark.parametrize(
    ("options", "message"), OPTION_ERRORS, ids=[str(o) for o, _ in OPTION_ERRORS]
)
def test_out_of_range_options_are_named(
    planted: Transactions, options: dict[str, Any], message: str
) -> None:
    with pytest.raises(ValueError) as caught:
        find_rules(planted, **options)
    assert message in str(caught.value)


def test_default_thresholds_suit_each_measure(planted: Transactions) -> None:
    from scipy.stats import chi2

    from varnica import DEFAULT_THRESHOLDS

    assert DEFAULT_THRESHOLDS["chi2"] == chi2.ppf(0.95, 1)
    for measure in ("fisher", "chi2", "mi", "leverage"):
        found = find_rules(planted, q=5, measure=measure)
        assert len(found) == 5, measure
    weakest = find_rules(planted, q=100_000, measure="chi2", l_max=2)
    assert min(-rule.measure_value for rule in weakest) >= chi2.ppf(0.95, 1)
