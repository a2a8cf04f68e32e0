"""What the workers of a Dask cluster run for `varnica.distributed`: reading a shard, keeping
its stores, answering a batch of count requests from them, and searching blocks of permutations.

Each worker process keeps its stores in `_HELD`, by the token of the data they belong to and the
shard number; only the functions here touch it. The client's side is `varnica.distributed`.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import threading
import time
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import distributed
import numpy as np

from . import _engine, _permutation
from ._reading import FileFormat
from ._transactions import Label, Transactions

_HELD: dict[str, dict[int, dict[str, _engine.ShardStore]]] = {}
_HELD_LOCK = threading.Lock()


@dataclass(frozen=True)
class Parsed:
    """One shard as read on a worker: its rows over its own labels, and the labels in the order
    the numbering needs (first appearance where that can decide it)."""

    transactions: Transactions
    seen: tuple[Label, ...]


@dataclass(frozen=True)
class ShardSummary:
    """What the client knows of a shard from its first reading: its labels, its number of rows
    and a digest of the rows."""

    labels: tuple[Label, ...]
    n_rows: int
    digest: str


class _QuietCounting(logging.Filter):
    """Leaves out the worker's note of every out-of-band call of `count_here`: one line per
    batch and worker at the default level would bury everything else a worker logs."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not (record.msg == "Run out-of-band function %r" and record.args == ("count_here",))


_QUIET = _QuietCounting()


def _quiet_counting() -> None:
    worker_log = logging.getLogger("distributed.worker")
    if _QUIET not in worker_log.filters:
        worker_log.addFilter(_QUIET)


def read_file(path: str, format: FileFormat, header: bool, separator: str) -> Parsed:
    transactions = Transactions.read(path, format, header=header, separator=separator)
    return Parsed(transactions, transactions.labels)


def parse_bag_partition(partition: Iterable[Iterable[Label]]) -> Parsed:
    baskets = [list(basket) for basket in partition]
    for number, basket in enumerate(baskets):
        if isinstance(basket, (str, bytes)):
            raise TypeError(
                f"basket {number} is a {type(basket).__name__}; a basket is an iterable"
            )
    seen: dict[Label, None] = {}
    for basket in baskets:
        seen.update(dict.fromkeys(basket))
    labels = tuple(seen)
    return Parsed(Transactions.from_baskets(baskets, labels), labels)


def parse_frame_partition(
    frame: Any, transaction: Hashable | None, item: Hashable | None
) -> Parsed:
    if transaction is None:
        parsed = Transactions.from_dataframe(frame)
        return Parsed(parsed, parsed.labels)
    parsed = Transactions.from_dataframe(frame, transaction=transaction, item=item)
    pd = sys.modules["pandas"]
    seen = tuple(pd.unique(frame[item]).tolist()) if len(frame) else ()
    return Parsed(parsed, seen)


def labels_of(parsed: Parsed) -> tuple[tuple[Label, ...], tuple[Label, ...], int, str]:
    transactions = parsed.transactions
    return transactions.labels, parsed.seen, len(transactions), transactions._rows_digest()


def _shard_change(transactions: Transactions, expected: ShardSummary) -> str | None:
    """How a shard read again differs from its first reading, or None."""
    if transactions.labels != expected.labels:
        now, then = set(transactions.labels), set(expected.labels)
        new, gone = sorted(map(repr, now - then)), sorted(map(repr, then - now))
        parts = [f"{len(new)} new ({', '.join(new[:3])})"] if new else []
        parts += [f"{len(gone)} gone ({', '.join(gone[:3])})"] if gone else []
        return "its items differ: " + ("; ".join(parts) or "the same items in another order")
    if len(transactions) != expected.n_rows:
        return f"it holds {len(transactions)} rows, not {expected.n_rows}"
    if transactions._rows_digest() != expected.digest:
        return "its rows differ, though its items and number of rows are the same"
    return None


def load_shard(
    parsed: Parsed,
    token: str,
    shard: int,
    expected: ShardSummary,
    columns: list[int],
    k: int,
    parts: dict[str, bytes | None],
    dask_worker: Any = None,
) -> tuple[str, dict[str, tuple[int, list[int]]]]:
    """Builds the shard's stores on this worker: one per part, the rows of a part being those
    whose bit is set in its mask (every row without one). Returns where they are held, and each
    part's rows and supports."""
    transactions = parsed.transactions
    change = _shard_change(transactions, expected)
    if change is not None:
        raise RuntimeError(
            f"shard {shard} is not what it was when it was first read: {change}; the data "
            "changed, and the search stops rather than mix old and new rows"
        )
    worker = dask_worker if dask_worker is not None else distributed.get_worker()
    _quiet_counting()
    data = transactions.data
    stores: dict[str, _engine.ShardStore] = {}
    summary: dict[str, tuple[int, list[int]]] = {}
    for name, mask in parts.items():
        if mask is None:
            rows: Sequence[tuple[int, ...]] = data
        else:
            flags = np.unpackbits(np.frombuffer(mask, dtype=np.uint8), bitorder="little")
            rows = [data[r] for r in np.flatnonzero(flags[: len(data)]).tolist()]
        store = _engine.ShardStore(rows, k, columns=columns)
        stores[name] = store
        summary[name] = (store.n_rows, store.supports())
    with _HELD_LOCK:
        # Beside the parts this worker holds of the shard already (a holdout split adds two).
        _HELD.setdefault(token, {}).setdefault(shard, {}).update(stores)
    return worker.address, summary


async def count_here(
    token: str,
    part: str,
    requests: list[tuple[tuple[int, ...], tuple[int, ...] | None]],
    assignment: dict[str, list[int]],
    dask_worker: Any = None,
) -> tuple[list[int], bytes | None, float]:
    """The shards assigned to this worker that it lacks, else the summed counts of those it
    holds (one flat answer), and the seconds spent counting them."""
    shards = assignment.get(dask_worker.address, [])
    with _HELD_LOCK:
        held = _HELD.get(token, {})
        stores = [held[shard][part] for shard in shards if shard in held]
        missing = [shard for shard in shards if shard not in held]
    if missing or not stores:
        return missing, None, 0.0

    def count_all() -> tuple[bytes, float]:
        started = time.perf_counter()
        # One answer for every store held: each request's counts summed before they are listed,
        # in 32-bit words where they fit.
        total = _engine.count_shards_flat(stores, requests, narrow=True)
        return total, time.perf_counter() - started

    # The counting gives up the interpreter lock, so the worker's event loop runs on meanwhile.
    total, seconds = await asyncio.get_running_loop().run_in_executor(None, count_all)
    return [], total, seconds


def forget(token: str) -> None:
    with _HELD_LOCK:
        _HELD.pop(token, None)


def minima_block(
    search: _permutation.PermutationSearch, first: int, count: int, time_limit: float | None
) -> list[float] | None:
    """One worker's block of permutations, on the worker's own threads unless told; None when
    `time_limit` passes first (the client stops waiting for the blocks at the same time)."""
    threads = None
    if search.keywords.get("threads") is None:
        threads = distributed.get_worker().state.nthreads
    return search.minima(first, count, threads, time_limit)
