"""Leaving groups: keys, ungroup, ungroup_keyed, broadcast and broadcast_via."""

import math

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from grouping_cases import A, A0, D, E, as_dicts, missing_attribute

KEY_FAILURES = (
    "operation `{}` failed: 1 unresolved grouping-key failure(s) cannot be represented by this exit\n"
    "help: resolve retained key failures with `on_key_error(...)` before this exit"
)
MISSING_AGGREGATE = (
    "operation `{}` failed at element `{}`: no aggregate value for the element's group\n"
    "help: ensure every group produces a value or handle the gap with `on_error(...)`"
)
MISSING_BUCKET = (
    "operation `BroadcastVia` failed at element `{}`: no group for the element's key\n"
    "help: broadcast over keys the partition holds"
)


@pytest.fixture
def r(people):
    return people.add_edges([(1, 2, {"w": 1}), (2, 3, {"w": 2}), (1, 3, {"w": 4})])


def S():
    return A0().sort()


def empty_eng():
    """Groups eng and ops of one single value each, eng's absent (nobody over 40)."""
    return S().group_by(D()).filter(S().greater_than(40)).first()


def failed_group():
    """One group (every name has three letters) whose lane failed as a whole: node 4 has no age."""
    return A().group_by(q.nodes().attribute("name").length()).on_error_raise()


def outcome(value):
    """An element's value, or its exception as (class name, text)."""
    if isinstance(value, BaseException):
        return type(value).__name__, str(value)
    return value


def answer(result):
    """A lane as {index: outcome}, a grouped result as {key: answer}, one value as it is."""
    if isinstance(result, q.PyGroupedResult):
        return {key: answer(result[key]) for key in result}
    if result is None or isinstance(result, (bool, int, float, str)):
        return result
    return {k: outcome(v) for k, v in result}


def no_groups():
    """A layer without groups: every element filtered out before grouping."""
    return A0().filter(False).group_by(A0())


def no_inner_groups():
    """Outer groups eng and ops whose inner layers have no groups."""
    return A0().group_by(D()).filter(False).group_by(A0())


def sorted_by_missing():
    """Groups eng and ops, each failed by a sort over an attribute nobody has."""
    return A0().group_by(D()).sort_by(q.nodes().attribute("zz"))


MA_ZZ = {i: ("MissingAttributeError", missing_attribute("zz", i)) for i in (1, 3)}


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: A0().group_by(D()).sum().ungroup_keyed(), {"eng": 55, "ops": 50}),
        (lambda: A0().group_by(D()).mean().broadcast(), {1: 27.5, 2: 27.5, 3: 50.0}),
        (lambda: A0().group_by(D()).median().broadcast(), {1: 27.5, 2: 27.5, 3: 50.0}),
        (lambda: A0().group_by(D()).multiply(2).sum().broadcast(), {1: 110, 2: 110, 3: 100}),
        (lambda: S().group_by(D()).first().ungroup_keyed(), {"eng": 20, "ops": 50}),
        (lambda: A0().group_by(D()).mean().broadcast_via(D().on_error_drop()), {1: 27.5, 2: 27.5, 3: 50.0}),
        (lambda: A0().greater_than(30).group_by(D()).any().broadcast(), {1: True, 2: True, 3: True}),
        (lambda: A0().group_by(A0().greater_than(30)).sum().ungroup_keyed(), {True: 85, False: 20}),
        (lambda: A0().group_by(A0().greater_than(30)).sum().broadcast_via(A0().greater_than(30)), {1: 85, 2: 20, 3: 85}),
        (lambda: A0().group_by(D()).max().broadcast_via(q.nodes().attribute("name")),
         {i: ("MissingGroupBucketError", MISSING_BUCKET.format(i)) for i in (1, 2, 3, 4)}),
        # No group reaches an operation that changes the lane's kind or arity:
        # the exits still meet the operation's form.
        (lambda: no_groups().median().ungroup_keyed(), {}),
        (lambda: no_groups().median().broadcast(), {}),
        (lambda: no_groups().discard_index().median().broadcast_via(A0()),
         {i: ("MissingGroupBucketError", MISSING_BUCKET.format(i)) for i in (1, 2, 3)}),
        (lambda: no_groups().product().ungroup_keyed(), {}),
        (lambda: no_groups().random().ungroup_keyed(), {}),
        (lambda: no_groups().discard_index().ungroup().sum(), None),
        (lambda: no_groups().greater_than(1).discard_index().ungroup().all(), True),
        (lambda: no_groups().mode().ungroup().sort(), {}),
        (lambda: no_groups().discard_value().index().ungroup().sort(), {}),
        (lambda: no_inner_groups().median().ungroup_keyed(), {"eng": {}, "ops": {}}),
        (lambda: no_inner_groups().median().broadcast(), {"eng": {}, "ops": {}}),
        (lambda: no_inner_groups().discard_index().ungroup().sum(), {"eng": None, "ops": None}),
        (lambda: no_inner_groups().greater_than(1).discard_index().ungroup().all(), {"eng": True, "ops": True}),
        (lambda: no_inner_groups().discard_value().index().ungroup().sort(), {"eng": {}, "ops": {}}),
        # Every key fails (nobody has "k"): no groups, whatever follows.
        (lambda: q.nodes().group_by(q.nodes().attribute("k")).via_neighbors().select().attribute("age"), {}),
        (lambda: q.nodes().group_by(q.nodes().attribute("k")).index().length(), {}),
        # Every group failed before the operation: its failure at its key or members.
        (lambda: sorted_by_missing().median().ungroup_keyed(), {"eng": MA_ZZ[1], "ops": MA_ZZ[3]}),
        (lambda: sorted_by_missing().median().broadcast(), {1: MA_ZZ[1], 2: MA_ZZ[1], 3: MA_ZZ[3]}),
    ],
    ids=["ungroup_keyed", "broadcast", "broadcast-folded", "broadcast-after-element-wise", "ungroup_keyed-first", "broadcast_via", "masks",
         "mask-keys", "mask-via", "no-bucket", "no-groups-median-ungroup_keyed", "no-groups-median-broadcast",
         "no-groups-median-broadcast_via", "no-groups-product", "no-groups-random", "no-groups-ungroup-sum",
         "no-groups-ungroup-all", "no-groups-mode-ungroup", "no-groups-index-ungroup", "no-inner-groups-median",
         "no-inner-groups-broadcast", "no-inner-groups-ungroup-sum", "no-inner-groups-ungroup-all",
         "no-inner-groups-index-ungroup", "failed-keys-select", "failed-keys-length", "failed-groups-median",
         "failed-groups-broadcast"],
)
def test_one_value_per_group_back_to_elements(r, expression, expected):
    assert answer(E(r, expression())) == expected


