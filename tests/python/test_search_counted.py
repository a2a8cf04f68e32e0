"""`varnica._engine.search_counted`: the engine's search with every count from a callable, asked
in batches. Against a brute-force count over the rows it gives `search`'s rules (and so the
extension's) bit for bit; a failing or wrong `count` stops it with the failure, never a wrong
rule; the stop requests behave as in `search`."""

from __future__ import annotations

import random
import threading

import pytest

import varnica_bnb_extension as ext
from ext_support import INTERRUPTED, keys, random_dataset, run_python
from test_engine import load_dataset, random_case
from varnica import _engine as engine


class RowCounts:
    """fr by brute force over the rows, each attribute's rows the bits of one int. Checks that
    every request has the agreed form and that it is called from one thread only. Requests for
    every attribute after the last are answered with the pairs of counts that are not 0, the
    last attribute first (the order is free)."""

    def __init__(self, rows, k):
        self.n_rows = len(rows)
        self.bits = [0] * (k + 1)
        for i, row in enumerate(rows):
            for a in row:
                self.bits[a] |= 1 << i
        self.every_row = (1 << self.n_rows) - 1
        self.supports = [bits.bit_count() for bits in self.bits]
        self.calls = 0
        self.requests = 0
        self.threads = set()

    def __call__(self, requests):
        self.calls += 1
        self.requests += len(requests)
        self.threads.add(threading.get_ident())
        answers = []
        for itemset, candidates in requests:
            assert type(itemset) is tuple and (candidates is None or type(candidates) is tuple)
            assert itemset and list(itemset) == sorted(set(itemset))
            rows = self.every_row
            for a in itemset:
                rows &= self.bits[a]
            if candidates is None:
                answer = [rows.bit_count()]
                for a in reversed(range(itemset[-1] + 1, len(self.bits))):
                    if count := (rows & self.bits[a]).bit_count():
                        answer += [a, count]
                answers.append(answer)
                continue
            assert list(candidates) == sorted(set(candidates))
            assert not set(itemset) & set(candidates)
            answers.append(
                [rows.bit_count()] + [(rows & self.bits[c]).bit_count() for c in candidates]
            )
        return answers


def counted(rows, k, **kwargs):
    counts = RowCounts(rows, k)
    result = engine.search_counted(counts.n_rows, counts.supports, counts, k, **kwargs)
    assert result.completed
    assert counts.threads <= {threading.get_ident()}
    assert (result.count_calls, result.counts_requested) == (counts.calls, counts.requests)
    return result


@pytest.mark.parametrize("seed", range(40))
def test_random_cases_give_the_searchs_rules_for_every_thread_count(seed):
    rng = random.Random(seed)
    rows, k, kwargs = random_case(rng)
    for generalisations in ("cached", "all"):
        options = dict(kwargs, generalisations=generalisations)
        expected = keys(engine.search(rows, k, threads=1, **options).rules)
        if generalisations == "cached":
            assert expected == keys(ext.find_rules_from_data(rows, k, **kwargs))
        for threads in (1, 2, 8):
            result = counted(rows, k, threads=threads, **options)
            assert keys(result.rules) == expected, (threads, options)


@pytest.mark.parametrize(
    ("measure_type", "m_threshold"), [(1, 0.05), (0, 1.0), (3, 3.84), (4, 0.0), (5, 0.0)]
)
@pytest.mark.parametrize("t_type", [1, 2, 3])
def test_every_measure_and_rule_type_gives_the_searchs_rules(measure_type, m_threshold, t_type):
    rows = random_dataset(measure_type * 7 + t_type, 120, 9, 0.45)
    for generalisations in ("cached", "all"):
        options = {
            "l_max": 4,
            "q": 50,
            "t_type": t_type,
            "measure_type": measure_type,
            "m_threshold": m_threshold,
            "generalisations": generalisations,
        }
        expected = keys(engine.search(rows, 9, threads=1, **options).rules)
        assert expected
        for threads in (1, 4):
            assert keys(counted(rows, 9, threads=threads, **options).rules) == expected


