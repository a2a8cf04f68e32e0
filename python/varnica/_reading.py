"""Reading transaction files: streamed line by line, gzip or not, from a path or standard input.

The file's bytes are read in chunks and cut at b"\\n" (a trailing b"\\r" is dropped), so the
whole text is never held at once; only the rows made from it are kept. A gzip stream is
recognised by its magic bytes and inflated chunk by chunk, members one after another. The reader
counts the bytes and lines it has passed, so that running out of memory can be reported with
how far it got.

The format is said, not guessed from the content: "fimi" and "baskets" say it outright; "auto"
goes by the file name (.csv, .tsv, .basket, .baskets: baskets; .dat, .fimi: FIMI; a .gz suffix
is looked through) and, for any other name or standard input, takes FIMI when the first
non-blank line is integers separated by white space, and otherwise stops with an error asking
for the format.
"""

from __future__ import annotations

import contextlib
import csv
import itertools
import os
import re
import sys
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import BinaryIO, Literal

__all__ = ["STANDARD_INPUT", "FileFormat", "Progress", "ReadError", "read_names", "read_rows"]

FileFormat = Literal["auto", "fimi", "baskets"]

# The path that stands for standard input, as on most command lines.
STANDARD_INPUT = "-"

SEPARATORS = {",": "comma", ";": "semicolon", "\t": "tab", " ": "space"}

_CHUNK = 1 << 20
_GZIP_MAGIC = b"\x1f\x8b"
_BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# ASCII white space as bytes.split() cuts at it, and digits: a line of this is a FIMI line.
_FIMI_BYTES = re.compile(rb"[0-9 \t\r\x0b\x0c]*")
_BASKET_SUFFIXES = (".csv", ".tsv", ".basket", ".baskets")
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
    path: str, format: FileFormat, header: bool, separator: str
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
