"""Queries over attributes with gaps (missing keys, Nulls, values of another kind)
give on a record stored as typed leaves exactly what they give on the same record
stored as mixed leaves, which every read takes through dynamic values: the same
values, in the same order, with the same failures (kind and text) at the same
positions.

The twin record is the same record with one node per 64 addresses given a value
of another kind and then its own attributes back: a leaf that once held two kinds
stays mixed, so every leaf of every attribute is read the general way, while
entities, addresses and content are those of the typed record."""

import datetime as dt
import random

import polars as pl
import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyEdgeDirection
from shared import is_answer, read

BASE_TIME = dt.datetime(2020, 1, 1)
TEXTS = ["north", "south", "", "east", "a text longer than sixteen bytes", "west"]

# Per kind: a value maker, a literal to compare with, a replacement value and
# the value of another kind that makes a leaf mixed (also used as a wrong-kind value).
KINDS = {
    # Floats are quarters, so sums are exact whatever order they are added in.
    "int": (lambda rng: rng.randrange(-20, 100), 50, -1, "oops"),
    "float": (lambda rng: rng.randrange(-80, 400) / 4, 40.0, 0.5, "oops"),
    "text": (lambda rng: rng.choice(TEXTS), "m", "none", 7),
    "bool": (lambda rng: rng.random() < 0.5, False, True, 3),
    "datetime": (lambda rng: BASE_TIME + dt.timedelta(seconds=rng.randrange(10**7)),
                 BASE_TIME + dt.timedelta(seconds=5 * 10**6), BASE_TIME, 1.5),
    "duration": (lambda rng: dt.timedelta(seconds=rng.randrange(10**6)), dt.timedelta(seconds=5 * 10**5),
                 dt.timedelta(0), "oops"),
}
KEY = "city"  # a text key with gaps, for the groupings

# id: (nodes, share missing, share Null, share of another kind, share of nodes removed)
CONFIGS = {
    "one-leaf": (255, 0.1, 0.1, 0.0, 0.0),
    "two-leaves": (257, 0.3, 0.2, 0.0, 0.0),
    "all-missing": (300, 1.0, 0.0, 0.0, 0.0),
    "all-null": (300, 0.0, 1.0, 0.0, 0.0),
    "wrong-kinds-removed": (1200, 0.1, 0.1, 0.02, 0.2),
    # Loaded from a Polars frame, its nulls as Nulls (a frame has no missing cells).
    "polars-nulls-removed": (1000, 0.0, 0.2, 0.0, 0.2),
    # Above 65,536 nodes after the removals: evaluated in morsels.
    "morsels-removed": (68_000, 0.1, 0.1, 0.001, 0.03),
}
# Over morsels every query runs on one attribute, with every sort of gap (the
# split does not depend on the kind); on the others only the folds, whose states
# merge by kind.
MORSEL_CONFIGS = {"morsels-removed"}
FROM_POLARS = {"polars-nulls-removed"}
MORSEL_EVERY_QUERY = "int-both"
MORSEL_FOLDS = {"replace-then-sum", "count-present", "mean-present", "count-nulls", "sum-not-null", "sum-of-kind",
                "count-of-kind", "sum", "drop-count", "drop-sum", "drop-mean", "drop-min", "drop-max",
                "drop-filter-count"}


# Each kind is stored three ways: with the config's share of missing values only,
# of Nulls only, and with both plus its share of values of another kind.
GAPS = ("missing", "nulls", "both")


def _name(kind, gap):
    return f"{kind}-{gap}"


_ABSENT = object()


def _column(rng, size, make, other, missing, null, wrong):
    """One attribute's cells: `_ABSENT` (no key), None (Null), a value of another
    kind, or one of 500 values of its own kind, in the given shares."""
    values = [make(rng) for _ in range(500)]
    present = 1.0 - missing - null - wrong
    weights = [missing, null, wrong] + [present / len(values)] * len(values)
    return rng.choices([_ABSENT, None, other, *values], weights, k=size)


