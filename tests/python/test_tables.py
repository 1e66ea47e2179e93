import datetime as dt
import gc
import pathlib
import re

import polars as pl
import pyarrow as pa
import pytest

from rozodudo._rozodudo import quorvel as qv

Q = qv.PyQuorvel
EPOCH = dt.datetime(1970, 1, 1)
DATA = pathlib.Path(__file__).parent / "data"


@pytest.fixture
def record():
    """Typed node attributes, edges with a null, group 5 with node 1, group "g" without members."""
    r = Q().add_nodes([
        (1, {"name": "a", "age": 3, "score": 0.5, "ok": True, "at": EPOCH + dt.timedelta(seconds=1.5),
             "took": dt.timedelta(milliseconds=-1.5), "none": None}),
        (2, {"name": "b\u00e9", "score": -1.0, "ok": False, "at": EPOCH, "took": dt.timedelta(0), "none": None}),
    ])
    r = r.add_edges([(1, 2, {"w": 1.5}), (2, 2, {"w": None})])
    return r.add_group(5).add_nodes_to_group([1], 5).add_group("g")


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


# ---- to_arrow ----

def test_to_arrow_shape(record):
    tables = record.to_arrow()
    assert list(tables) == ["ungrouped", "groups"]
    assert list(tables["ungrouped"]) == ["nodes", "edges"]
    assert set(tables["groups"]) == {5, "g"}
    assert all(list(pair) == ["nodes", "edges"] for pair in tables["groups"].values())
    assert all(type(t) is qv.PyRecordBatch for pair in [tables["ungrouped"], *tables["groups"].values()]
               for t in pair.values())
    assert Q().add_node(1, {}).to_arrow()["groups"] == {}


def test_to_arrow_read_by_pyarrow_through_both_capsules(record):
    nodes = record.to_arrow()["ungrouped"]["nodes"]
    expected = [
        ("node_index", pa.int64(), False),
        ("age", pa.null(), False),  # only the grouped node has an age
        ("at", pa.timestamp("ms"), False),
        ("name", pa.string(), False),
        ("none", pa.null(), False),  # a Null column reports no nulls
        ("ok", pa.bool_(), False),
        ("score", pa.float64(), False),
        ("took", pa.duration("ms"), False),
    ]
    batch = pa.record_batch(nodes)
    assert fields(batch.schema) == expected
    assert batch.to_pydict() == {
        "node_index": [2], "age": [None], "at": [EPOCH], "name": ["b\u00e9"], "none": [None], "ok": [False],
        "score": [-1.0], "took": [dt.timedelta(0)],
    }
    table = pa.RecordBatchReader.from_stream(nodes).read_all()
    assert fields(table.schema) == expected and table.num_rows == 1 == len(nodes)


def fields(schema):
    return [(f.name, f.type, f.nullable) for f in schema]


def test_to_arrow_group_rows_and_millisecond_times(record):
    group = pa.record_batch(record.to_arrow()["groups"][5]["nodes"])
    assert group.column("node_index").to_pylist() == [1]
    assert group.column("at").cast(pa.int64()).to_pylist() == [1500]
    assert group.column("took").cast(pa.int64()).to_pylist() == [-1]  # truncated toward zero
    edges = pa.record_batch(record.to_arrow()["ungrouped"]["edges"])
    assert edges.schema.names == ["source_node_index", "target_node_index", "w"]
    assert edges.to_pydict() == {"source_node_index": [1, 2], "target_node_index": [2, 2], "w": [1.5, None]}


def test_to_arrow_read_by_polars(record):
    frame = pl.DataFrame(record.to_arrow()["ungrouped"]["edges"])
    assert frame.schema == pl.Schema({"source_node_index": pl.Int64, "target_node_index": pl.Int64, "w": pl.Float64})
    assert frame.rows() == [(1, 2, 1.5), (2, 2, None)]


