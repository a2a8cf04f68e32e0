"""The rule search with readable options and labelled results.

`find_rules` maps its options onto the integer codes of the extension's `find_rules_from_data`
(rule kinds onto `t_type`, measure names onto `measure_type`, labels onto attribute indices),
makes exactly that one call, and labels the rules it returns. The extension stays the ground truth:
every `NamedRule` carries the fields of the extension's `Rule` unchanged, plus the labels and
quantities derived from the counts. On top of the search come what a user needs to trust a rule:
whether some generalisation of it scores at least as well (`redundant`, counted on the data), and,
on request, whether it is significant under a stated multiple-testing method (`significance`).
`rules_frame` lays rules out as a pandas DataFrame.
"""

from __future__ import annotations

import html
import inspect
import io
import itertools
import json
import math
import numbers
import operator
import os
import random
import sys
import time
from collections.abc import Callable, Hashable, Iterable, Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Literal, Protocol, SupportsIndex, TextIO, overload

import varnica_bnb_extension as _extension

from . import _engine, _permutation
from ._export import write_csv, write_json
from ._measures import MeasureTable
from ._optional import loaded, require
from ._significance import CORRECTIONS, Correction, corrected
from ._transactions import Label, Transactions

if TYPE_CHECKING:
    import matplotlib.axes
    import matplotlib.figure
    import pandas

