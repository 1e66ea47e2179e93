"""The filter query over every node of a record: nodes whose `age` exceeds a threshold.

Ours: `nodes().filter(nodes().attribute("age").greater_than(50))` evaluated, and the same
with the result collected into a Python list; the filter on a Bool attribute
(`attribute("flag")` taken as masks) beside Polars' filter on a boolean column. Peers: the same filter on a Polars column,
igraph's vertex selection by attribute, rustworkx's node filter (a Python callback per
node), and a Python loop over networkx node attributes (which builds a list).
"""

from __future__ import annotations

import random

SIZE = 1_000_000
THRESHOLD = 50


def _ages(size: int) -> list[int]:
    rng = random.Random(7)
    return [rng.randrange(100) for _ in range(size)]


def _ours(ages):
    import polars as pl

    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    if not hasattr(rz.quorvel.PyQuorvel, "query"):
        return None
    frame = pl.DataFrame({"index": range(len(ages)), "age": ages})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    series = record.query(q.nodes().filter(q.nodes().attribute("age").greater_than(THRESHOLD)))
    return series


def _workloads():
    ages = _ages(SIZE)
    series = _ours(ages)
    if series is None:
        print("query_filter: PyQuorvel.query is not wired yet; skipped")
        return []
    runners = {"rozodudo": series.evaluate}
    listing = {"rozodudo": lambda: list(series.evaluate())}
    try:
        import polars as pl

        frame = pl.DataFrame({"index": range(SIZE), "age": ages})
        runners["polars"] = lambda: frame.filter(pl.col("age") > THRESHOLD)
        listing["polars"] = lambda: frame.filter(pl.col("age") > THRESHOLD)["index"].to_list()
    except ImportError:
        pass
    try:
        import igraph

        ig = igraph.Graph(n=SIZE)
        ig.vs["age"] = ages
        runners["igraph"] = lambda: ig.vs.select(age_gt=THRESHOLD)
        listing["igraph"] = lambda: ig.vs.select(age_gt=THRESHOLD).indices
    except ImportError:
        pass
    try:
        import rustworkx as rx

        rg = rx.PyGraph()
        rg.add_nodes_from([{"age": a} for a in ages])
        if hasattr(rg, "filter_nodes"):

            def rx_filter():
                return rg.filter_nodes(lambda payload: payload["age"] > THRESHOLD)

            runners["rustworkx"] = rx_filter
            listing["rustworkx"] = lambda: list(rx_filter())
    except ImportError:
        pass
    try:
        import networkx as nx

        graph = nx.Graph()
        graph.add_nodes_from((i, {"age": a}) for i, a in enumerate(ages))

        def loop():
            return [n for n, a in graph.nodes(data="age") if a is not None and a > THRESHOLD]

        runners["networkx"] = loop
        listing["networkx"] = loop
    except ImportError:
        pass
    workloads = [("filter nodes by attribute", SIZE, runners), ("filter nodes, to a list", SIZE, listing)]
    flags = _flag_filter(ages)
    if flags:
        workloads.append(("filter nodes by a Bool attribute", SIZE, flags))
    return workloads


def _flag_filter(ages):
    try:
        import polars as pl
    except ImportError:
        return None
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    frame = pl.DataFrame({"index": range(len(ages)), "flag": [a > THRESHOLD for a in ages]})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    flag = q.nodes().attribute("flag").transition(q.PyValueTarget.Mask)
    series = record.query(q.nodes().filter(flag))
    return {"rozodudo": series.evaluate, "polars": lambda: frame.filter(pl.col("flag"))}


WORKLOADS = _workloads()
