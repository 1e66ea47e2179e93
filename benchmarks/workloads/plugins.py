"""What a Python plugin costs a mutation: 100k nodes added as one change with a
no-op plugin, without one and in networkx; and 10k single-node adds, one change
each, to show the per-change cost of the hook calls."""

from __future__ import annotations

from workloads.common import node_tuples, optional, workload

import rozodudo._rozodudo as rz

nx = optional("networkx")

BULK = 100_000
SINGLES = 10_000


class NoOp:
    def pre_add_nodes(self, record, change):
        return None

    def post_add_nodes(self, old, new, change):
        return None


_cache = {}


def nodes():
    if "nodes" not in _cache:
        _cache["nodes"] = node_tuples()[:BULK]
    return _cache["nodes"]


def empty(with_plugin):
    record = rz.quorvel.PyQuorvel()
    return record.add_plugin("noop", NoOp()) if with_plugin else record


def bulk(with_plugin):
    return lambda: empty(with_plugin).add_nodes(nodes())


def singles(with_plugin):
    def run():
        record = empty(with_plugin)
        for i in range(SINGLES):
            record = record.add_node(i, {})
        return record
    return run


def bulk_networkx():
    g = nx.MultiDiGraph()
    g.add_nodes_from(nodes())
    return g


def singles_networkx():
    g = nx.MultiDiGraph()
    for i in range(SINGLES):
        g.add_node(i)
    return g


@workload("add_nodes, no-op plugin", str(BULK))
def _bulk():
    return {"rozodudo": bulk(True), "no plugin": bulk(False), **({"networkx": bulk_networkx} if nx else {})}


@workload("add_node x N, no-op plugin", str(SINGLES))
def _singles():
    return {"rozodudo": singles(True), "no plugin": singles(False), **({"networkx": singles_networkx} if nx else {})}
