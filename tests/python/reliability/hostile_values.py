"""Values that misbehave on purpose, and hypothesis strategies for arbitrary arguments.

Every misbehaving value is deterministic: converting it twice does the same thing twice, so
the argument model can walk it first and the extension second.
"""

from __future__ import annotations

import sys

import numpy as np
from hypothesis import strategies as st


class Boom(Exception):
    """What the misbehaving values raise from their own methods."""


class FailingIndex:
    def __index__(self) -> int:
        raise Boom("__index__ failed")

    def __repr__(self) -> str:
        return "FailingIndex()"


class RefusingIndex:
    """Raises exactly TypeError, which the extension must prefix with the argument's name."""

    def __index__(self) -> int:
        raise TypeError("this index refuses") from Boom("the reason")

    def __repr__(self) -> str:
        return "RefusingIndex()"


class IndexOf:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"IndexOf({self.value!r})"


class FloatOf:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value

    def __repr__(self) -> str:
        return f"FloatOf({self.value!r})"


class FailingFloat:
    def __float__(self) -> float:
        raise Boom("__float__ failed")

    def __repr__(self) -> str:
        return "FailingFloat()"


class IntSubclass(int):
    """An int subclass whose __index__ must never be consulted (ints are read directly)."""

    def __index__(self) -> int:
        raise Boom("int subclass __index__ called")


class TupleSubclass(tuple):
    """A pair whose own __len__ and __getitem__ lie; the tuple storage is what counts."""

    def __len__(self) -> int:
        return 2

    def __getitem__(self, index):  # type: ignore[override]
        raise Boom("tuple subclass __getitem__ called")


class _SequenceOf:
    """A sequence over `items` whose protocol methods can be made to misbehave."""

    def __init__(self, items: list) -> None:
        self.items = items

    def __getitem__(self, index: int):
        return self.items[index]

    def __len__(self) -> int:
        return len(self.items)

    def __iter__(self):
        return iter(self.items)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.items!r})"


class FailingLen(_SequenceOf):
    """Its size hint fails; the failure must be ignored."""

    def __len__(self) -> int:
        raise Boom("__len__ failed")


class LyingLen(_SequenceOf):
    """Claims to be enormous; the claim is only a hint and must not be trusted."""

    def __len__(self) -> int:
        return sys.maxsize


class FailingIter(_SequenceOf):
    def __iter__(self):
        raise Boom("__iter__ failed")


class FailsMidway(_SequenceOf):
    """Yields its items, then raises instead of stopping."""

    def __iter__(self):
        yield from self.items
        raise Boom("iteration failed midway")


class RefusesMidway(_SequenceOf):
    """Yields its items, then raises exactly TypeError."""

    def __iter__(self):
        yield from self.items
        raise TypeError("iteration refused midway")


class IterableOnly:
    """Iterable, yet not a sequence: must be refused before it is iterated."""

    def __init__(self, items: list) -> None:
        self.items = items

    def __iter__(self):
        raise Boom("an iterable that is not a sequence was iterated")

    def __repr__(self) -> str:
        return f"IterableOnly({self.items!r})"


SEQUENCE_WRAPPERS = (_SequenceOf, FailingLen, LyingLen, FailingIter, FailsMidway, RefusesMidway)

BOUNDARY_INTS = (
    -(2**64),
    -(2**63) - 1,
    -(2**63),
    -1,
    0,
    1,
    255,
    256,
    2**31,
    2**32,
    2**63 - 1,
    2**63,
    2**64 - 2,
    2**64 - 1,
    2**64,
    2**100,
)

# Attribute-sized ints: small, so that any data they form is cheap to search.
small_ints = st.integers(min_value=-2, max_value=12)
any_ints = st.one_of(small_ints, st.sampled_from(BOUNDARY_INTS), st.integers())
any_floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from((0.0, -0.0, 0.05, 1.0, float("nan"), float("inf"), float("-inf"), 1e-300)),
)

numpy_scalars = st.one_of(
    st.integers(0, 12).map(np.int64),
    st.integers(0, 255).map(np.uint8),
    st.integers(-3, 3).map(np.int8),
    st.booleans().map(np.bool_),
    st.floats(allow_nan=True).map(np.float64),
    st.floats(width=32, allow_nan=True).map(np.float32),
)

# Built from lists: hypothesis's own array strategy is far slower than what it buys here.
numpy_arrays = st.one_of(
    st.builds(
        np.array,
        st.lists(st.integers(0, 12), max_size=4),
        st.sampled_from((np.int64, np.uint8, np.int32, np.float64, np.bool_)),
    ),
    st.builds(np.array, st.lists(st.floats(allow_nan=True), max_size=3)),
    st.builds(np.array, st.integers(-2, 12)),  # zero-dimensional
    st.builds(
        lambda n, m: np.arange(n * m).reshape(n, m) % 13, st.integers(0, 3), st.integers(0, 4)
    ),
)

misbehaving_scalars = st.one_of(
    st.just(FailingIndex()),
    st.just(RefusingIndex()),
    st.just(FailingFloat()),
    st.builds(IndexOf, any_ints),
    st.builds(FloatOf, any_floats),
    st.builds(IntSubclass, st.integers(-1, 12)),
)

leaves = st.one_of(
    st.none(),
    st.booleans(),
    any_ints,
    any_floats,
    st.text(max_size=4),
    st.binary(max_size=6),
    st.binary(max_size=6).map(bytearray),
    st.builds(range, st.integers(-3, 12), st.integers(-3, 16)),
    numpy_scalars,
    numpy_arrays,
    misbehaving_scalars,
)

