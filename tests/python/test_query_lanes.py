"""Lane operations end to end: aggregations to one item or None, positional stages, enumerate."""

import random
import subprocess
import sys

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import missing_attribute

MA = missing_attribute("age")
AGES = {(1, 35), (2, 20), (3, 50)}


@pytest.fixture
def r(people):
    return people


@pytest.fixture
def E3(r):
    r3 = r.remove_nodes([4])
    return lambda x: r3.query(x).evaluate()


def B():
    return q.nodes().attribute("age")


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: q.nodes().count(), 3),
        (lambda: B().sum(), 105),
        (lambda: B().mean(), 35.0),
        (lambda: B().min(), 20),
        (lambda: B().max(), 50),
        (lambda: B().var(), 225.0),
        (lambda: B().std(), 15.0),
        (lambda: B().product(), 35000),
        (lambda: B().filter(B().greater_than(99)).max(), None),
        (lambda: q.nodes().filter(B().greater_than(99)).count(), 0),
        (lambda: B().greater_than(30).all(), False),
        (lambda: B().greater_than(30).any(), True),
        (lambda: B().filter(B().greater_than(99)).greater_than(0).all(), True),
        (lambda: B().filter(B().greater_than(99)).greater_than(0).any(), False),
        (lambda: B().filter(B().greater_than(40)).var(), None),
        (lambda: B().unorder().count(), 3),
        (lambda: B().max().count(), 1),
        (lambda: B().filter(B().greater_than(99)).max().count(), 0),
    ],
    ids=[
        "count", "sum", "mean", "min", "max", "var", "std", "product", "max-of-nothing", "count-of-nothing",
        "all", "any", "all-of-nothing", "any-of-nothing", "var-of-one", "count-unordered", "count-of-single",
        "count-of-absent",
    ],
)
def test_aggregations_answer_one_item_or_none(E3, expression, expected):
    result = E3(expression())
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("n", [1000, 70_000, 300_000], ids=["one-run", "a-few-runs", "many-runs"])
@pytest.mark.parametrize("hole", [None, 0, -1], ids=["whole", "missing-first", "missing-last"])
def test_sums_and_means_of_an_attribute_add_in_lane_order(n, hole):
    """Integers and floats over lanes small and large: floats added left to
    right exactly as one pass adds them, and a node without the value the
    failure wherever it lies."""
    rng = random.Random(n)
    ints = [rng.randrange(-10**15, 10**15) for _ in range(n)]
    floats = [rng.random() * 1000 - 400 for _ in range(n)]
    rows = [(i, {"i": ints[i], "f": floats[i]}) for i in range(n)]
    if hole is not None:
        rows[hole] = (rows[hole][0], {})
    record = rz.quorvel.PyQuorvel().add_nodes(rows)
    for name, values in (("i", ints), ("f", floats)):
        total = record.query(q.nodes().attribute(name).sum()).evaluate()
        mean = record.query(q.nodes().attribute(name).mean()).evaluate()
        if hole is not None:
            assert type(total) is q.MissingAttributeError and type(mean) is q.MissingAttributeError
            assert f"at element `{rows[hole][0]}`" in total.args[0]
            continue
        expected = values[0]
        for v in values[1:]:
            expected += v
        assert total == expected and type(total) is type(values[0])
        assert mean == expected / n


HELP_ADD = (
    "\nhelp: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() "
    "or is_duration()"
)


@pytest.mark.parametrize("bare", [False, True], ids=["indexed", "bare"])
@pytest.mark.parametrize("stop", [None, 3000, 4999], ids=["texts", "int-among-texts", "int-last"])
def test_sums_of_texts_concatenate_in_lane_order(bare, stop):
    """Texts over many batches join in lane order; a value that cannot be added
    fails with the whole text joined before it."""
    texts = [f"<{i}>" for i in range(5000)]
    rows = [(i, {"t": 7 if i == stop else texts[i]}) for i in range(5000)]
    lane = q.nodes().attribute("t")
    total = rz.quorvel.PyQuorvel().add_nodes(rows).query((lane.discard_index() if bare else lane).sum()).evaluate()
    if stop is None:
        assert total == "".join(texts)
        return
    at = "" if bare else f" at element `{stop}`"
    assert type(total) is q.QuorvelError
    assert total.args == (f'operation `Sum` failed{at}: Cannot add `7` to `"{"".join(texts[:stop])}"`' + HELP_ADD,)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([(i, {f"b{i}": 1, f"a{i}": 2}) for i in range(3000)], "".join(f"a{i}b{i}" for i in range(3000))),
        ([(0, {"a": 1, "bb": 2}), (1, {5: 1, "c": 2})],
         'operation `Sum` failed at element `child(1, 5)`: Cannot add `5` to `"abb"`' + HELP_ADD),
    ],
    ids=["names", "int-name-among-texts"],
)
def test_sums_of_attribute_names_concatenate(rows, expected):
    total = rz.quorvel.PyQuorvel().add_nodes(rows).query(q.nodes().attributes().sum()).evaluate()
    assert (total if type(total) is str else total.args[0]) == expected


