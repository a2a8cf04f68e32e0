"""A Python model of how the extension binds and converts its arguments.

The fuzz tests call the extension with arbitrary values and compare what happens with what
this model predicts: which exception (type, and message where its form is fixed) or, on
success, the plain Python values the native code must have received. The model follows the
documented rules step by step (binding in the order positional, keywords, missing; conversion
in parameter order; the "argument '{name}': " prefix for exactly-TypeError failures) and uses
only Python-level operations for the conversions: `operator.index` is `PyNumber_Index`,
`math.ldexp(x, 0)` goes through `PyFloat_AsDouble` unchanged, and CPython's sequence check is
asked through ctypes because Python has no spelling of it.
"""

from __future__ import annotations

import ctypes
import math
import operator
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

U64_LIMIT = 2**64
LONG_MIN = -(2**63)
LONG_MAX = 2**63 - 1

_sequence_check = ctypes.pythonapi.PySequence_Check
_sequence_check.argtypes = [ctypes.py_object]
_sequence_check.restype = ctypes.c_int


def is_sequence(value: object) -> bool:
    return _sequence_check(value) == 1


class _Missing:
    def __repr__(self) -> str:
        return "MISSING"


MISSING: Any = _Missing()


@dataclass(frozen=True)
class Descriptor:
    full_name: str
    parameters: tuple[str, ...]
    required: int


@dataclass(frozen=True)
class Expected:
    """What a call must do: succeed with `converted` values, or raise `error`.

    `message` is the whole message when its form is fixed; `prefix` is how the message must
    begin; `forbidden_prefix` is a prefix the message must not have (OverflowErrors are raised
    unchanged, without the parameter's name). A TypeError renamed with the prefix keeps the
    cause of the original: `cause` is the type of that cause (NoneType for none) when checked.
    """

    error: type[BaseException] | None = None
    message: str | None = None
    prefix: str | None = None
    forbidden_prefix: str | None = None
    cause: type | None = None
    converted: dict[str, Any] = field(default_factory=dict)


class Refused(Exception):
    """Raised inside the model when a conversion must fail; carries the expectation."""

    def __init__(self, expected: Expected) -> None:
        super().__init__(expected)
        self.expected = expected


# --- binding --------------------------------------------------------------------------------


def too_many_message(descriptor: Descriptor, given: int) -> str:
    total = len(descriptor.parameters)
    verb = "was" if given == 1 else "were"
    if descriptor.required == total:
        return f"{descriptor.full_name} takes {total} positional arguments but {given} {verb} given"
    return (
        f"{descriptor.full_name} takes from {descriptor.required} to {total} positional "
        f"arguments but {given} {verb} given"
    )


def bind(descriptor: Descriptor, args: Sequence[object], kwargs: Mapping[str, object]) -> list:
    """One slot per parameter (MISSING when not passed), or Refused with the binding error."""
    names = descriptor.parameters
    if len(args) > len(names):
        raise Refused(Expected(TypeError, message=too_many_message(descriptor, len(args))))
    slots: list = list(args) + [MISSING] * (len(names) - len(args))
    for key, value in kwargs.items():
        if key not in names:
            raise Refused(
                Expected(
                    TypeError,
                    message=f"{descriptor.full_name} got an unexpected keyword argument '{key}'",
                )
            )
        index = names.index(key)
        if slots[index] is not MISSING:
            raise Refused(
                Expected(
                    TypeError,
                    message=f"{descriptor.full_name} got multiple values for argument '{key}'",
                )
            )
        slots[index] = value
    missing = [names[i] for i in range(descriptor.required) if slots[i] is MISSING]
    if missing:
        quoted = " and ".join(f"'{name}'" for name in missing)
        plural = "s" if len(missing) > 1 else ""
        raise Refused(
            Expected(
                TypeError,
                message=(
                    f"{descriptor.full_name} missing {len(missing)} required positional "
                    f"argument{plural}: {quoted}"
                ),
            )
        )
    return slots


# --- conversions ----------------------------------------------------------------------------
#
# Each procedure returns the plain value or raises: a Python exception (TypeError and the
# others, as the C API would raise them) or _Fixed for the errors whose message the extension
# words itself.


class _Fixed(Exception):
    def __init__(self, error: type[BaseException], message: str | None) -> None:
        super().__init__(message)
        self.error = error
        self.message = message


def to_u64(value: object) -> int:
    number = value if isinstance(value, int) else operator.index(value)
    if not 0 <= number < U64_LIMIT:
        raise _Fixed(OverflowError, None)
    return int(number)


def to_largest_attribute(value: object) -> int:
    """k: unsigned 64-bit, except that 2^64 - 1 leaves no room for k + 1 columns."""
    k = to_u64(value)
    if k == U64_LIMIT - 1:
        raise _Fixed(OverflowError, None)
    return k


