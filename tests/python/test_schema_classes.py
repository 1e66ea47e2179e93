import copy
import pickle
import re
import struct

import pytest

from rozodudo._rozodudo import datatype as dt
from rozodudo._rozodudo import schema as sc
from rozodudo._rozodudo.quorvel import PyEdgeIndex

AT = sc.PyAttributeType
ST = sc.PySchemaType
ADT = sc.PyAttributeDataType
GS = sc.PyGroupSchema
S = sc.PySchema

CONTINUOUS_TEXT = "Continuous attribute must be of (sub-)type `Int` or `Float`."
TEMPORAL_TEXT = "Temporal attribute must be of (sub-)type `DateTime` or `Duration`."
EMPTY_GROUP_TEXT = "GroupSchema { nodes: AttributeSchema({}), edges: AttributeSchema({}) }"
TAGS = ["String", "Int", "Float", "Bool", "DateTime", "Duration", "Null", "Any", "Union", "Option"]


def dtype(text):
    """A data type object from its display form, e.g. "Union[Int, Option[Float]]"."""
    tokens = re.findall(r"\w+|[\[\],]", text)
    pos = 0

    def parse():
        nonlocal pos
        name = tokens[pos]
        pos += 1
        if name not in ("Union", "Option"):
            return getattr(dt, "Py" + name)()
        members = []
        while tokens[pos] in ("[", ","):
            pos += 1
            members.append(parse())
        pos += 1  # "]"
        return getattr(dt, "Py" + name)(*members)

    return parse()


def shown(obj):
    """The display form of a data type object, read back through its getters."""
    name = type(obj).__name__[2:]
    if name == "Union":
        return f"Union[{shown(obj.left)}, {shown(obj.right)}]"
    if name == "Option":
        return f"Option[{shown(obj.datatype)}]"
    return name


def tags(*names):
    return b"".join(struct.pack("<I", TAGS.index(n)) for n in names)


def entry(text, attribute_type=None):
    return ADT(dtype(text), attribute_type)


def group(nodes=None, edges=None):
    return GS({k: entry(*v) for k, v in (nodes or {}).items()},
              {k: entry(*v) for k, v in (edges or {}).items()})


def empty_schema(schema_type=ST.Provided, groups=None):
    return S(groups or {}, GS({}, {}), schema_type)


def byte_form(obj):
    function, (data,) = obj.__reduce__()
    assert function == type(obj)._from_bytes
    return data


# Attribute types and attribute data types ----------------------------------------------------

INFERRED = [
    ("Int", AT.Continuous), ("Float", AT.Continuous), ("DateTime", AT.Temporal),
    ("Duration", AT.Temporal), ("Bool", AT.Categorical), ("String", AT.Unstructured),
    ("Null", AT.Unstructured), ("Any", AT.Unstructured),
    ("Union[Int, Float]", AT.Continuous), ("Union[Int, Bool]", AT.Categorical),
    ("Union[Bool, String]", AT.Unstructured), ("Union[Int, DateTime]", AT.Unstructured),
    ("Union[Bool, DateTime]", AT.Categorical), ("Union[DateTime, Duration]", AT.Temporal),
    ("Option[Union[DateTime, Duration]]", AT.Temporal), ("Option[Option[Float]]", AT.Continuous),
    ("Union[Option[Int], Union[Float, Null]]", AT.Unstructured),
    ("Union[Union[Int, Float], Union[Bool, Int]]", AT.Categorical),
]


@pytest.mark.parametrize("text,expected", INFERRED, ids=[c[0] for c in INFERRED])
def test_infer_attribute_type(text, expected):
    inferred = AT.infer(dtype(text))
    assert type(inferred) is AT and inferred == expected
    assert inferred is not expected  # a new object, equal to the class attribute
    assert AT.infer(data_type=dtype(text)) == expected


@pytest.mark.parametrize("text,expected", INFERRED, ids=[c[0] for c in INFERRED])
def test_attribute_data_type_without_attribute_type_infers_it(text, expected):
    for made in (ADT(dtype(text)), ADT(dtype(text), None), ADT(data_type=dtype(text))):
        assert made.attribute_type == expected
        assert shown(made.data_type) == text


PAIRS = [
    ("String", AT.Continuous, CONTINUOUS_TEXT),
    ("Bool", AT.Continuous, CONTINUOUS_TEXT),
    ("DateTime", AT.Continuous, CONTINUOUS_TEXT),
    ("Any", AT.Continuous, CONTINUOUS_TEXT),
    ("Union[Int, String]", AT.Continuous, CONTINUOUS_TEXT),
    ("Option[Union[Float, Duration]]", AT.Continuous, CONTINUOUS_TEXT),
    ("Int", AT.Temporal, TEMPORAL_TEXT),
    ("Any", AT.Temporal, TEMPORAL_TEXT),
    ("Union[DateTime, Float]", AT.Temporal, TEMPORAL_TEXT),
    ("Int", AT.Continuous, None),
    ("Null", AT.Continuous, None),
    ("Null", AT.Temporal, None),
    ("Union[Int, Null]", AT.Continuous, None),
    ("Option[Union[Int, Float]]", AT.Continuous, None),
    ("Option[Union[DateTime, Duration]]", AT.Temporal, None),
    ("Any", AT.Categorical, None),
    ("DateTime", AT.Categorical, None),
    ("Int", AT.Unstructured, None),
]


