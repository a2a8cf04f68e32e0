"""The Rule class: a read-only, constructor-less view of one rule record."""

from __future__ import annotations

import math
import re

import pytest

import varnica_bnb_extension as ext

FIELDS = (
    "antecedent",
    "consequent",
    "is_negative",
    "measure_value",
    "frequency_x",
    "frequency_xa",
    "frequency_a",
)

# Attributes 0 and 1 mostly together, attribute 2 mostly apart from both: positive rules
# between 0 and 1, negative rules between either of them and 2. (A negative rule needs its
# itemset to occur at all, hence the few mixed rows.)
PLANTED = [[0, 1]] * 10 + [[2]] * 10 + [[0, 2]] * 3 + [[1, 2]] * 3


@pytest.fixture(scope="module")
def rules():
    found = ext.find_rules_from_data(PLANTED, 2, t_type=3)
    assert found, "the planted dependency must produce rules"
    return found


def test_attribute_types_and_invariants(rules):
    for rule in rules:
        assert isinstance(rule, ext.Rule)
        assert type(rule.antecedent) is list
        assert all(type(a) is int for a in rule.antecedent)
        assert rule.antecedent == sorted(set(rule.antecedent))
        assert rule.consequent not in rule.antecedent
        assert type(rule.is_negative) is bool
        assert type(rule.measure_value) is float
        # Default measure: ln p, at most ln 0.05 for a retained rule.
        assert rule.measure_value <= math.log(0.05)
        for count in (rule.frequency_x, rule.frequency_xa, rule.frequency_a):
            assert type(count) is int and 0 <= count <= len(PLANTED)
        assert rule.frequency_xa <= rule.frequency_x
        assert rule.frequency_xa <= rule.frequency_a
    assert {rule.is_negative for rule in rules} == {False, True}


def test_attributes_match_the_data(rules):
    n = len(PLANTED)
    for rule in rules:
        x_rows = [row for row in PLANTED if set(rule.antecedent) <= set(row)]
        with_a = sum(rule.consequent in row for row in PLANTED)
        xa = sum(rule.consequent in row for row in x_rows)
        assert rule.frequency_x == len(x_rows)
        if rule.is_negative:
            assert (rule.frequency_xa, rule.frequency_a) == (len(x_rows) - xa, n - with_a)
        else:
            assert (rule.frequency_xa, rule.frequency_a) == (xa, with_a)


def test_antecedent_is_a_fresh_list_on_every_read(rules):
    rule = rules[0]
    first = rule.antecedent
    second = rule.antecedent
    assert first == second and first is not second
    first.append(99)
    assert rule.antecedent == second


def test_attribute_table_in_field_order():
    getters = [
        name
        for name, value in vars(ext.Rule).items()
        if type(value).__name__ == "getset_descriptor"
    ]
    assert getters == list(FIELDS)
    assert all(getattr(ext.Rule, name).__doc__ is None for name in FIELDS)


@pytest.mark.parametrize("name", FIELDS)
def test_attributes_are_read_only(rules, name):
    rule = rules[0]
    with pytest.raises(AttributeError):
        setattr(rule, name, getattr(rule, name))
    with pytest.raises(AttributeError):
        delattr(rule, name)


def test_no_other_attributes_can_be_set(rules):
    with pytest.raises(AttributeError):
        rules[0].extra = 1
    assert not hasattr(rules[0], "__dict__")


@pytest.mark.parametrize(("args", "kwargs"), [((), {}), ((1, 2), {}), ((), {"antecedent": [0]})])
def test_no_constructor(args, kwargs):
    with pytest.raises(TypeError, match="^No constructor defined for Rule$"):
        ext.Rule(*args, **kwargs)
    with pytest.raises(TypeError):
        object.__new__(ext.Rule)


def test_class_properties(rules):
    assert ext.Rule.__name__ == "Rule"
    assert ext.Rule.__module__ == "builtins"
    assert ext.Rule.__doc__ is None
    assert ext.Rule.__bases__ == (object,)
    assert ext.Rule.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Derived", (ext.Rule,), {})
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(rules[0])


def test_default_repr_and_identity_comparison(rules):
    rule = rules[0]
    assert re.fullmatch(r"<builtins\.Rule object at 0x[0-9a-f]+>", repr(rule))
    assert str(rule) == repr(rule)
    same_again = ext.find_rules_from_data(PLANTED, 2, t_type=3)[0]
    assert rule != same_again
    assert rule == rule
    assert hash(rule) == hash(rule) and hash(rule) != hash(same_again)


def test_rules_outlive_their_list():
    rule = ext.find_rules_from_data(PLANTED, 2)[0]
    import gc

    gc.collect()
    assert rule.antecedent in ([0], [1])
