"""The HTML report of a rule list: one file that opens in a browser with no network.

The page holds a summary (data, settings, what "best" meant, complete or not, the significance
test, Tarone's m_eff), the three pictures of `_plots` and Tarone's spectrum as plotly figures, and
the rule table, sortable by every column and filtered by item text or by the points selected in
a picture. plotly.js is written into the file, the figures and the rows as JSON beside it, and a
short script draws the table; nothing is fetched. plotly comes with the extra varnica[report].
"""

from __future__ import annotations

import html
import json
import math
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from ._formatting import p_text
from ._optional import require
from ._plots import (
    QUANTITIES,
    Description,
    describe,
    graph_layout,
    lower_is_stronger,
    matrix_cells,
    rule_values,
    shorten,
    significant_marks,
    strength_name,
    strength_text,
)
from ._tarone import least_p_curve, tarone

if TYPE_CHECKING:
    from ._results import NamedRule, RuleList

__all__ = ["report_html", "write_report"]

# The graph and the matrix show the best rules only; beyond these they would be unreadable.
GRAPH_RULES = 30
MATRIX_RULES = 100
MATRIX_GROUPS = 20
# The table lists this many rows until asked for all (the rest are sorted and filtered too).
LISTED_ROWS = 1000
# The most rules whose whole text the matrix's hover lists for one cell.
_CELL_LISTED = 8
# The spectrum's curve keeps at most this many of its steps (the first and last always).
_SPECTRUM_POINTS = 2000

_CONFIG = {"displaylogo": False, "responsive": True}


def write_report(rules: RuleList, path: str | os.PathLike[str], *, data: str | None = None) -> None:
    """Write the report of `rules` to `path` (see RuleList.report)."""
    text = report_html(rules, data=data)
    with open(path, "w", encoding="utf-8", newline="\n") as handle:
        handle.write(text)


def report_html(rules: RuleList, *, data: str | None = None) -> str:
    """The report of `rules` as the text of one HTML file."""
    offline = require("plotly.offline", "RuleList.report", "report")

    description = describe(rules, data)
    alpha = 0.05 if rules.alpha is None else rules.alpha
    analysis = tarone(rules.transactions, alpha)
    figures: dict[str, Any] = {}
    cells = None
    if rules:
        figures["scatter"] = _scatter_figure(rules)
        figures["graph"] = _graph_figure(rules)
        figure, cells = _matrix_figure(rules)
        figures["matrix"] = figure
    if analysis.n_hypotheses > 0:
        figures["spectrum"] = _spectrum_figure(analysis, alpha)
    columns, rows, keys = _table(rules)
    payload = {
        "columns": columns,
        "rows": rows,
        "keys": keys,
        "figures": figures,
        "config": _CONFIG,
        "matrix": None if cells is None else cells.members,
        "listed": LISTED_ROWS,
    }
    summary = _summary(description, analysis, alpha)
    title = "varnica rules" + ("" if data is None else f": {data}")
    return _PAGE.format(
        title=html.escape(title),
        style=_STYLE,
        # A script ends at the first "</script"; in a JavaScript string "<\/" reads the same.
        plotly=offline.get_plotlyjs().replace("</script", "<\\/script"),
        banner=""
        if rules.completed
        else f'<p class="incomplete" id="status">{html.escape(description.status)}</p>',
        heading=html.escape(title),
        summary=summary,
        plots="".join(
            f'<div class="plot" id="plot-{name}"></div>'
            for name in ("scatter", "graph", "matrix", "spectrum")
            if name in figures
        ),
        data=_script_json(payload),
        script=_SCRIPT,
    )


def _script_json(value: Any) -> str:
    """JSON that a <script> element holds safely: no "<" to end it early."""
    text = json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c")


def _figure(data: list[Any], layout: dict[str, Any]) -> Any:
    go = require("plotly.graph_objects", "RuleList.report", "report")
    pio = require("plotly.io", "RuleList.report", "report")
    base = {"template": "plotly_white", "margin": {"l": 60, "r": 20, "t": 80, "b": 60}}
    return json.loads(pio.to_json(go.Figure(data=data, layout={**base, **layout})))