@pytest.mark.parametrize("text,attribute_type,error", PAIRS,
                         ids=[f"{c[0]}-{c[1]!r}" for c in PAIRS])
def test_attribute_data_type_checks_the_pair(text, attribute_type, error):
    if error:
        with pytest.raises(ValueError, match=re.escape(error)):
            ADT(dtype(text), attribute_type)
        return
    made = ADT(dtype(text), attribute_type=attribute_type)
    assert made.attribute_type == attribute_type and shown(made.data_type) == text


@pytest.mark.parametrize("call,exception,text", [
    (lambda: ADT(1), RuntimeError, "Failed to convert 1 into DataType"),
    (lambda: ADT(dt.PyInt), RuntimeError,
     "Failed to convert <class 'rozodudo._rozodudo.datatype.PyInt'> into DataType"),
    (lambda: ADT("x", 1), RuntimeError, "Failed to convert x into DataType"),
    (lambda: ADT(dt.PyInt(), 1), TypeError,
     "argument 'attribute_type': 'int' object cannot be cast as 'PyAttributeType'"),
    (lambda: ADT(dt.PyInt(), ST.Provided), TypeError,
     "argument 'attribute_type': 'PySchemaType' object cannot be cast as 'PyAttributeType'"),
    (lambda: ADT(), TypeError, "missing required argument 'data_type'"),
    (lambda: AT.infer(3), RuntimeError, "Failed to convert 3 into DataType"),
    (lambda: AT.infer(), TypeError, "missing required argument 'data_type'"),
    (lambda: AT(), TypeError, ""),
], ids=["int", "class", "text-first", "int-attribute-type", "schema-type", "missing", "infer-int",
        "infer-missing", "no-constructor"])
def test_attribute_class_argument_errors(call, exception, text):
    with pytest.raises(exception, match=re.escape(text) if text else None):
        call()


def test_attribute_data_type_is_an_identity_object():
    a, b = ADT(dt.PyInt()), ADT(dt.PyInt())
    assert a != b and a == a
    assert repr(a).startswith("<rozodudo._rozodudo.schema.PyAttributeDataType object at ")
    assert a.data_type is not a.data_type and type(a.data_type) is type(a.data_type) is dt.PyInt
    assert a.attribute_type is not AT.Continuous
    with pytest.raises(AttributeError):
        a.attribute_type = AT.Categorical


BYTE_FORMS = [
    ("Any", AT.Categorical, tags("Any") + struct.pack("<I", 0)),
    ("Int", AT.Continuous, tags("Int") + struct.pack("<I", 1)),
    ("Option[Union[Int, Float]]", AT.Continuous,
     bytes.fromhex("09000000 08000000 01000000 02000000 01000000")),
    ("Union[Option[String], Duration]", AT.Unstructured,
     tags("Union", "Option", "String", "Duration") + struct.pack("<I", 3)),
    ("Option[Union[DateTime, Null]]", AT.Temporal,
     tags("Option", "Union", "DateTime", "Null") + struct.pack("<I", 2)),
]


@pytest.mark.parametrize("text,attribute_type,data", BYTE_FORMS, ids=[c[0] for c in BYTE_FORMS])
def test_attribute_data_type_byte_form(text, attribute_type, data):
    made = ADT(dtype(text), attribute_type)
    assert byte_form(made) == data
    for back in (ADT._from_bytes(data), pickle.loads(pickle.dumps(made)), copy.deepcopy(made)):
        assert back is not made
        assert byte_form(back) == data and back.attribute_type == attribute_type
        assert shown(back.data_type) == text
    assert byte_form(ADT._from_bytes(data + b"\x05\x00\x00\x00 trailing")) == data


def test_from_bytes_skips_the_pair_check():
    made = ADT._from_bytes(tags("String") + struct.pack("<I", 1))
    assert type(made.data_type) is dt.PyString and made.attribute_type == AT.Continuous


@pytest.mark.parametrize("data", [
    b"",
    b"\x01\x00",
    tags("Int"),                                    # no attribute type
    tags("Union"),                                  # ends after the union tag
    tags("Union", "Int") + struct.pack("<I", 0),    # right member missing: 0 is read as String
    struct.pack("<II", 10, 0),                      # tag out of range
    struct.pack("<II", 2**32 - 1, 0),
    tags("Int") + struct.pack("<I", 4),             # attribute type out of range
    tags("Option") * 1000,                          # unfinished deep nesting
], ids=["empty", "short-tag", "no-attribute-type", "union-cut", "union-missing-member", "tag-10",
        "tag-max", "attribute-type-4", "deep-unfinished"])
def test_attribute_data_type_from_bad_bytes(data):
    with pytest.raises(RuntimeError, match=re.escape("Failed to deserialize AttributeDataType")):
        ADT._from_bytes(data)


def test_deeply_nested_byte_form_reads_without_recursion():
    depth = 300_000
    data = tags("Option") * depth + tags("Union", "Int", "Float") + struct.pack("<I", 1)
    made = ADT._from_bytes(data)
    assert byte_form(made) == data
    assert AT.infer(made.data_type) == AT.Continuous
    assert byte_form(ADT(made.data_type, AT.Continuous)) == data


