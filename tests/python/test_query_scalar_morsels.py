"""Aggregates over a lane that splits into morsels, at the root and as one value
inside another lane (compared with every element, used as a filter and as
narrowed keys), held to the same aggregate folded in one pass: the lane read
through a filter whose mask is a series, which never splits.

Records with gaps (missing attributes, Nulls, values of another kind, division
by zero, entities removed), at sizes around one batch, just under the size that
splits and above it; one column fails only late in the lane, so the failure
reported is the first in lane order and not that of the earliest morsel. Same
values, failures and texts, at two CPUs and at full width; the flights question
that repeats a mask holding an aggregate, against plain Python."""

import random
from collections import defaultdict

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import CPUS, is_answer, lines_at_widths, needs_two_cpus, read

E = q.edges
_ABSENT = object()

# id: (edges, share of each gap: missing, Null, another kind; share of edges removed)
CONFIGS = {
    "255": (255, 0.05, 0.05, 0.01, 0.0),
    "257-removed": (257, 0.05, 0.05, 0.01, 0.1),
    "just-under-a-split": (65_535, 0.01, 0.01, 0.001, 0.0),
    "two-morsels-removed": (70_000, 0.01, 0.01, 0.001, 0.05),
    "many-morsels-removed": (110_000, 0.002, 0.002, 0.0002, 0.1),
}
# Under the size that splits both sides are one pass: a few lanes suffice there.
LANES = {"just-under-a-split": ["ints", "late-failures", "masks", "filtered-edges"]}


def _cell(rng, make, other, missing, null, wrong):
    x = rng.random()
    if x < missing:
        return _ABSENT
    if x < missing + null:
        return None
    if x < missing + null + wrong:
        return other
    return make(rng)


def _record(edges, missing, null, wrong, removed):
    rng = random.Random(edges * 31 + int(removed * 100))
    kinds = {
        "int": (lambda r: r.randrange(-3, 6), "oops"),
        # Ints and Floats: a Float sum does not merge across morsels.
        "number": (lambda r: r.choice([r.randrange(4), r.random() * 3, 0.5]), "x"),
        "x": (lambda r: r.randrange(200), "far"),
        "z": (lambda r: r.randrange(5), 1.5),
    }
    rows = []
    for i in range(edges):
        row = {}
        for name, (make, other) in kinds.items():
            cell = _cell(rng, make, other, missing, null, wrong)
            if cell is not _ABSENT:
                row[name] = cell
        # Whole but for a few cells late in the lane: a text at 60% and 85%, a
        # Null at 70%, missing at 90%.
        late = edges and i / edges
        if late == 0 or abs(late - 0.9) >= 0.5 / edges:
            row["late"] = "late" if any(abs(late - p) < 0.5 / edges for p in (0.6, 0.85)) else (
                None if abs(late - 0.7) < 0.5 / edges else rng.randrange(-1000, 1000))
        rows.append(row)
    nodes = max(3, edges // 500)
    ends = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
    record = rz.quorvel.PyQuorvel().add_nodes([(n, {}) for n in range(nodes)]).add_edges(
        [(s, t, row) for (s, t), row in zip(ends, rows)])
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in gone])
    return record


_RECORDS = {}


def _records(config):
    if config not in _RECORDS:
        _RECORDS[config] = _record(*CONFIGS[config])
    return _RECORDS[config]


def _lanes():
    """(id, lane, aggregates over it): every indexed lane kind, with failures of several kinds."""
    attribute = lambda name: E().attribute(name)
    values = ["count", "sum", "product", "max", "min", "mean", "var", "std", "median", "n_unique"]
    return {
        "ints": (lambda: attribute("int"), values),
        "numbers": (lambda: attribute("number"), values),
        "dropped": (lambda: attribute("x").on_error_drop(), values),
        "late-failures": (lambda: attribute("late"), values),
        "quotients": (lambda: attribute("x").divide(attribute("z")), values),
        "narrowed": (lambda: attribute("int").filter(attribute("int").is_int()), values),
        "masks": (lambda: attribute("int").greater_than(1), ["count", "all", "any", "n_unique"]),
        "masks-dropped": (lambda: attribute("int").greater_than(-4).on_error_drop(), ["count", "all", "any"]),
        "edges": (lambda: E(), ["count"]),
        "filtered-edges": (lambda: E().filter(attribute("x").on_error_drop().greater_than(100)), ["count"]),
        # A bare lane never splits; it answers the same either way.
        "bare": (lambda: attribute("int").discard_index(), ["count", "sum", "max"]),
    }


def _one_pass(record, lane):
    """The same lane, through a filter whose mask, a series, keeps every element: it never splits."""
    every = record.query(E().has_attribute("int").or_(E().has_attribute("int").not_()))
    return lane.filter(every)


