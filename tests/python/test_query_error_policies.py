"""Error policies end to end: failed elements dropped or raised, on every lane form."""

import collections
import datetime as dt
import functools
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

# The fixture record (nodes 1 to 4, node 4 without an age) and its helpers.
from test_query_element_operations import age, evaluate, record  # noqa: F401


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().on_error_drop(), {1: 35, 2: 20, 3: 50}),
        (lambda: age().divide(0).on_error_drop(), {}),
        (lambda: age().greater_than(30).on_error_drop(), {1: True, 2: False, 3: True}),
        (lambda: age().on_error_drop().divide(5), {1: 7.0, 2: 4.0, 3: 10.0}),
        (lambda: age().filter(age().greater_than(30)).on_error_drop(), {1: 35, 3: 50}),
    ],
    ids=["values", "every-element-failed", "masks", "then-arithmetic", "after-filter"],
)
def test_drop_on_indexed_lanes(record, query, expected):
    assert dict(evaluate(record, query())) == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().on_error_drop().discard_index(), [35, 20, 50]),
        (lambda: age().discard_index().on_error_drop(), [35, 20, 50]),
        (lambda: age().greater_than(30).discard_index().on_error_drop(), [True, False, True]),
    ],
    ids=["values-then-bare", "bare-values", "bare-masks"],
)
def test_drop_on_bare_lanes(record, query, expected):
    assert list(evaluate(record, query())) == expected


def test_drop_on_single_elements(record):
    # A failed single or definite element becomes absent; a sound one stays.
    assert evaluate(record, age().max().on_error_drop()) is None
    assert evaluate(record, age().on_error_drop().max()) == 50
    assert evaluate(record, q.nodes().count().on_error_drop()) == 4


def test_dropped_mask_argument_needs_a_missing_policy(record):
    mask = age().greater_than(30).on_error_drop()
    result = list(evaluate(record, q.nodes().filter(mask)))
    assert result[:2] == [1, 3] and len(result) == 3
    assert type(result[2]).__name__ == "ArgumentMissingError"
    assert "argument did not cover this index" in str(result[2])
    assert sorted(evaluate(record, q.nodes().filter(mask.on_missing_drop()))) == [1, 3]
    assert sorted(evaluate(record, q.nodes().filter(mask.on_missing_replace(False)))) == [1, 3]


def _plain(items):
    return [(type(x).__name__, str(x)) if isinstance(x, Exception) else x for x in items]


# A filter by a mask that drops what it does not cover removes those elements, as a
# mask replacing them by false does; the mask's own failures stay in their places.
@pytest.mark.parametrize(
    "size, missing, failing",
    [
        (300, lambda i: i % 10 == 3, lambda i: False),
        (600, lambda i: i in (0, 255, 256, 511, 512, 599), lambda i: i % 50 == 7),
        (520, lambda i: i >= 256, lambda i: i == 3),
    ],
    ids=["scattered", "batch-edges-with-failures", "second-batch-uncovered"],
)
def test_filter_by_dropping_mask_matches_false(size, missing, failing):
    r = rz.quorvel.PyQuorvel()
    for i in range(size):
        r = r.add_node(i, {} if missing(i) else {"v": "text" if failing(i) else i % 100})
    mask = q.nodes().attribute("v").on_error_drop().greater_than(50)
    dropped = _plain(r.query(q.nodes().filter(mask.on_missing_drop())).evaluate())
    replaced = _plain(r.query(q.nodes().filter(mask.on_missing_replace(False))).evaluate())
    assert dropped == replaced
    kept = [i for i in range(size) if not missing(i) and not failing(i) and i % 100 > 50]
    assert sorted(x for x in dropped if isinstance(x, int)) == kept
    assert sum(isinstance(x, tuple) for x in dropped) == sum(not missing(i) and failing(i) for i in range(size))


def test_drop_in_plans(record):
    assert age().on_error_drop().explain().splitlines()[0] == "Drop"


DIVIDE_LINES = {f"operation `Divide` failed at element `{n}`: cannot divide `{a}` by zero" for n, a in
                [(1, 35), (2, 20), (3, 50)]}
