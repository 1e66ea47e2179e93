"""Building query expressions: root expressions, plans, texts and the registry's refusals."""

import pathlib
import re
import subprocess
import sys
import threading

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import STACK_SCALE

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



# Expressions nest at most 500 levels: every node, argument and replacement
# link is one. Each way of nesting builds its deepest accepted expression in
# `deepest` steps and is refused at the next step, as that step is built.
def _deep_record():
    return rz.quorvel.PyQuorvel().add_nodes([(1, {"a": 1}), (2, {"a": 2})]).add_edges([(1, 2, {})])


def _steps(seed, step, n):
    x = seed()
    for _ in range(n):
        x = step(x)
    return x


def _a():
    return q.nodes().attribute("a")


def _replacing(n):
    # a + a, the argument's own values behind n replacement links that never act
    return _a().add(_steps(lambda: _a().on_missing_replace(0), lambda r: _a().on_missing_replace(r), n))


def _expanded(n):
    # the index of each node's one walk of n steps, nested a pair per step, and where it ends
    walks = {}
    for start in (1, 2):
        index, at = start, start
        for _ in range(n):
            at = 3 - at
            index = (index, at)
        walks[index] = at
    return walks


def _series_nesting(record):
    # a + (a + (... a)), each inner sum a series bound to the record
    return lambda n: _steps(lambda: record.query(_a()), lambda s: record.query(_a().add(s)), n)


DEEP_WAYS = [
    # (id, build of n steps, deepest n, what the deepest gives on _deep_record)
    ("operation-chain", lambda n: _steps(q.nodes, lambda x: x.neighbors(), n), 498, {1, 2}),
    ("expansion-chain", lambda n: _steps(q.nodes, lambda x: x.via_neighbors(), n), 498, _expanded(498)),
    ("value-arguments", lambda n: _steps(_a, lambda x: _a().add(x), n), 248, {1: 249, 2: 498}),
    ("mask-arguments", lambda n: _steps(lambda: _a().greater_than(0), lambda m: _a().greater_than(1).or_(m), n), 248,
     {1: True, 2: True}),
    ("on-missing-replace-chain", _replacing, 495, {1: 2, 2: 4}),
    ("on-error-replace-chain", lambda n: _steps(_a, lambda x: _a().divide(0).on_error_replace(x), n), 248,
     {1: 1, 2: 2}),
    ("cache-chain", lambda n: _steps(_a, lambda x: x.add(1).cache(), n), 248, {1: 249, 2: 250}),
    ("series-arguments", "series", 248, {1: 249, 2: 498}),
    ("grouping", lambda n: _steps(_a, lambda x: x.abs(), n).group_by(_a()), 496, {1: [(1, 1)], 2: [(2, 2)]}),
]


def _builder(build, record):
    return _series_nesting(record) if build == "series" else build


def _result(view):
    if isinstance(view, q.PyGroupedResult):
        return {key: list(view[key]) for key in view.keys()}
    items = list(view)
    if items and isinstance(items[0], tuple):
        return dict(items)
    return set(items)


def _run_everything(record, x):
    """Plans, text, evaluation and conversion of `x`; gives the result."""
    series = x if isinstance(x, q.PySeries) else record.query(x)
    assert x.explain().count("\n") >= 240
    assert "…]" in repr(x)
    assert "…]" in str(series)
    assert series.explain_unoptimized().count("\n") >= 240
    result = _result(series.evaluate())
    assert series.explain().count("\n") >= 240
    return result


@pytest.mark.parametrize("build, deepest, expected", [w[1:] for w in DEEP_WAYS], ids=[w[0] for w in DEEP_WAYS])
def test_the_deepest_expression_runs_and_one_step_deeper_is_refused(build, deepest, expected):
    record = _deep_record()
    build = _builder(build, record)
    x = build(deepest)
    assert _run_everything(record, x) == expected
    with pytest.raises(RecursionError) as refused:
        build(deepest + 1)
    assert refused.value.args == ("expression nested too deeply",)
    del x


def test_every_way_of_nesting_past_the_limit_is_refused_as_it_is_built():
    record = _deep_record()
    deep = _steps(_a, lambda x: x.abs(), 497)  # 500 levels
    for build in (
        lambda: deep.abs(),
        lambda: deep.cache(),
        lambda: deep.on_missing_drop(),
        lambda: deep.on_missing_replace(0),
        lambda: _a().on_missing_replace(deep),
        lambda: _a().add(deep),
        lambda: _a().clip(0, deep),
        lambda: _a().is_in(deep),
        lambda: _a().is_in(record.query(deep)),
        lambda: record.query(deep).abs(),
        lambda: deep.group_by(_a()),
        lambda: _a().group_by(deep),
    ):
        with pytest.raises(RecursionError, match="^expression nested too deeply$"):
            build()
    # a refusal leaves the receiver whole; the chain of 100,000 stops at the limit
    assert _result(record.query(deep).evaluate()) == {1: 1, 2: 2}
    with pytest.raises(RecursionError):
        _steps(q.nodes, lambda x: x.neighbors(), 100_000)


