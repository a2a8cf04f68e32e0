"""Reading transaction files: streamed line by line, gzip or not, from a path or standard input.

The file's bytes are read in chunks and cut at b"\\n" (a trailing b"\\r" is dropped), so the
whole text is never held at once; only the rows made from it are kept. A gzip stream is
recognised by its magic bytes and inflated chunk by chunk, members one after another. The reader
counts the bytes and lines it has passed, so that running out of memory can be reported with
how far it got.

The format is said, not guessed from the content: "fimi", "baskets", "onehot" and "long" say it
outright; "auto" goes by the file name (.csv, .tsv, .basket, .baskets: baskets; .dat, .fimi:
FIMI; a .gz suffix is looked through) and, for any other name or standard input, takes FIMI when
the first non-blank line is integers separated by white space, and otherwise stops with an error
asking for the format. The separator of baskets and tables is a tab for a .tsv file and a comma
otherwise, unless one is given.

What was read is then checked against what the file looks like, so that a file read the wrong
way says so instead of giving other items: baskets of one item each that hold the white space
of FIMI lines or another separator, and the first lines of a basket file that are a one-hot
table (a row of names, then rows of 0/1) or a long one (two columns, the first repeating).
"""

from __future__ import annotations

import contextlib
import csv
import itertools
import os
import re
import sys
import zlib
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import BinaryIO, Literal

__all__ = [
    "FILE_FORMATS",
    "STANDARD_INPUT",
    "FileFormat",
    "Progress",
    "ReadError",
    "read_names",
    "read_rows",
]

FileFormat = Literal["auto", "fimi", "baskets", "onehot", "long"]
FILE_FORMATS: tuple[str, ...] = ("auto", "fimi", "baskets", "onehot", "long")

# The path that stands for standard input, as on most command lines.
STANDARD_INPUT = "-"

SEPARATORS = {",": "comma", ";": "semicolon", "\t": "tab", " ": "space"}

_CHUNK = 1 << 20
_GZIP_MAGIC = b"\x1f\x8b"
_BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# ASCII white space as bytes.split() cuts at it, and digits: a line of this is a FIMI line.
_FIMI_BYTES = re.compile(rb"[0-9 \t\r\x0b\x0c]*")
_BASKET_SUFFIXES = (".csv", ".tsv", ".basket", ".baskets")
# How many lines of a basket file are looked at to tell whether it is a table instead.
_SHAPE_LINES = 1000
_TABLE_FLAGS = {"0": False, "1": True, "false": False, "true": True}
_FIMI_SUFFIXES = (".dat", ".fimi")


class ReadError(ValueError):
    """A transaction file that cannot be read: its path, the line at fault (if any) and why."""

    def __init__(self, path: str, line_number: int | None, reason: str) -> None:
        where = path if line_number is None else f"{path}, line {line_number}"
        super().__init__(f"{where}: {reason}")
        self.path = path
        self.line_number = line_number
        self.reason = reason

    def __reduce__(self) -> tuple[type[ReadError], tuple[str, int | None, str]]:
        # Rebuilt from its three fields, so that it survives pickling (a worker process's error
        # reaching the caller) as the same error.
        return (type(self), (self.path, self.line_number, self.reason))


@dataclass
class Progress:
    """How far a reader got: bytes of text (after inflating) and complete lines."""

    path: str
    bytes_read: int = 0
    lines_read: int = 0

    def out_of_memory(self) -> MemoryError:
        return MemoryError(
            f"out of memory while reading {self.path} "
            f"(after {self.bytes_read:,} bytes and {self.lines_read:,} lines)"
        )


def display_name(path: str) -> str:
    return "standard input" if path == STANDARD_INPUT else path


def format_by_name(path: str) -> Literal["fimi", "baskets"] | None:
    if path == STANDARD_INPUT:
        return None
    name = path.lower().removesuffix(".gz")
    if name.endswith(_BASKET_SUFFIXES):
        return "baskets"
    if name.endswith(_FIMI_SUFFIXES):
        return "fimi"
    return None


def default_separator(path: str, separator: str | None) -> str:
    """The separator given, else a tab for a .tsv file (gzipped or not) and a comma otherwise."""
    if separator is not None:
        return separator
    return "\t" if path.lower().removesuffix(".gz").endswith(".tsv") else ","


def _format_by_content(path: str, first_line: bytes | None) -> Literal["fimi", "baskets"]:
    """FIMI when the first non-blank line (None: there is none) is item ids, else an error."""
    if first_line is None or _FIMI_BYTES.fullmatch(first_line):
        return "fimi"
    raise ReadError(
        display_name(path),
        None,
        "cannot tell FIMI from baskets by its name, and its first line is not item ids; "
        "say the format (--input-format fimi or baskets; format='fimi' or 'baskets')",
    )


