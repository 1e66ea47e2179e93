"""Runs every benchmark workload and prints one table: ours beside each peer.

Each workload module in benchmarks/workloads/ offers `WORKLOADS`: a list of
(name, size, {library: callable}) where each callable runs the workload once on
prepared data. Each module runs in a process of its own, so what one module holds is
handed back before the next starts.

Figures are medians of up to BENCH_RUNS runs (5 by default), warm-up excluded; a
workload whose run is long gets fewer runs, as many as fit in BENCH_BUDGET seconds
(3 by default; at least one). The last column is the peer's time over ours (above 1:
we are faster).

Sizes: BENCH_SCALE unset, the shared graph has 1M nodes and 5M edges and a peer that
would not fit in memory or time at that size (networkx) runs at the size given in
common.CAPPED, on rows of its own where ours is measured at that size too. Setting
BENCH_SCALE runs every peer at that scale (BENCH_SCALE=1: the full size for all).
BENCH_ONLY=word runs only the workloads whose name holds the word.
"""

from __future__ import annotations

import importlib
import json
import os
import pkgutil
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).parent
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
BUDGET = float(os.environ.get("BENCH_BUDGET", "3"))


def once(fn) -> float:
    """One timed run. A runner with `prepare` (common.Prepared) takes fresh input
    made before the clock starts, and what it gives back is released after it stops."""
    prepare = getattr(fn, "prepare", None)
    if prepare is None:
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    given = prepare()
    start = time.perf_counter()
    result = fn(given)
    seconds = time.perf_counter() - start
    del result, given
    return seconds


def median_seconds(fn) -> float:
    once(fn)  # warm-up: also builds whatever the workload caches
    samples = [once(fn)]
    runs = max(1, min(RUNS, int(BUDGET / max(samples[0], 1e-9))))
    for _ in range(runs - 1):
        samples.append(once(fn))
    return statistics.median(samples)


def run_module(name: str, out: str) -> None:
    """In the child: times the module's workloads and writes the rows to `out`."""
    sys.path.insert(0, str(HERE))
    from workloads import common

    module = importlib.import_module(f"workloads.{name}")
    rows = []
    capped_only = common.CAPPED_RUN is not None
    for workload, size, runners in getattr(module, "WORKLOADS", []):
        if os.environ.get("BENCH_ONLY", "") not in workload:
            continue
        peers = [p for p in runners if p != "rozodudo" and (not capped_only or p == common.CAPPED_RUN)]
        if not peers:
            continue
        print(f"  {workload} ({size})", file=sys.stderr, flush=True)
        ours = median_seconds(runners["rozodudo"])
        for peer in peers:
            theirs = median_seconds(runners[peer])
            rows.append((workload, str(size), ours, peer, theirs, theirs / ours))
    with open(out, "w") as f:
        json.dump({"rows": rows, "capped": sorted(common.REFUSED)}, f)


def child(name: str, capped_peer: str | None) -> tuple[dict, float]:
    env = dict(os.environ)
    env.pop("BENCH_CAPPED_RUN", None)
    if capped_peer:
        env["BENCH_CAPPED_RUN"] = capped_peer
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        start = time.perf_counter()
        done = subprocess.run([sys.executable, __file__, "--module", name, out.name], env=env)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            print(f"{name}: failed (exit {done.returncode})", file=sys.stderr)
            return {"rows": [], "capped": []}, seconds
        with open(out.name) as f:
            return json.load(f), seconds


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--module":
        run_module(sys.argv[2], sys.argv[3])
        return 0
    sys.path.insert(0, str(HERE))
    from workloads import common

    rows = []
    began = time.perf_counter()
    for info in pkgutil.iter_modules([str(HERE / "workloads")]):
        if info.name in ("common", "__init__"):
            continue
        print(f"{info.name}:", file=sys.stderr, flush=True)
        result, seconds = child(info.name, None)
        rows += result["rows"]
        for peer in result["capped"]:
            print(f"{info.name}, {peer} at scale {common.CAPPED[peer]}:", file=sys.stderr, flush=True)
            capped, more = child(info.name, peer)
            rows += capped["rows"]
            seconds += more
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1e6
        print(f"  ({seconds:.0f} s; largest process so far {peak:.1f} GB)", file=sys.stderr, flush=True)
    header = f"{'workload':42} {'size':>15} {'ours (s)':>10} {'peer':>12} {'peer (s)':>10} {'peer/ours':>9}"
    print(header)
    print("-" * len(header))
    if not rows:
        print("(no workloads yet)")
    for name, size, ours, peer, theirs, ratio in rows:
        print(f"{name:42} {size:>15} {ours:>10.4f} {peer:>12} {theirs:>10.4f} {ratio:>9.2f}")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1e6
    print(f"\n{time.perf_counter() - began:.0f} s in all; the largest process held {peak:.1f} GB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
