"""The two-attribute filter over every node: `age > 50 and city == "north"`.

Ours: `nodes().filter(age.greater_than(50).and_(city.equal_to("north")))` evaluated, and
the same collected into a Python list. Peers: the same filter on Polars columns,
igraph's vertex selection by two attributes, and a Python loop over networkx node
attributes (which builds a list).
"""

from __future__ import annotations

import random

SIZE = 1_000_000
THRESHOLD = 50
CITIES = ("north", "south", "east", "west")


def _columns(size: int):
    rng = random.Random(11)
    return [rng.randrange(100) for _ in range(size)], [CITIES[rng.randrange(4)] for _ in range(size)]


def _query():
    from rozodudo._rozodudo import querying as q

    nodes = q.nodes()
    wanted = nodes.attribute("age").greater_than(THRESHOLD).and_(nodes.attribute("city").equal_to("north"))
    return nodes.filter(wanted)


def _workloads():
    import polars as pl

    import rozodudo._rozodudo as rz

    ages, cities = _columns(SIZE)
    frame = pl.DataFrame({"index": range(SIZE), "age": ages, "city": cities})
    series = rz.quorvel.PyQuorvel().add_nodes((frame, "index")).query(_query())
    runners = {"rozodudo": series.evaluate}
    listing = {"rozodudo": lambda: list(series.evaluate())}
    wanted = (pl.col("age") > THRESHOLD) & (pl.col("city") == "north")
    runners["polars"] = lambda: frame.filter(wanted)
    listing["polars"] = lambda: frame.filter(wanted)["index"].to_list()
    try:
        import igraph

        ig = igraph.Graph(n=SIZE)
        ig.vs["age"] = ages
        ig.vs["city"] = cities
        runners["igraph"] = lambda: ig.vs.select(age_gt=THRESHOLD, city_eq="north")
        listing["igraph"] = lambda: ig.vs.select(age_gt=THRESHOLD, city_eq="north").indices
    except ImportError:
        pass
    try:
        import networkx as nx

        graph = nx.Graph()
        graph.add_nodes_from((i, {"age": a, "city": c}) for i, (a, c) in enumerate(zip(ages, cities)))

        def loop():
            return [
                n
                for n, data in graph.nodes(data=True)
                if data.get("age") is not None and data["age"] > THRESHOLD and data.get("city") == "north"
            ]

        runners["networkx"] = loop
        listing["networkx"] = loop
    except ImportError:
        pass
    return [("filter nodes by two attributes", SIZE, runners), ("filter nodes by two attributes, to a list", SIZE, listing)]


WORKLOADS = _workloads()