def test_deep_unions_compare_print_and_pickle_inside_schemas():
    depth = 100_000
    data = tags("Union", "Int") * depth + tags("Float") + struct.pack("<I", 1)
    swapped = tags("Union") * depth + tags("Float") + tags("Int") * depth + struct.pack("<I", 1)
    s = empty_schema(groups={1: GS({"x": ADT._from_bytes(data)}, {})})
    other = empty_schema(groups={1: GS({"x": ADT._from_bytes(swapped)}, {})})
    assert s == other  # union members are unordered at every level
    assert repr(s).count("Union((Int, ") == depth
    assert pickle.loads(pickle.dumps(s)) == s


@pytest.mark.parametrize("cls", [ADT, GS, S], ids=lambda c: c.__name__)
def test_from_bytes_takes_only_bytes(cls):
    for data, name in [("abc", "str"), (bytearray(8), "bytearray"), (3, "int")]:
        with pytest.raises(TypeError, match=re.escape(f"argument 'data': '{name}' object cannot be cast as 'PyBytes'")):
            cls._from_bytes(data)
    assert cls._from_bytes.__text_signature__ == "(data)"
    assert cls.__reduce__.__text_signature__ == "($self)"


# Group schemas --------------------------------------------------------------------------------

def test_group_schema_class_facts():
    assert GS.__text_signature__ == "(nodes, edges)" and GS.__doc__ == ""
    assert GS.__module__ == "rozodudo._rozodudo.schema"
    assert GS.validate_node.__text_signature__ == "($self, node_index, attributes)"
    assert GS.validate_edge.__text_signature__ == "($self, edge_index, attributes)"


def test_group_schema_equality_hash_and_ordering():
    a, b = GS({}, {}), GS(nodes={}, edges={})
    assert a is not b and a == b and not (a != b)
    assert group({"x": ("Int",)}) != group(edges={"x": ("Int",)})
    assert group({"x": ("Int",)}) != group({"x": ("Int", AT.Categorical)})
    assert group({"x": ("Union[Int, Float]",)}) == group({"x": ("Union[Float, Int]",)})
    assert (a == empty_schema()) is False and (a != 1) is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError, match=re.escape("unhashable type: 'GroupSchema'")):
        hash(a)


@pytest.mark.parametrize("call,exception,text", [
    (lambda: GS([], {}), TypeError, "argument 'nodes': 'list' object cannot be cast as 'PyDict'"),
    (lambda: GS({}, None), TypeError, "argument 'edges': 'NoneType' object cannot be cast as 'PyDict'"),
    (lambda: GS({1: 2}, []), TypeError, "argument 'nodes': 'int' object cannot be cast as 'PyAttributeDataType'"),
    (lambda: GS({}, {"a": dt.PyInt()}), TypeError,
     "argument 'edges': 'PyInt' object cannot be cast as 'PyAttributeDataType'"),
    (lambda: GS({b"k": ADT(dt.PyInt())}, {}), TypeError, "argument 'nodes': Failed to convert b'k' into Identifier"),
    (lambda: GS({1.5: ADT(dt.PyInt())}, {}), RuntimeError, ""),
    (lambda: GS({}), TypeError, "missing required argument 'edges'"),
    (lambda: GS({1: ADT._from_bytes(tags("String") + struct.pack("<I", 1))}, {}), ValueError, CONTINUOUS_TEXT),
    (lambda: GS({}, {1: ADT._from_bytes(tags("Int") + struct.pack("<I", 2))}), ValueError, TEMPORAL_TEXT),
], ids=["nodes-list", "edges-none", "nodes-value", "edges-value", "bytes-key", "float-key", "missing-edges",
        "stored-pair-continuous", "stored-pair-temporal"])
def test_group_schema_construction_errors(call, exception, text):
    with pytest.raises(exception, match=re.escape(text) if text else None):
        call()


def test_group_schema_getters_copy():
    g = group({"age": ("Int",), 7: ("Option[String]", AT.Categorical)}, {"w": ("Float",)})
    nodes = g.nodes
    assert nodes is not g.nodes and set(nodes) == {"age", 7}
    assert shown(nodes[7].data_type) == "Option[String]" and nodes[7].attribute_type == AT.Categorical
    assert shown(nodes["age"].data_type) == "Int" and nodes["age"].attribute_type == AT.Continuous
    assert list(g.edges) == ["w"] and shown(g.edges["w"].data_type) == "Float"
    nodes.clear()
    assert len(g.nodes) == 2


