"""RuleList.plot: the scatter, the graph and the matrix of a public dataset's rules, read back
from the figures (points, labels, title), and the layouts under them against counts made here."""

from __future__ import annotations

import io
import math

import matplotlib.image
import pytest

from datasets import dataset
from varnica import RuleList, Transactions, find_rules
from varnica._plots import graph_layout, matrix_cells, rule_values
from varnica._results import INCOMPLETE_NOTE


@pytest.fixture(scope="module")
def groceries() -> RuleList:
    transactions = Transactions.read(dataset("groceries.csv"))
    return find_rules(transactions, q=100, l_max=3, significance="layered")


def _texts(figure) -> list[str]:  # type: ignore[no-untyped-def]
    return [text.get_text() for text in figure.findobj(matplotlib.text.Text)]


def _rendered(figure) -> object:  # type: ignore[no-untyped-def]
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=60)
    buffer.seek(0)
    image = matplotlib.image.imread(buffer)
    assert image.std() > 0.05  # not one flat colour
    return image


def _title(figure) -> str:  # type: ignore[no-untyped-def]
    return str(figure.axes[0].get_title(loc="left"))


def _check_title(title: str, heading: str) -> None:
    lines = title.splitlines()
    assert lines[0] == f"{heading}: groceries.csv (9,835 transactions, 169 items)"
    assert lines[1].startswith("100 of at most 100 rules (positive), at most 3 items, p ≤ 0.05")
    assert lines[2] == (
        "best: least p among rules strictly better than every rule on a smaller antecedent "
        "(generalisations all)"
    )


def test_scatter(groceries: RuleList) -> None:
    figure = groceries.plot(data="groceries.csv")
    ax = figure.axes[0]
    _check_title(_title(figure), "100 rules, confidence against support")
    points, rings = ax.collections
    offsets = points.get_offsets()
    assert len(offsets) == len(groceries) == 100
    drawn = groceries[::-1]  # the best on top
    assert list(offsets[:, 0]) == [rule.support for rule in drawn]
    assert list(offsets[:, 1]) == [rule.confidence for rule in drawn]
    assert list(points.get_array()) == [rule.ln_p for rule in drawn]
    assert len(rings.get_offsets()) == sum(bool(rule.significant) for rule in groceries)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("support", "confidence")
    assert figure.axes[1].get_ylabel() == "ln p"  # the colour bar
    _rendered(figure)


def test_scatter_of_chosen_quantities(groceries: RuleList) -> None:
    figure = groceries.plot("scatter", x="lift", y="leverage", shade="frequency_xa")
    points = figure.axes[0].collections[0]
    assert list(points.get_offsets()[:, 0]) == [rule.lift for rule in groceries[::-1]]
    assert list(points.get_array()) == [rule.frequency_xa for rule in groceries[::-1]]
    assert len(figure.axes[0].collections) == 2
    with pytest.raises(ValueError, match="quantity must be one of 'support'"):
        groceries.plot(x="p")


@pytest.mark.parametrize(("measure", "limit"), [("chi2", "chi2 ≥ 3.84146"), ("mi", "mi ≥ 0")])
def test_other_measures_shade_by_their_statistic(
    groceries: RuleList, measure: str, limit: str
) -> None:
    found = find_rules(groceries.transactions, q=30, l_max=2, measure=measure, rules="both")  # type: ignore[arg-type]
    figure = found.plot(data="groceries.csv")
    points = figure.axes[0].collections[0]
    assert list(points.get_array()) == [0.0 - rule.measure_value for rule in found[::-1]]
    assert figure.axes[1].get_ylabel() == measure
    assert f", at most 2 items, {limit}, fr ≥ {found.options.min_fr:,}," in _title(figure)
    assert f"best: highest {measure} among rules" in _title(figure)
    for kind in ("graph", "matrix"):
        _rendered(found.plot(kind))


def test_graph(groceries: RuleList) -> None:
    figure = groceries.plot("graph", data="groceries.csv", top=25)
    ax = figure.axes[0]
    _check_title(_title(figure), "The best 25 rules as a graph of items and rules")
    rule_nodes = ax.collections[0]
    assert len(rule_nodes.get_offsets()) == 25
    items = {str(label) for rule in groceries[:25] for label in (*rule.antecedent, rule.consequent)}
    texts = set(_texts(figure))
    assert items <= texts
    arrows = [text for text in ax.texts if getattr(text, "arrow_patch", None) is not None]
    assert len(arrows) == sum(len(rule.antecedent) + 1 for rule in groceries[:25])
    _rendered(figure)


def test_matrix(groceries: RuleList) -> None:
    figure = groceries.plot("matrix", data="groceries.csv", groups=12)
    ax = figure.axes[0]
    _check_title(_title(figure), "The best 100 rules, antecedents against consequents")
    image = ax.images[0].get_array()
    assert image.shape == (12, 12)
    # Every rule is in exactly one cell; each cell shows the least ln p of its rules.
    assert int(image.count()) <= 144
    assert float(image.min()) == min(rule.ln_p for rule in groceries)
    ticks = [tick.get_text() for tick in ax.get_xticklabels()]
    assert len(ticks) == 12 and ticks[-1].startswith("other (")
    _rendered(figure)


def test_long_labels_are_cut_and_incomplete_lists_say_so() -> None:
    long = [f"an item with a rather long name, number {i}" for i in range(6)]
    baskets = [[long[i] for i in range(6) if (row >> i) & 1 or i == row % 6] for row in range(64)]
    transactions = Transactions.from_baskets(baskets)
    complete = find_rules(transactions, q=20, threshold=1.0)
    # As a search ended by its time limit returns them: the rules so far, marked.
    found = RuleList(complete, transactions, "fisher", completed=False, options=complete.options)
    for kind in ("graph", "matrix"):
        figure = found.plot(kind)
        title = _title(figure)
        assert title.startswith(f"{INCOMPLETE_NOTE}: the best 20 rules found by then\n")
        shown = [text for text in _texts(figure) if "item with" in text]
        assert shown and all(len(text) <= 24 and text.endswith("…") for text in shown)


def test_kind_and_empty_list(groceries: RuleList) -> None:
    with pytest.raises(ValueError, match="kind must be one of 'scatter', 'graph', 'matrix'"):
        groceries.plot("pie")
    with pytest.raises(ValueError, match="there are no rules to plot"):
        RuleList([], groceries.transactions, "fisher").plot()


def test_layouts_place_every_rule(groceries: RuleList) -> None:
    layout = graph_layout(groceries, 40)
    assert [number for number, _, _ in layout.rules] == list(range(40))
    for _, x, y in layout.items:
        assert math.isclose(math.hypot(x, y), 1.0)
    # A -> B and B -> A sit apart, each nearer its consequent.
    positions = {str(groceries[n]): (x, y) for n, x, y in layout.rules}
    first = groceries[0]
    back = f"{first.consequent} -> {first.antecedent[0]}"
    if len(first.antecedent) == 1 and back in positions:
        assert positions[str(first)] != positions[back]

    strengths = rule_values(groceries, "ln_p")
    for groups in (5, 20, 200):
        cells = matrix_cells(groceries, strengths, groups, higher_is_stronger=False)
        members = [i for row in cells.members for cell in row for i in cell]
        assert sorted(members) == list(range(len(groceries)))
        assert len(cells.antecedents) <= groups and len(cells.consequents) <= groups
        for row, cell_row in zip(cells.values, cells.members):
            for value, cell in zip(row, cell_row):
                expected = min((strengths[i] for i in cell), default=math.nan)
                assert value == expected or (math.isnan(value) and not cell)
