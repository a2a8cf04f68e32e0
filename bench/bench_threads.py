"""Thread scaling of the engine's search under both generalisation tests.

Each measurement runs in a child process of its own (peak memory is the child's), which loads
the dataset, then times one call of `varnica._engine.search` with 1, 2, 4, 8 threads and every
core this process may use, under `generalisations="all"` and `"cached"`. Every result is checked
bit for bit: a `"cached"` one against `find_rules_from_data` (timed too, as the reference), an
`"all"` one against the search on one thread. The machine's core count and load average are
recorded before and after each case. Results go to bench/results/threads.{json,csv} and, with
matplotlib, a plot of the speed-up over one thread against the number of threads to
bench/results/threads.png.

    python bench/bench_threads.py [--quick] [--data DIR] [--repeat N] [--settings all,cached]
                                  [--cases chess.dat:5,...] [--out STEM]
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
    ("chess.dat", 5),
    ("chess.dat", 6),
    ("chess.dat", 7),
    ("T10I4D100K.dat.gz", 4),
    ("T10I4D100K.dat.gz", 5),
    ("retail.dat.gz", 3),
    ("retail.dat.gz", 4),
]
QUICK_CASES = [("connect.dat.gz", 4), ("chess.dat", 5), ("retail.dat.gz", 3)]
CORES = len(os.sched_getaffinity(0))
THREADS = sorted({1, 2, 4, 8, CORES})


def load(path: Path) -> tuple[list[list[int]], int]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


def child(path: str, l_max: int, threads: int, setting: str) -> None:
    import varnica_bnb_extension as ext
    from varnica import _engine

    rows, k = load(Path(path))
    start = time.perf_counter()
    extra: dict[str, object] = {}
    if threads == 0:
        rules = ext.find_rules_from_data(rows, k, q=100, l_max=l_max)
    else:
        result = _engine.search(
            rows, k, q=100, l_max=l_max, threads=threads, generalisations=setting
        )
        rules = result.rules
        extra = {"completed": result.completed, "states_expanded": result.states_expanded}
    seconds = time.perf_counter() - start
    digest = [
        (r.antecedent, r.consequent, r.is_negative, r.measure_value.hex(), r.frequency_x)
        for r in rules
    ]
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_mb": peak_kb / 1024, "rules": digest, **extra}))


def measure(path: Path, l_max: int, threads: int, setting: str, repeat: int) -> dict:
    """The fastest of `repeat` runs (each in a child of its own), with the largest peak."""
    runs = [
        harness.json_child(__file__, "--child", str(path), str(l_max), str(threads), setting)
        for _ in range(repeat)
    ]
    best = min(runs, key=lambda run: run["seconds"])
    best["peak_mb"] = max(run["peak_mb"] for run in runs)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=4)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", default=str(ROOT / ".." / "shared" / "data"))
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--settings", default="all,cached")
    parser.add_argument("--cases", help="dataset:L,... instead of the built-in list")
    parser.add_argument("--out", default="threads", help="results file stem under bench/results")
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]), args.child[3])
        return
    rows_out = []
    cases = QUICK_CASES if args.quick else CASES
    if args.cases:
        cases = [
            (name, int(l_max)) for name, l_max in (c.split(":") for c in args.cases.split(","))
        ]
    for name, l_max in cases:
        path = Path(args.data) / name
        for setting in args.settings.split(","):
            load_before = os.getloadavg()[0]
            reference = None
            if setting == "cached":
                reference = measure(path, l_max, 0, setting, args.repeat)
                print(
                    f"{name} L{l_max}: find_rules_from_data {reference['seconds']:.2f} s, "
                    f"{reference['peak_mb']:.0f} MB",
                    flush=True,
                )
            alone = None
            for threads in THREADS:
                got = measure(path, l_max, threads, setting, args.repeat)
                if alone is None:
                    alone = got
                expected = reference["rules"] if reference else alone["rules"]
                row = {
                    "dataset": name,
                    "l_max": l_max,
                    "setting": setting,
                    "threads": threads,
                    "seconds": round(got["seconds"], 3),
                    "speedup": round(alone["seconds"] / got["seconds"], 2),
                    "reference_seconds": round(reference["seconds"], 3) if reference else None,
                    "states_expanded": got["states_expanded"],
                    "peak_mb": round(got["peak_mb"], 1),
                    "identical": got["rules"] == expected and got["completed"],
                    "load_before": round(load_before, 1),
                }
                rows_out.append(row)
                print(
                    f"  {setting:6s} {threads:2d} threads: {row['seconds']:.2f} s  "
                    f"x{row['speedup']:.2f}  {row['states_expanded']:,} states  "
                    f"{row['peak_mb']:.0f} MB  identical={row['identical']}",
                    flush=True,
                )
            print(f"  load {load_before:.1f} -> {os.getloadavg()[0]:.1f}", flush=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    machine = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S"),
        "processor": platform.processor() or platform.machine(),
        "cores": CORES,
        "load_average": os.getloadavg(),
    }
    (RESULTS / f"{args.out}.json").write_text(json.dumps({"machine": machine, "rows": rows_out}))
    with open(RESULTS / f"{args.out}.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows_out[0]))
        writer.writeheader()
        writer.writerows(rows_out)
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    figure, axes = plt.subplots(figsize=(7, 4.5))
    for key in sorted({(r["dataset"], r["l_max"], r["setting"]) for r in rows_out}):
        points = [r for r in rows_out if (r["dataset"], r["l_max"], r["setting"]) == key]
        axes.plot(
            [r["threads"] for r in points],
            [r["speedup"] for r in points],
            marker="o",
            linestyle="-" if key[2] == "all" else "--",
            label=f"{key[0].split('.')[0]} L{key[1]} {key[2]}",
        )
    axes.plot(THREADS, THREADS, linestyle=":", color="grey", label="ideal")
    axes.set_xlabel("threads")
    axes.set_ylabel("speed-up over one thread")
    axes.legend(fontsize="x-small", ncol=2)
    figure.tight_layout()
    figure.savefig(RESULTS / f"{args.out}.png", dpi=120)


if __name__ == "__main__":
    main()
