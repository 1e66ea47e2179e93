"""Arithmetic, comparisons and mask logic on indexed and bare lanes, end to end."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import missing_attribute

MISSING_AGE = missing_attribute("age")


@pytest.fixture(scope="module")
def record(linked):
    return linked


@pytest.fixture(scope="module")
def aged(record):
    return record.remove_nodes([4])


def age():
    return q.nodes().attribute("age")


def evaluate(record, query):
    return record.query(query).evaluate()


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().add(1), {1: 36, 2: 21, 3: 51}),
        (lambda: age().subtract(0.5), {1: 34.5, 2: 19.5, 3: 49.5}),
        (lambda: age().multiply(age()), {1: 1225, 2: 400, 3: 2500}),
        (lambda: age().divide(2), {1: 17.5, 2: 10.0, 3: 25.0}),
        (lambda: age().modulo(7), {1: 0, 2: 6, 3: 1}),
        (lambda: age().power(2), {1: 1225, 2: 400, 3: 2500}),
        (lambda: q.nodes().attribute("name").add("!"), {1: "ann!", 2: "bob!", 3: "cid!"}),
        (lambda: age().greater_than(30).and_(age().less_than(45)), {1: True, 2: False, 3: False}),
        (lambda: age().greater_than(40).or_(age().less_than(25)), {1: False, 2: True, 3: True}),
        (lambda: age().greater_than(30).xor(age().less_than(45)), {1: False, 2: True, 3: True}),
        (lambda: age().greater_than(30).not_(), {1: False, 2: True, 3: False}),
        (lambda: age().greater_than(30).and_(True), {1: True, 2: False, 3: True}),
        (lambda: age().greater_than(30).or_(False), {1: True, 2: False, 3: True}),
        (lambda: age().equal_to(35.0), {1: True, 2: False, 3: False}),
    ],
    ids=["add", "subtract-float", "multiply-keyed", "divide", "modulo", "power", "add-texts",
         "and", "or", "xor", "not", "and-literal", "or-literal", "equal-int-float"],
)
def test_indexed_lanes(aged, query, expected):
    result = dict(evaluate(aged, query()))
    assert result == expected
    assert all(type(result[k]) is type(v) for k, v in expected.items())


@pytest.mark.parametrize(
    "operation, error, text",
    [
        ("divide", q.DivisionByZeroError, "cannot divide `{}` by zero"),
        ("modulo", q.ModuloByZeroError, "cannot calculate a remainder with a zero modulus"),
    ],
    ids=["divide", "modulo"],
)
@pytest.mark.parametrize("zero", [0, 0.0], ids=["int", "float"])
def test_a_zero_divisor_fails_at_each_element(aged, operation, error, text, zero):
    result = dict(evaluate(aged, getattr(age(), operation)(zero)))
    ages = {1: 35, 2: 20, 3: 50}
    assert sorted(result) == [1, 2, 3]
    for index, failure in result.items():
        assert type(failure) is error
        label = operation.capitalize()
        assert failure.args == (f"operation `{label}` failed at element `{index}`: " + text.format(ages[index]),)


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: q.nodes().count().multiply(2), 6),
        (lambda: age().max().greater_than(40), True),
        (lambda: age().sum().add(age().max()), 155),
        (lambda: age().min().subtract(0.5), 19.5),
        (lambda: age().max().greater_than(40).and_(age().min().less_than(10)), False),
        (lambda: age().max().greater_than(40).not_(), False),
    ],
    ids=["count-times-two", "max-over-forty", "sum-plus-max", "min-minus-half", "and-of-bare-masks", "not-of-bare-mask"],
)
def test_bare_lanes(aged, query, expected):
    result = evaluate(aged, query())
    assert result == expected and type(result) is type(expected)


def test_a_bare_failure_has_no_element(aged):
    failure = evaluate(aged, age().sum().divide(0))
    assert type(failure) is q.DivisionByZeroError
    assert failure.args == ("operation `Divide` failed: cannot divide `105` by zero",)


@pytest.mark.parametrize(
    "query",
    [
        lambda: age().add(1),
        lambda: age().divide(0),
        lambda: age().power(age()),
        lambda: age().greater_than(30),
        lambda: age().greater_than(30).and_(age().less_than(45)),
        lambda: age().greater_than(30).or_(False),
        lambda: age().greater_than(30).and_(True),
        lambda: age().greater_than(30).not_(),
    ],
    ids=["add", "divide-by-zero", "power-keyed", "greater-than", "and", "or-literal", "and-literal", "not"],
)
def test_a_missing_attribute_passes_through_unchanged(record, query):
    result = dict(evaluate(record, query()))
    assert sorted(result) == [1, 2, 3, 4]
    assert type(result[4]) is q.MissingAttributeError and result[4].args == (MISSING_AGE,)


def name_is(text):
    return q.nodes().attribute("name").equal_to(text)


# Node 4 has no age: its failure meets the other side of and/or. False decides
# an and, true an or, from either side; the other side's failure is then gone.
@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().greater_than(30).and_(name_is("ann")), {1: True, 2: False, 3: False, 4: False}),
        (lambda: name_is("ann").and_(age().on_error_drop().greater_than(30)), {1: True, 2: False, 3: False, 4: False}),
        (lambda: age().greater_than(30).and_(False), {1: False, 2: False, 3: False, 4: False}),
        (lambda: age().greater_than(30).or_(name_is("dee")), {1: True, 2: False, 3: True, 4: True}),
        (lambda: name_is("dee").or_(age().on_error_drop().greater_than(30)), {1: True, 2: False, 3: True, 4: True}),
        (lambda: age().greater_than(30).or_(True), {1: True, 2: True, 3: True, 4: True}),
        (lambda: age().greater_than(30).or_(name_is("ann")), {1: True, 2: False, 3: True, 4: q.MissingAttributeError}),
        (lambda: name_is("dee").and_(age().on_error_drop().greater_than(30)),
         {1: False, 2: False, 3: False, 4: q.ArgumentMissingError}),
        (lambda: age().greater_than(30).and_(age().on_error_drop().greater_than(30)),
         {1: True, 2: False, 3: True, 4: q.MissingAttributeError}),
    ],
    ids=["failure-and-false", "false-and-failure", "failure-and-false-literal", "failure-or-true",
         "true-or-failure", "failure-or-true-literal", "failure-or-false", "true-and-failure", "both-fail"],
)
def test_an_absorbing_mask_decides_and_or_over_a_failure(record, query, expected):
    result = dict(evaluate(record, query()))
    assert sorted(result) == [1, 2, 3, 4]
    for index, answer in expected.items():
        if isinstance(answer, type):
            assert type(result[index]) is answer
        else:
            assert result[index] is answer


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda kept: age().add(kept.on_missing_drop()), {1: 70, 2: 40}),
        (lambda kept: age().greater_than(kept.on_missing_drop()), {1: False, 2: False}),
        (lambda kept: age().greater_than(30).and_(kept.greater_than(30).on_missing_drop()), {1: True, 2: False}),
        # An absorbing mask is dropped too where the argument has no value.
        (lambda kept: age().greater_than(30).or_(kept.greater_than(30).on_missing_drop()), {1: True, 2: False}),
    ],
    ids=["add", "greater-than", "and", "or"],
)
def test_a_dropping_argument_drops_where_it_has_no_value(aged, query, expected):
    kept = age().filter(age().less_than(40))
    assert dict(evaluate(aged, query(kept))) == expected


def test_a_result_view_is_single_pass_without_arrow_capsules(aged):
    view = evaluate(aged, q.nodes())
    assert sorted(view) == [1, 2, 3]
    assert list(view) == []
    assert not hasattr(view, "__arrow_c_stream__") and not hasattr(view, "__arrow_c_array__")
    assert issubclass(q.ResultConsumedError, RuntimeError)


def test_arithmetic_across_batches_keeps_failures_in_place():
    r = rz.quorvel.PyQuorvel()
    for n in range(600):
        r = r.add_node(n, {} if n % 250 == 3 else {"x": n if n % 2 else float(n)})
    result = list(evaluate(r, q.nodes().attribute("x").modulo(q.nodes().attribute("x"))))
    assert len(result) == 600
    for n, value in result:
        if n % 250 == 3:
            assert type(value) is q.MissingAttributeError
        elif n == 0:
            assert type(value) is q.ModuloByZeroError
        else:
            assert value == 0
