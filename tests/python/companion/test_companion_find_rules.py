"""find_rules and rules_frame: the same search as the extension's call with the mapped arguments,
labelled, with derived quantities checked against counting on the baskets themselves."""

from __future__ import annotations

import math
from typing import Any

import pandas as pd
import pytest
from scipy.stats import hypergeom

import varnica
import varnica_bnb_extension as extension
from datasets import dataset
from varnica import FRAME_COLUMNS, NamedRule, Transactions, find_rules, rules_frame

# The extension's codes, written out here rather than taken from the package under test.
T_TYPE = {"positive": 1, "negative": 2, "both": 3}
MEASURE_TYPE = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}

SEARCHES: list[dict[str, Any]] = [
    {},
    {"rules": "negative", "q": 20},
    {"rules": "both", "l_max": 4, "min_fr": 5},
    {"measure": "chi2", "threshold": 10.0, "rules": "both"},
    {"measure": "mi", "threshold": 0.001},
    {"measure": "leverage", "threshold": 0.005, "min_cf": 0.3},
    {"threshold": 1e-6, "required_consequents": ["milk", "jam"]},
    {"excluded_consequents": ["milk"], "excluded_attributes": ["bread"]},
    {"forbidden": [("cereal", "milk"), ("pasta", "tomato sauce")], "rules": "both"},
    {"consequent_only": ["coffee", "beer"], "rules": "both", "q": 30},
]


def _default_min_fr(transactions: Transactions, options: dict[str, Any]) -> int:
    # One row, but 0.5 % of them for chi2, as find_rules documents.
    return math.ceil(0.005 * len(transactions)) if options.get("measure") == "chi2" else 1


def _extension_call(transactions: Transactions, options: dict[str, Any]) -> list[extension.Rule]:
    labels = list(transactions.labels)

    def indices(name: str) -> list[int] | None:
        given = options.get(name)
        return None if given is None else [labels.index(label) for label in given]

    forbidden = options.get("forbidden")
    return extension.find_rules_from_data(
        [list(row) for row in transactions.data],
        len(labels) - 1,
        q=options.get("q", 100),
        l_max=options.get("l_max", 3),
        t_type=T_TYPE[options.get("rules", "positive")],
        m_threshold=options.get("threshold", 0.05),
        min_fr=options.get("min_fr", _default_min_fr(transactions, options)),
        min_cf=options.get("min_cf", 0.0),
        measure_type=MEASURE_TYPE[options.get("measure", "fisher")],
        required_consequents=indices("required_consequents"),
        excluded_consequents=indices("excluded_consequents"),
        excluded_attributes=indices("excluded_attributes"),
        constraints=(
            None
            if forbidden is None
            else [(labels.index(b), labels.index(a)) for b, a in forbidden]
        ),
        consequent_only=indices("consequent_only"),
    )


@pytest.mark.parametrize("options", SEARCHES, ids=[str(s) for s in SEARCHES])
def test_by_default_no_rule_has_a_generalisation_as_good(
    planted: Transactions, options: dict[str, Any]
) -> None:
    # The redundancy flag is counted on the data, apart from the search: under the default
    # test against every generalisation no returned rule can carry it.
    for l_max in (3, 4):
        found = find_rules(planted, **{**options, "l_max": l_max})
        assert len(found) > 0
        assert not any(rule.redundant for rule in found)


@pytest.mark.parametrize("options", SEARCHES, ids=[str(s) for s in SEARCHES])
def test_find_rules_is_the_extension_call_labelled(
    planted: Transactions, options: dict[str, Any]
) -> None:
    found = find_rules(planted, generalisations="cached", **options)
    expected = _extension_call(planted, options)
    assert len(expected) > 0, "each search is meant to find rules"
    assert len(found) == len(expected)
    labels = planted.labels
    for rule, raw in zip(found, expected):
        assert rule.antecedent == tuple(labels[i] for i in raw.antecedent)
        assert rule.consequent == labels[raw.consequent]
        assert rule.antecedent_indices == tuple(raw.antecedent)
        assert rule.consequent_index == raw.consequent
        assert rule.is_negative is raw.is_negative
        assert rule.measure == options.get("measure", "fisher")
        assert math.copysign(1, rule.measure_value) == math.copysign(1, raw.measure_value)
        assert rule.measure_value == raw.measure_value
        assert (rule.frequency_x, rule.frequency_xa, rule.frequency_a) == (
            raw.frequency_x,
            raw.frequency_xa,
            raw.frequency_a,
        )
        assert rule.n_transactions == len(planted)
    _check_restrictions(found, options)


