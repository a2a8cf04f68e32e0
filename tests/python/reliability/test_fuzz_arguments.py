"""Arbitrary Python values for every parameter of every callable of the extension.

Each example is one call with positional and keyword arguments drawn from a mix of plausible
and hostile values. The argument model (argument_model.py) predicts the outcome from the
documented binding and conversion rules; the test checks the extension against it:

- a predicted refusal must be raised with the same exception type, and with the exact
  message where its form is fixed (binding errors, the sequence and pair refusals, prefixed
  TypeErrors), with the "argument '{name}': " prefix on every conversion TypeError and
  without it on everything else;
- a predicted success must return the same result as the same call with the plain Python
  values that the model says the native code received (two configurations, one answer);
- the only resource outcomes are MemoryError for absurd sizes and the documented internal
  failure "capacity overflow" for a `q` whose reservation exceeds any allocation.

Sizes are kept small so that successful calls are fast: k is either at most 12 (at most 8192
itemsets, whatever the other arguments) or absurd (at least 2^40).
"""

from __future__ import annotations

import math

import pytest
from hypothesis import assume, event, given, note, settings
from hypothesis import strategies as st

import varnica_bnb_extension as ext

from . import argument_model as model
from .hostile_values import (
    Boom,
    FailingIndex,
    FailsMidway,
    LyingLen,
    RefusingIndex,
    anything,
    hostile_attribute_lists,
    hostile_pairs,
    hostile_rows,
    integer_like,
    leaves,
    real_like,
    valid_attribute_lists,
    valid_pairs,
    valid_rows,
)
from .support import UNDER_ASAN

BASE = settings.get_profile("reliability")

LARGEST_FAST_K = 12
ABSURD_K = 2**40
# A reservation of q + 1 rule entries this large may fail for lack of memory; past 2^56
# entries it exceeds the largest allocation and is the documented "capacity overflow".
LARGE_Q = 2**26
IMPOSSIBLE_Q = 2**56


def weighted(weight: int) -> settings:
    return settings(BASE, max_examples=BASE.max_examples * weight)


def is_internal_error(failure: BaseException | None) -> bool:
    return failure is not None and type(failure).__bases__ == (BaseException,)


def attempt(function, args, kwargs):
    """(result, None) or (None, exception): every exception, BaseException included."""
    try:
        return function(*args, **kwargs), None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as failure:  # noqa: BLE001 - the outcome is what is being checked
        return None, failure


def describe(result, failure: BaseException | None) -> str:
    """The kind of outcome, for hypothesis's statistics (--hypothesis-show-statistics)."""
    if failure is not None:
        return f"raised {type(failure).__name__}"
    if isinstance(result, list):
        return "returned rules" if result else "returned no rules"
    return f"returned {type(result).__name__}"


def check_refusal(failure: BaseException | None, expected: model.Expected) -> None:
    assert failure is not None, f"expected {expected.error.__name__}, but the call succeeded"
    assert type(failure) is expected.error, (
        f"expected {expected.error.__name__}, got {type(failure).__name__}: {failure}"
    )
    message = str(failure)
    if expected.message is not None:
        assert message == expected.message
    if expected.prefix is not None:
        assert message.startswith(expected.prefix), message
    if expected.forbidden_prefix is not None:
        assert not message.startswith(expected.forbidden_prefix), message
    if expected.cause is not None:
        assert type(failure.__cause__) is expected.cause


# --- how calls are drawn --------------------------------------------------------------------

BOGUS_KEYWORDS = ("K", "data_", "alpha ", "ķ", "", "\udc80", "self", "kwargs", "Q")


@st.composite
def calls(draw, descriptor: model.Descriptor, values: dict[str, tuple]):
    """(args, kwargs) for `descriptor`.

    Each parameter is present or not; up to two of them get a hostile value (of their kind,
    or anything at all) and the rest a valid one in any accepted form. A prefix of the present
    parameters goes positionally, the rest as keywords in any order, and now and then the call
    has a binding fault: too many positional arguments, a duplicate, or an unknown keyword.
    """
    names = descriptor.parameters
    # Few draws per call: hypothesis spends most of a fuzz run's time per draw.
    shuffler = draw(st.randoms(use_true_random=True))
    hostile = shuffler.sample(names, min(len(names), shuffler.choice((0, 0, 1, 2))))
    present = {}
    for position, name in enumerate(names):
        chance_missing = 0.02 if position < descriptor.required else 0.5
        if shuffler.random() >= chance_missing:
            valid, odd = values[name]
            if name not in hostile:
                present[name] = draw(valid)
            else:
                present[name] = draw(odd if shuffler.random() < 0.75 else anything)
    positional_count = shuffler.randint(0, len(names))
    args = []
    for name in names[:positional_count]:
        if name not in present:
            break
        args.append(present[name])
    keyword_names = [n for n in names[len(args) :] if n in present]
    shuffler.shuffle(keyword_names)
    kwargs = {name: present[name] for name in keyword_names}

    fault = shuffler.choice(("none",) * 45 + ("too_many", "duplicate", "unknown"))
    if fault == "too_many":
        args = [present.get(name, 0) for name in names]
        args += [draw(leaves) for _ in range(shuffler.randint(1, 2))]
    elif fault == "duplicate" and args:
        name = shuffler.choice(names[: len(args)])
        items = list(kwargs.items())
        items.insert(shuffler.randint(0, len(items)), (name, draw(leaves)))
        kwargs = dict(items)
    elif fault == "unknown":
        key = shuffler.choice(BOGUS_KEYWORDS)
        if key not in names:
            items = list(kwargs.items())
            items.insert(shuffler.randint(0, len(items)), (key, draw(leaves)))
            kwargs = dict(items)
    return args, kwargs


