"""Shared machinery of the benchmark scripts: datasets, child processes, result files.

Every measurement runs in a child process (`worker.py`) so that its peak memory belongs to that
run alone and a run that exceeds its time limit can be killed without harming the others. The
parent prepares each dataset once as a compact binary cache under `bench/results/cache/`, which
the child reads with the standard library only, so a child needs nothing but the tool it measures
(the reference build of the extension lives in a virtualenv without numpy).

Cache format: `<name>.json` holds the shape (`n_rows`, `k`, `n_items`, `n_entries`, ...);
`<name>.bin` holds `n_rows + 1` row offsets as int64 followed by `n_entries` attribute indices
as int32, each row's indices ascending and without repeats.
"""

from __future__ import annotations

import csv
import datetime as _dt
import gzip
import json
import os
import platform
import resource
import selectors
import signal
import subprocess
import sys
import tempfile
import time
from array import array
from dataclasses import dataclass
from pathlib import Path
from typing import Any

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
RESULTS_DIR = BENCH_DIR / "results"
CACHE_DIR = RESULTS_DIR / "cache"
DEFAULT_DATA_DIR = REPO_ROOT.parent / "shared" / "data"
WORKER = BENCH_DIR / "worker.py"

# Bumped whenever the generator changes, so that stale caches are never reused.
GENERATOR_VERSION = 1

PUBLIC_DATASETS = {
    "mushroom": "mushroom.dat",
    "chess": "chess.dat",
    "connect": "connect.dat.gz",
    "retail": "retail.dat.gz",
    "T10I4D100K": "T10I4D100K.dat.gz",
    "groceries": "groceries.csv",
}


@dataclass(frozen=True)
class Dataset:
    name: str
    meta_path: Path
    n_rows: int
    k: int
    n_items: int
    n_entries: int
    generated: bool

    @property
    def avg_len(self) -> float:
        return self.n_entries / self.n_rows if self.n_rows else 0.0


# ----------------------------------------------------------------------------------------------
# Dataset preparation (parent side; numpy is needed only for generated data)


def generated_name(n_rows: int, n_attrs: int, seed: int = 1) -> str:
    return f"gen-{n_rows}x{n_attrs}-s{seed}"


def parse_count(text: str) -> int:
    """'1e5', '100000' and '100k' all mean 100000."""
    text = text.strip().lower()
    for suffix, factor in (("k", 10**3), ("m", 10**6)):
        if text.endswith(suffix):
            return int(float(text[: -len(suffix)]) * factor)
    return int(float(text))


def _write_cache(name: str, rows_offsets: array, items: array, extra: dict) -> Dataset:
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    bin_path = CACHE_DIR / f"{name}.bin"
    meta_path = CACHE_DIR / f"{name}.json"
    with open(bin_path, "wb") as out:
        rows_offsets.tofile(out)
        items.tofile(out)
    n_rows = len(rows_offsets) - 1
    k = max(items) if len(items) else 0
    meta = {
        "name": name,
        "n_rows": n_rows,
        "k": int(extra.pop("k", k)),
        "n_items": len(set(items)) if len(items) < 50_000_000 else None,
        "n_entries": len(items),
        "bin": bin_path.name,
        **extra,
    }
    # Written last: a cache whose JSON exists is complete.
    meta_path.write_text(json.dumps(meta, indent=1))
    return _dataset_from_meta(meta_path)


def _dataset_from_meta(meta_path: Path) -> Dataset:
    meta = json.loads(meta_path.read_text())
    return Dataset(
        name=meta["name"],
        meta_path=meta_path,
        n_rows=meta["n_rows"],
        k=meta["k"],
        n_items=meta["n_items"] or 0,
        n_entries=meta["n_entries"],
        generated=meta.get("generated", False),
    )


def _rows_to_arrays(rows: list[list[int]]) -> tuple[array, array]:
    offsets = array("q", [0])
    items = array("i")
    for row in rows:
        items.extend(sorted(set(row)))
        offsets.append(len(items))
    return offsets, items


