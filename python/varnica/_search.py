"""`find_rules`: one search flow over a count backend.

The flow checks the options once (`_options`), runs the engine's search where the backend keeps
its counts, labels the rules (`_results`) and judges them (`_judging`). The local backend counts
the rows of a `Transactions`; varnica.distributed gives one that counts row shards held by the
workers of a Dask cluster. The flow is the same for both, so both give the same rules.
"""

from __future__ import annotations

import inspect
import random
import sys
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Protocol, SupportsIndex, TextIO

from . import _engine
from ._judging import Frequencies, RowCounts, judge, permutation_censor
from ._options import (
    GeneralisationTest,
    MeasureName,
    RedundantMode,
    RuleKind,
    SearchOptions,
    SignificanceMethod,
    check_not_empty,
    check_options,
)
from ._permutation import PermutationSearch
from ._results import RuleList, named_rule
from ._significance import Correction
from ._transactions import Label, Transactions

__all__ = ["CountBackend", "LocalCounts", "ProgressLine", "find_rules", "search"]


def find_rules(
    transactions: Transactions,
    *,
    q: SupportsIndex = 100,
    l_max: SupportsIndex = 3,
    rules: RuleKind = "positive",
    measure: MeasureName = "fisher",
    threshold: float | None = None,
    min_fr: SupportsIndex | None = None,
    min_cf: float = 0.0,
    required_consequents: Iterable[Label] | None = None,
    excluded_consequents: Iterable[Label] | None = None,
    excluded_attributes: Iterable[Label] | None = None,
    forbidden: Iterable[tuple[Label, Label]] | None = None,
    consequent_only: Iterable[Label] | None = None,
    significance: SignificanceMethod | None = None,
    alpha: float | None = None,
    holdout: float | None = None,
    seed: SupportsIndex | None = None,
    correction: Correction | None = None,
    permutations: SupportsIndex | None = None,
    redundant: RedundantMode = "flag",
    threads: SupportsIndex | None = None,
    progress: bool | Callable[[_engine.SearchProgress], object] = False,
    time_limit: float | None = None,
    generalisations: GeneralisationTest = "all",
    min_support: float | None = None,
) -> RuleList:
    """Find the best dependency rules of `transactions`, best first.

    q: the most rules returned (1 to 2**48). l_max: the most items in antecedent and consequent
    together (at least 2). rules: "positive" (X -> A), "negative" (X -> not A) or "both"; a
    negative rule X -> not A is found only from the itemset X u {A}, so only when X and A occur
    together in at least min_fr rows (with min_fr=0 the others are found too).
    measure: "fisher" (ln p of Fisher's exact test, one-sided), "chi2" (chi-square with Yates'
    correction), "mi" (mutual information in bits) or "leverage".
    threshold: for "fisher" the largest p-value a rule may have, in (0, 1]; for the others the
    least value of the statistic, at least 0. None takes DEFAULT_THRESHOLDS: p 0.05 for fisher,
    3.841 (chi-square's 5 % critical value, one degree of freedom) for chi2, and any positive
    dependence (0) for mi and leverage. min_fr: the least number of transactions holding every
    item of a rule; or min_support, the least share of them, in [0, 1], as mlxtend and arules
    give it (the least min_fr with min_fr / n >= min_support, n the rows searched); not both.
    Given neither, min_fr is 1, but for chi2 0.5 % of the rows (DEFAULT_MIN_SUPPORT), whose
    statistic would otherwise rank rules of a row or two between rare items first.
    min_cf: the least confidence, in [0, 1].
    required_consequents (only these may be consequents; an empty list allows none),
    excluded_consequents, excluded_attributes (left out of the search), forbidden (pairs
    (b, a): no rule with b in its antecedent and a as consequent) and consequent_only (items
    that may only be consequents) are given as labels; an unknown label is a ValueError.

    significance (measure "fisher" for "layered" and "tarone"; any measure for "holdout", whose
    test is Fisher's): None, or the method that sets each rule's critical_p and significant at
    family-wise level alpha, in (0, 1] (default 0.05; alpha, holdout, seed, correction and
    permutations without the method they belong to are a ValueError, not ignored):
    - "layered": Bonferroni over every rule the search could have tested, split evenly over the
      rule sizes 2..L (L = min(l_max, number of items)): a rule of l items is significant when
      p <= alpha / ((L - 1) * S_l), S_l = C(m, l) * l over the m items (twice that for "both").
    - "holdout": the rows are split once at random (`holdout` of them, in (0, 1), held out;
      `seed` fixes the split), the rules are found on the rest and each is tested again with
      Fisher's test on the held-out rows, corrected over the rules found by `correction`:
      "holm" (the default; Holm's step-down, family-wise error at alpha), "bh" (Benjamini-Hochberg's
      step-up, false discovery rate at alpha for independent or positively dependent tests) or
      "by" (Benjamini-Yekutieli's, false discovery rate at alpha under any dependence).
    - "tarone": positive rules of two items (l_max=2, rules="positive"): p <= alpha / m_eff,
      Tarone's effective number of tests over all item pairs.
    - "permutation": Westfall and Young's permutation test for labels given as
      required_consequents (which then take no part in antecedents), any measure, with
      generalisations "all" or "none": the label columns' rows are permuted jointly against
      the other items `permutations` times (default 1000; `seed` fixes them); a rule's
      adjusted_p is (1 + the number
      of permutations whose best rule is at least as good) / (permutations + 1), significant
      when at most alpha. Family-wise control under any dependence between the rules; the
      adjusted p has Monte Carlo standard error sqrt(p (1 - p) / permutations).
      RuleList.permutation_minima keeps each permutation's best value.
    redundant: "flag" sets each rule's `redundant` (a rule with the same consequent and sign
    and a proper, non-empty subset of the antecedent scores at least as well, counted on the
    data); "hide" also leaves such rules out, so fewer than q may come back
    (RuleList.hidden_redundant says how many were left out).
    threads: the threads the search may use (default: every core this process may use); the
    rules are the same for every number. progress: True shows the search's progress on standard
    error, a callable gets a SearchProgress snapshot about ten times a second. time_limit:
    seconds after which the search ends with the rules found so far, marked incomplete
    (RuleList.completed is False).
    generalisations: "all" keeps a rule X -> A only if its value is strictly better than that
    of every rule with the same consequent and sign on a non-empty proper subset of X, counted
    on the data; the q best such rules are the answer, whatever the numbering of the items
    (up to ties at the q-th place, which the order breaks by item index). "none" tests no
    generalisation: the q best rules by value, as mlxtend and pyfim rank rules (their
    `redundant` flags then say which ones a generalisation scores at least as well as), also
    whatever the numbering. "cached" is the extension's test (find_rules_from_data): only the
    immediate generalisations that the search met before the rule count, so the rules depend
    on the search order.
    Out-of-range values are a ValueError naming the option and its range.
    """
    # Every option by name, as the signature gives them: nothing else is local yet.
    given = dict(locals())
    if not isinstance(transactions, Transactions):
        raise TypeError(
            f"expected Transactions, not {type(transactions).__name__}; make them with "
            "Transactions.from_baskets, from_dataframe, from_matrix or read"
        )
    del given["transactions"]
    progress = given.pop("progress")
    return search(check_options(transactions, **given), LocalCounts(transactions), progress)


