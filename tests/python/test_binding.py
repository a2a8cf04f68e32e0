"""Argument binding and conversion, seen through every function and method of the module.

Binding errors name the callable ("find_rules_from_data()", "TaroneResult.m_eff_at()");
a conversion TypeError names the argument ("argument 'q': ..."), other conversion errors
pass through unchanged.
"""

from __future__ import annotations

import math
import re

import pytest

import varnica_bnb_extension as ext

DATA = [[0, 1], [0, 1], [0, 2], [1]]
RESULT = ext.tarone(DATA, 2, 0.05)

CALLABLES = {
    "find_rules_from_data": (ext.find_rules_from_data, "find_rules_from_data()", 2, 14),
    "tarone": (ext.tarone, "tarone()", 2, 3),
    "m_eff_at": (RESULT.m_eff_at, "TaroneResult.m_eff_at()", 1, 1),
    "threshold_at": (RESULT.threshold_at, "TaroneResult.threshold_at()", 1, 1),
}
FIRST_PARAMETERS = {
    "find_rules_from_data": ("data", "k"),
    "tarone": ("data", "k"),
    "m_eff_at": ("alpha",),
    "threshold_at": ("alpha",),
}
VALID_ARGUMENTS = {
    "find_rules_from_data": (DATA, 2),
    "tarone": (DATA, 2),
    "m_eff_at": (0.05,),
    "threshold_at": (0.05,),
}


def raises_exactly(exception_type, message):
    return pytest.raises(exception_type, match="^" + re.escape(message) + "$")


@pytest.mark.parametrize("name", CALLABLES)
def test_too_many_positional_arguments(name):
    function, full_name, required, total = CALLABLES[name]
    given = total + 1
    if required == total:
        expected = f"{full_name} takes {total} positional arguments but {given} were given"
    else:
        expected = (
            f"{full_name} takes from {required} to {total} positional arguments "
            f"but {given} were given"
        )
    with raises_exactly(TypeError, expected):
        function(*([0] * given))


@pytest.mark.parametrize("name", CALLABLES)
def test_unexpected_keyword_is_reported_before_any_conversion(name):
    function, full_name, _, _ = CALLABLES[name]
    # The positional value is unconvertible for every callable; the keyword error wins.
    with raises_exactly(TypeError, f"{full_name} got an unexpected keyword argument 'bogus'"):
        function(object(), bogus=1)


@pytest.mark.parametrize("name", CALLABLES)
def test_keywords_are_checked_in_dictionary_order(name):
    function, full_name, _, _ = CALLABLES[name]
    first = FIRST_PARAMETERS[name][0]
    with raises_exactly(TypeError, f"{full_name} got an unexpected keyword argument 'zz'"):
        function(**{"zz": 1, "yy": 2})
    with raises_exactly(TypeError, f"{full_name} got multiple values for argument '{first}'"):
        function(VALID_ARGUMENTS[name][0], **{first: 1, "zz": 2})


@pytest.mark.parametrize("name", CALLABLES)
def test_multiple_values_for_an_argument(name):
    function, full_name, _, _ = CALLABLES[name]
    last_given = FIRST_PARAMETERS[name][-1]
    with raises_exactly(TypeError, f"{full_name} got multiple values for argument '{last_given}'"):
        function(*VALID_ARGUMENTS[name], **{last_given: VALID_ARGUMENTS[name][-1]})


@pytest.mark.parametrize("name", CALLABLES)
def test_missing_required_arguments(name):
    function, full_name, _, _ = CALLABLES[name]
    names = FIRST_PARAMETERS[name]
    if len(names) == 1:
        expected = f"{full_name} missing 1 required positional argument: 'alpha'"
    else:
        expected = f"{full_name} missing 2 required positional arguments: 'data' and 'k'"
    with raises_exactly(TypeError, expected):
        function()
    if len(names) == 2:
        with raises_exactly(TypeError, f"{full_name} missing 1 required positional argument: 'k'"):
            function(DATA)
        with raises_exactly(
            TypeError, f"{full_name} missing 1 required positional argument: 'data'"
        ):
            function(k=2)


