"""The command line end to end, through a subprocess, on the example generator's file."""

from __future__ import annotations

import csv
import gzip
import io
import json
import os
import re
import resource
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import matplotlib.image
import pytest

import varnica
from reliability.support import UNDER_ASAN
from varnica import Transactions, find_rules, tarone


def _run(
    *arguments: str | Path,
    blocked: Path | None = None,
    stdin: bytes | None = None,
    memory_limit: int | None = None,
) -> subprocess.CompletedProcess[str]:
    environment = dict(os.environ)
    # The package under test, from wherever this process imported it.
    paths = [str(Path(varnica.__file__).parents[1]), environment.get("PYTHONPATH", "")]
    environment["PYTHONPATH"] = os.pathsep.join(
        paths if blocked is None else [str(blocked), *paths]
    )

    def limit_memory() -> None:
        if memory_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))

    run = subprocess.run(
        [sys.executable, "-m", "varnica", *map(str, arguments)],
        check=False,
        capture_output=True,
        input=stdin,
        env=environment,
        timeout=120,
        preexec_fn=limit_memory if memory_limit is not None else None,
    )
    return subprocess.CompletedProcess(
        run.args, run.returncode, run.stdout.decode(), run.stderr.decode()
    )


def test_rules_table(planted_file: Path) -> None:
    run = _run("rules", planted_file, "-q", "5")
    assert (run.returncode, run.stderr) == (0, "")
    lines = run.stdout.splitlines()
    transactions = Transactions.read(planted_file)
    assert lines[0] == (
        f"5 rules from {planted_file} (1500 transactions, {transactions.n_items} items), "
        "measure fisher, best rules that beat all their generalisations"
    )
    header = lines[1].split()
    assert header[:4] == ["#", "rule", "ln", "p"]
    expected = find_rules(transactions, q=5)
    for number, (line, rule) in enumerate(zip(lines[2:], expected), start=1):
        assert line.split()[0] == str(number)
        assert f" {rule} " in line
        assert f"{rule.measure_value:.2f}" in line.split()
    # Columns line up: every row is as wide as the header up to its last column.
    assert len({len(line) for line in lines[1:]}) == 1


def test_table_shows_p_below_the_smallest_double(tmp_path: Path) -> None:
    path = tmp_path / "strong.csv"
    path.write_text("a,b\n" * 2000 + "c\n" * 2000)
    line = _run("rules", path).stdout.splitlines()[2]
    ln_p = find_rules(Transactions.read(path))[0].measure_value
    assert line.split()[5] == f"{Decimal(ln_p).exp():.2e}"  # about 1e-1202, not 0.00e+00


def test_rules_csv_and_json_carry_every_field(planted_file: Path) -> None:
    options = ["--rules", "both", "-q", "15", "--excluded-attributes", "bread,soap"]
    expected = find_rules(
        Transactions.read(planted_file), rules="both", q=15, excluded_attributes=["bread", "soap"]
    )
    table = list(
        csv.DictReader(io.StringIO(_run("rules", planted_file, *options, "--format", "csv").stdout))
    )
    records = json.loads(_run("rules", planted_file, *options, "--format", "json").stdout)
    assert len(table) == len(records) == len(expected) == 15
    for row, record, rule in zip(table, records, expected):
        assert json.loads(row["antecedent"]) == list(rule.antecedent)
        assert record["antecedent"] == list(rule.antecedent)
        assert row["consequent"] == record["consequent"] == rule.consequent
        assert row["is_negative"] == ("true" if rule.is_negative else "false")
        assert record["is_negative"] is rule.is_negative
        for field in ("measure_value", "p_value", "support", "confidence", "lift", "leverage"):
            assert float(row[field]) == record[field] == getattr(rule, field)
        for field in ("frequency_x", "frequency_xa", "frequency_a"):
            assert int(row[field]) == record[field] == getattr(rule, field)


def test_rules_options_use_labels(planted_file: Path, tmp_path: Path) -> None:
    run = _run(
        "rules",
        planted_file,
        "--required-consequents",
        "milk",
        "--required-consequents",
        "jam,beer",
        "--format",
        "json",
    )
    assert {record["consequent"] for record in json.loads(run.stdout)} == {"milk", "jam", "beer"}
    run = _run(
        "rules",
        planted_file,
        "--forbidden",
        "cereal",
        "milk",
        "--measure",
        "chi2",
        "--threshold",
        "5",
        "--format",
        "json",
    )
    records = json.loads(run.stdout)
    assert records and all(r["measure"] == "chi2" and r["p_value"] is None for r in records)
    assert not any("cereal" in r["antecedent"] and r["consequent"] == "milk" for r in records)
    # FIMI labels are integers; options name them as typed.
    fimi = tmp_path / "t.dat"
    fimi.write_text("1 2\n" * 6 + "3 5\n" * 6 + "5\n")
    records = json.loads(
        _run("rules", fimi, "--excluded-consequents", "2", "--format", "json").stdout
    )
    assert [(r["antecedent"], r["consequent"]) for r in records] == [([2], 1), ([3], 5), ([5], 3)]


