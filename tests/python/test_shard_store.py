"""`varnica._engine.ShardStore` answers count requests with the exact row counts, whatever the
store's layout chooses, and `tarone_of_supports` gives the extension's Tarone result from the
supports alone."""

from __future__ import annotations

import collections
import random
import threading
import time

import pytest

import varnica_bnb_extension as ext
from ext_support import random_dataset
from varnica import _engine as engine


def brute_frequency(rows, items):
    wanted = set(items)
    return sum(1 for row in rows if wanted <= set(row))


def random_requests(rng, k, count):
    requests = []
    for _ in range(count):
        size = rng.randint(0, min(4, k + 1))
        itemset = tuple(sorted(rng.sample(range(k + 1), size)))
        candidates = tuple(a for a in range(k + 1) if rng.random() < 0.4)
        requests.append((itemset, candidates))
    return requests


@pytest.mark.parametrize(
    ("seed", "n_rows", "k", "density"),
    [
        (1, 0, 3, 0.5),  # an empty shard
        (2, 1, 0, 1.0),
        (3, 200, 9, 0.35),
        (4, 3000, 40, 0.02),  # sparse: columns of row ids, counting by rows
        (5, 1500, 12, 0.8),  # dense: bit columns
        (6, 700, 300, 0.01),  # wide
    ],
)
def test_counts_equal_brute_force(seed, n_rows, k, density):
    rows = random_dataset(seed, n_rows, k, density)
    store = engine.ShardStore(rows, k)
    assert store.n_rows == n_rows
    assert store.k == k
    assert store.supports() == [brute_frequency(rows, (a,)) for a in range(k + 1)]
    rng = random.Random(seed)
    requests = random_requests(rng, k, 60)
    # The rows of frequent itemsets, where the counts are not all zero.
    requests += [((a,), tuple(range(k + 1))) for a in range(min(k + 1, 5))]
    # Every attribute after the last: only the extensions with rows, as (attribute, count).
    requests += [(itemset, None) for itemset, _ in requests if itemset]
    answers = store.count(requests)
    expected = []
    pairs = []
    for itemset, candidates in requests:
        listed = (
            [(c, brute_frequency(rows, (*itemset, c))) for c in candidates]
            if candidates is not None
            else [
                (a, brute_frequency(rows, (*itemset, a)))
                for a in range(itemset[-1] + 1, k + 1)
                if brute_frequency(rows, (*itemset, a)) > 0
            ]
        )
        pairs.append(listed)
        counts = (
            [n for _, n in listed] if candidates is not None else [v for p in listed for v in p]
        )
        expected.append([brute_frequency(rows, itemset), *counts])
    assert answers == expected
    # The flat form: every fr, every number of pairs, every pair's attribute, every count.
    flat = (
        [answer[0] for answer in expected]
        + [len(listed) for listed in pairs]
        + [a for listed in pairs for a, _ in listed]
        + [n for listed in pairs for _, n in listed]
    )
    assert store.count_flat(requests) == b"".join(v.to_bytes(8, "little") for v in flat)
    # With the attributes that may join, the pairs of those only; listed candidates unchanged.
    joinable = sorted(rng.sample(range(k + 1), (k + 2) // 2))
    kept = [
        answer
        if candidates is not None
        else [
            answer[0],
            *[v for p in zip(answer[1::2], answer[2::2]) if p[0] in joinable for v in p],
        ]
        for (_, candidates), answer in zip(requests, expected)
    ]
    assert store.count(requests, joinable) == kept
    assert store.count(requests, joinable=None) == expected


def flat_words(answer):
    return [int.from_bytes(answer[i : i + 8], "little") for i in range(0, len(answer), 8)]


@pytest.mark.parametrize(
    ("seed", "n_rows", "k", "density"),
    [
        (21, 2000, 300, 0.01),  # wide and sparse: every root's pairs counted in one table
        (22, 1200, 50, 0.05),
        (23, 500, 40, 0.5),  # dense: each root counted by its own rows or columns
    ],
)
def test_the_pairs_of_every_root_and_several_stores_at_once(seed, n_rows, k, density):
    rows = random_dataset(seed, n_rows, k, density)
    pairs = collections.Counter(
        (a, b) for row in rows for i, a in enumerate(sorted(row)) for b in sorted(row)[i + 1 :]
    )
    supports = [brute_frequency(rows, (a,)) for a in range(k + 1)]
    roots = [((a,), None) for a in range(k + 1)]
    expected = [[supports[a]] for a in range(k + 1)]
    for a in range(k + 1):
        expected[a] += [v for b in range(a + 1, k + 1) if pairs[a, b] for v in (b, pairs[a, b])]
    store = engine.ShardStore(rows, k)
    assert store.count(roots) == expected
    # Over stores of parts of the rows: one flat answer, the sum of theirs.
    rng = random.Random(seed)
    requests = roots + random_requests(rng, k, 40)
    requests += [(itemset, None) for itemset, _ in requests[k + 1 :] if itemset]
    parts = [engine.ShardStore(rows[start::3], k) for start in range(3)]
    joinable = sorted(rng.sample(range(k + 1), (k + 2) // 2))
    for only in (None, joinable):
        together = engine.count_shards_flat(parts, requests, only)
        assert together == engine.count_shards_flat([store], requests, only)
        assert together == store.count_flat(requests, only)
        summed = engine.sum_flat(
            [p.count_flat(requests, only) for p in parts], len(requests), k + 1
        )
        assert flat_words(together) == flat_words(summed)
        # Put in order by sorting where the width dwarfs the pairs, not by a bit per attribute.
        wide = [p.count_flat(requests, only) for p in parts]
        assert engine.sum_flat(wide, len(requests), 1 << 16) == summed
        # Half the bytes in 32-bit words after a mark, read back to the same sums.
        narrow = engine.count_shards_flat(parts, requests, only, narrow=True)
        assert narrow.startswith(b"flat u32") and len(narrow) == 8 + len(together) // 2
        assert engine.sum_flat([narrow], len(requests), k + 1) == engine.sum_flat(
            [together], len(requests), k + 1
        )
        # Narrow answers of some of the stores summed into the narrow answer of them all, as the
        # workers of a cluster sum each other's answers.
        halves = [
            engine.count_shards_flat(p, requests, only, narrow=True) for p in (parts[:1], parts[1:])
        ]
        assert engine.sum_flat(halves, len(requests), k + 1, narrow=True) == narrow


def test_columns_map_indices_to_attributes():
    # Rows over a shard's own labels, mapped onto the attributes of the whole data.
    local_rows = [[0, 1], [1], [], [0, 2, 1]]
    columns = [4, 0, 2]
    store = engine.ShardStore(local_rows, 5, columns=columns)
    global_rows = [sorted(columns[i] for i in row) for row in local_rows]
    assert store.supports() == [brute_frequency(global_rows, (a,)) for a in range(6)]
    assert store.count([((0, 4), (1, 2, 3)), ((), (0, 5))]) == [[2, 0, 1, 0], [4, 3, 0]]
    assert repr(store) == "ShardStore(n_rows=4, k=5)"


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: engine.ShardStore([[0, 4]], 3), ValueError, "row 0 holds the attribute 4"),
        (
            lambda: engine.ShardStore([[0], [3]], 5, columns=[1, 2]),
            ValueError,
            "row 1 holds the index 3",
        ),
        (lambda: engine.ShardStore([[0]], 3, columns=[7]), ValueError, "attribute 7, outside"),
        (lambda: engine.ShardStore("ab", 3), TypeError, "rows"),
        (lambda: engine.ShardStore([[0]]), TypeError, "missing 1 required"),
        (
            lambda: engine.ShardStore([[0]], 2).count([((0,), (3,))]),
            ValueError,
            "request 0: the candidates hold the attribute 3",
        ),
        (
            lambda: engine.ShardStore([[0]], 2).count_flat([((0,), None)], [0, 3]),
            ValueError,
            "joinable holds the attribute 3, outside 0..2",
        ),
        (
            lambda: engine.ShardStore([[0]], 2).count([((0,), None), ((), None)]),
            ValueError,
            "request 1: candidates None (every attribute after the itemset's last) needs an "
            "itemset that is not empty",
        ),
        (
            lambda: engine.ShardStore([[0]], 2).count([((0,), ()), (1, 2, 3)]),
            TypeError,
            "request 1 is not an (itemset, candidates) pair",
        ),
        (lambda: engine.tarone_of_supports(3, [1, 4]), ValueError, "supports[1] is 4"),
        (lambda: engine.count_shards_flat([], []), ValueError, "at least one store"),
        (lambda: engine.count_shards_flat([1], []), TypeError, "stores[0] is not a ShardStore"),
        (
            lambda: engine.count_shards_flat(
                [engine.ShardStore([[0]], 2), engine.ShardStore([[0]], 3)], []
            ),
            ValueError,
            "stores[1] has k = 3",
        ),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


def test_counting_leaves_the_interpreter_free():
    rows = random_dataset(7, 20000, 60, 0.3)
    store = engine.ShardStore(rows, 60)
    requests = [((a,), tuple(range(61))) for a in range(61)] * 40
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.perf_counter()
        store.count_flat(requests)
        finished = time.perf_counter()
    finally:
        done.set()
        ticker.join()
    # Converting the requests holds the lock; the counting itself does not.
    during = [t for t in ticks if started < t < finished]
    assert finished - started < 0.05 or len(during) >= 3


@pytest.mark.parametrize(
    ("seed", "n_rows", "k", "density"),
    [(11, 1, 0, 1.0), (12, 50, 5, 0.4), (13, 400, 30, 0.1), (14, 900, 70, 0.6)],
)
def test_tarone_of_supports_is_the_extensions_tarone(seed, n_rows, k, density):
    rows = random_dataset(seed, n_rows, k, density)
    supports = [brute_frequency(rows, (a,)) for a in range(k + 1)]
    for alpha in (None, 0.05, 1e-6):
        made = engine.tarone_of_supports(n_rows, supports, alpha)
        expected = ext.tarone(rows, k, alpha)
        assert type(made) is ext.TaroneResult
        assert repr(made) == repr(expected)
        assert [(p.hex(), c) for p, c in made.spectrum] == [
            (p.hex(), c) for p, c in expected.spectrum
        ]
        assert made.n_transactions == expected.n_transactions
        assert made.m_eff_at(0.01) == expected.m_eff_at(0.01)
