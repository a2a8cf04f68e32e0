"""Type stubs for the native extension `varnica_bnb_extension`.

Attribute indices are integers 0..k. Measure values are lower-is-better: ln p for Fisher's test
(measure_type 1, 2 and any value but 3 to 5), the negated statistic for chi-square (3), mutual
information (4) and leverage (5).
"""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

__all__ = ["find_rules_from_data", "tarone", "Rule", "TaroneResult"]

_Index = SupportsIndex
_Real = SupportsFloat | SupportsIndex

def find_rules_from_data(
    data: Sequence[Sequence[_Index]],
    k: _Index,
    q: _Index = 100,
    l_max: _Index = 3,
    t_type: _Index = 1,
    m_threshold: _Real = 0.05,
    min_fr: _Index = 1,
    min_cf: _Real = 0.0,
    measure_type: _Index = 1,
    required_consequents: Sequence[_Index] | None = None,
    excluded_consequents: Sequence[_Index] | None = None,
    excluded_attributes: Sequence[_Index] | None = None,
    constraints: Sequence[tuple[_Index, _Index]] | None = None,
    consequent_only: Sequence[_Index] | None = None,
) -> list[Rule]: ...
def tarone(data: Sequence[Sequence[_Index]], k: _Index, alpha: _Real | None = None) -> TaroneResult:
    """Compute Tarone's effective number of tests over the pairwise Fisher hypothesis
    space of a transactional dataset.

    `data` / `k` are the same as `find_rules_from_data` (sparse rows; k = max
    attribute index). If `alpha` is given, `m_eff` and `threshold` (= alpha/m_eff)
    are filled in; either way `spectrum` and `m_eff_at(alpha)` are available."""

@final
class Rule:
    """One dependency rule X -> A (or X -> not A); made only by find_rules_from_data."""

    @property
    def antecedent(self) -> list[int]:
        """The antecedent X, ascending attribute indices."""
    @property
    def consequent(self) -> int:
        """The consequent attribute A."""
    @property
    def is_negative(self) -> bool:
        """True for X -> not A."""
    @property
    def measure_value(self) -> float:
        """The score, lower is better."""
    @property
    def frequency_x(self) -> int:
        """Rows that contain X."""
    @property
    def frequency_xa(self) -> int:
        """Rows that contain X and A (negative rule: X but not A)."""
    @property
    def frequency_a(self) -> int:
        """Rows that contain A (negative rule: rows without A)."""

@final
class TaroneResult:
    """Result of a Tarone analysis over the pairwise Fisher hypothesis space."""

    @property
    def n_items(self) -> int:
        """Number of items (columns)."""
    @property
    def n_transactions(self) -> int:
        """Number of transactions (rows)."""
    @property
    def n_hypotheses(self) -> int:
        """Total hypotheses considered = C(n_items, 2)."""
    @property
    def alpha(self) -> float | None:
        """The alpha passed in (None if not given)."""
    @property
    def m_eff(self) -> int | None:
        """Tarone effective number of tests at `alpha` (None if alpha not given)."""
    @property
    def threshold(self) -> float | None:
        """Corrected raw-p rejection cutoff = `alpha / m_eff` (None if alpha not given)."""
    @property
    def spectrum(self) -> list[tuple[float, int]]:
        """The minimal-p histogram as (min_p, pair_count), ascending by min_p."""
    def m_eff_at(self, alpha: _Real) -> int:
        """Tarone effective number of tests for `alpha` — reuses the precomputed
        spectrum, so any alpha is free (no recomputation over the data)."""
    def threshold_at(self, alpha: _Real) -> float:
        """Corrected per-hypothesis rejection cutoff `alpha / m_eff` for `alpha`."""
