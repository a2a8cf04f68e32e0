"""Time `find_rules_from_data` with million-entry list arguments, and how soon Ctrl-C stops it.

For each list parameter, one call on 2000 random rows over 1000 attributes (k = 999) with a
list of 10^6 entries (attributes 1000 and up, which name no attribute, or pairs of them),
against the same call without the list; then the same call is started in a child, interrupted
with SIGINT 0.1 s after it started, and the time until KeyboardInterrupt reached the child is
reported (parent and child read the same monotonic clock). Nothing here asserts any speed.
"""

from __future__ import annotations

import argparse
import json
import signal
import subprocess
import sys
import textwrap
import time

SETUP = """
    import json, random, sys, time
    import varnica_bnb_extension as ext
    rng = random.Random(1)
    data = [[a for a in range(1000) if rng.random() < 0.02] for _ in range(2000)]
    name = sys.argv[1]
    million = range(1000, 1000 + 10**6)
    lists = {"constraints": [(a, a + 1) for a in million]} if name == "constraints" else {}
    lists = lists or ({name: list(million)} if name != "none" else {})
"""

TIMED = (
    SETUP
    + """
    began = time.perf_counter()
    ext.find_rules_from_data(data, 999, q=1000, l_max=3, **lists)
    print(json.dumps({"seconds": time.perf_counter() - began}))
"""
)

INTERRUPTED = (
    SETUP
    + """
    print("started", flush=True)
    try:
        while True:
            ext.find_rules_from_data(data, 999, q=1000, l_max=4, m_threshold=1.0, **lists)
    except KeyboardInterrupt:
        print(json.dumps({"caught": time.monotonic()}), flush=True)
"""
)

NAMES = [
    "none",
    "required_consequents",
    "excluded_consequents",
    "excluded_attributes",
    "constraints",
    "consequent_only",
]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    print(f"{'list':22} {'call s':>8} {'Ctrl-C ms':>10}")
    for name in NAMES:
        timed = subprocess.run(
            [args.python, "-c", textwrap.dedent(TIMED), name],
            capture_output=True,
            text=True,
            check=True,
        )
        seconds = json.loads(timed.stdout)["seconds"]
        child = subprocess.Popen(
            [args.python, "-c", textwrap.dedent(INTERRUPTED), name],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.1)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
        latency = json.loads(out.strip().splitlines()[-1])["caught"] - sent
        print(f"{name:22} {seconds:8.3f} {latency * 1000:10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
