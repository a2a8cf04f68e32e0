"""What the workers of a Dask cluster run for `varnica.distributed`: reading a shard, keeping
its stores, answering a batch of count requests from them and summing the answers of several
workers, and searching blocks of permutations.

Each worker process keeps its stores in `_HELD`, by the token of the data they belong to and the
shard number; only the functions here touch it. The client's side is `varnica.distributed`.
"""

from __future__ import annotations

import asyncio
import sys
import threading
import time
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any, cast

import distributed
import numpy as np
from distributed.core import send_recv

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
    worker.handlers.setdefault(SUBTREE_SUM, take_subtree_sum)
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


# A worker's sum of a batch, kept until its parent in the tree of workers takes it: by (token,
# batch number, the worker's address); and the batches that reached the worker, by the same key.
_SUMS: dict[tuple[str, int, str], asyncio.Future[dict[str, Any]]] = {}
_STARTED: set[tuple[str, int, str]] = set()

# The handler by which a worker's parent takes its sum.
SUBTREE_SUM = "varnica_subtree_sum"

# How long a worker waits for a batch that its parent asks for to reach it, before it tells the
# parent that it cannot answer (the scheduler never sent it the batch).
_BATCH_ARRIVAL_SECONDS = 10.0

# How long a worker tries to reach a child in the tree; a live worker answers in milliseconds.
_PEER_CONNECT_SECONDS = 3.0


def _count_shards(
    token: str,
    part: str,
    requests: list[tuple[tuple[int, ...], tuple[int, ...] | None]],
    shards: list[int],
) -> dict[str, Any]:
    """The counts of these shards' stores of `part`, summed (one flat answer in 32-bit words
    where they fit), or the shards this worker lacks; and the seconds spent counting."""
    with _HELD_LOCK:
        held = _HELD.get(token, {})
        stores = [held[shard][part] for shard in shards if shard in held]
        missing = [shard for shard in shards if shard not in held]
    if missing or not stores:
        return _answer(None, missing)
    started = time.perf_counter()
    # Each request's rows intersected once per shard and its counts summed before they are
    # listed, with the interpreter lock given up.
    answer = _engine.count_shards_flat(stores, requests, narrow=True)
    return _answer(answer, [], time.perf_counter() - started)


def _answer(
    answer: bytes | None,
    missing: list[int],
    seconds: float = 0.0,
    unreachable: list[str] | None = None,
) -> dict[str, Any]:
    """A worker's answer as it travels: the summed counts (None where some are missing), the
    shards that were not held, the workers that could not be reached, the slowest counting."""
    return {
        "answer": answer,
        "missing": missing,
        "unreachable": unreachable or [],
        "seconds": seconds,
    }


def _summed(parts: list[dict[str, Any]], n_requests: int, width: int) -> dict[str, Any]:
    missing = [shard for part in parts for shard in part["missing"]]
    unreachable = [address for part in parts for address in part["unreachable"]]
    seconds = max(part["seconds"] for part in parts)
    answers = [part["answer"] for part in parts]
    if missing or unreachable or any(answer is None for answer in answers):
        return _answer(None, missing, seconds, unreachable)
    if len(answers) == 1:
        return parts[0]
    summed = _engine.sum_flat(cast(list[bytes], answers), n_requests, width, narrow=True)
    return _answer(summed, [], seconds)


async def take_subtree_sum(token: str, batch: int, address: str) -> dict[str, Any]:
    """The handler of SUBTREE_SUM: this worker's sum of the batch, once made (a worker's parent
    asks for it as soon as the batch reaches the parent, so it may come first)."""
    key = (token, batch, address)
    waited = 0.0
    while key not in _STARTED:
        if waited > _BATCH_ARRIVAL_SECONDS:
            return _answer(None, [], 0.0, [address])
        await asyncio.sleep(0.002)
        waited += 0.002
    try:
        return await _sum_slot(key)
    finally:
        _SUMS.pop(key, None)
        _STARTED.discard(key)


def _sum_slot(key: tuple[str, int, str]) -> asyncio.Future[dict[str, Any]]:
    slot = _SUMS.get(key)
    if slot is None:
        slot = _SUMS[key] = asyncio.get_running_loop().create_future()
    return slot


async def _sum_of(child: str, token: str, batch: int, dask_worker: Any) -> dict[str, Any]:
    """The sum of a child in the tree, asked through the worker's pool of connections; a child
    that cannot be reached within _PEER_CONNECT_SECONDS (a worker that died) is reported."""
    pool = dask_worker.rpc
    try:
        comm = await pool.connect(child, timeout=_PEER_CONNECT_SECONDS)
    except Exception:  # no process listens there any more
        return _answer(None, [], 0.0, [child])
    try:
        return cast(
            "dict[str, Any]",
            await send_recv(comm, op=SUBTREE_SUM, token=token, batch=batch, address=child),
        )
    except Exception:  # the child died while it counted, or its handler failed
        return _answer(None, [], 0.0, [child])
    finally:
        pool.reuse(child, comm)


async def count_in_tree(
    token: str,
    part: str,
    requests: list[tuple[tuple[int, ...], tuple[int, ...] | None]],
    batch: int,
    width: int,
    tree: dict[str, tuple[list[int], list[str]]],
    root: str,
    dask_worker: Any = None,
) -> dict[str, Any] | None:
    """This worker's part of a batch: it counts its shards (`tree[address][0]`) and sums that
    with the sums of its children in the tree of workers (`tree[address][1]`), taken from them
    while it counts. The root returns the sum of all; every other worker keeps its sum until
    its parent takes it and returns None. Shards not held and workers not reached travel up in
    the answer instead of counts."""
    address = dask_worker.address
    if address not in tree:
        return None
    shards, children = tree[address]
    key = (token, batch, address)
    for stale in [k for k in _SUMS if k[0] == token and k[2] == address and k[1] < batch]:
        # A parent lost before it took the sum of an earlier batch.
        _SUMS.pop(stale).cancel()
        _STARTED.discard(stale)
    slot = _sum_slot(key)
    _STARTED.add(key)
    loop = asyncio.get_running_loop()
    try:
        parts = await asyncio.gather(
            loop.run_in_executor(None, _count_shards, token, part, requests, shards),
            *(_sum_of(child, token, batch, dask_worker) for child in children),
        )
        total = await loop.run_in_executor(None, _summed, list(parts), len(requests), width)
    except BaseException:
        if not slot.done():
            slot.set_result(_answer(None, [], 0.0, [address]))
        raise
    if address == root:
        _SUMS.pop(key, None)
        _STARTED.discard(key)
        return total
    slot.set_result(total)
    return None


def forget(token: str) -> None:
    with _HELD_LOCK:
        _HELD.pop(token, None)
    for key in [key for key in _SUMS if key[0] == token]:
        _SUMS.pop(key).cancel()
    _STARTED.difference_update([key for key in _STARTED if key[0] == token])


def minima_block(
    search: _permutation.PermutationSearch, first: int, count: int, time_limit: float | None
) -> list[float] | None:
    """One worker's block of permutations, on the worker's own threads unless told; None when
    `time_limit` passes first (the client stops waiting for the blocks at the same time)."""
    threads = None
    if search.keywords.get("threads") is None:
        threads = distributed.get_worker().state.nthreads
    return search.minima(first, count, threads, time_limit)