@pytest.mark.parametrize("name", CALLABLES)
def test_arguments_bind_by_keyword(name):
    function, _, _, _ = CALLABLES[name]
    parameters = FIRST_PARAMETERS[name]
    by_keyword = function(**dict(zip(parameters, VALID_ARGUMENTS[name])))
    by_position = function(*VALID_ARGUMENTS[name])
    if isinstance(by_position, ext.TaroneResult):
        assert repr(by_keyword) == repr(by_position)
    elif isinstance(by_position, list):
        assert len(by_keyword) == len(by_position)
    else:
        assert by_keyword == by_position


# Conversion procedures, each through a parameter that uses it. Expected: the exception type
# and either an exact message or (for the C API's own texts) a prefix.
U64 = ("tarone", "k", lambda v: ext.tarone(DATA, v))
U8 = ("find_rules_from_data", "t_type", lambda v: ext.find_rules_from_data(DATA, 2, t_type=v))
F64 = ("m_eff_at", "alpha", lambda v: RESULT.m_eff_at(v))
INTS = (
    "find_rules_from_data",
    "excluded_attributes",
    lambda v: ext.find_rules_from_data(DATA, 2, excluded_attributes=v),
)
ROWS = ("tarone", "data", lambda v: ext.tarone(v, 2))
PAIRS = (
    "find_rules_from_data",
    "constraints",
    lambda v: ext.find_rules_from_data(DATA, 2, constraints=v),
)

STRING_REFUSAL = "a string cannot be converted to a sequence of integers"


class IndexRaisingWithCause:
    def __index__(self):
        raise TypeError("inner text") from ValueError("root cause")


class IndexRaisingValueError:
    def __index__(self):
        raise ValueError("not an index")


@pytest.mark.parametrize(
    ("target", "value", "exception_type", "message"),
    [
        (U64, None, TypeError, "argument 'k': 'NoneType' object cannot be interpreted as an"),
        (U64, 1.5, TypeError, "argument 'k': 'float' object cannot be interpreted as an"),
        (U64, "3", TypeError, "argument 'k': 'str' object cannot be interpreted as an"),
        (U64, -1, OverflowError, None),
        (U64, 2**64, OverflowError, None),
        (U64, IndexRaisingValueError(), ValueError, "not an index"),
        (U8, 256, OverflowError, "out of range integral type conversion attempted"),
        (U8, -1, OverflowError, "out of range integral type conversion attempted"),
        (U8, 2**70, OverflowError, None),
        (U8, None, TypeError, "argument 't_type': 'NoneType' object cannot be interpreted"),
        (F64, None, TypeError, "argument 'alpha': must be real number, not NoneType"),
        (F64, "0.5", TypeError, "argument 'alpha': must be real number, not str"),
        (F64, 10**400, OverflowError, None),
        (INTS, "abc", TypeError, f"argument 'excluded_attributes': {STRING_REFUSAL}"),
        (
            INTS,
            {1, 2},
            TypeError,
            "argument 'excluded_attributes': 'set' object cannot be converted to 'Sequence'",
        ),
        (
            INTS,
            5,
            TypeError,
            "argument 'excluded_attributes': 'int' object cannot be converted to 'Sequence'",
        ),
        (INTS, [0, None], TypeError, "argument 'excluded_attributes': 'NoneType' object"),
        (INTS, [0, -1], OverflowError, None),
        (ROWS, "abc", TypeError, f"argument 'data': {STRING_REFUSAL}"),
        (ROWS, ["ab"], TypeError, f"argument 'data': {STRING_REFUSAL}"),
        (
            ROWS,
            {(0,)},
            TypeError,
            "argument 'data': 'set' object cannot be converted to 'Sequence'",
        ),
        (ROWS, [{0}], TypeError, "argument 'data': 'set' object cannot be converted to 'Sequence'"),
        (
            ROWS,
            [[0], 5],
            TypeError,
            "argument 'data': 'int' object cannot be converted to 'Sequence'",
        ),
        (
            ROWS,
            {0: [0]},
            TypeError,
            "argument 'data': 'dict' object cannot be converted to 'Sequence'",
        ),
        (ROWS, [[0, -1]], OverflowError, None),
        (
            PAIRS,
            [[0, 1]],
            TypeError,
            "argument 'constraints': 'list' object cannot be converted to 'PyTuple'",
        ),
        (
            PAIRS,
            [(0, 1, 2)],
            TypeError,
            "argument 'constraints': expected tuple of length 2, but got tuple of length 3",
        ),
        (
            PAIRS,
            [()],
            TypeError,
            "argument 'constraints': expected tuple of length 2, but got tuple of length 0",
        ),
        (
            PAIRS,
            [(0, "1")],
            TypeError,
            "argument 'constraints': 'str' object cannot be interpreted as an",
        ),
        (PAIRS, [(0, -1)], OverflowError, None),
        (PAIRS, "ab", TypeError, f"argument 'constraints': {STRING_REFUSAL}"),
    ],
)
def test_conversion_failures(target, value, exception_type, message):
    _, parameter, call = target
    with pytest.raises(exception_type) as caught:
        call(value)
    assert type(caught.value) is exception_type
    text = str(caught.value)
    if message is not None:
        assert text.startswith(message), text
    if exception_type is not TypeError:
        # Only exact TypeErrors get the argument's name.
        assert "argument '" not in text


