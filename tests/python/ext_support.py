"""Small datasets and helpers shared by the extension's Python tests.

Kept out of conftest.py so that test files can import them by a name no other folder uses.
"""

from __future__ import annotations

import random
import subprocess
import sys
import textwrap

# The four-row example whose Tarone analysis is worked out by hand: supports 3, 3, 1 over
# four rows, so the pairs reach min_p 0.25 once and 0.75 twice.
TARONE_EXAMPLE = [[0, 1], [0, 1], [0, 2], [1]]


# Code for run_python, indented as the snippets it is joined to. `interrupted(call)` runs call()
# with the main thread interrupted as by Ctrl-C half a second in, and checks that the
# KeyboardInterrupt came at once with every thread stopped. The target is a tenth of a second
# (some 20 to 30 ms measured on an idle machine); the bound leaves room for a machine loaded by
# other work, as the extension's own test does. It returns the latency.
INTERRUPTED = """
    import _thread, threading, time
    def interrupted(call):
        asked = []
        def interrupt():
            time.sleep(0.5)
            asked.append(time.monotonic())
            _thread.interrupt_main()
        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            call()
        except KeyboardInterrupt:
            latency = time.monotonic() - asked[0]
        else:
            raise SystemExit("not interrupted")
        assert latency < 0.5, latency
        interrupter.join()
        assert threading.active_count() == 1
        return latency
"""


def random_dataset(seed: int, n_rows: int, k: int, density: float) -> list[list[int]]:
    """Rows of attributes 0..k, each present with probability `density`."""
    rng = random.Random(seed)
    return [[a for a in range(k + 1) if rng.random() < density] for _ in range(n_rows)]


def run_python(code: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter and returns the finished process."""
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def rule_key(rule) -> tuple[object, ...]:
    """Everything an extension's rule carries (and the same fields of a NamedRule), its value as
    exact bits."""
    return (
        tuple(rule.antecedent),
        rule.consequent,
        rule.is_negative,
        rule.measure_value.hex(),
        rule.frequency_x,
        rule.frequency_xa,
        rule.frequency_a,
    )


def keys(rules) -> list[tuple[object, ...]]:
    return [rule_key(rule) for rule in rules]
