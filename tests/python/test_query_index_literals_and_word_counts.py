"""Two shortcuts give what the general path gives, on random records with gaps.

- An entity's own index compared with a literal (`index().equal_to(x)`, over the
  entities or over references to them) compares addresses once the literal is
  found in the record. The general path is the same comparison over the index
  lane cached first, whose values are then read one by one.
- A count over a presence, Null or kind filter (`filter(has_attribute(a))`,
  `s.filter(s.is_null())`, `s.filter(s.is_int())`, their negations, over the
  selector or an attribute of it) is read from the leaves' words. The general
  path is the same filter with its mask cached.

Both sides must agree on values, order, failures (class and text) and raised
errors, on records with missing attributes, Nulls, values of every kind mixed into
leaves, removals, and sizes around a leaf (256) and past the morsel threshold."""

import datetime as dt
import random

import polars as pl
import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyEdgeDirection
from shared import read

BASE = dt.datetime(2021, 3, 1)
KINDS = {
    "int": lambda rng: rng.randrange(-50, 50),
    "float": lambda rng: rng.randrange(-40, 40) / 4,
    "text": lambda rng: rng.choice(["JFK", "LGA", "", "a text longer than sixteen bytes"]),
    "bool": lambda rng: rng.random() < 0.5,
    "datetime": lambda rng: BASE + dt.timedelta(seconds=rng.randrange(10**6)),
    "duration": lambda rng: dt.timedelta(seconds=rng.randrange(10**5)),
}
TESTS = ("is_null", "is_int", "is_float", "is_string", "is_bool", "is_datetime", "is_duration")
_ABSENT = object()

# id: (nodes, share missing, share Null, share of another kind, share removed, from Polars)
CONFIGS = {
    "one-leaf": (255, 0.1, 0.1, 0.0, 0.0, False),
    "full-leaf": (256, 0.0, 0.0, 0.0, 0.0, False),
    "two-leaves-mixed": (257, 0.1, 0.2, 0.05, 0.0, False),
    "removed-mixed": (1500, 0.05, 0.1, 0.02, 0.25, False),
    "polars-nulls-removed": (1000, 0.0, 0.03, 0.0, 0.1, True),
    "all-missing": (300, 1.0, 0.0, 0.0, 0.0, False),
    # Past 65,536 entities after the removals: planned in several morsels.
    "morsels-removed": (70_000, 0.02, 0.05, 0.001, 0.03, False),
}


def _node_index(i):
    # Integers and texts, and "7" beside 7: an index literal matches its own type only.
    return i if i % 3 else f"n{i}"


def _cell(rng, make, others, missing, null, wrong):
    r = rng.random()
    if r < missing:
        return _ABSENT
    if r < missing + null:
        return None
    if r < missing + null + wrong:
        return rng.choice(others)(rng)
    return make(rng)


def _rows(rng, size, missing, null, wrong, kinds):
    rows = []
    for _ in range(size):
        row = {}
        for kind in kinds:
            others = [m for k, m in KINDS.items() if k != kind]
            cell = _cell(rng, KINDS[kind], others, missing, null, wrong)
            if cell is not _ABSENT:
                row[kind] = cell
        rows.append(row)
    return rows