def test_an_aggregation_over_a_missing_attribute_returns_the_failure(r):
    failure = r.query(q.nodes().attribute("age").sum()).evaluate()
    assert type(failure) is q.MissingAttributeError and failure.args == (MA,)


@pytest.mark.parametrize("method", ["first", "last", "take", "reverse_order", "enumerate"])
def test_positions_need_an_ordered_lane(method):
    with pytest.raises(TypeError):
        getattr(q.nodes(), method)(*([1] if method == "take" else []))


def test_positional_stages_keep_every_element_once(E3):
    assert sorted(i for i, _ in E3(B().shuffle().enumerate())) == [0, 1, 2]
    assert {v for _, v in E3(B().shuffle().enumerate())} == {35, 20, 50}
    taken = list(E3(B().shuffle().take(2)))
    assert len(taken) == 2 and set(taken) <= AGES
    assert list(E3(B().shuffle().take(0))) == []
    assert set(E3(B().shuffle().take(10))) == AGES
    assert set(E3(B().unorder())) == AGES
    assert E3(B().shuffle().first()) in AGES
    assert E3(B().shuffle().last()) in AGES
    assert E3(B().random()) in AGES
    assert E3(q.nodes().random()) in {1, 2, 3}
    assert E3(B().filter(B().greater_than(99)).random()) is None


def test_positions_follow_the_lane_order(E3):
    numbered = B().shuffle().enumerate()
    assert [i for i, _ in E3(numbered)] == [0, 1, 2]
    assert [i for i, _ in E3(numbered.reverse_order())] == [2, 1, 0]
    assert [i for i, _ in E3(numbered.take(2))] == [0, 1]
    assert E3(numbered.first())[0] == 0 and E3(numbered.last())[0] == 2
    assert E3(numbered.reverse_order().first())[0] == 2
    assert [i for i, _ in E3(numbered.reverse_order().enumerate())] == [0, 1, 2]


def test_a_failure_is_an_element_of_the_positional_stages(r):
    items = list(r.query(q.nodes().attribute("age").shuffle()).evaluate())
    assert len(items) == 4
    assert sum(type(value) is q.MissingAttributeError for _, value in items) == 1


@pytest.mark.parametrize(
    "nodes, expression",
    [
        (2, "q.nodes().shuffle().attribute('t').is_duplicated().first()"),
        (2, "q.nodes().shuffle().attribute('t').is_duplicated().take(1)"),
        (2, "q.nodes().shuffle().attribute('t').discard_index().is_duplicated().first()"),
        (2, "q.nodes().sort_by(q.nodes().index()).attribute('t').is_duplicated().first()"),
        (2, "q.edges().shuffle().attribute('t').is_duplicated().take(1)"),
        (2, "q.nodes().shuffle().attribute('t').greater_than(1).is_duplicated().first()"),
        (300, "q.nodes().shuffle().attribute('t').discard_index().is_duplicated().take(1)"),
    ],
    ids=["first", "take-one", "bare", "sort_by", "edges", "masks", "many-batches"],
)
def test_a_lane_of_failures_only_is_pulled_one_element_at_a_time(nodes, expression):
    # In a fresh interpreter: the fault this guards against ended the process.
    source = f"""
import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
record = rz.quorvel.PyQuorvel().add_nodes([(i, {{}}) for i in range({nodes})])
record = record.add_edges([(i, (i + 1) % {nodes}, {{}}) for i in range({nodes})])
out = record.query({expression}).evaluate()
[item] = [out] if isinstance(out, (tuple, BaseException)) else list(out)
print(type(item[1] if isinstance(item, tuple) else item).__name__)
"""
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "MissingAttributeError\n"


@pytest.mark.parametrize(
    "expression, plan",
    [
        (lambda: B().shuffle().take(0), "Take elements=0\n└─ Shuffle"),
        (lambda: B().sum(), "Sum\n└─ Attribute"),
        (lambda: B().std(), "StandardDeviation\n└─ Attribute"),
        (lambda: B().n_unique(), "UniqueCount\n└─ Attribute"),
        (lambda: B().sort(), "Sort\n└─ Attribute"),
        (lambda: B().median(), "Median\n└─ Attribute"),
        (lambda: B().is_duplicated(), "IsDuplicated\n└─ Attribute"),
        (lambda: B().greater_than(1).all(), "All\n└─ GreaterThan"),
    ],
    ids=["take", "sum", "std", "n_unique", "sort", "median", "is_duplicated", "all"],
)
def test_lane_operations_print_their_labels(expression, plan):
    assert expression().explain().startswith(plan)


def test_take_nodes_compare_by_their_count():
    assert B().shuffle().take(2).explain() == B().shuffle().take(2).explain()
    assert B().shuffle().take(2).explain() != B().shuffle().take(3).explain()


@pytest.mark.parametrize(
    "call",
    [
        lambda: B().sum().max(),
        lambda: B().unorder().first(),
        lambda: q.nodes().sum(),
        lambda: B().all(),
        lambda: B().sum().sum(),
    ],
    ids=["max-of-single", "first-of-unordered", "sum-of-units", "all-of-values", "sum-of-single"],
)
def test_lanes_outside_an_operation_are_refused(call):
    with pytest.raises(TypeError):
        call()
