"""Paths and data shared by the companion's tests (kept out of conftest.py so that test modules
can import them by a name no other test folder uses)."""

from __future__ import annotations

import importlib.util
import random
from pathlib import Path
from types import ModuleType

REPO = Path(__file__).resolve().parents[3]
MAKE_BASKETS = REPO / "examples" / "make_baskets.py"
# Item labels that are HTML, or look like it, which a page must show as written.
MARKUP_LABELS = ["</script><b>bold", "a & b", 'say "hi"', "plain"]


def example_module() -> ModuleType:
    """The example generator, loaded from its file."""
    spec = importlib.util.spec_from_file_location("make_baskets", MAKE_BASKETS)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def planted_baskets(count: int, seed: int) -> list[list[str]]:
    make_baskets = example_module()
    rng = random.Random(seed)
    return [make_baskets.make_basket(rng) for _ in range(count)]


def rules_of_labels(labels: list[str]):  # -> varnica.RuleList, imported late for spawned workers
    """Rules of both signs, antecedents of one and two labels, over baskets of `labels`: the
    first two imply the third, the fourth excludes the fifth."""
    import varnica

    rng = random.Random(5)
    baskets = []
    for _ in range(400):
        basket = {label for label in labels if rng.random() < 0.4}
        if labels[0] in basket and labels[1] in basket:
            basket.add(labels[2])
        if labels[3] in basket:
            basket.discard(labels[4])
        baskets.append(basket)
    transactions = varnica.Transactions.from_baskets(baskets)
    return varnica.find_rules(transactions, q=60, rules="both", threshold=1.0)
