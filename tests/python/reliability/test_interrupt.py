"""Ctrl-C during a long search and during a long conversion of `data`.

A child interpreter prints "started" just before a call that would run for a long time,
the parent sends SIGINT, and the child reports when KeyboardInterrupt reached it, how much
resident memory the aborted call left behind, and the result of a small call made right
after. Both processes read the same monotonic clock, so the parent can tell how long the
extension took to notice the signal; the target is about 0.1 s, the bound is generous for
loaded CI machines.
"""

from __future__ import annotations

import json
import math
import signal
import subprocess
import time

import pytest

from .support import TESTS_ROOT, UNDER_ASAN, child_command

# Sanitized builds run the release of everything two to three times slower.
LATENCY_BOUND = 1.5 if UNDER_ASAN else 0.5
# A call still running this long after "started" was not stopped by the signal.
CHILD_TIMEOUT = 120.0

CHILD = """
    import ctypes, json, random, sys, time
    import varnica_bnb_extension as ext
    from {package}.support import rss_bytes

    def settled_rss():
        # Freed memory goes back to the system only when the allocator trims its heap.
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        return rss_bytes()

    {setup}
    before = settled_rss()
    print("started", flush=True)
    began = time.monotonic()
    try:
        {call}
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        print(json.dumps({{"finished_after": time.monotonic() - began}}), flush=True)
        sys.exit(3)
    after = settled_rss()
    small = ext.find_rules_from_data([[0, 1]] * 5 + [[2]] * 5, 2)
    print(json.dumps({{
        "caught": caught,
        "ran_for": caught - began,
        "rss_growth": after - before,
        "small": [[r.antecedent, r.consequent] for r in small],
        "small_values": [r.measure_value for r in small],
    }}), flush=True)
"""

# Few states, each costly to expand (300000 rows): how often the search polls.
COSTLY_STATES = (
    "rng = random.Random(5)\n    "
    "data = [[a for a in range(40) if rng.random() < 0.5] for _ in range(300_000)]",
    "ext.find_rules_from_data(data, 39, q=10**7, l_max=4, t_type=3, m_threshold=1.0)",
)
# Cheap states by the million: the queue, the cache and the kept results grow fast, and all
# of it must be released before KeyboardInterrupt reaches the caller.
MANY_STATES = (
    "rng = random.Random(5)\n    "
    "data = [[a for a in range(40) if rng.random() < 0.5] for _ in range(400)]",
    "ext.find_rules_from_data(data, 39, q=10**7, l_max=7, t_type=3, m_threshold=1.0)",
)
# Many short rows: the conversion walks them one by one.
MANY_ROWS = (
    "data = [(0, 1)] * 30_000_000",
    "ext.tarone(data, 1)",
)
# One endless row: the polling must not wait for the end of a row.
ONE_LONG_ROW = (
    "data = [range(10**12)]",
    "ext.find_rules_from_data(data, 3)",
)

# A million-entry list of each kind under the cheap-states search: the lists are indexed once,
# so the search polls as often as without them.
LONG_EXCLUDED = (
    MANY_STATES[0] + "\n    excluded = list(range(38, 10**6 + 38))",
    MANY_STATES[1][:-1] + ", excluded_attributes=excluded)",
)
LONG_CONSTRAINTS = (
    MANY_STATES[0] + "\n    pairs = [(a % 40, a) for a in range(39, 10**6 + 39)]",
    MANY_STATES[1][:-1] + ", constraints=pairs)",
)
# An endless list argument: its conversion polls like that of `data`.
ENDLESS_LIST = (
    "data = [[0, 1]] * 10",
    "ext.find_rules_from_data(data, 1, excluded_consequents=range(10**12))",
)

# Tarone over 4000 distinct supports (8 million indices): past the conversion, the matrix,
# the support classes and the spectrum of 8 million pairs of classes poll as well.
MANY_SUPPORTS = (
    "data = [range(r + 1, 4000) for r in range(4000)]",
    "for _ in range(100): ext.tarone(data, 3999)",
)

# A matrix of 1.5 GB (3001 columns of 4 million rows): clearing it polls too.
LARGE_MATRIX = (
    "data = [[]] * 4_000_000",
    "for _ in range(100): ext.tarone(data, 3000)",
)


