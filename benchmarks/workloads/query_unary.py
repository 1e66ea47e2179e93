"""Element functions over every node of a record, summed to one value.

Ours: `nodes().attribute("age")` through `clip(10, 90)`, `sqrt()` and
`cast(Float)`, and through `multiply(age)` and `add(weight)` (a keyed argument,
found by node index), each summed. Peers: the same expressions on Polars columns.
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZE = 1_000_000


@cache
def _frame_and_record():
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    frame = pl.DataFrame(
        {
            "index": range(SIZE),
            "age": [rng.randrange(100) for _ in range(SIZE)],
            "weight": [rng.random() * 100 for _ in range(SIZE)],
        }
    )
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _case(name, ours, theirs):
    """A row: `ours(q, age, weight)` our expression, `theirs(age, weight)` Polars' over the columns."""

    @workload(name, SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_unary: polars is needed to load the record; skipped")
            return {}
        frame, record = _frame_and_record()
        query = record.query(ours(q, q.nodes().attribute("age"), q.nodes().attribute("weight")).sum())
        expression = theirs(pl.col("age"), pl.col("weight")).sum()
        return {"rozodudo": query.evaluate, "polars": lambda: frame.select(expression).item()}


_case("clip of a node attribute, summed", lambda q, a, w: a.clip(10, 90), lambda a, w: a.clip(10, 90))
_case("square root of a node attribute, summed", lambda q, a, w: a.sqrt(), lambda a, w: a.sqrt())
_case("cast of a node attribute to Float, summed", lambda q, a, w: a.cast(q.PyCastTarget.Float),
      lambda a, w: a.cast(pl.Float64))
_case("keyed product of an attribute, summed", lambda q, a, w: a.multiply(a), lambda a, w: a * a)
_case("keyed sum of two attributes, summed", lambda q, a, w: a.add(w), lambda a, w: a + w)
