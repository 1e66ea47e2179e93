"""Capturing element operations: plans, texts, lanes they lead to and refusals at build time."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

A = q.nodes().attribute("age")
MASK = A.greater_than(30)
AGE_PLAN = 'Attribute attribute="age"\n│  └─ AllNodes'


def test_plan_tree_and_text_of_a_comparison():
    assert MASK.explain() == 'GreaterThan\n├─ Attribute attribute="age"\n│  └─ AllNodes\n└─ argument: 30'
    assert repr(A) == 'Expression [AllNodes → Attribute attribute="age"]'
    chain = 'AllNodes → Attribute attribute="age" → GreaterThan argument=(30)'
    assert len(chain) == 64
    assert repr(MASK) == "Expression [" + chain[:60] + "…]"
    assert str(MASK) == repr(MASK)


@pytest.mark.parametrize("name, cut", [("abcdefgh", False), ("abcdefghi", True)], ids=["sixty", "sixty-one"])
def test_expression_text_of_sixty_characters_is_whole(name, cut):
    chain = f'AllNodes → Attribute attribute="{name}" → Add argument=(1)'
    shown = chain[:60] + "…" if cut else chain
    assert repr(q.nodes().attribute(name).add(1)) == f"Expression [{shown}]"


@pytest.mark.parametrize(
    "build, head",
    [
        (lambda: A.add(1), "Add"),
        (lambda: A.subtract(1), "Subtract"),
        (lambda: A.multiply(1), "Multiply"),
        (lambda: A.divide(1), "Divide"),
        (lambda: A.modulo(1), "Modulo"),
        (lambda: A.power(1), "Power"),
        (lambda: A.abs(), "Absolute"),
        (lambda: A.neg(), "Negate"),
        (lambda: A.sign(), "Sign"),
        (lambda: A.ceil(), "Ceil"),
        (lambda: A.floor(), "Floor"),
        (lambda: A.round(), "Round"),
        (lambda: A.exp(), "Exponential"),
        (lambda: A.log(), "Logarithm"),
        (lambda: A.sqrt(), "SquareRoot"),
        (lambda: A.cbrt(), "CubeRoot"),
        (lambda: A.is_int(), "IsInt"),
        (lambda: A.is_float(), "IsFloat"),
        (lambda: A.is_string(), "IsString"),
        (lambda: A.is_bool(), "IsBool"),
        (lambda: A.is_datetime(), "IsDateTime"),
        (lambda: A.is_duration(), "IsDuration"),
        (lambda: A.is_null(), "IsNull"),
        (lambda: MASK.not_(), "Not"),
        (lambda: A.cast(q.PyCastTarget.Int), "Cast target=Int"),
        (lambda: A.cast(q.PyCastTarget.DateTime), "Cast target=DateTime"),
        (lambda: A.discard_value(), "DiscardValue"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_operations_print_their_line_over_the_context(build, head):
    lines = build().explain().split("\n")
    context = "GreaterThan" if head == "Not" else 'Attribute attribute="age"'
    assert lines[0] == head
    assert lines[1][3:] == context


@pytest.mark.parametrize(
    "target, name",
    [
        ("AttributeName", "rozodudo_core::quorvel::datatypes::identity::AttributeName"),
        ("AttributeNameIndex", "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::AttributeName>"),
        ("BoolIndex", "vozerevu_viver::value::IndexValue<bool>"),
        ("GroupIndex", "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::GroupIndex>"),
        ("Mask", "vozerevu_viver::value::Mask"),
        ("NodeIndex", "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::NodeIndex>"),
        ("PositionalIndex", "vozerevu_viver::value::IndexValue<vozerevu_viver::index::Positional>"),
        ("ValueIndex", "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::value::Value>"),
    ],
)
def test_a_transition_prints_the_full_target_type_name(target, name):
    plan = A.transition(getattr(q.PyValueTarget, target)).explain()
    assert plan.startswith("Transition target=" + name + "\n└─ Attribute")


def test_transitions_of_masks_and_to_masks_give_the_lanes_that_follow():
    # A transition to Mask yields masks (Not applies); one of masks to Value yields values.
    assert A.transition(q.PyValueTarget.Mask).not_().explain().startswith("Not\n└─ Transition")
    assert MASK.transition(q.PyValueTarget.Value).add(True).explain().startswith(
        "Add\n├─ Transition target=vozerevu_viver::value::Scalar"
    )


def test_arguments_print_under_their_labels():
    assert A.add(1).explain() == "Add\n├─ " + AGE_PLAN + "\n└─ argument: 1"
    assert A.clip(1, 2).explain() == "Clip\n├─ " + AGE_PLAN + "\n├─ lower: 1\n└─ upper: 2"
    assert MASK.xor(MASK).explain().split("\n")[-4] == "└─ other: GreaterThan"
    assert A.add(A).explain() == "Add\n├─ " + AGE_PLAN + '\n└─ argument: Attribute attribute="age"\n   └─ AllNodes'


def test_bare_lanes_take_the_same_operations():
    bare = A.discard_index()
    assert bare.abs().explain().split("\n")[:2] == ["Absolute", "└─ DiscardIndex"]
    assert bare.greater_than(1).not_().explain().startswith("Not\n└─ GreaterThan\n   ├─ DiscardIndex")
    assert bare.clip(0, 1).explain().endswith("├─ lower: 0\n└─ upper: 1")


def test_cache_wraps_any_expression_and_leaves_the_receiver_unchanged():
    assert q.nodes().cache().explain() == "Cache\n└─ AllNodes"
    assert q.edges().explain() == "AllEdges"
    x = A
    before = x.explain()
    x.add(1)
    x.cache()
    assert x.explain() == before
    assert A.cache().cache().explain().split("\n")[:2] == ["Cache", "└─ Cache"]


def test_a_cached_expression_evaluates_to_the_wrapped_result():
    record = rz.quorvel.PyQuorvel().add_node(1, {"age": 35}).add_node(2, {"age": 20})
    assert dict(record.query(A.cache()).evaluate()) == {1: 35, 2: 20}
    series = record.query(A).cache()
    assert series.explain().startswith("Cache")
