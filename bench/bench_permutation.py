"""The permutation test of labelled rules: its speed on mushroom, its family-wise error under
the null and its power on planted label associations, against significance="layered".

    python bench/bench_permutation.py [--quick] [--data DIR] [--sets N] [--skip-speed]
        [--skip-calibration]

1. speed: mushroom with its class items (1 edible, 2 poisonous) as labels, l_max 3 and 4,
   every core: one find_rules search of the same options without the test, the whole test with
   J = 1000 permutations, the seconds per permutation, and J find_rules calls with q=1 on
   permuted rows in a Python loop (timed over 100 of them, scaled to J).
2. null: data shaped like mushroom (a random 1000 of its rows, without the class items) and
   like groceries (a random 2000 of its baskets) with a label drawn independently of the items,
   at the class's share; the share of data sets in which any rule is called significant, by
   permutation (J = 499) and by layered, at alpha 0.05, with its standard error.
3. power: the same shapes with a label planted on 4 random itemsets of 1 or 2 items (the label
   is set in 40% of the rows holding one of them, beside the base share); the planted rules
   called significant by each method, and in how many data sets each finds more.

Prints tables and writes bench/results/permutation.{json,csv}. Wall-clock times depend on the
machine's load: the results record the core count and the load average.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import time
from pathlib import Path

import harness
import varnica

J = 1000


def _best(seconds: list[float]) -> float:
    return min(seconds)


def _timed(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return _best(times)


def speed(data_dir: Path, quick: bool) -> list[dict]:
    mushroom = varnica.Transactions.read(data_dir / "mushroom.dat")
    records = [_speed_case(mushroom, l_max, quick) for l_max in (3, 4)]
    for record in records:
        harness.log(f"speed: {record}")
    return records


def _speed_case(mushroom: varnica.Transactions, l_max: int, quick: bool) -> dict:
    labels = [1, 2]
    options = dict(q=100, l_max=l_max, required_consequents=labels)
    test = dict(significance="permutation", permutations=J, seed=1, **options)
    one = _timed(lambda: varnica.find_rules(mushroom, consequent_only=labels, **options), 5)
    whole = _timed(lambda: varnica.find_rules(mushroom, **test), 1 if quick else 3)
    single = None if quick else _timed(lambda: varnica.find_rules(mushroom, threads=1, **test), 1)
    loop_count = 20 if quick else 100
    rows = mushroom.data
    index = [mushroom.index_of(label) for label in labels]

    def loop() -> None:
        rng = random.Random(3)
        for _ in range(loop_count):
            order = list(range(len(rows)))
            rng.shuffle(order)
            permuted = [
                [mushroom.labels[a] for a in row if a not in index]
                + [mushroom.labels[a] for a in rows[source] if a in index]
                for row, source in zip(rows, order)
            ]
            varnica.find_rules(
                varnica.Transactions.from_baskets(permuted, labels=mushroom.labels),
                q=1, l_max=l_max, threshold=1.0, required_consequents=labels,
                consequent_only=labels,
            )  # fmt: skip

    return {
        "part": "speed",
        "data": "mushroom",
        "l_max": l_max,
        "permutations": J,
        "one_search_s": one,
        "test_s": whole,
        "test_1_thread_s": single,
        "per_permutation_ms": 1e3 * (whole - one) / J,
        "times_one_search": whole / one,
        "python_loop_s": _timed(loop, 1) * J / loop_count,
        "cores": len(os.sched_getaffinity(0)),
        "load": os.getloadavg()[0],
    }


def _shapes(data_dir: Path) -> dict[str, tuple[list[list[str]], float]]:
    """Baskets without a label, and the label's share, per shape."""
    mushroom = varnica.Transactions.read(data_dir / "mushroom.dat")
    rows = [
        [str(mushroom.labels[a]) for a in row if mushroom.labels[a] not in (1, 2)]
        for row in mushroom.data
    ]
    groceries = varnica.Transactions.read(data_dir / "groceries.csv", "baskets")
    baskets = [[str(groceries.labels[a]) for a in row] for row in groceries.data]
    return {"mushroom": (rows, 0.518), "groceries": (baskets, 0.3)}


