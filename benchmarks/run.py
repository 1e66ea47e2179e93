"""Runs every benchmark workload and prints one table: ours beside each peer.

Each workload module in benchmarks/workloads/ declares its workloads with
`@common.workload(name, size)` on a function that makes the runners,
{library: callable}, each callable running the workload once on prepared data.
Importing a module makes no data: a first process lists every module's rows,
and BENCH_ONLY=word keeps the rows whose name holds the word; only the modules
with a row kept then run, each in a process of its own (so what one holds is
handed back before the next starts), and make the data of the kept rows alone.

Figures are medians of up to BENCH_RUNS runs (5 by default), warm-up excluded; a
workload whose run is long gets fewer runs, as many as fit in BENCH_BUDGET seconds
(3 by default; at least one). A runner marked `no_warm_up` (common.Prepared,
common.cold, a runner that keeps its input off its own clock) has nothing to warm:
its first run is a sample. A runner that times the parts of its run itself
(common.PartTimes) gives one row per part. The last column is the peer's time over
ours: above 1, ours is faster.

Sizes: BENCH_SCALE unset, the shared graph has 1M nodes and 5M edges and a peer that
would not fit in memory or time at that size (networkx) runs at the size given in
common.CAPPED, on rows of its own where ours is measured at that size too. Setting
BENCH_SCALE runs every peer at that scale (BENCH_SCALE=1: the full size for all).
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


def once(fn):
    """One timed run: its seconds, or the parts' seconds (common.PartTimes) when the
    runner times them itself. A runner with `prepare` (common.Prepared) takes fresh
    input made before the clock starts, and what it gives back is released after it stops."""
    from workloads.common import PartTimes

    prepare = getattr(fn, "prepare", None)
    if prepare is None:
        start = time.perf_counter()
        result = fn()
        if isinstance(result, PartTimes):
            return result
        del result
        return time.perf_counter() - start
    given = prepare()
    start = time.perf_counter()
    result = fn(given)
    seconds = time.perf_counter() - start
    del result, given
    return seconds


def median_seconds(fn):
    """The median seconds of `fn`, or of each of its parts."""
    if not getattr(fn, "no_warm_up", False):
        once(fn)  # warm-up: also builds whatever the workload caches
    samples = [once(fn)]
    first = sum(samples[0].values()) if isinstance(samples[0], dict) else samples[0]
    runs = max(1, min(RUNS, int(BUDGET / max(first, 1e-9))))
    for _ in range(runs - 1):
        samples.append(once(fn))
    if isinstance(samples[0], dict):
        return {part: statistics.median(sample[part] for sample in samples) for part in samples[0]}
    return statistics.median(samples)


def run_module(name: str, out: str) -> None:
    """In the child: times the module's asked workloads and writes the rows to `out`."""
    sys.path.insert(0, str(HERE))
    from workloads import common

    module = importlib.import_module(f"workloads.{name}")
    rows = []
    capped_only = common.CAPPED_RUN is not None
    for row in declared(module):
        names = row.names()
        if not common.asked(names):
            continue
        runners = row.make() or {}
        peers = [p for p in runners if p != "rozodudo" and (not capped_only or p == common.CAPPED_RUN)]
        # A row without a peer (none exists, or it did not install) stands alone,
        # its peer columns empty; a capped run times only the capped peer's rows.
        if not peers and capped_only:
            continue
        size = row.size() if callable(row.size) else row.size
        print(f"  {', '.join(names)} ({size})", file=sys.stderr, flush=True)
        ours = median_seconds(runners["rozodudo"])
        theirs = {peer: median_seconds(runners[peer]) for peer in peers}
        for i, row_name in enumerate(names):
            part = row.parts[i] if row.parts else None
            mine = ours[part] if part else ours
            if not peers:
                rows.append((row_name, str(size), mine, "", None, None))
            for peer in peers:
                seconds = theirs[peer][part] if part else theirs[peer]
                rows.append((row_name, str(size), mine, peer, seconds, seconds / mine))
    with open(out, "w") as f:
        json.dump({"rows": rows, "capped": sorted(common.REFUSED.get(module.__name__, ()))}, f)


def declared(module):
    """The module's declared rows; a module still offering a made list is refused,
    since its data would be made whatever BENCH_ONLY asks."""
    from workloads import common

    if hasattr(module, "WORKLOADS"):
        raise SystemExit(f"{module.__name__}: declare workloads with @common.workload, not a WORKLOADS list")
    return common.ROWS.get(module.__name__, [])


def list_rows(out: str) -> None:
    """In the child: every module's row names, written to `out` (importing makes no data)."""
    sys.path.insert(0, str(HERE))
    names = {}
    for name in module_names():
        module = importlib.import_module(f"workloads.{name}")
        names[name] = [row_name for row in declared(module) for row_name in row.names()]
    with open(out, "w") as f:
        json.dump(names, f)


def module_names():
    return [info.name for info in pkgutil.iter_modules([str(HERE / "workloads")])
            if info.name not in ("common", "__init__")]


def child(args: list[str], capped_peer: str | None = None, empty=None) -> tuple[dict, float]:
    """Runs this script with `args` and an output file in a process of its own: what
    it wrote there (`empty` when it failed), and its seconds."""
    env = dict(os.environ)
    env.pop("BENCH_CAPPED_RUN", None)
    if capped_peer:
        env["BENCH_CAPPED_RUN"] = capped_peer
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        start = time.perf_counter()
        done = subprocess.run([sys.executable, __file__, *args, out.name], env=env)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            print(f"{' '.join(args)}: failed (exit {done.returncode})", file=sys.stderr)
            return empty, seconds
        with open(out.name) as f:
            return json.load(f), seconds


def seconds_text(seconds: float) -> str:
    """Seconds to four places; a figure under a millisecond to three digits, so that
    the short calls' microseconds show."""
    return f"{seconds:.4f}" if seconds >= 1e-3 else f"{seconds:.3g}"


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--module":
        run_module(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--list":
        list_rows(sys.argv[2])
        return 0
    sys.path.insert(0, str(HERE))
    from workloads import common

    rows = []
    began = time.perf_counter()
    listed, _ = child(["--list"], empty={})
    nothing = {"rows": [], "capped": []}
    for name, names in listed.items():
        if not common.asked(names):
            continue
        print(f"{name}:", file=sys.stderr, flush=True)
        result, seconds = child(["--module", name], empty=nothing)
        rows += result["rows"]
        for peer in result["capped"]:
            print(f"{name}, {peer} at scale {common.CAPPED[peer]}:", file=sys.stderr, flush=True)
            capped, more = child(["--module", name], peer, empty=nothing)
            rows += capped["rows"]
            seconds += more
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1e6
        print(f"  ({seconds:.0f} s; largest process so far {peak:.1f} GB)", file=sys.stderr, flush=True)
    header = f"{'workload':42} {'size':>15} {'ours (s)':>10} {'peer':>12} {'peer (s)':>10} {'peer/ours':>9}"
    print("peer/ours: the peer's time over ours; above 1, ours is faster")
    print(header)
    print("-" * len(header))
    if not rows:
        print("(no workloads yet)")
    for name, size, ours, peer, theirs, ratio in rows:
        if theirs is None:
            print(f"{name:42} {size:>15} {seconds_text(ours):>10}")
        else:
            print(f"{name:42} {size:>15} {seconds_text(ours):>10} {peer:>12} {seconds_text(theirs):>10} {ratio:>9.2f}")
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1e6
    print(f"\n{time.perf_counter() - began:.0f} s in all; the largest process held {peak:.1f} GB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
