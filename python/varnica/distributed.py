"""The rule search and Tarone's correction on row shards held by the workers of a Dask cluster.

`find_rules(source, client, ...)` returns exactly the rules of `varnica.find_rules` on the same
rows, with the same options; `tarone(source, client, alpha=...)` exactly `varnica.tarone`'s
result. The source is a glob of transaction files (FIMI or baskets, gzipped or not; each file a
shard), a Dask bag of transactions or a Dask DataFrame in long or one-hot form (each partition a
shard).

How it runs. The workers read the shards and keep them, each in the engine's compact store
(`varnica._engine.ShardStore`); no transaction passes through the client. A first pass brings
every shard's item labels and row count to the client, which numbers the labels exactly as
`varnica.Transactions` numbers them for the same rows, so indices, ties and results agree with
the single-machine search. Loading the stores gives every support. The search itself runs on the
client (`varnica._engine.search_counted`); whenever it needs counts it sends one batch of requests
to every worker holding shards, in one message per worker, and sums their answers. Counts are
integers and their sum is exact, so the search sees the very counts a single store of all rows
gives, and makes the same choices.

A worker that is lost while the shards are held (its process dies, or it leaves the cluster) is
noticed at the next batch: its shards are read again on the remaining workers, each checked to
give the same labels, the same rows (a digest of them taken at the first reading) and the same
supports as before, and the batch is counted again. When that
cannot be done the search fails with a RuntimeError; it never goes on with counts that miss a
shard.

`ShardedData` keeps the shards loaded between calls, for several searches over the same data.
"""

from __future__ import annotations

import asyncio
import glob as globbing
import itertools
import os
import pickle
import time
import uuid
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, cast

try:
    import distributed
    import numpy as np
except ImportError as error:  # pragma: no cover - depends on what is installed
    raise ImportError(
        "varnica.distributed needs dask[distributed] and numpy; install them with "
        "pip install 'varnica[distributed]'"
    ) from error

import varnica_bnb_extension as _extension

from . import _engine, _permutation
from ._optional import loaded
from ._options import (
    EMPTY_INPUT,
    SearchOptions,
    check_alpha,
    check_options,
)
from ._reading import FileFormat, check_separator
from ._results import RuleList
from ._search import (
    LocalCounts,
    PermutationProgress,
    Report,
    find_rules_options,
    held_positions,
    search,
    takes_find_rules_options,
)
from ._shard_work import (
    Parsed,
    ShardSummary,
    count_in_tree,
    forget,
    labels_of,
    load_shard,
    minima_block,
    parse_bag_partition,
    parse_frame_partition,
    read_file,
)
from ._transactions import Label, Transactions, _order_labels

__all__ = [
    "DistributedStats",
    "ShardedData",
    "ShardedTransactions",
    "find_rules",
    "permutation_test",
    "tarone",
]

# Attempts at a batch when workers are lost meanwhile; each attempt first reloads the shards of
# the workers lost.
_ATTEMPTS = 4

# The parts of the data a search counts on: every row, or one side of a holdout split.
_ALL = "all"

# Each permutation moves labels between rows of different shards.
_PERMUTATIONS_ARE_LOCAL = (
    "significance='permutation' permutes rows across the shards; run it on Transactions with "
    "varnica.distributed.permutation_test(transactions, client, ...), which spreads the "
    "permutations over the workers"
)


# ---------------------------------------------------------------------------------------------
# The client's side.


class ShardedTransactions(Transactions):
    """The labels and row count of data whose rows are held by the workers, for a RuleList: the
    rows themselves are not here (`data` raises)."""

    __slots__ = ("_n_rows",)

    _n_rows: int

    @classmethod
    def _of(cls, labels: tuple[Label, ...], n_rows: int) -> ShardedTransactions:
        made = cast(ShardedTransactions, cls._trusted((), labels))
        made._n_rows = n_rows
        return made

    @property
    def data(self) -> tuple[tuple[int, ...], ...]:
        raise TypeError("the rows are held by the workers of the cluster, not by the client")

    def __len__(self) -> int:
        return self._n_rows

    def __eq__(self, other: object) -> bool:
        return self is other

    def __hash__(self) -> int:
        return id(self)

    def __repr__(self) -> str:
        return f"ShardedTransactions(n_transactions={self._n_rows}, n_items={self.n_items})"


