"""Nothing silent at the interface: every input read as meant (or refused in one line), and every
incomplete answer marked wherever it goes."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from datasets import dataset
from varnica import RuleList, Transactions, find_rules
from varnica.__main__ import main

INCOMPLETE = "INCOMPLETE (time limit reached; not the answer)"


def _cli(capsys: pytest.CaptureFixture[str], *arguments: str | Path) -> tuple[int, str, str]:
    status = main([str(argument) for argument in arguments])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.fixture(scope="module")
def chess() -> Transactions:
    return Transactions.read(dataset("chess.dat"))


@pytest.fixture(scope="module")
def cut_short(chess: Transactions) -> RuleList:
    found = find_rules(chess, q=5, l_max=7, time_limit=0.0, threads=2)
    assert not found.completed
    return found


# --- incomplete answers ---


@pytest.mark.parametrize(
    "marked",
    [
        pytest.param(lambda rules: rules._repr_html_().split("</caption>")[0], id="notebook"),
        pytest.param(lambda rules: rules.frame().attrs["note"], id="frame-attrs"),
        pytest.param(lambda rules: rules.to_csv().splitlines()[0], id="csv"),
        pytest.param(lambda rules: json.loads(rules.to_json())["note"], id="json"),
    ],
)
def test_an_incomplete_list_is_marked_wherever_it_goes(cut_short: RuleList, marked) -> None:
    assert INCOMPLETE in marked(cut_short)


def test_a_completed_list_reads_as_before(chess: Transactions) -> None:
    found = find_rules(chess, q=1, l_max=2)
    assert found.completed
    assert found.frame().attrs["completed"] is True and "note" not in found.frame().attrs
    assert found.to_csv().startswith("antecedent,")
    assert isinstance(json.loads(found.to_json()), list)
    assert "INCOMPLETE" not in found._repr_html_()
    # One rule, not "1 rules".
    assert "<caption>1 rule (" in found._repr_html_()


def test_incomplete_frame_attrs_and_json_say_completed_false(cut_short: RuleList) -> None:
    assert cut_short.frame().attrs["completed"] is False
    document = json.loads(cut_short.to_json())
    assert document["completed"] is False and len(document["rules"]) == len(cut_short)


@pytest.mark.parametrize("output_format", ["table", "csv", "json"])
def test_command_line_marks_an_incomplete_answer_on_stderr_and_in_the_file(
    capsys: pytest.CaptureFixture[str], tmp_path: Path, output_format: str
) -> None:
    out = tmp_path / f"cut.{output_format}"
    status, printed, error = _cli(
        capsys,
        "rules",
        dataset("chess.dat"),
        "--l-max",
        "7",
        "--time-limit",
        "0",
        "--format",
        output_format,
        "-o",
        out,
    )
    assert status == 3 and printed == ""
    assert error.count("\n") == 1 and INCOMPLETE in error
    text = out.read_text()
    first = json.loads(text)["note"] if output_format == "json" else text.splitlines()[0]
    assert INCOMPLETE in first
