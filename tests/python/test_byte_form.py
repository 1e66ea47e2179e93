"""The byte form of a record: its exact layout, round trips through bytes,
pickling and copying, `export`, and refusal of damaged input."""

import copy
import datetime as dt
import pathlib
import pickle
import re
import struct

import pytest

from rozodudo._rozodudo import datatype as dtype
from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import schema as sc

Q = qv.PyQuorvel
DESERIALIZE = "Failed to deserialize Quorvel"
DATA = pathlib.Path(__file__).parent / "data"


# ---- an independent encoder of the layout, for the exact and damaged forms ----

def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def text(b): return u64(len(b)) + b


def bitmap(slots=()):
    words = [0, 0, 0, 0]
    for s in slots:
        words[s // 64] |= 1 << (s % 64)
    return struct.pack("<4Q", *words)


def identifier(key):
    return u32(0) + struct.pack("<q", key) if isinstance(key, int) else u32(1) + text(key.encode())


def tree(node=None, height=0):
    return u8(0) + u8(height) if node is None else u8(1) + node + u8(height)


def chunk(leaf):
    return u32(1) + leaf


def branch(children, count=64):
    return u32(0) + u64(count) + b"".join(
        u8(1) + children[i] if i in children else u8(0) for i in range(count))


def key_chunk(keys, key_bytes=None):
    """keys: slot -> int key or (start, end) span of the chunk's text bytes."""
    packed = [struct.unpack("<Q", struct.pack("<q", k))[0] if isinstance(k, int) else (k[0] << 32) | k[1]
              for _, k in sorted(keys.items())]
    strings = [s for s, k in keys.items() if not isinstance(k, int)]
    return (bitmap(keys) + bitmap(strings) + u64(len(packed)) + b"".join(u64(p) for p in packed)
            + text(key_bytes or b""))


def adjacency_chunk(cells, offsets=257):
    """cells: slot -> [(neighbour, edge)]."""
    bounds, entries = [0], []
    for slot in range(256):
        entries += cells.get(slot, [])
        bounds.append(len(entries))
    bounds = (bounds + [len(entries)] * offsets)[:offsets]
    return (u64(offsets) + b"".join(struct.pack("<H", b) for b in bounds)
            + u64(len(entries)) + b"".join(u32(n) + u32(e) for n, e in entries) + u64(0))


def endpoint_chunk(cells):
    return bitmap(cells) + u64(len(cells)) + b"".join(u32(s) + u32(t) for _, (s, t) in sorted(cells.items()))


EMPTY_SCHEMA = u64(0) + u64(0) + u64(0) + u32(0)
NO_COLUMNS = u64(0)


def no_groups(ungrouped_nodes=0, ungrouped_edges=0):
    return tree() + u32(0) + u64(0) + u64(ungrouped_nodes) + u64(ungrouped_edges)


def state(node_keys=tree(), outgoing=tree(), incoming=tree(), endpoints=tree(), epochs=(),
          counters=(0, 0, 0, 0), node_attributes=NO_COLUMNS, schema=EMPTY_SCHEMA, groups=no_groups()):
    return (schema + node_keys + node_attributes + tree() + outgoing + incoming + endpoints + NO_COLUMNS
            + tree() + groups + u64(len(epochs)) + b"".join(u64(t) + u32(f) + u32(c) for t, f, c in epochs)
            + u32(counters[0]) + u32(counters[1]) + u64(counters[2]) + u64(counters[3]))


def tag_of(edge_index):
    return struct.unpack("<Q", edge_index.__reduce__()[1][0][:8])[0]


def small_form(tag, keys=None, key_bytes=b"ab", endpoints=None, node_attributes=NO_COLUMNS):
    """Nodes 5 (address 0) and "ab" (address 1); edge 0 from 5 to "ab"."""
    return state(
        node_keys=tree(chunk(key_chunk(keys or {0: 5, 1: (0, 2)}, key_bytes))),
        outgoing=tree(chunk(adjacency_chunk({0: [(1, 0)]}))),
        incoming=tree(chunk(adjacency_chunk({1: [(0, 0)]}))),
        endpoints=tree(chunk(endpoint_chunk(endpoints or {0: (0, 1)}))),
        epochs=[(tag, 0, 1)], counters=(2, 1, 2, 1), node_attributes=node_attributes, groups=no_groups(2, 1))


@pytest.fixture
def small():
    return Q().add_node(5, {}).add_node("ab", {}).add_edge(5, "ab", {})


@pytest.fixture
def small_tag(small):
    return tag_of(small.edge_indices()[0])


# ---- layout ----

def test_empty_record_is_118_zero_bytes():
    assert Q()._to_bytes() == bytes(118)
    assert Q._from_bytes(bytes(118)) == Q()


def test_small_record_layout(small, small_tag):
    data = small._to_bytes()
    assert data == small_form(small_tag)
    assert len(data) == 28 + 104 + 8 + 2 + 552 + 552 + 54 + 8 + 2 + 30 + 24 + 24
    # Fixed offsets: the key chunk's first packed key, the text key's span, the
    # outgoing chunk's offset count, the edge's epoch tag.
    assert struct.unpack_from("<q", data, 28 + 1 + 4 + 64 + 8)[0] == 5
    assert struct.unpack_from("<Q", data, 28 + 1 + 4 + 64 + 16)[0] == 2
    assert struct.unpack_from("<Q", data, 28 + 104 + 8 + 2 + 5)[0] == 257
    assert struct.unpack_from("<Q", data, len(data) - 24 - 16)[0] == small_tag


@pytest.mark.parametrize("value,encoded", [
    (True, u32(3) + u8(1)),
    (1.5, u32(2) + struct.pack("<d", 1.5)),
    (dt.timedelta(seconds=-1.5), u32(5) + struct.pack("<q", -2) + u32(500_000_000)),
    (dt.datetime(2024, 1, 1, 0, 0, 0, 250_000), u32(4) + text(b"2024-01-01T00:00:00.250")),
    ("ab", u32(0) + text(b"ab")),
], ids=["bool", "float", "duration", "datetime", "text"])
def test_values_of_a_mixed_column(value, encoded):
    # An integer first, then another kind: the column's chunk turns Mixed and
    # stores every cell as a tagged value.
    data = Q().add_node(1, {"m": 7}).add_node(2, {"m": value})._to_bytes()
    assert u64(2) + u32(1) + struct.pack("<q", 7) + encoded in data


# ---- round trips ----

def rich():
    r = Q().add_nodes([
        (1, {"i": 1, "f": 2.5, "s": "text", "b": True, "n": None,
             "t": dt.datetime(2024, 2, 29, 13, 14, 15, 123456), "d": dt.timedelta(days=-3, microseconds=7)}),
        ("two", {"i": -4, "mixed": "x"}),
        (3, {"mixed": 3.0, "s": "é"}),
    ] + [(i, {"k": i % 7}) for i in range(10, 600)])
    r = r.add_edges([(1, "two", {"w": 0.5}), ("two", 3, {}), (3, 3, {"note": "self"})])
    r = r.add_edges([(1, i, {}) for i in range(10, 300)])  # a spilled neighbour list
    r = r.add_group("g").add_group(7).add_nodes_to_group([1, 3], "g").add_nodes_to_group([1], 7)
    return r.add_edges_to_group(r.edge_indices()[:2], "g").remove_nodes([11])


def provided():
    deep = dtype.PyInt()
    for level in range(300):
        deep = dtype.PyOption(deep) if level % 2 else dtype.PyUnion(dtype.PyString(), deep)
    nodes = {"deep": sc.PyAttributeDataType(deep), "age": sc.PyAttributeDataType(dtype.PyInt())}
    schema = sc.PySchema({"g": sc.PyGroupSchema({"x": sc.PyAttributeDataType(dtype.PyFloat())}, {})},
                         sc.PyGroupSchema(nodes, {}), sc.PySchemaType.Provided)
    return Q.with_schema(schema).add_node(1, {"age": 3, "deep": "a"}).add_node(2, {"age": 4, "deep": None})


RECORDS = {"empty": Q, "rich": rich, "provided_schema": provided}

TRIPS = {
    "bytes": lambda r: Q._from_bytes(r._to_bytes()),
    **{f"pickle_{p}": (lambda p: lambda r: pickle.loads(pickle.dumps(r, protocol=p)))(p)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy_memo_none": lambda r: r.__deepcopy__(None),
    "deepcopy_memo_absent": lambda r: r.__deepcopy__(),
}


@pytest.mark.parametrize("make", RECORDS.values(), ids=RECORDS.keys())
@pytest.mark.parametrize("trip", TRIPS.values(), ids=TRIPS.keys())
def test_round_trips_give_equal_records(make, trip):
    record = make()
    back = trip(record)
    assert back is not record and back == record
    assert back.schema == record.schema
    assert (back.node_indices(), back.edge_indices(), back.group_indices()) == (
        record.node_indices(), record.edge_indices(), record.group_indices())
    assert len(back._to_bytes()) == len(record._to_bytes())


def test_loaded_record_keeps_working():
    back = Q._from_bytes(rich()._to_bytes())
    changed = back.add_node("new", {"i": 1}).add_edge("new", 1, {}).remove_nodes([1])
    assert changed.node_count() == back.node_count() and changed.contains_node("new")
    assert back.node(1).edges(qv.PyEdgeDirection.Outgoing) is not None


def test_reduce_restores_through_restore(small):
    function, (data, plugins) = small.__reduce__()
    assert function == Q._restore and data == small._to_bytes() and plugins == []
    assert Q._restore(data, plugins) == small
    assert Q._restore(data=data, plugins=()) == small


def test_trailing_bytes_and_bytes_subclasses_are_accepted(small):
    class Blob(bytes):
        pass
    assert Q._from_bytes(small._to_bytes() + b"\x01\x02") == small
    assert Q._from_bytes(Blob(small._to_bytes())) == small


@pytest.mark.parametrize("call,exception,message", [
    (lambda: Q._from_bytes("text"), TypeError, "argument 'data'"),
    (lambda: Q._from_bytes(bytearray(118)), TypeError, "argument 'data'"),
    (lambda: Q._from_bytes(b""), RuntimeError, DESERIALIZE),
    (lambda: Q._from_bytes(bytes(117)), RuntimeError, DESERIALIZE),
    (lambda: Q._restore("text", []), TypeError, "argument 'data'"),
    (lambda: Q._restore(b"", []), RuntimeError, DESERIALIZE),
    (lambda: Q._restore(bytes(118)), TypeError, "plugins"),
    (lambda: Q().__deepcopy__(5), TypeError, "argument 'memo': 'int' object cannot be cast as 'PyDict'"),
    (lambda: Q().__deepcopy__([]), TypeError, "argument 'memo'"),
], ids=["str", "bytearray", "empty", "short", "restore_str", "restore_empty", "restore_missing", "memo_int",
        "memo_list"])
def test_argument_and_input_errors(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()


@pytest.mark.parametrize("plugins,exception,message", [
    ("ab", TypeError, "argument 'plugins'"),
    (5, TypeError, "argument 'plugins'"),
    ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([(1.5, object())], RuntimeError, "Cannot convert `1.5` into `Identifier`"),
], ids=["str", "int", "single", "float_name"])
def test_restore_refuses_bad_plugin_pairs(plugins, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        Q._restore(Q()._to_bytes(), plugins)


# ---- export ----

class Writer:
    def __init__(self, result=None, error=None):
        self.result, self.error, self.received = result, error, None

    def write(self, record):
        self.received = record
        if self.error:
            raise self.error
        return self.result


def test_export_hands_over_a_record_and_returns_the_result(small):
    marker = object()
    writer = Writer(result=marker)
    assert small.export(writer) is marker
    assert type(writer.received) is Q and writer.received is not small and writer.received == small
    assert small.export(Writer()) is None


def test_export_raises_the_writers_own_exception(small):
    error = ValueError("full disk")
    with pytest.raises(ValueError) as raised:
        small.export(Writer(error=error))
    assert raised.value is error
    with pytest.raises(AttributeError, match="write"):
        small.export(object())
    with pytest.raises(TypeError, match=re.escape("argument 'writer'") + "|missing"):
        small.export()


# ---- damaged input ----

def deep_keys(levels):
    head, tail = [], []
    for _ in range(levels):
        head.append(u32(0) + u64(64) + u8(1))
        tail.append(bytes(63))
    return tree(b"".join(head) + chunk(key_chunk({})) + b"".join(reversed(tail)), height=levels % 256)


def damaged_forms(tag):
    good_keys = {0: 5, 1: (0, 2)}
    return {
        "huge_key_count": state(node_keys=tree(chunk(bitmap([0]) + bitmap() + u64(1 << 62)))),
        "huge_text": state(node_attributes=u64(1) + u32(1) + u64(1 << 63)),
        "branch_of_63": state(node_keys=tree(branch({0: chunk(key_chunk({}))}, count=63), height=1)),
        "branch_of_65": state(node_keys=tree(branch({0: chunk(key_chunk({}))}, count=65), height=1)),
        "tree_too_deep": state(node_keys=deep_keys(100_000)),
        "tree_taller_than_height": state(node_keys=tree(branch({0: chunk(key_chunk({}))}), height=0)),
        "offsets_256": small_form(tag).replace(u64(257), u64(256), 1),
        "span_past_bytes": small_form(tag, keys={0: 5, 1: (0, 3)}),
        "span_reversed": small_form(tag, keys={0: 5, 1: (2, 0)}),
        "key_not_utf8": small_form(tag, key_bytes=b"\xff\xfe"),
        "name_not_utf8": small_form(tag, node_attributes=u64(1) + u32(1) + text(b"\xc3") + tree()),
        "edge_to_missing_node": small_form(tag, endpoints={0: (0, 9)}),
        "duplicate_keys": small_form(tag, keys={0: 5, 1: 5}),
        "edge_outside_epochs": small_form(tag).replace(u64(tag) + u32(0) + u32(1), u64(tag) + u32(1) + u32(1)),
        "option_byte_2": state(node_keys=u8(2) + u8(0)),
        "variant_past_end": state(schema=u64(0) * 3 + u32(2)),
        # Offsets [0, 16, 0, ..., 0] over no entries: the rise must not be taken as a range.
        "adjacency_offsets_beyond_entries": (DATA / "adjacency-offsets-beyond-entries.bin").read_bytes(),
    }


def test_damaged_forms_are_refused(small_tag):
    assert Q._from_bytes(small_form(small_tag)) is not None  # the undamaged form loads
    for name, data in damaged_forms(small_tag).items():
        with pytest.raises(RuntimeError, match=f"^{DESERIALIZE}$"):
            Q._from_bytes(data)
            pytest.fail(f"{name} loaded")


def test_every_prefix_is_refused(small):
    data = small._to_bytes()
    for end in range(len(data)):
        with pytest.raises(RuntimeError, match=DESERIALIZE):
            Q._from_bytes(data[:end])


def use(record):
    """Reads every part of a record. An exception is an answer (a stored
    duration may lie beyond Python's timedelta); a fault or a crash is not."""
    def attempt(read):
        try:
            read()
        except Exception:
            pass
    for n in record.node_indices():
        view = record.node(n)
        for read in (view.attributes, view.groups, view.edges, view.neighbors):
            attempt(read)
    for e in record.edge_indices():
        view = record.edge(e)
        for read in (view.attributes, view.source, view.target, view.groups):
            attempt(read)
    for g in record.group_indices():
        attempt(lambda: record.group(g))
    attempt(record.to_arrow)


@pytest.mark.parametrize("mask", [0xFF, 0x01], ids=["inverted", "low_bit"])
def test_a_flipped_byte_anywhere_is_refused_or_loads_a_usable_record(mask):
    record = rich().keep_nodes([1, "two", 3, 10, 12]).add_node(700, {"t": dt.datetime(1, 1, 1)})
    data = record._to_bytes()
    loaded = 0
    for at in range(len(data)):
        damaged = data[:at] + bytes([data[at] ^ mask]) + data[at + 1:]
        try:
            back = Q._from_bytes(damaged)
        except RuntimeError as error:
            assert error.args == (DESERIALIZE,)
            continue
        loaded += 1
        use(back)
        assert Q._from_bytes(back._to_bytes()) == back
    # Some flips are refused, and enough load that their use was tried.
    assert 100 <= loaded < len(data)


# ---- plugins beside the bytes ----

class Counting:
    """Picklable plugin that counts its initialize calls."""

    def __init__(self):
        self.initialized = 0

    def initialize(self, record):
        self.initialized += 1


def test_pickle_carries_plugins_in_order_without_rerunning_initialize(small):
    record = small.add_plugin("b", Counting()).add_plugin(1, Counting())
    back = pickle.loads(pickle.dumps(record))
    assert back == record
    assert back.plugins == ["b", 1]
    assert [type(p).__name__ for _, p in back.plugin_entries] == ["Counting", "Counting"]
    assert [p.initialized for _, p in back.plugin_entries] == [1, 1]
    assert Q._from_bytes(record._to_bytes()).plugins == []


def test_reduce_names_restore_and_pairs(small):
    plugin = Counting()
    function, (data, pairs) = small.add_plugin("p", plugin).__reduce__()
    assert function == Q._restore and data == small._to_bytes()
    assert pairs == [("p", plugin)]


def test_restore_refuses_a_repeated_plugin_name(small):
    with pytest.raises(KeyError, match=re.escape("Plugin with name `\"p\"` already exists")):
        Q._restore(small._to_bytes(), [("p", Counting()), ("p", Counting())])
