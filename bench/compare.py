"""This project's rule search beside its reference build, pyfim and mlxtend.

One command, one process tree: this script prepares the datasets and runs every tool on each of
them in its own child process, with a time limit ("timeout") and an address-space limit, and
measures each child's peak memory during the call (see `worker.py`). The tools:

- ours: `find_rules_from_data(data, k, q=100, l_max=L)`, every other argument at its default
  (one-sided Fisher test, positive rules, p <= 0.05, support of at least one row);
- reference: the same call on the reference build of the extension (unoptimised search), from its
  own virtualenv; the ratio of the two is what the speed-ups buy. Both builds must return the
  same rules, which the "ref same" column checks (a digest of the whole result);
- pyfim: `fim.arules(data, supp=-1, conf=0, zmin=2, zmax=L, eval='fetsupp', thresh=5,
  mode='o', report='abhe')`, i.e. every rule of at most L items with a support of one row or
  more (counted on antecedent and consequent together) whose one-sided Fisher p is at most
  0.05, then sorted by the p-value it reports and cut to 100. "p agrees" says whether the best
  exact p among pyfim's rules equals our best rule's p (it must, as both search exhaustively);
- mlxtend: `fpgrowth(max_len=L)` at the smallest relative support on a fixed ladder
  (0.5, 0.2, 0.1, 0.05, ... down to one row) that finishes within the time limit, searched
  downward from the top in one child (each call with its own limit), then
  `association_rules` with one-item consequents, the one-sided Fisher p from
  `scipy.stats.hypergeom.sf`, sorted and cut to 100. Its one-hot data frame is built before the
  clock starts. Its rules are those above the support it reached, so it is not exhaustive.

Datasets: the public files in `../shared/data` relative to the repository root (FIMI format,
and groceries.csv with item names mapped to indices in alphabetical order) and generated data
with planted dependencies (`harness.planted_dataset`) of 10^4, 10^5 and 10^6 rows.

A tool is skipped (reported "timeout*") on an instance when it timed out on a smaller one: the
same dataset with a smaller L, or generated data with fewer rows. Speed-ups are the other
tool's time over ours; against a timeout they read ">N", a lower bound.

Output: a table on standard output, `bench/results/compare.json` and `.csv`, the Markdown table
`bench/results/compare.md` (with the date and the processor) and the log-log plot of time
against rows on generated data, `bench/results/compare_rows.png`. Defaults finish in about
half an hour on a current machine; --quick runs a few small datasets in a few minutes. Nothing
here asserts any speed.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
from importlib import metadata
from pathlib import Path

import harness

TOOLS = ("ours", "reference", "pyfim", "mlxtend")
MLXTEND_LADDER = (
    0.5,
    0.2,
    0.1,
    0.05,
    0.02,
    0.01,
    0.005,
    0.002,
    0.001,
    5e-4,
    2e-4,
    1e-4,
    5e-5,
    2e-5,
    1e-5,
    5e-6,
    2e-6,
    1e-6,
)


def support_ladder(n_rows: int) -> list[float]:
    """The relative supports tried for mlxtend, ending at one row."""
    one_row = 1.0 / n_rows
    ladder = [s for s in MLXTEND_LADDER if s > one_row * 1.0001]
    return ladder + [one_row]


class Comparison:
    def __init__(self, args):
        self.args = args
        self.pythons = {
            "ours": args.python,
            "reference": args.reference_python,
            "pyfim": args.python,
            "mlxtend": args.python,
        }
        self.records: list[dict] = []
        # (tool, dataset family, L, rows) of every run that timed out.
        self.timeouts: set[tuple] = set()

    def run(self, dataset, family: str, l_max: int) -> dict[str, dict]:
        results = {}
        for tool in self.args.tools:
            if self.pythons[tool] is None:
                results[tool] = {"status": "absent"}
                continue
            if self.dominated(tool, family, l_max, dataset.n_rows):
                results[tool] = {"status": "timeout*", "reason": "a smaller instance timed out"}
            elif tool == "mlxtend":
                results[tool] = self.run_mlxtend(dataset, l_max)
            else:
                harness.log(f"{tool:8} {dataset.name} L={l_max}")
                worker_tool = "pyfim" if tool == "pyfim" else "ours"
                results[tool] = harness.run_child(
                    harness.worker_command(
                        self.pythons[tool],
                        "--tool",
                        worker_tool,
                        "--data",
                        str(dataset.meta_path),
                        "--lmax",
                        str(l_max),
                        "--q",
                        "100",
                    ),
                    timeout=tool_timeout(self.args, tool),
                    mem_limit_gb=self.args.mem_limit_gb,
                )
            if results[tool]["status"] in ("timeout", "timeout*", "memory"):
                self.timeouts.add((tool, family, l_max, dataset.n_rows))
        return results

    def dominated(self, tool: str, family: str, l_max: int, n_rows: int) -> bool:
        return any(
            t == tool and f == family and l <= l_max and r <= n_rows for t, f, l, r in self.timeouts
        )

    def attempt_mlxtend(self, dataset, l_max: int, supports: list[float]) -> list[dict]:
        """mlxtend at each support in turn, in one child, each call with its own time limit;
        the records of the calls that finished, then that of the one that failed (if any)."""
        harness.log(
            f"mlxtend  {dataset.name} L={l_max} supports {supports[0]:g} .. {supports[-1]:g}"
        )
        result = harness.run_child(
            harness.worker_command(
                self.pythons["mlxtend"],
                "--tool",
                "mlxtend",
                "--data",
                str(dataset.meta_path),
                "--lmax",
                str(l_max),
                "--q",
                "100",
                "--supports",
                ",".join(repr(s) for s in supports),
            ),
            timeout=self.args.timeout,
            mem_limit_gb=self.args.mem_limit_gb,
        )
        steps = [step for step in result.pop("steps", [result]) if step.get("status") == "ok"]
        if result["status"] != "ok":
            steps.append({**result, "support": supports[len(steps)]})
        return steps

    def run_mlxtend(self, dataset, l_max: int) -> dict:
        """The run at the smallest support of the ladder that finishes in time: one child walks
        down the ladder from the top until a call fails (the calls at high supports are quick,
        and one child builds the data frame only once)."""
        ladder = support_ladder(dataset.n_rows)
        attempts = self.attempt_mlxtend(dataset, l_max, ladder)
        summary = [
            {"support": step["support"], "status": step["status"], "seconds": step.get("seconds")}
            for step in attempts
        ]
        finished = [step for step in attempts if step["status"] == "ok"]
        if not finished:
            return {**attempts[-1], "attempts": summary}
        return {
            **finished[-1],
            "attempts": summary,
            "lowest_support": finished[-1]["support"],
            "ladder_end": (
                "reached one row"
                if attempts[-1]["status"] == "ok"
                else f"the next call: {attempts[-1]['status']}"
            ),
            "reached_one_row": len(finished) == len(ladder),
        }


def tool_timeout(args, tool: str) -> float:
    """The reference build may get a longer limit, so that its ratio to ours is measured rather
    than bounded on the instances where it takes minutes."""
    if tool == "reference" and args.reference_timeout is not None:
        return args.reference_timeout
    return args.timeout


def speedup_cell(ours: dict, other: dict, timeout: float) -> str:
    if ours.get("status") != "ok" or ours["seconds"] <= 0:
        return "-"
    if other.get("status") == "ok":
        return f"{other['seconds'] / ours['seconds']:.1f}"
    if other.get("status") in ("timeout", "timeout*"):
        return f">{timeout / ours['seconds']:.0f}"
    return "-"


def mlxtend_cell(result: dict) -> str:
    cell = harness.seconds_cell(result)
    if result.get("status") == "ok":
        cell += f" @{result['lowest_support']:.2g}"
    return cell


def checks(results: dict) -> tuple[str, str]:
    ours, reference, pyfim = (results.get(t, {}) for t in ("ours", "reference", "pyfim"))
    same = "-"
    if ours.get("status") == "ok" and reference.get("status") == "ok":
        same = "yes" if ours["digest"] == reference["digest"] else "NO"
    agrees = "-"
    if ours.get("status") == "ok" and pyfim.get("status") == "ok":
        a, b = ours.get("best_ln_p"), pyfim.get("best_ln_p")
        if a is None and b is None:
            agrees = "yes"
        elif a is not None and b is not None:
            agrees = "yes" if math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9) else "NO"
        else:
            agrees = "NO"
    return same, agrees


def plot(records: list[dict], timeout: float, path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        harness.log("matplotlib is not installed: no plot")
        return False
    figure, axes = plt.subplots(figsize=(7, 5))
    lines = {}
    for record in records:
        if not record["generated"]:
            continue
        for tool in TOOLS:
            result = record["results"].get(tool, {})
            if result.get("status") == "ok":
                lines.setdefault((tool, record["l_max"]), []).append(
                    (record["rows"], result["seconds"])
                )
    style = {
        "ours": ("o", "tab:green"),
        "reference": ("s", "tab:blue"),
        "pyfim": ("^", "tab:red"),
        "mlxtend": ("v", "tab:orange"),
    }
    names = {"mlxtend": "mlxtend (at its lowest support)"}
    for (tool, l_max), points in sorted(
        lines.items(), key=lambda item: (TOOLS.index(item[0][0]), item[0][1])
    ):
        points.sort()
        marker, colour = style[tool]
        axes.plot(
            [p[0] for p in points],
            [p[1] for p in points],
            marker=marker,
            color=colour,
            linestyle="-" if l_max == min(l for _, l in lines) else "--",
            label=f"{names.get(tool, tool)}, L={l_max}",
        )
    axes.axhline(timeout, color="grey", linewidth=0.8, linestyle=":", label="time limit")
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("rows (generated data with planted dependencies)")
    axes.set_ylabel("seconds")
    axes.set_title("Top-100 Fisher rules: time against rows")
    axes.grid(True, which="both", linewidth=0.3)
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return True


def package_versions() -> dict[str, str]:
    versions = {}
    for name in ("pyfim", "mlxtend", "pandas", "scipy", "numpy", "varnica"):
        try:
            versions[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    return versions


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--datasets",
        default=",".join(harness.PUBLIC_DATASETS),
        help="comma-separated public datasets ('none' for none)",
    )
    parser.add_argument(
        "--gen-rows",
        default="1e4,1e5,1e6",
        help="comma-separated row counts of generated data ('none' for none)",
    )
    parser.add_argument("--gen-attrs", type=int, default=100, help="attributes of generated data")
    parser.add_argument(
        "--tools", default=",".join(TOOLS), help="comma-separated, of " + ", ".join(TOOLS)
    )
    parser.add_argument("--lmax", default="3,4", help="comma-separated L values")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per run")
    parser.add_argument(
        "--reference-timeout",
        type=float,
        default=None,
        help="seconds per run of the reference build (default: --timeout)",
    )
    parser.add_argument("--mem-limit-gb", type=float, default=8.0)
    parser.add_argument("--data-dir", default=str(harness.DEFAULT_DATA_DIR))
    parser.add_argument(
        "--python",
        default=harness.default_python(".venv-bench") or sys.executable,
        help="interpreter with the extension, pyfim, mlxtend, scipy and pandas",
    )
    parser.add_argument(
        "--reference-python",
        default=harness.default_python(".venv-bench-reference"),
        help="interpreter with the reference build of the extension",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="mushroom, groceries and 10^4 / 10^5 generated rows, L = 3, 20 s limit",
    )
    parser.add_argument("--output", default="compare", help="stem of the result files")
    args = parser.parse_args()
    harness.exit_on_sigterm()
    if args.quick:
        args.datasets, args.gen_rows, args.lmax, args.timeout = (
            "mushroom,groceries",
            "1e4,1e5",
            "3",
            20.0,
        )
    args.tools = [t for t in args.tools.split(",") if t]
    unknown = set(args.tools) - set(TOOLS)
    if unknown:
        parser.error(f"unknown tools: {', '.join(sorted(unknown))}")
    lmax_values = sorted(int(v) for v in args.lmax.split(","))

    datasets = []  # (dataset, family)
    for name in [d for d in args.datasets.split(",") if d and d != "none"]:
        if name not in harness.PUBLIC_DATASETS:
            parser.error(f"unknown dataset {name}; known: {', '.join(harness.PUBLIC_DATASETS)}")
        dataset = harness.prepare_public(name, Path(args.data_dir))
        if dataset is None:
            harness.log(f"{name}: not found in {args.data_dir}, skipped")
            continue
        datasets.append((dataset, name))
    if args.gen_rows != "none":
        for n_rows in sorted(map(harness.parse_count, args.gen_rows.split(","))):
            datasets.append(
                (harness.prepare_generated(n_rows, args.gen_attrs), f"gen-{args.gen_attrs}")
            )

    reference_timeout = tool_timeout(args, "reference")
    machine = {
        **harness.machine_summary(),
        "versions": package_versions(),
        "timeout": args.timeout,
        "reference_timeout": reference_timeout,
        "mem_limit_gb": args.mem_limit_gb,
    }
    comparison = Comparison(args)
    headers = ["dataset", "rows", "items", "L"]
    for tool in args.tools:
        headers += [f"{tool} s", f"{tool} MB"]
    headers += [f"x{t}" for t in args.tools if t != "ours"] + ["ref same", "p agrees"]
    table = []
    print(harness.format_table(headers, []), flush=True)
    for dataset, family in datasets:
        for l_max in lmax_values:
            results = comparison.run(dataset, family, l_max)
            same, agrees = checks(results)
            record = {
                "dataset": dataset.name,
                "rows": dataset.n_rows,
                "k": dataset.k,
                "items": dataset.n_items,
                "generated": dataset.generated,
                "l_max": l_max,
                "results": results,
                "reference_same": same,
                "best_p_agrees": agrees,
            }
            comparison.records.append(record)
            row = [dataset.name, dataset.n_rows, dataset.n_items, l_max]
            for tool in args.tools:
                result = results[tool]
                row += [
                    mlxtend_cell(result) if tool == "mlxtend" else harness.seconds_cell(result),
                    harness.memory_cell(result),
                ]
            row += [
                speedup_cell(results.get("ours", {}), results[t], tool_timeout(args, t))
                for t in args.tools
                if t != "ours"
            ]
            row += [same, agrees]
            table.append(row)
            print(harness.format_table(headers, [row]).splitlines()[-1], flush=True)

    print()
    print(harness.format_table(headers, table))
    flat = []
    for record in comparison.records:
        for tool, result in record["results"].items():
            flat.append(
                {
                    "dataset": record["dataset"],
                    "rows": record["rows"],
                    "l_max": record["l_max"],
                    "tool": tool,
                    **{k: v for k, v in result.items() if k not in ("top", "attempts", "times")},
                }
            )
    json_path, csv_path = harness.write_results(args.output, flat, machine)
    (harness.RESULTS_DIR / f"{args.output}-by-dataset.json").write_text(
        json.dumps({"machine": machine, "records": comparison.records}, indent=1)
    )
    png_path = harness.RESULTS_DIR / f"{args.output}_rows.png"
    plotted = plot(comparison.records, args.timeout, png_path)
    md_path = harness.RESULTS_DIR / f"{args.output}.md"
    versions = ", ".join(f"{k} {v}" for k, v in machine["versions"].items())
    md_path.write_text(
        f"Measured {machine['date'][:10]} on {machine['cpu']} ({machine['cpus']} logical CPUs; "
        f"every tool single-threaded), Python {machine['python']}; {versions}. Time limit "
        f"{args.timeout:g} s per run"
        + (
            f" ({reference_timeout:g} s for the reference build)"
            if reference_timeout != args.timeout
            else ""
        )
        + "; seconds are the call alone, MB the peak resident size "
        "during it (data included); mlxtend's time is at the support after '@'; "
        "xTOOL is that tool's time over ours.\n\n" + harness.markdown_table(headers, table) + "\n"
    )
    print(
        f"\n{machine['cpu']}, {machine['date']}; results in {json_path}, {csv_path}, {md_path}"
        + (f", {png_path}" if plotted else "")
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
