"""The module as a whole: its members, docstrings, text signatures and initialisation."""

from __future__ import annotations

import pytest

import varnica_bnb_extension as ext
from ext_support import run_python

FIND_RULES_SIGNATURE = (
    "(data, k, q=100, l_max=3, t_type=1, m_threshold=0.05, min_fr=1, min_cf=0.0, "
    "measure_type=1, required_consequents=None, excluded_consequents=None, "
    "excluded_attributes=None, constraints=None, consequent_only=None)"
)

TARONE_DOC = (
    "Compute Tarone's effective number of tests over the pairwise Fisher hypothesis\n"
    "space of a transactional dataset.\n\n"
    "`data` / `k` are the same as `find_rules_from_data` (sparse rows; k = max\n"
    "attribute index). If `alpha` is given, `m_eff` and `threshold` (= alpha/m_eff)\n"
    "are filled in; either way `spectrum` and `m_eff_at(alpha)` are available."
)


def test_all_lists_the_four_members_in_order():
    assert ext.__all__ == ["find_rules_from_data", "tarone", "Rule", "TaroneResult"]
    public = sorted(name for name in vars(ext) if not name.startswith("__"))
    assert public == sorted(ext.__all__)


def test_module_docstring_is_empty():
    assert ext.__doc__ == ""


@pytest.mark.parametrize(
    ("callable_", "signature", "doc"),
    [
        (ext.find_rules_from_data, FIND_RULES_SIGNATURE, None),
        (ext.tarone, "(data, k, alpha=None)", TARONE_DOC),
        (
            ext.TaroneResult.m_eff_at,
            "($self, alpha)",
            "Tarone effective number of tests for `alpha` \u2014 reuses the precomputed\n"
            "spectrum, so any alpha is free (no recomputation over the data).",
        ),
        (
            ext.TaroneResult.threshold_at,
            "($self, alpha)",
            "Corrected per-hypothesis rejection cutoff `alpha / m_eff` for `alpha`.",
        ),
    ],
    ids=["find_rules_from_data", "tarone", "m_eff_at", "threshold_at"],
)
def test_text_signature_and_docstring(callable_, signature, doc):
    assert callable_.__text_signature__ == signature
    assert callable_.__doc__ == doc


def test_functions_belong_to_the_module():
    for function in (ext.find_rules_from_data, ext.tarone):
        assert function.__module__ == "varnica_bnb_extension"
        assert function.__self__ is ext


def test_second_initialisation_in_one_process_fails():
    result = run_python(
        """
        import sys
        import varnica_bnb_extension
        del sys.modules["varnica_bnb_extension"]
        try:
            import varnica_bnb_extension
        except ImportError as error:
            print("ImportError:", error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError:")
    assert "only once per interpreter process" in result.stdout


def test_engine_second_initialisation_fails_and_the_first_module_keeps_working():
    result = run_python(
        """
        import sys
        import varnica_bnb_extension as ext
        import varnica._engine as first
        del sys.modules["varnica._engine"]
        try:
            import varnica._engine
        except ImportError as error:
            print("ImportError:", error)
        found = first.search([[0, 1]] * 5 + [[2]] * 5, 2)
        print(all(type(rule) is ext.Rule for rule in found.rules), len(found.rules))
        """
    )
    assert result.returncode == 0, result.stderr
    refusal, still_working = result.stdout.splitlines()
    assert refusal.startswith("ImportError:") and "only once per interpreter process" in refusal
    assert still_working == "True 2"


def test_objects_of_both_modules_outlive_a_collection_and_the_interpreter():
    # The engine's classes are kept in its module state and refer back to the module: a cycle
    # that the collector must see through without freeing a class that instances still use,
    # here or when the interpreter releases the modules at exit with the objects still alive.
    # The extension's classes are never released.
    result = run_python(
        """
        import gc
        import varnica_bnb_extension as ext
        import varnica._engine as engine

        data = [[0, 1]] * 5 + [[2]] * 5
        kept = [
            ext.find_rules_from_data(data, 2),
            ext.tarone(data, 2),
            engine.search(data, 2),
            engine.rows_from_csr(bytes(16), b"", 3),
            engine.ShardStore(data, 2),
        ]
        gc.collect()
        print(repr(kept[0][0].antecedent), kept[1].n_items, len(kept[2].rules), len(kept[3]))
        print(type(kept[2].rules[0]) is ext.Rule, kept[4].n_rows)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == ["[0] 3 2 1", "True 10"]


def test_ctrl_c_interrupts_a_huge_conversion():
    # A signal arriving from another process while the conversion runs in C, with the GIL
    # held and no Python code executing, must still stop it promptly.
    result = run_python(
        """
        import os, subprocess, time
        import varnica_bnb_extension as ext

        killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
        started = time.monotonic()
        try:
            ext.tarone([range(50_000_000)], 0)
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - started)
        else:
            print("finished")
        killer.wait()
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("interrupted after"), result.stdout


def test_exhausted_memory_raises_memory_error_and_the_module_keeps_working():
    result = run_python(
        """
        import resource
        import varnica_bnb_extension as ext

        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        for call in (lambda: ext.tarone([[0]], 2**40),
                     lambda: ext.find_rules_from_data([[0]], 2**40)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        print(ext.tarone([[0, 1]] * 4, 1, 0.05).m_eff)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "MemoryError", "1"]


def test_fatal_failure_becomes_the_internal_error():
    # Room for 2^62 + 1 rules exceeds the largest possible allocation: a fatal failure of the
    # native code, reported on standard error and raised as the internal-error exception.
    result = run_python(
        """
        import varnica_bnb_extension as ext

        try:
            ext.find_rules_from_data([[0, 1]] * 4, 1, q=2**62)
        except Exception:
            print("caught as Exception")
        except BaseException as error:
            cls = type(error)
            print(cls.__name__, cls.__bases__ == (BaseException,), len(error.args))
            print(error.args[0])
            print(cls.__name__ in vars(ext))
        print(ext.tarone([[0, 1]] * 4, 1).n_items)
        """
    )
    assert result.returncode == 0, result.stderr
    name_line, text, member, still_working = result.stdout.splitlines()
    assert name_line == "InternalError True 1"
    assert text == "capacity overflow"
    assert member == "False"
    assert still_working == "2"
    diagnostics = [line for line in result.stderr.splitlines() if "fatal" in line]
    assert len(diagnostics) == 1 and text in diagnostics[0]