def _finite(values: Sequence[float]) -> list[float | None]:
    return [value if math.isfinite(value) else None for value in values]


def _markup(text: str) -> str:
    """`text` as plotly's label markup shows it literally: plotly reads a few tags (<b>, <br>)
    and decodes &lt;, &gt; and &amp;, but not &quot;, so quotes stay as they are."""
    return html.escape(text, quote=False)


def _hover(rule: NamedRule) -> str:
    """The rule and its counts as the hover box shows them (plotly's own markup, escaped)."""
    score = (
        f"ln p {rule.measure_value:.2f}, p {p_text(rule.measure_value)}"
        if rule.measure == "fisher"
        else f"{rule.measure} {0.0 - rule.measure_value:.4g}"
    )
    lines = [
        _markup(str(rule)),
        f"fr(X) {rule.frequency_x:,}, fr(XA) {rule.frequency_xa:,}, fr(A) {rule.frequency_a:,}",
        f"support {rule.support:.4f}, confidence {rule.confidence:.3f}, lift {rule.lift:.3f}",
        score,
    ]
    if rule.significance is not None:
        verdict = "significant" if rule.significant else "not significant"
        lines.append(f"{verdict} ({rule.significance}, critical p {p_text(rule.ln_critical_p)})")
    return "<br>".join(lines)


def _colour_scale(quantity: str) -> str:
    # Dark for the strong end, as in the matplotlib figures.
    return "Viridis" if lower_is_stronger(quantity) else "Viridis_r"


def _scatter_figure(rules: RuleList) -> Any:
    go = require("plotly.graph_objects", "RuleList.report", "report")
    shade = strength_name(rules)
    # Drawn worst first, so that where points overlap the best rules lie on top.
    drawn = rules[::-1]
    marks = significant_marks(drawn)
    hover = [_hover(rule) for rule in drawn]
    marker: dict[str, Any] = {
        "color": _finite(rule_values(drawn, shade)),
        "colorscale": _colour_scale(shade),
        "colorbar": {"title": {"text": strength_text(rules, shade)}},
        "size": 8,
    }
    if marks is not None:
        marker["line"] = {"color": ["crimson" if m else "rgba(0,0,0,0)" for m in marks], "width": 2}
    scatter = go.Scatter(
        x=_finite(rule_values(drawn, "support")),
        y=_finite(rule_values(drawn, "confidence")),
        mode="markers",
        marker=marker,
        customdata=list(range(len(rules)))[::-1],
        hovertext=hover,
        hoverinfo="text",
        name="rules",
    )
    ringed = "; significant rules ringed in red" if marks is not None else ""
    return _figure(
        [scatter],
        {
            "title": {
                "text": f"Confidence against support, shaded by "
                f"{strength_text(rules, shade)}{ringed}<br>(select points to filter the table)"
            },
            "xaxis": {"title": {"text": QUANTITIES["support"]}},
            "yaxis": {"title": {"text": QUANTITIES["confidence"]}},
            "dragmode": "select",
            "height": 520,
        },
    )


