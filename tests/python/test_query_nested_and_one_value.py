"""Three paths held to the general one on records with gaps (missing
attributes, Nulls, values of another kind, failures of several kinds, entities
removed), at sizes around one batch and above the morsel size:

- grouping inside many groups at once, against the same grouping with the key
  given as a series (asked by index, group by group);
- an aggregate compared with every element inside a lane that splits into
  morsels (the aggregate evaluated once), against the aggregate given as a
  series (the lane then read in one pass);
- variance and standard deviation of a lane read in morsels, against the same
  lane read in one pass, and inside groups longer than a run of the fold.

Same values, order, failures and texts. The width-sensitive cases run again in
children whose CPU affinity is fixed at two CPUs and at full width."""

import functools
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import ABSENT, CPUS, gap_cell, lines_at_widths, needs_two_cpus

E = q.edges
TEXTS = ["north", "south", "", "a text longer than sixteen bytes", "another text of more than sixteen"]

# id: (nodes, edges, share missing, share Null, share of another kind, share of edges removed)
CONFIGS = {
    "one-batch": (30, 255, 0.1, 0.1, 0.02, 0.0),
    "two-batches-removed": (60, 257, 0.1, 0.1, 0.02, 0.1),
    # Above 65,536 edges after the removals: read in morsels.
    "morsels-removed": (3000, 72_000, 0.05, 0.05, 0.002, 0.05),
}


def _record(nodes, edges, missing, null, wrong, removed):
    rng = random.Random(nodes * 7 + edges)
    kinds = {
        "int": (lambda r: r.randrange(-3, 6), "oops"),
        # Ints and Floats holding the same integers: keys that meet.
        "number": (lambda r: r.choice([r.randrange(4), float(r.randrange(4)), 0.5]), "x"),
        "text": (lambda r: r.choice(TEXTS), 7),
        "x": (lambda r: r.randrange(200), "far"),
        "d": (lambda r: r.randrange(-50, 400), "late"),
    }
    rows = []
    for _ in range(edges):
        row = {}
        for name, (make, other) in kinds.items():
            cell = gap_cell(rng, make, other, missing, null, wrong)
            if cell is not ABSENT:
                row[name] = cell
        row["flag"] = rng.random() < 0.5
        rows.append(row)
    ends = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
    nodes_rows = [(i, {"city": rng.choice(TEXTS[:3])} if rng.random() < 0.9 else {}) for i in range(nodes)]
    record = rz.quorvel.PyQuorvel().add_nodes(nodes_rows).add_edges(
        [(s, t, row) for (s, t), row in zip(ends, rows)])
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in gone])
    return record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


def _plain(value):
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, q.PyGroupedResult):
        return ("groups", [(_plain(k), _plain(value[k])) for k in value.keys()],
                [_plain(f) for f in value.key_failures])
    if type(value).__name__ == "PyResultView":
        return [tuple(_plain(p) for p in e) if isinstance(e, tuple) else _plain(e) for e in value]
    return repr(value)


def _read(record, expression):
    try:
        return _plain(record.query(expression).evaluate())
    except Exception as error:  # a query that raises must raise the same on both paths
        return ("raised", type(error).__name__, str(error))


def _spelled(record, spell):
    try:
        expression = spell()
    except TypeError as error:  # a spelling refused is refused on both paths
        return ("refused", str(error))
    return _read(record, expression)


def _inner_keys():
    """Keys of the inner grouping, of every kind, with failures of several kinds."""
    return {
        "int": lambda: E().attribute("int"),
        "number": lambda: E().attribute("number"),
        "text": lambda: E().attribute("text"),
        "made-text": lambda: E().attribute("text").add("!"),
        "mask": lambda: E().attribute("int").greater_than(1),
        "target": lambda: E().via_target_node(),
        "source-index": lambda: E().via_source_node().index(),
        "target-city": lambda: E().via_target_node().attribute("city"),
        "failures-dropped": lambda: E().attribute("int").multiply(2).on_error_drop(),
    }


INNER_KEYS = _inner_keys()

NESTED = {
    "count": lambda s, o, k: s.group_by(o).group_by(k).count(),
    "keys-only": lambda s, o, k: s.group_by(o).group_by(k),
    "mean": lambda s, o, k: s.group_by(o).group_by(k).mean(),
    "key-errors": lambda s, o, k: s.group_by(o).group_by(k).key_errors(),
    "three-levels": lambda s, o, k: s.group_by(E().attribute("flag")).group_by(o).group_by(k).count(),
    "dropped-then-ungrouped": lambda s, o, k: s.group_by(o).group_by(k).on_key_error_drop().count().ungroup(),
}


def _outer_keys():
    return {"target": lambda: E().via_target_node(), "text": lambda: E().attribute("text")}


def _subjects():
    x = lambda: E().attribute("x")
    return {
        "edges": lambda: E(),
        "values": lambda: E().attribute("d"),
        "narrowed": lambda: E().attribute("d").filter(x().greater_than(100)),
    }


def _nested_differences(record, keys, shapes=tuple(NESTED), subjects=None):
    out = {}
    for sname, subject in _subjects().items():
        if subjects and sname not in subjects:
            continue
        for oname, outer in _outer_keys().items():
            for kname in keys:
                for shape in shapes:
                    spell = NESTED[shape]
                    key = INNER_KEYS[kname]()
                    ours, general = (_spelled(record, lambda: spell(subject(), outer(), k))
                                     for k in (key, record.query(key)))
                    if ours != general:
                        out[f"{sname}/{oname}/{kname}/{shape}"] = f"{str(ours)[:300]} where by index {str(general)[:300]}"
    return out