RAISE_HELP = "help: drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`"


def test_raise_gathers_every_failure(record):
    with pytest.raises(q.RaisedFailuresError) as caught:
        evaluate(record, age().on_error_drop().divide(0).on_error_raise())
    lines = str(caught.value).splitlines()
    assert lines[0] == "operation `Raise` failed: 3 failing element(s)"
    assert set(lines[1:4]) == DIVIDE_LINES
    assert lines[4:] == [RAISE_HELP]


def test_raise_on_a_single_element_lists_one(record):
    # Never the inner kind's class: the single failure is listed like any other.
    with pytest.raises(q.RaisedFailuresError) as caught:
        evaluate(record, age().max().on_error_raise())
    assert str(caught.value).splitlines()[:2] == [
        "operation `Raise` failed: 1 failing element(s)",
        'operation `Attribute` failed at element `4`: no attribute `"age"`',
    ]


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().on_error_drop().on_error_raise(), {1: 35, 2: 20, 3: 50}),
        (lambda: age().on_error_drop().discard_index().on_error_raise(), [35, 20, 50]),
        (lambda: age().on_error_drop().max().on_error_raise(), 50),
    ],
    ids=["indexed", "bare", "single"],
)
def test_raise_passes_a_sound_lane(record, query, expected):
    result = evaluate(record, query())
    assert (dict(result) if isinstance(expected, dict) else list(result) if isinstance(expected, list) else result) == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().on_error_drop().divide(0).on_error_replace(-1), {1: -1, 2: -1, 3: -1}),
        (lambda: age().on_error_replace(0), {1: 35, 2: 20, 3: 50, 4: 0}),
        (lambda: age().on_error_replace("none"), {1: 35, 2: 20, 3: 50, 4: "none"}),
        (lambda: age().on_error_replace(q.nodes().attribute("name")), {1: 35, 2: 20, 3: 50, 4: "dee"}),
        (lambda: age().on_error_replace(age().on_error_drop().on_missing_drop()), {1: 35, 2: 20, 3: 50}),
        (lambda: age().on_error_replace(age().on_error_drop().on_missing_replace(9)), {1: 35, 2: 20, 3: 50, 4: 9}),
        (lambda: age().on_error_replace(None), {1: 35, 2: 20, 3: 50, 4: None}),
        (lambda: age().divide(2).on_error_replace(None), {1: 17.5, 2: 10.0, 3: 25.0, 4: None}),
    ],
    ids=["every-element", "literal", "other-type", "keyed", "uncovered-dropped", "uncovered-replaced", "null-ints",
         "null-floats"],
)
def test_replace_on_indexed_lanes(record, query, expected):
    result = dict(evaluate(record, query()))
    assert result == expected
    assert all(type(result[k]) is type(v) for k, v in expected.items())


def test_replacing_null_reads_as_null_downstream(record):
    # The replaced cell is a Null, not the number its cell holds.
    result = dict(evaluate(record, age().divide(2).on_error_replace(None).add(1)))
    assert {k: result[k] for k in (1, 2, 3)} == {1: 18.5, 2: 11.0, 3: 26.0}
    assert "Cannot add `1` to `Null`" in str(result[4])


def name_as_int():
    return q.nodes().attribute("name").cast(q.PyCastTarget.Int)


# Node 4's own failure is MissingAttribute; every replacement below fails
# there with another kind, which is released.
@pytest.mark.parametrize(
    "replacement",
    [
        lambda record: age().divide(0),
        lambda record: name_as_int(),
        lambda record: age().on_error_drop().max().divide(0),
        lambda record: q.nodes().count().divide(0),
        lambda record: record.query(name_as_int()),
        lambda record: age().on_error_drop().on_missing_replace(q.nodes().count().divide(0)),
        lambda record: age().on_error_drop().on_missing_replace(
            age().on_error_drop().on_missing_replace(name_as_int())),
    ],
    ids=["keyed-same-kind", "keyed", "single", "definite", "series", "missing-replaced", "missing-replace-chain"],
)
def test_replace_keeps_the_elements_own_failure(record, replacement):
    result = dict(evaluate(record, age().on_error_replace(replacement(record))))
    assert type(result[4]) is q.MissingAttributeError
    assert result[4].args[0].startswith("operation `Attribute` failed at element `4`")
    assert {k: result[k] for k in (1, 2, 3)} == {1: 35, 2: 20, 3: 50}


