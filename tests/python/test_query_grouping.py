"""Grouping end to end: group_by on every indexed lane, the grouped result as a dict, key failures."""

import datetime

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from grouping_cases import MA_DEPT, A, A0, D

@pytest.fixture
def r(people):
    return people


def test_groups_read_as_a_dict_in_first_seen_order(r):
    g = r.query(q.nodes().group_by(D())).evaluate()
    assert type(g) is q.PyGroupedResult
    assert len(g) == 2
    assert g.keys() == ["eng", "ops"]
    assert list(g) == ["eng", "ops"]
    assert "eng" in g and "x" not in g
    # One shared view per group: a second lookup finds it exhausted.
    assert sorted(g["eng"]) == [1, 2]
    assert list(g["eng"]) == []
    assert list(g["ops"]) == [3]
    with pytest.raises(KeyError) as caught:
        g["x"]
    assert caught.value.args == ("x",)
    with pytest.raises(KeyError) as caught:
        g[(1, 2)]
    assert caught.value.args == ((1, 2),)
    with pytest.raises(TypeError):
        g[[1]]


def test_key_failures_hold_the_failure_of_the_key(r):
    g = r.query(q.nodes().group_by(D())).evaluate()
    failures = g.key_failures
    assert failures is g.key_failures
    assert len(failures) == 1
    index, error = failures[0]
    assert index == 4 and type(error) is q.MissingAttributeError
    assert error.args == (MA_DEPT,)
    # The stored list itself: what Python appends stays.
    failures.append("mine")
    assert g.key_failures[-1] == "mine"


@pytest.mark.parametrize(
    "expression, groups, failures",
    [
        (lambda: q.nodes().group_by(A().greater_than(30)), {True: [1, 3], False: [2]}, [4]),
        (lambda: A().on_error_drop().group_by(D()), {"eng": [(1, 35), (2, 20)], "ops": [(3, 50)]}, []),
        (lambda: A().greater_than(30).group_by(D()), {"eng": [(1, True), (2, False)], "ops": [(3, True)]}, [4]),
        (lambda: q.nodes().unorder().group_by(D().on_error_drop().on_missing_drop()), {"eng": [1, 2], "ops": [3]}, []),
        (lambda: q.nodes().group_by(D().on_error_drop().on_missing_replace("none")),
         {"eng": [1, 2], "ops": [3], "none": [4]}, []),
        (lambda: q.nodes().group_by(A().on_error_drop().greater_than(30).on_missing_drop()),
         {True: [1, 3], False: [2]}, []),
        (lambda: q.nodes().group_by(q.nodes().attribute("name")), {"ann": [1], "bob": [2], "cid": [3], "dee": [4]}, []),
        (lambda: q.nodes().group_by(A()), {35: [1], 20: [2], 50: [3]}, [4]),
        (lambda: q.nodes().filter(A().on_error_drop().greater_than(99).on_missing_drop()).group_by(D()), {}, []),
    ],
    ids=["mask-key", "value-lane", "mask-lane", "dropping-key", "replacing-key", "dropping-mask-key", "group-per-node",
         "int-keys", "empty"],
)
def test_grouped_lanes(r, expression, groups, failures):
    g = r.query(expression()).evaluate()
    assert list(g) == list(groups)
    assert {key: list(g[key]) for key in g} == groups
    assert [index for index, _ in g.key_failures] == failures


def test_a_key_the_argument_does_not_cover_fails_under_group_by(r):
    g = r.query(q.nodes().group_by(D().on_error_drop())).evaluate()
    [(index, error)] = g.key_failures
    assert index == 4 and type(error) is q.ArgumentMissingError
    assert str(error).startswith("operation `GroupBy` failed at element `4`")


def test_single_lanes_give_their_item_per_group(r):
    g = r.query(q.nodes().sort_by(q.nodes().attribute("name")).first().group_by(D())).evaluate()
    assert dict((key, g[key]) for key in g) == {"eng": 1}


