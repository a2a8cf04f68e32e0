"""The HTML report: what the file holds (read back from its data, not from a browser), that
`varnica report` finds the rules `varnica rules` finds under every search option, and what it
says about an incomplete search."""

from __future__ import annotations

import csv
import html
import io
import json
import re
import sys
from pathlib import Path

import pytest

from datasets import dataset
from varnica import RuleList, tarone
from varnica.__main__ import main
from varnica._results import INCOMPLETE_NOTE


def report_data(page: str) -> dict:  # type: ignore[type-arg]
    """The rows and figures the report's script draws from."""
    found = re.search(r'<script id="report-data" type="application/json">(.*?)</script>', page)
    assert found is not None
    data: dict = json.loads(found.group(1))  # type: ignore[type-arg]
    return data


def test_the_file_holds_everything_it_shows(planted_rules: RuleList, tmp_path: Path) -> None:
    path = tmp_path / "report.html"
    planted_rules.report(path, data="baskets.csv")
    page = path.read_text(encoding="utf-8")
    # Nothing to fetch: every script and style is inline.
    assert not re.search(r"<(script|link|img|iframe)[^>]+(src|href)=", page)
    assert page.count("<script") == 3  # plotly.js, the data, the table's script
    data = report_data(page)
    assert [row[1] for row in data["rows"]] == [str(rule) for rule in planted_rules]
    assert data["columns"][:4] == ["#", "rule", "ln p", "p"]
    assert "significant" in data["columns"] and "redundant" in data["columns"]
    assert set(data["figures"]) == {"scatter", "graph", "matrix", "spectrum"}
    scatter = data["figures"]["scatter"]["data"][0]
    # Drawn worst first; each point knows its rule's place in the list.
    assert scatter["customdata"] == list(range(len(planted_rules)))[::-1]
    assert scatter["x"] == [rule.support for rule in planted_rules][::-1]
    assert len(data["figures"]["graph"]["data"][0]["x"]) == min(30, len(planted_rules))
    members = sorted(i for row in data["matrix"] for cell in row for i in cell)
    assert members == list(range(len(planted_rules)))
    analysis = tarone(planted_rules.transactions, 0.05)
    summary = re.search(r'<dl id="summary">(.*?)</dl>', page, re.S)
    assert summary is not None
    text = re.sub(r"<[^>]+>", " ", summary.group(1))
    assert f"baskets.csv (1,500 transactions, {planted_rules.transactions.n_items} items)" in text
    assert f"m_eff = {analysis.m_eff:,} of N = {analysis.n_hypotheses:,}" in text
    assert "layered Bonferroni at family-wise α = 0.05" in text
    assert "complete: the search ran to its end" in text
    assert 'class="incomplete"' not in page


def test_labels_cannot_break_the_page(markup_rules: RuleList, tmp_path: Path) -> None:
    path = tmp_path / "markup.html"
    markup_rules.report(path)
    page = path.read_text(encoding="utf-8")
    assert "<b>bold" not in page
    assert [row[1] for row in report_data(page)["rows"]] == [str(rule) for rule in markup_rules]


def test_an_incomplete_search_says_so_first(planted_rules: RuleList, tmp_path: Path) -> None:
    cut = RuleList(
        planted_rules,
        planted_rules.transactions,
        planted_rules.measure,
        significance=planted_rules.significance,
        alpha=planted_rules.alpha,
        completed=False,
        options=planted_rules.options,
    )
    path = tmp_path / "cut.html"
    cut.report(path)
    body = path.read_text(encoding="utf-8").split("<body>", 1)[1].lstrip()
    assert body.startswith(
        f'<p class="incomplete" id="status">{html.escape(INCOMPLETE_NOTE)}: the best 40 rules '
        "found by then</p>"
    )