def test_replace_on_masks_keeps_the_elements_own_failure(record):
    masks = dict(evaluate(record, age().greater_than(30).on_error_replace(name_as_int().greater_than(0))))
    assert type(masks[4]) is q.MissingAttributeError
    assert {k: masks[k] for k in (1, 2, 3)} == {1: True, 2: False, 3: True}


def test_replace_on_bare_and_single_lanes(record):
    assert list(evaluate(record, age().discard_index().on_error_replace(7))) == [35, 20, 50, 7]
    assert evaluate(record, age().max().on_error_replace(7)) == 7
    assert age().on_error_replace(0).explain().splitlines()[0] == "Replace"


def failing():
    return age().on_error_drop().divide(0)


@pytest.mark.parametrize(
    "condition",
    [lambda: False, lambda: q.nodes().count().greater_than(5)],
    ids=["literal", "single-lane"],
)
def test_raise_when_false_passes_the_lane(record, condition):
    result = dict(evaluate(record, failing().on_error_raise_when(condition())))
    assert sorted(result) == [1, 2, 3]
    assert all(type(v).__name__ == "DivisionByZeroError" for v in result.values())


@pytest.mark.parametrize(
    "condition",
    [lambda: True, lambda: q.nodes().count().greater_than(2)],
    ids=["literal", "single-lane"],
)
def test_raise_when_true_raises(record, condition):
    with pytest.raises(q.RaisedFailuresError) as caught:
        evaluate(record, failing().on_error_raise_when(condition()))
    lines = str(caught.value).splitlines()
    # Raising is the plain raise, whatever decided it.
    assert lines[0] == "operation `Raise` failed: 3 failing element(s)"
    assert set(lines[1:4]) == DIVIDE_LINES


def test_raise_when_takes_one_condition_for_the_lane():
    with pytest.raises(TypeError, match="not applicable"):
        failing().on_error_raise_when(age().greater_than(3))
    assert failing().on_error_raise_when(True).explain().splitlines()[-1] == "└─ condition: true"


def test_errors_kind_and_name_read_the_failures(record):
    errors = age().on_error_drop().divide(0).errors()
    failures = dict(evaluate(record, errors))
    assert sorted(failures) == [1, 2, 3]
    assert all(type(v).__name__ == "DivisionByZeroError" for v in failures.values())
    kinds = dict(evaluate(record, errors.kind()))
    assert repr(kinds[1]) == "FailureKind.DivisionByZero"
    assert kinds[1] == kinds[3]
    assert dict(evaluate(record, errors.kind().name())) == {1: "DivisionByZero", 2: "DivisionByZero",
                                                           3: "DivisionByZero"}


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().on_error_drop().errors(), {}),
        (lambda: age().greater_than(30).errors().kind().name(), {4: "MissingAttribute"}),
        (lambda: age().discard_value().errors().kind().name(), {4: "MissingAttribute"}),
        (lambda: age().discard_index().errors().kind().name(), ["MissingAttribute"]),
        (lambda: age().greater_than(30).discard_index().errors().kind().name(), ["MissingAttribute"]),
        (lambda: age().max().errors().kind().name(), "MissingAttribute"),
        (lambda: age().on_error_drop().max().errors(), None),
    ],
    ids=["sound-lane", "masks", "units", "bare", "bare-masks", "single", "single-sound"],
)
def test_errors_on_every_lane(record, query, expected):
    result = evaluate(record, query())
    assert (dict(result) if isinstance(expected, dict) else list(result) if isinstance(expected, list) else result) == expected


def kinds():
    return age().errors().kind()