@pytest.mark.parametrize(
    ("name", "l_max", "t_type", "generalisations"),
    [
        ("mushroom.dat", 3, 1, "cached"),
        ("mushroom.dat", 3, 3, "all"),
        ("chess.dat", 3, 3, "cached"),
    ],
)
def test_public_datasets_give_the_searchs_rules(name, l_max, t_type, generalisations):
    rows, k = load_dataset(name)
    options = {"l_max": l_max, "t_type": t_type, "generalisations": generalisations}
    search = engine.search(rows, k, threads=4, **options)
    expected = keys(search.rules)
    if generalisations == "cached":
        assert expected == keys(ext.find_rules_from_data(rows, k, l_max=l_max, t_type=t_type))
    for threads in (1, 4):
        result = counted(rows, k, threads=threads, **options)
        assert keys(result.rules) == expected, threads
        # Many states' counts go in each round trip (some hundreds per call measured).
        assert result.count_calls * 10 <= result.states_expanded, result
    assert (search.count_calls, search.counts_requested) == (0, 0)


# -- errors ---------------------------------------------------------------------------------------

# Supports 12, 5 and 10: the first requests are ((0,), None), ((1,), None) and ((2,), None),
# answered (last attribute first) [12, 2, 10, 1, 5], [5, 2, 5] and [10].
SMALL = [[0, 1, 2]] * 5 + [[0, 2]] * 5 + [[0]] * 2


def answer_of(requests, answers, itemset):
    return answers[[request[0] for request in requests].index(itemset)]


def set_entry(itemset, position, value):
    def corrupt(requests, answers):
        answer_of(requests, answers, itemset)[position] = value
        return answers

    return corrupt


def replace_answer(itemset, value):
    def corrupt(requests, answers):
        answers[[request[0] for request in requests].index(itemset)] = value
        return answers

    return corrupt


@pytest.mark.parametrize(
    ("corrupt", "message"),
    [
        (lambda requests, answers: answers[:-1], r"returned 2 answers for 3 requests"),
        (lambda requests, answers: 5, r"must return a sequence"),
        (replace_answer((0,), 5), r"answer \d is not a sequence"),
        (
            replace_answer((0,), [12, 5]),
            r"answer \d has 2 entries, not fr\(itemset\) followed by \(attribute, count\) pairs",
        ),
        (set_entry((0,), 2, -1), r"answer \d, entry 2 is negative"),
        (set_entry((0,), 2, -(2**70)), r"answer \d, entry 2 is negative"),
        (set_entry((0,), 1, -1), r"answer \d, entry 1 is negative"),
        (set_entry((0,), 4, 13), r"answer \d, entry 4 is above the number of rows, 12"),
        (set_entry((0,), 4, 2**70), r"answer \d, entry 4 is above the number of rows"),
        (set_entry((0,), 2, 5.0), r"answer \d, entry 2 is not an integer"),
        (set_entry((0,), 1, 2.0), r"answer \d, entry 1 is not an integer"),
        (set_entry((0,), 4, 6), r"fr\(\(0, 1\)\) = 6 is above the support of 1, 5"),
        (set_entry((1,), 2, 6), r"fr\(\(1, 2\)\) = 6 is above fr\(\(1,\)\) = 5"),
        (set_entry((0,), 0, 11), r"fr\(\(0,\)\) = 11 differs from supports\[0\] = 12"),
        # The attributes of the pairs: within range, after the last, none twice.
        (set_entry((0,), 1, 3), r"entry 1, the attribute 3, is not after 0 and below 3"),
        (set_entry((1,), 1, 1), r"entry 1, the attribute 1, is not after 1 and below 3"),
        (set_entry((1,), 1, 0), r"entry 1, the attribute 0, is not after 1 and below 3"),
        (replace_answer((0,), [12, 1, 5, 1, 5]), r"answer \d: the attribute 1 is listed twice"),
        (replace_answer((2,), [10, 2, 10]), r"entry 1, the attribute 2, is not after 2"),
        # Counts below what the supports leave: fr(X + c) >= fr(X) + fr(c) - n_rows.
        (
            set_entry((0,), 2, 9),
            r"fr\(\(0, 2\)\) = 9 is below fr\(\(0,\)\) \+ the support of 2 - n_rows "
            r"= 12 \+ 10 - 12",
        ),
        (set_entry((1,), 2, 2), r"fr\(\(1, 2\)\) = 2 is below fr\(\(1,\)\) \+ the support of 2"),
        (
            replace_answer((1,), [5]),
            r"answer \d: the attribute 2 is left out \(a count of 0\), but fr\(\(1,\)\) = 5 "
            r"and its support, 10, share a row among n_rows = 12",
        ),
    ],
)
@pytest.mark.parametrize("threads", [1, 3])
def test_an_answer_that_cannot_be_right_raises_value_error(corrupt, message, threads):
    counts = RowCounts(SMALL, 2)

    def count(requests):
        return corrupt(requests, counts(requests))

    before = threading.active_count()
    with pytest.raises(ValueError, match=message):
        engine.search_counted(12, counts.supports, count, 2, threads=threads)
    assert threading.active_count() == before


