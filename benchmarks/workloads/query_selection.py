"""Queries as selections and cached evaluation.

Removing every node whose `age` is over 50, with the nodes named by a query
(`remove_nodes(nodes().filter(...))`) beside the same removal from a Python list
of their indices ("ours, list") and the same filter in Polars and igraph.
Evaluating a cached attribute read again (a hit of the evaluation cache) beside
the same read without the cache ("ours, uncached").
"""

from __future__ import annotations

import random

SIZE = 1_000_000


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    try:
        import polars as pl
    except ImportError:
        print("query_selection: polars is needed to load the record; skipped")
        return []
    rng = random.Random(7)
    ages = [rng.randrange(100) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "age": ages})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    age = q.nodes().attribute("age")
    old = q.nodes().filter(age.greater_than(50))
    listed = [i for i, a in enumerate(ages) if a > 50]
    removal = {
        "rozodudo": lambda: record.remove_nodes(old),
        "ours, list": lambda: record.remove_nodes(listed),
        "polars": lambda: frame.filter(pl.col("age") <= 50),
    }
    try:
        import igraph

        graph = igraph.Graph(n=SIZE)
        graph.vs["age"] = ages
        removal["igraph"] = lambda: graph.copy().delete_vertices(graph.vs.select(age_gt=50))
    except ImportError:
        pass
    cached = record.query(age.cache())
    cached.evaluate()
    reads = {"rozodudo": cached.evaluate, "ours, uncached": record.query(age).evaluate}
    return [("remove nodes named by a query", SIZE, removal), ("cached attribute, evaluated again", SIZE, reads)]


WORKLOADS = _workloads()
