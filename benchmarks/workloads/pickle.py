"""Pickling the whole graph: NODES nodes with three attributes and EDGES edges (1M
and 5M at BENCH_SCALE=1), dumped and loaded again with the highest pickle protocol.
The peers pickle the same graph as a networkx MultiDiGraph and as an igraph Graph.
The first run prints the size of each pickle in bytes per edge."""

from __future__ import annotations

import pickle
import sys

from workloads import build, record
from workloads.common import EDGES

_cache = {}
_reported = set()


def cached(name, make):
    if name not in _cache:
        _cache[name] = make()
    return _cache[name]


def round_trip(name, make):
    def run():
        data = pickle.dumps(cached(name, make), protocol=pickle.HIGHEST_PROTOCOL)
        if name not in _reported:
            _reported.add(name)
            print(f"  pickle of {name}: {len(data) / EDGES:.1f} bytes per edge", file=sys.stderr)
        return pickle.loads(data)
    return run


def dump(name, make):
    return lambda: pickle.dumps(cached(name, make), protocol=pickle.HIGHEST_PROTOCOL)


def load(name, make):
    def run():
        data = cached(f"{name} pickle", lambda: pickle.dumps(cached(name, make), protocol=pickle.HIGHEST_PROTOCOL))
        return pickle.loads(data)
    return run


# The same graph as the record and build workloads: the record from Polars frames.
AVAILABLE = {"rozodudo": record.build_ours}
if build.nx:
    AVAILABLE["networkx"] = build.build_networkx
if build.ig:
    AVAILABLE["igraph"] = build.build_igraph

WORKLOADS = [
    (f"pickle: {step}", EDGES, {name: runner(name, make) for name, make in AVAILABLE.items()})
    for step, runner in (("dump+load", round_trip), ("dump", dump), ("load", load))
]
