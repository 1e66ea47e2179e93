import copy
import functools
import os
import subprocess
import sys
import textwrap
import re

import pytest

from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import schema as sc
from rozodudo._rozodudo import datatype as dt
from rozodudo._rozodudo import querying as q

Q = qv.PyQuorvel


@pytest.fixture
def graph():
    """Nodes 1, 2 and "a"; edges 1->2 and 2->2 (self-loop); group "g" holds node 2."""
    r = Q().add_nodes([(1, {"age": 25}), (2, {"age": 40}), ("a", {})])
    r = r.add_edges([(1, 2, {"w": 1.5}), (2, 2, {})])
    return r.add_group("g").add_nodes_to_group([2], "g")


def test_records_are_values():
    r = Q()
    r2 = r.add_node(1, {})
    assert r.node_count() == 0 and r2.node_count() == 1
    r3 = r2.remove_nodes([1])
    assert r2.node_count() == 1 and r3.node_count() == 0


def test_counts_and_index_lists(graph):
    assert (graph.node_count(), graph.edge_count(), graph.group_count()) == (3, 2, 1)
    assert graph.node_indices() == [1, 2, "a"]
    assert graph.group_indices() == ["g"]
    edges = graph.edge_indices()
    assert len(edges) == 2 and all(type(e) is qv.PyEdgeIndex for e in edges)
    assert graph.contains_node(1) and not graph.contains_node("1")
    assert graph.contains_group("g") and not graph.contains_group(1)
    assert graph.contains_edge(edges[0])


def test_node_indices_keep_insertion_order_after_removal():
    r = Q().add_nodes([(i, {}) for i in range(3)])
    assert r.remove_nodes(0).node_indices() == [1, 2]


def without_first_edge(r, method, *args):
    """Calls `method` on `r` less its first edge, with that edge as the selection."""
    e = r.edge_indices()[0]
    return getattr(r.remove_edges([e]), method)([e], *args)


@pytest.mark.parametrize("call,exc,text", [
    (lambda r: r.add_node(1, {}), ValueError, "Node with index `1` already exists"),
    (lambda r: r.add_edge(7, 8, {}), IndexError, "Cannot find nodes with indices `7`"),
    (lambda r: r.add_edge(1, 8, {}), IndexError, "Cannot find nodes with indices `8`"),
    (lambda r: r.remove_nodes([6, 5, 6]), IndexError, "Cannot find nodes with indices `6`, `5`, `6`"),
    (lambda r: r.remove_groups(["x"]), IndexError, 'Cannot find groups with indices `"x"`'),
    (lambda r: r.add_group("g"), ValueError, 'Group with index `"g"` already exists'),
    (lambda r: r.add_nodes_to_group([2], "g"), ValueError, 'Node with index `2` already in group `"g"`'),
    (lambda r: r.remove_nodes_from_group([1], "g"), ValueError, 'Node with index `1` not in group `"g"`'),
    (lambda r: r.remove_nodes_from_group([1], "zz"), IndexError, 'Cannot find groups with indices `"zz"`'),
    (lambda r: r.remove_node_attributes([1], ["nope"]), KeyError,
     'Attribute `"nope"` does not exist on node `1`'),
    (lambda r: r.add_nodes([(9, {"x": 1}), (1, {})]), ValueError, "Node with index `1` already exists"),
    (lambda r: r.add_edges([(1, 2, {}), (1, 99, {})]), IndexError, "Cannot find node with index `99`"),
    # Every argument is converted before any entity is looked up.
    (lambda r: r.add_nodes_to_group([9], 1.5), TypeError, "Expected a single group selection"),
    (lambda r: r.remove_nodes_from_group([9], 1.5), TypeError, "Expected a single group selection"),
    (lambda r: without_first_edge(r, "add_edges_to_group", 1.5), TypeError, "Expected a single group selection"),
    (lambda r: without_first_edge(r, "remove_edges_from_group", 1.5), TypeError,
     "Expected a single group selection"),
    (lambda r: r.add_edge_in_group(9, 8, {}, 1.5), TypeError, "Expected a single group selection"),
    (lambda r: r.remove_node_attributes([9], 5), TypeError, "Expected attribute names"),
    (lambda r: without_first_edge(r, "remove_edge_attributes", "w"), TypeError, "Expected attribute names"),
    (lambda r: r.add_edge_in_group(9, 8, {}, "g"), IndexError, "Cannot find nodes with indices `9`"),
], ids=["duplicate-node", "edge-missing-source", "edge-missing-target", "remove-missing-in-order",
        "remove-missing-group", "duplicate-group", "already-in-group", "not-in-group", "group-missing",
        "attribute-missing", "batch-duplicate", "batch-missing-endpoint", "add-nodes-to-group-bad-group-first",
        "remove-nodes-from-group-bad-group-first", "add-edges-to-group-bad-group-first",
        "remove-edges-from-group-bad-group-first", "edge-in-group-bad-group-first",
        "remove-node-attributes-bad-names-first", "remove-edge-attributes-bad-names-first",
        "edge-in-group-missing-source"])
