"""The report in a real browser: headless Chromium loads it from the file, its scripts run, and
the page is read back: the table's rows, the plots drawn, sorting, filtering and picking in a
picture, no script error, no request beyond the file, and a screenshot that is not blank."""

from __future__ import annotations

import io
import json
from pathlib import Path

from browser_support import Page, load_page
from companion_support import MARKUP_LABELS
from PIL import Image

from datasets import dataset
from varnica import RuleList, Transactions, find_rules, format_label
from varnica._plots import matrix_cells, rule_values

# What each test reads once the report says it is ready.
_PLOTS = """Array.from(document.querySelectorAll('.plot')).map((plot) => [plot.id,
  plot.querySelectorAll('.main-svg').length,
  plot.querySelectorAll('.scatterlayer .point, .heatmaplayer image, .annotation-arrow-g path,'
    + ' .scatterlayer .js-line').length])"""
_ROWS = "document.querySelectorAll('#rules tbody tr').length"
_STATUS = "document.getElementById('shown').textContent"
_FIRST_COLUMN = (
    "Array.from(document.querySelectorAll('#rules tbody tr')).map((tr) => tr.cells[1].textContent)"
)


def _once(condition: str, value: str) -> str:
    """`value` once `condition` holds, or after 5 s: a promise the DevTools protocol waits for,
    for what plotly does a moment after the mouse has moved or been released."""
    return (
        "new Promise((resolve) => { const started = Date.now(); (function poll() {"
        f" if (({condition}) || Date.now() - started > 5000) resolve({value});"
        " else setTimeout(poll, 20); })(); })"
    )


# Whether a picture's selection reached the table, and the rows once it did.
_PICKED = "document.getElementById('shown').textContent.includes('picked')"
_PICKED_JS = json.dumps(_PICKED)  # as a string inside JavaScript
_AFTER_PICKING = _once(_PICKED, _FIRST_COLUMN)
_HOVER_LINES = (
    "Array.from(document.querySelectorAll('#plot-scatter .hoverlayer .hovertext text tspan'))"
    ".map((t) => t.textContent)"
)
_LAST_ROW_CELL = (
    "(() => { const z = document.getElementById('plot-matrix').data[0].z;"
    " const row = z.length - 1; return [row, z[row].findIndex((v) => v !== null)]; })()"
)


def _check_drawn(page: Page, plots: list[str]) -> None:
    assert page.errors == []
    assert page.requests == []
    drawn = {name: (svgs, marks) for name, svgs, marks in page.values["plots"]}
    assert sorted(drawn) == sorted(f"plot-{name}" for name in plots)
    for name, (svgs, marks) in drawn.items():
        assert svgs >= 1 and marks > 0, name
    image = Image.open(io.BytesIO(page.screenshot)).convert("RGB")
    assert image.size[0] == 1280
    colours = image.getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) > 50  # text, points and colour bars, not blank


