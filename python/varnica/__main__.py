"""The command line: `varnica rules FILE`, `varnica report FILE -o HTML` and `varnica tarone FILE`
(also `python -m varnica`).

`rules` prints the best rules of a transaction file as an aligned table with item labels, or as
CSV or JSON; `report` writes the same rules, found with the same options, as one HTML file with
plots; `tarone` prints Tarone's analysis of the file. User errors (a missing or unreadable
file, a bad line, a bad option or an unknown item) and machine limits (running out of memory
while reading or mining) print one line to standard error and exit with status 2. Anything else
is a fault of the program and keeps its traceback. FILE "-" is standard input. A rule search
ended by --time-limit prints the rules found so far, says so in the output (the table's header,
a comment line opening CSV, a field of JSON) and in one line on standard error, and exits with
status 3.
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import csv
import math
import os
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType
from typing import Any, NoReturn, TextIO

from . import __version__
from ._engine import tarone_ln_spectrum
from ._export import p_export
from ._formatting import counted, p_text
from ._optional import require
from ._options import (
    DEFAULT_THRESHOLDS,
    EMPTY_INPUT,
    LARGEST_PERMUTATIONS,
    LARGEST_Q,
    MEASURES,
    RULE_KINDS,
    SIGNIFICANCE_METHODS,
    check_threshold,
)
from ._reading import FILE_FORMATS, SEPARATORS, display_name, format_by_name, read_names
from ._results import BEST_RULES, INCOMPLETE_NOTE, RuleList, settings_text
from ._search import find_rules
from ._significance import CORRECTIONS
from ._tarone import plot_spectrum, tarone
from ._transactions import Label, ReadError, Transactions

__all__ = ["main"]

_USER_ERROR = 2
_INCOMPLETE = 3

_OUTPUT_FORMATS = ("table", "csv", "json")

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
        run: Callable[[argparse.Namespace, TextIO], int | None] = options.run
        status = run(options, sys.stdout)
        sys.stdout.flush()
    except _UserError as error:
        print(error, file=sys.stderr)
        return _USER_ERROR
    except MemoryError as error:
        # Memory ran out outside the places that say what they were doing: still one line.
        detail = f" ({error})" if str(error) else ""
        print(f"varnica: out of memory{detail}", file=sys.stderr)
        return _USER_ERROR
    except KeyboardInterrupt:
        # The search stops at its next check of the interrupt; no traceback for a Ctrl-C.
        return 130
    except BrokenPipeError:
        # The reader went away (as `| head` does); keep Python from complaining at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return status or 0


def _make_parser() -> _Parser:
    parser = _Parser(
        prog="varnica",
        description="Best dependency rules and Tarone's effective number of tests "
        "for transaction files (FIMI integers or separated baskets, optionally gzipped; "
        "FILE '-' is standard input).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(title="commands", dest="command", required=True)

    rules = commands.add_parser(
        "rules",
        help="print the best rules of FILE",
        epilog="exit status: 0 when the search completed, 2 on a user error, 3 when "
        "--time-limit ended the search (the rules shown are the best found so far, not the "
        "answer), 130 on Ctrl-C",
    )
    _add_search_arguments(rules)
    rules.add_argument(
        "--format",
        choices=_OUTPUT_FORMATS,
        default=None,
        help="an aligned table, or every field as CSV or JSON (default: by the suffix of -o, "
        ".csv or .json, else table)",
    )
    _add_output_argument(rules)
    rules.set_defaults(run=_run_rules)

    report = commands.add_parser(
        "report",
        help="write the best rules of FILE as one HTML file with plots (needs varnica[report])",
        description="The rules that `varnica rules` finds with the same options, as one "
        "self-contained HTML file: a summary, the sortable rule table and interactive plots.",
        epilog="exit status: 0 when the search completed, 2 on a user error, 3 when "
        "--time-limit ended the search (the report says so at its top), 130 on Ctrl-C",
    )
    _add_search_arguments(report)
    report.add_argument(
        "-o", "--output", metavar="HTML", required=True, help="the HTML file to write"
    )
    report.set_defaults(run=_run_report)

    analysis = commands.add_parser("tarone", help="print Tarone's analysis of FILE")
    _add_file_arguments(analysis)
    analysis.add_argument(
        "--alpha", type=_alpha, default=0.05, help="the family-wise significance level (0.05)"
    )
    analysis.add_argument(
        "--spectrum",
        action="store_true",
        help="also print a summary of the pairs' minimal attainable p-values, by decade",
    )
    analysis.add_argument(
        "--spectrum-csv", metavar="CSV", help="write the whole spectrum to this CSV file"
    )
    analysis.add_argument(
        "--plot",
        metavar="IMAGE",
        help="draw the spectrum into this file, in the format its suffix names (.png, .svg, "
        ".pdf, ...; PNG without a suffix)",
    )
    analysis.add_argument(
        "--plot-kind",
        choices=("crossing", "pairs"),
        default="crossing",
        help="--plot draws K(m) against m crossing K = m at m_eff, or the pairs that could and "
        "could never reach each p, which reads also where m_eff is close to N (crossing)",
    )
    _add_output_argument(analysis)
    analysis.set_defaults(run=_run_tarone)
    return parser


def _add_search_arguments(rules: argparse.ArgumentParser) -> None:
    """The options of a rule search, the same for `rules` and `report`."""
    _add_file_arguments(rules)
    rules.add_argument(
        "-q",
        type=_bounded(1, LARGEST_Q),
        default=100,
        help="the most rules shown, from 1 to 2**48 (100)",
    )
    rules.add_argument(
        "--l-max",
        type=_bounded(2, 2**64 - 1),
        default=3,
        help="the most items in a rule, both sides, at least 2 (3)",
    )
    rules.add_argument(
        "--rules",
        choices=tuple(RULE_KINDS),
        default="positive",
        help="X -> A, X -> not A, or both (positive). A negative rule X -> not A is found only "
        "from the itemset X u {A}, so only when X and A occur together in at least --min-fr "
        "rows (default 1); with --min-fr 0 the others are found too",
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
        default=None,
        help="fisher: the largest p-value, in (0, 1] (default "
        f"{DEFAULT_THRESHOLDS['fisher']:g}); chi2: the least statistic (default "
        f"{DEFAULT_THRESHOLDS['chi2']:.4f}, the 5%% critical value); mi and leverage: the least "
        "value, at least 0 (default 0: any positive dependence)",
    )
    least_rows = rules.add_mutually_exclusive_group()
    least_rows.add_argument(
        "--min-fr",
        type=_bounded(0, 2**64 - 1),
        default=None,
        help="the least rows holding a rule (1; for --measure chi2 0.5%% of the rows, as its "
        "statistic would rank rules of a row or two first)",
    )
    least_rows.add_argument(
        "--min-support",
        type=_unit_interval,
        default=None,
        metavar="SHARE",
        help="the least share of the rows holding a rule, in [0, 1], as mlxtend and arules give "
        "it (instead of --min-fr)",
    )
    rules.add_argument(
        "--min-cf", type=_unit_interval, default=0.0, help="the least confidence, in [0, 1] (0)"
    )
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
        "--significance",
        choices=SIGNIFICANCE_METHODS,
        help="test every rule at family-wise level --alpha: layered (Bonferroni over every "
        "rule of each size the search could have tested), holdout (found on part of the rows, "
        "tested with Fisher's test on the rest, Holm's correction), tarone (--l-max 2, "
        "positive rules: alpha / m_eff) or permutation (the --required-consequents as labels, "
        "permuted against the other items --permutations times); layered and tarone need "
        "--measure fisher",
    )
    rules.add_argument(
        "--alpha",
        type=_alpha,
        default=None,
        help="with --significance: the family-wise significance level, or the false discovery "
        "rate with --correction bh or by (0.05)",
    )
    rules.add_argument(
        "--holdout",
        type=_open_unit_interval,
        default=None,
        help="with --significance holdout: the share of rows held out for testing (0.5)",
    )
    rules.add_argument(
        "--seed",
        type=_bounded(0, 2**64 - 1),
        default=None,
        help="with --significance holdout or permutation: the seed of the holdout split or of "
        "the permutations (0)",
    )
    rules.add_argument(
        "--permutations",
        type=_bounded(1, LARGEST_PERMUTATIONS),
        default=None,
        help="with --significance permutation: the number of label permutations (1000)",
    )
    rules.add_argument(
        "--correction",
        choices=CORRECTIONS,
        default=None,
        help="with --significance holdout: Holm's family-wise correction over the rules found "
        "(holm, the default), or false discovery rate control by Benjamini-Hochberg (bh) or "
        "Benjamini-Yekutieli (by, valid under any dependence)",
    )
    rules.add_argument(
        "--hide-redundant",
        action="store_true",
        help="leave out rules that a rule with a smaller antecedent (same consequent and "
        "sign) scores at least as well; fewer than -q rules may remain",
    )
    rules.add_argument(
        "--generalisations",
        choices=tuple(BEST_RULES),
        default="all",
        help="which rules on a smaller antecedent (same consequent and sign) a rule must beat: "
        "all of them, counted on the data, so that the rules do not depend on the numbering of "
        "the items; those the search met before it (cached), as the extension does; or none, "
        "the best rules by value alone, as mlxtend and pyfim rank them (all)",
    )
    rules.add_argument(
        "--threads",
        type=_bounded(1, 4096),
        default=None,
        help="threads for the search (default: every core this process may use); the rules "
        "are the same for any number",
    )
    rules.add_argument(
        "--time-limit",
        type=_seconds,
        default=None,
        metavar="SECONDS",
        help="end the search after this many seconds with the rules found so far (exit status 3)",
    )
    rules.add_argument(
        "--quiet",
        action="store_true",
        help="no progress line on standard error (shown only when it is a terminal)",
    )


def _add_file_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="the transaction file; - reads standard input")
    parser.add_argument(
        "--input-format",
        choices=FILE_FORMATS,
        default="auto",
        help="FIMI integers, separated baskets, a one-hot table (a row per transaction, a 0/1 "
        "column per item, names in the --header row) or a long table (a row per transaction "
        "and item, in the columns --transaction and --item); auto goes by the name (.csv, .tsv, "
        ".basket(s): baskets; .dat, .fimi: FIMI; .gz looked through), else takes FIMI when the "
        "first line is integers and otherwise asks (auto)",
    )
    parser.add_argument(
        "--header",
        action="store_true",
        help="skip the first line; of a table, the row of column names",
    )
    parser.add_argument(
        "--separator",
        type=_separator,
        default=None,
        help="baskets and tables: the field separator, comma, semicolon, tab or space (tab for "
        "a .tsv file, else comma)",
    )
    parser.add_argument(
        "--names", metavar="NAMES", help="FIMI: a file of lines 'ID NAME' naming the item ids"
    )
    for role, default in (("transaction", "first"), ("item", "second")):
        parser.add_argument(
            f"--{role}",
            metavar="COLUMN",
            help=f"long tables: the {role} column, by its name in the --header row or its "
            f"number from 0 (the {default} column)",
        )


def _add_output_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-o", "--output", metavar="OUT", help="write to this file instead of standard output"
    )


def _bounded(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            top = "2**64 - 1" if high == 2**64 - 1 else f"2**{high.bit_length() - 1}"
            raise argparse.ArgumentTypeError(
                f"expected an integer from {low} to {top}, got {text!r}"
            )
        return value

    return parse


def _real(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}")
    return value


def _in_range(text: str, check: Callable[[float], bool], range_text: str) -> float:
    value = _real(text)
    if not check(value):
        raise argparse.ArgumentTypeError(f"expected a number in {range_text}, got {text!r}")
    return value


def _seconds(text: str) -> float:
    return _in_range(text, lambda value: value >= 0.0, "[0, inf)")


def _alpha(text: str) -> float:
    return _in_range(text, lambda value: 0.0 < value <= 1.0, "(0, 1]")


def _unit_interval(text: str) -> float:
    return _in_range(text, lambda value: 0.0 <= value <= 1.0, "[0, 1]")


def _open_unit_interval(text: str) -> float:
    return _in_range(text, lambda value: 0.0 < value < 1.0, "(0, 1)")


_SEPARATOR_NAMES = {name: separator for separator, name in SEPARATORS.items()}


def _separator(text: str) -> str:
    separator = _SEPARATOR_NAMES.get(text, "\t" if text == "\\t" else text)
    if separator not in SEPARATORS:
        raise argparse.ArgumentTypeError(
            f"expected one of ',', ';', tab, space (or comma, semicolon), got {text!r}"
        )
    return separator


def _load(options: argparse.Namespace) -> Transactions:
    shown = display_name(options.file)
    _check_file_options(options)
    try:
        names = None if options.names is None else read_names(options.names)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            transactions = Transactions.read(
                options.file,
                options.input_format,
                header=options.header,
                separator=options.separator,
                names=names,
                transaction=_column(options.transaction),
                item=_column(options.item),
            )
        for warning in caught:
            print(f"varnica: warning: {warning.message}", file=sys.stderr)
    except (ReadError, ValueError) as error:
        raise _UserError(f"varnica: {error}") from None
    except MemoryError as error:
        raise _UserError(f"varnica: {error or f'out of memory while reading {shown}'}") from None
    except OSError as error:
        reason = error.strerror or str(error)
        where = error.filename if error.filename is not None else shown
        raise _UserError(f"varnica: cannot read {where}: {reason}") from None
    if transactions.n_items == 0 or len(transactions) == 0:
        raise _UserError(f"varnica: error: {shown}: {EMPTY_INPUT}")
    if (
        options.separator is not None
        and options.input_format == "auto"
        and format_by_name(options.file) is None
        and _read_as_fimi(transactions)
    ):
        raise _UserError(
            f"varnica: error: {shown} was read as FIMI, whose items are separated by white "
            "space: --separator applies to baskets and tables only"
        )
    return transactions


def _check_file_options(options: argparse.Namespace) -> None:
    """Options of reading that do not apply to the format asked for are refused, not ignored."""
    chosen = options.input_format
    if chosen == "auto":
        chosen = format_by_name(options.file) or "auto"
    if options.separator is not None and chosen == "fimi":
        raise _UserError(
            "varnica: error: --separator applies to baskets and tables; FIMI items are "
            "separated by white space"
        )
    for role in ("transaction", "item"):
        if getattr(options, role) is not None and chosen != "long":
            raise _UserError(
                f"varnica: error: --{role} names a column of a long table (--input-format long)"
            )


def _column(text: str | None) -> str | int | None:
    """A column given on the command line: a number from 0, or a name of the header row."""
    return int(text) if text is not None and text.isdigit() else text


def _read_as_fimi(transactions: Transactions) -> bool:
    # Baskets and tables with a header have text labels; FIMI's are its integer ids.
    return any(isinstance(label, int) for label in transactions.labels)


@contextlib.contextmanager
def _output(options: argparse.Namespace, out: TextIO) -> Iterator[TextIO]:
    if options.output is None:
        yield out
        return
    try:
        handle = open(options.output, "w", encoding="utf-8", newline="")
    except OSError as error:
        raise _UserError(f"varnica: cannot write {options.output}: {error.strerror}") from None
    with handle:
        yield handle


# --- varnica rules ---


def _run_rules(options: argparse.Namespace, out: TextIO) -> int | None:
    _check_search_options(options)
    output_format = _output_format(options)
    found = _found_rules(options)
    with _output(options, out) as target:
        if output_format == "csv":
            found.to_csv(target)
        elif output_format == "json":
            found.to_json(target)
        else:
            _write_table(found, display_name(options.file), target)
    note = found.incomplete_note()
    if note is None:
        return None
    limit = "" if options.time_limit is None else f" (--time-limit {options.time_limit:g} s)"
    print(f"varnica rules: {note}{limit}", file=sys.stderr)
    return _INCOMPLETE


def _check_search_options(options: argparse.Namespace) -> None:
    """The search options of `rules` and `report` that can be checked before reading."""
    if options.threshold is not None:
        try:
            check_threshold(options.measure, options.threshold)
        except ValueError:
            allowed = "a p-value in (0, 1]" if options.measure == "fisher" else "a number >= 0"
            raise _UserError(
                f"varnica {options.command}: error: argument --threshold: expected {allowed} "
                f"for --measure {options.measure}, got {options.threshold:g}"
            ) from None
    _check_method(options)


def _found_rules(options: argparse.Namespace) -> RuleList:
    """The rules of the file with the search options of `rules` and `report`."""
    command = f"varnica {options.command}"
    transactions = _load(options)
    try:
        return _search(options, transactions)
    except ValueError as error:
        raise _UserError(f"{command}: error: {error}") from None
    except MemoryError:
        raise _UserError(
            f"{command}: out of memory while mining {display_name(options.file)} "
            f"({len(transactions):,} transactions, {transactions.n_items:,} items, "
            f"q {options.q:,}, l_max {options.l_max})"
        ) from None


def _output_format(options: argparse.Namespace) -> str:
    """--format, else the one the name of -o says (.csv, .json), else the table; a --format
    that the name of -o contradicts is refused."""
    named = None
    if options.output is not None:
        suffix = os.path.splitext(options.output)[1].lower().lstrip(".")
        named = suffix if suffix in ("csv", "json") else None
    if options.format is None:
        return named or "table"
    if named is not None and options.format != named:
        raise _UserError(
            f"varnica rules: error: --format {options.format} would write "
            f"{options.output}, whose name says {named}"
        )
    return str(options.format)


def _search(options: argparse.Namespace, transactions: Transactions) -> RuleList:
    """find_rules with the command line's options, item options mapped to labels."""
    given_items = [getattr(options, name) for name, _ in _RESTRICTIONS] + [options.forbidden]
    # Labels by their text only when an option names items: a huge item set costs nothing else.
    by_text = _labels_by_text(transactions) if any(given_items) else {}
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
    return find_rules(
        transactions,
        q=options.q,
        l_max=options.l_max,
        rules=options.rules,
        measure=options.measure,
        threshold=options.threshold,
        min_fr=options.min_fr,
        min_support=options.min_support,
        min_cf=options.min_cf,
        forbidden=forbidden,
        required_consequents=restrictions["required_consequents"],
        excluded_consequents=restrictions["excluded_consequents"],
        excluded_attributes=restrictions["excluded_attributes"],
        consequent_only=restrictions["consequent_only"],
        significance=options.significance,
        alpha=options.alpha,
        holdout=options.holdout,
        seed=options.seed,
        correction=options.correction,
        permutations=options.permutations,
        redundant="hide" if options.hide_redundant else "flag",
        threads=options.threads,
        progress=not options.quiet and sys.stderr.isatty(),
        time_limit=options.time_limit,
        generalisations=options.generalisations,
    )


