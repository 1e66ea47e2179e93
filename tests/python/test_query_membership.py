"""Membership and uniqueness end to end: is_in over its argument forms, unique, n_unique,
is_duplicated and mode, with Int and Float, NaN and -0.0 counted as equal values."""

import functools
import math
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from shared import ABSENT, CPUS, gap_cell, is_answer, lines_at_widths, needs_two_cpus, numbered, read
from test_query_lanes import MA


@pytest.fixture(scope="module")
def r(people):
    return people


@pytest.fixture(scope="module")
def E(r):
    return lambda x: r.query(x).evaluate()


@pytest.fixture(scope="module")
def numbers():
    # 2 and 2.0, two NaNs of different bits, -0.0 and 0: three values.
    nan = struct_nan()
    values = [2, 2.0, math.nan, nan, -0.0, 0]
    record = numbered("x", values)
    return lambda x: record.query(x).evaluate()


def struct_nan():
    import struct

    return struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]


NAME = q.nodes().attribute("name")
A = q.nodes().attribute("age")
AD = A.on_error_drop()
DD = q.nodes().attribute("dept").on_error_drop()
X = q.nodes().attribute("x")


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: NAME.is_in(["ann", "cid"]), {1: True, 2: False, 3: True, 4: False}),
        (lambda: NAME.is_in([]), {1: False, 2: False, 3: False, 4: False}),
        (lambda: AD.is_in([20, 50.0, "35"]), {1: False, 2: True, 3: True}),
        (lambda: AD.greater_than(30).is_in([True]), {1: True, 2: False, 3: True}),
        (lambda: AD.greater_than(30).is_in([]), {1: False, 2: False, 3: False}),
        # Expressions of every shape: indexed and bare many, single present and absent, definite.
        (lambda: AD.is_in(AD.filter(AD.greater_than(30))), {1: True, 2: False, 3: True}),
        (lambda: AD.is_in(AD.filter(AD.greater_than(30)).discard_index()), {1: True, 2: False, 3: True}),
        (lambda: AD.is_in(AD.max()), {1: False, 2: False, 3: True}),
        (lambda: AD.is_in(AD.filter(AD.greater_than(99)).max()), {1: False, 2: False, 3: False}),
        (lambda: AD.is_in(q.nodes().count().add(16)), {1: False, 2: True, 3: False}),
        (lambda: AD.greater_than(30).is_in(AD.greater_than(40)), {1: True, 2: True, 3: True}),
        (lambda: AD.greater_than(30).is_in(AD.greater_than(40).discard_index()), {1: True, 2: True, 3: True}),
    ],
    ids=[
        "literals", "empty", "numbers-not-texts", "mask-literals", "mask-empty", "indexed-expression",
        "bare-expression", "single", "single-absent", "definite", "indexed-masks", "bare-masks",
    ],
)
def test_is_in_tests_every_element_against_its_set(E, expression, expected):
    assert dict(E(expression())) == expected


def test_is_in_keeps_failed_elements_and_fails_whole_on_a_failed_set_value(E):
    result = dict(E(A.is_in([35])))
    assert {k: result[k] for k in (1, 2, 3)} == {1: True, 2: False, 3: False}
    assert type(result[4]) is q.MissingAttributeError and result[4].args == (MA,)
    with pytest.raises(q.MissingAttributeError):
        E(AD.is_in(A))


def test_is_in_a_series_of_another_record_reads_that_record(E):
    # Node 9 is not in the subject's record: its value still counts.
    other = rz.quorvel.PyQuorvel().add_node(9, {"age": 20}).add_node(1, {"age": 50})
    expected = {1: False, 2: True, 3: True}
    assert dict(E(AD.is_in(other.query(q.nodes().attribute("age"))))) == expected
    assert dict(E(AD.is_in(other.query(q.nodes().attribute("age").discard_index())))) == expected


def test_uniqueness_of_a_lane(E):
    assert sorted(E(DD.discard_index().unique())) == ["eng", "ops"]
    assert E(DD.n_unique()) == 2
    assert dict(E(DD.is_duplicated())) == {1: True, 2: True, 3: False}
    assert list(E(DD.discard_index().mode())) == ["eng"]
    assert list(E(AD.greater_than(30).discard_index().unique())) == [True, False]
    assert E(AD.greater_than(30).n_unique()) == 2
    assert dict(E(AD.greater_than(30).is_duplicated())) == {1: True, 2: False, 3: True}
    assert list(E(AD.greater_than(30).discard_index().mode())) == [True]


