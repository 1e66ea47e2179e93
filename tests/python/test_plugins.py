import datetime as dt
import subprocess
import sys
import threading

import pytest

from rozodudo._rozodudo import plugins as pl
from rozodudo._rozodudo import quorvel as qv
from rozodudo._rozodudo import schema as sc

Q = qv.PyQuorvel
RETURN_TEXT = "Plugin hooks must return a change, a list of changes, or None"


class Recorder:
    """Logs (name, hook, details) of every hook it has into a shared list."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def pre_add_nodes(self, record, change):
        self.log.append((self.name, "pre_add_nodes", [i for i, _ in change.batch]))

    def post_add_nodes(self, old, new, change):
        self.log.append((self.name, "post_add_nodes", [i for i, _ in change.batch], new.node_count()))

    def pre_add_group(self, record, change):
        self.log.append((self.name, "pre_add_group", change.group_index))

    def post_add_group(self, old, new, change):
        self.log.append((self.name, "post_add_group", change.group_index, new.node_count()))


def hooks(**methods):
    """A plugin object whose hooks are the given functions (without self)."""
    return type("Plugin", (), {k: staticmethod(v) for k, v in methods.items()})()


def node_batch(*indices):
    return pl.PyNodeBatch([(i, {}) for i in indices])


@pytest.fixture
def graph():
    """Nodes 1 and 2, an edge 1->2, group "g" holding node 1."""
    return Q().add_nodes([(1, {"a": 1}), (2, {})]).add_edges([(1, 2, {})]).add_group("g") \
        .add_nodes_to_group([1], "g")


# ---- order of hooks ----

def test_hook_order_over_two_plugins_and_two_changes():
    log = []
    first = Q().add_plugin("first", Recorder("first", log))
    second = Recorder("second", log)
    second.initialize = lambda record: [pl.PyAddNodes(node_batch(1, 2)), pl.PyAddGroup("g")]
    result = first.add_plugin("second", second)
    assert log == [
        ("first", "pre_add_nodes", [1, 2]), ("first", "pre_add_group", "g"),
        ("second", "pre_add_nodes", [1, 2]), ("second", "pre_add_group", "g"),
        # post hooks change by change; each sees every change of the mutation applied
        ("first", "post_add_nodes", [1, 2], 2), ("second", "post_add_nodes", [1, 2], 2),
        ("first", "post_add_group", "g", 2), ("second", "post_add_group", "g", 2),
    ]
    assert result.node_count() == 2 and result.contains_group("g")
    assert result.plugins == ["first", "second"]


def test_pre_hooks_get_the_receiver_and_post_hooks_old_and_new():
    seen = []
    plugin = hooks(pre_add_group=lambda r, c: seen.append(("pre", r.group_count())),
                   post_add_group=lambda o, n, c: seen.append(("post", o.group_count(), n.group_count())))
    Q().add_plugin("p", plugin).add_group("g")
    assert seen == [("pre", 0), ("post", 0, 1)]


# ---- what pre-hooks return ----

def test_pre_hook_replaces_a_change():
    r = Q().add_plugin("p", hooks(pre_add_nodes=lambda r, c: pl.PyAddNodes(node_batch(7))))
    assert r.add_node(1, {}).node_indices() == [7]


def test_pre_hook_dropping_every_change_leaves_the_record_and_runs_no_post_hook(graph):
    posts = []
    r = graph.add_plugin("p", hooks(pre_remove_nodes=lambda r, c: [],
                                    post_remove_nodes=lambda o, n, c: posts.append(c)))
    after = r.remove_nodes([1, 2])
    assert after == graph and after.node_count() == 2 and posts == []


def test_pre_hook_returning_a_list_feeds_later_plugins_but_not_itself():
    log = []
    splitter = hooks(pre_add_nodes=lambda r, c: (log.append("split"),
                                                 [pl.PyAddGroup("g"), pl.PyAddNodes(node_batch(5))])[1])
    r = Q().add_plugin("split", splitter).add_plugin("rec", Recorder("rec", log))
    after = r.add_node(1, {})
    assert log[:3] == ["split", ("rec", "pre_add_group", "g"), ("rec", "pre_add_nodes", [5])]
    assert after.node_indices() == [5] and after.group_indices() == ["g"]


def test_pre_hook_returning_its_change_keeps_it_and_shares_the_batch():
    batches = []
    r = Q().add_plugin("p", hooks(pre_add_nodes=lambda r, c: (batches.append(c.batch), c)[1]))
    after = r.add_nodes([(1, {"x": 1})])
    assert after.node(1).attributes() == {"x": 1} and list(batches[0]) == [(1, {"x": 1})]


def test_returned_change_lists_drop_repeats():
    r = Q().add_nodes([(3, {}), ("a", {}), (4, {})])
    r = r.add_plugin("p", hooks(pre_clear=lambda r, c: pl.PyRemoveNodes([3, "a", 3])))
    assert r.clear().node_indices() == [4]


class ChangeList(list):
    pass


@pytest.mark.parametrize("returned", [
    (pl.PyAddGroup("g"),), 5, [pl.PyAddGroup("g"), None], node_batch(1), {"a": 1}, Q(),
], ids=["tuple", "int", "list-with-None", "batch", "dict", "record"])
def test_pre_hook_returning_something_else_fails(returned):
    r = Q().add_plugin("p", hooks(pre_clear=lambda r, c: returned))
    with pytest.raises(TypeError) as excinfo:
        r.clear()
    assert excinfo.value.args[0] == RETURN_TEXT


def test_a_list_subclass_is_a_list_of_changes():
    r = Q().add_plugin("p", hooks(pre_clear=lambda r, c: ChangeList([pl.PyAddGroup(1), pl.PyAddGroup(2)])))
    assert r.clear().group_indices() == [1, 2]


def test_post_hook_returning_a_value_fails_and_publishes_nothing():
    r = Q().add_plugin("p", hooks(post_add_group=lambda o, n, c: 0))
    with pytest.raises(TypeError) as excinfo:
        r.add_group("g")
    assert excinfo.value.args[0] == "Plugin post hooks must return None"
    assert r.group_count() == 0


# ---- exceptions ----

class Boom(Exception):
    pass


def raiser(error):
    def hook(*args):
        raise error
    return hook


@pytest.mark.parametrize("hook,call", [
    ("pre_add_nodes", lambda r: r.add_node(1, {})),
    ("post_add_nodes", lambda r: r.add_node(1, {})),
    ("pre_clear", lambda r: r.clear()),
    ("post_set_schema", lambda r: r.set_schema(r.schema)),
    ("finalize", lambda r: r.remove_plugin("p")),
], ids=["pre", "post", "pre-without-change", "post-schema", "finalize"])
def test_a_hook_exception_reaches_the_caller_as_the_same_object(hook, call):
    error = Boom("x")
    r = Q().add_plugin("p", hooks(**{hook: raiser(error)}))
    with pytest.raises(Boom) as excinfo:
        call(r)
    assert excinfo.value is error


def test_initialize_exception_is_the_same_object_and_the_plugin_is_not_added():
    error = KeyError("k")
    base = Q()
    with pytest.raises(KeyError) as excinfo:
        base.add_plugin("p", hooks(initialize=raiser(error)))
    assert excinfo.value is error and base.plugins == []


class Lookups:
    """Hooks found through __getattr__: AttributeError means absent."""

    def __init__(self, error=None):
        self.error = error

    def __getattr__(self, name):
        if self.error is None:
            raise AttributeError(name)
        raise self.error


def test_lookup_raising_attribute_error_means_no_hook():
    assert Q().add_plugin("p", Lookups()).add_node(1, {}).node_count() == 1


def test_lookup_raising_another_exception_fails_the_mutation():
    error = ValueError("lookup")
    with pytest.raises(ValueError) as excinfo:
        Q().add_plugin("p", Lookups(error))
    assert excinfo.value is error


def test_a_hook_that_is_none_fails_with_the_call_error():
    r = Q().add_plugin("p", hooks(pre_clear=None))
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        r.clear()


def test_failing_second_pre_hook_stops_before_any_post_hook():
    log = []
    r = Q().add_plugin("rec", Recorder("rec", log)).add_plugin("bad", hooks(pre_add_nodes=raiser(Boom())))
    with pytest.raises(Boom):
        r.add_node(1, {})
    assert log == [("rec", "pre_add_nodes", [1])]
    assert r.node_count() == 0


def test_failing_second_post_hook_discards_the_new_state_after_the_first_ran():
    log = []
    r = Q().add_plugin("rec", Recorder("rec", log)).add_plugin("bad", hooks(post_add_nodes=raiser(Boom())))
    with pytest.raises(Boom):
        r.add_node(1, {})
    assert log == [("rec", "pre_add_nodes", [1]), ("rec", "post_add_nodes", [1], 1)]
    assert r.node_count() == 0


# ---- nested mutations ----

def test_a_hook_mutating_its_record_gets_a_separate_record():
    side = []

    def pre(record, change):
        side.append(record.add_group("side"))  # nested: runs the hooks again, at once
        return None

    r = Q().add_plugin("p", hooks(pre_add_nodes=pre))
    after = r.add_node(1, {})
    assert after.node_indices() == [1] and after.group_count() == 0
    assert side[0].group_indices() == ["side"] and side[0].node_count() == 0


# In a child: with the limit far beyond what the machine stack holds, a stack
# guard that fails ends the process, which must not be the test run's.
ENDLESS_NESTING = """
import sys
from rozodudo._rozodudo import quorvel as qv
class Nesting:
    def pre_add_nodes(self, record, change):
        record.add_node("x", {})
