"""Grouping over a traversal's (node, neighbour) lane: pairs stay address columns
from the traversal through element operations into the groups and back out."""

import functools

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import MISSING_HELP

Dir = rz.quorvel.PyEdgeDirection
MISSING_4 = (
    "operation `Attribute` failed at element `child(2, 4)`: no attribute `\"age\"` on the traversed element `4`\n"
    + MISSING_HELP
)
KEY_FAILURES = (
    "operation `{}` failed: 1 unresolved grouping-key failure(s) cannot be represented by this exit\n"
    "help: resolve retained key failures with `on_key_error(...)` before this exit"
)


@pytest.fixture(scope="module")
def r():
    """A multi-edge 1→3, a self loop 2→2, a neighbour (4) without age, a node (5) with no out-neighbours."""
    return rz.quorvel.PyQuorvel().add_nodes(
        [(1, {"age": 35}), (2, {"age": 20}), (3, {"age": 50}), (4, {}), (5, {"age": 10})]
    ).add_edges([(1, 2, {}), (1, 3, {}), (1, 3, {}), (2, 2, {}), (2, 4, {}), (3, 1, {}), (4, 5, {})])


NO_AGGREGATE = (
    "operation `UngroupKeyed` failed at element `{}`: no aggregate value for the element's group\n"
    "help: ensure every group produces a value or handle the gap with `on_error(...)`"
)


def out():
    return q.nodes().via_neighbors(Dir.Outgoing)


def parent():
    return out().discard_value().index().parent_index()


def ages():
    return out().attribute("age")


def older_than(n):
    return ages().on_error_drop().greater_than(n)


def outcome(value):
    return (type(value).__name__, str(value)) if isinstance(value, Exception) else value


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: ages().on_error_drop().group_by(parent()).mean().ungroup_keyed(),
         [(1, 35.0), (2, 20.0), (3, 35.0), (4, 10.0)]),
        (lambda: ages().on_error_drop().group_by(parent()).mean().broadcast(),
         [((1, 2), 35.0), ((1, 3), 35.0), ((2, 2), 20.0), ((3, 1), 35.0), ((4, 5), 10.0)]),
        (lambda: ages().on_error_drop().group_by(parent()).ungroup(),
         [((1, 2), 20), ((1, 3), 50), ((2, 2), 20), ((3, 1), 35), ((4, 5), 10)]),
        # The failed element stays a member: its group's mean fails with it.
        (lambda: ages().group_by(parent()).mean().ungroup_keyed(),
         [(1, 35.0), (2, ("MissingTraversedAttributeError", MISSING_4)), (3, 35.0), (4, 10.0)]),
        (lambda: ages().group_by(parent()).keys(), [1, 2, 3, 4]),
        # The key read beside the lane agrees with the key asked for by index.
        (lambda: ages().on_error_drop().group_by(parent().on_error_drop()).sum().ungroup_keyed(),
         [(1, 70), (2, 20), (3, 35), (4, 10)]),
        # A group left without members has no value to hand out.
        (lambda: ages().on_error_drop().group_by(parent()).filter(older_than(40)).max().ungroup_keyed(),
         [(1, 50)] + [(k, ("MissingGroupAggregateError", NO_AGGREGATE.format(k))) for k in (2, 3, 4)]),
        (lambda: ages().on_error_drop().group_by(parent()).filter(older_than(40)).mean().ungroup_keyed(),
         [(1, 50.0)] + [(k, ("MissingGroupAggregateError", NO_AGGREGATE.format(k))) for k in (2, 3, 4)]),
    ],
    ids=["mean-keyed", "mean-broadcast", "ungroup", "member-failure", "key-order", "dropping-key",
         "emptied-group-max", "emptied-group-mean"],
)
def test_grouping_by_the_parent_of_each_pair(r, make, expected):
    got = [(item[0], outcome(item[1])) if isinstance(item, tuple) else item for item in r.query(make()).evaluate()]
    assert got == expected


@pytest.mark.parametrize("exit_name, make", [
    ("Keys", lambda: out().discard_value().index().group_by(ages()).keys()),
    ("UngroupKeyed", lambda: out().discard_value().index().group_by(ages()).count().ungroup_keyed()),
])
def test_a_failed_key_of_a_pair_is_kept_apart(r, exit_name, make):
    with pytest.raises(q.UnresolvedGroupKeyFailuresError) as raised:
        r.query(make()).evaluate()
    assert str(raised.value) == KEY_FAILURES.format(exit_name)