def test_mutation_errors(graph, call, exc, text):
    before = (graph.node_count(), graph.edge_count(), graph.group_count())
    with pytest.raises(exc) as info:
        call(graph)
    assert info.value.args[0] == text
    assert (graph.node_count(), graph.edge_count(), graph.group_count()) == before


def test_failing_batch_adds_nothing(graph):
    with pytest.raises(IndexError):
        graph.add_edges([(1, 2, {}), (1, 99, {})])
    with pytest.raises(RuntimeError, match=re.escape("Failed to convert")):
        Q().add_nodes([(1, {}), (2, {"x": object()})])


def test_attribute_methods(graph):
    r = graph.set_node_attributes([1, "a"], {"city": "x"})
    assert r.replace_node_attributes([1], {}).remove_node_attributes(["a"], ["city"]).node_count() == 3
    e = graph.edge_indices()[0]
    assert graph.set_edge_attributes([e], {"w": 2.0}).replace_edge_attributes(e, {}).edge_count() == 2
    with pytest.raises(KeyError):
        graph.remove_edge_attributes([e], ["zzz"])


def outcome_of(call):
    try:
        r = call()
        return "ok", r, r.schema, [(n, r.node(n).attributes()) for n in r.node_indices()]
    except Exception as error:  # the comparison is the point: type and text
        return type(error), str(error)


# Many names leave one entity in one step; the record, its schema (optional
# entries, a frozen one's refusal) and the error at a name the entity lacks must
# be those of removing them one call at a time.
@pytest.mark.parametrize("names", [["a", "c"], ["c", "b", "a"], ["b", "zz", "a"], ["d"]],
                         ids=["two", "all", "missing-in-between", "the-only-value-of-a-column"])
@pytest.mark.parametrize("frozen", [False, True], ids=["inferred", "frozen"])
def test_removing_attributes_at_once_equals_one_at_a_time(names, frozen):
    r = Q().add_nodes([(1, {"a": 1, "b": "x", "c": None, "d": 0}), (2, {"a": 2.5, "b": "y", "c": 1}), (3, {"a": 0})])
    r = r.add_group("g").add_nodes_to_group([2], "g")
    r = r.freeze_schema() if frozen else r
    nodes = [1, 2]

    def one_at_a_time():
        out = r
        for node in nodes:
            for name in names:
                out = out.remove_node_attributes([node], [name])
        return out

    assert outcome_of(lambda: r.remove_node_attributes(nodes, names)) == outcome_of(one_at_a_time)


def wide_sparse_record(n):
    """Node i holds "n" and `a{i}` (node 1 also "b", node 2 a Null "c"); edge i->i+1 holds "n" and `w{i}`;
    node 2 is in group g."""
    r = Q().add_nodes([(i, {"n": 0, f"a{i}": i, **({"b": "x"} if i == 1 else {}), **({"c": None} if i == 2 else {})})
                       for i in range(n)])
    r = r.add_edges([(i, i + 1, {"n": 0, f"w{i}": 1.5}) for i in range(n - 1)])
    return r.add_group("g").add_nodes_to_group([2], "g")


def full_outcome_of(call):
    out = outcome_of(call)
    if out[0] != "ok":
        # A refusal lists the names outside the schema in no fixed order.
        return out[0], re.sub(r"\[[^]]*\]", lambda m: str(sorted(m[0][1:-1].split(", "))), out[1])
    r = out[1]
    return out + ([r.edge(e).attributes() for e in r.edge_indices()],)


# Writing one map onto many entities writes them all and then steps the schema
# once an entity, in order; record, schema and the first error must be those of
# one call an entity. Many entities go through the index of the columns at each
# leaf; one alone probes every column ("n" spans two leaves).
@pytest.mark.parametrize("method", ["set", "replace"])
@pytest.mark.parametrize("frozen", [False, True], ids=["inferred", "frozen"])
@pytest.mark.parametrize("side", ["nodes", "edges"])
@pytest.mark.parametrize("attributes,chosen", [
    ({"z": 1.5, "b": None}, "all"),
    ({"a3": "t", "z": 1}, "all"),
    ({}, "all"),
    ({"a1": 7, "b": "y"}, "few"),
    ({"z": 1}, "repeated"),
    ({"z": 1}, "missing-in-between"),
    ({"a0": "t"}, "refused-before-missing"),
], ids=["new-names", "overwrites-another-type", "empty", "few-entities", "repeated", "missing-in-between",
        "refused-before-missing"])
