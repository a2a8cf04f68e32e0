"""The rule search with readable options and labelled results.

`find_rules` maps its options onto the integer codes of the extension's `find_rules_from_data`
(rule kinds onto `t_type`, measure names onto `measure_type`, labels onto attribute indices),
makes exactly that one call, and labels the rules it returns. The extension stays the ground truth:
every `NamedRule` carries the fields of the extension's `Rule` unchanged, plus the labels and
quantities derived from the counts. `rules_frame` lays rules out as a pandas DataFrame.
"""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal, SupportsIndex, overload

import varnica_bnb_extension as _extension

from ._optional import require
from ._transactions import Label, Transactions

if TYPE_CHECKING:
    import pandas

__all__ = [
    "FRAME_COLUMNS",
    "MEASURES",
    "RULE_KINDS",
    "MeasureName",
    "NamedRule",
    "RuleKind",
    "RuleList",
    "find_rules",
    "rules_frame",
]

RuleKind = Literal["positive", "negative", "both"]
MeasureName = Literal["fisher", "chi2", "mi", "leverage"]

# The extension's codes: `t_type` for the kinds of rule, `measure_type` for the measures.
RULE_KINDS: dict[str, int] = {"positive": 1, "negative": 2, "both": 3}
MEASURES: dict[str, int] = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}

FRAME_COLUMNS: tuple[str, ...] = (
    "antecedent",
    "consequent",
    "is_negative",
    "measure",
    "measure_value",
    "p_value",
    "frequency_x",
    "frequency_xa",
    "frequency_a",
    "support",
    "confidence",
    "lift",
    "leverage",
)

_LARGEST_COUNT = 2**64 - 1


@dataclass(frozen=True, slots=True)
class NamedRule:
    """One rule X -> A (or X -> not A) of a search, with labels.

    The counts are those of the extension's Rule: for a negative rule `frequency_xa` counts the
    transactions with X but without A and `frequency_a` those without A, so that support,
    confidence, lift and leverage below read the same way for both signs, of the event "A" or
    "not A" respectively. `measure_value` is lower-is-better: ln p for the Fisher measure, the
    negated statistic for the others.
    """

    antecedent: tuple[Label, ...]
    consequent: Label
    is_negative: bool
    measure: str
    measure_value: float
    frequency_x: int
    frequency_xa: int
    frequency_a: int
    n_transactions: int
    antecedent_indices: tuple[int, ...]
    consequent_index: int

    @property
    def support(self) -> float:
        """fr(XA) / n: the share of transactions that hold the whole rule."""
        return _ratio(float(self.frequency_xa), float(self.n_transactions))

    @property
    def confidence(self) -> float:
        """fr(XA) / fr(X)."""
        return _ratio(float(self.frequency_xa), float(self.frequency_x))

    @property
    def lift(self) -> float:
        """fr(XA) * n / (fr(X) * fr(A)): how many times more often than under independence."""
        return _ratio(
            float(self.frequency_xa) * float(self.n_transactions),
            float(self.frequency_x) * float(self.frequency_a),
        )

    @property
    def leverage(self) -> float:
        """fr(XA)/n - fr(X)*fr(A)/n**2, in the order of operations the leverage measure uses."""
        n = float(self.n_transactions)
        if n == 0.0:
            return math.nan
        x = float(self.frequency_x)
        a = float(self.frequency_a)
        return float(self.frequency_xa) / n - (x * a) / (n * n)

    @property
    def p_value(self) -> float:
        """exp(ln p) for the Fisher measure (0.0 once p is below the smallest double), else NaN."""
        return math.exp(self.measure_value) if self.measure == "fisher" else math.nan

    def __str__(self) -> str:
        antecedent = ", ".join(str(label) for label in self.antecedent)
        sign = "not " if self.is_negative else ""
        return f"{antecedent} -> {sign}{self.consequent}"


class RuleList(list[NamedRule]):
    """The rules of one search, best first, with the transactions and measure they came from."""

    transactions: Transactions
    measure: str

    def __init__(self, rules: Iterable[NamedRule], transactions: Transactions, measure: str):
        super().__init__(rules)
        self.transactions = transactions
        self.measure = measure

    def frame(self) -> pandas.DataFrame:
        """The rules as a pandas DataFrame; see `rules_frame`."""
        return rules_frame(self, self.transactions)


