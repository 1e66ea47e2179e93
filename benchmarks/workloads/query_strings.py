"""String operations over the names of every node.

Ours: `nodes().attribute("name")` through `contains("ab")` and `uppercase()`,
evaluated into a result column. Peers: the same string expressions on a Polars
column.
"""

from __future__ import annotations

import random
import string
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZE = 1_000_000


@cache
def _frame_and_record():
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    letters = string.ascii_lowercase
    names = ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "name": names})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _case(label, ours, theirs):
    """A row: `ours` makes our expression from the name attribute, `theirs` Polars' from its column."""

    @workload(label, SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_strings: polars is needed to load the record; skipped")
            return {}
        frame, record = _frame_and_record()
        query = record.query(ours(q.nodes().attribute("name")))
        column = theirs(pl.col("name"))
        return {"rozodudo": query.evaluate, "polars": lambda: frame.select(column)}


_case("contains of node names", lambda name: name.contains("ab"),
      lambda column: column.str.contains("ab", literal=True))
_case("uppercase of node names", lambda name: name.uppercase(), lambda column: column.str.to_uppercase())