def open_input(path: str) -> contextlib.AbstractContextManager[BinaryIO]:
    """The file opened for reading bytes; standard input is used but left open."""
    if path == STANDARD_INPUT:
        return contextlib.nullcontext(sys.stdin.buffer)
    return open(path, "rb")


def byte_lines(stream: BinaryIO, progress: Progress) -> Iterator[bytes]:
    """The lines of `stream` without their line ends (or a leading byte-order mark), inflating
    gzip as it goes."""
    pending = bytearray()
    for chunk in _text_chunks(stream, progress):
        progress.bytes_read += len(chunk)
        if b"\n" not in chunk:
            pending += chunk
            continue
        lines = chunk.split(b"\n")
        if pending:
            lines[0] = bytes(pending) + lines[0]
        pending = bytearray(lines.pop())
        if progress.lines_read == 0:
            lines[0] = lines[0].removeprefix(_BYTE_ORDER_MARK)
        for line in lines:
            progress.lines_read += 1
            yield line.removesuffix(b"\r")
    if pending:
        if progress.lines_read == 0:
            pending = pending.removeprefix(_BYTE_ORDER_MARK)
        progress.lines_read += 1
        yield bytes(pending).removesuffix(b"\r")


def _text_chunks(stream: BinaryIO, progress: Progress) -> Iterator[bytes]:
    head = b""
    while len(head) < len(_GZIP_MAGIC):
        more = stream.read(len(_GZIP_MAGIC) - len(head))
        if not more:
            break
        head += more
    if head != _GZIP_MAGIC:
        if head:
            yield head
        while chunk := stream.read(_CHUNK):
            yield chunk
        return
    inflater = zlib.decompressobj(wbits=31)
    compressed = head
    try:
        while True:
            if not compressed:
                compressed = stream.read(_CHUNK)
                if not compressed:
                    break
            # Bounded output: a small file of repeated bytes must not inflate in one piece.
            out = inflater.decompress(compressed, _CHUNK)
            compressed = inflater.unconsumed_tail
            if out:
                yield out
            if inflater.eof:
                compressed = inflater.unused_data + compressed
                inflater = zlib.decompressobj(wbits=31)
                if not compressed:
                    compressed = stream.read(_CHUNK)
                    if not compressed:
                        return
        if not inflater.eof:
            raise zlib.error("the compressed stream ends early")
    except zlib.error as error:
        raise ReadError(
            display_name(progress.path), None, f"not a readable gzip file ({error})"
        ) from None


def fimi_items(path: str, line_number: int, line: bytes, header_hint: bool) -> list[int]:
    """The item ids of one FIMI line, or a ReadError naming the first token that is not one."""
    if _FIMI_BYTES.fullmatch(line):
        return list(map(int, line.split()))
    token = next(token for token in line.split() if not token.isdigit())
    hint = (
        "skip a header line with --header (header=True), or read item names as baskets "
        "with --input-format baskets (format='baskets')"
        if header_hint
        else "a file of item names is read as baskets: --input-format baskets (format='baskets')"
    )
    shown = token.decode("utf-8", errors="backslashreplace")
    raise ReadError(
        display_name(path), line_number, f"{shown!r} is not a non-negative integer item id; {hint}"
    )