def _uses(aggregate):
    """Spellings of an aggregate `a`: alone, and as one value inside a lane that splits
    (compared with every element; as a filter and both narrowed keys, for two)."""
    x = lambda: E().attribute("x")
    src, tgt = E().via_source_node, E().via_target_node
    uses = {"alone": lambda a: a}
    if aggregate in ("all", "any"):
        uses["compared"] = lambda a: x().greater_than(100).equal_to(a)
    elif aggregate in ("count", "sum", "max", "mean", "std", "median"):
        uses["compared"] = lambda a: x().greater_than_or_equal_to(a)
        uses["filter-count"] = lambda a: E().filter(x().less_than(a)).count()
    if aggregate in ("max", "mean"):
        uses["narrowed-keys"] = lambda a: E().filter(x().greater_than(a)).group_by(
            src().filter(x().greater_than(a))).group_by(tgt().filter(x().greater_than(a))).count()
    return uses


def _differences(record, lanes=None):
    out, answers = {}, 0
    for lname, (lane, aggregates) in _lanes().items():
        if lanes and lname not in lanes:
            continue
        for aggregate in aggregates:
            for uname, use in _uses(aggregate).items():
                try:
                    ours_query = use(getattr(lane(), aggregate)())
                    general_query = use(getattr(_one_pass(record, lane()), aggregate)())
                except TypeError:  # a spelling refused is refused both ways
                    continue
                ours, general = read(record, ours_query), read(record, general_query)
                answers += is_answer(general)
                if ours != general:
                    out[f"{lname}/{aggregate}/{uname}"] = f"{str(ours)[:300]} where in one pass {str(general)[:300]}"
    return out, answers


@pytest.mark.parametrize("config", list(CONFIGS))
def test_an_aggregate_in_morsels_answers_as_in_one_pass(config):
    differences, answers = _differences(_records(config), LANES.get(config))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answers >= (25 if config in LANES else 80)


def test_the_first_failure_in_lane_order_is_reported_past_the_first_morsels():
    # The text at 60% of the lane (edge 66,000 of 110,000, past two morsels),
    # not the Null at 70% nor the text at 85%.
    record = _records("many-morsels-removed")
    late = E().attribute("late")
    for aggregate in ("sum", "mean", "max", "min"):
        answer = read(record, getattr(late, aggregate)())
        assert answer[0] != "raised" and ":66000`" in answer[1], (aggregate, answer)


WIDTHS = {"two": CPUS[:2], "full": CPUS}

CHILD = """
import os, re, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_scalar_morsels as t
record = t._records("many-morsels-removed")
differences, answers = t._differences(record, ["numbers", "late-failures", "masks"])
print(repr(sorted(differences.items())), answers > 30)
for lane in ("numbers", "late-failures", "quotients"):
    for aggregate in ("sum", "max", "mean", "std", "median"):
        # Each child's record draws its own edge index tag.
        print(re.sub("[0-9a-f]{{16}}:", "tag:", repr(t.read(record, getattr(t._lanes()[lane][0](), aggregate)()))))
"""


@needs_two_cpus
def test_an_aggregate_in_morsels_answers_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS)
    for lines in outputs.values():
        assert lines[0] == "[] True", lines[0]
    assert outputs["two"][1:] == outputs["full"][1:]


def _flights(edges, seed, removed):
    """Flights from 3 hubs to 40 destinations, the distance fixed per route, a
    few routes at the longest distance; some flights removed."""
    rng = random.Random(seed)
    hubs, destinations = ["JFK", "LGA", "EWR"], [f"D{k:02d}" for k in range(40)]
    distance = {(h, d): rng.randrange(100, 2600) for h in hubs for d in destinations}
    for route in [("JFK", "D07"), ("EWR", "D07"), ("LGA", "D31")]:
        distance[route] = 4983
    ends = [(rng.choice(hubs), rng.choice(destinations)) for _ in range(edges)]
    record = rz.quorvel.PyQuorvel().add_nodes([(c, {}) for c in hubs + destinations]).add_edges(
        [(s, t, {"distance": distance[s, t]}) for s, t in ends])
    gone = set(rng.sample(range(edges), int(edges * removed)))
    kept = [e for i, e in enumerate(ends) if i not in gone]
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in sorted(gone)])
    return record, [(s, t, distance[s, t]) for s, t in kept]


@pytest.mark.parametrize("edges", [3_000, 70_000, 150_000], ids=["small", "two-morsels", "many-morsels"])
def test_flights_at_the_longest_distance_by_source_and_target_match_plain_python(edges):
    record, flights = _flights(edges, edges, 0.03)
    top = max(d for _, _, d in flights)
    expected = defaultdict(lambda: defaultdict(int))
    for s, t, d in flights:
        if d == top:
            expected[s][t] += 1
    x = E().attribute("distance")
    at_max = x.equal_to(x.max())
    spellings = {
        "thrice": E().filter(at_max).group_by(E().via_source_node().filter(at_max)).group_by(
            E().via_target_node().filter(at_max)).count(),
        "keys-plain": E().filter(at_max).group_by(E().via_source_node()).group_by(E().via_target_node()).count(),
    }
    for name, spelling in spellings.items():
        result = record.query(spelling).evaluate()
        got = {key: dict(result[key]) for key in result.keys()}
        assert got == {s: dict(ts) for s, ts in expected.items()}, name
    assert record.query(E().filter(at_max).count()).evaluate() == sum(
        sum(ts.values()) for ts in expected.values())