def test_no_rules_is_said(planted_file: Path) -> None:
    run = _run("rules", planted_file, "--required-consequents", "soap", "--threshold", "1e-300")
    assert run.returncode == 0
    assert run.stdout.startswith("0 rules from ")


def test_tarone_draws_the_pairs_spectrum(planted_file: Path, tmp_path: Path) -> None:
    plot = tmp_path / "pairs.png"
    run = _run("tarone", planted_file, "--plot", plot, "--plot-kind", "pairs")
    assert (run.returncode, run.stderr) == (0, "")
    image = matplotlib.image.imread(plot)
    assert image.shape[:2] == (750, 1200) and image.std() > 0.05


def test_tarone_analysis(planted_file: Path, tmp_path: Path) -> None:
    plot = tmp_path / "spectrum.png"
    run = _run("tarone", planted_file, "--alpha", "0.01", "--spectrum", "--plot", plot)
    assert (run.returncode, run.stderr) == (0, "")
    result = tarone(Transactions.read(planted_file), 0.01)
    analysis, listing = run.stdout.split("\n\n")
    fields = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in analysis.splitlines())
    assert fields["Tarone m_eff"] == str(result.m_eff)
    assert fields["Tarone threshold"] == f"{result.threshold:.4g}  (alpha / m_eff)"
    assert fields["attribute pairs N"] == str(result.n_hypotheses)
    assert (fields["transactions"], fields["items"]) == ("1500", str(result.n_items))
    assert fields["alpha"] == "0.01"
    summary = listing.splitlines()
    assert summary[0] == (
        f"spectrum: {len(result.spectrum):,} distinct minimal attainable p-values over "
        f"{result.n_hypotheses:,} pairs"
    )
    assert summary[1].split() == ["min", "p", "at", "most", "pairs", "share"]
    assert summary[2].split() == ["1", f"{result.n_hypotheses:,}", "100.0%"]
    assert len(summary) <= 24  # a screenful
    # The rows at the two cutoffs count the pairs that could reach them.
    by_cutoff = dict(re.findall(r"\((alpha / \w+)\)\s+(\S+)", listing))
    assert by_cutoff["alpha / m_eff"] == f"{result.m_eff:,}"
    assert plot.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize(
    ("arguments", "fragment"),
    [
        (["rules", "{missing}"], "cannot read {missing}: No such file or directory"),
        (["rules", "{bad}"], "{bad}, line 3: 'x' is not a non-negative integer item id"),
        (["tarone", "{bad}"], "{bad}, line 3:"),
        (["rules", "{planted}", "--measure", "gini"], "argument --measure: invalid choice: 'gini'"),
        (
            ["rules", "{planted}", "-q", "-1"],
            "argument -q: expected an integer from 1 to 2**48, got '-1'",
        ),
        (["rules", "{planted}", "--threshold", "low"], "argument --threshold: expected a number"),
        (
            ["rules", "{planted}", "--required-consequents", "lobster"],
            "unknown item label 'lobster' in required_consequents",
        ),
        (
            ["rules", "{planted}", "--forbidden", "milk"],
            "argument --forbidden: expected 2 arguments",
        ),
        (
            ["tarone", "{planted}", "--alpha", "0"],
            "argument --alpha: expected a number in (0, 1], got '0'",
        ),
        (["rules", "{planted}", "-q", "0"], "argument -q: expected an integer from 1 to 2**48"),
        (
            ["rules", "{planted}", "-q", "144115188075855872"],
            "argument -q: expected an integer from 1 to 2**48, got '144115188075855872'",
        ),
        (["rules", "{planted}", "--l-max", "1"], "argument --l-max: expected an integer from 2"),
        (["rules", "{planted}", "--l-max", "0"], "argument --l-max: expected an integer from 2"),
        (
            ["rules", "{planted}", "--threshold", "-1"],
            "argument --threshold: expected a p-value in (0, 1] for --measure fisher, got -1",
        ),
        (
            ["rules", "{planted}", "--threshold", "0"],
            "argument --threshold: expected a p-value in (0, 1] for --measure fisher, got 0",
        ),
        (
            ["rules", "{planted}", "--measure", "mi", "--threshold", "-0.5"],
            "argument --threshold: expected a number >= 0 for --measure mi, got -0.5",
        ),
        (
            ["rules", "{planted}", "--min-cf", "1.5"],
            "argument --min-cf: expected a number in [0, 1]",
        ),
        (["rules", "{planted}", "--alpha", "2"], "argument --alpha: expected a number in (0, 1]"),
        (
            ["rules", "{planted}", "--holdout", "1"],
            "argument --holdout: expected a number in (0, 1)",
        ),
        (["rules", "{planted}", "--separator", "|"], "argument --separator: expected one of"),
        (
            ["rules", "{planted}", "--significance", "tarone"],
            "--significance tarone covers positive rules of two items only (Tarone's correction "
            "over item pairs): it needs --l-max 2 and --rules positive, not --l-max 3 and "
            "--rules positive",
        ),
        (
            ["rules", "{planted}", "--significance", "layered", "--measure", "chi2"],
            "--significance layered tests p-values and needs --measure fisher, not chi2",
        ),
        (["rules", "{empty}"], "{empty}: the data hold no items (an empty input)"),
        (["tarone", "{empty}"], "{empty}: the data hold no items (an empty input)"),
        (
            ["rules", "{headed}"],
            "{headed}, line 1: 'id' is not a non-negative integer item id; skip a header line "
            "with --header",
        ),
        (["rules", "{unnamed}"], "{unnamed}: cannot tell FIMI from baskets by its name"),
        (["rules", "{planted}", "--names", "{missing}"], "cannot read {missing}"),
        (["rules"], "the following arguments are required: FILE"),
        ([], "the following arguments are required: command"),
        (["mine", "{planted}"], "invalid choice: 'mine'"),
    ],
)
def test_user_errors_are_one_line_and_status_2(
    planted_file: Path, tmp_path: Path, arguments: list[str], fragment: str
) -> None:
    bad = tmp_path / "bad.dat"
    bad.write_text("1 2\n3\n4 x\n")
    (tmp_path / "empty.dat").write_text("")
    (tmp_path / "headed.dat").write_text("id items\n1 2\n")
    (tmp_path / "unnamed").write_text("milk,bread\n")
    paths = {
        "missing": tmp_path / "absent.csv",
        "bad": bad,
        "planted": planted_file,
        "empty": tmp_path / "empty.dat",
        "headed": tmp_path / "headed.dat",
        "unnamed": tmp_path / "unnamed",
    }
    run = _run(*(argument.format(**paths) for argument in arguments))
    assert run.returncode == 2
    assert run.stdout == ""
    assert len(run.stderr.splitlines()) == 1, run.stderr
    assert run.stderr.startswith("varnica")
    assert fragment.format(**paths) in run.stderr