def test_empty_table_is_null_typed_and_streams_one_empty_batch(record):
    nodes = record.to_arrow()["groups"]["g"]["nodes"]
    assert len(nodes) == 0
    reader = pa.RecordBatchReader.from_stream(nodes)
    assert fields(reader.schema) == [("node_index", pa.null(), False)]
    batches = list(reader)
    assert [b.num_rows for b in batches] == [0]
    assert pa.record_batch(nodes).num_rows == 0


def test_exports_are_independent(record):
    nodes = record.to_arrow()["ungrouped"]["nodes"]
    first, second = nodes.__arrow_c_stream__(), nodes.__arrow_c_stream__()
    assert pa.RecordBatchReader.from_stream(_Holder(second)).read_all().num_rows == 1
    assert pa.RecordBatchReader.from_stream(_Holder(first)).read_all().num_rows == 1
    schema, array = nodes.__arrow_c_array__()
    del schema, array
    gc.collect()  # dropped without being imported: released, and the batch stays usable
    assert pa.record_batch(nodes).num_rows == 1


class _Holder:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


@pytest.mark.parametrize("method", ["__arrow_c_array__", "__arrow_c_stream__"])
def test_requested_schema_is_refused(record, method):
    nodes = record.to_arrow()["ungrouped"]["nodes"]
    own_schema, _ = nodes.__arrow_c_array__()
    with raises(RuntimeError, "Schema casting is not supported"):
        getattr(nodes, method)(own_schema)
    with raises(RuntimeError, "Schema casting is not supported"):
        getattr(nodes, method)(requested_schema=pa.schema([]).__arrow_c_schema__())
    with raises(TypeError, "argument 'requested_schema': 'int' object cannot be cast as 'PyCapsule'"):
        getattr(nodes, method)(5)
    assert getattr(nodes, method)(None) is not None


def test_two_calls_give_new_objects_with_equal_contents(record):
    a, b = record.to_arrow()["ungrouped"]["nodes"], record.to_arrow()["ungrouped"]["nodes"]
    assert a is not b and pa.record_batch(a).equals(pa.record_batch(b))


@pytest.mark.parametrize("build,text", [
    (lambda: Q().add_nodes([(1, {}), ("a", {})]), "Cannot build column `node_index` from mixed types `Int`, `String`"),
    (lambda: Q().add_nodes([(1, {}), (2, {})]).add_edges([(1, 2, {})]).add_nodes([("a", {})])
     .add_group("h").add_nodes_to_group(["a"], "h"),
     None),
    (lambda: Q().add_nodes([(1, {"x": 1}), (2, {"x": 1.5})]), "Cannot build column `x` from mixed types `Int`, `Float`"),
    (lambda: Q().add_nodes([(1, {"b": 1, "a": "x"}), (2, {"b": 1.5, "a": 2})]),
     "Cannot build column `a` from mixed types `String`, `Int`"),
    (lambda: Q().add_nodes([(1, {"node_index": 1})]), 'Attribute name `"node_index"` is reserved'),
    (lambda: Q().add_nodes([(1, {})]).add_edges([(1, 1, {"target_node_index": 1})]),
     'Attribute name `"target_node_index"` is reserved'),
    (lambda: Q().add_nodes([(1, {7: 1, "7": 2})]), "Failed to create node DataFrame for group `ungrouped`"),
    (lambda: Q().add_group("g").add_nodes_in_group([(1, {7: 1, "7": 2})], "g"),
     'Failed to create node DataFrame for group `"g"`'),
    # A C schema name ends at NUL: neither cut short nor two columns named "".
    (lambda: Q().add_node(1, {"a\x00b": 1}), "Failed to create node DataFrame for group `ungrouped`"),
    (lambda: Q().add_node(1, {"": 1, "\x00": 2}), "Failed to create node DataFrame for group `ungrouped`"),
    (lambda: Q().add_nodes([(1, {}), (2, {"a": 1})]).add_group("g").add_edges_in_group([(1, 2, {"\x00": 1})], "g"),
     'Failed to create edge DataFrame for group `"g"`'),
], ids=["mixed-indices", "mixed-indices-split-by-group", "mixed-attribute", "first-mixed-attribute", "reserved-node",
        "reserved-edge",
        "colliding-names", "colliding-names-in-group", "nul-in-name", "nul-beside-empty-name", "nul-in-edge-group"])
