"""`varnica.distributed` on a LocalCluster of worker processes: the rules and Tarone's result
equal the single-machine companion's bit for bit, from files, bags and DataFrames split into
uneven shards; a worker killed mid-search changes nothing or fails clearly; reading errors reach
the client as one exception."""

from __future__ import annotations

import _thread
import gzip
import inspect
import logging
import os
import random
import signal
import time

import pytest

pytest.importorskip("distributed")

import dask.bag as bag  # noqa: E402
import dask.dataframe as frames  # noqa: E402
import pandas as pd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import varnica  # noqa: E402
import varnica.distributed as vd  # noqa: E402
import varnica_bnb_extension as ext  # noqa: E402
from datasets import dataset  # noqa: E402
from ext_support import rule_key, run_python  # noqa: E402

# Uneven shards, one of them empty; the ids are spread out so that labels and indices differ,
# and some items are missing from some shards.
SHARD_SIZES = (41, 0, 7, 163, 89)


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(
        n_workers=3,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",  # a free port: 8787 may be taken on a shared machine
        silence_logs=logging.CRITICAL,
    )
    with cluster, Client(cluster) as made:
        yield made


def random_rows(seed, n_rows, k):
    rng = random.Random(seed)
    weights = [rng.uniform(0.05, 0.6) for _ in range(k + 1)]
    return [[a for a in range(k + 1) if rng.random() < weights[a]] for _ in range(n_rows)]


def write_shards(folder, rows, sizes, line=lambda row: " ".join(str(7 + 5 * a) for a in row)):
    """The rows split into FIMI files of these sizes (every third one gzipped); returns their
    glob and the path of all rows in one file."""
    start = 0
    for number, size in enumerate(sizes):
        text = "".join(line(row) + "\n" for row in rows[start : start + size])
        start += size
        path = folder / f"shard{number:02d}.dat"
        if number % 3 == 2:
            with gzip.open(f"{path}.gz", "wt") as handle:
                handle.write(text)
        else:
            path.write_text(text)
    whole = folder / "whole.txt"
    whole.write_text("".join(line(row) + "\n" for row in rows))
    return str(folder / "shard*.dat*"), whole