def test_ties_of_mode_come_in_order_of_first_appearance(E):
    assert list(E(AD.discard_index().mode())) == [35, 20, 50]


def test_failures_in_uniqueness(E):
    unique = list(E(A.discard_index().unique()))
    assert unique[:3] == [35, 20, 50] and type(unique[3]) is q.MissingAttributeError
    assert type(E(A.n_unique())) is q.MissingAttributeError
    (mode,) = E(A.discard_index().mode())
    assert type(mode) is q.MissingAttributeError and mode.args == (MA,)
    marks = dict(E(A.is_duplicated()))
    assert [marks[k] for k in (1, 2, 3)] == [False, False, False] and type(marks[4]) is q.MissingAttributeError


def test_equal_numbers_count_once(numbers):
    assert numbers(X.n_unique()) == 3
    assert numbers(X.is_in([2.0])) is not None
    assert dict(numbers(X.is_in([2.0]))) == {1: True, 2: True, 3: False, 4: False, 5: False, 6: False}
    assert dict(numbers(X.is_in([float("nan"), 0.0]))) == {1: False, 2: False, 3: True, 4: True, 5: True, 6: True}
    assert dict(numbers(X.is_in([2, 0]))) == {1: True, 2: True, 3: False, 4: False, 5: True, 6: True}
    assert all(dict(numbers(X.is_duplicated())).values())
    first = list(numbers(X.discard_index().unique()))
    assert first[0] == 2 and type(first[0]) is int and math.isnan(first[1]) and str(first[2]) == "-0.0"
    assert [type(v) for v in numbers(X.discard_index().mode())] == [int, float, float]


# Empty texts are one value in plain, grouped, expanded and cached (stored) lanes.
G = X.group_by(1000)
VN = q.nodes().via_neighbors().attribute("x")


@pytest.mark.parametrize(
    "marks, distinct, expected",
    [
        (lambda: X.is_duplicated(), lambda: X.n_unique(), 3),
        (lambda: G.is_duplicated().ungroup(), lambda: G.n_unique().ungroup_keyed(), [(1000, 3)]),
        (lambda: VN.is_duplicated(), lambda: VN.n_unique(), 3),
        (lambda: X.cache().is_duplicated(), lambda: X.cache().n_unique(), 3),
    ],
    ids=["plain", "grouped", "expanded", "cached"],
)
def test_empty_texts_are_one_value(marks, distinct, expected):
    record = numbered("x", ["", "a", "", "ab"]).add_edges([(n, n, {}) for n in (1, 2, 3, 4)])
    E = lambda x: record.query(x).evaluate()
    got = {k[0] if isinstance(k, tuple) else k: v for k, v in E(marks())}
    assert got == {1: True, 2: False, 3: True, 4: False}
    count = E(distinct())
    assert (list(count) if isinstance(count, q.PyResultView) else count) == expected


@pytest.fixture(scope="module")
def entities():
    # Int and text identifiers, 7 and "7" among them; group 7 beside node 7.
    record = rz.quorvel.PyQuorvel().add_nodes([(1, {}), (2, {}), ("a", {}), (7, {}), ("7", {})])
    record = record.add_edges([(1, 2, {}), (2, "a", {}), ("a", 7, {})])
    record = record.add_group("g").add_nodes_to_group([1, "a"], "g").add_group(7).add_nodes_to_group([2, "a", "7"], 7)
    return record.add_edges_to_group(q.edges().filter(q.edges().via_source_node().index().is_in([1, 2])), "g")


NI = q.nodes().index


@pytest.fixture(scope="module")
def linked_entities():
    # Nodes 1 to 4 (4 alone), edges 1→2, 2→3, 1→3, 3→1; groups g = {1, 2} with every edge, h = {2}.
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {}) for i in (1, 2, 3, 4)])
    record = record.add_edges([(1, 2, {}), (2, 3, {}), (1, 3, {}), (3, 1, {})])
    record = record.add_group("g").add_nodes_to_group([1, 2], "g").add_group("h").add_nodes_to_group([2], "h")
    return record.add_edges_to_group(q.edges(), "g")


