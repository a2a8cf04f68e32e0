"""The permutation test of labelled rules: each permutation's best value against a brute force
over every rule on the permuted rows, the same minima for every thread count and split, the
adjusted p by direct count, and the family-wise error under the null."""

from __future__ import annotations

import csv
import io
import math
import os
import random
from pathlib import Path
from typing import Any

import pytest

import rule_oracle as oracle
from datasets import dataset
from ext_support import INTERRUPTED, run_python
from test_generalisations import every_qualifying_rule
from varnica import Transactions, find_rules
from varnica import _engine as engine
from varnica.__main__ import main
from varnica._permutation import censored_threshold

MEASURES = {"fisher": 1, "chi2": 3, "mi": 4, "leverage": 5}
CORES = len(os.sched_getaffinity(0))


def _permuted(rows: list[list[int]], labels: set[int], permutation: list[int]) -> list[list[int]]:
    return [
        [a for a in row if a not in labels] + [a for a in rows[source] if a in labels]
        for row, source in zip(rows, permutation)
    ]


def _random_case(rng: random.Random) -> tuple[list[list[int]], int, list[int], dict[str, Any]]:
    k = rng.randrange(3, 8)
    n = rng.randrange(6, 40)
    density = rng.uniform(0.2, 0.7)
    rows = [[a for a in range(k + 1) if rng.random() < density] for _ in range(n)]
    labels = rng.sample(range(k + 1), rng.choice([1, 1, 2]))
    # Some rows carry a label with another item, so that the observed data have a signal.
    for row in rows:
        if labels[0] not in row and (k - labels[0]) in row and rng.random() < 0.5:
            row.append(labels[0])
    others = [a for a in range(k + 1) if a not in labels]

    def some() -> list[int] | None:
        return rng.choice([None, None, rng.sample(others, 1)])

    kwargs = {
        "l_max": rng.choice([2, 3, 4]),
        "t_type": rng.choice([1, 2, 3]),
        "min_fr": rng.choice([0, 1, 2]),
        "min_cf": rng.choice([0.0, 0.0, 0.4]),
        "measure_type": rng.choice(list(MEASURES.values())),
        "required_consequents": labels,
        "consequent_only": sorted({*labels, *(some() or [])}),
        "excluded_attributes": some(),
        "excluded_consequents": rng.choice([None, labels[-1:], some()]),
        "constraints": rng.choice([None, [(rng.choice(others), labels[0])]]),
    }
    # Thresholds that let every rule through, and ones that censor the minima.
    kwargs["m_threshold"] = censored_threshold(kwargs["measure_type"], rng.choice([0.0, -0.5, -3]))
    return rows, k, labels, kwargs


@pytest.mark.parametrize("generalisations", ["all", "none"])
def test_each_permutation_minimum_is_a_brute_force_over_every_rule(generalisations: str) -> None:
    rng = random.Random(generalisations)
    for case in range(250):
        rows, k, labels, kwargs = _random_case(rng)
        seed = rng.randrange(2**64)
        got = engine.permutation_minima(
            rows, k, labels=labels, seed=seed, count=4, threads=2,
            generalisations=generalisations, **kwargs,
        )  # fmt: skip
        for j, value in enumerate(got):
            permutation = engine.seeded_permutation(len(rows), seed, j)
            permuted = _permuted(rows, set(labels), permutation)
            # "none" keeps every rule that passes the per-rule tests; "all" only those that
            # beat every generalisation.
            every = (
                every_qualifying_rule(permuted, k, q=10**6, **kwargs)
                if generalisations == "all"
                else oracle.candidate_rules(permuted, k, kwargs["l_max"] - 1, q=10**6, **kwargs)
            )
            expected = min((rule.measure_value for rule in every), default=math.inf)
            assert value == expected, (case, j, rows, k, labels, kwargs)


def test_seeded_permutations_are_permutations_fixed_by_seed_and_number() -> None:
    first = engine.seeded_permutation(50, 7, 0)
    assert sorted(first) == list(range(50))
    assert engine.seeded_permutation(50, 7, 0) == first
    others = [engine.seeded_permutation(50, seed, j) for seed, j in [(7, 1), (8, 0), (0, 0)]]
    assert all(other != first for other in others)
    assert engine.seeded_permutation(0, 1, 2) == [] and engine.seeded_permutation(1, 1, 2) == [0]


