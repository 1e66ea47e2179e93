"""Binary element functions whose argument is another lane over the same nodes, summed.

Ours: `age.multiply(age)` and `age.add(weight)` over every node, the argument found
by node index. Peers: the same products and sums of two Polars columns.
"""

from __future__ import annotations

import random

SIZE = 1_000_000


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    try:
        import polars as pl
    except ImportError:
        print("query_keyed: polars is needed to load the record; skipped")
        return []
    rng = random.Random(5)
    frame = pl.DataFrame(
        {
            "index": range(SIZE),
            "age": [rng.randrange(100) for _ in range(SIZE)],
            "weight": [rng.random() * 100 for _ in range(SIZE)],
        }
    )
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    age, weight = q.nodes().attribute("age"), q.nodes().attribute("weight")
    cases = [
        ("keyed product of an attribute, summed", age.multiply(age), pl.col("age") * pl.col("age")),
        ("keyed sum of two attributes, summed", age.add(weight), pl.col("age") + pl.col("weight")),
    ]
    workloads = []
    for name, ours, theirs in cases:
        query = record.query(ours.sum())
        workloads.append(
            (name, SIZE, {"rozodudo": query.evaluate, "polars": lambda e=theirs: frame.select(e.sum()).item()})
        )
    return workloads


WORKLOADS = _workloads()
