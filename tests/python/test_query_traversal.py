"""Traversals, per-entity lookups and index expansion, evaluated on one small record."""

import random
import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

D = rz.quorvel.PyEdgeDirection
Role = q.PyEdgeEndpointRole


@pytest.fixture
def r(linked):
    return linked


def node(i):
    return q.nodes().filter(q.nodes().index().equal_to(i))


def values(result):
    return [v for _, v in result]


def E(record, x):
    return record.query(x).evaluate()


CASES = [
    ("neighbors-out", lambda: node(1).neighbors(D.Outgoing), set, {2, 3}),
    ("neighbors-both", lambda: node(1).neighbors(), set, {2, 3}),
    ("neighbors-in", lambda: node(3).neighbors(D.Incoming), set, {1, 2}),
    ("edge-count", lambda: q.edges().count(), None, 3),
    ("weights", lambda: q.edges().attribute("w").sum(), None, 7),
    ("sources", lambda: q.edges().source_node(), set, {1, 2}),
    ("targets", lambda: q.edges().target_node(), set, {2, 3}),
    ("via-source-names", lambda: q.edges().via_source_node().attribute("name"), values, ["ann", "bob", "ann"]),
    ("via-target-index", lambda: q.edges().via_target_node().index(), values, [2, 3, 3]),
    ("via-sources-of-kept-edges", lambda: q.edges().filter(q.edges().attribute("w").greater_than(1)).via_source_node().attribute("age"), values, [20, 35]),
    ("via-targets-of-edge-references", lambda: node(1).via_edges(D.Outgoing).via_target_node().attribute("name"), values, ["bob", "cid"]),
    ("via-neighbors", lambda: q.nodes().via_neighbors(D.Outgoing), set, {((1, 2), 2), ((1, 3), 3), ((2, 3), 3)}),
    ("group-node-count", lambda: q.groups().node_count(), dict, {"g": 2}),
    ("group-edge-count", lambda: q.groups().edge_count(), dict, {"g": 0}),
    ("in-group", lambda: q.nodes().in_group("g"), dict, {1: True, 2: True, 3: False, 4: False}),
    ("index-resolve-select", lambda: q.nodes().index().resolve().select(), set, {1, 2, 3, 4}),
    ("has-attribute", lambda: q.nodes().has_attribute("age"), dict, {1: True, 2: True, 3: True, 4: False}),
    ("has-unknown-attribute", lambda: q.nodes().has_attribute("nope"), dict, dict.fromkeys([1, 2, 3, 4], False)),
    ("via-neighbors-age", lambda: node(1).via_neighbors(D.Outgoing).attribute("age"), list, [((1, 2), 20), ((1, 3), 50)]),
    ("nodes-of-edges", lambda: q.edges().nodes(), set, {1, 2, 3}),
    ("nodes-of-groups", lambda: q.groups().nodes(), set, {1, 2}),
    ("groups-of-nodes", lambda: q.nodes().groups(), set, {"g"}),
    ("group-member-edges", lambda: q.groups().edges(), set, set()),
    ("via-groups", lambda: q.nodes().via_groups(), list, [((1, "g"), "g"), ((2, "g"), "g")]),
    ("via-group-nodes", lambda: q.groups().via_nodes(), list, [(("g", 1), 1), (("g", 2), 2)]),
    ("attributes", lambda: node(2).attributes(), list, [((2, "age"), "age"), ((2, "dept"), "dept"), ((2, "name"), "name")]),
    ("attributes-of-neighbours", lambda: node(3).via_neighbors(D.Incoming).attributes().count(), None, 6),
    ("edges-of-node", lambda: node(1).edges().count(), None, 2),
    ("edges-of-lone-node", lambda: node(4).edges().count(), None, 0),
    ("neighbours-of-neighbours", lambda: node(1).neighbors(D.Outgoing).neighbors(D.Outgoing), set, {3}),
    ("via-edges-weights", lambda: node(1).via_edges(D.Outgoing).attribute("w").sum(), None, 5),
    ("edge-has-attribute", lambda: q.edges().has_attribute("w").all(), None, True),
    ("edge-attributes", lambda: q.edges().attributes().count(), None, 3),
    ("edge-groups", lambda: q.edges().groups(), set, set()),
    ("edge-in-group", lambda: q.edges().in_group("g").any(), None, False),
    ("parent-index", lambda: node(1).via_neighbors(D.Outgoing).discard_value().index().parent_index(), list, [((1, 2), 1), ((1, 3), 1)]),
    ("inherit", lambda: node(1).via_neighbors(D.Outgoing).inherit(q.nodes().attribute("name")), list, [((1, 2), "ann"), ((1, 3), "ann")]),
    ("inherit-mask", lambda: q.nodes().via_neighbors(D.Outgoing).discard_value().inherit(q.nodes().in_group("g")), list, [((1, 2), True), ((1, 3), True), ((2, 3), True)]),
    ("inherit-dropping", lambda: q.nodes().via_neighbors(D.Outgoing).inherit(node(2).attribute("name").on_missing_drop()), list, [((2, 3), "bob")]),
    ("child-index", lambda: node(1).via_neighbors(D.Outgoing).discard_value().index().child_index(), list, [((1, 2), 2), ((1, 3), 3)]),
]