def test_empty_input_is_the_same_error_for_both_commands(tmp_path: Path) -> None:
    path = tmp_path / "blank.csv"
    path.write_text("\n\n")
    runs = [_run(command, path) for command in ("rules", "tarone")]
    assert [run.returncode for run in runs] == [2, 2]
    assert runs[0].stderr == runs[1].stderr


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer cannot run under an address limit")
def test_out_of_memory_while_reading_is_one_line() -> None:
    run = _run("rules", "/dev/zero", memory_limit=600 << 20)
    assert (run.returncode, run.stdout) == (2, "")
    assert len(run.stderr.splitlines()) == 1, run.stderr
    assert re.fullmatch(
        r"varnica: out of memory while reading /dev/zero \(after [0-9,]+ bytes and 0 lines\)\n",
        run.stderr,
    )


def test_standard_input_is_read_streamed_and_gzipped(planted_file: Path, tmp_path: Path) -> None:
    fimi = tmp_path / "t.dat"
    fimi.write_text("1 2\n" * 6 + "3 5\n" * 6 + "5\n")
    expected = _run("rules", fimi, "--format", "json").stdout
    piped = _run("rules", "-", "--format", "json", stdin=gzip.compress(fimi.read_bytes()))
    assert (piped.returncode, piped.stderr) == (0, "")
    assert piped.stdout == expected
    baskets = _run(
        "rules", "-", "--input-format", "baskets", "-q", "3", stdin=planted_file.read_bytes()
    )
    assert baskets.stdout.splitlines()[0].startswith(
        "3 rules from standard input (1500 transactions"
    )
    unsaid = _run("rules", "-", stdin=planted_file.read_bytes())
    assert unsaid.returncode == 2
    assert "standard input: cannot tell FIMI from baskets" in unsaid.stderr


