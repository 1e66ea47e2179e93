"""Value operations inside groups answer each group as the same operation answers that group's elements alone."""

import pytest

from rozodudo._rozodudo import querying as q

from grouping_cases import A0, D, as_dicts, normal, plain


def lanes(g):
    """A grouped result as dicts, lanes sorted."""
    return as_dicts(g, sorted)


KEYS = ["eng", "ops"]


R = None


@pytest.fixture
def r(people):
    # Series of the set sources are bound to this record when the case runs.
    global R
    R = people
    return people


# Lane forms: (lane before grouping, steps after it, ordered). Grouped is
# post(pre(A0).group_by(D)); group k's reference is post(pre(A0).filter(D == k)).
VALUE_FORMS = {
    "indexed": (lambda x: x, lambda x: x, False),
    "indexed-ordered": (lambda x: x.sort(), lambda x: x, True),
    "indexed-single": (lambda x: x.sort(), lambda x: x.first(), False),
    "bare": (lambda x: x, lambda x: x.discard_index(), False),
    "bare-ordered": (lambda x: x.sort(), lambda x: x.discard_index(), True),
    "bare-single": (lambda x: x, lambda x: x.max(), False),
    "bare-definite": (lambda x: x, lambda x: x.sum(), False),
}
MASK_FORMS = {
    "indexed": (lambda x: x.greater_than(30), lambda x: x, False),
    "indexed-ordered": (lambda x: x.sort().greater_than(30), lambda x: x, True),
    "bare": (lambda x: x.greater_than(30), lambda x: x.discard_index(), False),
    "bare-definite": (lambda x: x.greater_than(30), lambda x: x.all(), False),
}

VALUE_OPERATIONS = {
    "add": lambda x: x.add(1),
    "subtract": lambda x: x.subtract(3),
    "multiply": lambda x: x.multiply(2),
    "divide": lambda x: x.divide(2),
    "divide-by-zero": lambda x: x.divide(0),
    "modulo": lambda x: x.modulo(7),
    "modulo-by-zero": lambda x: x.modulo(0),
    "power": lambda x: x.power(2),
    "greater_than": lambda x: x.greater_than(30),
    "greater_than_or_equal_to": lambda x: x.greater_than_or_equal_to(35),
    "less_than": lambda x: x.less_than(35),
    "less_than_or_equal_to": lambda x: x.less_than_or_equal_to(20),
    "equal_to": lambda x: x.equal_to(35),
    "not_equal_to": lambda x: x.not_equal_to(35),
    "not": lambda x: x.greater_than(30).not_(),
    "and": lambda x: x.greater_than(30).and_(True),
    "abs": lambda x: x.subtract(30).abs(),
    "neg": lambda x: x.neg(),
    "sign": lambda x: x.subtract(30).sign(),
    "sqrt-negative": lambda x: x.subtract(30).sqrt(),
    "log": lambda x: x.log(),
    "round": lambda x: x.divide(3).round(),
    "is_int": lambda x: x.is_int(),
    "is_string": lambda x: x.is_string(),
    "is_null": lambda x: x.is_null(),
    "cast-string": lambda x: x.cast(q.PyCastTarget.String),
    "cast-float": lambda x: x.cast(q.PyCastTarget.Float),
    "cast-bool": lambda x: x.cast(q.PyCastTarget.Bool),
    "transition": lambda x: x.transition(q.PyValueTarget.Mask),
    "clip": lambda x: x.clip(25, 40),
    "clip-bad-bounds": lambda x: x.clip(40, 25),
    "replace": lambda x: x.divide(0).on_error_replace(-1),
    "drop": lambda x: x.divide(0).on_error_drop(),
    "drop-some": lambda x: x.subtract(20).sqrt().divide(0).on_error_drop(),
    "errors": lambda x: x.divide(0).errors(),
    "error-names": lambda x: x.divide(0).errors().kind().name(),
    "raise": lambda x: x.divide(0).on_error_raise(),
    "raise-passes": lambda x: x.add(1).on_error_raise(),
    "raise_when": lambda x: x.divide(0).on_error_raise_when(True),
    "is_in": lambda x: x.is_in([20, 50]),
}

MASK_OPERATIONS = {
    "not": lambda x: x.not_(),
    "and": lambda x: x.and_(True),
    "or": lambda x: x.or_(False),
    "xor": lambda x: x.xor(True),
    "equal_to": lambda x: x.equal_to(True),
    "not_equal_to": lambda x: x.not_equal_to(True),
    "transition": lambda x: x.transition(q.PyValueTarget.Value),
    "is_in": lambda x: x.is_in([True]),
}

# Arguments keyed by index: indexed lanes only.
KEYED_OPERATIONS = {
    "add-keyed": lambda x: x.add(A0()),
    "filter": lambda x: x.filter(A0().greater_than(30)),
    "filter-empties-a-group": lambda x: x.filter(A0().greater_than(40)),
    "dropping-argument": lambda x: x.add(q.nodes().attribute("age").on_missing_drop()),
    "is_in-expression": lambda x: x.is_in(A0().filter(A0().greater_than(30))),
}


# Every kind of set source: a literal list, expressions and series, bare and
# indexed, of each arity reachable from Python. Each gives the source for a
# value receiver or, from a mask lane, for a mask receiver.
def _low():
    return A0().filter(A0().less_than(30))


