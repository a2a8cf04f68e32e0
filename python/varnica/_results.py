"""The rules of a search with their labels: `NamedRule`, `RuleList` and the frame columns.

Every `NamedRule` carries the fields of the extension's `Rule` unchanged, plus the labels and
the quantities derived from the counts; a `RuleList` holds the rules of one search, best first,
with what the search was asked and how it ended. `rules_frame` lays rules out as a pandas
DataFrame; `RuleList.to_csv` and `to_json` write the same columns.
"""

from __future__ import annotations

import html
import io
import math
import os
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, TextIO, overload

import varnica_bnb_extension as _extension

from ._export import write_csv, write_json
from ._formatting import LN_10, counted, format_label, p_text
from ._judging import RowCounts, flag_redundant
from ._optional import loaded, require
from ._options import MEASURES, MeasureName, SearchOptions, check_choice
from ._transactions import Label, Transactions

if TYPE_CHECKING:
    import matplotlib.axes
    import matplotlib.figure
    import pandas

__all__ = ["FRAME_COLUMNS", "NamedRule", "RuleList", "rules_frame"]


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
        return self.ln_p / LN_10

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
            f"{transactions.n_items} items), {settings_text(self)}"
        )
        if self.hidden_redundant:
            text += f", {self.hidden_redundant} redundant rules hidden"
        return text


def settings_text(rules: RuleList) -> str:
    """How the rules were searched, as summaries print it: the measure, which rules are the best,
    and the limits and the test that differ from the defaults."""
    best = BEST_RULES.get(rules.generalisations, rules.generalisations)
    text = f"measure {rules.measure}, {best}"
    if rules.min_fr != 1:
        text += f", min_fr {rules.min_fr}"
    if rules.significance is not None:
        text += f", significance {rules.significance} at alpha {rules.alpha:g}"
    if rules.permutation_minima is not None:
        text += f" over {len(rules.permutation_minima)} permutations"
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
    write: Callable[[Iterable[NamedRule], Sequence[str], TextIO, str | None], None],
    rules: RuleList,
    file: TextIO | str | os.PathLike[str] | None,
) -> str | None:
    note = rules.incomplete_note()
    if file is None:
        buffer = io.StringIO()
        write(rules, FRAME_COLUMNS, buffer, note)
        return buffer.getvalue()
    if isinstance(file, (str, os.PathLike)):
        with open(file, "w", encoding="utf-8", newline="") as handle:
            write(rules, FRAME_COLUMNS, handle, note)
    else:
        write(rules, FRAME_COLUMNS, file, note)
    return None


def _rebuild_rule_list(rules: list[NamedRule], state: dict[str, Any]) -> RuleList:
    made = RuleList.__new__(RuleList)
    made.extend(rules)
    # A list pickled before these were recorded had the defaults.
    made.__dict__.update(
        {"generalisations": "all", "min_fr": 1, "permutation_minima": None, **state}
    )
    return made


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
    check_choice("measure", measure, MEASURES)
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
            named.append(named_rule(rule, transactions, measure))
        else:
            raise TypeError(f"expected NamedRule or Rule objects, not {type(rule).__name__}")
    if raw_positions:
        assert transactions is not None
        flagged = flag_redundant([named[i] for i in raw_positions], RowCounts(transactions))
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


def named_rule(rule: _extension.Rule, transactions: Transactions, measure: str) -> NamedRule:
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