def test_keys_that_collide_in_python_fail_the_evaluation():
    record = rz.quorvel.PyQuorvel().add_nodes([(1, {"k": True}), (2, {"k": 1}), (3, {"k": 1.0})])
    with pytest.raises(ValueError) as caught:
        record.query(q.nodes().group_by(q.nodes().attribute("k"))).evaluate()
    assert caught.value.args == ("distinct group keys collide after python conversion",)
    # Int 1 and Float 1.0 are one key already: the first one seen names the group.
    g = record.query(q.nodes().filter(q.nodes().attribute("k").is_int().or_(q.nodes().attribute("k").is_float()))
                     .group_by(q.nodes().attribute("k"))).evaluate()
    assert g.keys() == [1] and type(g.keys()[0]) is int and list(g[1]) == [2, 3]


def test_bare_lanes_cannot_be_grouped(r):
    with pytest.raises(TypeError):
        A().on_error_drop().discard_index().group_by(D())


def test_plans_print_the_key_as_a_child(r):
    expression = q.nodes().group_by(D())
    assert expression.explain() == 'GroupBy\n├─ AllNodes\n└─ key: Attribute attribute="dept"\n   └─ AllNodes'
    assert r.query(expression).explain().startswith(expression.explain() + "\n\noptimization:\n")


def test_a_cached_grouping_is_built_once_and_handed_out_again(r):
    series = r.query(q.nodes().group_by(D()).cache())
    assert series.explain().startswith("Cache\n└─ GroupBy\n")
    first, second = series.evaluate(), series.evaluate()
    assert first is not second
    assert first.keys() == second.keys() == ["eng", "ops"]
    assert sorted(first["eng"]) == sorted(second["eng"]) == [1, 2]
    assert [i for i, _ in second.key_failures] == [4]


def many(keyed):
    """600 nodes (over three leaves), node i keyed by keyed(i), or without the key where it gives None."""
    rows = [(i, {} if keyed(i) is None else {"k": keyed(i)}) for i in range(600)]
    return rz.quorvel.PyQuorvel().add_nodes(rows)


@pytest.mark.parametrize(
    "keyed, key, failures",
    [
        (lambda i: None if i in (255, 256, 511) else i % 3, lambda: q.nodes().attribute("k"),
         [(255, q.MissingAttributeError), (256, q.MissingAttributeError), (511, q.MissingAttributeError)]),
        # The key lane lacks node 400: from its batch on the key is looked up by index.
        (lambda i: None if i == 400 else i % 3, lambda: q.nodes().attribute("k").on_error_drop(),
         [(400, q.ArgumentMissingError)]),
        (lambda i: "abc"[i % 3], lambda: q.nodes().attribute("k").uppercase(), []),
        (lambda i: i % 3 if i < 300 else float(i % 3), lambda: q.nodes().attribute("k"), []),
    ],
    ids=["failures-at-leaf-edges", "key-lane-diverges", "computed-texts", "ints-then-floats"],
)
def test_large_lanes_group_alike_on_every_road(keyed, key, failures):
    record = many(keyed)
    g = record.query(q.nodes().group_by(key())).evaluate()
    expected = {}
    for i in range(600):
        if i not in dict(failures):
            value = keyed(i)
            expected.setdefault(value.upper() if isinstance(value, str) else value, []).append(i)
    assert list(g) == list(expected)
    assert {k: sorted(g[k]) for k in g} == expected
    assert [(i, type(e)) for i, e in g.key_failures] == failures
    # The same through the argument's table: a key replacing what it lacks is never read alongside.
    h = record.query(q.nodes().group_by(key().on_missing_replace(-1))).evaluate()
    assert {k: sorted(h[k]) for k in h if k != -1} == expected


def test_views_read_after_the_record_and_the_series_are_gone():
    record = many(lambda i: "ab"[i % 2])
    g = record.query(q.nodes().group_by(q.nodes().attribute("k"))).evaluate()
    del record
    ones = g["b"]
    assert sum(1 for _ in g["a"]) == 300
    assert next(ones) == 1 and ones.__length_hint__() == 299


def test_groups_first_read_after_the_record_changed_are_those_of_the_evaluation():
    record = many(lambda i: i % 7)
    g = record.query(q.nodes().group_by(q.nodes().attribute("k"))).evaluate()
    record = record.set_node_attributes(list(range(600)), {"k": -1}).remove_nodes(list(range(0, 600, 2)))
    del record
    assert g.keys() == list(range(7))
    assert list(g[3]) == list(range(3, 600, 7)) and 5 in g and -1 not in g