@pytest.mark.parametrize(
    "lane, distinct",
    [
        (lambda: q.nodes().via_neighbors(), 3),
        (lambda: q.nodes().via_edges(), 4),
        (lambda: q.groups().via_nodes(), 2),
        (lambda: q.edges().via_source_node(), 3),
        (lambda: q.edges().via_target_node(), 3),
        (lambda: q.nodes().via_groups(), 2),
        (lambda: q.edges().via_groups(), 1),
    ],
    ids=["via_neighbors", "via_edges", "via_nodes", "via_source_node", "via_target_node", "via_groups",
         "edge-via_groups"],
)
def test_uniqueness_of_entity_references_by_the_entity_they_name(linked_entities, lane, distinct):
    E = lambda x: linked_entities.query(x).evaluate()
    named = dict(E(lane()))  # each reference as the index of its entity
    counts = {v: list(named.values()).count(v) for v in named.values()}
    assert len(counts) == distinct
    assert E(lane().n_unique()) == distinct
    assert E(lane().discard_index().n_unique()) == distinct
    assert dict(E(lane().is_duplicated())) == {i: counts[v] > 1 for i, v in named.items()}
    kept = list(E(lane().shuffle().drop_duplicates()))
    assert len(kept) == distinct and {v for _, v in kept} == set(counts)


@pytest.mark.parametrize(
    "subject, argument, members",
    [
        (lambda: NI(), lambda: q.groups().nodes().index(), [1, 2, "a", "7"]),
        (lambda: NI(), lambda: q.nodes().filter(NI().is_in(["7"])).index(), ["7"]),
        (lambda: NI(), lambda: q.edges().source_node().index(), [1, 2, "a"]),
        (lambda: NI(), lambda: q.nodes().filter(NI().is_in([])).index(), []),
        (lambda: q.groups().index(), lambda: q.groups().filter(q.groups().index().is_in([7])).index(), [7]),
        (lambda: q.edges().via_source_node().index(), lambda: q.groups().nodes().index(), [1, 2, "a"]),
    ],
    ids=["group-members", "text-seven", "edge-sources", "empty", "groups", "edges-by-source"],
)
def test_is_in_index_values_of_the_record_as_their_literals(entities, subject, argument, members):
    E = lambda x: entities.query(x).evaluate()
    by_expression = list(E(subject().is_in(argument())))
    by_literals = list(E(subject().is_in([v for _, v in E(argument())])))
    assert by_expression == by_literals
    # The values of the members, in lane order.
    assert [v for (_, m), (_, v) in zip(by_expression, E(subject())) if m] == members


def test_is_in_index_values_of_other_versions_of_the_record(entities):
    # Node 9 only in the older version; node 1 removed from the newer one.
    older = entities.add_node(9, {})
    newer = older.remove_nodes([1])
    for subject, argument in [(newer, older), (entities, newer), (newer, entities)]:
        values = [v for _, v in argument.query(NI()).evaluate()]
        by_series = dict(subject.query(NI().is_in(argument.query(NI()))).evaluate())
        assert by_series == dict(subject.query(NI().is_in(values)).evaluate())
        assert [i for i, m in by_series.items() if m] == [i for i in subject.node_indices() if i in values]


def test_members_of_no_group_by_their_index(entities):
    ungrouped = q.nodes().filter(NI().is_in(q.groups().nodes().index()).not_())
    assert dict(entities.query(ungrouped.index()).evaluate()) == {7: 7}


def test_is_in_an_expression_over_a_large_record_sees_its_whole_lane():
    # Large enough to be evaluated in pieces: each piece still tests against
    # every value of the argument, not only those of its own nodes.
    n = 70_000
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i, "b": (n - 1 - i) * 2}) for i in range(n)])
    a, b = q.nodes().attribute("a"), q.nodes().attribute("b")
    marks = dict(record.query(a.is_in(b)).evaluate())
    assert [i for i, m in marks.items() if m] == [i for i in range(n) if i % 2 == 0]
    kept = record.query(q.nodes().filter(b.is_in(a)).index()).evaluate()
    assert [i for _, i in kept] == [i for i in range(n) if (n - 1 - i) * 2 < n]


