"""The three roots of every query: all nodes, edges and groups, in ascending address order."""

import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

INCOMPARABLE_HELP = (
    "help: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() "
    "or is_duration()"
)


@pytest.fixture
def record(linked):
    return linked


def evaluate(record, expression):
    return list(record.query(expression).evaluate())


def test_all_edges_come_as_edge_indices_in_address_order(record):
    edges = evaluate(record, q.edges())
    assert len(edges) == 3 and all(re.fullmatch(r"[0-9a-f]{16}:\d+", str(e)) for e in edges)
    assert [str(e) for e in edges] == [str(e) for e in record.edge_indices()]
    assert [str(e) for e in evaluate(record, q.edges())] == [str(e) for e in record.edges().evaluate()]


def test_removing_a_node_leaves_its_neighbours_edges_out(record):
    smaller = record.remove_nodes([2])
    assert evaluate(smaller, q.nodes()) == [1, 3, 4]
    assert [str(e) for e in evaluate(smaller, q.edges())] == [str(record.edge_indices()[2])]


def test_all_groups_keep_integer_and_text_indices_apart(record):
    assert evaluate(record, q.groups()) == ["g"]
    both = evaluate(rz.quorvel.PyQuorvel().add_group(1).add_group("1"), q.groups())
    assert both == [1, "1"] and [type(g) for g in both] == [int, str]


def test_an_empty_record_has_no_edges_and_no_groups():
    empty = rz.quorvel.PyQuorvel()
    assert evaluate(empty, q.edges()) == [] and evaluate(empty, q.groups()) == []


def test_roots_explain_as_their_selector():
    assert q.edges().explain() == "AllEdges"
    assert q.groups().explain() == "AllGroups"


def test_ordering_compares_int_and_float_and_fails_text_at_its_element():
    r = rz.quorvel.PyQuorvel().add_node(1, {"v": 1}).add_node(2, {"v": "x"}).add_node(3, {"v": 2.5})
    result = dict(evaluate(r, q.nodes().attribute("v").greater_than(2)))
    assert result[1] is False and result[3] is True
    failure = result[2]
    assert type(failure) is q.IncomparableValuesError
    text = failure.args[0]
    assert text.startswith("operation `GreaterThan` failed at element `2`: cannot compare values")
    assert text.endswith(INCOMPARABLE_HELP)