def _check_method(options: argparse.Namespace) -> None:
    """The significance method's demands, in the command line's own option names."""
    method = options.significance
    command = f"varnica {options.command}"
    asked = "no --significance" if method is None else f"--significance {method}"
    for option, meaning, applies in (
        ("alpha", "the level of a --significance test", method is not None),
        ("holdout", "the share of rows --significance holdout holds out", method == "holdout"),
        (
            "seed",
            "the seed of --significance holdout's split or of the permutations",
            method in ("holdout", "permutation"),
        ),
        ("correction", "the correction of --significance holdout", method == "holdout"),
        (
            "permutations",
            "the number of --significance permutation's permutations",
            method == "permutation",
        ),
    ):
        if getattr(options, option) is not None and not applies:
            raise _UserError(f"{command}: error: --{option} is {meaning}, but with {asked}")
    if method in ("layered", "tarone") and options.measure != "fisher":
        raise _UserError(
            f"{command}: error: --significance {method} tests p-values and needs --measure "
            f"fisher, not {options.measure} (--significance holdout tests the rules of any "
            "measure with Fisher's test)"
        )
    if method == "permutation" and not options.required_consequents:
        raise _UserError(
            "varnica rules: error: --significance permutation permutes the labels against the "
            "other items: give them as --required-consequents"
        )
    if method == "permutation" and options.generalisations == "cached":
        raise _UserError(
            "varnica rules: error: --significance permutation needs --generalisations all or none"
        )
    if method == "tarone" and (options.l_max != 2 or options.rules != "positive"):
        raise _UserError(
            f"{command}: error: --significance tarone covers positive rules of two items "
            "only (Tarone's correction over item pairs): it needs --l-max 2 and --rules "
            f"positive, not --l-max {options.l_max} and --rules {options.rules}"
        )


