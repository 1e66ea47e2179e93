"""Grouped results of many groups read into Python in every order a reader may
take (in group order, backwards, one item from each group in turn, half of each
group and then the rest), against the same grouping computed in plain Python
from the ungrouped lane read item by item: keys in first-seen order, each
group's items in order with their failures, the items whose conversion raises
(date-times past the interpreter's range) raised at their place, the key
failures with their texts. Sizes around one block (256), one run of items
(4096) and one morsel (16384) of many small groups, few large ones and filtered-out ones; one to three
levels. Lanes of node keys as values (Int, text and mixed keys, texts a sum
left beside failures) are checked against the keys the record was built with;
some records lose every ninth node, with its edges."""

import datetime as dt
import functools
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

N = q.nodes
E = q.edges
_ABSENT = object()
LATE = dt.datetime(9999, 12, 25)


def _record(size, spread, text_indices, removed=False):
    rng = random.Random(size * 7 + spread)
    name = {False: lambda i: i, True: lambda i: f"n{i}", "mixed": lambda i: i if i % 3 else f"n{i}"}[text_indices]
    rows = []
    for i in range(size):
        row = {"v": rng.randrange(100), "t": LATE if rng.random() < 0.01 else dt.datetime(1969, 12, 31, 23, 59, 59, i % 7)}
        for column, make in (("k", lambda: rng.randrange(spread)), ("j", lambda: rng.choice(["a", "b", "c"])),
                             ("n", lambda: rng.randrange(-1, 4))):
            x = rng.random()
            if x < 0.05:
                continue  # a missing attribute: a key failure, or a failure inside the group
            row[column] = None if x < 0.1 else ("other" if x < 0.12 else make())
        rows.append((name(i), row))
    # One edge from each node, with the node's attributes and its target's key:
    # lanes of edge indices.
    edges = [(name(i), name((i * 7 + 1) % size), {**row, "to": name((i * 7 + 1) % size)})
             for i, (_, row) in enumerate(rows)]
    record = rz.quorvel.PyQuorvel().add_nodes(rows).add_edges(edges)
    return record.remove_nodes([name(i) for i in range(0, size, 9)]) if removed else record


