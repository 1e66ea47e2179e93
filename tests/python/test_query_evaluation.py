"""Evaluating series: the filter query end to end, failures as values, records as values."""

import datetime
import subprocess
import sys

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import missing_attribute

needs_query = pytest.mark.skipif(
    not hasattr(rz.quorvel.PyQuorvel, "query"), reason="PyQuorvel.query is not wired to the record yet"
)
pytestmark = needs_query

MISSING_AGE = missing_attribute("age", 3)


@pytest.fixture
def ages():
    return rz.quorvel.PyQuorvel().add_node(1, {"age": 25}).add_node(2, {"age": 40}).add_node(3, {"name": "c"})


def over_thirty():
    return q.nodes().filter(q.nodes().attribute("age").greater_than(30))


def test_filter_keeps_the_node_over_thirty_and_the_failure_of_the_node_without_age(ages):
    items = list(ages.query(over_thirty()).evaluate())
    assert items[0] == 2
    failure = items[1]
    assert type(failure) is q.MissingAttributeError and isinstance(failure, q.QueryError)
    assert failure.args == (MISSING_AGE,)
    assert len(items) == 2


@pytest.mark.parametrize(
    "argument, expected",
    [
        (30, [(1, False), (2, True)]),
        (25.0, [(1, False), (2, True)]),
        (lambda: q.nodes().attribute("age"), [(1, False), (2, False)]),
        (lambda: q.nodes().attribute("age").on_missing_drop(), [(1, False), (2, False)]),
    ],
    ids=["integer-literal", "float-literal", "expression", "dropping-expression"],
)
def test_greater_than_with_a_literal_or_an_expression(ages, argument, expected):
    argument = argument() if callable(argument) else argument
    items = list(ages.query(q.nodes().attribute("age").greater_than(argument)).evaluate())
    assert items[:2] == expected
    index, failure = items[2]
    assert index == 3 and failure.args == (MISSING_AGE,)


def test_incomparable_values_fail_at_their_element(ages):
    (index, failure), *_ = ages.query(q.nodes().attribute("age").greater_than("x")).evaluate()
    assert index == 1 and type(failure) is q.IncomparableValuesError
    assert failure.args[0].startswith("operation `GreaterThan` failed at element `1`: cannot compare values `25` and `\"x\"`")


def limits():
    """The ages of the nodes over thirty: covers nodes 2 and 3 (a failure), not node 1."""
    return q.nodes().filter(q.nodes().attribute("age").greater_than(30)).attribute("age")


def test_an_argument_that_does_not_cover_an_element_fails_that_element(ages):
    (index, failure), second, _ = ages.query(q.nodes().attribute("age").greater_than(limits())).evaluate()
    assert index == 1 and type(failure) is q.ArgumentMissingError
    assert failure.args[0] == (
        "operation `GreaterThan` failed at element `1`: argument did not cover this index\n"
        "help: make the argument cover the subject's elements or state a policy with `on_missing(...)`"
    )
    assert second == (2, False)


def test_a_dropping_argument_drops_the_elements_it_does_not_cover(ages):
    items = list(ages.query(q.nodes().attribute("age").greater_than(limits().on_missing_drop())).evaluate())
    assert items[0] == (2, False) and items[1][0] == 3 and len(items) == 2


def test_a_replacing_argument_fills_the_elements_it_does_not_cover(ages):
    items = list(ages.query(q.nodes().attribute("age").greater_than(limits().on_missing_replace(20))).evaluate())
    assert items[:2] == [(1, True), (2, False)]


def test_evaluating_twice_gives_the_same_result_and_optimizes_once(ages):
    series = ages.query(over_thirty())
    assert not repr(series).endswith(" optimized")
    first = [x if isinstance(x, int) else x.args for x in series.evaluate()]
    assert repr(series).endswith("] optimized")
    second = [x if isinstance(x, int) else x.args for x in series.evaluate()]
    assert first == second == [2, (MISSING_AGE,)]


def test_a_series_keeps_the_record_it_was_made_from(ages):
    series = ages.query(over_thirty())
    changed = ages.set_node_attributes([1], {"age": 50})
    assert [x for x in series.evaluate() if isinstance(x, int)] == [2]
    assert [x for x in changed.query(over_thirty()).evaluate() if isinstance(x, int)] == [1, 2]


def test_record_series_chain_like_expressions(ages):
    series = ages.nodes().attribute("age").greater_than(30)
    assert isinstance(series, q.PySeries)
    assert [item for item in series.evaluate()][:2] == [(1, False), (2, True)]


def test_a_result_view_is_a_single_pass(ages):
    view = ages.query(over_thirty()).evaluate()
    assert iter(view) is view
    assert len(list(view)) == 2
    assert list(view) == []
    with pytest.raises(StopIteration):
        next(view)