def _labels_by_text(transactions: Transactions) -> dict[str, Label]:
    """Item labels by the text a user types for them (FIMI labels are integers)."""
    by_text: dict[str, Label] = {}
    for label in transactions.labels:
        by_text.setdefault(str(label), label)
    return by_text


def _split_items(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def _write_table(rules: RuleList, name: str, out: TextIO) -> None:
    transactions = rules.transactions
    held = rules.holdout_transactions
    rows_text = (
        f"{len(transactions)} transactions"
        if held is None
        else f"found on {len(transactions)} of {len(transactions) + len(held)} transactions, "
        f"tested on the other {len(held)}"
    )
    line = "" if rules.completed else f"{INCOMPLETE_NOTE}: "
    line += (
        f"{counted(len(rules), 'rule')} from {name} ({rows_text}, {transactions.n_items} items), "
    )
    line += settings_text(rules)
    if rules.hidden_redundant:
        line += f"; {rules.hidden_redundant} redundant rules hidden"
    out.write(line + "\n")
    if not rules:
        return
    fisher = rules.measure == "fisher"
    tested = rules.significance is not None
    headers = ["#", "rule"] + (["ln p", "p"] if fisher else [rules.measure])
    if rules.significance == "holdout":
        headers.append("holdout p")
    headers += ["fr(X)", "fr(XA)", "fr(A)", "support", "confidence", "lift"]
    if rules.significance == "permutation":
        headers.append("adjusted p")
    if tested:
        headers += ["critical p", "significant"]
    shows_redundant = rules.hidden_redundant == 0
    if shows_redundant:
        headers.append("redundant")
    table = [headers]
    for number, rule in enumerate(rules, start=1):
        row = [str(number), str(rule)]
        row += (
            [f"{rule.measure_value:.2f}", p_text(rule.measure_value)]
            if fisher
            else [f"{0.0 - rule.measure_value:.4g}"]  # the statistic itself, higher is better
        )
        if rules.significance == "holdout":
            row.append(p_text(rule.holdout_ln_p))
        row += [
            str(rule.frequency_x),
            str(rule.frequency_xa),
            str(rule.frequency_a),
            f"{rule.support:.4f}",
            f"{rule.confidence:.3f}",
            f"{rule.lift:.3f}",
        ]
        if rules.significance == "permutation":
            row.append("" if rule.adjusted_p is None else f"{rule.adjusted_p:.4g}")
        if tested:
            row += [p_text(rule.ln_critical_p), "yes" if rule.significant else "no"]
        if shows_redundant:
            row.append("yes" if rule.redundant else "no")
        table.append(row)
    widths = [max(len(row[column]) for row in table) for column in range(len(headers))]
    for row in table:
        cells = [
            cell.ljust(width) if column == 1 else cell.rjust(width)
            for column, (cell, width) in enumerate(zip(row, widths))
        ]
        out.write("  ".join(cells).rstrip() + "\n")


# --- varnica report ---


def _run_report(options: argparse.Namespace, out: TextIO) -> int | None:
    try:
        # Before the search: a missing library is a user error like a bad option.
        require("plotly", "varnica report", "report")
    except ImportError as error:
        raise _UserError(f"varnica report: error: {error}") from None
    _check_search_options(options)
    found = _found_rules(options)
    try:
        found.report(options.output, data=os.path.basename(display_name(options.file)))
    except OSError as error:
        raise _UserError(
            f"varnica report: cannot write {options.output}: {error.strerror}"
        ) from None
    note = found.incomplete_note()
    if note is None:
        return None
    print(f"varnica report: {note} (--time-limit {options.time_limit:g} s)", file=sys.stderr)
    return _INCOMPLETE


# --- varnica tarone ---

# At most this many decades in the printed summary of the spectrum.
_SUMMARY_ROWS = 16
_DECADE_STEPS = (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000)
# Down to 10**-307 a decade is a normal double, compared as the spectrum's p-values are.
_DOUBLE_DECADES = 307
_LN_10 = math.log(10.0)


def _run_tarone(options: argparse.Namespace, out: TextIO) -> None:
    if options.plot is not None:
        # Before any output: a missing library or an unknown image format is a user error.
        _image_format(options.plot)
    transactions = _load(options)
    alpha: float = options.alpha
    try:
        result = tarone(transactions, alpha)
    except MemoryError:
        raise _UserError(
            f"varnica tarone: out of memory while computing Tarone's correction for "
            f"{display_name(options.file)} ({len(transactions):,} transactions, "
            f"{transactions.n_items:,} items)"
        ) from None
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
    with _output(options, out) as target:
        width = max(len(name) for name, _ in lines)
        target.writelines(f"{name.ljust(width)}  {value}\n" for name, value in lines)
        if options.spectrum:
            target.write("\n")
            _write_spectrum_summary(result, alpha, target)
    if options.spectrum_csv is not None:
        _write_spectrum_csv(result, options.spectrum_csv)
    if options.plot is not None:
        name = os.path.basename(display_name(options.file))
        _save_plot(result, alpha, options.plot, name, options.plot_kind)


def _write_spectrum_summary(result: Any, alpha: float, out: TextIO) -> None:
    """The pairs by the decade of their minimal attainable p, with the cutoffs marked."""
    spectrum: list[tuple[float, int]] = result.spectrum
    n_pairs = result.n_hypotheses
    out.write(
        f"spectrum: {len(spectrum):,} distinct minimal attainable p-values over {n_pairs:,} pairs\n"
    )
    if not spectrum:
        return
    # Decades from p = 1 down to the smallest minimal p; below the doubles' range, where min_p
    # is 0.0, they are counted from its logarithm.
    ln_values = [ln_min_p for ln_min_p, _ in tarone_ln_spectrum(result)]
    values = [min_p for min_p, _ in spectrum]
    smallest, ln_smallest = values[0], ln_values[0]
    if smallest > 0.0:
        deepest = max(1, math.ceil(-math.log10(smallest)))
    else:
        deepest = math.ceil(-ln_smallest / _LN_10) if math.isfinite(ln_smallest) else 324
    step = next(
        (step for step in _DECADE_STEPS if deepest / step <= _SUMMARY_ROWS), _DECADE_STEPS[-1]
    )
    decades = list(range(0, deepest + 1, step))
    rows = [("min p at most", "pairs", "share")]
    cumulative = [0]
    for _, count in spectrum:
        cumulative.append(cumulative[-1] + count)

    def summary_row(text: str, count: int) -> tuple[str, str, str]:
        return (text, f"{count:,}", f"{count / n_pairs:.1%}")

    for decade in decades:
        if decade <= _DOUBLE_DECADES:
            cutoff = 10.0**-decade
            rows.append(
                summary_row(f"{cutoff:.3g}", cumulative[bisect.bisect_right(values, cutoff)])
            )
        else:
            within = cumulative[bisect.bisect_right(ln_values, -decade * _LN_10)]
            rows.append(summary_row(f"1e-{decade}", within))
    if decades[-1] <= _DOUBLE_DECADES and 10.0 ** -decades[-1] > smallest > 0.0:
        rows.append(summary_row(f"{smallest:.3g}", cumulative[1]))
    elif smallest == 0.0 and math.isfinite(ln_smallest) and -decades[-1] * _LN_10 > ln_smallest:
        rows.append(summary_row(p_text(ln_smallest), cumulative[1]))
    m_eff = result.m_eff_at(alpha)
    for label, m in (("alpha / m_eff", m_eff), ("alpha / N", n_pairs)):
        cutoff = alpha / m
        within = cumulative[bisect.bisect_right(values, cutoff)]
        rows.append((f"{cutoff:.3e} ({label})", f"{within:,}", f"{within / n_pairs:.1%}"))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    for row in rows:
        out.write("  ".join(cell.rjust(width) for cell, width in zip(row, widths)) + "\n")


def _write_spectrum_csv(result: Any, path: str) -> None:
    try:
        with open(path, "w", encoding="utf-8", newline="") as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(("min_p", "pairs", "cumulative", "ln_min_p"))
            cumulative = 0
            # From the logarithms: a minimal p below the smallest double is written as text
            # (as the rule exports write p), and ln p beside it.
            for ln_min_p, count in tarone_ln_spectrum(result):
                cumulative += count
                min_p = p_export(ln_min_p)
                writer.writerow(
                    (
                        repr(min_p) if isinstance(min_p, float) else min_p,
                        count,
                        cumulative,
                        repr(ln_min_p),
                    )
                )
    except OSError as error:
        raise _UserError(f"varnica tarone: cannot write {path}: {error.strerror}") from None


def _plotting() -> ModuleType:
    try:
        return require("matplotlib.figure", "varnica tarone --plot", "plot")
    except ImportError as error:
        raise _UserError(f"varnica tarone: error: {error}") from None


def _image_format(path: str) -> str:
    """The image format the suffix of `path` names (PNG without one), among those the plotting
    library writes."""
    figure = _plotting().Figure()
    supported = figure.canvas.get_supported_filetypes()
    suffix = os.path.splitext(path)[1].lower().lstrip(".") or "png"
    if suffix not in supported:
        listed = ", ".join(f".{name}" for name in sorted(supported))
        raise _UserError(
            f"varnica tarone: error: --plot {path}: .{suffix} is not an image format the "
            f"plot can be written in ({listed})"
        )
    return suffix


def _save_plot(result: Any, alpha: float, path: str, name: str, kind: str) -> None:
    if result.n_hypotheses == 0:
        raise _UserError("varnica tarone: error: no attribute pairs to plot")
    # A bare Figure renders through Agg without touching pyplot's global state or a display.
    figure = _plotting().Figure(figsize=(8.0, 5.0), layout="constrained")
    plot_spectrum(result, alpha, figure.subplots(), title=name, kind=kind)
    try:
        figure.savefig(path, format=_image_format(path), dpi=150)
    except OSError as error:
        raise _UserError(f"varnica tarone: cannot write {path}: {error.strerror}") from None


if __name__ == "__main__":
    sys.exit(main())
