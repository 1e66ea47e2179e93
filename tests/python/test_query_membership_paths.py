"""Membership sets built from typed cells (texts without Nulls, integers), from literal lists
and from index literals held by address, against membership by value equality computed
here: random records with gaps (missing, Null, failed elements), every lane kind, sizes on
either side of a batch and past a morsel, after removals, indices int and str."""

import math
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

V = q.nodes().attribute("v")
W = q.nodes().attribute("w")
WD = W.on_error_drop()
NI = q.nodes().index


def key(value):
    """What membership compares: numbers by value across Int and Float (NaN alike, 2^63 as
    the largest Int), every other value by its kind and payload."""
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, int):
        return ("number", value)
    if isinstance(value, float):
        if math.isnan(value):
            return ("nan",)
        if value.is_integer():
            return ("number", 2**63 - 1 if value == 2.0**63 else int(value))
        return ("float", value)
    return ("text", value)


POOLS = {
    "texts": lambda rng: rng.choice(["", "a", "ab", "abcdefgh", "abcdefghijklmnopq", "x" * 70])
    + str(rng.randrange(40)),
    "ints": lambda rng: rng.randrange(300),
    "far-ints": lambda rng: rng.choice([2**62, -(2**63), 2**53 + 1]) + rng.randrange(50),
    "numbers": lambda rng: rng.choice([rng.randrange(60), float(rng.randrange(60)), 0.5, -0.0, float("nan")]),
    "mixed": lambda rng: rng.choice([rng.randrange(30), f"t{rng.randrange(30)}", rng.random() < 0.5, 2.0]),
}


def random_record(kind, size, seed, text_keys):
    """Nodes with `v` and `w` of one kind of values, each missing on some nodes and Null on
    others, then every seventh node removed."""
    rng = random.Random(seed)
    make = POOLS[kind]

    def cell():
        roll = rng.random()
        return "missing" if roll < 0.08 else None if roll < 0.14 else make(rng)

    rows = []
    for i in range(size):
        attributes = {name: value for name in ("v", "w") if (value := cell()) != "missing"}
        rows.append((f"n{i}" if text_keys else i, attributes))
    record = rz.quorvel.PyQuorvel().add_nodes(rows)
    return record.remove_nodes([index for n, (index, _) in enumerate(rows) if n % 7 == 3])


def evaluated(record, expression):
    """The lane as (index, value) pairs; a bare lane's elements under index None."""
    return [e if isinstance(e, tuple) else (None, e) for e in record.query(expression).evaluate()]


def plain(lane):
    """A lane with each failure as its class and text, to compare lanes."""
    return [(k, (type(v), v.args) if isinstance(v, Exception) else v) for k, v in lane]


def assert_membership(record, tested, argument_values, got):
    """`got` is the lane of `tested` in order, each element a member by value equality, or
    the element's own failure with its text."""
    members = {key(v) for v in argument_values}
    subject = evaluated(record, tested)
    assert [k for k, _ in got] == [k for k, _ in subject]
    for (_, mark), (_, value) in zip(got, subject):
        if isinstance(value, Exception):
            assert type(mark) is type(value) and mark.args == value.args
        else:
            assert mark is (key(value) in members)


ARGUMENTS = [
    pytest.param(lambda: WD, id="attribute"),
    pytest.param(lambda: WD.discard_index(), id="bare"),
    pytest.param(lambda: WD.filter(WD.is_null().not_()), id="selection"),
    pytest.param(lambda: WD.filter(WD.is_string()).add("!"), id="produced-texts"),
    pytest.param(lambda: WD.cache(), id="cached"),
]
SHAPES = [
    pytest.param(kind, size, seed, text_keys, id=f"{kind}-{size}-{'str' if text_keys else 'int'}")
    for kind, size, seed, text_keys in [
        ("texts", 255, 1, False),
        ("texts", 257, 2, True),
        ("ints", 256, 3, True),
        ("far-ints", 300, 4, False),
        ("numbers", 257, 5, False),
        ("mixed", 255, 6, True),
    ]
]


@pytest.mark.parametrize("kind, size, seed, text_keys", SHAPES)
@pytest.mark.parametrize("argument", ARGUMENTS)
def test_is_in_a_lane_tests_by_value_equality(kind, size, seed, text_keys, argument):
    record = random_record(kind, size, seed, text_keys)
    values = [v for _, v in evaluated(record, argument())]
    for tested in (V, V.on_error_drop().discard_index(), V.add("!") if kind == "texts" else V.abs()):
        assert_membership(record, tested, values, evaluated(record, tested.is_in(argument())))


