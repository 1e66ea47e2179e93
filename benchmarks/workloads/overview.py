"""The summary of a whole record: NODES nodes and EDGES edges (1M and 5M at BENCH_SCALE=1),
each side with an Int, a Float, a text and a DateTime attribute.

Ours: `overview()` of a record without groups, so the ungrouped part holds everything:
counts, min/mean/max of the numbers, min/max of the date-times and the distinct count of
the texts (inferred schema: numbers continuous, texts unstructured, date-times temporal).
Peer: Polars `describe()` of the node and the edge frame (counts, nulls, mean, deviation,
min, quartiles, max of every column) plus `n_unique()` of the text columns, which
`describe()` does not count.
"""

from __future__ import annotations

import functools

import numpy as np
import polars as pl

from rozodudo._rozodudo.quorvel import PyQuorvel
from workloads.common import EDGES, NODES, workload

LABELS = np.array(["near", "far", "up", "down", "same"])
START = np.datetime64("2020-01-01T00:00:00", "us")


@functools.cache
def frames() -> tuple[pl.DataFrame, pl.DataFrame]:
    rng = np.random.default_rng(20251217)
    nodes = pl.DataFrame({
        "id": np.arange(NODES, dtype=np.int64),
        "age": rng.integers(0, 100, NODES),
        "score": rng.random(NODES),
        "name": [f"node-{i}" for i in range(NODES)],
        "born": START + rng.integers(0, 10**15, NODES).astype("timedelta64[us]"),
    })
    edges = pl.DataFrame({
        "source": rng.integers(0, NODES, EDGES),
        "target": rng.integers(0, NODES, EDGES),
        "kind": rng.integers(0, 8, EDGES),
        "weight": rng.random(EDGES),
        "label": LABELS[rng.integers(0, len(LABELS), EDGES)],
        "at": START + rng.integers(0, 10**15, EDGES).astype("timedelta64[us]"),
    })
    return nodes, edges


@functools.cache
def record() -> PyQuorvel:
    nodes, edges = frames()
    return PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "source", "target"))


def ours():
    return record().overview()


def polars():
    nodes, edges = frames()
    return (nodes.describe(), edges.describe(), nodes["name"].n_unique(), edges["label"].n_unique())


@workload("overview of a whole record", f"{NODES}n/{EDGES}e")
def _overview():
    return {"rozodudo": ours, "polars": polars}


WIDE = 100_000


@functools.cache
def wide_record() -> PyQuorvel:
    return PyQuorvel().add_node(0, {f"a{i}": i for i in range(WIDE)})


# No peer summarises so many columns in a comparable time (Polars `describe()`
# of a one-row frame of 100,000 columns runs for minutes), so the row stands alone.
@workload("overview of one node of 100,000 attributes", f"1n/{WIDE}a")
def _wide_overview():
    return {"rozodudo": lambda: wide_record().overview()}
