"""A tour of varnica_bnb_extension on a small dataset with planted dependencies.

Generates seeded baskets (standard library only) in which a few dependencies are planted:

  * attributes 1 and 2 together make attribute 7 very likely;
  * attribute 3 makes attribute 4 unlikely;
  * attributes 10 and 11 nearly always occur together;
  * attributes 12 to 19 are rare, so no pair of them can ever reach a small p-value:
    Tarone's correction does not count those tests.

It then prints the Tarone analysis of all attribute pairs (how many of the pairwise Fisher
tests can count at all, and the corrected per-test cutoff) and the best rules that
find_rules_from_data reports, positive and negative, in an aligned table.

Run:  python examples/demo.py [--seed N] [--rows N] [--top N]
"""

from __future__ import annotations

import argparse
import math
import random

import varnica_bnb_extension as ext

N_ATTRIBUTES = 20  # attributes 0 .. 19
COMMON = range(12)  # attributes 0 .. 11 occur often, 12 .. 19 rarely
COMMON_DENSITY = 0.3
RARE_DENSITY = 0.002


def planted_baskets(seed: int, n_rows: int) -> list[list[int]]:
    rng = random.Random(seed)
    rows = []
    for _ in range(n_rows):
        present = {
            a
            for a in range(N_ATTRIBUTES)
            if rng.random() < (COMMON_DENSITY if a in COMMON else RARE_DENSITY)
        }
        if {1, 2} <= present and rng.random() < 0.9:
            present.add(7)
        if 3 in present and rng.random() < 0.95:
            present.discard(4)
        if 10 in present and rng.random() < 0.95:
            present.add(11)
        rows.append(sorted(present))
    return rows


def show_tarone(data: list[list[int]], k: int) -> None:
    result = ext.tarone(data, k, alpha=0.05)
    print("Tarone's effective number of tests over all attribute pairs")
    print(f"  {result!r}")
    print(
        f"  {result.n_transactions} transactions, {result.n_items} attributes, "
        f"{len(result.spectrum)} distinct minimal p-values"
    )
    print()
    print(f"  {'alpha':>8}  {'m_eff':>6}  {'Bonferroni':>12}  {'Tarone cutoff':>14}")
    for alpha in (0.1, 0.05, 0.01, 0.001):
        bonferroni = alpha / result.n_hypotheses
        print(
            f"  {alpha:>8g}  {result.m_eff_at(alpha):>6}  {bonferroni:>12.3e}  "
            f"{result.threshold_at(alpha):>14.3e}"
        )
    print()


def rule_text(rule: ext.Rule) -> str:
    antecedent = ", ".join(str(a) for a in rule.antecedent)
    consequent = f"not {rule.consequent}" if rule.is_negative else str(rule.consequent)
    return f"{{{antecedent}}} -> {consequent}"


def show_rules(data: list[list[int]], k: int, top: int) -> None:
    rules = ext.find_rules_from_data(data, k, q=top, t_type=3)
    print(f"The {len(rules)} best rules (positive and negative, Fisher's exact test)")
    header = ("rule", "ln p", "p", "fr(X)", "fr(XA)", "fr(A)", "conf")
    table = [
        (
            rule_text(rule),
            f"{rule.measure_value:.2f}",
            f"{math.exp(rule.measure_value):.2e}",
            str(rule.frequency_x),
            str(rule.frequency_xa),
            str(rule.frequency_a),
            f"{rule.frequency_xa / rule.frequency_x:.3f}",
        )
        for rule in rules
    ]
    widths = [max(len(row[i]) for row in [header, *table]) for i in range(len(header))]
    for row in [header, *table]:
        # The rule column is left-aligned, the numbers right-aligned.
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
        print("  " + "  ".join(cells))
    print()
    print("  (for a negative rule X -> not A, fr(XA) counts the rows with X and without A,")
    print("   and fr(A) the rows without A)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=7, help="random seed (default 7)")
    parser.add_argument("--rows", type=int, default=2000, help="transactions (default 2000)")
    parser.add_argument("--top", type=int, default=12, help="rules to show (default 12)")
    options = parser.parse_args()

    data = planted_baskets(options.seed, options.rows)
    k = N_ATTRIBUTES - 1
    print(f"Dataset: {len(data)} transactions over attributes 0..{k}, seed {options.seed}")
    print("Planted: {1, 2} -> 7, 3 -> not 4, 10 -> 11")
    print()
    show_tarone(data, k)
    show_rules(data, k, options.top)


if __name__ == "__main__":
    main()
