"""String and entity operations inside groups answer each group as they answer that group's members alone."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from grouping_cases import D, normal, plain

Dir = rz.quorvel.PyEdgeDirection


@pytest.fixture
def r(linked):
    return linked


def W():
    return q.edges().attribute("w").greater_than(1)


# Roots: (entities, key, keys). A group's reference is the root filtered to the
# key; node 4's key fails, so it is in no group and not in any reference.
ROOTS = {
    "nodes": (q.nodes, D, ["eng", "ops"]),
    "edges": (q.edges, W, [False, True]),
}

NODE_OPERATIONS = {
    "attribute": lambda x: x.attribute("age"),
    "attribute-sum": lambda x: x.attribute("age").sum(),
    "uppercase": lambda x: x.attribute("name").uppercase(),
    "length": lambda x: x.attribute("name").length(),
    "contains": lambda x: x.attribute("name").contains("o"),
    "starts_with": lambda x: x.attribute("name").starts_with("a"),
    "matches": lambda x: x.attribute("name").matches("^[ab]"),
    "pad_start": lambda x: x.attribute("name").pad_start(5, "*"),
    "slice": lambda x: x.attribute("name").slice(0, 2),
    "replace": lambda x: x.attribute("name").replace("n", "N"),
    "strip_prefix": lambda x: x.attribute("name").strip_prefix("a"),
    "reverse": lambda x: x.attribute("name").reverse(),
    "split": lambda x: x.attribute("name").split("n"),
    "split-single": lambda x: x.attribute("name").max().split("n"),
    "split-bare": lambda x: x.attribute("name").discard_index().split("n"),
    "trim-bare-single": lambda x: x.attribute("name").min().trim(),
    "has_attribute": lambda x: x.has_attribute("age"),
    "in_group": lambda x: x.in_group("g"),
    "attributes": lambda x: x.attributes(),
    "index": lambda x: x.index(),
    "resolve": lambda x: x.index().resolve(),
    "groups": lambda x: x.groups(),
    "via_groups": lambda x: x.via_groups(),
    "edges": lambda x: x.edges(Dir.Outgoing),
    "edges-count": lambda x: x.edges(Dir.Outgoing).count(),
    "neighbors": lambda x: x.neighbors(Dir.Outgoing),
    "neighbors-both": lambda x: x.neighbors(),
    "neighbors-count": lambda x: x.neighbors(Dir.Outgoing).count(),
    "neighbors-of-neighbors": lambda x: x.neighbors(Dir.Outgoing).neighbors(Dir.Outgoing),
    "via_neighbors": lambda x: x.via_neighbors(Dir.Incoming),
    "via_neighbors-age": lambda x: x.via_neighbors(Dir.Outgoing).attribute("age"),
    "inherit": lambda x: x.via_neighbors(Dir.Outgoing).inherit(q.nodes().attribute("name")),
    "parent_index": lambda x: x.via_neighbors(Dir.Outgoing).discard_value().index().parent_index(),
    "child_index": lambda x: x.via_neighbors(Dir.Outgoing).discard_value().index().child_index(),
    "via_edges-weights": lambda x: x.via_edges(Dir.Outgoing).attribute("w").sum(),
    "discard_value": lambda x: x.attribute("age").discard_value(),
    "filter": lambda x: x.filter(q.nodes().attribute("age").greater_than(30)),
    "drop": lambda x: x.attribute("age").divide(0).on_error_drop(),
}

EDGE_OPERATIONS = {
    "source_node": lambda x: x.source_node(),
    "target_node": lambda x: x.target_node(),
    "via_source_node": lambda x: x.via_source_node(),
    "nodes": lambda x: x.nodes(),
    "weights": lambda x: x.attribute("w").add(1),
    "has_attribute": lambda x: x.has_attribute("w"),
    "target-names": lambda x: x.target_node().attribute("name").uppercase(),
}


def cases():
    for root, operations in [("nodes", NODE_OPERATIONS), ("edges", EDGE_OPERATIONS)]:
        for name, op in operations.items():
            yield pytest.param(root, op, id=f"{root}-{name}")


@pytest.mark.parametrize("root, op", list(cases()))
def test_each_group_answers_as_its_members_alone(r, root, op):
    entities, key, keys = ROOTS[root]
    grouped = r.query(op(entities().group_by(key()))).evaluate()
    assert type(grouped) is q.PyGroupedResult and sorted(grouped, key=repr) == sorted(keys, key=repr)
    for k in keys:
        reference = op(entities().filter(key().equal_to(k)))
        assert normal(grouped[k], False) == plain(r.remove_nodes([4]), reference, False), k


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: q.nodes().group_by(D()).attribute("age").sum(), {"eng": 55, "ops": 50}),
        (lambda: q.nodes().group_by(D()).neighbors(Dir.Outgoing).count(), {"eng": 2, "ops": 0}),
        (lambda: q.nodes().group_by(D()).attribute("name").uppercase(),
         {"eng": [(1, "ANN"), (2, "BOB")], "ops": [(3, "CID")]}),
        # Children of an expansion stay in their parent's group.
        (lambda: q.nodes().group_by(D()).via_neighbors(Dir.Outgoing).inherit(q.nodes().attribute("name")),
         {"eng": [((1, 2), "ann"), ((1, 3), "ann"), ((2, 3), "bob")], "ops": []}),
        (lambda: q.nodes().group_by(D()).attribute("name").split("n").count(), {"eng": 4, "ops": 1}),
    ],
    ids=["attribute-sum", "neighbors-count", "uppercase", "inherit", "split-count"],
)
def test_entities_inside_groups(r, expression, expected):
    g = r.query(expression()).evaluate()
    assert {k: g[k] if isinstance(g[k], (int, float)) else sorted(g[k]) for k in g} == expected
    [(index, error)] = g.key_failures
    assert index == 4 and type(error) is q.MissingAttributeError


@pytest.mark.parametrize(
    "grouped",
    [
        lambda: q.nodes().group_by(D()),
        # No groups at all, and groups within groups.
        lambda: q.nodes().filter(q.nodes().attribute("age").on_error_drop().greater_than(100)).group_by(D()),
        lambda: q.nodes().group_by(D()).group_by(q.nodes().has_attribute("age")),
    ],
    ids=["groups", "no-groups", "nested"],
)
@pytest.mark.parametrize("group, shown", [(7, "7"), ("nope", '"nope"')])
def test_a_missing_group_fails_the_whole_evaluation(r, grouped, group, shown):
    with pytest.raises(q.QuorvelError) as raised:
        r.query(grouped().in_group(group)).evaluate()
    assert str(raised.value) == (
        f"operation `InGroup` failed: Cannot find group with index `{shown}`\n"
        "help: add the group first or check `groups()` before querying"
    )


def by_name():
    return q.nodes().sort_by(q.nodes().attribute("name"))


# Over groups of one element each (the first member by name).
SINGLE_OPERATIONS = ["attribute", "has_attribute", "in_group", "index", "resolve", "attributes", "via_groups",
                     "neighbors", "via_neighbors", "via_neighbors-age", "edges-count", "uppercase", "split"]


@pytest.mark.parametrize("name", SINGLE_OPERATIONS)
def test_groups_of_one_element_answer_as_that_element_alone(r, name):
    op = NODE_OPERATIONS[name]
    grouped = r.query(op(by_name().group_by(D()).first())).evaluate()
    for k in ["eng", "ops"]:
        reference = op(by_name().filter(D().equal_to(k)).first())
        assert normal(grouped[k], True) == plain(r.remove_nodes([4]), reference, True), k


@pytest.mark.parametrize(
    "op",
    [
        lambda x, bad: x.attribute("name").split(bad),
        lambda x, bad: x.attribute("name").pad_end(3, bad),
        lambda x, bad: x.attribute("name").replace_all(bad, "x"),
        lambda x, bad: x.attribute("age").clip(bad, 3),
    ],
    ids=["split", "pad_end", "replace_all", "clip"],
)
def test_a_failing_argument_fails_the_evaluation_even_without_groups(r, op):
    no_groups = q.nodes().filter(q.nodes().attribute("age").on_error_drop().greater_than(100)).group_by(D())
    with pytest.raises(q.RaisedFailuresError):
        r.query(op(no_groups, q.nodes().attribute("age").on_error_raise())).evaluate()


def test_a_node_reached_from_two_groups_is_filtered_in_each(r):
    # Node 3 is a neighbour of ann and of bob: one member of each group, filtered in each.
    names = q.nodes().attribute("name")
    g = r.query(q.nodes().group_by(names).neighbors(Dir.Outgoing)
                .filter(q.nodes().attribute("age").greater_than(30))).evaluate()
    assert {k: sorted(g[k]) for k in g} == {"ann": [3], "bob": [3], "cid": [], "dee": []}
    g = r.query(q.nodes().group_by(names).neighbors(Dir.Outgoing).attribute("age").greater_than(40)
                .on_error_drop()).evaluate()
    assert {k: sorted(g[k]) for k in g} == {"ann": [(2, False), (3, True)], "bob": [(3, True)], "cid": [], "dee": []}


def H():
    return q.nodes().has_attribute("age")


# Keys: (key, groups as (key, filter of the root to its members)). Grouped by
# name, node 3 is reached from ann's group and bob's; grouped by whether an age
# is held, node 4 (no dept) is a failing member of the False group.
# Expansions and gathering traversals run once over every member: the same
# children, order and failures per group as each group's members give alone.
EXPANSION_KEYS = {
    "dept": (D, [("eng", lambda x: x.filter(D().equal_to("eng"))), ("ops", lambda x: x.filter(D().equal_to("ops")))]),
    "name": (lambda: q.nodes().attribute("name"),
             [(n, lambda x, n=n: x.filter(q.nodes().attribute("name").equal_to(n))) for n in ["ann", "bob", "cid", "dee"]]),
    "has_age": (H, [(True, lambda x: x.filter(H())), (False, lambda x: x.filter(H().not_()))]),
}

EXPANSIONS = {
    "via_neighbors": lambda x: x.via_neighbors(Dir.Outgoing),
    "via_neighbors-both": lambda x: x.via_neighbors(),
    "via_edges": lambda x: x.via_edges(Dir.Incoming),
    "via_groups": lambda x: x.via_groups(),
    "attributes": lambda x: x.attributes(),
    "split": lambda x: x.attribute("dept").split("n"),
    "split-then-length": lambda x: x.attribute("name").split("n").length(),
    "via-via": lambda x: x.via_neighbors(Dir.Outgoing).via_neighbors(Dir.Incoming),
    "via_edges-via_nodes": lambda x: x.via_edges(Dir.Outgoing).via_nodes(),
    "via_neighbors-age-sum": lambda x: x.via_neighbors(Dir.Outgoing).attribute("age").sum(),
    # Gathering traversals: each group's targets once, in the order first reached.
    "neighbors": lambda x: x.neighbors(Dir.Outgoing),
    "neighbors-both": lambda x: x.neighbors(),
    "edges-both": lambda x: x.edges(),
    "groups": lambda x: x.groups(),
    "via-then-neighbors": lambda x: x.via_neighbors(Dir.Outgoing).neighbors(Dir.Incoming),
    "emptied-then-via": lambda x: x.filter(q.nodes().attribute("age").on_error_drop().greater_than(40))
                                   .via_neighbors(Dir.Incoming),
}


def expansion_cases():
    for key in EXPANSION_KEYS:
        for name in EXPANSIONS:
            yield pytest.param(key, name, id=f"{key}-{name}")


@pytest.mark.parametrize("key, name", list(expansion_cases()))
def test_expansions_give_each_child_its_parents_group_in_order(r, key, name):
    make_key, groups = EXPANSION_KEYS[key]
    op = EXPANSIONS[name]
    grouped = r.query(op(q.nodes().group_by(make_key()))).evaluate()
    reference_record = r.remove_nodes([4]) if key == "dept" else r
    assert sorted(grouped, key=repr) == sorted((k for k, _ in groups), key=repr)
    for k, members in groups:
        assert normal(grouped[k], True) == plain(reference_record, op(members(q.nodes())), True), k


@pytest.mark.parametrize("name", list(EXPANSIONS))
def test_expansions_in_nested_groups_answer_as_each_inner_groups_members(r, name):
    op = EXPANSIONS[name]
    grouped = r.query(op(q.nodes().group_by(H()).group_by(D()))).evaluate()
    assert sorted(grouped, key=repr) == [False, True]
    assert list(grouped[False]) == [] and len(grouped[False].key_failures) == 1
    assert sorted(grouped[True]) == ["eng", "ops"]
    for dept in ["eng", "ops"]:
        members = q.nodes().filter(H()).filter(D().equal_to(dept))
        assert normal(grouped[True][dept], True) == plain(r.remove_nodes([4]), op(members), True), dept
