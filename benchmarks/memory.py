"""Resident memory per node and per edge: ours beside networkx, igraph, rustworkx
and Polars (the node and edge frames), each measured in a fresh process as the
growth of its resident set while the graph is built. A peer too large for the
full size in a default run (common.CAPPED) is measured at its own size. Peers that number nodes
themselves get the ids as positions (they are 0..N-1 here); attribute dicts are
copied for rustworkx, which would otherwise hold the caller's own. Its one
workload, NAME, runs unless BENCH_ONLY names other rows."""

from __future__ import annotations

import json
import os
import subprocess
import sys

NAME = "memory per node and edge"

BUILDERS = {
    "rozodudo": """
import rozodudo._rozodudo as rz
def build(nodes, edges):
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
""",
    "networkx": """
import networkx as nx
def build(nodes, edges):
    g = nx.MultiDiGraph()
    g.add_nodes_from(nodes)
    g.add_edges_from(edges)
    return g
""",
    "igraph": """
import igraph as ig
def build(nodes, edges):
    g = ig.Graph(n=len(nodes), edges=[(s, t) for s, t, _ in edges], directed=True)
    for name in ("age", "score", "city"):
        g.vs[name] = [a[name] for _, a in nodes]
    return g
""",
    "rustworkx": """
import rustworkx as rx
def build(nodes, edges):
    g = rx.PyDiGraph()
    g.add_nodes_from([dict(a) for _, a in nodes])
    g.add_edges_from_no_data([(s, t) for s, t, _ in edges])
    return g
""",
    "polars": """
import polars as pl
def build(nodes, edges):
    node_frame = pl.DataFrame({"id": [i for i, _ in nodes], "age": [a["age"] for _, a in nodes],
                               "score": [a["score"] for _, a in nodes], "city": [a["city"] for _, a in nodes]})
    edge_frame = pl.DataFrame({"source": [s for s, _, _ in edges], "target": [t for _, t, _ in edges]},
                              schema={"source": pl.Int64, "target": pl.Int64})
    return node_frame, edge_frame
""",
}

def growth(library: str, n: int, e: int) -> int:
    """Resident growth of one fresh process while it builds the graph; freed heap is
    handed back to the system first (malloc_trim), the same for every library."""
    script = BUILDERS[library] + """
import ctypes, gc, json, random, sys
N, E = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL("libc.so.6")
def rss():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
rng = random.Random(7)
# The input is made with the collector paused and then frozen out of it, as the
# workloads' is: collections walking it would only slow the run.
gc.disable()
nodes = [(i, {"age": i % 90, "score": rng.random(), "city": "abcd"[i % 4]}) for i in range(N)]
edges = [(rng.randrange(N), rng.randrange(N), {}) for _ in range(E)]
gc.enable()
gc.freeze()
before = rss()
g = build(nodes, edges)
print(rss() - before)
"""
    out = subprocess.run([sys.executable, "-c", script, str(n), str(e)], check=True,
                         capture_output=True, text=True).stdout
    return int(out)


def measure(library: str, n: int, e: int) -> dict:
    return {"nodes": growth(library, n, 0), "all": growth(library, n, e)}


def main() -> int:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from workloads.common import CAPPED, EXPLICIT, SCALE, asked

    if not asked([NAME]):
        return 0

    def size(library):
        scale = SCALE if EXPLICIT else CAPPED.get(library, SCALE)
        return int(1_000_000 * scale), int(5_000_000 * scale)

    print(f"{NAME}; ratio to ours: the peer's bytes over ours, above 1: ours is smaller")
    print(f"{'library':12} {'bytes/node':>12} {'bytes/edge':>12}   ({size('rozodudo')[0]} nodes, "
          f"{size('rozodudo')[1]} edges unless said)")
    ours = None
    for library in BUILDERS:
        n, e = size(library)
        try:
            m = measure(library, n, e)
        except subprocess.CalledProcessError as failure:
            print(f"{library:12} failed: {failure.stderr.strip().splitlines()[-1]}")
            continue
        per_node = m["nodes"] / n
        per_edge = (m["all"] - m["nodes"]) / e
        ours = ours or (per_node, per_edge)
        at = "" if (n, e) == size("rozodudo") else f", at {n} nodes, {e} edges"
        print(f"{library:12} {per_node:12.1f} {per_edge:12.1f}   "
              f"(ratio to ours: {per_node / ours[0]:.2f} / {per_edge / ours[1]:.2f}{at})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
