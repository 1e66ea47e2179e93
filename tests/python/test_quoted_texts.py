"""Every text the docs quote about tables, nulls and common mistakes, one row each: what the module says
holds it, and the pages that quote it hold it verbatim."""

import datetime as dt
import pathlib

import polars as pl
import pyarrow as pa
import pytest

from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyQuorvel
from shared import DOCS

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
PAGES = {"guide": DOCS / "guide.md", "reference": DOCS / "reference.md", "readme": README}

STATIONS = pl.DataFrame({"code": ["OSL", "BGO", "TOS"], "height": [204, None, 9]})
RIDES = pl.DataFrame({"start": ["OSL", "OSL", "BGO"], "end": ["BGO", "TOS", "TRD"], "late": [12, None, 4]})
E, N = q.edges(), q.nodes()


def network():
    return PyQuorvel().add_nodes((STATIONS, "code"))


def raised(call):
    """The text of what `call()` raises."""
    try:
        call()
    except Exception as error:
        return str(error)
    raise AssertionError("nothing raised")


def value_of(expression, on):
    """What a query evaluates to: a fold's value, or the first value of a lane that holds a failure."""
    result = on.query(expression).evaluate()
    if isinstance(result, q.PyResultView):
        values = (element[1] if isinstance(element, tuple) else element for element in result)
        return next(v for v in values if isinstance(v, q.QueryError))
    return result


def failure_text(expression, on):
    failure = value_of(expression, on)
    assert isinstance(failure, q.QueryError)
    return str(failure)


def built(make):
    """The first line of the TypeError that building an expression raises."""
    try:
        make()
    except TypeError as error:
        return str(error).splitlines()[0]
    raise AssertionError("the expression was built")


def numbers():
    return PyQuorvel().add_nodes((pl.DataFrame({"id": [1, 2, 3], "x": [5, None, 7]}), "id"))


def months():
    return PyQuorvel().add_nodes([(1, {"month": 12}), (2, {"month": 60})])


def with_rides():
    return network().add_nodes([("TRD", {})]).add_edges((RIDES, "start", "end"))


def dates(count, days=(1, 3)):
    """Nodes 0, 1, ... with a date-time `t` of 2020-01, on the `days` in turn."""
    return PyQuorvel().add_nodes([(n, {"t": dt.datetime(2020, 1, days[n % len(days)])}) for n in range(count)])


def paths():
    return PyQuorvel().add_nodes([(1, {"path": "src/core"})])


KNOWN = E.attribute("late").filter(E.attribute("late").is_null().not_())
PAIR = E.via_source_node().index().add("-").add(E.via_target_node().index())
X = N.attribute("x")


