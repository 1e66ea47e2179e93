"""Shared data for the workloads: one deterministic graph, sized by BENCH_SCALE."""

from __future__ import annotations

import os
import random
from functools import lru_cache

SCALE = float(os.environ.get("BENCH_SCALE", "1.0"))
NODES = int(1_000_000 * SCALE)
EDGES = int(5_000_000 * SCALE)


@lru_cache(maxsize=None)
def node_tuples():
    rng = random.Random(7)
    cities = ["north", "south", "east", "west"]
    return [(i, {"age": rng.randrange(90), "score": rng.random(), "city": cities[i % 4]})
            for i in range(NODES)]


@lru_cache(maxsize=None)
def edge_pairs():
    rng = random.Random(11)
    return [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES)]


@lru_cache(maxsize=None)
def edge_tuples():
    return [(s, t, {}) for s, t in edge_pairs()]


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None