hashable_leaves = st.one_of(st.none(), st.booleans(), any_ints, any_floats, st.text(max_size=3))


def _containers(children: st.SearchStrategy) -> st.SearchStrategy:
    small_list = st.lists(children, max_size=4)
    return st.one_of(
        small_list,
        small_list.map(tuple),
        st.frozensets(hashable_leaves, max_size=3),
        st.sets(hashable_leaves, max_size=3),
        st.dictionaries(hashable_leaves, children, max_size=2),
        st.builds(lambda cls, items: cls(items), st.sampled_from(SEQUENCE_WRAPPERS), small_list),
        st.builds(IterableOnly, small_list),
        st.lists(children, min_size=2, max_size=2).map(TupleSubclass),
    )


# Anything at all, nested up to three levels. Spelled out level by level: hypothesis's
# recursive strategy costs several times more per value.
_one_level = _containers(leaves)
_two_levels = _containers(st.one_of(leaves, _one_level))
anything = st.one_of(leaves, _one_level, _two_levels, _containers(st.one_of(leaves, _two_levels)))

# --- plausible values: valid for their parameter, in every accepted form ---------------------

attribute = st.sampled_from(range(13))
HARMLESS_WRAPPERS = (_SequenceOf, FailingLen, LyingLen)

valid_attribute_lists = st.one_of(
    st.lists(attribute, max_size=6),
    st.lists(attribute, max_size=6).map(tuple),
    st.lists(st.one_of(attribute, st.integers(0, 2**64 - 1)), max_size=4),  # above k: ignored
    st.builds(range, st.integers(0, 6), st.integers(0, 13)),
    st.binary(max_size=6).map(lambda raw: bytes(b % 14 for b in raw)),
    st.lists(attribute, max_size=6).map(lambda v: np.array(v, dtype=np.int64)),
    st.builds(
        lambda cls, items: cls(items),
        st.sampled_from(HARMLESS_WRAPPERS),
        st.lists(attribute, max_size=4),
    ),
)


def _as_attribute_list(rng, items: list[int]):
    """The same items in one of the forms that an attribute list may take."""
    form = rng.randrange(8)
    if form == 0:
        return tuple(items)
    if form == 1:
        return np.array(items, dtype=rng.choice((np.int64, np.uint8, np.uint64)))
    if form == 2:
        return rng.choice(HARMLESS_WRAPPERS)(items)
    if form == 3 and all(item < 256 for item in items):
        return bytes(items)
    if form == 4:
        return items + [rng.choice((13, 2**40, 2**64 - 1))]  # above k: ignored
    return items


def _random_rows(rng):
    """Up to 40 rows made of a few repeated patterns plus noise, so that rules exist, in
    the various forms that rows and their container may take."""
    patterns = [rng.sample(range(13), rng.randint(1, 5)) for _ in range(rng.randint(1, 4))]
    count = rng.choice((0, 1, 2, 5)) if rng.random() < 0.1 else rng.randint(10, 40)
    rows = []
    for _ in range(count):
        row = list(rng.choice(patterns))
        if rng.random() < 0.3:
            row.append(rng.randint(0, 12))
        rows.append(_as_attribute_list(rng, row) if rng.random() < 0.2 else row)
    form = rng.randrange(6)
    if form == 0:
        return tuple(rows)
    if form == 1:
        return rng.choice(HARMLESS_WRAPPERS)(rows)
    return rows


# Drawn from one seed: cheap for hypothesis, so that examples spend their time in the
# extension. Hypothesis's own structure is spent on the hostile values instead.
valid_rows = st.builds(_random_rows, st.randoms(use_true_random=True))

valid_pairs = st.lists(
    st.one_of(
        st.tuples(attribute, attribute),
        st.tuples(attribute, attribute).map(TupleSubclass),
    ),
    max_size=4,
)

# --- hostile values: wrong somewhere, or right in an unusual way -----------------------------

integer_like = st.one_of(
    st.sampled_from(BOUNDARY_INTS),
    any_ints,
    st.booleans(),
    numpy_scalars,
    misbehaving_scalars,
    any_floats,
)
real_like = st.one_of(any_ints, any_floats, numpy_scalars, misbehaving_scalars, st.booleans())
_bad_item = st.one_of(attribute, leaves)
hostile_attribute_lists = st.one_of(
    st.lists(_bad_item, max_size=5),
    st.lists(_bad_item, max_size=5).map(tuple),
    st.builds(
        lambda cls, items: cls(items),
        st.sampled_from(SEQUENCE_WRAPPERS),
        st.lists(_bad_item, max_size=4),
    ),
    st.builds(IterableOnly, st.lists(attribute, max_size=3)),
    st.text(max_size=3),
)
hostile_rows = st.one_of(
    st.lists(st.one_of(valid_attribute_lists, hostile_attribute_lists), max_size=6),
    st.builds(
        lambda cls, items: cls(items),
        st.sampled_from(SEQUENCE_WRAPPERS),
        st.lists(st.one_of(valid_attribute_lists, hostile_attribute_lists), max_size=4),
    ),
    st.lists(st.text(max_size=2), min_size=1, max_size=3),
)
hostile_pairs = st.lists(
    st.one_of(
        st.tuples(attribute, attribute),
        st.tuples(_bad_item, _bad_item),
        st.lists(attribute, max_size=3),
        st.lists(attribute, max_size=3).map(tuple),
        leaves,
    ),
    max_size=4,
)
