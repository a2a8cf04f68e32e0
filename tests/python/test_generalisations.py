"""The engine's search with `generalisations="all"`: the rules that beat every generalisation,
checked against a brute force that knows nothing of the search, and unchanged by renumbering
the items; with `"none"`, the q best rules by value of the same brute force; with `"cached"`,
the extension's rules bit for bit."""

from __future__ import annotations

import math
import os
import random
from itertools import combinations

import pytest

import rule_oracle as oracle
import varnica_bnb_extension as ext
from ext_support import rule_key as full_key
from test_engine import load_dataset
from varnica import _engine as engine

MEASURE_TYPES = (1, 2, 3, 4, 5, 0, 7)


def every_qualifying_rule(rows, k, **kwargs) -> list[oracle.RefRule]:
    """Every rule X -> A (or X -> not A) of an itemset of at most l_max attributes that passes
    the restrictions, the frequency and confidence tests, is below 0 and at most the threshold,
    and is strictly below the value of every rule of the same consequent and sign on a
    non-empty proper subset of X (values that are not numbers impose nothing); best first."""
    p = oracle.SearchParameters(**kwargs)
    columns = oracle.Columns(rows, k)
    problem = oracle._Problem(columns, oracle.LogFactorials(columns.n_rows), p)
    values: dict = {}

    def value(antecedent, consequent, negative):
        key = (antecedent, consequent, negative)
        if key not in values:
            f_s = columns.frequency(antecedent + (consequent,))
            values[key] = problem.make_rule(antecedent, consequent, negative, f_s).measure_value
        return values[key]

    def beats_every_generalisation(rule) -> bool:
        antecedent = rule.antecedent
        return all(
            rule.measure_value < w
            for length in range(1, len(antecedent))
            for subset in combinations(antecedent, length)
            if not math.isnan(w := value(subset, rule.consequent, rule.is_negative))
        )

    candidates = oracle.candidate_rules(rows, k, p.l_max - 1, **kwargs)
    return [rule for rule in candidates if beats_every_generalisation(rule)]


def patterned_rows(rng: random.Random, k: int, n_rows: int) -> list[list[int]]:
    """Rows drawn from a few patterns, some with one attribute flipped, so that rules with
    longer antecedents have something to find."""
    patterns = [{a for a in range(k + 1) if rng.random() < 0.5} for _ in range(rng.randrange(1, 4))]
    patterns.append(set())
    rows = []
    for _ in range(n_rows):
        row = set(rng.choice(patterns))
        if rng.random() < 0.4:
            row ^= {rng.randrange(k + 1)}
        rows.append(sorted(row))
    return rows


def random_case(rng: random.Random, l_max: int):
    k = rng.randrange(2, 9)
    n_rows = rng.randrange(4, 41)
    if rng.random() < 0.5:
        rows = patterned_rows(rng, k, n_rows)
    else:
        density = rng.random()
        rows = [[a for a in range(k + 1) if rng.random() < density] for _ in range(n_rows)]
    attributes = list(range(k + 1))

    def some():
        return rng.choice([None, None, [], rng.sample(attributes, rng.randrange(1, 3))])

    kwargs = {
        "q": rng.choice([1, 2, 5, 20, 1000]),
        "l_max": l_max,
        "t_type": rng.choice([1, 2, 3]),
        "m_threshold": rng.choice([0.05, 1.0, 0.5, 10.0, 1e-3]),
        "min_fr": rng.choice([0, 1, 2, 3]),
        "min_cf": rng.choice([0.0, 0.0, 0.5]),
        "measure_type": rng.choice(MEASURE_TYPES),
        "required_consequents": some(),
        "excluded_consequents": some(),
        "excluded_attributes": some(),
        "consequent_only": some(),
        "constraints": rng.choice(
            [None, [(rng.choice(attributes), rng.choice(attributes)) for _ in range(2)]]
        ),
    }
    return rows, k, kwargs


@pytest.mark.parametrize("l_max", [2, 3, 4, 5])
@pytest.mark.parametrize("seed", range(30))
def test_all_is_the_q_best_rules_beating_every_generalisation(seed, l_max):
    rng = random.Random(1000 * l_max + seed)
    rows, k, kwargs = random_case(rng, l_max)
    expected = [full_key(r) for r in every_qualifying_rule(rows, k, **kwargs)[: kwargs["q"]]]
    for threads in (1, 3):
        result = engine.search(rows, k, threads=threads, generalisations="all", **kwargs)
        assert result.completed
        assert [full_key(r) for r in result.rules] == expected, (threads, kwargs)