def _check_restrictions(found: list[NamedRule], options: dict[str, Any]) -> None:
    for rule in found:
        if "required_consequents" in options:
            assert rule.consequent in options["required_consequents"]
        assert rule.consequent not in options.get("excluded_consequents", [])
        assert options.get("excluded_attributes", [None])[0] not in (
            *rule.antecedent,
            rule.consequent,
        )
        for b, a in options.get("forbidden", []):
            assert not (b in rule.antecedent and rule.consequent == a)
        assert not set(rule.antecedent) & set(options.get("consequent_only", []))


def test_counts_and_derived_quantities_match_the_baskets(
    planted_baskets: list[list[str]], planted: Transactions
) -> None:
    baskets = [set(b) for b in planted_baskets]
    n = len(baskets)
    found = find_rules(planted, rules="both", q=60)
    assert {rule.is_negative for rule in found} == {False, True}
    for rule in found:
        with_x = [b for b in baskets if set(rule.antecedent) <= b]
        with_a = sum((rule.consequent in b) != rule.is_negative for b in baskets)
        with_xa = sum((rule.consequent in b) != rule.is_negative for b in with_x)
        assert (rule.frequency_x, rule.frequency_xa, rule.frequency_a) == (
            len(with_x),
            with_xa,
            with_a,
        )
        assert rule.support == pytest.approx(with_xa / n, rel=1e-12)
        assert rule.confidence == pytest.approx(with_xa / len(with_x), rel=1e-12)
        assert rule.lift == pytest.approx(with_xa * n / (len(with_x) * with_a), rel=1e-12)
        assert rule.leverage == pytest.approx(with_xa / n - len(with_x) * with_a / n**2, rel=1e-9)
        # One-sided Fisher: P(at least fr(XA) co-occurrences) under the hypergeometric law.
        oracle = hypergeom.sf(with_xa - 1, n, with_a, len(with_x))
        if oracle > 1e-280:
            assert rule.p_value == pytest.approx(oracle, rel=1e-6)


def test_planted_dependencies_lead(planted: Transactions) -> None:
    def shown(rules: list[NamedRule]) -> list[str]:
        return [str(rule) for rule in rules]

    top = shown(find_rules(planted, q=12))
    for planted_rule in ("cereal -> milk", "pasta -> tomato sauce", "diapers -> beer"):
        assert planted_rule in top
    assert "bread, butter -> jam" in shown(find_rules(planted, q=40))
    assert "tea -> not coffee" in shown(find_rules(planted, rules="negative", q=3))


def test_required_consequents_empty_allows_none(planted: Transactions) -> None:
    assert find_rules(planted, required_consequents=[]) == []
    assert len(find_rules(planted, required_consequents=None)) > 0


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        (
            {"rules": "all"},
            ValueError,
            "rules must be one of 'positive', 'negative', 'both', not 'all'",
        ),
        (
            {"measure": "gini"},
            ValueError,
            "measure must be one of 'fisher', 'chi2', 'mi', 'leverage', not 'gini'",
        ),
        (
            {"required_consequents": ["milk", "lobster"]},
            ValueError,
            "unknown item label 'lobster' in required_consequents",
        ),
        (
            {"forbidden": [("milk", "truffle")]},
            ValueError,
            "unknown item label 'truffle' in forbidden",
        ),
        (
            {"forbidden": [("milk",)]},
            ValueError,
            "forbidden holds ('milk',); each entry is an (antecedent, consequent) pair",
        ),
        (
            {"excluded_attributes": "milk"},
            TypeError,
            "excluded_attributes must be a collection of item labels, not a single str",
        ),
        ({"q": -1}, ValueError, "q must be an integer from 1 to 2**48, not -1"),
        ({"l_max": 2.5}, TypeError, "l_max must be an integer, not float"),
        ({"threshold": "0.05"}, TypeError, "threshold must be a real number, not str"),
    ],
)
def test_bad_options_are_named(
    planted: Transactions, options: dict[str, Any], error: type, message: str
) -> None:
    with pytest.raises(error) as caught:
        find_rules(planted, **options)
    assert str(caught.value) == message


def test_only_transactions_are_searched() -> None:
    with pytest.raises(TypeError, match="expected Transactions, not list"):
        find_rules([["a", "b"]])  # type: ignore[arg-type]


