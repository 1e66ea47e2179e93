"""Building a graph of NODES nodes with 3 attributes and EDGES edges from Python tuples,
reading one attribute of every node, and neighbours of 100k nodes."""

from __future__ import annotations

from workloads.common import EDGES, NODES, cold, edge_pairs, edge_tuples, node_tuples, optional, workload

import rozodudo._rozodudo as rz

nx = optional("networkx")
rx = optional("rustworkx")
ig = optional("igraph")


def build_ours():
    return rz.quorvel.PyQuorvel().add_nodes(node_tuples()).add_edges(edge_tuples())


def build_networkx():
    g = nx.MultiDiGraph()
    g.add_nodes_from(node_tuples())
    g.add_edges_from(edge_pairs())
    return g


def build_rustworkx():
    g = rx.PyDiGraph()
    g.add_nodes_from([attrs for _, attrs in node_tuples()])
    g.add_edges_from_no_data(edge_pairs())
    return g


def build_igraph():
    nodes = node_tuples()
    g = ig.Graph(n=len(nodes), edges=edge_pairs(), directed=True)
    g.vs["age"] = [a["age"] for _, a in nodes]
    g.vs["score"] = [a["score"] for _, a in nodes]
    g.vs["city"] = [a["city"] for _, a in nodes]
    return g


_built = {}


def built(name, make):
    if name not in _built:
        _built[name] = make()
    return _built[name]


def keeping(name, make):
    """`make` as a build runner whose first graph (the warm-up's) later workloads
    read as `built(name, make)`, instead of building it once more."""
    def run():
        graph = make()
        _built.setdefault(name, graph)
        return graph
    return run


def neighbours_ours():
    r = built("ours", build_ours)
    for i in range(0, min(NODES, 100_000)):
        r.node(i).neighbors()


def neighbours_networkx():
    g = built("nx", build_networkx)
    for i in range(0, min(NODES, 100_000)):
        list(nx.all_neighbors(g, i))


def neighbours_igraph():
    g = built("ig", build_igraph)
    for i in range(0, min(NODES, 100_000)):
        g.neighbors(i, mode="all")


def neighbours_rustworkx():
    g = built("rx", build_rustworkx)
    for i in range(0, min(NODES, 100_000)):
        g.neighbors_undirected(i)


@workload("build from tuples", f"{NODES}/{EDGES}")
def _build():
    # The peers build from the input our runner (timed first) made: their first run is a sample.
    build_peers = {"rozodudo": keeping("ours", build_ours)}
    if nx:
        build_peers["networkx"] = cold(keeping("nx", build_networkx))
    if rx:
        build_peers["rustworkx"] = cold(keeping("rx", build_rustworkx))
    if ig:
        build_peers["igraph"] = cold(keeping("ig", build_igraph))
    return build_peers


@workload("neighbours of 100k nodes", "100000")
def _neighbours():
    neighbour_peers = {"rozodudo": neighbours_ours}
    if nx:
        neighbour_peers["networkx"] = neighbours_networkx
    if ig:
        neighbour_peers["igraph"] = neighbours_igraph
    if rx:
        neighbour_peers["rustworkx"] = neighbours_rustworkx
    return neighbour_peers
