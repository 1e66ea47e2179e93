"""The record's RON text file: writing the whole state with to_ron and loading it
back with from_ron, beside Polars writing and reading the same node and edge
tables as newline-delimited JSON text (NODES nodes and EDGES edges)."""

from __future__ import annotations

import atexit
import functools
import os
import shutil
import tempfile

from workloads.common import optional, workload
from workloads.record import frames, record

import rozodudo._rozodudo as rz

pl = optional("polars")


@functools.cache
def _dir():
    """A folder for the texts, made when a row first asks: about a gigabyte a run,
    gone when the benchmark process ends."""
    made = tempfile.mkdtemp(prefix="ron-bench-")
    atexit.register(shutil.rmtree, made, ignore_errors=True)
    return made


def _path(name):
    return os.path.join(_dir(), name)


RON, NODES_JSON, EDGES_JSON = "graph.ron", "nodes.ndjson", "edges.ndjson"


def write_ours():
    record().to_ron(_path(RON))


def read_ours():
    if not os.path.exists(_path(RON)):
        write_ours()
    return rz.quorvel.PyQuorvel.from_ron(_path(RON))


def write_polars():
    nodes, edges = frames()
    nodes.write_ndjson(_path(NODES_JSON))
    edges.write_ndjson(_path(EDGES_JSON))


def read_polars():
    if not os.path.exists(_path(EDGES_JSON)):
        write_polars()
    return pl.read_ndjson(_path(NODES_JSON)), pl.read_ndjson(_path(EDGES_JSON))


def megabytes(*names):
    return sum(os.path.getsize(_path(n)) for n in names if os.path.exists(_path(n))) / 1e6


@functools.cache
def _written():
    """Both texts written once: the write runners' warm-up."""
    write_ours()
    write_polars()


def _size():
    # The texts differ in length for the same tables, so the size column gives
    # both (ours/Polars): bytes a second are these over the times.
    return f"{megabytes(RON):.0f}/{megabytes(NODES_JSON, EDGES_JSON):.0f} MB"


write_ours.no_warm_up = write_polars.no_warm_up = True


@workload("ron write (file)", _size)
def _write():
    if pl is None:
        return {}
    _written()
    return {"rozodudo": write_ours, "polars": write_polars}


@workload("ron read (file)", _size)
def _read():
    if pl is None:
        return {}
    _written()
    return {"rozodudo": read_ours, "polars": read_polars}
