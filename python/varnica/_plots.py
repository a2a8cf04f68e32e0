"""Pictures of a rule list: what the rules are, shared by the matplotlib figures and the report.

`rule_values` gives one number per rule for a named quantity (support, confidence, lift, ln p,
the measure's statistic, ...). `describe` says what a list is in words: the data, the settings of
the search and what "best" meant, so that every picture carries its own caption. `graph_layout`
and `matrix_cells` lay the best rules out as a graph of items and rules and as a grid of
antecedents against consequents; `plot_rules` draws any of the three kinds with matplotlib, and
the HTML report (`_report`) draws the same layouts with plotly.
"""

from __future__ import annotations

import math
import textwrap
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

from ._formatting import format_label, p_text
from ._optional import require

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from ._results import NamedRule, RuleList

__all__ = [
    "PLOT_KINDS",
    "QUANTITIES",
    "PlotKind",
    "describe",
    "graph_layout",
    "matrix_cells",
    "plot_rules",
    "rule_values",
    "shorten",
]

PlotKind = Literal["scatter", "graph", "matrix"]
PLOT_KINDS: tuple[str, ...] = ("scatter", "graph", "matrix")

# What a scatter plot can put on an axis or shade by. "statistic" is the measure's own value,
# higher is better (chi-square, bits of mutual information, leverage, or -ln p for Fisher).
QUANTITIES: dict[str, str] = {
    "support": "support",
    "confidence": "confidence",
    "lift": "lift",
    "leverage": "leverage",
    "ln_p": "ln p",
    "log10_p": "log10 p",
    "statistic": "statistic",
    "frequency_x": "fr(X)",
    "frequency_xa": "fr(XA)",
    "frequency_a": "fr(A)",
}

_MEASURE_TEXT = {
    "fisher": "Fisher's exact test",
    "chi2": "chi-square",
    "mi": "mutual information",
    "leverage": "leverage",
}

# What a rule had to beat to be kept, by the generalisation test of the search.
_BEATS = {
    "all": " among rules strictly better than every rule on a smaller antecedent "
    "(generalisations all)",
    "cached": " among rules better than the generalisations the search met first "
    "(generalisations cached)",
    "none": ", by value alone, whatever their generalisations score (generalisations none)",
}

# Item names longer than this are cut in the pictures (the report shows them whole on hover).
LABEL_WIDTH = 24


def shorten(text: str, width: int = LABEL_WIDTH) -> str:
    """`text` cut to `width` characters, an ellipsis marking the cut."""
    return text if len(text) <= width else text[: width - 1] + "…"


def rule_values(rules: Sequence[NamedRule], quantity: str) -> list[float]:
    """One value per rule of `quantity`, a key of QUANTITIES (NaN where it is undefined, as
    ln p under another measure)."""
    if quantity not in QUANTITIES:
        listed = ", ".join(repr(name) for name in QUANTITIES)
        raise ValueError(f"quantity must be one of {listed}, not {quantity!r}")
    if quantity == "statistic":
        return [0.0 - rule.measure_value for rule in rules]
    return [float(getattr(rule, quantity)) for rule in rules]


def strength_name(rules: RuleList) -> str:
    """The quantity that says how strong a rule is: ln p for Fisher, else the statistic."""
    return "ln_p" if rules.measure == "fisher" else "statistic"


def strength_text(rules: RuleList, quantity: str) -> str:
    if quantity == "statistic":
        return rules.measure if rules.measure != "fisher" else "-ln p"
    return QUANTITIES[quantity]


@dataclass(frozen=True)
class Description:
    """A rule list in words: `data` names the rows, `settings` the search, `best` what the
    rules are the best of, `status` complete or not, `significance` the test and its level."""

    data: str
    settings: str
    best: str
    completed: bool
    status: str
    significance: str

    def title(self, heading: str, width: int = 150) -> str:
        lines = [f"{heading}: {self.data}", self.settings, self.best]
        if not self.completed:
            lines.insert(0, self.status)
        return "\n".join(textwrap.shorten(line, width, placeholder=" …") for line in lines)