@pytest.fixture(scope="module")
def shards(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shards")
    rows = random_rows(3, sum(SHARD_SIZES), 11)
    # Item 11 only in the last shard, item 0 never in the first.
    rows = [row if i >= 252 or 11 not in row else row[:-1] for i, row in enumerate(rows)]
    rows = [row if i >= 41 else [a for a in row if a != 0] for i, row in enumerate(rows)]
    pattern, whole = write_shards(folder, rows, SHARD_SIZES)
    return pattern, varnica.Transactions.read(whole, "fimi")


@pytest.fixture(scope="module")
def sharded(shards, client):
    with vd.ShardedData(shards[0], client) as data:
        yield data


def rule_keys(rules):
    """Every field of the rules, values as exact bits."""
    return [
        (
            *rule_key(rule),
            rule.n_transactions,
            rule.antecedent_indices,
            rule.consequent_index,
            rule.redundant,
            rule.significance,
            None if rule.ln_critical_p is None else rule.ln_critical_p.hex(),
            rule.significant,
            None if rule.holdout_ln_p is None else rule.holdout_ln_p.hex(),
        )
        for rule in rules
    ]


def assert_same(found, expected):
    assert rule_keys(found) == rule_keys(expected)
    assert found.completed == expected.completed
    assert found.hidden_redundant == expected.hidden_redundant
    assert len(found.transactions) == len(expected.transactions)
    assert found.transactions.labels == expected.transactions.labels


@pytest.mark.parametrize("rules", ["positive", "negative", "both"])
@pytest.mark.parametrize("measure", ["fisher", "chi2", "mi", "leverage"])
def test_every_measure_and_rule_type_equal_the_companion(sharded, shards, rules, measure):
    options = dict(rules=rules, measure=measure, q=40, l_max=4)
    found = sharded.find_rules(**options)
    assert_same(found, varnica.find_rules(shards[1], **options))
    assert len(found) > 0


@pytest.mark.parametrize(
    "options",
    [
        dict(generalisations="cached", rules="both", l_max=3),
        dict(significance="layered", redundant="hide", l_max=3),
        dict(significance="holdout", holdout=0.3, seed=5, measure="chi2", l_max=3),
        dict(significance="tarone", l_max=2, alpha=0.2),
        dict(min_fr=9, min_cf=0.3, q=7, threshold=0.2),
        dict(
            required_consequents=[12, 17, 37, 57],
            excluded_attributes=[22],
            forbidden=[(7, 12)],
            consequent_only=[57],
            rules="both",
        ),
    ],
)
def test_options_equal_the_companion(sharded, shards, options):
    assert_same(sharded.find_rules(**options), varnica.find_rules(shards[1], **options))


def test_the_shards_take_the_options_of_find_rules_by_its_signature(sharded):
    ours = list(inspect.signature(vd.ShardedData.find_rules).parameters.values())
    theirs = list(inspect.signature(varnica.find_rules).parameters.values())
    assert [p.name for p in ours[:1]] == ["self"] and ours[1:] == theirs[1:]
    unknown = r"^ShardedData\.find_rules\(\) got an unexpected keyword argument 'q_max'$"
    with pytest.raises(TypeError, match=unknown):
        sharded.find_rules(q_max=3)


def test_cached_generalisations_equal_the_extension(sharded, shards):
    data = shards[1]
    found = sharded.find_rules(generalisations="cached", rules="both", measure="mi", l_max=4)
    expected = ext.find_rules_from_data(data.data, data.k, 100, 4, 3, 0.0, 1, 0.0, 4)
    assert [
        (r.antecedent_indices, r.consequent_index, r.is_negative, r.measure_value.hex())
        for r in found
    ] == [
        (tuple(r.antecedent), r.consequent, r.is_negative, r.measure_value.hex()) for r in expected
    ]


def test_the_workers_sum_their_answers_so_the_client_receives_one(shards, sharded):
    # Five workers (a tree two levels deep where each holds one shard): the same rules, and the
    # same bytes received as from the three workers of `sharded`, since the client receives one
    # summed answer per batch whatever the number of workers.
    pattern, data = shards
    expected = varnica.find_rules(data, rules="both", l_max=4)
    cluster = LocalCluster(
        n_workers=len(SHARD_SIZES),
        threads_per_worker=1,
        processes=False,
        dashboard_address=":0",
        silence_logs=logging.CRITICAL,
    )
    with cluster, Client(cluster) as five, vd.ShardedData(pattern, five) as spread:
        before = vd.DistributedStats(**vars(sharded.stats))
        assert_same(sharded.find_rules(rules="both", l_max=4), expected)
        assert_same(spread.find_rules(rules="both", l_max=4), expected)
    assert spread.stats.count_calls == sharded.stats.count_calls - before.count_calls
    assert spread.stats.bytes_received == sharded.stats.bytes_received - before.bytes_received


def test_find_rules_and_tarone_from_a_glob(shards, client):
    pattern, data = shards
    assert_same(vd.find_rules(pattern, client, q=20), varnica.find_rules(data, q=20))
    for alpha in (None, 0.05):
        found = vd.tarone(pattern, client, alpha)
        expected = varnica.tarone(data, alpha)
        assert type(found) is type(expected)
        assert repr(found) == repr(expected)
        assert [(p.hex(), c) for p, c in found.spectrum] == [
            (p.hex(), c) for p, c in expected.spectrum
        ]


def baskets_of(seed, n_rows):
    names = ["tea", "jam", "milk", "bread", "eggs", "ham", "beer", "rice", "oats"]
    rows = random_rows(seed, n_rows, len(names) - 1)
    return [[names[a] for a in row] for row in rows]


def test_bags_and_data_frames(client):
    baskets = baskets_of(8, 230)
    expected = varnica.find_rules(varnica.Transactions.from_baskets(baskets), rules="both")
    parts = bag.from_sequence(baskets, partition_size=60)
    assert_same(vd.find_rules(parts, client, rules="both"), expected)

    long = pd.DataFrame(
        [(f"t{i}", label) for i, basket in enumerate(baskets) for label in basket],
        columns=["visit", "item"],
    )
    long_expected = varnica.Transactions.from_dataframe(long, transaction="visit", item="item")
    found = vd.find_rules(
        frames.from_pandas(long, npartitions=3), client, transaction="visit", item="item"
    )
    assert_same(found, varnica.find_rules(long_expected))

    # One-hot columns keep their order, which decides the numbering (and ties).
    labels = ["oats", "tea", "beer", "jam", "milk", "rice", "ham", "eggs", "bread"]
    one_hot = pd.DataFrame({label: [label in basket for basket in baskets] for label in labels})
    one_hot_expected = varnica.Transactions.from_dataframe(one_hot)
    parts = frames.from_pandas(one_hot, npartitions=4)
    assert_same(
        vd.find_rules(parts, client, l_max=4), varnica.find_rules(one_hot_expected, l_max=4)
    )
    found = vd.tarone(parts, client, 0.05)
    assert repr(found) == repr(varnica.tarone(one_hot_expected, 0.05))


def test_a_public_dataset_split_into_files(tmp_path, client):
    data = varnica.Transactions.read(dataset("mushroom.dat"))
    lines = dataset("mushroom.dat").read_text().splitlines(keepends=True)
    cuts = [0, 1000, 1001, 4500, len(lines)]
    for number in range(len(cuts) - 1):
        (tmp_path / f"mushroom{number}.dat").write_text(
            "".join(lines[cuts[number] : cuts[number + 1]])
        )
    pattern = str(tmp_path / "mushroom*.dat")
    with vd.ShardedData(pattern, client) as sharded:
        for options in (dict(q=30), dict(q=30, rules="negative", l_max=3)):
            assert_same(sharded.find_rules(**options), varnica.find_rules(data, **options))
        assert repr(sharded.tarone(0.05)) == repr(varnica.tarone(data, 0.05))


def test_a_holdout_search_keeps_the_shards_loaded_for_the_next_search(tmp_path, client):
    rows = random_rows(8, sum(SHARD_SIZES), 11)
    pattern, whole_file = write_shards(tmp_path, rows, SHARD_SIZES)
    whole = varnica.Transactions.read(whole_file)
    with vd.ShardedData(pattern, client) as sharded:
        sharded.find_rules(q=10, significance="holdout", seed=3)
        # The shards were loaded once: the next searches read no file.
        for path in tmp_path.glob("shard*"):
            path.unlink()
        assert_same(sharded.find_rules(q=10), varnica.find_rules(whole, q=10))
        assert_same(
            sharded.find_rules(q=10, significance="holdout", seed=3),
            varnica.find_rules(whole, q=10, significance="holdout", seed=3),
        )
        assert sharded.stats.shards_reloaded == 0


def test_time_limit_progress_and_ctrl_c_as_in_the_engine(client):
    rows = random_rows(21, 3000, 39)
    with vd.ShardedData(bag.from_sequence(rows, npartitions=3), client) as sharded:
        snapshots = []
        started = time.monotonic()
        found = sharded.find_rules(
            q=1000, l_max=8, time_limit=0.5, progress=snapshots.append, redundant="flag"
        )
        assert not found.completed
        assert time.monotonic() - started < 20
        assert snapshots and all(s.elapsed_seconds >= 0 for s in snapshots)

        # Ctrl-C during the search: the first progress call, which comes only while it runs.
        with pytest.raises(KeyboardInterrupt):
            sharded.find_rules(q=1000, l_max=8, progress=lambda _: _thread.interrupt_main())
        # The shards are still held and answer as before.
        assert_same(
            sharded.find_rules(q=5),
            varnica.find_rules(varnica.Transactions.from_baskets(rows), q=5),
        )


class KillingData(vd.ShardedData):
    """Kills the process of a worker holding shards at the search's first batch of counts, and
    waits until the scheduler has seen it go."""

    killed = False

    def _count(self, part, requests):
        if not self.killed:
            KillingData.killed = True
            victim = sorted(set(self._where.values()))[0]
            pid = self._client.run(os.getpid, workers=[victim])[victim]
            os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + 30.0
            while victim in self._client.run_on_scheduler(_worker_addresses):
                assert time.monotonic() < deadline
                time.sleep(0.05)
        return super()._count(part, requests)


def _worker_addresses(dask_scheduler):
    return list(dask_scheduler.workers)


def test_a_worker_killed_mid_search(shards, client):
    pattern, data = shards
    expected = varnica.find_rules(data, rules="both", l_max=4)
    with KillingData(pattern, client) as sharded:
        try:
            found = sharded.find_rules(rules="both", l_max=4)
        except RuntimeError as error:  # allowed: a clear failure, never a wrong answer
            assert "lost" in str(error) or "changed" in str(error)
        else:
            assert_same(found, expected)
            assert sharded.stats.shards_reloaded >= 1
    assert KillingData.killed
    client.wait_for_workers(3, timeout=60)


@pytest.mark.parametrize(
    ("rewritten", "message"),
    [
        # The same items, rows and supports, the items moved between the rows.
        ("1 3\n2\n5\n", r"its rows differ, though its items and number of rows are the same"),
        ("1 2\n4\n5\n", r"its items differ: 1 new \(4\); 1 gone \(3\)"),
        ("1 2\n3\n5\n5\n", r"it holds 4 rows, not 3"),
    ],
)
def test_a_shard_changed_before_it_is_read_again_is_a_clear_error(
    tmp_path, client, rewritten, message
):
    (tmp_path / "a.dat").write_text("1 2\n2 5\n")
    changing = tmp_path / "b.dat"
    changing.write_text("1 2\n3\n5\n")
    with vd.ShardedData(str(tmp_path / "*.dat"), client) as sharded:
        changing.write_text(rewritten)
        # What a lost worker's shards go through: read again, elsewhere.
        with pytest.raises(
            RuntimeError,
            match=rf"^shard 1 is not what it was when it was first "
            rf"read: {message}; the data changed",
        ):
            sharded._reload_lost([1])


def test_reading_errors_reach_the_client(tmp_path, client):
    good = tmp_path / "good.dat"
    good.write_text("1 2\n2 3\n")
    bad = tmp_path / "bad.dat"
    bad.write_text("1 2\n\n3 x 4\n")
    with pytest.raises(FileNotFoundError, match="missing.dat"):
        vd.find_rules([good, tmp_path / "missing.dat"], client)
    with pytest.raises(FileNotFoundError, match="no file matches"):
        vd.find_rules(str(tmp_path / "none*.dat"), client)
    with pytest.raises(varnica.ReadError) as raised:
        vd.tarone([good, bad], client)
    assert raised.value.path == str(bad)
    assert raised.value.line_number == 3
    assert "bad.dat, line 3" in str(raised.value)
    empty = tmp_path / "empty.dat"
    empty.write_text("")
    with pytest.raises(ValueError, match="no items"):
        vd.find_rules([empty], client)
    with pytest.raises(TypeError, match="source must be"):
        vd.find_rules(42, client)
    with pytest.raises(ValueError, match="unknown item label"):
        vd.find_rules(str(good), client, required_consequents=[99])


def test_the_test_cluster_leaves_the_usual_dashboard_port_free(client):
    # Another run on the machine may hold 8787; Dask's warning about it would be an error here.
    assert client.scheduler_info()["services"].get("dashboard") != 8787


def test_the_package_works_without_dask():
    finished = run_python(
        """
        import sys

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("dask", "distributed"):
                    raise ImportError(f"no {name}")

        sys.meta_path.insert(0, Block())
        import varnica
        data = varnica.Transactions.from_baskets([["a", "b"]] * 3 + [["c"]] * 3)
        print(len(varnica.find_rules(data)))
        try:
            import varnica.distributed
        except ImportError as error:
            print(error)
        """
    )
    assert finished.returncode == 0, finished.stderr
    count, message = finished.stdout.splitlines()
    assert int(count) > 0
    assert "pip install 'varnica[distributed]'" in message


def test_permutations_spread_over_workers_give_the_local_answer(client):
    rows = random_rows(31, 120, 7)
    for row in rows[::3]:
        row.append(8)  # a label with some signal: it follows every third row
    transactions = varnica.Transactions.from_baskets(rows, labels=range(9))
    options = dict(q=10, l_max=3, rules="both", required_consequents=[8], permutations=37, seed=5)
    local = varnica.find_rules(transactions, significance="permutation", **options)
    spread = vd.permutation_test(transactions, client, **options)
    assert list(spread) == list(local)
    assert spread.permutation_minima == local.permutation_minima
    assert len(local.permutation_minima) == 37
    with pytest.raises(ValueError, match="needs the labels as required_consequents"):
        vd.permutation_test(transactions, client, q=5)


def test_shards_refuse_the_permutation_test(client, tmp_path):
    pattern, _ = write_shards(tmp_path, random_rows(3, 60, 5), (20, 40))
    with pytest.raises(ValueError, match="permutes rows across the shards"):
        vd.find_rules(pattern, client, significance="permutation", required_consequents=[7])


def test_a_time_limit_ends_the_spread_permutations_untested(client):
    rows = random_rows(9, 2000, 29)
    transactions = varnica.Transactions.from_baskets(rows, labels=range(30))
    found = vd.permutation_test(
        transactions,
        client,
        q=5,
        threshold=1.0,
        required_consequents=[0],
        permutations=10**6,
        time_limit=1.0,
    )
    assert not found.completed and found.permutation_minima is None