@pytest.mark.parametrize(
    "members",
    [[5, 2**63 - 1, -(2**63)], [5.0, float(2**63), -(2**63)], [2**53 + 1, 5, 2**62], [0.5, 5, 2**63 - 1]],
    ids=["ints", "floats-holding-ints", "past-2^53", "not-integers-only"],
)
def test_is_in_integers_far_apart_as_value_equality_says(members):
    # Int and Float cells at the limits: 2^63 as a Float equals the largest Int,
    # 2^53 + 1 is no Float, and a fraction or NaN equals no integer.
    ints = [5, 2**63 - 1, -(2**63), 2**53 + 1, 2**62, 7, 0]
    floats = [5.0, float(2**63), -float(2**63), float(2**53), 0.5, math.nan, 7.0]
    record = rz.quorvel.PyQuorvel()
    for i, (n, f) in enumerate(zip(ints, floats)):
        record = record.add_node(i, {"i": n, "f": f})

    def equal(a, b):
        if isinstance(a, float) and isinstance(b, float):
            return a == b
        if isinstance(a, float) or isinstance(b, float):
            f, n = (a, b) if isinstance(a, float) else (b, a)
            if math.isnan(f) or f != math.floor(f):
                return False
            if f == float(2**63):
                return n == 2**63 - 1
            return int(f) == n
        return a == b

    for name, xs in (("i", ints), ("f", floats)):
        marks = dict(record.query(q.nodes().attribute(name).is_in(members)).evaluate())
        assert marks == {i: any(equal(x, m) for m in members) for i, x in enumerate(xs)}, name


def test_is_in_a_lane_of_repeated_integers_far_apart_holds_every_one():
    # Taken as cells, members repeat: a repeat of the least Int must not hide the next one.
    least = -(2**63)
    values = [least, least, least + 1, least + 1, least + 2, 2**62, 5]
    record = numbered("x", values)
    assert dict(record.query(X.is_in(X)).evaluate()) == {n: True for n in range(1, len(values) + 1)}


@pytest.mark.parametrize(
    "make",
    [
        lambda i, rng: rng.randrange(100_000),
        lambda i, rng: rng.randrange(-2**63, 2**63) if i % 3 else rng.randrange(500),
        lambda i, rng: [-2**63, 2**63 - 1, 0][i % 3],
        lambda i, rng: float(rng.randrange(50)) if i == 77_777 else rng.randrange(100),
        lambda i, rng: float("nan") if i % 2 else rng.choice([0.0, -0.0, 1]),
    ],
    ids=["narrow", "wide", "extremes", "a-float-among-ints", "floats"],
)
def test_n_unique_of_a_large_lane(make):
    """Over more nodes than one pass of the pool takes: the count of distinct
    values by value equality, whole and filtered, as the bare lane (held in
    one pass) counts them."""
    rng = random.Random(31)
    values = [make(i, rng) for i in range(100_000)]
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"v": v}) for i, v in enumerate(values)])
    v = q.nodes().attribute("v")
    keys = {("nan",) if x != x else x for x in values}
    for lane, expected in ((v, len(keys)), (v.filter(v.is_int()), len({x for x in values if type(x) is int}))):
        got = record.query(lane.n_unique()).evaluate()
        assert got == expected == record.query(lane.discard_index().n_unique()).evaluate()


def test_n_unique_of_a_large_lane_answers_its_first_failure():
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"v": i % 7} if i not in (70_000, 90_000) else {}) for i in range(100_000)])
    failure = record.query(q.nodes().attribute("v").n_unique()).evaluate()
    assert type(failure) is q.MissingAttributeError and "at element `70000`" in failure.args[0]


# Differential cases: an argument lane against the same members as literals, and a
# dropped membership test against the failures dropped first, over random records
# with gaps (missing, Null, a value of another kind). Sizes: one batch, past one,
# and past a morsel.
GAPPED_SIZES = {"one-batch": 250, "batches": 700, "morsels": 70_000}
GAPPED_KINDS = {
    "ints": (lambda r: r.randrange(-30, 60), "text"),
    "wide-ints": (lambda r: r.randrange(-2**62, 2**62) if r.random() < 0.3 else r.randrange(40), 1.5),
    "floats": (lambda r: r.choice([float(r.randrange(-30, 60)), r.uniform(-5, 5)]), 7),
    "texts": (lambda r: r.choice(["", "north", "a text longer than sixteen bytes", str(r.randrange(40))]), 3),
    "bools": (lambda r: r.random() < 0.3, "yes"),
}