r = qv.PyQuorvel().add_plugin("p", Nesting())
sys.setrecursionlimit(1_000_000)
try:
    r.add_node(1, {})
except RecursionError:
    print("RecursionError", r.node_count())
"""


def test_endless_nesting_ends_in_recursion_error_and_changes_nothing():
    done = subprocess.run([sys.executable, "-c", ENDLESS_NESTING], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "RecursionError 0\n"


def test_hooks_run_for_mutations_on_other_threads():
    log = []
    r = Q().add_plugin("rec", Recorder("rec", log))
    out = []
    t = threading.Thread(target=lambda: out.append(r.add_node(1, {})))
    t.start()
    t.join()
    assert out[0].node_count() == 1 and [e[1] for e in log] == ["pre_add_nodes", "post_add_nodes"]


# ---- registration ----

def test_initialize_changes_pass_through_every_plugin_the_new_one_included():
    log = []
    plugin = Recorder("new", log)
    plugin.initialize = lambda record: pl.PyAddNodes(node_batch(1))
    r = Q().add_plugin("new", plugin)
    assert r.node_indices() == [1] and [e[:2] for e in log] == [("new", "pre_add_nodes"),
                                                                 ("new", "post_add_nodes")]


def test_initialize_change_that_cannot_be_applied_leaves_the_plugin_out(graph):
    with pytest.raises(ValueError):
        graph.add_plugin("p", hooks(initialize=lambda r: pl.PyAddGroup("g")))
    assert graph.plugins == []


def test_finalize_changes_are_applied_while_the_plugin_is_registered():
    log = []
    plugin = Recorder("p", log)
    plugin.finalize = lambda record: [pl.PyAddGroup("bye")]
    r = Q().add_plugin("p", plugin).add_plugin("q", object())
    after = r.remove_plugin("p")
    assert after.plugins == ["q"] and after.group_indices() == ["bye"]
    assert [e[:2] for e in log] == [("p", "pre_add_group"), ("p", "post_add_group")]


def test_finalize_raising_keeps_the_plugin():
    r = Q().add_plugin("p", hooks(finalize=raiser(Boom())))
    with pytest.raises(Boom):
        r.remove_plugin("p")
    assert r.plugins == ["p"]


@pytest.mark.parametrize("call,text", [
    (lambda r: r.add_plugin("a", object()), 'Plugin with name `"a"` already exists'),
    (lambda r: r.add_plugin(2, object()), "Plugin with name `2` already exists"),
    (lambda r: r.remove_plugin("b"), 'Plugin with name `"b"` does not exist'),
    (lambda r: r.remove_plugin("2"), 'Plugin with name `"2"` does not exist'),
], ids=["duplicate-str", "duplicate-int", "unknown", "int-name-is-not-str-name"])
def test_plugin_name_errors(call, text):
    r = Q().add_plugin("a", object()).add_plugin(2, object())
    with pytest.raises(KeyError) as excinfo:
        call(r)
    assert excinfo.value.args[0] == text


def test_plugins_and_plugin_entries_list_names_and_the_very_objects():
    a, b = object(), object()
    r = Q().add_plugin("a", a).add_plugin(2, b)
    assert r.plugins == ["a", 2]
    entries = r.plugin_entries
    assert [n for n, _ in entries] == ["a", 2] and entries[0][1] is a and entries[1][1] is b
    assert r.remove_plugin("a").plugins == [2] and r.plugins == ["a", 2]


def test_add_plugin_argument_errors():
    with pytest.raises(RuntimeError):
        Q().add_plugin(1.5, object())
    with pytest.raises(TypeError):
        Q().add_plugin("a")


# ---- change objects as hooks receive them ----

def capture(kind):
    seen = []
    return seen, hooks(**{f"pre_{kind}": lambda r, c: seen.append(c)})


def fields(change):
    return {name: getattr(change, name) for name in
            ["batch", "group_index", "node_indices", "edge_indices", "group_indices", "attributes",
             "attribute_names"] if hasattr(change, name)}


RECEIVED = [
    ("add_nodes", lambda r: r.add_nodes([(5, {"k": 1})]), pl.PyAddNodes, {"batch": [(5, {"k": 1})]}),
    ("add_nodes_in_group", lambda r: r.add_node_in_group(5, {}, "g"), pl.PyAddNodesInGroup,
     {"batch": [(5, {})], "group_index": "g"}),
    ("add_edges", lambda r: r.add_edge(1, 2, {"w": 2}), pl.PyAddEdges, {"batch": [(1, 2, {"w": 2})]}),
    ("add_edges_in_group", lambda r: r.add_edges_in_group([(2, 1, {})], "g"), pl.PyAddEdgesInGroup,
     {"batch": [(2, 1, {})], "group_index": "g"}),
    ("remove_nodes", lambda r: r.remove_nodes([2, 1, 2]), pl.PyRemoveNodes, {"node_indices": [2, 1]}),
    ("set_node_attributes", lambda r: r.set_node_attributes([1], {"a": 2}), pl.PySetNodeAttributes,
     {"node_indices": [1], "attributes": {"a": 2}}),
    ("replace_node_attributes", lambda r: r.replace_node_attributes([2], {}), pl.PyReplaceNodeAttributes,
     {"node_indices": [2], "attributes": {}}),
    ("remove_node_attributes", lambda r: r.remove_node_attributes([1], ["a", "a"]),
     pl.PyRemoveNodeAttributes, {"node_indices": [1], "attribute_names": ["a"]}),
    ("add_group", lambda r: r.add_group(-7), pl.PyAddGroup, {"group_index": -7}),
    ("remove_groups", lambda r: r.remove_groups(["g"]), pl.PyRemoveGroups, {"group_indices": ["g"]}),
    ("add_nodes_to_group", lambda r: r.add_nodes_to_group([2], "g"), pl.PyAddNodesToGroup,
     {"node_indices": [2], "group_index": "g"}),
    ("remove_nodes_from_group", lambda r: r.remove_nodes_from_group([1], "g"), pl.PyRemoveNodesFromGroup,
     {"node_indices": [1], "group_index": "g"}),
    ("freeze_schema", lambda r: r.freeze_schema(), pl.PyFreezeSchema, {}),
    ("unfreeze_schema", lambda r: r.unfreeze_schema(), pl.PyUnfreezeSchema, {}),
    ("clear", lambda r: r.clear(), pl.PyClear, {}),
]


@pytest.mark.parametrize("kind,call,cls,expected", RECEIVED, ids=[k for k, *_ in RECEIVED])
def test_pre_hooks_receive_the_change_as_its_class(graph, kind, call, cls, expected):
    seen, plugin = capture(kind)
    call(graph.add_plugin("p", plugin))
    (change,) = seen
    assert type(change) is cls
    got = fields(change)
    if "batch" in got:
        got["batch"] = list(got["batch"])
    assert got == expected


def test_edge_changes_carry_edge_index_objects(graph):
    (edge,) = graph.edge_indices()
    seen = []
    r = graph.add_plugin("p", hooks(pre_set_edge_attributes=lambda r, c: seen.append(c),
                                    pre_remove_edges=lambda r, c: seen.append(c),
                                    pre_add_edges_to_group=lambda r, c: seen.append(c)))
    r.set_edge_attributes([edge], {"w": 1}).remove_edges([edge])
    r.add_edges_to_group([edge], "g")
    assert [type(c) for c in seen] == [pl.PySetEdgeAttributes, pl.PyRemoveEdges, pl.PyAddEdgesToGroup]
    assert all(c.edge_indices == [edge] for c in seen)
    assert seen[0].attributes == {"w": 1} and seen[2].group_index == "g"


def test_set_schema_change_carries_the_schema(graph):
    seen, plugin = capture("set_schema")
    graph.add_plugin("p", plugin).set_schema(graph.schema)
    assert type(seen[0].schema) is sc.PySchema and seen[0].schema == graph.schema


# ---- change classes ----

def edge_index(graph):
    return graph.edge_indices()[0]


SCHEMA = sc.PySchema({}, sc.PyGroupSchema({}, {}))
NOW = dt.datetime(2024, 1, 2, 3, 4, 5)

CONSTRUCTED = [
    (pl.PyAddNodes, {"batch": pl.PyNodeBatch([(1, {})])}),
    (pl.PyAddNodesInGroup, {"batch": pl.PyNodeBatch([]), "group_index": "g"}),
    (pl.PyAddEdges, {"batch": pl.PyEdgeBatch([(1, 2, {"w": 1.5})])}),
    (pl.PyAddEdgesInGroup, {"batch": pl.PyEdgeBatch([]), "group_index": 3}),
    (pl.PyRemoveNodes, {"node_indices": [3, "a", 3]}),
    (pl.PyRemoveEdges, {"edge_indices": "EDGES"}),
    (pl.PySetNodeAttributes, {"node_indices": (1,), "attributes": {"t": NOW, "n": None}}),
    (pl.PyReplaceNodeAttributes, {"node_indices": range(2), "attributes": {}}),
    (pl.PyRemoveNodeAttributes, {"node_indices": [1], "attribute_names": ["a", 1]}),
    (pl.PySetEdgeAttributes, {"edge_indices": "EDGES", "attributes": {"d": dt.timedelta(seconds=3)}}),
    (pl.PyReplaceEdgeAttributes, {"edge_indices": "EDGES", "attributes": {"b": True}}),
    (pl.PyRemoveEdgeAttributes, {"edge_indices": "EDGES", "attribute_names": ["w"]}),
    (pl.PyAddGroup, {"group_index": -7}),
    (pl.PyRemoveGroups, {"group_indices": ["g", "g"]}),
    (pl.PyAddNodesToGroup, {"node_indices": [1], "group_index": "g"}),
    (pl.PyRemoveNodesFromGroup, {"node_indices": [1], "group_index": "g"}),
    (pl.PyAddEdgesToGroup, {"edge_indices": "EDGES", "group_index": "g"}),
    (pl.PyRemoveEdgesFromGroup, {"edge_indices": "EDGES", "group_index": 0}),
    (pl.PySetSchema, {"schema": SCHEMA}),
    (pl.PyFreezeSchema, {}),
    (pl.PyUnfreezeSchema, {}),
    (pl.PyClear, {}),
]


def expected_value(value):
    if isinstance(value, (tuple, range)):
        return list(value)
    if isinstance(value, (pl.PyNodeBatch, pl.PyEdgeBatch)):
        return list(value)
    return value


def readable(value):
    return list(value) if isinstance(value, (pl.PyNodeBatch, pl.PyEdgeBatch)) else value


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("cls,arguments", CONSTRUCTED, ids=[c.__name__ for c, _ in CONSTRUCTED])
def test_change_class_constructor_and_properties(graph, cls, arguments, by_keyword):
    arguments = {k: ([edge_index(graph)] * 2 if v == "EDGES" else v) for k, v in arguments.items()}
    change = cls(**arguments) if by_keyword else cls(*arguments.values())
    assert cls.__text_signature__ == "(" + ", ".join(arguments) + ")"
    for name, given in arguments.items():
        got = getattr(change, name)
        assert readable(got) == expected_value(given)
        if isinstance(got, (list, dict, pl.PyNodeBatch, pl.PyEdgeBatch, sc.PySchema)):
            assert getattr(change, name) is not got  # every read builds a new object
    with pytest.raises(AttributeError):
        setattr(change, next(iter(arguments), "anything"), None)


@pytest.mark.parametrize("cls,arguments", [c for c in CONSTRUCTED if c[1]],
                         ids=[c.__name__ for c, a in CONSTRUCTED if a])
def test_change_class_argument_count_errors(cls, arguments):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(*([None] * (len(arguments) + 1)))
    with pytest.raises(TypeError):
        cls(unknown=1)


@pytest.mark.parametrize("make,exc,text", [
    (lambda: pl.PyAddNodes(pl.PyEdgeBatch([])), TypeError,
     "argument 'batch': 'PyEdgeBatch' object cannot be cast as 'PyNodeBatch'"),
    (lambda: pl.PyAddEdges([(1, 2, {})]), TypeError,
     "argument 'batch': 'list' object cannot be cast as 'PyEdgeBatch'"),
    (lambda: pl.PySetSchema({}), TypeError, "argument 'schema': 'dict' object cannot be cast as 'PySchema'"),
    (lambda: pl.PyRemoveNodes("ab"), TypeError, "argument 'node_indices': Can't extract `str` to `Vec`"),
    (lambda: pl.PyRemoveNodes(3), TypeError, "argument 'node_indices': 'int' object cannot be cast as 'Sequence'"),
    (lambda: pl.PyRemoveGroups({1: 2}), TypeError,
     "argument 'group_indices': 'dict' object cannot be cast as 'Sequence'"),
    (lambda: pl.PyRemoveEdges([1]), TypeError,
     "argument 'edge_indices': 'int' object cannot be cast as 'PyEdgeIndex'"),
    (lambda: pl.PySetNodeAttributes([1], [("a", 1)]), TypeError,
     "argument 'attributes': 'list' object cannot be cast as 'PyDict'"),
    (lambda: pl.PyAddGroup([1]), RuntimeError, "Failed to convert [1] into Identifier"),
    (lambda: pl.PyAddGroup(1.5), RuntimeError, "Cannot convert `1.5` into `Identifier`"),
    (lambda: pl.PyAddGroup(True), RuntimeError, "Cannot convert `true` into `Identifier`"),
    (lambda: pl.PySetNodeAttributes([1], {"a": dt.date(2024, 1, 1)}), RuntimeError, None),
    (lambda: pl.PyNodeBatch(5), TypeError, "argument 'nodes': Expected a node source"),
    (lambda: pl.PyEdgeBatch([(1, {})]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda: node_batch(1).attribute_values(1.5), RuntimeError, "Cannot convert `1.5` into `Identifier`"),
    (lambda: pl.PyNodeBatch(), TypeError, None),
], ids=["node-class-edge-batch", "list-as-batch", "dict-as-schema", "str-as-list", "int-as-list",
        "dict-as-list", "int-as-edge-index", "list-as-attributes", "list-as-group", "float-as-group", "bool-as-group",
        "date-value", "batch-not-a-source", "batch-edge-tuple-length", "batch-bad-attribute-name",
        "batch-missing-argument"])
def test_argument_errors(make, exc, text):
    with pytest.raises(exc) as excinfo:
        make()
    if text is not None:
        assert excinfo.value.args[0] == text


@pytest.mark.parametrize("claimed", [2**62, 2**40], ids=["2^62", "2^40"])
def test_a_batch_source_length_is_only_a_hint(claimed):
    class ClaimsMore(list):
        def __len__(self):
            return claimed

    assert list(pl.PyNodeBatch(ClaimsMore([(1, {"a": 1}), (2, {})]))) == list(pl.PyNodeBatch([(1, {"a": 1}), (2, {})]))
    edges = pl.PyEdgeBatch(ClaimsMore([(1, 2, {"w": 1})]))
    assert list(edges) == list(pl.PyEdgeBatch([(1, 2, {"w": 1})]))


def test_changes_compare_by_identity_and_batches_are_shared():
    batch = node_batch(1, 2)
    change = pl.PyAddNodes(batch=batch)
    assert pl.PyClear() != pl.PyClear() and change == change
    first, second = change.batch, change.batch
    assert first is not second and list(first) == list(second) == list(batch)


def test_objects_kept_from_a_hook_outlive_it():
    kept = []
    r = Q().add_plugin("p", hooks(pre_add_nodes=lambda r, c: kept.append((r, c, c.batch))))
    r.add_nodes([(1, {"a": 1})])
    record, change, batch = kept[0]
    del kept
    assert record.node_count() == 0 and list(change.batch) == list(batch) == [(1, {"a": 1})]


def test_attribute_dicts_are_copies():
    change = pl.PySetNodeAttributes([1], {"a": 1})
    change.attributes["a"] = 2
    assert change.attributes == {"a": 1}


def test_set_schema_reads_a_new_schema_object():
    change = pl.PySetSchema(SCHEMA)
    assert change.schema is not SCHEMA and change.schema == SCHEMA


# ---- batches ----

def test_batch_iterated_twice_gives_the_same_records():
    batch = pl.PyNodeBatch([(1, {"a": 1}), ("x", {"a": None}), (1, {})])
    first = list(batch)
    first[0][1]["a"] = 99  # a yielded dict is the caller's own
    assert list(batch) == [(1, {"a": 1}), ("x", {"a": None}), (1, {})]
    assert len(batch) == 3 and bool(batch) and not batch.is_empty()


def test_batch_iterators_are_independent_and_stay_at_the_end():
    batch = pl.PyEdgeBatch([(1, 2, {}), (2, 3, {"w": 1})])
    a, b = iter(batch), iter(batch)
    assert next(a) == (1, 2, {}) and next(a) == (2, 3, {"w": 1}) and next(b) == (1, 2, {})
    assert iter(a) is a
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(a)


@pytest.mark.parametrize("batch,name,expected", [
    (pl.PyNodeBatch([(1, {"a": 1}), (2, {}), ("s", {"a": None})]), "a", [(1, 1), ("s", None)]),
    (pl.PyNodeBatch([(1, {"1": 1})]), 1, []),
    (pl.PyNodeBatch([]), "a", []),
    (pl.PyEdgeBatch([(1, 2, {"w": 0.5}), (2, 1, {})]), "w", [(1, 2, 0.5)]),
], ids=["some-lack-it", "int-name-is-not-str-name", "empty", "edges"])
def test_batch_attribute_values(batch, name, expected):
    assert batch.attribute_values(name) == expected
    assert batch.attribute_values(attribute_name=name) == expected


def test_empty_batch():
    batch = pl.PyNodeBatch([])
    assert len(batch) == 0 and batch.is_empty() and list(batch) == [] and not batch


def test_batch_from_a_batch_and_from_other_sources():
    batch = pl.PyNodeBatch([(1, {"a": 1})])
    assert list(pl.PyNodeBatch(batch)) == list(batch)

    class Producer:
        def collect_nodes(self):
            return [("p", {})]

    assert list(pl.PyNodeBatch(nodes=Producer())) == [("p", {})]


def test_batch_iterator_classes_cannot_be_built():
    for cls in (pl.PyNodeBatchIterator, pl.PyEdgeBatchIterator):
        with pytest.raises(TypeError):
            cls()
    assert type(iter(node_batch(1))) is pl.PyNodeBatchIterator