# Every search option of `varnica rules` at least once.
OPTION_SETS = [
    [],
    ["-q", "7", "--l-max", "2", "--significance", "tarone", "--alpha", "0.01"],
    ["--rules", "both", "--measure", "chi2", "--threshold", "10", "--hide-redundant"],
    ["--rules", "negative", "--measure", "mi", "--min-fr", "30", "--min-cf", "0.2"],
    ["--measure", "leverage", "--significance", "holdout", "--holdout", "0.3", "--seed", "4"],
    ["--generalisations", "cached", "--l-max", "4", "--threads", "2", "--quiet"],
    ["--generalisations", "none", "--min-support", "0.02"],
    ["--required-consequents", "jam,butter", "--excluded-attributes", "beer"],
    [
        "--excluded-consequents",
        "pasta",
        "--consequent-only",
        "milk",
        "--forbidden",
        "tea",
        "coffee",
    ],
    ["--time-limit", "60", "--input-format", "baskets", "--separator", "comma"],
]


@pytest.mark.parametrize("options", OPTION_SETS, ids=lambda options: " ".join(options) or "none")
def test_report_finds_the_rules_of_rules(
    planted_file: Path,
    tmp_path: Path,
    options: list[str],
    capsys: pytest.CaptureFixture[str],
) -> None:
    assert main(["rules", str(planted_file), "--format", "csv", *options]) == 0
    printed = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    page = tmp_path / "report.html"
    assert main(["report", str(planted_file), "-o", str(page), *options]) == 0
    assert capsys.readouterr() == ("", "")
    text = page.read_text(encoding="utf-8")
    test = next((t for t in ("cached", "none") if t in options), "all")
    assert f"(generalisations {test})</dd>" in text
    data = report_data(text)
    columns = data["columns"]
    reported = [dict(zip(columns, row)) for row in data["rows"]]
    assert len(reported) == len(printed) > 0
    for shown, row in zip(reported, printed):
        antecedent = ", ".join(json.loads(row["antecedent"]))
        sign = "not " if row["is_negative"] == "true" else ""
        assert shown["rule"] == f"{antecedent} -> {sign}{row['consequent']}"
        for column, field in (("fr(X)", "frequency_x"), ("fr(XA)", "frequency_xa")):
            assert shown[column] == f"{int(row[field]):,}"
        if "significant" in shown:
            assert shown["significant"] == ("yes" if row["significant"] == "true" else "no")


def test_report_errors(planted_file: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]):  # type: ignore[no-untyped-def]
    assert main(["report", str(planted_file)]) == 2
    assert "the following arguments are required: -o/--output" in capsys.readouterr().err
    page = tmp_path / "r.html"
    assert main(["report", str(planted_file), "-o", str(page), "--significance", "tarone"]) == 2
    assert capsys.readouterr().err.startswith(
        "varnica report: error: --significance tarone covers positive rules of two items only"
    )
    missing = tmp_path / "no" / "such" / "r.html"
    assert main(["report", str(planted_file), "-o", str(missing), "-q", "3"]) == 2
    assert capsys.readouterr().err == (
        f"varnica report: cannot write {missing}: No such file or directory\n"
    )
    assert not page.exists()


def test_without_plotly(
    planted_rules: RuleList,
    planted_file: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
) -> None:
    # Every import of plotly and its modules fails, also where an earlier test imported them.
    for name in [name for name in sys.modules if name.split(".")[0] == "plotly"] + ["plotly"]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r"install it with pip install 'varnica\[report\]'"):
        planted_rules.report(tmp_path / "r.html")
    page = tmp_path / "cli.html"
    assert main(["report", str(planted_file), "-o", str(page)]) == 2
    assert capsys.readouterr() == (
        "",
        "varnica report: error: varnica report needs plotly; "
        "install it with pip install 'varnica[report]'\n",
    )
    assert not page.exists() and not (tmp_path / "r.html").exists()


def test_a_search_cut_short_on_the_command_line(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    page = tmp_path / "chess.html"
    chess = str(dataset("chess.dat"))
    assert main(["report", chess, "-o", str(page), "--l-max", "7", "--time-limit", "0"]) == 3
    text = page.read_text(encoding="utf-8")
    assert text.split("<body>", 1)[1].lstrip().startswith('<p class="incomplete" id="status">')
    data = report_data(text)
    # However few rules it had found, the page stands: the spectrum at least is drawn.
    assert "spectrum" in data["figures"]
    assert len(data["rows"]) == len(data["keys"])
