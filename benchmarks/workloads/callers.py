"""Many callers at once: threads of the user's that each ask one record for a sum.

Each run gives T threads three sums each of `nodes().attribute("a").sum()` over
200,000 nodes (node `i` holds `a = i % 997`), one series bound once and shared:

- fresh threads: the run starts T threads and joins them, so that Python's own
  thread start, and whatever a thread's first call costs, is in the figure;
- threads kept: the same T tasks handed to a pool of T threads made before the
  first run, which the run waits for.

A fixed cost of a thread's first call shows as a fresh row slower than its
kept twin; waits that take CPUs from the other callers, or from the
interpreter's own work between calls, slow both. Peer: the same three sums of
the same column as a Polars series, from the same threads.
"""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor, wait
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

NODES = 200_000
CALLS = 3
THREADS = (3, 8, 32)


@cache
def _series():
    from rozodudo._rozodudo import quorvel as qv, querying as q

    record = qv.PyQuorvel().add_nodes([(i, {"a": i % 997}) for i in range(NODES)])
    return record.query(q.nodes().attribute("a").sum())


@cache
def _column():
    return pl.Series("a", [i % 997 for i in range(NODES)])


def _sums(call):
    def calls():
        for _ in range(CALLS):
            call()

    return calls


def _fresh(threads, calls):
    def run():
        started = [threading.Thread(target=calls) for _ in range(threads)]
        for thread in started:
            thread.start()
        for thread in started:
            thread.join()

    return run


@cache
def _pool(threads):
    # Kept for the process: its threads are the callers of every run of the row.
    return ThreadPoolExecutor(max_workers=threads, thread_name_prefix="caller")


def _kept(threads, calls):
    pool = _pool(threads)

    def run():
        wait([pool.submit(calls) for _ in range(threads)])

    return run


def _declare(threads, shape, label):
    @workload(f"callers: {threads} {label}, {CALLS} sums each", f"{NODES:,} nodes")
    def make():
        series = _series()
        runners = {"rozodudo": shape(threads, _sums(series.evaluate))}
        if pl is not None:
            column = _column()
            runners["polars"] = shape(threads, _sums(column.sum))
        return runners


for _threads in THREADS:
    _declare(_threads, _fresh, "fresh threads")
    _declare(_threads, _kept, "threads kept")
