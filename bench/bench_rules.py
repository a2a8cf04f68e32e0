"""Time `find_rules_from_data(data, k, q, l_max)` on generated data with planted dependencies.

Grid (each axis selectable): 10^4, 10^5 and 10^6 rows; 50, 200 and 1000 attributes; l_max 3
and 4; q = 100; every other argument at its default. The data come from
`harness.planted_dataset`: about min(10, attributes / 4) attributes per row plus planted
patterns of 2 to 4 attributes, so every run has real rules to find.

Each run is a child process with a time limit (default 120 s, reported as "timeout") and an
address-space limit; peak memory is the child's high-water mark during the call, the rows
already in memory included ("call +MB" is the growth over the resident size just before the
call). A run is skipped when a smaller instance of it (fewer rows, or a smaller l_max, on the
same attributes) already timed out or ran out of memory; --no-skip runs everything.

`--python` picks the interpreter, so the same grid can time the reference build
(`--python .venv-bench-reference/bin/python --output rules-reference`). Results: a table on
standard output, `bench/results/<output>.json` and `.csv`. Nothing here asserts any speed.
"""

from __future__ import annotations

import argparse
import sys

import harness


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1e4,1e5,1e6", help="comma-separated row counts")
    parser.add_argument("--attrs", default="50,200,1000", help="comma-separated attribute counts")
    parser.add_argument("--lmax", default="3,4", help="comma-separated l_max values")
    parser.add_argument("--q", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per run")
    parser.add_argument("--mem-limit-gb", type=float, default=8.0)
    parser.add_argument(
        "--python",
        default=harness.default_python(".venv-bench") or sys.executable,
        help="interpreter with varnica_bnb_extension installed",
    )
    parser.add_argument(
        "--no-skip", action="store_true", help="also run instances whose smaller versions timed out"
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="10^4 and 10^5 rows, 50 and 200 attributes, l_max 3, 60 s limit",
    )
    parser.add_argument("--output", default="rules", help="stem of the result files")
    args = parser.parse_args()
    harness.exit_on_sigterm()
    if args.quick:
        args.rows, args.attrs, args.lmax, args.timeout = "1e4,1e5", "50,200", "3", 60.0

    rows_grid = sorted(map(harness.parse_count, args.rows.split(",")))
    attrs_grid = sorted(map(harness.parse_count, args.attrs.split(",")))
    lmax_grid = sorted(int(v) for v in args.lmax.split(","))
    machine = harness.machine_summary()
    records = []
    table = []
    timed_out: set[tuple[int, int, int]] = set()
    for n_attrs in attrs_grid:
        for l_max in lmax_grid:
            for n_rows in rows_grid:
                dataset = harness.prepare_generated(n_rows, n_attrs)
                smaller = any(
                    (r, n_attrs, l) in timed_out
                    for r in rows_grid
                    for l in lmax_grid
                    if r <= n_rows and l <= l_max and (r, l) != (n_rows, l_max)
                )
                if smaller and not args.no_skip:
                    result = {"status": "skipped", "reason": "a smaller instance timed out"}
                else:
                    harness.log(f"rules {dataset.name} l_max={l_max}")
                    result = harness.run_child(
                        harness.worker_command(
                            args.python,
                            "--tool",
                            "ours",
                            "--data",
                            str(dataset.meta_path),
                            "--lmax",
                            str(l_max),
                            "--q",
                            str(args.q),
                        ),
                        timeout=args.timeout,
                        mem_limit_gb=args.mem_limit_gb,
                    )
                if result["status"] in ("timeout", "memory", "skipped"):
                    timed_out.add((n_rows, n_attrs, l_max))
                records.append(
                    {
                        "dataset": dataset.name,
                        "rows": n_rows,
                        "attributes": n_attrs,
                        "l_max": l_max,
                        "q": args.q,
                        "entries": dataset.n_entries,
                        **{key: value for key, value in result.items() if key != "top"},
                    }
                )
                ok = result["status"] == "ok"
                table.append(
                    [
                        n_rows,
                        n_attrs,
                        l_max,
                        args.q,
                        harness.seconds_cell(result),
                        harness.memory_cell(result),
                        f"{result['peak_mb'] - result['base_mb']:.0f}" if ok else "-",
                        result.get("n_rules", "-"),
                        f"{result['best_ln_p']:.1f}"
                        if ok and result.get("best_ln_p") is not None
                        else "-",
                    ]
                )
    print(
        harness.format_table(
            [
                "rows",
                "attributes",
                "l_max",
                "q",
                "seconds",
                "peak MB",
                "call +MB",
                "rules",
                "best ln p",
            ],
            table,
        )
    )
    json_path, csv_path = harness.write_results(args.output, records, machine)
    print(
        f"\n{machine['cpu']}, {machine['date']}; interpreter {args.python}; "
        f"results in {json_path} and {csv_path}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
