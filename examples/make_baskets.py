"""Write an example basket file with planted dependencies (standard library only, seeded).

One basket per line, item names separated by commas, as `varnica rules` reads them:

    python examples/make_baskets.py baskets.csv
    varnica rules baskets.csv -q 10

Every item enters a basket independently with its own base rate; then these dependencies are
planted, so that a rule search should find them near the top:

    bread and butter    -> jam           (jam 5 % of baskets otherwise, 60 % with both)
    pasta               -> tomato sauce  (8 % otherwise, 70 % with pasta)
    cereal              -> milk          (30 % otherwise, 85 % with cereal)
    diapers             -> beer          (10 % otherwise, 55 % with diapers)
    tea                 -> not coffee    (40 % otherwise, 5 % with tea)
"""

from __future__ import annotations

import argparse
import random
import sys

# Items that enter a basket independently, with their base rates.
BASE_RATES = {
    "apples": 0.15,
    "bananas": 0.2,
    "bread": 0.3,
    "butter": 0.25,
    "cereal": 0.12,
    "cheese": 0.18,
    "chicken": 0.14,
    "chocolate": 0.12,
    "diapers": 0.06,
    "eggs": 0.22,
    "onions": 0.16,
    "pasta": 0.15,
    "potatoes": 0.18,
    "rice": 0.1,
    "soap": 0.05,
    "tea": 0.2,
    "tomatoes": 0.16,
    "water": 0.25,
    "yogurt": 0.18,
    # Rarities: their pairs can never reach significance, which Tarone's correction exploits.
    "absinthe": 0.001,
    "caviar": 0.0008,
    "kumquats": 0.0015,
    "quail eggs": 0.002,
    "saffron": 0.001,
    "truffle oil": 0.0012,
}

# Planted items: (item, the items that drive it, rate when all of them are in the basket,
# rate otherwise).
PLANTED = (
    ("jam", {"bread", "butter"}, 0.6, 0.05),
    ("tomato sauce", {"pasta"}, 0.7, 0.08),
    ("milk", {"cereal"}, 0.85, 0.3),
    ("beer", {"diapers"}, 0.55, 0.1),
    ("coffee", {"tea"}, 0.05, 0.4),
)


def make_basket(rng: random.Random) -> list[str]:
    basket = {item for item, rate in BASE_RATES.items() if rng.random() < rate}
    for item, drivers, rate_with, rate_without in PLANTED:
        if rng.random() < (rate_with if drivers <= basket else rate_without):
            basket.add(item)
    if not basket:
        basket.add(rng.choice(sorted(BASE_RATES)))
    items = sorted(basket)
    rng.shuffle(items)  # real baskets list their items in no particular order
    return items


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", help="the file to write, or - for standard output")
    parser.add_argument("--baskets", type=int, default=2000, help="how many baskets (2000)")
    parser.add_argument("--seed", type=int, default=20240601, help="the random seed")
    options = parser.parse_args()
    rng = random.Random(options.seed)
    lines = [",".join(make_basket(rng)) + "\n" for _ in range(options.baskets)]
    if options.output == "-":
        sys.stdout.writelines(lines)
    else:
        with open(options.output, "w", encoding="utf-8", newline="\n") as handle:
            handle.writelines(lines)


if __name__ == "__main__":
    main()
