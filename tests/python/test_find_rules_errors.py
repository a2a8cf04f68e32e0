"""find_rules_from_data as Python calls it: defaults, argument forms and refusals.

The rules it finds are checked against brute-force oracles elsewhere; this file covers what
the entry itself does with the arguments and the result list.
"""

from __future__ import annotations

import math
import re

import pytest

import varnica_bnb_extension as ext

find = ext.find_rules_from_data

# Ten rows: five with attributes 0 and 1, five with attribute 2. The only frequent pair is
# {0, 1}, giving [0] -> 1 and [1] -> 0, both with ln p = -ln C(10, 5) = -ln 252.
TEN_ROWS = [[0, 1]] * 5 + [[2]] * 5


def summary(rules):
    return [
        (
            r.antecedent,
            r.consequent,
            r.is_negative,
            r.measure_value,
            r.frequency_x,
            r.frequency_xa,
            r.frequency_a,
        )
        for r in rules
    ]


def test_result_of_the_worked_example():
    rules = find(TEN_ROWS, 2)
    assert type(rules) is list
    assert summary(rules) == [
        ([0], 1, False, rules[0].measure_value, 5, 5, 5),
        ([1], 0, False, rules[0].measure_value, 5, 5, 5),
    ]
    assert rules[0].measure_value == rules[1].measure_value
    assert rules[0].measure_value == pytest.approx(-math.log(252), rel=1e-12)


def test_three_rows_can_never_reach_the_default_threshold():
    assert find([[0, 1], [0, 1], [2]], 2) == []


DEFAULTS = {
    "q": 100,
    "l_max": 3,
    "t_type": 1,
    "m_threshold": 0.05,
    "min_fr": 1,
    "min_cf": 0.0,
    "measure_type": 1,
    "required_consequents": None,
    "excluded_consequents": None,
    "excluded_attributes": None,
    "constraints": None,
    "consequent_only": None,
}


def test_defaults_are_the_documented_values():
    expected = summary(find(TEN_ROWS, 2))
    assert summary(find(TEN_ROWS, 2, **DEFAULTS)) == expected
    assert summary(find(TEN_ROWS, 2, *DEFAULTS.values())) == expected
    assert summary(find(data=TEN_ROWS, k=2)) == expected


@pytest.mark.parametrize(
    ("kwargs", "same_as"),
    [
        ({"m_threshold": 1}, {"m_threshold": 1.0}),
        ({"t_type": True}, {"t_type": 1}),
        ({"min_cf": 0}, {}),
        ({"required_consequents": None}, {}),
        ({"constraints": [(0, 1)]}, {"constraints": ((0, 1),)}),
        ({"excluded_attributes": range(3, 5)}, {"excluded_attributes": [3, 4]}),
        ({"excluded_consequents": b"\x05"}, {"excluded_consequents": [5]}),
    ],
)
def test_equivalent_argument_forms(kwargs, same_as):
    assert summary(find(TEN_ROWS, 2, **kwargs)) == summary(find(TEN_ROWS, 2, **same_as))


def test_empty_required_consequents_allows_none():
    assert find(TEN_ROWS, 2, required_consequents=[]) == []
    assert find(TEN_ROWS, 2, excluded_consequents=[]) != []


@pytest.mark.parametrize(
    "rows",
    [
        tuple(map(tuple, TEN_ROWS)),
        [range(2)] * 5 + [range(2, 3)] * 5,
        [b"\x00\x01"] * 5 + [b"\x02"] * 5,
    ],
    ids=["tuples", "ranges", "bytes"],
)
def test_sequence_kinds_as_data(rows):
    assert summary(find(rows, 2)) == summary(find(TEN_ROWS, 2))


def test_q_limits_the_result_and_indices_above_k_are_ignored():
    assert len(find(TEN_ROWS, 2, q=1)) == 1
    assert find(TEN_ROWS, 2, q=0) == []
    with_extra = [row + [7] for row in TEN_ROWS]
    assert summary(find(with_extra, 2)) == summary(find(TEN_ROWS, 2))


def exact(message):
    return "^" + re.escape(message) + "$"


@pytest.mark.parametrize(
    ("args", "kwargs", "exception_type", "pattern"),
    [
        (
            tuple(range(15)),
            {},
            TypeError,
            exact(
                "find_rules_from_data() takes from 2 to 14 positional arguments but 15 were given"
            ),
        ),
        (
            (),
            {"data": [[0]], "k": 0, "l_maxx": 3},
            TypeError,
            exact("find_rules_from_data() got an unexpected keyword argument 'l_maxx'"),
        ),
        (
            ([[0]], 0),
            {"k": 0},
            TypeError,
            exact("find_rules_from_data() got multiple values for argument 'k'"),
        ),
        (
            ([[0]],),
            {},
            TypeError,
            exact("find_rules_from_data() missing 1 required positional argument: 'k'"),
        ),
        (
            (),
            {},
            TypeError,
            exact("find_rules_from_data() missing 2 required positional arguments: 'data' and 'k'"),
        ),
        (("abc", 1), {}, TypeError, "^argument 'data': "),
        ((["ab"], 1), {}, TypeError, "^argument 'data': "),
        (
            (5, 1),
            {},
            TypeError,
            exact("argument 'data': 'int' object cannot be converted to 'Sequence'"),
        ),
        (
            ({(0, 1)}, 1),
            {},
            TypeError,
            exact("argument 'data': 'set' object cannot be converted to 'Sequence'"),
        ),
        (
            ([[0]], 0),
            {"t_type": 256},
            OverflowError,
            exact("out of range integral type conversion attempted"),
        ),
        (
            ([[0]], 0),
            {"measure_type": -1},
            OverflowError,
            exact("out of range integral type conversion attempted"),
        ),
        (([[0]], 0), {"q": None}, TypeError, "^argument 'q': "),
        (([[0]], 0), {"l_max": 1.0}, TypeError, "^argument 'l_max': "),
        (([[0]], 0), {"m_threshold": None}, TypeError, "^argument 'm_threshold': "),
        (([[0]], 0), {"min_cf": "0.5"}, TypeError, "^argument 'min_cf': "),
        (([[0]], 0), {"min_fr": -1}, OverflowError, "^(?!argument)"),
        (
            ([[0]], 0),
            {"required_consequents": "0"},
            TypeError,
            "^argument 'required_consequents': ",
        ),
        (
            ([[0]], 0),
            {"consequent_only": {0}},
            TypeError,
            exact("argument 'consequent_only': 'set' object cannot be converted to 'Sequence'"),
        ),
        (
            ([[0]], 0),
            {"constraints": [[0, 1]]},
            TypeError,
            exact("argument 'constraints': 'list' object cannot be converted to 'PyTuple'"),
        ),
        (
            ([[0]], 0),
            {"constraints": [(0, 1, 2)]},
            TypeError,
            exact("argument 'constraints': expected tuple of length 2, but got tuple of length 3"),
        ),
    ],
)
def test_refusals(args, kwargs, exception_type, pattern):
    with pytest.raises(exception_type, match=pattern) as caught:
        find(*args, **kwargs)
    assert type(caught.value) is exception_type


def test_negative_index_in_data_is_an_unnamed_overflow():
    with pytest.raises(OverflowError) as caught:
        find([[0, -1]], 1)
    assert "data" not in str(caught.value)
