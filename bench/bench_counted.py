"""The counted search's round trips: `varnica._engine.search_counted` with a Python counting
function over the rows (each attribute's rows the bits of one int), on the public datasets.

Reported per search: states expanded, calls of `count`, requests sent, requests and states per
call, seconds in all and inside `count`, and whether the rules equal `search`'s bit for bit.
The figures say how well the engine gathers many states' questions into one round trip, which is
what a `count` that asks other machines pays for.

    python bench/bench_counted.py [--data DIR] [--threads 1,4] [--l-max 3,4] [--t-type 1,3]
"""

from __future__ import annotations

import argparse
import gzip
import time
from pathlib import Path

import harness
from varnica import _engine

ROOT = Path(__file__).resolve().parents[1]
DATASETS = ["mushroom.dat", "chess.dat"]


def load(path: Path) -> tuple[list[list[int]], int]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


class BitCounts:
    """fr by AND and popcount over one int of row bits per attribute; times its own calls."""

    def __init__(self, rows: list[list[int]], k: int) -> None:
        self.bits = [0] * (k + 1)
        for i, row in enumerate(rows):
            for a in row:
                self.bits[a] |= 1 << i
        self.every_row = (1 << len(rows)) - 1
        self.supports = [bits.bit_count() for bits in self.bits]
        self.seconds = 0.0

    def __call__(
        self, requests: list[tuple[tuple[int, ...], tuple[int, ...] | None]]
    ) -> list[list[int]]:
        start = time.perf_counter()
        answers = []
        for itemset, candidates in requests:
            rows = self.every_row
            for a in itemset:
                rows &= self.bits[a]
            if candidates is None:
                # Every attribute after the last, as (attribute, count) pairs of those with rows.
                answer = [rows.bit_count()]
                for c in range(itemset[-1] + 1, len(self.bits)):
                    if count := (rows & self.bits[c]).bit_count():
                        answer += [c, count]
                answers.append(answer)
                continue
            answers.append(
                [rows.bit_count()] + [(rows & self.bits[c]).bit_count() for c in candidates]
            )
        self.seconds += time.perf_counter() - start
        return answers


def key(result: _engine.SearchResult) -> list[tuple[object, ...]]:
    return [harness.rule_key(r) for r in result.rules]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=str(ROOT.parent / "shared" / "data"))
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--l-max", default="3,4")
    parser.add_argument("--t-type", default="1,3")
    options = parser.parse_args()
    print(
        "| dataset | L | t_type | threads | states | calls | requests | requests/call "
        "| states/call | s | s in count | same rules |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in DATASETS:
        rows, k = load(Path(options.data) / name)
        for l_max in map(int, options.l_max.split(",")):
            for t_type in map(int, options.t_type.split(",")):
                expected = key(_engine.search(rows, k, l_max=l_max, t_type=t_type))
                for threads in map(int, options.threads.split(",")):
                    counts = BitCounts(rows, k)
                    result = _engine.search_counted(
                        len(rows),
                        counts.supports,
                        counts,
                        k,
                        l_max=l_max,
                        t_type=t_type,
                        threads=threads,
                    )
                    calls = max(1, result.count_calls)
                    print(
                        f"| {name} | {l_max} | {t_type} | {threads} | {result.states_expanded:,} "
                        f"| {result.count_calls:,} | {result.counts_requested:,} "
                        f"| {result.counts_requested / calls:,.0f} "
                        f"| {result.states_expanded / calls:,.0f} | {result.seconds:.2f} "
                        f"| {counts.seconds:.2f} | {key(result) == expected} |",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
