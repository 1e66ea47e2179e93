"""Removing many nodes or edges in one call leaves the record that removing them
one call at a time leaves: equal content and the same stored bytes."""

import re

import pytest

from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import querying as q

N = 600
HUB = 5


def key(i):
    return f"n{i}" if i % 7 == 3 else i


@pytest.fixture(scope="module")
def record():
    """600 nodes over three leaves with text keys among the integers, nodes in
    one group or two, a ring with self loops and multi-edges, a hub whose
    adjacency spills, and edges in a group."""
    nodes = [(key(i), {"age": i % 90, "name": "x" * (i % 4) + str(i)} if i % 3 else {"w": None}) for i in range(N)]
    ring = []
    for i in range(N):
        ring.append((key(i), key((i * 7 + 3) % N), {"kind": f"k{i % 3}"} if i % 2 else {}))
        if i % 50 == 0:
            ring.append((key(i), key(i), {}))
        if i % 30 == 0:
            ring += [(key(i), key(i + 1), {}), (key(i), key(i + 1), {"kind": "again"})]
    hub = [(key(HUB), key(i * 13 % N), {}) for i in range(400)] + [(key(i * 11 % N), key(HUB), {}) for i in range(200)]
    r = qv.PyQuorvel().add_nodes(nodes).add_edges(ring).add_edges(hub)
    r = r.add_edges_in_group([(key(i * 15), key(i * 15 + 1), {"kind": "g"}) for i in range(40)], "g1")
    r = r.add_nodes_to_group([key(i) for i in range(0, N, 5)], "g1")
    return r.add_nodes_to_group([key(i) for i in range(0, N, 10)], "g2")


NODE_CASES = {
    "every_second_node": lambda i: i % 2 == 0,
    "a_run_across_a_leaf_edge": lambda i: 250 <= i < 262,
    "the_hub": lambda i: i == HUB,
    "self_loops_and_multi_edges": lambda i: i % 30 == 0,
    "grouped": lambda i: i % 5 == 0,
    "every_node": lambda i: True,
}


def neighbours(r, k):
    node = r.node(k)
    return [sorted(map(str, node.neighbors(d))) for d in (qv.PyEdgeDirection.Outgoing, qv.PyEdgeDirection.Incoming)]


def assert_same(bulk, one_by_one):
    assert bulk == one_by_one
    assert bulk._to_bytes() == one_by_one._to_bytes()
    for k in bulk.node_indices():
        assert neighbours(bulk, k) == neighbours(one_by_one, k)


@pytest.mark.parametrize("chosen", NODE_CASES.values(), ids=NODE_CASES.keys())
def test_remove_nodes_at_once_equals_one_by_one(record, chosen):
    keys = [key(i) for i in range(N) if chosen(i)]
    one_by_one = record
    for k in keys:
        one_by_one = one_by_one.remove_nodes([k])
    bulk = record.remove_nodes(keys)
    assert_same(bulk, one_by_one)
    assert bulk.node_count() == N - len(keys)
    assert bulk.schema == record.schema
    assert record.node_count() == N


EDGE_CASES = {
    "every_third_edge": lambda p: p % 3 == 0,
    "hub_edges_in_part": lambda p: p >= 640 and p % 2 == 0,
    "every_edge": lambda p: True,
}


