"""A filter right after a gathering traversal reads its argument for the
entities the traversal reached alone. Over records with gaps (missing values,
Nulls, values of another kind, failing arithmetic, removed entities) it gives
what the general path gives: the same argument as a series on the same record
(keyed by index, read whole) and the traversal cached first (its lane read
back, so the filter never sees what the traversal reached). Same elements, in
the same order, with the same failures and texts."""

import datetime as dt
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyEdgeDirection as D
from shared import read

N, E = q.nodes(), q.edges()
BASE = dt.datetime(2021, 1, 1)
HUB = -1


def _cell(rng, make, other):
    """Missing (None of the dict), Null, another kind, or a value."""
    roll = rng.random()
    if roll < 0.08:
        return KeyError
    if roll < 0.14:
        return None
    if roll < 0.17:
        return other
    return make(rng)


COLUMNS = {
    "m": (lambda rng: rng.randrange(1, 13), "oops"),
    "d": (lambda rng: rng.randrange(-3, 4), 2.5),
    "f": (lambda rng: rng.randrange(-40, 40) / 4, "x"),
    "t": (lambda rng: rng.choice(["UA", "AA", "", "a text longer than sixteen bytes"]), 7),
    "b": (lambda rng: rng.random() < 0.5, 1),
    "w": (lambda rng: BASE + dt.timedelta(hours=rng.randrange(1000)), "late"),
}


def _attributes(rng):
    cells = {name: _cell(rng, make, other) for name, (make, other) in COLUMNS.items()}
    return {name: cell for name, cell in cells.items() if cell is not KeyError}


def _record(hub_edges, removed):
    """Nodes 0..599 and a hub; `hub_edges` edges into the hub (sources in
    address order) among 3,000 random ones; then `removed` of the edges and 5%
    of the other nodes taken away."""
    rng = random.Random(hub_edges * 31 + int(removed * 100))
    nodes = [(n, _attributes(rng)) for n in range(600)] + [(HUB, _attributes(rng))]
    edges = [(rng.randrange(600), rng.randrange(600), _attributes(rng)) for _ in range(3000)]
    into_hub = [(rng.randrange(600), HUB, _attributes(rng)) for _ in range(hub_edges)]
    spots = sorted(rng.sample(range(len(edges) + 1), len(into_hub)))
    for at, edge in reversed(list(zip(spots, into_hub))):
        edges.insert(at, edge)
    r = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    if removed:
        indices = [i for _, i in r.query(E.index()).evaluate()]
        r = r.remove_edges(rng.sample(indices, int(len(indices) * removed)))
        r = r.remove_nodes(rng.sample(range(600), 30))
    return r


# id: (edges into the hub, share of edges removed): a batch less one, a batch,
# one more, a gather split into pieces, each after removals too.
RECORDS = {
    "255": (255, 0.0),
    "256": (256, 0.0),
    "257-removed": (257, 0.1),
    "2100": (2100, 0.0),
    "2100-removed": (2100, 0.3),
}
_BUILT = {}


def record(config):
    if config not in _BUILT:
        _BUILT[config] = _record(*RECORDS[config])
    return _BUILT[config]


def hub():
    return N.filter(N.index().equal_to(HUB))


def some_nodes():
    return N.filter(N.index().is_in([HUB, 3, 77, 150, 599]))


TRAVERSALS = {
    "incoming-of-one": (lambda: hub().edges(D.Incoming), E),
    "both-of-several": (lambda: some_nodes().edges(), E),
    "outgoing-of-many": (lambda: N.filter(N.attribute("m").less_than(4).on_error_replace(False)).edges(D.Outgoing), E),
    "from-failing-sources": (lambda: N.filter(N.attribute("m").less_than(4)).edges(D.Outgoing), E),
    "neighbours": (lambda: some_nodes().neighbors(), N),
    "sources": (lambda: hub().edges(D.Incoming).source_node(), N),
    "endpoints": (lambda: E.filter(E.attribute("m").equal_to(5)).nodes(), N),
}

MASKS = {
    "equal": lambda X: X.attribute("m").equal_to(12),
    "two-attributes": lambda X: X.attribute("m").equal_to(12).and_(X.attribute("t").equal_to("UA")),
    "attribute-against-attribute": lambda X: X.attribute("m").greater_than(X.attribute("d")),
    "failing-division": lambda X: X.attribute("m").divide(X.attribute("d")).greater_than(1),
    "float": lambda X: X.attribute("f").less_than_or_equal_to(0.5),
    "text": lambda X: X.attribute("t").starts_with("a"),
    "bool": lambda X: X.attribute("b").equal_to(True),
    "datetime": lambda X: X.attribute("w").greater_than(BASE + dt.timedelta(hours=500)),
    "presence": lambda X: X.has_attribute("d"),
    "membership": lambda X: X.attribute("m").is_in([1, 2, 3, 12]),
    "replaced": lambda X: X.attribute("m").greater_than(6).on_error_replace(False),
    "dropped": lambda X: X.attribute("t").equal_to("").on_error_drop(),
    "or-not": lambda X: X.attribute("b").equal_to(True).not_().or_(X.attribute("d").equal_to(0)),
}


@pytest.mark.parametrize("config", RECORDS)
@pytest.mark.parametrize("traversal", TRAVERSALS)
@pytest.mark.parametrize("mask", MASKS)
def test_a_filter_over_what_a_traversal_reached_is_the_general_filter(config, traversal, mask):
    r = record(config)
    walk, kind = TRAVERSALS[traversal]
    argument = MASKS[mask](kind)
    reached = read(r, walk().filter(argument))
    assert reached == read(r, walk().filter(r.query(argument)))
    assert reached == read(r, walk().cache().filter(argument))


def test_the_reached_entities_are_filtered_in_the_order_they_were_reached():
    r = record("257-removed")
    walk = some_nodes().edges()
    kept = [repr(i) for i in r.query(walk.filter(E.attribute("m").is_in([1, 2, 3]).on_error_replace(False))).evaluate()]
    order = [repr(i) for i in r.query(walk).evaluate()]
    assert kept and kept == [i for i in order if i in set(kept)]


def test_a_traversal_that_reaches_nothing_filters_to_nothing():
    r = record("255")
    nothing = N.filter(N.index().equal_to(HUB)).edges(D.Outgoing)
    assert list(r.query(nothing.filter(E.attribute("m").equal_to(12))).evaluate()) == []
    assert r.query(nothing.filter(E.attribute("m").equal_to(12)).count()).evaluate() == 0
