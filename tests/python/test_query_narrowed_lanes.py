"""A lane narrowed by a kind test of its own values (`x.filter(x.is_null().not_())`,
`x.filter(x.is_int())`, negated or not) is answered from the lane's own batches.
Held to the general path, the same mask given as a series (read by index, the
lane in one pass), and to plain Python over the lane's elements, on records with
gaps: missing attributes, Nulls, values of another kind, failures of several
kinds (missing, a text added to a number, division by zero), node, edge and
traversed lanes, lanes already narrowed, sizes around one batch and above the
morsel size, entities removed. Same values, order, failures and texts; the
aggregates over the narrowed lanes, grouped too; the same at two CPUs and at
full width."""

import functools
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import ABSENT, CPUS, comparable, gap_cell, is_answer, lines_at_widths, needs_two_cpus, read

N, E = q.nodes, q.edges
TESTS = ("is_null", "is_int", "is_float", "is_string", "is_bool")
FOLDS = ("count", "sum", "mean", "min", "max", "var", "std", "median")

# id: (nodes, edges, share missing, share Null, share of another kind, share of edges removed)
CONFIGS = {
    "one-batch": (40, 256, 0.1, 0.15, 0.05, 0.0),
    "batches-removed": (300, 1500, 0.1, 0.15, 0.05, 0.2),
    "no-nulls": (50, 700, 0.0, 0.0, 0.0, 0.1),
    # Every value present, of its column's kind: leaves whose cells are held compact beside Nulls.
    "nulls-only": (60, 1500, 0.0, 0.15, 0.0, 0.2),
    # Above 65,536 edges after the removals: read in morsels.
    "morsels-removed": (2000, 70_000, 0.03, 0.05, 0.002, 0.05),
    "morsels-nulls": (2000, 70_000, 0.0, 0.05, 0.0, 0.05),
    # Leaves of one kind with gaps (no Null, no other kind); every value Null.
    "gaps-typed": (60, 1500, 0.15, 0.0, 0.0, 0.1),
    "all-null": (30, 600, 0.1, 1.0, 0.0, 0.1),
}
LONG = ("morsels-removed", "morsels-nulls")


def _record(nodes, edges, missing, null, wrong, removed):
    rng = random.Random(nodes * 11 + edges)
    kinds = {
        "i": (lambda r: r.randrange(-40, 90), "text"),
        "f": (lambda r: r.uniform(-5.0, 5.0), 3),
        "t": (lambda r: r.choice(["north", "", "a text longer than sixteen bytes"]), 2.5),
        "b": (lambda r: r.random() < 0.4, 1),
        "z": (lambda r: r.randrange(3), "none"),  # a divisor, zero often
    }

    def row():
        out = {}
        for name, (make, other) in kinds.items():
            cell = gap_cell(rng, make, other, missing, null, wrong)
            if cell is not ABSENT:
                out[name] = cell
        out["k"] = rng.randrange(4)
        return out

    ends = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
    record = rz.quorvel.PyQuorvel().add_nodes([(n, row()) for n in range(nodes)]).add_edges(
        [(s, t, row()) for s, t in ends])
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in gone])
    return record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


SUBJECTS = {
    "ints": lambda: E().attribute("i"),
    "floats": lambda: E().attribute("f"),
    "texts": lambda: E().attribute("t"),
    "bools": lambda: E().attribute("b"),
    "ints-dropped": lambda: E().attribute("i").on_error_drop(),
    "added": lambda: E().attribute("i").add(1),
    "divided": lambda: E().attribute("i").divide(E().attribute("z")),
    "narrowed": lambda: E().attribute("i").filter(E().attribute("k").greater_than(0)),
    "nodes": lambda: N().attribute("f"),
    "traversed": lambda: E().via_source_node().attribute("i"),
}


def _masks(x):
    """Each kind test of `x`, under no, one and two negations."""
    for test in TESTS:
        mask = getattr(x, test)()
        for negations in range(3):
            yield f"{test}{'.not_()' * negations}", mask
            mask = mask.not_()