@dataclass
class DistributedStats:
    """What the searches on a ShardedData cost in messages: batches sent (`count_calls`),
    requests in them, seconds spent waiting for answers (`round_trip_seconds`, counting
    included) and, of those, the seconds of the slowest worker's counting in each batch
    (`counting_seconds`), bytes of requests sent (once per worker) and of answers received, and
    shards read again after a worker was lost."""

    count_calls: int = 0
    requests: int = 0
    round_trip_seconds: float = 0.0
    counting_seconds: float = 0.0
    bytes_sent: int = 0
    bytes_received: int = 0
    shards_reloaded: int = 0


@dataclass
class _Part:
    n_rows: int
    supports: list[int]
    masks: dict[int, bytes] = field(default_factory=dict)  # by shard; none for every row
    loaded: bool = False
    # The checkpoints of the log-factorial table of n_rows rows (16 bytes per 4096 rows), made
    # on first use and shared by every search of the part: the client keeps no per-row table.
    checkpoints: bytes | None = None

    def ln_factorials(self) -> bytes:
        if self.checkpoints is None:
            self.checkpoints = _engine.ln_factorial_checkpoints(self.n_rows)
        return self.checkpoints


class ShardedData:
    """Transactions held in shards by the workers of a Dask cluster, loaded once.

    `source`: a glob (or a list) of transaction files, a Dask bag of baskets, or a Dask
    DataFrame (one-hot, or long form with `transaction` and `item` naming its columns). Files
    are read with `format`, `header` and `separator` as `Transactions.read` reads them; each
    file, bag partition or DataFrame partition is a shard. A long-form DataFrame is first
    shuffled on its transaction column (unless it has one partition), so that each transaction
    lies in one shard. Use it as a context manager, or call `close()`, to free the workers'
    stores.
    """

    def __init__(
        self,
        source: Any,
        client: distributed.Client,
        *,
        format: FileFormat = "auto",
        header: bool = False,
        separator: str = ",",
        transaction: Hashable | None = None,
        item: Hashable | None = None,
    ) -> None:
        if not isinstance(client, distributed.Client):
            raise TypeError(
                f"client must be a dask.distributed.Client, not {type(client).__name__}"
            )
        self._client = client
        self._token = f"varnica-{uuid.uuid4().hex}"
        self.stats = DistributedStats()
        self._readers, self._one_hot = _shard_readers(
            source, client, format, header, separator, transaction, item
        )
        self._parts: dict[str, _Part] = {}
        self._where: dict[int, str] = {}
        # Each shard's rows and supports in each part, to check a shard read again against.
        self._shard_parts: dict[tuple[int, str], tuple[int, list[int]]] = {}
        self._batches = itertools.count()
        self._closed = False
        try:
            self._load_all()
        except BaseException:
            self.close()
            raise

    # --- loading ---

    def _load_all(self) -> None:
        client = self._client
        parsed = [reader() for reader in self._readers]
        firsts = client.gather(  # type: ignore[no-untyped-call]
            [client.submit(labels_of, p, pure=False) for p in parsed]
        )
        self._summaries = [ShardSummary(labels, n, digest) for labels, _, n, digest in firsts]
        if self._one_hot:
            # A one-hot frame's columns are its labels, in column order, in every partition.
            labels = firsts[0][0] if firsts else ()
        else:
            labels = _order_labels(
                dict.fromkeys(itertools.chain.from_iterable(s for _, s, _, _ in firsts))
            )
        self.labels: tuple[Label, ...] = tuple(labels)
        index = {label: number for number, label in enumerate(self.labels)}
        self._columns = [[index[label] for label in s.labels] for s in self._summaries]
        self.n_rows = sum(s.n_rows for s in self._summaries)
        self.transactions = ShardedTransactions._of(self.labels, self.n_rows)
        offsets = list(itertools.accumulate((s.n_rows for s in self._summaries), initial=0))
        self._offsets = offsets
        self._parts[_ALL] = _Part(0, [])
        self._load(list(range(len(self._readers))), parsed, {_ALL})
        del parsed

    def _load(self, shards: list[int], parsed: list[Any] | None, names: set[str]) -> None:
        """Loads the named parts of these shards (reading them again unless `parsed` has them)
        and records where they are held; a part's rows and supports are summed the first time
        and checked against those sums when a shard is loaded again."""
        client = self._client
        if parsed is None:
            parsed = [self._readers[shard]() for shard in shards]
        k = max(len(self.labels) - 1, 0)
        held_at = {shard: self._where[shard] for shard in shards if shard in self._where}
        futures = [
            client.submit(
                load_shard,
                p,
                self._token,
                shard,
                self._summaries[shard],
                self._columns[shard],
                k,
                {name: self._parts[name].masks.get(shard) for name in names},
                pure=False,
                # New parts go to the worker that holds the shard's others, as long as it is there.
                **(
                    {"workers": [held_at[shard]], "allow_other_workers": True}
                    if shard in held_at
                    else {}
                ),
            )
            for shard, p in zip(shards, parsed)
        ]
        loaded_shards = client.gather(futures)  # type: ignore[no-untyped-call]
        del futures, parsed
        fresh = {name for name in names if not self._parts[name].loaded}
        sums = {name: [0] * len(self.labels) for name in fresh}
        for shard, (address, summary) in zip(shards, loaded_shards):
            self._where[shard] = address
            for name, (n_rows, supports) in summary.items():
                if name in fresh:
                    self._parts[name].n_rows += n_rows
                    sums[name] = [a + b for a, b in zip(sums[name], supports)]
                elif self._shard_parts[(shard, name)] != (n_rows, supports):
                    raise RuntimeError(
                        f"shard {shard}, read again after its worker was lost, gives other "
                        "counts than when it was first read; the data changed, and the search "
                        "stops rather than mix them"
                    )
                self._shard_parts[(shard, name)] = (n_rows, supports)
        for name in fresh:
            self._parts[name].supports = sums[name]
            self._parts[name].loaded = True
        # A shard whose worker left meanwhile now lives elsewhere: its other parts follow it.
        moved = [
            shard
            for shard, (address, _) in zip(shards, loaded_shards)
            if shard in held_at and held_at[shard] != address
        ]
        others = set(self._parts) - names
        if moved and others:
            self._load(moved, None, others)

    def _reload_lost(self, lost: Iterable[int]) -> None:
        shards = sorted(set(lost))
        if not self._client.scheduler_info().get("workers"):
            raise RuntimeError("no worker is left in the cluster to read the lost shards again")
        self._load(shards, None, set(self._parts))
        self.stats.shards_reloaded += len(shards)

    # --- counting ---

    def _count(
        self, part: str, requests: list[tuple[tuple[int, ...], tuple[int, ...] | None]]
    ) -> list[bytes]:
        """The answer of every shard's store of `part` to `requests`, summed on the cluster: one
        flat answer (the bytes of `_engine.sum_flat`, in 32-bit words where they fit), in a
        list."""
        requests = [
            (tuple(itemset), None if candidates is None else tuple(candidates))
            for itemset, candidates in requests
        ]
        stats = self.stats
        stats.count_calls += 1
        stats.requests += len(requests)
        request_bytes = len(pickle.dumps(requests, protocol=pickle.HIGHEST_PROTOCOL))
        last_failure: BaseException | None = None
        for _ in range(_ATTEMPTS):
            assignment: dict[str, list[int]] = {}
            for shard, address in sorted(self._where.items()):
                assignment.setdefault(address, []).append(shard)
            order = list(assignment)
            # A tree of the workers, each the parent of the two after it in the heap's order: the
            # answers are summed on the way to the root, and the client receives the root's.
            tree = {
                address: (shards, order[2 * at + 1 : 2 * at + 3])
                for at, (address, shards) in enumerate(assignment.items())
            }
            started = time.perf_counter()
            replies = self._client.run(
                count_in_tree,
                self._token,
                part,
                requests,
                next(self._batches),
                len(self.labels),
                tree,
                order[0],
                # To every worker the scheduler knows: one it has seen leave is then not waited
                # for, and a shard it held shows up as missing from the replies.
                on_error="return",
            )
            stats.round_trip_seconds += time.perf_counter() - started
            stats.bytes_sent += request_bytes * len(replies)
            unreachable = set()
            for address in assignment:
                reply = replies.get(address)
                if isinstance(reply, (ValueError, TypeError, MemoryError)):
                    raise reply
                if isinstance(reply, BaseException) or address not in replies:
                    last_failure = reply if isinstance(reply, BaseException) else None
                    unreachable.add(address)
            total = replies.get(order[0])
            if isinstance(total, dict):
                if total["answer"] is not None:
                    stats.bytes_received += len(total["answer"])
                    stats.counting_seconds += total["seconds"]
                    return [total["answer"]]
                unreachable.update(total["unreachable"])
            lost = [shard for address in unreachable for shard in assignment.get(address, [])]
            if isinstance(total, dict):
                lost += total["missing"]
            if not lost:
                raise RuntimeError(
                    "the workers' answers to a batch of counts are incomplete, and no shard is "
                    "missing"
                ) from last_failure
            self._reload_lost(lost)
        raise RuntimeError(
            f"workers were lost during the search {_ATTEMPTS} times in a row while counting one "
            "batch; the search stops rather than go on without their shards"
        ) from last_failure

    # --- the searches ---

    @takes_find_rules_options
    def find_rules(self, **options: Any) -> RuleList:
        """`varnica.find_rules` on these rows, with the same options and the same result; see
        `find_rules` of this module."""
        self._check_open()
        given = find_rules_options("ShardedData.find_rules", options)
        progress = given.pop("progress")
        checked = check_options(self.transactions, **given)
        if checked.significance == "permutation":
            raise ValueError(_PERMUTATIONS_ARE_LOCAL)
        return search(checked, _ShardCounts(self, _ALL), progress)

    def tarone(self, alpha: float | None = None) -> _extension.TaroneResult:
        """`varnica.tarone` on these rows: computed from the summed supports alone."""
        self._check_open()
        if alpha is not None:
            alpha = check_alpha(alpha)
        self._check_not_empty()
        return self._tarone(_ALL, alpha)

    def _tarone(self, part: str, alpha: float | None) -> _extension.TaroneResult:
        counts = self._parts[part]
        return _engine.tarone_of_supports(
            counts.n_rows, counts.supports, alpha, ln_factorials=counts.ln_factorials()
        )

    def _check_not_empty(self) -> None:
        if not self.labels or self.n_rows == 0:
            raise ValueError(EMPTY_INPUT)

    def _split(self, holdout: float, seed: int) -> tuple[str, str]:
        """The parts of the exploratory and the held-out rows of `find_rules`'s split (the same
        rows, by their position in the shards one after the other), loaded on first use."""
        n = self.n_rows
        explored, held = f"explored-{holdout!r}-{seed}", f"held-{holdout!r}-{seed}"
        if explored in self._parts:
            return explored, held
        is_held = np.zeros(n, dtype=bool)
        is_held[np.asarray(held_positions(n, holdout, seed), dtype=np.int64)] = True
        explored_part, held_part = _Part(0, []), _Part(0, [])
        for shard in range(len(self._readers)):
            flags = is_held[self._offsets[shard] : self._offsets[shard + 1]]
            held_part.masks[shard] = np.packbits(flags, bitorder="little").tobytes()
            explored_part.masks[shard] = np.packbits(~flags, bitorder="little").tobytes()
        self._parts[explored] = explored_part
        self._parts[held] = held_part
        self._load(list(range(len(self._readers))), None, {explored, held})
        return explored, held

    def _frequencies(
        self, part: str, itemsets: Iterable[tuple[int, ...]]
    ) -> dict[tuple[int, ...], int]:
        """fr of each itemset (ascending, non-empty) over `part`, in one batch."""
        wanted = sorted({tuple(sorted(itemset)) for itemset in itemsets})
        if not wanted:
            return {}
        total = _engine.sum_flat(
            self._count(part, [(itemset, ()) for itemset in wanted]), len(wanted), len(self.labels)
        )
        frequencies = np.frombuffer(total, dtype=np.uint64)[: len(wanted)].tolist()
        return dict(zip(wanted, frequencies))

    # --- lifetime ---

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("this ShardedData is closed; its shards were freed")

    def close(self) -> None:
        """Frees the stores on the workers."""
        if self._closed:
            return
        self._closed = True
        try:
            self._client.run(forget, self._token, on_error="ignore")
        except (OSError, RuntimeError):  # the cluster is gone already
            pass

    def __enter__(self) -> ShardedData:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"ShardedData(shards={len(self._readers)}, n_transactions={self.n_rows}, "
            f"n_items={len(self.labels)})"
        )