__all__ = [
    "DEFAULT_THRESHOLDS",
    "FRAME_COLUMNS",
    "LARGEST_Q",
    "MEASURES",
    "RULE_KINDS",
    "SIGNIFICANCE_METHODS",
    "MeasureName",
    "NamedRule",
    "RedundantMode",
    "GeneralisationTest",
    "RuleKind",
    "RuleList",
    "SignificanceMethod",
    "find_rules",
    "format_label",
    "rules_frame",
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

FRAME_COLUMNS: tuple[str, ...] = (
    "antecedent",
    "consequent",
    "is_negative",
    "measure",
    "measure_value",
    "p_value",
    "ln_p",
    "log10_p",
    "frequency_x",
    "frequency_xa",
    "frequency_a",
    "support",
    "confidence",
    "lift",
    "leverage",
    "redundant",
    "significance",
    "critical_p",
    "ln_critical_p",
    "significant",
    "holdout_p_value",
    "holdout_ln_p",
    "adjusted_p",
    "conviction",
    "zhangs_metric",
    "jaccard",
    "certainty",
    "kulczynski",
)

# RuleList.frame(style="mlxtend"): mlxtend's association_rules columns, and where each comes from.
MLXTEND_COLUMNS: dict[str, str] = {
    "antecedent support": "antecedent_support",
    "consequent support": "consequent_support",
    "support": "support",
    "confidence": "confidence",
    "lift": "lift",
    "representativity": "representativity",
    "leverage": "leverage",
    "conviction": "conviction",
    "zhangs_metric": "zhangs_metric",
    "jaccard": "jaccard",
    "certainty": "certainty",
    "kulczynski": "kulczynski",
}

_LN_10 = math.log(10.0)
# Characters that would make a printed rule read two ways unless its label is quoted.
_QUOTE_TRIGGERS = (",", '"', "\n", "\r", "\t", "->")

_LARGEST_COUNT = 2**64 - 1

# What "the best rules" means under each generalisation test, as the outputs' headers say it.
BEST_RULES: dict[str, str] = {
    "all": "best rules that beat all their generalisations",
    "cached": "best rules that beat the generalisations met before them",
    "none": "best rules by value alone",
}

# How a rule list that the time limit cut short is marked, wherever it goes.
INCOMPLETE_NOTE = "INCOMPLETE (time limit reached; not the answer)"


@dataclass(frozen=True, slots=True)
class NamedRule:
    """One rule X -> A (or X -> not A) of a search, with labels.

    The counts are those of the extension's Rule: for a negative rule `frequency_xa` counts the
    transactions with X but without A and `frequency_a` those without A, so that support,
    confidence, lift and leverage below read the same way for both signs, of the event "A" or
    "not A" respectively. `measure_value` is lower-is-better: ln p for the Fisher measure, the
    negated statistic for the others.

    `redundant`: some rule with the same consequent and sign whose antecedent is a proper,
    non-empty subset of this one's scores at least as well, counted on the data. `significance`
    names the method that set `critical_p` (its logarithm in `ln_critical_p`, exact where
    `critical_p` underflows) and `significant`; `holdout_ln_p` is ln p of Fisher's test on the
    holdout rows (method "holdout" only); `adjusted_p` is the rule's p adjusted by the
    permutations (method "permutation" only), where `critical_p` is set for the Fisher measure
    only. Without them these fields are None (not NaN, so that rules compare equal after a
    round trip through pickle).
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
    redundant: bool = False
    significance: str | None = None
    ln_critical_p: float | None = None
    significant: bool | None = None
    holdout_ln_p: float | None = None
    adjusted_p: float | None = None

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

    # The measures of interest that mlxtend's association_rules gives, in its formulas, from the
    # shares of the rows holding X, A ("not A" for a negative rule) and both.

    @property
    def antecedent_support(self) -> float:
        """fr(X) / n."""
        return _ratio(float(self.frequency_x), float(self.n_transactions))

    @property
    def consequent_support(self) -> float:
        """fr(A) / n."""
        return _ratio(float(self.frequency_a), float(self.n_transactions))

    @property
    def representativity(self) -> float:
        """The share of rows the supports were counted on: always 1 (all of them)."""
        return 1.0

    @property
    def conviction(self) -> float:
        """(1 - support(A)) / (1 - confidence); inf for a rule of confidence 1."""
        confidence = self.confidence
        if not confidence < 1.0:
            return math.inf if confidence == 1.0 else math.nan
        return (1.0 - self.consequent_support) / (1.0 - confidence)

    @property
    def zhangs_metric(self) -> float:
        """Zhang's metric: leverage / max(s(XA)(1 - s(X)), s(X)(s(A) - s(XA))), 0 where that
        is 0; from -1 to 1."""
        s_x, s_a, s_xa = self.antecedent_support, self.consequent_support, self.support
        denominator = max(s_xa * (1.0 - s_x), s_x * (s_a - s_xa))
        return 0.0 if denominator == 0.0 else (s_xa - s_x * s_a) / denominator

    @property
    def jaccard(self) -> float:
        """s(XA) / (s(X) + s(A) - s(XA))."""
        s_xa = self.support
        return _ratio(s_xa, self.antecedent_support + self.consequent_support - s_xa)

    @property
    def certainty(self) -> float:
        """The certainty factor (confidence - s(A)) / (1 - s(A)), 0 where s(A) is 1."""
        s_a = self.consequent_support
        return 0.0 if s_a == 1.0 else (self.confidence - s_a) / (1.0 - s_a)

    @property
    def kulczynski(self) -> float:
        """(s(XA) / s(X) + s(XA) / s(A)) / 2: the mean of the two confidences."""
        s_xa = self.support
        return (_ratio(s_xa, self.antecedent_support) + _ratio(s_xa, self.consequent_support)) / 2.0

    @property
    def ln_p(self) -> float:
        """ln p of Fisher's test for the Fisher measure (finite far below the smallest double),
        else NaN."""
        return self.measure_value if self.measure == "fisher" else math.nan

    @property
    def log10_p(self) -> float:
        """log10 p for the Fisher measure, else NaN."""
        return self.ln_p / _LN_10

    @property
    def p_value(self) -> float:
        """exp(ln p) for the Fisher measure (0.0 once p is below the smallest double), else NaN;
        `ln_p` and `log10_p` keep such values."""
        return math.exp(self.measure_value) if self.measure == "fisher" else math.nan

    @property
    def critical_p(self) -> float:
        """The p-value at or below which the rule is significant (NaN without a method)."""
        return math.nan if self.ln_critical_p is None else math.exp(self.ln_critical_p)

    @property
    def holdout_p_value(self) -> float:
        """exp(holdout_ln_p): p of Fisher's test on the holdout rows (NaN without them)."""
        return math.nan if self.holdout_ln_p is None else math.exp(self.holdout_ln_p)

    def __str__(self) -> str:
        antecedent = ", ".join(format_label(label) for label in self.antecedent)
        sign = "not " if self.is_negative else ""
        return f"{antecedent} -> {sign}{format_label(self.consequent)}"


def format_label(label: Label) -> str:
    """A label as a printed rule shows it: as it is, or double-quoted with backslash escapes
    (as a JSON string) when it holds a comma, a quote, "->", a tab or a line break, is empty,
    has white space at either end or starts with "not ", so that a rule reads one way."""
    text = str(label)
    if (
        not text
        or text != text.strip()
        or text.startswith("not ")
        or any(trigger in text for trigger in _QUOTE_TRIGGERS)
    ):
        return json.dumps(text, ensure_ascii=False)
    return text


class RuleList(list[NamedRule]):
    """The rules of one search, best first, with the transactions and measure they came from.

    `transactions` are the rows the rules were counted on (with significance="holdout", the
    exploratory part; the rest is `holdout_transactions`). `significance` and `alpha` say how
    the rules were tested, `hidden_redundant` how many redundant rules were left out
    (redundant="hide"), which is why such a list may hold fewer than q rules. `completed` is
    False when the time limit ended the search: the rules are then the best found so far, not
    the answer. `generalisations` names the test the rules passed (see find_rules), and so
    what "best" means; `min_fr` is the least number of rows a rule held.
    the answer. With significance="permutation", `permutation_minima` holds each permutation's
    best value (ln p for the Fisher measure), in the order of the permutations: exact where it
    is at most the weakest rule's value, +inf where the permutation has no rule that strong
    (its search stopped there).
    """

    transactions: Transactions
    measure: str
    significance: str | None
    alpha: float | None
    hidden_redundant: int
    holdout_transactions: Transactions | None
    completed: bool
    generalisations: str
    min_fr: int
    # The checked options of the search that made the list (None for a list made by hand).
    options: SearchOptions | None = None
    permutation_minima: tuple[float, ...] | None

    def __init__(
        self,
        rules: Iterable[NamedRule],
        transactions: Transactions,
        measure: str,
        *,
        significance: str | None = None,
        alpha: float | None = None,
        hidden_redundant: int = 0,
        holdout_transactions: Transactions | None = None,
        completed: bool = True,
        generalisations: str = "all",
        min_fr: int = 1,
        options: SearchOptions | None = None,
        permutation_minima: Sequence[float] | None = None,
    ):
        super().__init__(rules)
        self.transactions = transactions
        self.measure = measure
        self.significance = significance
        self.alpha = alpha
        self.hidden_redundant = hidden_redundant
        self.holdout_transactions = holdout_transactions
        self.completed = completed
        self.generalisations = generalisations
        self.min_fr = min_fr
        self.options = options
        self.permutation_minima = None if permutation_minima is None else tuple(permutation_minima)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild_rule_list, (list(self), self.__dict__))

    def frame(self, style: Literal["varnica", "mlxtend"] = "varnica") -> pandas.DataFrame:
        """The rules as a pandas DataFrame (see `rules_frame`), with what the list knows about
        its search in `attrs`: completed (False: the time limit ended the search, and `note`
        says so), measure, generalisations, min_fr, significance, alpha, hidden_redundant,
        n_transactions, n_items.

        style="mlxtend": the columns of mlxtend's `association_rules`, so that code written
        for it runs on these rules: `antecedents` and `consequents` as frozensets of labels,
        then "antecedent support", "consequent support", support, confidence, lift,
        representativity, leverage, conviction, zhangs_metric, jaccard, certainty,
        kulczynski, and the rule's own measure_value and p_value. mlxtend has no negative
        rules: a list holding some is a ValueError."""
        if style == "mlxtend":
            frame = self._mlxtend_frame()
        elif style == "varnica":
            frame = rules_frame(self, self.transactions)
        else:
            raise ValueError(f"style must be 'varnica' or 'mlxtend', not {style!r}")
        frame.attrs.update(self._attributes())
        return frame

    def _mlxtend_frame(self) -> pandas.DataFrame:
        pd = require("pandas", "RuleList.frame", "pandas")
        negative = next((rule for rule in self if rule.is_negative), None)
        if negative is not None:
            raise ValueError(
                f"mlxtend's rules are positive, and this list holds the negative rule "
                f"{negative}; keep the positive ones (RuleList([r for r in rules if not "
                "r.is_negative], ...)) or use the default style, whose is_negative says it"
            )
        columns: dict[str, Any] = {
            "antecedents": pd.Series([frozenset(r.antecedent) for r in self], dtype=object),
            "consequents": pd.Series([frozenset((r.consequent,)) for r in self], dtype=object),
        }
        for column, field_name in MLXTEND_COLUMNS.items():
            columns[column] = pd.Series([getattr(r, field_name) for r in self], dtype="float64")
        for field_name in ("measure_value", "p_value"):
            columns[field_name] = pd.Series([getattr(r, field_name) for r in self], dtype="float64")
        frame: pandas.DataFrame = pd.DataFrame(columns)
        return frame

    def _attributes(self) -> dict[str, Any]:
        attributes: dict[str, Any] = {
            "completed": self.completed,
            "measure": self.measure,
            "generalisations": self.generalisations,
            "min_fr": self.min_fr,
            "significance": self.significance,
            "alpha": self.alpha,
            "hidden_redundant": self.hidden_redundant,
            "n_transactions": len(self.transactions),
            "n_items": self.transactions.n_items,
        }
        if not self.completed:
            attributes["note"] = self.incomplete_note()
        return attributes

    def incomplete_note(self) -> str | None:
        """None for a completed search; else the one line that marks the list incomplete."""
        if self.completed:
            return None
        return f"{INCOMPLETE_NOTE}: the best {counted(len(self), 'rule')} found by then"

    def to_csv(self, file: TextIO | str | os.PathLike[str] | None = None) -> str | None:
        """Every frame column as CSV, losing nothing (p below the smallest double as text, the
        antecedent as a JSON array): into `file` (a path or a text stream), or returned as a
        string when `file` is None. An incomplete list opens with a comment line saying so."""
        return _export_to(write_csv, self, file)

    def to_json(self, file: TextIO | str | os.PathLike[str] | None = None) -> str | None:
        """Every frame column as a JSON array of objects, as `to_csv` writes them; an incomplete
        list as an object {"completed": false, "note": ..., "rules": [...]}."""
        return _export_to(write_json, self, file)

    def plot(
        self,
        kind: str = "scatter",
        *,
        x: str = "support",
        y: str = "confidence",
        shade: str | None = None,
        top: int | None = None,
        groups: int = 20,
        data: str | None = None,
        ax: matplotlib.axes.Axes | None = None,
    ) -> matplotlib.figure.Figure:
        """A matplotlib figure of the rules: "scatter" (`x` against `y`, support and confidence
        by default, shaded by `shade`, ln p or the measure's statistic by default; significant
        rules ringed), "graph" (the best `top` rules, 30 by default, as a graph of items and
        rules) or "matrix" (antecedents against consequents of the best `top`, 100 by default,
        grouped into `groups` columns and rows, 20 by default, where there are more). `data`
        names the data in the title; `ax` draws on given axes. The quantities are those of
        varnica._plots.QUANTITIES: support, confidence, lift, leverage, ln_p, log10_p,
        statistic (the measure's own value, higher is better), frequency_x, frequency_xa and
        frequency_a. Needs varnica[plot]."""
        from ._plots import plot_rules

        return plot_rules(
            self, kind, x=x, y=y, shade=shade, top=top, groups=groups, data=data, ax=ax
        )

    def report(self, path: str | os.PathLike[str], *, data: str | None = None) -> None:
        """Write one self-contained HTML file of the rules to `path`: the summary, a sortable
        and filterable table, the scatter, graph and matrix as interactive plots and Tarone's
        spectrum of the rows; it opens with no network. `data` names the data. Needs
        varnica[report]."""
        from ._report import write_report

        write_report(self, path, data=data)

    def _repr_html_(self) -> str:
        """An HTML table for notebooks: the rule, its scores and counts, labels escaped."""
        fisher = self.measure == "fisher"
        headers = ["#", "rule", "ln p" if fisher else self.measure, "p" if fisher else None]
        headers += ["fr(X)", "fr(XA)", "fr(A)", "support", "confidence", "lift", "redundant"]
        if self.significance is not None:
            headers += ["critical p", "significant"]
        if self.significance == "holdout":
            headers.insert(4, "holdout p")
        if self.significance == "permutation":
            headers.insert(-2, "adjusted p")
        shown = [header for header in headers if header is not None]
        rows = []
        numbered = list(enumerate(self, start=1))
        kept = _display_rows(len(numbered))
        for number, rule in (numbered[i] for i in kept if i is not None):
            cells: dict[str, str] = {
                "#": str(number),
                "rule": str(rule),
                "ln p": f"{rule.measure_value:.2f}",
                "p": p_text(rule.measure_value),
                self.measure: f"{0.0 - rule.measure_value:.4g}",
                "holdout p": p_text(rule.holdout_ln_p),
                "fr(X)": str(rule.frequency_x),
                "fr(XA)": str(rule.frequency_xa),
                "fr(A)": str(rule.frequency_a),
                "support": f"{rule.support:.4f}",
                "confidence": f"{rule.confidence:.3f}",
                "lift": f"{rule.lift:.3f}",
                "redundant": "yes" if rule.redundant else "no",
                "critical p": p_text(rule.ln_critical_p),
                "adjusted p": "" if rule.adjusted_p is None else f"{rule.adjusted_p:.4g}",
                "significant": "yes" if rule.significant else "no",
            }
            rows.append(
                "<tr>" + "".join(f"<td>{html.escape(cells[h])}</td>" for h in shown) + "</tr>"
            )
        if None in kept:
            gap = kept.index(None)
            rows.insert(gap, "<tr>" + "<td>…</td>" * len(shown) + "</tr>")
        summary = self._summary()
        if None in kept:
            summary += f"; {len(kept) - 1} of them shown (pandas' display.max_rows)"
        caption = html.escape(summary)
        head = "".join(f"<th>{html.escape(header)}</th>" for header in shown)
        return (
            f"<table><caption>{caption}</caption><thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(rows)}</tbody></table>"
        )

    def _summary(self) -> str:
        transactions = self.transactions
        text = "" if self.completed else f"{INCOMPLETE_NOTE}: "
        text += (
            f"{counted(len(self), 'rule')} ({len(transactions)} transactions, "
            f"{transactions.n_items} items), measure {self.measure}, "
            f"{BEST_RULES.get(self.generalisations, self.generalisations)}"
        )
        if self.min_fr != 1:
            text += f", min_fr {self.min_fr}"
        if self.significance is not None:
            text += f", significance {self.significance} at alpha {self.alpha:g}"
        if self.permutation_minima is not None:
            text += f" over {len(self.permutation_minima)} permutations"
        if self.hidden_redundant:
            text += f", {self.hidden_redundant} redundant rules hidden"
        return text


