"""Ordering over every node of a record: sort, sort_by and median.

Ours: `nodes().attribute("age").sort()` evaluated, and evaluated into a Python
list of (index, age) pairs; `nodes().sort_by(nodes().attribute("name"))`
evaluated; `nodes().attribute("age").median()` evaluated to one value. Peers:
the same on a Polars frame of the index and the columns (a stable sort keeps
equal values in index order, as ours does).

The rows over 65,536 and 131,072 nodes sort, and take the median of, a Float
`score` of random values: work a little above the size from which a call's
loops go to the pool, where each loop's hand-off between threads weighs most.
The median of 1,000,000 Floats of both signs in mixed order is the case where
a branch on each value's sign would miss at every other value.
"""

from __future__ import annotations

import random
import string
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZE = 1_000_000
NEAR = (65_536, 131_072)


@cache
def _frame_and_record():
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    letters = string.ascii_lowercase
    ages = [rng.randrange(100) for _ in range(SIZE)]
    names = ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "age": ages, "name": names})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _data():
    """The frame and the record, or None (and a note) without Polars."""
    if pl is None:
        print("query_sort: polars is needed to load the record; skipped")
        return None
    return _frame_and_record()


def _age_sort(listed):
    from rozodudo._rozodudo import querying as q

    if (data := _data()) is None:
        return {}
    frame, record = data
    sort = record.query(q.nodes().attribute("age").sort())
    by_age = frame.select("index", "age")
    if listed:
        return {"rozodudo": lambda: list(sort.evaluate()),
                "polars": lambda: by_age.sort("age", maintain_order=True).rows()}
    return {"rozodudo": sort.evaluate, "polars": lambda: by_age.sort("age", maintain_order=True)}


@workload("sort of a node attribute", SIZE)
def _sort():
    return _age_sort(listed=False)


@workload("sort of a node attribute to a list", SIZE)
def _sort_listed():
    return _age_sort(listed=True)


@workload("sort_by of the nodes by a text attribute", SIZE)
def _sort_by():
    from rozodudo._rozodudo import querying as q

    if (data := _data()) is None:
        return {}
    frame, record = data
    by_name = record.query(q.nodes().sort_by(q.nodes().attribute("name")))
    return {"rozodudo": by_name.evaluate,
            "polars": lambda: frame.select(pl.col("index").sort_by("name", maintain_order=True))}


@workload("median of a node attribute", SIZE)
def _median():
    from rozodudo._rozodudo import querying as q

    if (data := _data()) is None:
        return {}
    frame, record = data
    median = record.query(q.nodes().attribute("age").median())
    return {"rozodudo": median.evaluate, "polars": lambda: frame["age"].median()}


@cache
def _scores(nodes, shift=0.0):
    """Random Floats in [shift, shift + 1) on `nodes` nodes."""
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    frame = pl.DataFrame({"index": range(nodes), "score": [rng.random() + shift for _ in range(nodes)]})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _declare_near(nodes):
    @workload("median of a Float node attribute", f"{nodes:,} nodes")
    def _near_median():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            return {}
        frame, record = _scores(nodes)
        median = record.query(q.nodes().attribute("score").median())
        return {"rozodudo": median.evaluate, "polars": lambda: frame["score"].median()}

    @workload("sort of a Float node attribute", f"{nodes:,} nodes")
    def _near_sort():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            return {}
        frame, record = _scores(nodes)
        sort = record.query(q.nodes().attribute("score").sort())
        by_score = frame.select("index", "score")
        return {"rozodudo": sort.evaluate, "polars": lambda: by_score.sort("score", maintain_order=True)}


for _nodes in NEAR:
    _declare_near(_nodes)


@workload("median of a Float node attribute of both signs, in mixed order", f"{SIZE:,} nodes")
def _signed_median():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return {}
    frame, record = _scores(SIZE, -0.5)
    median = record.query(q.nodes().attribute("score").median())
    return {"rozodudo": median.evaluate, "polars": lambda: frame["score"].median()}
