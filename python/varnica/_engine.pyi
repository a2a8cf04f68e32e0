"""The package's native search engine: the rule search on every core, with progress, a time
limit and the interpreter left free while it runs."""

import os
from collections.abc import Callable, Iterator, Sequence
from typing import Final, Literal, final

from varnica_bnb_extension import Rule, TaroneResult

__all__: Final[list[str]]

@final
class SearchResult:
    @property
    def rules(self) -> list[Rule]: ...
    @property
    def completed(self) -> bool: ...
    @property
    def states_expanded(self) -> int: ...
    @property
    def states_queued_max(self) -> int: ...
    @property
    def rules_offered(self) -> int: ...
    @property
    def seconds(self) -> float: ...
    @property
    def states_prepared_ahead(self) -> int: ...
    @property
    def waits(self) -> int: ...
    @property
    def count_calls(self) -> int: ...
    @property
    def counts_requested(self) -> int: ...
    def store_bytes(self) -> int: ...
    @property
    def queue_bytes_max(self) -> int: ...
    @property
    def memo_bytes(self) -> int: ...

@final
class SearchProgress:
    @property
    def states_expanded(self) -> int: ...
    @property
    def open_states(self) -> int: ...
    @property
    def rules_kept(self) -> int: ...
    @property
    def threshold(self) -> float: ...
    @property
    def best_open_bound(self) -> float: ...
    @property
    def elapsed_seconds(self) -> float: ...

@final
class Rows:
    """Transaction rows held natively; each row a tuple of ints when asked."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> tuple[int, ...]: ...
    def __iter__(self) -> Iterator[tuple[int, ...]]: ...
    @property
    def k(self) -> int: ...
    @property
    def n_ids(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def take(self, positions: Sequence[int], /) -> Rows: ...
    def bitsets(self, items: Sequence[int], /) -> list[bytes]: ...

def search(
    data: Sequence[Sequence[int]] | Rows,
    k: int,
    q: int = 100,
    l_max: int = 3,
    t_type: int = 1,
    m_threshold: float = 0.05,
    min_fr: int = 1,
    min_cf: float = 0.0,
    measure_type: int = 1,
    required_consequents: Sequence[int] | None = None,
    excluded_consequents: Sequence[int] | None = None,
    excluded_attributes: Sequence[int] | None = None,
    constraints: Sequence[tuple[int, int]] | None = None,
    consequent_only: Sequence[int] | None = None,
    *,
    threads: int | None = None,
    progress: Callable[[SearchProgress], object] | None = None,
    time_limit: float | None = None,
    generalisations: Literal["cached", "all", "none"] = "cached",
) -> SearchResult: ...
def search_counted(
    n_rows: int,
    supports: Sequence[int],
    count: Callable[
        [list[tuple[tuple[int, ...], tuple[int, ...] | None]]],
        Sequence[Sequence[int]] | Sequence[bytes],
    ],
    k: int,
    q: int = 100,
    l_max: int = 3,
    t_type: int = 1,
    m_threshold: float = 0.05,
    min_fr: int = 1,
    min_cf: float = 0.0,
    measure_type: int = 1,
    required_consequents: Sequence[int] | None = None,
    excluded_consequents: Sequence[int] | None = None,
    excluded_attributes: Sequence[int] | None = None,
    constraints: Sequence[tuple[int, int]] | None = None,
    consequent_only: Sequence[int] | None = None,
    *,
    threads: int | None = None,
    progress: Callable[[SearchProgress], object] | None = None,
    time_limit: float | None = None,
    generalisations: Literal["cached", "all", "none"] = "cached",
    ln_factorials: bytes | None = None,
    flat: bool = False,
) -> SearchResult: ...
def permutation_minima(
    data: Sequence[Sequence[int]] | Rows,
    k: int,
    q: int = 100,
    l_max: int = 3,
    t_type: int = 1,
    m_threshold: float = 0.05,
    min_fr: int = 1,
    min_cf: float = 0.0,
    measure_type: int = 1,
    required_consequents: Sequence[int] | None = None,
    excluded_consequents: Sequence[int] | None = None,
    excluded_attributes: Sequence[int] | None = None,
    constraints: Sequence[tuple[int, int]] | None = None,
    consequent_only: Sequence[int] | None = None,
    *,
    labels: Sequence[int],
    seed: int = 0,
    first: int = 0,
    count: int,
    threads: int | None = None,
    generalisations: Literal["cached", "all"] = "cached",
    time_limit: float | None = None,
    progress: Callable[[int, int, float], object] | None = None,
) -> list[float] | None: ...
def seeded_permutation(n: int, seed: int, j: int) -> list[int]: ...
def read_fimi(
    path: str | os.PathLike[str],
    error_type: type[Exception],
    header: bool = False,
    only_if_fimi: bool = False,
    /,
) -> tuple[tuple[int, ...], Rows] | None: ...
def read_baskets(
    path: str | os.PathLike[str],
    error_type: type[Exception],
    separator: str,
    header: bool,
    line_reader: Callable[[int, bytes], list[str]],
    /,
) -> tuple[tuple[str, ...], Rows]: ...
def rows_from_csr(indptr: bytes, indices: bytes, n_columns: int, /) -> Rows: ...

@final
class ShardStore:
    def __init__(
        self, rows: Sequence[Sequence[int]] | Rows, k: int, *, columns: Sequence[int] | None = None
    ) -> None: ...
    @property
    def n_rows(self) -> int: ...
    @property
    def k(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def supports(self) -> list[int]: ...
    def count(
        self,
        requests: Sequence[tuple[Sequence[int], Sequence[int] | None]],
        joinable: Sequence[int] | None = None,
    ) -> list[list[int]]: ...
    def count_flat(
        self,
        requests: Sequence[tuple[Sequence[int], Sequence[int] | None]],
        joinable: Sequence[int] | None = None,
    ) -> bytes: ...

def tarone_of_supports(
    n_rows: int,
    supports: Sequence[int],
    alpha: float | None = None,
    ln_factorials: bytes | None = None,
) -> TaroneResult: ...
def ln_factorial_checkpoints(n: int) -> bytes: ...
def ln_factorial_block(checkpoints: bytes, n: int, block: int) -> bytes: ...
def sum_flat(
    answers: Sequence[bytes], n_requests: int, width: int, narrow: bool = False
) -> bytes: ...
def count_shards_flat(
    stores: Sequence[ShardStore],
    requests: Sequence[tuple[Sequence[int], Sequence[int] | None]],
    joinable: Sequence[int] | None = None,
    narrow: bool = False,
) -> bytes: ...
def tarone(
    data: Sequence[Sequence[int]] | Rows, k: int, alpha: float | None = None
) -> TaroneResult: ...
def tarone_ln_spectrum(result: TaroneResult, /) -> list[tuple[float, int]]: ...
