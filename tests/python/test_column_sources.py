"""Bulk adds without plugins take sources as typed columns; a record with a plugin reads
them row by row. Both must build the same record (keys, attributes, schema, edge order)
or raise the same error and add nothing."""

import datetime as dt

import polars as pl
import pyarrow as pa
import pytest

from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import schema as sc

Q = qv.PyQuorvel


class NoHooks:
    """A plugin with no hooks: its only effect is that the record reads sources row by row."""


def by_rows(record):
    return record.add_plugin("rows", NoHooks())


def content(r):
    nodes = [(k, r.node(k).attributes()) for k in r.node_indices()]
    edges = [(v.source(), v.target(), v.attributes()) for v in (r.edge(e) for e in r.edge_indices())]
    return nodes, edges, r.schema


def outcome(build, start):
    try:
        return "ok", content(build(start))
    except Exception as error:  # the comparison is the point: type and text
        return type(error), str(error)


class Producer:
    def __init__(self, rows, method):
        self.rows, self.method = rows, method

    def __getattr__(self, name):
        if name == self.method:
            return lambda: self.rows
        raise AttributeError(name)


class Odd:
    def __repr__(self):
        return "odd"


ODD = Odd()


class ClaimsMore(list):
    """A list whose length claims far more rows than it holds: a length is only a hint."""

    def __init__(self, rows, claimed):
        super().__init__(rows)
        self.claimed = claimed

    def __len__(self):
        return self.claimed

NOON = dt.datetime(2024, 5, 1, 12, 0, 0, 250)
rows_mixed = [
    (0, {"a": 1, "b": "x", "c": 0.5}),
    (1, {"b": None, "a": 2}),                                 # order differs, "c" absent, Null
    (2, {"a": 2.5, "d": True, 7: "int name"}),              # "a" turns Mixed, new names
    ("s", {"a": None, "b": "y", "t": NOON, "u": dt.timedelta(seconds=-3)}),
    (3, {}),
    (4, {"b": "z", "a": 3, "c": 1.5, "d": False}),
]
frame_nodes = pl.DataFrame({
    "id": [10, 11, 12, 13],
    "i": pl.Series([1, None, 3, 4], dtype=pl.Int32),
    "f": [0.5, 1.5, None, 2.5],
    "s": ["a", None, "ccc", ""],
    "b": [True, False, None, True],
    "u8": pl.Series([1, 2, 3, 4], dtype=pl.UInt8),
    "cat": pl.Series(["x", "y", None, "x"], dtype=pl.Categorical),
    "ts": pl.Series([NOON, None, NOON, NOON]).cast(pl.Datetime("ms")),
    "none": [None, None, None, None],
    "3": [1, 2, 3, 4],
})
frame_edges = pl.DataFrame({"s": [10, 11, 13, 10], "t": [11, 11, 10, 12], "w": [0.25, None, 1.0, 2.0],
                            "k": ["p", "q", "p", None]})
chunked = pl.concat([frame_nodes.slice(0, 2), frame_nodes.slice(2, 2)], rechunk=False)
text_keys = pl.DataFrame({"name": ["a", "b", "c"], "v": [1, 2, 3]})

# A name of its own per row, too many for columns of mostly absent cells: the
# batch goes as rows (values of every kind, Nulls, a repeat within a row, a
# shared name, names among those the record holds, text keys).
SPARSE = 1100


def sparse_value(i):
    return [i, f"t{i}", None, i / 4, True, NOON][i % 6]


sparse_nodes = [(i if i % 9 else f"k{i}", {f"a{i}": sparse_value(i), "shared": i % 3, 7: i} if i % 5
                 else {f"a{i}": sparse_value(i)}) for i in range(SPARSE)]
sparse_edges = [(i if i % 9 else f"k{i}", (i * 7) % SPARSE if (i * 7) % SPARSE % 9 else f"k{(i * 7) % SPARSE}",
                 {f"e{i}": sparse_value(i), f"e{i + 1}": None}) for i in range(SPARSE)]

