"""Time the HTML report: writing it, and how long headless Chromium takes to draw it.

For 100, 1,000 and 10,000 rules of mushroom (`find_rules(..., q=Q, l_max=3, threshold=1.0)`):
the seconds `RuleList.report` takes to write the file, its size, and the seconds from
navigating to the file until the page says it is ready (every plot drawn, the table's first
LISTED_ROWS rows listed), the fastest of --repeat loads, each in a fresh browser with a fresh
profile; then the seconds "list all" takes to list every row and lay the page out again. The
browser is driven as the tests drive it (tests/python/companion/browser_support.py). The
machine's core count and load (the 1-minute load average before and after) are recorded with
each figure. Results: a table on standard output, `bench/results/report.json` and
`bench/results/report.csv`. Nothing here asserts any speed.

    .venv/bin/python bench/bench_report.py [--data ../shared/data] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import harness
import varnica

REPO = Path(__file__).resolve().parents[1]
# The one DevTools client of the project, shared with the browser tests.
sys.path.insert(0, str(REPO / "tests" / "python" / "companion"))
from browser_support import load_page  # noqa: E402

from varnica._report import LISTED_ROWS  # noqa: E402

_ROWS = "document.querySelectorAll('#rules tbody tr').length"
# Every row listed, and the page laid out again (reading a size forces it), in milliseconds.
_LIST_ALL = (
    "(() => { const started = performance.now(); document.getElementById('more').click();"
    " void document.body.offsetHeight; return performance.now() - started; })()"
)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=REPO.parent / "shared" / "data")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="100,1000,10000")
    options = parser.parse_args()
    transactions = varnica.Transactions.read(options.data / "mushroom.dat")
    machine = harness.machine_summary()
    records = []
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for q in (int(size) for size in options.sizes.split(",")):
            rules = varnica.find_rules(transactions, q=q, l_max=3, threshold=1.0)
            path = Path(folder) / f"report-{q}.html"
            load_before = os.getloadavg()[0]
            started = time.perf_counter()
            rules.report(path, data="mushroom.dat")
            written = time.perf_counter() - started
            loads = []
            listing = []
            for _ in range(options.repeat):
                page = load_page(path, {"rows": _ROWS, "list_all": _LIST_ALL})
                listed = min(len(rules), LISTED_ROWS)
                assert page.values["rows"] == listed and not page.errors and not page.requests
                loads.append(page.seconds_to_ready)
                listing.append(page.values["list_all"] / 1000.0)
            record = {
                "rules": len(rules),
                "write_seconds": round(written, 3),
                "megabytes": round(path.stat().st_size / 1e6, 2),
                "ready_seconds": round(min(loads), 3),
                "ready_seconds_all": [round(value, 3) for value in loads],
                "list_all_seconds": round(min(listing), 3),
                "cores": os.cpu_count(),
                "load_before": load_before,
                "load_after": os.getloadavg()[0],
            }
            records.append(record)
            rows.append(
                [
                    f"{len(rules):,}",
                    f"{written:.2f}",
                    f"{record['megabytes']:.1f}",
                    f"{min(loads):.2f}",
                    f"{min(listing):.2f}",
                    f"{load_before:.1f} / {record['load_after']:.1f}",
                ]
            )
    headers = ["rules", "write s", "MB", "ready s (best)", "list all s", "load before / after"]
    print(f"{machine['cpus']} cores, {machine['cpu']}")
    print(harness.format_table(headers, rows))
    harness.write_results("report", records, machine)


if __name__ == "__main__":
    main()
