"""The engine's native basket reader gives exactly what the package's Python reader gives.

Every case is a file written here (plain and gzip), read by the package's Python reader (the one
standard input goes through) followed by `Transactions.from_baskets`, and by
`varnica._engine.read_baskets` as `Transactions.read` calls it; the labels, the rows and every
failure (its line number and its reason) must agree. Random lines over an alphabet of the
characters that matter (separators, quotes, ASCII and Unicode white space, multi-byte and broken
UTF-8, carriage returns) are compared too, and the public basket dataset whole.
"""

from __future__ import annotations

import gzip
import os
import random
from pathlib import Path

import pytest

from datasets import dataset
from test_engine_reader import same
from varnica import ReadError, Transactions
from varnica import _engine as engine
from varnica._reading import basket_items, read_rows

TEXTS = {
    "empty": b"",
    "one blank line": b"\n",
    "blank lines and repeats": b"milk,bread\n\n\nmilk,milk\n\n",
    "no final newline": b"a,b\nc",
    "crlf": b"a,b\r\nc\r\n\r\nd,a\r\n",
    "lone and doubled cr": b"a\rb,c\r\r\nd\r",
    "byte-order mark": b"\xef\xbb\xbfa,b\nc\n",
    "white space around names": b"  a ,\tb\t,\x0bc\x0c\n",
    "unicode white space": "\u00a0a\u3000,\u2003b\u2028, \x1cc\x1f,\u200bd\n".encode(),
    "empty fields": b",,a,,b,\n,\n",
    "non-ascii order": "z,\u00e9,e,\u4e2d,\U0001f600,E\n\u00e9\n".encode(),
    "nul bytes": b"a\x00b,c\n\x00\n",
    "quoted fields": b'"a,b",c\n"x ""y""",z\n"",q\n',
    "quotes inside a field": b'a"b",c\n x "y" ,z\n',
    "numbers as names": b"1,2\n10,2\n",
    "long line": (",".join(f"item{i}" for i in range(20000)) + "\nitem7\n").encode(),
}

BAD_TEXTS = {
    "bad quoting": b'a,b\nc,"d"e\nf\n',
    "open quote": b'a\n"b,c\n',
    "carriage return before a quote": b'a\nx\r"y"\n',
    "undecodable bytes": b"a\nb,caf\xe9\n",
    "surrogate": b"a\n\xed\xa0\x80\n",
    "overlong": b"a\n\xc0\xaf\n",
    "truncated sequence": b"a\n\xe4\xb8\n",
    "beyond the last code point": b"\xf4\x90\x80\x80\n",
}

SEPARATORS = [",", ";", "\t", " "]


def write(tmp_path: Path, name: str, data: bytes, packed: bool) -> Path:
    path = tmp_path / (name.replace(" ", "_") + (".csv.gz" if packed else ".csv"))
    path.write_bytes(gzip.compress(data) if packed else data)
    return path


def package_read(path: Path, header: bool, separator: str) -> tuple | ReadError:
    """What the Python reader and from_baskets make of the file."""
    try:
        _, rows = read_rows(os.fspath(path), "baskets", header, separator)
    except ReadError as error:
        return error
    made = Transactions.from_baskets(rows)
    return made.labels, made.data


def native_read(path: Path, header: bool, separator: str) -> tuple | ReadError:
    name = os.fspath(path)
    try:
        labels, rows = engine.read_baskets(
            name,
            ReadError,
            separator,
            header,
            lambda number, line: basket_items(name, number, line, separator),
        )
    except ReadError as error:
        return error
    return labels, tuple(rows)


@pytest.mark.parametrize("separator", SEPARATORS, ids=["comma", "semicolon", "tab", "space"])
@pytest.mark.parametrize("header", [False, True], ids=["", "header"])
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("name", list(TEXTS) + list(BAD_TEXTS))
def test_rows_and_failures_equal_the_package_readers(tmp_path, name, packed, header, separator):
    text = {**TEXTS, **BAD_TEXTS}[name].replace(b",", separator.encode())
    path = write(tmp_path, name, text, packed)
    same(native_read(path, header, separator), package_read(path, header, separator))


ALPHABET = ["a", "b", "ab", "\u00e9", "\u4e2d", " ", "\t", ",", ";", '"', "\r", "\u00a0", "\x1c"]
BROKEN = [b"\xe9", b"\xed\xa0\x80", b"\xf0\x9f"]


@pytest.mark.parametrize("seed", range(40))
def test_random_lines_equal_the_package_readers(tmp_path, seed):
    rng = random.Random(seed)
    separator = rng.choice(SEPARATORS)
    lines = []
    for _ in range(rng.randrange(1, 30)):
        line = "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 12))).encode()
        if rng.random() < 0.03:
            line += rng.choice(BROKEN)
        lines.append(line)
    ending = rng.choice([b"\n", b"\r\n"])
    text = ending.join(lines) + (ending if rng.random() < 0.5 else b"")
    path = write(tmp_path, f"random{seed}", text, rng.random() < 0.3)
    header = rng.random() < 0.2
    same(native_read(path, header, separator), package_read(path, header, separator))


def test_transactions_read_takes_the_native_rows(tmp_path):
    path = write(tmp_path, "shop", b'milk, bread\n"eggs, large",milk\n', False)
    read = Transactions.read(path)
    assert isinstance(read._rows, engine.Rows)
    assert read.labels == ("bread", "eggs, large", "milk")
    assert read.data == ((0, 2), (1, 2))
    with pytest.raises(ValueError, match="not to baskets"):
        Transactions.read(path, names={1: "x"})


def test_public_basket_dataset():
    path = dataset("groceries.csv")
    same(native_read(path, False, ","), package_read(path, False, ","))
