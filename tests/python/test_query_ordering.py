"""Ordering end to end: sort, sort_by and median, their tie-break by index and their failures."""

import datetime
import math
import statistics
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import missing_attribute, nodes

MA = missing_attribute("age")


@pytest.fixture
def r(people):
    return people


def A0():
    return q.nodes().attribute("age").on_error_drop()


def V():
    return q.nodes().attribute("v")


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: A0().sort(), [(2, 20), (1, 35), (3, 50)]),
        (lambda: A0().sort().reverse_order(), [(3, 50), (1, 35), (2, 20)]),
        (lambda: A0().sort().take(2), [(2, 20), (1, 35)]),
        (lambda: A0().unorder().sort(), [(2, 20), (1, 35), (3, 50)]),
        (lambda: q.nodes().attribute("dept").on_error_drop().sort().drop_duplicates(), [(1, "eng"), (3, "ops")]),
        (lambda: A0().discard_index().sort(), [20, 35, 50]),
        (lambda: q.nodes().sort_by(q.nodes().attribute("name").reverse()), [2, 3, 4, 1]),
        (lambda: q.nodes().attribute("name").sort_by(A0().on_missing_drop()), [(2, "bob"), (1, "ann"), (3, "cid")]),
        (lambda: q.nodes().sort_by(A0().on_missing_replace(30)), [2, 4, 1, 3]),
        (lambda: q.nodes().sort_by(A0().greater_than(30).on_missing_replace(False)), [2, 4, 1, 3]),
        (lambda: A0().greater_than(30).sort_by(q.nodes().attribute("dept")), [(1, True), (2, False), (3, True)]),
    ],
    ids=[
        "sort", "reverse", "take", "unordered", "drop-duplicates", "bare", "sort-by-text", "sort-by-dropping",
        "sort-by-replacing", "sort-by-mask", "mask-lane-by-text",
    ],
)
def test_ordered_lanes(r, expression, expected):
    assert list(r.query(expression()).evaluate()) == expected


def test_first_of_a_sorted_lane_is_its_least(r):
    assert r.query(A0().sort().first()).evaluate() == (2, 20)


@pytest.mark.parametrize(
    "pairs, expression, expected",
    [
        # Equal values come out in the order of their node indices, not of their addresses.
        ([(3, {"v": 7}), (1, {"v": 7}), (2, {"v": 7})], lambda: V().sort(), [(1, 7), (2, 7), (3, 7)]),
        ([("b", {"v": 5}), ("c", {"v": 2}), ("a", {"v": 5})], lambda: V().sort(), [("c", 2), ("a", 5), ("b", 5)]),
        # Int 1 and Float 1.0 are equal: the index decides.
        ([(7, {"v": 1}), (2, {"v": 1.0})], lambda: V().sort(), [(2, 1.0), (7, 1)]),
        # A run whose node indices mix integers and texts keeps its lane order.
        ([(5, {"v": 1}), ("a", {"v": 1}), (3, {"v": 1})], lambda: V().sort(), [(5, 1), ("a", 1), (3, 1)]),
        # Integers and floats by exact value.
        ([(1, {"v": 2**53 + 1}), (2, {"v": float(2**53)}), (3, {"v": -0.5})], lambda: V().sort(),
         [(3, -0.5), (2, float(2**53)), (1, 2**53 + 1)]),
        ([(1, {"v": "b"}), (2, {"v": "a"}), (3, {"v": "B"}), (4, {"v": "ab"})], lambda: V().sort(),
         [(3, "B"), (2, "a"), (4, "ab"), (1, "b")]),
        ([(1, {"v": 2.5}), (2, {"v": -1.0}), (3, {"v": -0.0}), (4, {"v": 0.0})], lambda: V().sort(),
         [(2, -1.0), (3, -0.0), (4, 0.0), (1, 2.5)]),
        ([(2, {"v": float("inf")}), (1, {"v": float("-inf")})], lambda: V().sort(),
         [(1, float("-inf")), (2, float("inf"))]),
        # Equal keys: the node index decides; mask keys put false first.
        ([("y", {"k": 2}), ("x", {"k": 1}), ("a", {"k": 2})], lambda: q.nodes().sort_by(q.nodes().attribute("k")),
         ["x", "a", "y"]),
        ([(3, {"k": True}), (2, {"k": False}), (1, {"k": True})],
         lambda: q.nodes().sort_by(q.nodes().attribute("k").equal_to(True)), [2, 1, 3]),
        # Positions delivered descending: ties by position.
        ([(1, {"v": 3}), (2, {"v": 3}), (3, {"v": 1})], lambda: V().sort().enumerate().reverse_order().sort(),
         [(0, 1), (1, 3), (2, 3)]),
        # Expanded indices: equal names by (node, name); a run whose nodes mix kinds keeps its lane order.
        ([(3, {"b": 1, "a": 2}), (1, {"a": 3}), (2, {"b": 0})], lambda: q.nodes().attributes().sort(),
         [((1, "a"), "a"), ((3, "a"), "a"), ((2, "b"), "b"), ((3, "b"), "b")]),
        ([(3, {"b": 1, "a": 2}), ("x", {"a": 3}), (2, {"b": 0})], lambda: q.nodes().attributes().sort(),
         [((3, "a"), "a"), (("x", "a"), "a"), ((2, "b"), "b"), ((3, "b"), "b")]),
    ],
    ids=[
        "ties-by-node", "ties-by-text-node", "int-float-tie", "mixed-index-kinds", "exact-numbers", "bytes",
        "floats", "infinities", "sort-by-ties", "sort-by-mask-ties", "positional-ties", "expanded-ties",
        "expanded-mixed-kinds",
    ],
)
def test_order_and_tie_break(pairs, expression, expected):
    result = list(nodes(*pairs).query(expression()).evaluate())
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