# One basket line of ten million names (100 MB, gzip-compressed): the readers poll every
# chunk of the text and of a long line, not every few thousand lines.
LONG_BASKET_LINE = (
    "import gzip, tempfile\n    "
    "from varnica import _engine as engine\n    "
    "path = tempfile.mktemp(suffix='.gz')\n    "
    "line = ' '.join(f'item{i % 200_000}' for i in range(10**7)).encode()\n    "
    "with gzip.open(path, 'wb', compresslevel=1) as out: out.write(line + b'\\n')",
    "for _ in range(100): engine.read_baskets(path, ValueError, ' ', False, None)",
)
# One FIMI line of ten million ids, read again and again.
LONG_FIMI_LINE = (
    "import tempfile\n    "
    "from varnica import _engine as engine\n    "
    "path = tempfile.mktemp()\n    "
    "with open(path, 'w') as out: out.write(' '.join(map(str, range(10**7))))",
    "for _ in range(100): engine.read_fimi(path, ValueError)",
)


def run_interrupted(setup: str, call: str, *, delay: float) -> tuple[dict, float]:
    code = CHILD.format(package=__package__, setup=setup, call=call)
    child = subprocess.Popen(
        child_command(code),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=TESTS_ROOT,
    )
    try:
        assert child.stdout.readline().strip() == "started", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=CHILD_TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"exit {child.returncode}\n{out}\n{err}"
    return json.loads(out.strip().splitlines()[-1]), sent


@pytest.mark.parametrize(
    ("setup", "call", "delay"),
    [
        pytest.param(*COSTLY_STATES, 1.0, id="search-costly-states"),
        pytest.param(*MANY_STATES, 0.5, id="search-many-states"),
        pytest.param(*MANY_ROWS, 0.2, id="conversion-many-rows"),
        pytest.param(*ONE_LONG_ROW, 0.2, id="conversion-one-long-row"),
        pytest.param(*LONG_EXCLUDED, 0.5, id="search-million-excluded-attributes"),
        pytest.param(*LONG_CONSTRAINTS, 0.5, id="search-million-constraints"),
        pytest.param(*ENDLESS_LIST, 0.2, id="conversion-endless-list"),
        pytest.param(*MANY_SUPPORTS, 1.5, id="setup-tarone-many-supports"),
        pytest.param(*LARGE_MATRIX, 0.3, id="setup-matrix-clearing"),
        pytest.param(*LONG_BASKET_LINE, 0.3, id="reader-one-long-basket-line"),
        pytest.param(*LONG_FIMI_LINE, 0.3, id="reader-one-long-fimi-line"),
    ],
)
def test_ctrl_c_stops_the_call_and_the_next_call_works(setup, call, delay):
    report, sent = run_interrupted(setup, call, delay=delay)
    latency = report["caught"] - sent
    print(f"KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")
    assert 0 <= latency < LATENCY_BOUND
    assert report["ran_for"] >= delay
    # Whatever the aborted call had built is gone again (a little slack for the allocator;
    # the address sanitizer keeps freed memory in quarantine, and checks leaks itself).
    if not UNDER_ASAN:
        assert report["rss_growth"] < 64 * 2**20
    assert report["small"] == [[[0], 1], [[1], 0]]
    assert report["small_values"] == pytest.approx([-math.log(252)] * 2, rel=1e-12)


def test_the_readers_leave_the_interpreter_to_other_threads():
    # A ticker thread runs every 5 ms while a file of one long line (25 million ids, 97 MB) is
    # read, as it would while a Dask worker reads a shard: its longest wait is about the
    # interpreter's switch interval, where it used to wait for the whole read.
    code = """
        import tempfile, threading, time
        from varnica import _engine as engine

        path = tempfile.mktemp()
        with open(path, "w") as out:
            out.write((" ".join(map(str, range(1000))) + " ") * 25_000)
        ticks = []
        done = threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.005)

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        began = time.monotonic()
        engine.read_fimi(path, ValueError)
        took = time.monotonic() - began
        done.set()
        ticker.join()
        during = [t for t in ticks if t >= began]
        gaps = [b - a for a, b in zip(during, during[1:])]
        print(took, max(gaps), len(during))
    """
    child = subprocess.run(
        child_command(code), capture_output=True, text=True, cwd=TESTS_ROOT, timeout=120
    )
    assert child.returncode == 0, child.stderr
    took, longest_gap, ticks = map(float, child.stdout.split())
    print(f"reading took {took:.2f} s; the ticker's longest wait {longest_gap * 1000:.1f} ms")
    assert longest_gap < 0.15 < took
    assert ticks >= took / 0.05