class _ShardCounts:
    """One part of the shards as the rows of a search: searched on the client with the
    workers' counts (`ShardedData._count`)."""

    def __init__(self, data: ShardedData, part: str) -> None:
        self._data = data
        self._part = part
        self.transactions = ShardedTransactions._of(data.labels, data._parts[part].n_rows)

    def search(self, keywords: Mapping[str, Any], progress: Report) -> _engine.SearchResult:
        data, part = self._data, self._data._parts[self._part]
        return _engine.search_counted(
            part.n_rows,
            part.supports,
            lambda requests: data._count(self._part, requests),
            len(data.labels) - 1,
            progress=progress,
            ln_factorials=part.ln_factorials(),
            flat=True,
            **keywords,
        )

    def frequencies(self) -> _ShardFrequencies:
        return _ShardFrequencies(self._data, self._part)

    def m_eff(self, alpha: float) -> float | None:
        return self._data._tarone(self._part, alpha).m_eff

    def split(self, holdout: float, seed: int) -> tuple[_ShardCounts, _ShardCounts]:
        explored, held = self._data._split(holdout, seed)
        return _ShardCounts(self._data, explored), _ShardCounts(self._data, held)

    def permutations(
        self, options: SearchOptions, censor: float | None
    ) -> _permutation.PermutationSearch:
        raise ValueError(_PERMUTATIONS_ARE_LOCAL)


