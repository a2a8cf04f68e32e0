"""Holm's, Benjamini-Hochberg's and Benjamini-Yekutieli's corrections, against scipy's adjusted
p-values and a hand computation, alone and as the holdout test's correction."""

from __future__ import annotations

import csv
import io
import math
import random
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from scipy.stats import false_discovery_control

from varnica import Transactions, find_rules
from varnica.__main__ import main
from varnica._significance import corrected


def _holm_rejected(p: list[float], alpha: float) -> set[int]:
    rejected = set()
    for rank, position in enumerate(sorted(range(len(p)), key=p.__getitem__)):
        if p[position] > alpha / (len(p) - rank):
            break
        rejected.add(position)
    return rejected


def _rejected(p: list[float], alpha: float, correction: str) -> set[int]:
    if correction == "holm":
        return _holm_rejected(p, alpha)
    # A p of 1 computed in logarithms may come out a rounding error above it.
    adjusted = false_discovery_control(np.minimum(p, 1.0), method=correction)
    return {i for i, value in enumerate(adjusted) if value <= alpha}


def _random_p_values(rng: random.Random) -> list[float]:
    m = rng.randint(1, 40)
    # Some true effects (tiny p), the rest uniform, and repeated values as discrete tests give.
    p = [rng.random() ** rng.choice([1, 1, 4, 30]) for _ in range(m)]
    for _ in range(m // 4):
        p[rng.randrange(m)] = p[rng.randrange(m)]
    return p


@pytest.mark.parametrize("correction", ["holm", "bh", "by"])
def test_random_p_values_are_rejected_as_scipy_adjusts_them(correction: Any) -> None:
    rng = random.Random(11)
    some_rejected = 0
    for _ in range(300):
        p = _random_p_values(rng)
        alpha = rng.choice([0.01, 0.05, 0.2])
        tested = corrected([math.log(value) for value in p], alpha, correction)
        got = {i for i, (_, rejected) in enumerate(tested) if rejected}
        # Away from a p that lies on its critical value within rounding, the sets agree.
        assert got == _rejected(p, alpha, correction), (p, alpha)
        for value, (ln_critical, rejected) in zip(p, tested):
            # Holm's critical p is its rank's (a step-down stops at the first p above its
            # own); the step-up corrections reject exactly the p at or below one bound.
            if correction != "holm" or rejected:
                assert rejected is (math.log(value) <= ln_critical)
        some_rejected += bool(got)
    assert some_rejected > 50


def test_step_up_rejects_past_a_p_above_its_own_bound() -> None:
    # p sorted: 0.001 (bound 0.0125), 0.03 (0.025), 0.035 (0.0375), 0.9 (0.05): BH rejects
    # the first three, although the second lies above its own bound; Holm stops at it.
    p = [0.9, 0.03, 0.001, 0.035]
    ln_p = [math.log(value) for value in p]
    assert [r for _, r in corrected(ln_p, 0.05, "bh")] == [False, True, True, True]
    assert [r for _, r in corrected(ln_p, 0.05, "holm")] == [False, False, True, False]
    # BY divides alpha by 1 + 1/2 + 1/3 + 1/4: only 0.001 stays within 0.05 / 2.083 / 4.
    by = corrected(ln_p, 0.05, "by")
    assert [r for _, r in by] == [False, False, True, False]
    assert all(math.exp(c) == pytest.approx(0.05 / (25 / 12) / 4, rel=1e-12) for c, _ in by)


def test_p_values_below_the_smallest_double_keep_their_order() -> None:
    ln_p = [-2000.0, -1999.0, math.log(0.5)]
    assert [r for _, r in corrected(ln_p, 0.05, "bh")] == [True, True, False]


@pytest.mark.parametrize("correction", ["holm", "bh", "by"])
def test_holdout_applies_the_correction_to_the_holdout_p_values(
    planted: Transactions, correction: Any
) -> None:
    found = find_rules(
        planted, q=60, rules="both", significance="holdout", seed=5, correction=correction
    )
    p = [rule.holdout_p_value for rule in found]
    assert {i for i, rule in enumerate(found) if rule.significant} == _rejected(p, 0.05, correction)
    # The split and the rules are those of Holm's run: only the verdicts differ.
    holm = find_rules(planted, q=60, rules="both", significance="holdout", seed=5)
    assert [r.holdout_ln_p for r in holm] == [r.holdout_ln_p for r in found]


def test_false_discovery_rate_rejects_at_least_what_holm_rejects(planted: Transactions) -> None:
    common: dict[str, Any] = {"q": 80, "rules": "both", "significance": "holdout", "seed": 2}
    counts = {
        correction: sum(bool(r.significant) for r in find_rules(planted, **common, correction=c))
        for correction, c in [("holm", "holm"), ("bh", "bh")]
    }
    assert counts["bh"] >= counts["holm"] > 0


def test_a_correction_needs_the_holdout_test(planted: Transactions) -> None:
    with pytest.raises(ValueError, match="correction applies with significance='holdout'"):
        find_rules(planted, significance="layered", correction="bh")
    with pytest.raises(ValueError, match="correction must be one of 'holm', 'bh', 'by'"):
        find_rules(planted, significance="holdout", correction="fdr")


def test_command_line_correction(
    planted_file: Path, capsys: pytest.CaptureFixture[str], planted: Transactions
) -> None:
    arguments = [str(planted_file), "--significance", "holdout", "--seed", "5", "--format"]
    assert main(["rules", *arguments, "csv", "--correction", "by", "-q", "60"]) == 0
    rows = list(csv.DictReader(io.StringIO(capsys.readouterr().out)))
    expected = find_rules(planted, q=60, significance="holdout", seed=5, correction="by")
    assert [row["significant"] == "true" for row in rows] == [r.significant for r in expected]
    assert main(["rules", str(planted_file), "--correction", "bh"]) == 2
    assert "--correction is the correction of --significance holdout" in capsys.readouterr().err