def _graph_figure(rules: RuleList) -> Any:
    go = require("plotly.graph_objects", "RuleList.report", "report")
    top = min(len(rules), GRAPH_RULES)
    layout = graph_layout(rules, top)
    shown = rules[:top]
    shade = strength_name(rules)
    strengths = rule_values(shown, shade)
    finite = [v for v in strengths if math.isfinite(v)] or [0.0]
    low, high = min(finite), max(finite)

    def strong(value: float) -> float:
        share = 0.5 if high == low or not math.isfinite(value) else (value - low) / (high - low)
        return 1.0 - share if lower_is_stronger(shade) else share

    arrows = []
    for item, rule, into in layout.edges:
        _, ix, iy = layout.items[item]
        _, rx, ry = layout.rules[rule]
        (sx, sy), (ex, ey) = ((rx, ry), (ix, iy)) if into else ((ix, iy), (rx, ry))
        weight = strong(strengths[rule])
        arrows.append(
            {
                "x": ex,
                "y": ey,
                "ax": sx,
                "ay": sy,
                "xref": "x",
                "yref": "y",
                "axref": "x",
                "ayref": "y",
                "showarrow": True,
                "arrowhead": 2,
                "arrowsize": 1,
                "arrowwidth": 0.6 + 2.4 * weight,
                "arrowcolor": f"rgba(68,1,84,{0.25 + 0.6 * weight:.2f})",
                "standoff": 4,
                "startstandoff": 4,
                "text": "",
            }
        )
    largest = max(rule.support for rule in shown) or 1.0
    rule_nodes = go.Scatter(
        x=[x for _, x, _ in layout.rules],
        y=[y for _, _, y in layout.rules],
        mode="markers",
        marker={
            "color": _finite(strengths),
            "colorscale": _colour_scale(shade),
            "colorbar": {"title": {"text": f"rule: {strength_text(rules, shade)}"}},
            "size": [8 + 22 * rule.support / largest for rule in shown],
            "symbol": ["diamond" if rule.is_negative else "circle" for rule in shown],
            "line": {"color": "white", "width": 1},
        },
        customdata=list(range(top)),
        hovertext=[_hover(rule) for rule in shown],
        hoverinfo="text",
        name="rules",
    )
    item_nodes = go.Scatter(
        x=[x for _, x, _ in layout.items],
        y=[y for _, _, y in layout.items],
        mode="markers+text",
        marker={"symbol": "square", "color": "#333", "size": 7},
        text=[_markup(shorten(label)) for label, _, _ in layout.items],
        textposition=["middle right" if x >= 0 else "middle left" for _, x, _ in layout.items],
        textfont={"size": 10},
        hovertext=[_markup(label) for label, _, _ in layout.items],
        hoverinfo="text",
        name="items",
    )
    hidden = {"visible": False, "range": [-1.7, 1.7]}
    return _figure(
        [rule_nodes, item_nodes],
        {
            "title": {
                "text": f"The best {top:,} rules as a graph: items (squares) into rules "
                "<br>(circles, sized by support) into consequents"
                + ("; diamonds: X -> not A" if any(r.is_negative for r in shown) else "")
            },
            "annotations": arrows,
            "xaxis": hidden,
            "yaxis": {**hidden, "range": [-1.25, 1.25], "scaleanchor": "x"},
            "showlegend": False,
            "dragmode": "select",
            "height": 640,
        },
    )


def _matrix_figure(rules: RuleList) -> tuple[Any, Any]:
    go = require("plotly.graph_objects", "RuleList.report", "report")
    shown = rules[:MATRIX_RULES]
    shade = strength_name(rules)
    strengths = rule_values(shown, shade)
    lower = lower_is_stronger(shade)
    cells = matrix_cells(shown, strengths, MATRIX_GROUPS, higher_is_stronger=not lower)
    hover = []
    for row, cell_row in enumerate(cells.members):
        line = []
        for column, cell in enumerate(cell_row):
            listed = [_markup(str(shown[i])) for i in cell[:_CELL_LISTED]]
            if len(cell) > _CELL_LISTED:
                listed.append(f"… {len(cell) - _CELL_LISTED} more")
            members = cells.antecedent_members[column]
            head = _markup(
                f"X in {{{'; '.join(members[:_CELL_LISTED])}"
                f"{'; …' if len(members) > _CELL_LISTED else ''}}}, "
                f"A = {cells.consequents[row]}"
            )
            line.append(head + "<br>" + ("<br>".join(listed) if listed else "no rule"))
        hover.append(line)
    heat = go.Heatmap(
        z=[_finite(row) for row in cells.values],
        x=list(range(len(cells.antecedents))),
        y=list(range(len(cells.consequents))),
        colorscale=_colour_scale(shade),
        colorbar={
            "title": {"text": f"{'least' if lower else 'highest'} {strength_text(rules, shade)}"}
        },
        hovertext=hover,
        hoverinfo="text",
        hoverongaps=False,
        xgap=1,
        ygap=1,
    )
    figure = _figure(
        [heat],
        {
            "title": {
                "text": f"The best {len(shown):,} rules, antecedents (grouped by a "
                "shared item where many) against consequents<br>(click a cell to filter the table)"
            },
            "xaxis": {
                "tickmode": "array",
                "tickvals": list(range(len(cells.antecedents))),
                "ticktext": [_markup(shorten(text)) for text in cells.antecedents],
                "tickangle": -50,
                "title": {"text": "antecedent (X)"},
            },
            "yaxis": {
                "tickmode": "array",
                "tickvals": list(range(len(cells.consequents))),
                "ticktext": [_markup(shorten(text)) for text in cells.consequents],
                "autorange": "reversed",
                "title": {"text": "consequent (A)"},
            },
            "margin": {"l": 170, "r": 20, "t": 80, "b": 170},
            "height": 640,
        },
    )
    return figure, cells