def _differences(record, subject, folds=FOLDS, grouped=("count", "std", "median", "sum")):
    """Where the narrowed lane, its folds and its grouped folds differ from the general path;
    and how many answers (not failures) were compared."""
    out, answers = {}, 0
    key = E().attribute("k") if subject != "nodes" else N().attribute("k")
    for name, mask in _masks(SUBJECTS[subject]()):
        x = SUBJECTS[subject]()
        ours, general = x.filter(mask), x.filter(record.query(mask))
        shapes = {"lane": (ours, general)}
        for fold in folds:
            shapes[fold] = (getattr(ours, fold)(), getattr(general, fold)())
        for fold in grouped:
            shapes[f"by k {fold}"] = (getattr(ours.group_by(key), fold)(), getattr(general.group_by(key), fold)())
        for shape, (a, b) in shapes.items():
            mine, theirs = read(record, a), read(record, b)
            answers += is_answer(mine)
            if mine != theirs:
                out[f"{name} {shape}"] = f"{mine!r:.300} where the general path gives {theirs!r:.300}"
    return out, answers


@pytest.mark.parametrize("subject", list(SUBJECTS))
@pytest.mark.parametrize("config", [c for c in CONFIGS if c not in LONG])
def test_a_lane_narrowed_by_its_own_kind_answers_as_the_general_path(config, subject):
    differences, answers = _differences(_records(config), subject)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answers >= (20 if config == "all-null" else 60)


@pytest.mark.parametrize("subject", ["ints", "floats", "divided", "narrowed"])
@pytest.mark.parametrize("config", LONG)
def test_a_long_lane_narrowed_by_its_own_kind_answers_as_the_general_path(config, subject):
    differences, answers = _differences(_records(config), subject, grouped=("std", "median"))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answers >= 60


def _kind(value):
    if value is None:
        return "is_null"
    return {bool: "is_bool", int: "is_int", float: "is_float", str: "is_string"}[type(value)]


@pytest.mark.parametrize("config", list(CONFIGS))
@pytest.mark.parametrize("subject", ["ints", "texts", "ints-dropped", "divided", "narrowed"])
def test_a_lane_narrowed_by_its_own_kind_keeps_what_python_keeps(config, subject):
    # Failed elements stay, in their places, with their own texts.
    record = _records(config)
    x = SUBJECTS[subject]()
    elements = list(record.query(x).evaluate())
    for test in TESTS:
        for negated in (False, True):
            mask = getattr(x, test)()
            ours = comparable(record.query(x.filter(mask.not_() if negated else mask)).evaluate())
            expected = [tuple(map(comparable, e)) for e in elements
                        if isinstance(e[1], BaseException) or (_kind(e[1]) == test) != negated]
            assert ours == expected, f"{test} negated={negated}"


WIDTHS = {"two": CPUS[:2], "full": CPUS}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_narrowed_lanes as t
for config in t.LONG:
    record = t._records(config)
    print(repr(sorted(t._differences(record, "ints", grouped=("std",))[0].items())))
    # Edge indices differ from one process to the next, and failures name them: lanes without failures.
    for name, test in (("i", "is_int"), ("f", "is_float"), ("z", "is_int")):
        x = t.E().attribute(name).on_error_drop()
        masks = [getattr(x, test)(), getattr(x, test)().not_().not_()]
        if config == "morsels-nulls":  # every value of its column's kind: the Nulls alone left out
            masks.append(x.is_null().not_())
        for mask in masks:
            for fold in ("std", "var", "median", "mean", "sum"):
                print(name, fold, repr(t.read(record, getattr(x.filter(mask), fold)())))
            print(name, repr(t.read(record, x.filter(mask).group_by(t.E().attribute("k")).std())))
