"""A filter of nodes, edges or groups by the indices its mask names (`equal_to`
of an index, `is_in` of index literals, and either of these in an `and_`)
reads only the named entities. Over records with gaps (missing values, Nulls,
values of another kind, int and text indices, removed entities, sizes around a
batch and past the size that splits into morsels) it gives what the general
filter gives: the same mask as a series of the record (keyed by index, read
whole), the selector cached first, and plain Python over the record's order.
Same elements in the same order, with the same failures and texts, and the
same answers downstream of the filter."""

import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import read

N, E, G = q.nodes(), q.edges(), q.groups()
KINDS = {"nodes": N, "edges": E, "groups": G}


def _cell(rng):
    """Missing (KeyError), Null, another kind, or a value."""
    roll = rng.random()
    if roll < 0.1:
        return KeyError
    if roll < 0.17:
        return None
    if roll < 0.2:
        return "oops"
    return rng.randrange(1, 13)


def _attributes(rng):
    cells = {"m": _cell(rng), "t": rng.choice(["UA", "AA", None, KeyError])}
    return {name: cell for name, cell in cells.items() if cell is not KeyError}


def _index(n):
    """Int and text indices mixed: 7 and "7" both occur."""
    return n if n % 3 else str(n)


def _record(size, removed):
    """`size` nodes, 3 edges a node at most 3,000, 40 groups of nodes and
    edges; then `removed` of the nodes, edges and groups taken away."""
    rng = random.Random(size * 7 + int(removed * 100))
    nodes = [(_index(n), _attributes(rng)) for n in range(size)]
    ends = [i for i, _ in nodes]
    edges = [(rng.choice(ends), rng.choice(ends), _attributes(rng)) for _ in range(min(3 * size, 3000))]
    r = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    for g in range(40):
        r = r.add_group(_index(g)).add_nodes_to_group(rng.sample(ends, min(5, size)), _index(g))
    r = r.add_edges_to_group(E.filter(E.attribute("m").equal_to(3).on_error_replace(False)), 1)
    if removed:
        r = r.remove_nodes(rng.sample(ends, int(size * removed)))
        edge_indices = [i for _, i in r.query(E.index()).evaluate()]
        r = r.remove_edges(rng.sample(edge_indices, int(len(edge_indices) * removed)))
        r = r.remove_groups([_index(g) for g in range(0, 40, 7)])
    return r


# id: (nodes, share removed): a batch less one, a batch, one more, a few
# batches with gaps, and past the size whose lanes split into morsels.
RECORDS = {"255": (255, 0.0), "256": (256, 0.0), "257-removed": (257, 0.1), "900-removed": (900, 0.3),
           "70000-removed": (70_000, 0.05)}
_BUILT = {}


def record(config):
    if config not in _BUILT:
        _BUILT[config] = _record(*RECORDS[config])
    return _BUILT[config]


def indices(r, kind):
    """Every index of the kind, in the record's order."""
    return [i for _, i in r.query(KINDS[kind].index()).evaluate()]


