"""Plain-Python reference of the rule search, used only by the tests.

Two references live here. `candidate_rules` enumerates every rule up to a given antecedent
length by brute force and keeps those that pass the per-rule tests (restrictions, frequency,
confidence, value below 0 and at most the threshold), with no search order and no pruning.
`search` is a slow shadow model of the whole best-first branch-and-bound: the same roots,
bounds, branching, queue mechanics, measure cache and top-q rule set, so that the extension's
output can be compared with it rule for rule. Columns are Python int bitmasks; every
floating-point formula is written in the operation order of the native code, so values agree
bit for bit (Python floats are IEEE doubles and `math.log`, `math.exp`, `math.log2` are the
C library's).
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from itertools import combinations

INF = math.inf


@dataclass(frozen=True)
class RefRule:
    antecedent: tuple[int, ...]
    consequent: int
    is_negative: bool
    measure_value: float
    frequency_x: int
    frequency_xa: int
    frequency_a: int


def rule_key(rule) -> tuple[tuple[int, ...], int, bool]:
    """Identity of a rule, for a native `Rule` object or a `RefRule` alike."""
    return (tuple(rule.antecedent), rule.consequent, rule.is_negative)


def entry_order(rule) -> tuple:
    """Sort key of the result order: value, positive first, antecedent, consequent."""
    return (rule.measure_value, rule.is_negative, tuple(rule.antecedent), rule.consequent)


@dataclass
class SearchParameters:
    q: int = 100
    l_max: int = 3
    t_type: int = 1
    m_threshold: float = 0.05
    min_fr: int = 1
    min_cf: float = 0.0
    measure_type: int = 1
    required_consequents: Sequence[int] | None = None
    excluded_consequents: Sequence[int] | None = None
    excluded_attributes: Sequence[int] | None = None
    constraints: Sequence[tuple[int, int]] | None = None
    consequent_only: Sequence[int] | None = None

    def as_kwargs(self) -> dict:
        return dict(self.__dict__)


class LogFactorials:
    """ln(i!) as the sum of ln(i) with Neumaier's compensation, and the Fisher arithmetic
    built on it."""

    def __init__(self, n: int) -> None:
        self.table = [0.0]
        s = c = 0.0
        for i in range(1, n + 1):
            x = math.log(float(i))
            t = s + x
            c = c + ((s - t) + x) if abs(s) >= abs(x) else c + ((x - t) + s)
            s = t
            self.table.append(s + c)

    def ln_choose(self, a: int, b: int) -> float:
        t = self.table
        return (t[a] - t[b]) - t[a - b]

    def ln_fishers_p(self, xa: int, x: int, a: int, n: int) -> float:
        whole = self.ln_choose(n, x)
        last = min(a, x)
        if xa > last:
            return 0.0
        terms = []
        largest = -INF
        for i in range(xa, last + 1):
            rest = self.ln_choose(n - a, x - i) if n - a >= x - i else -INF
            term = (self.ln_choose(a, i) + rest) - whole
            terms.append(term)
            if term > largest:
                largest = term
        if largest == -INF:
            return -INF
        total = 0.0
        for term in terms:
            total = total + math.exp(term - largest)
        return largest + math.log(total)

    def bound(self, measure_type: int, x: int, a: int, n: int) -> float:
        lo, hi = min(x, a), max(x, a)
        if measure_type in (1, 2):
            if n < lo:
                return INF
            t = self.table
            return ((t[hi] - t[lo]) - t[hi - lo]) - ((t[n] - t[lo]) - t[n - lo])
        if measure_type in (3, 4, 5):
            return measure(self, measure_type, lo, x, a, n)
        return self.ln_fishers_p(lo, x, a, n)


def neg_chi_square(c: int, x: int, a: int, n: int) -> float:
    """-chi-square with Yates' correction; no absolute value, so tables at or below
    independence score -0.0."""
    c, x, a, big_n = float(c), float(x), float(a), float(n)
    if a == big_n or x == 0 or a == 0 or x == big_n:
        return -0.0
    expected = (x * a) / big_n
    variance = ((1 - x / big_n) * expected) * (1 - a / big_n)
    if variance == 0:
        return -0.0
    d = (c - expected) - 0.5
    return -(d * d / variance) if d >= 0 else -0.0


def neg_mutual_information(c: int, x: int, a: int, n: int) -> float:
    """-mutual information in bits; -0.0 whenever c*n <= x*a (compared as integers)."""
    if c * n <= x * a:
        return -0.0
    cf, xf, af, big_n = float(c), float(x), float(a), float(n)
    s = 0.0
    if cf != 0:
        s = 0.0 + math.log2((cf * big_n) / (xf * af)) * (cf / big_n)
    d1 = xf - cf
    if d1 > 0:
        s = s + math.log2((d1 * big_n) / ((big_n - af) * xf)) * (d1 / big_n)
    d2 = af - cf
    if d2 > 0:
        s = s + math.log2((d2 * big_n) / ((big_n - xf) * af)) * (d2 / big_n)
    d3 = ((big_n - xf) - af) + cf
    if d3 > 0:
        s = s + math.log2((d3 * big_n) / ((big_n - af) * (big_n - xf))) * (d3 / big_n)
    return -s


def _ieee_divide(num: float, den: float) -> float:
    # Python raises on division by zero where the native code gets inf or NaN.
    if den != 0:
        return num / den
    if num == 0 or math.isnan(num):
        return math.nan
    return math.copysign(INF, num) * math.copysign(1.0, den)


def neg_leverage(c: int, x: int, a: int, n: int) -> float:
    cf, xf, af, big_n = float(c), float(x), float(a), float(n)
    return -(_ieee_divide(cf, big_n) - _ieee_divide(xf * af, big_n * big_n))


def measure(tables: LogFactorials, measure_type: int, c: int, x: int, a: int, n: int) -> float:
    if measure_type == 3:
        return neg_chi_square(c, x, a, n)
    if measure_type == 4:
        return neg_mutual_information(c, x, a, n)
    if measure_type == 5:
        return neg_leverage(c, x, a, n)
    return tables.ln_fishers_p(c, x, a, n)


def internal_threshold(measure_type: int, m_threshold: float) -> float:
    if measure_type not in (1, 2):
        return -m_threshold
    # The C library's log: 0 gives -inf, a negative value or NaN gives NaN.
    if m_threshold == 0:
        return -INF
    if not m_threshold > 0:
        return math.nan
    return math.log(m_threshold)


class Columns:
    """The transactions as one bitmask per attribute 0..k; indices above k are ignored."""

    def __init__(self, rows: Iterable[Iterable[int]], k: int) -> None:
        self.masks = [0] * (k + 1)
        self.n_rows = 0
        for r, row in enumerate(rows):
            self.n_rows = r + 1
            for item in row:
                if item <= k:
                    self.masks[item] |= 1 << r
        self.supports = [m.bit_count() for m in self.masks]

    @property
    def n_cols(self) -> int:
        return len(self.masks)

    def frequency(self, items: Sequence[int]) -> int:
        if not items:
            return self.n_rows
        mask = self.masks[items[0]]
        for item in items[1:]:
            mask &= self.masks[item]
        return mask.bit_count()


@dataclass
class _Problem:
    columns: Columns
    tables: LogFactorials
    p: SearchParameters
    cache: dict = field(default_factory=dict)
    offered: list = field(default_factory=list)

    # -- restriction tests shared by the brute force and the model --------------------------

    def attribute_allowed(self, a: int) -> bool:
        return not (self.p.excluded_attributes and a in self.p.excluded_attributes)

    def rule_allowed(self, antecedent: Sequence[int], consequent: int) -> bool:
        p = self.p
        if p.required_consequents is not None and consequent not in p.required_consequents:
            return False
        if p.excluded_consequents and consequent in p.excluded_consequents:
            return False
        if p.consequent_only and any(b in p.consequent_only for b in antecedent):
            return False
        if p.constraints and any(b in antecedent and a == consequent for b, a in p.constraints):
            return False
        return True

    def signs(self) -> list[bool]:
        return {1: [False], 2: [True], 3: [False, True]}.get(self.p.t_type, [])

    def make_rule(self, antecedent, consequent, negative, f_s) -> RefRule:
        """The rule with its counts (complement of the consequent for a negative rule)."""
        cols, n = self.columns, self.columns.n_rows
        f_x = cols.frequency(antecedent)
        f_a = cols.supports[consequent]
        xa, a = (f_x - f_s, n - f_a) if negative else (f_s, f_a)
        value = measure(self.tables, self.p.measure_type, xa, f_x, a, n)
        return RefRule(tuple(antecedent), consequent, negative, value, f_x, xa, a)

    @staticmethod
    def confident(rule: RefRule, min_cf: float) -> bool:
        confidence = rule.frequency_xa / rule.frequency_x if rule.frequency_x else math.nan
        return confidence >= min_cf

    # -- the four search operations ---------------------------------------------------------

    def initial_states(self) -> list[tuple[tuple[int, ...], int]]:
        return [
            ((a,), self.columns.supports[a])
            for a in range(self.columns.n_cols)
            if self.attribute_allowed(a) and self.columns.supports[a] >= self.p.min_fr
        ]

    def negative_antecedent_bound(self, state, a: int) -> int:
        """The most rows that the antecedent of a negative rule with consequent a, valued in
        this state or below it, can hold."""
        items, f = state
        if a not in items:
            return f
        if len(items) == 1:
            # The antecedents below [a] consist of later attributes only.
            return max(self.columns.supports[a + 1 :], default=0)
        return self.columns.frequency([b for b in items if b != a])

    def bound(self, state) -> float:
        # Every attribute takes part, those of the state included.
        _, f = state
        n, best = self.columns.n_rows, INF
        for a, s_a in enumerate(self.columns.supports):
            if self.p.t_type in (1, 3):
                # A rule below the state has fr(XA) <= min(f, s_a); at best fr(X) = fr(XA).
                b = self.tables.bound(self.p.measure_type, min(f, s_a), s_a, n)
                best = b if b < best else best
            if self.p.t_type in (2, 3):
                # At best every antecedent row lacks a.
                g = self.negative_antecedent_bound(state, a)
                b = self.tables.bound(self.p.measure_type, min(g, n - s_a), n - s_a, n)
                best = b if b < best else best
        return best

    def branch(self, state) -> list[tuple[tuple[int, ...], int]]:
        items, _ = state
        if len(items) >= self.p.l_max:
            return []
        only = self.p.consequent_only or []
        n_only = sum(1 for a in items if a in only)
        if n_only > 1:
            return []
        children = []
        for a in range(items[-1] + 1, self.columns.n_cols):
            if not self.attribute_allowed(a) or (n_only == 1 and a in only):
                continue
            child = items + (a,)
            f = self.columns.frequency(child)
            if f >= self.p.min_fr:
                children.append((child, f))
        return children

    def evaluate(self, state) -> float | None:
        items, f_s = state
        best = INF
        for consequent in items:
            antecedent = tuple(a for a in items if a != consequent)
            if not antecedent or not self.rule_allowed(antecedent, consequent):
                continue
            for negative in self.signs():
                rule = self.make_rule(antecedent, consequent, negative, f_s)
                if not self.confident(rule, self.p.min_cf):
                    continue
                general = 0.0
                for dropped in antecedent:
                    key = (tuple(a for a in items if a != dropped), consequent, negative)
                    w = self.cache.get(key)
                    if w is not None and w < general:
                        general = w
                if not general > rule.measure_value:
                    continue
                self.cache[(items, consequent, negative)] = rule.measure_value
                self.offered.append(rule)
                best = min(best, rule.measure_value)
        return best if best < INF else None


class _Heap:
    """Array binary heap with the push and pop rules of the native engine; `higher(p, q)` is
    the strict priority test. These rules alone fix the pop order of equal priorities."""

    def __init__(self, higher) -> None:
        self.items: list = []
        self.higher = higher

    def __len__(self) -> int:
        return len(self.items)

    def _sift_up(self, i: int) -> None:
        h = self.items
        while i > 0 and self.higher(h[i], h[(i - 1) // 2]):
            parent = (i - 1) // 2
            h[i], h[parent] = h[parent], h[i]
            i = parent

    def push(self, item) -> None:
        self.items.append(item)
        self._sift_up(len(self.items) - 1)

    def pop(self):
        h = self.items
        top = h[0]
        last = h.pop()
        if h:
            h[0] = last
            i = 0
            # Down to a leaf without comparing the moved entry, then back up.
            while 2 * i + 1 < len(h):
                left, right = 2 * i + 1, 2 * i + 2
                child = left if right >= len(h) or self.higher(h[left], h[right]) else right
                h[i], h[child] = h[child], h[i]
                i = child
            self._sift_up(i)
        return top


def _retained(problem: _Problem, threshold: float, q: int) -> list[RefRule]:
    kept = [r for r in problem.offered if not r.measure_value > threshold]
    return sorted(kept, key=entry_order)[:q]


def search(rows: Sequence[Sequence[int]], k: int, **kwargs) -> list[RefRule]:
    """What `find_rules_from_data(rows, k, **kwargs)` returns, by the shadow model."""
    p = SearchParameters(**kwargs)
    columns = Columns(rows, k)
    problem = _Problem(columns, LogFactorials(columns.n_rows), p)
    threshold = internal_threshold(p.measure_type, p.m_threshold)
    if p.q == 0:
        return []

    recorded: list[float] = []  # the solver's collector needs only the kept values

    def collector_threshold() -> float:
        return threshold if len(recorded) < p.q else max(recorded)

    def record(value: float) -> None:
        if not value <= threshold:
            return
        if len(recorded) < p.q:
            recorded.append(value)
        elif value < max(recorded):
            recorded.remove(max(recorded))
            recorded.append(value)

    queue = _Heap(lambda u, v: u[0] < v[0])
    for state in problem.initial_states():
        queue.push((problem.bound(state), state))
    while queue:
        node_bound, state = queue.pop()
        current = collector_threshold()
        if node_bound > current:
            break
        value = problem.evaluate(state)
        if value is not None:
            record(value)
        for child in problem.branch(state):
            child_bound = problem.bound(child)
            if not child_bound > current:
                queue.push((child_bound, child))
    return _retained(problem, threshold, p.q)


def candidate_rules(
    rows: Sequence[Sequence[int]], k: int, max_antecedent: int, **kwargs
) -> list[RefRule]:
    """Every rule with at most `max_antecedent` antecedent attributes (and at most l_max
    attributes in all) that passes the per-rule tests, best first. No search, no pruning, no
    generalisation test: for one-attribute antecedents that test only asks for a value below 0,
    for longer ones it can only remove rules, so this is a superset of what any search order
    can report."""
    p = SearchParameters(**kwargs)
    columns = Columns(rows, k)
    problem = _Problem(columns, LogFactorials(columns.n_rows), p)
    threshold = internal_threshold(p.measure_type, p.m_threshold)
    only = p.consequent_only or []
    attributes = [a for a in range(columns.n_cols) if problem.attribute_allowed(a)]
    found = []
    for size in range(2, min(max_antecedent + 1, p.l_max) + 1):
        for items in combinations(attributes, size):
            f_s = columns.frequency(items)
            if f_s < p.min_fr or sum(1 for a in items if a in only) > 1:
                continue
            for consequent in items:
                antecedent = tuple(a for a in items if a != consequent)
                if not problem.rule_allowed(antecedent, consequent):
                    continue
                for negative in problem.signs():
                    rule = problem.make_rule(antecedent, consequent, negative, f_s)
                    if (
                        problem.confident(rule, p.min_cf)
                        and rule.measure_value < 0
                        and not rule.measure_value > threshold
                    ):
                        found.append(rule)
    return sorted(found, key=entry_order)