class _ShardFrequencies:
    """fr over one part of the shards, for the redundancy flags and the holdout test: the
    itemsets prepared for are counted in one batch."""

    def __init__(self, data: ShardedData, part: str) -> None:
        self._data = data
        self._part = part
        self._known: dict[tuple[int, ...], int] = {}

    @property
    def n(self) -> int:
        return self._data._parts[self._part].n_rows

    @property
    def ln_factorials(self) -> bytes:
        return self._data._parts[self._part].ln_factorials()

    def prepare(self, itemsets: Iterable[tuple[int, ...]]) -> None:
        self._known = self._data._frequencies(self._part, itemsets)

    def frequency(self, items: tuple[int, ...]) -> int:
        return self._known[tuple(sorted(items))]


def _shard_readers(
    source: Any,
    client: distributed.Client,
    format: FileFormat,
    header: bool,
    separator: str,
    transaction: Hashable | None,
    item: Hashable | None,
) -> tuple[list[Callable[[], Any]], bool]:
    """For each shard, a function that submits its reading and returns the future of its
    `Parsed` rows (called again to read a shard anew); and whether the labels are a one-hot
    frame's columns."""
    if isinstance(source, (str, os.PathLike)) or (
        isinstance(source, Sequence)
        and source
        and all(isinstance(p, (str, os.PathLike)) for p in source)
    ):
        if format not in ("auto", "fimi", "baskets"):
            raise ValueError(f"format must be one of 'auto', 'fimi', 'baskets', not {format!r}")
        check_separator(separator)
        paths = _expand(source)

        def file_reader(path: str) -> Callable[[], Any]:
            return lambda: client.submit(read_file, path, format, header, separator, pure=False)

        return [file_reader(path) for path in paths], False
    bag = loaded("dask.bag")
    if bag is not None and isinstance(source, bag.Bag):
        parts = source.to_delayed()
        return [_delayed_reader(client, parse_bag_partition, part) for part in parts], False
    frames = loaded("dask.dataframe")
    if frames is not None and isinstance(source, frames.DataFrame):
        if (transaction is None) != (item is None):
            raise ValueError(
                "give both transaction= and item= for a long-format DataFrame, "
                "or neither for a one-hot one"
            )
        if transaction is not None:
            for role, name in (("transaction", transaction), ("item", item)):
                if name not in source.columns:
                    raise ValueError(f"the DataFrame has no {role} column {name!r}")
            if source.npartitions > 1:
                source = source.shuffle(on=transaction)
        parts = source.to_delayed()
        readers = [
            _delayed_reader(client, parse_frame_partition, part, transaction, item)
            for part in parts
        ]
        return readers, transaction is None
    raise TypeError(
        "source must be a glob or list of transaction files, a dask.bag.Bag of baskets or a "
        f"dask.dataframe.DataFrame, not {type(source).__name__}"
    )