def _spectrum_figure(analysis: Any, alpha: float) -> Any:
    """The attribute pairs by their least attainable p: how many could reach p <= x and how
    many never could (what Tarone's correction leaves out), both axes logarithmic, with
    alpha / m_eff and alpha / N marked."""
    go = require("plotly.graph_objects", "RuleList.report", "report")
    curve = least_p_curve(analysis, alpha, _SPECTRUM_POINTS)
    n_pairs = curve.n_pairs
    traces = [
        go.Scatter(
            x=curve.p,
            y=curve.reach,
            mode="lines",
            line={"shape": "hv", "width": 2, "color": "#1f77b4"},
            name="pairs that could reach p ≤ x",
            hovertemplate="%{y:,} pairs could reach p ≤ %{x:.3g}<extra></extra>",
        ),
        go.Scatter(
            x=curve.p,
            y=[n_pairs - reach if reach < n_pairs else None for reach in curve.reach],
            mode="lines",
            line={"shape": "hv", "width": 2, "color": "#ff7f0e"},
            name="pairs that never could (left out at threshold x)",
            hovertemplate="%{y:,} pairs could never reach p ≤ %{x:.3g}<extra></extra>",
        ),
    ]
    shapes = []
    left_out = 0
    for (name, m, cut, reach), colour in zip(curve.marks, ("#2ca02c", "#d62728")):
        if m == curve.m_eff:
            left_out = n_pairs - reach
        shapes.append(
            {
                "type": "line",
                "xref": "x",
                "yref": "paper",
                "x0": cut,
                "x1": cut,
                "y0": 0,
                "y1": 1,
                "line": {"color": colour, "dash": "dot", "width": 2},
            }
        )
        traces.append(
            go.Scatter(
                x=[cut, cut],
                y=[max(reach, 1), max(n_pairs - reach, 1)],
                mode="markers",
                marker={"color": colour, "size": 10},
                name=f"{name} = {cut:.3g} (m = {m:,}): {reach:,} pairs could reach it, "
                f"{n_pairs - reach:,} never could",
                hovertemplate=f"{name} = {cut:.3g}: %{{y:,}} pairs<extra></extra>",
            )
        )
    below = (
        f"<br>{curve.underflowed:,} pairs could reach a p below the smallest double"
        if curve.underflowed
        else ""
    )
    return _figure(
        traces,
        {
            "title": {
                "text": f"Tarone's spectrum: the {n_pairs:,} attribute pairs by their least "
                f"attainable p (α = {alpha:g})<br>m_eff = {curve.m_eff:,}, m_eff / N = "
                f"{curve.m_eff / n_pairs:.3f}: {left_out:,} pairs could never reach α / m_eff "
                f"and are left out{below}"
            },
            "xaxis": {"type": "log", "title": {"text": "least attainable p of a pair (log scale)"}},
            "yaxis": {"type": "log", "title": {"text": "pairs (log scale)"}},
            "shapes": shapes,
            "legend": {"orientation": "h", "x": 0.0, "y": -0.2, "yanchor": "top"},
            "margin": {"l": 60, "r": 20, "t": 100, "b": 140},
            "height": 600,
        },
    )