def _names(r, kind, count, seed):
    """`count` of the kind's indices at random, repeated ones, and some of
    no entity: int and text, and ones of entities removed."""
    rng = random.Random(seed)
    known = indices(r, kind)
    picked = rng.sample(known, min(count, len(known)))
    picked += picked[: count // 4]
    if kind == "edges":
        return picked
    return picked + [10**9, "no such", _index(3 * 70_001), str(rng.randrange(100))]


def value(X, lane=None):
    """An attribute with gaps; groups have none, so their index, which fails
    where compared with a number."""
    lane = X if lane is None else lane
    return lane.index() if X is G else lane.attribute("m")


def number(X, lane):
    """Numbers with gaps downstream: a group's from its member nodes."""
    return lane.nodes().attribute("m") if X is G else lane.attribute("m")


# id: the mask over kind X with the record r (None: the mask names no
# entities in a form the rule takes, so the general path is compared alone).
MASKS = {
    "is_in-one": lambda X, r, k: X.index().is_in(indices(r, k)[1:2]),
    "is_in-many": lambda X, r, k: X.index().is_in(_names(r, k, 60, 1)),
    "is_in-most": lambda X, r, k: X.index().is_in(_names(r, k, 100_000, 2)),
    "is_in-unknown": lambda X, r, k: X.index().is_in([10**9, "no such"] if k != "edges" else []),
    "is_in-empty": lambda X, r, k: X.index().is_in([]),
    "equal_to": lambda X, r, k: X.index().equal_to(indices(r, k)[-1]),
    "equal_to-unknown": lambda X, r, k: X.index().equal_to("no such") if k != "edges" else X.index().is_in([]),
    "and-after": lambda X, r, k: X.index().is_in(_names(r, k, 80, 3)).and_(value(X).greater_than(4)),
    "and-before": lambda X, r, k: value(X).greater_than(4).and_(X.index().is_in(_names(r, k, 80, 4))),
    "and-both": lambda X, r, k: X.index().is_in(_names(r, k, 200, 5)).and_(X.index().equal_to(indices(r, k)[0])),
    "and-cached": lambda X, r, k: X.index().is_in(_names(r, k, 90, 7)).and_(value(X).cache().greater_than(4)),
    "and-failing": lambda X, r, k: (value(X) if X is G else value(X).add(1)).greater_than(2).and_(X.index().is_in(_names(r, k, 30, 6))),
}

DOWNSTREAM = {
    "itself": lambda lane, X: lane,
    "attribute": lambda lane, X: value(X, lane),
    "count": lambda lane, X: lane.count(),
    "sum-dropped": lambda lane, X: number(X, lane).on_error_drop().sum(),
    "grouped": lambda lane, X: lane.group_by(lane.index() if X is G else lane.attribute("t")).count(),
    "traversed": lambda lane, X: lane.edges() if X is N else lane.nodes(),
    "sorted-taken": lambda lane, X: number(X, lane).on_error_drop().sort().take(3),
    "filtered-again": lambda lane, X: lane.filter(value(X).greater_than(4)),
    "named-again": lambda lane, X: lane.filter(X.index().is_in(_some(lane, X))).filter(value(X).less_than(9)),
}


def _some(lane, X):
    """A few of the kind's indices, the same whatever the lane."""
    return [_index(n) for n in range(0, 300, 7)] if X is not E else []


@pytest.mark.parametrize("config", RECORDS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mask", MASKS)
def test_a_filter_by_named_indices_is_the_general_filter(config, kind, mask):
    r = record(config)
    X = KINDS[kind]
    argument = MASKS[mask](X, r, kind)
    compared = 0
    for name, down in DOWNSTREAM.items():
        named = read(r, down(X.filter(argument), X))
        assert named == read(r, down(X.filter(r.query(argument)), X)), name
        assert named == read(r, down(X.cache().filter(argument), X)), name
        compared += 1
    assert compared == len(DOWNSTREAM)


@pytest.mark.parametrize("config", ["257-removed", "70000-removed"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_later_filter_by_names_keeps_what_an_earlier_mask_failed(config, kind):
    r = record(config)
    X = KINDS[kind]
    names = _names(r, kind, 40, 12)
    chained = X.filter(value(X).greater_than(4)).filter(X.index().is_in(names))
    general = X.filter(value(X).greater_than(4)).filter(r.query(X.index().is_in(names)))
    answer = read(r, chained)
    assert answer == read(r, general)
    assert answer == read(r, X.cache().filter(value(X).greater_than(4)).filter(X.index().is_in(names)))


@pytest.mark.parametrize("config", ["257-removed", "70000-removed"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_named_entities_come_in_the_kind_s_order_once_each(config, kind):
    r = record(config)
    X = KINDS[kind]
    names = _names(r, kind, 500, 9)
    rng = random.Random(10)
    rng.shuffle(names)
    wanted = set(map(repr, names))
    expected = [i for i in indices(r, kind) if repr(i) in wanted]
    assert expected
    assert list(r.query(X.filter(X.index().is_in(names))).evaluate()) == expected
    assert list(r.query(X.filter(X.index().equal_to(names[0]))).evaluate()) == [
        i for i in expected if repr(i) == repr(names[0])
    ]


def test_a_filter_by_names_keeps_and_removes_the_general_filter_s_entities():
    r = record("900-removed")
    names = _names(r, "nodes", 120, 11)
    for narrowed, general in [
        (r.keep_nodes(N.filter(N.index().is_in(names))), r.keep_nodes(N.filter(r.query(N.index().is_in(names))))),
        (r.remove_nodes(N.filter(N.index().is_in(names))), r.remove_nodes(N.filter(r.query(N.index().is_in(names))))),
    ]:
        assert narrowed == general


def test_names_of_removed_entities_name_nothing():
    r = record("256")
    named = N.filter(N.index().is_in([1, 2, "3", 4, 2]))
    assert list(r.query(named).evaluate()) == [1, 2, "3", 4]
    assert list(r.remove_nodes([2, "3"]).query(named).evaluate()) == [1, 4]
    assert list(r.remove_nodes([2]).query(N.filter(N.index().equal_to(2))).evaluate()) == []


def _moved(r, kind, names):
    """`r` with the entities of `names` taken away and added again under the
    same indices, so that they stand at new addresses; and a few new ones."""
    if kind == "nodes":
        held = [n for n in dict.fromkeys(names, None) if r.contains_node(n)]
        return r.remove_nodes(held).add_nodes([(n, {"m": 5}) for n in held] + [("fresh", {}), (10**6, {})])
    held = [g for g in dict.fromkeys(names, None) if g in indices(r, "groups")]
    r = r.remove_groups(held)
    for g in held + ["fresh"]:
        r = r.add_group(g)
    return r


@pytest.mark.parametrize("config", ["256", "257-removed", "70000-removed"])
@pytest.mark.parametrize("kind", ["nodes", "groups"])
@pytest.mark.parametrize("test", ["is_in", "and"])
def test_one_query_over_records_whose_indices_moved(config, kind, test):
    """The same query read over a record, the record with some of the names
    at new addresses, and the first again, alternately: each answer is the
    general filter's (the same mask through `or_`) and plain Python's."""
    r = record(config)
    X = KINDS[kind]
    names = _names(r, kind, 300, 13)
    rng = random.Random(14)
    rng.shuffle(names)
    moved = _moved(r, kind, names[::3] + [n for n in indices(r, kind)[:5]])
    mask = X.index().is_in(names + ["fresh"])
    if test == "and":
        mask = mask.and_(X.index().is_in(names[::2] + ["fresh"]))
    named, general = X.filter(mask), X.filter(mask.or_(False))
    wanted = set(map(repr, names + ["fresh"] if test == "is_in" else names[::2] + ["fresh"]))
    series = {id(state): state.query(named) for state in (r, moved)}
    for state in (r, moved, r, moved, moved.remove_nodes([n for n in names if moved.contains_node(n)][:7])):
        expected = [i for i in indices(state, kind) if repr(i) in wanted]
        answer = list(series.get(id(state), state.query(named)).evaluate())
        assert answer == expected
        assert answer == list(state.query(general).evaluate())
