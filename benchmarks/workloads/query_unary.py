"""Element functions over every node of a record, summed to one value.

Ours: `nodes().attribute("age")` through `clip(10, 90)`, `sqrt()` and
`cast(Float)`, and through `multiply(age)` and `add(weight)` (a keyed argument,
found by node index), each summed. Peers: the same expressions on Polars columns.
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
        print("query_unary: polars is needed to load the record; skipped")
        return []
    rng = random.Random(7)
    frame = pl.DataFrame(
        {
            "index": range(SIZE),
            "age": [rng.randrange(100) for _ in range(SIZE)],
            "weight": [rng.random() * 100 for _ in range(SIZE)],
        }
    )
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    age, weight = q.nodes().attribute("age"), q.nodes().attribute("weight")
    column = pl.col("age")
    cases = [
        ("clip of a node attribute, summed", age.clip(10, 90), column.clip(10, 90)),
        ("square root of a node attribute, summed", age.sqrt(), column.sqrt()),
        ("cast of a node attribute to Float, summed", age.cast(q.PyCastTarget.Float), column.cast(pl.Float64)),
        ("keyed product of an attribute, summed", age.multiply(age), column * column),
        ("keyed sum of two attributes, summed", age.add(weight), column + pl.col("weight")),
    ]
    workloads = []
    for name, ours, theirs in cases:
        query = record.query(ours.sum())
        workloads.append(
            (name, SIZE, {"rozodudo": query.evaluate, "polars": lambda e=theirs: frame.select(e.sum()).item()})
        )
    return workloads


WORKLOADS = _workloads()