def _attributes(rng, size, missing, null, wrong):
    """Each node's attribute dict: every kind in its three gap styles, and the key."""
    shares = {"missing": (missing, 0.0, 0.0), "nulls": (0.0, null, 0.0), "both": (missing, null, wrong)}
    columns = {_name(kind, gap): _column(rng, size, make, other, *shares[gap])
               for kind, (make, _, _, other) in KINDS.items() for gap in GAPS}
    columns[KEY] = _column(rng, size, lambda r: r.choice(TEXTS[:4]), 1, missing, null, 0.0)
    return [{name: cell for name, cell in zip(columns, cells) if cell is not _ABSENT}
            for cells in zip(*columns.values())]


def _twins(size, missing, null, wrong, removed, from_polars=False):
    """The typed record and its mixed twin, the same content in both."""
    rng = random.Random(size * 7 + int(missing * 100) + int(removed * 1000))
    rows = _attributes(rng, size, missing, null, wrong)
    edges = [(rng.randrange(size), rng.randrange(size), {}) for _ in range(size)]
    if from_polars:
        columns = {name: [row[name] for row in rows] for name in rows[0]}
        nodes = (pl.DataFrame({"id": range(size), **columns}), "id")
    else:
        nodes = list(enumerate(rows))
    typed = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    marked = list(range(0, size, 64))
    others = {_name(kind, gap): KINDS[kind][3] for kind in KINDS for gap in GAPS}
    mixed = typed.set_node_attributes(marked, others | {KEY: 1})
    for n in marked:
        mixed = mixed.replace_node_attributes([n], rows[n])
    gone = rng.sample(range(size), int(size * removed))
    if gone:
        typed, mixed = typed.remove_nodes(gone), mixed.remove_nodes(gone)
    return typed, mixed


_RECORDS = {}


def _records(config):
    if config not in _RECORDS:
        _RECORDS[config] = _twins(*CONFIGS[config], from_polars=config in FROM_POLARS)
    return _RECORDS[config]


def _kind_test(name):
    return {"int": "is_int", "float": "is_float", "text": "is_string", "bool": "is_bool",
            "datetime": "is_datetime", "duration": "is_duration"}[name]