@pytest.mark.parametrize("schema_nodes,node,attributes,error", [
    ({}, 0, {}, None),
    ({}, 0, {7: 1}, "Attributes [7] of node with index `0` do not exist in schema."),
    ({}, "n", {"a": 1}, 'Attributes ["a"] of node with index `"n"` do not exist in schema.'),
    ({1: ("Option[Int]",)}, 5, {}, None),
    ({1: ("Int",)}, 5, {}, "Attribute `1` of type `Int` not found on node with index `5`"),
    ({1: ("Union[Int, Option[Float]]",)}, 5, {},
     "Attribute `1` of type `Union[Int, Option[Float]]` not found on node with index `5`"),
    ({1: ("Union[Int, Float]",)}, 5, {},
     "Attribute `1` of type `Union[Int, Float]` not found on node with index `5`"),
    ({1: ("Float",)}, 5, {1: 3}, "Attribute `1` of node with index `5` is of type `Int`. Expected `Float`."),
    ({1: ("Float",)}, 5, {1: None}, "Attribute `1` of node with index `5` is of type `Null`. Expected `Float`."),
    ({1: ("Union[Int, Float]",)}, 5, {1: 3}, None),
    ({1: ("Union[Int, Float]",)}, 5, {1: 2.5}, None),
    ({1: ("Option[Int]", AT.Continuous)}, 5, {1: None}, None),
    ({1: ("Any",)}, 5, {1: "x"}, None),
    ({1: ("Float",)}, 5, {1: 3.0, 2: "x"}, "Attributes [2] of node with index `5` do not exist in schema."),
    ({1: ("Float",)}, 5, {2: "x"}, "Attribute `1` of type `Float` not found on node with index `5`"),
    ({1: ("Float",), 2: ("Int",)}, 5, {1: "x", 3: 1},
     "Attribute `1` of node with index `5` is of type `String`. Expected `Float`."),
], ids=["empty-ok", "unknown", "unknown-text", "optional-absent", "missing", "option-only-on-top",
        "union-missing", "mismatch", "null-mismatch", "union-int", "union-float", "option-null", "any",
        "unknown-after-match", "missing-before-unknown", "mismatch-first"])
def test_group_schema_validate_node(schema_nodes, node, attributes, error):
    g = group(schema_nodes)
    if error is None:
        assert g.validate_node(node, attributes) is None
        assert g.validate_node(node_index=node, attributes=attributes) is None
        return
    with pytest.raises(ValueError, match=re.escape(error)):
        g.validate_node(node, attributes)


def test_group_schema_validate_edge_checks_the_edge_map_only():
    e = PyEdgeIndex._from_bytes(struct.pack("<QI", 31, 7))
    g = group(nodes={"n": ("Int",)}, edges={"w": ("Float",)})
    assert g.validate_edge(e, {"w": 1.5}) is None
    assert g.validate_node(1, {"n": 1}) is None
    with pytest.raises(ValueError, match=re.escape(
            "Attributes [\"w\"] of node with index `1` do not exist in schema.")):
        g.validate_node(1, {"n": 1, "w": 1.5})
    with pytest.raises(ValueError, match=re.escape(
            'Attribute `"w"` of type `Float` not found on edge with index `000000000000001f:7`')):
        g.validate_edge(e, {})
    with pytest.raises(ValueError, match=re.escape(
            'Attribute `"w"` of edge with index `000000000000001f:7` is of type `Int`. Expected `Float`.')):
        g.validate_edge(edge_index=e, attributes={"w": 1})
    with pytest.raises(ValueError, match=re.escape(
            'Attributes ["n"] of edge with index `000000000000001f:7` do not exist in schema.')):
        g.validate_edge(e, {"w": 1.0, "n": 1})


@pytest.mark.parametrize("call,exception,text", [
    (lambda g: g.validate_edge(1, {}), TypeError,
     "argument 'edge_index': 'int' object cannot be cast as 'PyEdgeIndex'"),
    (lambda g: g.validate_node(b"x", {}), TypeError, "argument 'node_index': Failed to convert b'x' into Identifier"),
    (lambda g: g.validate_node(1, [("a", 1)]), TypeError,
     "argument 'attributes': 'list' object cannot be cast as 'PyDict'"),
    (lambda g: g.validate_node(1, {"a": 2**70}), OverflowError, ""),
    (lambda g: g.validate_node(1), TypeError, "missing required argument 'attributes'"),
], ids=["edge-index", "node-index", "attributes", "value-overflow", "missing"])
def test_group_schema_validation_argument_errors(call, exception, text):
    with pytest.raises(exception, match=re.escape(text) if text else None):
        call(GS({}, {}))


@pytest.mark.parametrize("nodes,edges,text", [
    ({}, {}, EMPTY_GROUP_TEXT),
    ({"age": ("Int", AT.Continuous)}, {},
     'GroupSchema { nodes: AttributeSchema({AttributeName(String("age")): AttributeDataType '
     '{ data_type: Int, attribute_type: Continuous }}), edges: AttributeSchema({}) }'),
    ({}, {7: ("Union[Int, Option[Float]]", AT.Continuous)},
     'GroupSchema { nodes: AttributeSchema({}), edges: AttributeSchema({AttributeName(Int(7)): AttributeDataType '
     '{ data_type: Union((Int, Option(Float))), attribute_type: Continuous }}) }'),
    ({-3: ("Option[Option[Any]]", AT.Unstructured)}, {},
     'GroupSchema { nodes: AttributeSchema({AttributeName(Int(-3)): AttributeDataType '
     '{ data_type: Option(Option(Any)), attribute_type: Unstructured }}), edges: AttributeSchema({}) }'),
    ({'a"b\\c\nd\te\x00f\rg\x01h\x7fé\u200b ü': ("Bool",)}, {},
     'GroupSchema { nodes: AttributeSchema({AttributeName(String("a\\"b\\\\c\\nd\\te\\0f\\rg\\u{1}h\\u{7f}é\\u{200b} ü")): '
     'AttributeDataType { data_type: Bool, attribute_type: Categorical }}), edges: AttributeSchema({}) }'),
], ids=["empty", "one-node", "int-name-union", "negative-name", "escapes"])
def test_group_schema_text_form(nodes, edges, text):
    assert repr(group(nodes, edges)) == text
    assert "\n" not in text


