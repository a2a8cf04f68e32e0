"""Time `tarone(data, k, alpha=0.05)` on generated data and estimate what converting the rows costs.

Grid: 10^4, 10^5 and 10^6 rows by 100, 300 and 1000 attributes (generated with planted
dependencies, about 10 attributes per row; see `harness.planted_dataset`). Every measurement runs
in its own child process, so the peak memory reported is that run's own (the high-water mark of
the child's resident size during the call, the rows already in memory included).

Conversion share, the method: each dataset is timed twice, in separate children,
- with its real k (the full computation), and
- with k = 0. The binding still converts every Python row into native arrays of 64-bit indices
  (the conversion does not depend on k), and the bit matrix is still built in one pass over all
  indices, but it has a single column, so counting supports, grouping them and the spectrum
  cost next to nothing.
The share is t(k=0) / t(k). It slightly overstates the conversion, since t(k=0) also holds the
matrix pass over the indices and the call overhead; it is the time a caller cannot save by
choosing a cheaper k, the part of the work that the Python data format dictates.

Many distinct supports (`--supports 1e3,1e4,3e4`): D attributes with the supports 0 to D - 1
over D rows (row r holds the attributes above r, given as a `range`), so there are D support
classes and D (D - 1) / 2 pairs of classes, nearly all with a bound of their own. Each D runs
once in its own child; the table gives the seconds of the call and the peak resident memory
of the child (the data's own rows included), the spectrum's length and what the spectrum
itself takes at 16 bytes an entry (up to D = 10^4: beyond, the spectrum as Python tuples would
not fit).

Calls shorter than a second are repeated (up to --repeat times, within about 2 s) and the
fastest time is kept. Results: a table on standard output, `bench/results/tarone.json` and
`bench/results/tarone.csv`. Nothing here asserts any speed.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import textwrap

import harness

SUPPORTS_CHILD = """
    import json, resource, sys, time
    import varnica_bnb_extension as ext
    d = int(sys.argv[1])
    rows = [range(r + 1, d) for r in range(d)]
    began = time.perf_counter()
    result = ext.tarone(rows, d - 1, 0.05)
    seconds = time.perf_counter() - began
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    # The spectrum as Python tuples takes some 120 bytes an entry: counted only where it fits.
    spectrum = len(result.spectrum) if d <= 10**4 else None
    print(json.dumps({"seconds": seconds, "peak_mb": peak / 2**20, "m_eff": result.m_eff,
                      "spectrum": spectrum}))
"""


def distinct_supports(python: str, counts: list[int], mem_limit_gb: float, timeout: float) -> int:
    def limit() -> None:
        cap = int(mem_limit_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    table = []
    for d in counts:
        harness.log(f"tarone with {d} distinct supports")
        try:
            done = subprocess.run(
                [python, "-c", textwrap.dedent(SUPPORTS_CHILD), str(d)],
                capture_output=True,
                text=True,
                timeout=timeout,
                preexec_fn=limit,
                check=False,
            )
        except subprocess.TimeoutExpired:
            table.append([d, "timeout", "-", "-", "-"])
            continue
        if done.returncode != 0:
            tail = done.stderr.strip().splitlines()[-1:] or ["?"]
            table.append([d, tail[0][:40], "-", "-", "-"])
            continue
        run = json.loads(done.stdout)
        table.append(
            [
                d,
                f"{run['seconds']:.2f}",
                f"{run['peak_mb']:.0f}",
                run["spectrum"] or "-",
                f"{run['spectrum'] * 16 / 2**20:.0f}" if run["spectrum"] else "-",
            ]
        )
    print(harness.format_table(["D", "seconds", "peak MB", "spectrum", "spectrum MB"], table))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1e4,1e5,1e6", help="comma-separated row counts")
    parser.add_argument("--attrs", default="100,300,1000", help="comma-separated attribute counts")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds per run")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--mem-limit-gb", type=float, default=8.0)
    parser.add_argument(
        "--python",
        default=harness.default_python(".venv-bench") or sys.executable,
        help="interpreter with varnica_bnb_extension installed",
    )
    parser.add_argument(
        "--quick", action="store_true", help="10^4 and 10^5 rows, 100 and 1000 attributes"
    )
    parser.add_argument("--output", default="tarone", help="stem of the result files")
    parser.add_argument(
        "--supports", help="comma-separated counts of distinct supports (the D benchmark)"
    )
    args = parser.parse_args()
    harness.exit_on_sigterm()
    if args.supports:
        counts = [harness.parse_count(c) for c in args.supports.split(",")]
        return distinct_supports(args.python, counts, args.mem_limit_gb, args.timeout)
    if args.quick:
        args.rows, args.attrs, args.repeat = "1e4,1e5", "100,1000", 3

    machine = harness.machine_summary()
    records = []
    table = []
    for n_rows in map(harness.parse_count, args.rows.split(",")):
        for n_attrs in map(harness.parse_count, args.attrs.split(",")):
            dataset = harness.prepare_generated(n_rows, n_attrs)
            runs = {}
            for label, k in (("full", None), ("k0", 0)):
                extra = [] if k is None else ["--tarone-k", str(k)]
                harness.log(f"tarone {dataset.name} {label}")
                runs[label] = harness.run_child(
                    harness.worker_command(
                        args.python,
                        "--tool",
                        "tarone",
                        "--data",
                        str(dataset.meta_path),
                        "--repeat",
                        str(args.repeat),
                        "--min-seconds",
                        "2",
                        *extra,
                    ),
                    timeout=args.timeout,
                    mem_limit_gb=args.mem_limit_gb,
                )
            full, trivial = runs["full"], runs["k0"]
            share = (
                trivial["seconds"] / full["seconds"]
                if full.get("status") == "ok" and trivial.get("status") == "ok"
                else None
            )
            record = {
                "dataset": dataset.name,
                "rows": n_rows,
                "attributes": n_attrs,
                "entries": dataset.n_entries,
                "status": full.get("status"),
                "seconds": full.get("seconds"),
                "peak_mb": full.get("peak_mb"),
                "base_mb": full.get("base_mb"),
                "m_eff": full.get("m_eff"),
                "k0_seconds": trivial.get("seconds"),
                "k0_peak_mb": trivial.get("peak_mb"),
                "conversion_share": share,
                "full": full,
                "k0": trivial,
            }
            records.append(record)
            table.append(
                [
                    n_rows,
                    n_attrs,
                    f"{dataset.avg_len:.1f}",
                    harness.seconds_cell(full),
                    harness.memory_cell(full),
                    f"{full['peak_mb'] - full['base_mb']:.0f}"
                    if full.get("status") == "ok"
                    else "-",
                    harness.seconds_cell(trivial),
                    f"{100 * share:.0f}%" if share is not None else "-",
                    full.get("m_eff", "-"),
                ]
            )
    print(
        harness.format_table(
            [
                "rows",
                "attributes",
                "avg row",
                "seconds",
                "peak MB",
                "call +MB",
                "k=0 s",
                "conversion",
                "m_eff(0.05)",
            ],
            table,
        )
    )
    json_path, csv_path = harness.write_results(args.output, records, machine)
    print(f"\n{machine['cpu']}, {machine['date']}; results in {json_path} and {csv_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
