"""The modules of the varnica package import one another in one direction only: no circle.

Read from the sources: every import of a sibling module that runs, at the top of a module or
inside a function, counts; imports under `if TYPE_CHECKING:` only name types and never run.
"""

from __future__ import annotations

import ast
from pathlib import Path

import varnica

PACKAGE = Path(varnica.__file__).resolve().parent


def _is_type_checking(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def sibling_imports(source: str, modules: set[str], natives: set[str]) -> set[str]:
    """The modules of `modules` that `source` imports when it runs ("__init__" for the package
    itself, from which `from . import name` takes any name but a module's or a native one's)."""
    found: set[str] = set()

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _is_type_checking(node):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, ast.ImportFrom):
            if node.level == 1 and node.module is None:
                for alias in node.names:
                    found.add(alias.name if alias.name in modules | natives else "__init__")
            elif node.level == 1 and node.module is not None:
                found.add(node.module.split(".")[0])
            elif node.level == 0 and node.module is not None:
                parts = node.module.split(".")
                if parts[0] == "varnica":
                    found.add(parts[1] if len(parts) > 1 else "__init__")
        elif isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == "varnica":
                    found.add(parts[1] if len(parts) > 1 else "__init__")
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(ast.parse(source))
    return found & modules


def circle(graph: dict[str, set[str]]) -> list[str] | None:
    """Some circle of imports in `graph` (module -> modules it imports), or None."""
    state: dict[str, str] = {}
    path: list[str] = []

    def walk(module: str) -> list[str] | None:
        state[module] = "open"
        path.append(module)
        for imported in sorted(graph[module]):
            if state.get(imported) == "open":
                return [*path[path.index(imported) :], imported]
            if imported not in state:
                found = walk(imported)
                if found is not None:
                    return found
        state[module] = "done"
        path.pop()
        return None

    for module in sorted(graph):
        if module not in state:
            found = walk(module)
            if found is not None:
                return found
    return None


def package_graph(folder: Path) -> dict[str, set[str]]:
    sources = {path.stem: path.read_text(encoding="utf-8") for path in folder.glob("*.py")}
    modules = set(sources)
    natives = {path.stem for path in folder.glob("*.pyi")}
    return {
        name: sibling_imports(source, modules, natives) - {name} for name, source in sources.items()
    }


def test_no_two_modules_of_the_package_import_each_other():
    graph = package_graph(PACKAGE)
    assert "_search" in graph and "distributed" in graph
    assert circle(graph) is None, " -> ".join(circle(graph) or [])


def test_a_circle_through_a_function_is_found_and_one_for_types_only_is_not(tmp_path):
    (tmp_path / "a.py").write_text("from .b import thing\n")
    (tmp_path / "b.py").write_text("def late():\n    from . import a\n")
    (tmp_path / "c.py").write_text(
        "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import x\n"
    )
    (tmp_path / "d.py").write_text("from .c import y\nimport varnica.a\nfrom . import native\n")
    (tmp_path / "native.pyi").write_text("")
    graph = package_graph(tmp_path)
    assert graph == {"a": {"b"}, "b": {"a"}, "c": set(), "d": {"c", "a"}}
    assert circle(graph) == ["a", "b", "a"]
    assert circle({**graph, "b": set()}) is None