def find_rules_options(caller: str, given: Mapping[str, Any]) -> dict[str, Any]:
    """The options of `find_rules` that `given` names, with the defaults of the others: for a
    front door that takes them as `**options`, named `caller` in the error of an unknown one."""
    for name in given:
        if name not in _DEFAULTS:
            raise TypeError(f"{caller}() got an unexpected keyword argument {name!r}")
    return {**_DEFAULTS, **given}


def takes_find_rules_options(method: Callable[..., RuleList]) -> Callable[..., RuleList]:
    """A front door whose `**options` are those of `find_rules`: its signature shows them."""
    own = list(inspect.signature(method).parameters.values())[:-1]
    method.__signature__ = inspect.signature(method).replace(  # type: ignore[attr-defined]
        parameters=[*own, *_OPTIONS]
    )
    return method


_OPTIONS = [
    parameter
    for parameter in inspect.signature(find_rules).parameters.values()
    if parameter.kind is inspect.Parameter.KEYWORD_ONLY
]
_DEFAULTS = {parameter.name: parameter.default for parameter in _OPTIONS}


# What the search reports its progress to, if anything.
Report = Callable[[_engine.SearchProgress], object] | None
# How many permutations are searched, of how many, after how many seconds.
PermutationProgress = Callable[[int, int, float], object]
# Gives the best values of the first `count` permutations of a test, or None when the time
# limit (seconds, or None) passes first; reports to the progress callable, if any.
MinimaSource = Callable[
    [PermutationSearch, int, float | None, PermutationProgress | None],
    list[float] | None,
]


