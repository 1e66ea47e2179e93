"""The filter query over every node of a record: nodes whose `age` exceeds a threshold.

Ours: `nodes().filter(nodes().attribute("age").greater_than(50))` evaluated, and the same
with the result collected into a Python list; the filter on a Bool attribute
(`attribute("flag")` taken as masks) beside Polars' filter on a boolean column. Peers: the same filter on a Polars column,
igraph's vertex selection by attribute, rustworkx's node filter (a Python callback per
node), and a Python loop over networkx node attributes (which builds a list).

With gaps: the same ages missing on a scattered 10% of the nodes (Polars: null),
`nodes().filter(attribute("age").on_error_drop().greater_than(50).on_missing_drop())`,
beside Polars' filter and the same spelling over the full twin column (peer "full twin").
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")
igraph = installed("igraph")
rx = installed("rustworkx")
nx = installed("networkx")

SIZE = 1_000_000
THRESHOLD = 50


@cache
def _ages() -> list[int]:
    rng = random.Random(7)
    return [rng.randrange(100) for _ in range(SIZE)]


@cache
def _frame():
    return pl.DataFrame({"index": range(SIZE), "age": _ages()})


@cache
def _series():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    record = rz.quorvel.PyQuorvel().add_nodes((_frame(), "index"))
    return record.query(q.nodes().filter(q.nodes().attribute("age").greater_than(THRESHOLD)))


@cache
def _igraph():
    ig = igraph.Graph(n=SIZE)
    ig.vs["age"] = _ages()
    return ig


@cache
def _rustworkx():
    rg = rx.PyGraph()
    rg.add_nodes_from([{"age": a} for a in _ages()])
    return rg


@cache
def _networkx():
    graph = nx.Graph()
    graph.add_nodes_from((i, {"age": a}) for i, a in enumerate(_ages()))
    return graph


def _filters(listed):
    """Every library's filter; `listed`: its result collected into a Python list."""
    if pl is None:
        print("query_filter: polars is needed to load the record; skipped")
        return {}
    series = _series()
    frame = _frame()
    runners = {
        "rozodudo": (lambda: list(series.evaluate())) if listed else series.evaluate,
        "polars": (lambda: frame.filter(pl.col("age") > THRESHOLD)["index"].to_list()) if listed
        else lambda: frame.filter(pl.col("age") > THRESHOLD),
    }
    if igraph:
        ig = _igraph()
        runners["igraph"] = (lambda: ig.vs.select(age_gt=THRESHOLD).indices) if listed \
            else lambda: ig.vs.select(age_gt=THRESHOLD)
    if rx:
        rg = _rustworkx()
        if hasattr(rg, "filter_nodes"):

            def rx_filter():
                return rg.filter_nodes(lambda payload: payload["age"] > THRESHOLD)

            runners["rustworkx"] = (lambda: list(rx_filter())) if listed else rx_filter
    if nx:
        graph = _networkx()

        def loop():
            return [n for n, a in graph.nodes(data="age") if a is not None and a > THRESHOLD]

        runners["networkx"] = loop
    return runners


@workload("filter nodes by attribute", SIZE)
def _filter():
    return _filters(listed=False)


@workload("filter nodes, to a list", SIZE)
def _filter_listed():
    return _filters(listed=True)


@workload("filter nodes by a Bool attribute", SIZE)
def _flag_filter():
    if pl is None:
        return {}
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    frame = pl.DataFrame({"index": range(SIZE), "flag": [a > THRESHOLD for a in _ages()]})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    flag = q.nodes().attribute("flag").transition(q.PyValueTarget.Mask)
    series = record.query(q.nodes().filter(flag))
    return {"rozodudo": series.evaluate, "polars": lambda: frame.filter(pl.col("flag"))}


GAP = 0.1


@cache
def _sparse():
    """A record whose nodes hold the ages twice, full (`age_full`) and with a scattered
    tenth missing (`age`), and the frame of the gappy column (a gap is null)."""
    import rozodudo._rozodudo as rz

    rng = random.Random(19)
    rows = [{"age_full": a} if rng.random() < GAP else {"age_full": a, "age": a} for a in _ages()]
    frame = pl.DataFrame({"index": range(SIZE), "age": [row.get("age") for row in rows]})
    return frame, rz.quorvel.PyQuorvel().add_nodes(list(enumerate(rows)))


@workload("filter nodes by attribute, gaps", SIZE)
def _filter_gaps():
    if pl is None:
        return {}
    from rozodudo._rozodudo import querying as q

    frame, record = _sparse()

    def spelling(attribute):
        over = q.nodes().attribute(attribute).on_error_drop().greater_than(THRESHOLD)
        return record.query(q.nodes().filter(over.on_missing_drop()))

    gaps, full = spelling("age"), spelling("age_full")
    expected = frame.filter(pl.col("age") > THRESHOLD)["index"].to_list()
    if list(gaps.evaluate()) != expected:
        raise AssertionError("filter with gaps: our nodes differ from Polars'")
    return {"rozodudo": gaps.evaluate, "polars": lambda: frame.filter(pl.col("age") > THRESHOLD),
            "full twin": full.evaluate}
