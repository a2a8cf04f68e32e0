"""Transactions: every input form maps labels to indices and back, files are read with their
faults reported by line, and the label order is the documented one."""

from __future__ import annotations

import gzip
import pickle
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

import varnica
import varnica._engine
from datasets import dataset
from varnica import ReadError, Transactions

# Four baskets over three items; the labels sort as bread < eggs < milk.
BASKETS = [["milk", "bread"], ["bread"], ["eggs", "milk", "milk"], ["eggs"]]
LABELS = ("bread", "eggs", "milk")
ROWS = ((0, 2), (0,), (1, 2), (1,))
ONE_HOT = [[True, False, True], [True, False, False], [False, True, True], [False, True, False]]


def _write(path: Path, text: str, compress: bool = False) -> Path:
    data = text.encode()
    path.write_bytes(gzip.compress(data) if compress else data)
    return path


def _frame(dtype: Any) -> pd.DataFrame:
    return pd.DataFrame(ONE_HOT, columns=list(LABELS)).astype(dtype)


FORMS: dict[str, Callable[[Path], Transactions]] = {
    "baskets": lambda _: Transactions.from_baskets(BASKETS),
    "baskets of sets": lambda _: Transactions.from_baskets(set(b) for b in BASKETS),
    "one-hot bool": lambda _: Transactions.from_dataframe(_frame(bool)),
    "one-hot 0/1": lambda _: Transactions.from_dataframe(_frame("int64")),
    "one-hot nullable": lambda _: Transactions.from_dataframe(_frame("boolean")),
    "one-hot sparse bool": lambda _: Transactions.from_dataframe(
        _frame(pd.SparseDtype(bool, False))
    ),
    "one-hot sparse 0/1": lambda _: Transactions.from_dataframe(_frame(pd.SparseDtype(int, 0))),
    "long": lambda _: Transactions.from_dataframe(
        pd.DataFrame(
            [(f"t{n}", item) for n, basket in enumerate(BASKETS) for item in basket],
            columns=["basket", "product"],
        ),
        transaction="basket",
        item="product",
    ),
    "numpy bool": lambda _: Transactions.from_matrix(np.array(ONE_HOT), LABELS),
    "scipy csr": lambda _: Transactions.from_matrix(
        scipy.sparse.csr_array(np.array(ONE_HOT, dtype=np.int8)), LABELS
    ),
    "scipy coo matrix": lambda _: Transactions.from_matrix(
        scipy.sparse.coo_matrix(np.array(ONE_HOT)), LABELS
    ),
    "basket file": lambda tmp: Transactions.read(
        _write(tmp / "b.csv", "".join(",".join(b) + "\n" for b in BASKETS))
    ),
    "gzip basket file": lambda tmp: Transactions.read(
        _write(tmp / "b.csv.gz", "".join(",".join(b) + "\r\n" for b in BASKETS), compress=True)
    ),
}


@pytest.mark.parametrize("make", FORMS.values(), ids=FORMS.keys())
def test_every_input_form_round_trips_labels(make: Callable[[Path], Transactions], tmp_path: Path):
    transactions = make(tmp_path)
    assert transactions.labels == LABELS
    assert transactions.data == ROWS
    assert (transactions.k, transactions.n_items, len(transactions)) == (2, 3, 4)
    assert [set(b) for b in transactions.to_baskets()] == [set(b) for b in BASKETS]
    for index, label in enumerate(LABELS):
        assert transactions.index_of(label) == index
        assert transactions.label_of(index) == label


@pytest.mark.parametrize(
    ("text", "labels", "rows"),
    [
        # FIMI ids are 1-based and sparse; the labels are the integers as read, in numeric order.
        ("3 10 2 \n\n10 \n", (2, 3, 10), ((0, 1, 2), (), (2,))),
        ("  7\t1  \n", (1, 7), ((0, 1),)),
        ("", (), ()),
    ],
)
def test_fimi_labels_are_the_ids_as_read(tmp_path: Path, text: str, labels: tuple, rows: tuple):
    transactions = Transactions.read(_write(tmp_path / "t.dat", text))
    assert transactions.labels == labels
    assert transactions.data == rows
    assert transactions.k == len(labels) - 1


def test_basket_file_details(tmp_path: Path):
    # A byte-order mark, padding fields, spaces around names, a quoted name with a comma, a
    # blank line that is an empty transaction, and names that look like numbers.
    text = '\ufeff cream cheese ,milk,,\n"salt, coarse",milk\n\n7,milk\n'
    transactions = Transactions.read(_write(tmp_path / "b.txt", text), "baskets")
    assert transactions.to_baskets() == [
        ["cream cheese", "milk"],
        ["milk", "salt, coarse"],
        [],
        ["7", "milk"],
    ]


