"""Aggregations over every node of a record: the sum and the mean of the `age` attribute.

Ours: `nodes().attribute("age").sum()` and `.mean()` evaluated to one value. Peers: the
same reductions of a Polars column, and igraph's attribute list summed in Python
(`sum(g.vs["age"])`, and divided by its length for the mean).
"""

from __future__ import annotations

import random

SIZE = 1_000_000


def _ages(size: int) -> list[int]:
    rng = random.Random(7)
    return [rng.randrange(100) for _ in range(size)]


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    if not hasattr(rz.quorvel.PyQuorvel, "query"):
        print("query_aggregate: PyQuorvel.query is not wired yet; skipped")
        return []
    ages = _ages(SIZE)
    try:
        import polars as pl
    except ImportError:
        pl = None
    if pl is None:
        print("query_aggregate: polars is needed to load the record; skipped")
        return []
    frame = pl.DataFrame({"index": range(SIZE), "age": ages})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    total = record.query(q.nodes().attribute("age").sum())
    mean = record.query(q.nodes().attribute("age").mean())
    sums = {"rozodudo": total.evaluate, "polars": lambda: frame["age"].sum()}
    means = {"rozodudo": mean.evaluate, "polars": lambda: frame["age"].mean()}
    try:
        import igraph

        ig = igraph.Graph(n=SIZE)
        ig.vs["age"] = ages
        sums["igraph"] = lambda: sum(ig.vs["age"])
        means["igraph"] = lambda: sum(ig.vs["age"]) / len(ig.vs)
    except ImportError:
        pass
    return [("sum of a node attribute", SIZE, sums), ("mean of a node attribute", SIZE, means)]


WORKLOADS = _workloads()
