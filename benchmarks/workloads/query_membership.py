"""Membership and uniqueness over every node of a record.

Ours: `nodes().attribute("code").is_in(values)` with a list of 1,000 values, evaluated to a
mask per node, and `nodes().attribute("code").n_unique()`. Peer: the same on a Polars column
(`is_in` and `n_unique`). Codes are integers drawn from 100,000 values; a text column of
the same codes shows the text kernels.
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
        print("query_membership: polars is needed to load the record; skipped")
        return []
    rng = random.Random(5)
    codes = [rng.randrange(100_000) for _ in range(SIZE)]
    wanted = rng.sample(range(100_000), 1_000)
    frame = pl.DataFrame({"index": range(SIZE), "code": codes, "label": [f"c{c}" for c in codes]})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "index"))
    code = q.nodes().attribute("code")
    label = q.nodes().attribute("label")
    wanted_labels = [f"c{c}" for c in wanted]
    membership = record.query(code.is_in(wanted))
    text_membership = record.query(label.is_in(wanted_labels))
    distinct = record.query(code.n_unique())
    text_distinct = record.query(label.n_unique())
    return [
        ("is_in 1,000 ints", SIZE, {"rozodudo": membership.evaluate, "polars": lambda: frame["code"].is_in(wanted)}),
        ("is_in 1,000 texts", SIZE,
         {"rozodudo": text_membership.evaluate, "polars": lambda: frame["label"].is_in(wanted_labels)}),
        ("n_unique of ints", SIZE, {"rozodudo": distinct.evaluate, "polars": lambda: frame["code"].n_unique()}),
        ("n_unique of texts", SIZE, {"rozodudo": text_distinct.evaluate, "polars": lambda: frame["label"].n_unique()}),
    ]


WORKLOADS = _workloads()