# id: (nodes, distinct values of the first key, text indices, every ninth node removed)
CONFIGS = {
    "block-less-one": (255, 80, False),
    "block-exact-mixed": (256, 90, "mixed"),
    "block-and-one": (257, 3, True),
    "run-less-one-removed": (4095 + 4095 // 8 + 1, 1400, True, True),
    "run-exact-mixed-removed": (4096 + 4096 // 8 + 1, 1300, "mixed", True),
    "run-around": (4097, 1500, False),
    "few-large": (9000, 2, False),
    "many-text": (9000, 4000, True),
    "many-of-one": (3000, 10**9, True),
    "morsel-and-one": (16385, 3, "mixed"),
    "morsel-exact-removed": (16384 + 16384 // 8 + 1, 6000, True, True),
}


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


# id: (the root, the lane grouped over it with one element per entity in the
# root's order, what follows the grouping, the same on the ungrouped lane)
SUBJECTS = {
    "units": (N, lambda x: x, lambda x: x),
    "values": (N, lambda x: x.attribute("n"), lambda x: x),
    "masks": (N, lambda x: x.attribute("n").greater_than(1), lambda x: x),
    "bare": (N, lambda x: x.attribute("v"), lambda x: x.discard_index()),
    "failures": (N, lambda x: x.attribute("v").divide(x.attribute("n")), lambda x: x),
    "late-times": (N, lambda x: x.attribute("t").add(dt.timedelta(days=10)), lambda x: x),
    "texts": (N, lambda x: x.attribute("j"), lambda x: x),
    "edge-units": (E, lambda x: x, lambda x: x),
    "edge-values": (E, lambda x: x.attribute("n"), lambda x: x),
    "edge-masks": (E, lambda x: x.attribute("n").greater_than(1), lambda x: x),
    "node-keys": (N, lambda x: x.index(), lambda x: x),
    "bare-node-keys": (N, lambda x: x.index(), lambda x: x.discard_index()),
    "target-keys": (E, lambda x: x.via_target_node().index(), lambda x: x),
    "summed-keys": (N, lambda x: x.index().add("~"), lambda x: x),
}
KEY_SUBJECTS = ["node-keys", "bare-node-keys", "target-keys", "summed-keys"]
KEYS = {"k": lambda root: root().attribute("k"), "j": lambda root: root().attribute("j"),
        "n": lambda root: root().attribute("n")}
CHAINS = {"k": ("k",), "k/j": ("k", "j"), "j/k": ("j", "k"), "j/n/k": ("j", "n", "k")}


def _plain(value):
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    return repr(value)


def _next(view):
    """The next item, plainly; what `next` raised as ("raised", ...); None at the end."""
    try:
        return _plain(next(view))
    except StopIteration:
        return None
    except (ValueError, OverflowError) as error:
        return ("raised", type(error).__name__, str(error))


def _drain(view):
    out = []
    while (item := _next(view)) is not None:
        out.append(item)
    return out


def _drain_kept(view):
    """The same, each pair's two objects kept in a tuple of the reader's own and the
    view's let go of, then made plain at the end."""
    kept = []
    while True:
        try:
            item = next(view)
        except StopIteration:
            break
        except (ValueError, OverflowError) as error:
            kept.append((True, ("raised", type(error).__name__, str(error))))
            continue
        if isinstance(item, tuple):
            first, second = item
            item = (first, second)
        kept.append((False, item))
    return [made if raised else _plain(made) for raised, made in kept]


def _keys_in_python(record, subject, indices):
    """The items of a lane of node keys from the keys the record was built with: a node's
    own, an edge's target's (its "to"), a text key with "~" added (an Int key fails)."""
    if subject == "target-keys":
        to = dict(record.query(E().attribute("to")).evaluate())
        return [_plain((e, to[e])) for e in indices]
    if subject == "summed-keys":
        return [_plain((i, i + "~")) if isinstance(i, str) else (repr(i), "failed") for i in indices]
    return [_plain(i) if subject == "bare-node-keys" else _plain((i, i)) for i in indices]


def _expected(record, subject, chain, key_lanes=KEYS):
    root, lane, post = SUBJECTS[subject]
    indices = list(record.query(root()).evaluate())
    items = _drain(record.query(post(lane(root()))).evaluate())
    assert len(items) == len(indices)
    if subject in KEY_SUBJECTS:
        failed = [(item[0], "failed") if isinstance(item, tuple) and isinstance(item[1], tuple)
                  and item[1][0] == "QuorvelError" else item for item in items]
        assert failed == _keys_in_python(record, subject, indices)
    keys = [dict(record.query(key_lanes[k](root)).evaluate()) for k in chain]

    def level(members, depth):
        if depth == len(chain):
            return [item for _, item in members]
        groups, failures = {}, []
        for index, item in members:
            key = keys[depth][index]
            if isinstance(key, BaseException):
                failures.append(_plain((index, key)))
            else:
                groups.setdefault(key, []).append((index, item))
        return ("groups", [(_plain(k), level(v, depth + 1)) for k, v in groups.items()], failures)

    return level(list(zip(indices, items)), 0)


def _read(result, order):
    """The nested result read in `order`, as the reference shapes it."""
    if not isinstance(result, q.PyGroupedResult):
        return result
    keys = list(result) if order != "lookups" else [k for k in result]
    values = dict(result) if order != "lookups" else {k: result[k] for k in keys}
    read = {}
    views = [k for k in keys if type(values[k]).__name__ == "PyResultView"]
    if order == "backwards":
        views.reverse()
    if order == "turns":
        for k in views:
            read[k] = []
        left = list(views)
        while left:
            for k in list(left):
                item = _next(values[k])
                if item is None:
                    left.remove(k)
                else:
                    read[k].append(item)
    elif order == "kept":
        for k in views:
            read[k] = _drain_kept(values[k])
    elif order == "halves":
        for k in reversed(views):
            read[k] = [_next(values[k]) for _ in range(values[k].__length_hint__() // 2)]
        for k in views:
            read[k] += _drain(values[k])
    else:
        for k in views:
            read[k] = _drain(values[k])
    groups = [(_plain(k), read[k] if k in read else _read(values[k], order)) for k in keys]
    return ("groups", groups, [_plain(f) for f in result.key_failures])


ORDERS = ["in-order", "lookups", "backwards", "turns", "halves", "kept"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("subject", list(SUBJECTS))
@pytest.mark.parametrize("config", list(CONFIGS))
def test_groups_read_in_any_order_equal_plain_python(config, subject, order):
    record = _records(config)
    root, lane, post = SUBJECTS[subject]
    grouped = post(lane(root()).group_by(KEYS["k"](root)))
    assert _read(record.query(grouped).evaluate(), order) == _expected(record, subject, ("k",))


@pytest.mark.parametrize("order", ["in-order", "backwards", "turns"])
@pytest.mark.parametrize("subject", ["values", "bare", "failures", "late-times", "texts", "edge-values", "node-keys",
                                     "target-keys", "summed-keys"])
@pytest.mark.parametrize("chain", [c for c in CHAINS if c != "k"])
@pytest.mark.parametrize("config", ["block-and-one", "run-around", "many-text", "run-exact-mixed-removed", "many-of-one",
                                    "morsel-and-one", "morsel-exact-removed"])
def test_nested_groups_read_in_any_order_equal_plain_python(config, chain, subject, order):
    record = _records(config)
    root, lane, post = SUBJECTS[subject]
    grouped = lane(root())
    for k in CHAINS[chain]:
        grouped = grouped.group_by(KEYS[k](root))
    grouped = post(grouped)
    assert _read(record.query(grouped).evaluate(), order) == _expected(record, subject, CHAINS[chain])


@pytest.mark.parametrize("order", ["in-order", "turns"])
@pytest.mark.parametrize("config", ["run-around", "many-text"])
def test_groups_emptied_by_a_filter_read_as_empty_views(config, order):
    record = _records(config)
    values = N().attribute("v")
    grouped = values.group_by(KEYS["k"](N))
    result = record.query(grouped.filter(values.greater_than(90))).evaluate()
    kept = {i for i, v in record.query(values).evaluate() if v > 90}
    expected = _expected(record, "values", ("k",))
    expected = ("groups", [(k, [item for item in items if eval(item[0]) in kept]) for k, items in expected[1]],
                expected[2])
    values_of = {i: v for i, v in record.query(values).evaluate()}
    expected = ("groups", [(k, [(item[0], repr(values_of[eval(item[0])])) for item in items])
                           for k, items in expected[1]], expected[2])
    read = _read(result, order)
    assert read == expected
    assert any(not items for _, items in read[1])


@pytest.mark.parametrize("subject", ["edge-values", "edge-masks", "target-keys"])
@pytest.mark.parametrize("config", ["block-and-one", "run-exact-mixed-removed"])
def test_pairs_of_an_ungrouped_lane_read_alike_kept_or_let_go(config, subject):
    record = _records(config)
    root, lane, post = SUBJECTS[subject]
    series = record.query(post(lane(root())))
    listed = [_plain(item) for item in list(series.evaluate())]
    assert _drain_kept(series.evaluate()) == listed == _drain(series.evaluate())


def test_a_group_view_is_one_object_and_stays_exhausted():
    result = _records("run-around").query(N().attribute("n").group_by(KEYS["k"](N))).evaluate()
    key = list(result)[-1]
    view = result[key]
    assert result[key] is view and dict(result)[key] is view
    items = list(view)
    assert items and list(view) == [] and list(result[key]) == [] and view.__length_hint__() == 0


@pytest.mark.parametrize("chain", [("j", "source"), ("k", "source"), ("n", "j", "source")], ids="/".join)
@pytest.mark.parametrize("subject", ["edge-units", "edge-values", "target-keys"])
@pytest.mark.parametrize("config", ["block-and-one", "run-exact-mixed-removed", "many-of-one", "morsel-exact-removed"])
def test_groups_keyed_by_references_inside_groups_equal_plain_python(config, subject, chain):
    record = _records(config)
    root, lane, post = SUBJECTS[subject]
    keys = {**KEYS, "source": lambda root: root().via_source_node()}
    grouped = lane(root())
    for k in chain:
        grouped = grouped.group_by(keys[k](root))
    assert _read(record.query(post(grouped)).evaluate(), "in-order") == _expected(record, subject, chain, keys)
