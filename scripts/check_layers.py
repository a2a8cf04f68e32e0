#!/usr/bin/env python3
"""Checks that every #include under src/ points down the layer order of docs/architecture.md.

The order is the numbered list between the markers ``<!-- layers -->`` and
``<!-- /layers -->`` of the architecture document, lowest layer first; each line names one or
more folders of src/ in backticks. A file may include headers of its own folder and of folders
on lower lines, never of a folder on its own line (its peers) or above. Python's header may be
included only by the binding folder. Quoted includes are read as paths relative to src/;
angle-bracket includes are system headers and only checked for Python's.

Usage: scripts/check_layers.py [--root DIR] [--layers FILE]
Exit status 0 when every include points down, 1 with one line per upward include otherwise,
2 when the layer list cannot be read.
"""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LAYER_LINE = re.compile(r"^\s*(\d+)\.\s+(.*)$")
FOLDER = re.compile(r"`([A-Za-z0-9_]+)/?`")
PYTHON_HEADERS = {"Python.h"}
PYTHON_FOLDER = "binding"
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}


@dataclass(frozen=True)
class Violation:
    path: Path
    line: int
    text: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.text}"


def read_layers(document: Path) -> dict[str, int]:
    """Each folder's level, 0 for the lowest, from the marked list of the document."""
    text = document.read_text(encoding="utf-8")
    start = text.find("<!-- layers -->")
    end = text.find("<!-- /layers -->")
    if start < 0 or end < start:
        raise ValueError(f"{document}: no <!-- layers --> ... <!-- /layers --> section")
    levels: dict[str, int] = {}
    level = 0
    for line in text[start:end].splitlines():
        match = LAYER_LINE.match(line)
        if not match:
            continue
        folders = FOLDER.findall(match.group(2))
        if not folders:
            raise ValueError(f"{document}: layer line without a folder: {line.strip()!r}")
        for folder in folders:
            if folder in levels:
                raise ValueError(f"{document}: {folder} is listed twice")
            levels[folder] = level
        level += 1
    if not levels:
        raise ValueError(f"{document}: the layer section lists no folder")
    return levels


def check_file(path: Path, source_root: Path, levels: dict[str, int]) -> list[Violation]:
    folder = path.relative_to(source_root).parts[0]
    shown = path.relative_to(source_root.parent)
    if folder not in levels:
        return [Violation(shown, 1, f"folder {folder}/ is in no layer of the layer list")]
    own_level = levels[folder]
    violations = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        match = INCLUDE.match(line)
        if not match:
            continue
        delimiter, target = match.groups()
        if Path(target).name in PYTHON_HEADERS:
            if folder != PYTHON_FOLDER:
                violations.append(
                    Violation(shown, number, f"includes {target}, which only {PYTHON_FOLDER}/ may")
                )
            continue
        if delimiter == "<":
            continue
        target_folder = Path(target).parts[0]
        if target_folder == folder:
            continue
        if target_folder not in levels:
            violations.append(
                Violation(shown, number, f"includes {target} from {target_folder}/, in no layer")
            )
        elif levels[target_folder] >= own_level:
            relation = "a peer of" if levels[target_folder] == own_level else "above"
            violations.append(
                Violation(
                    shown, number, f"includes {target}: {target_folder}/ is {relation} {folder}/"
                )
            )
    return violations


def check_tree(source_root: Path, levels: dict[str, int]) -> list[Violation]:
    violations = []
    for path in sorted(source_root.rglob("*")):
        if path.is_file() and path.suffix in SOURCE_SUFFIXES:
            violations.extend(check_file(path, source_root, levels))
    return violations


def main(argv: list[str] | None = None) -> int:
    root_default = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=root_default, help="repository root")
    parser.add_argument(
        "--layers",
        type=Path,
        default=None,
        help="document with the layer list (default: ROOT/docs/architecture.md)",
    )
    args = parser.parse_args(argv)
    document = args.layers or args.root / "docs" / "architecture.md"
    try:
        levels = read_layers(document)
    except (OSError, ValueError) as error:
        print(f"check_layers: {error}", file=sys.stderr)
        return 2
    violations = check_tree(args.root / "src", levels)
    for violation in violations:
        print(violation)
    if violations:
        print(
            f"check_layers: {len(violations)} include(s) against the layer order", file=sys.stderr
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