def test_an_empty_record_gives_an_empty_view():
    assert list(rz.quorvel.PyQuorvel().query(over_thirty()).evaluate()) == []


def _values_record(values):
    record = rz.quorvel.PyQuorvel()
    for index, value in enumerate(values):
        record = record.add_node(index, {} if value is _ABSENT else {"a": value})
    return record


_ABSENT = object()


@pytest.mark.parametrize(
    "values",
    [
        [i * 3 for i in range(600)],
        [i + 0.25 for i in range(300)],
        [f"text {i}" for i in range(300)],
        [i % 3 == 0 for i in range(300)],
        [None if i % 5 == 0 else i for i in range(300)],
        [1, 2.5, "x", None, True] * 60,
        [7, _ABSENT, 8] + list(range(300)),
    ],
    ids=["ints-over-batches", "floats", "strings", "bools", "ints-with-nulls", "mixed", "with-a-missing-value"],
)
def test_attribute_values_reach_python_in_order_by_kind(values):
    items = list(_values_record(values).query(q.nodes().attribute("a")).evaluate())
    assert len(items) == len(values)
    for index, (value, (got_index, got)) in enumerate(zip(values, items)):
        assert got_index == index
        if value is _ABSENT:
            assert type(got) is q.MissingAttributeError
        else:
            assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "series, item",
    [(q.nodes(), lambda i: i), (q.nodes().attribute("a"), lambda i: (i, i))],
    ids=["indices", "pairs"],
)
def test_a_result_view_reports_what_is_left_and_stops_for_good(series, item):
    view = _values_record(list(range(600))).query(series).evaluate()
    assert view.__length_hint__() == 600
    assert [next(view) for _ in range(300)] == [item(i) for i in range(300)]
    assert view.__length_hint__() == 300
    assert next(view) == item(300) and view.__length_hint__() == 299
    assert list(view) == [item(i) for i in range(301, 600)]
    assert list(view) == [] and view.__length_hint__() == 0


def _ring_record(count):
    record = rz.quorvel.PyQuorvel()
    for i in range(count):
        record = record.add_node(i, {"a": i * 1.5})
    return record.add_edges([(i, (i + step) % count, {}) for i in range(count) for step in (1, 2)])


def _ring_neighbours():
    return q.nodes().via_neighbors(rz.quorvel.PyEdgeDirection.Outgoing)


def _ring_pairs():
    """The (node, out-neighbour) pairs of `_ring_record(300)` in result order."""
    return [(i, j) for i in range(300) for j in sorted({(i + 1) % 300, (i + 2) % 300})]


# A pair the consumer let go of may be filled again with the next element; a pair
# still held never changes, whatever the column forms and wherever a block ends.
@pytest.mark.parametrize(
    "values, series, expected",
    [
        ([i + 0.5 for i in range(600)], q.nodes().attribute("a"), lambda vs: list(enumerate(vs))),
        ([None if i % 5 == 0 else i for i in range(600)], q.nodes().attribute("a"), lambda vs: list(enumerate(vs))),
        ([f"t{i}" for i in range(600)], q.nodes().attribute("a"), lambda vs: list(enumerate(vs))),
        ([i % 3 == 0 for i in range(600)], q.nodes().attribute("a"), lambda vs: list(enumerate(vs))),
        (list(range(600)), q.nodes().attribute("a").greater_than(299), lambda vs: [(i, i > 299) for i in vs]),
        ([7, _ABSENT, 8] + list(range(600)), q.nodes().attribute("a"), None),
        (None, _ring_neighbours().attribute("a"), lambda _: [(p, p[1] * 1.5) for p in _ring_pairs()]),
        (
            None,
            _ring_neighbours().attribute("a").greater_than(200),
            lambda _: [(p, p[1] * 1.5 > 200) for p in _ring_pairs()],
        ),
        (None, _ring_neighbours().discard_value(), lambda _: _ring_pairs()),
    ],
    ids=[
        "floats", "ints-with-nulls", "strings", "bools", "masks", "with-a-missing-value", "node-pairs",
        "node-pair-masks", "node-pair-indices",
    ],
)
def test_pairs_handed_out_stay_as_made_while_held(values, series, expected):
    def plain(item):  # failures compare by their class
        return (item[0], type(item[1])) if isinstance(item[1], Exception) else item

    record = _ring_record(300) if values is None else _values_record(values)
    reference = [plain(item) for item in record.query(series).evaluate()]
    if expected is not None:
        assert reference == expected(values)
    view = record.query(series).evaluate()
    kept = {}
    for i in range(len(reference)):
        item = next(view)
        assert plain(item) == reference[i]
        if i % 3 == 0:
            kept[i] = item
        del item
    assert {i: plain(item) for i, item in kept.items()} == {i: reference[i] for i in kept}
    assert [plain((k, v)) for k, v in record.query(series).evaluate()] == reference
    assert dict(map(plain, dict(record.query(series).evaluate()).items())) == dict(reference)


