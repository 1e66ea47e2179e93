import datetime as dt
import math
import random
import unicodedata

import pytest

import rozodudo._rozodudo as rz

Q = rz.quorvel.PyQuorvel
sc = rz.schema
dtype = rz.datatype
ov = rz.overview
AT = sc.PyAttributeType

OVERVIEW_CLASSES = [ov.PyOverview, ov.PyGroupOverview, ov.PyNodeGroupOverview, ov.PyEdgeGroupOverview,
                    ov.PyAttributeOverview]


def declared(nodes, groups=None):
    """An empty record whose provided schema declares `nodes` ({name: (data type, attribute type)})
    for the ungrouped nodes and `groups` ({group: the same for its nodes}) for groups."""
    def side(entries):
        return sc.PyGroupSchema({n: sc.PyAttributeDataType(d, a) for n, (d, a) in entries.items()}, {})
    schema = sc.PySchema({g: side(e) for g, e in (groups or {}).items()}, side(nodes))
    return Q.with_schema(schema)


def summary_of(data_type, attribute_type, values):
    r = declared({"x": (data_type, attribute_type)}).add_nodes([(i, {"x": v}) for i, v in enumerate(values)])
    return r.overview().ungrouped_overview.node_overview.attributes["x"]


def moments(hour):
    return dt.datetime(2024, 5, 1, hour)


NAN = float("nan")
INT_MAX, INT_MIN = 2**63 - 1, -(2**63)

# (case, data type, attribute type, values, expected items before "attribute_type", in order)
SUMMARIES = [
    ("continuous ints", dtype.PyInt(), AT.Continuous, [1, 2], {"min": 1, "mean": 1.5, "max": 2}),
    ("continuous int and float", dtype.PyUnion(dtype.PyInt(), dtype.PyFloat()), AT.Continuous, [1, 2.5], {"min": 1, "mean": 1.75, "max": 2.5}),
    ("continuous null dropped", dtype.PyOption(dtype.PyInt()), AT.Continuous, [None, 3],
     {"min": 3, "mean": 3.0, "max": 3}),
    ("continuous only nulls", dtype.PyOption(dtype.PyFloat()), AT.Continuous, [None, None],
     {"min": None, "mean": None, "max": None}),
    ("continuous nans alone", dtype.PyFloat(), AT.Continuous, [NAN, NAN], {"min": NAN, "mean": NAN, "max": NAN}),
    ("mean near the int maximum", dtype.PyInt(), AT.Continuous, [INT_MAX, INT_MAX],
     {"min": INT_MAX, "mean": float(INT_MAX), "max": INT_MAX}),
    ("mean near the int minimum", dtype.PyInt(), AT.Continuous, [INT_MIN, INT_MIN, INT_MAX],
     {"min": INT_MIN, "mean": (2 * INT_MIN + INT_MAX) / 3, "max": INT_MAX}),
    ("temporal", dtype.PyDateTime(), AT.Temporal, [moments(5), moments(2), moments(9)],
     {"min": moments(2), "max": moments(9)}),
    ("temporal without values", dtype.PyDateTime(), AT.Temporal, [], {"min": None, "max": None}),
    ("categorical sorted by kind then value", dtype.PyAny(), AT.Categorical, ["b", 2, True, None, 1.5, "a", 2],
     {"distinct_values": [None, True, 1.5, 2, "a", "b"]}),
    ("categorical keeps the first of equal numbers", dtype.PyAny(), AT.Categorical, [1, 1.0],
     {"distinct_values": [1]}),
    ("categorical without values", dtype.PyString(), AT.Categorical, [], {"distinct_values": []}),
    ("unstructured", dtype.PyAny(), AT.Unstructured, [1, 1.0, None, None], {"distinct_count": 2}),
    ("unstructured without values", dtype.PyString(), AT.Unstructured, [], {"distinct_count": 0}),
]


@pytest.mark.parametrize("data_type, attribute_type, values, expected",
                         [c[1:] for c in SUMMARIES], ids=[c[0] for c in SUMMARIES])
def test_attribute_data(data_type, attribute_type, values, expected):
    data = summary_of(data_type, attribute_type, values).data
    assert list(data) == list(expected) + ["attribute_type"]
    assert data["attribute_type"] == attribute_type
    # The reprs compare kinds too (1 against 1.0 or True) and let NaN equal NaN.
    assert repr([data[k] for k in expected]) == repr(list(expected.values()))


