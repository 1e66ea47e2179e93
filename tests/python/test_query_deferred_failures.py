"""Failures a lane leaves unmade until they are read (the attribute read's
missing attributes, of entities and of traversed entities, and divisions by
zero, as a result lane and as grouping keys hold them) read exactly as failures made at once: the
same values, order, failures, kinds and texts, however they are read
(iteration, `errors()`, raising, grouped key failures, grouped values,
pickling, `str`, `repr`, args and attributes of the exceptions).

The made form is reached by spellings that never leave failures unmade: a lane
behind `cache()` (stored as it is read, failures made), and a grouping key
given as a series, which the grouping looks up by index."""

import gc
import hashlib
import pickle
import random
import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyEdgeDirection
from shared import CPUS, lines_at_widths, needs_two_cpus

TEXTS = ["north", "south", "", "a text longer than sixteen bytes"]


def _value(rng, kind):
    if kind == "text":
        return rng.choice(TEXTS)
    if kind == "int":
        return rng.randrange(-5, 40)
    return rng.choice([rng.choice(TEXTS), rng.randrange(5), 2.5])


def _record(n, text_indices, kind, removed, seed):
    """`n` nodes, a tenth without `a`, a tenth with `a` Null, the rest `kind`
    values; `b` Int with a gap of its own; an edge from each node to the next,
    `removed` of the nodes removed after."""
    rng = random.Random(seed)
    names = [f"n{i}-dev" if text_indices else i for i in range(n)]
    rows = []
    for name in names:
        attributes = {}
        draw = rng.random()
        if draw >= 0.1:
            attributes["a"] = None if draw < 0.2 else _value(rng, kind)
        if rng.random() >= 0.15:
            attributes["b"] = rng.randrange(-3, 4)
        rows.append((name, attributes))
    record = rz.quorvel.PyQuorvel().add_nodes(rows)
    # `w` on two edges in three, Null on a few.
    weights = [{} if i % 3 == 2 else {"w": None if i % 11 == 0 else i % 5} for i in range(n)]
    record = record.add_edges([(names[i], names[(i + 7) % n], weights[i]) for i in range(n)])
    if removed:
        record = record.remove_nodes(rng.sample(names, int(n * removed)))
    return record


# id: (nodes, text indices, kind of `a`, share removed)
RECORDS = {
    "one-batch-short": (255, True, "text", 0.0),
    "one-batch": (256, False, "int", 0.0),
    "batch-and-one": (257, True, "mixed", 0.0),
    "removed": (1500, True, "text", 0.2),
    "morsel-short": (16_383, False, "text", 0.0),
    "morsel-and-one": (32_769, False, "int", 0.0),
    "morsels-removed": (40_000, True, "mixed", 0.05),
}


@pytest.fixture(scope="module", params=list(RECORDS), ids=list(RECORDS))
def record(request):
    return _record(*RECORDS[request.param], seed=len(request.param))


def _read(item):
    """An item with its exception as (class, args), which compare."""
    if isinstance(item, BaseException):
        return (type(item), item.args)
    if isinstance(item, tuple):
        return tuple(_read(x) for x in item)
    return item


def _items(record, expression):
    return [_read(x) for x in record.query(expression).evaluate()]


A = q.nodes().attribute("a")
B = q.nodes().attribute("b")
TARGET_A = q.edges().via_target_node().attribute("a")
# Each node's outgoing edges' `w`: the traversed entities are edges.
EDGE_W = q.nodes().edges(PyEdgeDirection.Outgoing).attribute("w")
TARGET_B = q.edges().via_target_node().attribute("b")
SOURCE_B = q.edges().via_source_node().attribute("b")

