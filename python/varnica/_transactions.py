"""Transactions: the extension's rows of attribute indices together with the items' labels.

The extension works on integer indices only: row i of `data` lists the attributes present in
transaction i, and the attributes are 0..k. Real data names its items, so a `Transactions` keeps
the labels beside the rows: attribute i is `labels[i]`, and k = len(labels) - 1.

Label order. Where the input fixes no order (baskets, files, the item column of a long-format
DataFrame), the labels are sorted when they can be sorted with each other (all strings, all
numbers, tuples of those, ...) and otherwise kept in order of first appearance. Columns of a
one-hot DataFrame or of a matrix keep their column order. The order decides the indices, and with
them which of two rules of equal score the search reports first.

Within a row the indices are kept ascending and without repeats; the search ignores order and
repeats within a row, so this changes no result.

Rows read natively (a FIMI or basket file) or taken from a CSR matrix stay in the engine's
compact form (`varnica._engine.Rows`) and reach the search as they are; Python tuples of them are
made only when `data` is asked for.
"""

from __future__ import annotations

import hashlib
import itertools
import math
import operator
import os
import warnings
from array import array
from collections.abc import Hashable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, cast

from . import _engine
from ._optional import loaded, require
from ._reading import (
    FILE_FORMATS,
    STANDARD_INPUT,
    FileFormat,
    ReadError,
    basket_items,
    check_baskets_as_meant,
    check_separator,
    default_separator,
    display_name,
    format_by_name,
    read_names,
    read_rows,
    read_table,
    table_shape,
)

if TYPE_CHECKING:
    import pandas

__all__ = ["FileFormat", "Label", "ReadError", "Transactions"]

Label = Hashable


