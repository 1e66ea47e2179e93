"""The two-attribute filter over every node: `age > 50 and city == "north"`.

Ours: `nodes().filter(age.greater_than(50).and_(city.equal_to("north")))` evaluated, and
the same collected into a Python list. Peers: the same filter on Polars columns,
igraph's vertex selection by two attributes, and a Python loop over networkx node
attributes (which builds a list).
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")
igraph = installed("igraph")
nx = installed("networkx")

SIZE = 1_000_000
THRESHOLD = 50
CITIES = ("north", "south", "east", "west")


@cache
def _columns():
    rng = random.Random(11)
    return [rng.randrange(100) for _ in range(SIZE)], [CITIES[rng.randrange(4)] for _ in range(SIZE)]


def _query():
    from rozodudo._rozodudo import querying as q

    nodes = q.nodes()
    wanted = nodes.attribute("age").greater_than(THRESHOLD).and_(nodes.attribute("city").equal_to("north"))
    return nodes.filter(wanted)


@cache
def _frame_and_series():
    import rozodudo._rozodudo as rz

    ages, cities = _columns()
    frame = pl.DataFrame({"index": range(SIZE), "age": ages, "city": cities})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index")).query(_query())


@cache
def _igraph():
    ages, cities = _columns()
    ig = igraph.Graph(n=SIZE)
    ig.vs["age"] = ages
    ig.vs["city"] = cities
    return ig


@cache
def _networkx():
    ages, cities = _columns()
    graph = nx.Graph()
    graph.add_nodes_from((i, {"age": a, "city": c}) for i, (a, c) in enumerate(zip(ages, cities)))
    return graph


def _filters(listed):
    """Every library's filter; `listed`: its result collected into a Python list."""
    frame, series = _frame_and_series()
    wanted = (pl.col("age") > THRESHOLD) & (pl.col("city") == "north")
    runners = {
        "rozodudo": (lambda: list(series.evaluate())) if listed else series.evaluate,
        "polars": (lambda: frame.filter(wanted)["index"].to_list()) if listed else lambda: frame.filter(wanted),
    }
    if igraph:
        ig = _igraph()
        runners["igraph"] = (lambda: ig.vs.select(age_gt=THRESHOLD, city_eq="north").indices) if listed \
            else lambda: ig.vs.select(age_gt=THRESHOLD, city_eq="north")
    if nx:
        graph = _networkx()

        def loop():
            return [
                n
                for n, data in graph.nodes(data=True)
                if data.get("age") is not None and data["age"] > THRESHOLD and data.get("city") == "north"
            ]

        runners["networkx"] = loop
    return runners


@workload("filter nodes by two attributes", SIZE)
def _filter():
    return _filters(listed=False)


@workload("filter nodes by two attributes, to a list", SIZE)
def _filter_listed():
    return _filters(listed=True)
