import copy
import pickle
import re
import struct

import pytest

from rozodudo._rozodudo.quorvel import PyEdgeIndex
from test_module import siphash13


def edge(tag: int, offset: int) -> PyEdgeIndex:
    return PyEdgeIndex._from_bytes(struct.pack("<QI", tag, offset))


def expected_hash(tag: int, offset: int) -> int:
    h = siphash13(struct.pack("<QI", tag, offset))
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h in (-1, -2) else h


INDICES = [
    pytest.param(0, 0, "0000000000000000:0", id="zero"),
    pytest.param(1, 2, "0000000000000001:2", id="small"),
    pytest.param(31, 7, "000000000000001f:7", id="hex-digit"),
    pytest.param(0xDEADBEEF, 4_000_000_000, "00000000deadbeef:4000000000", id="lower-case"),
    pytest.param(2**64 - 1, 2**32 - 1, "ffffffffffffffff:4294967295", id="largest"),
]


@pytest.mark.parametrize("tag,offset,text", INDICES)
def test_text_forms(tag, offset, text):
    e = edge(tag, offset)
    assert str(e) == text
    assert repr(e) == f"EdgeIndex({text})"


@pytest.mark.parametrize("tag,offset,text", INDICES)
def test_byte_form_round_trips_and_pickles_through_from_bytes(tag, offset, text):
    e = edge(tag, offset)
    function, (data,) = e.__reduce__()
    assert function == PyEdgeIndex._from_bytes
    assert data == struct.pack("<QI", tag, offset) and len(data) == 12
    for back in (function(data), pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e)):
        assert back == e and str(back) == text


@pytest.mark.parametrize("tag,offset,text", INDICES)
def test_hash_is_siphash13_of_tag_then_offset(tag, offset, text):
    assert hash(edge(tag, offset)) == expected_hash(tag, offset)


def test_from_bytes_ignores_bytes_after_the_twelfth():
    assert edge(1, 2) == PyEdgeIndex._from_bytes(struct.pack("<QI", 1, 2) + b"\xff")
    assert PyEdgeIndex._from_bytes(data=struct.pack("<QI", 1, 2)) == edge(1, 2)


@pytest.mark.parametrize("data", [b"", b"\x01" * 8, b"\x01" * 11], ids=["empty", "tag-only", "eleven"])
def test_short_input_fails_to_deserialize(data):
    with pytest.raises(RuntimeError, match=re.escape("Failed to deserialize EdgeIndex")):
        PyEdgeIndex._from_bytes(data)


class BytesSubclass(bytes):
    pass


def test_from_bytes_takes_bytes_and_subclasses_only():
    assert PyEdgeIndex._from_bytes(BytesSubclass(struct.pack("<QI", 3, 4))) == edge(3, 4)
    for data, name in [(bytearray(12), "bytearray"), ("0" * 12, "str"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=re.escape(f"argument 'data': '{name}' object cannot be cast as 'PyBytes'")):
            PyEdgeIndex._from_bytes(data)
    with pytest.raises(TypeError):
        PyEdgeIndex._from_bytes()


@pytest.mark.parametrize("a,b,equal", [
    ((1, 2), (1, 2), True),
    ((1, 2), (1, 3), False),
    ((1, 2), (2, 2), False),
    ((2**32, 0), (0, 0), False),  # the tag's high half counts
], ids=["same", "offset-differs", "tag-differs", "high-tag"])
def test_equality_by_tag_and_offset(a, b, equal):
    x, y = edge(*a), edge(*b)
    assert x is not y
    assert (x == y) is equal and (x != y) is (not equal)
    if equal:
        assert hash(x) == hash(y) and {x: 1}[y] == 1


@pytest.mark.parametrize("other", [0, 1, (1, 2), "0000000000000001:2", None], ids=repr)
def test_no_comparison_with_other_types(other):
    e = edge(1, 2)
    assert (e == other) is False and (e != other) is True


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": edge(1, 2), "b": edge(1, 3)})


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        PyEdgeIndex()
    assert PyEdgeIndex._from_bytes.__text_signature__ == "(data)"