def test_a_parent_met_by_address_and_again_by_value_is_one_group():
    """Parent 85's pairs straddle the first batch edge; the key lane stops
    matching the lane in the second batch (child 99 left out), so its later keys
    are asked by value: both halves must meet in one group."""
    n = 100
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"age": i}) for i in range(n)]).add_edges(
        [(i, (i + k) % n, {}) for i in range(n) for k in (1, 2, 3)])
    ages = out().attribute("age")
    key = out().filter(ages.not_equal_to(n - 1)).discard_value().index().parent_index()
    got = list(r.query(ages.group_by(key).on_key_error_drop().sum().ungroup_keyed()).evaluate())
    expected = {i: sum(c for c in ((i + k) % n for k in (1, 2, 3)) if c != n - 1) for i in range(n)}
    assert len(got) == n and dict(got) == expected


def test_failed_elements_pass_through_their_indices(r):
    lane = r.query(ages().discard_value().index().on_error_drop()).evaluate()
    assert list(lane) == [((1, 2), (1, 2)), ((1, 3), (1, 3)), ((2, 2), (2, 2)), ((3, 1), (3, 1)), ((4, 5), (4, 5))]
    got = [(i, outcome(v)) for i, v in r.query(ages().discard_value().index().parent_index()).evaluate()]
    missing = ("MissingTraversedAttributeError", MISSING_4)
    assert got == [((1, 2), 1), ((1, 3), 1), ((2, 2), 2), ((2, 4), missing), ((3, 1), 3), ((4, 5), 4)]


def test_plain_pair_items_leave_the_collector_and_failures_stay_with_it(r):
    """Pairs of plain values cannot form cycles: a dict built from millions of them
    must not be walked by every collection. Items holding an exception stay tracked."""
    import gc

    items = list(r.query(ages()).evaluate())
    plain = [item for item in items if not isinstance(item[1], Exception)]
    failed = [item for item in items if isinstance(item[1], Exception)]
    assert plain and failed
    assert not any(gc.is_tracked(item) or gc.is_tracked(item[0]) for item in plain)
    assert all(gc.is_tracked(item) for item in failed)
    marks = list(r.query(q.nodes().attribute("age").greater_than(30).on_error_drop()).evaluate())
    assert marks and not any(gc.is_tracked(item) for item in marks)


def wide_data():
    """More nodes than one piece of a parallel walk holds: multi-edges, self loops,
    nodes without age (their pairs fail to read it) and nodes without out-edges."""
    import random

    n = 70_000
    rng = random.Random(3)
    nodes = [(i, {"age": i % 90} if i % 97 else {}) for i in range(n)]
    edges = [(s, rng.randrange(n), {}) for s in range(0, n, 3) for _ in range(rng.randrange(6))]
    edges += [(s, s, {}) for s in range(0, n, 11)] + [(s, s + 1, {}) for s in range(0, n - 1, 13)] * 2
    return nodes, edges


@pytest.fixture(scope="module")
def wide():
    nodes, edges = wide_data()
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)


def by_parent(lane, key):
    return lane.group_by(key.discard_value().index().parent_index())


def by_parent_asked(lane, key):
    """The same key in a form asked by index (the key lane read beside the lane)."""
    return lane.group_by(key.discard_value().index().parent_index().on_error_drop())


def aged():
    return q.nodes().filter(q.nodes().has_attribute("age"))


def older(n):
    """Fails at the nodes without age (the mask does not cover them)."""
    return q.nodes().filter(q.nodes().attribute("age").greater_than(n).on_error_drop())