def _table(rules: RuleList) -> tuple[list[str], list[list[str]], list[list[Any]]]:
    """The table's headers, the text of each cell and the key each column sorts by."""
    fisher = rules.measure == "fisher"
    tested = rules.significance is not None
    columns = ["#", "rule"] + (["ln p", "p"] if fisher else [rules.measure])
    if rules.significance == "holdout":
        columns.append("holdout p")
    columns += ["fr(X)", "fr(XA)", "fr(A)", "support", "confidence", "lift", "leverage"]
    if rules.significance == "permutation":
        columns.append("adjusted p")
    if tested:
        columns += ["critical p", "significant"]
    columns.append("redundant")
    rows: list[list[str]] = []
    keys: list[list[Any]] = []
    for number, rule in enumerate(rules, start=1):
        text: list[str] = [str(number), str(rule)]
        key: list[Any] = [number, str(rule).lower()]
        if fisher:
            text += [f"{rule.measure_value:.2f}", p_text(rule.measure_value)]
            key += [rule.measure_value, rule.measure_value]
        else:
            text.append(f"{0.0 - rule.measure_value:.4g}")
            key.append(0.0 - rule.measure_value)
        if rules.significance == "holdout":
            text.append(p_text(rule.holdout_ln_p))
            key.append(rule.holdout_ln_p)
        for count in (rule.frequency_x, rule.frequency_xa, rule.frequency_a):
            text.append(f"{count:,}")
            key.append(count)
        for value, digits in (
            (rule.support, 4),
            (rule.confidence, 3),
            (rule.lift, 3),
            (rule.leverage, 4),
        ):
            text.append(f"{value:.{digits}f}")
            key.append(value)
        if rules.significance == "permutation":
            text.append("" if rule.adjusted_p is None else f"{rule.adjusted_p:.4g}")
            key.append(rule.adjusted_p)
        if tested:
            text += [p_text(rule.ln_critical_p), "yes" if rule.significant else "no"]
            key += [rule.ln_critical_p, int(bool(rule.significant))]
        text.append("yes" if rule.redundant else "no")
        key.append(int(rule.redundant))
        rows.append(text)
        keys.append([k if not isinstance(k, float) or math.isfinite(k) else None for k in key])
    return columns, rows, keys


def _summary(description: Description, analysis: Any, alpha: float) -> str:
    n_pairs = analysis.n_hypotheses
    m_eff = analysis.m_eff_at(alpha) if n_pairs > 0 else None
    tarone_text = (
        "no attribute pairs"
        if m_eff is None
        else f"m_eff = {m_eff:,} of N = {n_pairs:,} attribute pairs at α = {alpha:g} "
        f"(threshold α / m_eff = {alpha / m_eff:.3g}; Bonferroni α / N = {alpha / n_pairs:.3g})"
    )
    entries = [
        ("data", description.data),
        ("settings", description.settings),
        ("best", description.best.removeprefix("best: ")),
        ("search", description.status),
        ("significance", description.significance),
        ("Tarone", tarone_text),
    ]
    return "".join(
        f"<dt>{html.escape(name)}</dt><dd>{html.escape(value)}</dd>" for name, value in entries
    )


_STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .5em; }
.incomplete { background: #b00020; color: white; padding: .6em 1em; font-weight: bold; }
dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
dt { font-weight: bold; }
dd { margin: 0; }
.plot { width: 100%; max-width: 1100px; margin: 1em 0; border-top: 1px solid #ddd; }
.controls { margin: 1em 0 .5em; display: flex; gap: 1em; align-items: center; }
.controls input { width: 24em; padding: .3em; }
table { border-collapse: collapse; font-size: 13px; }
th, td { padding: .2em .6em; border-bottom: 1px solid #eee; text-align: right; }
th { cursor: pointer; background: #f6f6f6; position: sticky; top: 0; user-select: none; }
th[aria-sort="ascending"]::after { content: " ▲"; }
th[aria-sort="descending"]::after { content: " ▼"; }
td:nth-child(2), th:nth-child(2) { text-align: left; }
"""

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style>
<script>{plotly}</script>
</head>
<body>
{banner}
<h1>{heading}</h1>
<dl id="summary">{summary}</dl>
<div id="plots">{plots}</div>
<div class="controls">
<input id="filter" type="search" placeholder="filter by item text" aria-label="filter rules">
<button id="clear" type="button">show every rule</button>
<button id="more" type="button" hidden></button>
<span id="shown"></span>
</div>
<table id="rules"><thead></thead><tbody></tbody></table>
<script id="report-data" type="application/json">{data}</script>
<script>{script}</script>
</body>
</html>
"""

_SCRIPT = """
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const table = document.getElementById("rules");
  const filter = document.getElementById("filter");
  const shown = document.getElementById("shown");
  const escapes = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"};
  const escape = (text) => text.replace(/[&<>"]/g, (c) => escapes[c]);
  const count = (number) => number.toLocaleString("en-US");
  const lowered = data.rows.map((row) => row[1].toLowerCase());
  let order = data.rows.map((_, i) => i);
  let chosen = null;  // rule positions picked in a picture, or null for all
  let sorted = {column: 0, descending: false};

  table.tHead.innerHTML = "<tr>" + data.columns.map((name, i) =>
    `<th data-column="${i}" scope="col">${escape(name)}</th>`).join("") + "</tr>";

  // Laying out a table costs the browser far more than making it: beyond this many rows the
  // first ones are listed until "list all" is pressed.
  let listed = data.listed;
  const more = document.getElementById("more");

  function render() {
    const words = filter.value.toLowerCase().trim();
    const rows = [];
    let matching = 0;
    for (const i of order) {
      if (chosen !== null && !chosen.has(i)) continue;
      if (words && !lowered[i].includes(words)) continue;
      matching += 1;
      if (rows.length < listed) {
        rows.push("<tr><td>" + data.rows[i].map(escape).join("</td><td>") + "</td></tr>");
      }
    }
    table.tBodies[0].innerHTML = rows.join("");
    shown.textContent = `${count(rows.length)} of ${count(data.rows.length)} rules shown` +
      (matching > rows.length ? ` (the first ${count(rows.length)} of ${count(matching)})` : "") +
      (chosen === null ? "" : " (picked in a picture)");
    more.hidden = matching <= rows.length;
    more.textContent = `list all ${count(matching)}`;
  }

  function sortBy(column) {
    const descending = sorted.column === column ? !sorted.descending : false;
    sorted = {column, descending};
    const keys = data.keys;
    order.sort((a, b) => {
      const x = keys[a][column], y = keys[b][column];
      if (x === y) return a - b;
      if (x === null) return 1;
      if (y === null) return -1;
      const less = typeof x === "string" ? x.localeCompare(y) : x - y;
      return descending ? -less : less;
    });
    for (const th of table.tHead.rows[0].cells) th.removeAttribute("aria-sort");
    table.tHead.rows[0].cells[column].setAttribute(
      "aria-sort", descending ? "descending" : "ascending");
    render();
  }

  table.tHead.addEventListener("click", (event) => {
    const th = event.target.closest("th");
    if (th) sortBy(Number(th.dataset.column));
  });
  filter.addEventListener("input", render);
  more.addEventListener("click", () => {
    listed = Infinity;
    render();
  });
  document.getElementById("clear").addEventListener("click", () => {
    chosen = null;
    filter.value = "";
    render();
  });

  function choose(positions) {
    chosen = positions === null ? null : new Set(positions);
    render();
  }

  const drawn = [];
  for (const [name, figure] of Object.entries(data.figures)) {
    const element = document.getElementById("plot-" + name);
    drawn.push(Plotly.newPlot(element, figure.data, figure.layout, data.config).then(() => {
      if (name === "scatter" || name === "graph") {
        element.on("plotly_selected", (event) => {
          if (!event) return;
          choose(event.points.filter((p) => p.data.name === "rules").map((p) => p.customdata));
        });
        element.on("plotly_deselect", () => choose(null));
      } else if (name === "matrix") {
        element.on("plotly_click", (event) => {
          const point = event.points[0];
          choose(data.matrix[point.y][point.x]);
        });
      }
    }));
  }
  render();
  Promise.all(drawn).then(() => { document.body.dataset.ready = "yes"; });
})();
"""