# (id, pages quoting it, what the module says, the quoted text, whether the quote is the whole text)
ROWS = [
    ("frame-alone", "guide reference", lambda: raised(lambda: network().add_edges(RIDES)),
     "argument 'source': 'Series' object cannot be cast as 'PyTuple'", True),
    ("frame-alone-nodes", "guide reference", lambda: raised(lambda: PyQuorvel().add_nodes(STATIONS)),
     "argument 'source': 'Series' object cannot be cast as 'PyTuple'", True),
    ("name-forgotten", "guide reference", lambda: raised(lambda: network().add_edges((RIDES, "start"))),
     "argument 'source': 'DataFrame' object cannot be cast as 'PyTuple'", True),
    ("lazy-frame", "guide reference", lambda: raised(lambda: network().add_edges((RIDES.lazy(), "start", "end"))),
     "argument 'source': 'LazyFrame' object cannot be cast as 'PyTuple'", True),
    ("arrow-table-alone", "guide reference", lambda: raised(lambda: network().add_edges(RIDES.to_arrow())),
     "argument 'source': 'ChunkedArray' object cannot be cast as 'PyTuple'", True),
    ("arrow-table-name-forgotten", "guide reference",
     lambda: raised(lambda: network().add_edges((RIDES.to_arrow(), "start"))), "'Table' object", False),
    ("misspelt-column", "guide", lambda: raised(lambda: network().add_edges((RIDES, "strat", "end"))),
     "Cannot find column with name `strat` in dataframe", True),
    ("misspelt-column-arrow", "reference",
     lambda: raised(lambda: network().add_edges((pa.table({"from": ["OSL"], "to": ["BGO"]}), "frm", "to"))),
     "Cannot find column with name `frm` in dataframe", True),
    ("null-index", "guide reference",
     lambda: raised(lambda: PyQuorvel().add_nodes((pl.DataFrame({"code": ["OSL", None]}), "code"))),
     "Cannot convert `Null` into `Identifier`", True),
    ("null-endpoint", "guide reference",
     lambda: raised(lambda: network().add_edges((pl.DataFrame({"s": ["OSL", None], "t": ["BGO", "TOS"]}), "s", "t"))),
     "Cannot convert `Null` into `Identifier`", True),
    ("date-column", "guide reference readme",
     lambda: raised(lambda: PyQuorvel().add_nodes((pl.DataFrame({"code": ["OSL"], "day": [dt.date(2013, 1, 1)]}),
                                                   "code"))),
     "Cannot convert `2013-01-01` into `Value`", True),
    ("date-column-arrow", "guide reference readme",
     lambda: raised(lambda: PyQuorvel().add_nodes((pa.table({"code": ["OSL"], "day": [dt.date(2013, 1, 1)]}),
                                                   "code"))),
     "Cannot convert `2013-01-01` into `Value`", True),
    ("missing-endpoint", "guide", lambda: raised(lambda: network().add_edges((RIDES, "start", "end"))),
     'Cannot find node with index `"TRD"`', True),
    ("missing-endpoint-reference", "reference",
     lambda: raised(lambda: network().add_edges([("OSL", "zed", {})])), 'Cannot find node with index `"zed"`', True),
    ("no-edge-source", "guide reference", lambda: raised(lambda: network().add_edges(5)),
     "argument 'source': Expected an edge source", True),
    ("no-node-source", "guide reference", lambda: raised(lambda: PyQuorvel().add_nodes(5)),
     "argument 'source': Expected a node source", True),
    ("text-against-int", "guide", lambda: failure_text(N.attribute("month").greater_than("12"), months()),
     'cannot compare values `12` and `"12"`', False),
    ("null-in-a-sum", "guide reference readme", lambda: failure_text(N.attribute("x").mean(), numbers()),
     "Cannot add `Null` to `5`", False),
    ("null-in-a-sum-sum", "reference", lambda: failure_text(N.attribute("x").sum(), numbers()),
     "Cannot add `Null` to `5`", False),
    # Folds over date-times.
    ("mean-of-date-times", "guide reference", lambda: failure_text(N.attribute("t").mean(), dates(2)),
     "Cannot divide `2070-01-02 00:00:00` by `2`", False),
    ("mean-of-date-times-past-their-range", "guide reference",
     lambda: failure_text(N.attribute("t").mean(), dates(6000, [1])), "Invalid timestamp", False),
    ("mean-of-date-times-past-their-range-whole", "reference",
     lambda: failure_text(N.attribute("t").mean(), dates(6000, [1])).splitlines()[0],
     "operation `Mean` failed at element `5203`: Invalid timestamp", True),
    ("sum-of-date-times-past-9999", "guide reference",
     lambda: raised(lambda: dates(200, [1]).query(N.attribute("t").sum()).evaluate()), "year 11969 is out of range", True),
    ("null-in-an-ordering", "guide", lambda: failure_text(N.attribute("x").greater_than(60), numbers()),
     "cannot compare values `Null` and `60`", False),
    ("narrowed-mask", "guide",
     lambda: failure_text(E.filter(KNOWN.greater_than(10)), with_rides()), "argument did not cover this index", False),
    ("key-of-node-indices", "guide",
     lambda: raised(lambda: with_rides().query(E.group_by(PAIR).count().ungroup_keyed()).evaluate()),
     'operation `UngroupKeyed` failed: index `"OSL-BGO"` does not exist', True),
    ("key-of-node-indices-keys", "guide reference",
     lambda: raised(lambda: list(with_rides().query(E.group_by(PAIR).keys()).evaluate())), "does not exist", False),
    # The short policy names of the help lines.
    ("help-on-error", "guide reference", lambda: failure_text(N.attribute("y").mean(), numbers()),
     "`on_error(...)`", False),
    ("help-on-error-drop", "guide reference",
     lambda: raised(lambda: numbers().query(N.attribute("y").on_error_raise()).evaluate()), "`on_error(Drop)`", False),
    ("help-on-error-replace", "guide reference",
     lambda: raised(lambda: numbers().query(N.attribute("y").on_error_raise()).evaluate()),
     "`on_error(Replace(...))`", False),
    ("help-on-missing", "guide reference",
     lambda: failure_text(E.filter(KNOWN.greater_than(10)), with_rides()), "`on_missing(...)`", False),
    ("help-on-missing-drop", "guide reference",
     lambda: raised(lambda: numbers().remove_nodes(X.filter(X.is_null().not_()).greater_than(6))),
     "`on_missing(Drop)`", False),
    ("help-on-key-error", "guide reference",
     lambda: raised(lambda: list(numbers().query(N.group_by(N.attribute("y")).keys()).evaluate())),
     "`on_key_error(...)`", False),
    ("help-on-bucket-error", "guide reference",
     lambda: raised(lambda: list(numbers().query(X.group_by("all").sort().ungroup()).evaluate())),
     "`on_bucket_error(...)`", False),
    # The common build-time TypeErrors, whole, and the words of the reference's reading table.
    ("type-error-prefix", "reference", lambda: built(lambda: N.attribute("a").first()),
     "operation `dynamic invocation` failed: operation `", False),
    ("node-mask-on-edges", "reference", lambda: built(lambda: E.filter(N.attribute("a").greater_than(1))),
     "operation `filter` is not applicable to an unordered unit values indexed by EdgeIndex with arguments values "
     "from an unordered Mask values indexed by NodeIndex", False),
    ("mean-of-a-mask", "reference", lambda: built(lambda: N.attribute("a").greater_than(1).mean()),
     "operation `mean` is not applicable to an unordered Mask values indexed by NodeIndex without arguments", False),
    ("first-without-sort", "reference", lambda: built(lambda: N.attribute("a").first()),
     "operation `first` is not applicable to an unordered Scalar values indexed by NodeIndex without arguments", False),
    ("fold-of-a-fold", "reference", lambda: built(lambda: N.attribute("a").sum().sum()),
     "operation `sum` is not applicable to a single-element bare values of Scalar values without arguments", False),
    ("cast-of-a-mask", "reference", lambda: built(lambda: N.attribute("a").is_null().cast(q.PyCastTarget.Int)),
     "operation `cast` is not applicable to an unordered Mask values indexed by NodeIndex with arguments a "
     "selector of type Int", False),
    # An index lane mixed with an attribute's values, and the fix the pages give.
    ("index-add-attribute", "guide reference", lambda: built(lambda: N.index().add(N.attribute("source"))),
     "operation `add` is not applicable to an unordered NodeIndex index values indexed by NodeIndex with arguments "
     "values from an unordered Scalar values indexed by NodeIndex", False),
    ("endpoint-index-equal-attribute", "guide reference",
     lambda: built(lambda: E.via_source_node().index().equal_to(E.attribute("kind"))),
     "operation `equal_to` is not applicable to an unordered NodeIndex index values indexed by EdgeIndex with "
     "arguments values from an unordered Scalar values indexed by EdgeIndex", False),
    ("attribute-is-in-index", "guide reference", lambda: built(lambda: N.attribute("source").is_in(N.index())),
     "operation `is_in` is not applicable to an unordered Scalar values indexed by NodeIndex with arguments values "
     "from an unordered NodeIndex index values indexed by NodeIndex", False),
    # The parts of a split, and the words for its lane.
    ("index-of-split-parts", "guide reference", lambda: built(lambda: N.attribute("path").split("/").index()),
     "operation `index` is not applicable to an unordered Scalar values indexed by NodeIndex expanded by Positional "
     "without arguments", False),
    ("words-expanded", "reference", lambda: built(lambda: N.attribute("path").split("/").first()),
     "indexed by NodeIndex expanded by Positional", False),
    ("words-ordered", "reference", lambda: built(lambda: N.attribute("a").sort().keys()), "an ordered", False),
    ("words-unordered", "reference", lambda: built(lambda: N.attribute("a").keys()), "an unordered", False),
    ("words-one-value", "reference", lambda: built(lambda: N.attribute("a").mean().keys()), "a single-element", False),
    ("words-unit", "reference", lambda: built(lambda: N.sum()), "unit values", False),
    ("words-failures", "reference", lambda: built(lambda: N.attribute("a").errors().sort()), "FailureValue values",
     False),
    ("words-edges", "reference", lambda: built(lambda: E.first()), "indexed by EdgeIndex", False),
    ("words-groups", "reference", lambda: built(lambda: q.groups().first()), "indexed by GroupIndex", False),
    ("words-bare", "reference", lambda: built(lambda: N.attribute("a").discard_index().first()), "bare values of",
     False),
    ("words-group", "reference", lambda: built(lambda: N.attribute("a").group_by(N.attribute("c")).first()),
     "a group of NodeIndex members keyed by Value containing", False),
    ("words-number-argument", "reference", lambda: built(lambda: N.attribute("a").take(3)),
     "with arguments a field of type usize", False),
    ("words-dropping", "reference", lambda: built(lambda: E.filter(N.attribute("a").is_null().on_missing_drop())),
     "dropping missing values", False),
]