def find_rules(
    transactions: Transactions,
    *,
    q: SupportsIndex = 100,
    l_max: SupportsIndex = 3,
    rules: RuleKind = "positive",
    measure: MeasureName = "fisher",
    threshold: float = 0.05,
    min_fr: SupportsIndex = 1,
    min_cf: float = 0.0,
    required_consequents: Iterable[Label] | None = None,
    excluded_consequents: Iterable[Label] | None = None,
    excluded_attributes: Iterable[Label] | None = None,
    forbidden: Iterable[tuple[Label, Label]] | None = None,
    consequent_only: Iterable[Label] | None = None,
) -> RuleList:
    """Find the best dependency rules of `transactions`, best first.

    q: the most rules returned. l_max: the most items in antecedent and consequent together.
    rules: "positive" (X -> A), "negative" (X -> not A) or "both".
    measure: "fisher" (ln p of Fisher's exact test, one-sided), "chi2" (chi-square with Yates'
    correction), "mi" (mutual information in bits) or "leverage".
    threshold: for "fisher" the largest p-value a rule may have; for the others the least value
    of the statistic. min_fr: the least number of transactions holding every item of a rule.
    min_cf: the least confidence.
    required_consequents (only these may be consequents; an empty list allows none),
    excluded_consequents, excluded_attributes (left out of the search), forbidden (pairs
    (b, a): no rule with b in its antecedent and a as consequent) and consequent_only (items
    that may only be consequents) are given as labels; an unknown label is a ValueError.
    """
    if not isinstance(transactions, Transactions):
        raise TypeError(
            f"expected Transactions, not {type(transactions).__name__}; make them with "
            "Transactions.from_baskets, from_dataframe, from_matrix or read"
        )
    t_type = _choice("rules", rules, RULE_KINDS)
    measure_type = _choice("measure", measure, MEASURES)
    q = _count("q", q)
    l_max = _count("l_max", l_max)
    m_threshold = _real("threshold", threshold)
    min_fr = _count("min_fr", min_fr)
    min_cf = _real("min_cf", min_cf)
    required = _indices(transactions, "required_consequents", required_consequents)
    excluded = _indices(transactions, "excluded_consequents", excluded_consequents)
    left_out = _indices(transactions, "excluded_attributes", excluded_attributes)
    constraints = _index_pairs(transactions, forbidden)
    only_consequents = _indices(transactions, "consequent_only", consequent_only)
    if transactions.n_items == 0:
        # No attribute at all: there is no k to pass, and no rule to find.
        return RuleList([], transactions, measure)
    found = _extension.find_rules_from_data(
        transactions.data,
        transactions.k,
        q=q,
        l_max=l_max,
        t_type=t_type,
        m_threshold=m_threshold,
        min_fr=min_fr,
        min_cf=min_cf,
        measure_type=measure_type,
        required_consequents=required,
        excluded_consequents=excluded,
        excluded_attributes=left_out,
        constraints=constraints,
        consequent_only=only_consequents,
    )
    return RuleList((_named(rule, transactions, measure) for rule in found), transactions, measure)


@overload
def rules_frame(
    rules: Iterable[NamedRule], transactions: Transactions | None = None
) -> pandas.DataFrame: ...


@overload
def rules_frame(
    rules: Iterable[_extension.Rule],
    transactions: Transactions,
    *,
    measure: MeasureName = "fisher",
) -> pandas.DataFrame: ...


