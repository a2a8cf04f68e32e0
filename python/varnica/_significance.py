"""Multiple-testing corrections over the p-values of the rules a search found.

Each correction takes ln p per rule (in any order) and gives, per rule, ln of the p at or below
which it is rejected and whether it is: Holm's step-down control of the family-wise error, and
Benjamini and Hochberg's (independent or positively dependent tests) or Benjamini and
Yekutieli's (any dependence) step-up control of the false discovery rate. Working in ln p keeps
p-values far below the smallest double apart.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Literal

Correction = Literal["holm", "bh", "by"]
CORRECTIONS: tuple[str, ...] = ("holm", "bh", "by")

# What each correction controls, as the results and errors name it.
CONTROLS: dict[str, str] = {
    "holm": "family-wise error",
    "bh": "false discovery rate",
    "by": "false discovery rate",
}


def corrected(
    ln_p: Sequence[float], alpha: float, correction: Correction
) -> list[tuple[float, bool]]:
    """(ln critical p, rejected) for each ln p at level `alpha`, in the order given: Holm's
    critical p is that of the rule's rank, the step-up corrections' one bound for all."""
    m = len(ln_p)
    order = sorted(range(m), key=ln_p.__getitem__)
    tested: list[tuple[float, bool]] = [(math.nan, False)] * m
    if correction == "holm":
        rejecting = True
        for rank, position in enumerate(order):
            ln_critical = math.log(alpha) - math.log(m - rank)
            rejecting = rejecting and ln_p[position] <= ln_critical
            tested[position] = (ln_critical, rejecting)
        return tested
    # Step-up: the rank-th smallest p is compared with rank * alpha / m (over the harmonic sum
    # of 1..m for Benjamini-Yekutieli), and every p up to the largest rank within its bound is
    # rejected. That bound is then one critical p for all: every p at or below it is rejected
    # and none above it (each later p lies above its own, larger bound). With none rejected it
    # is the first rank's bound, which every p exceeds.
    ln_level = math.log(alpha) - math.log(m)
    if correction == "by":
        ln_level -= math.log(math.fsum(1.0 / i for i in range(1, m + 1)))
    last = 0
    for rank, position in enumerate(order, start=1):
        if ln_p[position] <= ln_level + math.log(rank):
            last = rank
    ln_critical = ln_level + math.log(max(last, 1))
    return [(ln_critical, value <= ln_critical) for value in ln_p]
