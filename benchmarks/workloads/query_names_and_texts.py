"""Ordering every (node, attribute name) pair and joining every node's text,
at 75,000 and 1M nodes.

Ours: `nodes().attributes().sort()` evaluated (names in order, equal names by
node index), and `nodes().attribute("name").sum()` evaluated to one text.
Peers: Polars, on a frame of the index and the same columns: the frame
unpivoted to (index, name) pairs sorted by name then index, and the text
column joined into one text.
"""

from __future__ import annotations

import random
import string

from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZES = (75_000, 1_000_000)


@cache
def _frame(size):
    rng = random.Random(13)
    letters = string.ascii_lowercase
    return pl.DataFrame({
        "index": range(size),
        "age": [rng.randrange(100) for _ in range(size)],
        "score": [rng.randrange(1000) for _ in range(size)],
        "name": ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(size)],
    })


def _rows(size):
    @workload("attributes().sort() of every node", size)
    def _names():
        import rozodudo._rozodudo as rz
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_names_and_texts: polars is needed to load the record; skipped")
            return {}
        pairs = _frame(size).select("index", "age", "score")
        names = rz.quorvel.PyQuorvel().add_nodes((pairs, "index")).query(q.nodes().attributes().sort())

        def polars_names():
            return pairs.unpivot(index="index").select("index", "variable").sort(["variable", "index"],
                                                                                  maintain_order=True)

        # Checked once against the peer: the same pairs in the same order.
        if size == SIZES[0]:
            assert [pair for pair, _ in names.evaluate()] == polars_names().rows()
        return {"rozodudo": names.evaluate, "polars": polars_names}

    @workload("sum() of a text attribute", size)
    def _text():
        import rozodudo._rozodudo as rz
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_names_and_texts: polars is needed to load the record; skipped")
            return {}
        frame = _frame(size)
        text = rz.quorvel.PyQuorvel().add_nodes((frame.select("index", "name"), "index")).query(
            q.nodes().attribute("name").sum())
        assert text.evaluate() == frame["name"].str.join("")[0]
        return {"rozodudo": text.evaluate, "polars": lambda: frame["name"].str.join("")}


for _size in SIZES:
    _rows(_size)