def test_members_borrowed_from_a_cached_lane_outlive_the_series():
    record = many(lambda i: "ab"[i % 2] * 40)
    series = record.query(q.nodes().attribute("k").cache().group_by(q.nodes().attribute("k")))
    g = series.evaluate()
    del series, record
    import gc
    gc.collect()
    assert list(g["b" * 40])[:2] == [(1, "b" * 40), (3, "b" * 40)]


def _first_reads():
    """What each way into a grouped result gives, by name; `g` is keyed by i % 7 over `many`, node 100 lacking the key."""
    expected = {k: [i for i in range(600) if i != 100 and i % 7 == k] for k in range(7)}
    return expected, {
        "len": lambda g: len(g) == 7,
        "keys": lambda g: g.keys() == list(expected),
        "iter": lambda g: list(g) == list(expected),
        "in": lambda g: 6 in g and 6.0 in g and 7 not in g and "6" not in g,
        "last-group": lambda g: list(g[6]) == expected[6],
        "first-group-as-float": lambda g: list(g[0.0]) == expected[0],
        "failures": lambda g: [i for i, _ in g.key_failures] == [100],
    }


@pytest.mark.parametrize(
    "order",
    [
        ["keys", "len", "in", "last-group", "iter"],
        ["last-group", "first-group-as-float", "keys"],
        ["len", "failures", "iter", "last-group"],
        ["in", "first-group-as-float", "len", "keys"],
        ["iter", "keys", "last-group"],
    ],
    ids=["keys-first", "groups-first", "len-first", "lookup-first", "iter-first"],
)
def test_a_grouped_result_answers_alike_whatever_is_read_first(order):
    expected, reads = _first_reads()
    g = many(lambda i: None if i == 100 else i % 7).query(q.nodes().group_by(q.nodes().attribute("k"))).evaluate()
    for name in order:
        assert reads[name](g), name
    # The groups no read above reached, in reverse: a group read twice is the same view, exhausted.
    for key in [5, 4, 3, 2, 1]:
        view = g[key]
        assert view.__length_hint__() == len(expected[key])
        assert list(view) == expected[key]
        assert g[key] is view and list(g[key]) == []
    # Each keys() is a list of its own over the same key objects.
    keys = g.keys()
    keys.append("mine")
    assert g.keys() == list(expected) and g.keys()[6] is next(x for x in g if x == 6)


def test_inner_groups_and_failed_groups_are_made_once(r):
    nested = r.query(A0().group_by(D()).group_by(A0().greater_than(30))).evaluate()
    inner = nested["eng"]
    assert type(inner) is q.PyGroupedResult and nested["eng"] is inner
    assert inner.keys() == [True, False] and list(inner[True]) == [(1, 35)] and inner[False] is inner[False]
    assert nested["ops"].keys() == [True] and list(nested["ops"][True]) == [(3, 50)]
    failed = r.query(A().group_by(q.nodes().has_attribute("age")).on_error_raise()).evaluate()
    assert type(failed[False]) is q.RaisedFailuresError and failed[False] is failed[False]


def test_inner_keys_that_collide_in_python_fail_the_evaluation():
    record = rz.quorvel.PyQuorvel().add_nodes([(1, {"k": True, "d": "a"}), (2, {"k": 1, "d": "a"}), (3, {"d": "b"})])
    with pytest.raises(ValueError) as caught:
        record.query(q.nodes().group_by(q.nodes().attribute("d")).group_by(q.nodes().attribute("k"))).evaluate()
    assert caught.value.args == ("distinct group keys collide after python conversion",)


BIG = datetime.timedelta(days=999_999_999)  # the longest timedelta
LAST = datetime.datetime(9999, 12, 31, 23, 59, 59)


def _edge_values(durations, times):
    """Nodes 1, 2, ... with duration d, date-time t, int key k and text key s each, and an edge from each to itself."""
    record = rz.quorvel.PyQuorvel().add_nodes(
        [(i, {"d": d, "t": t, "k": i, "s": "ab"[i % 2]}) for i, (d, t) in enumerate(zip(durations, times), 1)]
    )
    return record.add_edges([(i, i, {}) for i in range(1, len(durations) + 1)])