def wide_case(rng: random.Random, l_max: int):
    """Wider data than random_case's: roots with tens of frequent partners, or many rare roots,
    and a small q that fills the rule set from the first pairs valued on, so that its threshold
    prunes the states queued after it."""
    k = rng.randrange(20, 36)
    n_rows = rng.randrange(30, 91)
    shape = rng.random()
    if shape < 0.4:
        rows = patterned_rows(rng, k, n_rows)
    elif shape < 0.7:
        density = rng.uniform(0.2, 0.7)
        rows = [[a for a in range(k + 1) if rng.random() < density] for _ in range(n_rows)]
    else:
        # Skewed supports, many roots rare enough to have their pairs valued before the search,
        # and a pattern in some rows.
        pattern = set(rng.sample(range(k + 1), 3))
        rows = [
            sorted(
                {a for a in range(k + 1) if rng.random() < 0.8 / (a / 2 + 1)}
                | (pattern if rng.random() < 0.2 else set())
            )
            for _ in range(n_rows)
        ]
    attributes = list(range(k + 1))
    measure_type = rng.choice(MEASURE_TYPES)
    kwargs = {
        "q": rng.choice([1, 3, 10, 40]),
        "l_max": l_max,
        "t_type": rng.choice([1, 2, 3]),
        # A p-value for Fisher's test; for the others the least statistic, so a small one.
        "m_threshold": rng.choice([0.05, 1.0, 10.0] if measure_type == 1 else [1e-3, 0.05, 1.0]),
        "min_fr": rng.choice([1, 2, 5]),
        "min_cf": rng.choice([0.0, 0.0, 0.6]),
        "measure_type": measure_type,
    }
    if rng.random() < 0.3:
        kwargs["required_consequents"] = rng.sample(attributes, rng.randrange(1, 6))
    if rng.random() < 0.3:
        kwargs["consequent_only"] = rng.sample(attributes, rng.randrange(1, 4))
    if rng.random() < 0.3:
        kwargs["excluded_consequents"] = rng.sample(attributes, rng.randrange(1, 4))
    return rows, k, kwargs


@pytest.mark.parametrize("l_max", [2, 3])
@pytest.mark.parametrize("seed", range(15))
def test_all_on_wide_data_is_the_q_best_rules_beating_every_generalisation(seed, l_max):
    rng = random.Random(7000 + 100 * l_max + seed)
    rows, k, kwargs = wide_case(rng, l_max)
    expected = [full_key(r) for r in every_qualifying_rule(rows, k, **kwargs)[: kwargs["q"]]]
    for threads in (1, 3):
        result = engine.search(rows, k, threads=threads, generalisations="all", **kwargs)
        assert result.completed
        assert [full_key(r) for r in result.rules] == expected, (threads, kwargs)


@pytest.mark.parametrize(
    ("make_case", "l_max", "seeds"),
    [(random_case, l_max, range(30)) for l_max in (2, 3, 4, 5)]
    + [(wide_case, l_max, range(15)) for l_max in (2, 3)],
)
def test_none_is_the_q_best_rules_by_value(make_case, l_max, seeds):
    for seed in seeds:
        rng = random.Random(7000 * l_max + seed)
        rows, k, kwargs = make_case(rng, l_max)
        p = oracle.SearchParameters(**kwargs)
        every = oracle.candidate_rules(rows, k, p.l_max - 1, **kwargs)
        expected = [full_key(r) for r in every[: kwargs["q"]]]
        for threads in (1, 3):
            result = engine.search(rows, k, threads=threads, generalisations="none", **kwargs)
            assert result.completed
            assert [full_key(r) for r in result.rules] == expected, (seed, threads, kwargs)


def renumbered(rows, k, kwargs, order):
    """The data and arguments with item a called order[a]."""
    rows = [[order[a] for a in row if a <= k] for row in rows]
    moved = dict(kwargs)
    for name in ("required_consequents", "excluded_consequents", "excluded_attributes"):
        if moved.get(name) is not None:
            moved[name] = [order[a] for a in moved[name]]
    if moved.get("consequent_only") is not None:
        moved["consequent_only"] = [order[a] for a in moved["consequent_only"]]
    if moved.get("constraints") is not None:
        moved["constraints"] = [(order[b], order[a]) for b, a in moved["constraints"]]
    return rows, moved


def mapped_back(rule, back):
    key = full_key(rule)
    return (tuple(sorted(back[a] for a in key[0])), back[key[1]], *key[2:])


@pytest.mark.parametrize("with_ties", [False, True])
@pytest.mark.parametrize("seed", range(25))
def test_renumbering_the_items_gives_the_same_rules(seed, with_ties):
    rng = random.Random(seed)
    rows, k, kwargs = random_case(rng, rng.randrange(2, 6))
    kwargs["q"] = rng.choice([3, 10, 30])
    if with_ties:
        # A copy of attribute 0 ties every rule that names 0 with the one that names the copy.
        k += 1
        rows = [row + [k] if 0 in row else row for row in rows]
    order = list(range(k + 1))
    rng.shuffle(order)
    back = {new: old for old, new in enumerate(order)}
    moved_rows, moved_kwargs = renumbered(rows, k, kwargs, order)

    rules = engine.search(rows, k, threads=2, generalisations="all", **kwargs).rules
    moved = engine.search(moved_rows, k, threads=2, generalisations="all", **moved_kwargs).rules
    # The values are the same list whatever the ties.
    assert [r.measure_value for r in moved] == [r.measure_value for r in rules]
    everything = engine.search(
        rows,
        k,
        q=10**6,
        generalisations="all",
        **{name: value for name, value in kwargs.items() if name != "q"},
    ).rules
    q = kwargs["q"]
    straddles = (
        len(everything) > q and everything[q - 1].measure_value == everything[q].measure_value
    )
    if not straddles:
        assert sorted(mapped_back(r, back) for r in moved) == sorted(full_key(r) for r in rules)