SET_SOURCES = {
    "list": lambda r, mask: [True] if mask else [20, 50],
    "indexed": lambda r, mask: _low(),
    "indexed-ordered": lambda r, mask: _low().sort(),
    "indexed-single": lambda r, mask: A0().sort().first(),
    "bare": lambda r, mask: A0().discard_index(),
    "bare-ordered": lambda r, mask: A0().sort().discard_index(),
    "bare-single": lambda r, mask: A0().max(),
    "bare-definite": lambda r, mask: A0().sum(),
}


def set_source(name, r, mask):
    series = name.startswith("series-")
    source = SET_SOURCES[name.removeprefix("series-")](r, mask)
    if mask and not isinstance(source, list):
        source = source.greater_than(30)
    return r.query(source) if series else source


def cases():
    for forms, operations, lane in [(VALUE_FORMS, VALUE_OPERATIONS, "value"), (MASK_FORMS, MASK_OPERATIONS, "mask")]:
        for form, (pre, post, ordered) in forms.items():
            for name, op in operations.items():
                yield pytest.param(pre, post, ordered, op, id=f"{lane}-{form}-{name}")
    for name in list(SET_SOURCES) + ["series-" + n for n in SET_SOURCES if n != "list"]:
        for lane, form in [("value", "indexed"), ("value", "bare-definite"), ("mask", "indexed")]:
            pre, post, ordered = (VALUE_FORMS if lane == "value" else MASK_FORMS)[form]
            op = lambda x, name=name, mask=lane == "mask": x.is_in(set_source(name, R, mask))
            yield pytest.param(pre, post, ordered, op, id=f"{lane}-{form}-is_in-{name}")
    for form in ["indexed", "indexed-ordered"]:
        pre, post, ordered = VALUE_FORMS[form]
        for name, op in KEYED_OPERATIONS.items():
            yield pytest.param(pre, post, ordered, op, id=f"value-{form}-{name}")


@pytest.mark.parametrize("pre, post, ordered, op", list(cases()))
def test_each_group_answers_as_its_elements_alone(r, pre, post, ordered, op):
    grouped = r.query(op(post(pre(A0()).group_by(D())))).evaluate()
    assert type(grouped) is q.PyGroupedResult and list(grouped) == KEYS
    for key in KEYS:
        assert normal(grouped[key], ordered) == plain(r, op(post(pre(A0()).filter(D().equal_to(key)))), ordered), key


@pytest.mark.parametrize(
    "expression, expected",
    [
        # Bare lanes of group values.
        (lambda: A0().group_by(D()).sum().multiply(2), {"eng": 110, "ops": 100}),
        (lambda: A0().group_by(D()).sum().greater_than(60).not_(), {"eng": True, "ops": True}),
        (lambda: A0().group_by(D()).mean().clip(30, 40), {"eng": 30.0, "ops": 40.0}),
        (lambda: A0().group_by(D()).is_in([20, 50]), {"eng": [(1, False), (2, True)], "ops": [(3, True)]}),
        # Nested groups: the innermost groups, each element once.
        (lambda: A0().group_by(D()).group_by(A0().greater_than(30)).multiply(2),
         {"eng": {True: [(1, 70)], False: [(2, 40)]}, "ops": {True: [(3, 100)]}}),
    ],
    ids=["sum-multiply", "sum-compare-not", "mean-clip", "is_in", "nested"],
)
def test_values_inside_groups(r, expression, expected):
    assert lanes(r.query(expression()).evaluate()) == expected


def test_a_failed_group_stays_failed_through_element_operations(r):
    record = r.add_nodes([(5, {"name": "eve", "dept": "ops"})])
    g = record.query(q.nodes().attribute("age").group_by(D().on_error_drop().on_missing_drop())
                     .on_error_raise().add(1).greater_than(30)).evaluate()
    assert sorted(g["eng"]) == [(1, True), (2, False)]
    assert type(g["ops"]) is q.RaisedFailuresError and "element `5`" in str(g["ops"])


def test_a_series_is_read_on_its_own_record(r):
    # Without node 1 the series holds no 35: node 1 is no member, though the receiver's record has it.
    other = r.remove_nodes([1])
    g = r.query(A0().group_by(D()).is_in(other.query(A0()))).evaluate()
    assert lanes(g) == {"eng": [(1, False), (2, True)], "ops": [(3, True)]}
    g = r.query(A0().group_by(D()).is_in(other.query(A0().filter(A0().greater_than(30))))).evaluate()
    assert lanes(g) == {"eng": [(1, False), (2, False)], "ops": [(3, True)]}


def test_a_set_that_cannot_be_built_fails_every_group_not_the_evaluation(r):
    source = q.nodes().attribute("age")  # node 4's value failed
    with pytest.raises(q.MissingAttributeError) as plain:
        r.query(A0().is_in(source)).evaluate()
    # Every group, an emptied one too, holds the failure the plain query raises.
    g = r.query(A0().group_by(D()).filter(A0().greater_than(40)).is_in(source)).evaluate()
    assert list(g) == KEYS and list(g.key_failures) == []
    for key in KEYS:
        assert type(g[key]) is q.MissingAttributeError and g[key].args[0] == plain.value.args[0]


def test_a_set_source_that_fails_to_evaluate_fails_the_evaluation(r):
    # Even without any group.
    for receiver in [A0().group_by(D()), A0().filter(A0().greater_than(100)).group_by(D())]:
        with pytest.raises(q.RaisedFailuresError):
            r.query(receiver.is_in(q.nodes().attribute("age").on_error_raise())).evaluate()