def _display_rows(n: int) -> list[int | None]:
    """The positions of a list of `n` rules that a notebook shows, None where the rest are left
    out: all of them up to pandas' display.max_rows, else the first and last display.min_rows/2
    (pandas' own defaults, 60 and 10, where pandas is not imported)."""
    pandas = loaded("pandas")
    most, fewest = (
        (60, 10)
        if pandas is None
        else (
            pandas.get_option("display.max_rows"),
            pandas.get_option("display.min_rows"),
        )
    )
    if most is None or n <= most:
        return list(range(n))
    head = max(1, min(fewest or most, most) // 2)
    return [*range(head), None, *range(n - head, n)]


def _export_to(
    write: Callable[[Iterable[NamedRule], TextIO, str | None], None],
    rules: RuleList,
    file: TextIO | str | os.PathLike[str] | None,
) -> str | None:
    note = rules.incomplete_note()
    if file is None:
        buffer = io.StringIO()
        write(rules, buffer, note)
        return buffer.getvalue()
    if isinstance(file, (str, os.PathLike)):
        with open(file, "w", encoding="utf-8", newline="") as handle:
            write(rules, handle, note)
    else:
        write(rules, file, note)
    return None


def counted(number: int, noun: str) -> str:
    """ "1 rule", "2 rules": a count with its noun."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def _rebuild_rule_list(rules: list[NamedRule], state: dict[str, Any]) -> RuleList:
    made = RuleList.__new__(RuleList)
    made.extend(rules)
    # A list pickled before these were recorded had the defaults.
    made.__dict__.update(
        {"generalisations": "all", "min_fr": 1, "permutation_minima": None, **state}
    )
    return made


def p_text(ln_p: float | None) -> str:
    """p in the form 1.23e-45 from ln p, also where p is below the smallest double."""
    if ln_p is None or math.isnan(ln_p):
        return ""
    if ln_p > -690.0 or not math.isfinite(ln_p):  # exp stays a normal double down to here
        return f"{math.exp(ln_p):.2e}"
    log10_p = ln_p / _LN_10
    exponent = math.floor(log10_p)
    mantissa = round(10.0 ** (log10_p - exponent), 2)
    if mantissa >= 10.0:
        mantissa, exponent = mantissa / 10.0, exponent + 1
    return f"{mantissa:.2f}e{exponent:+03d}"


def find_rules(
    transactions: Transactions,
    *,
    q: SupportsIndex = 100,
    l_max: SupportsIndex = 3,
    rules: RuleKind = "positive",
    measure: MeasureName = "fisher",
    threshold: float | None = None,
    min_fr: SupportsIndex | None = None,
    min_cf: float = 0.0,
    required_consequents: Iterable[Label] | None = None,
    excluded_consequents: Iterable[Label] | None = None,
    excluded_attributes: Iterable[Label] | None = None,
    forbidden: Iterable[tuple[Label, Label]] | None = None,
    consequent_only: Iterable[Label] | None = None,
    significance: SignificanceMethod | None = None,
    alpha: float | None = None,
    holdout: float | None = None,
    seed: SupportsIndex | None = None,
    correction: Correction | None = None,
    permutations: SupportsIndex | None = None,
    redundant: RedundantMode = "flag",
    threads: SupportsIndex | None = None,
    progress: bool | Callable[[_engine.SearchProgress], object] = False,
    time_limit: float | None = None,
    generalisations: GeneralisationTest = "all",
    min_support: float | None = None,
) -> RuleList:
    """Find the best dependency rules of `transactions`, best first.

    q: the most rules returned (1 to 2**48). l_max: the most items in antecedent and consequent
    together (at least 2). rules: "positive" (X -> A), "negative" (X -> not A) or "both"; a
    negative rule X -> not A is found only from the itemset X u {A}, so only when X and A occur
    together in at least min_fr rows (with min_fr=0 the others are found too).
    measure: "fisher" (ln p of Fisher's exact test, one-sided), "chi2" (chi-square with Yates'
    correction), "mi" (mutual information in bits) or "leverage".
    threshold: for "fisher" the largest p-value a rule may have, in (0, 1]; for the others the
    least value of the statistic, at least 0. None takes DEFAULT_THRESHOLDS: p 0.05 for fisher,
    3.841 (chi-square's 5 % critical value, one degree of freedom) for chi2, and any positive
    dependence (0) for mi and leverage. min_fr: the least number of transactions holding every
    item of a rule; or min_support, the least share of them, in [0, 1], as mlxtend and arules
    give it (the least min_fr with min_fr / n >= min_support, n the rows searched); not both.
    Given neither, min_fr is 1, but for chi2 0.5 % of the rows (DEFAULT_MIN_SUPPORT), whose
    statistic would otherwise rank rules of a row or two between rare items first.
    min_cf: the least confidence, in [0, 1].
    required_consequents (only these may be consequents; an empty list allows none),
    excluded_consequents, excluded_attributes (left out of the search), forbidden (pairs
    (b, a): no rule with b in its antecedent and a as consequent) and consequent_only (items
    that may only be consequents) are given as labels; an unknown label is a ValueError.

    significance (measure "fisher" for "layered" and "tarone"; any measure for "holdout", whose
    test is Fisher's): None, or the method that sets each rule's critical_p and significant at
    family-wise level alpha, in (0, 1] (default 0.05; alpha, holdout, seed, correction and
    permutations without the method they belong to are a ValueError, not ignored):
    - "layered": Bonferroni over every rule the search could have tested, split evenly over the
      rule sizes 2..L (L = min(l_max, number of items)): a rule of l items is significant when
      p <= alpha / ((L - 1) * S_l), S_l = C(m, l) * l over the m items (twice that for "both").
    - "holdout": the rows are split once at random (`holdout` of them, in (0, 1), held out;
      `seed` fixes the split), the rules are found on the rest and each is tested again with
      Fisher's test on the held-out rows, corrected over the rules found by `correction`:
      "holm" (the default; Holm's step-down, family-wise error at alpha), "bh" (Benjamini-Hochberg's
      step-up, false discovery rate at alpha for independent or positively dependent tests) or
      "by" (Benjamini-Yekutieli's, false discovery rate at alpha under any dependence).
    - "tarone": positive rules of two items (l_max=2, rules="positive"): p <= alpha / m_eff,
      Tarone's effective number of tests over all item pairs.
    - "permutation": Westfall and Young's permutation test for labels given as
      required_consequents (which then take no part in antecedents), any measure, with
      generalisations "all" or "none": the label columns' rows are permuted jointly against
      the other items `permutations` times (default 1000; `seed` fixes them); a rule's
      adjusted_p is (1 + the number
      of permutations whose best rule is at least as good) / (permutations + 1), significant
      when at most alpha. Family-wise control under any dependence between the rules; the
      adjusted p has Monte Carlo standard error sqrt(p (1 - p) / permutations).
      RuleList.permutation_minima keeps each permutation's best value.
    redundant: "flag" sets each rule's `redundant` (a rule with the same consequent and sign
    and a proper, non-empty subset of the antecedent scores at least as well, counted on the
    data); "hide" also leaves such rules out, so fewer than q may come back
    (RuleList.hidden_redundant says how many were left out).
    threads: the threads the search may use (default: every core this process may use); the
    rules are the same for every number. progress: True shows the search's progress on standard
    error, a callable gets a SearchProgress snapshot about ten times a second. time_limit:
    seconds after which the search ends with the rules found so far, marked incomplete
    (RuleList.completed is False).
    generalisations: "all" keeps a rule X -> A only if its value is strictly better than that
    of every rule with the same consequent and sign on a non-empty proper subset of X, counted
    on the data; the q best such rules are the answer, whatever the numbering of the items
    (up to ties at the q-th place, which the order breaks by item index). "none" tests no
    generalisation: the q best rules by value, as mlxtend and pyfim rank rules (their
    `redundant` flags then say which ones a generalisation scores at least as well as), also
    whatever the numbering. "cached" is the extension's test (find_rules_from_data): only the
    immediate generalisations that the search met before the rule count, so the rules depend
    on the search order.
    Out-of-range values are a ValueError naming the option and its range.
    """
    if not isinstance(transactions, Transactions):
        raise TypeError(
            f"expected Transactions, not {type(transactions).__name__}; make them with "
            "Transactions.from_baskets, from_dataframe, from_matrix or read"
        )
    options = check_options(
        transactions,
        q=q,
        l_max=l_max,
        rules=rules,
        measure=measure,
        threshold=threshold,
        min_fr=min_fr,
        min_support=min_support,
        min_cf=min_cf,
        required_consequents=required_consequents,
        excluded_consequents=excluded_consequents,
        excluded_attributes=excluded_attributes,
        forbidden=forbidden,
        consequent_only=consequent_only,
        significance=significance,
        alpha=alpha,
        holdout=holdout,
        seed=seed,
        correction=correction,
        permutations=permutations,
        redundant=redundant,
        threads=threads,
        time_limit=time_limit,
        generalisations=generalisations,
    )
    return searched_and_judged(transactions, options, progress)


def find_rules_defaults() -> dict[str, Any]:
    """`find_rules`'s options with their defaults, but for the progress report."""
    return {
        name: parameter.default
        for name, parameter in inspect.signature(find_rules).parameters.items()
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and name != "progress"
    }


# How many permutations are searched, of how many, after how many seconds.
PermutationProgress = Callable[[int, int, float], object]
# Gives the best values of the first `count` permutations of a test, or None when the time
# limit (seconds, or None) passes first; reports to the progress callable, if any.
MinimaSource = Callable[
    [_permutation.PermutationSearch, int, float | None, PermutationProgress | None],
    list[float] | None,
]


def _local_minima(
    search: _permutation.PermutationSearch,
    count: int,
    time_limit: float | None,
    report: PermutationProgress | None,
) -> list[float] | None:
    return search.minima(0, count, time_limit=time_limit, progress=report)


def searched_and_judged(
    transactions: Transactions,
    options: SearchOptions,
    progress: bool | Callable[[_engine.SearchProgress], object],
    minima_source: MinimaSource = _local_minima,
) -> RuleList:
    """`find_rules` after its options are checked: the search, the permutations' searches (by
    `minima_source`) and the judgement of the rules."""
    check_not_empty(transactions)
    significance, measure = options.significance, options.measure
    explored, held_out = transactions, None
    if significance == "holdout":
        explored, held_out = _split(transactions, options.holdout, options.seed)
    line = ProgressLine(sys.stderr) if progress is True else None
    report = line if line is not None else (progress if callable(progress) else None)
    try:
        result = _engine.search(
            explored._rows, explored.k, progress=report, **options.search_keywords()
        )
    finally:
        if line is not None:
            line.close()
    named = [_named(rule, explored, measure) for rule in result.rules]
    held_counts = None if held_out is None else _Counter(held_out)
    minima = None
    completed = result.completed
    if significance == "permutation" and completed:
        assert options.required is not None
        search = _permutation.PermutationSearch(
            explored._rows,
            explored.k,
            options.search_keywords(),
            options.required,
            permutation_censor(named),
            options.seed,
        )
        left = None if options.time_limit is None else max(0.0, options.time_limit - result.seconds)
        line = ProgressLine(sys.stderr) if progress is True else None
        try:
            minima = minima_source(
                search, options.permutations, left, None if line is None else line.permutations
            )
        finally:
            if line is not None:
                line.close()
        completed = minima is not None
    return judged(
        named,
        options,
        explored,
        _Counter(explored),
        held_out,
        held_counts,
        lambda: _engine.tarone(explored._rows, explored.k, options.alpha).m_eff,
        completed=completed,
        permutation_minima=minima,
    )


@dataclass(frozen=True, slots=True)
class SearchOptions:
    """The options of a rule search, checked, as the engine takes them (labels as indices)."""

    rules: str
    measure: str
    significance: str | None
    redundant: str
    t_type: int
    measure_type: int
    q: int
    l_max: int
    m_threshold: float
    min_fr: int
    min_cf: float
    alpha: float
    holdout: float
    seed: int
    correction: Correction
    permutations: int
    threads: int | None
    time_limit: float | None
    generalisations: str
    required: list[int] | None
    excluded: list[int] | None
    left_out: list[int] | None
    constraints: list[tuple[int, int]] | None
    only_consequents: list[int] | None

    def search_keywords(self) -> dict[str, Any]:
        """The keyword arguments of the engine's searches, but for the progress report."""
        return {
            "q": self.q,
            "l_max": self.l_max,
            "t_type": self.t_type,
            "m_threshold": self.m_threshold,
            "min_fr": self.min_fr,
            "min_cf": self.min_cf,
            "measure_type": self.measure_type,
            "required_consequents": self.required,
            "excluded_consequents": self.excluded,
            "excluded_attributes": self.left_out,
            "constraints": self.constraints,
            "consequent_only": self.only_consequents,
            "threads": self.threads,
            "time_limit": self.time_limit,
            "generalisations": self.generalisations,
        }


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
    t_type = _choice("rules", rules, RULE_KINDS)
    measure_type = _choice("measure", measure, MEASURES)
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
    _choice("correction", correction, dict.fromkeys(CORRECTIONS, 0))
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
        _choice("significance", significance, dict.fromkeys(SIGNIFICANCE_METHODS, 0))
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
    _choice("redundant", redundant, {"flag": 0, "hide": 1})
    _choice("generalisations", generalisations, {"all": 0, "cached": 1, "none": 2})
    required = _indices(transactions, "required_consequents", required_consequents)
    excluded = _indices(transactions, "excluded_consequents", excluded_consequents)
    left_out = _indices(transactions, "excluded_attributes", excluded_attributes)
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
        rules=rules,
        measure=measure,
        significance=significance,
        redundant=redundant,
        t_type=t_type,
        measure_type=measure_type,
        q=q,
        l_max=l_max,
        m_threshold=m_threshold,
        min_fr=least_rows,
        min_cf=min_cf,
        alpha=alpha,
        holdout=holdout,
        seed=seed,
        correction=correction,
        permutations=permutations,
        threads=threads,
        time_limit=time_limit,
        generalisations=generalisations,
        required=required,
        excluded=excluded,
        left_out=left_out,
        constraints=constraints,
        only_consequents=only_consequents,
    )


def judged(
    named: list[NamedRule],
    options: SearchOptions,
    explored: Transactions,
    explored_counts: Frequencies,
    held_out: Transactions | None,
    held_counts: Frequencies | None,
    m_eff: Callable[[], float | None],
    *,
    completed: bool,
    permutation_minima: Sequence[float] | None = None,
) -> RuleList:
    """The rules a search found on `explored`, flagged redundant or not, tested by the chosen
    method and laid out as a RuleList: the same steps wherever the counts come from.
    `held_counts` count the held-out rows (method "holdout"), `m_eff` gives Tarone's effective
    number of tests on the explored rows (method "tarone"), `permutation_minima` each
    permutation's best value (method "permutation"; None when the search or the permutations
    did not complete)."""
    alpha, significance = options.alpha, options.significance
    named = flag_redundant(named, explored_counts)
    if significance == "layered":
        n_items = explored.n_items
        named = _layered(named, n_items, min(options.l_max, n_items), options.rules, alpha)
    elif significance == "tarone":
        named = _tarone_tested(named, m_eff(), alpha)
    elif significance == "holdout":
        assert held_counts is not None
        named = holdout_tested(named, held_counts, alpha, options.correction)
    elif significance == "permutation" and permutation_minima is not None:
        named = permutation_tested(named, permutation_minima, alpha)
    kept = [rule for rule in named if not rule.redundant] if options.redundant == "hide" else named
    return RuleList(
        kept,
        explored,
        options.measure,
        significance=significance,
        alpha=None if significance is None else alpha,
        hidden_redundant=len(named) - len(kept),
        holdout_transactions=held_out,
        completed=completed,
        generalisations=options.generalisations,
        min_fr=options.min_fr,
        options=options,
        permutation_minima=permutation_minima,
    )


class ProgressLine:
    """A search's progress as one line on a stream, rewritten in place.

    A best-first search does not know how many states it will expand, so there is no fraction
    to draw a bar of: the line says how much is done and how far the best open bound still is
    from the threshold that would end the search.
    """

    def __init__(self, stream: TextIO):
        self._stream = stream
        self._written = False
        self._start = time.monotonic()

    def __call__(self, snapshot: _engine.SearchProgress) -> None:
        self._show(
            f"varnica: {snapshot.states_expanded:,} states expanded, {snapshot.open_states:,} "
            f"open, {snapshot.rules_kept:,} rules kept, best open bound "
            f"{snapshot.best_open_bound:.4g} against threshold {snapshot.threshold:.4g}, "
            f"{snapshot.elapsed_seconds:.1f} s"
        )

    def permutations(self, searched: int, count: int, seconds: float) -> None:
        """The permutation test's progress: how many of its searches are done."""
        self._show(f"varnica: {searched:,} of {count:,} permutations searched, {seconds:.1f} s")

    def _show(self, text: str) -> None:
        self._stream.write("\r" + text + "\x1b[K")
        self._stream.flush()
        self._written = True

    def close(self) -> None:
        if self._written:
            self._stream.write("\n")
            self._stream.flush()


EMPTY_INPUT = "the data hold no items (an empty input): there is nothing to test"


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


def _split(
    transactions: Transactions, holdout: float, seed: int
) -> tuple[Transactions, Transactions]:
    """The exploratory and the holdout rows, each in their original order."""
    n = len(transactions)
    is_held = bytearray(n)
    for position in held_positions(n, holdout, seed):
        is_held[position] = 1
    held = [i for i in range(n) if is_held[i]]
    explored = [i for i in range(n) if not is_held[i]]
    return transactions._subset(explored), transactions._subset(held)


def held_positions(n: int, holdout: float, seed: int) -> list[int]:
    """The positions of the rows the holdout split of `n` rows holds out, in no order: the
    first `holdout` share of the rows shuffled by a generator seeded with `seed`."""
    n_held = round(n * holdout)
    if not 0 < n_held < n:
        raise ValueError(
            f"holdout={holdout!r} of {n} transactions leaves a part empty; "
            "both the exploratory and the holdout part need rows"
        )
    positions = list(range(n))
    random.Random(seed).shuffle(positions)
    del positions[n_held:]
    return positions


class Frequencies(Protocol):
    """Where the redundancy flags and the holdout test get their counts: the rows counted on
    (`n`) and fr of itemsets of item indices. `prepare` names, once per use, every itemset that
    will be asked, so that counts kept elsewhere come in one batch; `frequency` then gives fr of
    one of them, its items in any order."""

    @property
    def n(self) -> int: ...

    @property
    def ln_factorials(self) -> bytes | None:
        """The engine's checkpoints of the log-factorial table for n rows, where the counts'
        owner keeps them (rows held elsewhere), or None."""
        ...

    def prepare(self, itemsets: Iterable[tuple[int, ...]]) -> None: ...

    def frequency(self, items: tuple[int, ...]) -> int: ...


class _Counter:
    """Frequencies of itemsets of local rows, by AND and popcount of row bitsets; the bitsets
    of the items prepared for, and each itemset when first asked."""

    def __init__(self, transactions: Transactions) -> None:
        self._transactions = transactions
        self._n = len(transactions)
        self._rows: dict[int, int] = {}
        self._frequencies: dict[tuple[int, ...], int] = {}

    @property
    def n(self) -> int:
        return self._n

    @property
    def ln_factorials(self) -> bytes | None:
        return None

    def prepare(self, itemsets: Iterable[tuple[int, ...]]) -> None:
        items = {item for itemset in itemsets for item in itemset} - self._rows.keys()
        if not items:
            return
        rows = self._transactions._rows
        if isinstance(rows, _engine.Rows):
            chosen = sorted(items)
            self._rows.update(
                (item, int.from_bytes(mask, "little"))
                for item, mask in zip(chosen, rows.bitsets(chosen))
            )
            return
        masks = {item: bytearray((self._n + 7) // 8) for item in items}
        for row_number, row in enumerate(rows):
            for item in row:
                mask = masks.get(item)
                if mask is not None:
                    mask[row_number >> 3] |= 1 << (row_number & 7)
        self._rows.update((item, int.from_bytes(mask, "little")) for item, mask in masks.items())

    def frequency(self, items: tuple[int, ...]) -> int:
        key = tuple(sorted(items))
        known = self._frequencies.get(key)
        if known is None:
            rows = self._rows[key[0]]
            for item in key[1:]:
                rows &= self._rows[item]
            known = self._frequencies[key] = rows.bit_count()
        return known


def _with_redundancy(rules: list[NamedRule], transactions: Transactions) -> list[NamedRule]:
    return flag_redundant(rules, _Counter(transactions))


def flag_redundant(rules: list[NamedRule], counts: Frequencies) -> list[NamedRule]:
    """Each rule with `redundant` set: some rule with the same consequent and sign and a proper,
    non-empty subset of its antecedent has a value at most its own, counted exactly."""
    long = [rule for rule in rules if len(rule.antecedent_indices) > 1]
    if not long:
        return rules
    needed: list[tuple[int, ...]] = []
    for rule in long:
        x, a = rule.antecedent_indices, rule.consequent_index
        needed.append((a,))
        for size in range(1, len(x)):
            for subset in itertools.combinations(x, size):
                needed.extend((subset, (*subset, a)))
    counts.prepare(needed)
    n = counts.n
    table = MeasureTable(MEASURES[rules[0].measure], n, counts.ln_factorials)
    flagged = []
    for rule in rules:
        x, a = rule.antecedent_indices, rule.consequent_index
        if len(x) < 2:
            flagged.append(rule)
            continue
        fr_a = counts.frequency((a,))
        redundant = False
        for size in range(1, len(x)):
            for subset in itertools.combinations(x, size):
                fr_y = counts.frequency(subset)
                fr_ya = counts.frequency((*subset, a))
                value = (
                    table.value(fr_y - fr_ya, fr_y, n - fr_a)
                    if rule.is_negative
                    else table.value(fr_ya, fr_y, fr_a)
                )
                if value <= rule.measure_value:
                    redundant = True
                    break
            if redundant:
                break
        flagged.append(replace(rule, redundant=True) if redundant else rule)
    return flagged


def layered_rule_counts(m: int, l: int, rules: str) -> int:
    """S_l: the rules of l items over m items (C(m, l) itemsets, l consequents each), twice
    that when both signs are mined."""
    return math.comb(m, l) * l * (2 if rules == "both" else 1)


def _layered(
    rules: list[NamedRule], m: int, levels: int, kinds: str, alpha: float
) -> list[NamedRule]:
    tested = []
    for rule in rules:
        l = len(rule.antecedent_indices) + 1
        ln_critical = (math.log(alpha) - math.log(levels - 1)) - math.log(
            layered_rule_counts(m, l, kinds)
        )
        tested.append(_tested(rule, "layered", ln_critical, rule.measure_value <= ln_critical))
    return tested


def _tarone_tested(rules: list[NamedRule], m_eff: float | None, alpha: float) -> list[NamedRule]:
    assert m_eff is not None
    ln_critical = math.log(alpha) - math.log(m_eff)
    return [
        _tested(rule, "tarone", ln_critical, rule.measure_value <= ln_critical) for rule in rules
    ]


def holdout_tested(
    rules: list[NamedRule], counts: Frequencies, alpha: float, correction: Correction = "holm"
) -> list[NamedRule]:
    """Fisher's test of each rule on the held-out rows `counts` counts, corrected over the
    rules by `correction` (see `_significance.corrected`)."""
    if not rules:
        return rules
    needed: list[tuple[int, ...]] = []
    for rule in rules:
        x, a = rule.antecedent_indices, rule.consequent_index
        needed.extend((x, (*x, a), (a,)))
    counts.prepare(needed)
    n = counts.n
    table = MeasureTable(MEASURES["fisher"], n, counts.ln_factorials)
    ln_p = []
    for rule in rules:
        fr_x = counts.frequency(rule.antecedent_indices)
        fr_xa = counts.frequency((*rule.antecedent_indices, rule.consequent_index))
        fr_a = counts.frequency((rule.consequent_index,))
        ln_p.append(
            table.ln_fishers_p(fr_x - fr_xa, fr_x, n - fr_a)
            if rule.is_negative
            else table.ln_fishers_p(fr_xa, fr_x, fr_a)
        )
    return [
        replace(_tested(rule, "holdout", ln_critical, rejected), holdout_ln_p=rule_ln_p)
        for rule, rule_ln_p, (ln_critical, rejected) in zip(
            rules, ln_p, corrected(ln_p, alpha, correction)
        )
    ]


def permutation_censor(rules: list[NamedRule]) -> float | None:
    """The value past which the permutations need not look: the weakest rule's (None without
    rules: the search's own threshold)."""
    return max((rule.measure_value for rule in rules), default=None)


def permutation_tested(
    rules: list[NamedRule], minima: Sequence[float], alpha: float
) -> list[NamedRule]:
    """Each rule's p adjusted by the permutations' best values `minima`, significant where that
    is at most alpha; `critical_p` for the Fisher measure, whose values are ln p."""
    if not rules:
        return rules
    ordered = sorted(minima)
    censor = permutation_censor(rules)
    assert censor is not None
    ln_critical = _permutation.ln_critical(alpha, ordered, censor)
    tested = []
    for rule in rules:
        adjusted = _permutation.adjusted_p(rule.measure_value, ordered)
        tested.append(
            replace(
                rule,
                significance="permutation",
                ln_critical_p=ln_critical if rule.measure == "fisher" else None,
                significant=adjusted <= alpha,
                adjusted_p=adjusted,
            )
        )
    return tested


def _tested(rule: NamedRule, method: str, ln_critical: float, significant: bool) -> NamedRule:
    return replace(rule, significance=method, ln_critical_p=ln_critical, significant=significant)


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
    with (their `redundant` flags are counted here). Columns: antecedent (tuple of labels),
    consequent, is_negative, measure, measure_value, p_value (exp of ln p for the Fisher
    measure, NaN otherwise; it is 0.0 for a p below the smallest double), ln_p and log10_p (which
    keep such p), frequency_x, frequency_xa, frequency_a, support, confidence, lift, leverage,
    redundant, and the significance columns significance (the method or None), critical_p,
    ln_critical_p, significant (nullable boolean), holdout_p_value and holdout_ln_p, and the
    measures of interest that users of mlxtend and arules compute: conviction (inf at
    confidence 1), zhangs_metric, jaccard, certainty and kulczynski (mlxtend's formulas, from
    the rule's counts).
    """
    pd = require("pandas", "rules_frame", "pandas")
    _choice("measure", measure, MEASURES)
    named: list[NamedRule] = []
    raw_positions: list[int] = []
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
            raw_positions.append(len(named))
            named.append(_named(rule, transactions, measure))
        else:
            raise TypeError(f"expected NamedRule or Rule objects, not {type(rule).__name__}")
    if raw_positions:
        assert transactions is not None
        flagged = _with_redundancy([named[i] for i in raw_positions], transactions)
        for position, rule in zip(raw_positions, flagged):
            named[position] = rule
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
        "redundant": pd.Series([rule.redundant for rule in named], dtype=bool),
        "significance": pd.Series([rule.significance for rule in named], dtype=object),
        "significant": pd.Series([rule.significant for rule in named], dtype="boolean"),
    }
    for column in (
        "ln_p",
        "log10_p",
        "critical_p",
        "ln_critical_p",
        "holdout_p_value",
        "holdout_ln_p",
        "adjusted_p",
        "conviction",
        "zhangs_metric",
        "jaccard",
        "certainty",
        "kulczynski",
    ):
        columns[column] = pd.Series([getattr(rule, column) for rule in named], dtype="float64")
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
