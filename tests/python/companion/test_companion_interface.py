"""Nothing silent at the interface: every input read as meant (or refused in one line), and every
incomplete answer marked wherever it goes."""

from __future__ import annotations

import csv
import json
import math
from decimal import Decimal
from pathlib import Path

import pytest

from datasets import dataset
from varnica import RuleList, Transactions, find_rules, tarone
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


# --- files read as meant ---

# Groceries-like baskets, seven of them, with a planted pair.
BASKETS = [
    ["whole milk", "butter"],
    ["whole milk", "butter", "bread"],
    ["whole milk", "butter"],
    ["bread"],
    ["soda", "bread"],
    ["soda"],
    ["whole milk", "butter", "soda"],
]


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The baskets in every form the command line reads, and a FIMI file."""
    folder = tmp_path_factory.mktemp("forms")
    labels = sorted({label for basket in BASKETS for label in basket})
    written = {
        "baskets.csv": "".join(",".join(b) + "\n" for b in BASKETS),
        "baskets.tsv": "".join("\t".join(b) + "\n" for b in BASKETS),
        "onehot.csv": ",".join(labels)
        + "\n"
        + "".join(",".join(str(int(l in b)) for l in labels) + "\n" for b in BASKETS),
        "long.csv": "transaction,item\n"
        + "".join(f"{n},{label}\n" for n, b in enumerate(BASKETS, 100) for label in b),
        "items.dat": "".join(" ".join(str(labels.index(l)) for l in b) + "\n" for b in BASKETS),
    }
    for name, text in written.items():
        (folder / name).write_text(text)
    return {name: folder / name for name in written}


def _rule_lines(text: str) -> list[str]:
    return [" ".join(line.split()[1:4]) for line in text.splitlines()[2:]]


@pytest.mark.parametrize(
    ("name", "options"),
    [
        ("baskets.tsv", ()),
        ("onehot.csv", ("--input-format", "onehot", "--header")),
        ("long.csv", ("--input-format", "long", "--header")),
        (
            "long.csv",
            ("--input-format", "long", "--header", "--transaction", "0", "--item", "item"),
        ),
        ("onehot.csv", ("--input-format", "onehot", "--header", "--separator", "comma")),
    ],
)
def test_every_form_of_the_baskets_gives_their_rules(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], name: str, options: tuple[str, ...]
) -> None:
    expected = _cli(capsys, "rules", files["baskets.csv"], "--threshold", "1")
    found = _cli(capsys, "rules", files[name], *options, "--threshold", "1")
    assert found[0] == 0 and found[2] == ""
    assert _rule_lines(found[1]) == _rule_lines(expected[1]) != []
    assert "(7 transactions, 4 items)" in found[1].splitlines()[0]


@pytest.mark.parametrize(
    ("name", "options", "said"),
    [
        # A file that looks like one format, read as another.
        ("onehot.csv", (), "a one-hot table"),
        ("long.csv", (), "a long table"),
        ("items.dat", ("--input-format", "baskets"), "looks like a FIMI file"),
        ("baskets.tsv", ("--separator", "comma"), "say the separator (--separator tab"),
        # Options that do not apply to what was asked.
        ("items.dat", ("--separator", ";"), "--separator applies to baskets and tables"),
        ("baskets.csv", ("--holdout", "0.9"), "--holdout is the share"),
        ("baskets.csv", ("--significance", "layered", "--holdout", "0.9"), "--holdout is"),
        ("baskets.csv", ("--seed", "5"), "--seed is the seed"),
        ("baskets.csv", ("--alpha", "0.01"), "--alpha is the level"),
        ("baskets.csv", ("--item", "item"), "--item names a column of a long table"),
        ("long.csv", ("--input-format", "long", "--item", "item"), "needs a header row"),
        ("long.csv", ("--input-format", "long", "--header", "--item", "x"), "no item column"),
        ("onehot.csv", ("--input-format", "onehot"), "is not a one-hot flag"),
        ("baskets.csv", ("--input-format", "onehot"), "is not a one-hot flag"),
        ("baskets.csv", ("--input-format", "long"), "the same columns in every row"),
    ],
)
def test_a_file_or_option_taken_otherwise_than_meant_is_refused_in_one_line(
    capsys: pytest.CaptureFixture[str],
    files: dict[str, Path],
    name: str,
    options: tuple[str, ...],
    said: str,
) -> None:
    status, printed, error = _cli(capsys, "rules", files[name], *options)
    assert (status, printed) == (2, "")
    assert error.count("\n") == 1 and said in error


def test_the_api_reads_the_tables_as_from_dataframe_does(files: dict[str, Path]) -> None:
    pd = pytest.importorskip("pandas")
    baskets = Transactions.read(files["baskets.csv"])
    assert Transactions.read(files["baskets.tsv"]) == baskets
    one_hot = Transactions.read(files["onehot.csv"], "onehot", header=True)
    assert one_hot == Transactions.from_dataframe(pd.read_csv(files["onehot.csv"])) == baskets
    long = Transactions.read(files["long.csv"], "long", header=True)
    frame = pd.read_csv(files["long.csv"])
    assert long == Transactions.from_dataframe(frame, transaction="transaction", item="item")
    assert long == baskets
    # Without a header the columns of a one-hot table are numbered, as from_matrix does.
    body = files["onehot.csv"].read_text().split("\n", 1)[1]
    headless = files["onehot.csv"].with_name("headless.txt")
    headless.write_text(body)
    numbered = Transactions.read(headless, "onehot")
    assert numbered.labels == (0, 1, 2, 3) and numbered.data == one_hot.data


# --- outputs named as they are ---


@pytest.mark.parametrize(
    ("arguments", "check"),
    [
        (("-o", "out.json"), lambda data: isinstance(json.loads(data), list)),
        (("-o", "OUT.CSV"), lambda data: data.startswith(b"antecedent,")),
        (("-o", "out.txt"), lambda data: data.startswith(b"2 rules from")),
        (("--format", "json", "-o", "out"), lambda data: isinstance(json.loads(data), list)),
    ],
)
def test_the_rules_are_written_in_the_format_the_output_is_named_for(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], tmp_path: Path, arguments, check
) -> None:
    out = [str(tmp_path / a) if a.lower().startswith("out") else a for a in arguments]
    status, _, error = _cli(
        capsys, "rules", files["baskets.csv"], "-q", "2", "--threshold", "1", *out
    )
    assert (status, error) == (0, "")
    assert check(Path(out[out.index("-o") + 1]).read_bytes())


def test_a_format_the_output_name_contradicts_is_refused(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], tmp_path: Path
) -> None:
    out = tmp_path / "out.json"
    status, _, error = _cli(capsys, "rules", files["baskets.csv"], "--format", "csv", "-o", out)
    assert status == 2 and "whose name says json" in error and not out.exists()


@pytest.mark.parametrize(
    ("name", "magic"),
    [("spectrum.jpg", b"\xff\xd8\xff"), ("spectrum.svg", b"<?xml"), ("spectrum", b"\x89PNG")],
)
def test_the_plot_is_drawn_in_the_format_its_name_says(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], tmp_path: Path, name, magic
) -> None:
    pytest.importorskip("matplotlib")
    status, _, error = _cli(capsys, "tarone", files["baskets.csv"], "--plot", tmp_path / name)
    assert (status, error) == (0, "")
    assert (tmp_path / name).read_bytes().startswith(magic)


def test_a_plot_name_of_no_image_format_is_refused(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], tmp_path: Path
) -> None:
    pytest.importorskip("matplotlib")
    status, printed, error = _cli(
        capsys, "tarone", files["baskets.csv"], "--plot", tmp_path / "spectrum.xyz"
    )
    assert (status, printed) == (2, "") and ".xyz is not an image format" in error


def test_the_notebook_table_follows_pandas_display_limits(chess: Transactions) -> None:
    pd = pytest.importorskip("pandas")
    found = find_rules(chess, q=300, l_max=2)
    assert len(found) == 300
    page = found._repr_html_()
    assert page.count("<tr>") == 1 + 10 + 1  # the header, five rules at each end, the gap
    assert "300 rules" in page and "10 of them shown" in page
    with pd.option_context("display.max_rows", None):
        assert found._repr_html_().count("<tr>") == 1 + 300


# --- what a fresh machine is told ---


def test_the_readme_names_what_a_fresh_machine_needs() -> None:
    readme = (Path(__file__).resolve().parents[3] / "README.md").read_text()
    text = " ".join(readme.split())
    assert "zlib1g-dev" in text.split("## Commands")[1].split("```")[0]  # the prerequisites
    assert "`zlib1g-dev`" in text.split("scripts/test.sh")[-1]  # what the script installs
    assert 'pip install ".[pandas]"' in text.split("## From a DataFrame")[1]
    # The precision paragraph gives what was measured, not a rounder figure.
    precision = text.split("## Precision")[1].split("##")[0]
    assert "1e-13 or better" not in precision and "1.6e-8 at 3·10^6" in precision


# --- what "the best rules" means ---


@pytest.fixture(scope="module")
def groceries() -> Transactions:
    return Transactions.read(dataset("groceries.csv"))


def test_none_ranks_by_value_alone_as_mlxtend_and_pyfim_users_expect(
    groceries: Transactions,
) -> None:
    by_value = find_rules(groceries, q=100, l_max=3, generalisations="none")
    first = [(rule.antecedent, rule.consequent) for rule in by_value[:5]]
    assert (("other vegetables", "whole milk"), "root vegetables") in first
    rule = by_value[first.index((("other vegetables", "whole milk"), "root vegetables"))]
    assert round(rule.ln_p, 2) == -124.46 and rule.redundant
    # The redundant flag now says something, and hiding them leaves the default's kind of rule.
    assert any(rule.redundant for rule in by_value)
    assert not any(rule.redundant for rule in find_rules(groceries, q=100, l_max=3))
    hidden = find_rules(groceries, q=100, l_max=3, generalisations="none", redundant="hide")
    assert hidden.hidden_redundant == sum(rule.redundant for rule in by_value)


@pytest.mark.parametrize(
    ("test", "said"),
    [
        ("all", "best rules that beat all their generalisations"),
        ("none", "best rules by value alone"),
        ("cached", "best rules that beat the generalisations met before them"),
    ],
)
def test_the_outputs_say_which_best_rules_they_hold(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], test: str, said: str
) -> None:
    status, printed, _ = _cli(
        capsys, "rules", files["baskets.csv"], "--threshold", "1", "--generalisations", test
    )
    assert status == 0 and said in printed.splitlines()[0]
    found = find_rules(Transactions.read(files["baskets.csv"]), threshold=1, generalisations=test)
    assert said in found._repr_html_() and found.frame().attrs["generalisations"] == test


# --- least support: the chi2 default, and a share of the rows ---


def test_chi2_no_longer_ranks_rules_of_a_row_or_two_first(
    capsys: pytest.CaptureFixture[str], groceries: Transactions
) -> None:
    found = find_rules(groceries, q=20, measure="chi2")
    assert found.min_fr == 50 and min(rule.frequency_xa for rule in found) >= 50
    assert found.frame().attrs["min_fr"] == 50 and ", min_fr 50" in found._repr_html_()
    # Mutual information already ranks Fisher's rules first: its default stays one row.
    assert find_rules(groceries, q=5, measure="mi").min_fr == 1
    # Asked for, one row still goes.
    assert min(r.frequency_xa for r in find_rules(groceries, q=5, measure="chi2", min_fr=1)) == 1
    status, printed, _ = _cli(capsys, "rules", dataset("groceries.csv"), "--measure", "chi2")
    assert status == 0 and printed.splitlines()[0].endswith(", min_fr 50")


@pytest.mark.parametrize(
    ("n", "share"),
    [(9835, 0.01), (10, 0.3), (3, 1 / 3), (7, 0.0), (7, 1.0), (1000, 0.001), (49, 0.02)],
)
def test_min_support_is_the_least_rows_whose_share_reaches_it(n: int, share: float) -> None:
    from varnica._options import rows_for_support

    rows = rows_for_support(share, n)
    # As mlxtend and arules compare it: support = fr / n >= min_support.
    assert rows / n >= share and (rows <= 1 or (rows - 1) / n < share)


def test_min_support_searches_as_the_same_rows_would(
    capsys: pytest.CaptureFixture[str], groceries: Transactions
) -> None:
    by_share = find_rules(groceries, q=30, min_support=0.01)
    by_rows = find_rules(groceries, q=30, min_fr=99)  # 98 / 9835 < 0.01 <= 99 / 9835
    assert list(by_share) == list(by_rows) and by_share.min_fr == 99
    assert all(rule.support >= 0.01 for rule in by_share)
    with pytest.raises(ValueError, match="not both"):
        find_rules(groceries, min_fr=5, min_support=0.01)
    with pytest.raises(ValueError, match="min_support"):
        find_rules(groceries, min_support=1.5)
    status, _, error = _cli(
        capsys, "rules", dataset("groceries.csv"), "--min-fr", "5", "--min-support", "0.01"
    )
    assert status == 2 and "not allowed with argument" in error


# --- the habits of mlxtend and arules users ---


def test_the_extra_measures_of_interest_by_hand() -> None:
    # 10 rows: X in 4, A in 5, both in 3.
    baskets = [["x", "a"]] * 3 + [["x"]] + [["a"]] * 2 + [[]] * 4
    (rule,) = [
        r
        for r in find_rules(Transactions.from_baskets(baskets), threshold=1)
        if r.consequent == "a"
    ]
    s_x, s_a, s_xa = 0.4, 0.5, 0.3
    confidence = s_xa / s_x
    assert rule.conviction == pytest.approx((1 - s_a) / (1 - confidence))
    leverage = s_xa - s_x * s_a
    assert rule.zhangs_metric == pytest.approx(leverage / max(s_xa * (1 - s_x), s_x * (s_a - s_xa)))
    assert rule.jaccard == pytest.approx(s_xa / (s_x + s_a - s_xa))
    assert rule.certainty == pytest.approx((confidence - s_a) / (1 - s_a))
    assert rule.kulczynski == pytest.approx((s_xa / s_x + s_xa / s_a) / 2)
    frame = find_rules(Transactions.from_baskets(baskets), threshold=1).frame()
    assert {"conviction", "zhangs_metric", "jaccard", "certainty", "kulczynski"} <= set(frame)
    # Confidence 1: conviction is infinite, as in mlxtend.
    sure = find_rules(Transactions.from_baskets([["x", "a"]] * 3 + [["a"]] + [[]] * 3), threshold=1)
    assert [r.conviction for r in sure if r.consequent == "a"] == [math.inf]


def test_the_mlxtend_style_frame_is_what_association_rules_gives(groceries: Transactions) -> None:
    pd = pytest.importorskip("pandas")
    frequent_patterns = pytest.importorskip("mlxtend.frequent_patterns")
    found = find_rules(
        groceries, q=500, l_max=3, min_support=0.01, threshold=1, generalisations="none"
    )
    ours = found.frame(style="mlxtend")
    baskets = groceries.to_baskets()
    one_hot = pd.DataFrame(
        [[label in set(b) for label in groceries.labels] for b in baskets],
        columns=list(groceries.labels),
    )
    itemsets = frequent_patterns.apriori(one_hot, min_support=0.01, use_colnames=True, max_len=3)
    theirs = frequent_patterns.association_rules(
        itemsets, num_itemsets=len(one_hot), metric="confidence", min_threshold=0.0
    )
    theirs = theirs[theirs["consequents"].apply(len) == 1].set_index(["antecedents", "consequents"])
    assert len(ours) > 100
    # Code written for association_rules runs on it.
    strong = ours[ours["lift"] > 1.5].sort_values("confidence", ascending=False)
    assert strong["antecedents"].apply(lambda items: ", ".join(sorted(items))).str.len().min() > 0
    columns = [c for c in theirs.columns if c in ours.columns]
    assert len(columns) == 12
    matched = theirs.loc[list(zip(ours["antecedents"], ours["consequents"])), columns]
    for column in columns:
        assert ours[column].to_numpy() == pytest.approx(matched[column].to_numpy(), rel=1e-9)


def test_the_mlxtend_style_refuses_negative_rules(chess: Transactions) -> None:
    with pytest.raises(ValueError, match="negative rule"):
        find_rules(chess, q=5, l_max=2, rules="negative").frame(style="mlxtend")
    with pytest.raises(ValueError, match="style"):
        find_rules(chess, q=1, l_max=2).frame(style="arules")  # type: ignore[arg-type]


# --- Tarone's spectrum loses nothing ---


def test_the_spectrum_csv_keeps_p_below_the_smallest_double(
    capsys: pytest.CaptureFixture[str], tmp_path: Path, groceries: Transactions
) -> None:
    out = tmp_path / "spectrum.csv"
    status, _, error = _cli(capsys, "tarone", dataset("groceries.csv"), "--spectrum-csv", out)
    assert (status, error) == (0, "")
    with out.open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    spectrum = tarone(groceries).spectrum
    assert len(rows) == len(spectrum) and list(rows[0]) == [
        "min_p",
        "pairs",
        "cumulative",
        "ln_min_p",
    ]
    underflowed = [row for row, (min_p, _) in zip(rows, spectrum) if min_p == 0.0]
    assert len(underflowed) > 1000
    for row in rows:
        assert Decimal(row["min_p"]) > 0
        assert float(Decimal(row["min_p"]).ln()) == pytest.approx(float(row["ln_min_p"]), rel=1e-12)
    # Where a double holds min_p, it is the number the result gives, as before.
    assert [float(r["min_p"]) for r, (p, _) in zip(rows, spectrum) if p > 1e-300] == [
        p for p, _ in spectrum if p > 1e-300
    ]


@pytest.mark.parametrize(
    ("options", "said"),
    [
        ({"alpha": 0.01}, "alpha applies with a significance method"),
        ({"holdout": 0.9}, "holdout applies with significance='holdout'"),
        ({"seed": 5}, "seed applies with significance='holdout'"),
        ({"significance": "layered", "holdout": 0.9}, "not with significance='layered'"),
    ],
)
def test_find_rules_refuses_options_of_a_test_not_asked_for(
    files: dict[str, Path], options: dict[str, object], said: str
) -> None:
    transactions = Transactions.read(files["baskets.csv"])
    with pytest.raises(ValueError, match=said):
        find_rules(transactions, **options)  # type: ignore[arg-type]
    # With their test they apply, as before.
    found = find_rules(transactions, threshold=1, significance="holdout", holdout=0.5, seed=5)
    assert found.significance == "holdout" and found.alpha == 0.05


@pytest.mark.parametrize("name", ["onehot.csv", "long.csv"])
def test_a_table_read_as_baskets_outright_is_read_so_with_a_warning(
    capsys: pytest.CaptureFixture[str], files: dict[str, Path], name: str
) -> None:
    with pytest.warns(UserWarning, match="read as baskets as asked"):
        Transactions.read(files[name], "baskets")
    status, printed, error = _cli(capsys, "rules", files[name], "--input-format", "baskets")
    assert status == 0 and printed
    assert error.count("\n") == 1 and error.startswith("varnica: warning: ")


def test_the_spectrum_summary_reaches_below_the_smallest_double(
    capsys: pytest.CaptureFixture[str],
) -> None:
    status, printed, _ = _cli(capsys, "tarone", dataset("groceries.csv"), "--spectrum")
    assert status == 0 and "below doubles" not in printed
    listing = printed.split("\n\n")[1].splitlines()[2:-2]
    counts = [int(line.split()[-2].replace(",", "")) for line in listing]
    assert counts == sorted(counts, reverse=True) and counts[-1] == 1
    assert listing[-1].split()[0] == "3.03e-1876"  # the smallest minimal p, from its logarithm