@pytest.mark.parametrize("query, shape, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_traversals_and_lookups(r, query, shape, expected):
    result = E(r, query())
    assert (shape(result) if shape else result) == expected


def test_via_nodes_of_edges_keeps_roles_in_order(r):
    first, second = list(E(r, q.edges().via_nodes()))[:2]
    (edge, role), source = first
    assert role == Role.Source and source == 1
    assert second[0][1] == Role.Target and second[1] == 2


def test_an_attribute_missing_on_a_neighbour_is_a_traversed_failure(r):
    with_dee = r.add_edges([(1, 4, {"w": 8})])
    items = list(E(with_dee, node(1).via_neighbors(D.Outgoing).attribute("age")))
    index, failure = items[-1]
    assert index == (1, 4)
    assert type(failure) is q.MissingTraversedAttributeError
    assert failure.args[0].startswith(
        'operation `Attribute` failed at element `child(1, 4)`: no attribute `"age"` on the traversed element `4`'
    )


def test_in_group_of_a_missing_group_fails_the_evaluation(r):
    with pytest.raises(q.QuorvelError, match=re.escape("operation `InGroup` failed: Cannot find group with index `\"nope\"`")):
        E(r, q.nodes().filter(q.nodes().index().equal_to(99)).in_group("nope"))


def test_a_failed_element_fails_a_gathering_traversal(r):
    with pytest.raises(q.MissingAttributeError):
        E(r, q.nodes().filter(q.nodes().attribute("age").greater_than(30)).neighbors())


def test_self_loops_and_parallel_edges_are_listed_once():
    record = rz.quorvel.PyQuorvel().add_nodes([(1, {}), (2, {})]).add_edges([(1, 1, {}), (1, 2, {}), (1, 2, {})])
    assert E(record, node(1).via_edges(D.Both).count()) == 3
    assert sorted(v for _, v in E(record, node(1).via_neighbors(D.Both))) == [1, 2]
    assert sorted(E(record, node(1).neighbors(D.Both))) == [1, 2]
    loop = rz.quorvel.PyQuorvel().add_nodes([(1, {})]).add_edges([(1, 1, {})])
    assert [(role, v) for (_, role), v in E(loop, q.edges().via_nodes())] == [(Role.Source, 1), (Role.Target, 1)]
    assert list(E(loop, q.edges().nodes())) == [1]


def test_a_node_with_many_edges_is_walked_whole():
    # More than a leaf keeps inline: the node's entries move to spill chunks.
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {}) for i in range(301)])
    record = record.add_edges([(0, i, {}) for i in range(1, 301)] + [(5, 6, {})])
    assert E(record, node(0).neighbors(D.Outgoing).count()) == 300
    assert E(record, node(0).via_edges(D.Outgoing).count()) == 300
    assert E(record, node(5).via_neighbors(D.Both).count()) == 2
    assert sorted(E(record, node(6).neighbors(D.Incoming))) == [0, 5]


def test_a_cached_expansion_reads_back_its_pairs(r):
    cached = node(1).via_neighbors(D.Outgoing).cache()
    series = r.query(cached)
    assert list(series.evaluate()) == list(series.evaluate()) == [((1, 2), 2), ((1, 3), 3)]
    assert list(E(r, cached.attribute("age"))) == [((1, 2), 20), ((1, 3), 50)]


def _items(result):
    # Failures compared by class and text, values as they are.
    return [(i, (type(v), v.args) if isinstance(v, Exception) else v) for i, v in result]


