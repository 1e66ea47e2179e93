"""The RON text file of a record: to_ron writes it, from_ron reads it back."""
import datetime
import math
import os
import pathlib
import re

import pytest

from rozodudo._rozodudo import datatype as dt
from rozodudo._rozodudo import schema as sc
from rozodudo._rozodudo.quorvel import PyQuorvel

AT = sc.PyAttributeType
DATA = pathlib.Path(__file__).parent / "data"

EMPTY_TEXT = (
    "(schema:(groups:{},ungrouped:(nodes:({}),edges:({})),type:Inferred),node_keys:(root:None,height:0),"
    "node_attributes:(attributes:[]),node_memberships:(root:None,height:0),adjacency_outgoing:(root:None,height:0),"
    "adjacency_incoming:(root:None,height:0),edge_endpoints:(root:None,height:0),edge_attributes:(attributes:[]),"
    "edge_memberships:(root:None,height:0),groups:(records:(root:None,height:0),next_group_address:(0),"
    "group_count:0,ungrouped_node_count:0,ungrouped_edge_count:0),edge_epochs:[],next_node_address:(0),"
    "next_edge_address:(0),node_count:0,edge_count:0)"
)


def offsets(first_entry_slot):
    """257 offsets of a chunk whose one entry belongs to `first_entry_slot`."""
    return ",".join("0" if i <= first_entry_slot else "1" for i in range(257))


def small_text_pattern():
    text = (
        "(schema:(groups:{},ungrouped:(nodes:({}),edges:({})),type:Inferred),"
        "node_keys:(root:Some(Chunk((present:((3,0,0,0)),holds_string:((0,0,0,0)),packed_keys:[0,1],bytes:[]))),"
        "height:0),node_attributes:(attributes:[]),node_memberships:(root:None,height:0),"
        f"adjacency_outgoing:(root:Some(Chunk((offsets:[{offsets(0)}],"
        "entries:[(neighbor_address:(1),edge_address:(0))],spills:[]))),height:0),"
        f"adjacency_incoming:(root:Some(Chunk((offsets:[{offsets(1)}],"
        "entries:[(neighbor_address:(0),edge_address:(0))],spills:[]))),height:0),"
        "edge_endpoints:(root:Some(Chunk((present:((1,0,0,0)),cells:[(source_address:(0),target_address:(1))]))),"
        "height:0),edge_attributes:(attributes:[]),edge_memberships:(root:None,height:0),"
        "groups:(records:(root:None,height:0),next_group_address:(0),group_count:0,ungrouped_node_count:2,"
        "ungrouped_edge_count:1),edge_epochs:[(tag:TAG,first_address:(0),edge_count:1)],"
        "next_node_address:(2),next_edge_address:(1),node_count:2,edge_count:1)"
    )
    return re.escape(text).replace("TAG", r"(\d+)")


def small_record():
    return PyQuorvel().add_nodes([(0, {}), (1, {})]).add_edges([(0, 1, {})])


def written(record, tmp_path, name="g.ron"):
    path = tmp_path / name
    record.to_ron(str(path))
    return path.read_text(encoding="utf-8")


def nested(layers, inner):
    for _ in range(layers):
        inner = dt.PyOption(inner)
    return inner


def schema_record(data_type, group=None):
    entry = sc.PyGroupSchema({"a": sc.PyAttributeDataType(data_type)}, {})
    if group is None:
        return PyQuorvel.with_schema(sc.PySchema({}, entry))
    return PyQuorvel.with_schema(sc.PySchema({group: entry}, sc.PyGroupSchema({}, {})))


# ---- the text ----

def test_empty_record_text_is_exact_and_has_no_line_break(tmp_path):
    assert written(PyQuorvel(), tmp_path) == EMPTY_TEXT


def test_small_record_text_is_exact(tmp_path):
    record = small_record()
    match = re.fullmatch(small_text_pattern(), written(record, tmp_path))
    assert match is not None
    [edge] = record.edge_indices()
    assert int(match.group(1)) == int(re.search(r"\(([0-9a-f]+):", repr(edge)).group(1), 16)


