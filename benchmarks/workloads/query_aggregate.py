"""Aggregations over every node of a record: the sum and the mean of the `age` attribute.

Ours: `nodes().attribute("age").sum()` and `.mean()` evaluated to one value. Peers: the
same reductions of a Polars column, and igraph's attribute list summed in Python
(`sum(g.vs["age"])`, and divided by its length for the mean).
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")
igraph = installed("igraph")

SIZE = 1_000_000


@cache
def _ages() -> list[int]:
    rng = random.Random(7)
    return [rng.randrange(100) for _ in range(SIZE)]


@cache
def _frame_and_record():
    import rozodudo._rozodudo as rz

    frame = pl.DataFrame({"index": range(SIZE), "age": _ages()})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


@cache
def _igraph():
    ig = igraph.Graph(n=SIZE)
    ig.vs["age"] = _ages()
    return ig


def _runners(aggregate, polars, python):
    """Ours, Polars and igraph on one aggregation: `aggregate` names our method,
    `polars` reduces the column, `python` the attribute list."""
    from rozodudo._rozodudo import querying as q

    if pl is None:
        print("query_aggregate: polars is needed to load the record; skipped")
        return {}
    frame, record = _frame_and_record()
    series = record.query(getattr(q.nodes().attribute("age"), aggregate)())
    runners = {"rozodudo": series.evaluate, "polars": lambda: polars(frame["age"])}
    if igraph:
        ig = _igraph()
        runners["igraph"] = lambda: python(ig.vs["age"])
    return runners


@workload("sum of a node attribute", SIZE)
def _sum():
    return _runners("sum", lambda column: column.sum(), sum)


@workload("mean of a node attribute", SIZE)
def _mean():
    return _runners("mean", lambda column: column.mean(), lambda ages: sum(ages) / len(ages))