def test_fimi_file_gives_the_rules_of_its_raw_ids() -> None:
    # The labels are compacted into indices in their numeric order, so the search, its ties
    # included, is that of the extension on the item ids as they stand in the file.
    path = dataset("mushroom.dat")
    rows = [[int(item) for item in line.split()] for line in path.read_text().splitlines()]
    raw = extension.find_rules_from_data(rows, max(map(max, rows)), q=150, t_type=3)
    found = find_rules(Transactions.read(path), q=150, rules="both", generalisations="cached")
    assert [(r.antecedent, r.consequent, r.is_negative, r.measure_value) for r in found] == [
        (tuple(r.antecedent), r.consequent, r.is_negative, r.measure_value) for r in raw
    ]


def test_no_items_is_an_error() -> None:
    with pytest.raises(ValueError, match=r"the data hold no items \(an empty input\)"):
        find_rules(Transactions.from_baskets([[], []]))


def test_integer_labels_come_back_as_read() -> None:
    # FIMI-style ids 1..3 and 7 (never 0): the rule speaks of the ids, not of indices.
    baskets = [[1, 2]] * 6 + [[3]] * 6 + [[7]]
    found = find_rules(Transactions.from_baskets(baskets))
    assert [(rule.antecedent, rule.consequent) for rule in found] == [((1,), 2), ((2,), 1)]


# --- rules_frame ---


def test_frame_agrees_field_by_field(planted: Transactions) -> None:
    found = find_rules(planted, rules="both", q=25)
    frame = rules_frame(found)
    assert tuple(frame.columns) == FRAME_COLUMNS
    assert len(frame) == len(found)
    for row, rule in zip(frame.itertuples(index=False), found):
        for column in FRAME_COLUMNS:
            value, expected = getattr(row, column), getattr(rule, column)
            if expected is None:
                assert value is None or value is pd.NA or math.isnan(value), column
            elif isinstance(expected, float) and math.isnan(expected):
                assert math.isnan(value), column
            else:
                assert value == expected, column
    pd.testing.assert_frame_equal(found.frame(), frame)
    raw = _extension_call(planted, {"rules": "both", "q": 25})
    pd.testing.assert_frame_equal(rules_frame(raw, planted), frame)


def test_frame_keeps_ln_p_beyond_the_smallest_double() -> None:
    # 2000 rows of {a, b} and 2000 of {c}: p = 1 / C(4000, 2000), about e**-2768.
    transactions = Transactions.from_baskets([["a", "b"]] * 2000 + [["c"]] * 2000)
    frame = rules_frame(find_rules(transactions))
    assert list(frame["p_value"]) == [0.0, 0.0]
    assert frame["measure_value"].iloc[0] == pytest.approx(
        -math.lgamma(4001) + 2 * math.lgamma(2001), rel=1e-9
    )


@pytest.mark.parametrize("measure", ["chi2", "mi", "leverage"])
def test_frame_of_other_measures(planted: Transactions, measure: Any) -> None:
    frame = find_rules(planted, measure=measure, threshold=0.01, q=10).frame()
    assert len(frame) > 0
    assert (frame["measure"] == measure).all()
    assert frame["p_value"].isna().all()
    if measure == "leverage":
        # The frame's leverage is the measure's formula in the measure's order: the same bits.
        assert list(frame["leverage"]) == [-value for value in frame["measure_value"]]


def test_empty_frame_has_the_columns(planted: Transactions) -> None:
    frame = rules_frame(find_rules(planted, required_consequents=[]))
    assert tuple(frame.columns) == FRAME_COLUMNS
    assert len(frame) == 0
    assert frame["measure_value"].dtype == "float64"


def test_frame_refuses_mismatched_input(planted: Transactions) -> None:
    raw = _extension_call(planted, {})
    with pytest.raises(TypeError, match="need the transactions"):
        rules_frame(raw)  # type: ignore[call-overload]
    other = Transactions.from_baskets([["x", "y"]] * 3)
    with pytest.raises(ValueError, match="found on 1500 transactions, not on these 3"):
        rules_frame(find_rules(planted), other)
    with pytest.raises(TypeError, match="expected NamedRule or Rule objects, not str"):
        rules_frame(["milk -> bread"])  # type: ignore[list-item]


def test_package_exports_the_extension_types() -> None:
    assert varnica.Rule is extension.Rule
    assert varnica.TaroneResult is extension.TaroneResult