def test_large_lanes_keep_the_same_order():
    count = 5000
    values = [(i * 7919) % 97 for i in range(count)]
    # Added in reverse, so the lane delivers ties against the order of their indices.
    record = rz.quorvel.PyQuorvel().add_nodes(
        [(i, {"v": values[i], "f": values[i] / 2, "t": str(values[i]).zfill(3)}) for i in reversed(range(count))]
    )
    expected = sorted(range(count), key=lambda i: (values[i], i))
    for name in ("v", "f", "t"):
        assert [i for i, _ in record.query(q.nodes().attribute(name).sort()).evaluate()] == expected
        assert list(record.query(q.nodes().sort_by(q.nodes().attribute(name))).evaluate()) == expected


@pytest.mark.parametrize("ids", ["ascending", "descending", "texts"])
@pytest.mark.parametrize(
    "make",
    [
        lambda i, rng: rng.randrange(100),
        lambda i, rng: rng.randrange(-2**40, 2**40) // 7 * 7,
        lambda i, rng: rng.choice([-0.0, 0.0, 2.5, -1e300, float("inf")]),
        lambda i, rng: rng.choice(["", "a", "ab", "b", "ba"]) + str(rng.randrange(3)),
        # Pieces of the lane of different kinds of values.
        lambda i, rng: rng.randrange(50) if i < 50_000 else rng.randrange(50) / 2,
    ],
    ids=["narrow-ints", "wide-ints", "floats", "texts", "ints-then-floats"],
)
def test_large_lanes_sort_by_value_then_index(make, ids):
    """Sorts over more elements than one pass of the pool takes, with ties
    everywhere, against a sort by (value, index) of the same pairs."""
    rng = random.Random(17)
    count = 100_000
    keys = {"ascending": lambda i: i, "descending": lambda i: count - i, "texts": lambda i: f"n{i % 1000:03}-{i}"}[ids]
    values = [make(i, rng) for i in range(count)]
    record = rz.quorvel.PyQuorvel().add_nodes([(keys(i), {"v": values[i]}) for i in range(count)])
    got = list(record.query(V().sort()).evaluate())
    expected = sorted(((keys(i), values[i]) for i in range(count)), key=lambda p: (p[1], p[0]))
    assert got == expected
    assert [type(v) for _, v in got] == [type(v) for _, v in expected]
    assert [math.copysign(1, v) for _, v in got if v == 0] == [math.copysign(1, v) for _, v in expected if v == 0]