def test_the_deepest_expressions_run_on_a_thread_with_a_quarter_of_the_default_stack():
    # 2 MiB, half a pool worker's: every way is built, run and released on the thread
    source = """
import threading
import test_query_expressions as t
record = t._deep_record()
failed = []
def run():
    for name, build, deepest, expected in t.DEEP_WAYS:
        x = t._builder(build, record)(deepest)
        if t._run_everything(record, x) != expected:
            failed.append(name)
        del x
threading.stack_size((2 << 20) * t.STACK_SCALE)
worker = threading.Thread(target=run)
worker.start()
worker.join()
print(failed)
"""
    done = subprocess.run([sys.executable, "-c", source], cwd=pathlib.Path(__file__).parent, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n"


# A thread of a small stack runs a walk as deep as its stack holds and refuses a
# deeper one with the limit's own RecursionError, never dying by a signal. Each
# walk runs alone on the thread over what the main thread made: the build, the
# plan texts, the optimizer (an optimized plan), and the evaluation of a series
# already optimized. The chain is 450 `add(1)`; 20 fit any thread.
_SMALL_STACK_CHILD = """
import sys, threading
import test_query_expressions as t
stack, walk = int(sys.argv[1]), sys.argv[2]
record = t._deep_record()
ways = [(name, t._builder(build, record), deepest, expected) for name, build, deepest, expected in t.DEEP_WAYS]
ways += [("add-chain-%d" % n, lambda n: t._steps(t._a, lambda x: x.add(1), n), n, {1: 1 + n, 2: 2 + n})
         for n in (20, 450)]

def series_of(x):
    return x if isinstance(x, t.q.PySeries) else record.query(x)

def prepared(build, n):
    if walk == "build":
        return lambda: build(n)
    x = build(n)
    series = series_of(x)
    if walk == "explain":
        return lambda: (repr(x), str(series), series.explain_unoptimized())
    if walk == "optimizer":
        return lambda: series.explain()
    series.explain()
    return lambda: t._result(series.evaluate())

outcomes = {}
def run():
    for name, build, n, expected in ways:
        try:
            got = walk_of[name]()
            outcomes[name] = "ran" if walk != "evaluate" or got == expected else "wrong"
        except RecursionError as e:
            outcomes[name] = "refused" if e.args == ("expression nested too deeply",) else repr(e)
walk_of = {name: prepared(build, n) for name, build, n, expected in ways}
threading.stack_size(stack)
worker = threading.Thread(target=run)
worker.start()
worker.join()
print(outcomes)
"""


@pytest.mark.parametrize("stack", [128 << 10, 256 << 10, 0], ids=["128KiB", "256KiB", "default"])
@pytest.mark.parametrize("walk", ["build", "explain", "optimizer", "evaluate"])
def test_a_thread_of_a_small_stack_refuses_what_it_cannot_walk(stack, walk):
    done = subprocess.run([sys.executable, "-c", _SMALL_STACK_CHILD, str(stack * STACK_SCALE), walk],
                          cwd=pathlib.Path(__file__).parent, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = eval(done.stdout)
    assert set(outcomes.values()) <= {"ran", "refused"}, outcomes
    assert outcomes["add-chain-20"] == "ran"
    if stack == 0:
        assert set(outcomes.values()) == {"ran"}
    elif stack == 128 << 10 and walk in ("optimizer", "evaluate"):
        assert outcomes["add-chain-450"] == "refused"



def test_a_thread_of_512_kib_evaluates_the_deepest_sum_of_an_add_chain():
    # The optimizer, the search for repeated subexpressions and the evaluation
    # all walk the tree on the thread; each level's frames must stay small.
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i}) for i in range(1000)])
    deepest = 496  # with the selector, its root, the attribute and the sum, 500 levels
    chain = lambda n: _steps(_a, lambda x: x.add(1), n).sum()
    with pytest.raises(RecursionError):
        chain(deepest + 1)
    x = chain(deepest)
    outcome = {}

    def run():
        try:
            outcome["sum"] = record.query(x).evaluate()
        except RecursionError as e:
            outcome["refused"] = e.args

    threading.stack_size(512 * 1024 * STACK_SCALE)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    assert outcome == {"sum": sum(range(1000)) + 1000 * deepest}


def test_the_deepest_element_wise_expressions_run_in_morsels_on_the_pool():
    # enough nodes that evaluation splits by leaves across the pool's workers
    n = 1 << 17
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": -i}) for i in range(n)])
    chain = _steps(_a, lambda x: x.abs(), 497)
    nested = _steps(_a, lambda x: _a().add(x), 248)
    assert dict(record.query(chain).evaluate()) == {i: i for i in range(n)}
    assert dict(record.query(nested).evaluate()) == {i: -249 * i for i in range(n)}