class Transactions:
    """Transactions in the extension's form (`data`, `k`) together with the item labels.

    `Transactions(data, labels)` takes rows of indices into `labels` directly; the class methods
    make one from baskets of labels, a DataFrame, a matrix or a file. Instances do not change.
    """

    __slots__ = ("_data", "_index", "_labels", "_tuples")

    _data: tuple[tuple[int, ...], ...] | _engine.Rows
    _tuples: tuple[tuple[int, ...], ...] | None
    _labels: tuple[Label, ...]
    _index: dict[Label, int]

    def __init__(self, data: Iterable[Iterable[SupportsIndex]], labels: Iterable[Label]) -> None:
        self._labels = tuple(labels)
        self._index = _index_labels(self._labels)
        n_items = len(self._labels)
        rows = []
        for row_number, row in enumerate(data):
            if isinstance(row, str):
                raise TypeError(f"row {row_number} is a str; a row is an iterable of indices")
            indices = sorted({operator.index(value) for value in row})
            if indices and (indices[0] < 0 or indices[-1] >= n_items):
                bad = indices[0] if indices[0] < 0 else indices[-1]
                raise ValueError(
                    f"row {row_number} holds the index {bad}, outside 0..{n_items - 1}"
                )
            rows.append(tuple(indices))
        self._data = self._tuples = tuple(rows)

    @classmethod
    def _trusted(
        cls, data: tuple[tuple[int, ...], ...] | _engine.Rows, labels: tuple[Label, ...]
    ) -> Transactions:
        """Make an instance from rows that are already ascending, unique and in range."""
        made = cls.__new__(cls)
        made._data = data
        made._tuples = None if isinstance(data, _engine.Rows) else data
        made._labels = labels
        made._index = _index_labels(labels)
        return made

    # --- the extension's form and the label mapping ---

    @property
    def data(self) -> tuple[tuple[int, ...], ...]:
        """The rows of attribute indices, as `find_rules_from_data` and `tarone` take them.

        Rows held natively are made Python tuples on the first call, and kept."""
        if self._tuples is None:
            self._tuples = tuple(self._data)
        return self._tuples

    @property
    def _rows(self) -> tuple[tuple[int, ...], ...] | _engine.Rows:
        """The rows as the engine takes them: its own Rows where they were read natively or
        taken from a sparse matrix, the tuples otherwise."""
        return self._data

    def _subset(self, positions: list[int]) -> Transactions:
        """The transactions at `positions`, in that order, over the same labels."""
        data = self._data
        if isinstance(data, _engine.Rows):
            return Transactions._trusted(data.take(positions), self._labels)
        return Transactions._trusted(tuple(data[i] for i in positions), self._labels)

    @property
    def k(self) -> int:
        """The largest attribute index: the number of labels minus one (-1 when there are none)."""
        return len(self._labels) - 1

    @property
    def labels(self) -> tuple[Label, ...]:
        """The item labels; attribute i is labels[i]."""
        return self._labels

    @property
    def n_items(self) -> int:
        """The number of items (k + 1)."""
        return len(self._labels)

    def __len__(self) -> int:
        """The number of transactions."""
        return len(self._data)

    def index_of(self, label: Label) -> int:
        """The attribute index of `label`; a ValueError names a label that is not an item."""
        try:
            return self._index[label]
        except (KeyError, TypeError):
            raise ValueError(f"unknown item label {label!r}") from None

    def label_of(self, index: int) -> Label:
        """The label of attribute `index`."""
        if not 0 <= index < len(self._labels):
            raise IndexError(f"attribute index {index} outside 0..{self.k}")
        return self._labels[index]

    def to_baskets(self) -> list[list[Label]]:
        """The transactions as lists of labels, each in attribute order."""
        labels = self._labels
        return [[labels[index] for index in row] for row in self._data]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Transactions):
            return NotImplemented
        if self._labels != other._labels:
            return False
        mine, theirs = self._data, other._data
        if isinstance(mine, _engine.Rows) and isinstance(theirs, _engine.Rows):
            return mine == theirs
        return len(mine) == len(theirs) and all(a == b for a, b in zip(mine, theirs))

    def __hash__(self) -> int:
        return hash((self._labels, tuple(self._data)))

    def _rows_digest(self) -> str:
        """A digest of the rows (their attribute indices, row by row), the same in every
        process and for native rows and tuples alike: what tells a shard read again from the
        one first read, when its labels, row count and supports are all the same."""
        digest = hashlib.blake2b(digest_size=16)
        data = self._data
        if isinstance(data, _engine.Rows):
            # Its pickled form: the native 64-bit integers of its row ends and of its entries.
            indptr, indices, _ = cast(tuple[bytes, bytes, int], data.__reduce__()[1])
            digest.update(indptr)
            digest.update(indices)
        else:
            ends = itertools.accumulate((len(row) for row in data), initial=0)
            digest.update(array("q", ends).tobytes())
            digest.update(array("q", itertools.chain.from_iterable(data)).tobytes())
        return digest.hexdigest()

    def __repr__(self) -> str:
        return f"Transactions(n_transactions={len(self._data)}, n_items={len(self._labels)})"

    # --- makers ---

    @classmethod
    def from_baskets(
        cls, baskets: Iterable[Iterable[Label]], labels: Iterable[Label] | None = None
    ) -> Transactions:
        """Make transactions from baskets, each an iterable of hashable labels.

        Without `labels`, the items are the labels that occur, sorted when they can be sorted with
        each other and otherwise in order of first appearance. With `labels`, those are the items
        in that order (items that never occur included), and a basket label outside them is a
        ValueError.
        """
        for library, kind, maker in (
            ("pandas", "DataFrame", "from_dataframe"),
            ("numpy", "ndarray", "from_matrix"),
        ):
            module = loaded(library)
            if module is not None and isinstance(baskets, getattr(module, kind)):
                # Iterating would yield column names or rows of flags, not baskets.
                raise TypeError(f"a {kind} is not an iterable of baskets; use {maker}")
        rows: list[list[Label]] = []
        for basket_number, basket in enumerate(baskets):
            if isinstance(basket, (str, bytes)):
                raise TypeError(
                    f"basket {basket_number} is a {type(basket).__name__}; "
                    "a basket is an iterable of labels"
                )
            rows.append(list(basket))
        if labels is None:
            first_seen: dict[Label, None] = {}
            for basket_number, row in enumerate(rows):
                for label in row:
                    try:
                        first_seen[label] = None
                    except TypeError:
                        raise TypeError(
                            f"basket {basket_number} holds the unhashable label {label!r}"
                        ) from None
            ordered = _order_labels(first_seen)
        else:
            ordered = tuple(labels)
        index = _index_labels(ordered)
        data = []
        for basket_number, row in enumerate(rows):
            try:
                data.append(tuple(sorted({index[label] for label in row})))
            except (KeyError, TypeError):
                unknown = next(label for label in row if not _is_key(index, label))
                raise ValueError(
                    f"basket {basket_number} holds {unknown!r}, which is not among the labels"
                ) from None
        return cls._trusted(tuple(data), ordered)

    @classmethod
    def from_dataframe(
        cls,
        frame: pandas.DataFrame,
        *,
        transaction: Hashable | None = None,
        item: Hashable | None = None,
    ) -> Transactions:
        """Make transactions from a pandas DataFrame.

        One-hot form (neither `transaction` nor `item` given): one row per transaction, one column
        per item, holding booleans or 0/1 in dense or sparse dtypes; the columns are the labels,
        in column order.

        Long form (both given): one row per (transaction, item) occurrence; the transactions are
        the distinct values of the `transaction` column in order of first appearance, the labels
        the distinct values of the `item` column (sorted when they can be, as for baskets).
        """
        pd = require("pandas", "Transactions.from_dataframe", "pandas")
        np = require("numpy", "Transactions.from_dataframe")
        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"expected a pandas DataFrame, not {type(frame).__name__}")
        if (transaction is None) != (item is None):
            raise ValueError(
                "give both transaction= and item= for a long-format DataFrame, "
                "or neither for a one-hot one"
            )
        if transaction is not None:
            return cls._from_long_frame(pd, np, frame, transaction, item)
        labels = tuple(frame.columns.tolist())
        _index_labels(labels)
        row_parts = []
        column_parts = []
        for column_number, label in enumerate(labels):
            positions = _one_positions_of_column(pd, np, frame.iloc[:, column_number], label)
            row_parts.append(positions)
            column_parts.append(np.full(len(positions), column_number, dtype=np.int64))
        rows = _rows_from_pairs(np, len(frame), len(labels), row_parts, column_parts)
        return cls._trusted(rows, labels)

    @classmethod
    def _from_long_frame(
        cls, pd: Any, np: Any, frame: Any, transaction: Hashable, item: Hashable
    ) -> Transactions:
        for role, name in (("transaction", transaction), ("item", item)):
            if name not in frame.columns:
                raise ValueError(f"the DataFrame has no {role} column {name!r}")
        transactions = frame[transaction]
        items = frame[item]
        for role, column in (("transaction", transactions), ("item", items)):
            if bool(column.isna().any()):
                raise ValueError(f"the {role} column {column.name!r} has missing values")
        transaction_codes, transaction_uniques = pd.factorize(transactions, sort=False)
        item_values = items.tolist()
        labels = _order_labels(dict.fromkeys(item_values))
        index = {label: number for number, label in enumerate(labels)}
        item_codes = np.fromiter(
            (index[value] for value in item_values), dtype=np.int64, count=len(item_values)
        )
        rows = _rows_from_pairs(
            np,
            len(transaction_uniques),
            len(labels),
            [np.asarray(transaction_codes, dtype=np.int64)],
            [item_codes],
        )
        return cls._trusted(rows, labels)

    @classmethod
    def from_matrix(cls, matrix: Any, labels: Iterable[Label] | None = None) -> Transactions:
        """Make transactions from a 2-D NumPy array or a scipy.sparse matrix or array.

        Rows are transactions, columns items; entries are booleans or 0/1. The labels are given
        (one per column) or default to the column numbers 0..k.
        """
        sparse = loaded("scipy.sparse")
        if sparse is not None and sparse.issparse(matrix):
            n_rows, n_columns = matrix.shape
            rows: _engine.Rows = _rows_of_sparse(matrix)
        else:
            np = require("numpy", "Transactions.from_matrix")
            array = np.asarray(matrix)
            if array.ndim != 2:
                raise ValueError(f"expected a 2-D matrix, got {array.ndim} dimensions")
            n_rows, n_columns = array.shape
            ones = _binary_ones(np, array, "the matrix")
            row_positions, column_positions = np.nonzero(ones)
            rows = _rows_from_pairs(np, n_rows, n_columns, [row_positions], [column_positions])
        chosen = tuple(range(n_columns)) if labels is None else tuple(labels)
        if len(chosen) != n_columns:
            raise ValueError(f"{len(chosen)} labels given for a matrix of {n_columns} columns")
        return cls._trusted(rows, chosen)

    @classmethod
    def read(
        cls,
        path: str | os.PathLike[str],
        format: FileFormat = "auto",
        *,
        header: bool = False,
        separator: str | None = None,
        names: Mapping[int, Label] | str | os.PathLike[str] | None = None,
        transaction: str | int | None = None,
        item: str | int | None = None,
    ) -> Transactions:
        """Read a transaction file ("-" is standard input); gzip is recognised by its content.

        `format` "fimi": one transaction per line, items as non-negative integers separated by
        white space; the labels are those integers, or their `names`. "baskets": one basket per
        line, item names separated by `separator` (",", ";", tab or space; CSV quoting allowed),
        names stripped of surrounding white space, empty fields skipped. "onehot": a table with
        a row per transaction and a field per item, each 0/1 or true/false; the labels are the
        names of the `header` row (without one, the column numbers from 0). "long": a table with
        a row per (transaction, item) occurrence, in the columns `transaction` and `item`
        (names of the header row, or positions from 0; default the first two), transactions in
        order of first appearance and labels sorted, as `from_dataframe` reads these forms.
        "auto" goes by the name: .csv, .tsv, .basket, .baskets are baskets, .dat and .fimi FIMI
        (a .gz suffix is looked through); any other name, and standard input, is FIMI when its
        first non-blank line is integers separated by white space, and otherwise a ReadError
        asking for the format. `separator`: default a tab for a .tsv file, a comma otherwise.
        `header`: skip the first line (tables: take the column names from it). `names`: a
        mapping from FIMI ids to labels, or a file of lines "ID NAME"; ids without a name keep
        the integer. Every line of FIMI and baskets is a transaction, a blank one an empty
        transaction. A file read as baskets that plainly is another format (every basket one
        item holding FIMI's white space or another separator; first lines that are a one-hot
        or long table) raises a ReadError saying so. A line that cannot be read raises
        ReadError with its line number; a missing file raises the usual OSError; running out of
        memory raises a MemoryError saying how much had been read.
        """
        if format not in FILE_FORMATS:
            listed = ", ".join(repr(name) for name in FILE_FORMATS)
            raise ValueError(f"format must be one of {listed}, not {format!r}")
        name = os.fspath(path)
        separator = check_separator(default_separator(name, separator))
        if names is not None and not isinstance(names, Mapping):
            names = read_names(names)
        if format in ("onehot", "long"):
            if names is not None:
                raise ValueError("names are given to the ids of FIMI files, not to tables")
            return cls._read_table(name, format, header, separator, transaction, item)
        if transaction is not None or item is not None:
            raise ValueError(
                "transaction and item name the columns of a long table (format='long')"
            )
        native = _read_fimi_natively(name, format, header)
        if native is not None:
            sizes = len(native[0]), len(native[1])
            try:
                ids, data = native
                labels = ids if names is None else tuple(names.get(item, item) for item in ids)
                return cls._trusted(data, labels)
            except MemoryError:
                pass
            # Out of the handler, whose traceback holds the frame: the rows and labels go first,
            # so that there is room for the message.
            del native, ids, data
            raise _out_of_memory_indexing(name, *sizes) from None
        baskets = _read_baskets_natively(name, format, header, separator)
        if baskets is not None:
            if names is not None:
                raise ValueError("names are given to the ids of FIMI files, not to baskets")
            sizes = len(baskets[0]), len(baskets[1])
            read: Transactions | None = None
            try:
                read = cls._trusted(baskets[1], baskets[0])
            except MemoryError:
                pass
            if read is None:
                del baskets  # as above
                raise _out_of_memory_indexing(name, *sizes) from None
        else:
            chosen, rows = read_rows(name, format, header, separator)
            try:
                if chosen != "baskets":
                    return cls._from_ids(rows, names)  # type: ignore[arg-type]
                if names is not None:
                    raise ValueError("names are given to the ids of FIMI files, not to baskets")
                read = cls.from_baskets(rows)
            except MemoryError:
                raise MemoryError(
                    f"out of memory while reading {display_name(name)} "
                    f"(making the transactions, {len(rows):,} rows read)"
                ) from None
        read._check_read_as_meant(name, format, header, separator)
        return read

    def _check_read_as_meant(
        self, path: str, format: FileFormat, header: bool, separator: str
    ) -> None:
        """A ReadError when these baskets, just read from `path`, are plainly another format."""
        labels = self._labels
        check_baskets_as_meant(path, labels, (len(row) for row in self._data), separator)
        shape = table_shape(path, header, separator)
        if shape is None:
            return
        looks = (
            "a one-hot table (a row of names, then rows of 0/1)"
            if shape == "onehot"
            else "a long table (two columns, the first a repeating transaction id)"
        )
        if format == "auto":
            raise ReadError(
                display_name(path),
                None,
                f"its first lines are {looks}, not baskets: say the format "
                f"(--input-format {shape} --header; format={shape!r}, header=True), or "
                "--input-format baskets (format='baskets') to read it as baskets",
            )
        # Asked for outright, baskets they are; but not without a word.
        warnings.warn(
            f"{display_name(path)}: its first lines are {looks}, read as baskets as asked "
            f"(--input-format {shape}; format={shape!r} reads the table)",
            UserWarning,
            stacklevel=3,
        )

    @classmethod
    def _read_table(
        cls,
        path: str,
        format: str,
        header: bool,
        separator: str,
        transaction: str | int | None,
        item: str | int | None,
    ) -> Transactions:
        table = cast(Literal["onehot", "long"], format)
        labels, rows = read_table(path, table, header, separator, transaction, item)
        if labels is not None:
            _index_labels(labels)
            return cls._trusted(tuple(tuple(cast(list[int], row)) for row in rows), labels)
        return cls.from_baskets(rows)

    @classmethod
    def _from_ids(
        cls, rows: list[tuple[int, ...]], names: Mapping[int, Label] | None
    ) -> Transactions:
        """Rows of ascending, repeat-free ids; attribute i is the i-th smallest id."""
        ids: set[int] = set()
        for row in rows:
            ids.update(row)
        ordered = sorted(ids)
        if ordered != list(range(len(ordered))):
            index = {item: number for number, item in enumerate(ordered)}
            rows = [tuple(index[item] for item in row) for row in rows]
        labels = tuple(ordered if names is None else (names.get(item, item) for item in ordered))
        return cls._trusted(tuple(rows), labels)