def test_plugins_and_versions_leave_the_text_unchanged(tmp_path):
    record = small_record()
    assert written(record, tmp_path, "a.ron") == written(record.__copy__(), tmp_path, "b.ron")


def cells_text(value):
    return f"cells:[{value}]"


@pytest.mark.parametrize("value,expected", [
    (1.0, "1.0"), (0.1, "0.1"), (-0.0, "-0.0"), (1e20, "100000000000000000000.0"), (1e-7, "0.0000001"),
    (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"), (-9223372036854775808, "-9223372036854775808"),
    (datetime.datetime(2024, 1, 31, 12), '"2024-01-31T12:00:00"'),
    (datetime.datetime(2024, 1, 31, 12, 0, 0, 250000), '"2024-01-31T12:00:00.250"'),
    (datetime.datetime(2024, 1, 31, 12, 0, 0, 1), '"2024-01-31T12:00:00.000001"'),
    (datetime.timedelta(seconds=-1.5), "(-2,500000000)"), (datetime.timedelta(seconds=90), "(90,0)"),
], ids=["one", "tenth", "negative-zero", "1e20", "1e-7", "inf", "-inf", "nan", "int-min", "datetime",
        "millis", "micros", "negative-duration", "duration"])
def test_cell_values_are_written_in_their_text_form(tmp_path, value, expected):
    assert cells_text(expected) in written(PyQuorvel().add_node(0, {"v": value}), tmp_path)


@pytest.mark.parametrize("text,expected", [
    ("\"'\\\t\n", r'"\"\'\\\t\n"'), ("\u00e9", '"\u00e9"'), ("\x01", r'"\u{1}"'), ("\u00a0", r'"\u{a0}"'),
    ("e\u0301", r'"e\u{301}"'), ("\ue000", r'"\u{e000}"'), ("\0", r'"\0"'),
], ids=["named-escapes", "accent", "control", "no-break-space", "combining", "private-use", "nul"])
def test_strings_are_escaped(tmp_path, text, expected):
    assert f"(String({expected}))" in written(PyQuorvel().add_group(text), tmp_path)


def test_data_types_keep_their_parentheses(tmp_path):
    record = schema_record(dt.PyOption(dt.PyUnion(dt.PyInt(), dt.PyString())))
    assert "data_type:Option(Union((Int,String)))" in written(record, tmp_path)


def map_entries_sorted(text):
    """The text with the entries of every map ({...}) in sorted order: maps are
    written in the order of their hash table, which differs from run to run."""
    out, stack, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            end = i + 1
            while text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            (stack[-1][-1] if stack else out).append(text[i:end + 1])
            i = end + 1
            continue
        if c == "{":
            stack.append([[]])
        elif c == "}":
            entries = sorted("".join(e) for e in stack.pop())
            (stack[-1][-1] if stack else out).append("{" + ",".join(entries) + "}")
        elif c == "," and stack and stack[-1][-1] is not None and depth_in_entry(stack[-1][-1]) == 0:
            stack[-1].append([])
        else:
            (stack[-1][-1] if stack else out).append(c)
        i += 1
    return "".join(out)


def depth_in_entry(parts):
    text = "".join(p for p in parts if not p.startswith('"'))
    return sum(text.count(o) for o in "([") - sum(text.count(c) for c in ")]")


@pytest.mark.parametrize("name", ["every-value-form.ron", "provided-schema.ron", "sparse-branches.ron"])
def test_stored_texts_are_written_back_byte_for_byte(tmp_path, name):
    # Every value type in typed and mixed leaves (floats from subnormals to the
    # largest, -0.0, inf, NaN; escapes; integer extremes), branches, spills,
    # groups, memberships, every data type and attribute type in a provided schema,
    # trees two branches high.
    stored = (DATA / name).read_text(encoding="utf-8")
    again = written(PyQuorvel.from_ron(DATA / name), tmp_path)
    assert map_entries_sorted(again) == map_entries_sorted(stored)
    assert len(again) == len(stored)


# ---- round trips ----

def rich_record():
    values = [1, -9223372036854775808, 2.5, math.inf, True, False, "text \"quoted\" \u00e9\u0301", None,
              datetime.datetime(1998, 12, 31, 23, 59, 59, 500000), datetime.timedelta(days=-3, microseconds=7)]
    nodes = [(i, {"v": v, "i": i}) for i, v in enumerate(values)]
    start = datetime.datetime(2020, 2, 29, 23, 59, 59)
    # Several chunks, so branches stand above the leaves; one column of each type, some cells null.
    nodes += [(f"n{i}", {"s": f"s{i}\n", "b": i % 3 == 0, "f": None if i % 10 == 0 else i / 7,
                         "t": start + datetime.timedelta(microseconds=i), "du": datetime.timedelta(milliseconds=-i)})
              for i in range(600)]
    record = PyQuorvel().add_nodes(nodes)
    # 300 edges out of one node spill past a chunk's adjacency entries.
    edges = [(0, f"n{i}", {"w": i / 3}) for i in range(300)] + [(f"n{i}", 1, {}) for i in range(50)]
    record = record.add_edges(edges)
    record = record.add_group("g").add_group(7).add_nodes_to_group([0, 1, "n5"], "g").add_nodes_to_group([0], 7)
    return record.add_edges_to_group(record.edge_indices()[:3], 7)


def test_every_value_type_groups_and_branches_round_trip(tmp_path):
    record = rich_record()
    path = tmp_path / "rich.ron"
    record.to_ron(str(path))
    loaded = PyQuorvel.from_ron(str(path))
    assert loaded == record
    assert loaded.schema == record.schema
    again = tmp_path / "again.ron"
    loaded.to_ron(str(again))
    assert PyQuorvel.from_ron(str(again)) == record


def test_a_loaded_record_with_huge_stored_counts_writes_its_small_text(tmp_path, under_memory_limit):
    # The stored node and edge counts say 2^63; the text is sized by what is there.
    path = tmp_path / "counts.ron"
    under_memory_limit(f"""
        from rozodudo._rozodudo.quorvel import PyQuorvel
        PyQuorvel._from_bytes(open("stored-counts-2p63.bin", "rb").read()).to_ron({str(path)!r})
    """)
    stored = PyQuorvel._from_bytes((DATA / "stored-counts-2p63.bin").read_bytes())
    assert len(path.read_bytes()) < 4096
    assert PyQuorvel.from_ron(path) == stored


def test_provided_schema_with_groups_and_deep_types_round_trips(tmp_path):
    deep = dt.PyUnion(nested(20, dt.PyUnion(dt.PyFloat(), dt.PyDateTime())), dt.PyOption(dt.PyDuration()))
    group = sc.PyGroupSchema({"d": sc.PyAttributeDataType(deep), 3: sc.PyAttributeDataType(dt.PyAny())},
                             {"w": sc.PyAttributeDataType(dt.PyFloat(), AT.Continuous)})
    schema = sc.PySchema({"g": group, 5: sc.PyGroupSchema({}, {})}, group, sc.PySchemaType.Provided)
    record = PyQuorvel.with_schema(schema)
    path = tmp_path / "schema.ron"
    record.to_ron(path)
    loaded = PyQuorvel.from_ron(path)
    assert loaded.schema == schema and loaded == record


@pytest.mark.parametrize("layers,group", [(117, None), (115, "g")], ids=["ungrouped", "group"])
def test_the_deepest_writable_data_type_loads_back(tmp_path, layers, group):
    record = schema_record(nested(layers, dt.PyInt()), group)
    path = tmp_path / "deep.ron"
    record.to_ron(path)
    assert PyQuorvel.from_ron(path).schema == record.schema


@pytest.mark.parametrize("layers,group", [(118, None), (116, "g")], ids=["ungrouped", "group"])
def test_a_data_type_past_the_nesting_budget_is_not_written(tmp_path, layers, group):
    path = tmp_path / "deep.ron"
    with pytest.raises(OSError, match=re.escape(f"Failed to write file `{path}`: invalid data")):
        schema_record(nested(layers, dt.PyInt()), group).to_ron(str(path))
    assert not path.exists()


# ---- paths and directories ----

@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "path-like"])
def test_paths_of_every_accepted_type(tmp_path, convert):
    record = small_record()
    path = convert(tmp_path / "p.ron")
    record.to_ron(path)
    assert PyQuorvel.from_ron(path) == record


