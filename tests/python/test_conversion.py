import datetime as dt
import enum
import re

import numpy as np
import pytest

from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo.querying import PyCastTarget as CastTarget
from rozodudo._rozodudo.schema import PyAttributeDataType as AttributeDataType
from rozodudo._rozodudo.schema import PyAttributeType as AttributeType

Q = qv.PyQuorvel


def roundtrip(value):
    return Q().add_node(1, {"v": value}).node(1).attribute("v")


class Colour(enum.IntEnum):
    RED = 3


class Name(str, enum.Enum):
    A = "alpha"


@pytest.mark.parametrize("value,expected,kind", [
    ("text", "text", str),
    ("", "", str),
    ("ünïcode ✓", "ünïcode ✓", str),
    (0, 0, int),
    (-(2**63), -(2**63), int),
    (2**63 - 1, 2**63 - 1, int),
    (1.5, 1.5, float),
    (float("inf"), float("inf"), float),
    (True, True, bool),
    (False, False, bool),
    (None, None, type(None)),
    (dt.datetime(2024, 2, 29, 13, 14, 15, 123456), dt.datetime(2024, 2, 29, 13, 14, 15, 123456), dt.datetime),
    (dt.datetime(1, 1, 1), dt.datetime(1, 1, 1), dt.datetime),
    (dt.timedelta(seconds=-1.5), dt.timedelta(days=-1, seconds=86398, microseconds=500000), dt.timedelta),
    (dt.timedelta(days=3, microseconds=7), dt.timedelta(days=3, microseconds=7), dt.timedelta),
    (Colour.RED, 3, int),
    (Name.A, "alpha", str),
    (np.float64(2.5), 2.5, float),
    (np.int64(7), 7, int),
    (np.bool_(True), True, bool),
], ids=lambda v: repr(v)[:30])
def test_value_round_trips(value, expected, kind):
    out = roundtrip(value)
    assert out == expected and type(out) is kind


def test_nan_round_trips():
    out = roundtrip(float("nan"))
    assert out != out


@pytest.mark.parametrize("value,exc,text", [
    (dt.date(2024, 1, 1), RuntimeError, "Failed to convert 2024-01-01 into Value"),
    (object, RuntimeError, "Failed to convert <class 'object'> into Value"),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), TypeError,
     "argument 'attributes': expected a datetime without tzinfo"),
    (2**63, OverflowError, None),
    ("\ud800", UnicodeEncodeError, None),
], ids=["date", "type-object", "aware-datetime", "too-large-int", "lone-surrogate"])
def test_value_refusals(value, exc, text):
    with pytest.raises(exc) as info:
        Q().add_node(1, {"v": value})
    if text is not None:
        assert info.value.args[0] == text


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_unprintable_objects_are_named_by_type():
    class Unprintable:
        def __str__(self):
            raise ValueError("no")

    with pytest.raises(RuntimeError) as info:
        Q().add_node(1, {"v": Unprintable()})
    assert info.value.args[0] == "Failed to convert <unprintable Unprintable object> into Value"


def hostile(interrupt, *methods, base=object, args=()):
    """An object whose named special methods raise `interrupt`."""
    def fail(*_):
        raise interrupt("from a callback")
    return type("Hostile", (base,), {m: fail for m in methods})(*args)


def hook_error_that_cannot_be_worded(interrupt):
    error = hostile(interrupt, "__str__", base=Exception)

    def hook(*_):
        raise error
    return type("Plugin", (), {"pre_add_nodes": staticmethod(hook)})()


# A KeyboardInterrupt or SystemExit from a callback is the user's, never the
# answer of a probe or of the wording of an error: it reaches the caller as it is.
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", [
    lambda i: Q().add_node(1, {"v": hostile(i, "__str__")}),
    lambda i: Q().add_node(1, {"v": hostile(i, "__repr__")}),
    lambda i: Q().add_node(1, {"v": hostile(i, "__index__")}),
    lambda i: Q().add_node(1, {"v": hostile(i, "__float__")}),
    lambda i: Q().contains_node(hostile(i, "__str__", base=bytes, args=(b"k",))),
    lambda i: AttributeDataType(hostile(i, "__str__"), AttributeType.Unstructured),
    lambda i: CastTarget.Int == hostile(i, "__index__"),
    lambda i: Q().add_nodes(hostile(i, "__iter__")),
    lambda i: Q().add_nodes(hostile(i, "__len__", base=list, args=([(1, {})],))),
    lambda i: Q().add_node(1, {}).remove_nodes(hostile(i, "__index__")),
    lambda i: Q().add_node(1, {}).remove_nodes(hostile(i, "__iter__")),
    lambda i: Q().add_plugin("p", hook_error_that_cannot_be_worded(i)).add_node(1, {}),
], ids=["value_str", "value_repr", "value_int_probe", "value_float_probe", "identifier_str",
        "data_type_str", "enum_equality", "source_iter", "source_length", "selection_int_probe",
        "selection_iter", "hook_error_str"])
def test_interrupts_from_callbacks_reach_the_caller(call, interrupt):
    with pytest.raises(interrupt, match="from a callback"):
        call(interrupt)


@pytest.mark.parametrize("index,exc,text", [
    (b"x", TypeError, "Failed to convert b'x' into Identifier"),
    (1.0, RuntimeError, "Cannot convert `1` into `Identifier`"),
    (None, RuntimeError, "Cannot convert `Null` into `Identifier`"),
    (object(), RuntimeError, None),
], ids=["bytes", "float", "none", "object"])
def test_identifier_refusals(index, exc, text):
    with pytest.raises(exc) as info:
        Q().contains_node(index)
    if text is not None:
        assert info.value.args[0].endswith(text)


def test_text_and_integer_identifiers_differ():
    r = Q().add_node(1, {}).add_node("1", {})
    assert r.node_indices() == [1, "1"]
    assert r.node(1).index() == 1 and r.node("1").index() == "1"


def test_first_object_decides_for_its_type():
    # An unsigned 64-bit integer beyond the signed range fails the int probe and
    # passes the float probe: its type converts to Float from then on.
    big = np.uint64(2**64 - 1)
    assert type(roundtrip(big)) is float
    assert type(roundtrip(np.uint64(1))) is float


def test_attributes_come_back_with_every_kind():
    attributes = {"s": "x", "i": 1, "f": 0.5, "b": False, "n": None,
                  "d": dt.datetime(2020, 5, 17), "t": dt.timedelta(hours=1), 7: "int key"}
    assert Q().add_node(1, attributes).node(1).attributes() == attributes


@pytest.mark.parametrize("call,exc,text", [
    (lambda: Q().node(1), IndexError, "Cannot find node with index `1`"),
    (lambda: Q().add_node(1, {}).add_node(1, {}), ValueError, "Node with index `1` already exists"),
    (lambda: Q().add_node(1, {}).node(1).attribute("x"), KeyError, 'Attribute `"x"` does not exist on node `1`'),
    (lambda: Q().add_node(1, {"a": 1}).freeze_schema().add_node(2, {"a": "x"}), ValueError, None),
    (lambda: Q().add_group(1).add_group(1), ValueError, "Group with index `1` already exists"),
], ids=["not-found", "already-exists", "attribute", "schema", "group-exists"])
def test_record_errors_as_python_exceptions(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert info.value.args == (text,)