def test_a_q_past_any_rule_set_asks_for_every_rule():
    assert keys(counted(SMALL, 2, q=2**62).rules) == keys(ext.find_rules_from_data(SMALL, 2))


def test_a_source_whose_pair_count_no_data_can_give_is_refused():
    # fr({0}) = fr({1}) = 8 of 10 rows leaves at least 6 rows holding both; a pair of 0 would
    # give the rule 0 -> not 1 with fr(X, not A) = 8 beside fr(not A) = 2.
    def count(requests):
        answers = []
        for itemset, candidates in requests:
            frequency = 8 if len(itemset) == 1 else 0
            answers.append([frequency] + ([] if candidates is None else [0] * len(candidates)))
        return answers

    with pytest.raises(ValueError, match=r"the attribute 1 is left out|is below"):
        engine.search_counted(10, [8, 8], count, 1, t_type=3, m_threshold=1.0)


class RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class RaisingLen(list):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def __len__(self):
        raise self.error


class AnswerFailure(Exception):
    pass


@pytest.mark.parametrize(
    ("corrupt", "error"),
    [
        (set_entry((0,), 2, RaisingIndex(KeyboardInterrupt())), KeyboardInterrupt),
        (set_entry((0,), 1, RaisingIndex(AnswerFailure())), AnswerFailure),
        (replace_answer((0,), RaisingLen(AnswerFailure())), AnswerFailure),
        (replace_answer((0,), RaisingLen(KeyboardInterrupt())), KeyboardInterrupt),
        (lambda requests, answers: RaisingLen(AnswerFailure()), AnswerFailure),
    ],
)
def test_what_an_answers_own_methods_raise_passes_unchanged(corrupt, error):
    counts = RowCounts(SMALL, 2)

    def count(requests):
        return corrupt(requests, counts(requests))

    with pytest.raises(error):
        engine.search_counted(12, counts.supports, count, 2, threads=2)


@pytest.mark.parametrize("threads", [1, 4])
def test_what_count_raises_propagates_unchanged_with_every_thread_stopped(threads):
    rows = random_dataset(3, 2000, 30, 0.5)
    counts = RowCounts(rows, 30)

    class Failure(Exception):
        pass

    raised = Failure("from count")

    def count(requests):
        if counts.calls == 3:
            raise raised
        return counts(requests)

    before = threading.active_count()
    with pytest.raises(Failure) as info:
        engine.search_counted(2000, counts.supports, count, 30, l_max=6, threads=threads)
    assert info.value is raised
    assert threading.active_count() == before
    # The module keeps working.
    assert keys(counted(SMALL, 2).rules) == keys(ext.find_rules_from_data(SMALL, 2))


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((12, [12, 5], None, 2), {}, ValueError, r"supports must hold k \+ 1 = 3 counts, not 2"),
        ((12, [12, 5, 13], None, 2), {}, ValueError, r"supports\[2\] = 13 is above n_rows = 12"),
        ((12, [12, 5, 10], 3, 2), {}, TypeError, r"argument 'count' must be callable"),
        ((12, 5, None, 2), {}, TypeError, r"supports"),
        ((-1, [12, 5, 10], None, 2), {}, OverflowError, r"."),
        ((12, [12, 5, 10], None), {}, TypeError, r"missing 1 required positional argument: 'k'"),
        ((12, [12, 5, 10], None, 2), {"threads": 0}, ValueError, r"threads must be at least 1"),
        ((12, [12, 5, 10], None, 2), {"generalisations": 1}, TypeError, r"search_counted\(\)"),
        ((12, [12, 5, 10], None, 2), {"data": []}, TypeError, r"unexpected keyword"),
        ((12, [12, 5, 10], None, 2) + (100,) * 13, {}, TypeError, r"from 4 to 16 positional"),
    ],
)
def test_arguments_are_checked(args, kwargs, error, message):
    counts = RowCounts(SMALL, 2)
    args = tuple(counts if arg is None else arg for arg in args)
    with pytest.raises(error, match=message):
        engine.search_counted(*args, **kwargs)
    assert counts.calls == 0