def _record(config):
    size, missing, null, wrong, removed, from_polars = CONFIGS[config]
    rng = random.Random(size * 31 + int(null * 1000))
    kinds = ("int", "text") if size > 10_000 else tuple(KINDS)
    rows = _rows(rng, size, missing, null, wrong, kinds)
    indices = [_node_index(i) for i in range(size)]
    if from_polars:
        frame = pl.DataFrame({"id": [str(i) for i in indices],
                              **{k: [row.get(k) for row in rows] for k in kinds}})
        record = rz.quorvel.PyQuorvel().add_nodes((frame, "id"))
        indices = [str(i) for i in indices]
    else:
        record = rz.quorvel.PyQuorvel().add_nodes(list(zip(indices, rows)))
        record = record.add_node("7", {"int": 7})
    hubs = indices[: min(5, size)]
    edge_rows = _rows(rng, 2 * size, missing, null, wrong, ("int", "text"))
    edges = [(rng.choice(hubs), rng.choice(indices), row) for row in edge_rows]
    record = record.add_edges(edges).add_group("team").add_nodes_to_group(hubs[:2], "team")
    if removed:
        record = record.remove_nodes(rng.sample(indices[5:], int(size * removed)))
        record = record.remove_edges(rng.sample(record.edge_indices(), record.edge_count() // 10))
    return record


_RECORDS = {}


def _cached_record(config):
    if config not in _RECORDS:
        _RECORDS[config] = _record(config)
    return _RECORDS[config]


# Item 8: (id, spelling of (index lane, literal) -> expression), the index lane
# given plain or cached.
def _index_lanes():
    n, e = q.nodes, q.edges
    return {
        "nodes": (n, lambda: n().index()),
        "edge-sources": (e, lambda: e().via_source_node().index()),
        "edge-targets": (e, lambda: e().via_target_node().index()),
        "neighbours": (lambda: n().via_neighbors(PyEdgeDirection.Outgoing), lambda: n().via_neighbors(
            PyEdgeDirection.Outgoing).index()),
    }


def _index_shapes():
    return {
        "equal": lambda root, idx, x: idx.equal_to(x),
        "not-equal": lambda root, idx, x: idx.not_equal_to(x),
        "filter": lambda root, idx, x: root().filter(idx.equal_to(x)),
        "filter-count": lambda root, idx, x: root().filter(idx.equal_to(x)).count(),
        "filter-not-count": lambda root, idx, x: root().filter(idx.not_equal_to(x)).count(),
    }


def _literals(record):
    present = record.node_indices()
    return [present[0], present[len(present) // 2], present[-1], "7", 7, 10**9, "nowhere"]


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("lane", _index_lanes())
@pytest.mark.parametrize("shape", _index_shapes())
def test_an_index_against_a_literal_matches_the_general_path(config, lane, shape):
    record = _cached_record(config)
    root, index = _index_lanes()[lane]
    spell = _index_shapes()[shape]
    for literal in _literals(record):
        fast = read(record, spell(root, index(), literal))
        general = read(record, spell(root, index().cache(), literal))
        assert fast == general, (lane, shape, literal)


def test_edge_and_group_indices_against_literals_match_the_general_path():
    record = _cached_record("removed-mixed")
    kept = record.edge_indices()
    gone = record.remove_edges(kept[:1])
    e, g = q.edges, q.groups
    for on, literal in ((record, kept[0]), (record, kept[-1]), (gone, kept[0])):
        fast = read(on, e().filter(e().index().equal_to(literal)))
        assert fast == read(on, e().filter(e().index().cache().equal_to(literal)))
        assert read(on, e().index().not_equal_to(literal)) == read(on, e().index().cache().not_equal_to(literal))
    for literal in ("team", "nobody", 7):
        assert read(record, g().filter(g().index().equal_to(literal))) == \
            read(record, g().filter(g().index().cache().equal_to(literal)))
    first = record.node_indices()[0]
    assert record.query(e().filter(e().via_source_node().index().equal_to(first)).count()).evaluate() == \
        sum(1 for i in kept if record.edge(i).source() == first)


# Item 9: (id, spelling of (root, attribute, other attribute, mask wrapper) -> expression).
def _counts():
    def at(root, a):
        return root().attribute(a)

    shapes = {
        "has": lambda r, a, b, m: r().filter(m(r().has_attribute(a))).count(),
        "has-not": lambda r, a, b, m: r().filter(m(r().has_attribute(a).not_())).count(),
        "attribute-has": lambda r, a, b, m: at(r, a).filter(m(r().has_attribute(a))).count(),
        "dropped-has-other": lambda r, a, b, m: at(r, a).on_error_drop().filter(m(r().has_attribute(b))).count(),
        "selector-kind-of": lambda r, a, b, m: r().filter(m(at(r, a).is_int())).count(),
        "selector-dropped-null": lambda r, a, b, m: r().filter(m(at(r, a).on_error_drop().is_null())).count(),
        "other-null": lambda r, a, b, m: at(r, a).filter(m(at(r, b).is_null())).count(),
        "twice-negated": lambda r, a, b, m: at(r, a).filter(m(at(r, a).is_null().not_().not_())).count(),
    }
    for test in TESTS:
        shapes[f"{test}"] = lambda r, a, b, m, t=test: at(r, a).filter(m(getattr(at(r, a), t)())).count()
        shapes[f"{test}-not"] = lambda r, a, b, m, t=test: at(r, a).filter(m(getattr(at(r, a), t)().not_())).count()
        shapes[f"dropped-{test}"] = lambda r, a, b, m, t=test: (
            at(r, a).on_error_drop().filter(m(getattr(at(r, a).on_error_drop(), t)())).count())
    return shapes


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("shape", _counts())
def test_counts_of_presence_null_and_kind_filters_match_the_general_path(config, shape):
    record = _cached_record(config)
    spell = _counts()[shape]
    size = CONFIGS[config][0]
    node_attributes = ("int", "text") if size > 10_000 else tuple(KINDS)
    cases = [(q.nodes, a, b) for a in node_attributes + ("nowhere",) for b in ("text", "int")]
    cases += [(q.edges, a, "text") for a in ("int", "text")]
    for root, a, b in cases:
        fast = read(record, spell(root, a, b, lambda m: m))
        general = read(record, spell(root, a, b, lambda m: m.cache()))
        assert fast == general, (root.__name__, a, b)


@pytest.mark.parametrize("config", ["two-leaves-mixed", "morsels-removed"])
def test_word_counts_are_the_counts_of_the_values(config):
    record = _cached_record(config)
    values = dict(record.query(q.nodes().attribute("int").on_error_replace("missing")).evaluate())
    n = q.nodes
    s = n().attribute("int").on_error_drop()
    assert record.query(n().filter(n().has_attribute("int")).count()).evaluate() == \
        sum(1 for v in values.values() if v != "missing")
    assert record.query(s.filter(s.is_null()).count()).evaluate() == sum(1 for v in values.values() if v is None)
    assert record.query(s.filter(s.is_int()).count()).evaluate() == \
        sum(1 for v in values.values() if type(v) is int)
    assert record.query(s.filter(s.is_string()).count()).evaluate() == \
        sum(1 for v in values.values() if type(v) is str and v != "missing")
