"""Ordering over every node of a record: sort, sort_by and median.

Ours: `nodes().attribute("age").sort()` evaluated, and evaluated into a Python
list of (index, age) pairs; `nodes().sort_by(nodes().attribute("name"))`
evaluated; `nodes().attribute("age").median()` evaluated to one value. Peers:
the same on a Polars frame of the index and the columns (a stable sort keeps
equal values in index order, as ours does).
"""

from __future__ import annotations

import random
import string

SIZE = 1_000_000


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    try:
        import polars as pl
    except ImportError:
        print("query_sort: polars is needed to load the record; skipped")
        return []
    rng = random.Random(7)
    letters = string.ascii_lowercase
    ages = [rng.randrange(100) for _ in range(SIZE)]
    names = ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "age": ages, "name": names})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    age = q.nodes().attribute("age")
    sort = record.query(age.sort())
    by_name = record.query(q.nodes().sort_by(q.nodes().attribute("name")))
    median = record.query(age.median())
    by_age = frame.select("index", "age")
    return [
        ("sort of a node attribute", SIZE,
         {"rozodudo": sort.evaluate, "polars": lambda: by_age.sort("age", maintain_order=True)}),
        ("sort of a node attribute to a list", SIZE,
         {"rozodudo": lambda: list(sort.evaluate()), "polars": lambda: by_age.sort("age", maintain_order=True).rows()}),
        ("sort_by of the nodes by a text attribute", SIZE,
         {"rozodudo": by_name.evaluate,
          "polars": lambda: frame.select(pl.col("index").sort_by("name", maintain_order=True))}),
        ("median of a node attribute", SIZE, {"rozodudo": median.evaluate, "polars": lambda: frame["age"].median()}),
    ]


WORKLOADS = _workloads()