class CountBackend(Protocol):
    """Where the rows of a search are held, and so where they are searched and counted."""

    @property
    def transactions(self) -> Transactions:
        """The rows' labels and number, for the rules and their RuleList."""
        ...

    def search(self, keywords: Mapping[str, Any], progress: Report) -> _engine.SearchResult:
        """The engine's search of these rows, with its keywords."""
        ...

    def frequencies(self) -> Frequencies:
        """The counts of these rows, for the redundancy flags and the holdout test."""
        ...

    def m_eff(self, alpha: float) -> float | None:
        """Tarone's effective number of tests over these rows at `alpha`."""
        ...

    def split(self, holdout: float, seed: int) -> tuple[CountBackend, CountBackend]:
        """The exploratory and the held-out rows of the holdout split (`held_positions`)."""
        ...

    def permutations(self, options: SearchOptions, censor: float | None) -> PermutationSearch:
        """The permutation test's searches of these rows, to be handed to a MinimaSource."""
        ...


def local_minima(
    search: PermutationSearch,
    count: int,
    time_limit: float | None,
    report: PermutationProgress | None,
) -> list[float] | None:
    """The permutations' searches run here, one after the other, each on every thread."""
    return search.minima(0, count, time_limit=time_limit, progress=report)


class LocalCounts:
    """The rows of a Transactions, searched and counted in this process."""

    def __init__(self, transactions: Transactions) -> None:
        self._transactions = transactions

    @property
    def transactions(self) -> Transactions:
        return self._transactions

    def search(self, keywords: Mapping[str, Any], progress: Report) -> _engine.SearchResult:
        rows = self._transactions
        return _engine.search(rows._rows, rows.k, progress=progress, **keywords)

    def frequencies(self) -> Frequencies:
        return RowCounts(self._transactions)

    def m_eff(self, alpha: float) -> float | None:
        rows = self._transactions
        return _engine.tarone(rows._rows, rows.k, alpha).m_eff

    def split(self, holdout: float, seed: int) -> tuple[CountBackend, CountBackend]:
        explored, held = _split(self._transactions, holdout, seed)
        return LocalCounts(explored), LocalCounts(held)

    def permutations(self, options: SearchOptions, censor: float | None) -> PermutationSearch:
        assert options.required_consequents is not None
        rows = self._transactions
        return PermutationSearch(
            rows._rows,
            rows.k,
            options.search_keywords(),
            options.required_consequents,
            censor,
            options.seed,
        )


