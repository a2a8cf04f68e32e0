"""tarone and plot_spectrum: the extension's analysis of the rows, and the curve K(m) whose
crossing with the diagonal is m_eff, checked against counting attribute pairs one by one."""

from __future__ import annotations

import itertools
import math
import random
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import pytest
from scipy.stats import hypergeom

import varnica_bnb_extension as extension
from varnica import Transactions, pairs_within, plot_spectrum, tarone
from varnica._tarone import least_p_curve


@pytest.fixture(scope="module")
def small() -> Transactions:
    rng = random.Random(11)
    items = [f"item{i:02}" for i in range(14)]
    rates = [0.03 + 0.06 * i for i in range(14)]
    baskets = [[it for it, rate in zip(items, rates) if rng.random() < rate] for _ in range(60)]
    return Transactions.from_baskets(baskets)


def test_tarone_is_the_extension_call(planted: Transactions) -> None:
    ours = tarone(planted, 0.05)
    theirs = extension.tarone([list(row) for row in planted.data], planted.n_items - 1, 0.05)
    assert repr(ours) == repr(theirs)
    assert ours.n_transactions == theirs.n_transactions == len(planted)
    assert ours.spectrum == theirs.spectrum
    assert tarone(planted).m_eff is None


def test_tarone_needs_items_and_a_real_alpha() -> None:
    with pytest.raises(ValueError, match=r"the data hold no items \(an empty input\)"):
        tarone(Transactions.from_baskets([[]]))
    with pytest.raises(TypeError, match="alpha must be a real number or None, not str"):
        tarone(Transactions.from_baskets([["a"]]), "0.05")  # type: ignore[arg-type]


def _brute_force_min_p(transactions: Transactions) -> list[float]:
    """The smallest one-sided Fisher p-value each pair's margins allow: the most extreme table."""
    n = len(transactions)
    support = [sum(i in row for row in transactions.data) for i in range(transactions.n_items)]
    return [hypergeom.pmf(min(x, y), n, x, y) for x, y in itertools.combinations(support, 2)]


@pytest.mark.parametrize("alpha", [0.05, 0.2, 1.0])
def test_pairs_within_counts_pairs(small: Transactions, alpha: float) -> None:
    result = tarone(small, alpha)
    min_p = _brute_force_min_p(small)
    assert len(min_p) == result.n_hypotheses
    m = np.arange(1, result.n_hypotheses + 1)
    counted = pairs_within(result, alpha, m)
    # Away from the boundaries (where exp and log round), the count is the number of pairs.
    for value, count in zip(m, counted):
        cut = alpha / value
        if all(abs(p - cut) > 1e-9 * cut for p in min_p):
            assert count == sum(p <= cut for p in min_p)
    # Tarone's m_eff is the first m at which the curve is at or below the diagonal.
    m_eff = result.m_eff
    assert m_eff is not None
    assert counted[m_eff - 1] <= m_eff
    assert all(counted[: m_eff - 1] > m[: m_eff - 1])


def test_plot_renders_to_png(small: Transactions, tmp_path: Path) -> None:
    result = tarone(small, 0.2)
    ax = plot_spectrum(result)
    labels = [line.get_label() for line in ax.get_lines()]
    assert any(label.startswith(f"Tarone: m_eff = {result.m_eff} (") for label in labels)
    assert any(label.startswith(f"Bonferroni: m = N = {result.n_hypotheses} (") for label in labels)
    assert "K = m" in labels
    m, counts = ax.get_lines()[0].get_data()
    assert list(counts) == list(pairs_within(result, 0.2, m))
    path = tmp_path / "spectrum.png"
    ax.figure.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    plt.close("all")


def test_plot_draws_on_given_axes_at_another_alpha(small: Transactions) -> None:
    figure, given = plt.subplots()
    result = tarone(small)
    assert plot_spectrum(result, alpha=0.5, ax=given) is given
    labels = [line.get_label() for line in given.get_lines()]
    assert (
        f"Tarone: m_eff = {result.m_eff_at(0.5)} (α/m_eff = {0.5 / result.m_eff_at(0.5):.3g})"
        in labels
    )
    plt.close(figure)


@pytest.mark.parametrize("alpha", [0.05, 0.2])
def test_pairs_by_least_p(small: Transactions, alpha: float) -> None:
    result = tarone(small, alpha)
    min_p = _brute_force_min_p(small)
    curve = least_p_curve(result, alpha)
    assert curve.n_pairs == len(min_p) and curve.m_eff == result.m_eff
    assert curve.underflowed == 0 and curve.p == sorted(set(curve.p))
    for p, reach in zip(curve.p, curve.reach):
        if all(abs(q - p) > 1e-9 * p for q in min_p if q != p):
            assert reach == sum(q <= p * (1 + 1e-9) for q in min_p)
    tarone_mark, bonferroni_mark = curve.marks
    assert tarone_mark[:3] == ("Tarone α / m_eff", result.m_eff, alpha / result.m_eff)
    assert bonferroni_mark[:3] == ("Bonferroni α / N", len(min_p), alpha / len(min_p))
    for _, m, _, reach in curve.marks:
        assert reach == int(pairs_within(result, alpha, [m])[0])
    thinned = least_p_curve(result, alpha, points=5)
    assert len(thinned.p) == 5 and thinned.p[-1] == curve.p[-1] and thinned.reach[-1] == len(min_p)

    ax = plot_spectrum(result, kind="pairs", title="small")
    reach_line, never_line = ax.get_lines()[:2]
    assert list(reach_line.get_ydata()) == curve.reach
    never = [len(min_p) - r for r in curve.reach]
    assert [n for n in never_line.get_ydata() if not math.isnan(n)] == [n for n in never if n]
    left_out = len(min_p) - tarone_mark[3]
    assert ax.get_title().startswith("Tarone's correction for small: the attribute pairs by")
    assert f"{left_out:,} pairs left out" in ax.get_title()
    plt.close("all")
    with pytest.raises(ValueError, match="kind must be 'crossing' or 'pairs', not 'pie'"):
        plot_spectrum(result, kind="pie")


@pytest.mark.parametrize("alpha", [0.0, -1.0, math.nan, math.inf])
def test_plot_refuses_levels_that_are_not_positive(small: Transactions, alpha: float) -> None:
    with pytest.raises(ValueError, match="alpha must be a positive number"):
        plot_spectrum(tarone(small), alpha)


def test_plot_needs_pairs() -> None:
    with pytest.raises(ValueError, match="no attribute pairs"):
        plot_spectrum(tarone(Transactions.from_baskets([["only"]]), 0.05))