def lane_order_summary(values):
    """Minimum, mean and maximum as a plain walk in lane order gives them: the first of
    equal extremes, an Int sum kept exact, a Float sum added one value at a time from -0.0."""
    if all(isinstance(v, int) for v in values):
        total = float(sum(values))
    else:
        total = -0.0
        for v in values:
            total += v
    return {"min": min(values), "mean": total / len(values), "max": max(values)}


def spread_floats(count, seed):
    """Floats of far apart magnitudes, whose sum depends on the order of its additions."""
    rng = random.Random(seed)
    return [rng.choice([1e16, -1e16, 1.0, 0.7, -3.3e-5]) * (1 + rng.random()) for _ in range(count)]


# Over several batches of the fold, each folded whole.
LANE_ORDER_CASES = [
    ("order-sensitive floats", spread_floats(5_000, 1)),
    ("zeros of both signs, the first kept", [0.0, -0.0] * 1_500),
    ("negative zeros", [-0.0] * 3_000),
    ("an infinity late", spread_floats(2_000, 2) + [math.inf]),
    ("both infinities", spread_floats(2_000, 3) + [math.inf] + spread_floats(2_000, 4) + [-math.inf]),
    ("large ints", [random.Random(5).randrange(-2**62, 2**62) for _ in range(4_000)]),
]


@pytest.mark.parametrize("values", [c[1] for c in LANE_ORDER_CASES], ids=[c[0] for c in LANE_ORDER_CASES])
def test_continuous_summary_is_the_lane_order_walk(values):
    data_type = dtype.PyInt() if isinstance(values[0], int) else dtype.PyFloat()
    data = summary_of(data_type, AT.Continuous, values).data
    expected = lane_order_summary(values)
    assert repr([data[k] for k in expected]) == repr(list(expected.values()))


def test_a_nan_in_a_later_batch_fails_the_minimum_where_it_stands():
    values = spread_floats(3_000, 6) + [NAN] + spread_floats(10, 7)
    with pytest.raises(rz.querying.IncomparableValuesAtError, match="failed at element `3000`"):
        summary_of(dtype.PyFloat(), AT.Continuous, values)


@pytest.mark.parametrize("data_type, attribute_type, values, text", [
    (dtype.PyString(), AT.Unstructured, ["a", "b", "c"],
     "AttributeOverview { data_type: String, data: Unstructured { distinct_count: 3 } }"),
    (dtype.PyOption(dtype.PyInt()), AT.Continuous, [1, None, 2],
     "AttributeOverview { data_type: Option(Int), data: Continuous { min: Int(1), mean: Float(1.5), max: Int(2) } }"),
    (dtype.PyUnion(dtype.PyInt(), dtype.PyString()), AT.Categorical, ["a\"", 1],
     'AttributeOverview { data_type: Union((Int, String)), data: Categorical { distinct_values: [Int(1), String("a\\"")] } }'),
    (dtype.PyString(), AT.Categorical, ["x\ny", "\t\x00\u2028"],
     'AttributeOverview { data_type: String, data: Categorical { distinct_values: [String("\\t\\0\\u{2028}"), String("x\\ny")] } }'),
    (dtype.PyDuration(), AT.Temporal, [],
     "AttributeOverview { data_type: Duration, data: Temporal { min: Null, max: Null } }"),
])
def test_attribute_repr_and_data_type(data_type, attribute_type, values, text):
    summary = summary_of(data_type, attribute_type, values)
    assert repr(summary) == text
    assert type(summary.data_type) is type(data_type)


def test_counts_and_groups(linked):
    r = linked.add_group(7).add_nodes_to_group([2, 3], 7).add_group("empty")
    r = r.add_edges_to_group(r.edge_indices()[:1], 7)
    o = r.overview()
    assert o.ungrouped_overview.node_overview.count == 1  # node 4; node 2 sits in two groups
    assert o.ungrouped_overview.edge_overview.count == 2
    groups = o.grouped_overviews
    assert set(groups) == {"g", 7, "empty"} and all(type(g) is ov.PyGroupOverview for g in groups.values())
    counts = {k: (g.node_overview.count, g.edge_overview.count) for k, g in groups.items()}
    assert counts == {"g": (2, 0), 7: (2, 1), "empty": (0, 0)}
    # Every attribute the group's schema side declares has an entry, members or not.
    assert set(groups["empty"].node_overview.attributes) == set(r.schema.group("empty").nodes)
    assert set(groups[7].node_overview.attributes) == {"name", "age", "dept"}
    assert groups[7].node_overview.attributes["age"].data["mean"] == 35.0
    # group_overview summarises one group exactly as the whole overview does.
    assert repr(r.group_overview(7)) == repr(groups[7])
    assert repr(r.group_overview("g")) == repr(groups["g"])