# Lanes of every kind holding failures of several kinds: missing attributes
# (left unmade), missing attributes of traversed entities, divisions by zero.
LANES = {
    "indexed-values": A,
    "indexed-masks": A.equal_to("north"),
    "bare-values": A.discard_index(),
    "bare-masks": A.is_null().discard_index(),
    "divided": B.divide(B),
    "divided-masks": B.divide(B).equal_to(1.0),
    "bare-divided": B.divide(B).discard_index(),
    "traversed": TARGET_A,
    "traversed-masks": TARGET_A.equal_to("north"),
    "traversed-edges": EDGE_W,
    "traversed-divided": TARGET_A.divide(q.edges().via_source_node().attribute("b")),
    "divided-dropped": TARGET_B.divide(SOURCE_B).on_error_drop(),
    "divided-replaced": TARGET_B.divide(SOURCE_B).on_error_replace(-1.0),
    "divided-sorted": B.divide(B).sort(),
    "sorted-by-divided": q.nodes().sort_by(B.divide(B)),
}


@pytest.mark.parametrize("lane", LANES.values(), ids=LANES.keys())
def test_a_lane_reads_as_its_made_failures(record, lane):
    assert _outcome(record, lane) == _outcome(record, lane.cache())


def _outcome(record, expression):
    """The items, or the failure that stops the evaluation (a sort over failures)."""
    try:
        return _items(record, expression)
    except q.QueryError as stopped:
        return type(stopped), str(stopped)


def test_failures_read_every_way_keep_their_texts(record):
    left = list(record.query(A).evaluate())
    made = list(record.query(A.cache()).evaluate())
    failed = [(i, e) for i, e in left if isinstance(e, BaseException)]
    assert failed, "the record leaves some nodes without `a`"
    assert [(i, str(e)) for i, e in failed] == [(i, str(e)) for i, e in made if isinstance(e, BaseException)]
    index, first = failed[0]
    assert isinstance(first, q.MissingAttributeError)
    assert str(first) == (
        f"operation `Attribute` failed at element `{index!r}`: no attribute `\"a\"`".replace("'", '"')
        + "\nhelp: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`"
    )
    back = pickle.loads(pickle.dumps(first))
    assert type(back) is type(first) and back.args == first.args
    # errors() lists the same failures as values at the same elements.
    errors = [(i, str(e)) for i, e in record.query(A.errors()).evaluate()]
    assert errors == [(i, str(e)) for i, e in failed]
    # Raising gathers the same failures as the lane made at once.
    assert _raised(record, A.on_error_raise()) == _raised(record, A.cache().on_error_raise())


def _exception(e):
    """Everything a user reads of an exception, its pickled copy included."""
    back = pickle.loads(pickle.dumps(e))
    return (type(e), e.args, str(e), repr(e), vars(e), type(back), back.args, str(back))


def _facets(e):
    """Everything an exception holds, its pickled bytes included."""
    return (type(e), e.args, str(e), repr(e), vars(e), pickle.dumps(e), e.__reduce__(), e.__traceback__,
            e.__cause__, e.__context__, e.__suppress_context__, hasattr(e, "__notes__"), gc.is_tracked(e))


def _built_alike(exceptions):
    """Each exception the engine made reads as one its class makes from its arguments."""
    exceptions = list(exceptions)
    assert exceptions
    for e in exceptions:
        assert _facets(e) == _facets(type(e)(*e.args))


# id: lane; each holds failures left unmade of one kind, and made ones.
READ_LANES = {
    "missing": A,
    "traversed": TARGET_A,
    "traversed-edges": EDGE_W,
    "divided": B.divide(B),
    # Dividends of each kind, Int and Float divisors, a zero literal.
    "float-divided": B.multiply(1.5).divide(B),
    "divided-by-float": B.divide(B.multiply(0.5)),
    "divided-by-zero": B.divide(0),
    # Mixed with the texts' own failures, and the traversed ones passed on.
    "mixed-divided": A.divide(B),
    "traversed-divided": TARGET_B.divide(SOURCE_B),
    "traversed-texts-divided": TARGET_A.divide(SOURCE_B),
    "divided-narrowed": B.divide(B).filter(B.divide(B).is_null().not_()),
}