@functools.cache
def _gapped(size, kind):
    n = GAPPED_SIZES[size]
    rng = random.Random(n * 7 + len(kind))
    make, other = GAPPED_KINDS[kind]

    def row():
        out = {}
        # The argument's cells are of one kind, its batches typed columns beside Nulls and gaps.
        for name, wrong in (("x", 0.05), ("y", 0.0)):
            cell = gap_cell(rng, make, other, 0.1, 0.1, wrong)
            if cell is not ABSENT:
                out[name] = cell
        return out

    record = rz.quorvel.PyQuorvel().add_nodes([(i, row()) for i in range(n)])
    return record.add_edges([(rng.randrange(n), rng.randrange(n), {}) for _ in range(n // 2)])


def _gapped_cases(record):
    """(name, ours, the general path) pairs of one record."""
    x, y = q.nodes().attribute("x"), q.nodes().attribute("y")
    yd = y.on_error_drop()
    known = yd.filter(yd.is_null().not_())
    arguments = {"known": known, "known-bare": known.discard_index(), "with-nulls": yd,
                 "one-section": known.filter(q.nodes().index().less_than(len(record.node_indices()) // 3))}
    cases = []
    for name, argument in arguments.items():
        members = [v for _, v in record.query(argument).evaluate()] if name != "known-bare" else list(
            record.query(argument).evaluate())
        cases.append((f"{name}: is_in", x.is_in(argument), x.is_in(members)))
        cases.append((f"{name}: filter", x.filter(x.is_in(argument)), x.filter(x.is_in(members))))
        cases.append((f"{name}: dropped", x.on_error_drop().is_in(argument), x.on_error_drop().is_in(members)))
    members = [v for _, v in record.query(known).evaluate()][::2]
    through = q.edges().via_target_node().attribute("y")
    for name, lane in (("attribute", y), ("traversed", through)):
        cases += [
            (f"{name}: drop after", lane.is_in(members).on_error_drop(), lane.on_error_drop().is_in(members)),
            (f"{name}: drop after, negated", lane.is_in(members).on_error_drop().not_(),
             lane.on_error_drop().is_in(members).not_()),
            (f"{name}: replaced", lane.is_in(members).on_error_replace(True), lane.is_in(members)),
        ]
    mask = y.is_in(members).on_error_drop()
    cases.append(("filtered by it", x.filter(mask.on_missing_drop()), x.filter(y.on_error_drop().is_in(members)
                                                                             .on_missing_drop())))
    return cases


@pytest.mark.parametrize("kind", list(GAPPED_KINDS))
@pytest.mark.parametrize("size", list(GAPPED_SIZES))
def test_is_in_of_a_gapped_lane_answers_as_its_members_as_literals(size, kind):
    record = _gapped(size, kind)
    answered = 0
    for name, ours, general in _gapped_cases(record):
        got = read(record, ours)
        if name.endswith("replaced"):
            # A reader that keeps failures asks for them made: each failure in its place, replaced.
            expected = [(i, repr(True)) if isinstance(v, tuple) else (i, v) for i, v in read(record, general)]
            assert got == expected, name
        else:
            assert got == read(record, general), name
        answered += is_answer(got) and got != []
    assert answered >= 10


GAPPED_CHILD = """
import os, sys, zlib
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_membership as t
for kind in ("ints", "texts"):
    record = t._gapped("morsels", kind)
    for name, ours, general in t._gapped_cases(record):
        got = t.read(record, ours)
        # Edge indices differ from one process to the next: their lanes by value alone.
        values = [v for _, v in got] if name.startswith("traversed") else got
        print(name, got == t.read(record, general) or name.endswith("replaced"), zlib.crc32(repr(values).encode()))
"""


@needs_two_cpus
def test_is_in_of_a_gapped_lane_answers_alike_at_widths_one_and_three():
    outputs = lines_at_widths(GAPPED_CHILD, {"one": CPUS[:1], "three": CPUS[:3]})
    assert len(outputs["one"]) > 20 and all(" True " in line for line in outputs["one"]), outputs["one"]
    assert outputs["one"] == outputs["three"]