def test_the_rule_searchs_parameters_keep_their_order_and_defaults():
    counts = RowCounts(SMALL, 2)
    positional = [100, 4, 3, 0.5, 1, 0.0, 1, None, None, None, None, None]
    result = engine.search_counted(12, counts.supports, counts, 2, *positional)
    assert keys(result.rules) == keys(ext.find_rules_from_data(SMALL, 2, *positional))


# -- stopping -------------------------------------------------------------------------------------

SLOW_COUNTED_SEARCH = """
    import random, threading
    from varnica import _engine
    rng = random.Random(5)
    rows = [[a for a in range(60) if rng.random() < 0.5] for _ in range(4000)]
    bits = [0] * 60
    for i, row in enumerate(rows):
        for a in row:
            bits[a] |= 1 << i
    every_row = (1 << len(rows)) - 1
    def count(requests):
        answers = []
        for itemset, candidates in requests:
            held = every_row
            for a in itemset:
                held &= bits[a]
            if candidates is None:
                answer = [held.bit_count()]
                for c in range(itemset[-1] + 1, 60):
                    answer += [c, (held & bits[c]).bit_count()]
                answers.append(answer)
                continue
            answers.append([held.bit_count()] + [(held & bits[c]).bit_count() for c in candidates])
        return answers
    supports = [b.bit_count() for b in bits]
    def search(**kwargs):
        return _engine.search_counted(len(rows), supports, count, 59, l_max=8, q=1000, **kwargs)
"""