@pytest.mark.parametrize("pages, says, quoted, whole", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_each_quoted_text_is_what_the_module_says_and_is_on_its_pages(pages, says, quoted, whole):
    text = says()
    if whole:
        assert text == quoted
    else:
        assert quoted in text
    for page in pages.split():
        assert quoted in PAGES[page].read_text(encoding="utf-8"), f"{page} does not quote {quoted!r}"


def test_the_help_line_names_are_no_methods_and_the_methods_they_stand_for_are():
    for short in ("on_error", "on_missing", "on_key_error", "on_bucket_error"):
        assert not hasattr(q.PyExpression, short)
    for method in ("on_error_drop", "on_error_replace", "on_error_raise", "on_missing_drop", "on_missing_replace",
                   "on_key_error_drop", "on_key_error_raise", "on_bucket_error_drop", "on_bucket_error_raise"):
        assert callable(getattr(q.PyExpression, method))


def test_a_raised_failure_holds_some_200_bytes_per_failing_edge():
    # The size the guide and the reference warn of: 336,776 edges make some 68 MB.
    count = 20_000
    record = PyQuorvel().add_nodes([(0, {}), (1, {})]).add_edges([(0, 1, {"w": 1})] * count)
    text = raised(lambda: record.query(E.attribute("lat").on_error_raise()).evaluate())
    assert text.splitlines()[0] == f"operation `Raise` failed: {count} failing element(s)"
    assert 185 <= len(text) / count <= 215