def test_reads_copy_and_never_share(linked):
    o = linked.overview()
    first, second = o.grouped_overviews, o.grouped_overviews
    assert first is not second and first["g"] is not second["g"]
    assert repr(first["g"]) == repr(second["g"])
    side = o.ungrouped_overview.node_overview
    assert side.attributes is not side.attributes
    assert side.attributes["age"] is not side.attributes["age"]
    assert Q().overview().grouped_overviews == {} and Q().overview().ungrouped_overview.node_overview.attributes == {}


def test_summaries_of_each_group_follow_its_own_declaration():
    r = declared({"x": (dtype.PyInt(), AT.Unstructured)},
                 {1: {"x": (dtype.PyInt(), AT.Continuous)}, 2: {"x": (dtype.PyInt(), AT.Categorical)}})
    r = r.add_group(1).add_group(2)
    r = r.add_nodes([(i, {"x": i}) for i in range(4)]).add_nodes_to_group([0, 1], 1).add_nodes_to_group([2, 3], 2)
    groups = r.overview().grouped_overviews
    assert groups[1].node_overview.attributes["x"].data == {
        "min": 0, "mean": 0.5, "max": 1, "attribute_type": AT.Continuous}
    assert groups[2].node_overview.attributes["x"].data == {"distinct_values": [2, 3], "attribute_type": AT.Categorical}


def group_missing_from_schema():
    return Q().add_node(1, {}).add_group("h").set_schema(sc.PySchema({}, sc.PyGroupSchema({}, {})))


def nan_beside_a_number():
    return Q().add_node(1, {"x": 1.0}).add_node(2, {"x": NAN})


@pytest.mark.parametrize("call, error, text", [
    (lambda linked: linked.group_overview(7), IndexError, "Cannot find group with index `7`"),
    (lambda linked: linked.group_overview("h"), IndexError, 'Cannot find group with index `"h"`'),
    (lambda _: group_missing_from_schema().overview(), ValueError,
     'Group with index `"h"` is not defined in the schema'),
    (lambda _: group_missing_from_schema().group_overview("h"), ValueError,
     'Group with index `"h"` is not defined in the schema'),
    (lambda _: nan_beside_a_number().overview(), rz.querying.IncomparableValuesAtError,
     "operation `Minimum` failed at element `2`"),
    (lambda linked: linked.overview(-1), OverflowError, None),
    (lambda linked: linked.overview("3"), TypeError, "argument 'truncate_details': "),
    (lambda linked: linked.group_overview("g", 1.5), TypeError, "argument 'truncate_details': "),
    (lambda linked: linked.group_overview([1]), RuntimeError, "Failed to convert [1] into Identifier"),
    (lambda linked: linked.group_overview(), TypeError, "group_index"),
    (lambda linked: linked.overview(1, 2), TypeError, None),
])
def test_errors(linked, call, error, text):
    with pytest.raises(error) as raised:
        call(linked)
    if text is not None:
        assert text in str(raised.value)


EMPTY_RECORD = """\
┌───────────────────────────────────────────────────────────────────────┐
│ Node Overview                                                         │
├───────┬────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Group │ Node Count │ Attribute │ Attribute Type │ Data Type │ Details │
└───────┴────────────┴───────────┴────────────────┴───────────┴─────────┘
┌───────────────────────────────────────────────────────────────────────┐
│ Edge Overview                                                         │
├───────┬────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Group │ Edge Count │ Attribute │ Attribute Type │ Data Type │ Details │
└───────┴────────────┴───────────┴────────────────┴───────────┴─────────┘
"""