# A duration beyond Python's timedelta cannot be converted: its element raises
# once and is consumed, wherever it stands in the converted block.
@pytest.mark.parametrize("before", [0, 2, 256], ids=["first", "inside-a-block", "first-of-a-later-block"])
def test_an_element_that_fails_to_convert_raises_once_and_is_consumed(before):
    texts = ["PT1S"] * before + ["PT9223372036854775S", "PT1S"]
    view = _values_record(texts).query(q.nodes().attribute("a").cast(q.PyCastTarget.Duration)).evaluate()
    assert [next(view)[0] for _ in range(before)] == list(range(before))
    with pytest.raises(OverflowError):
        next(view)
    assert next(view) == (before + 1, datetime.timedelta(seconds=1))
    assert list(view) == []


# Long columns whose values repeat share their objects; every item is still its
# own element's value, of its own type and sign, also past the trial after which
# a column of mostly distinct values stops sharing.
@pytest.mark.parametrize(
    "values",
    [
        [[0.0, -0.0, 2.5, float("nan"), 1e300, None][i % 6] for i in range(5000)],
        [[10**12, -(10**12), 7, 10**12 + 1, None, _ABSENT][i % 6] for i in range(5000)],
        [["eng", "ops", "", "é", "日本", "eng " * 9, None][i % 7] for i in range(5000)],
        [i * 0.37 for i in range(20000)] + [0.37, -0.0, 0.0] * 100,
        [f"t{i}" for i in range(20000)] + ["t1", "é", ""] * 100,
    ],
    ids=["floats", "ints", "texts", "mostly-distinct-then-repeating", "mostly-distinct-texts"],
)
@pytest.mark.parametrize("bare", [False, True], ids=["indexed", "bare"])
def test_repeated_values_reach_python_as_their_own_values(values, bare):
    series = q.nodes().attribute("a")
    items = list(_values_record(values).query(series.discard_index() if bare else series).evaluate())
    if not bare:
        assert [index for index, _ in items] == list(range(len(values)))
        items = [value for _, value in items]

    def shape(item):  # a failure by its class
        if item is _ABSENT or type(item) is q.MissingAttributeError:
            return q.MissingAttributeError
        return type(item), repr(item)

    assert [shape(item) for item in items] == [shape(value) for value in values]



# Views read while the collector runs finalizers in the middle of a block:
# making a failure's exception collects, and the finalizer lets another thread
# in, or reads the same view itself. In a process of its own, as a broken view
# may take the process down. Prints how many of eight views went wrong.
_READERS = r"""
import gc, sys, threading, time
import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

way, subject, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
record = rz.quorvel.PyQuorvel().add_nodes([(i, {"k": i % 3}) for i in range(2000)])
# Every element a failure, or (with "pairs") an (int, int) pair, each kept so that each needs a tuple of its own.
series = q.nodes().attribute("k" if subject == "pairs" else "a")


def read(view, out, way):
    if way == "next":
        while True:
            try:
                out.append(next(view))
            except StopIteration:
                return
    elif way == "for":
        for index, value in view:
            out.append((index,))
            del value
    elif way == "list":
        out.extend(list(view))
    elif way == "length-hint":
        while view.__length_hint__():
            out.append(next(view))


def read_all(result, out):
    if subject != "groups":
        read(result, out, way)
    else:
        for key in result.keys():
            read(result[key], out, way)


class Garbage:
    more = True
    view = None
    refused = set()

    def __init__(self):
        self.me = self

    def __del__(self):
        if Garbage.more:
            Garbage()  # the next collection finds the next one
        if threads:
            time.sleep(0)
        elif Garbage.view is not None:
            try:
                read(Garbage.view, Garbage.seen, way if way != "for" else "next")
            except RuntimeError as error:
                Garbage.refused.add(str(error))


wrong = 0
for _ in range(8):
    result = record.query(series.group_by(q.nodes().attribute("k")) if subject == "groups" else series).evaluate()
    Garbage.more = True
    Garbage()
    gc.set_threshold(1)
    if threads:
        seen = [[] for _ in range(threads)]
        readers = [threading.Thread(target=read_all, args=(result, out)) for out in seen]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        seen = [item[0] for out in seen for item in out]
    else:
        Garbage.seen = seen = []
        views = [result] if subject == "view" else [result[key] for key in result.keys()]
        for view in views:
            Garbage.view = view
            for index, failure in view:  # allocates nothing the collector counts, so it runs inside reads only
                seen.append(index)
                del failure
        Garbage.view = None
        seen = [item if isinstance(item, int) else item[0] for item in seen]
    Garbage.more = False
    gc.set_threshold(700, 10, 10)
    gc.collect()
    wrong += sorted(seen) != list(range(2000))
print(wrong, sorted(Garbage.refused))
"""