def test_exits_refuse_retained_key_failures(r):
    for method, name in [("keys", "Keys"), ("ungroup", "Ungroup")]:
        with pytest.raises(q.UnresolvedGroupKeyFailuresError) as raised:
            E(r, getattr(q.nodes().group_by(D()), method)())
        assert str(raised.value) == KEY_FAILURES.format(name)
    with pytest.raises(q.UnresolvedGroupKeyFailuresError, match="`UngroupKeyed`"):
        E(r, A().group_by(D()).count().ungroup_keyed())
    # Even an empty via does not hide them.
    with pytest.raises(q.UnresolvedGroupKeyFailuresError, match="`BroadcastVia`"):
        E(r, A().group_by(D()).count().broadcast_via(D().filter(A0().greater_than(100))))


def test_without_key_failures(r):
    r3 = r.remove_nodes([4])
    assert set(E(r3, q.nodes().group_by(D()).keys())) == {"eng", "ops"}
    assert sorted(E(r3, q.nodes().group_by(D()).ungroup())) == [1, 2, 3]
    assert list(E(r, q.nodes().filter(q.nodes().has_attribute("dept")).group_by(D()).keys())) == ["eng", "ops"]


def test_broadcast_hands_key_failures_on_after_the_groups(r):
    out = list(E(r, A().group_by(D()).count().broadcast()))
    assert out[:3] == [(1, 2), (2, 2), (3, 1)]
    index, failure = out[3]
    assert index == 4 and isinstance(failure, q.MissingAttributeError) and '`"dept"`' in str(failure)


def test_ungroup_joins_groups_in_key_order(r):
    # Keys first seen: True (node 1), then False (node 2); node 3 joins True.
    assert list(E(r, A0().group_by(A0().greater_than(30)).ungroup())) == [(1, 35), (3, 50), (2, 20)]
    assert list(E(r, A0().group_by(D()).discard_index().ungroup())) == [35, 20, 50]


def test_ungroup_refuses_what_one_lane_cannot_hold(r):
    # Positions restart in every group.
    with pytest.raises(q.DuplicateIndexError) as raised:
        E(r, S().group_by(D()).enumerate().ungroup())
    assert str(raised.value) == (
        "operation `indexed values construction` failed at element `0`: index `0` occurs more than once\n"
        "help: provide each index at most once"
    )
    with pytest.raises(q.UnresolvedBucketFailuresError) as raised:
        E(r, failed_group().ungroup())
    assert str(raised.value) == (
        "operation `Ungroup` failed: 1 unresolved bucket failure(s) cannot be represented by this exit\n"
        "help: resolve retained bucket failures with `on_bucket_error(...)` before this exit"
    )