@pytest.mark.parametrize("method", ["to_ron", "from_ron"])
def test_a_path_of_another_type_is_an_argument_error(method):
    call = PyQuorvel().to_ron if method == "to_ron" else PyQuorvel.from_ron
    with pytest.raises(TypeError, match=re.escape(
            "argument 'path': expected str, bytes or os.PathLike object, not int")):
        call(3)


def test_missing_directories_are_created(tmp_path):
    path = tmp_path / "a" / "b" / "c" / "g.ron"
    PyQuorvel().to_ron(str(path))
    assert path.read_text() == EMPTY_TEXT


def test_a_bare_file_name_writes_into_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    PyQuorvel().to_ron("bare.ron")
    assert sorted(os.listdir(tmp_path)) == ["bare.ron"]


def test_writing_twice_replaces_the_content(tmp_path):
    path = tmp_path / "g.ron"
    small_record().to_ron(path)
    PyQuorvel().to_ron(path)
    assert path.read_text() == EMPTY_TEXT


def test_a_parent_that_is_a_file_names_the_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    directory = tmp_path / "file" / "sub"
    with pytest.raises(OSError, match=re.escape(f"Failed to create directory `{directory}`: not a directory")):
        PyQuorvel().to_ron(str(directory / "g.ron"))


def test_writing_onto_a_directory_fails(tmp_path):
    with pytest.raises(OSError, match=re.escape(f"Failed to write file `{tmp_path}`: is a directory")):
        PyQuorvel().to_ron(str(tmp_path))