TWO_NODES_NO_ATTRIBUTES = """\
┌───────────────────────────────────────────────────────────────┐
│ Node Overview                                                 │
├────────────┬───────────┬────────────────┬───────────┬─────────┤
│ Node Count │ Attribute │ Attribute Type │ Data Type │ Details │
├────────────┼───────────┼────────────────┼───────────┼─────────┤
│ 2          │ -         │ -              │ -         │ -       │
└────────────┴───────────┴────────────────┴───────────┴─────────┘
"""

CONTINUOUS_SIDE = """\
┌────────────────────────────────────────────────────────────────┐
│ Node Overview                                                  │
├────────────┬───────────┬────────────────┬───────────┬──────────┤
│ Node Count │ Attribute │ Attribute Type │ Data Type │ Details  │
├────────────┼───────────┼────────────────┼───────────┼──────────┤
│ 2          │ "x"       │ Continuous     │ Int       │ Min: 1   │
│            │           │                │           │ Mean: 1. │
└────────────┴───────────┴────────────────┴───────────┴──────────┘
"""


def test_record_and_side_texts():
    assert repr(Q()) == EMPTY_RECORD
    two = Q().add_node(1, {}).add_node(2, {})
    assert repr(two.overview().ungrouped_overview.node_overview) == TWO_NODES_NO_ATTRIBUTES
    edges = repr(two.add_edge(1, 2, {}).add_edge(2, 1, {}).overview().ungrouped_overview.edge_overview)
    assert edges == TWO_NODES_NO_ATTRIBUTES.replace("Node", "Edge")
    # The cut keeps the first line whole and 8 columns of the second, then stops.
    r = declared({"x": (dtype.PyInt(), AT.Continuous)}).add_node(1, {"x": 1}).add_node(2, {"x": 2})
    assert repr(r.overview(8).ungrouped_overview.node_overview) == CONTINUOUS_SIDE


def details_column(text):
    """The Details cells of every table below its title, one per text line."""
    out = []
    for line in text.splitlines():
        bars = [i for i, c in enumerate(line) if c in "│┼┤├┬┴┐┘"]
        if len(bars) > 2:
            out.append(line[bars[-2] + 1:bars[-1]])
    return out


def test_texts_of_the_tree_agree(linked):
    o = linked.overview()
    go = o.grouped_overviews["g"]
    assert repr(go) == repr(go.node_overview) + "\n" + repr(go.edge_overview) + "\n"
    assert repr(go).endswith("┘\n\n")
    assert repr(linked) == repr(o) == repr(linked.overview(None)) == repr(linked.overview(truncate_details=None))
    # Details no wider than 80 columns are not cut.
    assert repr(linked.overview(ov.PY_DEFAULT_TRUNCATE_DETAILS)) == repr(o)
    cells = [c.strip() for c in details_column(repr(o))]
    at = cells.index("Min: 50")  # node 3's age, the only ungrouped one
    assert cells[at:at + 3] == ["Min: 50", "Mean: 50", "Max: 50"]
    assert "Mean: 2.3333333333333335" in cells


def test_truncation_travels_with_every_part(linked):
    o = linked.overview(truncate_details=0)
    texts = [repr(o), repr(o.ungrouped_overview), repr(o.grouped_overviews["g"]),
             repr(o.ungrouped_overview.edge_overview), repr(linked.group_overview("g", truncate_details=0))]
    for text in texts:
        cells = details_column(text)
        assert cells and set(cells) <= {"  ", "──"}, text
    three = linked.overview(3).ungrouped_overview.node_overview
    cells = [c.strip() for c in details_column(repr(three))]
    assert "Det" in cells and "Min" in cells and all(len(c) <= 3 for c in cells if c.strip("─"))


def test_continuous_details_lines():
    r = declared({"x": (dtype.PyInt(), AT.Continuous)}).add_node(1, {"x": 1}).add_node(2, {"x": 2})
    cells = [c.strip() for c in details_column(repr(r))]
    at = cells.index("Min: 1")
    assert cells[at:at + 3] == ["Min: 1", "Mean: 1.5", "Max: 2"]


def display_width(text):
    width = 0
    for c in text:
        if unicodedata.combining(c) or unicodedata.category(c) in ("Mn", "Me", "Cf"):
            continue
        width += 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
    return width


def tables_of(text):
    tables = []
    for line in text.splitlines():
        if line.startswith("┌"):
            tables.append([])
        tables[-1].append(line)
    return tables