def test_empty_single_group(r):
    assert {k: outcome(v) for k, v in E(r, empty_eng().ungroup_keyed())} == {
        "eng": ("MissingGroupAggregateError", MISSING_AGGREGATE.format("UngroupKeyed", '"eng"')),
        "ops": 50,
    }
    assert list(E(r, empty_eng().keys())) == ["eng", "ops"]
    # Members in group order (eng sorted by age: 2, 1), each its own failure.
    assert [(k, outcome(v)) for k, v in E(r, empty_eng().broadcast())] == [
        (2, ("MissingGroupAggregateError", MISSING_AGGREGATE.format("Broadcast", 2))),
        (1, ("MissingGroupAggregateError", MISSING_AGGREGATE.format("Broadcast", 1))),
        (3, 50),
    ]
    assert {k: outcome(v) for k, v in E(r, empty_eng().broadcast_via(D().on_error_drop()))} == {
        1: ("MissingGroupAggregateError", MISSING_AGGREGATE.format("BroadcastVia", 1)),
        2: ("MissingGroupAggregateError", MISSING_AGGREGATE.format("BroadcastVia", 2)),
        3: 50,
    }


def test_failed_groups_and_failing_elements(r):
    [(key, failure)] = E(r, failed_group().sum().ungroup_keyed())
    assert key == 3 and isinstance(failure, q.RaisedFailuresError)
    # A unit lane shows a failure element as its failure.
    [carried] = E(r, failed_group().keys())
    assert str(carried) == str(failure)
    assert [(k, str(v)) for k, v in E(r, failed_group().sum().broadcast())] == [(i, str(failure)) for i in (1, 2, 3, 4)]
    # A group whose one element failed: a failure at its key for ungroup_keyed, a plain key for keys.
    [(key, element)] = E(r, A().group_by(q.nodes().attribute("name").length()).sum().ungroup_keyed())
    assert key == 3 and isinstance(element, q.MissingAttributeError)
    assert list(E(r, A().group_by(q.nodes().attribute("name").length()).sum().keys())) == [3]


def test_entity_keys(r):
    by_target = q.edges().via_source_node().group_by(q.edges().via_target_node())
    assert dict(E(r, by_target.count().ungroup_keyed())) == {2: 1, 3: 2}
    assert list(E(r, by_target.keys())) == [2, 3]
    # Members in group order: edge 1→2, then 2→3 and 1→3.
    assert [v for _, v in E(r, by_target.count().broadcast())] == [1, 2, 2]


def test_broadcast_via_forms(r):
    grouped = A0().group_by(D()).mean()
    assert E(r, grouped.broadcast_via(D().on_error_drop().sort().first())) == (1, 27.5)
    assert dict(E(r, grouped.broadcast_via(r.query(D().on_error_drop())))) == {1: 27.5, 2: 27.5, 3: 50.0}
    # A series read on another record finds its elements here by their indices; those missing here leave.
    other = rz.quorvel.PyQuorvel().add_nodes([(3, {"dept": "eng"}), (9, {"dept": "ops"})])
    assert dict(E(r, grouped.broadcast_via(other.query(q.nodes().attribute("dept"))))) == {3: 27.5}


def test_broadcast_via_finds_keys_by_value_identity():
    r = rz.quorvel.PyQuorvel().add_nodes([
        (1, {"k": 1.0, "v": 10}), (2, {"k": "x", "v": 5}), (3, {"k": math.nan, "v": 7}),
        (4, {"w": 1}), (5, {"w": math.nan}), (6, {"w": "x"}), (7, {"w": "y"}), (8, {"w": 1}),
    ])
    sums = q.nodes().attribute("v").on_error_drop().group_by(q.nodes().attribute("k")).sum()
    out = {k: outcome(v) for k, v in E(r, sums.broadcast_via(q.nodes().attribute("w").on_error_drop()))}
    assert out == {4: 10, 5: 7, 6: 5, 7: ("MissingGroupBucketError", MISSING_BUCKET.format(7)), 8: 10}


def test_one_value_exits_need_one_value_per_group(r):
    for method in ["ungroup_keyed", "broadcast"]:
        with pytest.raises(TypeError, match=f"operation `{method}` is not applicable"):
            getattr(A0().group_by(D()), method)()
    with pytest.raises(TypeError, match="operation `ungroup` is not applicable"):
        A0().ungroup()


