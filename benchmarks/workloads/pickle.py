"""Pickling the whole graph: NODES nodes with three attributes and EDGES edges (1M
and 5M at BENCH_SCALE=1), dumped and loaded again with the highest pickle protocol.
The peers pickle the same graph as a networkx MultiDiGraph and as an igraph Graph.
The first run prints the size of each pickle in bytes per edge."""

from __future__ import annotations

import pickle
import sys

from workloads.common import EDGES, NODES, edge_pairs, node_tuples, optional

import rozodudo._rozodudo as rz

pl = optional("polars")
nx = optional("networkx")
ig = optional("igraph")

_cache = {}
_reported = set()


def cached(name, build):
    if name not in _cache:
        _cache[name] = build()
    return _cache[name]


def build_record():
    nodes = node_tuples()
    frames = (
        pl.DataFrame({
            "id": [i for i, _ in nodes],
            "age": [a["age"] for _, a in nodes],
            "score": [a["score"] for _, a in nodes],
            "city": [a["city"] for _, a in nodes],
        }),
        pl.DataFrame({"s": [s for s, _ in edge_pairs()], "t": [t for _, t in edge_pairs()]}),
    )
    return rz.quorvel.PyQuorvel().add_nodes((frames[0], "id")).add_edges((frames[1], "s", "t"))


def build_networkx():
    g = nx.MultiDiGraph()
    g.add_nodes_from(node_tuples())
    g.add_edges_from(edge_pairs())
    return g


def build_igraph():
    g = ig.Graph(n=NODES, edges=edge_pairs(), directed=True)
    nodes = node_tuples()
    for name in ("age", "score", "city"):
        g.vs[name] = [a[name] for _, a in nodes]
    return g


def round_trip(name, build):
    def run():
        data = pickle.dumps(cached(name, build), protocol=pickle.HIGHEST_PROTOCOL)
        if name not in _reported:
            _reported.add(name)
            print(f"  pickle of {name}: {len(data) / EDGES:.1f} bytes per edge", file=sys.stderr)
        return pickle.loads(data)
    return run


def dump(name, build):
    return lambda: pickle.dumps(cached(name, build), protocol=pickle.HIGHEST_PROTOCOL)


def load(name, build):
    def run():
        data = cached(f"{name} pickle", lambda: pickle.dumps(cached(name, build), protocol=pickle.HIGHEST_PROTOCOL))
        return pickle.loads(data)
    return run


PEERS = {"rozodudo": build_record, "networkx": build_networkx, "igraph": build_igraph}
AVAILABLE = {name: build for name, build in PEERS.items()
             if {"rozodudo": pl, "networkx": nx, "igraph": ig}[name] is not None}

WORKLOADS = [
    (f"pickle: {step}", EDGES, {name: make(name, build) for name, build in AVAILABLE.items()})
    for step, make in (("dump+load", round_trip), ("dump", dump), ("load", load))
] if "rozodudo" in AVAILABLE else []