@pytest.mark.parametrize("lane", READ_LANES.values(), ids=READ_LANES.keys())
def test_failures_of_every_kind_read_every_way_as_made_ones(record, lane):
    left = list(record.query(lane).evaluate())
    made = list(record.query(lane.cache()).evaluate())
    failed = [(i, _exception(e)) for i, e in left if isinstance(e, BaseException)]
    assert failed, "the record fails some elements of the lane"
    assert failed == [(i, _exception(e)) for i, e in made if isinstance(e, BaseException)]
    _built_alike(e for _, e in left if isinstance(e, BaseException))
    errors = [(i, _exception(e)) for i, e in record.query(lane.errors()).evaluate()]
    assert errors == failed
    # Failures carried as values: counted, named, narrowed and grouped.
    for finish in (
        lambda x: x.errors().count(),
        lambda x: x.errors().kind().name(),
        lambda x: x.errors().filter(x.errors().kind().name().equal_to("MissingAttribute")),
        lambda x: x.errors().group_by(x.errors().kind().name()).count(),
    ):
        mine, theirs = record.query(finish(lane)).evaluate(), record.query(finish(lane.cache())).evaluate()
        if isinstance(mine, int):
            assert mine == theirs
        elif hasattr(mine, "key_failures"):
            assert dict(mine) == dict(theirs)
        else:
            assert [_read(x) for x in mine] == [_read(x) for x in theirs]
    assert _raised(record, lane.on_error_raise()) == _raised(record, lane.cache().on_error_raise())
    # The same failures through a policy, and a mask read after the lane.
    for finish in (lambda x: x.on_error_replace(-1), lambda x: x.is_null()):
        assert _items(record, finish(lane)) == _items(record, finish(lane.cache()))


def _raised(record, expression):
    with pytest.raises(q.QueryError) as raised:
        record.query(expression).evaluate()
    return type(raised.value), str(raised.value)


def _grouped(result):
    return dict(result), [(i, type(e), e.args) for i, e in result.key_failures]


# id: (subject, key); the subject narrowed by a filter reads the key lane
# past the elements it left out.
KEYS = {
    "attribute": (q.nodes(), A),
    "attribute-narrowed": (q.nodes().filter(q.nodes().has_attribute("b")), A),
    "traversed": (q.edges(), TARGET_A),
    "traversed-narrowed": (q.edges().filter(q.edges().has_attribute("w")), TARGET_A),
    "traversed-edges": (q.nodes().edges(PyEdgeDirection.Outgoing), EDGE_W),
    "divided": (q.nodes(), B.divide(B)),
    "traversed-divided": (q.edges(), TARGET_B.divide(SOURCE_B)),
}


@pytest.mark.parametrize("key", KEYS.values(), ids=KEYS.keys())
@pytest.mark.parametrize(
    "finish",
    [
        lambda g: g.count(),
        lambda g: g.on_key_error_drop().count(),
        lambda g: g.count().on_key_error_drop().broadcast(),
    ],
    ids=["count", "drop-count", "drop-broadcast"],
)
def test_grouping_keys_read_as_their_made_failures(record, key, finish):
    subject, expression = key
    series = record.query(expression)
    left = record.query(finish(subject.group_by(expression))).evaluate()
    made = record.query(finish(subject.group_by(series))).evaluate()
    if hasattr(left, "key_failures"):
        assert _grouped(left) == _grouped(made)
    else:
        assert _read(list(left)) == _read(list(made))


def test_grouped_key_failures_read_every_way(record):
    grouped = q.nodes().group_by(A)
    result = record.query(grouped.count()).evaluate()
    failures = result.key_failures
    assert failures is result.key_failures  # made once
    made = record.query(q.nodes().group_by(record.query(A)).count()).evaluate().key_failures
    assert [(i, type(e), str(e)) for i, e in failures] == [(i, type(e), str(e)) for i, e in made]
    listed = [(i, str(e)) for i, e in record.query(grouped.key_errors()).evaluate()]
    assert listed == [(i, str(e)) for i, e in failures]
    index, first = failures[0]
    assert pickle.loads(pickle.dumps(first)).args == first.args
    with pytest.raises(q.MissingAttributeError) as raised:
        record.query(grouped.on_key_error_raise()).evaluate()
    assert str(raised.value) == str(first)
    refused = _raised(record, grouped.count().ungroup_keyed())
    assert refused[0] is q.UnresolvedGroupKeyFailuresError
    assert refused == _raised(record, q.nodes().group_by(record.query(A)).count().ungroup_keyed())


