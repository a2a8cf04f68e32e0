"""Exhausted memory: MemoryError, everything released, and the process goes on working.

Each case runs in a child interpreter whose address space is capped at its current size plus
a little headroom, so that the matrix, the rule set or the search queue cannot fit. The call
must raise MemoryError (not the internal-error exception, not a crash); then small calls of
both functions in the same process must give their usual answers.
"""

from __future__ import annotations

import json
import math
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from datasets import dataset

from .support import TESTS_ROOT, UNDER_ASAN, child_command, run_child

pytestmark = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer's shadow memory does not fit an address-space limit"
)

HEADROOM = 200 * 2**20

# The start of every child: caps its address space at its size now plus `headroom` bytes.
CAPPING = """
    import resource, sys

    def cap_address_space(headroom):
        with open("/proc/self/status") as status:
            sizes = [line.split()[1] for line in status if line.startswith("VmSize:")]
        limit = int(sizes[0]) * 1024 + headroom
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""

CHILD = (
    CAPPING
    + """
    import json, random, time
    import varnica_bnb_extension as ext

    {setup}
    cap_address_space({headroom})
    began = time.monotonic()
    try:
        {call}
    except MemoryError:
        outcome = "MemoryError"
    else:
        outcome = "finished"
    took = time.monotonic() - began
    small = ext.find_rules_from_data([[0, 1]] * 5 + [[2]] * 5, 2)
    spectrum = ext.tarone([[0, 1], [0, 1], [0, 2], [1]], 2, 0.05)
    print(json.dumps({{
        "outcome": outcome,
        "took": took,
        "rules": [[r.antecedent, r.consequent, r.measure_value] for r in small],
        "tarone": repr(spectrum),
    }}))
"""
)

CASES = {
    # The store keeps sparse columns as row ids (100001 columns over these rows take a few MB),
    # but some 20 bytes per column whatever they hold: 10^9 + 1 columns need 20 GB.
    "rules-matrix": (
        "data = [[r % 7] for r in range(100_000)]",
        "ext.find_rules_from_data(data, 10**9)",
    ),
    # Every itemset passes the threshold. With q beyond reach the rule set grows without
    # end; with q = 10^6 the rule set fills and the search queue goes on growing. Either way
    # memory runs out in the middle of the search.
    "rules-rule-set": (
        "rng = random.Random(3)\n    "
        "data = [[a for a in range(34) if rng.random() < 0.6] for _ in range(300)]",
        "ext.find_rules_from_data(data, 33, q=10**12, l_max=20, t_type=3, m_threshold=1.0)",
    ),
    "rules-queue": (
        "rng = random.Random(3)\n    "
        "data = [[a for a in range(34) if rng.random() < 0.6] for _ in range(300)]",
        "ext.find_rules_from_data(data, 33, q=10**6, l_max=20, t_type=3, m_threshold=1.0)",
    ),
    "tarone-matrix": (
        "data = [[r % 5] for r in range(10_000)]",
        "ext.tarone(data, 10**6)",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_exhausted_memory_raises_memory_error_and_the_process_recovers(case):
    setup, call = CASES[case]
    child = run_child(CHILD.format(setup=setup, call=call, headroom=HEADROOM), timeout=300)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    print(f"{case}: {report['outcome']} after {report['took']:.2f} s")
    assert report["outcome"] == "MemoryError"
    assert [rule[:2] for rule in report["rules"]] == [[[0], 1], [[1], 0]]
    assert [rule[2] for rule in report["rules"]] == pytest.approx([-math.log(252)] * 2, rel=1e-12)
    assert report["tarone"] == (
        "TaroneResult(n_items=3, n_hypotheses=3, alpha=Some(0.05), m_eff=Some(1), "
        "threshold=Some(0.05))"
    )


# One transaction of a million ids makes a million roots, since every attribute is frequent.
# The search holds each root once (a 64-byte state in the queue's pool and a 16-byte heap
# entry), beside a store and per-attribute memos of a few words each: about 132 bytes per id in
# all. Copying the roots into a pool grown by doubling took more than 300.
LONG_ROW = 10**6
LONG_ROW_HEADROOM = 260 * LONG_ROW + 32 * 2**20
LONG_ROW_CALLS = {
    "find_rules_from_data": "ext.find_rules_from_data(data, len(data[0]) - 1)",
    "engine": "engine.search(data, len(data[0]) - 1, threads=1).rules",
}


@pytest.mark.parametrize("name", LONG_ROW_CALLS)
def test_one_long_transaction_takes_memory_in_proportion_to_its_ids(name):
    setup = f"from varnica import _engine as engine\n    data = [list(range({LONG_ROW}))]"
    # One row makes every rule's p-value 1: nothing passes.
    call = f"assert {LONG_ROW_CALLS[name]} == []"
    code = CHILD.format(setup=setup, call=call, headroom=LONG_ROW_HEADROOM)
    child = run_child(code, timeout=300)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "finished"


# Each case is run under a range of caps. A thread's first C++ exception sets up its exception
# state, so where that exception was the std::bad_alloc of exhausted memory the C library used
# to end the process ("cannot allocate memory for thread-local data") for caps in a band between
# those that give MemoryError and those that fit. The band moves with the machine, so every cap
# from too little to enough is tried, and each must end in MemoryError, the answer, or (a thread
# refused) RuntimeError; never an exit.
#
# Small calls are made before and after, each giving "2" (its two rules), "M" (MemoryError) or
# "R" (RuntimeError, a thread refused): a search on one thread, three on four threads, and the
# extension's search, which starts no thread. Those a case names must work after the failure
# where every one of them worked before it (a process already at the edge before proves
# nothing). Every search of the engine starts threads, and each thread takes its heap from one
# of glibc's arenas, which reserve 64 MiB of address space apiece for good and are placed only
# where there is room for twice that; what a read leaves in the main heap's middle stays there.
# So after a read at the edge a new thread's stack or heap may not fit where it did, and only
# the extension's search is asked to work; after a search that failed on four threads, later
# searches reuse its arenas and must work.
SWEEP_CHILD = (
    CAPPING
    + """
    import varnica_bnb_extension as ext
    from varnica import _engine as engine

    def small_calls():
        small = [[0, 1]] * 5 + [[2]] * 5
        calls = [lambda t=t: engine.search(small, 2, threads=t).rules for t in (1, 4, 4, 4)]
        calls.append(lambda: ext.find_rules_from_data(small, 2))
        outcomes = ""
        for call in calls:
            try:
                outcomes += str(len(call()))
            except MemoryError:
                outcomes += "M"
            except RuntimeError:
                outcomes += "R"
        return outcomes

    {setup}
    cap_address_space(int(sys.argv[1]) * 2**20)
    before = small_calls()
    try:
        {call}
    except MemoryError:
        outcome = "MemoryError"
    except RuntimeError:  # a thread refused
        outcome = "RuntimeError"
    else:
        outcome = "finished"
    print(before, outcome, small_calls())