def test_group_schema_text_form_lists_every_entry():
    g = group({i: ("Int",) for i in range(5)})
    text = repr(g)
    for i in range(5):
        assert f"AttributeName(Int({i})): AttributeDataType {{ data_type: Int, attribute_type: Continuous }}" in text
    assert text.count("AttributeName(") == 5


GROUPS = [
    pytest.param({}, {}, id="empty"),
    pytest.param({"age": ("Int",), 3: ("Option[Union[String, Null]]", AT.Categorical)},
                 {"w": ("Float",), "when": ("Option[DateTime]",)}, id="mixed"),
    pytest.param({"é": ("Union[Union[Int, Float], Option[Duration]]", AT.Unstructured)}, {}, id="nested"),
    pytest.param({i: ("Float",) for i in range(-50, 50)}, {}, id="many"),
]


@pytest.mark.parametrize("nodes,edges", GROUPS)
def test_group_schema_pickles(nodes, edges):
    g = group(nodes, edges)
    data = byte_form(g)
    for back in (GS._from_bytes(data), pickle.loads(pickle.dumps(g)), copy.copy(g), GS._from_bytes(data + b"\0")):
        assert back == g and back is not g


def test_group_schema_byte_form():
    g = group({"age": ("Int", AT.Continuous)}, {-1: ("Option[Bool]", AT.Categorical)})
    assert byte_form(g) == (
        struct.pack("<Q", 1) + struct.pack("<IQ", 1, 3) + b"age" + tags("Int") + struct.pack("<I", 1)
        + struct.pack("<Q", 1) + struct.pack("<Iq", 0, -1) + tags("Option", "Bool") + struct.pack("<I", 0))


GOOD_GROUP = struct.pack("<Q", 1) + struct.pack("<IQ", 1, 1) + b"a" + tags("Int") + struct.pack("<IQ", 1, 0)


@pytest.mark.parametrize("data", [
    b"",
    struct.pack("<Q", 0),                                    # edges map missing
    GOOD_GROUP[:-1],
    struct.pack("<Q", 1),                                    # entry missing
    struct.pack("<QI", 1, 2) + struct.pack("<q", 0),         # identifier variant 2
    struct.pack("<QIQ", 1, 1, 2**40) + b"abc",               # text length beyond the input
    struct.pack("<QIQ", 1, 1, 1) + b"\xff" + tags("Int") + struct.pack("<IQ", 1, 0),  # not UTF-8
    struct.pack("<Q", 2**63) + GOOD_GROUP[8:],               # count beyond the input
], ids=["empty", "no-edges", "cut", "no-entry", "identifier-variant", "long-text", "bad-utf8", "huge-count"])
def test_group_schema_from_bad_bytes(data):
    assert GS._from_bytes(GOOD_GROUP) == group({"a": ("Int",)})
    with pytest.raises(RuntimeError, match=re.escape("Failed to deserialize GroupSchema")):
        GS._from_bytes(data)


# Schema types ---------------------------------------------------------------------------------

def test_schema_type_members():
    assert ST.Provided == 0 and ST.Inferred == 1 and ST.Inferred == True  # noqa: E712
    assert ST.Provided != ST.Inferred and ST.Provided != "Provided"
    assert int(ST.Inferred) == 1 and repr(ST.Provided) == "PySchemaType.Provided"
    assert ST.Provided is ST.Provided
    with pytest.raises(TypeError):
        ST()
    with pytest.raises(TypeError):
        ST.Provided < ST.Inferred


# Schemas --------------------------------------------------------------------------------------

EMPTY_SCHEMA_TEXT = f"Schema {{ groups: {{}}, ungrouped: {EMPTY_GROUP_TEXT}, type: Provided }}"


def test_schema_class_facts():
    assert S.__text_signature__ == "(groups, ungrouped, schema_type=...)" and S.__doc__ == ""
    assert S.infer.__text_signature__ == "(quorvel)"
    assert S.set_node_attribute.__text_signature__ == \
        "($self, attribute_name, data_type, attribute_type, group_index=None)"
    assert S.freeze.__text_signature__ == "($self)"
    assert S.groups.__doc__ == "" and S.ungrouped.__doc__ == ""


@pytest.mark.parametrize("make,schema_type,text", [
    (lambda: S({}, GS({}, {})), ST.Provided, EMPTY_SCHEMA_TEXT),
    (lambda: S(groups={}, ungrouped=GS({}, {}), schema_type=ST.Inferred), ST.Inferred,
     EMPTY_SCHEMA_TEXT.replace("Provided", "Inferred")),
    (lambda: S({1: GS({}, {})}, GS({}, {})), ST.Provided,
     f"Schema {{ groups: {{GroupIndex(Int(1)): {EMPTY_GROUP_TEXT}}}, ungrouped: {EMPTY_GROUP_TEXT}, type: Provided }}"),
    (lambda: S({"g": GS({}, {})}, group({"x": ("Null",)})), ST.Provided,
     f'Schema {{ groups: {{GroupIndex(String("g")): {EMPTY_GROUP_TEXT}}}, ungrouped: GroupSchema {{ nodes: '
     'AttributeSchema({AttributeName(String("x")): AttributeDataType { data_type: Null, attribute_type: '
     'Unstructured }}), edges: AttributeSchema({}) }, type: Provided }'),
    (lambda: S({-1: GS({}, {})}, GS({}, {}), ST.Inferred), ST.Inferred,
     f"Schema {{ groups: {{GroupIndex(Int(-1)): {EMPTY_GROUP_TEXT}}}, ungrouped: {EMPTY_GROUP_TEXT}, type: Inferred }}"),
], ids=["default", "inferred", "int-group", "string-group", "negative-group"])
def test_schema_construction_and_text_form(make, schema_type, text):
    s = make()
    assert repr(s) == text
    t = s.schema_type
    assert type(t) is ST and t == schema_type and t is not schema_type


