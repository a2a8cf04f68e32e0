"""The engine module `varnica._engine`: its search gives the extension's rules, bit for bit,
for every thread count, and leaves the interpreter free while it runs."""

from __future__ import annotations

import gzip
import math
import os
import random
import threading

import pytest

import varnica_bnb_extension as ext
from datasets import dataset
from ext_support import INTERRUPTED, keys, random_dataset, run_python
from varnica import _engine as engine


def test_module_members_and_result_object():
    assert engine.__all__ == [
        "search",
        "SearchResult",
        "SearchProgress",
        "ShardStore",
        "Rows",
        "read_fimi",
        "read_baskets",
        "rows_from_csr",
        "search_counted",
        "tarone_of_supports",
        "tarone",
        "tarone_ln_spectrum",
        "ln_factorial_checkpoints",
        "ln_factorial_block",
        "sum_flat",
        "count_shards_flat",
        "permutation_minima",
        "seeded_permutation",
    ]
    data = [[0, 1]] * 5 + [[2]] * 5
    result = engine.search(data, 2, threads=2)
    assert type(result) is engine.SearchResult
    assert result.completed is True
    assert keys(result.rules) == keys(ext.find_rules_from_data(data, 2))
    assert all(type(rule) is ext.Rule for rule in result.rules)
    assert result.states_expanded >= 1
    assert result.states_queued_max >= 1
    assert result.rules_offered >= len(result.rules)
    assert result.seconds >= 0.0
    assert repr(result).startswith("SearchResult(rules=2, completed=True, ")
    with pytest.raises(TypeError):
        engine.SearchResult()


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"threads": 0}, ValueError),
        ({"threads": -1}, OverflowError),
        ({"threads": "2"}, TypeError),
        ({"time_limit": -1.0}, ValueError),
        ({"time_limit": math.nan}, ValueError),
        ({"progress": 3}, TypeError),
        ({"unknown": 1}, TypeError),
    ],
)
def test_engine_arguments_are_checked(kwargs, error):
    with pytest.raises(error):
        engine.search([[0, 1]], 1, **kwargs)


# More threads than this are refused: 4 per core this process may use, or 64 where that is more.
MOST_THREADS = max(64, 4 * len(os.sched_getaffinity(0)))
TWO_RULES = [[0, 1]] * 5 + [[2]] * 5


def no_counts(requests):
    raise AssertionError("never asked")


@pytest.mark.parametrize(
    "search",
    [
        lambda threads: engine.search(TWO_RULES, 2, threads=threads),
        lambda threads: engine.search_counted(10, [5, 5, 5], no_counts, 2, threads=threads),
    ],
)
def test_threads_past_the_cores_times_four_are_refused_naming_the_limit(search):
    # Each thread costs its stack and heap: a thousand took 2 GB, ten thousand the machine.
    for threads in (MOST_THREADS + 1, 10**6, 2**63):
        with pytest.raises(ValueError, match=rf"^threads must be at most {MOST_THREADS} \("):
            search(threads)


def test_the_most_threads_allowed_work():
    expected = keys(ext.find_rules_from_data(TWO_RULES, 2))
    assert keys(engine.search(TWO_RULES, 2, threads=MOST_THREADS).rules) == expected


@pytest.mark.parametrize("q", [2**61, 2**64 - 1])
def test_a_q_past_any_rule_set_asks_for_every_rule(q):
    assert keys(engine.search(TWO_RULES, 2, q=q).rules) == keys(
        ext.find_rules_from_data(TWO_RULES, 2)
    )


@pytest.mark.parametrize(
    ("call", "n_rows"),
    [
        (lambda: engine.search_counted(2**62, [1, 1, 1], no_counts, 2), 2**62),
        (lambda: engine.search_counted(2**60, [1, 1, 1], no_counts, 2), 2**60),
        (lambda: engine.tarone_of_supports(2**62, [1, 1]), 2**62),
    ],
)
def test_a_row_count_past_any_log_factorial_table_is_a_memory_error(call, n_rows):
    with pytest.raises(MemoryError, match=rf"^n_rows = {n_rows} is more rows than a table of "):
        call()


