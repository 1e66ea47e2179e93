"""Queries as selections and cached evaluation.

Removing every node whose `age` is over 50, with the nodes named by a query
(`remove_nodes(nodes().filter(...))`) beside the same removal from a Python list
of their indices ("ours, list") and the same filter in Polars and igraph.
Evaluating a cached attribute read again (a hit of the evaluation cache) beside
the same read without the cache ("ours, uncached").
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")
igraph = installed("igraph")

SIZE = 1_000_000


@cache
def _data():
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    ages = [rng.randrange(100) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "age": ages})
    return ages, frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _skipped():
    print("query_selection: polars is needed to load the record; skipped")
    return {}


@workload("remove nodes named by a query", SIZE)
def _removal():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return _skipped()
    ages, frame, record = _data()
    old = q.nodes().filter(q.nodes().attribute("age").greater_than(50))
    listed = [i for i, a in enumerate(ages) if a > 50]
    removal = {
        "rozodudo": lambda: record.remove_nodes(old),
        "ours, list": lambda: record.remove_nodes(listed),
        "polars": lambda: frame.filter(pl.col("age") <= 50),
    }
    if igraph:
        graph = igraph.Graph(n=SIZE)
        graph.vs["age"] = ages
        removal["igraph"] = lambda: graph.copy().delete_vertices(graph.vs.select(age_gt=50))
    return removal


@workload("cached attribute, evaluated again", SIZE)
def _cached():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return _skipped()
    _, _, record = _data()
    age = q.nodes().attribute("age")
    cached = record.query(age.cache())
    cached.evaluate()
    return {"rozodudo": cached.evaluate, "ours, uncached": record.query(age).evaluate}