def _read_views(way, subject, threads):
    # A reader left waiting would hang the run: the time limit fails this case instead.
    done = subprocess.run([sys.executable, "-c", _READERS, way, subject, str(threads)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


# Every element is handed out exactly once, whatever the threads do, and no reader is left waiting.
@pytest.mark.parametrize("threads", [2, 4])
@pytest.mark.parametrize("subject", ["view", "groups", "pairs"], ids=["view", "group-views", "typed-pairs"])
@pytest.mark.parametrize("way", ["next", "for", "list", "length-hint"])
def test_a_view_read_by_many_threads_hands_out_each_element_once(way, subject, threads):
    assert _read_views(way, subject, threads) == "0 []\n"


# A finalizer that reads the view being read on its own thread is refused; the read it interrupted goes on.
@pytest.mark.parametrize("subject", ["view", "groups"], ids=["view", "group-views"])
@pytest.mark.parametrize("way", ["next", "list", "length-hint"])
def test_a_view_read_again_from_a_finalizer_inside_a_read_is_refused(way, subject):
    assert _read_views(way, subject, 0) == "0 ['reentrant call inside PyResultView']\n"


# A read waiting for another thread's read of the same view, held there by a
# finalizer: a signal ends the wait (KeyboardInterrupt for SIGINT), and the
# view goes on whole once the other read is done.
_WAITING = r"""
import gc, os, signal, threading
import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

# A shell that starts a job in the background without job control leaves SIGINT
# ignored, and the interpreter then keeps it so.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
record = rz.quorvel.PyQuorvel().add_nodes([(i, {"k": i}) for i in range(2000)])
view = record.query(q.nodes().attribute("a")).evaluate()  # failures: a block collects once made
inside, release = threading.Event(), threading.Event()


class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        if threading.current_thread() is not threading.main_thread() and not inside.is_set():
            inside.set()
            release.wait(60)


def reader():
    # bound first: making a method object could collect before the read begins
    step, keep = view.__next__, seen.append
    gc.collect()
    gc.disable()
    # past the young generation's threshold (700 on 3.11, 2000 on 3.13),
    # so that the read's own collection runs the finalizers
    for _ in range(gc.get_threshold()[0] + 300):
        Cycle()
    gc.enable()
    keep(step()[0])


seen = []
holder = threading.Thread(target=reader)
holder.start()
assert inside.wait(60)
try:
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    next(view)
    print("read")
except KeyboardInterrupt:
    print("interrupted")
release.set()
holder.join()
seen.extend(index for index, _ in view)
print(sorted(seen) == list(range(2000)))
"""


def test_a_read_waiting_for_another_threads_read_ends_on_a_signal():
    # The time limit fails the case where the wait ignores the signal. Under
    # load the collection may fall before the other thread's read begins, and
    # the main thread then finds no read to wait for ("read"): that run shows
    # nothing, and another is made.
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", _WAITING], capture_output=True, text=True, timeout=120)
        if not done.stdout.startswith("read\n"):
            break
    assert (done.returncode, done.stdout, done.stderr) == (0, "interrupted\nTrue\n", "")



@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_reading_a_long_edge_lane_with_failures_leaves_the_older_generations_alone(enabled):
    """Pairs handed out one at a time while a list of them grows, failures in runs
    between long runs of plain values: the read leaves the collector as it found
    it, and the collections it starts stay in the young generation, where one
    of the older generations every few blocks would walk the growing list again."""
    import gc

    n, run = 120_000, 1_000
    r = rz.quorvel.PyQuorvel().add_nodes([(i, {"size": i} if (i // run) % 6 else {}) for i in range(n)])
    r = r.add_edges([(i, i, {"w": 1 + i % 3}) for i in range(n)])
    lane = q.edges().via_target_node().attribute("size").divide(q.edges().attribute("w"))
    result = r.query(lane).evaluate()
    started = []

    def note(phase, info):
        if phase == "start":
            started.append(info["generation"])

    was_enabled = gc.isenabled()
    gc.collect()
    gc.enable() if enabled else gc.disable()
    gc.callbacks.append(note)
    try:
        got = list(result)
        still = gc.isenabled()
    finally:
        gc.callbacks.remove(note)
        gc.enable() if was_enabled else gc.disable()
    assert still is enabled
    assert (len([g for g in started if g > 0]) <= 1) if enabled else not started
    failed = [(i // run) % 6 == 0 for i in range(n)]
    assert [None if isinstance(v, Exception) else v for _, v in got] == [
        None if failed[i] else i / (1 + i % 3) for i in range(n)]
    assert {type(v).__name__ for _, v in got if isinstance(v, Exception)} == {"MissingTraversedAttributeError"}
    assert sum(isinstance(v, Exception) for _, v in got) == sum(failed)