@pytest.mark.parametrize("config", [c for c in CONFIGS if c != "morsels-removed"])
@pytest.mark.parametrize("key", list(INNER_KEYS))
def test_grouping_inside_many_groups_answers_as_group_by_group(config, key):
    differences = _nested_differences(_records(config), [key])
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


@pytest.mark.parametrize("key", ["number", "made-text", "mask", "target", "failures-dropped"])
def test_grouping_inside_many_groups_of_a_large_lane_answers_as_group_by_group(key):
    differences = _nested_differences(_records("morsels-removed"), [key], ("count", "key-errors"),
                                      ("values", "narrowed"))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


def _one_value_shapes(record):
    """(id, spelling of an aggregate `a` given as an expression or a series):
    masks holding it, used once and repeated as a filter and narrowed keys."""
    x = lambda: E().attribute("x")
    src, tgt = E().via_source_node, E().via_target_node
    at = lambda a: x().equal_to(a)
    return {
        "mask": (lambda: x().max(), lambda a: at(a)),
        "filter-count": (lambda: x().max(), lambda a: E().filter(at(a)).count()),
        "narrowed-keys": (lambda: x().max(), lambda a: E().filter(at(a)).group_by(src().filter(at(a))).group_by(
            tgt().filter(at(a))).count()),
        "plain-keys": (lambda: x().max(), lambda a: E().filter(at(a)).group_by(src()).group_by(tgt()).count()),
        "above-mean": (lambda: x().on_error_drop().mean(), lambda a: x().filter(x().greater_than(a)).sum()),
        "text-key-narrowed": (lambda: x().on_error_drop().min(), lambda a: E().filter(at(a)).group_by(
            E().attribute("text").filter(at(a))).count()),
        # x holds failures: the aggregate fails, and so does every element.
        "failing": (lambda: x().max().on_error_raise(), lambda a: x().greater_than(a)),
        # Of no element: each element misses its argument.
        "empty": (lambda: x().filter(x().greater_than(10**6)).max(), lambda a: x().less_than(a)),
    }


def _one_value_differences(record):
    out = {}
    for name, (aggregate, spell) in _one_value_shapes(record).items():
        ours = _read(record, spell(aggregate()))
        general = _read(record, spell(record.query(aggregate())))
        if ours != general:
            out[name] = f"{str(ours)[:300]} where in one pass {str(general)[:300]}"
    return out


@pytest.mark.parametrize("config", list(CONFIGS))
def test_an_aggregate_inside_a_lane_answers_as_in_one_pass(config):
    differences = _one_value_differences(_records(config))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


def test_an_aggregate_drawn_at_random_is_drawn_once_for_the_lane():
    # Every element is compared with the same draw: the count is that of one value.
    record = _records("morsels-removed")
    x = E().attribute("x").on_error_drop()
    drawn = record.query(x.filter(x.equal_to(x.discard_index().random())).n_unique()).evaluate()
    assert drawn == 1


def _spread_differences(record):
    d = E().attribute("d")
    plain = d.on_error_drop()
    flag = E().attribute("flag")
    out = {}
    for name in ("std", "var"):
        fold = lambda lane: getattr(lane, name)()
        # Failures kept (a missing `d` fails its element), and a lane without them.
        for lname, (values, ok) in {"failures": (d, d.is_int()), "plain": (plain, plain.is_int())}.items():
            ours = _read(record, fold(values.filter(ok)))
            general = _read(record, fold(values.filter(record.query(ok))))
            if ours != general:
                out[f"{name}/{lname}"] = f"{ours} where in one pass {general}"
        # Two groups longer than a run of the fold, and each group's lane alone.
        lane = plain.filter(plain.is_int())
        grouped = record.query(fold(lane.group_by(flag))).evaluate()
        for truth in (False, True):
            alone = _read(record, fold(lane.filter(flag.equal_to(truth))))
            if _plain(grouped[truth]) != alone:
                out[f"{name}/group {truth}"] = f"{_plain(grouped[truth])} where the lane alone gives {alone}"
    return out


@pytest.mark.parametrize("config", list(CONFIGS))
def test_spread_in_morsels_and_in_groups_answers_as_one_pass(config):
    differences = _spread_differences(_records(config))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


def test_spread_of_a_long_lane_is_close_to_the_exact_one():
    import statistics

    record = _records("morsels-removed")
    d = E().attribute("d")
    lane = d.on_error_drop().filter(d.on_error_drop().is_int())
    values = [v[1] if isinstance(v, tuple) else v for v in record.query(lane).evaluate()]
    ours = record.query(lane.std()).evaluate()
    assert ours == pytest.approx(statistics.stdev(values), rel=1e-12)


WIDTHS = {"two": CPUS[:2], "full": CPUS}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_nested_and_one_value as t
record = t._records("morsels-removed")
print(repr(sorted(t._one_value_differences(record).items())))
print(repr(sorted(t._spread_differences(record).items())))
print(repr(sorted(t._nested_differences(record, ["text"], ("count",), ("narrowed",)).items())))
x = t.E().attribute("d").on_error_drop()
print(repr(t._read(record, x.filter(x.is_int()).std())))
"""


@needs_two_cpus
def test_the_morsel_paths_answer_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS)
    for lines in outputs.values():
        assert lines[:3] == ["[]", "[]", "[]"], lines[:3]
    assert outputs["two"][3] == outputs["full"][3]