@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_export_errors(build, text, export):
    r = build()
    if text is None:
        getattr(r, export)()  # the text index sits in its own group's table
        return
    with raises(RuntimeError, text):
        getattr(r, export)()


# ---- to_polars ----

# Texts written in order leave a leaf whose texts lie end to end and export in
# one copy; rewritten texts move to the end of the leaf and export cell by cell.
# Both, and a column with a gap, must give the same rows. Frames keep texts up
# to 12 bytes inside the row and longer ones apart: lengths here cross that line.
@pytest.mark.parametrize("rewrite", [[], [0, 7, 299], list(range(0, 300, 2))], ids=["in_order", "some", "half"])
@pytest.mark.parametrize("missing", [[], [5, 256]], ids=["full", "gaps"])
@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_text_column_export_matches_values(rewrite, missing, export):
    names = {i: "n\u00e9" * (i % 7) + str(i) if i % 11 else "" for i in range(300) if i not in missing}
    r = Q().add_nodes([(i, {"name": names[i]} if i in names else {}) for i in range(300)])
    for i in rewrite:
        if i in names:
            names[i] = "x" + names[i]
            r = r.set_node_attributes([i], {"name": names[i]})
    table = pl.DataFrame(getattr(r, export)()["ungrouped"]["nodes"])
    assert dict(table.select("node_index", "name").rows()) == {i: names.get(i) for i in range(300)}


# Long tables read the node keys from one flat copy shared by the whole export,
# edge keys straight from the endpoints; the short group tables read the key
# tree, and keys of mixed kinds always do. Every way must give the record's keys.
@pytest.mark.parametrize("key", [lambda i: i, lambda i: 1000 - 7 * i, lambda i: f"k{i}", lambda i: i if i else "t"],
                         ids=["addresses", "integers", "texts", "mixed"])
@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_key_columns_match_the_record(key, export):
    r = Q().add_nodes([(key(i), {}) for i in range(100)])
    r = r.add_edges([(key(i % 100), key(i * 37 % 100), {}) for i in range(300)]).add_group("g")
    ends = {e: (r.edge(e).source(), r.edge(e).target()) for e in r.edge_indices()}
    grouped = [e for e, pair in ends.items() if key(0) in pair]
    r = r.add_nodes_to_group([key(0)], "g").add_edges_to_group(grouped, "g")
    tables = getattr(r, export)()
    frames = {part: {kind: pl.DataFrame(table) for kind, table in pair.items()}
              for part, pair in [("ungrouped", tables["ungrouped"]), ("g", tables["groups"]["g"])]}
    assert frames["g"]["nodes"]["node_index"].to_list() == [key(0)]
    assert frames["ungrouped"]["nodes"]["node_index"].to_list() == [key(i) for i in range(1, 100)]
    assert frames["g"]["edges"].rows() == [ends[e] for e in grouped]
    assert frames["ungrouped"]["edges"].rows() == [pair for e, pair in ends.items() if e not in grouped]