def test_arguments_name_keys_of_the_key_domain(r):
    by_dept = A0().group_by(D())  # keys: values
    by_node = A0().group_by(q.nodes().index())  # keys: node indices
    # A via or a predicate keyed by another domain than the keys' fits no kernel.
    for call in [
        lambda: by_dept.sum().broadcast_via(q.nodes().index()),
        lambda: by_node.sum().broadcast_via(D()),
        lambda: by_dept.having(q.nodes().has_attribute("age")),
    ]:
        with pytest.raises(TypeError, match="is not applicable"):
            call()
    assert dict(E(r, by_node.sum().broadcast_via(q.nodes().index().filter(q.nodes().index().less_than(3))))) == {
        1: 35, 2: 20}
    # The bucket policies keep the lanes' arity: one value per group still broadcasts.
    assert dict(E(r, by_dept.sum().on_bucket_error_drop().on_bucket_error_raise().broadcast())) == {1: 55, 2: 55, 3: 50}


def test_plans(r):
    assert r.query(A0().group_by(D()).sum().ungroup_keyed()).explain_unoptimized() == (
        "UngroupKeyed\n"
        "└─ Sum\n"
        "   └─ GroupBy\n"
        "      ├─ Drop\n"
        "      │  └─ Attribute attribute=\"age\"\n"
        "      │     └─ AllNodes\n"
        "      └─ key: Attribute attribute=\"dept\"\n"
        "         └─ AllNodes"
    )
    plan = q.nodes().group_by(D()).count().broadcast_via(D()).explain()
    assert plan.startswith("BroadcastVia\n├─ Count\n") and "\n└─ via: Attribute attribute=\"dept\"\n" in plan
    assert q.nodes().group_by(D()).keys().explain().startswith("Keys\n└─ GroupBy")


def test_exits_below_the_outer_layer_act_on_the_innermost(r):
    two = A0().group_by(D()).group_by(A0().greater_than(30))
    assert as_dicts(E(r, two.keys())) == {"eng": [True, False], "ops": [True]}
    assert as_dicts(E(r, two.sum().ungroup_keyed())) == {"eng": [(True, 35), (False, 20)], "ops": [(True, 50)]}
    assert as_dicts(E(r, two.ungroup())) == {"eng": [(1, 35), (2, 20)], "ops": [(3, 50)]}
    assert as_dicts(E(r, two.count().broadcast())) == {"eng": [(1, 1), (2, 1)], "ops": [(3, 1)]}
    three = two.group_by(q.nodes().attribute("name"))
    assert as_dicts(E(r, three.keys())) == {"eng": {True: ["ann"], False: ["bob"]}, "ops": {True: ["cid"]}}
    # Plans do not tell the layers apart.
    assert two.keys().explain().startswith("Keys\n└─ GroupBy\n   ├─ GroupBy\n")


def test_a_failing_exit_below_fails_its_outer_group_only(r):
    # One outer group (every name has three letters), whose inner layer keeps node 4's key failure.
    two = q.nodes().group_by(q.nodes().attribute("name").length()).group_by(D())
    [(index, failure)] = as_dicts(E(r, two.key_errors()))[3]
    assert index == 4 and isinstance(failure, q.MissingAttributeError)
    out = E(r, two.keys())
    assert list(out) == [3] and isinstance(out[3], q.UnresolvedGroupKeyFailuresError)


def test_broadcast_via_below_the_outer_layer(r):
    over30 = A0().greater_than(30)
    two = A0().group_by(D()).group_by(over30)
    # Every outer group answers the whole via from its own inner groups (ops has no False group).
    out = as_dicts(E(r, two.sum().broadcast_via(over30)))
    assert out["eng"] == [(1, 35), (2, 20), (3, 35)]
    assert out["ops"][0] == (1, 50) and out["ops"][2] == (3, 50)
    assert isinstance(out["ops"][1][1], q.MissingGroupBucketError)
    # A single via (node 2, the youngest, under 30): one element per outer group.
    single = E(r, two.sum().broadcast_via(A0().sort().greater_than(30).first()))
    assert single["eng"] == (2, 20)
    index, failure = single["ops"]
    assert index == 2 and isinstance(failure, q.MissingGroupBucketError)


def test_below_the_outer_layer_the_context_fails_before_the_via_or_predicate(r):
    raising_age = A().on_error_raise()  # fails at node 4: no age
    good = A0().group_by(D()).group_by(D())
    bad = A0().group_by(D()).group_by(D().on_error_raise())  # fails at node 4: no dept
    predicate = raising_age.group_by(D()).count().ungroup_keyed().greater_than(0)
    cases = [
        (good.sum().broadcast_via(raising_age), "age"),
        (bad.sum().broadcast_via(raising_age), "dept"),
        (good.having(predicate), "age"),
        (bad.having(predicate), "dept"),
    ]
    for expression, missing in cases:
        with pytest.raises(q.RaisedFailuresError, match=f'no attribute `"{missing}"`'):
            E(r, expression)
