"""The record's RON text file: writing the whole state with to_ron and loading it
back with from_ron, beside Polars writing and reading the same node and edge
tables as newline-delimited JSON text (NODES nodes and EDGES edges)."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile

from workloads.common import optional
from workloads.record import frames, record

import rozodudo._rozodudo as rz

pl = optional("polars")

_dir = tempfile.mkdtemp(prefix="ron-bench-")
# About a gigabyte of text a run: gone when the benchmark process ends.
atexit.register(shutil.rmtree, _dir, ignore_errors=True)
RON = os.path.join(_dir, "graph.ron")
NODES_JSON = os.path.join(_dir, "nodes.ndjson")
EDGES_JSON = os.path.join(_dir, "edges.ndjson")


def write_ours():
    record().to_ron(RON)


def read_ours():
    if not os.path.exists(RON):
        write_ours()
    return rz.quorvel.PyQuorvel.from_ron(RON)


def write_polars():
    nodes, edges = frames()
    nodes.write_ndjson(NODES_JSON)
    edges.write_ndjson(EDGES_JSON)


def read_polars():
    if not os.path.exists(EDGES_JSON):
        write_polars()
    return pl.read_ndjson(NODES_JSON), pl.read_ndjson(EDGES_JSON)


def megabytes(*paths):
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p)) / 1e6


NAMES = ("ron write (file)", "ron read (file)")
WORKLOADS = []
# Writing the texts is the costly part of loading this module: skipped when no row is asked for.
if pl is not None and any(os.environ.get("BENCH_ONLY", "") in name for name in NAMES):
    # The texts differ in length for the same tables, so the size column gives
    # both (ours/Polars): bytes a second are these over the times. These first
    # writes are the write runners' warm-up.
    write_ours()
    write_polars()
    write_ours.no_warm_up = write_polars.no_warm_up = True
    SIZE = f"{megabytes(RON):.0f}/{megabytes(NODES_JSON, EDGES_JSON):.0f} MB"
    WORKLOADS = [
        (NAMES[0], SIZE, {"rozodudo": write_ours, "polars": write_polars}),
        (NAMES[1], SIZE, {"rozodudo": read_ours, "polars": read_polars}),
    ]
