"""A short tour of rozodudo: build a record from Polars frames, group it, read it
through views, query it, watch it with a plugin, hand it back as Polars and Arrow
tables, and store it as bytes and as a RON file."""

import pickle
import tempfile
from pathlib import Path

import polars as pl
import pyarrow as pa

import rozodudo._rozodudo as rz

PyQuorvel = rz.quorvel.PyQuorvel
q = rz.querying


def main() -> None:
    people = pl.DataFrame({
        "id": ["ada", "bob", "cyd", "dee"],
        "age": [36, 41, 29, 52],
        "city": ["Oslo", "Lima", "Oslo", "Pune"],
    })
    knows = pl.DataFrame({
        "from": ["ada", "ada", "bob", "cyd", "dee"],
        "to": ["bob", "cyd", "cyd", "ada", "dee"],
        "since": [2011, 2015, 2019, 2020, 2001],
    })

    # Records are values: every change returns a new record.
    empty = PyQuorvel()
    record = empty.add_nodes((people, "id")).add_edges((knows, "from", "to"))
    record = record.add_group("oslo").add_nodes_to_group(["ada", "cyd"], "oslo")
    print(f"empty record still has {empty.node_count()} nodes")
    print(f"record: {record.node_count()} nodes, {record.edge_count()} edges, "
          f"{record.group_count()} group(s)")

    # Views read one entity of the record they came from.
    ada = record.node("ada")
    print(f"ada: {ada.attributes()} groups={ada.groups()}")
    print(f"ada's neighbours: {ada.neighbors()}, degree {ada.degree()}")
    dee = record.node("dee")
    print(f"dee has a self-loop: edges_to(dee) = {len(dee.edges_to('dee'))} edge")
    print(f"group oslo: {record.group('oslo').nodes()}")

    # A lazy query: the nodes older than 35, and their ages.
    age = q.nodes().attribute("age")
    older = record.query(q.nodes().filter(age.greater_than(35)))
    print(f"nodes older than 35: {sorted(older.evaluate())}")
    print(f"their mean age: {record.query(age.filter(age.greater_than(35)).mean()).evaluate()}")

    # A plugin sees every change before and after it is applied.
    class Audit:
        def pre_add_nodes(self, record, change):
            print(f"  about to add {len(list(change.batch))} node(s)")
            return change

    watched = record.add_plugin("audit", Audit())
    watched = watched.add_node("eve", {"age": 23, "city": "Lima"})
    print(f"after the audited add: {watched.node_count()} nodes")

    # Tables out: one node and one edge table per group and for the rest.
    tables = record.to_polars()
    print("ungrouped nodes as Polars:")
    print(tables["ungrouped"]["nodes"])
    batch = pa.record_batch(record.to_arrow()["groups"]["oslo"]["nodes"])
    print(f"group oslo as Arrow: {batch.num_rows} rows, columns {batch.schema.names}")

    # Stored forms: pickling (the byte form) and the RON text file.
    assert pickle.loads(pickle.dumps(record)) == record
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "record.ron"
        record.to_ron(path)
        assert PyQuorvel.from_ron(path) == record
        print(f"pickled in {len(pickle.dumps(record))} bytes; RON file of {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
