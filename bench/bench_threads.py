"""Thread scaling of the engine's search against the extension's find_rules_from_data.

Each measurement runs in a child process of its own (peak memory is the child's), which loads
the dataset, then times one call: `find_rules_from_data` (the reference) or `varnica._engine
.search` with 1, 2, 4, 8 and 16 threads. Every engine result is checked bit for bit against the
reference. Results go to bench/results/threads.{json,csv} and, with matplotlib, a plot of the
speed-up against the number of threads to bench/results/threads.png.

    python bench/bench_threads.py [--quick] [--data DIR]
"""

from __future__ import annotations

import argparse
import csv
import gzip
import json
import os
import platform
import resource
import time
from pathlib import Path

import harness

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results"
CASES = [
    ("connect.dat.gz", 4),
    ("connect.dat.gz", 5),
    ("connect.dat.gz", 6),
    ("chess.dat", 6),
    ("chess.dat", 7),
    ("T10I4D100K.dat.gz", 4),
    ("retail.dat.gz", 3),
]
QUICK_CASES = [("connect.dat.gz", 4), ("chess.dat", 5), ("retail.dat.gz", 3)]
THREADS = [1, 2, 4, 8, 16]


def load(path: Path) -> tuple[list[list[int]], int]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


def child(path: str, l_max: int, threads: int) -> None:
    import varnica_bnb_extension as ext
    from varnica import _engine

    rows, k = load(Path(path))
    start = time.perf_counter()
    extra: dict[str, object] = {}
    if threads == 0:
        rules = ext.find_rules_from_data(rows, k, q=100, l_max=l_max)
    else:
        result = _engine.search(rows, k, q=100, l_max=l_max, threads=threads)
        rules = result.rules
        extra = {
            "completed": result.completed,
            "states_expanded": result.states_expanded,
            "states_prepared_ahead": result.states_prepared_ahead,
            "waits": result.waits,
        }
    seconds = time.perf_counter() - start
    digest = [
        (r.antecedent, r.consequent, r.is_negative, r.measure_value.hex(), r.frequency_x)
        for r in rules
    ]
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_mb": peak_kb / 1024, "rules": digest, **extra}))


def measure(path: Path, l_max: int, threads: int) -> dict:
    return harness.json_child(__file__, "--child", str(path), str(l_max), str(threads))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", default=str(ROOT / ".." / "shared" / "data"))
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    rows_out = []
    for name, l_max in QUICK_CASES if args.quick else CASES:
        path = Path(args.data) / name
        reference = measure(path, l_max, 0)
        print(
            f"{name} L{l_max}: find_rules_from_data {reference['seconds']:.2f} s, "
            f"{reference['peak_mb']:.0f} MB",
            flush=True,
        )
        for threads in THREADS:
            got = measure(path, l_max, threads)
            same = got["rules"] == reference["rules"]
            row = {
                "dataset": name,
                "l_max": l_max,
                "threads": threads,
                "seconds": round(got["seconds"], 3),
                "reference_seconds": round(reference["seconds"], 3),
                "speedup": round(reference["seconds"] / got["seconds"], 2),
                "peak_mb": round(got["peak_mb"], 1),
                "reference_peak_mb": round(reference["peak_mb"], 1),
                "prepared_ahead": got["states_prepared_ahead"] / max(got["states_expanded"], 1),
                "waits": got["waits"],
                "identical": same,
            }
            rows_out.append(row)
            print(
                f"  {threads:2d} threads: {row['seconds']:.2f} s  x{row['speedup']:.2f}  "
                f"{row['peak_mb']:.0f} MB  ahead {row['prepared_ahead']:.0%}  "
                f"waits {row['waits']}  identical={same}",
                flush=True,
            )
    RESULTS.mkdir(parents=True, exist_ok=True)
    machine = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S"),
        "processor": platform.processor() or platform.machine(),
        "cores": len(os.sched_getaffinity(0)),
        "load_average": os.getloadavg(),
    }
    (RESULTS / "threads.json").write_text(json.dumps({"machine": machine, "rows": rows_out}))
    with open(RESULTS / "threads.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows_out[0]))
        writer.writeheader()
        writer.writerows(rows_out)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    figure, axes = plt.subplots(figsize=(6, 4))
    for key in sorted({(r["dataset"], r["l_max"]) for r in rows_out}):
        points = [r for r in rows_out if (r["dataset"], r["l_max"]) == key]
        axes.plot(
            [r["threads"] for r in points],
            [r["speedup"] for r in points],
            marker="o",
            label=f"{key[0].split('.')[0]} L{key[1]}",
        )
    axes.plot(THREADS, THREADS, linestyle=":", color="grey", label="ideal")
    axes.set_xlabel("threads")
    axes.set_ylabel("speed-up over find_rules_from_data")
    axes.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(RESULTS / "threads.png", dpi=120)


if __name__ == "__main__":
    main()