def describe(rules: RuleList, data: str | None = None) -> Description:
    """What `rules` are, in words: `data` names where the rows came from (a file name)."""
    transactions = rules.transactions
    rows = f"{len(transactions):,} transactions, {transactions.n_items:,} items"
    held = rules.holdout_transactions
    if held is not None:
        rows = (
            f"found on {len(transactions):,} of {len(transactions) + len(held):,} transactions "
            f"({transactions.n_items:,} items), tested on the other {len(held):,}"
        )
    data_text = rows if data is None else f"{data} ({rows})"
    options = rules.options
    measure = _MEASURE_TEXT.get(rules.measure, rules.measure)
    score = "least p" if rules.measure == "fisher" else f"highest {rules.measure}"
    if options is None:  # a list made by hand: only its measure is known
        settings = f"{len(rules):,} rules, measure {measure}"
        best = f"best: {score}"
    else:
        threshold = options.m_threshold
        limit = (
            f"p ≤ {threshold:g}"
            if rules.measure == "fisher"
            else f"{rules.measure} ≥ {threshold:g}"
        )
        settings = (
            f"{len(rules):,} of at most {options.q:,} rules ({options.rules}), at most "
            f"{options.l_max} items, {limit}, fr ≥ {options.min_fr:,}, "
            f"confidence ≥ {options.min_cf:g}, measure {measure}"
        )
        test = options.generalisations
        best = f"best: {score}{_BEATS.get(test, f' (generalisations {test})')}"
    if rules.hidden_redundant:
        settings += f"; {rules.hidden_redundant:,} redundant rules hidden"
    status = rules.incomplete_note() or "complete: the search ran to its end"
    return Description(
        data=data_text,
        settings=settings,
        best=best,
        completed=rules.completed,
        status=status,
        significance=significance_text(rules),
    )


def significance_text(rules: RuleList) -> str:
    method, alpha = rules.significance, rules.alpha
    if method is None:
        return "not tested for significance"
    if method == "layered":
        levels = sorted({len(rule.antecedent) + 1 for rule in rules})
        critical = {len(rule.antecedent) + 1: rule.ln_critical_p for rule in rules}
        cut = ", ".join(f"{size} items p ≤ {p_text(critical[size])}" for size in levels)
        return f"layered Bonferroni at family-wise α = {alpha:g}" + (f": {cut}" if cut else "")
    if method == "tarone":
        cut = f": p ≤ {p_text(rules[0].ln_critical_p)} (α / m_eff)" if rules else ""
        return f"Tarone's correction at family-wise α = {alpha:g}{cut}"
    if method == "permutation":
        count = len(rules.permutation_minima or ())
        return (
            f"permutation test: {count:,} permutations of the labels, adjusted p at family-wise "
            f"α = {alpha:g}"
        )
    correction = "holm" if rules.options is None else rules.options.correction
    if correction != "holm":
        name = "Benjamini-Hochberg" if correction == "bh" else "Benjamini-Yekutieli"
        return (
            f"holdout: Fisher's test on the held-out rows, {name} at false discovery rate "
            f"α = {alpha:g} over {len(rules):,} rules"
        )
    return (
        f"holdout: Fisher's test on the held-out rows, Holm's correction at family-wise "
        f"α = {alpha:g} over {len(rules):,} rules"
    )


def significant_marks(rules: Sequence[NamedRule]) -> list[bool] | None:
    """Which rules are significant, or None when the list was not tested."""
    if not rules or rules[0].significance is None:
        return None
    return [bool(rule.significant) for rule in rules]


# --- the graph of items and rules ---


@dataclass(frozen=True)
class GraphLayout:
    """Items on a circle, each rule a node between its items, pulled towards its consequent.

    `items` are (label, x, y); `rules` are (position in the list, x, y); `edges` are
    (item number, rule number, True for the edge into the consequent)."""

    items: list[tuple[str, float, float]]
    rules: list[tuple[int, float, float]]
    edges: list[tuple[int, int, bool]]


