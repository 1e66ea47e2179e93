"""What the README says table sources and Nulls do not do, held true of the build: one test per statement
(the quoted texts are in test_quoted_texts.py)."""

import datetime as dt

import polars as pl
import pytest

from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyQuorvel

NOON = dt.datetime(2013, 1, 1, 12, 0)


@pytest.mark.parametrize("zone, utc_hour", [("Europe/Oslo", 11), ("America/New_York", 17), ("UTC", 12)])
@pytest.mark.parametrize("as_arrow", [False, True], ids=["polars", "arrow"])
def test_a_zoned_datetime_column_loads_as_its_utc_wall_time_without_the_zone(zone, utc_hour, as_arrow):
    frame = pl.DataFrame({"id": [1], "at": [NOON]}).with_columns(pl.col("at").dt.replace_time_zone(zone))
    record = PyQuorvel().add_nodes((frame.to_arrow() if as_arrow else frame, "id"))
    at = record.node(1).attribute("at")
    assert at == NOON.replace(hour=utc_hour) and at.tzinfo is None


def test_a_date_column_cast_to_datetime_loads():
    frame = pl.DataFrame({"id": [1], "day": [dt.date(2013, 1, 1)]}).with_columns(pl.col("day").cast(pl.Datetime))
    assert PyQuorvel().add_nodes((frame, "id")).node(1).attribute("day") == dt.datetime(2013, 1, 1)


def test_nulls_are_values_that_folds_sorts_and_comparisons_do_not_skip():
    frame = pl.DataFrame({"id": [1, 2, 3], "x": [5, None, 7]})
    record = PyQuorvel().add_nodes((frame, "id"))
    x = q.nodes().attribute("x")
    assert record.node(2).attributes() == {"x": None}
    assert isinstance(record.query(x.mean()).evaluate(), q.QuorvelError)
    assert record.query(x.count()).evaluate() == 3 and frame["x"].count() == 2
    with pytest.raises(q.IncomparableValuesAtError):
        record.query(x.sort()).evaluate()
    assert isinstance(dict(record.query(x.greater_than(6)).evaluate())[2], q.IncomparableValuesError)
    assert record.query(x.filter(x.is_null().not_()).mean()).evaluate() == frame["x"].mean() == 6.0
    figures = record.overview().ungrouped_overview.node_overview.attributes["x"].data
    assert (figures["min"], figures["mean"], figures["max"]) == (5, 6.0, 7)


def test_two_loads_of_the_same_tables_are_not_equal_and_their_sorted_tables_are():
    nodes = pl.DataFrame({"id": [1, 2, 3]})
    edges = pl.DataFrame({"s": [1, 2, 3], "t": [2, 3, 1], "w": [0.5, None, 2.0]})

    def load():
        return PyQuorvel().add_nodes((nodes, "id")).add_edges((edges, "s", "t"))

    one, other = load(), load()
    assert one != other and one == one
    assert PyQuorvel().add_nodes((nodes, "id")) == PyQuorvel().add_nodes((nodes, "id"))    # no edges, no tags
    tables = [record.to_polars()["ungrouped"]["edges"] for record in (one, other)]
    assert tables[0].sort(pl.all()).equals(tables[1].sort(pl.all()))
