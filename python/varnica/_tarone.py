"""Tarone's effective number of tests for labelled transactions, and a picture of why it helps.

`tarone` is the extension's `tarone` on the transactions' rows. `plot_spectrum` draws, for every
candidate number of tests m, the number K(m) of attribute pairs whose minimal attainable p-value is
at most alpha/m. Tarone's m_eff is the least m with K(m) <= m: the curve crosses the diagonal
K = m far to the left of Bonferroni's m = N when most pairs, having rare or near-universal items,
could never reach significance anyway.
"""

from __future__ import annotations

import bisect
import itertools
import math
import numbers
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import varnica_bnb_extension as _extension

from . import _engine
from ._optional import require
from ._options import check_alpha, check_not_empty
from ._transactions import Transactions

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["pairs_within", "plot_spectrum", "tarone"]

# The same tolerance as the m_eff search, so that the drawn curve crosses where m_eff lies.
LOG_TOLERANCE = 1e-12


def tarone(transactions: Transactions, alpha: float | None = None) -> _extension.TaroneResult:
    """Tarone's analysis over all pairs of items; with `alpha`, m_eff and threshold filled in."""
    if not isinstance(transactions, Transactions):
        raise TypeError(f"expected Transactions, not {type(transactions).__name__}")
    if alpha is not None and not isinstance(alpha, numbers.Real):
        raise TypeError(f"alpha must be a real number or None, not {type(alpha).__name__}")
    if alpha is not None:
        check_alpha(alpha)
    check_not_empty(transactions)
    return _engine.tarone(
        transactions._rows, transactions.k, None if alpha is None else float(alpha)
    )


def pairs_within(result: _extension.TaroneResult, alpha: float, m: Any) -> Any:
    """K(m) for each m of the array `m`: the pairs whose minimal p-value is at most alpha / m.

    Compared in logarithms with the tolerance of the m_eff search; the logarithms are those of
    the spectrum's p-values, so a value near a boundary may differ from the exact count by the
    rounding of exp and log (the picture does not depend on it; m_eff comes from the extension).
    """
    np = require("numpy", "pairs_within")
    spectrum = result.spectrum
    with np.errstate(divide="ignore"):  # a p that underflowed to 0.0 is counted for every m
        log_p = np.log(np.array([min_p for min_p, _ in spectrum], dtype=float))
    cumulative = np.concatenate(([0], np.cumsum([count for _, count in spectrum], dtype=np.int64)))
    cut = (math.log(alpha) - np.log(np.asarray(m, dtype=float))) + LOG_TOLERANCE
    return cumulative[np.searchsorted(log_p, cut, side="right")]


@dataclass(frozen=True)
class LeastPCurve:
    """The attribute pairs by their least attainable p: `reach[i]` pairs could reach a p of at
    most `p[i]` (every step of the spectrum's positive p, or an even choice of `points` of
    them); `underflowed` pairs could reach a p below the smallest double. `marks` are, for
    Tarone's alpha / m_eff and Bonferroni's alpha / N: a name, m, the cut alpha / m and the
    pairs that could reach it (counted as the m_eff search counts)."""

    n_pairs: int
    m_eff: int
    p: list[float]
    reach: list[int]
    underflowed: int
    marks: list[tuple[str, int, float, int]]


def least_p_curve(
    result: _extension.TaroneResult, alpha: float, points: int | None = None
) -> LeastPCurve:
    """The pairs that could reach each p, for a picture of Tarone's correction that reads on
    any data: where nearly every pair could reach alpha / N, those that never could are what
    the correction leaves out."""
    spectrum = result.spectrum
    logs = [math.log(min_p) if min_p > 0.0 else -math.inf for min_p, _ in spectrum]
    cumulative = list(itertools.accumulate(count for _, count in spectrum))

    def within(log_cut: float) -> int:
        # As the m_eff search compares: in logarithms, with its tolerance.
        position = bisect.bisect_right(logs, log_cut + LOG_TOLERANCE)
        return cumulative[position - 1] if position else 0

    steps = [(min_p, c) for (min_p, _), c in zip(spectrum, cumulative) if min_p > 0.0]
    if points is not None and len(steps) > points:
        stride = len(steps) / (points - 1)
        steps = [steps[round(i * stride)] for i in range(points - 1)] + [steps[-1]]
    n_pairs = result.n_hypotheses
    m_eff = result.m_eff_at(alpha)
    marks = [
        (name, m, alpha / m, within(math.log(alpha) - math.log(m)))
        for name, m in (("Tarone α / m_eff", m_eff), ("Bonferroni α / N", n_pairs))
    ]
    return LeastPCurve(
        n_pairs=n_pairs,
        m_eff=m_eff,
        p=[min_p for min_p, _ in steps],
        reach=[count for _, count in steps],
        underflowed=within(-math.inf) if logs and logs[0] == -math.inf else 0,
        marks=marks,
    )


