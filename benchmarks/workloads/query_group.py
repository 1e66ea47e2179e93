"""Grouping every node of a record by an attribute.

Ours: `nodes().group_by(nodes().attribute(...))` evaluated into its grouped
result and its `keys()` read, by a text attribute of 10 distinct values and by
an Int attribute of 100k distinct values. Peer: Polars
`group_by(...).agg(pl.len())` on a frame of the index and the same columns,
and its keys read.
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
        print("query_group: polars is needed to load the record; skipped")
        return []
    rng = random.Random(11)
    depts = [f"dept-{i}" for i in range(10)]
    frame = pl.DataFrame({
        "index": range(SIZE),
        "dept": [rng.choice(depts) for _ in range(SIZE)],
        "bucket": [rng.randrange(100_000) for _ in range(SIZE)],
    })
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))

    def ours(attribute):
        series = record.query(q.nodes().group_by(q.nodes().attribute(attribute)))
        return lambda: series.evaluate().keys()

    def polars(column):
        return lambda: frame.group_by(column).agg(pl.len())[column].to_list()

    return [
        ("group_by a text attribute of 10 values, keys read", SIZE,
         {"rozodudo": ours("dept"), "polars": polars("dept")}),
        ("group_by an Int attribute of 100k values, keys read", SIZE,
         {"rozodudo": ours("bucket"), "polars": polars("bucket")}),
    ]


WORKLOADS = _workloads()
