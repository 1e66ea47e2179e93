"""String operations over the names of every node.

Ours: `nodes().attribute("name")` through `contains("ab")` and `uppercase()`,
evaluated into a result column. Peers: the same string expressions on a Polars
column.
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
        print("query_strings: polars is needed to load the record; skipped")
        return []
    rng = random.Random(7)
    letters = string.ascii_lowercase
    names = ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "name": names})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    name, column = q.nodes().attribute("name"), pl.col("name")
    cases = [
        ("contains of node names", name.contains("ab"), column.str.contains("ab", literal=True)),
        ("uppercase of node names", name.uppercase(), column.str.to_uppercase()),
    ]
    workloads = []
    for label, ours, theirs in cases:
        query = record.query(ours)
        workloads.append((label, SIZE, {"rozodudo": query.evaluate, "polars": lambda e=theirs: frame.select(e)}))
    return workloads


WORKLOADS = _workloads()