# Columns of over a million rows fill buffers of mapped pages, each column on a
# task of its own, the edge keys and the text views in blocks of rows on tasks
# too (long texts in many blocks, nulls in some blocks, none in others, whole
# blocks of nulls): the tables must be the frames they came from, whether the
# node keys are their addresses or not.
@pytest.mark.parametrize("key", [lambda i: i, lambda i: 5_000_000 - 3 * i], ids=["addresses", "integers"])
@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_large_tables_export_the_frames_they_came_from(export, key):
    rows = 1_200_000
    nodes = pl.DataFrame({"id": [key(i) for i in range(rows)], "f": [i / 4 for i in range(rows)],
                          "s": [f"text-{i}" * (1 + i % 3) for i in range(rows)],
                          "n": [None if (i < 300_000 and i % 7 == 0) or 700_000 <= i < 800_000
                                else f"note-{i}" * (1 + i % 2) for i in range(rows)]})
    edges = pl.DataFrame({"source": [key(i * 7 % rows) for i in range(rows)], "target": nodes["id"],
                          "k": [i % 5 for i in range(rows)]})
    r = Q().add_nodes((nodes, "id")).add_edges((edges, "source", "target"))
    tables = getattr(r, export)()["ungrouped"]
    got_nodes, got_edges = pl.DataFrame(tables["nodes"]), pl.DataFrame(tables["edges"])
    assert got_nodes.rename({"node_index": "id"}).select(nodes.columns).equals(nodes)
    assert got_edges.rename({"source_node_index": "source", "target_node_index": "target"}).select(
        edges.columns).equals(edges)


# A loaded record states its next free node address, which nothing vouches for:
# two nodes under a next address of 2^32 - 1 are two rows, sized by what is there.
@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_tables_of_a_loaded_record_are_sized_by_its_nodes(export):
    r = Q._from_bytes((DATA / "next-node-address-2p32-1.bin").read_bytes())
    nodes = pl.DataFrame(getattr(r, export)()["ungrouped"]["nodes"])
    assert nodes["node_index"].to_list() == r.node_indices() and nodes.height == 2


def test_queries_of_a_loaded_record_are_sized_by_its_nodes(under_memory_limit):
    printed = under_memory_limit("""
        from rozodudo._rozodudo import querying as q
        from rozodudo._rozodudo.quorvel import PyQuorvel
        r = PyQuorvel._from_bytes(open("next-node-address-2p32-1.bin", "rb").read())
        present = q.nodes().has_attribute("absent").not_()
        print(len(list(r.query(q.nodes().filter(present)).evaluate())))
    """)
    assert printed.split() == ["2"]


def test_to_polars_dtypes_and_rows(record):
    tables = record.to_polars()
    assert list(tables) == ["ungrouped", "groups"] and set(tables["groups"]) == {5, "g"}
    group = tables["groups"][5]["nodes"]
    assert type(group) is pl.DataFrame
    assert group.schema == pl.Schema({
        "node_index": pl.Int64, "age": pl.Int64, "at": pl.Datetime("ms"), "name": pl.String, "none": pl.Null,
        "ok": pl.Boolean, "score": pl.Float64, "took": pl.Duration("ms"),
    })
    assert group.row(0) == (1, 3, EPOCH + dt.timedelta(seconds=1.5), "a", None, True, 0.5, dt.timedelta(milliseconds=-1))
    empty = tables["groups"]["g"]
    assert empty["nodes"].height == 0 and empty["nodes"].schema == pl.Schema({"node_index": pl.Null})
    assert empty["edges"].schema == pl.Schema({"source_node_index": pl.Null, "target_node_index": pl.Null})


def test_to_polars_twice_gives_equal_frames(record):
    a, b = record.to_polars(), record.to_polars()
    assert a["ungrouped"]["edges"].equals(b["ungrouped"]["edges"])
    assert a["ungrouped"]["nodes"] is not b["ungrouped"]["nodes"]


# ---- node and edge sources: DataFrames and Arrow streams ----

def attributes(r, index):
    return r.node(index).attributes()