def _delayed_reader(
    client: distributed.Client, parse: Callable[..., Parsed], part: Any, *args: Any
) -> Callable[[], Any]:
    from dask.delayed import delayed

    return lambda: client.compute(delayed(parse, pure=False)(part, *args))  # type: ignore[no-untyped-call]


def _expand(source: Any) -> list[str]:
    patterns = [source] if isinstance(source, (str, os.PathLike)) else list(source)
    paths: list[str] = []
    for pattern in patterns:
        text = os.fspath(pattern)
        matches = sorted(globbing.glob(text)) if globbing.has_magic(text) else [text]
        if not matches:
            raise FileNotFoundError(f"no file matches {text!r}")
        paths.extend(matches)
    return paths


def find_rules(
    source: Any,
    client: distributed.Client,
    *,
    format: FileFormat = "auto",
    header: bool = False,
    separator: str = ",",
    transaction: Hashable | None = None,
    item: Hashable | None = None,
    **options: Any,
) -> RuleList:
    """The rules of `varnica.find_rules(transactions, **options)` on the rows of `source`,
    searched on `client`'s cluster with the rows held by its workers.

    `source`: a glob of transaction files (or a list of paths or globs; each file a shard, read
    with `format`, `header` and `separator` as `Transactions.read` reads them), a Dask bag of
    baskets, or a Dask DataFrame, one-hot or in long form (`transaction` and `item` name its
    columns). `options` are those of `varnica.find_rules`, with the same defaults, checks and
    meanings; the rules are the same, bit for bit, as those of `varnica.find_rules` on the same
    rows (the files one after the other, or the partitions in order). The RuleList's
    `transactions` hold the labels and the number of rows only. A worker lost during the search
    is replaced by reading its shards again elsewhere; see the module's notes.
    """
    with ShardedData(
        source,
        client,
        format=format,
        header=header,
        separator=separator,
        transaction=transaction,
        item=item,
    ) as data:
        return data.find_rules(**options)


