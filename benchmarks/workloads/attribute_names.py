"""Many distinct attribute names: each node with a name of its own, and one node
with very many attributes, built, widened and thinned. Every peer works at the
same fixed sizes (networkx included), so the rows stand side by side."""

from __future__ import annotations

from functools import lru_cache

from workloads.common import Prepared, installed, untracked, workload

import rozodudo._rozodudo as rz

nx = installed("networkx")

SPARSE = 40_000
WIDE = 100_000
REMOVED = 500


@lru_cache(maxsize=None)
@untracked
def sparse_tuples():
    return [(i, {f"a{i}": i}) for i in range(SPARSE)]


@lru_cache(maxsize=None)
@untracked
def wide_attributes():
    return {f"a{i}": i for i in range(WIDE)}


@lru_cache(maxsize=None)
@untracked
def wider_attributes():
    return {f"b{i}": float(i) for i in range(WIDE)}


def removed_names():
    return [f"a{i}" for i in range(0, 2 * REMOVED, 2)]


@lru_cache(maxsize=None)
def sparse_record():
    return rz.quorvel.PyQuorvel().add_nodes(sparse_tuples())


def sparse_networkx():
    g = nx.MultiDiGraph()
    g.add_nodes_from(sparse_tuples())
    return g


def set_every_node_networkx(g):
    for _, attributes in g.nodes(data=True):
        attributes["z"] = 1.5


@lru_cache(maxsize=None)
def wide_record():
    return rz.quorvel.PyQuorvel().add_nodes([(0, wide_attributes())])


def wide_networkx():
    g = nx.MultiDiGraph()
    g.add_nodes_from([(0, wide_attributes())])
    return g


def remove_networkx(g):
    attributes = g.nodes[0]
    for name in removed_names():
        del attributes[name]


@workload("attribute names: one a node, build", f"{SPARSE}")
def _sparse_build():
    peers = {"rozodudo": lambda: rz.quorvel.PyQuorvel().add_nodes(sparse_tuples())}
    if nx:
        peers["networkx"] = lambda: nx.MultiDiGraph().add_nodes_from(sparse_tuples())
    return peers


@workload("attribute names: one a node, set on every node", f"{SPARSE}+1")
def _sparse_set():
    every = list(range(SPARSE))
    peers = {"rozodudo": Prepared(sparse_record, lambda r: r.set_node_attributes(every, {"z": 1.5}))}
    if nx:
        peers["networkx"] = Prepared(sparse_networkx, set_every_node_networkx)
    return peers


@workload("attribute names: one wide node, build", f"1/{WIDE}")
def _wide_build():
    peers = {"rozodudo": lambda: rz.quorvel.PyQuorvel().add_nodes([(0, wide_attributes())])}
    if nx:
        peers["networkx"] = wide_networkx
    return peers


@workload("attribute names: one wide node, set as many new", f"1/{WIDE}+{WIDE}")
def _wide_set():
    peers = {"rozodudo": lambda: wide_record().set_node_attributes([0], wider_attributes())}
    if nx:
        peers["networkx"] = Prepared(wide_networkx, lambda g: g.nodes[0].update(wider_attributes()))
    return peers


@workload("attribute names: one wide node, remove some", f"1/{WIDE}-{REMOVED}")
def _wide_remove():
    peers = {"rozodudo": lambda: wide_record().remove_node_attributes([0], removed_names())}
    if nx:
        peers["networkx"] = Prepared(wide_networkx, remove_networkx)
    return peers