BUILDS = [
    ("sparse_names", lambda r: r.add_nodes(sparse_nodes).add_edges(sparse_edges)),
    ("sparse_names_onto_existing", lambda r: r.add_nodes([(-5, {"a10": 0.5, "a555": "x", "b": 1})])
     .add_nodes(sparse_nodes).add_nodes_in_group([(-6, {"a3": 1})], "g")),
    ("sparse_names_in_group", lambda r: r.add_group("g").add_nodes_in_group(sparse_nodes, "g")),
    ("sparse_names_repeated_key", lambda r: r.add_nodes(sparse_nodes + [(5, {"z": 1})])),
    ("sparse_names_bad_value", lambda r: r.add_nodes(sparse_nodes + [(-1, {"late": ODD})])),
    ("tuples", lambda r: r.add_nodes(rows_mixed).add_edges([(0, 1, {"w": 1}), ("s", 0, {"w": "heavy"}), (4, 4, {})])),
    ("producer", lambda r: r.add_nodes(Producer(rows_mixed, "collect_nodes"))
     .add_edges(Producer([(0, "s", {"x": None})], "collect_edges"))),
    ("generator", lambda r: r.add_nodes((i, {"v": i * 2}) for i in range(600))
     .add_edges((i, (i * 7) % 600, {"w": float(i)}) for i in range(1000))),
    ("polars", lambda r: r.add_nodes((frame_nodes, "id")).add_edges((frame_edges, "s", "t"))),
    ("polars_chunked", lambda r: r.add_nodes((chunked, "id"))),
    ("polars_text_keys", lambda r: r.add_nodes((text_keys, "name"))
     .add_edges((pl.DataFrame({"a": ["a", "c"], "b": ["b", "a"]}), "a", "b"))),
    ("arrow", lambda r: r.add_nodes((frame_nodes.to_arrow(), "id")).add_edges((frame_edges.to_arrow(), "s", "t"))),
    ("arrow_batches", lambda r: r.add_nodes((pa.Table.from_batches(
        frame_nodes.to_arrow().to_batches(max_chunksize=1)), "id"))),
    ("same_endpoint_column", lambda r: r.add_nodes((text_keys, "name")).add_edges((text_keys, "name", "name"))),
    ("onto_existing", lambda r: r.add_node(100, {"i": 0.5}).add_nodes((frame_nodes, "id"))
     .add_edges((frame_edges, "s", "t")).add_edges([(100, 10, {"w": "x"})])),
    # Errors: the first bad row, and within it the index before the attributes.
    ("repeated_key", lambda r: r.add_nodes([(1, {}), (2, {}), (1, {"a": 1})])),
    ("key_held_before", lambda r: r.add_nodes([(1, {})]).add_nodes((frame_nodes.with_columns(id=pl.lit(1)), "id"))),
    ("bad_attribute_before_later_bad_index", lambda r: r.add_nodes([(1, {"a": ODD}), (2.5, {})])),
    ("bad_index_before_bad_attribute", lambda r: r.add_nodes([(1, {}), (2.5, {"a": ODD})])),
    ("bad_attribute_in_later_row", lambda r: r.add_nodes([(1, {"a": 1}), (2, {"b": 1, "a": ODD})])),
    ("not_a_tuple", lambda r: r.add_nodes([(1, {}), [2, {}]])),
    ("short_tuple", lambda r: r.add_nodes([(1,)])),
    ("not_a_dict", lambda r: r.add_nodes([(1, [("a", 1)])])),
    ("bytes_index", lambda r: r.add_nodes([(b"x", {})])),
    ("bytes_name", lambda r: r.add_nodes([(1, {b"x": 1})])),
    ("huge_int", lambda r: r.add_nodes([(1, {"a": 2**70})])),
    ("not_iterable", lambda r: r.add_nodes(5)),
    ("null_index_row", lambda r: r.add_nodes((pl.DataFrame({"id": [1, None], "u": pl.Series([None, 5], dtype=pl.UInt64)}), "id"))),
    ("unsupported_cell_before_bad_key", lambda r: r.add_nodes(
        (pl.DataFrame({"id": [1, None], "u": pl.Series([5, None], dtype=pl.UInt64)}), "id"))),
    ("missing_column", lambda r: r.add_nodes((frame_nodes, "nope"))),
    ("missing_endpoint", lambda r: r.add_nodes((frame_nodes, "id")).add_edges(
        (pl.DataFrame({"s": [10, 99, 10], "t": [98, 10, 11]}), "s", "t"))),
    ("missing_endpoint_tuples", lambda r: r.add_nodes([(1, {})]).add_edges([(1, 1, {}), (1, 2, {}), (3, 1, {})])),
]
# Sources whose length claims more rows than they hold.
CLAIMED = [
    ("claimed_length_nodes", lambda r: r.add_nodes(ClaimsMore([(1, {"a": 1}), (2, {})], 2**62))),
    ("claimed_length_edges", lambda r: r.add_nodes([(1, {}), (2, {})]).add_edges(
        ClaimsMore([(1, 2, {"w": 1}), (2, 1, {})], 2**40))),
    ("claimed_length_nodes_in_group", lambda r: r.add_group("g").add_nodes_in_group(
        ClaimsMore([(1, {"a": 1})], 2**40), "g")),
    ("claimed_length_edges_in_group", lambda r: r.add_group("g").add_nodes([(1, {})]).add_edges_in_group(
        ClaimsMore([(1, 1, {})], 2**62), "g")),
]
BUILDS += CLAIMED


@pytest.mark.parametrize("build", [b for _, b in BUILDS], ids=[name for name, _ in BUILDS])
@pytest.mark.parametrize("schema", ["inferred", "provided"])
def test_columns_build_what_rows_build(build, schema):
    start = Q()
    if schema == "provided":
        # A frozen schema that fits some of the sources and refuses the rest.
        start = Q().add_nodes([(-1, {"i": 1, "f": 0.5, "a": 1})]).freeze_schema()
    rows = outcome(build, by_rows(start))
    columns = outcome(build, start)
    assert columns == rows


@pytest.mark.parametrize("build", [b for _, b in CLAIMED], ids=[name for name, _ in CLAIMED])
def test_a_claimed_length_is_only_a_hint(build):
    assert outcome(build, Q())[0] == outcome(build, by_rows(Q()))[0] == "ok"


def test_refused_batch_adds_nothing():
    r = Q().add_nodes([(1, {"a": 1})])
    with pytest.raises(Exception):
        r.add_nodes((pl.DataFrame({"id": [5, 6, 1], "a": [1, 2, 3]}), "id"))
    assert r.node_indices() == [1]
    assert r.schema == Q().add_nodes([(1, {"a": 1})]).schema


def test_large_frames_build_what_rows_build():
    n = 5000
    nodes = pl.DataFrame({"id": list(range(n)), "v": [i % 7 for i in range(n)],
                          "t": [None if i % 13 == 0 else f"n{i}" for i in range(n)]})
    edges = pl.DataFrame({"s": [(i * 31) % n for i in range(3 * n)], "t": [(i * 17) % n for i in range(3 * n)],
                          "w": [i / 3 for i in range(3 * n)]})
    build = lambda r: r.add_nodes((nodes, "id")).add_edges((edges, "s", "t"))
    assert outcome(build, Q()) == outcome(build, by_rows(Q()))
