"""Failures of a group layer: key failures and failed groups, listed, dropped or raised."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from grouping_cases import MA_DEPT, A, D, E, as_dicts

@pytest.fixture
def r(people):
    return people


def H():
    """Groups True {1, 2, 3} and False {4}; False's lane failed as a whole (node 4 has no age)."""
    return A().group_by(q.nodes().has_attribute("age")).on_error_raise()


def keys(grouped):
    return list(grouped)


def test_key_failures(r):
    assert set(E(r, q.nodes().group_by(D()).on_key_error_drop().keys())) == {"eng", "ops"}
    [(index, failure)] = E(r, q.nodes().group_by(D()).key_errors())
    assert index == 4 and isinstance(failure, q.MissingAttributeError) and str(failure) == MA_DEPT
    with pytest.raises(q.MissingAttributeError) as raised:
        E(r, q.nodes().group_by(D()).on_key_error_raise())
    assert str(raised.value) == MA_DEPT
    # Without key failures every policy hands the layer on as it was.
    for policy in ["on_key_error_drop", "on_key_error_raise"]:
        grouped = getattr(q.nodes().filter(q.nodes().has_attribute("dept")).group_by(D()), policy)()
        assert keys(E(r, grouped)) == ["eng", "ops"]
    # Dropped key failures no longer follow a broadcast.
    assert dict(E(r, A().group_by(D()).count().on_key_error_drop().broadcast())) == {1: 2, 2: 2, 3: 1}


def test_failed_groups(r):
    [(key, failure)] = E(r, H().bucket_errors())
    assert key is False and isinstance(failure, q.RaisedFailuresError)
    assert "no attribute `\"age\"`" in str(failure)
    assert keys(E(r, H().on_bucket_error_drop())) == [True]
    with pytest.raises(q.UnresolvedBucketFailuresError):
        E(r, H().ungroup())
    with pytest.raises(q.RaisedFailuresError) as raised:
        E(r, H().on_bucket_error_raise())
    assert str(raised.value) == str(failure)
    # The dropped group's members leave a broadcast too.
    assert dict(E(r, H().on_bucket_error_drop().count().broadcast())) == {1: 3, 2: 3, 3: 3}
    assert sorted(E(r, H().on_bucket_error_drop().ungroup())) == [(1, 35), (2, 20), (3, 50)]


def test_a_failing_single_element_is_a_failed_group(r):
    # Every name has three letters: one group, whose sum fails at node 4.
    summed = A().group_by(q.nodes().attribute("name").length()).sum()
    [(key, failure)] = E(r, summed.bucket_errors())
    assert key == 3 and isinstance(failure, q.MissingAttributeError)
    assert keys(E(r, summed.on_bucket_error_drop())) == []
    with pytest.raises(q.MissingAttributeError):
        E(r, summed.on_bucket_error_raise())


def test_what_is_not_a_failed_group_stays(r):
    # An empty single group (nobody in eng is over 40) and lanes holding failure elements.
    s = A().on_error_drop().sort()
    empty = s.group_by(D()).filter(s.greater_than(40)).first()
    assert list(E(r, empty.bucket_errors())) == []
    assert keys(E(r, empty.on_bucket_error_drop())) == ["eng", "ops"]
    many = A().group_by(q.nodes().attribute("name").length())
    assert list(E(r, many.bucket_errors())) == []
    assert keys(E(r, many.on_bucket_error_raise())) == [3]


def test_plans(r):
    assert q.nodes().group_by(D()).on_key_error_drop().explain().startswith("DropKeyErrors\n└─ GroupBy")
    assert H().bucket_errors().explain().startswith("BucketErrors\n└─ ")


def test_having_keeps_the_groups_whose_key_answers_true(r):
    grouped = A().on_error_drop().group_by(D())
    big = grouped.count().ungroup_keyed().greater_than(1)  # eng: True, ops: False
    cases = [(big, ["eng"]), (True, ["eng", "ops"]), (False, []), (big.filter(big).on_missing_drop(), ["eng"])]
    for predicate, expected in cases:
        assert keys(E(r, grouped.having(predicate))) == expected
    assert dict(E(r, grouped.having(big).count().broadcast())) == {1: 2, 2: 2}
    # An uncovered key fails its group; so does a failure at the key.
    uncovered = E(r, grouped.having(big.filter(big)))
    assert keys(uncovered) == ["eng", "ops"] and isinstance(uncovered["ops"], q.ArgumentMissingError)
    failing = grouped.count().ungroup_keyed().divide(grouped.count().ungroup_keyed().subtract(1)).greater_than(0)
    out = E(r, grouped.having(failing))
    assert keys(out) == ["eng", "ops"] and isinstance(out["ops"], BaseException)
    assert H().having(True).explain().startswith("Having\n├─ ")


