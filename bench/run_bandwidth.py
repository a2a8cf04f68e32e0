"""Build and run `bench/bandwidth.cpp`, the AND + popcount bandwidth micro-benchmark.

Compiles with the project's flags (`-O2 -std=c++20 -ffp-contract=off -Wall -Wextra -Wpedantic`)
into `build/bench-bandwidth/`, linking the project's kernels from `src/matrix/bit_ops.cpp` when
that file is present (`--no-project` leaves them out); the self-contained kernels are always
measured too. Prints a table of ns per 64-bit word and GB/s per kernel and regime ("large":
columns far beyond the caches; "l2": columns that fit in the L2 cache) and writes
`bench/results/bandwidth.json` and `.csv`.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys

import harness

FLAGS = ["-O2", "-std=c++20", "-ffp-contract=off", "-Wall", "-Wextra", "-Wpedantic"]


def build(cxx: str, use_project: bool) -> tuple[str, bool]:
    out_dir = harness.REPO_ROOT / "build" / "bench-bandwidth"
    out_dir.mkdir(parents=True, exist_ok=True)
    binary = out_dir / "bandwidth"
    source = harness.BENCH_DIR / "bandwidth.cpp"
    kernels = harness.REPO_ROOT / "src" / "matrix" / "bit_ops.cpp"
    if use_project and kernels.exists():
        command = [
            cxx,
            *FLAGS,
            "-I",
            str(harness.REPO_ROOT / "src"),
            "-DVARNICA_BENCH_PROJECT_KERNELS",
            str(source),
            str(kernels),
            "-o",
            str(binary),
        ]
        if subprocess.run(command).returncode == 0:
            return str(binary), True
        harness.log("building with the project's kernels failed; measuring the self-contained ones")
    subprocess.run([cxx, *FLAGS, str(source), "-o", str(binary)], check=True)
    return str(binary), False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx", default=os.environ.get("CXX") or shutil.which("c++") or "g++")
    parser.add_argument(
        "--large-words",
        type=int,
        default=8 << 20,
        help="words per column in the large regime (default 64 MiB columns)",
    )
    parser.add_argument(
        "--l2-words",
        type=int,
        default=None,
        help="words per column in the L2 regime (default: L2 size / 32)",
    )
    parser.add_argument("--no-project", action="store_true", help="self-contained kernels only")
    args = parser.parse_args()

    binary, with_project = build(args.cxx, not args.no_project)
    command = [binary, str(args.large_words)]
    if args.l2_words:
        command.append(str(args.l2_words))
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    header, records = {}, []
    for line in output.splitlines():
        fields = dict(item.split("=", 1) for item in line.split())
        if "kernel" in fields:
            records.append(
                {
                    "kernels": fields["kernels"],
                    "kernel": fields["kernel"],
                    "regime": fields["regime"],
                    "words": int(fields["words"]),
                    "ns_per_word": float(fields["ns_per_word"]),
                    "gbps": float(fields["gbps"]),
                }
            )
        else:
            header.update(fields)
    table = [
        [
            r["kernels"],
            r["kernel"],
            r["regime"],
            r["words"],
            f"{r['words'] * 8 / 2**20:.2f}",
            f"{r['ns_per_word']:.3f}",
            f"{1 / r['ns_per_word']:.2f}",
            f"{r['gbps']:.1f}",
        ]
        for r in records
    ]
    print(
        harness.format_table(
            ["kernels", "kernel", "regime", "words", "MiB/column", "ns/word", "Gwords/s", "GB/s"],
            table,
        )
    )
    machine = {
        **harness.machine_summary(),
        **header,
        "project_kernels": with_project,
        "flags": " ".join(FLAGS),
    }
    json_path, csv_path = harness.write_results("bandwidth", records, machine)
    print(
        f"\n{machine['cpu']}, L2 {int(header.get('l2_bytes', 0)) // 1024} KiB; GB/s counts bytes "
        f"read plus written; results in {json_path} and {csv_path}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
