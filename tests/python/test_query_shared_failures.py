"""A failure that many elements hold (a failed group's, broadcast to its members,
a failed member summed in groups of one, a failed key): every element still gets
an exception of its own, of the failure's class, with the failure's whole text."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

HELP = "help: drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`"


def cast_failure(node):
    return f"operation `Cast` failed at element `{node}`: cannot cast `inf` to Int"


def raised(*nodes):
    return "\n".join([f"operation `Raise` failed: {len(nodes)} failing element(s)",
                      *map(cast_failure, nodes), HELP])


# Groups by m: {0, 3} and {1, 4} fail (exp overflows, the cast fails), {2, 5} sums to 2 + 7.
G0, G1 = ("RaisedFailuresError", raised(0, 3)), ("RaisedFailuresError", raised(1, 4))


@pytest.fixture(scope="module")
def r():
    fs = [1000.0, 1001.0, 1.0, 1003.0, 1004.0, 2.0]
    return rz.quorvel.PyQuorvel().add_nodes([(i, {"f": f, "m": i % 3, "half": i // 3}) for i, f in enumerate(fs)])


def F():
    return q.nodes().attribute("f")


def M():
    return q.nodes().attribute("m")


def HALF():
    return q.nodes().attribute("half")


def spread():
    return F().group_by(M()).exp().cast(q.PyCastTarget.Int).on_error_raise().sum().broadcast()


def outcome(x):
    """(class name, text) of an exception, its text checked raised and in its repr; other values as they are."""
    if not isinstance(x, BaseException):
        return x
    text = str(x)
    assert type(x) is getattr(q, type(x).__name__) and x.args == (text,) and repr(x) == f"{type(x).__name__}({text!r})"
    with pytest.raises(type(x)) as caught:
        raise x
    assert str(caught.value) == text
    return type(x).__name__, text


def read(result):
    """Plain nested lists: a view's items, a grouped result's (key, result) pairs and then its key failures."""
    if isinstance(result, q.PyGroupedResult):
        return [(k, read(result[k])) for k in result] + [("key failures", read(iter(result.key_failures)))]
    if isinstance(result, (q.PyResultView, type(iter([])))):
        return [read(item) for item in result]
    if isinstance(result, tuple):
        return tuple(read(x) for x in result)
    return outcome(result)


def exceptions(result, found):
    """Appends every exception object in `result`, read as `read` reads it, to `found`."""
    if isinstance(result, q.PyGroupedResult):
        for k in result:
            exceptions(result[k], found)
        exceptions(iter(result.key_failures), found)
    elif isinstance(result, (q.PyResultView, tuple, type(iter([])))):
        for x in result:
            exceptions(x, found)
    elif isinstance(result, BaseException):
        found.append(result)
    return found


CASES = [
    # A broadcast hands out the members group by group, the other cases in node order.
    pytest.param(spread, [(0, G0), (3, G0), (1, G1), (4, G1), (2, 9), (5, 9)], id="broadcast"),
    pytest.param(lambda: F().group_by(M()).exp().cast(q.PyCastTarget.Int).on_error_raise().sum().broadcast_via(M()),
                 [(0, G0), (1, G1), (2, 9), (3, G0), (4, G1), (5, 9)], id="broadcast_via"),
    pytest.param(lambda: spread().errors(), [(0, G0), (3, G0), (1, G1), (4, G1)], id="errors-as-values"),
    pytest.param(lambda: spread().add(1), [(0, G0), (3, G0), (1, G1), (4, G1), (2, 10), (5, 10)], id="carried-on"),
    pytest.param(lambda: spread().group_by(HALF()),
                 [(0, [(0, G0), (1, G1), (2, 9)]), (1, [(3, G0), (4, G1), (5, 9)]), ("key failures", [])],
                 id="grouped-members"),
    pytest.param(lambda: spread().group_by(q.nodes().index()).sum(),
                 [(0, G0), (3, G0), (1, G1), (4, G1), (2, 9), (5, 9), ("key failures", [])], id="bucket-failures"),
    pytest.param(lambda: q.nodes().group_by(spread()).count(),
                 [(9, 2), ("key failures", [(0, G0), (1, G1), (3, G0), (4, G1)])], id="key-failures"),
    pytest.param(lambda: spread().group_by(HALF()).group_by(q.nodes().index()).sum(),
                 [(0, [(0, G0), (1, G1), (2, 9), ("key failures", [])]),
                  (1, [(3, G0), (4, G1), (5, 9), ("key failures", [])]), ("key failures", [])],
                 id="inner-bucket-failures"),
    pytest.param(lambda: q.nodes().group_by(HALF()).group_by(spread()).count(),
                 [(0, [(9, 1), ("key failures", [(0, G0), (1, G1)])]),
                  (1, [(9, 1), ("key failures", [(3, G0), (4, G1)])]), ("key failures", [])],
                 id="inner-key-failures"),
    pytest.param(lambda: F().exp().cast(q.PyCastTarget.Int),
                 [(0, ("InvalidCastError", cast_failure(0))), (1, ("InvalidCastError", cast_failure(1))), (2, 2),
                  (3, ("InvalidCastError", cast_failure(3))), (4, ("InvalidCastError", cast_failure(4))), (5, 7)],
                 id="failures-of-their-own"),
]


@pytest.mark.parametrize("expression, expected", CASES)
def test_each_element_holds_the_failure_whole(r, expression, expected):
    assert read(r.query(expression()).evaluate()) == expected


@pytest.mark.parametrize("expression", [case.values[0] for case in CASES], ids=[case.id for case in CASES])
def test_each_element_has_an_exception_of_its_own(r, expression):
    found = exceptions(r.query(expression()).evaluate(), [])
    assert found and len({id(e) for e in found}) == len(found)