@pytest.mark.parametrize("key", KEYS.values(), ids=KEYS.keys())
def test_grouped_key_failures_of_every_kind_read_every_way(record, key):
    subject, expression = key
    grouped = subject.group_by(expression)
    made_grouped = subject.group_by(record.query(expression))
    result = record.query(grouped.count()).evaluate()
    made = record.query(made_grouped.count()).evaluate()
    failures = [(i, _exception(e)) for i, e in result.key_failures]
    assert failures == [(i, _exception(e)) for i, e in made.key_failures]
    if failures:
        _built_alike(e for _, e in result.key_failures)
    # Values of the grouped result, group by group, and the key failures listed.
    assert {k: result[k] for k in dict(result)} == {k: made[k] for k in dict(made)}
    assert [(i, _exception(e)) for i, e in record.query(grouped.key_errors()).evaluate()] == failures
    if failures:
        assert _raised(record, grouped.on_key_error_raise()) == _raised(record, made_grouped.on_key_error_raise())
        assert _raised(record, grouped.count().ungroup_keyed()) == _raised(
            record, made_grouped.count().ungroup_keyed())


def test_a_grouped_result_never_read_for_its_key_failures_keeps_its_groups():
    record = _record(600, True, "text", 0.1, seed=3)
    result = record.query(q.nodes().group_by(A).count()).evaluate()
    # Its groups alone: the key failures wait, and are the same when read late.
    expected = record.query(q.nodes().group_by(A).on_key_error_drop().count()).evaluate()
    assert dict(result) == dict(expected)
    del expected
    assert len(result.key_failures) == sum(1 for _, e in record.query(A).evaluate() if isinstance(e, BaseException))


HELP = "\nhelp: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`"
RAISED_HELP = "\nhelp: drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`"


def _three_nodes():
    """A node with `a` and `b` = 0, a long-named one with `b` = 2 only, an Int-named one with neither."""
    record = rz.quorvel.PyQuorvel().add_nodes(
        [("n0-dev", {"a": "north", "b": 0}), ("a-package-name-long", {"b": 2}), (7, {})])
    return record.add_edges(
        [("n0-dev", "a-package-name-long", {"w": 1}), ("a-package-name-long", 7, {}), (7, "n0-dev", {"w": 2})])


def _shown(index):
    return f'"{index}"' if isinstance(index, str) else str(index)


# id: (subject, lane, each failure as (class, operation, message)) in lane order.
PINNED = {
    "missing": (q.nodes(), A, [
        (q.MissingAttributeError, "Attribute", 'no attribute `"a"`' + HELP)] * 2),
    "traversed": (q.edges(), TARGET_A, [
        (q.MissingTraversedAttributeError, "Attribute",
         'no attribute `"a"` on the traversed element `"a-package-name-long"`' + HELP),
        (q.MissingTraversedAttributeError, "Attribute", 'no attribute `"a"` on the traversed element `7`' + HELP)]),
    "divided": (q.nodes(), B.divide(B), [
        (q.DivisionByZeroError, "Divide", "cannot divide `0` by zero"),
        (q.MissingAttributeError, "Attribute", 'no attribute `"b"`' + HELP)]),
    "traversed-divided": (q.edges(), q.edges().via_target_node().attribute("b").divide(
        q.edges().via_source_node().attribute("b")), [
        (q.DivisionByZeroError, "Divide", "cannot divide `2` by zero"),
        (q.MissingTraversedAttributeError, "Attribute", 'no attribute `"b"` on the traversed element `7`' + HELP),
        (q.MissingTraversedAttributeError, "Attribute", 'no attribute `"b"` on the traversed element `7`' + HELP)]),
}


