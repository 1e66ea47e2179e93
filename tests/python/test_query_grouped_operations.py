"""Operations inside groups: each group's lane through the plain operation, keys kept, failures per group."""

import pytest

from rozodudo._rozodudo import querying as q

from grouping_cases import MA, A, A0, D, E, as_dicts as values

@pytest.fixture
def r(people):
    return people


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: q.nodes().group_by(D()).count(), {"eng": 2, "ops": 1}),
        (lambda: A0().group_by(D()).sum(), {"eng": 55, "ops": 50}),
        (lambda: A0().group_by(D()).mean(), {"eng": 27.5, "ops": 50.0}),
        (lambda: A0().group_by(D()).max(), {"eng": 35, "ops": 50}),
        (lambda: A0().group_by(D()).min(), {"eng": 20, "ops": 50}),
        (lambda: A0().group_by(D()).sort(), {"eng": [(2, 20), (1, 35)], "ops": [(3, 50)]}),
        (lambda: A0().sort().group_by(D()).first(), {"eng": (2, 20), "ops": (3, 50)}),
        (lambda: A0().sort().group_by(D()).last(), {"eng": (1, 35), "ops": (3, 50)}),
        (lambda: A0().greater_than(30).group_by(D()).any(), {"eng": True, "ops": True}),
        (lambda: A0().greater_than(30).group_by(D()).all(), {"eng": False, "ops": True}),
        # An element operation inside groups, then a fold.
        (lambda: A0().group_by(D()).greater_than(30).all(), {"eng": False, "ops": True}),
        (lambda: A0().group_by(D()).add(1).sum(), {"eng": 57, "ops": 51}),
        # A filter may empty a group: its lane is empty, its count 0.
        (lambda: A0().group_by(D()).filter(A0().greater_than(40)).count(), {"eng": 0, "ops": 1}),
    ],
    ids=["count", "sum", "mean", "max", "min", "sort", "first", "last", "any", "all", "element-then-fold",
         "add-then-sum", "emptied-group"],
)
def test_operations_apply_per_group(r, expression, expected):
    g = E(r, expression())
    assert type(g) is q.PyGroupedResult
    assert list(g) == list(expected)
    assert values(g) == expected


@pytest.fixture
def r5(people):
    """The people and node 5, a second 20-year-old in eng."""
    return people.add_nodes([(5, {"name": "eve", "age": 20, "dept": "eng"})])


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: A0().group_by(D()).product(), {"eng": 14000, "ops": 50}),
        # A spread of one element has no value.
        (lambda: A0().group_by(D()).var(), {"eng": 75.0, "ops": None}),
        (lambda: A0().group_by(D()).median(), {"eng": 20.0, "ops": 50.0}),
        (lambda: A0().group_by(D()).mode(), {"eng": [20], "ops": [50]}),
        (lambda: A0().group_by(D()).n_unique(), {"eng": 2, "ops": 1}),
        (lambda: A0().group_by(D()).is_duplicated(), {"eng": [(1, False), (2, True), (5, True)], "ops": [(3, False)]}),
        (lambda: A0().sort().group_by(D()).take(1), {"eng": [(2, 20)], "ops": [(3, 50)]}),
        (lambda: A0().sort().group_by(D()).reverse_order(), {"eng": [(1, 35), (5, 20), (2, 20)], "ops": [(3, 50)]}),
        (lambda: A0().sort().group_by(D()).enumerate(), {"eng": [(0, 20), (1, 20), (2, 35)], "ops": [(0, 50)]}),
        (lambda: A0().sort().group_by(D()).drop_duplicates(), {"eng": [(2, 20), (1, 35)], "ops": [(3, 50)]}),
        (lambda: A0().group_by(D()).sort_by(q.nodes().attribute("name")),
         {"eng": [(1, 35), (2, 20), (5, 20)], "ops": [(3, 50)]}),
        (lambda: A0().group_by(D()).shuffle().count(), {"eng": 3, "ops": 1}),
    ],
    ids=["product", "var", "median", "mode", "n_unique", "is_duplicated", "take", "reverse_order", "enumerate",
         "drop_duplicates", "sort_by", "shuffle"],
)
def test_whole_lane_operations_per_group(r5, expression, expected):
    assert values(E(r5, expression())) == expected


def test_a_random_element_comes_from_its_own_group(r5):
    g = E(r5, A0().group_by(D()).random())
    assert g["eng"] in [(1, 35), (2, 20), (5, 20)] and g["ops"] == (3, 50)


def test_key_failures_pass_through_operations(r):
    g = E(r, q.nodes().group_by(D()).count())
    assert values(g) == {"eng": 2, "ops": 1}
    [(index, error)] = g.key_failures
    assert index == 4 and type(error) is q.MissingAttributeError


def test_a_failed_element_is_its_groups_answer_and_leaves_the_others(r):
    record = r.add_nodes([(5, {"name": "eve", "dept": "ops"})])
    g = E(record, A().group_by(D().on_error_drop().on_missing_drop()).sum())
    assert g["eng"] == 55
    assert isinstance(g["ops"], q.MissingAttributeError)
    assert "element `5`" in str(g["ops"])


@pytest.mark.parametrize("raising", [lambda x: x.on_error_raise(), lambda x: x.on_error_raise_when(True)],
                         ids=["raise", "raise_when"])
def test_raising_inside_groups_fails_only_that_group(r, raising):
    record = r.add_nodes([(5, {"name": "eve", "dept": "ops"})])
    g = E(record, raising(A().group_by(D().on_error_drop().on_missing_drop())))
    assert sorted(g["eng"]) == [(1, 35), (2, 20)]
    assert type(g["ops"]) is q.RaisedFailuresError
    assert "element `5`" in str(g["ops"])


