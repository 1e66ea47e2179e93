"""Queries as selections of record methods, and single indices given as queries."""

import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import missing_attribute

MA = missing_attribute("age")
A = q.nodes().attribute("age")
D = q.nodes().attribute("dept")
W = q.edges().attribute("w")
OLD = q.nodes().filter(A.greater_than(30).on_error_replace(False))
OPS = q.nodes().filter(D.equal_to("ops").on_error_replace(False))
MASK = A.greater_than(30).on_error_replace(False)
HEAVY = q.edges().filter(W.greater_than(1))


@pytest.fixture
def r(linked):
    return linked


def weights(record):
    return sorted(record.edge(e).attributes()["w"] for e in record.edge_indices())


@pytest.mark.parametrize("call, read, expected", [
    (lambda r: r.remove_nodes(OLD), lambda r: sorted(r.node_indices()), [2, 4]),
    (lambda r: r.keep_nodes(OLD), lambda r: sorted(r.node_indices()), [1, 3]),
    # a mask over every node selects in the record's order
    (lambda r: r.remove_nodes(A.greater_than(30).on_error_replace(False)), lambda r: sorted(r.node_indices()), [2, 4]),
    (lambda r: r.remove_nodes(A.greater_than(30).on_error_drop().on_missing_drop()),
     lambda r: sorted(r.node_indices()), [2, 4]),
    (lambda r: r.remove_nodes(OLD.on_missing_drop()), lambda r: sorted(r.node_indices()), [2, 4]),
    (lambda r: r.set_node_attributes(OLD, {"old": True}),
     lambda r: sorted(n for n in r.node_indices() if "old" in r.node(n).attributes()), [1, 3]),
    (lambda r: r.replace_node_attributes(OPS, {}), lambda r: r.node(3).attributes(), {}),
    (lambda r: r.remove_node_attributes(OLD, ["age"]), lambda r: sorted(r.node(1).attributes()), ["dept", "name"]),
    (lambda r: r.add_nodes_to_group(OPS, "g"), lambda r: sorted(r.group("g").nodes()), [1, 2, 3]),
    (lambda r: r.remove_nodes_from_group(q.nodes().filter(D.equal_to("eng").on_error_replace(False)), "g"),
     lambda r: r.group("g").nodes(), []),
    (lambda r: r.remove_edges(HEAVY), weights, [1]),
    (lambda r: r.keep_edges(HEAVY), weights, [2, 4]),
    (lambda r: r.set_edge_attributes(HEAVY, {"w": 0}), weights, [0, 0, 1]),
    (lambda r: r.remove_edge_attributes(W.greater_than(3), ["w"]),
     lambda r: sorted(len(r.edge(e).attributes()) for e in r.edge_indices()), [0, 1, 1]),
    (lambda r: r.add_edges_to_group(HEAVY, "g"), lambda r: len(r.group("g").edges()), 2),
    # index values, each node once
    (lambda r: r.remove_nodes(HEAVY.source_node()), lambda r: sorted(r.node_indices()), [3, 4]),
    (lambda r: r.remove_nodes(q.nodes().index()), lambda r: r.node_indices(), []),
    (lambda r: r.remove_edges(q.nodes().edges()), lambda r: r.edge_count(), 0),
    (lambda r: r.remove_groups(q.groups()), lambda r: r.group_indices(), []),
    (lambda r: r.keep_groups(q.groups()), lambda r: r.group_indices(), ["g"]),
], ids=["remove_nodes", "keep_nodes", "mask", "dropping mask", "dropping unit", "set_node_attributes",
        "replace_node_attributes", "remove_node_attributes", "add_nodes_to_group", "remove_nodes_from_group",
        "remove_edges", "keep_edges", "set_edge_attributes", "remove_edge_attributes", "add_edges_to_group",
        "source nodes", "index values", "edges of nodes", "remove_groups", "keep_groups"])
def test_record_methods_take_queries(r, call, read, expected):
    assert read(call(r)) == expected