def graph_layout(rules: Sequence[NamedRule], top: int) -> GraphLayout:
    """The best `top` rules as a graph. Items are placed on a circle in the order the rules
    first name them, so that the items of strong rules sit together; a rule sits at the mean of
    its items' places, its consequent counted twice, pulled 30 % towards the centre (A -> B and
    B -> A so lie apart)."""
    shown = list(rules[:top])
    order: dict[str, int] = {}
    for rule in shown:
        for label in (*rule.antecedent, rule.consequent):
            order.setdefault(format_label(label), len(order))
    count = max(len(order), 1)
    places = [
        (math.cos(2.0 * math.pi * i / count), math.sin(2.0 * math.pi * i / count))
        for i in range(len(order))
    ]
    nodes: list[tuple[int, float, float]] = []
    edges: list[tuple[int, int, bool]] = []
    for number, rule in enumerate(shown):
        members = [order[format_label(label)] for label in rule.antecedent]
        target = order[format_label(rule.consequent)]
        weights = [*members, target, target]
        x = 0.7 * sum(places[i][0] for i in weights) / len(weights)
        y = 0.7 * sum(places[i][1] for i in weights) / len(weights)
        nodes.append((number, x, y))
        edges.extend((item, number, False) for item in members)
        edges.append((target, number, True))
    items = [(label, *places[i]) for label, i in order.items()]
    return GraphLayout(items=items, rules=nodes, edges=edges)


# --- the matrix of antecedents against consequents ---


@dataclass(frozen=True)
class MatrixCells:
    """Antecedent groups (columns) against consequents (rows): `values[row][column]` is the
    strongest value of the rules in the cell (NaN for none), `members` their positions in the
    list. A group's name is short (its common item cut to fit, and the antecedents it holds);
    `antecedent_members` lists them whole."""

    antecedents: list[str]
    antecedent_members: list[list[str]]
    consequents: list[str]
    values: list[list[float]]
    members: list[list[list[int]]]


def matrix_cells(
    rules: Sequence[NamedRule], strengths: Sequence[float], groups: int, higher_is_stronger: bool
) -> MatrixCells:
    """Each distinct antecedent a column, each consequent a row. With more than `groups`
    antecedents, they are grouped: the item in most of the remaining antecedents names the
    next group ("item +"), until `groups` - 1 groups are made, and the rest form "other";
    consequents beyond `groups` likewise go to "other" (the strongest are kept apart)."""
    antecedent_texts = [
        ", ".join(format_label(label) for label in rule.antecedent) for rule in rules
    ]
    consequent_texts = [
        ("not " if r.is_negative else "") + format_label(r.consequent) for r in rules
    ]
    distinct = list(dict.fromkeys(antecedent_texts))
    column_of: dict[int, int] = {}
    if len(distinct) <= groups:
        columns = distinct
        column_number = {text: i for i, text in enumerate(distinct)}
        column_of = {i: column_number[text] for i, text in enumerate(antecedent_texts)}
    else:
        columns = []
        left = set(range(len(rules)))
        while left and len(columns) < groups - 1:
            common = Counter(
                format_label(label) for i in left for label in set(rules[i].antecedent)
            ).most_common(1)[0][0]
            taken = {
                i for i in left if common in (format_label(label) for label in rules[i].antecedent)
            }
            column_of.update(dict.fromkeys(taken, len(columns)))
            columns.append(f"{shorten(common, LABEL_WIDTH - 10)} + … ({len(taken)})")
            left -= taken
        if left:
            column_of.update(dict.fromkeys(left, len(columns)))
            columns.append(f"other ({len(left)})")
    in_column: list[list[str]] = [[] for _ in columns]
    for i, text in enumerate(antecedent_texts):
        if text not in in_column[column_of[i]]:
            in_column[column_of[i]].append(text)
    rows = list(dict.fromkeys(consequent_texts))
    if len(rows) > groups:
        kept = rows[: groups - 1]
        row_number = {text: i for i, text in enumerate(kept)}
        rest = len(kept)
        rows = [*kept, f"other ({len(rows) - len(kept)})"]
    else:
        row_number = {text: i for i, text in enumerate(rows)}
        rest = len(rows)
    members: list[list[list[int]]] = [[[] for _ in columns] for _ in rows]
    for i, text in enumerate(consequent_texts):
        members[row_number.get(text, rest)][column_of[i]].append(i)
    pick = max if higher_is_stronger else min
    values = [
        [pick(strengths[i] for i in cell) if cell else math.nan for cell in row] for row in members
    ]
    return MatrixCells(
        antecedents=columns,
        antecedent_members=in_column,
        consequents=rows,
        values=values,
        members=members,
    )