def tarone(
    source: Any,
    client: distributed.Client,
    alpha: float | None = None,
    *,
    format: FileFormat = "auto",
    header: bool = False,
    separator: str = ",",
    transaction: Hashable | None = None,
    item: Hashable | None = None,
) -> _extension.TaroneResult:
    """`varnica.tarone` on the rows of `source` (as for `find_rules`): Tarone's analysis needs
    only the number of rows and every support, which the workers count and the client sums."""
    if alpha is not None and not isinstance(alpha, (int, float)):
        raise TypeError(f"alpha must be a real number or None, not {type(alpha).__name__}")
    with ShardedData(
        source,
        client,
        format=format,
        header=header,
        separator=separator,
        transaction=transaction,
        item=item,
    ) as data:
        return data.tarone(alpha)


def permutation_test(
    transactions: Transactions, client: distributed.Client, **options: Any
) -> RuleList:
    """`varnica.find_rules(transactions, significance="permutation", **options)`, with the
    permutations' searches spread over the workers of `client`'s cluster: the same rules and
    the same minima, bit for bit, for any number of workers.

    The search of the rules themselves runs here; the transactions are sent once to every
    worker, and each worker searches blocks of consecutive permutations on its threads
    (`threads`, if given, else each worker's own thread count). Permutation j is made from
    (seed, j) alone, so which worker searches it changes nothing.
    """
    if not isinstance(transactions, Transactions):
        raise TypeError(f"expected Transactions, not {type(transactions).__name__}")
    if options.get("significance", "permutation") != "permutation":
        raise ValueError("permutation_test runs significance='permutation' only")
    given = {**find_rules_options("permutation_test", options), "significance": "permutation"}
    progress = given.pop("progress")
    checked = check_options(transactions, **given)

    def spread(
        search: _permutation.PermutationSearch,
        count: int,
        time_limit: float | None,
        report: PermutationProgress | None,
    ) -> list[float] | None:
        # The blocks report nothing while they run.
        shared = client.scatter(search, broadcast=True)  # type: ignore[no-untyped-call]
        workers = max(1, len(client.scheduler_info()["workers"]))
        # A few blocks per worker, so that a slow worker holds up no more than its share.
        size = max(1, -(-count // (4 * workers)))
        blocks = [
            client.submit(
                minima_block, shared, first, min(size, count - first), time_limit, pure=False
            )
            for first in range(0, count, size)
        ]
        if time_limit is not None:
            try:
                distributed.wait(blocks, timeout=time_limit)  # type: ignore[no-untyped-call]
            except (TimeoutError, asyncio.TimeoutError):
                client.cancel(blocks)  # type: ignore[no-untyped-call]
                return None
        answers = client.gather(blocks)  # type: ignore[no-untyped-call]
        if any(block is None for block in answers):
            return None
        return [value for block in answers for value in block]

    return search(checked, LocalCounts(transactions), progress, spread)