def test_wide_and_combining_texts_align_by_display_width():
    names = ["名前", "e\u0301", "😀", "plain"]
    values = ["日本語", "e\u0301", "😀", "Ａ", "x"]
    side = {n: (dtype.PyString(), AT.Categorical) for n in names}
    r = declared(side, {"グループ": side}).add_group("グループ")
    r = r.add_nodes([(i, {n: v for n in names}) for i, v in enumerate(values)])
    r = r.add_node_in_group(99, {n: "😀😀" for n in names}, "グループ")
    for text in (repr(r), repr(r.overview().ungrouped_overview.node_overview)):
        for table in tables_of(text):
            assert len({display_width(line) for line in table}) == 1, "\n".join(table)
            # Every column line sits where one of the header's does; the frame closes every line.
            header = table[3]
            stops = [display_width(header[:i]) for i, c in enumerate(header) if c == "│"]
            for line in table[4:]:
                line_stops = [display_width(line[:i]) for i, c in enumerate(line) if c in "│┼├┤┴└┘"]
                assert set(line_stops) <= set(stops) and line_stops[0] == 0 and line_stops[-1] == stops[-1], line
    assert '"e\u0301", "x", "日本語", "Ａ", "😀"' in repr(r)
    assert '│ "グループ" │' in repr(r)


def test_record_text_falls_back_to_counts_when_the_overview_fails(linked):
    assert repr(nan_beside_a_number()) == "PyQuorvel(nodes=2, edges=0, groups=0)"
    assert repr(group_missing_from_schema()) == "PyQuorvel(nodes=1, edges=0, groups=1)"
    failing = nan_beside_a_number().add_edge(1, 2, {}).add_group(3).add_group(4)
    assert repr(failing) == "PyQuorvel(nodes=2, edges=1, groups=2)"
    assert repr(linked).startswith("┌") and repr(linked) == repr(linked.overview())


@pytest.mark.parametrize("cls", OVERVIEW_CLASSES, ids=lambda c: c.__name__)
def test_classes_are_closed(cls, linked):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    o = linked.overview()
    instance = {ov.PyOverview: o, ov.PyGroupOverview: o.ungrouped_overview,
                ov.PyNodeGroupOverview: o.ungrouped_overview.node_overview,
                ov.PyEdgeGroupOverview: o.ungrouped_overview.edge_overview,
                ov.PyAttributeOverview: o.ungrouped_overview.node_overview.attributes["age"]}[cls]
    assert type(instance) is cls
    with pytest.raises(AttributeError):
        instance.extra = 1


def wide_value(i, node):
    """Attribute `a{i}` of `node`: numbers, texts, Nulls, moments, a mix of kinds, and absent on every third."""
    if (i + node) % 3 == 0:
        return None, False
    kind = i % 6
    value = [node * i, node + i / 7, f"t{(node + i) % 4}", None, moments(node % 24), node if node % 2 else f"m{node}"][kind]
    return value, True


@pytest.mark.parametrize("with_group", [False, True], ids=["ungrouped", "grouped"])
def test_wide_record_summarises_each_attribute_as_alone(with_group):
    nodes, names = range(6), [f"a{i}" for i in range(600)]

    def record(only=None):
        r = Q().add_nodes([(n, {a: wide_value(i, n)[0] for i, a in enumerate(names)
                                if (only is None or a == only) and wide_value(i, n)[1]}) for n in nodes])
        return r.add_group("g").add_nodes_to_group([4, 5], "g") if with_group else r

    def summaries(o):
        return [o.ungrouped_overview.node_overview] + ([o.grouped_overviews["g"].node_overview] if with_group else [])

    wide = summaries(record().overview())
    assert [len(side.attributes) for side in wide] == [len(names)] * len(wide)
    for name in names:
        alone = summaries(record(name).overview())
        assert [repr(side.attributes[name]) for side in wide] == [repr(side.attributes[name]) for side in alone], name


