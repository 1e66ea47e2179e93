"""One key written in several ways: the source node of each edge as a reference
or an index, read from the edges or from each node's out-edges, the node's own
index inherited, or the parent of each (node, edge) pair. Each spelling is read
on its fast path and must answer exactly what the general path (the key asked
for by index) answers on the same record."""

import functools
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

Dir = rz.quorvel.PyEdgeDirection
N = 70_000


@functools.lru_cache(maxsize=None)
def record():
    """More nodes and edges than one morsel holds; every 97th node has no `age`
    (reads of it fail), two nodes in three have no out-edges, and parallel
    edges and self loops are among the edges."""
    rng = random.Random(11)
    nodes = [(i, {"age": i % 90} if i % 97 else {}) for i in range(N)]
    edges = [(s, rng.randrange(N), {}) for s in range(0, N, 3) for _ in range(rng.randrange(6))]
    edges += [(s, s, {}) for s in range(0, N, 11)] + [(s, s + 1, {}) for s in range(0, N - 1, 13)] * 2
    rng.shuffle(edges)
    return rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)


def older(n):
    """Fails at the nodes without age (the mask does not cover them)."""
    return q.nodes().filter(q.nodes().attribute("age").greater_than(n).on_error_drop())


def edges_by(key):
    return q.edges().via_target_node().attribute("age"), key(q.edges())


def out_edges_by(source, key):
    out = lambda: source().via_edges(Dir.Outgoing)  # noqa: E731
    return out().via_target_node().attribute("age"), key(out())


def in_edges_by(key, direction=Dir.Incoming):
    """Each node's in-edges (or all its edges), keyed by the node walked from."""
    walk = lambda: q.nodes().via_edges(direction)  # noqa: E731
    return walk().via_source_node().attribute("age"), key(walk())


def replaced(spelling):
    """The same lane with its failures replaced: the members are plain Int cells."""
    lane, key = spelling()
    return lane.on_error_replace(-1), key


def dropped(spelling):
    """The same lane with its failed elements left out."""
    lane, key = spelling()
    return lane.on_error_drop(), key


def out_neighbours_by_parent(source):
    out = lambda: source().via_neighbors(Dir.Outgoing)  # noqa: E731
    return out().attribute("age"), out().discard_value().index().parent_index()


SPELLINGS = {
    "edges-by-source-node": lambda: edges_by(lambda e: e.via_source_node()),
    "edges-by-source-index": lambda: edges_by(lambda e: e.via_source_node().index()),
    "out-edges-by-inherited-index": lambda: out_edges_by(q.nodes, lambda o: o.inherit(q.nodes().index())),
    "out-edges-by-parent-index": lambda: out_edges_by(q.nodes, lambda o: o.discard_value().index().parent_index()),
    "out-edges-by-source-node": lambda: out_edges_by(q.nodes, lambda o: o.via_source_node()),
    "out-neighbours-by-parent-index": lambda: out_neighbours_by_parent(q.nodes),
    # A failed source element has no child: its key fails, and keys are asked
    # by index from there on.
    "failing-source-inherited-index": lambda: out_edges_by(lambda: older(40), lambda o: o.inherit(q.nodes().index())),
    "failing-source-parent-index": lambda: out_edges_by(lambda: older(40),
                                                        lambda o: o.discard_value().index().parent_index()),
    "failing-source-source-node": lambda: out_edges_by(lambda: older(40), lambda o: o.via_source_node()),
    "failing-source-neighbours": lambda: out_neighbours_by_parent(lambda: older(40)),
    # Walked from the nodes that edges reference, each pair's parent is an
    # edge: the source node is another key than the parent.
    "from-edge-targets-source-node": lambda: out_edges_by(lambda: q.edges().via_target_node(),
                                                          lambda o: o.via_source_node()),
    # Keyed by the other endpoint: the target of each edge, a node's in-edges.
    "edges-by-target-index": lambda: (q.edges().via_source_node().attribute("age"),
                                      q.edges().via_target_node().index()),
    "in-edges-by-target-node": lambda: in_edges_by(lambda i: i.via_target_node()),
    "in-edges-by-parent-index": lambda: in_edges_by(lambda i: i.discard_value().index().parent_index()),
    "all-edges-by-inherited-index": lambda: in_edges_by(lambda i: i.inherit(q.nodes().index()), Dir.Both),
    # Without failures among the members, the morsels' members are copied whole.
    "edges-by-source-node-failures-replaced": lambda: replaced(SPELLINGS["edges-by-source-node"]),
    "edges-by-source-index-failures-replaced": lambda: replaced(SPELLINGS["edges-by-source-index"]),
    # Elements left out of a lane still find their keys in place.
    "edges-by-source-node-failures-dropped": lambda: dropped(SPELLINGS["edges-by-source-node"]),
    "edges-by-source-index-failures-dropped": lambda: dropped(SPELLINGS["edges-by-source-index"]),
    # The parent read from the index still keys what is left of each pair.
    "out-edges-by-inherited-index-failures-replaced": lambda: replaced(SPELLINGS["out-edges-by-inherited-index"]),
    "out-edges-by-parent-index-failures-dropped": lambda: dropped(SPELLINGS["out-edges-by-parent-index"]),
    "out-edges-by-source-node-failures-dropped": lambda: dropped(SPELLINGS["out-edges-by-source-node"]),
    "failing-source-parent-index-failures-replaced": lambda: replaced(SPELLINGS["failing-source-parent-index"]),
    "out-neighbours-by-parent-index-failures-dropped": lambda: dropped(SPELLINGS["out-neighbours-by-parent-index"]),
}


def outcome(value):
    return (type(value).__name__, str(value)) if isinstance(value, Exception) else value


def keyed(lane, key, fold):
    grouped = getattr(lane.group_by(key).on_key_error_drop(), fold)()
    return [(k, outcome(v)) for k, v in record().query(grouped.ungroup_keyed()).evaluate()]


@pytest.mark.parametrize("fold", ["sum", "count", "mean", "max", "min"])
@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_every_spelling_of_the_key_agrees_with_the_general_path(spelling, fold):
    lane, key = SPELLINGS[spelling]()
    got = keyed(lane, key, fold)
    expected = keyed(lane, key.on_missing_drop(), fold)
    assert len(got) > 10_000
    assert got == expected


@pytest.mark.parametrize("spelling", list(SPELLINGS)[:6])
def test_broadcast_onto_the_nodes_by_their_index_gives_each_node_its_keyed_value(spelling):
    """Nodes without a group, and groups whose mean failed, get a failure; the
    others their group's mean, in node order."""
    lane, key = SPELLINGS[spelling]()
    means = dict(keyed(lane, key.on_missing_drop(), "mean"))
    spread = lane.group_by(key).mean().broadcast_via(q.nodes().index())
    got = list(record().query(spread).evaluate())
    assert [i for i, _ in got] == list(range(N))
    missing = [i for i, v in got if i not in means]
    assert missing and all(type(v).__name__ == "MissingGroupBucketError" for i, v in got if i not in means)
    assert [(i, outcome(v)) for i, v in got if i in means] == [(i, means[i]) for i, _ in got if i in means]
    replaced = dict(record().query(spread.on_error_replace(None)).evaluate())
    assert replaced == {i: None if i not in means or isinstance(means[i], tuple) else means[i] for i in range(N)}
