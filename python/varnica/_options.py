"""The options of a rule search, checked once and named as the engine takes them.

`check_options` checks `find_rules`'s options in a fixed order, so that every search over the
same labels raises the same error for the same mistake, and turns them into `SearchOptions`:
labels into item indices, names into the engine's codes. Its fields marked as the engine's
carry the engine's own keyword names, so they go down to the search as they are.
"""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass, field, fields
from typing import Any, Literal, SupportsIndex

from ._significance import CORRECTIONS, Correction
from ._transactions import Label, Transactions

__all__ = [
    "DEFAULT_THRESHOLDS",
    "LARGEST_Q",
    "MEASURES",
    "RULE_KINDS",
    "SIGNIFICANCE_METHODS",
    "GeneralisationTest",
    "MeasureName",
    "RedundantMode",
    "RuleKind",
    "SearchOptions",
    "SignificanceMethod",
    "check_options",
]

RuleKind = Literal["positive", "negative", "both"]
MeasureName = Literal["fisher", "chi2", "mi", "leverage"]
SignificanceMethod = Literal["layered", "holdout", "tarone", "permutation"]
RedundantMode = Literal["flag", "hide"]
GeneralisationTest = Literal["all", "cached", "none"]
SIGNIFICANCE_METHODS: tuple[str, ...] = ("layered", "holdout", "tarone", "permutation")

# The threshold each measure gets when none is given: a p-value of 0.05 for Fisher's test, the
# 5 % critical value of chi-square with one degree of freedom, and any positive dependence (a
# value above 0) for mutual information and leverage.
DEFAULT_THRESHOLDS: dict[str, float] = {
    "fisher": 0.05,
    "chi2": 3.841458820694124,
    "mi": 0.0,
    "leverage": 0.0,
}

# The least share of the rows a rule must hold when neither min_fr nor min_support is given:
# for chi2, 0.5 % of them. Its statistic grows without bound for rules of a row or two between
# rare items (groceries: fr(XA) = 1 gives 2458), so with min_fr 1 those lead; at 0.5 % of the
# rows its 100 best rules share 359 of 600 with Fisher's on six public datasets (150 with
# min_fr 1; docs/companion.md). The others hold no such rules first: the 100 best by mutual
# information already share 99 or 100 with Fisher's at min_fr 1.
DEFAULT_MIN_SUPPORT: dict[str, float] = {"chi2": 0.005}

# More rules than any memory could hold (each takes tens of bytes); a larger q is a mistake.
LARGEST_Q = 2**48
# More permutations than any test needs: the Monte Carlo error is already below 1e-6 there.
LARGEST_PERMUTATIONS = 2**40

# The extension's codes: `t_type` for the kinds of rule, `measure_type` for the measures.
RULE_KINDS: dict[str, int] = {"positive": 1, "negative": 2, "both": 3}
MEASURES: dict[str, int] = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}

_LARGEST_COUNT = 2**64 - 1

EMPTY_INPUT = "the data hold no items (an empty input): there is nothing to test"


# Marks a field that the engine's searches take as a keyword of the same name.
_ENGINE = {"engine": True}


@dataclass(frozen=True, slots=True)
class SearchOptions:
    """The options of a rule search, checked: first those the engine's searches take, under
    their keyword names (labels as item indices), then those of the tests after the search."""

    q: int = field(metadata=_ENGINE)
    l_max: int = field(metadata=_ENGINE)
    t_type: int = field(metadata=_ENGINE)
    m_threshold: float = field(metadata=_ENGINE)
    min_fr: int = field(metadata=_ENGINE)
    min_cf: float = field(metadata=_ENGINE)
    measure_type: int = field(metadata=_ENGINE)
    required_consequents: list[int] | None = field(metadata=_ENGINE)
    excluded_consequents: list[int] | None = field(metadata=_ENGINE)
    excluded_attributes: list[int] | None = field(metadata=_ENGINE)
    constraints: list[tuple[int, int]] | None = field(metadata=_ENGINE)
    consequent_only: list[int] | None = field(metadata=_ENGINE)
    threads: int | None = field(metadata=_ENGINE)
    time_limit: float | None = field(metadata=_ENGINE)
    generalisations: str = field(metadata=_ENGINE)
    significance: str | None
    alpha: float
    holdout: float
    seed: int
    correction: Correction
    permutations: int
    redundant: str

    @property
    def rules(self) -> str:
        """The kind of rules by name ("positive", "negative", "both")."""
        return _RULE_KIND_NAMES[self.t_type]

    @property
    def measure(self) -> str:
        """The measure by name ("fisher", "chi2", "mi", "leverage")."""
        return _MEASURE_NAMES[self.measure_type]

    def search_keywords(self) -> dict[str, Any]:
        """The keyword arguments of the engine's searches, but for the progress report."""
        return {name: getattr(self, name) for name in _ENGINE_KEYWORDS}