def to_u8(value: object) -> int:
    number = value if isinstance(value, int) else operator.index(value)
    if not LONG_MIN <= number <= LONG_MAX:
        raise _Fixed(OverflowError, None)  # the C API's own "too large for a C long"
    if not 0 <= number <= 255:
        raise _Fixed(OverflowError, "out of range integral type conversion attempted")
    return int(number)


def to_f64(value: object) -> float:
    return math.ldexp(value, 0)


def _check_sequence(value: object) -> None:
    if isinstance(value, str):
        raise _Fixed(TypeError, None)  # the extension's own wording for a refused string
    if not is_sequence(value):
        raise _Fixed(
            TypeError, f"'{type(value).__qualname__}' object cannot be converted to 'Sequence'"
        )


def to_attributes(value: object) -> list[int]:
    _check_sequence(value)
    return [to_u64(item) for item in iter(value)]


def to_rows(value: object) -> list[list[int]]:
    _check_sequence(value)
    return [to_attributes(row) for row in iter(value)]


def to_pairs(value: object) -> list[tuple[int, int]]:
    _check_sequence(value)
    pairs = []
    for item in iter(value):
        if not isinstance(item, tuple):
            raise _Fixed(
                TypeError, f"'{type(item).__qualname__}' object cannot be converted to 'PyTuple'"
            )
        length = tuple.__len__(item)
        if length != 2:
            raise _Fixed(TypeError, f"expected tuple of length 2, but got tuple of length {length}")
        pairs.append((to_u64(tuple.__getitem__(item, 0)), to_u64(tuple.__getitem__(item, 1))))
    return pairs


@dataclass(frozen=True)
class Parameter:
    name: str
    convert: Callable[[object], Any]
    default: Any = MISSING  # MISSING: required
    optional: bool = False  # None or not passed means "not given"


def _refusal_for(name: str, failure: BaseException) -> Expected:
    prefix = f"argument '{name}': "
    if isinstance(failure, _Fixed):
        if failure.error is TypeError:
            message = None if failure.message is None else prefix + failure.message
            return Expected(TypeError, message=message, prefix=prefix)
        return Expected(failure.error, message=failure.message, forbidden_prefix="argument '")
    if type(failure) is TypeError:
        return Expected(
            TypeError,
            message=prefix + str(failure),
            prefix=prefix,
            cause=type(failure.__cause__),
        )
    # Any other exception, the values' own included, travels unchanged.
    return Expected(type(failure), forbidden_prefix="argument '")


def convert(parameters: Sequence[Parameter], slots: Sequence[object]) -> dict[str, Any]:
    """Plain values by name, or Refused with the first conversion failure."""
    converted: dict[str, Any] = {}
    for parameter, value in zip(parameters, slots, strict=True):
        if value is MISSING or (parameter.optional and value is None):
            converted[parameter.name] = None if parameter.optional else parameter.default
            continue
        try:
            converted[parameter.name] = parameter.convert(value)
        except Exception as failure:  # the model predicts; the test compares
            raise Refused(_refusal_for(parameter.name, failure)) from None
    return converted


def expect(
    descriptor: Descriptor,
    parameters: Sequence[Parameter],
    args: Sequence[object],
    kwargs: Mapping[str, object],
) -> Expected:
    try:
        slots = bind(descriptor, args, kwargs)
        return Expected(converted=convert(parameters, slots))
    except Refused as refusal:
        return refusal.expected


# --- the callables of the module ------------------------------------------------------------

FIND_RULES = Descriptor(
    "find_rules_from_data()",
    (
        "data",
        "k",
        "q",
        "l_max",
        "t_type",
        "m_threshold",
        "min_fr",
        "min_cf",
        "measure_type",
        "required_consequents",
        "excluded_consequents",
        "excluded_attributes",
        "constraints",
        "consequent_only",
    ),
    2,
)

FIND_RULES_PARAMETERS = (
    Parameter("data", to_rows),
    Parameter("k", to_largest_attribute),
    Parameter("q", to_u64, 100),
    Parameter("l_max", to_u64, 3),
    Parameter("t_type", to_u8, 1),
    Parameter("m_threshold", to_f64, 0.05),
    Parameter("min_fr", to_u64, 1),
    Parameter("min_cf", to_f64, 0.0),
    Parameter("measure_type", to_u8, 1),
    Parameter("required_consequents", to_attributes, optional=True),
    Parameter("excluded_consequents", to_attributes, optional=True),
    Parameter("excluded_attributes", to_attributes, optional=True),
    Parameter("constraints", to_pairs, optional=True),
    Parameter("consequent_only", to_attributes, optional=True),
)

TARONE = Descriptor("tarone()", ("data", "k", "alpha"), 2)

TARONE_PARAMETERS = (
    Parameter("data", to_rows),
    Parameter("k", to_largest_attribute),
    Parameter("alpha", to_f64, optional=True),
)

M_EFF_AT = Descriptor("TaroneResult.m_eff_at()", ("alpha",), 1)
THRESHOLD_AT = Descriptor("TaroneResult.threshold_at()", ("alpha",), 1)
METHOD_PARAMETERS = (Parameter("alpha", to_f64),)