def test_engine_parameters_after_the_extensions_are_keyword_only():
    positional = [[[0, 1]], 1, 100, 3, 1, 0.05, 1, 0.0, 1, None, None, None, None, None]
    assert keys(engine.search(*positional).rules) == keys(ext.find_rules_from_data(*positional))
    with pytest.raises(TypeError, match="takes from 2 to 14 positional arguments but 15"):
        engine.search(*positional, 2)


def random_case(rng: random.Random):
    k = rng.randrange(1, 9)
    rows = random_dataset(rng.randrange(1 << 30), rng.randrange(0, 40), k, rng.random())
    attributes = list(range(k + 1))

    def some():
        return rng.choice([None, [], rng.sample(attributes, rng.randrange(1, k + 2))])

    kwargs = {
        "q": rng.choice([0, 1, 2, 5, 20, 1000]),
        "l_max": rng.randrange(1, 6),
        "t_type": rng.choice([0, 1, 2, 3, 4]),
        "m_threshold": rng.choice([0.05, 1.0, 1e-6, 0.5, 10.0, -3.0]),
        "min_fr": rng.choice([0, 1, 2, 5]),
        "min_cf": rng.choice([0.0, 0.5, 0.9]),
        "measure_type": rng.choice([0, 1, 2, 3, 4, 5, 6, 9]),
        "required_consequents": some(),
        "excluded_consequents": some(),
        "excluded_attributes": some(),
        "consequent_only": some(),
        "constraints": rng.choice(
            [None, [], [(rng.choice(attributes), rng.choice(attributes)) for _ in range(3)]]
        ),
    }
    return rows, k, kwargs


@pytest.mark.parametrize("seed", range(40))
def test_random_cases_give_the_extensions_rules_for_every_thread_count(seed):
    rng = random.Random(seed)
    rows, k, kwargs = random_case(rng)
    expected = keys(ext.find_rules_from_data(rows, k, **kwargs))
    for threads in (1, 2, 3, 8, 16):
        result = engine.search(rows, k, threads=threads, **kwargs)
        assert result.completed
        assert keys(result.rules) == expected, (threads, kwargs)


def test_progress_is_called_with_snapshots_from_the_calling_thread():
    rows = random_dataset(7, 3000, 40, 0.45)
    calls = []

    def progress(snapshot):
        calls.append((threading.get_ident(), snapshot))

    result = engine.search(rows, 40, l_max=5, progress=progress, threads=2)
    assert result.completed
    for ident, snapshot in calls:
        assert ident == threading.get_ident()
        assert type(snapshot) is engine.SearchProgress
        assert snapshot.states_expanded <= result.states_expanded
        assert snapshot.elapsed_seconds >= 0.1
        assert snapshot.open_states >= 0 and snapshot.rules_kept >= 0
        assert isinstance(snapshot.threshold, float)
        assert isinstance(snapshot.best_open_bound, float)
    # At most about ten a second.
    assert len(calls) <= 10 * result.seconds + 1


def test_eight_searches_from_eight_threads_give_each_ones_rules():
    cases = [(random_dataset(seed, 400, 12, 0.4), {"l_max": 4, "q": 30}) for seed in range(8)]
    expected = [keys(ext.find_rules_from_data(rows, 12, **kw)) for rows, kw in cases]
    found: list[list | None] = [None] * len(cases)

    def run(i):
        rows, kw = cases[i]
        found[i] = keys(engine.search(rows, 12, threads=2, **kw).rules)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert found == expected


SLOW_SEARCH = """
    import random
    rng = random.Random(5)
    rows = [[a for a in range(60) if rng.random() < 0.5] for _ in range(4000)]
"""


# Under "cached" one thread commits and the others help; under "all" every thread expands.
SETTINGS_OF_THREADS = pytest.mark.parametrize("generalisations", ["cached", "all"])