def test_small_report(planted_rules: RuleList, tmp_path: Path) -> None:
    path = tmp_path / "report.html"
    planted_rules.report(path, data="planted baskets")
    texts = [str(rule) for rule in planted_rules]
    picked = [str(planted_rules[i]) for i in (2, 5)]
    page = load_page(
        path,
        {
            "plots": _PLOTS,
            "rows": _ROWS,
            "order": _FIRST_COLUMN,
            # By fr(X), twice: ascending, then descending.
            "by_fr_x": "document.querySelector('th[data-column=\"4\"]').click();" + _FIRST_COLUMN,
            "by_fr_x_down": "document.querySelector('th[data-column=\"4\"]').click();"
            + _FIRST_COLUMN,
            "filtered": "(() => { const f = document.getElementById('filter'); f.value = 'JAM';"
            " f.dispatchEvent(new Event('input')); return " + _FIRST_COLUMN + "; })()",
            "picked": "(() => { document.getElementById('clear').click();"
            " document.getElementById('plot-scatter').emit('plotly_selected', {points: ["
            "{data: {name: 'rules'}, customdata: 2}, {data: {name: 'rules'}, customdata: 5}]});"
            " return " + _FIRST_COLUMN + "; })()",
            "cleared": "document.getElementById('clear').click();" + _ROWS,
            # The mouse on the best rule's point: plotly's hover box says what it is.
            "hover_best": "(() => { const plot = document.getElementById('plot-scatter');"
            " plot.scrollIntoView(); const box = plot.getBoundingClientRect(),"
            " layout = plot._fullLayout, trace = plot.data[0], last = trace.x.length - 1;"
            " return [box.left + layout.xaxis._offset + layout.xaxis.l2p(trace.x[last]),"
            " box.top + layout.yaxis._offset + layout.yaxis.l2p(trace.y[last])]; })()",
            "hovered": _once(_HOVER_LINES + ".length > 0", _HOVER_LINES),
            # A box over the left part of the scatter, by the mouse: the rules of lower support.
            "drag_scatter": "(() => { const plot = document.getElementById('plot-scatter');"
            " plot.scrollIntoView(); const box = plot.querySelector('.nsewdrag')"
            ".getBoundingClientRect(); return [box.left + 2, box.top + 2,"
            " box.left + box.width * 0.4, box.bottom - 2]; })()",
            "support_cut": "(() => { const plot = document.getElementById('plot-scatter');"
            " const axis = plot._fullLayout.xaxis; return axis.p2d(axis._length * 0.4 - 2); })()",
            "dragged": _AFTER_PICKING,
            "status": _STATUS,
            # A click on the matrix's first filled cell of its last row.
            "cell": _LAST_ROW_CELL,
            "click_cell": "(() => { document.getElementById('clear').click();"
            " const plot = document.getElementById('plot-matrix');"
            " plot.scrollIntoView(); const [row, column] = " + _LAST_ROW_CELL + ";"
            " const box = plot.getBoundingClientRect(), layout = plot._fullLayout;"
            " return [box.left + layout.xaxis._offset + layout.xaxis.l2p(column),"
            " box.top + layout.yaxis._offset + layout.yaxis.l2p(row), " + _PICKED_JS + "]; })()",
            "clicked": _AFTER_PICKING,
        },
    )
    _check_drawn(page, ["scatter", "graph", "matrix", "spectrum"])
    assert page.values["rows"] == len(planted_rules) == 40
    assert page.values["order"] == texts
    by_fr_x = sorted(range(40), key=lambda i: (planted_rules[i].frequency_x, i))
    assert page.values["by_fr_x"] == [texts[i] for i in by_fr_x]
    down = sorted(range(40), key=lambda i: (-planted_rules[i].frequency_x, i))
    assert page.values["by_fr_x_down"] == [texts[i] for i in down]
    assert page.values["filtered"] == [t for t in page.values["by_fr_x_down"] if "jam" in t]
    assert sorted(page.values["picked"]) == sorted(picked)
    assert page.values["cleared"] == 40
    best = planted_rules[0]
    assert page.values["hovered"][:2] == [
        str(best),
        f"fr(X) {best.frequency_x:,}, fr(XA) {best.frequency_xa:,}, fr(A) {best.frequency_a:,}",
    ]
    cut = page.values["support_cut"]
    lower = [str(rule) for rule in planted_rules if rule.support < cut]
    assert 0 < len(lower) < 40
    assert sorted(page.values["dragged"]) == sorted(lower)
    assert page.values["status"] == f"{len(lower)} of 40 rules shown (picked in a picture)"
    row, column = page.values["cell"]
    cells = matrix_cells(planted_rules, rule_values(planted_rules, "ln_p"), 20, False)
    in_cell = [str(planted_rules[i]) for i in cells.members[row][column]]
    assert in_cell and sorted(page.values["clicked"]) == sorted(in_cell)


def test_labels_show_as_written(markup_rules: RuleList, tmp_path: Path) -> None:
    path = tmp_path / "markup.html"
    markup_rules.report(path)
    page = load_page(
        path,
        {
            "plots": _PLOTS,
            "cells": _FIRST_COLUMN,
            "bold": "document.querySelectorAll('b').length",
            "items": "Array.from(document.querySelectorAll('#plot-graph .textpoint'))"
            ".map((t) => t.textContent)",
        },
    )
    _check_drawn(page, ["scatter", "graph", "matrix", "spectrum"])
    assert page.values["cells"] == [str(rule) for rule in markup_rules]
    assert page.values["bold"] == 0
    shown = {format_label(label) for label in MARKUP_LABELS}
    assert set(page.values["items"]) <= shown and page.values["items"]


def test_ten_thousand_rules(tmp_path: Path) -> None:
    transactions = Transactions.read(dataset("mushroom.dat"))
    found = find_rules(transactions, q=10_000, l_max=3, threshold=1.0)
    assert len(found) == 10_000
    path = tmp_path / "mushroom.html"
    found.report(path, data="mushroom.dat")
    page = load_page(
        path,
        {
            "plots": _PLOTS,
            "rows": _ROWS,
            "status": _STATUS,
            "head": _FIRST_COLUMN + ".slice(0, 3)",
            # By ln p, worst first: the last rules, from the whole list.
            "worst": "document.querySelector('th[data-column=\"2\"]').click();"
            "document.querySelector('th[data-column=\"2\"]').click();"
            + _FIRST_COLUMN
            + ".slice(0, 2)",
            "all": "document.getElementById('more').click();" + _ROWS,
            "status_all": _STATUS,
        },
    )
    _check_drawn(page, ["scatter", "graph", "matrix", "spectrum"])
    assert page.values["rows"] == 1000  # the first thousand listed
    assert page.values["status"] == "1,000 of 10,000 rules shown (the first 1,000 of 10,000)"
    assert page.values["head"] == [str(rule) for rule in found[:3]]
    worst = sorted(range(10_000), key=lambda i: (-found[i].ln_p, i))[:2]  # ties by place
    assert page.values["worst"] == [str(found[i]) for i in worst]
    assert page.values["all"] == 10_000
    assert page.values["status_all"] == "10,000 of 10,000 rules shown"
    # Speed is measured in bench/bench_report.py; here only that it loaded at all.
    assert json.dumps(page.values["plots"])


def test_no_rules(planted: Transactions, tmp_path: Path) -> None:
    path = tmp_path / "empty.html"
    RuleList([], planted, "fisher").report(path)
    page = load_page(path, {"plots": _PLOTS, "rows": _ROWS})
    _check_drawn(page, ["spectrum"])
    assert page.values["rows"] == 0
