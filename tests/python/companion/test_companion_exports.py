"""What leaves the companion reads back as it was: CSV and JSON exports (extreme p-values and
awkward labels included), printed rules, notebook tables and pickles."""

from __future__ import annotations

import concurrent.futures
import csv
import html
import io
import json
import math
import multiprocessing
import pickle
from decimal import Decimal

import pytest
from companion_support import rules_of_labels

from varnica import FRAME_COLUMNS, RuleList, Transactions, find_rules, format_label

# Labels a naive export would split, merge or misread.
AWKWARD = ["salt, coarse", "fish & chips", 'the "best"', "tab\there", "two\nlines", "not bad"]


@pytest.fixture(scope="module")
def awkward() -> RuleList:
    return rules_of_labels(AWKWARD)


def test_csv_round_trips_labels_and_every_field(awkward: RuleList) -> None:
    assert any(len(rule.antecedent) > 1 for rule in awkward)
    text = awkward.to_csv()
    assert text is not None
    rows = list(csv.DictReader(io.StringIO(text)))
    assert tuple(rows[0]) == FRAME_COLUMNS
    assert len(rows) == len(awkward)
    for row, rule in zip(rows, awkward):
        assert tuple(json.loads(row["antecedent"])) == rule.antecedent
        assert row["consequent"] == rule.consequent
        assert row["is_negative"] == ("true" if rule.is_negative else "false")
        assert row["redundant"] == ("true" if rule.redundant else "false")
        for column in ("measure_value", "ln_p", "log10_p", "support", "lift", "leverage"):
            assert float(row[column]) == getattr(rule, column), column
        for column in ("frequency_x", "frequency_xa", "frequency_a"):
            assert int(row[column]) == getattr(rule, column)


def test_json_round_trips(awkward: RuleList) -> None:
    records = json.loads(awkward.to_json() or "")
    for record, rule in zip(records, awkward, strict=True):
        assert tuple(record["antecedent"]) == rule.antecedent
        assert record["consequent"] == rule.consequent
        assert record["measure_value"] == rule.measure_value
        assert record["p_value"] == rule.p_value  # a double holds these p-values
        assert record["significant"] is None and record["critical_p"] is None


def test_p_below_the_smallest_double_is_kept_as_text(tmp_path) -> None:
    # 2000 rows of {a, b} and 2000 of {c}: p = 1 / C(4000, 2000), about 6e-1203.
    found = find_rules(
        Transactions.from_baskets([["a", "b"]] * 2000 + [["c"]] * 2000),
        significance="layered",
    )
    rule = found[0]
    assert rule.p_value == 0.0
    expected = Decimal(rule.measure_value).exp()
    row = next(csv.DictReader(io.StringIO(found.to_csv() or "")))
    record = json.loads(found.to_json() or "")[0]
    for text in (row["p_value"], record["p_value"]):
        assert isinstance(text, str) and "e-1203" in text
        assert abs(Decimal(text) / expected - 1) < Decimal("1e-15")
    assert float(row["ln_p"]) == record["ln_p"] == rule.measure_value
    assert float(row["log10_p"]) == pytest.approx(float(expected.log10()), rel=1e-15)
    # A p-value that a double holds stays a number, the critical p of this rule for one.
    assert float(row["critical_p"]) == record["critical_p"] == rule.critical_p
    path = tmp_path / "rules.csv"
    found.to_csv(path)
    assert path.read_text(encoding="utf-8") == found.to_csv()


def test_printed_rules_read_one_way(awkward: RuleList) -> None:
    assert format_label("milk") == "milk"
    assert format_label(7) == "7"
    for label in [*AWKWARD[:1], *AWKWARD[2:], "", " padded", "a -> b"]:
        shown = format_label(label)
        assert shown.startswith('"') and json.loads(shown) == label
    for rule in awkward:
        text = str(rule)
        assert "\n" not in text and "\t" not in text
        # Split at the top-level arrow and commas (outside quotes) and read every label back.
        left, right = _split_outside_quotes(text, " -> ")
        consequent = right.removeprefix("not ") if rule.is_negative else right
        assert _label(consequent) == rule.consequent
        assert tuple(_label(part) for part in _split_outside_quotes(left, ", ")) == rule.antecedent


def _split_outside_quotes(text: str, separator: str) -> list[str]:
    parts, start, quoted, i = [], 0, False, 0
    while i < len(text):
        if text[i] == "\\" and quoted:
            i += 2
            continue
        if text[i] == '"':
            quoted = not quoted
        elif not quoted and text.startswith(separator, i):
            parts.append(text[start:i])
            start = i + len(separator)
            i = start
            continue
        i += 1
    return [*parts, text[start:]]


def _label(text: str) -> str:
    return json.loads(text) if text.startswith('"') else text


def test_rule_list_shows_as_html(awkward: RuleList) -> None:
    page = awkward._repr_html_()
    assert page.startswith("<table>") and page.endswith("</table>")
    assert page.count("<tr>") == len(awkward) + 1
    assert "fish &amp; chips" in page and "<td>the" not in page
    assert all(f"<td>{html.escape(str(rule))}</td>" in page for rule in awkward)
    assert "<td>" + str(len(awkward)) + "</td>" in page


def test_rules_and_lists_pickle(awkward: RuleList) -> None:
    again = pickle.loads(pickle.dumps(awkward))
    assert isinstance(again, RuleList)
    assert list(again) == list(awkward)
    assert again.transactions == awkward.transactions
    assert (again.measure, again.significance, again.hidden_redundant) == ("fisher", None, 0)
    assert pickle.loads(pickle.dumps(awkward[0])) == awkward[0]


def test_a_process_pool_returns_rule_lists() -> None:
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        returned = pool.submit(rules_of_labels, AWKWARD).result(timeout=120)
    assert list(returned) == list(rules_of_labels(AWKWARD))
    assert math.isnan(returned[0].critical_p)
