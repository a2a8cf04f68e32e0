"""The command line: `varnica rules FILE` and `varnica tarone FILE` (also `python -m varnica`).

`rules` prints the best rules of a transaction file as an aligned table with item labels, or as
CSV or JSON; `tarone` prints Tarone's analysis of the file. User errors (a missing or unreadable
file, a bad line, a bad option or an unknown item) print one line to standard error and exit with
status 2. Anything else is a fault of the program and keeps its traceback.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import sys
from collections.abc import Callable, Sequence
from types import ModuleType
from typing import Any, NoReturn, TextIO

from . import __version__
from ._optional import require
from ._rules import FRAME_COLUMNS, MEASURES, RULE_KINDS, NamedRule, RuleList, find_rules
from ._tarone import plot_spectrum, tarone
from ._transactions import Label, ReadError, Transactions

__all__ = ["main"]

_USER_ERROR = 2

_RESTRICTIONS = (
    ("required_consequents", "only these items may be consequents"),
    ("excluded_consequents", "these items may not be consequents"),
    ("excluded_attributes", "leave these items out of the search"),
    ("consequent_only", "these items may only be consequents"),
)


class _UserError(Exception):
    """A mistake of the caller, reported as one line and exit status 2."""


class _Parser(argparse.ArgumentParser):
    # argparse would print the usage and exit on its own; one line from main() is enough.
    def error(self, message: str) -> NoReturn:
        raise _UserError(f"{self.prog}: error: {message}")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: sys.argv[1:]); returns the exit status."""
    parser = _make_parser()
    try:
        options = parser.parse_args(argv)
        run: Callable[[argparse.Namespace, TextIO], None] = options.run
        run(options, sys.stdout)
        sys.stdout.flush()
    except _UserError as error:
        print(error, file=sys.stderr)
        return _USER_ERROR
    except KeyboardInterrupt:
        # The search stops at its next check of the interrupt; no traceback for a Ctrl-C.
        return 130
    except BrokenPipeError:
        # The reader went away (as `| head` does); keep Python from complaining at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0


def _make_parser() -> _Parser:
    parser = _Parser(
        prog="varnica",
        description="Best dependency rules and Tarone's effective number of tests "
        "for transaction files (FIMI integers or comma-separated baskets, optionally gzipped).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(title="commands", dest="command", required=True)

    rules = commands.add_parser("rules", help="print the best rules of FILE")
    _add_file_arguments(rules)
    rules.add_argument("-q", type=_count, default=100, help="the most rules shown (100)")
    rules.add_argument(
        "--l-max", type=_count, default=3, help="the most items in a rule, both sides (3)"
    )
    rules.add_argument(
        "--rules",
        choices=tuple(RULE_KINDS),
        default="positive",
        help="X -> A, X -> not A, or both (positive)",
    )
    rules.add_argument(
        "--measure",
        choices=tuple(MEASURES),
        default="fisher",
        help="Fisher's exact test, chi-square, mutual information or leverage (fisher)",
    )
    rules.add_argument(
        "--threshold",
        type=_real,
        default=0.05,
        help="fisher: the largest p-value; other measures: the least statistic (0.05)",
    )
    rules.add_argument(
        "--min-fr", type=_count, default=1, help="the least transactions holding a rule (1)"
    )
    rules.add_argument("--min-cf", type=_real, default=0.0, help="the least confidence (0)")
    for name, meaning in _RESTRICTIONS:
        rules.add_argument(
            "--" + name.replace("_", "-"),
            action="append",
            metavar="ITEMS",
            help=f"{meaning} (comma-separated; may be repeated)",
        )
    rules.add_argument(
        "--forbidden",
        action="append",
        nargs=2,
        metavar=("ANTECEDENT", "CONSEQUENT"),
        help="no rule with ANTECEDENT among its antecedent and CONSEQUENT as consequent",
    )
    rules.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="an aligned table, or every field as CSV or JSON (table)",
    )
    rules.set_defaults(run=_run_rules)

    analysis = commands.add_parser("tarone", help="print Tarone's analysis of FILE")
    _add_file_arguments(analysis)
    analysis.add_argument(
        "--alpha", type=_alpha, default=0.05, help="the family-wise significance level (0.05)"
    )
    analysis.add_argument(
        "--spectrum", action="store_true", help="also print the minimal-p histogram"
    )
    analysis.add_argument("--plot", metavar="PNG", help="draw the spectrum into this PNG file")
    analysis.set_defaults(run=_run_tarone)
    return parser


