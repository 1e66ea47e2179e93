"""Short calls over a large record beside the same calls over a small one.

A call that works over a handful of elements should cost about the same
whatever the size of the record it asks: a fixed cost per call that grows with
the record (a trip to another thread, a pass over every element) shows here as
a large row slower than its small twin. Two records of the same shape, 200,000
and 2,000 nodes, each node `i` with an Int `a` and twice as many edges as
nodes (fixed seed); 40 nodes carry a second Int, `rare`. Each row evaluates a
series bound once:

- an index lookup: `N.filter(N.index().equal_to(k))`, and `is_in` 10 names;
- a node's own edges: `N.filter(N.index().equal_to(k)).edges(Outgoing).count()`;
- a narrowed aggregate: the sum of `a` over the nodes of that `is_in`, and the
  count of the nodes that have `rare` (`N.filter(N.has_attribute("rare")).count()`).
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import direction as _direction, workload

SIZES = {"large": 200_000, "small": 2_000}
RARE = 40


@cache
def _record(nodes):
    from rozodudo._rozodudo import quorvel as qv

    rng = random.Random(11)
    rare = set(rng.sample(range(nodes), RARE))
    rows = [(i, {"a": i % 997, "rare": i} if i in rare else {"a": i % 997}) for i in range(nodes)]
    edges = [(rng.randrange(nodes), rng.randrange(nodes), {}) for _ in range(2 * nodes)]
    return qv.PyQuorvel().add_nodes(rows).add_edges(edges)


def _one(q, k):
    return q.nodes().filter(q.nodes().index().equal_to(k))


def _ten(q, n):
    return q.nodes().filter(q.nodes().index().is_in([n // 11 * j for j in range(10)]))


SPELLINGS = [
    ("index equal_to 1 name", lambda q, n: _one(q, n // 2), list),
    ("index is_in 10 names", lambda q, n: _ten(q, n), list),
    ("out-edges of a node, counted", lambda q, n: _one(q, n // 3).edges(_direction("Outgoing")).count(), None),
    ("sum over 10 names", lambda q, n: _ten(q, n).attribute("a").sum(), None),
    ("count with an attribute", lambda q, n: q.nodes().filter(q.nodes().has_attribute("rare")).count(), None),
]


def _declare(name, spelling, read, label, nodes):
    @workload(f"short: {name}, {label}", f"{nodes:,} nodes")
    def make():
        from rozodudo._rozodudo import querying as q

        series = _record(nodes).query(spelling(q, nodes))
        if read is None:
            return {"rozodudo": lambda: series.evaluate()}
        return {"rozodudo": lambda: read(series.evaluate())}


for _name, _spelling, _read in SPELLINGS:
    for _label, _nodes in SIZES.items():
        _declare(_name, _spelling, _read, _label, _nodes)
