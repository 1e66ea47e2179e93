"""The median of a lane narrowed to its numbers, against Python's median of the same
values: values spread over few bits (counted whole) and over many (selected in several
passes), Ints and Floats, beside missing attributes, Nulls and texts, at sizes of one
batch, about a run of the variance (16,384) and above the morsel size, edges removed.
The same answers at one, two, three CPUs and at full width."""

import functools
import math
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import ABSENT, CPUS, gap_cell, lines_at_widths, needs_two_cpus

E = q.edges

# id: (edges, the cell of a present value)
SPREADS = {
    "few-bits-ints": (70_000, lambda r: r.randrange(-40, 400)),
    "many-bits-ints": (70_000, lambda r: round(r.lognormvariate(6.0, 1.6))),
    "wide-ints": (16_500, lambda r: r.randrange(-2**48, 2**48)),
    "spots-ints": (16_500, lambda r: r.choice((-2**45, -70_000, 0, 65_536, 2**40)) + r.randrange(3)),
    "floats": (70_000, lambda r: r.uniform(-1e6, 1e6)),
    "few-floats": (16_500, lambda r: r.choice((-2.5, -0.0, 0.0, 1e-300, 7.0, 1e300))),
    # Of one sign, each in its own form of word.
    "negative-floats": (70_000, lambda r: -r.choice((0.0, r.uniform(0.0, 1e6), float("inf")))),
    "positive-floats": (70_000, lambda r: r.choice((0.0, r.uniform(0.0, 1e6), 5e-324))),
    "one-batch": (256, lambda r: r.randrange(1_000)),
}
KINDS = {int: "is_int", float: "is_float"}


@functools.cache
def _record(spread):
    edges, make = SPREADS[spread]
    rng = random.Random(f"median {spread}")
    rows = []
    for _ in range(edges):
        cell = gap_cell(rng, make, "a text", 0.03, 0.05, 0.01)
        rows.append((rng.randrange(40), rng.randrange(40), {} if cell is ABSENT else {"v": cell}))
    record = rz.quorvel.PyQuorvel().add_nodes([(n, {}) for n in range(40)]).add_edges(rows)
    indices = record.edge_indices()
    return record.remove_edges([indices[i] for i in rng.sample(range(edges), edges // 20)])


def _kept(record, kind):
    """The values of the kind left in the record, in edge order."""
    return [v for _, v in record.query(E().attribute("v").on_error_drop()).evaluate() if type(v) is kind]


def _spellings(kind):
    dropped = E().attribute("v").on_error_drop()
    yield "own kind", dropped.filter(getattr(dropped, KINDS[kind])())
    # The texts taken out first, then the Nulls by the lane's own test.
    numbers = dropped.filter(dropped.is_string().not_())
    yield "not null", numbers.filter(numbers.is_null().not_())


def _expected(values):
    values = sorted(values)
    n = len(values)
    if n % 2:
        return float(values[n // 2])
    return (values[n // 2 - 1], values[n // 2])


def _agrees(ours, expected):
    if not isinstance(expected, tuple):
        return ours == expected
    low, high = expected
    return math.isclose(ours, (low + high) / 2, rel_tol=1e-15, abs_tol=1e-300)


def _kind(spread):
    return float if "floats" in spread else int


@pytest.mark.parametrize("spread", list(SPREADS))
def test_the_median_of_a_narrowed_lane_is_pythons(spread):
    record = _record(spread)
    kept = _kept(record, _kind(spread))
    assert len(kept) > 200  # a sweep that compares nothing passes on nothing
    expected = _expected(kept)
    for name, lane in _spellings(_kind(spread)):
        ours = record.query(lane.median()).evaluate()
        assert isinstance(ours, float) and _agrees(ours, expected), f"{name}: {ours!r} where Python gives {expected!r}"


WIDTHS = {"one": CPUS[:1], "two": CPUS[:2], "three": CPUS[:3], "full": CPUS}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_median_selection as t
for spread in t.SPREADS:
    record = t._record(spread)
    for name, lane in t._spellings(t._kind(spread)):
        for fold in ("median", "std", "var"):
            print(spread, name, fold, repr(record.query(getattr(lane, fold)()).evaluate()))
"""


@needs_two_cpus
def test_medians_and_spreads_answer_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS)
    assert all(len(lines) == len(SPREADS) * 2 * 3 for lines in outputs.values())
    assert all(lines == outputs["one"] for lines in outputs.values())