@pytest.mark.parametrize("make", [
    lambda group: group(ages(), out()).mean().ungroup_keyed(),
    lambda group: group(ages(), out()).sum().broadcast(),
    lambda group: group(ages(), out()).ungroup(),
    lambda group: group(out(), out()).count().ungroup_keyed(),
    lambda group: group(out().discard_value(), out()).count().broadcast(),
    lambda group: group(q.nodes().via_edges(Dir.Both), q.nodes().via_edges(Dir.Both)).count().ungroup_keyed(),
    lambda group: group(q.nodes().via_neighbors(Dir.Incoming).attribute("age"),
                        q.nodes().via_neighbors(Dir.Incoming)).max().ungroup_keyed(),
    # From a lane that is not a whole selector, repeated pairs are looked for.
    lambda group: group(aged().via_neighbors(Dir.Outgoing).attribute("age"),
                        aged().via_neighbors(Dir.Outgoing)).mean().broadcast(),
    # A failed source element has no child: keys are asked by index from there on.
    lambda group: group(older(40).via_neighbors(Dir.Outgoing).attribute("age"),
                        older(40).via_neighbors(Dir.Outgoing)).on_key_error_drop().sum().ungroup_keyed(),
], ids=["mean-keyed", "sum-broadcast", "ungroup", "count-of-pairs", "units", "edges-both", "incoming-max",
        "filtered-source", "failed-source"])
def test_keys_from_the_parent_column_match_keys_asked_by_index(wide, make):
    got = list(wide.query(make(by_parent)).evaluate())
    expected = list(wide.query(make(by_parent_asked)).evaluate())
    assert len(got) > 1000
    assert [(i, outcome(v)) for i, v in got] == [(i, outcome(v)) for i, v in expected]


def test_a_key_from_another_traversal_is_asked_by_index(r):
    """Parents of the incoming walk key the outgoing pairs only where both walks hold the pair."""
    incoming = q.nodes().via_neighbors(Dir.Incoming)
    failed = r.query(by_parent(ages(), incoming).key_errors()).evaluate()
    outgoing = {i for i, _ in r.query(out()).evaluate()}
    both = outgoing & {i for i, _ in r.query(incoming).evaluate()}
    assert both and sorted(i for i, _ in failed) == sorted(outgoing - both)
    keyed = dict(r.query(by_parent(ages(), incoming).on_key_error_drop().count().ungroup_keyed()).evaluate())
    assert sum(keyed.values()) == len(both)


def test_means_by_parent_agree_with_a_loop_over_the_edges(wide):
    """Thousands of items, parents and broadcast values repeating across blocks
    of conversion, against the means computed here from the edges."""
    nodes, edges = wide_data()
    age = {i: a.get("age") for i, a in nodes}
    targets = {}
    for s, t, _ in edges:
        targets.setdefault(s, set()).add(t)
    means = {s: sum(age[t] for t in ts) / len(ts) for s, ts in targets.items() if all(age[t] is not None for t in ts)}
    keyed = wide.query(by_parent(ages(), out()).mean().ungroup_keyed()).evaluate()
    got = {k: v for k, v in keyed if not isinstance(v, Exception)}
    assert got == means
    spread = dict(wide.query(by_parent(ages().on_error_drop(), out()).mean().broadcast()).evaluate())
    assert len(spread) == sum(1 for ts in targets.values() for t in ts if age[t] is not None)
    for (s, t), v in spread.items():
        known = [age[c] for c in targets[s] if age[c] is not None]
        assert v == sum(known) / len(known)


@functools.lru_cache(maxsize=None)
def mixed_keys(text_at):
    """Integer node keys, one of them (at `text_at`) a text, with out-edges from every node."""
    import random

    n = 70_000
    rng = random.Random(8)
    keys = list(range(n))
    if text_at is not None:
        keys[text_at] = "text"
    nodes = [(k, {"age": i % 90}) for i, k in enumerate(keys)]
    edges = [(keys[s], keys[rng.randrange(n)], {}) for s in range(n) for _ in range(1 + s % 3)]
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)


def node_ages():
    return q.nodes().attribute("age")


@pytest.mark.parametrize("graph", [None, 5, -5], ids=["int-keys", "text-key-early", "text-key-late"])
@pytest.mark.parametrize("lane, key, fold", [
    # Nodes in an order their group ids do not follow.
    (node_ages, node_ages, "sum"),
    (node_ages, node_ages, "mean"),
    # Pairs by their parent (ids ascend) and by their child's age (they do not).
    (lambda: ages(), out, "mean"),
    (lambda: ages(), ages, "sum"),
], ids=["nodes-sum", "nodes-mean", "pairs-by-parent", "pairs-by-child-age"])
def test_broadcast_gives_each_member_its_groups_keyed_value(graph, lane, key, fold):
    """Tens of thousands of members written at once, keys read at the end: each
    member's value is its key's entry in the keyed result, in group order."""
    r = mixed_keys(graph)
    group_key = key().discard_value().index().parent_index() if key is out else key()
    grouped = getattr(lane().group_by(group_key), fold)()
    keyed = dict(r.query(grouped.ungroup_keyed()).evaluate())
    member_key = dict(r.query(group_key).evaluate())
    got = list(r.query(grouped.broadcast()).evaluate())
    assert len(got) == len(member_key) > 65_536
    assert dict(got) == {m: keyed[k] for m, k in member_key.items()}
    place = {k: at for at, k in enumerate(keyed)}
    order = [place[member_key[m]] for m, _ in got]
    assert order == sorted(order)