@pytest.mark.parametrize("kind, size, seed, text_keys", SHAPES)
def test_is_in_a_literal_list_tests_by_value_equality(kind, size, seed, text_keys):
    record = random_record(kind, size, seed, text_keys)
    values = [v for _, v in evaluated(record, WD)][::3]
    assert_membership(record, V, values, evaluated(record, V.is_in(values)))


@pytest.mark.parametrize("kind", ["texts", "ints"])
def test_is_in_a_lane_past_a_morsel(kind):
    # Evaluated in pieces: every piece tests against the whole argument.
    record = random_record(kind, 70_000, 9, kind == "ints")
    values = [v for _, v in evaluated(record, WD)]
    assert_membership(record, V, values, evaluated(record, V.is_in(WD)))
    kept = evaluated(record, V.filter(V.is_in(WD)))
    members = {key(v) for v in values}
    expected = [(k, v) for k, v in evaluated(record, V) if isinstance(v, Exception) or key(v) in members]
    assert plain(kept) == plain(expected)


def test_a_failed_argument_fails_every_test_with_its_first_failure():
    record = random_record("texts", 257, 11, False)
    first = next(v for _, v in evaluated(record, W) if isinstance(v, Exception))
    with pytest.raises(type(first)) as raised:
        evaluated(record, V.is_in(W))
    assert raised.value.args == first.args


@pytest.fixture(scope="module", params=[False, True], ids=["int-keys", "str-keys"])
def indexed(request):
    record = random_record("ints", 600, 21, request.param)
    return record, list(record.node_indices())


def index_names(rng, present, text_keys):
    """Some names of present nodes, some of removed or never-added ones, of both kinds."""
    names = rng.sample(present, 40)
    names += [f"n{i}" for i in (3, 10, 9999)] + [3, 10, 9999]
    return names + [str(n) for n in names[:5] if not isinstance(n, str)]


@pytest.mark.parametrize(
    "tested",
    [
        pytest.param(lambda: NI(), id="index"),
        pytest.param(lambda: NI().filter(V.on_error_drop().is_int()), id="selection"),
        pytest.param(lambda: q.edges().via_source_node().index(), id="edge-sources"),
        pytest.param(lambda: NI().add("x"), id="computed"),
    ],
)
def test_is_in_index_literals_by_identifier(indexed, tested):
    record, present = indexed
    record = record.add_edges([(present[i], present[-1 - i], {}) for i in range(0, 300, 3)])
    rng = random.Random(5)
    text_keys = isinstance(present[0], str)
    names = index_names(rng, present, text_keys)
    # Computed index values name no node: literals equal to them are members by value.
    names += [f"{n}x" for n in rng.sample(present, 10)] if text_keys else []
    members = {(type(n), n) for n in names}
    got = evaluated(record, tested().is_in(names))
    subject = evaluated(record, tested())
    assert [k for k, _ in got] == [k for k, _ in subject]
    for (_, mark), (_, value) in zip(got, subject):
        if isinstance(value, Exception):
            assert type(mark) is type(value) and mark.args == value.args
        else:
            assert mark is ((type(value), value) in members)


def test_a_filter_by_index_literals_keeps_the_named_nodes_in_record_order(indexed):
    record, present = indexed
    names = index_names(random.Random(8), present, isinstance(present[0], str))
    wanted = {(type(n), n) for n in names}
    kept = evaluated(record, NI().filter(NI().is_in(names)))
    assert kept == [(i, i) for i in present if (type(i), i) in wanted]
    assert evaluated(record, q.nodes().filter(NI().is_in(names)).index()) == kept


def test_index_literals_over_a_record_past_a_morsel():
    n = 70_000
    record = rz.quorvel.PyQuorvel().add_nodes([(f"p{i}", {}) for i in range(n)]).remove_nodes(["p5", "p70"])
    names = ["p5", "p6", "p69999", "p70", "p65536", "nobody"]
    kept = evaluated(record, NI().filter(NI().is_in(names)))
    assert kept == [(i, i) for i in ("p6", "p65536", "p69999")]
