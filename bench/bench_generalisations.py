"""The engine's search with generalisations="cached" against "all" on the public datasets.

Each measurement runs in a child process of its own (peak memory is the child's): it loads the
dataset, then times one `varnica._engine.search` (q 100, positive rules) with the given test and
thread count. Reported: seconds, states expanded, peak memory, and how many of the 100 rules of
one test are not among those of the other. Results go to bench/results/generalisations.{json,csv}.
Searches shorter than --short seconds are repeated, the two settings in turn, --repeats times in
all, and the fastest run of each is kept (the machine's noise falls on the short ones most).

    python bench/bench_generalisations.py [--data DIR] [--threads 1,16] [--l-max 3,4,5]
        [--repeats 3] [--short 5]
"""

from __future__ import annotations

import argparse
import csv
import gzip
import hashlib
import json
import resource
import time
from pathlib import Path

import harness

ROOT = Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results"
DATASETS = [
    "mushroom.dat",
    "chess.dat",
    "connect.dat.gz",
    "groceries.csv",
    "T10I4D100K.dat.gz",
    "retail.dat.gz",
]
TIME_LIMIT = 300.0


def load(path: Path) -> tuple[list[list[int]], int]:
    if path.suffix == ".csv":
        from varnica import Transactions

        transactions = Transactions.read(path)
        return [list(row) for row in transactions.data], transactions.k
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


def child(path: str, l_max: int, threads: int, generalisations: str) -> None:
    from varnica import _engine

    rows, k = load(Path(path))
    start = time.perf_counter()
    result = _engine.search(
        rows,
        k,
        q=100,
        l_max=l_max,
        threads=threads,
        time_limit=TIME_LIMIT,
        generalisations=generalisations,
    )
    seconds = time.perf_counter() - start
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rules = [(r.antecedent, r.consequent, r.is_negative) for r in result.rules]
    # The rules with the bits of their values, to tell two builds' answers apart.
    digest = hashlib.sha256(
        repr([rule + (r.measure_value.hex(),) for rule, r in zip(rules, result.rules)]).encode()
    ).hexdigest()[:16]
    print(
        json.dumps(
            {
                "seconds": seconds,
                "peak_mb": peak_kb / 1024,
                "states_expanded": result.states_expanded,
                "completed": result.completed,
                "rules": rules,
                "digest": digest,
            }
        )
    )


def measure(path: Path, l_max: int, threads: int, generalisations: str) -> dict:
    args = (str(path), str(l_max), str(threads), generalisations)
    return harness.json_child(__file__, "--child", *args)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=4)
    parser.add_argument("--data", default=str(ROOT / ".." / "shared" / "data"))
    parser.add_argument("--threads", default="1,16")
    parser.add_argument("--l-max", default="3,4,5")
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--short", type=float, default=5.0)
    args = parser.parse_args()
    if args.child:
        path, l_max, threads, generalisations = args.child
        child(path, int(l_max), int(threads), generalisations)
        return
    rows_out = []
    for name in args.datasets.split(","):
        for l_max in map(int, args.l_max.split(",")):
            for threads in map(int, args.threads.split(",")):
                path = Path(args.data) / name
                got = {g: measure(path, l_max, threads, g) for g in ("cached", "all")}
                for _ in range(args.repeats - 1):
                    if max(got[g]["seconds"] for g in got) >= args.short:
                        break
                    for g in ("cached", "all"):
                        again = measure(path, l_max, threads, g)
                        if again["seconds"] < got[g]["seconds"]:
                            got[g] = again
                cached = {tuple(map(tuple, [r[0]])) + tuple(r[1:]) for r in got["cached"]["rules"]}
                every = {tuple(map(tuple, [r[0]])) + tuple(r[1:]) for r in got["all"]["rules"]}
                row = {"dataset": name, "l_max": l_max, "threads": threads}
                for g in ("cached", "all"):
                    row[f"{g}_seconds"] = round(got[g]["seconds"], 3)
                    row[f"{g}_states"] = got[g]["states_expanded"]
                    row[f"{g}_peak_mb"] = round(got[g]["peak_mb"], 1)
                    row[f"{g}_completed"] = got[g]["completed"]
                    row[f"{g}_digest"] = got[g]["digest"]
                row["rules_differing"] = len(cached - every)
                rows_out.append(row)
                print(json.dumps(row), flush=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "generalisations.json").write_text(json.dumps(rows_out, indent=1))
    with open(RESULTS / "generalisations.csv", "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows_out[0]))
        writer.writeheader()
        writer.writerows(rows_out)


if __name__ == "__main__":
    main()