def test_writing_many_entities_equals_one_at_a_time(method, frozen, side, attributes, chosen):
    r = wide_sparse_record(300)
    if frozen:
        r = r.freeze_schema()
    everyone = r.node_indices() if side == "nodes" else r.edge_indices()
    if side == "nodes":
        lacking = 10_000
    else:  # an edge index the record no longer holds
        lacking, r = everyone[7], r.remove_edges(everyone[7:8])
    chosen_ones = {
        "all": everyone if side == "nodes" else everyone[:7] + everyone[8:],
        "few": everyone[:3],
        "repeated": everyone[:5] + everyone[2:4],
        "missing-in-between": everyone[:5] + [lacking] + everyone[5:7],
        "refused-before-missing": everyone[:5] + [lacking],
    }[chosen]
    name = f"{method}_{'node' if side == 'nodes' else 'edge'}_attributes"

    def one_at_a_time():
        # Every entity is looked up before any is written.
        if lacking in chosen_ones:
            return getattr(r, name)([lacking], attributes)
        out = r
        for entity in chosen_ones:
            out = getattr(out, name)([entity], attributes)
        return out

    assert full_outcome_of(lambda: getattr(r, name)(chosen_ones, attributes)) == full_outcome_of(one_at_a_time)


def test_keep_and_set_operations(graph):
    assert graph.keep_nodes([1, 2]).node_indices() == [1, 2]
    assert graph.keep_nodes([]).node_count() == 0
    assert graph.keep_edges([]).edge_count() == 0
    assert graph.keep_groups([]).group_count() == 0
    assert graph.intersect(graph).node_count() == 3
    assert graph.difference(graph).node_count() == 0
    other = Q().add_node("a", {})
    assert graph.intersect(other).node_indices() == ["a"]
    assert graph.difference(other).node_indices() == [1, 2]
    with pytest.raises(TypeError, match=re.escape("argument 'other': 'int' object cannot be cast as 'PyQuorvel'")):
        graph.intersect(5)


def test_remove_nodes_takes_incident_edges(graph):
    assert graph.remove_nodes(2).edge_count() == 0
    assert graph.remove_nodes([2, 2]).node_count() == 2


class Text(str):
    pass


@pytest.mark.parametrize("members", [
    ["a", 1, "a"], ("a", 1), [], [True], [Text("a")], [1, 2**64], ["a", "\ud800"], [1.5], ["a", "missing", 7, "gone"],
    [b"a"], [None], [-(2**63)],
], ids=["repeat", "tuple", "empty", "bool", "str-subclass", "past-64-bits", "surrogate", "float", "missing",
        "bytes", "none", "least-int"])
@pytest.mark.parametrize("adding", [True, False], ids=["add", "remove"])
def test_membership_selections_as_a_list_agree_with_any_iterable(members, adding):
    r = Q().add_nodes([("a", {"x": 1}), (1, {"x": "t"}), (-(2**63), {})]).add_nodes_to_group(["a", 1, -(2**63)], "g")
    method, group = ("add_nodes_to_group", "h") if adding else ("remove_nodes_from_group", "g")

    def outcome(selection):
        try:
            got = getattr(r, method)(selection, group)
            return "ok", sorted(map(str, got.group(group).nodes())), str(got.schema)
        except Exception as error:
            return type(error), str(error)

    assert outcome(members) == outcome(iter(list(members)))


class EmptiesSelection:
    """A group index whose conversion clears the list the members came in."""

    def __init__(self, selection):
        self.selection = selection

    def __index__(self):
        self.selection.clear()
        return 5


def test_a_group_argument_that_changes_the_member_list_sees_it_as_given():
    members = ["a", 1]
    r = Q().add_nodes([("a", {}), (1, {}), (2, {})]).add_nodes_to_group(members, EmptiesSelection(members))
    assert members == [] and sorted(map(str, r.group(5).nodes())) == ["1", "a"]