@pytest.mark.parametrize("call, text", [
    (lambda r: r.remove_nodes(q.edges()), "Expected a selection of nodes"),
    (lambda r: r.remove_nodes(A), "Expected a selection of nodes"),
    # entity references are no selection
    (lambda r: r.remove_nodes(q.edges().via_source_node()), "Expected a selection of nodes"),
    (lambda r: r.remove_edges(q.nodes()), "Expected a selection of edges"),
    (lambda r: r.keep_groups(q.nodes()), "Expected a selection of groups"),
    (lambda r: r.remove_nodes(A.on_missing_drop()), "Expected a selection of nodes"),
    (lambda r: r.remove_nodes(MASK.on_missing_replace(False)), "only an `on_missing(Drop())` argument is a selection"),
    (lambda r: r.add_node(q.nodes(), {}), "Expected a single node selection"),
    (lambda r: r.add_node(OLD.on_missing_drop(), {}), "Expected a single node selection"),
    (lambda r: r.add_group(q.groups()), "Expected a single group selection"),
])
def test_queries_of_the_wrong_kind_are_refused(r, call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call(r)


def test_a_failing_selection_raises_the_failures_as_their_query_class(r):
    with pytest.raises(q.RaisedFailuresError) as raised:
        r.remove_nodes(q.nodes().filter(A.greater_than(30)))
    assert raised.value.args[0] == (
        "operation `Selection` failed: 1 failing element(s)\n" + MA +
        "\nhelp: drop the failing elements with `on_error(Drop)` or replace them with `on_error(Replace(...))`")
    # a failed element wins over the coverage of the others
    with pytest.raises(q.RaisedFailuresError):
        r.remove_nodes(A.greater_than(30))


def test_a_mask_that_leaves_a_node_uncovered_fails_unless_dropped(r):
    with pytest.raises(q.UncoveredIndicesError) as raised:
        r.remove_nodes(A.greater_than(30).on_error_drop())
    assert raised.value.args[0] == ("operation `Selection` failed: 1 uncovered element(s)\n"
                                    "index `4` is not covered\nhelp: ignore the uncovered elements with `on_missing(Drop)`")
    assert isinstance(raised.value, q.QueryError)


def test_an_evaluation_failure_of_the_query_is_raised_as_its_class(r):
    with pytest.raises(q.RaisedFailuresError, match="^operation `Raise` failed"):
        r.remove_nodes(q.nodes().filter(A.greater_than(30).on_error_raise()))


def test_a_series_is_evaluated_on_its_own_record(r):
    r5 = r.add_node(5, {"age": 99})
    # units keep what the receiver lacks, which the removal then reports
    with pytest.raises(IndexError, match="5"):
        r.remove_nodes(r5.query(OLD))
    assert sorted(r.remove_nodes(r5.query(OLD).on_missing_drop()).node_indices()) == [2, 4]
    # a mask names the receiver's nodes only; node 5 plays no part
    assert sorted(r.remove_nodes(r5.query(A.greater_than(30).on_error_replace(False))).node_indices()) == [2, 4]


def test_a_series_used_as_a_selection_keeps_its_optimized_form(r):
    series = r.query(OLD)
    r.remove_nodes(series)
    assert repr(series).endswith(" optimized")


def test_single_indices_given_as_queries(r):
    one = q.nodes().filter(A.greater_than(40).on_error_replace(False)).shuffle().first()
    assert sorted(r.add_edge(one, 4, {}).node(4).neighbors()) == [3]
    with pytest.raises(ValueError, match=re.escape("No node selected")):
        r.add_node(q.nodes().filter(A.greater_than(400).on_error_replace(False)).shuffle().first(), {})
    with pytest.raises(ValueError, match=re.escape('Group with index `"g"` already exists')):
        r.add_group(q.groups().shuffle().first())


def test_a_query_selection_passes_through_the_plugins(r):
    seen = []
    plugin = type("Plugin", (), {"pre_remove_nodes": staticmethod(lambda record, change: seen.append(change))})()
    r.add_plugin("p", plugin).remove_nodes(OLD)
    assert [sorted(c.node_indices) for c in seen] == [[1, 3]]


# Over 65,536 nodes a selection is evaluated in morsels on the pool; a cached query
# is evaluated in one pass. Both must select the same nodes, in order, and fail alike.
BIG = 70_000


@pytest.fixture(scope="module")
def big():
    import polars as pl

    ages = [None if i % 9_001 == 7 else i % 100 for i in range(BIG)]
    frame = pl.DataFrame({"id": range(BIG), "age": ages})
    return rz.quorvel.PyQuorvel().add_nodes((frame, "id"))


# Each case builds its query from `c`, which leaves an expression as it is or caches it.
@pytest.mark.parametrize("make", [
    lambda c: c(q.nodes().filter(A.greater_than(50).on_error_replace(False))),
    lambda c: c(A.greater_than(50).on_error_replace(False)),
    lambda c: c(A.greater_than(50).on_error_drop()).on_missing_drop(),
    lambda c: c(q.nodes().filter(A.greater_than(50))),
    lambda c: c(A.greater_than(50)),
], ids=["filter", "mask", "dropping mask", "failing filter", "failing mask"])
def test_large_selections_in_morsels_match_one_pass(big, make):
    def outcome(query):
        try:
            return sorted(big.keep_nodes(query).node_indices())
        except Exception as error:  # noqa: BLE001 - the failure itself is compared
            return type(error).__name__, str(error)

    assert outcome(make(lambda e: e)) == outcome(make(lambda e: e.cache()))


# A query over the record's own entities is removed or kept by address; literal
# indices take the general path. On random records with gaps (missing and Null
# attributes, text and integer keys, entities removed before), around the batch
# and the morsel sizes, both must leave the same record, stored bytes included.
def gapped(size, seed):
    import random

    rng = random.Random(seed)
    key = lambda i: f"k{i}" if i % 7 == 3 else i
    nodes = [(key(i), {} if i % 5 == 0 else {"age": None if i % 11 == 0 else rng.randrange(100)}) for i in range(size)]
    edges = [(key(rng.randrange(size)), key(rng.randrange(size)),
              {} if i % 4 == 0 else {"w": rng.choice([None, rng.random() * 4])}) for i in range(2 * size)]
    r = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    r = r.remove_nodes([key(i) for i in range(0, size, 13)])
    return r.remove_edges(r.edge_indices()[::17])


AGED = q.nodes().filter(A.greater_than(50).on_error_replace(False))
EDGES_OF_AGED = q.edges().filter(q.edges().via_source_node().attribute("age").greater_than(50)
                                 .on_error_replace(False))
BY_ADDRESS = [
    ("remove_nodes", AGED, lambda r: [n for n in r.node_indices() if (r.node(n).attributes().get("age") or 0) > 50]),
    ("keep_nodes", AGED, lambda r: [n for n in r.node_indices() if (r.node(n).attributes().get("age") or 0) > 50]),
    ("keep_nodes", A.greater_than(50).on_error_replace(False),
     lambda r: [n for n in r.node_indices() if (r.node(n).attributes().get("age") or 0) > 50]),
    ("remove_nodes", A.greater_than(50).on_error_drop().on_missing_drop(),
     lambda r: [n for n in r.node_indices() if (r.node(n).attributes().get("age") or 0) > 50]),
    ("keep_nodes", q.edges().filter(W.greater_than(2).on_error_replace(False)).nodes(),
     lambda r: [n for e in r.edge_indices() if (r.edge(e).attributes().get("w") or 0) > 2
                for n in (r.edge(e).source(), r.edge(e).target())]),
    ("remove_edges", q.edges().filter(W.greater_than(2).on_error_replace(False)),
     lambda r: [e for e in r.edge_indices() if (r.edge(e).attributes().get("w") or 0) > 2]),
    ("keep_edges", EDGES_OF_AGED,
     lambda r: [e for e in r.edge_indices() if (r.node(r.edge(e).source()).attributes().get("age") or 0) > 50]),
    ("keep_edges", q.edges(), lambda r: r.edge_indices()),
    ("remove_nodes", q.nodes().filter(A.greater_than(1000).on_error_replace(False)), lambda r: []),
]


@pytest.mark.parametrize("size", [255, 256, 257, 600, 70_000])
@pytest.mark.parametrize("method, query, chosen", BY_ADDRESS, ids=[f"{c[0]}-{i}" for i, c in enumerate(BY_ADDRESS)])
def test_removals_by_a_query_equal_removals_by_index(size, method, query, chosen):
    r = gapped(size, size)
    by_query = getattr(r, method)(query)
    by_index = getattr(r, method)(chosen(r))
    assert by_query == by_index
    assert by_query._to_bytes() == by_index._to_bytes()
    assert by_query.node_indices() == by_index.node_indices() and by_query.edge_indices() == by_index.edge_indices()