def _order_labels(first_seen: Iterable[Label]) -> tuple[Label, ...]:
    """Labels sorted when they can be sorted with each other, else in the order given."""
    labels: list[Any] = list(first_seen)
    try:
        return tuple(sorted(labels))
    except TypeError:
        return tuple(labels)


def _index_labels(labels: Sequence[Label]) -> dict[Label, int]:
    index: dict[Label, int] = {}
    for number, label in enumerate(labels):
        try:
            if label in index:
                raise ValueError(f"the label {label!r} occurs twice")
        except TypeError:
            raise TypeError(f"the label {label!r} is not hashable") from None
        index[label] = number
    return index


def _is_key(index: dict[Label, int], label: object) -> bool:
    try:
        return label in index
    except TypeError:
        return False


def _rows_from_pairs(
    np: Any, n_rows: int, n_columns: int, row_parts: list[Any], column_parts: list[Any]
) -> _engine.Rows:
    """Rows from (row, column) occurrences: ascending columns, repeats removed; held natively."""
    empty = np.zeros(0, dtype=np.int64)
    row_of = np.concatenate([np.asarray(part, dtype=np.int64) for part in row_parts] or [empty])
    column_of = np.concatenate(
        [np.asarray(part, dtype=np.int64) for part in column_parts] or [empty]
    )
    order = np.lexsort((column_of, row_of))
    row_of = row_of[order]
    column_of = column_of[order]
    if len(row_of) > 1:
        keep = np.ones(len(row_of), dtype=bool)
        keep[1:] = (row_of[1:] != row_of[:-1]) | (column_of[1:] != column_of[:-1])
        row_of = row_of[keep]
        column_of = column_of[keep]
    indptr = np.zeros(n_rows + 1, dtype=np.int64)
    np.cumsum(np.bincount(row_of, minlength=n_rows), out=indptr[1:])
    return _engine.rows_from_csr(
        indptr.tobytes(), np.ascontiguousarray(column_of, dtype=np.int64).tobytes(), n_columns
    )


