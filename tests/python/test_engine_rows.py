"""The engine's native rows (`varnica._engine.Rows`): a read-only sequence of tuples, and as the
search's and tarone's `data` the very rules and results of the same rows given as Python lists.
"""

from __future__ import annotations

import pickle
import random

import pytest

from datasets import dataset
from test_engine import keys
from varnica import ReadError
from varnica import _engine as engine

np = pytest.importorskip("numpy")


def rows_of(rows: list[list[int]], n_columns: int) -> engine.Rows:
    lengths = [len(row) for row in rows]
    indptr = np.concatenate(([0], np.cumsum(lengths, dtype=np.int64))).astype(np.int64)
    indices = np.asarray([c for row in rows for c in row], dtype=np.int64)
    return engine.rows_from_csr(indptr.tobytes(), indices.tobytes(), n_columns)


def test_a_sequence_of_tuples_made_when_asked():
    rows = rows_of([[3, 1, 3], [], [0, 2]], 4)
    assert len(rows) == 3
    assert (rows.k, rows.n_ids) == (3, 4)
    assert rows[0] == (1, 3) and rows[-1] == (0, 2) and rows[1] == ()
    assert list(rows) == [(1, 3), (), (0, 2)]
    for index in (3, -4):
        with pytest.raises(IndexError):
            rows[index]
    assert list(rows.take([2, 0, 2])) == [(0, 2), (1, 3), (0, 2)]
    with pytest.raises(IndexError):
        rows.take([3])
    # Bit r of the little-endian number: row r holds the item.
    assert [int.from_bytes(mask, "little") for mask in rows.bitsets([2, 1, 5])] == [4, 1, 0]
    assert rows_of([], 0).k == -1 and len(rows_of([], 0)) == 0
    with pytest.raises(TypeError):
        engine.Rows()


@pytest.mark.parametrize("n_columns", [4, 2**33], ids=["32-bit", "64-bit"])
def test_pickled_and_compared_by_value(n_columns):
    wide = n_columns - 1
    rows = rows_of([[0, wide], [2]], n_columns)
    assert rows[0] == (0, wide)
    again = pickle.loads(pickle.dumps(rows))
    assert again == rows and list(again) == list(rows) and again.k == rows.k
    assert rows != rows_of([[0, wide], [1]], n_columns)
    assert rows != [(0, wide), (2,)]  # a Rows equals only a Rows
    with pytest.raises(TypeError):
        hash(rows)


def random_rows(seed: int) -> tuple[list[list[int]], int]:
    """Rows of every density: dense and empty columns, a single row, long rows."""
    rng = random.Random(seed)
    n_rows = rng.choice([1, 2, 37, 300, 1000])
    n_items = rng.choice([1, 3, 12, 60])
    dense = {i for i in range(n_items) if rng.random() < 0.3}
    empty = {i for i in range(n_items) if i not in dense and rng.random() < 0.2}
    density = rng.choice([0.02, 0.2, 0.5])
    rows = []
    for _ in range(n_rows):
        row = [
            i
            for i in range(n_items)
            if i not in empty and rng.random() < (0.9 if i in dense else density)
        ]
        rng.shuffle(row)
        rows.append(row)
    return rows, n_items


SETTINGS = [
    {},
    {"t_type": 3, "l_max": 4, "q": 50},
    {"measure_type": 2, "t_type": 2, "m_threshold": 0.0},
    {"min_fr": 5, "excluded_attributes": [0], "generalisations": "all"},
]


@pytest.mark.parametrize("seed", range(12))
def test_search_on_rows_gives_the_rules_of_the_lists(seed):
    rows, n_items = random_rows(seed)
    native = rows_of(rows, n_items)
    for settings in SETTINGS:
        for threads in (1, 3):
            expected = engine.search(rows, n_items - 1, threads=threads, **settings)
            got = engine.search(native, n_items - 1, threads=threads, **settings)
            assert keys(got.rules) == keys(expected.rules)
            # Every generalisation tested, threads expand states in no fixed order.
            if threads == 1 or settings.get("generalisations") != "all":
                assert got.states_expanded == expected.states_expanded
    expected_tarone = engine.tarone(rows, n_items - 1, 0.05)
    got_tarone = engine.tarone(native, n_items - 1, 0.05)
    assert (got_tarone.m_eff, got_tarone.spectrum) == (
        expected_tarone.m_eff,
        expected_tarone.spectrum,
    )


@pytest.mark.parametrize("name", ["chess.dat", "mushroom.dat", "retail.dat.gz"])
def test_public_data_read_natively_gives_the_rules_of_its_lists(name):
    labels, native = engine.read_fimi(str(dataset(name)), ReadError)
    tuples = tuple(native)
    k = len(labels) - 1
    for settings in ({"l_max": 3}, {"l_max": 3, "t_type": 3, "q": 30}):
        expected = engine.search(tuples, k, threads=2, **settings)
        got = engine.search(native, k, threads=2, **settings)
        assert keys(got.rules) == keys(expected.rules)


def test_memory_counters_follow_the_entries_not_items_times_rows():
    rng = random.Random(4)
    n_rows, n_items = 20000, 5000
    rows = [rng.sample(range(n_items), 3) + [rng.randrange(5)] for _ in range(n_rows)]
    entries = sum(len(row) for row in rows)
    for threads in (1, 2):
        result = engine.search(rows_of(rows, n_items), n_items - 1, threads=threads)
        # Row ids and row lists in 32 bits each, a few columns of bits: nothing near a bit
        # matrix of items x rows (12.5 MB here).
        assert 8 * entries <= result.store_bytes <= 8 * entries + 64 * n_items + 16 * n_rows
        assert result.queue_bytes_max > 0 and result.memo_bytes > 0
        assert (result.store_bytes, result.queue_bytes_max) == (
            engine.search(rows, n_items - 1, threads=threads).store_bytes,
            engine.search(rows, n_items - 1, threads=threads).queue_bytes_max,
        )