def test_below_the_outer_layer_the_innermost_groups_are_settled(r):
    a0 = A().on_error_drop()
    two = a0.group_by(D()).group_by(a0.greater_than(30))
    big = a0.group_by(a0.greater_than(30)).count().ungroup_keyed().greater_than(1)  # True only
    assert as_dicts(E(r, two.having(big))) == {"eng": {True: [(1, 35)]}, "ops": {True: [(3, 50)]}}
    # An outer group whose inner groups all leave stays, empty.
    assert as_dicts(E(r, two.having(False))) == {"eng": {}, "ops": {}}
    assert as_dicts(E(r, two.having(big).count().broadcast())) == {"eng": [(1, 1)], "ops": [(3, 1)]}
    assert two.having(True).explain().startswith("Having\n├─ GroupBy\n│  ├─ GroupBy\n")
    # One outer group (names of three letters) whose inner layer keeps node 4's key failure.
    by_dept = q.nodes().group_by(q.nodes().attribute("name").length()).group_by(D())
    assert as_dicts(E(r, by_dept.on_key_error_drop().keys())) == {3: ["eng", "ops"]}
    raised = E(r, by_dept.on_key_error_raise())
    assert list(raised) == [3] and str(raised[3]) == MA_DEPT


def test_three_layers_reach_the_innermost_through_a_failed_middle_group(r):
    # 3 (every name) > has an age > dept: the innermost layer under False keeps node 4's key failure.
    three = q.nodes().group_by(q.nodes().attribute("name").length()).group_by(q.nodes().has_attribute("age")).group_by(D())
    raised = as_dicts(E(r, three.on_key_error_raise()))[3]
    assert list(raised) == [True, False] and str(raised[False]) == MA_DEPT
    # The middle group that failed passes every later operation unchanged; the others act on the innermost layer.
    out = as_dicts(E(r, three.on_key_error_raise().keys()))[3]
    assert out[True] == ["eng", "ops"] and str(out[False]) == MA_DEPT
    assert as_dicts(E(r, three.on_key_error_drop().keys())) == {3: {True: ["eng", "ops"], False: []}}
    assert as_dicts(E(r, three.having(False).on_key_error_drop().keys())) == {3: {True: [], False: []}}
    [(index, failure)] = as_dicts(E(r, three.key_errors()))[3][False]
    assert index == 4 and str(failure) == MA_DEPT
    assert three.on_key_error_raise().keys().explain().startswith("Keys\n└─ RaiseKeyErrors\n   └─ GroupBy\n")


def test_a_key_naming_no_entity_of_the_record():
    # Node 1's key names node 4, which the record lacks; node 1 has no "v", so its group failed.
    r = rz.quorvel.PyQuorvel().add_nodes([(1, {"buddy": 4}), (2, {"buddy": 1, "v": 5})])
    buddy = q.nodes().attribute("buddy").transition(q.PyValueTarget.NodeIndex)
    grouped = q.nodes().attribute("v").group_by(buddy).on_error_raise()
    for exit_name, expression in [
        ("Keys", grouped.keys()),
        ("BucketErrors", grouped.bucket_errors()),
        ("UngroupKeyed", grouped.count().ungroup_keyed()),
    ]:
        with pytest.raises(q.UnresolvedIndexError, match=f"operation `{exit_name}` failed: index `4` does not exist"):
            E(r, expression)
    # Having fails only that group; below an outer layer an exit fails only its outer group.
    kept = E(r, q.nodes().attribute("buddy").group_by(buddy).having(True))
    assert isinstance(kept[4], q.UnresolvedIndexError) and "`Having`" in str(kept[4]) and list(kept[1]) == [(2, 1)]
    # A failed group stays as it was, whatever its key.
    assert isinstance(E(r, grouped.having(True))[4], q.RaisedFailuresError)
    nested = as_dicts(E(r, q.nodes().attribute("v").group_by(q.nodes().has_attribute("v")).group_by(buddy).keys()))
    assert nested[True] == [1] and isinstance(nested[False], q.UnresolvedIndexError)