def _queries():
    """(id, query of (attribute name, kind)): the folds, filters, tests, policies,
    groupings and traversals over an attribute with gaps."""
    n = q.nodes

    def at(a):
        return n().attribute(a)

    def dropped(a):
        return at(a).on_error_drop()

    def present(a):
        return n().filter(n().has_attribute(a))

    def out_targets(a):
        edges = n().via_edges(PyEdgeDirection.Outgoing)
        return edges, edges.via_target_node().attribute(a)

    cases = {
        "values": lambda a, k: at(a),
        "drop": lambda a, k: dropped(a),
        "replace": lambda a, k: at(a).on_error_replace(KINDS[k][2]),
        "replace-null": lambda a, k: at(a).on_error_replace(None),
        "replace-then-sum": lambda a, k: at(a).on_error_replace(KINDS[k][2]).sum(),
        "errors": lambda a, k: at(a).errors().kind().name(),
        "is-null": lambda a, k: at(a).is_null(),
        "is-not-null": lambda a, k: at(a).is_null().not_(),
        "has-attribute": lambda a, k: n().has_attribute(a),
        "count-present": lambda a, k: present(a).count(),
        "mean-present": lambda a, k: present(a).attribute(a).mean(),
        "count-nulls": lambda a, k: at(a).filter(at(a).is_null()).count(),
        "sum-not-null": lambda a, k: at(a).filter(at(a).is_null().not_()).sum(),
        "sum-of-kind": lambda a, k: at(a).filter(getattr(at(a), _kind_test(k))()).sum(),
        "count-of-kind": lambda a, k: at(a).filter(getattr(at(a), _kind_test(k))()).count(),
        "sum": lambda a, k: at(a).sum(),
        "drop-count": lambda a, k: dropped(a).count(),
        "drop-sum": lambda a, k: dropped(a).sum(),
        "drop-mean": lambda a, k: dropped(a).mean(),
        "drop-min": lambda a, k: dropped(a).min(),
        "drop-max": lambda a, k: dropped(a).max(),
        "greater": lambda a, k: at(a).greater_than(KINDS[k][1]),
        "drop-filter": lambda a, k: dropped(a).filter(dropped(a).greater_than(KINDS[k][1])),
        "drop-filter-count": lambda a, k: dropped(a).filter(dropped(a).greater_than(KINDS[k][1])).count(),
        "filter-nodes": lambda a, k: n().filter(dropped(a).greater_than(KINDS[k][1]).on_missing_drop()),
        "filter-nodes-uncovered": lambda a, k: n().filter(dropped(a).greater_than(KINDS[k][1])),
        # What a filter on another attribute leaves: addresses not consecutive, gaps among them.
        "filtered-by-key": lambda a, k: n().filter(n().has_attribute(KEY)).attribute(a),
        "filtered-by-key-drop": lambda a, k: n().filter(n().has_attribute(KEY)).attribute(a).on_error_drop(),
        "is-kind": lambda a, k: getattr(at(a), _kind_test(k))(),
        "is-int": lambda a, k: at(a).is_int(),
        **{f"count-{test}": (lambda test: lambda a, k: dropped(a).filter(getattr(dropped(a), test)()).count())(test)
           for test in ("is_int", "is_float", "is_string", "is_bool", "is_datetime", "is_duration", "is_null")},
        "group-by-self-count": lambda a, k: (lambda c: c.group_by(c).count().ungroup_keyed())(dropped(a)),
        "group-by-self-failures": lambda a, k: n().group_by(at(a)).count(),
        "grouped-drop-max": lambda a, k: dropped(a).group_by(at(KEY)).on_key_error_drop().max().ungroup_keyed(),
        "target-values": lambda a, k: out_targets(a)[1],
        # The mean for numbers, the maximum where a mean would fail in every group.
        "target-fold-by-source": lambda a, k: (lambda e, t: getattr(
            t.on_error_drop().group_by(e.via_source_node()), "mean" if k in ("int", "float") else "max")()
            .ungroup_keyed())(*out_targets(a)),
        "target-count-by-source": lambda a, k: (lambda e, t: t.on_error_drop().group_by(e.via_source_node())
                                                .count().ungroup_keyed())(*out_targets(a)),
    }
    return list(cases.items())


QUERIES = _queries()


def _first_difference(typed, mixed):
    if isinstance(typed, list) and isinstance(mixed, list):
        for at, (left, right) in enumerate(zip(typed, mixed)):
            if left != right:
                return f"element {at}: {left} where the general path gives {right}"
        if len(typed) != len(mixed):
            return f"{len(typed)} elements where the general path gives {len(mixed)}"
    return f"{str(typed)[:300]} where the general path gives {str(mixed)[:300]}"


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("config", list(CONFIGS))
def test_typed_leaves_answer_as_mixed_leaves(config, kind, gap):
    typed, mixed = _records(config)
    attribute = _name(kind, gap)
    every = config not in MORSEL_CONFIGS or attribute == MORSEL_EVERY_QUERY
    differences = {}
    for name, query in QUERIES:
        if not every and name not in MORSEL_FOLDS:
            continue
        expression = query(attribute, kind)
        answers = read(typed, expression), read(mixed, expression)
        if answers[0] != answers[1]:
            differences[name] = _first_difference(*answers)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


# Grouping by a text key with gaps, over the nodes.
KEY_QUERIES = {
    "count-per-key": lambda: (lambda c: c.group_by(c).count().ungroup_keyed())(
        q.nodes().attribute(KEY).on_error_drop()),
    "key-failures": lambda: q.nodes().group_by(q.nodes().attribute(KEY)).count(),
    "key-failures-dropped": lambda: q.nodes().group_by(q.nodes().attribute(KEY)).on_key_error_drop().count(),
}


@pytest.mark.parametrize("query", KEY_QUERIES.values(), ids=KEY_QUERIES.keys())
@pytest.mark.parametrize("config", list(CONFIGS))
def test_grouping_by_a_key_with_gaps_answers_as_mixed_leaves(config, query):
    typed, mixed = _records(config)
    answer = read(typed, query())
    assert answer == read(mixed, query())
    assert is_answer(answer), answer  # two paths failing alike would prove nothing