def test_minima_are_the_same_for_every_thread_count_and_split() -> None:
    rng = random.Random(5)
    rows = [[a for a in range(9) if rng.random() < 0.4] for _ in range(80)]
    labels = [8]
    kwargs: dict[str, Any] = {
        "l_max": 4, "t_type": 3, "m_threshold": 1.0, "required_consequents": labels,
        "consequent_only": labels, "generalisations": "all",
    }  # fmt: skip
    whole = engine.permutation_minima(rows, 8, labels=labels, seed=3, count=40, threads=1, **kwargs)
    assert all(value < 0 for value in whole) and len(set(whole)) > 10
    for threads in {2, CORES}:
        assert (
            engine.permutation_minima(
                rows, 8, labels=labels, seed=3, count=40, threads=threads, **kwargs
            )
            == whole
        )
    parts = [
        engine.permutation_minima(
            rows, 8, labels=labels, seed=3, first=first, count=count, **kwargs
        )
        for first, count in [(0, 13), (13, 1), (14, 26)]
    ]
    assert [value for part in parts for value in part] == whole
    other_seed = engine.permutation_minima(rows, 8, labels=labels, seed=4, count=40, **kwargs)
    assert other_seed != whole


def _labelled(seed: int, rows: int, items: int, planted: float) -> Transactions:
    """Rows of `items` items of varied frequencies and a label "L"; with `planted` > 0 the label
    follows items 0 and 1 together, and item 2 alone, each that often."""
    rng = random.Random(seed)
    frequency = [rng.uniform(0.1, 0.5) for _ in range(items)]
    baskets = []
    for _ in range(rows):
        basket: set[Any] = {item for item in range(items) if rng.random() < frequency[item]}
        # Items 3 and 4 go together often: tests that depend on one another.
        if 3 in basket and rng.random() < 0.8:
            basket.add(4)
        if rng.random() < 0.3 or (
            planted and ({0, 1} <= basket or 2 in basket) and rng.random() < planted
        ):
            basket.add("L")
        baskets.append(basket)
    return Transactions.from_baskets(baskets, labels=[*range(items), "L"])


def test_adjusted_p_counts_the_permutations_at_or_below_the_rule() -> None:
    data = _labelled(1, 300, 8, planted=0.5)
    found = find_rules(
        data, q=30, required_consequents=["L"], significance="permutation",
        permutations=199, seed=9, rules="both",
    )  # fmt: skip
    minima = found.permutation_minima
    assert minima is not None and len(minima) == 199
    assert found.significance == "permutation" and found.alpha == 0.05
    assert all(rule.consequent == "L" and "L" not in rule.antecedent for rule in found)
    for rule in found:
        beaten = sum(value <= rule.measure_value for value in minima)
        assert rule.adjusted_p == (1 + beaten) / 200
        assert rule.significant is (rule.adjusted_p <= 0.05)
        assert rule.significant is (rule.ln_p <= rule.ln_critical_p)
    assert any(rule.significant for rule in found) and not all(rule.significant for rule in found)
    # The minima are those of searches that look at every rule, up to the weakest rule found.
    censor = max(rule.measure_value for rule in found)
    label = data.index_of("L")
    exact = engine.permutation_minima(
        data._rows, data.k, t_type=3, m_threshold=1.0, required_consequents=[label],
        consequent_only=[label], labels=[label], seed=9, count=199, generalisations="all",
    )  # fmt: skip
    assert [v if v <= censor else math.inf for v in exact] == list(minima)
    assert 0 < sum(v == math.inf for v in minima) < 199
    # The same seed, the same answer; the thread count changes nothing.
    again = find_rules(
        data, q=30, required_consequents=["L"], significance="permutation",
        permutations=199, seed=9, rules="both", threads=1,
    )  # fmt: skip
    assert list(again) == list(found) and again.permutation_minima == minima
    assert "adjusted_p" in found.frame().columns


def test_the_null_holds_the_family_wise_error() -> None:
    # Labels drawn independently of the items: the share of data sets with any rule called
    # significant stays within alpha and two standard errors.
    alpha, sets = 0.05, 200
    called = 0
    for seed in range(sets):
        data = _labelled(1000 + seed, 80, 6, planted=0.0)
        found = find_rules(
            data, q=5, required_consequents=["L"], significance="permutation",
            permutations=99, seed=seed, rules="both", threads=2,
        )  # fmt: skip
        called += any(rule.significant for rule in found)
    assert called / sets <= alpha + 2 * math.sqrt(alpha * (1 - alpha) / sets)


def test_planted_rules_are_found_at_least_as_often_as_by_layered() -> None:
    found = {"permutation": 0, "layered": 0}
    for seed in range(10):
        data = _labelled(seed, 200, 8, planted=0.6)
        for method in found:
            test = {"permutations": 199, "seed": seed} if method == "permutation" else {}
            rules = find_rules(
                data, q=50, l_max=3, required_consequents=["L"], significance=method, **test
            )
            planted = [r for r in rules if set(r.antecedent) in ({0, 1}, {2})]
            found[method] += sum(bool(r.significant) for r in planted)
    assert found["permutation"] >= found["layered"] > 0


OPTION_ERRORS: list[tuple[dict[str, Any], str]] = [
    ({}, "needs the labels as required_consequents (a non-empty list)"),
    ({"required_consequents": []}, "needs the labels as required_consequents"),
    ({"required_consequents": ["L"], "permutations": 0}, "permutations must be an integer from 1"),
    ({"required_consequents": ["M"]}, "unknown item label 'M' in required_consequents"),
    (
        {"required_consequents": ["L"], "generalisations": "cached"},
        "it needs generalisations='all' or 'none', not 'cached'",
    ),
]