def test_dataframe_source_nodes_and_edges():
    frame = pl.DataFrame({"id": [1, 2], "3": ["x", None], "age": [30, 40]})
    r = Q().add_nodes((frame, "id"))
    assert r.node_indices() == [1, 2]
    assert attributes(r, 1) == {"3": "x", "age": 30}
    assert attributes(r, 2) == {"3": None, "age": 40}  # a null cell is kept as None
    r = r.add_edges((pl.DataFrame({"w": [0.5, 1.5], "t": [2, 1], "s": [1, 2]}), "s", "t"))
    assert edge_rows(r) == [(1, 2, {"w": 0.5}), (2, 1, {"w": 1.5})]
    loops = Q().add_nodes((pl.DataFrame({"id": ["a", "b"]}), "id")).add_edges(
        (pl.DataFrame({"n": ["a", "b"], "k": [1, 2]}), "n", "n"))
    assert edge_rows(loops) == [("a", "a", {"k": 1}), ("b", "b", {"k": 2})]


def edge_rows(r):
    views = [r.edge(e) for e in r.edge_indices()]
    return [(v.source(), v.target(), v.attributes()) for v in views]


def test_dataframe_source_types():
    frame = pl.DataFrame({
        "id": ["a", "b"],
        "cat": pl.Series(["x", "y"], dtype=pl.Categorical),
        "f32": pl.Series([0.5, None], dtype=pl.Float32),
        "u32": pl.Series([4294967295, 0], dtype=pl.UInt32),
        "tz": pl.Series([dt.datetime(2024, 1, 1, 12)] * 2).dt.replace_time_zone("Asia/Kolkata"),
        "ns": pl.Series([dt.datetime(2024, 1, 1, 6, 30)] * 2).cast(pl.Datetime("ns")),
        "d": pl.Series([dt.timedelta(microseconds=-1)] * 2),
        "u64": pl.Series([None, None], dtype=pl.UInt64),
        "i128": pl.Series([None, None], dtype=pl.Int128),
    })
    a = attributes(Q().add_nodes((frame, "id")), "a")
    assert a == {"cat": "x", "f32": 0.5, "u32": 4294967295, "tz": dt.datetime(2024, 1, 1, 6, 30),
                 "ns": dt.datetime(2024, 1, 1, 6, 30), "d": dt.timedelta(microseconds=-1), "u64": None,
                 "i128": None}


def test_dataframe_null_column_imports_as_none():
    r = Q().add_nodes((pl.DataFrame({"id": [1], "x": [None]}), "id"))
    assert attributes(r, 1) == {"x": None}


def test_multi_chunk_dataframe_imports_like_its_rechunked_form():
    parts = [pl.DataFrame({"id": [i], "v": [i * 10]}) for i in range(3)]
    frame = pl.concat(parts, rechunk=False)
    assert frame.n_chunks() == 3
    r = Q().add_nodes((frame, "id"))
    assert r.node_indices() == [0, 1, 2] and attributes(r, 2) == {"v": 20}


@pytest.mark.parametrize("source,text", [
    ((pl.DataFrame({"id": [1]}), "nope"), "Cannot find column with name `nope` in dataframe"),
    ((pl.DataFrame({"id": pl.Series([], dtype=pl.Int64)}), "nope"), "Cannot find column with name `nope` in dataframe"),
    ((pl.DataFrame({"id": [1.5]}), "id"), "Cannot convert `1.5` into `Identifier`"),
    ((pl.DataFrame({"id": [1, None]}), "id"), "Cannot convert `Null` into `Identifier`"),
    ((pl.DataFrame({"id": [1], "u": pl.Series([5], dtype=pl.UInt64)}), "id"), "Cannot convert `5` into `Value`"),
    ((pl.DataFrame({"id": [1], "d": [dt.date(2024, 1, 2)]}), "id"), "Cannot convert `2024-01-02` into `Value`"),
    ((pl.DataFrame({"id": [1], "l": [[1, 2]]}), "id"), "Cannot convert `[1, 2]` into `Value`"),
    ((pa.table({"id": [1]}), "nope"), "Cannot find column with name `nope` in dataframe"),
    ((pa.table({"id": [1, 2], "u": pa.array([None, 7], pa.uint64())}), "id"), "Cannot convert `7` into `Value`"),
    ((pa.table({"id": [1], "d": pa.array([5]).dictionary_encode()}), "id"), "Cannot convert `5` into `Value`"),
    ((pl.DataFrame({"id": [1, 2], "i": pl.Series([None, -2**127], dtype=pl.Int128)}), "id"),
     "Cannot convert `-170141183460469231731687303715884105728` into `Value`"),
    ((pl.DataFrame({"id": [1], "u": pl.Series([2**128 - 1], dtype=pl.UInt128)}), "id"),
     "Cannot convert `340282366920938463463374607431768211455` into `Value`"),
], ids=["missing-column", "missing-column-no-rows", "float-index", "null-index", "uint64", "date", "list",
        "arrow-missing-column", "arrow-uint64-last-row", "arrow-int-dictionary", "int128", "uint128"])