@pytest.mark.parametrize("call,exception,text", [
    (lambda: S({}, GS({}, {}), None), TypeError,
     "argument 'schema_type': 'NoneType' object cannot be cast as 'PySchemaType'"),
    (lambda: S({}, GS({}, {}), 1), TypeError, "argument 'schema_type': 'int' object cannot be cast as 'PySchemaType'"),
    (lambda: S([], GS({}, {})), TypeError, "argument 'groups': 'list' object cannot be cast as 'PyDict'"),
    (lambda: S({1: {}}, GS({}, {})), TypeError, "argument 'groups': 'dict' object cannot be cast as 'PyGroupSchema'"),
    (lambda: S({1.5: GS({}, {})}, GS({}, {})), RuntimeError, ""),
    (lambda: S({}, {}), TypeError, "argument 'ungrouped': 'dict' object cannot be cast as 'PyGroupSchema'"),
    (lambda: S([], None), TypeError, "argument 'groups'"),
    (lambda: S({}), TypeError, "missing required argument 'ungrouped'"),
    (lambda: S.infer(3), TypeError, "argument 'quorvel': 'int' object cannot be cast as 'PyQuorvel'"),
], ids=["type-none", "type-int", "groups-list", "group-value", "group-key", "ungrouped", "first-failure-wins",
        "missing", "infer-not-record"])
def test_schema_construction_errors(call, exception, text):
    with pytest.raises(exception, match=re.escape(text) if text else None):
        call()


def test_schema_equality_hash_and_ordering():
    a = S({1: group({"x": ("Int",)})}, group(edges={"w": ("Float",)}))
    b = S({1: group({"x": ("Int",)})}, group(edges={"w": ("Float",)}))
    assert a == a and a == b and not (a != b)
    assert a != S({2: group({"x": ("Int",)})}, group(edges={"w": ("Float",)}))
    assert a != S({1: group({"x": ("Float",)})}, group(edges={"w": ("Float",)}))
    assert a != S({1: group({"x": ("Int",)})}, group({"w": ("Float",)}))
    assert a != a.unfreeze()
    assert (a == GS({}, {})) is False and (empty_schema() != GS({}, {})) is True
    with pytest.raises(TypeError):
        a <= b
    with pytest.raises(TypeError, match=re.escape("unhashable type: 'Schema'")):
        hash(a)


def test_freeze_and_unfreeze_return_new_schemas():
    inferred = empty_schema(ST.Inferred, {1: GS({}, {})})
    frozen = inferred.freeze()
    assert frozen is not inferred
    assert frozen.schema_type == ST.Provided and inferred.schema_type == ST.Inferred
    assert frozen != inferred and frozen.unfreeze() == inferred
    assert frozen.freeze() == frozen and inferred.unfreeze() == inferred
    assert frozen.groups.keys() == {1}


def test_getters_copy():
    s = S({1: group({"x": ("Int",)}), "g": GS({}, {})}, group(edges={"w": ("Float",)}))
    groups = s.groups
    assert groups is not s.groups and set(groups) == {1, "g"}
    assert groups[1] == group({"x": ("Int",)}) and groups["g"] == GS({}, {})
    assert s.ungrouped == group(edges={"w": ("Float",)}) and s.ungrouped is not s.ungrouped
    assert s.group(1) == groups[1] and s.group(group_index="g") == GS({}, {})
    groups.clear()
    assert len(s.groups) == 2


@pytest.mark.parametrize("index,shown_index", [(5, "5"), ("a", '"a"'), (-2, "-2")], ids=["int", "text", "negative"])
def test_group_not_in_schema(index, shown_index):
    s = empty_schema(groups={1: GS({}, {})})
    text = f"Group with index `{shown_index}` is not defined in the schema"
    for call in (lambda: s.group(index), lambda: s.validate_node(0, {}, index),
                 lambda: s.validate_edge(PyEdgeIndex._from_bytes(bytes(12)), {}, group_index=index),
                 lambda: empty_schema().group(index)):
        with pytest.raises(ValueError, match=re.escape(text)):
            call()