def test_renamed_type_error_keeps_its_cause():
    with pytest.raises(TypeError, match="^argument 'k': inner text$") as caught:
        ext.tarone(DATA, IndexRaisingWithCause())
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__) == "root cause"


def test_type_error_subclass_is_not_renamed():
    class Refusal(TypeError):
        pass

    class Index:
        def __index__(self):
            raise Refusal("own text")

    with pytest.raises(Refusal, match="^own text$"):
        ext.tarone(DATA, Index())


def test_parameters_are_converted_in_order():
    # Both `q` and `l_max` are wrong; the first one in parameter order is reported.
    with pytest.raises(TypeError, match="^argument 'q': "):
        ext.find_rules_from_data(DATA, 2, l_max=None, q=None)
    # `data` is converted before `k`, so a bad row wins over a bad k.
    with pytest.raises(TypeError, match="^argument 'data': "):
        ext.tarone(["x"], None)


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "rows",
    [
        ((0, 1), (0, 1), (0, 2), (1,)),
        [range(2), range(2), (0, 2), [1]],
        [b"\x00\x01", b"\x00\x01", b"\x00\x02", b"\x01"],
        [[Indexable(0), True], [0, 1], [0, 2], [1]],
        [bytearray(b"\x00\x01"), memoryview(b"\x00\x01"), [0, 2], [1]],
    ],
    ids=["tuples", "ranges", "bytes", "index-objects", "bytearray-memoryview"],
)
def test_sequences_of_integers_are_accepted(rows):
    assert repr(ext.tarone(rows, 2, 0.05)) == repr(ext.tarone(DATA, 2, 0.05))


def test_sequence_without_length_is_iterated():
    class Rows:
        def __getitem__(self, index):
            if index >= len(DATA):
                raise IndexError(index)
            return DATA[index]

    assert repr(ext.tarone(Rows(), 2, 0.05)) == repr(ext.tarone(DATA, 2, 0.05))


def test_lying_length_does_not_matter():
    class Rows(list):
        def __len__(self):
            return 10**15

    assert ext.tarone(Rows(DATA), 2).n_transactions == 4


def test_exception_while_iterating_passes_through():
    class Rows:
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 1:
                raise KeyError("broken row")
            return [0]

    with pytest.raises(KeyError, match="broken row"):
        ext.tarone(Rows(), 2)


@pytest.mark.parametrize(("k", "n_items"), [(True, 2), (Indexable(2), 3), (0, 1)])
def test_unsigned_values_accept_integers_and_index_objects(k, n_items):
    assert ext.tarone(DATA, k).n_items == n_items


def test_unsigned_values_take_the_whole_64_bit_range():
    assert ext.find_rules_from_data(DATA, 2, min_fr=2**64 - 1) == []


@pytest.mark.parametrize(
    ("alpha", "expected"),
    [(1, 1.0), (True, 1.0), (0.25, 0.25), (math.inf, math.inf)],
)
def test_real_parameters_accept_integers(alpha, expected):
    assert RESULT.threshold_at(alpha) == expected / RESULT.m_eff_at(alpha)


def test_largest_k_is_refused_before_later_arguments():
    for function in (ext.tarone, ext.find_rules_from_data):
        with pytest.raises(OverflowError, match="k \\+ 1 columns do not fit in 64 bits"):
            function(DATA, 2**64 - 1, "not converted yet")