@pytest.mark.parametrize(("options", "message"), OPTION_ERRORS)
def test_permutation_options_are_checked(options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        find_rules(_labelled(0, 20, 3, 0.0), significance="permutation", **options)


def test_command_line_permutation(planted_file: Path, capsys: pytest.CaptureFixture[str]) -> None:
    common = ["rules", str(planted_file), "--significance", "permutation", "--seed", "4"]
    labels = ["--required-consequents", "jam,milk", "--permutations", "60"]
    assert main([*common, *labels, "-q", "8", "--format", "csv"]) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    assert len(rows) == 8 and all(row["consequent"] in ("jam", "milk") for row in rows)
    for row in rows:
        # Counts of 60 permutations: a multiple of 1 / 61.
        assert round(float(row["adjusted_p"]) * 61, 9) in range(1, 62)
        assert (row["significant"] == "true") is (float(row["adjusted_p"]) <= 0.05)
    assert rows[0]["significant"] == "true"
    assert main([*common, *labels, "-q", "8"]) == 0
    table = capsys.readouterr().out
    assert "significance permutation at alpha 0.05 over 60 permutations" in table
    assert "adjusted p" in table.splitlines()[1]
    assert main([*common, "--permutations", "60"]) == 2
    assert "give them as --required-consequents" in capsys.readouterr().err


def test_ctrl_c_stops_the_permutations_at_once() -> None:
    result = run_python(
        INTERRUPTED
        + """
    import math, random
    from varnica import _engine
    rng = random.Random(5)
    rows = [[a for a in range(40) if rng.random() < 0.5] for _ in range(3000)]
    latency = interrupted(lambda: _engine.permutation_minima(
        rows, 39, l_max=6, m_threshold=1.0, required_consequents=[0], consequent_only=[0],
        labels=[0], count=10**6, threads=3, generalisations="all"))
    assert _engine.permutation_minima([[0, 1]] * 3, 1, labels=[1], count=2) == [math.inf] * 2
    print("ok", latency)
    """
    )
    assert result.returncode == 0, result.stderr
    assert "ok" in result.stdout


def test_a_time_limit_that_ends_the_permutations_leaves_the_rules_untested() -> None:
    rng = random.Random(8)
    rows = [[a for a in range(30) if rng.random() < 0.5] for _ in range(2000)]
    data = Transactions.from_baskets(rows, labels=range(30))
    # The search of the rules takes a few milliseconds; a million permutations far longer.
    found = find_rules(
        data, q=5, l_max=3, threshold=1.0, required_consequents=[0], significance="permutation",
        permutations=10**6, time_limit=0.5,
    )  # fmt: skip
    assert not found.completed
    assert found.permutation_minima is None
    assert all(rule.significant is None and rule.adjusted_p is None for rule in found)


def test_progress_counts_the_permutations_on_standard_error(
    capsys: pytest.CaptureFixture[str],
) -> None:
    # Some tenths of a second of permutations, so that the line is written.
    mushroom = Transactions.read(dataset("mushroom.dat"))
    found = find_rules(
        mushroom, q=1000, l_max=3, required_consequents=[1, 2], significance="permutation",
        permutations=600, threads=2, progress=True,
    )  # fmt: skip
    assert found.completed
    err = capsys.readouterr().err
    assert "permutations searched" in err and " of 600 " in err and err.endswith("\n")
    seen: list[tuple[int, int, float]] = []
    label = mushroom.index_of(1)
    engine.permutation_minima(
        mushroom._rows, mushroom.k, l_max=3, m_threshold=1.0, required_consequents=[label],
        consequent_only=[label], labels=[label], count=100, threads=2,
        generalisations="all", progress=lambda *report: seen.append(report),
    )  # fmt: skip
    assert seen and all(0 <= searched <= count == 100 for searched, count, _ in seen)

    def stop(*report: Any) -> None:
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        engine.permutation_minima(
            mushroom._rows, mushroom.k, l_max=4, m_threshold=1.0, labels=[label],
            required_consequents=[label], count=10**6, progress=stop,
        )  # fmt: skip


def test_the_report_shows_the_adjusted_p_and_names_the_method(planted: Transactions) -> None:
    pytest.importorskip("plotly")
    from varnica._plots import significance_text
    from varnica._report import report_html

    found = find_rules(
        planted, q=8, required_consequents=["jam"], significance="permutation", permutations=40
    )
    assert significance_text(found).startswith("permutation test: 40 permutations")
    page = report_html(found)
    assert "adjusted p" in page and f"{found[0].adjusted_p:.4g}" in page
    fdr = find_rules(planted, q=8, significance="holdout", correction="by")
    assert "Benjamini-Yekutieli at false discovery rate" in significance_text(fdr)