@pytest.mark.parametrize("ids", ["ascending", "descending", "texts"])
@pytest.mark.parametrize(
    "make",
    [
        lambda i, rng: rng.choice(["", "a", "ab", "abcdefgh", "abcdefghi", "abcdefgh\x00", "b"]) + "x" * rng.randrange(2),
        lambda i, rng: "".join(rng.choice("ab") for _ in range(rng.randrange(12))),
        lambda i, rng: rng.randrange(-5, 5),
        # Code point order is the byte order of UTF-8.
        lambda i, rng: "".join(rng.choice("a\xe9\U0001f600zZ\x00~") for _ in range(rng.randrange(10))),
        lambda i, rng: "sharedprefix/" + "".join(rng.choice("ab") for _ in range(rng.randrange(4, 13))),
        # Ties few and far between: each run ordered by its own nodes' keys.
        lambda i, rng: "tie" if i % 1000 == 7 else f"{rng.randrange(2**40):x}",
    ],
    ids=["long-prefixes", "random-texts", "ints", "non-ascii", "one-prefix", "few-ties"],
)
def test_large_lanes_sort_by_key_then_index(make, ids):
    """The nodes by a key of each over more elements than one pass of the pool
    takes, with ties, texts equal in their first eight bytes and a NUL byte,
    against a sort by (key, index); the nodes filtered first (their keys then
    looked up by index) give the same order."""
    rng = random.Random(23)
    count = 100_000
    keys = {"ascending": lambda i: i, "descending": lambda i: count - i, "texts": lambda i: f"n{i % 1000:03}-{i}"}[ids]
    values = [make(i, rng) for i in range(count)]
    record = rz.quorvel.PyQuorvel().add_nodes([(keys(i), {"k": values[i]}) for i in range(count)])
    expected = [node for node, _ in sorted(((keys(i), values[i]) for i in range(count)), key=lambda p: (p[1], p[0]))]
    key = q.nodes().attribute("k")
    assert list(record.query(q.nodes().sort_by(key)).evaluate()) == expected
    assert list(record.query(q.nodes().filter(q.nodes().has_attribute("k")).sort_by(key)).evaluate()) == expected


@pytest.mark.parametrize(
    "spoil, kind, message",
    [
        (lambda rows: (rows[90_000][1].clear(), rows[70_000][1].clear()), q.MissingAttributeError,
         'operation `Attribute` failed at element `70000`: no attribute `"v"`'),
        # A failure raises before any pair is compared.
        (lambda rows: (rows[90_000][1].clear(), rows[70_000][1].update(v="x")), q.MissingAttributeError,
         'operation `Attribute` failed at element `90000`: no attribute `"v"`'),
        (lambda rows: rows[70_000][1].update(v="x"), q.IncomparableValuesAtError,
         'operation `Sort` failed at element `70000`: cannot compare value `0` at element `0` with value `"x"` at element `70000`'),
        (lambda rows: rows[70_000][1].update(v=float("nan")), q.IncomparableValuesAtError,
         "operation `Sort` failed at element `70000`: cannot compare value `0` at element `0` with value `NaN` at element `70000`"),
    ],
    ids=["missing-twice", "missing-after-text", "text", "nan"],
)
def test_a_large_lane_sorted_raises_its_first_failure_or_pair(spoil, kind, message):
    rows = [(i, {"v": i % 1000}) for i in range(100_000)]
    spoil(rows)
    with pytest.raises(kind) as caught:
        rz.quorvel.PyQuorvel().add_nodes(rows).query(V().sort()).evaluate()
    assert str(caught.value).splitlines()[0] == message


def test_a_large_lane_sorted_by_a_missing_key_raises_at_its_element():
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"k": str(i)} if i != 70_000 else {}) for i in range(100_000)])
    with pytest.raises(q.MissingAttributeError) as caught:
        record.query(q.nodes().sort_by(q.nodes().attribute("k"))).evaluate()
    assert "at element `70000`" in str(caught.value)