def basket_items(path: str, line_number: int, line: bytes, separator: str) -> list[str]:
    """The item names of one basket line: stripped, empty fields skipped, CSV quoting allowed."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        raise ReadError(display_name(path), line_number, "not valid UTF-8 text") from None
    if '"' in text:
        # Each line is one basket, so a quoted field may not run on into the next line.
        try:
            fields = next(csv.reader([text], delimiter=separator, strict=True), [])
        except csv.Error as error:
            raise ReadError(display_name(path), line_number, str(error)) from None
    else:
        fields = text.split(separator)
    return [name for name in (field.strip() for field in fields) if name]


def check_separator(separator: str) -> str:
    if separator not in SEPARATORS:
        listed = ", ".join(f"{key!r} ({name})" for key, name in SEPARATORS.items())
        raise ValueError(f"separator must be one of {listed}, not {separator!r}")
    return separator


def read_names(path: str | os.PathLike[str]) -> dict[int, str]:
    """Names of FIMI ids from a file of lines "ID NAME" (the name is the rest of the line)."""
    name = os.fspath(path)
    names: dict[int, str] = {}
    seen: dict[str, int] = {}
    progress = Progress(name)
    with open_input(name) as stream:
        for line_number, line in enumerate(byte_lines(stream, progress), start=1):
            try:
                text = line.decode("utf-8").strip()
            except UnicodeDecodeError:
                raise ReadError(name, line_number, "not valid UTF-8 text") from None
            if not text:
                continue
            parts = text.split(None, 1)
            if len(parts) != 2 or not (parts[0].isascii() and parts[0].isdigit()):
                raise ReadError(name, line_number, "expected an item id and its name")
            item, label = int(parts[0]), parts[1].strip()
            if item in names:
                raise ReadError(name, line_number, f"the id {item} is named twice")
            if label in seen:
                raise ReadError(
                    name, line_number, f"the name {label!r} is also that of the id {seen[label]}"
                )
            names[item] = label
            seen[label] = item
    return names


def read_rows(
    path: str, format: Literal["auto", "fimi", "baskets"], header: bool, separator: str
) -> tuple[Literal["fimi", "baskets"], list[tuple[int, ...]] | list[list[str]]]:
    """The format taken and the rows of the file: FIMI ids as ascending, repeat-free tuples, or
    baskets of names. Raises ReadError, OSError, or MemoryError saying how far it got."""
    progress = Progress(path)
    try:
        with open_input(path) as stream:
            lines = enumerate(byte_lines(stream, progress), start=1)
            if header:
                next(lines, None)
            held: list[tuple[int, bytes]] = []
            chosen = format_by_name(path) if format == "auto" else format
            if chosen is None:
                # Only the content can tell: hold the lines up to the first non-blank one.
                for numbered in lines:
                    held.append(numbered)
                    if numbered[1].strip():
                        break
                first = held[-1][1] if held and held[-1][1].strip() else None
                chosen = _format_by_content(path, first)
            numbered_lines = itertools.chain(held, lines)
            if chosen == "fimi":
                return chosen, [
                    tuple(sorted(set(fimi_items(path, number, line, not header and number == 1))))
                    for number, line in numbered_lines
                ]
            return chosen, [
                basket_items(path, number, line, separator) for number, line in numbered_lines
            ]
    except MemoryError:
        raise progress.out_of_memory() from None


def check_baskets_as_meant(
    path: str, items: Iterable[object], row_sizes: Iterable[int], separator: str
) -> None:
    """A ReadError when baskets just read are plainly another format: every basket holds one item
    at most, and the items hold FIMI's white space between integers, or another separator."""
    labels = [str(label) for label in items]
    fimi_like = all(_FIMI_BYTES.fullmatch(label.encode()) for label in labels) and any(
        " " in label.strip() for label in labels
    )
    others = [
        other
        for other in SEPARATORS
        if other not in (separator, " ") and any(other in label for label in labels)
    ]
    if not (fimi_like or others) or any(size > 1 for size in row_sizes):
        return
    if fimi_like:
        reason = (
            "read as baskets, every line is one item of integers separated by white space: it "
            "looks like a FIMI file (--input-format fimi; format='fimi')"
        )
    else:
        name = SEPARATORS[others[0]]
        reason = (
            f"read as baskets separated by {SEPARATORS[separator]}s, every line is one item, "
            f"and the items hold {name}s: say the separator (--separator {name}; "
            f"separator={others[0]!r})"
        )
    raise ReadError(display_name(path), None, reason)