"""
)

LONG_LINE_IDS = 2 * 10**6
SWEEP_CASES = {
    # One line of two million ids (15 MB): the line, its ids and their labels.
    "read_fimi": (
        "",
        "engine.read_fimi(sys.argv[2], ValueError)",
        range(40, 260, 20),
        (4,),
    ),
    # Every itemset passes: the queue and the rule set grow on four threads until memory ends.
    "search": (
        "rows = engine.read_fimi(sys.argv[3], ValueError)[1]",
        "engine.search(rows, 118, q=10**6, l_max=8, t_type=3, m_threshold=1.0, threads=4)",
        range(50, 130, 10),
        (0, 1, 2, 3, 4),
    ),
}


@pytest.mark.parametrize("case", SWEEP_CASES)
def test_memory_error_under_every_cap_never_an_abort(case, tmp_path):
    long_line = tmp_path / "long_line.dat"
    long_line.write_text(" ".join(map(str, range(LONG_LINE_IDS))) + "\n")
    mushroom = dataset("mushroom.dat")
    setup, call, caps_mb, again = SWEEP_CASES[case]
    code = SWEEP_CHILD.format(setup=setup, call=call)

    def attempt(cap_mb):
        command = child_command(code) + [str(cap_mb), str(long_line), str(mushroom)]
        child = subprocess.run(
            command, capture_output=True, text=True, timeout=300, check=False, cwd=TESTS_ROOT
        )
        assert child.returncode == 0, f"{cap_mb} MB: exit {child.returncode}: {child.stderr}"
        return child.stdout.split()

    with ThreadPoolExecutor(max_workers=2) as pool:
        outcomes = dict(zip(caps_mb, pool.map(attempt, caps_mb)))
    print(outcomes)
    tested = 0
    for before, outcome, after in outcomes.values():
        assert outcome in ("MemoryError", "finished", "RuntimeError"), outcomes
        if all(before[i] == "2" for i in again):
            assert all(after[i] == "2" for i in again), outcomes
            tested += outcome == "MemoryError"
    assert tested, outcomes


def test_threads_the_system_refuses_are_a_runtime_error():
    # 64 stacks of the default size do not fit beside 50 MB: the thread that cannot be
    # started fails the call, every thread started is joined, and fewer threads work. (The
    # search starts its workers once its states cost enough to hand out: mushroom's do.)
    code = (
        CAPPING
        + """
    from varnica import _engine as engine

    rows = engine.read_fimi(sys.argv[1], ValueError)[1]
    cap_address_space(50 * 2**20)
    for _ in range(2):
        try:
            engine.search(rows, 118, l_max=4, threads=64)
        except RuntimeError as error:
            print(error)
    print(len(engine.search(rows, 118, l_max=2, threads=1).rules))
    """
    )
    command = child_command(code) + [str(dataset("mushroom.dat"))]
    child = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=TESTS_ROOT)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.strip().splitlines()
    assert lines[-1] == "100"
    assert len(lines) == 3
    assert all(line.startswith("can't start new thread (") for line in lines[:2])


def test_reading_a_file_out_of_memory_says_how_far_it_got(tmp_path):
    # From too little memory to enough: each MemoryError says which file and how far, whether
    # the rows or the index of two million labels did not fit.
    path = tmp_path / "long_line.dat"
    path.write_text(" ".join(map(str, range(LONG_LINE_IDS))) + "\n")
    code = (
        CAPPING
        + """
    from varnica import Transactions

    cap_address_space(int(sys.argv[1]) * 2**20)
    try:
        Transactions.read(sys.argv[2])
    except MemoryError as error:
        print("MemoryError:", error)
    else:
        print("finished")
    """
    )

    def attempt(cap_mb):
        command = child_command(code) + [str(cap_mb), str(path)]
        child = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=TESTS_ROOT)
        assert child.returncode == 0, f"{cap_mb} MB: exit {child.returncode}: {child.stderr}"
        return child.stdout.strip()

    with ThreadPoolExecutor(max_workers=2) as pool:
        outcomes = list(pool.map(attempt, range(60, 340, 40)))
    print(outcomes)
    said = f"MemoryError: out of memory while reading {path} ("
    assert all(outcome == "finished" or outcome.startswith(said) for outcome in outcomes), outcomes
    assert any(outcome.startswith(said) for outcome in outcomes), outcomes
