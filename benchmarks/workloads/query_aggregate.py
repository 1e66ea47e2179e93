"""Aggregations over every node of a record: the sum and the mean of the `age` attribute.

Ours: `nodes().attribute("age").sum()` and `.mean()` evaluated to one value. Peers: the
same reductions of a Polars column, and igraph's attribute list summed in Python
(`sum(g.vs["age"])`, and divided by its length for the mean).

With gaps: the same ages missing on a scattered 10% of the nodes (Polars: null),
`attribute("age").on_error_drop().sum()` and `.mean()`, beside Polars' reductions and
the same spelling over the full twin column (peer "full twin").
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


GAP = 0.1


@cache
def _sparse():
    """A record whose nodes hold the ages twice, full (`age_full`) and with a scattered
    tenth missing (`age`), and the gappy column as a Polars series (a gap is null)."""
    import rozodudo._rozodudo as rz

    rng = random.Random(19)
    rows = [{"age_full": a} if rng.random() < GAP else {"age_full": a, "age": a} for a in _ages()]
    return pl.Series("age", [row.get("age") for row in rows]), rz.quorvel.PyQuorvel().add_nodes(list(enumerate(rows)))


def _gap_runners(aggregate):
    """Ours over the column with gaps, missing dropped, beside Polars' reduction and ours over the full twin."""
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return {}
    column, record = _sparse()
    gaps, full = (record.query(getattr(q.nodes().attribute(a).on_error_drop(), aggregate)())
                  for a in ("age", "age_full"))
    polars = getattr(column, aggregate)
    if abs(gaps.evaluate() - polars()) > 1e-9 * abs(polars()):
        raise AssertionError(f"{aggregate} with gaps: ours differs from Polars'")
    return {"rozodudo": gaps.evaluate, "polars": polars, "full twin": full.evaluate}


@workload("sum of a node attribute, gaps", SIZE)
def _sum_gaps():
    return _gap_runners("sum")


@workload("mean of a node attribute, gaps", SIZE)
def _mean_gaps():
    return _gap_runners("mean")
