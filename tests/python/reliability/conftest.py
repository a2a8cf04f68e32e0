"""Settings shared by the reliability tests.

The fuzz tests take their example counts from the hypothesis profile "reliability", chosen
here: `VARNICA_FUZZ_PROFILE` names it (dev, ci or sanitize); otherwise CI runs get "ci" and
everyone else "dev". Every profile is deterministic (derandomized, no example database), so a
failure in CI is a failure on every machine. The profile only sets the unit of examples; each
test scales it by its weight (see test_fuzz_arguments.py).
"""

from __future__ import annotations

import os

from hypothesis import HealthCheck, settings

# Examples per weight unit; the fuzz tests add up to 20 units.
EXAMPLES_PER_UNIT = {"dev": 250, "ci": 5000, "sanitize": 500}


def _chosen_profile() -> str:
    name = os.environ.get("VARNICA_FUZZ_PROFILE")
    if name:
        if name not in EXAMPLES_PER_UNIT:
            raise ValueError(f"VARNICA_FUZZ_PROFILE must be one of {sorted(EXAMPLES_PER_UNIT)}")
        return name
    return "ci" if os.environ.get("CI") else "dev"


settings.register_profile(
    "reliability",
    max_examples=EXAMPLES_PER_UNIT[_chosen_profile()],
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