@pytest.mark.parametrize("graph", [None, 5, -5], ids=["int-keys", "text-key-early", "text-key-late"])
def test_a_grouped_result_by_parent_holds_the_keyed_values_in_order(graph):
    """Node keys of tens of thousands of groups, integer identifiers read
    together unless a text identifier is among them."""
    r = mixed_keys(graph)
    grouped = r.query(by_parent(ages(), out()).sum()).evaluate()
    keyed = list(r.query(by_parent(ages(), out()).sum().ungroup_keyed()).evaluate())
    assert len(keyed) > 65_536
    assert [(k, grouped[k]) for k in grouped] == keyed


@pytest.mark.parametrize("fold, reference", [
    ("sum", sum),
    ("mean", lambda ages: sum(ages) / len(ages)),
    ("max", max),
    ("min", min),
], ids=["sum", "mean", "max", "min"])
def test_folds_over_tens_of_thousands_of_groups_agree_with_a_loop(fold, reference):
    """Members side by side by group are folded in ranges cut at group ends,
    and every group's value written at its id."""
    r = mixed_keys(None)
    age = dict(r.query(node_ages()).evaluate())
    targets = {}
    for (s, t), _ in r.query(out()).evaluate():
        targets.setdefault(s, []).append(age[t])
    got = dict(r.query(getattr(by_parent(ages(), out()), fold)().ungroup_keyed()).evaluate())
    assert len(got) == len(targets) > 65_536
    assert got == {s: reference(a) for s, a in targets.items()}


@functools.lru_cache(maxsize=None)
def many_parents():
    """Out-edges from each of 70,000 nodes; every 4,999th node has no `age`; `w` is a Float."""
    import random

    n = 70_000
    rng = random.Random(5)
    nodes = [(i, {"age": i % 90, "w": i * 0.25} if i % 4_999 else {"w": i * 0.25}) for i in range(n)]
    edges = [(s, rng.randrange(n), {}) for s in range(n) for _ in range(1 + s % 3)]
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)


def failing_on_none(fold):
    return lambda xs: "MissingTraversedAttributeError" if None in xs else fold(xs)


@pytest.mark.parametrize("make, attribute, reference", [
    (lambda: by_parent(out().attribute("w"), out()).mean(), "w", lambda xs: sum(xs) / len(xs)),
    # Neighbours without age fail their parent's group; the others keep theirs.
    (lambda: by_parent(ages(), out()).sum(), "age", failing_on_none(sum)),
    # Groups emptied by a filter have no value to hand out (parents whose every
    # neighbour lacks age have no group).
    (lambda: by_parent(ages().on_error_drop(), out()).filter(older_than(60)).max(), "age",
     lambda xs: None if set(xs) == {None} else
     max((x for x in xs if x is not None and x > 60), default="MissingGroupAggregateError")),
], ids=["float-mean", "failed-groups", "emptied-groups"])
def test_keyed_folds_over_many_parents_agree_with_a_loop(make, attribute, reference):
    """More groups than one pass folds at once, each group's members side by side,
    with failed or emptied groups among them."""
    r = many_parents()
    value = {k: v for k, v in r.query(q.nodes().attribute(attribute)).evaluate() if not isinstance(v, Exception)}
    targets = {}
    for (s, t), _ in r.query(out()).evaluate():
        targets.setdefault(s, []).append(value.get(t))
    expected = {s: v for s, xs in targets.items() if (v := reference(xs)) is not None}
    got = {k: type(v).__name__ if isinstance(v, Exception) else v
           for k, v in r.query(make().ungroup_keyed()).evaluate()}
    assert len(got) > 65_536
    assert got == expected
