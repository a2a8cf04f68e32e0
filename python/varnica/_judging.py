"""What a user needs to trust the rules of a search, wherever their rows are counted.

`flag_redundant` says of each rule whether some generalisation of it scores at least as well;
the significance tests set each rule's critical p and verdict by the chosen method. Both read
their counts through `Frequencies`: `RowCounts` counts rows held here; rows held elsewhere
(the shards of varnica.distributed) give their counts in one batch.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Callable, Iterable, Sequence
from dataclasses import replace
from typing import TYPE_CHECKING, Protocol

from . import _engine, _permutation
from ._measures import MeasureTable
from ._options import MEASURES, SearchOptions
from ._significance import Correction, corrected
from ._transactions import Transactions

if TYPE_CHECKING:
    from ._results import NamedRule

__all__ = ["Frequencies", "RowCounts", "flag_redundant", "judge"]


class Frequencies(Protocol):
    """Where the redundancy flags and the holdout test get their counts: the rows counted on
    (`n`) and fr of itemsets of item indices. `prepare` names, once per use, every itemset that
    will be asked, so that counts kept elsewhere come in one batch; `frequency` then gives fr of
    one of them, its items in any order."""

    @property
    def n(self) -> int: ...

    @property
    def ln_factorials(self) -> bytes | None:
        """The engine's checkpoints of the log-factorial table for n rows, where the counts'
        owner keeps them (rows held elsewhere), or None."""
        ...

    def prepare(self, itemsets: Iterable[tuple[int, ...]]) -> None: ...

    def frequency(self, items: tuple[int, ...]) -> int: ...


class RowCounts:
    """Frequencies of itemsets of local rows, by AND and popcount of row bitsets; the bitsets
    of the items prepared for, and each itemset when first asked."""

    def __init__(self, transactions: Transactions) -> None:
        self._transactions = transactions
        self._n = len(transactions)
        self._rows: dict[int, int] = {}
        self._frequencies: dict[tuple[int, ...], int] = {}

    @property
    def n(self) -> int:
        return self._n

    @property
    def ln_factorials(self) -> bytes | None:
        return None

    def prepare(self, itemsets: Iterable[tuple[int, ...]]) -> None:
        items = {item for itemset in itemsets for item in itemset} - self._rows.keys()
        if not items:
            return
        rows = self._transactions._rows
        if isinstance(rows, _engine.Rows):
            chosen = sorted(items)
            self._rows.update(
                (item, int.from_bytes(mask, "little"))
                for item, mask in zip(chosen, rows.bitsets(chosen))
            )
            return
        masks = {item: bytearray((self._n + 7) // 8) for item in items}
        for row_number, row in enumerate(rows):
            for item in row:
                mask = masks.get(item)
                if mask is not None:
                    mask[row_number >> 3] |= 1 << (row_number & 7)
        self._rows.update((item, int.from_bytes(mask, "little")) for item, mask in masks.items())

    def frequency(self, items: tuple[int, ...]) -> int:
        key = tuple(sorted(items))
        known = self._frequencies.get(key)
        if known is None:
            rows = self._rows[key[0]]
            for item in key[1:]:
                rows &= self._rows[item]
            known = self._frequencies[key] = rows.bit_count()
        return known


def judge(
    rules: list[NamedRule],
    options: SearchOptions,
    n_items: int,
    counts: Frequencies,
    held_counts: Frequencies | None,
    m_eff: Callable[[], float | None],
    permutation_minima: Sequence[float] | None,
) -> list[NamedRule]:
    """The rules a search found over `n_items` items, flagged redundant or not (counted by
    `counts`) and tested by the chosen method: `held_counts` count the held-out rows (method
    "holdout"), `m_eff` gives Tarone's effective number of tests on the searched rows (method
    "tarone"), `permutation_minima` each permutation's best value (method "permutation"; None
    when the search or the permutations did not complete)."""
    alpha, significance = options.alpha, options.significance
    rules = flag_redundant(rules, counts)
    if significance == "layered":
        return _layered(rules, n_items, min(options.l_max, n_items), options.rules, alpha)
    if significance == "tarone":
        return _tarone_tested(rules, m_eff(), alpha)
    if significance == "holdout":
        assert held_counts is not None
        return holdout_tested(rules, held_counts, alpha, options.correction)
    if significance == "permutation" and permutation_minima is not None:
        return permutation_tested(rules, permutation_minima, alpha)
    return rules


def flag_redundant(rules: list[NamedRule], counts: Frequencies) -> list[NamedRule]:
    """Each rule with `redundant` set: some rule with the same consequent and sign and a proper,
    non-empty subset of its antecedent has a value at most its own, counted exactly."""
    long = [rule for rule in rules if len(rule.antecedent_indices) > 1]
    if not long:
        return rules
    needed: list[tuple[int, ...]] = []
    for rule in long:
        x, a = rule.antecedent_indices, rule.consequent_index
        needed.append((a,))
        for size in range(1, len(x)):
            for subset in itertools.combinations(x, size):
                needed.extend((subset, (*subset, a)))
    counts.prepare(needed)
    n = counts.n
    table = MeasureTable(MEASURES[rules[0].measure], n, counts.ln_factorials)
    flagged = []
    for rule in rules:
        x, a = rule.antecedent_indices, rule.consequent_index
        if len(x) < 2:
            flagged.append(rule)
            continue
        fr_a = counts.frequency((a,))
        redundant = False
        for size in range(1, len(x)):
            for subset in itertools.combinations(x, size):
                fr_y = counts.frequency(subset)
                fr_ya = counts.frequency((*subset, a))
                value = (
                    table.value(fr_y - fr_ya, fr_y, n - fr_a)
                    if rule.is_negative
                    else table.value(fr_ya, fr_y, fr_a)
                )
                if value <= rule.measure_value:
                    redundant = True
                    break
            if redundant:
                break
        flagged.append(replace(rule, redundant=True) if redundant else rule)
    return flagged


def layered_rule_counts(m: int, l: int, rules: str) -> int:
    """S_l: the rules of l items over m items (C(m, l) itemsets, l consequents each), twice
    that when both signs are mined."""
    return math.comb(m, l) * l * (2 if rules == "both" else 1)


def _layered(
    rules: list[NamedRule], m: int, levels: int, kinds: str, alpha: float
) -> list[NamedRule]:
    tested = []
    for rule in rules:
        l = len(rule.antecedent_indices) + 1
        ln_critical = (math.log(alpha) - math.log(levels - 1)) - math.log(
            layered_rule_counts(m, l, kinds)
        )
        tested.append(_tested(rule, "layered", ln_critical, rule.measure_value <= ln_critical))
    return tested


def _tarone_tested(rules: list[NamedRule], m_eff: float | None, alpha: float) -> list[NamedRule]:
    assert m_eff is not None
    ln_critical = math.log(alpha) - math.log(m_eff)
    return [
        _tested(rule, "tarone", ln_critical, rule.measure_value <= ln_critical) for rule in rules
    ]


def holdout_tested(
    rules: list[NamedRule], counts: Frequencies, alpha: float, correction: Correction = "holm"
) -> list[NamedRule]:
    """Fisher's test of each rule on the held-out rows `counts` counts, corrected over the
    rules by `correction` (see `_significance.corrected`)."""
    if not rules:
        return rules
    needed: list[tuple[int, ...]] = []
    for rule in rules:
        x, a = rule.antecedent_indices, rule.consequent_index
        needed.extend((x, (*x, a), (a,)))
    counts.prepare(needed)
    n = counts.n
    table = MeasureTable(MEASURES["fisher"], n, counts.ln_factorials)
    ln_p = []
    for rule in rules:
        fr_x = counts.frequency(rule.antecedent_indices)
        fr_xa = counts.frequency((*rule.antecedent_indices, rule.consequent_index))
        fr_a = counts.frequency((rule.consequent_index,))
        ln_p.append(
            table.ln_fishers_p(fr_x - fr_xa, fr_x, n - fr_a)
            if rule.is_negative
            else table.ln_fishers_p(fr_xa, fr_x, fr_a)
        )
    return [
        replace(_tested(rule, "holdout", ln_critical, rejected), holdout_ln_p=rule_ln_p)
        for rule, rule_ln_p, (ln_critical, rejected) in zip(
            rules, ln_p, corrected(ln_p, alpha, correction)
        )
    ]


def permutation_censor(rules: list[NamedRule]) -> float | None:
    """The value past which the permutations need not look: the weakest rule's (None without
    rules: the search's own threshold)."""
    return max((rule.measure_value for rule in rules), default=None)


def permutation_tested(
    rules: list[NamedRule], minima: Sequence[float], alpha: float
) -> list[NamedRule]:
    """Each rule's p adjusted by the permutations' best values `minima`, significant where that
    is at most alpha; `critical_p` for the Fisher measure, whose values are ln p."""
    if not rules:
        return rules
    ordered = sorted(minima)
    censor = permutation_censor(rules)
    assert censor is not None
    ln_critical = _permutation.ln_critical(alpha, ordered, censor)
    tested = []
    for rule in rules:
        adjusted = _permutation.adjusted_p(rule.measure_value, ordered)
        tested.append(
            replace(
                rule,
                significance="permutation",
                ln_critical_p=ln_critical if rule.measure == "fisher" else None,
                significant=adjusted <= alpha,
                adjusted_p=adjusted,
            )
        )
    return tested


def _tested(rule: NamedRule, method: str, ln_critical: float, significant: bool) -> NamedRule:
    return replace(rule, significance=method, ln_critical_p=ln_critical, significant=significant)