@pytest.mark.parametrize("chosen", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_remove_edges_at_once_equals_one_by_one(record, chosen):
    edges = [e for p, e in enumerate(record.edge_indices()) if chosen(p)]
    one_by_one = record
    for e in edges:
        one_by_one = one_by_one.remove_edges([e])
    assert_same(record.remove_edges(edges), one_by_one)


def without_first_edge(r):
    return r.remove_edges(r.edge_indices()[:1])


@pytest.mark.parametrize("prepare, call, text", [
    (lambda r: r, lambda r: r.remove_nodes([1, 2, "missing", 4]), 'Cannot find nodes with indices `"missing"`'),
    (lambda r: r, lambda r: r.keep_nodes([1, "missing"]), 'Cannot find nodes with indices `"missing"`'),
    (without_first_edge, lambda r: r.remove_edges(r.edge_indices()[:3] + r.edge_indices()[:1]), None),
], ids=["node", "kept_node", "edge_repeated"])
def test_refused_or_repeated_removals(record, prepare, call, text):
    r = prepare(record)
    before = r._to_bytes()
    if text is None:
        assert call(r).edge_count() == r.edge_count() - 3
    else:
        with pytest.raises(IndexError, match=re.escape(text)):
            call(r)
    assert r._to_bytes() == before


def test_removed_edge_is_refused_and_changes_nothing(record):
    first = record.edge_indices()[0]
    r = record.remove_edges([first])
    before = r._to_bytes()
    with pytest.raises(IndexError, match=re.escape("Cannot find edges with indices")):
        r.remove_edges(r.edge_indices()[:3] + [first])
    assert r._to_bytes() == before


# Texts of 300 entities (a full leaf and some), many of them empty: an empty
# text starts where the text before it ends, or where a cut text starts.
TEXT_LAYOUTS = {
    "all_empty": lambda i: "",
    "most_empty": lambda i: "x" if i == 5 else "",
    "alternating": lambda i: "" if i % 2 == 0 else "x",
    "empty_between_long_texts": lambda i: "" if i % 3 else "y" * (i % 7 + 1),
}


def thinned(r, kind):
    """Some entities removed one by one and some texts replaced by empty
    ones, which moves them to the end of their leaf's bytes."""
    if kind == "nodes":
        r = r.remove_nodes([i for i in range(0, 300, 9)])
        return r.set_node_attributes([i for i in range(1, 300, 4) if i % 9], {"s": ""})
    r = r.remove_edges(r.edge_indices()[::9])
    return r.set_edge_attributes(r.edge_indices()[::4], {"s": ""})


TEXT_RECORDS = [(f"{layout}{'_thinned' if thin else ''}", TEXT_LAYOUTS[layout], thin)
                for layout in TEXT_LAYOUTS for thin in (False, True)]
TEXT_SELECTIONS = {"first_leaf": lambda p: p < 256, "three_in_four": lambda p: p % 4 != 3}


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("selection", TEXT_SELECTIONS.values(), ids=TEXT_SELECTIONS.keys())
@pytest.mark.parametrize("text, thin", [c[1:] for c in TEXT_RECORDS], ids=[c[0] for c in TEXT_RECORDS])
def test_removing_empty_texts_at_once_equals_one_by_one(kind, selection, text, thin):
    r = qv.PyQuorvel()
    if kind == "nodes":
        r = r.add_nodes([(i, {"s": text(i)}) for i in range(300)])
    else:
        r = r.add_nodes([(0, {}), (1, {})]).add_edges([(i % 2, 1, {"s": text(i)}) for i in range(300)])
    r = thinned(r, kind) if thin else r
    present = r.node_indices() if kind == "nodes" else r.edge_indices()
    chosen = [k for p, k in enumerate(present) if selection(p)]
    remove = r.remove_nodes if kind == "nodes" else r.remove_edges
    one_by_one = r
    for k in chosen:
        one_by_one = getattr(one_by_one, remove.__name__)([k])
    assert_same(remove(chosen), one_by_one)


# Keeping a part builds the kept state from what stays while the part is at most
# half the record, and removes the rest past that. Either way the record must be
# the one that removing everything else by index leaves: equal content, stored
# bytes and RON, and the same index order.
def gapped_grouped(size, seed):
    """Text and integer keys; attributes missing, Null or of several types;
    nodes and edges in one group or two; some entities removed before."""
    import random

    rng = random.Random(seed)
    k = lambda i: f"p{i}" if i % 3 == 1 else i
    values = [lambda: rng.randrange(-5, 50), lambda: rng.random(), lambda: "t" * rng.randrange(3), lambda: None,
              lambda: rng.random() < 0.5]

    def attributes(i):
        out = {"part": rng.randrange(100)}
        for name in ("a", "b"):
            if rng.random() < 0.6:
                out[name] = rng.choice(values)()
        return out if i % 6 else {"part": out["part"]}

    nodes = [(k(i), attributes(i)) for i in range(size)]
    edges = [(k(rng.randrange(size)), k(rng.randrange(size)), attributes(i)) for i in range(2 * size)]
    edges += [(k(HUB), k(rng.randrange(size)), {"part": rng.randrange(100)}) for _ in range(300)]
    r = qv.PyQuorvel().add_nodes(nodes).add_edges(edges)
    for g in range(4):
        r = r.add_nodes_to_group([k(i) for i in range(g, size, 3 + g)], f"g{g}")
        r = r.add_edges_to_group(r.edge_indices()[g::5 + g], g)
    r = r.remove_nodes([k(i) for i in range(7, size, 29)])
    return r.remove_edges(r.edge_indices()[::23])


def ron_of(r, path):
    r.to_ron(str(path))
    return path.read_text()


@pytest.fixture(scope="module", params=[255, 257, 600, 33_000], ids=lambda s: f"size{s}")
def gapped_record(request):
    return gapped_grouped(request.param, request.param)


# Parts below a hundredth of `part`, up to all of it: few, under half, just
# over half (removed instead) and everything.
KEPT_PARTS = {"none": 0, "one_in_a_hundred": 1, "a_tenth": 10, "under_half": 45, "over_half": 55, "all": 100}


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("by", ["list", "query"])
@pytest.mark.parametrize("below", KEPT_PARTS.values(), ids=KEPT_PARTS.keys())
def test_keeping_a_part_equals_removing_the_rest(gapped_record, kind, by, below, tmp_path):
    r = gapped_record
    nodes = kind == "nodes"
    present = r.node_indices() if nodes else r.edge_indices()
    entity = r.node if nodes else r.edge
    kept = [i for i in present if entity(i).attributes()["part"] < below]
    rest = [i for i in present if entity(i).attributes()["part"] >= below]
    root = q.nodes() if nodes else q.edges()
    selection = kept if by == "list" else root.filter(root.attribute("part").less_than(below))
    kept_record = (r.keep_nodes if nodes else r.keep_edges)(selection)
    removed = (r.remove_nodes if nodes else r.remove_edges)(rest)
    assert kept_record == removed
    assert kept_record._to_bytes() == removed._to_bytes()
    assert ron_of(kept_record, tmp_path / "kept.ron") == ron_of(removed, tmp_path / "removed.ron")
    assert kept_record.node_indices() == removed.node_indices()
    assert kept_record.edge_indices() == removed.edge_indices()
    members = lambda x: [(x.group(g).node_count(), x.group(g).edge_count()) for g in x.group_indices()]
    assert members(kept_record) == members(removed)


# id: (the share of edges kept, of nodes kept), each entity chosen at random.
RANDOM_KEEPS = {"a_third_of_the_edges": (0.33, None), "most_edges": (0.9, None), "a_few_edges": (0.02, None),
                "half_the_nodes": (None, 0.5)}


@pytest.mark.parametrize("share", RANDOM_KEEPS.values(), ids=RANDOM_KEEPS.keys())
def test_a_random_part_kept_holds_what_each_kept_entity_held(gapped_record, share):
    # Against the record itself: each kept entity's attributes, ends and groups as they were.
    import random

    r = gapped_record
    rng = random.Random(len(r.edge_indices()))
    edge_share, node_share = share
    if edge_share is not None:
        kept = [e for e in r.edge_indices() if rng.random() < edge_share]
        out = r.keep_edges(kept)
        assert out.edge_indices() == kept and out.node_indices() == r.node_indices()
    else:
        kept_nodes = [n for n in r.node_indices() if rng.random() < node_share]
        out = r.keep_nodes(kept_nodes)
        assert out.node_indices() == kept_nodes
        kept = [e for e in r.edge_indices() if {r.edge(e).source(), r.edge(e).target()} <= set(kept_nodes)]
        assert out.edge_indices() == kept
    view = lambda x: (x.attributes(), x.groups())
    assert [view(out.node(n)) for n in out.node_indices()] == [view(r.node(n)) for n in out.node_indices()]
    edge_view = lambda x: (x.source(), x.target(), x.attributes(), x.groups())
    assert [edge_view(out.edge(e)) for e in kept] == [edge_view(r.edge(e)) for e in kept]


# Cells kept from leaves around a leaf's size: texts short and longer than a
# short copy, several-byte characters, Null and missing among them, numbers; in
# order as written, or out of order after removals and replaced values before
# the keep.
KEPT_CELLS = {
    "short": lambda i: "ab"[: i % 3],
    "long_and_short": lambda i: ("é" if i % 5 == 0 else "z") * (i % 41),
    "null_and_missing": lambda i: None if i % 7 == 0 else ("" if i % 4 == 0 else f"v{i}" * (i % 3)),
    "ints": lambda i: None if i % 7 == 0 else i * 3 - 400,
    "floats": lambda i: i / 7,
}


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("thin", [False, True], ids=["as_written", "thinned"])
@pytest.mark.parametrize("text", KEPT_CELLS.values(), ids=KEPT_CELLS.keys())
@pytest.mark.parametrize("size", [255, 256, 257, 700])
def test_keeping_cells_equals_cutting_the_others_one_by_one(kind, thin, text, size, tmp_path):
    import random

    def attributes(i):
        return {"s": text(i)} if i % 11 != 5 else {}

    r = qv.PyQuorvel()
    if kind == "nodes":
        r = r.add_nodes([(i, attributes(i)) for i in range(size)])
    else:
        r = r.add_nodes([(0, {}), (1, {})]).add_edges([(i % 2, 1 - i % 2, attributes(i)) for i in range(size)])
    nodes = kind == "nodes"
    if thin:
        # Removed one by one, then texts replaced: a replaced text moves to the end of its leaf's bytes.
        present = r.node_indices() if nodes else r.edge_indices()
        r = r.remove_nodes(present[::9]) if nodes else r.remove_edges(present[::9])
        replaced = [k for p, k in enumerate(present) if p % 9 and p % 4 == 1]
        setter = r.set_node_attributes if nodes else r.set_edge_attributes
        for n, k in enumerate(replaced[:60]):
            r = setter([k], {"s": ("" if n % 2 else "replaced, longer than before") if n % 3 else None})
    present = r.node_indices() if nodes else r.edge_indices()
    rng = random.Random(size)
    kept = [k for k in present if rng.random() < 0.33]
    rest = [k for k in present if k not in set(kept)]
    kept_record = (r.keep_nodes if nodes else r.keep_edges)(kept)
    # The reference cuts each text of the rest on its own: their attributes
    # removed one entity at a time, then the entities, which hold nothing more.
    entity = r.node if nodes else r.edge
    removed = r
    for k in rest:
        names = list(entity(k).attributes())
        removed = (removed.remove_node_attributes if nodes else removed.remove_edge_attributes)([k], names)
    removed = (removed.remove_nodes if nodes else removed.remove_edges)(rest)
    assert kept_record._to_bytes() == removed._to_bytes()
    assert ron_of(kept_record, tmp_path / "kept.ron") == ron_of(removed, tmp_path / "removed.ron")
    # Against what each kept entity held, in order.
    out = kept_record.node if nodes else kept_record.edge
    assert (kept_record.node_indices() if nodes else kept_record.edge_indices()) == kept
    assert [out(k).attributes() for k in kept] == [entity(k).attributes() for k in kept]


@pytest.mark.parametrize("share", [0.0, 0.02, 0.1], ids=["no_edge", "a_few_edges", "a_tenth"])
def test_keeping_the_nodes_of_kept_edges_equals_removing_the_others(gapped_record, share, tmp_path):
    # The S5 shape: every edge of the kept part stays with the nodes.
    import random

    r = gapped_record
    rng = random.Random(7)
    edges = r.keep_edges([e for e in r.edge_indices() if rng.random() < share])
    ends = {end for e in edges.edge_indices() for end in (edges.edge(e).source(), edges.edge(e).target())}
    kept = edges.keep_nodes(q.edges().nodes())
    removed = edges.remove_nodes([n for n in edges.node_indices() if n not in ends])
    assert kept._to_bytes() == removed._to_bytes()
    assert ron_of(kept, tmp_path / "kept.ron") == ron_of(removed, tmp_path / "removed.ron")
    assert kept.node_indices() == [n for n in r.node_indices() if n in ends]
    assert kept.edge_indices() == edges.edge_indices()
    edge_view = lambda x: (x.source(), x.target(), x.attributes(), x.groups())
    assert [edge_view(kept.edge(e)) for e in kept.edge_indices()] == [edge_view(r.edge(e)) for e in kept.edge_indices()]