# A failure kind read from a result is the literal of the rules over kinds.
@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda kind: kinds().equal_to(kind), {4: True}),
        (lambda kind: kinds().not_equal_to(kind), {4: False}),
        (lambda kind: kinds().is_in([kind]), {4: True}),
        (lambda kind: kinds().on_error_replace(kind).name(), {4: "MissingAttribute"}),
        (lambda kind: kinds().transition(q.PyValueTarget.FailureKindIndex).equal_to(kind), {4: True}),
        (lambda kind: kinds().transition(q.PyValueTarget.FailureKindIndex).is_in([kind]), {4: True}),
    ],
    ids=["equal-to", "not-equal-to", "is-in", "replace", "index-equal-to", "index-is-in"],
)
def test_a_failure_kind_is_a_literal_on_a_lane_of_kinds(record, query, expected):
    kind = dict(evaluate(record, kinds()))[4]
    assert type(kind) is q.PyFailureKind
    assert dict(evaluate(record, query(kind))) == expected


def test_a_failure_kind_literal_must_be_one(record):
    with pytest.raises(TypeError, match="'str' object cannot be cast as 'PyFailureKind'"):
        kinds().equal_to("MissingAttribute")


@pytest.mark.parametrize(
    "query",
    [lambda: age().kind(), lambda: age().errors().name(), lambda: age().errors().kind().kind()],
    ids=["kind-of-values", "name-of-failures", "kind-of-kinds"],
)
def test_kind_and_name_take_only_their_own_values(query):
    with pytest.raises(TypeError, match="not applicable"):
        query()


def test_errors_in_plans():
    lines = age().errors().kind().name().explain().splitlines()
    assert [line.split(" ")[-1] for line in lines[:3]] == ["ErrorKindName", "ErrorKind", "Errors"]


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().greater_than(30).on_error_replace(False), {1: True, 2: False, 3: True, 4: False}),
        (lambda: age().greater_than(30).on_error_replace(q.nodes().attribute("name").equal_to("dee")),
         {1: True, 2: False, 3: True, 4: True}),
        (lambda: age().greater_than(30).on_error_replace(age().greater_than(0).on_error_drop().on_missing_drop()),
         {1: True, 2: False, 3: True}),
        (lambda: age().greater_than(30).discard_index().on_error_replace(True), [True, False, True, True]),
    ],
    ids=["literal", "keyed", "uncovered-dropped", "bare"],
)
def test_replace_on_mask_lanes(record, query, expected):
    result = evaluate(record, query())
    assert (dict(result) if isinstance(expected, dict) else list(result)) == expected


# Records with gaps: every kind of attribute missing on some nodes and Null on
# others, scattered, over sizes around the batch size. Each policy is checked
# against the plain read, whose failures are made one by one: the same values,
# order, failures and texts.
GAP_KINDS = {
    "int": lambda rng: rng.randrange(-50, 50),
    "float": lambda rng: rng.random() * 10 - 5,
    "text": lambda rng: rng.choice(["a", "bb", "", "d\u00e9"]),
    "bool": lambda rng: rng.random() < 0.5,
    "datetime": lambda rng: dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(10**6)),
    "duration": lambda rng: dt.timedelta(seconds=rng.randrange(-10**5, 10**5)),
    "sparse": lambda rng: rng.randrange(-50, 50),  # gaps but never Null, as the next two
    "sparse_text": lambda rng: rng.choice(["p", "qq", "r\u00e9"]),
    "sparse_bool": lambda rng: rng.random() < 0.3,
}
GAP_SIZES = [1, 255, 256, 257, 700]
# A constant of each kind's own type, and one of another.
OWN = {"int": 7, "float": 0.25, "text": "z", "bool": True, "datetime": dt.datetime(1999, 1, 1),
       "duration": dt.timedelta(seconds=3), "sparse": 7,
       "sparse_text": "z", "sparse_bool": False}


@functools.lru_cache(maxsize=None)
def gapped(size):
    rng = random.Random(size)
    nodes = []
    for n in range(size):
        attributes = {}
        for kind, make in GAP_KINDS.items():
            roll = rng.random()
            if roll >= 0.15:
                attributes[kind] = None if roll < 0.2 and not kind.startswith("sparse") else make(rng)
        nodes.append((n, attributes))
    edges = [(rng.randrange(size), rng.randrange(size), {}) for _ in range(3 * size)]
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)


