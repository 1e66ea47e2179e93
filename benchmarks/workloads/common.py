"""Shared data for the workloads: one deterministic graph, sized by BENCH_SCALE.

A peer named in CAPPED would not fit a default run at the full size; unless
BENCH_SCALE is set, `optional` hides it from the full-size process and the runner
runs the module again at the peer's own scale (BENCH_CAPPED_RUN names the peer),
where ours is measured at that size beside it."""

from __future__ import annotations

import gc
import math
import os
import random
import sys
from functools import lru_cache
from typing import Callable, NamedTuple

# networkx holds a 1M/5M multigraph in over 10 GB and builds it in minutes; at a
# fifth of that a default run still spent half its time building and copying its
# graphs, so it runs at 50k/250k.
CAPPED = {"networkx": 0.05}
CAPPED_RUN = os.environ.get("BENCH_CAPPED_RUN") or None
EXPLICIT = "BENCH_SCALE" in os.environ
SCALE = CAPPED[CAPPED_RUN] if CAPPED_RUN else float(os.environ.get("BENCH_SCALE", "1.0"))
# Capped peers asked for in a full-size process, by the module that asked: the
# runner runs that module again (a module that only imports another one's peers
# is not run again for them).
REFUSED = {}
NODES = int(1_000_000 * SCALE)
EDGES = int(5_000_000 * SCALE)
ONLY = os.environ.get("BENCH_ONLY", "")


def asked(names) -> bool:
    """Whether BENCH_ONLY asks for any of these row names (unset: every row)."""
    return any(ONLY in name for name in names)


class Row(NamedTuple):
    """One workload as its module declares it: `make()` gives its runners."""

    name: str
    size: object  # shown as is; a callable is asked after `make()`
    make: Callable[[], dict]
    parts: tuple = ()

    def names(self):
        # A workload of parts (PartTimes) has a row per part, "name: part".
        return [f"{self.name}: {part}" for part in self.parts] or [self.name]


# Rows by the module that declared them, in declaration order.
ROWS: dict[str, list[Row]] = {}


def workload(name, size, parts=()):
    """Declares a workload of the calling module. The decorated function makes its
    runners, {library: callable} (empty or None: nothing to compare), and is
    called only when BENCH_ONLY asks for one of the workload's rows: whatever data
    it needs is made there, or in a cached function that rows share."""

    def declare(make):
        ROWS.setdefault(make.__module__, []).append(Row(name, size, make, tuple(parts)))
        return make

    return declare


def untracked(make):
    """`make` run with the collector paused, its result then frozen out of it:
    millions of tuples and dicts would otherwise slow their own making, and every
    full collection a timed run sets off would walk them again."""

    def run():
        gc.disable()
        try:
            return make()
        finally:
            gc.enable()
            gc.freeze()

    return run


@lru_cache(maxsize=None)
@untracked
def node_tuples():
    rng = random.Random(7)
    cities = ["north", "south", "east", "west"]
    return [(i, {"age": rng.randrange(90), "score": rng.random(), "city": cities[i % 4]})
            for i in range(NODES)]


@lru_cache(maxsize=None)
@untracked
def edge_pairs():
    rng = random.Random(11)
    return [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES)]


@lru_cache(maxsize=None)
@untracked
def edge_tuples():
    return [(s, t, {}) for s, t in edge_pairs()]


@lru_cache(maxsize=None)
def node_ages():
    return [attributes["age"] for _, attributes in node_tuples()]


@lru_cache(maxsize=None)
def plain_igraph():
    """The shared edges as a directed igraph graph, without attributes."""
    import igraph

    return igraph.Graph(n=NODES, edges=edge_pairs(), directed=True)


@lru_cache(maxsize=None)
def plain_networkx():
    """The shared nodes and edges as a networkx multigraph, without attributes."""
    import networkx

    graph = networkx.MultiDiGraph()
    graph.add_nodes_from(range(NODES))
    graph.add_edges_from(edge_pairs())
    return graph


def optional(name):
    """The peer's module, or None where it is not installed or runs at its own size."""
    if name in CAPPED and not EXPLICIT and CAPPED_RUN != name:
        REFUSED.setdefault(sys._getframe(1).f_globals.get("__name__", ""), set()).add(name)
        return None
    return installed(name)


def installed(name):
    """The module, or None where it is not installed: for a workload of a fixed
    size, where every peer runs at that size."""
    try:
        return __import__(name)
    except ImportError:
        return None


class Prepared:
    """A workload that changes its input in place (or whose result should not be
    freed on the clock): `prepare()` makes the input untimed, everything `run`
    reads included, so the run needs no warm-up; `run(input)` is timed."""

    no_warm_up = True

    def __init__(self, prepare, run):
        self.prepare = prepare
        self.run = run

    def __call__(self, given):
        return self.run(given)


class PartTimes(dict):
    """What a runner that times the parts of its run itself gives back: seconds by
    part. Its workload names the parts fourth, (name, size, runners, parts), and
    the table shows one row per part, "name: part"."""


def cold(fn):
    """A peer's long runner whose input is what our runner of the same workload
    (always timed first) made and cached: its first run is a sample, since a
    warm-up would only repeat it."""
    fn.no_warm_up = True
    return fn


# Comparing answers: the peer workloads check each runner's answer once, before timing.

def same(ours, theirs):
    """Whether two answers agree: dicts by key, sequences in order, floats closely,
    Polars frames by `equals`."""
    if isinstance(theirs, dict):
        return ours.keys() == theirs.keys() and all(same(ours[k], v) for k, v in theirs.items())
    if isinstance(theirs, (list, tuple)):
        return len(ours) == len(theirs) and all(same(a, b) for a, b in zip(ours, theirs))
    if isinstance(theirs, float):
        return math.isclose(ours, theirs, rel_tol=1e-9, abs_tol=1e-12)
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(theirs, pl.DataFrame):
        return ours.equals(theirs)
    return ours == theirs


def checked(name, runner, expected, view=lambda answer: answer):
    """`runner`, its answer (seen through `view`) checked once against `expected`."""
    got = view(runner())
    if not same(got, expected):
        raise AssertionError(f"{name}: {str(got)[:300]} where Polars gives {str(expected)[:300]}")
    return runner


def nested(result):
    """A grouped result of grouped results as a dict of dicts."""
    return {key: dict(result[key]) for key in result.keys()}


def direction(name):
    from rozodudo._rozodudo.quorvel import PyEdgeDirection

    return getattr(PyEdgeDirection, name)
