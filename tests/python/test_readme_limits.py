"""What the README says the system does not do, held true of the build: one test per statement."""

import datetime as dt
import pathlib
import pickle
import re
import subprocess
import sys

import pyarrow as pa
import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

Q = rz.quorvel.PyQuorvel
ROOT = pathlib.Path(__file__).resolve().parents[2]

AT = dt.datetime(2024, 5, 1, 12, 0, 0, 123456)
TOOK = dt.timedelta(microseconds=1500)


def exported_row(record, export):
    tables = getattr(record, export)()["ungrouped"]["nodes"]
    if export == "to_arrow":
        return pa.record_batch(tables).to_pylist()[0]
    return tables.to_dicts()[0]


@pytest.mark.parametrize("export", ["to_arrow", "to_polars"])
def test_exports_cut_times_to_the_millisecond(export):
    record = Q().add_node(1, {"at": AT, "took": TOOK})
    assert record.node(1).attributes() == {"at": AT, "took": TOOK}
    row = exported_row(record, export)
    assert row["at"] == AT.replace(microsecond=123000)
    assert row["took"] == dt.timedelta(milliseconds=1)


# Whatever order a run lists them in, every run holds the same attributes and
# schema entries, and records that differ only in the order their attributes
# were given are equal.
ORDER_PROBE = """
import rozodudo._rozodudo as rz
given = {f"a{i}": (i, str(i), i / 2, i % 3 == 0)[i % 4] for i in range(12)}
r = rz.quorvel.PyQuorvel().add_node(1, given)
other = rz.quorvel.PyQuorvel().add_node(1, dict(reversed(given.items())))
def entries(record):
    return sorted((name, type(kind.data_type).__name__, str(kind.attribute_type))
                  for name, kind in record.schema.ungrouped.nodes.items())
assert r.node(1).attributes() == given, r.node(1).attributes()
assert [name for name, *_ in entries(r)] == sorted(given) and entries(r) == entries(other), entries(r)
assert r == other
print(sorted(r.node(1).attributes().items()), entries(r))
"""


def test_attribute_and_schema_contents_are_the_same_in_any_order():
    # Runs differ in their hash seeds, and so may in the order they list names.
    runs = [subprocess.run([sys.executable, "-c", ORDER_PROBE], capture_output=True, text=True, timeout=120)
            for _ in range(4)]
    assert [run.returncode for run in runs] == [0] * 4, [run.stderr for run in runs if run.returncode]
    assert len({run.stdout for run in runs}) == 1, [run.stdout for run in runs]


@pytest.mark.parametrize("value, error", [
    ([1, 2], RuntimeError),
    ({"a": 1}, RuntimeError),
    (2**63, OverflowError),
    (dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), TypeError),
], ids=["list", "dict", "int-beyond-64-bits", "datetime-with-tzinfo"])
def test_attribute_values_are_scalars_only(value, error):
    with pytest.raises(error):
        Q().add_node(1, {"a": value})
    assert Q().add_node(1, {"a": 2**63 - 1}).node(1).attribute("a") == 2**63 - 1


def test_a_result_view_is_read_once():
    series = Q().add_nodes([(1, {"a": 1}), (2, {"a": 2})]).query(q.nodes().attribute("a"))
    view = series.evaluate()
    assert list(view) == [(1, 1), (2, 2)]
    assert list(view) == []
    assert list(series.evaluate()) == [(1, 1), (2, 2)]


def test_equality_of_expressions_is_identity():
    left, right = q.nodes().attribute("a"), q.nodes().attribute("a")
    assert (left == left) is True and (left == right) is False and (left == 1) is False


def test_a_filter_by_python_equality_is_a_constant_mask():
    record = Q().add_nodes([(1, {"a": 36}), (2, {"a": 41})])
    a = q.nodes().attribute("a")
    assert list(record.query(q.nodes().filter(a == 36)).evaluate()) == []
    assert list(record.query(q.nodes().filter(a != 36)).evaluate()) == [1, 2]


@pytest.mark.parametrize("operation", [
    lambda e: e < e, lambda e: e + 1, lambda e: -e, lambda e: e & e, lambda e: e * 2,
], ids=["less-than", "plus", "negation", "and", "times"])
def test_python_operators_are_not_query_operations(operation):
    with pytest.raises(TypeError):
        operation(q.nodes().attribute("a"))


@pytest.mark.parametrize("pattern, text, matches", [
    ("^a{1000}$", "a" * 1000, True),
    ("a{1001}", "a", q.InvalidRegexPatternError),
    ("(?=a)", "a", q.InvalidRegexPatternError),
    (r"(a)\1", "aa", q.InvalidRegexPatternError),
    (r"\d", "\u0663", False),   # ARABIC-INDIC DIGIT THREE
    (r"\w", "\u00e9", False),   # e with acute accent
    (r"\s", "\u00a0", False),   # no-break space
    (r"\d\w\s", "1a ", True),
], ids=["repeat-1000", "repeat-1001", "look-ahead", "back-reference", "digit-ascii", "word-ascii",
        "space-ascii", "ascii-classes"])
def test_regular_expressions_follow_re2(pattern, text, matches):
    record = Q().add_node(1, {"s": text})
    got = dict(record.query(q.nodes().attribute("s").matches(pattern)).evaluate())[1]
    if isinstance(matches, bool):
        assert got is matches
    else:
        assert isinstance(got, matches)


def test_a_text_of_4_gib_fails_in_a_query():
    # Refused before anything is allocated: 2^32 bytes is one more than a lane text holds.
    record = Q().add_node(1, {"s": "ab"})
    got = dict(record.query(q.nodes().attribute("s").pad_start(2**32, "x")).evaluate())[1]
    assert isinstance(got, q.QueryError)
    assert str(got) == ("operation `PadStart` failed at element `1`: memory allocation failed because the computed "
                        "capacity exceeded the collection's maximum")


def chain(operations):
    """q.nodes() (two levels: the root over its selector) and `operations` more."""
    expression = q.nodes().index()
    for _ in range(operations - 1):
        expression = expression.abs()
    return expression


@pytest.mark.parametrize("operations, refused", [(498, False), (499, True)], ids=["500-deep", "501-deep"])
def test_expressions_nest_at_most_500_deep(operations, refused):
    if refused:
        with pytest.raises(RecursionError, match="^expression nested too deeply$"):
            chain(operations)
    else:
        record = Q().add_node(-1, {})
        assert list(record.query(chain(operations)).evaluate()) == [(-1, 1)]


@pytest.mark.parametrize("draw", ["random", "shuffle"])
def test_random_draws_take_no_seed(draw):
    with pytest.raises(TypeError):
        getattr(q.nodes().attribute("a"), draw)(42)


class Kept:
    """A plugin that pickles (it lives at module level)."""


def test_ron_drops_plugins_and_pickling_keeps_them(tmp_path):
    record = Q().add_node(1, {}).add_plugin("kept", Kept())
    assert pickle.loads(pickle.dumps(record)).plugins == ["kept"]
    path = tmp_path / "record.ron"
    record.to_ron(path)
    assert Q.from_ron(path).plugins == []


def test_the_readme_example_prints_what_it_says():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    code = re.search(r"^```python\n(.*?)^```$", readme, re.DOTALL | re.MULTILINE).group(1)
    expected = [line.split("# ", 1)[1] for line in code.splitlines() if line.startswith("print(")]
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    assert run.stdout.splitlines() == expected
