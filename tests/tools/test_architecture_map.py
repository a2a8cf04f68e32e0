"""docs/architecture.md as the map of src/: it names every unit of the tree, and every unit its
folder tables list exists.

A unit is named by a span in backticks holding its name (`driver`), its path below src/
(`bnb/solvers/best_first`) or either with a suffix (`driver.cpp`, `src/rules/driver.*`)."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE = ROOT / "src"
MAP = ROOT / "docs" / "architecture.md"
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}

SPAN = re.compile(r"`([^`\n]+)`")
FOLDER_HEADING = re.compile(r"^### `([a-z_]+)/`")
FIRST_CELL = re.compile(r"^\| `([^`]+)` \|")


def unit_name(span: str) -> str:
    """The unit a backticked span names, as its path below src/ without a suffix."""
    name = span.removeprefix("src/")
    for suffix in (".*", *SOURCE_SUFFIXES):
        name = name.removesuffix(suffix)
    return name


def source_files() -> list[Path]:
    return [p for p in sorted(SOURCE.rglob("*")) if p.is_file() and p.suffix in SOURCE_SUFFIXES]


def test_every_source_file_is_named_in_the_map() -> None:
    named = {unit_name(span) for span in SPAN.findall(MAP.read_text(encoding="utf-8"))}
    unnamed = [
        str(path.relative_to(ROOT))
        for path in source_files()
        if path.stem not in named and str(path.relative_to(SOURCE).with_suffix("")) not in named
    ]
    assert unnamed == [], f"docs/architecture.md names none of: {', '.join(unnamed)}"


def test_every_unit_in_the_folder_tables_exists() -> None:
    units = {path.stem for path in source_files()}
    units |= {str(path.relative_to(SOURCE).with_suffix("")) for path in source_files()}
    folders = {path.name for path in SOURCE.iterdir() if path.is_dir()}
    in_folder_table = False
    listed = []
    for line in MAP.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            heading = FOLDER_HEADING.match(line)
            in_folder_table = heading is not None and heading.group(1) in folders
        elif in_folder_table and (cell := FIRST_CELL.match(line)):
            listed.append(unit_name(cell.group(1)))
    assert listed, "docs/architecture.md has no table of units under a ### `folder/` heading"
    assert [name for name in listed if name not in units] == []