_ENGINE_KEYWORDS = tuple(f.name for f in fields(SearchOptions) if f.metadata.get("engine"))
_RULE_KIND_NAMES = {code: name for name, code in RULE_KINDS.items()}
_MEASURE_NAMES = {code: name for name, code in MEASURES.items()}


def check_options(
    transactions: Transactions,
    *,
    q: SupportsIndex,
    l_max: SupportsIndex,
    rules: RuleKind,
    measure: MeasureName,
    threshold: float | None,
    min_fr: SupportsIndex | None,
    min_cf: float,
    required_consequents: Iterable[Label] | None,
    excluded_consequents: Iterable[Label] | None,
    excluded_attributes: Iterable[Label] | None,
    forbidden: Iterable[tuple[Label, Label]] | None,
    consequent_only: Iterable[Label] | None,
    significance: SignificanceMethod | None,
    alpha: float | None,
    holdout: float | None,
    seed: SupportsIndex | None,
    correction: Correction | None,
    permutations: SupportsIndex | None,
    redundant: RedundantMode,
    threads: SupportsIndex | None,
    time_limit: float | None,
    generalisations: GeneralisationTest,
    min_support: float | None = None,
) -> SearchOptions:
    """`find_rules`'s options checked in a fixed order, so that every search over the same
    labels raises the same error for the same mistake; only the labels of `transactions` are
    used."""
    t_type = check_choice("rules", rules, RULE_KINDS)
    measure_type = check_choice("measure", measure, MEASURES)
    q = _count("q", q, 1, LARGEST_Q)
    l_max = _count("l_max", l_max, 2)
    m_threshold = check_threshold(
        measure, DEFAULT_THRESHOLDS[measure] if threshold is None else threshold
    )
    least_rows = None if min_fr is None else _count("min_fr", min_fr)
    if min_support is not None:
        min_support = _real("min_support", min_support)
        if not 0.0 <= min_support <= 1.0:
            raise ValueError(
                f"min_support must be a share of the rows in [0, 1], not {min_support!r}"
            )
        if least_rows is not None:
            raise ValueError("give min_fr (rows) or min_support (a share of the rows), not both")
    min_cf = _real("min_cf", min_cf)
    if not 0.0 <= min_cf <= 1.0:
        raise ValueError(f"min_cf must be in [0, 1], not {min_cf!r}")
    given = {"alpha": alpha is not None, "holdout": holdout is not None, "seed": seed is not None}
    alpha = check_alpha(0.05 if alpha is None else alpha)
    holdout = _real("holdout", 0.5 if holdout is None else holdout)
    if not 0.0 < holdout < 1.0:
        raise ValueError(f"holdout must be in (0, 1), not {holdout!r}")
    seed = _count("seed", 0 if seed is None else seed)
    given["correction"] = correction is not None
    given["permutations"] = permutations is not None
    correction = "holm" if correction is None else correction
    check_choice("correction", correction, dict.fromkeys(CORRECTIONS, 0))
    permutations = _count(
        "permutations", 1000 if permutations is None else permutations, 1, LARGEST_PERMUTATIONS
    )
    if least_rows is None:
        n = len(transactions)
        searched = n - round(n * holdout) if significance == "holdout" else n
        share = DEFAULT_MIN_SUPPORT.get(measure) if min_support is None else min_support
        least_rows = 1 if share is None else rows_for_support(share, searched)
    threads = None if threads is None else _count("threads", threads, 1)
    if time_limit is not None:
        time_limit = _real("time_limit", time_limit)
        if not time_limit >= 0.0:
            raise ValueError(
                f"time_limit must be None or a number of seconds >= 0, not {time_limit!r}"
            )
    if significance is not None:
        check_choice("significance", significance, dict.fromkeys(SIGNIFICANCE_METHODS, 0))
        _check_method(significance, measure, rules, l_max)
    # An option of a test that is not asked for would be ignored: refused instead.
    for option, applies, needed in (
        ("alpha", significance is not None, "a significance method"),
        ("holdout", significance == "holdout", "significance='holdout'"),
        (
            "seed",
            significance in ("holdout", "permutation"),
            "significance='holdout' or 'permutation'",
        ),
        ("correction", significance == "holdout", "significance='holdout'"),
        ("permutations", significance == "permutation", "significance='permutation'"),
    ):
        if given[option] and not applies:
            raise ValueError(
                f"{option} applies with {needed}, not with significance={significance!r}"
            )
    check_choice("redundant", redundant, {"flag": 0, "hide": 1})
    check_choice("generalisations", generalisations, {"all": 0, "cached": 1, "none": 2})
    required = _indices(transactions, "required_consequents", required_consequents)
    excluded = _indices(transactions, "excluded_consequents", excluded_consequents)
    excluded_items = _indices(transactions, "excluded_attributes", excluded_attributes)
    constraints = _index_pairs(transactions, forbidden)
    only_consequents = _indices(transactions, "consequent_only", consequent_only)
    if significance == "permutation":
        if not required:
            raise ValueError(
                "significance='permutation' permutes the labels against the other items: it "
                "needs the labels as required_consequents (a non-empty list)"
            )
        if generalisations == "cached":
            raise ValueError(
                "significance='permutation' compares each rule with the best rule of every "
                "permutation, which only an order-free test defines: it needs "
                "generalisations='all' or 'none', not 'cached'"
            )
        # The labels are consequents only: a label in an antecedent would move with the others.
        only_consequents = sorted({*(only_consequents or ()), *required})
    return SearchOptions(
        q=q,
        l_max=l_max,
        t_type=t_type,
        m_threshold=m_threshold,
        min_fr=least_rows,
        min_cf=min_cf,
        measure_type=measure_type,
        required_consequents=required,
        excluded_consequents=excluded,
        excluded_attributes=excluded_items,
        constraints=constraints,
        consequent_only=only_consequents,
        threads=threads,
        time_limit=time_limit,
        generalisations=generalisations,
        significance=significance,
        alpha=alpha,
        holdout=holdout,
        seed=seed,
        correction=correction,
        permutations=permutations,
        redundant=redundant,
    )


