"""Grouping every node of a record by an attribute.

Ours: `nodes().group_by(nodes().attribute(...))` evaluated into its grouped
result and its `keys()` read, by a text attribute of 10 distinct values and by
an Int attribute of 100k distinct values. Peer: Polars
`group_by(...).agg(pl.len())` on a frame of the index and the same columns,
and its keys read.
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

    rng = random.Random(11)
    depts = [f"dept-{i}" for i in range(10)]
    frame = pl.DataFrame({
        "index": range(SIZE),
        "dept": [rng.choice(depts) for _ in range(SIZE)],
        "bucket": [rng.randrange(100_000) for _ in range(SIZE)],
    })
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _grouping(label, attribute):
    @workload(label, SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_group: polars is needed to load the record; skipped")
            return {}
        frame, record = _frame_and_record()
        series = record.query(q.nodes().group_by(q.nodes().attribute(attribute)))
        return {"rozodudo": lambda: series.evaluate().keys(),
                "polars": lambda: frame.group_by(attribute).agg(pl.len())[attribute].to_list()}


_grouping("group_by a text attribute of 10 values, keys read", "dept")
_grouping("group_by an Int attribute of 100k values, keys read", "bucket")
