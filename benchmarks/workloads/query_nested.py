"""Lanes that hold an aggregate of their own, and a distinct count: calls whose
work runs in several loops one after another.

- centring: `score.subtract(score.mean()).sum()` over 200,000 nodes, Polars
  `(s - s.mean()).sum()`;
- a distinct count: `age.n_unique()` (100 values) over 200,000 nodes, Polars
  `n_unique()`;
- the mean of date-times as the guide writes it, the earliest plus the mean of
  the durations from it, over 75,000 date-times, Polars `mean()` of the column
  (the same instant to the microsecond).
"""

from __future__ import annotations

import datetime
import random
from functools import cache

from workloads.common import checked, installed, workload

pl = installed("polars")

NODES = 200_000
TIMES = 75_000


@cache
def _frame_and_record(n):
    import rozodudo._rozodudo as rz

    rng = random.Random(13)
    base = datetime.datetime(2001, 1, 1)
    frame = pl.DataFrame({"index": range(n), "age": [rng.randrange(100) for _ in range(n)],
                          "score": [rng.random() for _ in range(n)],
                          "at": [base + datetime.timedelta(seconds=rng.randrange(10**9)) for _ in range(n)]})
    return frame, rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _runners(name, n, ours, theirs, view=lambda answer: answer):
    from rozodudo._rozodudo import querying as q

    if pl is None:
        print("query_nested: polars is needed to load the record; skipped")
        return {}
    frame, record = _frame_and_record(n)
    series = record.query(ours(q.nodes()))
    polars = lambda: theirs(frame)  # noqa: E731
    return {"rozodudo": checked(name, series.evaluate, view(polars()), view), "polars": polars}


@workload("centring a node attribute, summed", NODES)
def _centring():
    def ours(nodes):
        score = nodes.attribute("score")
        return score.subtract(score.mean()).sum()

    # A sum of about zero, whose two orders of addition agree to some 1e-10.
    return _runners("centring", NODES, ours, lambda f: (f["score"] - f["score"].mean()).sum(),
                    view=lambda s: round(s, 6))


@workload("distinct values of a node attribute", NODES)
def _distinct():
    return _runners("distinct", NODES, lambda nodes: nodes.attribute("age").n_unique(), lambda f: f["age"].n_unique())


@workload("mean of date-times, the earliest plus the mean distance", TIMES)
def _mean_time():
    def ours(nodes):
        at = nodes.attribute("at")
        return at.min().add(at.subtract(at.min()).mean())

    return _runners("mean of date-times", TIMES, ours, lambda f: f["at"].mean())