# Each parameter: (valid values in every accepted form, hostile values of its kind).
counts = (
    st.one_of(st.sampled_from((1, 2, 5, 10, 100, 1000)), st.integers(0, 50)),
    integer_like,
)
lengths = (st.sampled_from((2, 3, 4, 2, 3, 4, 0, 1, 5, 6)), integer_like)
frequencies = (st.sampled_from((1, 2, 1, 2, 0, 3, 4)), integer_like)
rule_kinds = (st.sampled_from((1, 2, 3, 1, 2, 3, 0, 4, 255, True)), integer_like)
measure_kinds = (st.sampled_from((1, 2, 3, 4, 5, 0, 6, 7, 255, True)), integer_like)
reals = (
    st.one_of(st.sampled_from((0.05, 0.5, 1.0, 0.05, 0.5, 1.0, 1e-3, 0.0, 1)), st.floats(0, 2)),
    real_like,
)
optional_lists = (st.one_of(st.none(), valid_attribute_lists), hostile_attribute_lists)

FIND_RULES_VALUES = {
    "data": (valid_rows, hostile_rows),
    "k": (
        st.one_of(st.just(LARGEST_FAST_K), st.sampled_from(range(LARGEST_FAST_K + 1))),
        st.one_of(st.integers(ABSURD_K, 2**64 - 1), integer_like),
    ),
    "q": counts,
    "l_max": lengths,
    "t_type": rule_kinds,
    "m_threshold": reals,
    "min_fr": frequencies,
    "min_cf": reals,
    "measure_type": measure_kinds,
    "required_consequents": optional_lists,
    "excluded_consequents": optional_lists,
    "excluded_attributes": optional_lists,
    "constraints": (st.one_of(st.none(), valid_pairs), hostile_pairs),
    "consequent_only": optional_lists,
}

TARONE_VALUES = {
    "data": FIND_RULES_VALUES["data"],
    "k": FIND_RULES_VALUES["k"],
    "alpha": (st.one_of(st.none(), reals[0]), reals[1]),
}

ALPHA_VALUES = {"alpha": reals}


# --- what a result looks like, bit for bit --------------------------------------------------


def rules_signature(found) -> list[tuple]:
    assert type(found) is list
    signature = []
    for rule in found:
        assert type(rule) is ext.Rule
        signature.append(
            (
                tuple(rule.antecedent),
                rule.consequent,
                rule.is_negative,
                float.hex(rule.measure_value),
                rule.frequency_x,
                rule.frequency_xa,
                rule.frequency_a,
            )
        )
    return signature


def tarone_signature(result) -> tuple:
    assert type(result) is ext.TaroneResult
    return (
        repr(result),
        result.n_items,
        result.n_transactions,
        result.n_hypotheses,
        None if result.alpha is None else float.hex(result.alpha),
        result.m_eff,
        None if result.threshold is None else float.hex(result.threshold),
        [(float.hex(p), count) for p, count in result.spectrum],
    )


def expected_largest_attribute(converted_k: int) -> model.Expected | None:
    """The expectation that a k outside the fast range imposes, if any."""
    if converted_k >= ABSURD_K:
        return model.Expected(MemoryError)
    return None


def predict(descriptor, parameters, args, kwargs) -> model.Expected:
    expected = model.expect(descriptor, parameters, args, kwargs)
    if expected.error is None and "k" in expected.converted:
        k = expected.converted["k"]
        assume(k <= LARGEST_FAST_K or k >= ABSURD_K)
        expected = expected_largest_attribute(k) or expected
        # The address sanitizer's operator new reports an impossible allocation and aborts
        # instead of throwing std::bad_alloc, so MemoryError cannot be seen under it.
        assume(not (UNDER_ASAN and expected.error is MemoryError))
    note(f"expected: {expected}")
    return expected


