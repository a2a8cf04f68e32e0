"""Exhausted memory: MemoryError, everything released, and the process goes on working.

Each case runs in a child interpreter whose address space is capped at its current size plus
a little headroom, so that the matrix, the rule set or the search queue cannot fit. The call
must raise MemoryError (not the internal-error exception, not a crash); then small calls of
both functions in the same process must give their usual answers.
"""

from __future__ import annotations

import json
import math

import pytest

from .support import UNDER_ASAN, run_child

pytestmark = pytest.mark.skipif(
    UNDER_ASAN, reason="the address sanitizer's shadow memory does not fit an address-space limit"
)

HEADROOM = 200 * 2**20

CHILD = """
    import json, random, resource, time
    import varnica_bnb_extension as ext

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    {setup}
    limit = address_space() + {headroom}
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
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
