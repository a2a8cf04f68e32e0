"""Draw the pictures of docs/pictures from the groceries dataset (needs varnica[plot]).

    python examples/pictures.py ../shared/data/groceries.csv docs/pictures

Writes rules-scatter.png, rules-graph.png, rules-matrix.png (RuleList.plot) and
spectrum-pairs.png (plot_spectrum(kind="pairs")) into the folder.
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path

from matplotlib.figure import Figure

import varnica


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", type=Path, help="groceries.csv")
    parser.add_argument("out", type=Path, help="the folder to write into")
    options = parser.parse_args()
    options.out.mkdir(parents=True, exist_ok=True)
    name = os.path.basename(options.data)
    transactions = varnica.Transactions.read(options.data)
    rules = varnica.find_rules(transactions, q=200, l_max=3, significance="layered")
    for kind in ("scatter", "graph", "matrix"):
        figure = rules.plot(kind, data=name)
        _save(figure, options.out / f"rules-{kind}.png")
    figure = Figure(figsize=(10.0, 6.0), layout="constrained")
    varnica.plot_spectrum(
        varnica.tarone(transactions, 0.05), ax=figure.subplots(), title=name, kind="pairs"
    )
    _save(figure, options.out / "spectrum-pairs.png")


def _save(figure: Figure, path: Path) -> None:
    # Small files for the repository: 72 dots an inch, optimised.
    figure.savefig(path, dpi=72, pil_kwargs={"optimize": True})
    print(f"{path}: {path.stat().st_size:,} bytes")


if __name__ == "__main__":
    main()