def test_schema_validation_picks_the_map():
    e = PyEdgeIndex._from_bytes(struct.pack("<QI", 1, 2))
    s = S({"g": group({"n": ("Int",)}, {"w": ("Float",)})}, group({"u": ("String",)}), ST.Inferred)
    assert s.validate_node("a", {"u": "x"}) is None
    assert s.validate_node("a", {"n": 1}, "g") is None
    assert s.validate_node("a", {"u": "x"}, group_index=None) is None
    assert s.validate_edge(e, {}) is None
    assert s.validate_edge(e, {"w": 0.5}, "g") is None
    # An inferred schema is as strict as a provided one.
    with pytest.raises(ValueError, match=re.escape('Attributes ["n"] of node with index `"a"` do not exist in schema.')):
        s.validate_node("a", {"u": "x", "n": 1})
    with pytest.raises(ValueError, match=re.escape('Attribute `"n"` of type `Int` not found on node with index `"a"`')):
        s.validate_node(node_index="a", attributes={}, group_index="g")
    with pytest.raises(ValueError, match=re.escape(
            'Attribute `"w"` of edge with index `0000000000000001:2` is of type `String`. Expected `Float`.')):
        s.validate_edge(e, {"w": "x"}, "g")
    with pytest.raises(TypeError, match=re.escape("argument 'edge_index': 'int' object cannot be cast as 'PyEdgeIndex'")):
        s.validate_edge(0, {})
    with pytest.raises(TypeError, match=re.escape("argument 'group_index': Failed to convert b'g' into Identifier")):
        s.validate_node(0, {}, b"g")


EDITS = [
    # (existing entry, edit method, new entry, resulting entry text)
    (None, "set", ("Int", AT.Continuous), "Int", "Continuous"),
    (("Int", AT.Continuous), "set", ("String", AT.Categorical), "String", "Categorical"),
    (None, "update", ("Int", AT.Continuous), "Int", "Continuous"),
    (("Int", AT.Continuous), "update", ("Float", AT.Continuous), "Union((Int, Float))", "Continuous"),
    (("Int", AT.Continuous), "update", ("Null", AT.Categorical), "Option(Int)", "Continuous"),
    (("Null", AT.Categorical), "update", ("DateTime", AT.Temporal), "Option(DateTime)", "Temporal"),
    (("DateTime", AT.Temporal), "update", ("Int", AT.Continuous), "Union((DateTime, Int))", "Unstructured"),
    (("Union[Int, Float]", AT.Continuous), "update", ("Int", AT.Continuous), "Union((Int, Float))", "Continuous"),
    (("Int", AT.Continuous), "update", ("Any", AT.Unstructured), "Any", "Unstructured"),
    (("Null", AT.Categorical), "update", ("Any", AT.Unstructured), "Option(Any)", "Unstructured"),
    (("Option[Int]", AT.Continuous), "update", ("Option[Float]", AT.Continuous),
     "Option(Union((Int, Float)))", "Continuous"),
    (("Option[Int]", AT.Continuous), "update", ("Float", AT.Categorical), "Option(Union((Int, Float)))",
     "Categorical"),
    (("Bool", AT.Categorical), "update", ("Int", AT.Continuous), "Union((Bool, Int))", "Categorical"),
    (("Int", AT.Continuous), "update", ("String", AT.Unstructured), "Union((Int, String))", "Unstructured"),
]


@pytest.mark.parametrize("side", ["node", "edge"])
@pytest.mark.parametrize("existing,method,new,data_type,attribute_type", EDITS,
                         ids=[f"{e[1]}-{e[0] and e[0][0]}-{e[2][0]}" for e in EDITS])
def test_set_and_update_attribute(side, existing, method, new, data_type, attribute_type):
    start = empty_schema(ST.Inferred)
    if existing:
        start = getattr(start, f"set_{side}_attribute")("x", dtype(existing[0]), existing[1])
    before = repr(start)
    edited = getattr(start, f"{method}_{side}_attribute")("x", dtype(new[0]), new[1])
    assert repr(start) == before and edited is not start
    entries = "AttributeSchema({AttributeName(String(\"x\")): AttributeDataType { data_type: " \
        f"{data_type}, attribute_type: {attribute_type} }}}})"
    nodes, edges = (entries, "AttributeSchema({})") if side == "node" else ("AttributeSchema({})", entries)
    assert repr(edited.ungrouped) == f"GroupSchema {{ nodes: {nodes}, edges: {edges} }}"
    assert edited.schema_type == ST.Inferred and edited.groups == {}


@pytest.mark.parametrize("method", ["set_node_attribute", "update_edge_attribute"])
def test_attribute_edit_of_unknown_group_adds_it(method):
    start = empty_schema(groups={1: GS({}, {})})
    edited = getattr(start, method)("a", dt.PyInt(), AT.Continuous, "new")
    edited_kw = getattr(start, method)(attribute_name="a", data_type=dt.PyInt(), attribute_type=AT.Continuous,
                                       group_index="new")
    side = {"nodes": {"a": ("Int",)}} if "node" in method else {"edges": {"a": ("Int",)}}
    assert edited.group("new") == group(**side) == edited_kw.group("new")
    assert edited.group(1) == GS({}, {}) and edited.ungrouped == GS({}, {})
    with pytest.raises(ValueError, match=re.escape('Group with index `"new"` is not defined in the schema')):
        start.group("new")


@pytest.mark.parametrize("method", ["set_node_attribute", "set_edge_attribute", "update_node_attribute",
                                    "update_edge_attribute"])
@pytest.mark.parametrize("args,exception,text", [
    (("a", dt.PyString(), AT.Continuous), ValueError, CONTINUOUS_TEXT),
    (("a", dt.PyUnion(dt.PyDateTime(), dt.PyInt()), AT.Temporal), ValueError, TEMPORAL_TEXT),
    (("a", dt.PyString(), AT.Continuous, "g"), ValueError, CONTINUOUS_TEXT),
    (("a", "Int", AT.Continuous), RuntimeError, "Failed to convert Int into DataType"),
    (("a", dt.PyInt(), 1), TypeError, "argument 'attribute_type': 'int' object cannot be cast as 'PyAttributeType'"),
    ((b"a", "Int", 1), TypeError, "argument 'attribute_name': Failed to convert b'a' into Identifier"),
    (("a", dt.PyInt(), AT.Continuous, b"g"), TypeError,
     "argument 'group_index': Failed to convert b'g' into Identifier"),
    (("a", dt.PyInt()), TypeError, "missing required argument 'attribute_type'"),
], ids=["continuous", "temporal", "refused-in-group", "data-type", "attribute-type", "name-first", "group",
        "missing"])
