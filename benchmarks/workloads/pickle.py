"""Pickling the whole graph: NODES nodes with three attributes and EDGES edges (1M
and 5M at BENCH_SCALE=1), dumped and loaded again with the highest pickle protocol.
The peers pickle the same graph as a networkx MultiDiGraph and as an igraph Graph.
One run times the dump and the load apart, so the rows "dump" and "load" are
parts of the runs that give "dump+load". The first run prints the size of each
pickle in bytes per edge."""

from __future__ import annotations

import pickle
import sys
import time

from workloads import build, record
from workloads.common import EDGES, PartTimes, optional, workload

nx = optional("networkx")
ig = optional("igraph")

_cache = {}
_reported = set()


def cached(name, make):
    if name not in _cache:
        _cache[name] = make()
    return _cache[name]


def round_trip(name, make):
    """Dump, then load, timed apart in one run: the rows "dump", "load" and their sum."""
    def run():
        graph = cached(name, make)
        start = time.perf_counter()
        data = pickle.dumps(graph, protocol=pickle.HIGHEST_PROTOCOL)
        dumped = time.perf_counter()
        loaded = pickle.loads(data)
        del loaded
        end = time.perf_counter()
        if name not in _reported:
            _reported.add(name)
            print(f"  pickle of {name}: {len(data) / EDGES:.1f} bytes per edge", file=sys.stderr)
        return PartTimes({"dump+load": end - start, "dump": dumped - start, "load": end - dumped})
    run.no_warm_up = True  # the graph is made off the clock
    return run


@workload("pickle", EDGES, parts=("dump+load", "dump", "load"))
def _pickle():
    # The same graph as the record and build workloads: the record from Polars frames.
    available = {"rozodudo": record.build_ours}
    if nx:
        available["networkx"] = build.build_networkx
    if ig:
        available["igraph"] = build.build_igraph
    return {name: round_trip(name, make) for name, make in available.items()}