def plot_spectrum(
    result: _extension.TaroneResult,
    alpha: float | None = None,
    ax: Axes | None = None,
    *,
    title: str | None = None,
    kind: str = "crossing",
) -> Axes:
    """Plot Tarone's correction of `result`, as `kind` says.

    "crossing": K(m), the pairs whose minimal attainable p-value is at most alpha/m, against
    m, with the diagonal K = m, Tarone's m_eff (the least m with K(m) <= m) and Bonferroni's
    m = N marked, both axes logarithmic (K(m) = 0 stays visible below 1). "pairs": the pairs
    that could reach each p and those that never could (what the correction leaves out) against
    p, with alpha / m_eff and alpha / N marked, which reads also where m_eff is close to N.
    `alpha` defaults to the result's own alpha, else 0.05; `title` names the data in the plot's
    title. Draws on `ax`, or on a new figure of matplotlib.pyplot (8 x 5 inches), and returns
    the axes.
    """
    if alpha is None:
        alpha = 0.05 if result.alpha is None else result.alpha
    if not (isinstance(alpha, numbers.Real) and 0.0 < alpha < math.inf):
        raise ValueError(f"alpha must be a positive number, not {alpha!r}")
    if kind not in ("crossing", "pairs"):
        raise ValueError(f"kind must be 'crossing' or 'pairs', not {kind!r}")
    n_pairs = result.n_hypotheses
    if n_pairs == 0:
        raise ValueError("the result has no attribute pairs to plot")
    np = require("numpy", "plot_spectrum", "plot")
    if ax is None:
        plt = require("matplotlib.pyplot", "plot_spectrum", "plot")
        _, ax = plt.subplots(figsize=(8.0, 5.0), layout="constrained")
    axes: Any = ax
    alpha = float(alpha)
    heading = "Tarone's correction" if title is None else f"Tarone's correction for {title}"
    if kind == "pairs":
        _plot_pairs(axes, least_p_curve(result, alpha), alpha, heading)
        return ax
    # K(m) only changes just after m = alpha / min_p of some spectrum entry; with every such
    # point in the grid, drawing each value over the interval that ends at it is exact.
    steps = np.array([alpha / min_p for min_p, _ in result.spectrum if min_p > 0.0])
    steps = steps[(steps > 1.0) & (steps < n_pairs)]
    m = np.unique(np.concatenate((np.geomspace(1.0, float(n_pairs), 256), steps)))
    counts = pairs_within(result, alpha, m)
    m_eff = result.m_eff_at(alpha)

    axes.plot(
        m, counts, drawstyle="steps-pre", color="C0", lw=2, label="K(m): pairs with min p ≤ α/m"
    )
    axes.plot([1.0, float(n_pairs)], [1.0, float(n_pairs)], "--", color="0.5", label="K = m")
    axes.axvline(
        m_eff,
        color="C2",
        linestyle=":",
        lw=1.5,
        label=f"Tarone: m_eff = {m_eff:,} (α/m_eff = {alpha / m_eff:.3g})",
    )
    axes.plot([m_eff], pairs_within(result, alpha, [m_eff]), "o", color="C2")
    axes.axvline(
        n_pairs,
        color="C3",
        linestyle=":",
        lw=1.5,
        label=f"Bonferroni: m = N = {n_pairs:,} (α/N = {alpha / n_pairs:.3g})",
    )
    axes.set_xscale("log")
    axes.set_xlim(1.0, float(n_pairs) * 1.5)
    # Where K(m) stays far above 1 the region of interest is around the crossing: start the
    # count axis a little below the curve's lowest point rather than at 0.
    # A symmetric-log axis keeps K(m) = 0 in view where the curve reaches it.
    lowest = min(float(counts.min()), float(m_eff)) / 3.0
    if lowest > 1.0:
        axes.set_yscale("log")
        axes.set_ylim(lowest, float(n_pairs) * 1.5)
    else:
        axes.set_yscale("symlog", linthresh=1.0)
        axes.set_ylim(0.0, float(n_pairs) * 1.5)
    axes.grid(True, which="major", color="0.9")
    axes.set_xlabel("m, the number of tests corrected for (log scale)")
    axes.set_ylabel("K(m), pairs that could reach p ≤ α/m (log scale)")
    axes.set_title(
        f"{heading}\nα = {alpha:g}, N = {n_pairs:,} attribute pairs",
        fontsize=11,
    )
    axes.legend(loc="lower right")
    return ax


def _plot_pairs(axes: Any, curve: LeastPCurve, alpha: float, heading: str) -> None:
    never = [curve.n_pairs - reach for reach in curve.reach]
    axes.step(
        curve.p, curve.reach, where="post", color="C0", lw=2, label="pairs that could reach p ≤ x"
    )
    axes.step(
        curve.p,
        [count if count > 0 else math.nan for count in never],
        where="post",
        color="C1",
        lw=2,
        label="pairs that never could (left out at threshold x)",
    )
    left_out = 0
    for (name, m, cut, reach), colour, marker in zip(curve.marks, ("C2", "C3"), ("o", "x")):
        if m == curve.m_eff:
            left_out = curve.n_pairs - reach
        axes.axvline(
            cut,
            color=colour,
            linestyle=":",
            lw=1.5,
            label=f"{name} = {cut:.3g}: {reach:,} could reach it, {curve.n_pairs - reach:,} never",
        )
        axes.plot(
            [cut, cut], [max(reach, 1), max(curve.n_pairs - reach, 1)], marker, color=colour, ms=8
        )
    axes.set_xscale("log")
    if curve.p:
        axes.set_xlim(curve.p[0] / 3.0 or curve.p[0], 3.0)  # the least p may be subnormal
    axes.set_yscale("log")
    axes.set_ylim(0.7, curve.n_pairs * 1.5)
    axes.grid(True, which="major", color="0.9")
    axes.set_xlabel("least attainable p of a pair (log scale)")
    axes.set_ylabel("pairs (log scale)")
    below = (
        f";\n{curve.underflowed:,} pairs could reach a p below the smallest double"
        if curve.underflowed
        else ""
    )
    axes.set_title(
        f"{heading}: the attribute pairs by their least attainable p\nα = {alpha:g}, "
        f"N = {curve.n_pairs:,} pairs, m_eff = {curve.m_eff:,} (m_eff / N = "
        f"{curve.m_eff / curve.n_pairs:.3f}): {left_out:,} pairs left out{below}",
        fontsize=10,
    )
    axes.legend(loc="lower left", fontsize=8)