def test_table_source_errors_add_nothing(source, text):
    r = Q().add_node(0, {})
    with raises(RuntimeError, text):
        r.add_nodes(source)
    assert r.node_indices() == [0]


def test_edge_table_sources_name_the_source_column_first():
    r = Q().add_nodes([(1, {})])
    for table in (pl.DataFrame({"a": [1]}), pa.table({"a": [1]})):
        with raises(RuntimeError, "Cannot find column with name `s` in dataframe"):
            r.add_edges((table, "s", "t"))
        with raises(RuntimeError, "Cannot find column with name `t` in dataframe"):
            r.add_edges((table, "a", "t"))
    assert r.edge_count() == 0


class Stream:
    """Any object offering the Arrow C stream interface."""

    def __init__(self, source, result=None):
        self.source, self.result, self.calls = source, result, []

    def __arrow_c_stream__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result if self.result is not None else self.source.__arrow_c_stream__()


def test_arrow_stream_source():
    stream = Stream(pa.table({"name": ["x", "y"], "id": [7, 8]}))
    r = Q().add_nodes((stream, "id"))
    assert stream.calls == [((), {})]
    assert r.node_indices() == [7, 8] and attributes(r, 8) == {"name": "y"}
    empty = pa.RecordBatchReader.from_batches(pa.schema([("id", pa.int64())]), [])
    assert Q().add_nodes((empty, "id")).node_count() == 0
    edges = Q().add_nodes([(7, {}), (8, {})]).add_edges((Stream(pa.table({"s": [7], "t": [8], "w": [1]})), "s", "t"))
    assert edges.edge_count() == 1


def test_arrow_stream_source_failures():
    r = Q()
    with pytest.raises(TypeError, match="'int' object cannot be cast as 'PyCapsule'"):
        r.add_nodes((Stream(None, result=5), "id"))
    with pytest.raises(ValueError):
        r.add_nodes((Stream(None, result=pa.schema([]).__arrow_c_schema__()), "id"))

    class Lookup:
        def __getattr__(self, name):
            raise KeyError(name)
    with pytest.raises(KeyError):
        r.add_nodes((Lookup(), "id"))

    def failing():
        yield pa.record_batch({"id": [1]})
        raise ValueError("producer broke")
    reader = pa.RecordBatchReader.from_batches(pa.schema([("id", pa.int64())]), failing())
    with pytest.raises(TypeError, match="producer broke"):
        r.add_nodes((reader, "id"))


def test_source_forms_in_order():
    class Both(Stream):
        def collect_nodes(self):
            return [(1, {"via": "producer"})]
    assert attributes(Q().add_nodes(Both(pa.table({"id": [2]}))), 1) == {"via": "producer"}
    # Not a stream: the pair is read as a sequence of two items, and 5 is not a node tuple.
    with pytest.raises(TypeError, match="cannot be cast as 'PyTuple'"):
        Q().add_nodes((5, "id"))