def _binary_ones(np: Any, values: Any, where: str) -> Any:
    """A boolean array marking the ones of `values`, which may hold only 0/1 or booleans."""
    array = np.asarray(values)
    if array.dtype == bool:
        return array
    ones = np.asarray(array == 1, dtype=bool)
    zeros = np.asarray(array == 0, dtype=bool)
    binary = ones | zeros
    if not bool(binary.all()):
        bad = array[~binary].flat[0]
        bad = bad.item() if isinstance(bad, np.generic) else bad  # show 2, not np.int64(2)
        raise ValueError(f"{where} holds {bad!r}; only booleans or 0/1 are allowed")
    return ones


def _one_positions_of_column(pd: Any, np: Any, column: Any, label: Label) -> Any:
    """Row positions at which a one-hot column holds a one."""
    where = f"the column {label!r}"
    if isinstance(column.dtype, pd.SparseDtype):
        array = column.array
        fill = array.fill_value
        if not (isinstance(fill, float) and math.isnan(fill)) and fill == 0:
            # Only the stored values can be ones: no need to expand the column.
            stored = np.asarray(array.sp_index.to_int_index().indices, dtype=np.int64)
            return stored[_binary_ones(np, np.asarray(array.sp_values), where)]
    if bool(column.isna().any()):
        raise ValueError(f"{where} has missing values")
    return np.flatnonzero(_binary_ones(np, column.to_numpy(), where))


