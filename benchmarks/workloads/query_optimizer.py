"""The optimizer: one run over the filter query and over a 200-node expression,
and the filter query evaluated with and without a first optimization.

A series is optimized once, on its first evaluation or explain. "optimize" rows
time a fresh series' first explain (an optimization run, then the plan text);
the "plan only" column times the plan text of the expression as built, so the
difference is the run. The evaluation row times a fresh series (optimized on
first use) beside a series optimized before the clock starts (its evaluation
reads the optimized form without running the optimizer): with the optimizer
no slower means a ratio near 1.
"""

from __future__ import annotations

import random
from functools import cache

from workloads.common import installed, workload

pl = installed("polars")

SIZE = 1_000_000
THRESHOLD = 50


@cache
def _record():
    import rozodudo._rozodudo as rz

    rng = random.Random(7)
    ages = [rng.randrange(100) for _ in range(SIZE)]
    frame = pl.DataFrame({"index": range(SIZE), "age": ages})
    return rz.quorvel.PyQuorvel().add_nodes((frame, "index"))


def _filter(q):
    return q.nodes().filter(q.nodes().attribute("age").greater_than(THRESHOLD))


def _tree(q):
    """About 200 nodes (a shared subtree counted at each use): comparisons joined by
    `and_`, negated by pairs that the optimizer collapses, under a negated take
    that it moves down."""
    age = q.nodes().attribute("age").on_error_drop().sort()
    mask = age.less_than(1000)
    for n in range(4, 168, 8):
        mask = mask.and_(age.less_than(n)).not_().not_()
    return mask.not_().take(10)


def _skipped():
    print("query_optimizer: polars is missing; skipped")
    return {}


def _optimize(name, expression):
    @workload(name, 1)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            return _skipped()
        record, e = _record(), expression(q)
        return {"rozodudo": lambda: record.query(e).explain(), "plan only": lambda: record.query(e).explain_unoptimized()}


_optimize("optimize the filter query", _filter)
_optimize("optimize a 200-node tree", _tree)


@workload("filter query, optimized on first use", SIZE)
def _first_use():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return _skipped()
    record = _record()
    optimized = record.query(_filter(q))
    optimized.explain()
    return {"rozodudo": lambda: record.query(_filter(q)).evaluate(), "optimized before": optimized.evaluate}
