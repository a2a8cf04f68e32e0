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

# What each test reads once the report says it is ready.
_PLOTS = """Array.from(document.querySelectorAll('.plot')).map((plot) => [plot.id,
  plot.querySelectorAll('.main-svg').length,
  plot.querySelectorAll('.scatterlayer .point, .heatmaplayer image, .annotation-arrow-g path,'
    + ' .scatterlayer .js-line').length])"""
_ROWS = "document.querySelectorAll('#rules tbody tr').length"
_FIRST_COLUMN = (
    "Array.from(document.querySelectorAll('#rules tbody tr')).map((tr) => tr.cells[1].textContent)"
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
            "status": "document.getElementById('shown').textContent",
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
    assert page.values["status"] == "40 of 40 rules shown"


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
    page = load_page(path, {"plots": _PLOTS, "rows": _ROWS, "head": _FIRST_COLUMN + ".slice(0, 3)"})
    _check_drawn(page, ["scatter", "graph", "matrix", "spectrum"])
    assert page.values["rows"] == 10_000
    assert page.values["head"] == [str(rule) for rule in found[:3]]
    # Speed is measured in bench/bench_report.py; here only that it loaded at all.
    assert json.dumps(page.values["plots"])


def test_no_rules(planted: Transactions, tmp_path: Path) -> None:
    path = tmp_path / "empty.html"
    RuleList([], planted, "fisher").report(path)
    page = load_page(path, {"plots": _PLOTS, "rows": _ROWS})
    _check_drawn(page, ["spectrum"])
    assert page.values["rows"] == 0
