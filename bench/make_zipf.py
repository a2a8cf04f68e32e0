"""Writes a FIMI file of generated sparse data: Zipf item frequencies with planted patterns.

Usage: python bench/make_zipf.py ROWS ITEMS PER_ROW OUTPUT [--exponent S] [--seed N]
           [--patterns N] [--share P] [--ranks LOW:HIGH] [--keep-each]

Item i (0-based rank) is drawn with probability proportional to 1 / (i + 1)^S, PER_ROW
distinct items a row on average (the length of a row varies by one either way). Patterns of
2 to 3 mid-frequency items are planted so that there are dependencies to find: by default
ITEMS / 1000 of them (at least 5) of ranks 50 to 5,000, each in 0.05 % of the rows, its last
item kept in 80 % of them. --patterns, --share (a fraction of the rows) and --ranks change
those; with --keep-each every item of a pattern is kept in 80 % of its rows, each on its own.
The case where every generalisation's testing once cost most against the cached test:

    python bench/make_zipf.py 500000 50000 5 FILE --patterns 20 --share 0.001 \
        --ranks 100:5000 --keep-each

Item ids are shuffled so that frequency does not follow the id. Deterministic for the given
arguments; standard library only, so it runs with any interpreter.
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
    parser.add_argument("--patterns", type=int, help="default: ITEMS / 1000, at least 5")
    parser.add_argument("--share", type=float, default=0.0005, help="rows of each pattern")
    parser.add_argument("--ranks", default="50:5000", help="LOW:HIGH, the ranks of its items")
    parser.add_argument("--keep-each", action="store_true", help="keep every item in 80 %%")
    args = parser.parse_args()
    low, high = (int(rank) for rank in args.ranks.split(":"))

    rng = random.Random(args.seed)
    weights = [1.0 / (i + 1) ** args.exponent for i in range(args.items)]
    cumulative = list(itertools.accumulate(weights))
    total = cumulative[-1]
    ids = list(range(args.items))
    rng.shuffle(ids)

    n_patterns = args.patterns if args.patterns is not None else max(5, args.items // 1000)
    patterns = []
    for _ in range(n_patterns):
        size = rng.randint(2, 3)
        ranks = rng.sample(range(min(args.items, low), min(args.items, high)), size)
        patterns.append([ids[r] for r in ranks])

    with open(args.output, "w", encoding="ascii") as out:
        lines = []
        for _ in range(args.rows):
            length = max(1, args.per_row + rng.randint(-1, 1))
            row = set()
            while len(row) < length:
                rank = bisect.bisect_left(cumulative, rng.random() * total)
                row.add(ids[min(rank, args.items - 1)])
            for pattern in patterns:
                if rng.random() >= args.share:
                    continue
                if args.keep_each:
                    row.update(item for item in pattern if rng.random() < 0.8)
                    continue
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