def check_not_empty(transactions: Transactions) -> None:
    """The one error of an empty input, for the rule search and Tarone's correction alike."""
    if transactions.n_items == 0 or len(transactions) == 0:
        raise ValueError(EMPTY_INPUT)


def rows_for_support(share: float, n: int) -> int:
    """The least number of rows f with f / n >= share (at least 1 where share > 0): a support
    threshold as a share of the rows, as mlxtend and arules compare it, in rows."""
    if share <= 0.0 or n == 0:
        return 0 if share <= 0.0 else 1
    rows = math.ceil(share * n)
    while rows > 1 and (rows - 1) / n >= share:
        rows -= 1
    while rows < n and rows / n < share:
        rows += 1
    return max(rows, 1)


def check_threshold(measure: str, threshold: float) -> float:
    value = _real("threshold", threshold)
    if measure == "fisher":
        if not 0.0 < value <= 1.0:
            raise ValueError(
                f"threshold must be a p-value in (0, 1] for measure 'fisher', not {value!r}"
            )
    elif not 0.0 <= value < math.inf:
        raise ValueError(
            f"threshold must be a finite number of at least 0 for measure {measure!r}, "
            f"not {value!r}"
        )
    return value


def check_alpha(alpha: float) -> float:
    value = _real("alpha", alpha)
    if not 0.0 < value <= 1.0:
        raise ValueError(f"alpha must be in (0, 1], not {value!r}")
    return value


def _check_method(method: str, measure: str, rules: str, l_max: int) -> None:
    if method in ("layered", "tarone") and measure != "fisher":
        raise ValueError(
            f"significance={method!r} tests p-values and needs measure='fisher', not "
            f"{measure!r} (significance='holdout' tests any measure's rules with Fisher's test)"
        )
    if method == "tarone" and (l_max != 2 or rules != "positive"):
        raise ValueError(
            "significance='tarone' covers positive rules of two items only (Tarone's "
            f"correction over item pairs): it needs l_max=2 and rules='positive', not "
            f"l_max={l_max} and rules={rules!r}"
        )


def check_choice(name: str, value: object, allowed: dict[str, int]) -> int:
    if isinstance(value, str) and value in allowed:
        return allowed[value]
    listed = ", ".join(repr(key) for key in allowed)
    raise ValueError(f"{name} must be one of {listed}, not {value!r}")


def _count(name: str, value: SupportsIndex, low: int = 0, high: int = _LARGEST_COUNT) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(
            f"{name} must be an integer from {low} to {_power_text(high)}, not {number}"
        )
    return number


def _power_text(number: int) -> str:
    if number == _LARGEST_COUNT:
        return "2**64 - 1"
    if number > 1 and number & (number - 1) == 0:
        return f"2**{number.bit_length() - 1}"
    return str(number)


def _real(name: str, value: float) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    if math.isnan(value):
        raise ValueError(f"{name} must be a number, not nan")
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
