"""Membership and uniqueness over every node of a record.

Ours: `nodes().attribute("code").is_in(values)` with a list of 1,000 values, evaluated to a
mask per node, and `nodes().attribute("code").n_unique()`. Peer: the same on a Polars column
(`is_in` and `n_unique`). Codes are integers drawn from 100,000 values; a text column of
the same codes shows the text kernels.
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZE = 1_000_000


@cache
def _data():
    """The frame, the record loaded from it and the 1,000 wanted codes."""
    import rozodudo._rozodudo as rz

    rng = random.Random(5)
    codes = [rng.randrange(100_000) for _ in range(SIZE)]
    wanted = rng.sample(range(100_000), 1_000)
    frame = pl.DataFrame({"index": range(SIZE), "code": codes, "label": [f"c{c}" for c in codes]})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index")), wanted


def _case(label, column, ours, theirs):
    """A row over `column` ("code" or its text form "label"): `ours` makes our expression
    from the attribute and the wanted values, `theirs` reads the Polars column with them."""

    @workload(label, SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_membership: polars is needed to load the record; skipped")
            return {}
        frame, record, wanted = _data()
        if column == "label":
            wanted = [f"c{c}" for c in wanted]
        series = record.query(ours(q.nodes().attribute(column), wanted))
        return {"rozodudo": series.evaluate, "polars": lambda: theirs(frame[column], wanted)}


_case("is_in 1,000 ints", "code", lambda a, w: a.is_in(w), lambda c, w: c.is_in(w))
_case("is_in 1,000 texts", "label", lambda a, w: a.is_in(w), lambda c, w: c.is_in(w))
_case("n_unique of ints", "code", lambda a, w: a.n_unique(), lambda c, w: c.n_unique())
_case("n_unique of texts", "label", lambda a, w: a.n_unique(), lambda c, w: c.n_unique())