# The whole overview summarises each group as `group_overview` does and every
# part as its members' values say, whether its groups are summarised together
# (many small groups) or one by one (few large ones), on records with gaps:
# missing and Null values, text and integer keys, entities removed after
# grouping, an emptied group, edges grouped or not, sizes around a leaf and a
# morsel.
def gapped(size, group_count, group_edges, seed):
    import random

    rng = random.Random(seed)
    key = lambda i: f"n{i}" if i % 4 == 1 else i
    start = dt.datetime(2024, 1, 1)

    def attributes(i):
        out = {}
        if rng.random() < 0.8:
            out["n"] = None if rng.random() < 0.1 else rng.randrange(-50, 50)
        if rng.random() < 0.7:
            out["t"] = None if rng.random() < 0.1 else rng.choice(["", "a", "bb", "text-%d" % rng.randrange(40)])
        if rng.random() < 0.5:
            out["c"] = rng.choice([None, True, False])
        if rng.random() < 0.5:
            out["d"] = start + dt.timedelta(hours=rng.randrange(10_000))
        return out

    r = Q().add_nodes([(key(i), attributes(i)) for i in range(size)])
    r = r.add_edges([(key(rng.randrange(size)), key(rng.randrange(size)), attributes(i)) for i in range(size)])
    for g in range(group_count):
        r = r.add_nodes_to_group([key(i) for i in range(size) if rng.random() < 1.2 / group_count], g if g % 3 else f"g{g}")
        if group_edges:
            r = r.add_edges_to_group([e for e in r.edge_indices() if rng.random() < 1.0 / group_count], g if g % 3 else f"g{g}")
    r = r.add_group("emptied").add_nodes_to_group([key(0)], "emptied")
    r = r.remove_nodes([key(i) for i in range(0, size, 17)])
    return r.remove_edges(r.edge_indices()[::13])


def expected_data(values, attribute_type):
    """The summary the values (None for Null) give, as the overview's `data` has it."""
    present = [v for v in values if v is not None]
    if attribute_type == AT.Continuous:
        if not present:
            return {"min": None, "mean": None, "max": None, "attribute_type": attribute_type}
        return {"min": min(present), "mean": sum(present) / len(present), "max": max(present),
                "attribute_type": attribute_type}
    if attribute_type == AT.Temporal:
        return {"min": min(present, default=None), "max": max(present, default=None), "attribute_type": attribute_type}
    if attribute_type == AT.Unstructured:
        return {"distinct_count": len(set(values)), "attribute_type": attribute_type}
    distinct = sorted(set(present))
    return {"distinct_values": ([None] if None in values else []) + distinct, "attribute_type": attribute_type}


MISSING = object()


def assert_side_matches(side, entities, attributes_of):
    assert side.count == len(entities)
    for name, summary in side.attributes.items():
        values = [v for v in (attributes_of(e).get(name, MISSING) for e in entities) if v is not MISSING]
        assert summary.data == expected_data(values, summary.data["attribute_type"]), name


@pytest.mark.parametrize("size, group_count, group_edges", [
    (257, 30, True), (600, 40, False), (3_000, 4, True), (33_000, 3, False),
], ids=["small_groups_at_a_leaf", "small_groups_edges_ungrouped", "large_groups", "large_groups_at_a_morsel"])
def test_each_part_of_the_overview_is_what_its_members_give(size, group_count, group_edges):
    r = gapped(size, group_count, group_edges, size)
    o = r.overview()
    node_attributes = {n: r.node(n).attributes() for n in r.node_indices()}
    edge_attributes = {e: r.edge(e).attributes() for e in r.edge_indices()}
    grouped_nodes, grouped_edges = set(), set()
    assert set(o.grouped_overviews) == set(r.group_indices())
    for g, part in o.grouped_overviews.items():
        assert repr(part) == repr(r.group_overview(g))
        group = r.group(g)
        grouped_nodes.update(group.nodes())
        grouped_edges.update(group.edges())
        assert_side_matches(part.node_overview, list(group.nodes()), node_attributes.__getitem__)
        assert_side_matches(part.edge_overview, list(group.edges()), edge_attributes.__getitem__)
    ungrouped = o.ungrouped_overview
    assert_side_matches(ungrouped.node_overview, [n for n in node_attributes if n not in grouped_nodes],
                        node_attributes.__getitem__)
    assert_side_matches(ungrouped.edge_overview, [e for e in edge_attributes if e not in grouped_edges],
                        edge_attributes.__getitem__)
    assert repr(o) == repr(r.overview())


