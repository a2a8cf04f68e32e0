"""Writes a FIMI file of generated sparse data: Zipf item frequencies with planted patterns.

Usage: python bench/make_zipf.py ROWS ITEMS PER_ROW OUTPUT [--exponent S] [--seed N]

Item i (0-based rank) is drawn with probability proportional to 1 / (i + 1)^S, PER_ROW
distinct items a row on average (the length of a row varies by one either way). Some
patterns of 2 to 3 mid-frequency items are planted, each in 0.05 % of the rows, its last item
kept in 80 % of them, so there are dependencies to find. Item ids are shuffled so that
frequency does not follow the id. Deterministic for the given arguments; standard library
only, so it runs with any interpreter.
"""

from __future__ import annotations

import argparse
import bisect
import itertools
import random


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int)
    parser.add_argument("items", type=int)
    parser.add_argument("per_row", type=int)
    parser.add_argument("output")
    parser.add_argument("--exponent", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    weights = [1.0 / (i + 1) ** args.exponent for i in range(args.items)]
    cumulative = list(itertools.accumulate(weights))
    total = cumulative[-1]
    ids = list(range(args.items))
    rng.shuffle(ids)

    n_patterns = max(5, args.items // 1000)
    patterns = []
    for _ in range(n_patterns):
        size = rng.randint(2, 3)
        ranks = rng.sample(range(min(args.items, 50), min(args.items, 5000)), size)
        patterns.append([ids[r] for r in ranks])
    planted_share = 0.0005

    with open(args.output, "w", encoding="ascii") as out:
        lines = []
        for _ in range(args.rows):
            length = max(1, args.per_row + rng.randint(-1, 1))
            row = set()
            while len(row) < length:
                rank = bisect.bisect_left(cumulative, rng.random() * total)
                row.add(ids[min(rank, args.items - 1)])
            for pattern in patterns:
                if rng.random() < planted_share:
                    row.update(pattern[:-1])
                    if rng.random() < 0.8:
                        row.add(pattern[-1])
            lines.append(" ".join(map(str, sorted(row))))
            if len(lines) >= 65536:
                out.write("\n".join(lines) + "\n")
                lines.clear()
        if lines:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
