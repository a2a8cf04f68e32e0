"""The distributed search on LocalClusters of 1, 2, 4 and 8 worker processes against the
single-process engine on the same generated rows.

The rows are generated once into FIMI shard files (a temporary folder unless --data-dir names
one to keep): n rows over k items of varied density, with planted dependencies so that the search
has rules to find. For each cluster size the shards are loaded (timed apart), then
`varnica._engine.search_counted` runs on the client with the workers' counts, exactly as
`varnica.distributed` runs it; its rules are checked against those of `varnica._engine.search` on
all rows in this process. Reported per cluster: load and search seconds, batches, requests, the
share of the search spent waiting for answers beyond the slowest worker's counting (the round
trips' own cost), the round trip of a one-request batch when no search runs, bytes sent and
received per search, and the ratio to the single-process search.

Usage: python bench/bench_distributed.py [--rows N] [--items K] [--workers 1,2,4,8]
       [--shards S] [--l-max L] [--data-dir DIR] [--json FILE] [--repeats R]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import harness


def shard_sizes(weights: np.ndarray, n_rows: int) -> list[int]:
    """n_rows split in proportion to `weights`, the last shard taking what rounding leaves."""
    sizes = np.floor(weights / weights.sum() * n_rows).astype(np.int64)
    sizes[-1] += n_rows - sizes.sum()
    return [int(size) for size in sizes]


def generate(folder: Path, n_rows: int, k: int, shards: int, seed: int) -> list[Path]:
    """FIMI shard files of n_rows rows in all (sizes differ by up to a third)."""
    rng = np.random.default_rng(seed)
    density = np.sort(rng.uniform(0.02, 0.5, size=k))[::-1]
    sizes = shard_sizes(rng.uniform(0.7, 1.3, size=shards), n_rows)
    paths = []
    for number, size in enumerate(sizes):
        path = folder / f"shard{number:03d}.dat"
        paths.append(path)
        if path.exists():
            continue
        with path.open("w") as handle:
            for start in range(0, size, 200_000):
                rows = min(200_000, size - start)
                present = rng.random((rows, k)) < density
                # Planted dependencies: item 2i+1 follows item 2i in most rows that hold it.
                for i in range(0, k - 1, 4):
                    follow = present[:, i] & (rng.random(rows) < 0.6)
                    present[:, i + 1] |= follow
                ids = np.arange(k)
                handle.write(
                    "".join(" ".join(map(str, ids[row].tolist())) + "\n" for row in present)
                )
    return paths


def generate_wide(folder: Path, n_rows: int, k: int, shards: int, seed: int) -> list[Path]:
    """Quest-like FIMI shard files: rows of about 12 items over k, drawn as unions of weighted
    patterns of about 4 items (each pattern sharing half its items with the one before), an
    item of a pattern left out now and then; shard sizes differ as for `generate`."""
    rng = np.random.default_rng(seed)
    n_patterns = 2 * k
    popularity = rng.permutation(1.0 / np.arange(1, k + 1) ** 0.7)
    popularity /= popularity.sum()
    patterns: list[np.ndarray] = []
    previous = np.empty(0, dtype=np.int64)
    for _ in range(n_patterns):
        size = 1 + rng.poisson(3)
        kept = rng.permutation(previous)[: size // 2]
        fresh = rng.choice(k, size=size - kept.size, p=popularity)
        previous = np.unique(np.concatenate([kept, fresh]))
        patterns.append(previous)
    weights = rng.exponential(size=n_patterns)
    weights /= weights.sum()
    corruption = rng.normal(0.25, 0.1, size=n_patterns).clip(0.0, 0.9)
    sizes = shard_sizes(np.random.default_rng(seed + 1).uniform(0.7, 1.3, size=shards), n_rows)
    paths = []
    for number, size in enumerate(sizes):
        path = folder / f"shard{number:03d}.dat"
        paths.append(path)
        if path.exists():
            continue
        lengths = 1 + rng.poisson(11, size=size)
        chosen = rng.choice(n_patterns, size=int(lengths.sum()), p=weights)
        lines = []
        at = 0
        for length in lengths.tolist():
            row: set[int] = set()
            tries = at + length
            while len(row) < length and at < min(tries, chosen.size):
                pattern = chosen[at]
                at += 1
                items = patterns[pattern]
                keep = rng.random(items.size) >= corruption[pattern]
                row.update(items[keep].tolist())
            lines.append(" ".join(map(str, sorted(row))) + "\n")
        path.write_text("".join(lines))
    return paths


def read_all(paths: list[Path]) -> tuple[list[tuple[int, ...]], int]:
    import varnica

    rows: list[tuple[int, ...]] = []
    labels: set[int] = set()
    parts = []
    for path in paths:
        data = varnica.Transactions.read(path, "fimi")
        parts.append(data)
        labels.update(data.labels)
    ordered = sorted(labels)
    index = {label: i for i, label in enumerate(ordered)}
    for data in parts:
        mapping = [index[label] for label in data.labels]
        rows.extend(tuple(mapping[i] for i in row) for row in data.data)
    return rows, len(ordered) - 1


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--items", type=int, default=40)
    parser.add_argument(
        "--shape",
        choices=["dense", "wide"],
        default="dense",
        help="dense: planted pairs over items of 2 to 50 %% density; wide: Quest-like rows of "
        "about 12 items",
    )
    parser.add_argument("--generalisations", choices=["cached", "all"], default="cached")
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--l-max", type=int, default=3)
    parser.add_argument("--q", type=int, default=100)
    parser.add_argument("--threads", type=int, default=None, help="search threads on the client")
    parser.add_argument("--data-dir", type=Path, default=None)
    parser.add_argument("--json", type=Path, default=None)
    parser.add_argument(
        "--repeats", type=int, default=1, help="searches per setting, the fastest one reported"
    )
    arguments = parser.parse_args()

    from distributed import Client, LocalCluster

    import varnica.distributed as vd
    from varnica import _engine

    temporary = None
    folder = arguments.data_dir
    if folder is None:
        temporary = tempfile.TemporaryDirectory(prefix="varnica-bench-")
        folder = Path(temporary.name)
    folder.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    make = generate_wide if arguments.shape == "wide" else generate
    paths = make(folder, arguments.rows, arguments.items, arguments.shards, seed=1)
    print(f"shards ready in {time.perf_counter() - started:.1f} s", file=sys.stderr)
    search_options = dict(
        q=arguments.q,
        l_max=arguments.l_max,
        threads=arguments.threads,
        generalisations=arguments.generalisations,
    )

    started = time.perf_counter()
    rows, k = read_all(paths)
    read_seconds = time.perf_counter() - started
    single = min(
        (_engine.search(rows, k, **search_options) for _ in range(max(1, arguments.repeats))),
        key=lambda result: result.seconds,
    )
    expected = [harness.rule_key(rule) for rule in single.rules]
    print(
        f"single process: read {read_seconds:.1f} s, search {single.seconds:.2f} s, "
        f"{len(expected)} rules",
        file=sys.stderr,
    )
    del rows

    results = {
        "rows": arguments.rows,
        "items": arguments.items,
        "shards": arguments.shards,
        "l_max": arguments.l_max,
        "q": arguments.q,
        "single_seconds": single.seconds,
        "states_expanded": single.states_expanded,
        "shape": arguments.shape,
        "generalisations": arguments.generalisations,
        "cores": len(os.sched_getaffinity(0)),
        "repeats": arguments.repeats,
        "load_average_before": os.getloadavg(),
        "clusters": [],
    }
    for workers in [int(w) for w in arguments.workers.split(",")]:
        with (
            LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                memory_limit=0,
                silence_logs=logging.ERROR,
            ) as cluster,
            Client(cluster) as client,
        ):
            started = time.perf_counter()
            with vd.ShardedData(str(folder / "shard*.dat"), client) as data:
                load_seconds = time.perf_counter() - started
                part = data._parts["all"]
                # The round trip alone: the median of batches of one tiny request.
                trips = []
                for _ in range(15):
                    started = time.perf_counter()
                    data._count("all", [((0,), ())])
                    trips.append(time.perf_counter() - started)
                idle_round_trip = sorted(trips)[len(trips) // 2]
                fastest = None
                for _ in range(max(1, arguments.repeats)):
                    before = vd.DistributedStats(**vars(data.stats))
                    started = time.perf_counter()
                    found = _engine.search_counted(
                        part.n_rows,
                        part.supports,
                        lambda requests: data._count("all", requests),
                        len(data.labels) - 1,
                        ln_factorials=part.ln_factorials(),
                        flat=True,
                        **search_options,
                    )
                    seconds = time.perf_counter() - started
                    if fastest is None or seconds < fastest[0]:
                        fastest = (seconds, found, before, vd.DistributedStats(**vars(data.stats)))
                seconds, found, before, stats = fastest
                calls = stats.count_calls - before.count_calls
                waited = stats.round_trip_seconds - before.round_trip_seconds
                counting = stats.counting_seconds - before.counting_seconds
                sent = stats.bytes_sent - before.bytes_sent
                received = stats.bytes_received - before.bytes_received
                same = [harness.rule_key(rule) for rule in found.rules] == expected
                entry = {
                    "workers": workers,
                    "load_seconds": load_seconds,
                    "search_seconds": seconds,
                    "count_calls": calls,
                    "requests": stats.requests - before.requests,
                    "waiting_seconds": waited,
                    "counting_seconds": counting,
                    "client_seconds": seconds - waited,
                    "round_trip_share": (waited - counting) / seconds,
                    "idle_round_trip_seconds": idle_round_trip,
                    "bytes_sent": sent,
                    "bytes_received": received,
                    "bytes_moved": sent + received,
                    "ratio_to_single": seconds / single.seconds,
                    "same_rules": same,
                    "load_average": os.getloadavg(),
                }
                results["clusters"].append(entry)
                print(json.dumps(entry), file=sys.stderr)
                if not same:
                    raise SystemExit(f"{workers} workers: the rules differ from the engine's")
    print(json.dumps(results, indent=2))
    if arguments.json is not None:
        arguments.json.write_text(json.dumps(results, indent=2) + "\n")
    if temporary is not None:
        temporary.cleanup()


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