"""


@needs_two_cpus
def test_a_narrowed_lane_answers_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS)
    for lines in outputs.values():
        assert len(lines) == 37 + 55 and lines[0] == lines[37] == "[]", lines[:1] + lines[37:38]
    assert outputs["two"] == outputs["full"]


# Loaded from a table: leaves of the column's kind, their Nulls in a bitmap (a
# first value Null leaves them typed), read in place by a fold over the narrowed
# lane. Valid values about one 16,384-run of a variance, and a morsel; then the
# same after removals and with edges added without the attributes.
# id: (edges, share Null, share of edges removed, edges added without attributes)
TABLES = {
    "about-a-run": (16_900, 0.03, 0.0, 0),
    "a-morsel-removed": (34_000, 0.02, 0.03, 300),
    "morsels-added": (70_000, 0.01, 0.02, 2000),
}
# Each made with `m` applied to the masks it holds itself: the expression, or on the
# general path the series of it.
TABLE_SUBJECTS = {
    "ints": lambda m: E().attribute("i"),
    "floats": lambda m: E().attribute("f"),
    "ints-dropped": lambda m: E().attribute("i").on_error_drop(),
    "whole-floats-dropped": lambda m: E().attribute("m").on_error_drop(),
    # Narrowed by the kind of another attribute: of one kind, of mixed kinds, missing on some.
    "ints where f is valid": lambda m: E().attribute("i").filter(m(E().attribute("f").is_null().not_())),
    "floats where m is a float": lambda m: E().attribute("f").filter(m(E().attribute("m").is_float())),
    "ints-dropped where m is no float": lambda m: E().attribute("i").on_error_drop().filter(
        m(E().attribute("m").is_float().not_())),
    "ints where k is an int, dropped": lambda m: E().attribute("i").filter(m(E().attribute("k").is_int())).on_error_drop(),
    # A missing value fails where the mask is false too.
    "ints where k is Null": lambda m: E().attribute("i").filter(m(E().attribute("k").is_null())),
}
TABLE_MASKS = {
    "valid": lambda x: x.is_null().not_(),
    "ints": lambda x: x.is_int(),
    "floats": lambda x: x.is_float(),
    "valid twice negated": lambda x: x.is_null().not_().not_().not_(),
}


@functools.cache
def _table_record(config):
    import polars as pl

    edges, null, removed, bare = TABLES[config]
    rng = random.Random(edges)
    gapped = lambda make: [None if rng.random() < null else make() for _ in range(edges)]
    frame = pl.DataFrame({
        "s": [rng.randrange(300) for _ in range(edges)], "t": [rng.randrange(300) for _ in range(edges)],
        "i": gapped(lambda: rng.randrange(-10**6, 10**6)), "f": gapped(lambda: rng.uniform(-1e3, 1e3)),
        # Floats that are whole: a sum in another order gives the same, a variance need not.
        "m": gapped(lambda: float(rng.randrange(10**9))),
        "k": [rng.randrange(4) for _ in range(edges)],
    })
    record = rz.quorvel.PyQuorvel().add_nodes([(n, {}) for n in range(300)]).add_edges((frame, "s", "t"))
    if bare:
        # Leaves of two kinds (their cells full values): a Float among Ints, a text among Floats.
        indices = record.edge_indices()
        record = record.set_edge_attributes(indices[::700], {"i": 0.5}).set_edge_attributes(indices[::500], {"m": "x"})
        record = record.add_edges([(rng.randrange(300), rng.randrange(300), {"k": 0}) for _ in range(bare)])
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in gone])
    return record


def _table_answers(record, subjects=TABLE_SUBJECTS):
    """(name, ours, the general path's) of each fold and grouped fold of each narrowed lane."""
    for subject, make in subjects.items():
        for test, mask in TABLE_MASKS.items():
            x, y = make(lambda e: e), make(record.query)
            ours, general = x.filter(mask(x)), y.filter(record.query(mask(y)))
            for fold in FOLDS:
                yield f"{subject} {test} {fold}", read(record, getattr(ours, fold)()), read(record, getattr(general, fold)())
            key = E().attribute("k")
            yield (f"{subject} {test} by k std", read(record, ours.group_by(key).std()),
                   read(record, general.group_by(key).std()))


@pytest.mark.parametrize("config", list(TABLES))
def test_a_lane_of_a_table_narrowed_by_its_own_kind_folds_as_the_general_path(config):
    record = _table_record(config)
    answers = list(_table_answers(record))
    differences = [f"{name}: {mine!r:.200} where the general path gives {theirs!r:.200}"
                   for name, mine, theirs in answers if mine != theirs]
    assert not differences, "\n".join(differences)
    assert sum(is_answer(mine) for _, mine, _ in answers) >= 200
    # The failure of a missing value is kept where nothing drops it.
    if TABLES[config][3]:
        assert read(record, E().attribute("i").filter(E().attribute("i").is_int()).std())[0] == "MissingAttributeError"


TABLE_CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_narrowed_lanes as t
for config in t.TABLES:
    for name, mine, theirs in t._table_answers(t._table_record(config)):
        # Edge indices differ from one process to the next, and failures name them: their kinds.
        print(config, name, repr(mine[0] if isinstance(mine, tuple) else mine), mine == theirs)
"""


@needs_two_cpus
def test_a_lane_of_a_table_narrowed_by_its_own_kind_folds_alike_at_one_and_three_cpus():
    outputs = lines_at_widths(TABLE_CHILD, {"one": CPUS[:1], "three": CPUS[:3]})
    assert len(outputs["one"]) == len(TABLES) * len(TABLE_SUBJECTS) * len(TABLE_MASKS) * (len(FOLDS) + 1)
    assert all(line.endswith(" True") for line in outputs["one"])
    assert outputs["one"] == outputs["three"]