@pytest.mark.parametrize(
    ("text", "compress", "form", "line", "fragment"),
    [
        ("1 2\n3 x 4\n", False, "auto", 2, "'x' is not a non-negative integer"),
        ("1 2\n-3\n", False, "fimi", 2, "'-3'"),
        ("milk,bread\n", False, "fimi", 1, "--header (header=True), or read item names as baskets"),
        ('milk\n"bread,jam\n', False, "baskets", 2, ""),
        ("milk\n", True, "baskets", None, "gzip"),
    ],
)
def test_bad_files_name_the_line(
    tmp_path: Path, text: str, compress: bool, form: Any, line: int | None, fragment: str
):
    path = _write(tmp_path / "bad", text)
    if compress:
        path.write_bytes(gzip.compress(text.encode())[:-6])  # cut off the gzip trailer
    with pytest.raises(ReadError) as caught:
        Transactions.read(path, form)
    assert caught.value.line_number == line
    assert str(caught.value).startswith(f"{path}, line {line}: " if line else f"{path}: ")
    assert fragment in str(caught.value)


def test_undecodable_bytes_are_reported_by_line(tmp_path: Path):
    path = tmp_path / "latin1.csv"
    path.write_bytes("milk\ntea,caf\u00e9\n".encode("latin-1"))
    with pytest.raises(ReadError, match=r"line 2: not valid UTF-8"):
        Transactions.read(path)


def test_missing_file_is_an_os_error(tmp_path: Path):
    with pytest.raises(FileNotFoundError):
        Transactions.read(tmp_path / "absent.dat")


@pytest.mark.parametrize(
    ("baskets", "labels"),
    [
        ([[10, 9], [1]], (1, 9, 10)),  # numbers sort as numbers
        ([["b", 2], [("x",), "a"]], ("b", 2, ("x",), "a")),  # not comparable: first appearance
        ([[("b", 1), ("a", 2)], [("a", 1)]], (("a", 1), ("a", 2), ("b", 1))),
    ],
)
def test_label_order(baskets: list, labels: tuple):
    assert Transactions.from_baskets(baskets).labels == labels


def test_given_labels_fix_order_and_universe():
    transactions = Transactions.from_baskets([["b"], ["a", "b"]], labels=["b", "z", "a"])
    assert transactions.data == ((0,), (0, 2))
    with pytest.raises(ValueError, match="basket 1 holds 'q', which is not among the labels"):
        Transactions.from_baskets([["a"], ["q"]], labels=["a"])


def test_one_hot_columns_keep_their_order_and_empty_rows():
    frame = pd.DataFrame({"z": [0, 1, 0], "a": [1, 1, 0]})
    transactions = Transactions.from_dataframe(frame)
    assert transactions.labels == ("z", "a")
    assert transactions.data == ((1,), (0, 1), ())


def test_matrix_without_labels_numbers_its_columns():
    transactions = Transactions.from_matrix(np.array([[0, 1, 0], [0, 0, 0]]))
    assert transactions.labels == (0, 1, 2)
    assert transactions.data == ((1,), ())


BAD_INPUT: list[tuple[Callable[[], object], type, str]] = [
    (lambda: Transactions.from_baskets(_frame(bool)), TypeError, "use from_dataframe"),
    (lambda: Transactions.from_baskets(np.array(ONE_HOT)), TypeError, "use from_matrix"),
    (lambda: Transactions.read(__file__, "csv"), ValueError, "format must be one of"),  # type: ignore[arg-type]
    (lambda: Transactions.from_baskets(["milk"]), TypeError, "basket 0 is a str"),
    (lambda: Transactions.from_baskets([[["x"]]]), TypeError, "unhashable"),
    (lambda: Transactions([[0, 3]], ["a", "b"]), ValueError, "index 3, outside 0..1"),
    (lambda: Transactions([[0]], ["a", "a"]), ValueError, "'a' occurs twice"),
    (
        lambda: Transactions.from_dataframe(pd.DataFrame({"a": [0, 2]})),
        ValueError,
        "column 'a' holds 2",
    ),
    (
        lambda: Transactions.from_dataframe(pd.DataFrame({"a": [1.0, None]})),
        ValueError,
        "column 'a' has missing values",
    ),
    (
        lambda: Transactions.from_dataframe(pd.DataFrame({"a": ["1", "0"]})),
        ValueError,
        "column 'a' holds '1'",
    ),
    (
        lambda: Transactions.from_dataframe(pd.DataFrame([[1, 0]], columns=["a", "a"])),
        ValueError,
        "occurs twice",
    ),
    (
        lambda: Transactions.from_dataframe(pd.DataFrame({"t": [1]}), transaction="t"),
        ValueError,
        "give both",
    ),
    (
        lambda: Transactions.from_dataframe(
            pd.DataFrame({"t": [1], "i": ["a"]}), transaction="t", item="item"
        ),
        ValueError,
        "no item column 'item'",
    ),
    (lambda: Transactions.from_matrix(np.zeros((2, 2, 2))), ValueError, "2-D"),
    (lambda: Transactions.from_matrix(np.eye(2), ["a"]), ValueError, "1 labels given"),
    (
        lambda: Transactions.from_matrix(
            scipy.sparse.coo_array(([1, 1], ([0, 0], [1, 1])), shape=(1, 2))
        ),
        ValueError,
        "holds 2",  # a repeated entry adds up, as scipy defines it
    ),
]


