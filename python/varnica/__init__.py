"""varnica: the best dependency rules of transactional data, and Tarone's correction, by name.

A companion to the extension `varnica_bnb_extension`, which works on integer item indices. Here
the data carry their item labels (`Transactions`, made from baskets, DataFrames, matrices or
files), the search takes readable options (`find_rules`), its rules carry labels and read as a
table (`rules_frame`), and Tarone's effective number of tests (`tarone`) can be drawn
(`plot_spectrum`). pandas, NumPy, SciPy and matplotlib are optional: only the functions that take
or make their objects import them.
"""

from importlib.metadata import PackageNotFoundError, version

from varnica_bnb_extension import Rule, TaroneResult

from ._formatting import format_label
from ._options import (
    DEFAULT_THRESHOLDS,
    LARGEST_Q,
    MEASURES,
    RULE_KINDS,
    SIGNIFICANCE_METHODS,
    GeneralisationTest,
    MeasureName,
    RedundantMode,
    RuleKind,
    SignificanceMethod,
)
from ._results import FRAME_COLUMNS, NamedRule, RuleList, rules_frame
from ._search import find_rules
from ._tarone import pairs_within, plot_spectrum, tarone
from ._transactions import FileFormat, Label, ReadError, Transactions

__all__ = [
    "DEFAULT_THRESHOLDS",
    "LARGEST_Q",
    "SIGNIFICANCE_METHODS",
    "RedundantMode",
    "SignificanceMethod",
    "format_label",
    "FRAME_COLUMNS",
    "MEASURES",
    "RULE_KINDS",
    "FileFormat",
    "GeneralisationTest",
    "Label",
    "MeasureName",
    "NamedRule",
    "ReadError",
    "Rule",
    "RuleKind",
    "RuleList",
    "TaroneResult",
    "Transactions",
    "find_rules",
    "pairs_within",
    "plot_spectrum",
    "rules_frame",
    "tarone",
]

try:
    __version__ = version("varnica")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"
