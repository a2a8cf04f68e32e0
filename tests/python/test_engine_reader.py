"""The engine's native FIMI reader gives exactly what the package's reader gives.

Every case is a file written here (plain and gzip), read by the package's Python reader (the
one standard input goes through) and by `varnica._engine.read_fimi`; the labels, the rows and
every failure (its line number and its reason) must agree. The public FIMI datasets are
compared whole.
"""

from __future__ import annotations

import gzip
import os
from pathlib import Path

import pytest

from datasets import dataset
from varnica import ReadError, Transactions
from varnica._engine import read_fimi, rows_from_csr
from varnica._reading import FileFormat, read_rows

TEXTS = {
    "empty": b"",
    "one blank line": b"\n",
    "blank lines": b"1 2\n\n\n3\n\n",
    "no final newline": b"5 3 5\n3",
    "crlf": b"1 2\r\n3\r\n\r\n4 1\r\n",
    "lone and doubled cr": b"1\r2\r\r\n3\r",
    "byte-order mark": b"\xef\xbb\xbf7 8\n9\n",
    "tabs and odd spaces": b"\t1\x0b2\x0c3  4\t\n",
    "leading zeros and repeats": b"007 7 07\n0 00\n",
    "large ids": b"18446744073709551615 0\n4294967296 4294967295\n",
    "sparse ids": b"1000000000 3\n3 999999999999\n",
    "long line": (" ".join(str(i) for i in range(0, 300000, 3)) + "\n1\n").encode(),
}

BAD_TEXTS = {
    "word": b"1 2\n3 milk 4\n5 x\n",
    "word on the first line": b"items\n1 2\n",
    "negative": b"1\n-2\n",
    "sign": b"+1\n",
    "decimal": b"1.5\n",
    "mark inside a line": b"1\n2\xef\xbb\xbf\n",
    "no-break space": "1\u00a02\n".encode(),
    "file separator": b"1\x1c2\n",
    "undecodable bytes": b"1\n2 caf\xe9\n",
}


def write(tmp_path: Path, name: str, data: bytes, packed: bool) -> Path:
    path = tmp_path / (name.replace(" ", "_") + (".dat.gz" if packed else ".dat"))
    path.write_bytes(gzip.compress(data) if packed else data)
    return path


def package_read(
    path: Path, header: bool = False, format: FileFormat = "fimi"
) -> tuple | ReadError:
    """What the package's Python reader (the one for standard input) makes of the file."""
    try:
        _, rows = read_rows(os.fspath(path), format, header, ",")
        read = Transactions._from_ids(rows, None)  # type: ignore[arg-type]
    except ReadError as error:
        return error
    return read.labels, read.data


def native_read(
    path: Path, header: bool = False, only_if_fimi: bool = False
) -> tuple | ReadError | None:
    try:
        read = read_fimi(os.fspath(path), ReadError, header, only_if_fimi)
    except ReadError as error:
        return error
    if read is None:
        return None
    labels, rows = read
    return labels, tuple(rows)


def same(got: object, expected: object) -> None:
    if isinstance(expected, ReadError):
        assert isinstance(got, ReadError)
        assert (got.path, got.line_number, got.reason) == (
            expected.path,
            expected.line_number,
            expected.reason,
        )
    else:
        assert got == expected
        assert isinstance(got, tuple) and all(isinstance(row, tuple) for row in got[1])


@pytest.mark.parametrize("header", [False, True], ids=["", "header"])
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("name", list(TEXTS) + list(BAD_TEXTS))
def test_rows_and_failures_equal_the_package_readers(tmp_path, name, packed, header):
    path = write(tmp_path, name, {**TEXTS, **BAD_TEXTS}[name], packed)
    same(native_read(path, header), package_read(path, header))


@pytest.mark.parametrize(
    ("text", "header"),
    [
        (b"", False),
        (b"\n \n", False),
        (b"1 2\nmilk\n", False),
        (b"\n milk, bread\n", False),
        (b"1,2\n", False),
        (b"items\n1 2\n", False),
        (b"items\n1 2\n", True),
    ],
)
def test_only_if_fimi_follows_the_package_readers_choice(tmp_path, text, header):
    path = tmp_path / "transactions.txt"  # a name that says no format
    path.write_bytes(text)
    expected = package_read(path, header, "auto")
    got = native_read(path, header, only_if_fimi=True)
    if isinstance(expected, ReadError) and expected.reason.startswith("cannot tell"):
        assert got is None
    else:
        same(got, expected)


