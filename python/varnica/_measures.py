"""The rule measures of the native engine, in Python, for rules the search did not report.

The redundancy check scores generalisations of the rules found and the holdout test scores rules
on rows the search never saw, so both need a rule's value from its four counts. These are the
engine's formulas in the engine's order of operations (Python floats are IEEE doubles and `math`
calls the same C library), so a value recomputed here is the measure value the search reports,
bit for bit; the tests hold them to that.
"""

from __future__ import annotations

import array
import math
from collections.abc import Sequence

__all__ = ["MeasureTable"]

_EARLY_STOP_MAX_ROWS = 1 << 25
_NEGLIGIBLE_BELOW_MAX = -37.0
_UNDERFLOW_BELOW_MAX = -800.0


class MeasureTable:
    """The measure `measure_type` (the extension's code) for tables of `n` rows. With the
    engine's `checkpoints` of the log-factorial table for n rows, its entries are recomputed from
    them block by block (the same bits) rather than kept for every row."""

    def __init__(self, measure_type: int, n: int, checkpoints: bytes | None = None) -> None:
        self.measure_type = measure_type
        self.n = n
        self._ln_factorials: Sequence[float] | None = (
            None if checkpoints is None else _CheckpointedTable(checkpoints, n)
        )

    def value(self, fr_xa: int, fr_x: int, fr_a: int) -> float:
        """The lower-is-better value of the rule with these counts (those of "not A" for a
        negative rule)."""
        n = self.n
        if self.measure_type == 3:
            return _negated_chi_square(float(fr_xa), float(fr_x), float(fr_a), float(n))
        if self.measure_type == 4:
            return _negated_mutual_information(fr_xa, fr_x, fr_a, n)
        if self.measure_type == 5:
            c, x, a, big_n = float(fr_xa), float(fr_x), float(fr_a), float(n)
            return -(c / big_n - (x * a) / (big_n * big_n))
        return self.ln_fishers_p(fr_xa, fr_x, fr_a)

    def ln_fishers_p(self, fr_xa: int, fr_x: int, fr_a: int) -> float:
        """ln of the one-sided Fisher p: the upper tail of the co-occurrence count."""
        n = self.n
        table = self._table()
        c = (table[n] - table[fr_x]) - table[n - fr_x]
        m = min(fr_a, fr_x)
        if fr_xa > m:
            return 0.0
        rows_without_a = n - fr_a

        def term(i: int) -> float:
            rest = fr_x - i
            g = (
                (table[rows_without_a] - table[rest]) - table[rows_without_a - rest]
                if rows_without_a >= rest
                else -math.inf
            )
            return (((table[fr_a] - table[i]) - table[fr_a - i]) + g) - c

        may_stop_early = n <= _EARLY_STOP_MAX_ROWS
        largest = -math.inf
        terms: list[float] = []
        for i in range(fr_xa, m + 1):
            t = term(i)
            if t > largest:
                largest = t
            elif may_stop_early and t - largest < _NEGLIGIBLE_BELOW_MAX:
                break
            terms.append(t)
        if largest == -math.inf:
            return -math.inf
        s = 0.0
        for t in terms:
            shifted = t - largest
            if shifted < _UNDERFLOW_BELOW_MAX:
                continue
            s = s + math.exp(shifted)
        return largest + math.log(s)

    def _table(self) -> Sequence[float]:
        if self._ln_factorials is None:
            # The engine's table: a running sum of ln i with Neumaier's compensation, which
            # carries each addition's lost low part in c, in the same order, so every entry is
            # the engine's to the last bit. (A plain running sum drifts by some 150 units in
            # the last place of ln n! at a million rows.)
            table = [0.0] * (self.n + 1)
            s = 0.0
            c = 0.0
            for i in range(1, self.n + 1):
                x = math.log(float(i))
                t = s + x
                if abs(s) >= abs(x):
                    c = c + ((s - t) + x)
                else:
                    c = c + ((x - t) + s)
                s = t
                table[i] = s + c
            self._ln_factorials = table
        return self._ln_factorials


class _CheckpointedTable(Sequence[float]):
    """ln(i!) for i = 0..n from the engine's checkpoints: the blocks of entries read lately."""

    _BLOCK_BITS = 12  # the engine's 4096 entries a block
    _KEPT = 64

    def __init__(self, checkpoints: bytes, n: int) -> None:
        self._checkpoints = checkpoints
        self._n = n
        self._blocks: dict[int, list[float]] = {}

    def __len__(self) -> int:
        return self._n + 1

    def __getitem__(self, i: int) -> float:  # type: ignore[override]
        if not 0 <= i <= self._n:
            raise IndexError(i)
        number = i >> self._BLOCK_BITS
        block = self._blocks.get(number)
        if block is None:
            from . import _engine

            if len(self._blocks) >= self._KEPT:
                self._blocks.clear()
            block = array.array(
                "d", _engine.ln_factorial_block(self._checkpoints, self._n, number)
            ).tolist()
            self._blocks[number] = block
        return block[i & ((1 << self._BLOCK_BITS) - 1)]


def _negated_chi_square(c: float, x: float, a: float, big_n: float) -> float:
    if a == big_n or x == 0.0 or a == 0.0 or x == big_n:
        return -0.0
    expected = (x * a) / big_n
    variance = ((1.0 - x / big_n) * expected) * (1.0 - a / big_n)
    if variance == 0.0:
        return -0.0
    d = (c - expected) - 0.5
    return -((d * d) / variance) if d >= 0.0 else -0.0


def _negated_mutual_information(fr_xa: int, fr_x: int, fr_a: int, n: int) -> float:
    if fr_xa * n <= fr_x * fr_a:  # no positive dependence, decided on the exact counts
        return -0.0
    c, x, a, big_n = float(fr_xa), float(fr_x), float(fr_a), float(n)
    s = 0.0
    if c != 0.0:
        s = s + math.log2((c * big_n) / (x * a)) * (c / big_n)
    d1 = x - c
    if d1 > 0.0:
        s = s + math.log2((d1 * big_n) / ((big_n - a) * x)) * (d1 / big_n)
    d2 = a - c
    if d2 > 0.0:
        s = s + math.log2((d2 * big_n) / ((big_n - x) * a)) * (d2 / big_n)
    d3 = ((big_n - x) - a) + c
    if d3 > 0.0:
        s = s + math.log2((d3 * big_n) / ((big_n - a) * (big_n - x))) * (d3 / big_n)
    return -s