# --- matplotlib ---


def plot_rules(
    rules: RuleList,
    kind: str = "scatter",
    *,
    x: str = "support",
    y: str = "confidence",
    shade: str | None = None,
    top: int | None = None,
    groups: int = 20,
    data: str | None = None,
    ax: Any = None,
) -> Figure:
    """A matplotlib figure of `rules` (see RuleList.plot)."""
    if kind not in PLOT_KINDS:
        listed = ", ".join(repr(name) for name in PLOT_KINDS)
        raise ValueError(f"kind must be one of {listed}, not {kind!r}")
    if not rules:
        raise ValueError("there are no rules to plot")
    figure_module = require("matplotlib.figure", "RuleList.plot", "plot")
    if ax is None:
        figure = figure_module.Figure(figsize=(10.0, 7.0), layout="constrained")
        ax = figure.subplots()
    figure = ax.figure
    description = describe(rules, data)
    strength = shade if shade is not None else strength_name(rules)
    if kind == "scatter":
        _scatter(ax, rules, x, y, strength)
        heading = f"{len(rules):,} rules, {QUANTITIES[y]} against {QUANTITIES[x]}"
    elif kind == "graph":
        shown = _graph(ax, rules, min(len(rules), 30 if top is None else top), strength)
        heading = f"The best {shown:,} rules as a graph of items and rules"
        if any(rule.is_negative for rule in rules[:shown]):
            heading += " (dashed into A: X -> not A)"
    else:
        shown = _matrix(ax, rules, min(len(rules), 100 if top is None else top), groups, strength)
        heading = f"The best {shown:,} rules, antecedents against consequents"
    ax.set_title(description.title(heading), fontsize=9, loc="left")
    return figure  # type: ignore[no-any-return]


def lower_is_stronger(quantity: str) -> bool:
    """ln p and log10 p are more negative for stronger rules; every other quantity higher."""
    return quantity in ("ln_p", "log10_p")


def _colour_map(quantity: str) -> str:
    """Dark for the strong end of `quantity`, so that strong rules stand out on white."""
    return "viridis" if lower_is_stronger(quantity) else "viridis_r"


def _scatter(ax: Any, rules: RuleList, x: str, y: str, shade: str) -> None:
    # Drawn worst first, so that where points overlap the best rules lie on top.
    drawn = rules[::-1]
    xs, ys, cs = rule_values(drawn, x), rule_values(drawn, y), rule_values(drawn, shade)
    cmap = _colour_map(shade)
    marks = significant_marks(drawn)
    points = ax.scatter(xs, ys, c=cs, cmap=cmap, s=28, edgecolors="none", zorder=2)
    colourbar = ax.figure.colorbar(points, ax=ax)
    colourbar.set_label(strength_text(rules, shade))
    if marks is not None:
        ax.scatter(
            [v for v, m in zip(xs, marks) if m],
            [v for v, m in zip(ys, marks) if m],
            s=70,
            facecolors="none",
            edgecolors="crimson",
            linewidths=1.0,
            zorder=3,
            label=f"significant ({rules.significance}, α = {rules.alpha:g}): {sum(marks):,}",
        )
        ax.legend(loc="best", fontsize=8)
    ax.set_xlabel(QUANTITIES[x])
    ax.set_ylabel(QUANTITIES[y])
    ax.grid(True, color="0.92", zorder=0)