def test_ties_occur_inside_the_results_of_the_renumbering_test():
    """The tied cases above do test ties: most of them return rules of equal value."""
    tied = 0
    for seed in range(25):
        rng = random.Random(seed)
        rows, k, kwargs = random_case(rng, rng.randrange(2, 6))
        kwargs["q"] = rng.choice([3, 10, 30])
        k += 1
        rows = [row + [k] if 0 in row else row for row in rows]
        values = [
            r.measure_value for r in engine.search(rows, k, generalisations="all", **kwargs).rules
        ]
        tied += len(set(values)) < len(values)
    assert tied >= 5


@pytest.mark.parametrize("seed", range(20))
def test_cached_gives_the_extensions_rules(seed):
    rng = random.Random(seed)
    rows, k, kwargs = random_case(rng, rng.randrange(1, 6))
    expected = [full_key(r) for r in ext.find_rules_from_data(rows, k, **kwargs)]
    for threads in (1, 4):
        result = engine.search(rows, k, threads=threads, generalisations="cached", **kwargs)
        assert [full_key(r) for r in result.rules] == expected


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        ("some", ValueError, 'generalisations must be "cached", "all" or "none"'),
        ("", ValueError, 'generalisations must be "cached", "all" or "none"'),
        (1, TypeError, "argument 'generalisations' must be"),
    ],
)
def test_generalisations_argument_is_checked(value, error, message):
    with pytest.raises(error, match=message):
        engine.search([[0, 1]], 1, generalisations=value)


def test_the_documented_example():
    rows = [[0, 1, 2]] * 3 + [[0]] * 3 + [[2]] + [[]] * 2

    def found(generalisations):
        rules = engine.search(rows, 2, generalisations=generalisations).rules
        return [(tuple(r.antecedent), r.consequent) for r in rules]

    assert found("cached") == [((0, 2), 1), ((0, 1), 2), ((1,), 2), ((2,), 1)]
    assert found("all") == [((0, 2), 1), ((1,), 2), ((2,), 1)]


@pytest.mark.parametrize(
    ("name", "l_max", "t_type"),
    [("mushroom.dat", 3, 1), ("mushroom.dat", 3, 3), ("chess.dat", 3, 1), ("chess.dat", 4, 2)],
)
def test_all_expands_no_more_states_than_cached_on_public_data(name, l_max, t_type):
    """Testing every generalisation keeps fewer rules, so its threshold tightens later; its
    tighter bound must more than make up for that. Before it, "all" expanded more states than
    "cached" on these data (5,861 against 5,418 on mushroom and 34,091 against 33,619 on chess at
    l_max 3). The rules are the same for one thread and many (the states expanded may differ)."""
    rows, k = load_dataset(name)
    cached = engine.search(rows, k, l_max=l_max, t_type=t_type, generalisations="cached", threads=1)
    alone = engine.search(rows, k, l_max=l_max, t_type=t_type, generalisations="all", threads=1)
    together = engine.search(rows, k, l_max=l_max, t_type=t_type, generalisations="all", threads=16)
    assert alone.completed and together.completed
    assert alone.states_expanded <= cached.states_expanded
    assert [full_key(r) for r in together.rules] == [full_key(r) for r in alone.rules]


@pytest.mark.parametrize(
    ("name", "l_max", "t_type"),
    [
        ("mushroom.dat", 3, 3),
        ("mushroom.dat", 5, 1),
        ("chess.dat", 4, 3),
        ("chess.dat", 5, 1),
        ("connect.dat.gz", 3, 1),
        ("T10I4D100K.dat.gz", 3, 3),
        ("retail.dat.gz", 3, 1),
    ],
)
def test_all_gives_the_rules_of_one_thread_on_every_thread_count(name, l_max, t_type):
    """Every thread pops, expands and offers in no fixed order; the list is that of one thread,
    bit for bit."""
    rows, k = load_dataset(name)
    alone = engine.search(rows, k, l_max=l_max, t_type=t_type, generalisations="all", threads=1)
    expected = [full_key(r) for r in alone.rules]
    assert len(expected) == 100
    cores = len(os.sched_getaffinity(0))
    for threads in sorted({2, 3, 8, cores}):
        result = engine.search(
            rows, k, l_max=l_max, t_type=t_type, generalisations="all", threads=threads
        )
        assert result.completed
        assert [full_key(r) for r in result.rules] == expected, threads