def test_attribute_edit_errors_leave_the_receiver(method, args, exception, text):
    start = empty_schema()
    with pytest.raises(exception, match=re.escape(text) if text else None):
        getattr(start, method)(*args)
    assert repr(start) == EMPTY_SCHEMA_TEXT


def make_full():
    return S({1: group({"a": ("Int",)}, {"b": ("Float",)})}, group({"a": ("String",)}, {"b": ("Bool",)}))


@pytest.mark.parametrize("edit,expected", [
    (lambda s: s.remove_node_attribute("a"),
     S({1: group({"a": ("Int",)}, {"b": ("Float",)})}, group(edges={"b": ("Bool",)}))),
    (lambda s: s.remove_edge_attribute("b", 1),
     S({1: group({"a": ("Int",)})}, group({"a": ("String",)}, {"b": ("Bool",)}))),
    (lambda s: s.remove_node_attribute(attribute_name="a", group_index=1),
     S({1: group(edges={"b": ("Float",)})}, group({"a": ("String",)}, {"b": ("Bool",)}))),
    (lambda s: s.remove_node_attribute("zzz"), make_full()),
    (lambda s: s.remove_edge_attribute("a"), make_full()),
    (lambda s: s.remove_node_attribute("a", 99), make_full()),
    (lambda s: s.remove_group(1), S({}, group({"a": ("String",)}, {"b": ("Bool",)}))),
    (lambda s: s.remove_group(group_index=2), make_full()),
    (lambda s: s.add_group(2, GS({}, {})),
     S({1: group({"a": ("Int",)}, {"b": ("Float",)}), 2: GS({}, {})}, group({"a": ("String",)}, {"b": ("Bool",)}))),
], ids=["node-ungrouped", "edge-in-group", "node-in-group-kw", "missing-name", "other-side", "missing-group",
        "remove-group", "remove-missing-group", "add-group"])
def test_removals_and_groups(edit, expected):
    start = make_full()
    edited = edit(start)
    assert edited == expected and edited is not start
    assert start == make_full()
    assert 99 not in edited.groups


def test_add_group_copies_and_refuses_a_present_index():
    g = group({"x": ("Int",)})
    s = empty_schema().add_group(group_index="k", group_schema=g)
    assert s.group("k") == g and s.groups["k"] is not g
    for index, shown_index in [("k", '"k"'), (1, "1")]:
        start = s.add_group(1, GS({}, {}))
        with pytest.raises(ValueError, match=re.escape(f"Group with index `{shown_index}` already exists in the schema")):
            start.add_group(index, GS({}, {}))
    with pytest.raises(TypeError, match=re.escape("argument 'group_schema': 'dict' object cannot be cast as 'PyGroupSchema'")):
        s.add_group(2, {})


SCHEMAS = [
    pytest.param(lambda: empty_schema(), id="empty"),
    pytest.param(lambda: empty_schema(ST.Inferred), id="inferred"),
    pytest.param(lambda: make_full(), id="full"),
    pytest.param(lambda: S({i: group({i: ("Option[Union[Int, Float]]",)}) for i in range(30)},
                           group(edges={"é": ("Union[Duration, Null]", AT.Temporal)}), ST.Inferred), id="many"),
]


@pytest.mark.parametrize("make", SCHEMAS)
def test_schema_pickles(make):
    s = make()
    data = byte_form(s)
    for back in (S._from_bytes(data), pickle.loads(pickle.dumps(s)), copy.deepcopy(s), S._from_bytes(data + b"x")):
        assert back == s and back is not s
        assert back.schema_type == s.schema_type


def test_schema_byte_form():
    empty = struct.pack("<QQQI", 0, 0, 0, 1)
    assert byte_form(empty_schema()) == empty
    assert byte_form(empty_schema(ST.Inferred)) == empty[:-4] + struct.pack("<I", 0)
    s = empty_schema(groups={7: group(edges={"a": ("Null", AT.Categorical)})})
    assert byte_form(s) == (
        struct.pack("<Q", 1) + struct.pack("<Iq", 0, 7)
        + struct.pack("<QQ", 0, 1) + struct.pack("<IQ", 1, 1) + b"a" + tags("Null") + struct.pack("<I", 0)
        + struct.pack("<QQI", 0, 0, 1))


@pytest.mark.parametrize("data", [
    b"",
    struct.pack("<QQQ", 0, 0, 0),             # no schema type
    struct.pack("<QQQI", 0, 0, 0, 2),         # schema type out of range
    struct.pack("<QQQI", 1, 0, 0, 1),         # a group entry that is not there
], ids=["empty", "no-type", "type-2", "missing-group"])
def test_schema_from_bad_bytes(data):
    with pytest.raises(RuntimeError, match=re.escape("Failed to deserialize Schema")):
        S._from_bytes(data)