@SETTINGS_OF_THREADS
def test_time_limit_ends_the_search_incomplete(generalisations):
    result = run_python(
        SLOW_SEARCH
        + f"""
    generalisations = {generalisations!r}"""
        + """
    import time
    from varnica import _engine
    start = time.monotonic()
    result = _engine.search(
        rows, 59, l_max=8, q=1000, threads=2, time_limit=0.3, generalisations=generalisations
    )
    took = time.monotonic() - start
    assert not result.completed, result
    assert took < 5, took
    print("ok", len(result.rules))
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


@SETTINGS_OF_THREADS
def test_a_failing_progress_callable_propagates_and_stops_the_search(generalisations):
    result = run_python(
        SLOW_SEARCH
        + f"""
    generalisations = {generalisations!r}"""
        + """
    import threading, time
    from varnica import _engine
    class Stop(Exception):
        pass
    def progress(snapshot):
        raise Stop(snapshot.states_expanded)
    start = time.monotonic()
    try:
        _engine.search(
            rows, 59, l_max=8, q=1000, threads=4, progress=progress,
            generalisations=generalisations,
        )
    except Stop:
        pass
    else:
        raise SystemExit("no exception")
    assert time.monotonic() - start < 5
    assert threading.active_count() == 1
    print("ok")
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@SETTINGS_OF_THREADS
def test_ctrl_c_raises_keyboard_interrupt_at_once_with_every_thread_stopped(generalisations):
    result = run_python(
        SLOW_SEARCH
        + INTERRUPTED
        + f"""
    generalisations = {generalisations!r}"""
        + """
    from varnica import _engine
    latency = interrupted(
        lambda: _engine.search(
            rows, 59, l_max=8, q=1000, threads=4, generalisations=generalisations
        )
    )
    # The module keeps working.
    assert _engine.search([[0, 1]] * 3, 1).completed
    print("ok", latency)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


def test_other_python_threads_run_while_a_search_runs():
    rows = random_dataset(11, 3000, 40, 0.45)
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            done.wait(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        result = engine.search(rows, 40, l_max=5, threads=2)
    finally:
        done.set()
        thread.join()
    # A lock-holding search of this length would leave the ticker a handful of wake-ups.
    assert ticks >= 0.1 * result.seconds / 0.001 or result.seconds < 0.05


# -- public datasets ----------------------------------------------------------------------------


def load_dataset(name: str) -> tuple[list[list[int]], int]:
    path = dataset(name)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "rt") as lines:
        rows = [[int(item) for item in line.split()] for line in lines]
    return rows, max(max(row) for row in rows if row)


@pytest.mark.parametrize(
    ("name", "l_max", "t_type"),
    [
        ("mushroom.dat", 3, 1),
        ("mushroom.dat", 4, 3),
        ("mushroom.dat", 5, 1),
        ("mushroom.dat", 5, 3),
        ("chess.dat", 3, 3),
        ("chess.dat", 4, 1),
        ("chess.dat", 5, 1),
        ("connect.dat.gz", 3, 1),
        ("connect.dat.gz", 3, 3),
        ("T10I4D100K.dat.gz", 3, 1),
        ("retail.dat.gz", 3, 1),
    ],
)
def test_public_datasets_give_the_extensions_rules(name, l_max, t_type):
    rows, k = load_dataset(name)
    expected = keys(ext.find_rules_from_data(rows, k, l_max=l_max, t_type=t_type))
    for threads in (3, 16):
        result = engine.search(rows, k, l_max=l_max, t_type=t_type, threads=threads)
        assert result.completed
        assert keys(result.rules) == expected, threads


def test_tarone_ln_spectrum_is_the_spectrum_in_logarithms():
    result = engine.tarone([[0, 1]] * 3 + [[1, 2]] * 2 + [[2]], 2, 0.05)
    logarithms = engine.tarone_ln_spectrum(result)
    assert [(math.exp(ln_p), count) for ln_p, count in logarithms] == result.spectrum
    with pytest.raises(TypeError, match="TaroneResult"):
        engine.tarone_ln_spectrum(result.spectrum)
