"""Tarone's effective number of tests for labelled transactions, and a picture of why it helps.

`tarone` is the extension's `tarone` on the transactions' rows. `plot_spectrum` draws, for every
candidate number of tests m, the number K(m) of attribute pairs whose minimal attainable p-value is
at most alpha/m. Tarone's m_eff is the least m with K(m) <= m: the curve crosses the diagonal
K = m far to the left of Bonferroni's m = N when most pairs, having rare or near-universal items,
could never reach significance anyway.
"""

from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Any

import varnica_bnb_extension as _extension

from . import _engine
from ._optional import require
from ._rules import check_alpha, check_not_empty
from ._transactions import Transactions

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["pairs_within", "plot_spectrum", "tarone"]

# The same tolerance as the m_eff search, so that the drawn curve crosses where m_eff lies.
_LOG_TOLERANCE = 1e-12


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
    cut = (math.log(alpha) - np.log(np.asarray(m, dtype=float))) + _LOG_TOLERANCE
    return cumulative[np.searchsorted(log_p, cut, side="right")]


def plot_spectrum(
    result: _extension.TaroneResult,
    alpha: float | None = None,
    ax: Axes | None = None,
    *,
    title: str | None = None,
) -> Axes:
    """Plot K(m), the pairs whose minimal attainable p-value is at most alpha/m, against m.

    With the diagonal K = m, Tarone's m_eff (the least m with K(m) <= m) and Bonferroni's m = N
    marked, both axes logarithmic (K(m) = 0 stays visible below 1). `alpha` defaults to the
    result's own alpha, else 0.05; `title` names the data in the plot's title. Draws on `ax`,
    or on a new figure of matplotlib.pyplot (8 x 5 inches), and returns the axes.
    """
    if alpha is None:
        alpha = 0.05 if result.alpha is None else result.alpha
    if not (isinstance(alpha, numbers.Real) and 0.0 < alpha < math.inf):
        raise ValueError(f"alpha must be a positive number, not {alpha!r}")
    n_pairs = result.n_hypotheses
    if n_pairs == 0:
        raise ValueError("the result has no attribute pairs to plot")
    np = require("numpy", "plot_spectrum", "plot")
    if ax is None:
        plt = require("matplotlib.pyplot", "plot_spectrum", "plot")
        _, ax = plt.subplots(figsize=(8.0, 5.0), layout="constrained")
    axes: Any = ax
    alpha = float(alpha)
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
    heading = "Tarone's correction" if title is None else f"Tarone's correction for {title}"
    axes.set_title(
        f"{heading}\nα = {alpha:g}, N = {n_pairs:,} attribute pairs",
        fontsize=11,
    )
    axes.legend(loc="lower right")
    return ax