def test_time_limit_ends_the_counted_search_incomplete():
    result = run_python(
        SLOW_COUNTED_SEARCH
        + """
    import time
    start = time.monotonic()
    result = search(threads=2, time_limit=0.3)
    took = time.monotonic() - start
    assert not result.completed, result
    assert took < 5, took
    assert threading.active_count() == 1
    print("ok", len(result.rules), result.count_calls)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


def test_ctrl_c_stops_the_counted_search_at_once_with_every_thread_stopped():
    result = run_python(
        SLOW_COUNTED_SEARCH
        + INTERRUPTED
        + """
    latency = interrupted(lambda: search(threads=4))
    print("ok", latency)
    """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


def test_progress_is_called_from_the_calling_thread_while_counts_are_asked():
    rows = random_dataset(7, 3000, 40, 0.45)
    counts = RowCounts(rows, 40)
    calls = []

    def progress(snapshot):
        calls.append((threading.get_ident(), snapshot.states_expanded))

    result = engine.search_counted(
        3000, counts.supports, counts, 40, l_max=5, threads=2, progress=progress
    )
    assert result.completed
    assert keys(result.rules) == keys(engine.search(rows, 40, l_max=5, threads=2).rules)
    assert all(ident == threading.get_ident() for ident, _ in calls)
    assert len(calls) <= 10 * result.seconds + 1


def test_retail_over_three_shard_stores_gives_the_searchs_rules():
    # Wide sparse data: 16,470 attributes, where a dense answer would be nearly all zeros.
    rows, k = load_dataset("retail.dat.gz")
    shards = [engine.ShardStore(rows[start::3], k) for start in range(3)]
    supports = [sum(s) for s in zip(*(shard.supports() for shard in shards))]
    # A min_fr keeps the test short; the shards then send the pairs of joinable attributes only.
    min_fr = 100
    joinable = [a for a, support in enumerate(supports) if support >= min_fr]
    sizes = []

    def count(requests):
        summed = []
        for answers in zip(*(shard.count(requests, joinable) for shard in shards)):
            (_, candidates) = requests[len(summed)]
            if candidates is not None:
                summed.append([sum(column) for column in zip(*answers)])
                continue
            pairs: dict[int, int] = {}
            for answer in answers:
                for a, n in zip(answer[1::2], answer[2::2]):
                    pairs[a] = pairs.get(a, 0) + n
            summed.append([sum(answer[0] for answer in answers)])
            summed[-1] += [v for a in sorted(pairs) for v in (a, pairs[a])]
        sizes.append(sum(len(answer) for answer in summed))
        return summed

    options = {"l_max": 3, "min_fr": min_fr, "threads": 4}
    result = engine.search_counted(len(rows), supports, count, k, **options)
    expected = engine.search(rows, k, **options)
    assert result.completed and result.rules
    assert keys(result.rules) == keys(expected.rules)
    # Proportional to the counts that are not 0: far fewer entries than attributes per request.
    assert sum(sizes) < result.counts_requested * len(joinable), sizes


# -- the client's memory --------------------------------------------------------------------------

NESTED_ROWS_SEARCH = """
    import resource
    from varnica import _engine
    # Rows 0..s_a - 1 hold attribute a: every count is the least support of the set's attributes.
    def searched(n_rows):
        supports = [900, 1300, 2100, 2500, 3100, 5000]
        def count(requests):
            answers = []
            for itemset, candidates in requests:
                held = min(supports[a] for a in itemset)
                if candidates is None:
                    answer = [held]
                    for c in range(itemset[-1] + 1, len(supports)):
                        answer += [c, min(held, supports[c])]
                    answers.append(answer)
                else:
                    answers.append([held] + [min(held, supports[c]) for c in candidates])
            return answers
        result = _engine.search_counted(
            n_rows, supports, count, len(supports) - 1, l_max=3, threads=2, t_type=3
        )
        assert result.completed and result.rules, result
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    small = searched(10**4)
    large = searched(10**8)
    print("ok", small, large)
"""


def test_the_counted_search_keeps_no_table_of_the_rows():
    # A table of ln(i!) for 10^8 rows would take 800 MB; its checkpoints take 390 KB, and the
    # cache of recomputed blocks 4 MiB per search thread, whatever the rows.
    result = run_python(NESTED_ROWS_SEARCH, timeout=120)
    assert result.returncode == 0, result.stderr
    _, small, large = result.stdout.split()
    assert int(large) - int(small) < 48 * 2**20, (small, large)


def test_checkpoints_give_the_log_factorial_tables_bits():
    from varnica._measures import MeasureTable

    n = 3 * 4096 + 77
    full = MeasureTable(1, n)
    checkpointed = MeasureTable(1, n, engine.ln_factorial_checkpoints(n))
    assert [x.hex() for x in checkpointed._table()] == [x.hex() for x in full._table()]
    rng = random.Random(3)
    for _ in range(200):
        fr_x, fr_a = rng.randrange(n + 1), rng.randrange(n + 1)
        fr_xa = min(fr_x, fr_a, fr_x * fr_a // n + rng.randrange(40))
        assert (
            checkpointed.ln_fishers_p(fr_xa, fr_x, fr_a).hex()
            == full.ln_fishers_p(fr_xa, fr_x, fr_a).hex()
        )
    with pytest.raises(ValueError, match="holds 16 bytes, not the 64"):
        engine.ln_factorial_block(bytes(16), n, 0)
    with pytest.raises(TypeError, match="must be the bytes"):
        engine.search_counted(12, [12, 5, 10], RowCounts(SMALL, 2), 2, ln_factorials=[0.0])


# -- flat answers ---------------------------------------------------------------------------------


@pytest.mark.parametrize("generalisations", ["cached", "all"])
@pytest.mark.parametrize("seed", [1, 2])
def test_flat_answers_of_several_shards_give_the_searchs_rules(seed, generalisations):
    k = 25
    rows = random_dataset(seed, 3000, k, 0.3)
    shards = [engine.ShardStore(rows[start::3], k) for start in range(3)]
    supports = [sum(s) for s in zip(*(shard.supports() for shard in shards))]
    # Two holders, one of them summing two shards as a worker does.
    two = [shards[0], shards[1]]

    def count(requests):
        return [
            engine.sum_flat([s.count_flat(requests) for s in two], len(requests), k + 1),
            engine.count_shards_flat(shards[2:], requests, narrow=True),
        ]

    options = {"l_max": 4, "threads": 3, "generalisations": generalisations, "t_type": 3}
    result = engine.search_counted(len(rows), supports, count, k, flat=True, **options)
    assert result.completed and result.rules
    assert keys(result.rules) == keys(engine.search(rows, k, **options).rules)


def words(*values):
    return b"".join(v.to_bytes(8, "little") for v in values)


# The answers to the first batch over SMALL, every attribute after each of 0, 1 and 2, over
# supports 12, 5 and 10: three frequencies, three pair counts, the pairs' attributes, then their
# counts.
GOOD = words(12, 5, 10, 2, 1, 0, 1, 2, 2, 5, 10, 5)


@pytest.mark.parametrize(
    ("answers", "message"),
    [
        (5, r"must return a list of flat answers"),
        ([GOOD[:-1]], r"flat answer 0 is not bytes of 64-bit words"),
        ([b"flat u32" + bytes(13)], r"flat answer 0 is not bytes of 32-bit words after its mark"),
        (
            [b"flat u32" + b"".join(v.to_bytes(4, "little") for v in (12, 5, 10, 2, 1, 0, 1, 2))],
            r"holds 8 words, not the 2 \* 3 \+ 2 \* 3",
        ),
        (["x" * 8], r"flat answer 0 is not bytes"),
        ([words(12, 5, 10)], r"fewer than the 2 \* 3"),
        ([GOOD[:-8]], r"holds 11 words, not the 2 \* 3 \+ 2 \* 3"),
        ([words(12, 5, 10, 2**62, 0, 0)], r"gives request 0 4611686018427387904 pairs"),
        ([words(12, 5, 10, 2, 0, 0, 1, 1, 4, 4)], r"request 0: the attribute 1 is listed twice"),
        ([words(12, 5, 10, 1, 0, 0, 3, 4)], r"request 0: the attribute 3 is not below 3"),
        ([GOOD, words(2**64 - 1, 0, 0, 0, 0, 0)], r"fr\(itemset\) overflows when summed"),
        ([GOOD, GOOD], r"fr\(\(0,\)\) = 24 is above the number of rows, 12"),
        ([words(12, 5, 10, 1, 0, 0, 1, 6)], r"fr\(\(0, 1\)\) = 6 is above the support of 1, 5"),
        ([words(12, 5, 10, 2, 1, 0, 1, 2, 0, 5, 10, 4)], r"the attribute 0 is not after 1"),
        (
            [words(12, 4, 10, 2, 0, 0, 1, 2, 5, 10)],
            r"fr\(\(1,\)\) = 4 differs from supports\[1\] = 5",
        ),
        # Below the inclusion-exclusion bounds, a left-out count of 0 among them.
        (
            [words(12, 5, 10, 2, 1, 0, 1, 2, 2, 4, 10, 5)],
            r"fr\(\(0, 1\)\) = 4 is below fr\(\(0,\)\)",
        ),
        (
            [words(12, 5, 10, 1, 1, 0, 2, 2, 10, 5)],
            r"answer 0: the attribute 1 is left out",
        ),
    ],
)
def test_flat_answers_that_cannot_be_right_raise_value_error(answers, message):
    def count(requests):
        assert requests == [((0,), None), ((1,), None), ((2,), None)]
        return answers

    with pytest.raises(ValueError, match=message):
        engine.search_counted(12, [12, 5, 10], count, 2, flat=True, threads=1)