@pytest.mark.parametrize(
    "packed",
    [
        gzip.compress(b"1 2\n3 4\n" * 1000)[:-9],  # cut short
        gzip.compress(b"1 2\n") + b"\0\0\0\0",  # padding after the last member
        gzip.compress(b"1 2\n") + b"junk",
        b"\x1f\x8b" + b"not deflate at all",
    ],
    ids=["cut", "padded", "junk after", "bad header"],
)
def test_unreadable_gzip_fails_alike(tmp_path, packed):
    path = tmp_path / "bad.dat.gz"
    path.write_bytes(packed)
    expected = package_read(path)
    assert isinstance(expected, ReadError)
    same(native_read(path), expected)


def test_several_gzip_members_read_as_one_text(tmp_path):
    path = tmp_path / "members.dat.gz"
    path.write_bytes(gzip.compress(b"1 2\n3") + gzip.compress(b" 4\n5\n"))
    same(native_read(path), package_read(path))


def test_a_missing_file_raises_the_same_os_error(tmp_path):
    path = tmp_path / "absent.dat"
    with pytest.raises(FileNotFoundError) as expected:
        Transactions.read(path, "fimi")
    with pytest.raises(FileNotFoundError) as got:
        read_fimi(os.fspath(path), ReadError)
    assert got.value.errno == expected.value.errno
    assert got.value.filename == os.fspath(path)


def test_an_id_beyond_64_bits_is_an_overflow_error(tmp_path):
    path = write(tmp_path, "huge", b"1\n18446744073709551616\n", False)
    with pytest.raises(OverflowError, match="line 2"):
        read_fimi(os.fspath(path), ReadError)


@pytest.mark.parametrize(
    "name", ["chess.dat", "mushroom.dat", "T10I4D100K.dat.gz", "retail.dat.gz"]
)
def test_public_datasets(name):
    path = dataset(name)
    same(native_read(path), package_read(path))


# ---- rows from compressed sparse rows ----


def csr_rows(matrix) -> tuple:
    np = pytest.importorskip("numpy")
    return tuple(
        rows_from_csr(
            np.asarray(matrix.indptr, dtype=np.int64).tobytes(),
            np.asarray(matrix.indices, dtype=np.int64).tobytes(),
            matrix.shape[1],
        )
    )


@pytest.mark.parametrize("seed", range(6))
def test_rows_from_csr_equal_the_package_matrix_rows(seed):
    np = pytest.importorskip("numpy")
    sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(seed)
    n_rows, n_columns = [(1, 1), (0, 3), (50, 7), (300, 40), (1000, 2000), (64, 64)][seed]
    entries = int(rng.integers(0, max(1, n_rows * n_columns // 4 + 1)))
    rows = rng.integers(0, max(n_rows, 1), entries) if n_rows else np.zeros(0, dtype=np.int64)
    columns = rng.integers(0, n_columns, len(rows))
    # Repeated (row, column) pairs and unsorted indices within rows, as COO input gives them.
    matrix = sparse.csr_matrix(
        (np.ones(len(rows), dtype=np.int8), (rows, columns)), shape=(n_rows, n_columns)
    )
    matrix.data[:] = 1
    unsorted = sparse.csr_matrix(
        (matrix.data[::-1].copy(), matrix.indices.copy(), matrix.indptr.copy()),
        shape=matrix.shape,
    )
    for row in range(n_rows):
        start, end = unsorted.indptr[row], unsorted.indptr[row + 1]
        unsorted.indices[start:end] = unsorted.indices[start:end][::-1]
    expected = tuple(tuple(np.flatnonzero(row).tolist()) for row in matrix.toarray())
    assert csr_rows(matrix) == expected
    assert csr_rows(unsorted) == expected


@pytest.mark.parametrize(
    ("indptr", "indices", "n_columns", "message"),
    [
        ([0, 2], [0, 3], 3, "row 0 holds the column 3, outside 0..2"),
        ([0, 1], [-1], 3, "row 0 holds the column -1"),
        ([1, 2], [0, 1], 3, "indptr must start at 0"),
        ([0, 2, 1, 2], [0, 1], 3, "indptr must not decrease"),
        ([0, 3], [0, 1], 3, "end at the number of indices"),
        ([], [], 3, "indptr must start at 0"),
    ],
)
def test_rows_from_csr_rejects_malformed_input(indptr, indices, n_columns, message):
    np = pytest.importorskip("numpy")
    with pytest.raises(ValueError, match=message):
        rows_from_csr(
            np.asarray(indptr, dtype=np.int64).tobytes(),
            np.asarray(indices, dtype=np.int64).tobytes(),
            n_columns,
        )
    with pytest.raises(TypeError):
        rows_from_csr(list(indptr), b"", n_columns)


def test_an_error_type_that_makes_no_exception_is_a_type_error(tmp_path):
    path = tmp_path / "bad.dat"
    path.write_text("1 x\n")
    with pytest.raises(TypeError, match=r"^error_type must make an exception .* not a 'int'; "):
        read_fimi(path, lambda *arguments: 5)
