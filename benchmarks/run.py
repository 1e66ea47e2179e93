"""Runs every benchmark workload and prints one table: ours beside each peer.

Each workload module in benchmarks/workloads/ offers `WORKLOADS`: a list of
(name, size, {library: callable}) where each callable runs the workload once on
prepared data. Figures are medians of several runs (BENCH_RUNS, 5 by default),
warm-up excluded; the ratio is the peer's time over ours (above 1: we are faster).
BENCH_ONLY=word runs only the workloads whose name holds the word.
"""

from __future__ import annotations

import importlib
import os
import pkgutil
import statistics
import sys
import time
from pathlib import Path

RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def median_seconds(fn) -> float:
    fn()  # warm-up
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> int:
    here = Path(__file__).parent
    sys.path.insert(0, str(here))
    rows = []
    for module_info in pkgutil.iter_modules([str(here / "workloads")]):
        module = importlib.import_module(f"workloads.{module_info.name}")
        if not hasattr(module, "WORKLOADS"):
            continue
        for name, size, runners in module.WORKLOADS:
            if os.environ.get("BENCH_ONLY", "") not in name:
                continue
            ours = median_seconds(runners["rozodudo"])
            for peer, fn in runners.items():
                if peer == "rozodudo":
                    continue
                theirs = median_seconds(fn)
                rows.append((name, size, ours, peer, theirs, theirs / ours))
    header = f"{'workload':32} {'size':>10} {'ours (s)':>10} {'peer':>10} {'peer (s)':>10} {'ratio':>8}"
    print(header)
    print("-" * len(header))
    if not rows:
        print("(no workloads yet)")
    for name, size, ours, peer, theirs, ratio in rows:
        print(f"{name:32} {size:>10} {ours:>10.4f} {peer:>10} {theirs:>10.4f} {ratio:>8.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