@pytest.mark.parametrize("subject, lane, expected", PINNED.values(), ids=PINNED.keys())
def test_failure_texts_are_pinned_every_way_they_are_read(subject, lane, expected):
    record = _three_nodes()
    failed = [(i, e) for i, e in record.query(lane).evaluate() if isinstance(e, BaseException)]
    texts = [f"operation `{op}` failed at element `{_shown(i)}`: {message}"
             for (i, _), (_, op, message) in zip(failed, expected)]
    assert [(type(e), str(e)) for _, e in failed] == [(cls, t) for (cls, _, _), t in zip(expected, texts)]
    _built_alike(e for _, e in failed)
    assert [(i, str(e)) for i, e in record.query(lane.errors()).evaluate()] == [(i, t) for (i, _), t in
                                                                                zip(failed, texts)]
    keys = record.query(subject.group_by(lane).count()).evaluate().key_failures
    assert [(i, type(e), str(e)) for i, e in keys] == [(i, type(e), str(e)) for i, e in failed]
    _built_alike(e for _, e in keys)
    with pytest.raises(q.RaisedFailuresError) as raised:
        record.query(lane.on_error_raise()).evaluate()
    assert str(raised.value) == (f"operation `Raise` failed: {len(texts)} failing element(s)\n"
                                 + "\n".join(texts) + RAISED_HELP)


HAS_A = q.nodes().has_attribute("a")


# id: (grouped lane with key failures, the same over the members whose key holds, finish, read)
DROPPED_KEYS = {
    "count": (q.nodes().group_by(A), q.nodes().filter(HAS_A).group_by(A), lambda g: g.count(), dict),
    "broadcast": (q.nodes().group_by(A), q.nodes().filter(HAS_A).group_by(A),
                  lambda g: g.count().broadcast(), list),
    "ungroup": (q.nodes().group_by(A), q.nodes().filter(HAS_A).group_by(A), lambda g: g.ungroup(), list),
    "keys": (q.nodes().group_by(A), q.nodes().filter(HAS_A).group_by(A), lambda g: g.keys(), list),
    "values-sum": (B.group_by(A), B.filter(HAS_A).group_by(A), lambda g: g.on_error_drop().sum(), dict),
}


@pytest.mark.parametrize("grouped, sound, finish, read", DROPPED_KEYS.values(), ids=DROPPED_KEYS.keys())
def test_dropping_key_failures_leaves_the_groups_of_the_sound_members(record, grouped, sound, finish, read):
    dropped = record.query(finish(grouped.on_key_error_drop())).evaluate()
    expected = record.query(finish(sound)).evaluate()
    if read is dict:
        assert dict(dropped) == dict(expected)
    else:
        assert [_read(x) for x in dropped] == [_read(x) for x in expected]


def _stable(item):
    """An item as another process reads it too: edge indices (their tags differ
    by process) left out, of the elements and of the texts."""
    index, value = item
    edge = isinstance(index, rz.quorvel.PyEdgeIndex)
    if isinstance(value, BaseException):
        text = re.sub(r"failed at element `[^`]*`", "failed at element `_`", str(value)) if edge else str(value)
        value = (type(value).__name__, text)
    return (None if edge else index, value)


def _digest(name):
    """Per lane of READ_LANES: whether it reads as its made failures, and a hash of what it reads."""
    record = _record(*RECORDS[name], seed=len(name))
    lines = []
    for lane_id, lane in READ_LANES.items():
        read = [(i, _exception(e)[:4] if isinstance(e, BaseException) else e)
                for i, e in record.query(lane).evaluate()]
        made = [(i, _exception(e)[:4] if isinstance(e, BaseException) else e)
                for i, e in record.query(lane.cache()).evaluate()]
        stable = [_stable(x) for x in record.query(lane).evaluate()]
        stable += [_stable(x) for x in record.query(lane.errors()).evaluate()]
        lines.append(f"{lane_id} {read == made} {hashlib.sha256(repr(stable).encode()).hexdigest()}")
    return lines


WIDTHS = {"one": CPUS[:1], "three": CPUS[:3]}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_deferred_failures as t
print(*t._digest("morsels-removed"), sep="\\n")
"""


@needs_two_cpus
def test_failures_left_unmade_read_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS)
    assert len(outputs["one"]) == len(READ_LANES)
    assert all(line.split()[1] == "True" for line in outputs["one"] + outputs["three"])
    assert outputs["one"] == outputs["three"]
