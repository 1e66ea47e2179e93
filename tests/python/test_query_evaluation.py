"""Evaluating series: the filter query end to end, failures as values, records as values."""

import datetime

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

needs_query = pytest.mark.skipif(
    not hasattr(rz.quorvel.PyQuorvel, "query"), reason="PyQuorvel.query is not wired to the record yet"
)
pytestmark = needs_query

MISSING_AGE = (
    'operation `Attribute` failed at element `3`: no attribute `"age"`\n'
    "help: filter the elements using `has_attribute(...)` first or handle missing attributes with `on_error(...)`"
)


@pytest.fixture
def ages():
    return rz.quorvel.PyQuorvel().add_node(1, {"age": 25}).add_node(2, {"age": 40}).add_node(3, {"name": "c"})


def over_thirty():
    return q.nodes().filter(q.nodes().attribute("age").greater_than(30))


def test_filter_keeps_the_node_over_thirty_and_the_failure_of_the_node_without_age(ages):
    items = list(ages.query(over_thirty()).evaluate())
    assert items[0] == 2
    failure = items[1]
    assert type(failure) is q.MissingAttributeError and isinstance(failure, q.QueryError)
    assert failure.args == (MISSING_AGE,)
    assert len(items) == 2


@pytest.mark.parametrize(
    "argument, expected",
    [
        (30, [(1, False), (2, True)]),
        (25.0, [(1, False), (2, True)]),
        (lambda: q.nodes().attribute("age"), [(1, False), (2, False)]),
        (lambda: q.nodes().attribute("age").on_missing_drop(), [(1, False), (2, False)]),
    ],
    ids=["integer-literal", "float-literal", "expression", "dropping-expression"],
)
def test_greater_than_with_a_literal_or_an_expression(ages, argument, expected):
    argument = argument() if callable(argument) else argument
    items = list(ages.query(q.nodes().attribute("age").greater_than(argument)).evaluate())
    assert items[:2] == expected
    index, failure = items[2]
    assert index == 3 and failure.args == (MISSING_AGE,)


def test_incomparable_values_fail_at_their_element(ages):
    (index, failure), *_ = ages.query(q.nodes().attribute("age").greater_than("x")).evaluate()
    assert index == 1 and type(failure) is q.IncomparableValuesError
    assert failure.args[0].startswith("operation `GreaterThan` failed at element `1`: cannot compare values `25` and `\"x\"`")


def limits():
    """The ages of the nodes over thirty: covers nodes 2 and 3 (a failure), not node 1."""
    return q.nodes().filter(q.nodes().attribute("age").greater_than(30)).attribute("age")


def test_an_argument_that_does_not_cover_an_element_fails_that_element(ages):
    (index, failure), second, _ = ages.query(q.nodes().attribute("age").greater_than(limits())).evaluate()
    assert index == 1 and type(failure) is q.ArgumentMissingError
    assert failure.args[0] == (
        "operation `GreaterThan` failed at element `1`: argument did not cover this index\n"
        "help: make the argument cover the subject's elements or state a policy with `on_missing(...)`"
    )
    assert second == (2, False)


def test_a_dropping_argument_drops_the_elements_it_does_not_cover(ages):
    items = list(ages.query(q.nodes().attribute("age").greater_than(limits().on_missing_drop())).evaluate())
    assert items[0] == (2, False) and items[1][0] == 3 and len(items) == 2


def test_a_replacing_argument_fills_the_elements_it_does_not_cover(ages):
    items = list(ages.query(q.nodes().attribute("age").greater_than(limits().on_missing_replace(20))).evaluate())
    assert items[:2] == [(1, True), (2, False)]


def test_evaluating_twice_gives_the_same_result_and_optimizes_once(ages):
    series = ages.query(over_thirty())
    assert not repr(series).endswith(" optimized")
    first = [x if isinstance(x, int) else x.args for x in series.evaluate()]
    assert repr(series).endswith("] optimized")
    second = [x if isinstance(x, int) else x.args for x in series.evaluate()]
    assert first == second == [2, (MISSING_AGE,)]


def test_a_series_keeps_the_record_it_was_made_from(ages):
    series = ages.query(over_thirty())
    changed = ages.set_node_attributes([1], {"age": 50})
    assert [x for x in series.evaluate() if isinstance(x, int)] == [2]
    assert [x for x in changed.query(over_thirty()).evaluate() if isinstance(x, int)] == [1, 2]


def test_record_series_chain_like_expressions(ages):
    series = ages.nodes().attribute("age").greater_than(30)
    assert isinstance(series, q.PySeries)
    assert [item for item in series.evaluate()][:2] == [(1, False), (2, True)]


def test_a_result_view_is_a_single_pass(ages):
    view = ages.query(over_thirty()).evaluate()
    assert iter(view) is view
    assert len(list(view)) == 2
    assert list(view) == []
    with pytest.raises(StopIteration):
        next(view)


def test_an_empty_record_gives_an_empty_view():
    assert list(rz.quorvel.PyQuorvel().query(over_thirty()).evaluate()) == []


def _values_record(values):
    record = rz.quorvel.PyQuorvel()
    for index, value in enumerate(values):
        record = record.add_node(index, {} if value is _ABSENT else {"a": value})
    return record


_ABSENT = object()


@pytest.mark.parametrize(
    "values",
    [
        [i * 3 for i in range(600)],
        [i + 0.25 for i in range(300)],
        [f"text {i}" for i in range(300)],
        [i % 3 == 0 for i in range(300)],
        [None if i % 5 == 0 else i for i in range(300)],
        [1, 2.5, "x", None, True] * 60,
        [7, _ABSENT, 8] + list(range(300)),
    ],
    ids=["ints-over-batches", "floats", "strings", "bools", "ints-with-nulls", "mixed", "with-a-missing-value"],
)
def test_attribute_values_reach_python_in_order_by_kind(values):
    items = list(_values_record(values).query(q.nodes().attribute("a")).evaluate())
    assert len(items) == len(values)
    for index, (value, (got_index, got)) in enumerate(zip(values, items)):
        assert got_index == index
        if value is _ABSENT:
            assert type(got) is q.MissingAttributeError
        else:
            assert got == value and type(got) is type(value)


def test_a_result_view_reports_what_is_left_and_stops_for_good():
    view = _values_record(list(range(600))).query(q.nodes()).evaluate()
    assert view.__length_hint__() == 600
    assert [next(view) for _ in range(300)] == list(range(300))
    assert view.__length_hint__() == 300
    assert list(view) == list(range(300, 600))
    assert list(view) == [] and view.__length_hint__() == 0


# A duration beyond Python's timedelta cannot be converted: its element raises
# once and is consumed, wherever it stands in the converted block.
@pytest.mark.parametrize("before", [0, 2, 256], ids=["first", "inside-a-block", "first-of-a-later-block"])
def test_an_element_that_fails_to_convert_raises_once_and_is_consumed(before):
    texts = ["PT1S"] * before + ["PT9223372036854775S", "PT1S"]
    view = _values_record(texts).query(q.nodes().attribute("a").cast(q.PyCastTarget.Duration)).evaluate()
    assert [next(view)[0] for _ in range(before)] == list(range(before))
    with pytest.raises(OverflowError):
        next(view)
    assert next(view) == (before + 1, datetime.timedelta(seconds=1))
    assert list(view) == []