def _graph(ax: Any, rules: RuleList, top: int, shade: str) -> int:
    layout = graph_layout(rules, top)
    strengths = rule_values(rules[:top], shade)
    strong = _normalised(strengths, lower_is_stronger(shade))
    colours = require("matplotlib", "RuleList.plot", "plot").colormaps["viridis_r"]
    for item, rule, into in layout.edges:
        _, ix, iy = layout.items[item]
        _, rx, ry = layout.rules[rule]
        start, end = ((rx, ry), (ix, iy)) if into else ((ix, iy), (rx, ry))
        ax.annotate(
            "",
            xy=end,
            xytext=start,
            arrowprops={
                "arrowstyle": "-|>",
                # X -> not A: the arrow into A dashed.
                "linestyle": "--" if into and rules[rule].is_negative else "-",
                "color": colours(strong[rule]),
                "lw": 0.6 + 2.4 * strong[rule],
                "alpha": 0.75,
                "shrinkA": 3,
                "shrinkB": 5,
            },
            zorder=1,
        )
    cmap = _colour_map(shade)
    nodes = ax.scatter(
        [x for _, x, _ in layout.rules],
        [y for _, _, y in layout.rules],
        c=strengths,
        cmap=cmap,
        s=[30 + 300 * rule.support / max(r.support for r in rules[:top]) for rule in rules[:top]],
        edgecolors="white",
        zorder=2,
    )
    ax.figure.colorbar(nodes, ax=ax).set_label(f"rule: {strength_text(rules, shade)}")
    for label, x, y in layout.items:
        ax.scatter([x], [y], s=18, color="0.25", marker="s", zorder=3)
        ax.annotate(
            shorten(label),
            (x, y),
            xytext=(6 * x, 6 * y),
            textcoords="offset points",
            ha="left" if x >= 0 else "right",
            va="center",
            fontsize=7,
            zorder=4,
        )
    ax.set_xlim(-1.6, 1.6)
    ax.set_ylim(-1.25, 1.25)
    ax.set_aspect("equal")
    ax.set_axis_off()
    return top


def _normalised(values: Sequence[float], lower_is_stronger: bool) -> list[float]:
    finite = [v for v in values if math.isfinite(v)]
    if not finite:
        return [0.5 for _ in values]
    low, high = min(finite), max(finite)
    span = high - low
    result = []
    for value in values:
        share = 0.5 if span == 0.0 or not math.isfinite(value) else (value - low) / span
        result.append(1.0 - share if lower_is_stronger else share)
    return result


def _matrix(ax: Any, rules: RuleList, top: int, groups: int, shade: str) -> int:
    shown = rules[:top]
    strengths = rule_values(shown, shade)
    lower = lower_is_stronger(shade)
    cells = matrix_cells(shown, strengths, groups, higher_is_stronger=not lower)
    np = require("numpy", "RuleList.plot", "plot")
    cmap = _colour_map(shade)
    image = ax.imshow(
        np.ma.masked_invalid(np.array(cells.values, dtype=float)),
        cmap=cmap,
        aspect="auto",
        interpolation="nearest",
    )
    ax.figure.colorbar(image, ax=ax).set_label(
        f"{'least' if lower else 'highest'} {strength_text(rules, shade)} in the cell"
    )
    for row, cell_row in enumerate(cells.members):
        for column, cell in enumerate(cell_row):
            if len(cell) > 1:
                ax.text(column, row, str(len(cell)), ha="center", va="center", fontsize=6)
    ax.set_xticks(range(len(cells.antecedents)))
    ax.set_xticklabels(
        [shorten(text) for text in cells.antecedents], rotation=60, ha="right", fontsize=7
    )
    ax.set_yticks(range(len(cells.consequents)))
    ax.set_yticklabels([shorten(t) for t in cells.consequents], fontsize=7)
    ax.set_xlabel("antecedent (X)")
    ax.set_ylabel("consequent (A)")
    return len(shown)
