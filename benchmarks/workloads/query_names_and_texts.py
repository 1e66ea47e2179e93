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

SIZES = (75_000, 1_000_000)


def _workloads():
    import rozodudo._rozodudo as rz
    from rozodudo._rozodudo import querying as q

    try:
        import polars as pl
    except ImportError:
        print("query_names_and_texts: polars is needed to load the record; skipped")
        return []
    rows = []
    for size in SIZES:
        rng = random.Random(13)
        letters = string.ascii_lowercase
        frame = pl.DataFrame({
            "index": range(size),
            "age": [rng.randrange(100) for _ in range(size)],
            "score": [rng.randrange(1000) for _ in range(size)],
            "name": ["".join(rng.choice(letters) for _ in range(rng.randrange(5, 13))) for _ in range(size)],
        })
        pairs = frame.select("index", "age", "score")
        names = rz.quorvel.PyQuorvel().add_nodes((pairs, "index")).query(q.nodes().attributes().sort())
        text = rz.quorvel.PyQuorvel().add_nodes((frame.select("index", "name"), "index")).query(
            q.nodes().attribute("name").sum())
        # Checked once against the peer: the same pairs in the same order, the same text.
        if size == SIZES[0]:
            expected = pairs.unpivot(index="index").sort(["variable", "index"], maintain_order=True)
            assert [pair for pair, _ in names.evaluate()] == expected.select("index", "variable").rows()
        assert text.evaluate() == frame["name"].str.join("")[0]
        rows += [
            ("attributes().sort() of every node", size,
             {"rozodudo": names.evaluate,
              "polars": lambda pairs=pairs: pairs.unpivot(index="index").select("index", "variable").sort(
                  ["variable", "index"], maintain_order=True)}),
            ("sum() of a text attribute", size,
             {"rozodudo": text.evaluate, "polars": lambda frame=frame: frame["name"].str.join("")}),
        ]
    return rows


WORKLOADS = _workloads()