@pytest.mark.parametrize(("make", "error", "fragment"), BAD_INPUT, ids=[c[2] for c in BAD_INPUT])
def test_bad_input_is_refused(make: Callable[[], object], error: type, fragment: str):
    with pytest.raises(error, match=fragment):
        make()


def test_unknown_label_and_index():
    transactions = Transactions.from_baskets(BASKETS)
    with pytest.raises(ValueError, match="unknown item label 'caviar'"):
        transactions.index_of("caviar")
    with pytest.raises(ValueError, match=r"unknown item label \['x'\]"):
        transactions.index_of(["x"])  # unhashable: still just not a label
    with pytest.raises(IndexError):
        transactions.label_of(3)


@pytest.mark.parametrize(
    ("name", "n_transactions", "n_items", "first_labels"),
    [
        ("groceries.csv", 9835, 169, ("Instant food products", "UHT-milk")),
        ("mushroom.dat", 8124, 119, (1, 2)),
        ("retail.dat.gz", 88162, 16470, (0, 1)),
    ],
)
def test_public_datasets(name: str, n_transactions: int, n_items: int, first_labels: tuple):
    path = dataset(name)
    transactions = Transactions.read(path)
    assert (len(transactions), transactions.n_items) == (n_transactions, n_items)
    assert transactions.labels[:2] == first_labels


NATIVE_FORMS: dict[str, Callable[[Path], Transactions]] = {
    "fimi file": lambda tmp: Transactions.read(
        _write(tmp / "t.dat", "".join(" ".join(str(i) for i in r) + "\n" for r in ROWS))
    ),
    "scipy csr": FORMS["scipy csr"],
    "numpy bool": FORMS["numpy bool"],
    "one-hot bool": FORMS["one-hot bool"],
}


@pytest.mark.parametrize("make", NATIVE_FORMS.values(), ids=NATIVE_FORMS.keys())
def test_native_rows_behave_as_their_tuples(make: Callable[[Path], Transactions], tmp_path: Path):
    native = make(tmp_path)
    assert isinstance(native._rows, varnica._engine.Rows)
    tuples = Transactions(ROWS, native.labels)
    assert not isinstance(tuples._rows, varnica._engine.Rows)
    assert native == tuples and tuples == native and hash(native) == hash(tuples)
    assert native.data == ROWS and native.data is native.data
    assert pickle.loads(pickle.dumps(native)) == native
    assert native != Transactions(ROWS[:3], native.labels)


@pytest.mark.parametrize(
    "options",
    [
        {"l_max": 3, "rules": "both"},
        {"significance": "holdout", "seed": 3, "rules": "both"},
        {"significance": "tarone", "l_max": 2},
        {"significance": "layered", "l_max": 4, "q": 40},
    ],
    ids=["flags", "holdout", "tarone", "layered"],
)
def test_public_data_held_natively_gives_the_rules_of_its_tuples(options: dict[str, Any]):
    native = Transactions.read(dataset("mushroom.dat"))
    assert isinstance(native._rows, varnica._engine.Rows)
    tuples = Transactions(native.data, native.labels)
    got = varnica.find_rules(native, threads=2, **options)
    expected = varnica.find_rules(tuples, threads=2, **options)
    assert list(got) == list(expected)
    assert got.transactions == expected.transactions
    if options.get("significance") == "holdout":
        assert got.holdout_transactions == expected.holdout_transactions
    assert varnica.tarone(native, 0.05).m_eff == varnica.tarone(tuples, 0.05).m_eff