def outcome_of(function, descriptor, parameters, call):
    """Makes the call and checks a predicted refusal. Returns None when the call was refused
    as predicted, else (the converted values, the result, the exception or None)."""
    args, kwargs = call
    expected = predict(descriptor, parameters, args, kwargs)
    result, failure = attempt(function, args, kwargs)
    note(f"outcome: {result!r} / {failure!r}")
    event(describe(result, failure))
    if expected.error is not None:
        check_refusal(failure, expected)
        return None
    return expected.converted, result, failure


# --- the tests ------------------------------------------------------------------------------


@weighted(8)
@given(call=calls(model.FIND_RULES, FIND_RULES_VALUES))
def test_find_rules_from_data_with_arbitrary_arguments(call):
    outcome = outcome_of(
        ext.find_rules_from_data, model.FIND_RULES, model.FIND_RULES_PARAMETERS, call
    )
    if outcome is None:
        return
    converted, found, failure = outcome
    q = converted["q"]
    if q >= LARGE_Q and isinstance(failure, MemoryError):
        return
    if q >= IMPOSSIBLE_Q and is_internal_error(failure):
        assert str(failure) == "capacity overflow"
        return
    assert failure is None, f"unexpected {type(failure).__name__}: {failure}"
    assert len(found) <= q
    reference = ext.find_rules_from_data(**converted)
    assert rules_signature(found) == rules_signature(reference)


@weighted(6)
@given(call=calls(model.TARONE, TARONE_VALUES))
def test_tarone_with_arbitrary_arguments(call):
    outcome = outcome_of(ext.tarone, model.TARONE, model.TARONE_PARAMETERS, call)
    if outcome is None:
        return
    converted, result, failure = outcome
    assert failure is None, f"unexpected {type(failure).__name__}: {failure}"
    n_items = converted["k"] + 1
    assert result.n_items == n_items
    assert result.n_hypotheses == n_items * (n_items - 1) // 2
    reference = ext.tarone(**converted)
    assert tarone_signature(result) == tarone_signature(reference)


TARONE_RESULTS = (
    ext.tarone([], 0),
    ext.tarone([[0, 1], [0, 1], [0, 2], [1]], 2, 0.05),
    ext.tarone([[a for a in range(12) if (r >> a % 5) & 1 or a == r % 12] for r in range(40)], 11),
)


@pytest.mark.parametrize("method", ["m_eff_at", "threshold_at"])
@weighted(3)
@given(data=st.data())
def test_tarone_result_methods_with_arbitrary_arguments(method, data):
    result = data.draw(st.sampled_from(TARONE_RESULTS), label="result")
    descriptor = model.M_EFF_AT if method == "m_eff_at" else model.THRESHOLD_AT
    call = data.draw(calls(descriptor, ALPHA_VALUES), label="call")
    outcome = outcome_of(getattr(result, method), descriptor, model.METHOD_PARAMETERS, call)
    if outcome is None:
        return
    converted, value, failure = outcome
    assert failure is None, f"unexpected {type(failure).__name__}: {failure}"
    alpha = converted["alpha"]
    m_eff = result.m_eff_at(alpha)
    assert type(m_eff) is int
    assert 1 <= m_eff <= max(1, result.n_hypotheses)
    if method == "m_eff_at":
        assert value == m_eff
    else:
        assert type(value) is float
        assert float.hex(value) == float.hex(alpha / m_eff) or (
            math.isnan(value) and math.isnan(alpha)
        )


# --- cases that fuzzing found, kept as plain tests -------------------------------------------


@pytest.mark.parametrize(
    ("function", "data", "k"),
    [
        (ext.tarone, [[0]], 2**40),
        (ext.tarone, [], 2**60 - 1),  # more columns than a vector can hold
        (ext.tarone, [[0]], 2**62),  # more words than a vector can hold
        (ext.find_rules_from_data, [], 2**61),
        (ext.find_rules_from_data, [[0, 1]], 2**64 - 2),
    ],
)
@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer aborts on impossible allocations")
def test_an_absurd_k_is_a_memory_error(function, data, k):
    with pytest.raises(MemoryError):
        function(data, k)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"data": LyingLen([[0, 1], [0, 1]]), "k": 1}, None),
        ({"data": [LyingLen([0, 1])], "k": 1}, None),
        ({"data": FailsMidway([[0, 1]] * 10), "k": 1}, Boom),
        ({"data": [[0], [FailingIndex()]], "k": 1}, Boom),
        ({"data": [[0, RefusingIndex()]], "k": 1}, TypeError),
    ],
)
def test_misbehaving_sequences(kwargs, error):
    result, failure = attempt(ext.tarone, (), kwargs)
    if error is None:
        assert failure is None
        assert result.n_items == 2
        assert result.spectrum == [(pytest.approx(1.0), 1)]
    else:
        assert type(failure) is error


def test_a_renamed_type_error_keeps_its_cause():
    _, failure = attempt(ext.tarone, ([[RefusingIndex()]], 1), {})
    assert type(failure) is TypeError
    assert str(failure) == "argument 'data': this index refuses"
    assert type(failure.__cause__) is Boom