def table_fields(path: str, line_number: int, line: bytes, separator: str) -> list[str]:
    """The fields of one line of a table, stripped, empty ones kept; CSV quoting allowed."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError:
        raise ReadError(display_name(path), line_number, "not valid UTF-8 text") from None
    try:
        fields = next(csv.reader([text], delimiter=separator, strict=True), [])
    except csv.Error as error:
        raise ReadError(display_name(path), line_number, str(error)) from None
    return [field.strip() for field in fields]


def table_flag(value: str) -> bool | None:
    """A one-hot cell as a flag: 0/1 or true/false (any case); None for anything else."""
    return _TABLE_FLAGS.get(value.lower())


def table_shape(path: str, header: bool, separator: str) -> Literal["onehot", "long"] | None:
    """What the first lines of a file to be read as baskets look like, if not baskets: a one-hot
    table (a first row, then rows of as many 0/1 fields, at least two) or a long one (rows of
    two fields, the first an integer that repeats). Standard input is not looked at."""
    if path == STANDARD_INPUT:
        return None
    rows: list[list[str]] = []
    with open_input(path) as stream:
        numbered = enumerate(byte_lines(stream, Progress(path)), start=1)
        for number, line in itertools.islice(numbered, _SHAPE_LINES):
            if line.strip():
                try:
                    rows.append(table_fields(path, number, line, separator))
                except ReadError:
                    return None
    if len(rows) < 3:
        return None
    first, rest = rows[0], rows[1:]
    if len(first) >= 2 and all(
        len(row) == len(first) and all(table_flag(v) is not None for v in row) for row in rest
    ):
        return "onehot"
    body = rest if header or not first[0].isdigit() else rows
    keys = [row[0] for row in body]
    if (
        all(len(row) == 2 for row in body)
        and all(key.isdigit() for key in keys)
        and len(set(keys)) < len(keys)
    ):
        return "long"
    return None


def _column(
    path: str, role: str, wanted: str | int | None, names: list[str] | None, default: int
) -> int:
    """The position of the `role` column: named in the header row, or a position (from 0)."""
    if wanted is None:
        return default
    if isinstance(wanted, int) and not isinstance(wanted, bool):
        return wanted
    if names is None:
        raise ValueError(f"the {role} column {wanted!r} is named, so the file needs a header row")
    if wanted not in names:
        raise ReadError(display_name(path), 1, f"the header row has no {role} column {wanted!r}")
    return names.index(wanted)


def read_table(
    path: str,
    format: Literal["onehot", "long"],
    header: bool,
    separator: str,
    transaction: str | int | None = None,
    item: str | int | None = None,
) -> tuple[tuple[str | int, ...] | None, list[list[str]] | list[list[int]]]:
    """The rows of a one-hot or long table, as `Transactions.from_dataframe` reads a DataFrame.

    One-hot: a row per transaction, a field per item, each 0/1 or true/false; the labels are the
    header row's names (without a header, the column numbers from 0), returned first, and each row
    comes back as the positions of its ones. Long: a row per (transaction, item) occurrence; the
    columns are `transaction` and `item` (header names or positions; default the first two),
    the transactions come in order of first appearance, and the labels are left to the caller
    (None). Blank lines are skipped."""
    progress = Progress(path)
    shown = display_name(path)
    try:
        with open_input(path) as stream:
            lines = (
                (number, line)
                for number, line in enumerate(byte_lines(stream, progress), start=1)
                if line.strip()
            )
            names = None
            if header:
                first = next(lines, None)
                names = [] if first is None else table_fields(path, first[0], first[1], separator)
            if format == "onehot":
                if transaction is not None or item is not None:
                    raise ValueError("transaction and item name the columns of a long table")
                return _one_hot_rows(path, lines, names, separator)
            at_transaction = _column(path, "transaction", transaction, names, 0)
            at_item = _column(path, "item", item, names, 1)
            baskets: dict[str, list[str]] = {}
            # Every row as wide as the header (or the first row): a ragged file is baskets.
            width = None if names is None else len(names)
            for number, line in lines:
                fields = table_fields(path, number, line, separator)
                if width is None:
                    width = len(fields)
                if len(fields) != width or max(at_transaction, at_item) >= width:
                    raise ReadError(
                        shown,
                        number,
                        f"expected {max(width, at_transaction + 1, at_item + 1)} fields, found "
                        f"{len(fields)}; a long table has the same columns in every row",
                    )
                key, label = fields[at_transaction], fields[at_item]
                if not key or not label:
                    role = "transaction" if not key else "item"
                    raise ReadError(shown, number, f"the {role} field is empty")
                baskets.setdefault(key, []).append(label)
            return None, list(baskets.values())
    except MemoryError:
        raise progress.out_of_memory() from None


def _one_hot_rows(
    path: str, lines: Iterator[tuple[int, bytes]], names: list[str] | None, separator: str
) -> tuple[tuple[str | int, ...], list[list[int]]]:
    shown = display_name(path)
    rows: list[list[int]] = []
    width = None if names is None else len(names)
    for number, line in lines:
        fields = table_fields(path, number, line, separator)
        if width is None:
            width = len(fields)
        if len(fields) != width:
            raise ReadError(shown, number, f"expected {width} fields, found {len(fields)}")
        row = []
        for position, value in enumerate(fields):
            flag = table_flag(value)
            if flag is None:
                raise ReadError(
                    shown, number, f"{value!r} is not a one-hot flag (0/1 or true/false)"
                )
            if flag:
                row.append(position)
        rows.append(row)
    labels: tuple[str | int, ...] = tuple(range(width or 0)) if names is None else tuple(names)
    return labels, rows
