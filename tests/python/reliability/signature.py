"""An exact written form of many results, for comparing runs bit for bit.

Every measure type is run with both rule signs on data with many ties (repeated rows, an
attribute that copies another), and Tarone's correction on the same data; floats are written
as hex, so two texts are equal only when every bit of every result is.
"""

from __future__ import annotations

import random

import varnica_bnb_extension as ext

MEASURE_TYPES = (0, 1, 2, 3, 4, 5, 7)


def dataset() -> list[list[int]]:
    rng = random.Random(11)
    base = [[a for a in range(14) if rng.random() < 0.35] for _ in range(60)]
    rows = base + base[:25]
    return [row + [14] if 3 in row else row for row in rows]


def signature() -> str:
    data = dataset()
    lines = []
    for measure_type in MEASURE_TYPES:
        m_threshold = 0.05 if measure_type in (1, 2) else 0.0
        rules = ext.find_rules_from_data(
            data,
            14,
            q=300,
            l_max=4,
            t_type=3,
            m_threshold=m_threshold,
            measure_type=measure_type,
        )
        lines.append(f"measure {measure_type}: {len(rules)} rules")
        for rule in rules:
            sign = "not " if rule.is_negative else ""
            lines.append(
                f"{rule.antecedent} -> {sign}{rule.consequent} {rule.measure_value.hex()} "
                f"{rule.frequency_x} {rule.frequency_xa} {rule.frequency_a}"
            )
    result = ext.tarone(data, 14, 0.05)
    lines.append(repr(result))
    lines.extend(f"{p.hex()} {count}" for p, count in result.spectrum)
    for alpha in (1e-9, 0.01, 0.05, 0.5, 1.0):
        lines.append(f"{alpha!r} {result.m_eff_at(alpha)} {result.threshold_at(alpha).hex()}")
    return "\n".join(lines)
