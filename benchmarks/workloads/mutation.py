"""Removing many entities, and single mutations, on one large graph.

Removal: every second node (with its incident edges) and every fifth edge.
igraph and networkx change their graph in place, so each of their runs takes a
copy made off the clock; ours returns a new record, released off the clock too.

Single mutations: CALLS calls of add_edge, add_node and set_node_attributes of
one node; ours starts every call from the same large record. networkx's single
mutations are a few dict operations whatever the graph's size, so in a default run
ours on the full graph also stands beside networkx on a graph of networkx's own
size (said in the row's name)."""

from __future__ import annotations

import itertools

import random

from workloads.common import CAPPED, CAPPED_RUN, EDGES, EXPLICIT, NODES, Prepared, edge_pairs, edge_tuples, \
    node_tuples, optional, workload

import rozodudo._rozodudo as rz

nx = optional("networkx")
ig = optional("igraph")

CALLS = 1000
_cache = {}
_fresh_keys = itertools.count(NODES)


def cached(name, make):
    if name not in _cache:
        _cache[name] = make()
    return _cache[name]


def record():
    return cached("ours", lambda: rz.quorvel.PyQuorvel().add_nodes(node_tuples()).add_edges(edge_tuples()))


def igraph_graph():
    def make():
        nodes = node_tuples()
        g = ig.Graph(n=len(nodes), edges=edge_pairs(), directed=True)
        for name in ("age", "score", "city"):
            g.vs[name] = [a[name] for _, a in nodes]
        return g
    return cached("igraph", make)


def networkx_graph():
    def make():
        g = nx.MultiDiGraph()
        g.add_nodes_from(node_tuples())
        g.add_edges_from(edge_pairs())
        return g
    return cached("networkx", make)


def small_networkx():
    """networkx at its own size for a full-size process: its size and a maker of its
    graph (made once, on first use); None when it is not installed or runs at this
    size anyway."""
    if nx or EXPLICIT or CAPPED_RUN:
        return None
    try:
        import networkx
    except ImportError:
        return None
    nodes, edges = int(1_000_000 * CAPPED["networkx"]), int(5_000_000 * CAPPED["networkx"])

    def make():
        rng = random.Random(11)
        g = networkx.MultiDiGraph()
        g.add_nodes_from((i, {"age": i % 90, "score": 0.5, "city": "north"}) for i in range(nodes))
        g.add_edges_from((rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges))
        return g

    return f"{nodes}/{edges}", lambda: cached("small networkx", make)


def every_second_node():
    return cached("half", lambda: list(range(0, NODES, 2)))


# Edges are numbered in insertion order by ours and igraph alike, so the fifths match.
def every_fifth_edge_ours():
    return cached("fifth ours", lambda: record().edge_indices()[::5])


def every_fifth_edge_igraph():
    return cached("fifth igraph", lambda: list(range(0, EDGES, 5)))


def every_fifth_edge_networkx():
    return cached("fifth networkx", lambda: list(networkx_graph().edges(keys=True))[::5])


def add_edge_ours():
    r = record()
    for i in range(CALLS):
        r.add_edge(i, i + 1, {})


def add_edge_networkx(g=None):
    g = networkx_graph() if g is None else g
    for i in range(CALLS):
        g.add_edge(i, i + 1)


def add_node_ours():
    r = record()
    for _ in range(CALLS):
        r.add_node(next(_fresh_keys), {"age": 1, "score": 0.5, "city": "north"})


def add_node_networkx(g=None):
    g = networkx_graph() if g is None else g
    for _ in range(CALLS):
        g.add_node(next(_fresh_keys), age=1, score=0.5, city="north")


def set_attributes_ours():
    r = record()
    for i in range(CALLS):
        r.set_node_attributes([i], {"age": 5})


def set_attributes_networkx(g=None):
    g = networkx_graph() if g is None else g
    for i in range(CALLS):
        g.nodes[i].update({"age": 5})


size = f"{NODES}/{EDGES}"


# Each run takes its graph and the entities to remove, made off the clock.
@workload("remove every second node", size)
def _remove_nodes():
    remove_nodes = {"rozodudo": Prepared(lambda: (record(), every_second_node()),
                                         lambda given: given[0].remove_nodes(given[1]))}
    if ig:
        remove_nodes["igraph"] = Prepared(lambda: (igraph_graph().copy(), every_second_node()),
                                          lambda given: given[0].delete_vertices(given[1]))
    if nx:
        remove_nodes["networkx"] = Prepared(lambda: (networkx_graph().copy(), every_second_node()),
                                            lambda given: given[0].remove_nodes_from(given[1]))
    return remove_nodes


@workload("remove every fifth edge", size)
def _remove_edges():
    remove_edges = {"rozodudo": Prepared(lambda: (record(), every_fifth_edge_ours()),
                                         lambda given: given[0].remove_edges(given[1]))}
    if ig:
        remove_edges["igraph"] = Prepared(lambda: (igraph_graph().copy(), every_fifth_edge_igraph()),
                                          lambda given: given[0].delete_edges(given[1]))
    if nx:
        remove_edges["networkx"] = Prepared(lambda: (networkx_graph().copy(), every_fifth_edge_networkx()),
                                            lambda given: given[0].remove_edges_from(given[1]))
    return remove_edges


single = [(f"add_edge x {CALLS}", add_edge_ours, add_edge_networkx),
          (f"add_node x {CALLS}", add_node_ours, add_node_networkx),
          (f"set_node_attributes of one node x {CALLS}", set_attributes_ours, set_attributes_networkx)]
if nx:
    for name, ours, theirs in single:
        workload(name, size)(lambda ours=ours, theirs=theirs: {"rozodudo": ours, "networkx": theirs})
elif small := small_networkx():
    at, graph = small
    for name, ours, theirs in single:
        workload(f"{name}, networkx at {at}", size)(
            lambda ours=ours, theirs=theirs: {"rozodudo": ours, "networkx": lambda: theirs(graph())})