@pytest.mark.parametrize("group_count", [40, 2], ids=["small_groups", "large_groups"])
def test_a_failing_group_fails_the_overview_as_it_fails_alone(group_count):
    # Date-times and a duration have no order: the one group holding both fails.
    declare = {"x": (dtype.PyUnion(dtype.PyDateTime(), dtype.PyDuration()), AT.Temporal)}
    r = declared(declare, {g: declare for g in range(group_count)})
    r = r.add_nodes([(i, {"x": dt.timedelta(1) if i == 1_001 else moments(i % 24)}) for i in range(1_200)])
    for g in range(group_count):
        r = r.add_nodes_to_group(list(range(g, 1_200, group_count)), g)
    with pytest.raises(Exception) as whole:
        r.overview()
    with pytest.raises(Exception) as alone:
        r.group_overview(1_001 % group_count)
    assert type(whole.value) is type(alone.value) and str(whole.value) == str(alone.value)


@pytest.mark.parametrize("group_count", [40, 2], ids=["small_groups", "large_groups"])
def test_groups_declaring_an_attribute_apart_are_summarised_by_their_own_type(group_count):
    # Odd groups hold date-times and durations as categories; a temporal
    # summary of them would fail, so none may be taken.
    both = dtype.PyUnion(dtype.PyDateTime(), dtype.PyDuration())
    r = declared({}, {g: {"x": (both, AT.Categorical if g % 2 else AT.Temporal)} for g in range(group_count)})
    value = lambda i: (dt.timedelta(i % 3) if i // group_count % 2 else moments(1)) if (i % group_count) % 2 else moments(i % 24)
    for g in range(group_count):
        r = r.add_nodes_in_group([(i, {"x": value(i)}) for i in range(g, 1_200, group_count)], g)
    groups = r.overview().grouped_overviews
    hours = [moments(i % 24) for i in range(0, 1_200, group_count)]
    assert groups[0].node_overview.attributes["x"].data == {"min": min(hours), "max": max(hours),
                                                            "attribute_type": AT.Temporal}
    odd = {value(i) for i in range(1, 1_200, group_count)}
    assert set(groups[1].node_overview.attributes["x"].data["distinct_values"]) == odd and len(odd) > 2
    assert all(repr(part) == repr(r.group_overview(g)) for g, part in groups.items())


# Groups covering most of a side are summarised in one pass per attribute over
# every entity of the side; each group must read as its own queries give it
# (`group_overview`, one query per attribute over the group's members) and as
# its members' values give it. Records mix every attribute type with gaps:
# missing and Null values, Ints beside equal Floats, -0.0 beside 0, texts short
# and long; groups around a leaf and a morsel, an empty group, entities in two
# groups, removals after grouping, edges grouped or not.
NUMBER = dtype.PyOption(dtype.PyUnion(dtype.PyInt(), dtype.PyFloat()))
MOMENT = dtype.PyOption(dtype.PyUnion(dtype.PyDateTime(), dtype.PyDuration()))
PASS_DECLARED = {"n": (NUMBER, AT.Continuous), "d": (MOMENT, AT.Temporal), "c": (dtype.PyAny(), AT.Categorical),
                 "t": (dtype.PyAny(), AT.Unstructured)}
LONG_TEXT = "a text longer than sixteen bytes, number %d"


def declared_both_sides(groups, ungrouped):
    """An empty record whose provided schema declares the same attributes for nodes and edges."""
    side = lambda entries: sc.PyGroupSchema(*[{n: sc.PyAttributeDataType(d, a) for n, (d, a) in entries.items()}] * 2)
    return Q.with_schema(sc.PySchema({g: side(e) for g, e in groups.items()}, side(ungrouped)))


def pass_values(rng, start, gaps):
    """Attributes of an entity: some missing where `gaps`, else each present, Null in its place."""
    out = {}
    if rng.random() < 0.8:
        out["n"] = rng.choice([None, -0.0, 0, rng.randrange(-40, 40), rng.randrange(-160, 160) / 4])
    if rng.random() < 0.7:
        out["d"] = None if rng.random() < 0.1 else start + dt.timedelta(minutes=rng.randrange(100_000))
    if rng.random() < 0.7:
        out["c"] = rng.choice([None, 2, 2.0, 3, -1.5, 0, -0.0])
    if rng.random() < 0.5:
        out["b"] = rng.choice([None, True, False])
    if rng.random() < 0.9:
        out["t"] = rng.choice([None, "", "a", "bb", 1, 1.0, "t%d" % rng.randrange(30), LONG_TEXT % rng.randrange(300)])
    return out if gaps else {name: out.get(name) for name in PASS_DECLARED}


def pass_record(size, group_sizes, group_edges, provided, seed):
    """Nodes and as many edges, grouped by `group_sizes` at random (an entity may be in two
    groups); the schema inferred, with attributes missing, or `provided`, with Nulls."""
    import random

    rng = random.Random(seed)
    key = lambda i: f"n{i}" if i % 5 == 2 else i
    group_key = lambda g: f"g{g}" if g % 2 else g
    start = dt.datetime(2024, 1, 1)
    values = lambda: pass_values(rng, start, not provided)
    r = declared_both_sides({group_key(g): PASS_DECLARED for g in range(len(group_sizes))}, PASS_DECLARED) \
        if provided else Q()
    r = r.add_nodes([(key(i), values()) for i in range(size)])
    r = r.add_edges([(key(rng.randrange(size)), key(rng.randrange(size)), values()) for _ in range(size)])
    edges = r.edge_indices()
    for g, count in enumerate(group_sizes):
        r = r.add_nodes_to_group([key(i) for i in rng.sample(range(size), count)], group_key(g))
        if group_edges:
            r = r.add_edges_to_group(rng.sample(edges, count), group_key(g))
    r = r.remove_nodes([key(i) for i in range(3, size, 19)])
    return r.remove_edges(r.edge_indices()[::23])


@pytest.mark.parametrize("size, group_sizes, group_edges", [
    (700, [255, 256, 257, 0, 120], True),
    (700, [255, 256, 257, 0, 120], False),
    (3_000, [12] * 240, True),
    (3_000, [10] * 300, False),
    (16_500, [16_385, 300, 1], False),
], ids=["around_a_leaf", "around_a_leaf_edges_ungrouped", "many_small_groups", "over_256_groups", "around_a_morsel"])
@pytest.mark.parametrize("provided", [False, True], ids=["inferred", "provided"])
def test_groups_in_one_pass_read_as_their_own_queries(size, group_sizes, group_edges, provided):
    r = pass_record(size, group_sizes, group_edges, provided, size + len(group_sizes))
    o = r.overview()
    node_attributes = {n: r.node(n).attributes() for n in r.node_indices()}
    edge_attributes = {e: r.edge(e).attributes() for e in r.edge_indices()}
    assert set(o.grouped_overviews) == set(r.group_indices())
    for g, part in o.grouped_overviews.items():
        assert repr(part) == repr(r.group_overview(g)), g
        assert_side_matches(part.node_overview, list(r.group(g).nodes()), node_attributes.__getitem__)
        assert_side_matches(part.edge_overview, list(r.group(g).edges()), edge_attributes.__getitem__)
    assert repr(o) == repr(r.overview())


# (case, the values of "n" and "d" of each group, in group order): a failing
# group's Minimum meets what it cannot order.
FAILING_GROUPS = [
    ("nan beside a number", [([1, 2], []), ([1.5, NAN, 3], []), ([2, NAN], [])]),
    ("a duration beside date-times", [([1], [moments(1)]), ([2], [moments(2), dt.timedelta(1)]), ([NAN, 1], [])]),
    ("the first attribute failing in a group", [([1], []), ([NAN, 1], [dt.timedelta(1), moments(3)])]),
]


@pytest.mark.parametrize("values", [c[1] for c in FAILING_GROUPS], ids=[c[0] for c in FAILING_GROUPS])
def test_the_first_failing_group_in_order_fails_the_one_pass_as_it_fails_alone(values):
    declare = {"n": PASS_DECLARED["n"], "d": PASS_DECLARED["d"]}
    r = declared_both_sides({g: declare for g in range(len(values))}, declare)
    for g, (numbers, moments_of) in enumerate(values):
        rows = [{"n": v, "d": None} for v in numbers] + [{"n": None, "d": v} for v in moments_of]
        r = r.add_nodes_in_group([(f"{g}-{i}", row) for i, row in enumerate(rows)], g)
    alone = []
    for g in r.group_indices():
        try:
            r.group_overview(g)
        except Exception as failure:
            alone.append(failure)
    with pytest.raises(Exception) as whole:
        r.overview()
    assert type(whole.value) is type(alone[0]) and str(whole.value) == str(alone[0])