@pytest.mark.parametrize("selection,text", [
    (b"ab", "Expected a selection of nodes"),
    (1.5, "Expected a selection of nodes"),
    (2**63, "Expected a selection of nodes"),
], ids=["bytes", "float", "too-large"])
def test_bad_node_selections(graph, selection, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        graph.remove_nodes(selection)


def test_literal_selections(graph):
    assert graph.remove_nodes("a").node_indices() == [1, 2]
    assert graph.remove_nodes({1, 2}).node_indices() == ["a"]
    assert graph.remove_nodes(i for i in [1]).node_count() == 2
    assert graph.remove_nodes({1: None}).node_count() == 2


def test_edge_selection_forms(graph):
    with pytest.raises(TypeError, match=re.escape("Expected a selection of edges")):
        graph.remove_edges(5)
    with pytest.raises(TypeError, match=re.escape("'int' object cannot be cast as 'PyEdgeIndex'")):
        graph.remove_edges([5])
    e = graph.edge_indices()[0]
    assert graph.remove_edges([e, e]).edge_count() == 1


def test_single_index_arguments():
    with pytest.raises(TypeError, match=re.escape("Expected a single node selection")):
        Q().add_node(1.5, {})
    with pytest.raises(TypeError, match=re.escape("Expected a single group selection")):
        Q().add_group([1])
    with pytest.raises(TypeError, match=re.escape("Expected attribute names")):
        Q().add_node(1, {}).remove_node_attributes([1], "name")


@pytest.mark.parametrize("attributes,exc,text", [
    ([("a", 1)], TypeError, "argument 'attributes': 'list' object cannot be cast as 'PyDict'"),
    (None, TypeError, "argument 'attributes': 'NoneType' object cannot be cast as 'PyDict'"),
    ({1.5: 1}, RuntimeError, "Cannot convert `1.5` into `Identifier`"),
])
def test_attribute_map_errors(attributes, exc, text):
    with pytest.raises(exc) as info:
        Q().add_node(1, attributes)
    assert info.value.args[0] == text


def test_sources():
    class Producer:
        def collect_nodes(self):
            return [(1, {"x": 1}), (2, {})]

        def collect_edges(self):
            return [(1, 2, {})]

    r = Q().add_nodes(Producer()).add_edges(Producer())
    assert r.node_indices() == [1, 2] and r.edge_count() == 1
    with pytest.raises(TypeError, match=re.escape("argument 'source': Expected a node source")):
        Q().add_nodes(5)
    with pytest.raises(TypeError, match=re.escape("argument 'source': Expected an edge source")):
        Q().add_edges(5)
    with pytest.raises(ValueError, match=re.escape("expected tuple of length 2, but got tuple of length 3")):
        Q().add_nodes([(1, {}, 3)])

    class Failing:
        def collect_nodes(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError):
        Q().add_nodes(Failing())


def test_groups_through_add_in_group():
    r = Q().add_nodes_in_group([(1, {})], "g").add_node_in_group(2, {}, "g")
    r = r.add_edge_in_group(1, 2, {}, "h").add_edges_in_group([(2, 1, {})], "h")
    assert r.group_indices() == ["g", "h"]
    assert r.add_nodes_to_group([], "new").group_indices() == ["g", "h", "new"]


@functools.cache
def many_groups():
    """300 groups: g{i} holds nodes 2i and 2i+1 and edge i (2i -> 2i+1); nodes 600..609 are in no group."""
    r = Q().add_nodes([(i, {"a": i}) for i in range(610)])
    r = r.add_edges([(2 * i, 2 * i + 1, {"w": 1.0}) for i in range(300)])
    edges = r.edge_indices()
    for i in range(300):
        r = r.add_nodes_to_group([2 * i, 2 * i + 1], f"g{i}").add_edges_to_group([edges[i]], f"g{i}")
    return r, edges


def group_facts(r, tmp_path):
    """What the record shows of its groups: views, schema, stored forms, queries, overview."""
    path = tmp_path / "r.ron"
    r.to_ron(str(path))
    assert qv.PyQuorvel.from_ron(str(path)) == r
    assert Q._from_bytes(r._to_bytes()) == r
    overview = r.overview().grouped_overviews
    return (r.group_indices(), r.schema, len(r._to_bytes()),
            {g: (sorted(r.group(g).nodes(), key=str), len(r.group(g).edges())) for g in r.group_indices()},
            {n: sorted(r.node(n).groups(), key=str) for n in r.node_indices()},
            dict(r.query(q.groups().node_count()).evaluate()), dict(r.query(q.groups().edge_count()).evaluate()),
            sorted(r.query(q.nodes().via_groups()).evaluate(), key=str),
            {g: (o.node_overview.count, o.edge_overview.count) for g, o in overview.items()})


# A group change shares whatever it does not write with the record it came
# from. Each step must leave that record's bytes as they were, and give what
# the same change gives on a copy read back from bytes, which shares nothing.
GROUP_STEPS = {
    "add-group": [lambda r, e: r.add_group("new"), lambda r, e: r.add_group("g5")],
    "nodes-to-a-new-group": [lambda r, e: r.add_nodes_to_group([600, 601, 2], "new"),
                             lambda r, e: r.add_nodes_to_group([3], "new")],
    "nodes-to-a-held-group": [lambda r, e: r.add_nodes_to_group([600, 40], "g7"),
                              lambda r, e: r.add_nodes_to_group([600], "g7")],
    "edges-to-groups": [lambda r, e: r.add_edges_to_group(e[5:7], "g1"), lambda r, e: r.add_edges_to_group([e[7]], "new"),
                        lambda r, e: r.add_edges_to_group([e[5]], "g1")],
    "added-in-a-group": [lambda r, e: r.add_nodes_in_group([("x", {"b": "t"})], "g9"),
                         lambda r, e: r.add_edge_in_group("x", 600, {"w": 2.5}, "new")],
    "leaving-groups": [lambda r, e: r.remove_nodes_from_group([6], "g3"), lambda r, e: r.remove_nodes_from_group([7], "g3"),
                       lambda r, e: r.remove_edges_from_group([e[3]], "g3"),
                       lambda r, e: r.remove_edges_from_group([e[3]], "g3")],
    "removing-groups": [lambda r, e: r.remove_groups(["g0", "g150", "g299"]), lambda r, e: r.remove_groups(["g0"]),
                        lambda r, e: r.add_group("g0")],
    "keeping-groups": [lambda r, e: r.keep_groups([f"g{i}" for i in range(0, 300, 7)])],
}


@pytest.mark.parametrize("frozen", [False, True], ids=["inferred", "frozen"])
@pytest.mark.parametrize("steps", GROUP_STEPS.values(), ids=GROUP_STEPS.keys())
def test_group_changes_on_shared_records_equal_unshared_ones(steps, frozen, tmp_path):
    r, edges = many_groups()
    r = r.freeze_schema() if frozen else r

    def outcome(call, record):
        try:
            return "ok", call(record, edges)
        except Exception as error:  # the comparison is the point: type and text
            return type(error), str(error)

    for step in steps:
        before = r._to_bytes()
        shared, alone = outcome(step, r), outcome(step, Q._from_bytes(before))
        assert r._to_bytes() == before
        assert shared[0] == alone[0] and (shared[0] == "ok" or shared == alone)
        if shared[0] == "ok":
            # New edges draw a fresh random tag on either side.
            if shared[1].edge_count() == r.edge_count():
                assert shared[1] == alone[1]
            assert group_facts(shared[1], tmp_path) == group_facts(alone[1], tmp_path)
            r = shared[1]


def test_schema_freeze_and_clear():
    r = Q().add_node(1, {"age": 3}).freeze_schema()
    assert r.schema.schema_type == sc.PySchemaType.Provided
    with pytest.raises(ValueError):
        r.add_node(2, {"age": "x"})
    cleared = r.clear()
    assert cleared.node_count() == 0
    assert cleared.schema.schema_type == sc.PySchemaType.Provided
    assert r.unfreeze_schema().add_node(2, {"age": "x"}).node_count() == 2


def test_with_schema_and_set_schema():
    schema = sc.PySchema({}, sc.PyGroupSchema({"age": sc.PyAttributeDataType(dt.PyInt())}, {}),
                         sc.PySchemaType.Provided)
    r = Q.with_schema(schema)
    assert r.node_count() == 0
    assert r.add_node(1, {"age": 1}).node_count() == 1
    with pytest.raises(ValueError):
        r.add_node(1, {"age": "text"})
    with pytest.raises(TypeError, match=re.escape("argument 'schema'")):
        Q.with_schema(5)
    populated = Q().add_node(1, {"name": "x"})
    with pytest.raises(ValueError):
        populated.set_schema(schema)


def test_identity_protocol(graph):
    with pytest.raises(TypeError, match=re.escape("unhashable type: 'Quorvel'")):
        hash(graph)
    assert copy.copy(graph).node_count() == 3
    assert copy.deepcopy(graph).node_count() == 3
    with pytest.raises(TypeError):
        Q(1)


def test_equality_by_content(graph):
    assert graph == graph and not (graph != graph)
    nodes_only = graph.keep_edges([])
    assert nodes_only == nodes_only.compact()
    # Edges match by edge index, and compaction hands out new ones.
    assert graph != graph.compact()
    assert graph != Q() and graph != graph.add_node("new", {})
    assert (graph == 5) is False
    with pytest.raises(TypeError):
        graph < graph


def test_merge_policies():
    r = Q().add_node(1, {"a": 1})
    other = Q().add_node(1, {"a": 2}).add_node(2, {})
    with pytest.raises(ValueError) as info:
        r.merge(other)
    assert info.value.args[0] == "Attribute `\"a\"` on node `1` conflicts between `1` and `2`"
    assert r.merge(other, qv.PyOnConflict.KeepSelf).node(1).attribute("a") == 1
    assert r.merge(other, on_conflict=qv.PyOnConflict.KeepOther).node(1).attribute("a") == 2
    assert r.merge(other, qv.PyOnConflict.KeepSelf).node_indices() == [1, 2]
    with pytest.raises(TypeError, match=re.escape("argument 'on_conflict'")):
        r.merge(other, on_conflict=None)
    with pytest.raises(TypeError, match=re.escape("argument 'other'")):
        r.merge(1)


def test_compact_keeps_content_and_schema_inference(graph):
    sparse = graph.remove_nodes(["a"]).add_node("z", {"age": 1})
    compacted = sparse.compact()
    assert compacted.node_indices() == sparse.node_indices()
    assert compacted.edge_count() == sparse.edge_count()
    assert len({e.__str__().split(":")[0] for e in compacted.edge_indices()}) == 1
    assert compacted.remove_edges(compacted.edge_indices()) == sparse.remove_edges(sparse.edge_indices())
    inferred = sc.PySchema.infer(graph)
    assert inferred.schema_type == sc.PySchemaType.Inferred
    assert "age" in inferred.ungrouped.nodes


def test_small_bulk_changes_start_no_worker_thread():
    # A process that forks after building small records must still be single-threaded. The child
    # has CPUs to spare before the import, so that a pool started too early would show.
    pin = f"import os\nos.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[:4]})\n"
    source = """
    import rozodudo._rozodudo as rz
    def threads():
        return int(next(l for l in open("/proc/self/status") if l.startswith("Threads:")).split()[1])
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i}) for i in range(3000)])
    r = r.add_nodes([(i, {"b": 1.5}) for i in range(3000, 4000)])
    r = r.add_edges([(i, i + 1, {"w": i}) for i in range(2000)])
    r = r.remove_edges(r.edge_indices()[::3]).remove_nodes(list(range(0, 3000, 7)))
    print(threads())
    """
    done = subprocess.run([sys.executable, "-c", pin + textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"


# Memberships against a plain model: each group's members, each entity's groups,
# and the inferred schema folded one member at a time, as the schema rules say.
UNITS = ("String", "Int", "Float", "Bool", "DateTime", "Duration", "Null")
ATTRIBUTE_TYPE = {"Bool": "Categorical", "Int": "Continuous", "Float": "Continuous", "DateTime": "Temporal",
                  "Duration": "Temporal", "String": "Unstructured", "Null": "Unstructured"}


def value_kind(value):
    import datetime
    if value is None:
        return "Null"
    if isinstance(value, bool):
        return "Bool"
    if isinstance(value, datetime.datetime):
        return "DateTime"
    if isinstance(value, datetime.timedelta):
        return "Duration"
    return {int: "Int", float: "Float", str: "String"}[type(value)]


def kinds_in(t):
    return [t[0]] + [k for part in t[1:] for k in kinds_in(part)]


def contains(container, kind):
    if kind == "Null":
        return any(k in ("Null", "Any", "Option") for k in kinds_in(container))
    return any(k in (kind, "Any") for k in kinds_in(container))


def merge(a, kind):
    layers = 0
    while True:
        if contains(a, kind):
            break
        if a[0] == "Null":
            a, layers = (kind,), layers + 1
            break
        if kind == "Null":
            layers += 1
            break
        if a[0] == "Option":
            a, layers = a[1], layers + 1
            continue
        a = ("Union", a, (kind,))
        break
    for _ in range(layers):
        a = ("Option", a)
    return a


def combine(a, b):
    if "Unstructured" in (a, b):
        return "Unstructured"
    if "Categorical" in (a, b):
        return "Categorical"
    return a if a == b else "Unstructured"


def optional(t):
    return t if t[0] in ("Any", "Option") else ("Option", t)


def fold_entity(schema, attributes, first):
    for name, (t, a) in list(schema.items()):
        if name not in attributes:
            schema[name] = (optional(t), a)
    for name, value in attributes.items():
        kind = value_kind(value)
        if name in schema:
            t, a = schema[name]
            merged = t if contains(t, kind) else merge(t, kind)
            a = ATTRIBUTE_TYPE[kind] if t[0] == "Null" else a if kind == "Null" else combine(a, ATTRIBUTE_TYPE[kind])
            schema[name] = (merged, a)
        else:
            schema[name] = ((kind,) if first else optional((kind,)), ATTRIBUTE_TYPE[kind])


def debug_form(t):
    if t[0] == "Option":
        return f"Option({debug_form(t[1])})"
    if t[0] == "Union":
        return f"Union(({debug_form(t[1])}, {debug_form(t[2])}))"
    return t[0]


ENTRY = re.compile(r'AttributeName\((?:String\("([^"]*)"\)|Int\((-?\d+)\))\): AttributeDataType \{ '
                   r'data_type: (.*?), attribute_type: (\w+) \}')


def entries(text):
    """A group schema's entries as {name: (debug data type, attribute type)}."""
    return {m.group(1) if m.group(2) is None else int(m.group(2)): (m.group(3), m.group(4))
            for m in ENTRY.finditer(text)}


def parse_type(text):
    """The debug form back into the model's tuples."""
    def read(at):
        for unit in UNITS + ("Any",):
            if text.startswith(unit, at) and not text.startswith("Option", at):
                return (unit,), at + len(unit)
        if text.startswith("Option(", at):
            inner, at = read(at + 7)
            return ("Option", inner), at + 1
        left, at = read(at + len("Union(("))
        right, at = read(at + 2)
        return ("Union", left, right), at + 2
    return read(0)[0]


def part_text(schema_text, group):
    """The node and edge maps of one part of a schema's debug text."""
    if group is None:
        body = schema_text[schema_text.index("ungrouped: GroupSchema"):]
    else:
        body = schema_text[schema_text.index(f'GroupIndex(String("{group}")): GroupSchema'):]
    nodes = body[body.index("nodes: AttributeSchema"):body.index("edges: AttributeSchema")]
    rest = body[body.index("edges: AttributeSchema"):]
    return nodes, rest[:rest.index("}) }") + 1]


class MembershipModel:
    def __init__(self, record, node_attributes, edge_attributes):
        self.attributes = {"nodes": node_attributes, "edges": edge_attributes}
        self.members = {}  # (kind, group) -> set
        self.groups = {"nodes": {n: set() for n in node_attributes}, "edges": {e: set() for e in edge_attributes}}
        nodes, edges = part_text(str(record.schema), None)
        self.schemas = {None: {"nodes": {k: (parse_type(t), a) for k, (t, a) in entries(nodes).items()},
                               "edges": {k: (parse_type(t), a) for k, (t, a) in entries(edges).items()}}}

    def change(self, kind, adding, selection, group):
        """The outcome of one call, one member at a time: ("ok",) or the error's type and text."""
        missing = [i for i in selection if i not in self.attributes[kind]]
        noun = "nodes" if kind == "nodes" else "edges"
        if missing:
            return IndexError, f"Cannot find {noun} with indices " + ", ".join(f"`{i!r}`".replace("'", '"') for i in missing)
        if not adding and group not in {g for (k, g) in self.members} | set(self.schemas) - {None}:
            return IndexError, f'Cannot find groups with indices `"{group}"`'
        schemas = copy.deepcopy(self.schemas)
        members = {key: set(v) for key, v in self.members.items()}
        groups = {k: {i: set(g) for i, g in v.items()} for k, v in self.groups.items()}
        schemas.setdefault(group, {"nodes": {}, "edges": {}})
        for other in ("nodes", "edges"):
            members.setdefault((other, group), set())
        held = members[(kind, group)]
        ungrouped = sum(1 for g in groups[kind].values() if not g)
        for i in dict.fromkeys(selection):
            label = "Node" if kind == "nodes" else "Edge"
            shown = f"`{i!r}`".replace("'", '"') if kind == "nodes" else f"`{i}`"
            if adding:
                if i in held:
                    return ValueError, f'{label} with index {shown} already in group `"{group}"`'
                fold_entity(schemas[group][kind], self.attributes[kind][i], not held)
                held.add(i)
                groups[kind][i].add(group)
            else:
                if i not in held:
                    return ValueError, f'{label} with index {shown} not in group `"{group}"`'
                held.discard(i)
                groups[kind][i].discard(group)
                if not groups[kind][i]:
                    fold_entity(schemas[None][kind], self.attributes[kind][i], ungrouped == 0)
                    ungrouped += 1
        self.schemas, self.members, self.groups = schemas, members, groups
        return ("ok",)

    def check(self, record, edge_of):
        text = str(record.schema)
        for group, parts in self.schemas.items():
            nodes, edges = part_text(text, group)
            for kind, shown in (("nodes", nodes), ("edges", edges)):
                assert entries(shown) == {k: (debug_form(t), a) for k, (t, a) in parts[kind].items()}, (group, kind)
        for (kind, group), held in self.members.items():
            view = record.group(group)
            got = view.nodes() if kind == "nodes" else [edge_of[e] for e in view.edges()]
            assert sorted(got, key=str) == sorted(held, key=str)
        assert {n: set(record.node(n).groups()) for n in self.groups["nodes"]} == self.groups["nodes"]


def random_value(rng, main):
    import datetime
    kind = main if rng.random() < 0.9 else rng.choice(UNITS)
    return {"String": lambda: rng.choice("abc") * 2, "Int": lambda: rng.randrange(-5, 5),
            "Float": lambda: rng.random(), "Bool": lambda: rng.random() < 0.5,
            "DateTime": lambda: datetime.datetime(1969, 12, 31) + datetime.timedelta(microseconds=rng.randrange(10**9)),
            "Duration": lambda: datetime.timedelta(microseconds=rng.randrange(-10**9, 10**9)),
            "Null": lambda: None}[kind]()


def random_attributes(rng, mains):
    return {name: random_value(rng, main) for name, main in mains.items() if rng.random() < 0.75}


class PassThrough:
    def initialize(self, record):
        return []

    def finalize(self, record):
        return []

    def __getattr__(self, name):
        if name.startswith("pre_"):
            return lambda record, change: [change]
        if name.startswith("post_"):
            return lambda record, before, change=None: None
        raise AttributeError(name)


# held_groups: groups of two nodes and an edge each made first, after which the calls
# name one member or a few, mostly of those groups.
@pytest.mark.parametrize("form", [list, tuple, iter], ids=["list", "tuple", "iterator"])
@pytest.mark.parametrize("seed, nodes, held_groups", [(1, 40, 0), (2, 300, 0), (3, 16385, 0), (4, 200, 60)],
                         ids=["40", "300", "16385", "few-members-of-many-groups"])
def test_memberships_agree_with_a_model_built_one_member_at_a_time(seed, nodes, held_groups, form):
    import random
    rng = random.Random(seed)
    mains = {name: rng.choice(UNITS) for name in ("a", "b", "c", "d", 7)}
    node_attributes = {i if i % 3 else f"n{i}": random_attributes(rng, mains) for i in range(nodes)}
    keys = list(node_attributes)
    edge_rows = [(rng.choice(keys), rng.choice(keys), random_attributes(rng, mains)) for _ in range(nodes // 2)]
    record = Q().add_nodes(list(node_attributes.items())).add_edges(edge_rows)
    edges = record.edge_indices()
    edge_attributes = dict(zip(edges, (row[2] for row in edge_rows)))
    edge_of = {e: e for e in edges}
    model = MembershipModel(record, node_attributes, edge_attributes)
    plugged = record.add_plugin("through", PassThrough())
    many = held_groups > 0
    groups = [f"h{g}" for g in range(held_groups)] if many else ["g0", "g1", "g2"]
    made = [("nodes", True, [keys[2 * g], keys[2 * g + 1]], f"h{g}") for g in range(held_groups)]
    made += [("edges", True, [edges[g]], f"h{g}") for g in range(held_groups)]
    for step in range(len(made) + (80 if many else 40)):
        if step < len(made):
            kind, adding, selection, group = made[step]
            pool = keys if kind == "nodes" else edges
        else:
            kind = rng.choice(["nodes", "edges"])
            adding = rng.random() < (0.3 if many else 0.6)
            group = rng.choice(groups + (["gone"] if step % 9 == 8 else []))
            pool = keys if kind == "nodes" else edges
            size = rng.choice([1, 1, 1, 8, 9] if many else [0, 1, 3, max(1, len(pool) // 7), len(pool) // 2])
            selection = [rng.choice(pool) for _ in range(size)]
        if step < len(made):
            pass
        elif adding and rng.random() < 0.5:  # mostly new members, so that most calls go through
            held = model.members.get((kind, group), set())
            selection = [i for i in selection if i not in held]
        elif not adding and rng.random() < 0.6:
            selection = [i for i in model.members.get((kind, group), set()) if rng.random() < 0.5]
            rng.shuffle(selection)
        if step % 11 == 10 and kind == "nodes" and step >= len(made):
            selection.insert(len(selection) // 2, "missing")
        method = {("nodes", True): "add_nodes_to_group", ("nodes", False): "remove_nodes_from_group",
                  ("edges", True): "add_edges_to_group", ("edges", False): "remove_edges_from_group"}[kind, adding]

        def outcome(r):
            try:
                return ("ok", getattr(r, method)(form(selection), group))
            except (ValueError, IndexError) as error:
                return type(error), str(error)

        expected = model.change(kind, adding, selection, group)
        got, through = outcome(record), outcome(plugged)
        assert got[0] == expected[0] and through[0] == expected[0], (method, got, expected)
        if expected[0] != "ok":
            assert got == expected == through
            continue
        record, plugged = got[1], through[1]
        if step >= len(made) - 1:
            model.check(record, edge_of)
        assert str(plugged.schema) == str(record.schema) or entries(str(plugged.schema)) == entries(str(record.schema))
        assert record == plugged


@pytest.mark.parametrize("call, message", [
    (lambda r: r.add_nodes_to_group(["c", "b", "c", "a"], "g"),
     'Attribute `"x"` of node with index `"b"` is of type `String`. Expected `Int`.'),
    (lambda r: r.add_nodes_to_group(["c", "a", "b"], "g"), 'Node with index `"a"` already in group `"g"`'),
    (lambda r: r.remove_nodes_from_group(["a", "c"], "g"), 'Node with index `"c"` not in group `"g"`'),
    (lambda r: r.add_nodes_to_group(["c"], "new"), 'Group with index `"new"` is not defined in the schema'),
], ids=["schema-first", "held-first", "not-in", "undefined-group"])
def test_membership_refusals_under_a_provided_schema(call, message):
    r = Q().add_nodes([("a", {"x": 1}), ("b", {"x": "t"}), ("c", {"x": 2})]).add_nodes_to_group(["a"], "g")
    r = r.freeze_schema()
    for record in (r, r.add_plugin("through", PassThrough())):
        with pytest.raises(ValueError, match=re.escape(message)):
            call(record)
