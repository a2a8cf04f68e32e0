"""One measurement in its own process: load a cached dataset, time one tool on it, print a record.

Run by the benchmark scripts, not by hand (though `python bench/worker.py --help` works). The
child prints "READY" once its data are in memory, "DONE" when the timed call is over, then
"RESULT {json}" (with `--supports`, these three lines once per support). Memory figures:

- `base_mb`: resident size just before the timed call (interpreter, libraries, the rows);
- `peak_mb`: peak resident size during the timed call(s), base included. The kernel's high-water
  mark is reset right before the call (writing 5 to /proc/self/clear_refs), so loading the data
  does not count; where that is not possible, the peak of the whole process is reported;
- `load_peak_mb`: peak resident size of the process up to the call (the cost of loading).

Only the standard library is needed apart from the tool itself; `mlxtend` also needs numpy,
scipy and pandas, and `pyfim` uses scipy (outside the timed part) to check its best p-value.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import math
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import load_cache, rows_from_cache  # noqa: E402


def _status_kb(field: str) -> int | None:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def _maxrss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _time_repeated(call, repeat: int, min_seconds: float):
    """Runs `call` up to `repeat` times, stopping once `min_seconds` have passed in total;
    returns (fastest time, all times, the last result)."""
    times = []
    result = None
    total = 0.0
    for _ in range(max(1, repeat)):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        total += elapsed
        if total >= min_seconds:
            break
    return min(times), times, result


# ----------------------------------------------------------------------------------------------
# Tools. Each returns (callable to time, function turning its result into record fields).


def tool_ours(meta, rows, args):
    from varnica_bnb_extension import find_rules_from_data

    k = meta["k"]

    def call():
        return find_rules_from_data(rows, k, q=args.q, l_max=args.lmax)

    def describe(rules):
        listed = [
            (
                list(r.antecedent),
                r.consequent,
                r.is_negative,
                r.measure_value,
                r.frequency_x,
                r.frequency_xa,
                r.frequency_a,
            )
            for r in rules
        ]
        return {
            "n_rules": len(rules),
            "best_ln_p": rules[0].measure_value if rules else None,
            "worst_ln_p": rules[-1].measure_value if rules else None,
            # Bit-identical results of two builds give the same digest.
            "digest": hashlib.sha256(repr(listed).encode()).hexdigest()[:16],
            "top": listed[:5],
        }

    return call, describe


def tool_tarone(meta, rows, args):
    from varnica_bnb_extension import tarone

    k = meta["k"] if args.tarone_k is None else args.tarone_k

    def call():
        return tarone(rows, k, alpha=0.05)

    def describe(result):
        return {
            "k_used": k,
            "m_eff": result.m_eff,
            "n_hypotheses": result.n_hypotheses,
            "threshold": result.threshold,
            "spectrum_len": len(result.spectrum),
        }

    return call, describe


def tool_pyfim(meta, rows, args):
    import fim

    def call():
        # Fisher's exact test ordered by support is the one-sided test; thresh=5 keeps p <= 0.05;
        # supp=-1 is an absolute support of one row; mode 'o' counts a rule's support on body
        # and head together; 'abhe' reports the rule, body and head counts and the p-value.
        found = fim.arules(
            rows,
            supp=-1,
            conf=0,
            zmin=2,
            zmax=args.lmax,
            report="abhe",
            eval="fetsupp",
            thresh=5,
            mode="o",
        )
        found.sort(key=lambda rule: rule[-1])
        return found[: args.q], found

    def describe(result):
        top, found = result
        record = {
            "n_found": len(found),
            "n_rules": len(top),
            "best_p_reported": top[0][-1] if top else None,
        }
        # Over every rule found: pyfim's own p-values lose their precision far below 1e-10, so
        # the best rule by exact p need not be the first by reported p.
        record.update(_exact_best_ln_p([(r[2], r[3], r[4]) for r in found], meta["n_rows"]))
        return record

    return call, describe


def _exact_best_ln_p(counts, n, candidates: int = 200):
    """Exact ln p of the best rule among (fr(XA), fr(X), fr(A)) triples, for cross-checks.

    scipy's exact tail costs about a millisecond per rule, too much for millions of rules, so it
    is taken only for the `candidates` rules of smallest point probability (the first term of
    the tail, from log-gamma functions): the tail is at least that term and, for the tiny
    p-values of the best rules, hardly more."""
    if not counts:
        return {"best_ln_p": None}
    try:
        import numpy as np
        from scipy.special import gammaln
        from scipy.stats import hypergeom
    except ImportError:
        return {}
    xa, x, a = (np.array(c, dtype=np.float64) for c in zip(*counts))

    def ln_choose(total, chosen):
        return gammaln(total + 1) - gammaln(chosen + 1) - gammaln(total - chosen + 1)

    ln_point = ln_choose(a, xa) + ln_choose(n - a, x - xa) - ln_choose(float(n), x)
    best = np.argsort(ln_point, kind="stable")[:candidates]
    ln_tail = hypergeom.logsf(xa[best] - 1, n, a[best], x[best])
    return {"best_ln_p": float(np.min(ln_tail))}


def tool_mlxtend(meta, rows, args):
    import numpy as np
    import pandas as pd
    from mlxtend.frequent_patterns import association_rules, fpgrowth
    from scipy import sparse
    from scipy.stats import hypergeom

    n = meta["n_rows"]
    _, offsets, items = load_cache(Path(args.data))
    n_cols = meta["k"] + 1
    indptr = np.frombuffer(offsets, dtype=np.int64)
    indices = np.frombuffer(items, dtype=np.int32)
    matrix = sparse.csr_matrix(
        (np.ones(len(indices), dtype=bool), indices, indptr), shape=(n, n_cols)
    )
    # A one-hot frame is what mlxtend takes; it is sparse when a dense one would be large.
    if n * n_cols <= 300_000_000:
        frame = pd.DataFrame(matrix.toarray(), columns=range(n_cols))
    else:
        frame = pd.DataFrame.sparse.from_spmatrix(matrix, columns=range(n_cols))
    del matrix, indptr, indices, offsets, items
    rows.clear()

    def call():
        itemsets = fpgrowth(frame, min_support=args.support, max_len=args.lmax)
        if itemsets.empty or itemsets["itemsets"].map(len).max() < 2:
            return itemsets, None
        rules = association_rules(
            itemsets,
            num_itemsets=n,
            metric="confidence",
            min_threshold=0.0,
            return_metrics=["antecedent support", "consequent support", "support"],
        )
        rules = rules[rules["consequents"].map(len) == 1]
        xa = np.rint(rules["support"].to_numpy() * n).astype(np.int64)
        x = np.rint(rules["antecedent support"].to_numpy() * n).astype(np.int64)
        a = np.rint(rules["consequent support"].to_numpy() * n).astype(np.int64)
        p = hypergeom.sf(xa - 1, n, a, x)
        rules = rules.assign(p=p, xa=xa, x=x, a=a)
        rules = rules[rules["p"] <= 0.05].sort_values("p", kind="stable").head(args.q)
        return itemsets, rules

    def describe(result):
        itemsets, rules = result
        record = {
            "support": args.support,
            "n_itemsets": len(itemsets),
            "n_rules": 0 if rules is None else len(rules),
        }
        if rules is not None and len(rules):
            record.update(_exact_best_ln_p(list(zip(rules["xa"], rules["x"], rules["a"])), n))
        return record

    return call, describe


TOOLS = {"ours": tool_ours, "tarone": tool_tarone, "pyfim": tool_pyfim, "mlxtend": tool_mlxtend}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", choices=sorted(TOOLS), required=True)
    parser.add_argument("--data", required=True, help="the dataset's cache .json")
    parser.add_argument("--lmax", type=int, default=3)
    parser.add_argument("--q", type=int, default=100)
    parser.add_argument("--support", type=float, default=0.1, help="mlxtend's relative support")
    parser.add_argument(
        "--supports",
        default=None,
        help="comma-separated supports for mlxtend, measured one after another "
        "in this process (one record each), for a search down a ladder",
    )
    parser.add_argument(
        "--tarone-k",
        type=int,
        default=None,
        help="k passed to tarone instead of the dataset's (0: trivial work)",
    )
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--min-seconds", type=float, default=0.0)
    args = parser.parse_args()

    meta, rows = rows_from_cache(Path(args.data))
    call, describe = TOOLS[args.tool](meta, rows, args)
    supports = [float(s) for s in args.supports.split(",")] if args.supports else [args.support]
    gc.collect()
    load_peak_mb = _maxrss_mb()
    for support in supports:
        args.support = support  # read by the mlxtend call; the other tools ignore it
        gc.collect()
        reset = _reset_peak()
        base_mb = (_status_kb("VmRSS") or 0) / 1024
        print("READY", flush=True)
        try:
            best, times, result = _time_repeated(call, args.repeat, args.min_seconds)
        except MemoryError:
            print("RESULT " + json.dumps({"status": "memory"}), flush=True)
            return
        # The time limit covers the timed call(s) only; describing the result is not measured.
        print("DONE", flush=True)
        peak_kb = _status_kb("VmHWM") if reset else None
        peak_mb = peak_kb / 1024 if peak_kb else _maxrss_mb()
        record = {
            "status": "ok",
            "seconds": best,
            "times": times,
            "peak_mb": peak_mb,
            "base_mb": base_mb,
            "load_peak_mb": load_peak_mb,
            "peak_is_call_only": reset,
        }
        record.update(describe(result))
        del result
        for key, value in record.items():
            if isinstance(value, float) and not math.isfinite(value):
                record[key] = str(value)
        print("RESULT " + json.dumps(record), flush=True)


if __name__ == "__main__":
    main()
