"""Thread scaling of the engine's search under both generalisation tests.

Each measurement runs in a child process of its own (peak memory is the child's), which loads
the dataset, then times one call of `varnica._engine.search` with 1, 2, 4, 8 threads and every
core this process may use, under `generalisations="all"` and `"cached"`. Every result is checked
bit for bit: a `"cached"` one on a public dataset against `find_rules_from_data` (timed too, as
the reference), every other one against the search on one thread. The machine's core count and
load average are recorded before and after each case. Results go to
bench/results/threads.{json,csv} and, with matplotlib (the `plot` extra), a plot of the speed-up
over one thread against the number of threads to bench/results/threads.png.

The public datasets come from --data as Python lists of rows (their conversion is timed with
the call, as a user's call converts them). Two generated cases are read natively instead, as
`varnica._engine.Rows`: "quest" (10^6 Quest-like rows of about 12 items over 1,000, written once
to bench/results/cache/ by bench_distributed's generator) and "webdoc" (the web-document shape,
1.7*10^6 rows x 5*10^6 items, 100 a row, made in the child by bench_large's generator; several
GB, so only when named in --cases). `--time-limit` bounds every search (an incomplete run is
marked so, and its rules are not compared).

    python bench/bench_threads.py [--quick] [--data DIR] [--repeat N] [--settings all,cached]
                                  [--cases chess.dat:5,quest:4,webdoc:3,...] [--threads 1,2,...]
                                  [--time-limit SECONDS] [--out STEM]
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
    ("quest", 4),
]
GENERATED = {"quest", "webdoc"}
QUICK_CASES = [("connect.dat.gz", 4), ("chess.dat", 5), ("retail.dat.gz", 3)]
CORES = len(os.sched_getaffinity(0))
THREADS = sorted({1, 2, 4, 8, CORES})


def load(path: Path) -> tuple[list[list[int]], int]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


def quest_file() -> Path:
    """The Quest-like case as one FIMI file, generated on first use."""
    folder = RESULTS / "cache" / "quest-1000000"
    folder.mkdir(parents=True, exist_ok=True)
    from bench_distributed import generate_wide

    return generate_wide(folder, 1_000_000, 1000, 1, seed=1)[0]


def generated_rows(name: str):
    """(rows, k) of a generated case, as the engine's Rows."""
    from varnica import _engine

    if name == "quest":
        labels, rows = _engine.read_fimi(str(quest_file()), ValueError)
        return rows, len(labels) - 1
    import numpy as np

    from bench_large import CASES as LARGE
    from bench_large import zipf_csr

    shape = LARGE[name]
    indptr, indices = zipf_csr(shape["rows"], shape["items"], shape["per_row"])
    rows = _engine.rows_from_csr(
        indptr.tobytes(), indices.astype(np.int64).tobytes(), shape["items"]
    )
    return rows, shape["items"] - 1


def child(path: str, l_max: int, threads: int, setting: str, time_limit: float | None) -> None:
    import varnica_bnb_extension as ext
    from varnica import _engine

    name = Path(path).name
    rows, k = generated_rows(name) if name in GENERATED else load(Path(path))
    start = time.perf_counter()
    extra: dict[str, object] = {}
    if threads == 0:
        rules = ext.find_rules_from_data(rows, k, q=100, l_max=l_max)
    else:
        result = _engine.search(
            rows,
            k,
            q=100,
            l_max=l_max,
            threads=threads,
            generalisations=setting,
            time_limit=time_limit,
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


def measure(
    path: Path, l_max: int, threads: int, setting: str, repeat: int, time_limit: float | None
) -> dict:
    """The fastest of `repeat` runs (each in a child of its own), with the largest peak."""
    limit = "none" if time_limit is None else str(time_limit)
    runs = [
        harness.json_child(__file__, "--child", str(path), str(l_max), str(threads), setting, limit)
        for _ in range(repeat)
    ]
    best = min(runs, key=lambda run: run["seconds"])
    best["peak_mb"] = max(run["peak_mb"] for run in runs)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=5)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", default=str(ROOT / ".." / "shared" / "data"))
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--settings", default="all,cached")
    parser.add_argument("--cases", help="dataset:L,... instead of the built-in list")
    parser.add_argument("--out", default="threads", help="results file stem under bench/results")
    parser.add_argument("--threads", help="thread counts, default 1,2,4,8 and every core")
    parser.add_argument("--time-limit", type=float, help="seconds, for every search")
    args = parser.parse_args()
    if args.child:
        limit = None if args.child[4] == "none" else float(args.child[4])
        child(args.child[0], int(args.child[1]), int(args.child[2]), args.child[3], limit)
        return
    threads_list = sorted({int(t) for t in args.threads.split(",")}) if args.threads else THREADS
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
            if setting == "cached" and name not in GENERATED:
                reference = measure(path, l_max, 0, setting, args.repeat, None)
                print(
                    f"{name} L{l_max}: find_rules_from_data {reference['seconds']:.2f} s, "
                    f"{reference['peak_mb']:.0f} MB",
                    flush=True,
                )
            alone = None
            for threads in threads_list:
                got = measure(path, l_max, threads, setting, args.repeat, args.time_limit)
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
                    "completed": got["completed"],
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
    axes.plot(threads_list, threads_list, linestyle=":", color="grey", label="ideal")
    axes.set_xlabel("threads")
    axes.set_ylabel("speed-up over one thread")
    axes.legend(fontsize="x-small", ncol=2)
    figure.tight_layout()
    figure.savefig(RESULTS / f"{args.out}.png", dpi=120)


if __name__ == "__main__":
    main()