def rules_frame(
    rules: Iterable[NamedRule] | Iterable[_extension.Rule],
    transactions: Transactions | None = None,
    *,
    measure: MeasureName = "fisher",
) -> pandas.DataFrame:
    """A pandas DataFrame with one row per rule, in the order given (find_rules: best first).

    `rules` are NamedRules (from find_rules) or the extension's own Rule objects; the latter need
    the `transactions` they were found on for their labels, and the `measure` they were scored
    with. Columns: antecedent (tuple of labels), consequent, is_negative, measure, measure_value,
    p_value (exp of ln p for the Fisher measure, NaN otherwise; it is 0.0 for a p below the
    smallest double, while measure_value keeps ln p), frequency_x, frequency_xa, frequency_a,
    support, confidence, lift and leverage.
    """
    pd = require("pandas", "rules_frame", "pandas")
    _choice("measure", measure, MEASURES)
    named: list[NamedRule] = []
    for rule in rules:
        if isinstance(rule, NamedRule):
            if transactions is not None and rule.n_transactions != len(transactions):
                raise ValueError(
                    f"the rule {rule} was found on {rule.n_transactions} transactions, "
                    f"not on these {len(transactions)}"
                )
            named.append(rule)
        elif isinstance(rule, _extension.Rule):
            if transactions is None:
                raise TypeError("rules of the extension need the transactions they came from")
            named.append(_named(rule, transactions, measure))
        else:
            raise TypeError(f"expected NamedRule or Rule objects, not {type(rule).__name__}")
    columns = {
        "antecedent": pd.Series([rule.antecedent for rule in named], dtype=object),
        "consequent": pd.Series(
            [rule.consequent for rule in named], dtype=None if named else object
        ),
        "is_negative": pd.Series([rule.is_negative for rule in named], dtype=bool),
        "measure": pd.Series([rule.measure for rule in named], dtype=object),
        "measure_value": pd.Series([rule.measure_value for rule in named], dtype="float64"),
        "p_value": pd.Series([rule.p_value for rule in named], dtype="float64"),
        "frequency_x": pd.Series([rule.frequency_x for rule in named], dtype="int64"),
        "frequency_xa": pd.Series([rule.frequency_xa for rule in named], dtype="int64"),
        "frequency_a": pd.Series([rule.frequency_a for rule in named], dtype="int64"),
        "support": pd.Series([rule.support for rule in named], dtype="float64"),
        "confidence": pd.Series([rule.confidence for rule in named], dtype="float64"),
        "lift": pd.Series([rule.lift for rule in named], dtype="float64"),
        "leverage": pd.Series([rule.leverage for rule in named], dtype="float64"),
    }
    frame: pandas.DataFrame = pd.DataFrame(columns, columns=list(FRAME_COLUMNS))
    return frame


def _named(rule: _extension.Rule, transactions: Transactions, measure: str) -> NamedRule:
    antecedent = tuple(rule.antecedent)
    return NamedRule(
        antecedent=tuple(transactions.label_of(index) for index in antecedent),
        consequent=transactions.label_of(rule.consequent),
        is_negative=rule.is_negative,
        measure=measure,
        measure_value=rule.measure_value,
        frequency_x=rule.frequency_x,
        frequency_xa=rule.frequency_xa,
        frequency_a=rule.frequency_a,
        n_transactions=len(transactions),
        antecedent_indices=antecedent,
        consequent_index=rule.consequent,
    )


def _ratio(numerator: float, denominator: float) -> float:
    return numerator / denominator if denominator != 0.0 else math.nan


def _choice(name: str, value: object, allowed: dict[str, int]) -> int:
    if isinstance(value, str) and value in allowed:
        return allowed[value]
    listed = ", ".join(repr(key) for key in allowed)
    raise ValueError(f"{name} must be one of {listed}, not {value!r}")


def _count(name: str, value: SupportsIndex) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= number <= _LARGEST_COUNT:
        raise ValueError(f"{name} must be between 0 and 2**64 - 1, not {number}")
    return number


def _real(name: str, value: float) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _indices(
    transactions: Transactions, name: str, labels: Iterable[Label] | None
) -> list[int] | None:
    if labels is None:
        return None
    if isinstance(labels, (str, bytes)):
        raise TypeError(
            f"{name} must be a collection of item labels, not a single {type(labels).__name__}"
        )
    return [_index(transactions, name, label) for label in labels]


def _index_pairs(
    transactions: Transactions, pairs: Iterable[tuple[Label, Label]] | None
) -> list[tuple[int, int]] | None:
    if pairs is None:
        return None
    if isinstance(pairs, (str, bytes)):
        raise TypeError("forbidden must be a collection of (antecedent, consequent) label pairs")
    indices = []
    for pair in pairs:
        if isinstance(pair, (str, bytes)) or not isinstance(pair, Sequence) or len(pair) != 2:
            raise ValueError(
                f"forbidden holds {pair!r}; each entry is an (antecedent, consequent) pair"
            )
        indices.append(
            (_index(transactions, "forbidden", pair[0]), _index(transactions, "forbidden", pair[1]))
        )
    return indices


def _index(transactions: Transactions, name: str, label: Hashable) -> int:
    try:
        return transactions.index_of(label)
    except ValueError:
        raise ValueError(f"unknown item label {label!r} in {name}") from None