@pytest.mark.parametrize("direction", [D.Outgoing, D.Incoming, D.Both], ids=["out", "in", "both"])
@pytest.mark.parametrize(
    "via, tail",
    [
        ("via_neighbors", lambda x: x),
        ("via_neighbors", lambda x: x.attribute("age")),
        ("via_neighbors", lambda x: x.cache().attribute("age")),
        ("via_neighbors", lambda x: x.filter(x.attribute("age").greater_than(10)).attribute("age")),
        ("via_edges", lambda x: x.attribute("w")),
        ("via_neighbors", lambda x: x.via_neighbors().attribute("age")),
        # Endpoints of edges reached one way come with the edges; both ways, they are read.
        ("via_edges", lambda x: x.via_target_node()),
        ("via_edges", lambda x: x.via_source_node().attribute("age")),
        ("via_edges", lambda x: x.filter(x.attribute("w").greater_than(3)).via_target_node()),
    ],
    ids=["references", "ages", "cached-ages", "filtered-ages", "edge-weights", "two-steps", "edge-targets",
         "edge-source-ages", "filtered-edge-targets"],
)
def test_a_lane_of_many_expands_as_each_element_alone(direction, via, tail):
    # A hub with more neighbours than the short-run filter holds, self-loops,
    # parallel edges both ways, nodes without the attribute.
    hub = 300
    nodes = [(i, {"age": i % 50} if i % 7 else {}) for i in range(hub + 1)]
    edges = [(hub, i, {"w": i}) for i in range(hub)] + [(i, hub, {"w": -i}) for i in range(0, hub, 3)]
    edges += [(1, 1, {"w": 0}), (1, 2, {}), (2, 1, {"w": 5}), (1, 2, {"w": 6}), (3, 3, {"w": 7}), (5, 6, {"w": 8})]
    record = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    many = _items(E(record, tail(getattr(q.nodes(), via)(direction))))
    alone = []
    for n in range(hub + 1):
        one = q.nodes().filter(q.nodes().index().equal_to(n)).random()  # a single lane
        alone += _items(E(record, tail(getattr(one, via)(direction))))
    assert many == alone and many
    # A failed element of the lane is one element: its parent, no child.
    failing = q.nodes().filter(q.nodes().attribute("age").greater_than(3))
    items = dict(E(record, getattr(failing, via)(direction)))
    assert type(items[(7, None)]) is q.MissingAttributeError


def _grouped_record():
    # A group wider than a batch, nodes in no group and in three, a text key,
    # a group of edges, nodes without the attribute.
    keys = list(range(700)) + ["t"]
    nodes = [(k, {"age": i % 40} if i % 9 else {}) for i, k in enumerate(keys)]
    edges = [(keys[i], keys[i + 1], {"w": i}) for i in range(0, 700, 2)]
    groups = {"big": keys[50:650], "a": keys[0:700:70] + ["t"], 7: keys[640:660], "lone": [3]}
    record = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    for g, members in groups.items():
        record = record.add_group(g).add_nodes_to_group(members, g)
    record = record.add_group("e").add_edges_to_group(record.edge_indices()[0:300:3], "e")
    record = record.add_edges_to_group(record.edge_indices()[100:200], "big")
    return record, keys, groups


@pytest.mark.parametrize(
    "tail",
    [
        lambda x: x,
        lambda x: x.via_nodes(),
        lambda x: x.via_nodes().attribute("age"),
        lambda x: x.via_nodes().filter(x.via_nodes().attribute("age").greater_than(20)).attribute("age"),
        lambda x: x.via_nodes().cache().attribute("age"),
        lambda x: x.via_nodes().via_groups(),
        lambda x: x.via_edges().attribute("w"),
        lambda x: x.via_nodes().via_neighbors(D.Outgoing),
    ],
    ids=["groups", "members", "ages", "filtered-ages", "cached-ages", "their-groups", "member-edges", "neighbours"],
)
def test_a_walk_through_groups_expands_as_each_element_alone(tail):
    record, keys, _ = _grouped_record()
    many = _items(E(record, tail(q.nodes().via_groups())))
    alone = []
    for k in keys:
        one = q.nodes().filter(q.nodes().index().equal_to(k)).random()
        alone += _items(E(record, tail(one.via_groups())))
    assert many == alone and many
    # A failed element walks on as one element: its parent, no child.
    failing = q.nodes().filter(q.nodes().attribute("age").greater_than(3))
    failed = [i for i, v in E(record, tail(failing.via_groups())) if type(v) is q.MissingAttributeError]
    assert failed[0][0] == 0 or failed[0][0][0] == 0 or failed[0][0][0][0] == 0


def test_the_members_of_each_nodes_groups_come_out_under_both_parents():
    record, keys, groups = _grouped_record()
    expected = [(((k, g), m), m) for k in keys for g, members in groups.items() if k in members for m in members]
    got = list(E(record, q.nodes().via_groups().via_nodes()))
    assert sorted(got, key=repr) == sorted(expected, key=repr)
    assert E(record, q.nodes().via_groups().via_nodes().count()) == len(expected)
    kept = [(i, v) for i, v in expected if v != "t" and keys.index(v) % 9 and keys.index(v) % 40 > 30]
    ages = q.nodes().via_groups().via_nodes().attribute("age").on_error_drop()
    got = E(record, ages.filter(ages.greater_than(30)).discard_value())
    assert sorted(got, key=repr) == sorted((i for i, _ in kept), key=repr)
    ei = record.edge_indices()
    edge_groups = {"e": ei[0:300:3], "big": ei[100:200]}
    expected = [((e, g), m) for e in ei for g, members in edge_groups.items() if e in members for m in members]
    got = list(E(record, q.edges().via_groups().via_edges().discard_value()))
    assert sorted(got, key=repr) == sorted(expected, key=repr)


