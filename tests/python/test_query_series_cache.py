"""Series over a record (their methods and snapshots) and cached expressions."""

import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from test_query_capture_entities import METHOD_ORDER

A = q.nodes().attribute("age")
D = rz.quorvel.PyEdgeDirection


@pytest.fixture
def r():
    r = rz.quorvel.PyQuorvel()
    for i, attributes in [(1, {"age": 35}), (2, {"age": 20}), (3, {"age": 50}), (4, {"name": "dee"})]:
        r = r.add_node(i, attributes)
    return r


def test_series_publish_the_expression_methods_with_evaluate_and_explain_unoptimized():
    names = [n for n, v in vars(q.PySeries).items() if callable(v) and not n.startswith("_")]
    expected = list(METHOD_ORDER)
    expected.insert(expected.index("cache") + 1, "evaluate")
    expected.insert(expected.index("explain") + 1, "explain_unoptimized")
    assert names == expected and len(names) == 135
    assert q.PySeries.add.__text_signature__ == "($self, argument)"


def test_every_series_method_gives_a_new_series_without_an_optimized_form(r):
    series = r.nodes()
    series.evaluate()
    assert repr(series).endswith(" optimized")
    derived = series.attribute("age")
    assert isinstance(derived, q.PySeries) and not repr(derived).endswith(" optimized")
    assert isinstance(series.cache(), q.PySeries)


def test_a_series_keeps_the_record_it_was_taken_from(r):
    s = r.nodes()
    r.add_node(9, {})
    assert sorted(s.evaluate()) == [1, 2, 3, 4]
    with pytest.raises(TypeError, match=re.escape("argument 'expression'")):
        r.query(1)


def test_a_cached_random_value_is_drawn_once_per_series(r):
    r3 = r.remove_nodes([4])
    s = r3.query(A.random().cache())
    first = s.evaluate()
    assert all(s.evaluate() == first for _ in range(20))


def test_a_cached_lane_hands_out_its_failures_in_place(r):
    s = r.query(A.cache())
    for _ in range(2):
        items = list(s.evaluate())
        assert items[:3] == [(1, 35), (2, 20), (3, 50)]
        assert type(items[3][1]) is q.MissingAttributeError


def test_a_failure_of_the_cached_expression_is_raised_on_every_evaluation(r):
    s = r.query(A.on_error_raise().cache())
    for _ in range(2):
        with pytest.raises(q.RaisedFailuresError, match="^operation `Raise` failed: 1 failing element"):
            s.evaluate()


def test_series_cache_wraps_the_expression_as_built(r):
    s = r.nodes().attribute("age").cache()
    assert s.explain_unoptimized() == 'Cache\n└─ Attribute attribute="age"\n   └─ AllNodes'


def test_threads_evaluating_one_cached_series_share_its_result(r):
    import threading

    s = r.remove_nodes([4]).query(A.random().cache())
    results = []
    threads = [threading.Thread(target=lambda: results.append(s.evaluate())) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4 and len(set(results)) == 1


# Over 65,536 nodes a lane is read in pieces on the pool; a cached one is stored
# whole and each piece hands out its run of it, failures and Nulls in place.
@pytest.fixture(scope="module")
def many():
    import polars as pl

    n = 70_000
    frame = pl.DataFrame({
        "id": range(n),
        "age": [None if i % 13 == 0 else i % 90 for i in range(n)],
        "name": [f"n{i % 97}" for i in range(n)],
    })
    edges = pl.DataFrame({"s": range(n), "t": [i * 17 % n for i in range(n)]})
    record = rz.quorvel.PyQuorvel().add_nodes((frame, "id")).add_edges((edges, "s", "t"))
    return record.remove_nodes(list(range(300, 900, 7))).add_node(n, {"name": "late"})


@pytest.mark.parametrize("make", [
    lambda: A,
    lambda: q.nodes().attribute("name"),
    lambda: q.nodes().filter(A.greater_than(50)),
    lambda: q.nodes().neighbors().attribute("name"),
    lambda: A.add(A.cache()),
    # children held under their parent once a run, which a first read boxes:
    # the pieces on the pool read the stored batches at once
    lambda: q.nodes().via_neighbors(D.Incoming).via_neighbors(D.Outgoing).filter(True),
], ids=["ages with failures", "texts", "filter", "neighbour names", "cached argument", "two steps"])
def test_a_large_cached_lane_hands_out_what_the_plain_one_gives(many, make):
    plain = [repr(item) for item in many.query(make()).evaluate()]
    series = many.query(make().cache())
    for _ in range(2):
        result = series.evaluate()
        head = [repr(next(result)) for _ in range(3)]
        assert head + [repr(item) for item in result] == plain
