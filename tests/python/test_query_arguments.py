"""Arguments in their forms: series bound to another record, missing-value policies and their shapes."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from test_query_element_operations import age, aged, evaluate, record  # noqa: F401


@pytest.fixture(scope="module")
def bonus():
    # Another record: only nodes 1 and 2, each with a bonus.
    r2 = rz.quorvel.PyQuorvel().add_node(1, {"bonus": 1}).add_node(2, {"bonus": 1})
    return r2.query(q.nodes().attribute("bonus"))


def test_a_series_of_another_record_is_found_by_index(aged, bonus):
    result = dict(evaluate(aged, age().add(bonus)))
    assert {k: result[k] for k in (1, 2)} == {1: 36, 2: 21}
    assert type(result[3]) is q.ArgumentMissingError
    assert dict(evaluate(aged, age().add(bonus.on_missing_drop()))) == {1: 36, 2: 21}
    assert dict(evaluate(aged, age().add(bonus.on_missing_replace(10)))) == {1: 36, 2: 21, 3: 60}


def test_a_series_of_an_older_state_follows_the_record(record, bonus):
    # The series' own record holds node 3 at another address than the subject's.
    older = rz.quorvel.PyQuorvel().add_node(9, {"bonus": 5}).add_node(3, {"bonus": 2})
    series = older.query(q.nodes().attribute("bonus"))
    assert dict(evaluate(record, age().on_error_drop().add(series.on_missing_drop()))) == {3: 52}


@pytest.mark.parametrize(
    "make",
    [lambda: q.nodes().count().on_missing_drop(), lambda: q.nodes().count().on_missing_replace(0)],
    ids=["drop", "replace"],
)
def test_a_missing_policy_needs_indexed_elements_or_at_most_one_value(make):
    with pytest.raises(TypeError, match="an `on_missing` policy needs indexed elements or at most one value"):
        make()