@pytest.mark.parametrize(
    "pairs, expression, kind, message",
    [
        ([(1, {"v": 1}), (2, {"v": "x"})], lambda: V().sort(), q.IncomparableValuesAtError,
         "operation `Sort` failed at element `2`: cannot compare value `1` at element `1` with value `\"x\"` at element `2`"),
        ([(1, {"v": float("nan")}), (2, {"v": 1})], lambda: V().sort(), q.IncomparableValuesAtError,
         "operation `Sort` failed at element `2`: cannot compare value `NaN` at element `1` with value `1` at element `2`"),
        ([(1, {"v": 1}), (2, {"v": "x"})], lambda: V().discard_index().sort(), q.IncomparableValuesError,
         "operation `Sort` failed: cannot compare values `1` and `\"x\"`"),
        ([("a", {"k": "x"}), ("b", {"k": 1})], lambda: q.nodes().sort_by(q.nodes().attribute("k")),
         q.IncomparableValuesAtError,
         "operation `SortBy` failed at element `\"b\"`: cannot compare value `\"x\"` at element `\"a\"` with value `1` at element `\"b\"`"),
        ([(1, {"k": 1}), (2, {})], lambda: q.nodes().sort_by(q.nodes().attribute("k").on_error_drop()),
         q.ArgumentMissingError, "operation `SortBy` failed at element `2`"),
        ([(i, {"k": str(i) if i != 70_000 else None}) for i in range(100_000)],
         lambda: q.nodes().sort_by(q.nodes().attribute("k")), q.IncomparableValuesAtError,
         'operation `SortBy` failed at element `70000`: cannot compare value `"0"` at element `0` with value `Null` '
         'at element `70000`'),
        # A NUL byte in a text value does not end the raised message.
        ([(1, {"v": "a\x00b"}), (2, {"v": 3})], lambda: V().sort(), q.IncomparableValuesAtError,
         'operation `Sort` failed at element `2`: cannot compare value `"a\x00b"` at element `1` with value `3` at element `2`\nhelp: '),
        ([(3, {"b": 1, "a": 2}), (1, {"a": 3, 4: 0}), (2, {"b": 0})],
         lambda: q.nodes().attributes().discard_value().index().sort(), q.IncomparableValuesAtError,
         'operation `Sort` failed at element `child(1, "a")`: cannot compare value `child(1, 4)` at element '
         '`child(1, 4)` with value `child(1, "a")` at element `child(1, "a")`'),
    ],
    ids=["values", "nan", "bare", "keys", "uncovered-key", "null-among-many-texts", "nul-in-text", "expanded-indices"],
)
def test_sort_failures_raise(pairs, expression, kind, message):
    with pytest.raises(kind) as caught:
        nodes(*pairs).query(expression()).evaluate()
    assert str(caught.value).startswith(message)


def test_a_failure_in_the_lane_or_the_key_raises(r):
    with pytest.raises(q.MissingAttributeError) as caught:
        r.query(q.nodes().attribute("age").sort()).evaluate()
    assert caught.value.args == (MA,)
    with pytest.raises(q.MissingAttributeError):
        r.query(q.nodes().sort_by(q.nodes().attribute("age"))).evaluate()
    # A failed element of the sorted lane itself travels under its key.
    items = list(r.query(q.nodes().attribute("age").sort_by(q.nodes().attribute("name"))).evaluate())
    assert [i for i, _ in items] == [1, 2, 3, 4] and type(items[3][1]) is q.MissingAttributeError


T0 = datetime.datetime(2024, 1, 1)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([35, 20, 50], 35.0),
        ([4, 1], 2.5),
        ([1, 2, 3, 4], 2.5),
        ([1, 2.5], 1.75),
        ([2, 2.0], 2.0),
        ([5], 5.0),
        ([1.5e308, 1.7e308], 1.6e308),
        ([T0, T0 + datetime.timedelta(seconds=1)], T0 + datetime.timedelta(milliseconds=500)),
        ([datetime.timedelta(seconds=3), datetime.timedelta(seconds=1), datetime.timedelta(seconds=2)],
         datetime.timedelta(seconds=2)),
    ],
    ids=["odd", "even", "four", "mixed", "equal", "one", "huge", "datetimes", "durations"],
)
def test_median(values, expected):
    record = nodes(*[(i, {"v": v}) for i, v in enumerate(values)])
    result = record.query(V().median()).evaluate()
    assert result == expected and type(result) is type(expected)
    assert record.query(V().discard_index().median()).evaluate() == expected


def test_median_answers_a_failure_as_its_value(r):
    result = r.query(q.nodes().attribute("name").median()).evaluate()
    assert type(result) is q.InvalidMedianValueError
    assert str(result).startswith('operation `Median` failed at element `1`: cannot calculate the median of value `"ann"`')
    assert "\nhelp: " in str(result)
    assert type(r.query(q.nodes().attribute("age").median()).evaluate()) is q.MissingAttributeError
    assert r.query(A0().filter(A0().greater_than(99)).median()).evaluate() is None
    mixed = nodes((1, {"v": 1}), (2, {"v": T0}))
    assert type(mixed.query(V().median()).evaluate()) is q.IncomparableValuesAtError
    assert type(mixed.query(V().discard_index().median()).evaluate()) is q.IncomparableValuesError


def _wide(make):
    """100,000 values (enough that a lane of them is read in pieces) from make(i, rng)."""
    rng = random.Random(5)
    return [make(i, rng) for i in range(100_000)]


