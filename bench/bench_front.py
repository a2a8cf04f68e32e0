"""Time what `varnica.find_rules` adds in Python around the engine's search.

For each dataset and generalisation test: `varnica.find_rules(transactions, l_max=L,
generalisations=G)` (every other option at its default) against `varnica._engine.search` with
the same engine keywords on the same rows, interleaved, best of `--repeats`. The difference is
the front's share: checking the options, labelling the rules and flagging the redundant ones.
Both see the rows already read. Nothing here asserts any speed.
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable
from functools import partial

import harness
import varnica
from varnica import _engine


def seconds(call: Callable[[], object]) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", default="mushroom,chess")
    parser.add_argument("--lmax", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=7)
    options = parser.parse_args()
    print(f"cores {os.cpu_count()}, load {os.getloadavg()[0]:.1f}, l_max {options.lmax}")
    print("data       test    find_rules ms  engine ms  front ms")
    for name in options.datasets.split(","):
        transactions = varnica.Transactions.read(
            harness.DEFAULT_DATA_DIR / harness.PUBLIC_DATASETS[name]
        )
        for test in ("all", "cached"):
            keywords = {"l_max": options.lmax, "generalisations": test}
            front = partial(varnica.find_rules, transactions, **keywords)
            engine = partial(_engine.search, transactions._rows, transactions.k, **keywords)
            assert len(front()) == len(engine().rules)
            whole, bare = float("inf"), float("inf")
            for _ in range(options.repeats):
                whole = min(whole, seconds(front))
                bare = min(bare, seconds(engine))
            print(
                f"{name:10} {test:7} {whole * 1e3:13.1f}  {bare * 1e3:9.1f}  "
                f"{(whole - bare) * 1e3:8.1f}"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
