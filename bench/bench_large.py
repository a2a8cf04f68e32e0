"""Large sparse data: seconds, peak memory and the search's own memory counters.

Usage: python bench/bench_large.py [CASE ...] [--threads N] [--workdir DIR]
                                   [--generalisations cached|all] [--l-max L]

Each case runs in a child process of its own (so that its peak belongs to it alone): the child
makes its data (Zipf item frequencies with planted patterns, generated here with numpy, never
as Python lists of rows), resets the kernel's high-water mark of its resident size, and times
the search. Cases:

  zipf       5*10^5 rows x 5*10^4 items, 5 a row, l_max 3, q 100, one thread
  click      10^6 rows x 4*10^4 items, 8 a row (a click-stream's shape), l_max 3
  webdoc     1.7*10^6 rows x 5*10^6 items, 100 a row (a web-document collection's shape), l_max 3
  cli        a FIMI file of 10^7 rows (5*10^4 items, 5 a row) written to --workdir, then read
             and mined (l_max 3) by the command line `python -m varnica rules` in a child
  public     connect, chess, mushroom (l_max 4), T10I4D100K, retail (l_max 3) from the shared
             datasets folder (VARNICA_DATA, default ../shared/data), read natively

For the in-process cases the rows reach the engine as `varnica._engine.Rows` made from CSR
arrays, the way `Transactions.from_matrix` hands a sparse matrix over. "call +MB" is the peak
during the call over the resident size just before it; "store", "queue" and "memos" are the
search's counters (SearchResult.store_bytes, queue_bytes_max, memo_bytes), and
"queue_bytes_per_state" is the open list's bytes at its largest over its most queued states.

`--generalisations` chooses the rule test of the in-process searches ("cached", the default, is
the extension's; "all" tests every generalisation); `--l-max` replaces the public cases' l_max.
The public cases also report the states expanded and a digest of the rules (every rule's items,
sign, value bits and counts), so that two builds can be compared.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DATA = REPO / os.environ.get("VARNICA_DATA", str(Path("..") / "shared" / "data"))

CASES = {
    "zipf": {"rows": 500_000, "items": 50_000, "per_row": 5, "l_max": 3},
    "click": {"rows": 1_000_000, "items": 40_000, "per_row": 8, "l_max": 3},
    "webdoc": {"rows": 1_700_000, "items": 5_000_000, "per_row": 100, "l_max": 3},
}
CLI_SHAPE = {"rows": 10_000_000, "items": 50_000, "per_row": 5}
PUBLIC = [
    ("connect.dat.gz", 3),
    ("connect.dat.gz", 4),
    ("chess.dat", 4),
    ("mushroom.dat", 4),
    ("T10I4D100K.dat.gz", 3),
    ("retail.dat.gz", 3),
]


def status_kib(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w", encoding="ascii") as refs:
        refs.write("5")


def zipf_csr(rows: int, items: int, per_row: int, seed: int = 1):
    """CSR arrays (indptr int64, indices int32) of generated rows: item of rank i drawn with
    probability proportional to 1 / (i + 1), about `per_row` distinct items a row (repeats
    dropped), and patterns of 2 to 3 mid-frequency items planted in 0.05 % of the rows each (the
    last item in 80 % of those). Ids are shuffled so that frequency does not follow the id."""
    import numpy as np

    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, items + 1, dtype=np.float64)
    cumulative = np.cumsum(weights)
    cumulative /= cumulative[-1]
    ids = rng.permutation(items).astype(np.int32)
    lengths = np.maximum(1, per_row + rng.integers(-1, 2, rows))
    n_patterns = max(5, items // 1000)
    low, high = min(items, 50), min(items, 5000)
    patterns = [
        ids[rng.choice(np.arange(low, high), rng.integers(2, 4), replace=False)]
        for _ in range(n_patterns)
    ]
    # Rows in chunks, so that the draws never take much more than the result.
    row_parts, column_parts = [], []
    chunk = 200_000
    for start in range(0, rows, chunk):
        part = lengths[start : start + chunk]
        total = int(part.sum())
        ranks = np.searchsorted(cumulative, rng.random(total), side="right")
        np.minimum(ranks, items - 1, out=ranks)
        row_parts.append(np.repeat(np.arange(start, start + len(part), dtype=np.int32), part))
        column_parts.append(ids[ranks])
    for pattern in patterns:
        chosen = np.flatnonzero(rng.random(rows) < 0.0005)
        keep_last = rng.random(len(chosen)) < 0.8
        for position, item in enumerate(pattern):
            where = chosen if position < len(pattern) - 1 else chosen[keep_last]
            row_parts.append(where.astype(np.int32))
            column_parts.append(np.full(len(where), item, dtype=np.int32))
    row_of = np.concatenate(row_parts)
    del row_parts
    column_of = np.concatenate(column_parts)
    del column_parts
    order = np.argsort(row_of, kind="stable")
    indices = column_of[order]
    del column_of
    counts = np.bincount(row_of, minlength=rows)
    del row_of, order
    indptr = np.zeros(rows + 1, dtype=np.int64)
    np.cumsum(counts, out=indptr[1:])
    return indptr, indices


def rules_digest(rules) -> str:
    """A digest of the rules in order: items, sign, value bits and counts."""
    digest = hashlib.sha256()
    for r in rules:
        fields = (r.antecedent, r.consequent, r.is_negative, r.measure_value.hex())
        counts = (r.frequency_x, r.frequency_xa, r.frequency_a)
        digest.update(repr((*fields, *counts)).encode())
    return digest.hexdigest()[:16]


def run_search_case(
    name: str, threads: int, time_limit: float | None, generalisations: str = "cached"
) -> dict:
    import numpy as np

    from varnica import _engine

    shape = CASES[name]
    started = time.perf_counter()
    indptr, indices = zipf_csr(shape["rows"], shape["items"], shape["per_row"])
    rows = _engine.rows_from_csr(
        indptr.tobytes(), indices.astype(np.int64).tobytes(), shape["items"]
    )
    del indptr, indices
    made = time.perf_counter() - started
    before = status_kib("VmRSS")
    reset_peak()
    start = time.perf_counter()
    try:
        result = _engine.search(
            rows,
            shape["items"] - 1,
            l_max=shape["l_max"],
            threads=threads,
            time_limit=time_limit,
            generalisations=generalisations,
        )
    except MemoryError:
        return {
            "case": name,
            **shape,
            "generalisations": generalisations,
            "out_of_memory_after_seconds": round(time.perf_counter() - start, 1),
            "rss_before_mb": round(before / 1024, 1),
            "peak_mb": round(status_kib("VmHWM") / 1024, 1),
        }
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    return {
        "completed": result.completed,
        "case": name,
        **shape,
        "generalisations": generalisations,
        "entries": rows.n_ids,
        "rows_bytes": rows.nbytes,
        "threads": threads,
        "make_seconds": round(made, 2),
        "seconds": round(seconds, 3),
        "rss_before_mb": round(before / 1024, 1),
        "peak_mb": round(peak / 1024, 1),
        "call_added_mb": round((peak - before) / 1024, 1),
        "store_mb": round(result.store_bytes / 2**20, 1),
        "queue_max_mb": round(result.queue_bytes_max / 2**20, 1),
        "memo_mb": round(result.memo_bytes / 2**20, 1),
        "states_expanded": result.states_expanded,
        "states_queued_max": result.states_queued_max,
        "queue_bytes_per_state": round(
            result.queue_bytes_max / max(1, result.states_queued_max), 1
        ),
        "rules": len(result.rules),
    }


def write_fimi(path: Path, rows: int, items: int, per_row: int) -> None:
    import numpy as np

    indptr, indices = zipf_csr(rows, items, per_row)
    tokens = np.array([str(i).encode() for i in range(items)], dtype=object)
    with open(path, "wb") as out:
        chunk = 500_000
        for start in range(0, rows, chunk):
            end = min(rows, start + chunk)
            lines = []
            offsets = indptr[start : end + 1]
            part = tokens[indices[offsets[0] : offsets[-1]]]
            base = offsets[0]
            for r in range(end - start):
                lines.append(b" ".join(part[offsets[r] - base : offsets[r + 1] - base]))
            out.write(b"\n".join(lines) + b"\n")


def run_cli_case(workdir: Path, threads: int) -> dict:
    from varnica import ReadError, _engine

    path = workdir / "large_10m.dat"
    if not path.exists():
        write_fimi(path, **CLI_SHAPE)
    # The compact store of the same data, for the comparison: the engine's own count.
    labels, rows = _engine.read_fimi(str(path), ReadError)
    probe = _engine.search(rows, len(labels) - 1, l_max=2, q=1, threads=1)
    store_bytes, rows_bytes, entries = probe.store_bytes, rows.nbytes, rows.n_ids
    del rows, labels, probe
    command = [sys.executable, "-m", "varnica", "rules", str(path), "--l-max", "3", "-q", "100"]
    if threads:
        command += ["--threads", str(threads)]
    timed = (
        "import resource, subprocess, sys, time\n"
        "start = time.perf_counter()\n"
        "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
        "seconds = time.perf_counter() - start\n"
        "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
        "print(done.returncode, seconds, peak)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", timed, *command], capture_output=True, text=True, check=True
    )
    code, seconds, peak_kib = out.stdout.split()
    return {
        "case": "cli",
        **CLI_SHAPE,
        "entries": entries,
        "file_mb": round(path.stat().st_size / 2**20, 1),
        "threads": threads or "all",
        "returncode": int(code),
        "seconds": round(float(seconds), 2),
        "peak_mb": round(int(peak_kib) / 1024, 1),
        "store_mb": round(store_bytes / 2**20, 1),
        "rows_mb": round(rows_bytes / 2**20, 1),
        "peak_over_store": round(int(peak_kib) * 1024 / store_bytes, 2),
    }


def run_public_case(name: str, l_max: int, threads: int, generalisations: str = "cached") -> dict:
    from varnica import ReadError, _engine

    labels, rows = _engine.read_fimi(str(DATA / name), ReadError)
    best = None
    for _ in range(3):
        before = status_kib("VmRSS")
        reset_peak()
        start = time.perf_counter()
        result = _engine.search(
            rows, len(labels) - 1, l_max=l_max, threads=threads, generalisations=generalisations
        )
        seconds = time.perf_counter() - start
        peak = status_kib("VmHWM")
        best = seconds if best is None else min(best, seconds)
    return {
        "case": f"{name} L{l_max}",
        "threads": threads,
        "generalisations": generalisations,
        "seconds": round(best, 3),
        "states_expanded": result.states_expanded,
        "states_queued_max": result.states_queued_max,
        "digest": rules_digest(result.rules),
        "call_added_mb": round((peak - before) / 1024, 1),
        "store_mb": round(result.store_bytes / 2**20, 2),
        "queue_max_mb": round(result.queue_bytes_max / 2**20, 2),
        "memo_mb": round(result.memo_bytes / 2**20, 2),
    }


def child(arguments: argparse.Namespace) -> None:
    case = arguments.child
    if case in CASES:
        report = run_search_case(
            case, arguments.threads, arguments.time_limit, arguments.generalisations
        )
    elif case == "cli":
        report = run_cli_case(Path(arguments.workdir), arguments.cli_threads)
    else:
        name, l_max = case.rsplit(":", 1)
        report = run_public_case(name, int(l_max), arguments.threads, arguments.generalisations)
    print(json.dumps(report))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", default=["zipf", "click", "public"])
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--cli-threads", type=int, default=0, help="0: the command line's default")
    parser.add_argument("--time-limit", type=float, help="seconds; the search reports what it did")
    parser.add_argument("--workdir", default=str(REPO / "bench" / "results"))
    parser.add_argument("--generalisations", choices=["cached", "all"], default="cached")
    parser.add_argument("--l-max", type=int, help="the public cases' l_max instead of theirs")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments)
        return
    Path(arguments.workdir).mkdir(parents=True, exist_ok=True)
    children = []
    for case in arguments.cases:
        if case == "public":
            children += [f"{name}:{arguments.l_max or l_max}" for name, l_max in PUBLIC]
        else:
            children.append(case)
    for case in children:
        command = [sys.executable, __file__, "--child", case, "--threads", str(arguments.threads)]
        command += ["--workdir", arguments.workdir, "--cli-threads", str(arguments.cli_threads)]
        command += ["--generalisations", arguments.generalisations]
        if arguments.time_limit is not None:
            command += ["--time-limit", str(arguments.time_limit)]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            print(
                json.dumps({"case": case, "failed": done.returncode, "stderr": done.stderr[-400:]})
            )
        else:
            print(done.stdout.strip(), flush=True)


if __name__ == "__main__":
    main()
