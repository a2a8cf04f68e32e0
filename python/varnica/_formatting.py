"""How labels and p-values read in text: in printed rules, tables, plots, reports and the command
line alike."""

from __future__ import annotations

import json
import math

from ._transactions import Label

__all__ = ["LN_10", "counted", "format_label", "p_text"]

LN_10 = math.log(10.0)
# Characters that would make a printed rule read two ways unless its label is quoted.
_QUOTE_TRIGGERS = (",", '"', "\n", "\r", "\t", "->")


def format_label(label: Label) -> str:
    """A label as a printed rule shows it: as it is, or double-quoted with backslash escapes
    (as a JSON string) when it holds a comma, a quote, "->", a tab or a line break, is empty,
    has white space at either end or starts with "not ", so that a rule reads one way."""
    text = str(label)
    if (
        not text
        or text != text.strip()
        or text.startswith("not ")
        or any(trigger in text for trigger in _QUOTE_TRIGGERS)
    ):
        return json.dumps(text, ensure_ascii=False)
    return text


def counted(number: int, noun: str) -> str:
    """ "1 rule", "2 rules": a count with its noun."""
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def p_text(ln_p: float | None) -> str:
    """p in the form 1.23e-45 from ln p, also where p is below the smallest double."""
    if ln_p is None or math.isnan(ln_p):
        return ""
    if ln_p > -690.0 or not math.isfinite(ln_p):  # exp stays a normal double down to here
        return f"{math.exp(ln_p):.2e}"
    log10_p = ln_p / LN_10
    exponent = math.floor(log10_p)
    mantissa = round(10.0 ** (log10_p - exponent), 2)
    if mantissa >= 10.0:
        mantissa, exponent = mantissa / 10.0, exponent + 1
    return f"{mantissa:.2f}e{exponent:+03d}"
