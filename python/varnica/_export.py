"""CSV and JSON exports of rule lists that lose nothing.

Every field of the frame is written. A p-value that a double holds is written as a float
(shortest round-trip form); below the smallest normal double, where a double first loses digits
and then becomes 0.0, it is written as text in scientific form with 17 significant digits, made
from its logarithm (for example "1.1534385932271034e-1824"). ln p and log10 p are written beside
it. In CSV the antecedent is a JSON array of its labels, so that labels holding commas, "&",
quotes, tabs or line breaks read back exactly with json.loads; booleans are "true"/"false", a
missing value is empty. JSON carries the same values, with null for a missing one.

An incomplete list (a search ended by its time limit) says so where a reader of the file meets
it first: CSV opens with a comment line "# INCOMPLETE ...", and JSON is then an object
{"completed": false, "note": ..., "rules": [...]} instead of the bare array, so that no reader
takes the rules for the answer without noticing.
"""

from __future__ import annotations

import csv
import decimal
import json
import math
import sys
from collections.abc import Iterable, Sequence
from typing import Any, TextIO

from ._transactions import Label

__all__ = ["antecedent_text", "p_export", "write_csv", "write_json"]

# Below the smallest normal double a p-value loses digits and then becomes 0.0; there the exports
# write it as text from its logarithm.
_LN_SMALLEST_NORMAL = math.log(sys.float_info.min)
_P_DIGITS = decimal.Context(prec=17)

# p-value columns and the logarithm each is written from.
_P_COLUMNS = {"p_value": "ln_p", "critical_p": "ln_critical_p", "holdout_p_value": "holdout_ln_p"}


def p_export(ln_p: float | None) -> float | str | None:
    """p from ln p for CSV and JSON: a float where a double holds it, else scientific text of
    17 significant digits (for example "1.1534e-1824"); None for no p."""
    if ln_p is None or math.isnan(ln_p):
        return None
    if ln_p >= _LN_SMALLEST_NORMAL or ln_p == -math.inf:
        return math.exp(ln_p)
    return f"{decimal.Decimal(ln_p).exp(_P_DIGITS):.16e}"


def _record(rule: object, columns: Sequence[str]) -> dict[str, Any]:
    """The rule's `columns` (attributes of a NamedRule), by name, with p-values that keep their
    digits."""
    record = {column: getattr(rule, column) for column in columns}
    for column, logarithm in _P_COLUMNS.items():
        record[column] = p_export(getattr(rule, logarithm))
    return record


def antecedent_text(antecedent: Sequence[Label]) -> str:
    """The antecedent as a JSON array of its labels, which reads back exactly with json.loads."""
    return json.dumps([_json_value(label) for label in antecedent], ensure_ascii=False)


def write_csv(
    rules: Iterable[object], columns: Sequence[str], out: TextIO, incomplete: str | None = None
) -> None:
    """The `columns` of the rules as CSV; `incomplete` (the note of an incomplete list) opens it
    as a comment."""
    if incomplete is not None:
        out.write(f"# {incomplete}\n")
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for rule in rules:
        record = _record(rule, columns)
        record["antecedent"] = antecedent_text(record["antecedent"])
        writer.writerow([_csv_value(value) for value in record.values()])


def _csv_value(value: object) -> object:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return value


def write_json(
    rules: Iterable[object], columns: Sequence[str], out: TextIO, incomplete: str | None = None
) -> None:
    """The `columns` of the rules as a JSON array; with `incomplete` (the note of an incomplete
    list), an object holding the note and the array."""
    records = [
        {column: _json_value(value) for column, value in _record(rule, columns).items()}
        for rule in rules
    ]
    document: object = (
        records
        if incomplete is None
        else {"completed": False, "note": incomplete, "rules": records}
    )
    json.dump(document, out, indent=2, allow_nan=False, ensure_ascii=False)
    out.write("\n")


def _json_value(value: object) -> object:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if value is None or isinstance(value, (str, int, bool)):
        return value
    if isinstance(value, tuple):
        return [_json_value(item) for item in value]
    return str(value)