def is_failure(value):
    return isinstance(value, Exception)


def same(value):
    """A value or a failure as compared: failures by type and text."""
    return (type(value), value.args) if is_failure(value) else (type(value), value)


def outgoing_targets():
    return q.nodes().via_edges(rz.quorvel.PyEdgeDirection.Outgoing).via_target_node()


@pytest.mark.parametrize("size", GAP_SIZES)
@pytest.mark.parametrize("kind", list(GAP_KINDS))
@pytest.mark.parametrize("lane", ["nodes", "traversed"])
def test_policies_over_gaps_agree_with_the_plain_read(size, kind, lane):
    record = gapped(size)
    read = (lambda: q.nodes().attribute(kind)) if lane == "nodes" else (lambda: outgoing_targets().attribute(kind))
    plain = list(evaluate(record, read()))
    assert any(is_failure(v) for _, v in plain) or size == 1
    sound = [(k, v) for k, v in plain if not is_failure(v)]
    assert list(evaluate(record, read().on_error_drop())) == sound
    assert evaluate(record, read().on_error_drop().count()) == len(sound)
    other = 1 if kind == "text" else "x"
    for replacement in (OWN[kind], other, None):
        replaced = list(evaluate(record, read().on_error_replace(replacement)))
        assert [same(v) for _, v in replaced] == [same(replacement if is_failure(v) else v) for _, v in plain]
        assert [k for k, _ in replaced] == [k for k, _ in plain]
    # A keyed replacement that fails where `int` is missing: there the
    # element keeps its own failure, made as the plain read makes it.
    keyed = q.nodes().attribute("int") if lane == "nodes" else outgoing_targets().attribute("int")
    ints = dict(evaluate(record, keyed))
    replaced = list(evaluate(record, read().on_error_replace(keyed)))
    expected = [same(ints[k] if is_failure(v) and not is_failure(ints[k]) else v) for k, v in plain]
    assert [same(v) for _, v in replaced] == expected


@pytest.mark.parametrize("size", GAP_SIZES)
@pytest.mark.parametrize("kind", list(GAP_KINDS))
def test_grouped_reads_over_gaps_drop_what_the_plain_read_fails(size, kind):
    record = gapped(size)
    values = q.nodes().attribute(kind).on_error_drop()
    counted = dict(evaluate(record, values.group_by(values).count().ungroup_keyed()))
    plain = [v for _, v in evaluate(record, q.nodes().attribute(kind)) if not is_failure(v)]
    assert counted == dict(collections.Counter(plain))
    edges = q.nodes().via_edges(rz.quorvel.PyEdgeDirection.Outgoing)
    per_source = edges.via_target_node().attribute(kind).on_error_drop().group_by(edges.via_source_node())
    kept = edges.filter(edges.via_target_node().has_attribute(kind))
    expected = dict(evaluate(record, kept.via_target_node().attribute(kind).group_by(edges.via_source_node())
                             .count().ungroup_keyed()))
    assert dict(evaluate(record, per_source.count().ungroup_keyed())) == expected


@pytest.mark.parametrize("size", GAP_SIZES)
@pytest.mark.parametrize("kind", ["int", "float", "sparse", "duration"])
def test_filters_over_gaps_agree_with_a_mask_read_by_index(size, kind):
    # The mask lane read beside the dropped lane, against the same mask
    # handed over as a series (looked up by index).
    record = gapped(size)
    values = q.nodes().attribute(kind).on_error_drop()
    threshold = dt.timedelta(0) if kind == "duration" else 0
    mask = q.nodes().attribute(kind).on_error_drop().greater_than(threshold)
    beside = list(evaluate(record, values.filter(mask)))
    by_index = list(evaluate(record, values.filter(record.query(mask))))
    assert [(k, same(v)) for k, v in beside] == [(k, same(v)) for k, v in by_index]
    counted = [evaluate(record, values.filter(m).count()) for m in (mask, record.query(mask))]
    assert same(counted[0]) == same(counted[1])