def test_the_members_reached_through_groups_count_as_their_entities():
    record, keys, groups = _grouped_record()
    walk = [m for k in keys for g, members in groups.items() if k in members for m in members]
    times = {m: walk.count(m) for m in set(walk)}
    reached = q.nodes().via_groups().via_nodes()
    assert E(record, reached.n_unique()) == len(times)
    assert {i[1]: d for i, d in E(record, reached.is_duplicated())} == {m: times[m] > 1 for m in times}
    # The same entities reached one element at a time come as lane values.
    one = q.nodes().filter(q.nodes().index().equal_to(630)).random().via_groups().via_nodes()
    assert E(record, one.n_unique()) == len(set().union(*(m for m in groups.values() if 630 in m))) == 602
    assert E(record, q.edges().via_source_node().n_unique()) == 350


@pytest.mark.parametrize("n", [300, 50_000], ids=["hundreds", "tens-of-thousands"])
def test_pairs_of_integer_keys_meet_pairs_of_text_keys_in_one_result(n):
    """The first batches hold pairs of integer keys only; a later one reaches a
    text key, and every pair still comes out as it was."""
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"age": i}) for i in range(n)] + [("z", {"age": -1})]).add_edges(
        [(i, i + 1, {}) for i in range(n - 1)] + [(n - 1, "z", {}), ("z", 0, {})])
    out = q.nodes().via_neighbors(D.Outgoing)
    pairs = [(i, i + 1) for i in range(n - 1)] + [(n - 1, "z"), ("z", 0)]
    assert list(E(r, out.discard_value())) == pairs
    assert list(E(r, out.attribute("age"))) == [(p, -1 if p[1] == "z" else p[1]) for p in pairs]


@pytest.mark.parametrize("text_at", [None, 7, -7], ids=["int-keys", "text-key-early", "text-key-late"])
def test_scattered_pairs_come_out_with_their_keys(text_at):
    """Pairs whose children lie over every key leaf: their keys are read
    together at the end, and a text key anywhere leaves every pair as it was."""
    n = 40_000
    rng = random.Random(2)
    keys = [5 * i + 2 for i in range(n)]
    rng.shuffle(keys)
    if text_at is not None:
        keys[text_at] = "text"
    targets = [[rng.randrange(n) for _ in range(2)] for _ in range(n)]
    record = rz.quorvel.PyQuorvel().add_nodes([(k, {}) for k in keys])
    record = record.add_edges([(keys[i], keys[t], {}) for i, ts in enumerate(targets) for t in ts])
    got = list(E(record, q.nodes().via_neighbors(D.Outgoing).discard_value()))
    expected = [(keys[i], keys[t]) for i, ts in enumerate(targets) for t in dict.fromkeys(ts)]
    # Parents in address order; each one's children in the adjacency's own order.
    assert [p for p, _ in got] == [p for p, _ in expected]
    assert sorted(got, key=repr) == sorted(expected, key=repr)


@pytest.mark.parametrize("n", [3000, 40000], ids=["thousands", "tens-of-thousands"])
@pytest.mark.parametrize("text_at", [None, 5, -5], ids=["int-keys", "text-key-early", "text-key-late"])
def test_gathered_nodes_come_out_with_their_keys_in_first_reached_order(n, text_at):
    """Targets scattered over every leaf: their keys are read together, and a
    text key among them leaves every key, before and after it, as it is."""
    rng = random.Random(n)
    keys = [3 * i + 1 for i in range(n)]
    rng.shuffle(keys)
    targets = [(i * 7919 + 13) % n for i in range(n)]
    if text_at is not None:
        keys[targets[text_at % n]] = "text"
    record = rz.quorvel.PyQuorvel().add_nodes([(k, {}) for k in keys])
    record = record.add_edges([(keys[i], keys[t], {}) for i, t in enumerate(targets)])
    expected = list(dict.fromkeys(keys[t] for t in targets))
    assert list(E(record, q.nodes().neighbors(D.Outgoing))) == expected
    # Through a second step too: the first step's result is scattered already.
    second = list(dict.fromkeys(keys[targets[t]] for t in dict.fromkeys(targets)))
    assert list(E(record, q.nodes().neighbors(D.Outgoing).neighbors(D.Outgoing))) == second