def test_input_options_say_the_format(tmp_path: Path) -> None:
    fimi = tmp_path / "t.dat"
    fimi.write_text("1 2\n" * 6 + "3 5\n" * 6 + "5\n")
    headed = tmp_path / "h.dat"
    headed.write_text("id items\n" + fimi.read_text())
    names = tmp_path / "names.txt"
    names.write_text("1 whole milk\n2 rye, dark\n5 tea\n")
    semicolons = tmp_path / "b.csv"
    semicolons.write_text("1;2\n" * 6 + "3;5\n" * 6 + "5\n")
    plain = json.loads(_run("rules", fimi, "--format", "json").stdout)
    assert json.loads(_run("rules", headed, "--header", "--format", "json").stdout) == plain
    named = json.loads(_run("rules", fimi, "--names", names, "--format", "json").stdout)
    assert [(r["antecedent"], r["consequent"]) for r in named] == [
        (["whole milk"], "rye, dark"),
        (["rye, dark"], "whole milk"),
        ([3], "tea"),
        (["tea"], 3),
    ]
    by_separator = json.loads(
        _run("rules", semicolons, "--separator", ";", "--format", "json").stdout
    )
    assert [(r["antecedent"], r["consequent"]) for r in by_separator] == [
        ([str(item) for item in r["antecedent"]], str(r["consequent"])) for r in plain
    ]


def test_output_file_and_significance_columns(planted_file: Path, tmp_path: Path) -> None:
    out = tmp_path / "rules.csv"
    run = _run("rules", planted_file, "--significance", "holdout", "--format", "csv", "-o", out)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    rows = list(csv.DictReader(io.StringIO(out.read_text())))
    assert rows and all(row["significance"] == "holdout" for row in rows)
    assert all(row["holdout_p_value"] and row["critical_p"] for row in rows)
    table = _run("rules", planted_file, "--significance", "layered", "-q", "5").stdout.splitlines()
    assert "significance layered at alpha 0.05" in table[0]
    assert table[1].split()[-3:] == ["p", "significant", "redundant"]
    hidden = _run(
        "rules", planted_file, "--l-max", "4", "--hide-redundant", "--generalisations", "cached"
    ).stdout.splitlines()
    assert re.search(r"; [0-9]+ redundant rules hidden$", hidden[0])
    assert "redundant" not in hidden[1]


def test_help_states_defaults_and_negative_rules() -> None:
    text = " ".join(_run("rules", "--help").stdout.split())
    assert "(default 0.05)" in text and "(default 3.8415, the 5% critical value)" in text
    assert "(default 0: any positive dependence)" in text
    assert (
        "A negative rule X -> not A is found only from the itemset X u {A}, so only when X and A "
        "occur together in at least --min-fr rows (default 1); with --min-fr 0 the others are "
        "found too"
    ) in text


def test_full_spectrum_as_csv(planted_file: Path, tmp_path: Path) -> None:
    out = tmp_path / "spectrum.csv"
    assert _run("tarone", planted_file, "--spectrum-csv", out).returncode == 0
    result = tarone(Transactions.read(planted_file))
    rows = list(csv.DictReader(io.StringIO(out.read_text())))
    assert [(float(row["min_p"]), int(row["pairs"])) for row in rows] == result.spectrum
    assert int(rows[-1]["cumulative"]) == result.n_hypotheses


def test_without_the_optional_libraries(planted_file: Path, tmp_path: Path) -> None:
    # Stand-ins that fail to import, found before the real libraries.
    for library in ("pandas", "numpy", "scipy", "matplotlib"):
        (tmp_path / library).mkdir()
        (tmp_path / library / "__init__.py").write_text("raise ImportError('not installed')\n")
    run = _run("rules", planted_file, "-q", "3", "--format", "json", blocked=tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert len(json.loads(run.stdout)) == 3
    run = _run("tarone", planted_file, "--plot", tmp_path / "s.png", blocked=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == (
        "varnica tarone: error: varnica tarone --plot needs matplotlib; "
        "install it with pip install 'varnica[plot]'\n"
    )


def test_console_script_is_installed() -> None:
    script = Path(sys.executable).with_name("varnica")
    if not script.exists():
        pytest.skip("the package is not installed in this interpreter's environment")
    run = subprocess.run(
        [str(script), "--version"], check=False, capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0
    assert run.stdout.startswith("varnica ")


def test_out_of_memory_while_mining_is_one_line(
    planted_file: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    import varnica.__main__ as command_line

    def exhausted(*arguments: object, **options: object) -> None:
        raise MemoryError

    monkeypatch.setattr(command_line, "find_rules", exhausted)
    assert command_line.main(["rules", str(planted_file), "-q", "7"]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"varnica rules: out of memory while mining {planted_file} (1,500 transactions, "
        f"{Transactions.read(planted_file).n_items} items, q 7, l_max 3)\n"
    )