def test_nested_groups(r):
    g = E(r, A0().group_by(D()).group_by(A0().greater_than(30)))
    assert type(g) is q.PyGroupedResult and list(g) == ["eng", "ops"]
    assert type(g["eng"]) is q.PyGroupedResult
    assert values(g) == {"eng": {True: [(1, 35)], False: [(2, 20)]}, "ops": {True: [(3, 50)]}}
    assert g.key_failures == [] and g["eng"].key_failures == []
    # Operations reach the innermost groups; the layers stay.
    assert values(E(r, A0().group_by(D()).group_by(A0().greater_than(30)).sum())) == {
        "eng": {True: 35, False: 20}, "ops": {True: 50}}


def test_nested_key_failures_stay_with_their_outer_group(r):
    g = E(r, q.nodes().group_by(q.nodes().attribute("name").length().greater_than(0)).group_by(D()))
    assert values(g) == {True: {"eng": [1, 2], "ops": [3]}}
    assert g.key_failures == []
    [(index, error)] = g[True].key_failures
    assert index == 4 and type(error) is q.MissingAttributeError


def test_grouped_plans_print_as_plain_ones(r):
    assert A0().group_by(D()).sum().explain().split("\n")[:2] == ["Sum", "└─ GroupBy"]
    plain = A0().sum().explain().split("\n")
    assert plain[0] == "Sum"
    assert r.query(A0().group_by(D()).sum()).explain().startswith("Sum\n└─ GroupBy\n")


def test_a_random_mask_comes_from_its_own_group(r5):
    g = E(r5, A0().greater_than(30).group_by(D()).random())
    assert g["eng"] in [(1, True), (2, False), (5, False)] and g["ops"] == (3, True)
    assert values(E(r5, A0().greater_than(30).group_by(D()).n_unique())) == {"eng": 2, "ops": 1}


def raised(error):
    return type(error) is q.RaisedFailuresError and "element `5`" in str(error)


@pytest.mark.parametrize(
    "expression, check",
    [
        # A failure entry beside a lane entry: both replayed as they were.
        (lambda: A().group_by(D().on_error_drop().on_missing_drop()).on_error_raise(),
         lambda g: sorted(g["eng"]) == [(1, 35), (2, 20)] and raised(g["ops"])),
        (lambda: A().group_by(D().on_error_drop().on_missing_drop()).sum(),
         lambda g: g["eng"] == 55 and type(g["ops"]) is q.MissingAttributeError),
        # Nested entries keep their own key failures under their outer group.
        (lambda: q.nodes().group_by(q.nodes().attribute("name").length().greater_than(0)).group_by(D()),
         lambda g: values(g) == {True: {"eng": [1, 2], "ops": [3, 5]}} and g.key_failures == []
         and [i for i, _ in g[True].key_failures] == [4]),
        # A group left without members stays, empty.
        (lambda: A0().group_by(D()).filter(A0().greater_than(40)),
         lambda g: values(g) == {"eng": [], "ops": [(3, 50)]}),
    ],
    ids=["failure-and-lane", "failed-fold", "nested", "emptied-group"],
)
def test_a_cached_grouped_result_replays_every_entry(r, expression, check):
    record = r.add_nodes([(5, {"name": "eve", "dept": "ops"})])
    series = record.query(expression().cache())
    assert series.explain().startswith("Cache\n")
    first, second = series.evaluate(), series.evaluate()
    assert check(first) and check(second)


# Over 65,536 entities a plain key and its lane are read in morsels on the pool and
# keyed morsel by morsel; a cached key is stored whole and handed out a run at a
# time. Both must give the same
# groups in the same key order with the same values.
BIG = 70_000


@pytest.fixture(scope="module")
def big():
    import polars as pl

    import rozodudo._rozodudo as rz

    cities = ["north", "south", "east", "a-much-longer-city-name"]
    frame = pl.DataFrame({
        "id": range(BIG),
        "age": [None if i % 13 == 0 else i % 90 for i in range(BIG)],
        "city": [None if i % 997 == 5 else cities[i * 7 % 4] for i in range(BIG)],
        "band": [i * 31 % 1_000 for i in range(BIG)],
    })
    edges = pl.DataFrame({"s": [*range(BIG), *(i * 13 % BIG for i in range(BIG))],
                          "t": [*(i * 17 % BIG for i in range(BIG)), *((i + 1) % BIG for i in range(BIG))]})
    return rz.quorvel.PyQuorvel().add_nodes((frame, "id")).add_edges((edges, "s", "t"))


def _source_city():
    return q.edges().via_source_node().attribute("city")


@pytest.mark.parametrize("make", [
    lambda k: q.edges().group_by(k(_source_city())).count(),
    lambda k: q.edges().via_target_node().attribute("age").group_by(k(_source_city())).sum(),
    lambda k: q.nodes().group_by(k(q.nodes().attribute("band"))).attribute("age").multiply(2).sum(),
    lambda k: q.nodes().attribute("age").group_by(k(q.nodes().attribute("city"))).max(),
], ids=["edge count by source city", "target ages by source city", "doubled ages by band", "ages by city"])
def test_large_groupings_in_morsels_match_one_pass(big, make):
    def groups(key):
        result = big.query(make(key)).evaluate()
        return [(k, repr(result[k])) for k in result.keys()]

    split = groups(lambda e: e)
    assert len(split) > 3
    assert split == groups(lambda e: e.cache())