def search(
    options: SearchOptions,
    backend: CountBackend,
    progress: bool | Callable[[_engine.SearchProgress], object],
    minima_source: MinimaSource = local_minima,
) -> RuleList:
    """`find_rules` after its options are checked, over the rows of `backend`: the search, the
    permutations' searches (by `minima_source`), the judgement of the rules and their
    RuleList."""
    check_not_empty(backend.transactions)
    significance = options.significance
    explored, held = backend, None
    if significance == "holdout":
        explored, held = backend.split(options.holdout, options.seed)
    line = ProgressLine(sys.stderr) if progress is True else None
    report = line if line is not None else (progress if callable(progress) else None)
    try:
        result = explored.search(options.search_keywords(), report)
    finally:
        if line is not None:
            line.close()
    on = explored.transactions
    named = [named_rule(rule, on, options.measure) for rule in result.rules]
    minima = None
    completed = result.completed
    if significance == "permutation" and completed:
        permuted = explored.permutations(options, permutation_censor(named))
        left = None if options.time_limit is None else max(0.0, options.time_limit - result.seconds)
        line = ProgressLine(sys.stderr) if progress is True else None
        try:
            minima = minima_source(
                permuted, options.permutations, left, None if line is None else line.permutations
            )
        finally:
            if line is not None:
                line.close()
        completed = minima is not None
    judged = judge(
        named,
        options,
        on.n_items,
        explored.frequencies(),
        None if held is None else held.frequencies(),
        lambda: explored.m_eff(options.alpha),
        minima,
    )
    hidden = options.redundant == "hide"
    kept = [rule for rule in judged if not rule.redundant] if hidden else judged
    return RuleList(
        kept,
        on,
        options.measure,
        significance=significance,
        alpha=None if significance is None else options.alpha,
        hidden_redundant=len(judged) - len(kept),
        holdout_transactions=None if held is None else held.transactions,
        completed=completed,
        generalisations=options.generalisations,
        min_fr=options.min_fr,
        options=options,
        permutation_minima=minima,
    )


class ProgressLine:
    """A search's progress as one line on a stream, rewritten in place.

    A best-first search does not know how many states it will expand, so there is no fraction
    to draw a bar of: the line says how much is done and how far the best open bound still is
    from the threshold that would end the search.
    """

    def __init__(self, stream: TextIO):
        self._stream = stream
        self._written = False
        self._start = time.monotonic()

    def __call__(self, snapshot: _engine.SearchProgress) -> None:
        self._show(
            f"varnica: {snapshot.states_expanded:,} states expanded, {snapshot.open_states:,} "
            f"open, {snapshot.rules_kept:,} rules kept, best open bound "
            f"{snapshot.best_open_bound:.4g} against threshold {snapshot.threshold:.4g}, "
            f"{snapshot.elapsed_seconds:.1f} s"
        )

    def permutations(self, searched: int, count: int, seconds: float) -> None:
        """The permutation test's progress: how many of its searches are done."""
        self._show(f"varnica: {searched:,} of {count:,} permutations searched, {seconds:.1f} s")

    def _show(self, text: str) -> None:
        self._stream.write("\r" + text + "\x1b[K")
        self._stream.flush()
        self._written = True

    def close(self) -> None:
        if self._written:
            self._stream.write("\n")
            self._stream.flush()


def _split(
    transactions: Transactions, holdout: float, seed: int
) -> tuple[Transactions, Transactions]:
    """The exploratory and the holdout rows, each in their original order."""
    n = len(transactions)
    is_held = bytearray(n)
    for position in held_positions(n, holdout, seed):
        is_held[position] = 1
    held = [i for i in range(n) if is_held[i]]
    explored = [i for i in range(n) if not is_held[i]]
    return transactions._subset(explored), transactions._subset(held)


def held_positions(n: int, holdout: float, seed: int) -> list[int]:
    """The positions of the rows the holdout split of `n` rows holds out, in no order: the
    first `holdout` share of the rows shuffled by a generator seeded with `seed`."""
    n_held = round(n * holdout)
    if not 0 < n_held < n:
        raise ValueError(
            f"holdout={holdout!r} of {n} transactions leaves a part empty; "
            "both the exploratory and the holdout part need rows"
        )
    positions = list(range(n))
    random.Random(seed).shuffle(positions)
    del positions[n_held:]
    return positions