def _out():
    return q.nodes().via_neighbors(rz.quorvel.PyEdgeDirection.Outgoing)


def _doubled():
    return q.nodes().attribute("d").add(q.nodes().attribute("d"))


def _later():
    return q.nodes().attribute("t").add(q.nodes().attribute("d"))


def _conversion_error(view):
    for _ in range(view.__length_hint__()):
        try:
            next(view)
        except (OverflowError, ValueError) as error:
            return error


K, S = (lambda: q.nodes().attribute("k")), (lambda: q.nodes().attribute("s"))


def _by_doubled():
    """Each node's k by its doubled duration: a lane indexed by those durations."""
    return K().group_by(_doubled().on_error_drop()).sum().ungroup_keyed()


# A group's value, or an inner key failure's index, that Python cannot hold (a
# duration past timedelta's range, a date-time past year 9999) fails the
# evaluation with the error its conversion gives, whatever the keys, also
# inside nested groups; len() and keys() never see such a result. Node 1
# doubles the longest timedelta; node 2 adds a day to the last one of year 9999.
@pytest.mark.parametrize(
    "values, grouped",
    [
        (_doubled, lambda v: v.group_by(K()).sum()),
        (_doubled, lambda v: v.group_by(S()).sum()),
        (_doubled, lambda v: v.group_by(K().greater_than(1)).sum()),
        (lambda: _out().attribute("d").add(_out().attribute("d")),
         lambda v: v.group_by(_out().discard_value().index().parent_index()).sum()),
        (_doubled, lambda v: v.group_by(K().cast(q.PyCastTarget.Float)).sum()),
        (_doubled, lambda v: v.group_by(S()).group_by(K()).max()),
        (_doubled, lambda v: v.group_by(K().cast(q.PyCastTarget.Float)).group_by(S()).max()),
        (_later, lambda v: v.group_by(K()).max()),
        (_later, lambda v: v.group_by(S()).group_by(K()).min()),
        # Every inner key fails: the key failures' indices are the durations.
        (_by_doubled, lambda v: v.group_by(v.greater_than(0)).group_by(v.greater_than("x"))),
    ],
    ids=["int-keys", "text-keys", "mask-keys", "node-keys", "float-keys", "inner-groups",
         "inner-groups-of-float-keys", "date-time", "date-time-inner-groups", "inner-key-failures"],
)
def test_a_group_value_python_cannot_hold_fails_the_evaluation(values, grouped):
    record = _edge_values([BIG, datetime.timedelta(days=1)], [datetime.datetime(2000, 1, 1), LAST])
    converted = _conversion_error(record.query(values()).evaluate())
    assert converted.args[0] in ("days=1999999998; must have magnitude <= 999999999", "year 10000 is out of range")
    with pytest.raises(type(converted)) as caught:
        record.query(grouped(values())).evaluate()
    assert caught.value.args == converted.args


# Values at the very edges of Python's ranges, and failures, are group values like any other.
@pytest.mark.parametrize(
    "grouped, expected",
    [
        (lambda: q.nodes().attribute("d").group_by(K()).sum(), {1: -BIG, 2: BIG}),
        (lambda: q.nodes().attribute("t").group_by(S()).max(), {"b": datetime.datetime(1, 1, 1), "a": LAST}),
        (lambda: q.nodes().attribute("d").group_by(S()).group_by(K()).sum(), {"b": {1: -BIG}, "a": {2: BIG}}),
        (lambda: _later().group_by(K()).max(), {1: q.QuorvelError, 2: q.QuorvelError}),
    ],
    ids=["durations", "date-times", "inner-groups", "failures"],
)
def test_group_values_at_the_edges_of_python_ranges_convert(grouped, expected):
    record = _edge_values([-BIG, BIG], [datetime.datetime(1, 1, 1), LAST])
    g = record.query(grouped()).evaluate()

    def plain(value):
        if isinstance(value, q.PyGroupedResult):
            return {key: plain(value[key]) for key in value}
        return type(value) if isinstance(value, Exception) else value

    assert plain(g) == expected