def _read_public(path: Path) -> list[list[int]]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt", encoding="ascii") as lines:
        if path.name.endswith(".csv"):
            baskets = [
                [name.strip() for name in line.rstrip("\n").split(",") if name.strip()]
                for line in lines
            ]
            # Item names become indices in alphabetical order: stable whatever the row order.
            index = {name: i for i, name in enumerate(sorted({n for b in baskets for n in b}))}
            return [[index[name] for name in basket] for basket in baskets]
        return [[int(field) for field in line.split()] for line in lines]


def prepare_public(name: str, data_dir: Path = DEFAULT_DATA_DIR) -> Dataset | None:
    """The cache of one public dataset; None when its file is absent."""
    meta_path = CACHE_DIR / f"{name}.json"
    if meta_path.exists():
        return _dataset_from_meta(meta_path)
    source = data_dir / PUBLIC_DATASETS[name]
    if not source.exists():
        return None
    offsets, items = _rows_to_arrays(_read_public(source))
    return _write_cache(name, offsets, items, {"source": source.name, "generated": False})


def planted_dataset(n_rows: int, n_attrs: int, seed: int = 1):
    """Random transactions with planted dependencies, as (offsets, items, patterns).

    Attribute a is present in a row with probability p_a, the p_a log-uniform over a factor of
    100 and scaled so that an average row holds about min(10, n_attrs / 4) attributes (a few
    frequent attributes, a long tail of rare ones, as in basket data). On top of that noise,
    max(5, n_attrs // 20) patterns of 2 to 4 attributes are planted: each pattern picks a share
    of 0.2% to 2% of the rows and puts all its attributes into them, except that its last
    attribute (the intended consequent) is kept in only 80% of those rows. Every attribute of a
    pattern therefore depends on the others, with antecedents of 1 to 3 attributes.
    """
    import numpy as np

    rng = np.random.default_rng(np.random.SeedSequence([seed, n_rows, n_attrs, GENERATOR_VERSION]))
    mean_len = min(10.0, n_attrs / 4)
    weights = np.exp(rng.uniform(0.0, np.log(100.0), n_attrs))
    probabilities = np.minimum(weights / weights.sum() * mean_len, 0.5)

    def random_rows(share: float) -> np.ndarray:
        count = rng.binomial(n_rows, share)
        return np.unique(rng.integers(0, n_rows, count))

    columns = [random_rows(p) for p in probabilities]
    patterns = []
    for _ in range(max(5, n_attrs // 20)):
        size = int(rng.integers(2, 5))
        members = rng.choice(n_attrs, size=min(size, n_attrs), replace=False)
        share = float(np.exp(rng.uniform(np.log(0.002), np.log(0.02))))
        rows = random_rows(share)
        for attribute in members[:-1]:
            columns[attribute] = np.union1d(columns[attribute], rows)
        kept = rows[rng.random(len(rows)) < 0.8]
        columns[members[-1]] = np.union1d(columns[members[-1]], kept)
        patterns.append(
            {
                "antecedent": sorted(int(a) for a in members[:-1]),
                "consequent": int(members[-1]),
                "share": share,
            }
        )

    lengths = np.array([len(c) for c in columns], dtype=np.int64)
    row_of_entry = np.concatenate(columns) if columns else np.empty(0, dtype=np.int64)
    attribute_of_entry = np.repeat(np.arange(n_attrs, dtype=np.int32), lengths)
    # A stable sort by row keeps each row's attributes in ascending order.
    order = np.argsort(row_of_entry, kind="stable")
    items = attribute_of_entry[order]
    offsets = np.zeros(n_rows + 1, dtype=np.int64)
    np.cumsum(np.bincount(row_of_entry, minlength=n_rows), out=offsets[1:])
    return offsets, items, patterns


def prepare_generated(n_rows: int, n_attrs: int, seed: int = 1) -> Dataset:
    name = generated_name(n_rows, n_attrs, seed)
    meta_path = CACHE_DIR / f"{name}.json"
    if meta_path.exists():
        meta = json.loads(meta_path.read_text())
        if meta.get("generator_version") == GENERATOR_VERSION:
            return _dataset_from_meta(meta_path)
    offsets, items, patterns = planted_dataset(n_rows, n_attrs, seed)
    offsets_array = array("q")
    offsets_array.frombytes(offsets.astype("<i8").tobytes())
    items_array = array("i")
    items_array.frombytes(items.astype("<i4").tobytes())
    # k is the largest attribute index the data may hold, used or not.
    extra = {
        "generated": True,
        "generator_version": GENERATOR_VERSION,
        "seed": seed,
        "k": n_attrs - 1,
        "patterns": patterns,
    }
    return _write_cache(name, offsets_array, items_array, extra)


# ----------------------------------------------------------------------------------------------
# Dataset loading (child side; standard library only)


def load_cache(meta_path: Path) -> tuple[dict, array, array]:
    meta = json.loads(Path(meta_path).read_text())
    offsets = array("q")
    items = array("i")
    with open(Path(meta_path).parent / meta["bin"], "rb") as source:
        offsets.fromfile(source, meta["n_rows"] + 1)
        items.fromfile(source, meta["n_entries"])
    return meta, offsets, items


def rows_from_cache(meta_path: Path) -> tuple[dict, list[list[int]]]:
    """The dataset as a list of rows of Python ints, as a user of any of the tools would hold it.

    The int objects are shared through one pool per attribute, so the rows cost a list each
    and a pointer per entry, not a fresh int object per entry."""
    meta, offsets, items = load_cache(meta_path)
    pool = list(range(max(meta["k"], max(items) if len(items) else 0) + 1))
    flat = [pool[i] for i in items]
    del items
    rows = [flat[offsets[r] : offsets[r + 1]] for r in range(meta["n_rows"])]
    return meta, rows


# ----------------------------------------------------------------------------------------------
# Child processes


def bench_env() -> dict[str, str]:
    """Environment of a child: single-threaded numeric libraries, like the tools measured."""
    env = dict(os.environ)
    for var in (
        "OMP_NUM_THREADS",
        "OPENBLAS_NUM_THREADS",
        "MKL_NUM_THREADS",
        "NUMEXPR_NUM_THREADS",
    ):
        env[var] = "1"
    env["PYTHONHASHSEED"] = "0"
    return env


def run_child(
    argv: list[str],
    timeout: float,
    mem_limit_gb: float | None = None,
    load_timeout: float = 900.0,
    describe_timeout: float = 600.0,
) -> dict:
    """Runs one worker and returns its result record.

    The time limit starts when the child reports that its data are loaded and ends when it
    reports that the timed call is over, so that it bounds the measured call only; loading and
    describing the result have limits of their own. A child that measures several calls one
    after another (`--supports`) restarts the limit for each; their records are in `steps`.
    `status` is "ok", "timeout", "memory" (the child ran out of its address space limit) or
    "error" (with the tail of its standard error)."""

    def limit_memory() -> None:
        if mem_limit_gb:
            limit = int(mem_limit_gb * 2**30)
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    started = time.monotonic()
    # Standard error goes to a file: a chatty child can never block on a full pipe.
    stderr_file = tempfile.TemporaryFile()
    child = subprocess.Popen(
        argv,
        stdout=subprocess.PIPE,
        stderr=stderr_file,
        env=bench_env(),
        start_new_session=True,
        preexec_fn=limit_memory,
    )
    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ)
    deadline = started + load_timeout
    results: list[dict] = []
    buffer = b""
    timed_out = False
    phase = "loading the data"
    awaiting_result = False
    try:
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                timed_out = True
                break
            if not selector.select(timeout=min(remaining, 1.0)):
                if child.poll() is not None:
                    break
                continue
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                text = line.decode(errors="replace")
                if text == "READY":
                    deadline, phase = time.monotonic() + timeout, "call"
                    awaiting_result = True
                elif text == "DONE":
                    deadline, phase = time.monotonic() + describe_timeout, "describing the result"
                elif text.startswith("RESULT "):
                    results.append(json.loads(text[len("RESULT ") :]))
                    awaiting_result = False
    except BaseException:
        # Interrupted (Ctrl-C, or SIGTERM through `exit_on_sigterm`): the child runs in a
        # session of its own and would outlive us, so it goes first.
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise
    selector.close()
    if timed_out:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    child.wait()
    child.stdout.close()
    stderr_file.seek(0)
    stderr = stderr_file.read().decode(errors="replace")
    stderr_file.close()
    several = results and (len(results) > 1 or timed_out or awaiting_result)
    steps = {"steps": results} if several else {}
    if timed_out:
        if phase == "call":
            return {"status": "timeout", "timeout": timeout, **steps}
        return {"status": "error", "stderr": f"time limit exceeded while {phase}", **steps}
    if results and not awaiting_result:
        return {**results[-1], **steps}
    tail = "\n".join(stderr.strip().splitlines()[-8:])
    status = "memory" if "MemoryError" in stderr or "bad_alloc" in stderr else "error"
    return {"status": status, "returncode": child.returncode, "stderr": tail, **steps}


def json_child(script: str, *args: str) -> dict:
    """Runs `script` in a child interpreter with `args`; its output is one JSON record."""
    out = subprocess.run(
        [sys.executable, script, *args], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout)


def exit_on_sigterm() -> None:
    """Makes SIGTERM unwind like Ctrl-C, so that a killed benchmark takes its child along."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))


def worker_command(python: str, *args: str) -> list[str]:
    return [python, str(WORKER), *args]


def default_python(venv_name: str) -> str | None:
    candidate = REPO_ROOT / venv_name / "bin" / "python"
    return str(candidate) if candidate.exists() else None


# ----------------------------------------------------------------------------------------------
# Reporting


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def source_revision() -> str:
    """The commit the working tree is at, with "+changes" when src/ differs from it (the
    installed extension was built from the working tree at some moment, not from a commit)."""
    try:
        head = subprocess.run(
            ["git", "-C", str(REPO_ROOT), "rev-parse", "--short", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(REPO_ROOT), "status", "--porcelain", "--", "src"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("+changes" if dirty else "")


def machine_summary() -> dict:
    return {
        "date": _dt.datetime.now().isoformat(timespec="seconds"),
        "source": source_revision(),
        "cpu": cpu_model(),
        "cpus": os.cpu_count(),
        "python": platform.python_version(),
        "platform": platform.platform(),
    }


def format_table(headers: list[str], rows: list[list[str]]) -> str:
    widths = [
        max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h))
        for i, h in enumerate(headers)
    ]

    def line(cells):
        return "  ".join(str(c).rjust(w) for c, w in zip(cells, widths))

    return "\n".join([line(headers), line(["-" * w for w in widths]), *(line(r) for r in rows)])


def markdown_table(headers: list[str], rows: list[list[str]]) -> str:
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---:" for _ in headers) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def write_results(stem: str, records: list[dict], machine: dict) -> tuple[Path, Path]:
    """Writes `<stem>.json` (everything) and `<stem>.csv` (flat scalar fields)."""
    RESULTS_DIR.mkdir(parents=True, exist_ok=True)
    json_path = RESULTS_DIR / f"{stem}.json"
    json_path.write_text(json.dumps({"machine": machine, "runs": records}, indent=1))
    csv_path = RESULTS_DIR / f"{stem}.csv"
    fields: list[str] = []
    for record in records:
        for key, value in record.items():
            if key not in fields and not isinstance(value, (dict, list)):
                fields.append(key)
    with open(csv_path, "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=fields, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(records)
    return json_path, csv_path


def seconds_cell(record: dict) -> str:
    status = record.get("status")
    if status == "ok":
        return f"{record['seconds']:.3f}"
    if status == "skipped":
        return "skipped"
    return status or "?"


def memory_cell(record: dict) -> str:
    return f"{record['peak_mb']:.0f}" if record.get("status") == "ok" else "-"


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def rule_key(rule: Any) -> tuple[object, ...]:
    """Everything a rule of a search carries, its value as exact bits: two runs found the same
    rules when their lists of keys are equal."""
    return (
        tuple(rule.antecedent),
        rule.consequent,
        rule.is_negative,
        rule.measure_value.hex(),
        rule.frequency_x,
        rule.frequency_xa,
        rule.frequency_a,
    )
