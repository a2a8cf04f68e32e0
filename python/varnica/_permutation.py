"""Westfall and Young's permutation test of labelled rules (the minP procedure).

The rows of the label columns (the consequents the search is restricted to) are permuted
jointly against the other items J times; in each permutation the branch and bound with q = 1
finds the best value of every rule the search's options allow, on every core
(`_engine.permutation_minima`). A rule of value v gets

    adjusted_p = (1 + #{j : min_j <= v}) / (J + 1)

and is significant when that is at most alpha. Under the null hypothesis that the labels are
independent of the other items, the permuted data sets are as likely as the observed one, so
this controls the family-wise error at alpha whatever the dependence between the rules' tests.
The adjusted p is itself a Monte Carlo estimate: its standard error is about
sqrt(p (1 - p) / J), about 0.007 at p = 0.05 with J = 1000.

Permutation j is made from a generator seeded by (seed, j) alone, so the minima are the same
for every number of threads and however the permutations are split between processes.

The adjusted p of a rule only asks which minima are at or below its value, so the permutation
searches need not look past the weakest rule the search returned (the censor): they start with
it as their threshold, which prunes all but a few states when the rules found are strong, and
a permutation without a rule that good has the minimum +inf.
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import _engine

__all__ = [
    "PermutationSearch",
    "adjusted_p",
    "censored_threshold",
    "ln_critical",
    "monte_carlo_error",
]


def censored_threshold(measure_type: int, censor: float) -> float:
    """The search threshold (a p-value for Fisher's measure, the statistic otherwise) that lets
    through every rule of value at most `censor`. For Fisher's measure it is a little above
    exp(censor), so that its logarithm is not below `censor` by a rounding, and at least the
    smallest double where exp(censor) underflows: looser, never tighter."""
    if measure_type == 1:
        return min(1.0, max(math.exp(censor) * (1.0 + 1e-9), math.ulp(0.0)))
    return max(0.0, -censor)


@dataclass(frozen=True)
class PermutationSearch:
    """The permutations of one test: the rows, their largest index `k`, the search's keywords
    (as `_engine.search` takes them), the label indices, the censor (None: the search's own
    threshold) and the seed."""

    rows: Any
    k: int
    keywords: dict[str, Any]
    labels: list[int]
    censor: float | None
    seed: int

    def minima(
        self,
        first: int,
        count: int,
        threads: int | None = None,
        time_limit: float | None = None,
        progress: Callable[[int, int, float], object] | None = None,
    ) -> list[float] | None:
        """The best value of permutations first .. first + count - 1, exact at or below the
        censor (+inf where no rule reaches the threshold), searched with the keywords but for q
        and, with a censor, the threshold; on `threads` threads if given. None when
        `time_limit` seconds pass first. `progress(searched, count, seconds)` is called about
        ten times a second."""
        keywords = dict(self.keywords)
        keywords.pop("q", None)
        keywords["time_limit"] = time_limit
        keywords["progress"] = progress
        if threads is not None:
            keywords["threads"] = threads
        if self.censor is not None:
            keywords["m_threshold"] = censored_threshold(keywords["measure_type"], self.censor)
        return _engine.permutation_minima(
            self.rows, self.k, labels=self.labels, seed=self.seed, first=first, count=count,
            **keywords,
        )  # fmt: skip


def adjusted_p(value: float, sorted_minima: Sequence[float]) -> float:
    """(1 + #{j : min_j <= value}) / (J + 1) over the J minima, sorted ascending."""
    beaten = bisect.bisect_right(sorted_minima, value)
    return (1 + beaten) / (len(sorted_minima) + 1)


def ln_critical(alpha: float, sorted_minima: Sequence[float], censor: float) -> float:
    """The largest value whose adjusted p is at most alpha: just below the minimum that would
    make one permutation too many; -inf where no value's is, 0.0 where every value's is. Where
    that minimum lies past the censor (+inf), `censor`: every rule found is within it."""
    allowed = 0  # permutations at or below a significant value: the most with adjusted p <= alpha
    while allowed <= len(sorted_minima) and (1 + allowed) / (len(sorted_minima) + 1) <= alpha:
        allowed += 1
    allowed -= 1
    if allowed < 0:
        return -math.inf
    if allowed >= len(sorted_minima):
        return 0.0
    if sorted_minima[allowed] == math.inf:
        return censor
    return math.nextafter(sorted_minima[allowed], -math.inf)


def monte_carlo_error(p: float, permutations: int) -> float:
    """The standard error of an adjusted p estimated from `permutations` permutations."""
    return math.sqrt(p * (1.0 - p) / permutations)