def _add_file_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="the transaction file")
    parser.add_argument(
        "--input-format",
        choices=("auto", "fimi", "baskets"),
        default="auto",
        help="FIMI integers, comma-separated baskets, or guess from the first line (auto)",
    )


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}")
    return value


def _real(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    return value


def _alpha(text: str) -> float:
    value = _real(text)
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a level in (0, 1], got {text!r}")
    return value


def _load(options: argparse.Namespace) -> Transactions:
    try:
        return Transactions.read(options.file, options.input_format)
    except ReadError as error:
        raise _UserError(f"varnica: {error}") from None
    except OSError as error:
        reason = error.strerror or str(error)
        raise _UserError(f"varnica: cannot read {options.file}: {reason}") from None


# --- varnica rules ---


def _run_rules(options: argparse.Namespace, out: TextIO) -> None:
    transactions = _load(options)
    by_text = _labels_by_text(transactions)
    restrictions: dict[str, list[Label] | None] = {}
    for name, _ in _RESTRICTIONS:
        given: list[str] | None = getattr(options, name)
        restrictions[name] = (
            None
            if given is None
            else [by_text.get(text, text) for part in given for text in _split_items(part)]
        )
    forbidden = (
        None
        if options.forbidden is None
        else [(by_text.get(b, b), by_text.get(a, a)) for b, a in options.forbidden]
    )
    try:
        found = find_rules(
            transactions,
            q=options.q,
            l_max=options.l_max,
            rules=options.rules,
            measure=options.measure,
            threshold=options.threshold,
            min_fr=options.min_fr,
            min_cf=options.min_cf,
            forbidden=forbidden,
            **restrictions,
        )
    except ValueError as error:
        raise _UserError(f"varnica rules: error: {error}") from None
    if options.format == "csv":
        _write_csv(found, out)
    elif options.format == "json":
        _write_json(found, out)
    else:
        _write_table(found, options.file, out)


def _labels_by_text(transactions: Transactions) -> dict[str, Label]:
    """Item labels by the text a user types for them (FIMI labels are integers)."""
    by_text: dict[str, Label] = {}
    for label in transactions.labels:
        by_text.setdefault(str(label), label)
    return by_text


def _split_items(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def _write_table(rules: RuleList, path: str, out: TextIO) -> None:
    transactions = rules.transactions
    out.write(
        f"{len(rules)} rules from {path} ({len(transactions)} transactions, "
        f"{transactions.n_items} items), measure {rules.measure}\n"
    )
    if not rules:
        return
    fisher = rules.measure == "fisher"
    headers = ["#", "rule"] + (["ln p", "p"] if fisher else [rules.measure])
    headers += ["fr(X)", "fr(XA)", "fr(A)", "support", "confidence", "lift"]
    table = [headers]
    for number, rule in enumerate(rules, start=1):
        scores = (
            [f"{rule.measure_value:.2f}", _p_text(rule.measure_value)]
            if fisher
            else [f"{0.0 - rule.measure_value:.4g}"]  # the statistic itself, higher is better
        )
        table.append(
            [str(number), str(rule)]
            + scores
            + [
                str(rule.frequency_x),
                str(rule.frequency_xa),
                str(rule.frequency_a),
                f"{rule.support:.4f}",
                f"{rule.confidence:.3f}",
                f"{rule.lift:.3f}",
            ]
        )
    widths = [max(len(row[column]) for row in table) for column in range(len(headers))]
    for row in table:
        cells = [
            cell.ljust(width) if column == 1 else cell.rjust(width)
            for column, (cell, width) in enumerate(zip(row, widths))
        ]
        out.write("  ".join(cells).rstrip() + "\n")


def _p_text(ln_p: float) -> str:
    """p in the form 1.23e-45, also where p itself is below the smallest double."""
    if ln_p > -690.0 or not math.isfinite(ln_p):  # exp stays a normal double down to here
        return f"{math.exp(ln_p):.2e}"
    log10_p = ln_p / math.log(10.0)
    exponent = math.floor(log10_p)
    mantissa = round(10.0 ** (log10_p - exponent), 2)
    if mantissa >= 10.0:
        mantissa, exponent = mantissa / 10.0, exponent + 1
    return f"{mantissa:.2f}e{exponent:+03d}"


def _record(rule: NamedRule) -> dict[str, Any]:
    """The rule's frame columns, by column name."""
    return {column: getattr(rule, column) for column in FRAME_COLUMNS}


def _write_csv(rules: RuleList, out: TextIO) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(FRAME_COLUMNS)
    for rule in rules:
        record = _record(rule)
        record["antecedent"] = " & ".join(str(label) for label in rule.antecedent)
        record["is_negative"] = "true" if rule.is_negative else "false"
        writer.writerow(
            [
                "" if isinstance(value, float) and math.isnan(value) else value
                for value in record.values()
            ]
        )


def _write_json(rules: RuleList, out: TextIO) -> None:
    records = []
    for rule in rules:
        record = {column: _json_value(value) for column, value in _record(rule).items()}
        records.append(record)
    json.dump(records, out, indent=2, allow_nan=False, ensure_ascii=False)
    out.write("\n")


def _json_value(value: object) -> object:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if value is None or isinstance(value, (str, int, bool)):
        return value
    if isinstance(value, tuple):
        return [_json_value(item) for item in value]
    return str(value)


# --- varnica tarone ---


def _run_tarone(options: argparse.Namespace, out: TextIO) -> None:
    if options.plot is not None:
        _plotting()  # before any output: a missing library is a user error like a bad option
    transactions = _load(options)
    if transactions.n_items == 0:
        raise _UserError(f"varnica tarone: error: {options.file} holds no items")
    alpha: float = options.alpha
    result = tarone(transactions, alpha)
    n_pairs = result.n_hypotheses
    lines = [
        ("transactions", f"{result.n_transactions}"),
        ("items", f"{result.n_items}"),
        ("attribute pairs N", f"{n_pairs}"),
        ("alpha", f"{alpha:g}"),
        ("Tarone m_eff", f"{result.m_eff}"),
        ("Tarone threshold", f"{result.threshold:.4g}  (alpha / m_eff)"),
    ]
    if n_pairs > 0:
        lines.append(("Bonferroni threshold", f"{alpha / n_pairs:.4g}  (alpha / N)"))
    width = max(len(name) for name, _ in lines)
    out.writelines(f"{name.ljust(width)}  {value}\n" for name, value in lines)
    if options.spectrum:
        out.write("\nmin p  pairs  cumulative\n")
        cumulative = 0
        for min_p, count in result.spectrum:
            cumulative += count
            out.write(f"{min_p:.6g}  {count}  {cumulative}\n")
    if options.plot is not None:
        _save_plot(result, alpha, options.plot)


def _plotting() -> ModuleType:
    try:
        return require("matplotlib.figure", "varnica tarone --plot", "plot")
    except ImportError as error:
        raise _UserError(f"varnica tarone: error: {error}") from None


def _save_plot(result: Any, alpha: float, path: str) -> None:
    if result.n_hypotheses == 0:
        raise _UserError("varnica tarone: error: no attribute pairs to plot")
    # A bare Figure renders through Agg without touching pyplot's global state or a display.
    figure = _plotting().Figure(figsize=(7.0, 4.5), layout="constrained")
    plot_spectrum(result, alpha, figure.subplots())
    try:
        figure.savefig(path, format="png")
    except OSError as error:
        raise _UserError(f"varnica tarone: cannot write {path}: {error.strerror}") from None


if __name__ == "__main__":
    sys.exit(main())