# ---- reading errors ----

def test_file_read_errors(tmp_path):
    missing = tmp_path / "missing.ron"
    with pytest.raises(OSError, match=re.escape(f"Failed to read file `{missing}`: entity not found")):
        PyQuorvel.from_ron(str(missing))
    with pytest.raises(OSError, match=re.escape(f"Failed to read file `{tmp_path}`: is a directory")):
        PyQuorvel.from_ron(str(tmp_path))
    not_utf8 = tmp_path / "latin.ron"
    not_utf8.write_bytes(EMPTY_TEXT.encode() + b"/* \xe9 */")
    with pytest.raises(OSError, match=re.escape(f"Failed to read file `{not_utf8}`: invalid data")):
        PyQuorvel.from_ron(str(not_utf8))


@pytest.mark.parametrize("padding", [0, 1, 2, 3])
def test_large_files_are_checked_for_utf8_across_their_pieces(tmp_path, padding):
    # Large files are checked in pieces of 4 MiB: characters across a cut read,
    # a broken character at a cut does not.
    record = small_record()
    text = written(record, tmp_path).encode()
    head = text + b"/*" + b"a" * padding
    body = "\u20ac".encode() * ((5 << 20) // 3)
    good = tmp_path / "good.ron"
    good.write_bytes(head + body + b"*/")
    assert PyQuorvel.from_ron(good) == record
    cut = (4 << 20) - len(head)
    bad = tmp_path / "bad.ron"
    bad.write_bytes(head + body[:cut - 1] + b"\xe2a" + body[cut + 1:] + b"*/")
    with pytest.raises(OSError, match=re.escape(f"Failed to read file `{bad}`: invalid data")):
        PyQuorvel.from_ron(bad)


@pytest.mark.parametrize("method,verb", [("to_ron", "write"), ("from_ron", "read")])
def test_a_path_with_a_nul_is_invalid_input(tmp_path, method, verb):
    path = f"{tmp_path}/a\0b.ron"
    call = PyQuorvel().to_ron if method == "to_ron" else PyQuorvel.from_ron
    with pytest.raises(OSError) as raised:
        call(path)
    assert raised.value.args[0] == f"Failed to {verb} file `{path}`: invalid input parameter"


def test_an_undecodable_path_shows_replacement_characters(tmp_path):
    name = os.fsdecode(b"caf\xe9.ron")
    with pytest.raises(OSError) as raised:
        PyQuorvel.from_ron(os.path.join(str(tmp_path), name))
    assert raised.value.args[0] == f"Failed to read file `{tmp_path}/caf\ufffd.ron`: entity not found"


def load_text(tmp_path, text):
    path = tmp_path / "hand.ron"
    path.write_text(text, encoding="utf-8")
    return PyQuorvel.from_ron(str(path))


def small_text(tmp_path):
    return written(small_record(), tmp_path, "small.ron")


UNWRAPPED_EMPTY = (
    "#![enable(unwrap_newtypes, implicit_some, unwrap_variant_newtypes,)]\n"
    "GraphState(schema: Schema(groups: {}, ungrouped: GroupSchema(nodes: {}, edges: {}), type: Inferred),\n"
    "  node_keys: ChunkTree(height: 0), node_attributes: (attributes: []), node_memberships: (height: 0),\n"
    "  adjacency_outgoing: (root: None, height: 0x0), adjacency_incoming: (height: 0b0),\n"
    "  edge_endpoints: (height: 0o0), edge_attributes: (attributes: [],), edge_memberships: (height: 0),\n"
    "  groups: (records: (height: 0), next_group_address: 0, group_count: 0, ungrouped_node_count: 0,\n"
    "           ungrouped_edge_count: 0), edge_epochs: [], next_node_address: 0, next_edge_address: 0,\n"
    "  edge_count: 0, r#node_count: 0, extra: [(a: 1.5e3, b: 'c'), {\"k\": r#\"raw\"#}, Some(Unit)],)\n"
)


@pytest.mark.parametrize("edit", [
    lambda t: t + "// trailing line comment",
    lambda t: "/* leading /* nested */ block */\n  " + t + "\n/* trailing */\n",
    lambda t: "#![enable(implicit_some)]" + t,
    lambda t: "#![enable(implicit_some)] #![enable(implicit_some)]\n" + t.replace("Some(Chunk(", "Chunk(", 1).replace(
        "bytes:[]))),height", "bytes:[])),height", 1),
    lambda t: "GraphState" + t.replace(",node_count:2,edge_count:1", ",edge_count:1,node_count:2"),
    lambda t: t.replace("(source_address:(0),", "EdgeEndpoints( source_address : NodeAddress ( 0 ) , "),
    lambda t: t.replace("packed_keys:[0,1]", "packed_keys:[0x0,0b1,],unknown:(x:[1,2],y:Some(None))"),
    lambda t: "#![enable(unwrap_variant_newtypes)]" + t.replace("Chunk((", "Chunk(").replace(
        "]))),height", "])),height"),
    lambda t: t.replace("target_address:(1))]", "target_address:(1)) ,]").replace(
        "entries:[(neighbor_address:(1),edge_address:(0))]", "entries:[AdjacencyEntry(neighbor_address:(1),edge_address:(0)),]"),
], ids=["line-comment", "block-comments", "header", "implicit-some", "names-and-order", "spaced-names",
        "number-spellings-and-unknown-field", "unwrapped-variant-payload", "list-items-spelled-apart"])
def test_texts_the_reader_accepts(tmp_path, edit):
    record = small_record()
    assert load_text(tmp_path, edit(written(record, tmp_path))) == record


def test_a_document_with_every_extension_and_record_names_reads(tmp_path):
    assert load_text(tmp_path, UNWRAPPED_EMPTY) == PyQuorvel()


def deep_unknown_field(text, depth):
    return text.replace(",node_count:2", ",deep:" + "[" * depth + "]" * depth + ",node_count:2")


def deep_schema_type(text, layers):
    entry = "(String(\"a\")):(data_type:" + "Option(" * layers + "Int" + ")" * layers + ",attribute_type:Unstructured)"
    return text.replace("ungrouped:(nodes:({})", "ungrouped:(nodes:({" + entry + "})", 1)


@pytest.mark.parametrize("edit", [
    lambda t: "",
    lambda t: "  // only a comment\n/* and a block */",
    lambda t: t + t,
    lambda t: t + "x",
    lambda t: "#![enable(unwrap_everything)]" + t,
    lambda t: "#![enable()]" + t,
    lambda t: "Graph" + t,
    lambda t: t.replace("target_address:(1)", "target_address:(9)"),
    lambda t: t.replace("bytes:[]", "bytes:[300]"),
    lambda t: t.replace("holds_string:((0,0,0,0)),packed_keys:[0,1],bytes:[]",
                        "holds_string:((1,0,0,0)),packed_keys:[9,1],bytes:[97]"),
    lambda t: t.replace("holds_string:((0,0,0,0)),packed_keys:[0,1],bytes:[]",
                        "holds_string:((3,0,0,0)),packed_keys:[1,4294967298],bytes:[255,97]"),
    lambda t: t.replace("packed_keys:[0,1]", "packed_keys:[0]"),
    lambda t: t.replace("offsets:[0,", "offsets:[", 1),
    lambda t: t.replace("root:Some(Chunk((present:((1,0,0,0)),cells:[(source_address",
                        "root:Some(Branch((children:[" + ",".join(["None"] * 63) + "]))),x:Some(Chunk((present:((1,0,0,0)),cells:[(source_address", 1),
    lambda t: t.replace("Chunk((present:((1,0,0,0)),cells:[(source", "chunk((present:((1,0,0,0)),cells:[(source"),
    lambda t: t.replace("type:Inferred", "type:Inferred()"),
    lambda t: t.replace("present:((3,0,0,0))", "present:((3,0,0))"),
    lambda t: t.replace("present:((3,0,0,0))", "present:((3,0,0,0,0))"),
    lambda t: t.replace(",node_count:2", ",node_count:2,node_count:2"),
    lambda t: t.replace(",edge_count:1)", ")"),
    lambda t: t.replace(",node_count:2", ",node_count:18446744073709551616"),
    lambda t: t.replace("target_address:(1)", "target_address:(4294967297)"),
    lambda t: t.replace("entries:[(neighbor_address:(1),edge_address:(0))]", "entries:[(edge_address:(0))]"),
    lambda t: t.replace(",node_count:2", ",node_count:-2"),
    lambda t: t.replace("(0),target", "(0) target"),
    lambda t: t.replace("height:0", "height:1", 1),
    lambda t: deep_unknown_field(t, 200),
    lambda t: deep_schema_type(t, 118),
    lambda t: t.replace(",node_count:2", ",note:\"open"),
    lambda t: t.replace(",node_count:2", ",note:\"\\x\",node_count:2"),
    lambda t: t.replace(",node_count:2", ",note:/* open"),
    lambda t: (DATA / "adjacency-offsets-beyond-entries.ron").read_text(encoding="utf-8"),
], ids=["empty", "only-comments", "second-record", "stray-character", "unknown-extension", "empty-header",
        "other-record-name", "edge-to-no-node", "byte-out-of-range", "key-span-outside-bytes",
        "key-not-utf8", "fewer-keys-than-bits", "256-offsets", "63-children", "variant-case", "unit-variant-call",
        "three-words", "five-words", "duplicate-field", "missing-field", "u64-overflow", "u32-overflow-in-list",
        "list-item-missing-field", "negative-count",
        "missing-comma", "height-disagrees", "deep-unknown-field", "schema-type-too-deep", "unclosed-string",
        "unknown-escape", "unclosed-comment", "adjacency-offsets-beyond-entries"])
def test_corrupted_files_are_refused(tmp_path, edit):
    path = tmp_path / "hand.ron"
    path.write_text(edit(small_text(tmp_path)), encoding="utf-8")
    with pytest.raises(OSError) as raised:
        PyQuorvel.from_ron(str(path))
    assert raised.value.args[0] == f"File `{path}` is corrupted"


def test_nesting_up_to_the_recursion_limit_reads(tmp_path):
    # The body and the field value take two levels, each enclosing list two more.
    record = small_record()
    assert load_text(tmp_path, deep_unknown_field(written(record, tmp_path), 63)) == record
    with pytest.raises(OSError, match="is corrupted"):
        load_text(tmp_path, deep_unknown_field(written(record, tmp_path), 64))
