import re

import pytest

from rozodudo._rozodudo import datatype as dt

PLAIN = [dt.PyString, dt.PyInt, dt.PyFloat, dt.PyBool, dt.PyDateTime, dt.PyDuration, dt.PyNull,
         dt.PyAny]


@pytest.mark.parametrize("cls", PLAIN, ids=lambda c: c.__name__)
def test_plain_classes_take_no_arguments(cls):
    a, b = cls(), cls()
    assert a is not b and type(a) is cls
    assert a != b  # identity equality: the classes define no comparison
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(x=1)


def test_union_holds_its_members_in_order():
    u = dt.PyUnion(dt.PyInt(), dt.PyFloat())
    assert type(u.left) is dt.PyInt and type(u.right) is dt.PyFloat
    assert u.left is not u.left  # every read builds a new object
    u2 = dt.PyUnion(right=dt.PyString(), left=dt.PyInt())
    assert type(u2.left) is dt.PyInt and type(u2.right) is dt.PyString
    same = dt.PyUnion(dt.PyInt(), dt.PyInt())
    assert type(same.left) is type(same.right) is dt.PyInt


def test_nested_types_come_back_unchanged():
    o = dt.PyOption(dt.PyOption(dt.PyInt()))
    assert type(o.datatype) is dt.PyOption and type(o.datatype.datatype) is dt.PyInt
    u = dt.PyUnion(dt.PyOption(dt.PyInt()), dt.PyUnion(dt.PyString(), dt.PyNull()))
    assert type(u.left.datatype) is dt.PyInt
    assert type(u.right.left) is dt.PyString and type(u.right.right) is dt.PyNull
    o2 = dt.PyOption(datatype=dt.PyUnion(dt.PyInt(), dt.PyFloat()))
    assert type(o2.datatype.left) is dt.PyInt and type(o2.datatype.right) is dt.PyFloat


def test_very_deep_nesting_does_not_overflow():
    t = dt.PyInt()
    for _ in range(100_000):
        t = dt.PyOption(t)
    for _ in range(10):
        t = t.datatype
    assert type(t) is dt.PyOption


@pytest.mark.parametrize("call,shown", [
    (lambda: dt.PyUnion(1, dt.PyInt()), "1"),
    (lambda: dt.PyUnion(dt.PyInt(), "Int"), "Int"),
    (lambda: dt.PyOption(3), "3"),
    (lambda: dt.PyOption(dt.PyInt), "<class 'rozodudo._rozodudo.datatype.PyInt'>"),
])
def test_non_data_type_members_are_refused(call, shown):
    with pytest.raises(RuntimeError, match=re.escape(f"Failed to convert {shown} into DataType")):
        call()


@pytest.mark.parametrize("call", [
    lambda: dt.PyUnion(dt.PyInt()),
    lambda: dt.PyUnion(dt.PyInt(), dt.PyInt(), dt.PyInt()),
    lambda: dt.PyOption(),
    lambda: dt.PyOption(dt.PyInt(), inner=dt.PyInt()),
])
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_properties_are_read_only():
    u = dt.PyUnion(dt.PyInt(), dt.PyFloat())
    with pytest.raises(AttributeError):
        u.left = dt.PyInt()