def _rows_of_sparse(matrix: Any) -> _engine.Rows:
    np = require("numpy", "Transactions.from_matrix")
    compressed = matrix.tocsr(copy=True)
    compressed.sum_duplicates()
    compressed.eliminate_zeros()
    _binary_ones(np, compressed.data, "the matrix")
    return _engine.rows_from_csr(
        np.asarray(compressed.indptr, dtype=np.int64).tobytes(),
        np.asarray(compressed.indices, dtype=np.int64).tobytes(),
        compressed.shape[1],
    )


def _out_of_memory_indexing(name: str, n_labels: int, n_rows: int) -> MemoryError:
    """The MemoryError of a file read whole whose labels could not be indexed."""
    return MemoryError(
        f"out of memory while reading {display_name(name)} (every row read, {n_rows:,} in all; "
        f"indexing the {n_labels:,} item labels)"
    )


def _read_fimi_natively(
    path: str, format: FileFormat, header: bool
) -> tuple[tuple[int, ...], _engine.Rows] | None:
    """The ids and rows of a FIMI file read by the engine as it streams, with no list of rows on
    the way; None where the Python reader is the one to read: standard input, baskets, a file
    whose name says no format and whose first line is not item ids, ids of 2**64 or more, and
    running out of memory."""
    if not isinstance(path, str) or path == STANDARD_INPUT:
        return None
    chosen = format_by_name(path) if format == "auto" else format
    if chosen == "baskets":
        return None
    try:
        return _engine.read_fimi(path, ReadError, header, chosen is None)
    except (OverflowError, MemoryError):
        # The Python reader takes ids of any size, and running out of memory it says how far
        # it got.
        return None


def _read_baskets_natively(
    path: str, format: FileFormat, header: bool, separator: str
) -> tuple[tuple[str, ...], _engine.Rows] | None:
    """The labels and rows of a basket file read by the engine as it streams, exactly as the
    Python reader and `from_baskets` make them; None where the Python reader is the one to
    read: standard input, a file not taken as baskets, and running out of memory. Lines with
    CSV quoting (or that are not UTF-8) are read by the Python reader's own line function."""
    if not isinstance(path, str) or path == STANDARD_INPUT:
        return None
    chosen = format_by_name(path) if format == "auto" else format
    if chosen != "baskets":
        return None

    def line_names(line_number: int, line: bytes) -> list[str]:
        return basket_items(path, line_number, line, separator)

    try:
        return _engine.read_baskets(path, ReadError, separator, header, line_names)
    except MemoryError:
        # The Python reader says how far it got when it runs out of memory.
        return None
