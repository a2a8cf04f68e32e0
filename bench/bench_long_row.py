"""Memory of one very long transaction: one row of the ids 0..N-1, k = N - 1, defaults otherwise.

Each measurement is a child process. A Python child builds the row as a list of ints (as a user
would hold it), resets the kernel's high-water mark and makes one call; it reports the list's
resident bytes and the call's peak above the resident size right before it, both per id:

- `tarone`: `tarone(data, k)`, the conversion and the bit matrix with the supports;
- `no roots`: `find_rules_from_data(data, k, min_fr=2)`, the conversion, the transaction store and
  the search problem over it, but no state (every support is 1, so no attribute is a root);
- `rules`: `find_rules_from_data(data, k)`, the whole search;
- `engine 1` and `engine 2`: `varnica._engine.search(data, k, threads=1 or 2)`;
- `command line`: `varnica rules FILE` on a FIMI file of that one line, its peak resident size
  above that of a child that only imports the package.

With `bench/build_profile.sh` built (or `--profiler PATH`), `profile_search --phases N` splits the
search's memory in C++ by step: the converted row, the store, the problem, the roots alone and
the solver's whole search (roots, open list, memos), each step's high-water mark above the
resident size before it, per id. Nothing here asserts anything.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import harness

CALLS = {
    "tarone": "ext.tarone(data, n - 1)",
    "no roots": "ext.find_rules_from_data(data, n - 1, min_fr=2)",
    "rules": "ext.find_rules_from_data(data, n - 1)",
    "engine 1": "engine.search(data, n - 1, threads=1)",
    "engine 2": "engine.search(data, n - 1, threads=2)",
}

CHILD = """
    import json, sys
    import varnica_bnb_extension as ext
    from varnica import _engine as engine

    def status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise LookupError(field)

    n = int(sys.argv[1])
    before_list = status("VmRSS")
    data = [list(range(n))]
    list_bytes = status("VmRSS") - before_list
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = CALL
    peak = status("VmHWM") - before
    print(json.dumps({"list": list_bytes / n, "call": peak / n}))
"""

IMPORT_ONLY = "import varnica, varnica_bnb_extension, varnica._engine"


def child_peak_bytes(argv: list[str]) -> int:
    """The peak resident size of a child that runs `argv` to its end."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    err = child.stderr.read().decode() if child.stderr else ""
    if os.waitstatus_to_exitcode(status) not in (0, 3):
        raise RuntimeError(f"{argv[:4]} failed: {err[-500:]}")
    return usage.ru_maxrss * 1024


def fimi_line(n: int) -> Path:
    path = harness.CACHE_DIR / f"long-row-{n}.dat"
    if not path.exists():
        harness.CACHE_DIR.mkdir(parents=True, exist_ok=True)
        with open(path, "w") as out:
            step = 10**6
            for start in range(0, n, step):
                out.write(" ".join(map(str, range(start, min(n, start + step)))))
                out.write(" " if start + step < n else "\n")
    return path


def profiler_phases(profiler: str, n: int) -> dict[str, float]:
    out = subprocess.run([profiler, "--phases", str(n)], capture_output=True, text=True, check=True)
    fields = dict(item.split("=", 1) for item in out.stdout.split())
    return {key: float(value) for key, value in fields.items() if key.endswith(("_peak", "_held"))}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ids", default="1.23e6,12.3e6", help="comma-separated N")
    parser.add_argument("--quick", action="store_true", help="N = 10^5 and 1.23·10^6")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument(
        "--profiler", default=str(harness.REPO_ROOT / "build/perf-profile/profile_search")
    )
    parser.add_argument("--output", default="long_row")
    args = parser.parse_args()
    sizes = [100_000, 1_230_000] if args.quick else [int(float(x)) for x in args.ids.split(",")]
    env = harness.bench_env()

    base = child_peak_bytes([args.python, "-c", IMPORT_ONLY])
    records = []
    for n in sizes:
        record: dict = {"ids": n}
        for name, call in CALLS.items():
            script = textwrap.dedent(CHILD).replace("CALL", call)
            out = subprocess.run(
                [args.python, "-c", script, str(n)],
                capture_output=True,
                text=True,
                check=True,
                env=env,
            )
            measured = json.loads(out.stdout)
            record["python list"] = measured["list"]
            record[name] = measured["call"]
        path = fimi_line(n)
        peak = child_peak_bytes([args.python, "-m", "varnica", "rules", str(path)])
        record["command line"] = (peak - base) / n
        if Path(args.profiler).exists():
            record["phases"] = profiler_phases(args.profiler, n)
        records.append(record)

        print(f"N = {n:,}: bytes per id")
        for key, value in record.items():
            if key not in ("ids", "phases"):
                print(f"  {key:14} {value:8.1f}")
        for key, value in record.get("phases", {}).items():
            print(f"  C++ {key:10} {value:8.1f}")
        sys.stdout.flush()

    json_path, _ = harness.write_results(args.output, records, harness.machine_summary())
    print(f"wrote {json_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
