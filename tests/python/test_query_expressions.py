"""Building query expressions: root expressions, plans, texts and the registry's refusals."""

import re

import pytest

from rozodudo._rozodudo import querying as q

AGES = q.nodes().attribute("age")
MASK = AGES.greater_than(30)
NOT_APPLICABLE_HELP = "\nhelp: choose an operation and arguments this expression supports"


def not_applicable(text):
    return "operation `dynamic invocation` failed: " + text + NOT_APPLICABLE_HELP


def test_root_expression_plans_show_the_source_alone():
    assert q.nodes().explain() == "AllNodes"
    assert q.edges().explain() == "AllEdges"
    assert repr(q.groups()) == "Expression [AllGroups]"
    assert str(q.nodes()) == repr(q.nodes())


def test_operations_return_new_expressions_and_leave_the_receiver_unchanged():
    root = q.nodes()
    ages = root.attribute("age")
    assert isinstance(ages, q.PyExpression)
    assert root.explain() == "AllNodes"
    assert ages.explain() == 'Attribute attribute="age"\n└─ AllNodes'


def test_filter_plan_shows_the_mask_and_its_argument():
    plan = q.nodes().filter(q.nodes().attribute("age").greater_than(30)).explain()
    assert plan == (
        "Filter\n"
        "├─ AllNodes\n"
        "└─ mask: GreaterThan\n"
        '   ├─ Attribute attribute="age"\n'
        "   │  └─ AllNodes\n"
        "   └─ argument: 30"
    )


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: q.nodes(), "AllNodes"),
        (lambda: q.nodes().attribute(7), "AllNodes → Attribute attribute=7"),
        (lambda: q.nodes().attribute("a").less_than("b"), 'AllNodes → Attribute attribute="a" → LessThan argument=("b")'),
    ],
    ids=["root", "integer-name", "chain-with-parameter"],
)
def test_expression_text_is_the_one_line_plan(build, text):
    assert repr(build()) == f"Expression [{text}]"


def test_expression_text_is_cut_after_sixty_characters():
    text = repr(q.nodes().filter(q.nodes().attribute("age").greater_than(30)))
    inner = text[len("Expression [") : -1]
    assert inner == 'AllNodes → Filter mask=(AllNodes → Attribute attribute="age"…'
    assert len(inner) == 61


@pytest.mark.parametrize(
    "call, text",
    [
        (
            lambda: q.nodes().attribute("age").attribute("x"),
            "operation `attribute` is not applicable to an unordered Scalar values indexed by NodeIndex "
            "with arguments a field of type AttributeName",
        ),
        (
            lambda: q.nodes().greater_than(q.nodes()),
            "operation `greater_than` is not applicable to an unordered unit values indexed by NodeIndex "
            "with arguments values from an unordered unit values indexed by NodeIndex",
        ),
        (
            lambda: q.nodes().filter(q.nodes().attribute("age")),
            "operation `filter` is not applicable to an unordered unit values indexed by NodeIndex "
            "with arguments values from an unordered Scalar values indexed by NodeIndex",
        ),
        (
            lambda: q.nodes().attribute("age").greater_than(q.edges().attribute("age")),
            "operation `greater_than` is not applicable to an unordered Scalar values indexed by NodeIndex "
            "with arguments values from an unordered Scalar values indexed by EdgeIndex",
        ),
        (
            lambda: q.nodes().sum(),
            "operation `sum` is not applicable to an unordered unit values indexed by NodeIndex without arguments",
        ),
        (
            lambda: q.nodes().abs(),
            "operation `abs` is not applicable to an unordered unit values indexed by NodeIndex without arguments",
        ),
        (
            lambda: MASK.add(True),
            "operation `add` is not applicable to an unordered Mask values indexed by NodeIndex "
            "with arguments a literal of Mask values",
        ),
        (
            lambda: MASK.greater_than(True),
            "operation `greater_than` is not applicable to an unordered Mask values indexed by NodeIndex "
            "with arguments a literal of Mask values",
        ),
        (
            lambda: AGES.not_(),
            "operation `not` is not applicable to an unordered Scalar values indexed by NodeIndex without arguments",
        ),
        (
            lambda: AGES.transition(q.PyValueTarget.Value),
            "operation `transition` is not applicable to an unordered Scalar values indexed by NodeIndex "
            "with arguments a selector of type Scalar",
        ),
        (
            lambda: AGES.enumerate(),
            "operation `enumerate` is not applicable to an unordered Scalar values indexed by NodeIndex "
            "without arguments",
        ),
        (
            lambda: AGES.discard_index().discard_index(),
            "operation `discard_index` is not applicable to an unordered bare values of Scalar values "
            "without arguments",
        ),
        (
            lambda: AGES.divide(AGES.discard_index()),
            "operation `divide` is not applicable to an unordered Scalar values indexed by NodeIndex "
            "with arguments values from an unordered bare values of Scalar values",
        ),
    ],
    ids=["attribute-of-values", "compare-units", "filter-by-values", "argument-of-other-index", "no-entry",
         "abs-of-units", "arithmetic-of-masks", "ordering-of-masks", "not-of-values", "transition-to-itself",
         "enumerate-unordered", "discard-bare", "bare-multiple-argument"],
)
def test_a_receiver_that_fits_no_kernel_raises_type_error(call, text):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert excinfo.value.args[0] == not_applicable(text)
    assert not isinstance(excinfo.value, q.QueryError)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: q.nodes().greater_than(1), TypeError, "a membership lane carries no value, so it has no literal form"),
        (lambda: q.nodes().filter(1), TypeError, "'int' object cannot be cast as 'PyBool'"),
        (lambda: q.nodes().attribute(b"x"), TypeError, None),
        (lambda: q.nodes().attribute("a").greater_than(object()), RuntimeError, None),
        (lambda: q.nodes().equal_to(1), TypeError, "a membership lane carries no value, so it has no literal form"),
        (lambda: AGES.add([2]), RuntimeError, "Failed to convert [2] into Value"),
    ],
    ids=["literal-on-unit-lane", "mask-not-bool", "bytes-name", "unconvertible-literal", "equal-on-unit-lane",
         "list-literal"],
)
def test_arguments_are_refused_by_their_conversion_rule(call, error, text):
    with pytest.raises(error) as excinfo:
        call()
    if text is not None:
        assert excinfo.value.args[0] == text


def test_attribute_name_errors_name_the_parameter():
    with pytest.raises(TypeError, match=re.escape("argument 'attribute':")):
        q.nodes().attribute(b"x")


def test_on_missing_policies_need_indexed_elements_or_at_most_one_value():
    assert isinstance(q.nodes().attribute("a").on_missing_drop(), q.PyArgument)
    assert isinstance(q.nodes().attribute("a").on_missing_replace(0), q.PyArgument)


def test_a_dropping_argument_appears_in_the_plan():
    mask = q.nodes().attribute("age").greater_than(30).on_missing_drop()
    assert q.nodes().filter(mask).explain().splitlines()[2] == "└─ mask: GreaterThan on_missing(Drop)"
    replaced = q.nodes().attribute("age").greater_than(q.nodes().attribute("min").on_missing_replace(0))
    assert replaced.explain() == (
        "GreaterThan\n"
        '├─ Attribute attribute="age"\n'
        "│  └─ AllNodes\n"
        '└─ argument: Attribute attribute="min" on_missing(Replace)\n'
        "   ├─ AllNodes\n"
        "   └─ replacement: 0"
    )