def _data_set(
    rows: list[list[str]], share: float, n: int, seed: int, planted: int
) -> tuple[varnica.Transactions, list[frozenset[str]]]:
    rng = random.Random(seed)
    chosen = [list(row) for row in rng.sample(rows, n)]
    items = sorted({item for row in chosen for item in row})
    counts = {item: sum(item in row for row in chosen) for item in items}
    # Plant on itemsets common enough to be found: items in 5% to 40% of the rows.
    usable = [item for item in items if 0.05 * n <= counts[item] <= 0.4 * n]
    plants = []
    while len(plants) < planted and len(usable) >= 2:
        size = rng.choice([1, 2])
        plant = frozenset(rng.sample(usable, size))
        if sum(plant <= set(row) for row in chosen) >= 0.02 * n and plant not in plants:
            plants.append(plant)
    for row in chosen:
        held = set(row)
        boosted = any(plant <= held for plant in plants) and rng.random() < 0.4
        if rng.random() < share or boosted:
            row.append("LABEL")
    return varnica.Transactions.from_baskets(chosen), plants


def calibration(data_dir: Path, sets: int, quick: bool) -> list[dict]:
    shapes = _shapes(data_dir)
    sizes = {"mushroom": 1000, "groceries": 2000}
    permutations = 199 if quick else 499
    alpha = 0.05
    records = []
    for shape, (rows, share) in shapes.items():
        for planted in (0, 4):
            called = {"permutation": 0, "layered": 0}
            found = {"permutation": 0, "layered": 0}
            more = {"permutation": 0, "layered": 0}
            plants_total = 0
            start = time.perf_counter()
            for seed in range(sets):
                data, plants = _data_set(rows, share, sizes[shape], seed, planted)
                plants_total += len(plants)
                per_method = {}
                for method in called:
                    test = {"permutations": permutations, "seed": seed}
                    rules = varnica.find_rules(
                        data, q=100, l_max=3, required_consequents=["LABEL"],
                        significance=method, alpha=alpha,
                        **(test if method == "permutation" else {}),
                    )  # fmt: skip
                    significant = [rule for rule in rules if rule.significant]
                    called[method] += bool(significant)
                    per_method[method] = sum(
                        any(frozenset(rule.antecedent) == plant for rule in significant)
                        for plant in plants
                    )
                    found[method] += per_method[method]
                if per_method["permutation"] != per_method["layered"]:
                    winner = max(per_method, key=per_method.__getitem__)
                    more[winner] += 1
            record = {
                "part": "null" if planted == 0 else "power",
                "data": f"{shape}-shaped, {sizes[shape]} rows",
                "sets": sets,
                "permutations": permutations,
                "alpha": alpha,
                "seconds": time.perf_counter() - start,
                "cores": len(os.sched_getaffinity(0)),
                "load": os.getloadavg()[0],
            }
            if planted == 0:
                for method, count in called.items():
                    rate = count / sets
                    record[f"{method}_fwer"] = rate
                record["bound"] = alpha + 2 * math.sqrt(alpha * (1 - alpha) / sets)
            else:
                record["planted"] = plants_total
                for method in called:
                    record[f"{method}_found"] = found[method]
                    record[f"{method}_finds_more"] = more[method]
            harness.log(f"{record}")
            records.append(record)
    return records


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--data", type=Path, default=harness.DEFAULT_DATA_DIR)
    parser.add_argument("--sets", type=int, default=200)
    parser.add_argument("--skip-speed", action="store_true")
    parser.add_argument("--skip-calibration", action="store_true")
    options = parser.parse_args()
    records = [] if options.skip_speed else speed(options.data, options.quick)
    if not options.skip_calibration:
        records += calibration(options.data, options.sets, options.quick)
    machine = harness.machine_summary()
    json_path, csv_path = harness.write_results("permutation", records, machine)
    for record in records:
        print({key: (f"{v:.4g}" if isinstance(v, float) else v) for key, v in record.items()})
    print(f"wrote {json_path} and {csv_path}")


if __name__ == "__main__":
    main()