@pytest.mark.parametrize(
    "values",
    [
        _wide(lambda i, rng: rng.randrange(100)),
        _wide(lambda i, rng: rng.randrange(-2**62, 2**62))[:-1],
        _wide(lambda i, rng: rng.choice([-0.0, 0.0, 1.5, -2.5])),
        _wide(lambda i, rng: rng.random() - 0.5),
        _wide(lambda i, rng: i if i < 50_000 else i + 0.5),
        _wide(lambda i, rng: -7),
        _wide(lambda i, rng: rng.randrange(-50, 50))[:-1],
        # The two middles fall in different buckets of the first byte read,
        # each held by some pieces of the lane only.
        _wide(lambda i, rng: i if i < 50_000 else 10**6 + i),
        _wide(lambda i, rng: -1.5 - i if i < 50_000 else 2.5e10 + i),
    ],
    ids=["ints-even", "wide-ints-odd", "signed-zeros", "floats", "ints-then-floats", "all-equal", "negative-ints-odd",
         "ints-parted", "floats-parted"],
)
def test_median_of_a_large_lane_as_of_its_values_held_whole(values):
    """The median of a lane read in pieces equals the one of the same values
    held whole (the bare lane), to the sign of a zero."""
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"v": v}) for i, v in enumerate(values)])
    got, whole = (record.query(e.median()).evaluate() for e in (V(), V().discard_index()))
    assert type(got) is float and got == whole and math.copysign(1, got) == math.copysign(1, whole)
    ordered = sorted(values)
    middle = len(values) // 2
    expected = ordered[middle] if len(values) % 2 else (ordered[middle - 1] + ordered[middle]) / 2
    assert got == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "make",
    [lambda i, rng: rng.randrange(-1000, 1000), lambda i, rng: rng.choice([-0.0, 0.5, -2.5, 1e-300])],
    ids=["ints", "floats"],
)
def test_median_of_a_large_lane_with_values_missing_on_some_nodes(make):
    """Nodes without the value dropped from a lane read in pieces: the median of the others."""
    values = _wide(make)
    rows = [(i, {"v": v} if i % 7 else {}) for i, v in enumerate(values)]
    got = rz.quorvel.PyQuorvel().add_nodes(rows).query(V().on_error_drop().median()).evaluate()
    present = sorted(v for i, v in enumerate(values) if i % 7)
    middle = len(present) // 2
    expected = present[middle] if len(present) % 2 else (present[middle - 1] + present[middle]) / 2
    assert got == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(
    "spoil, kind, at",
    [
        (lambda rows: rows[70_000][1].clear(), q.MissingAttributeError, "70000"),
        (lambda rows: rows[70_000][1].update(v=float("nan")), q.IncomparableValuesAtError, "70000"),
        (lambda rows: rows[0][1].update(v=float("nan")), q.IncomparableValuesAtError, "1"),
        (lambda rows: rows[99_999][1].update(v="x"), q.InvalidMedianValueError, "99999"),
    ],
    ids=["missing", "nan", "nan-first", "text"],
)
def test_median_of_a_large_lane_answers_its_first_failure(spoil, kind, at):
    rows = [(i, {"v": float(i % 1000)}) for i in range(100_000)]
    spoil(rows)
    result = rz.quorvel.PyQuorvel().add_nodes(rows).query(V().median()).evaluate()
    assert type(result) is kind and f"failed at element `{at}`" in str(result)


@pytest.mark.parametrize("at, value", [(70_001, float("nan")), (70_001, -float("nan")), (3, -float("nan")),
                                       (70_001, float("inf"))],
                         ids=["nan", "negative-nan", "negative-nan-first", "infinity"])
def test_median_of_a_filtered_lane_finds_a_nan_among_kept_rows(at, value):
    """Texts filtered out leave a selection over the cells; a NaN kept by it fails the median
    whatever its sign, and an infinity is a number like any other."""
    rows = [(i, {"v": "t" if i % 10 == 0 else float(i % 1000)}) for i in range(100_000)]
    rows[at][1]["v"] = value
    kept = V().filter(V().is_float()).median()
    result = rz.quorvel.PyQuorvel().add_nodes(rows).query(kept).evaluate()
    if math.isnan(value):
        assert type(result) is q.IncomparableValuesAtError
        assert str(result).startswith(f"operation `Median` failed at element `{at}`: cannot compare value `1` "
                                      f"at element `1` with value `NaN` at element `{at}`")
    else:
        assert result == statistics.median(r[1]["v"] for r in rows if type(r[1]["v"]) is float)
