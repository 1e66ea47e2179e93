"""Node and edge tables in and out of a record: NODES nodes and EDGES edges (1M and 5M at
BENCH_SCALE=1), 3 attributes each.

The export workloads time `to_arrow` and `to_polars` on one prepared record; the import
workloads build a record from the same tables, given as Polars DataFrames and as Arrow
streams. Polars does the nearest job on its own columns: turning the frames into Arrow
tables, and frames from Arrow tables. "copy" is a plain copy of every buffer of the
columns the export makes (the floor for any export that owns its memory). Rows per
second are the size over the seconds.
"""

from __future__ import annotations

import functools

import numpy as np
import polars as pl
import pyarrow as pa

from rozodudo._rozodudo.quorvel import PyQuorvel
from workloads.common import EDGES, NODES, cold, optional, workload

ig = optional("igraph")

ROWS = NODES + EDGES
LABELS = np.array(["near", "far", "up", "down", "same"])


@functools.cache
def frames() -> tuple[pl.DataFrame, pl.DataFrame]:
    rng = np.random.default_rng(20240229)
    nodes = pl.DataFrame({
        "id": np.arange(NODES, dtype=np.int64),
        "age": rng.integers(0, 100, NODES),
        "score": rng.random(NODES),
        "name": [f"node-{i}" for i in range(NODES)],
    })
    edges = pl.DataFrame({
        "source": rng.integers(0, NODES, EDGES),
        "target": rng.integers(0, NODES, EDGES),
        "weight": rng.random(EDGES),
        "kind": rng.integers(0, 8, EDGES),
        "label": LABELS[rng.integers(0, len(LABELS), EDGES)],
    })
    return nodes, edges


@functools.cache
def arrow_tables() -> tuple[pa.Table, pa.Table]:
    nodes, edges = frames()
    return nodes.to_arrow(), edges.to_arrow()


@functools.cache
def record() -> PyQuorvel:
    nodes, edges = frames()
    return PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "source", "target"))


def import_frames():
    nodes, edges = frames()
    return PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "source", "target"))


def import_streams():
    nodes, edges = arrow_tables()
    return PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "source", "target"))


def import_frames_igraph():
    """igraph from the same frames: node ids mapped to positions, every column an attribute."""
    nodes, edges = frames()
    positions = pl.Series(np.arange(len(nodes), dtype=np.int64))
    position = lambda keys: keys.replace_strict(nodes["id"], positions).to_numpy()
    pairs = np.column_stack([position(edges["source"]), position(edges["target"])])
    g = ig.Graph(n=len(nodes), edges=pairs.tolist(), directed=True)
    for name in ("id", "age", "score", "name"):
        g.vs[name] = nodes[name].to_list()
    for name in ("weight", "kind", "label"):
        g.es[name] = edges[name].to_list()
    return g


def polars_to_arrow():
    nodes, edges = frames()
    return nodes.to_arrow(), edges.to_arrow()


def polars_from_arrow():
    nodes, edges = arrow_tables()
    return pl.from_arrow(nodes), pl.from_arrow(edges)


@functools.cache
def exported_columns() -> list[pa.Array]:
    tables = record().to_arrow()["ungrouped"]
    return [column for batch in (tables["nodes"], tables["edges"])
            for column in pa.record_batch(batch).columns]


def plain_copy():
    return [np.frombuffer(buffer, dtype=np.uint8).copy()
            for column in exported_columns() for buffer in column.buffers() if buffer is not None]


@workload("tables: to_arrow", ROWS)
def _to_arrow():
    return {"rozodudo": lambda: record().to_arrow(), "polars": polars_to_arrow, "copy": plain_copy}


@workload("tables: to_polars", ROWS)
def _to_polars():
    return {"rozodudo": lambda: record().to_polars(), "polars": polars_from_arrow, "copy": plain_copy}


@workload("tables: import Polars frames", ROWS)
def _import_frames():
    return {"rozodudo": import_frames, "polars": polars_from_arrow,
            **({"igraph": cold(import_frames_igraph)} if ig else {})}


@workload("tables: import Arrow streams", ROWS)
def _import_streams():
    return {"rozodudo": import_streams, "polars": polars_from_arrow}
