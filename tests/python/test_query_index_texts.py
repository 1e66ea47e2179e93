"""Node indices added to texts, as index values and then as their texts, against the same
sums of their keys taken as values first: random records whose nodes have int and str
indices (an int index added to a text fails), sizes on either side of a batch and past a
morsel, after removals. The pair texts of every edge, in each spelling, against the same
texts made in Python from the index lanes read alone, and alike at one CPU and three."""

import random
import re

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import CPUS, comparable, lines_at_widths, needs_two_cpus

VALUE = q.PyValueTarget.Value
E = q.edges()
SRC, TGT = E.via_source_node(), E.via_target_node()


def random_record(edges, seed, int_share):
    rng = random.Random(seed)
    names = [rng.randrange(10**6) if rng.random() < int_share else f"pkg{i}-{'x' * rng.randrange(12)}" for i in range(400)]
    names = list(dict.fromkeys(names))
    record = rz.quorvel.PyQuorvel().add_nodes([(n, {"k": rng.randrange(3)}) for n in names])
    record = record.add_edges([(rng.choice(names), rng.choice(names), {"kind": rng.choice("ab")}) for _ in range(edges)])
    return record.remove_nodes(names[::9])


def plain(record, expression):
    """The lane with each failure as its class and text."""
    return [(k, (type(v), v.args) if isinstance(v, Exception) else v) for k, v in record.query(expression).evaluate()]


SPELLINGS = [
    pytest.param(
        lambda: SRC.index().add("\t").add(TGT.index()).transition(VALUE),
        lambda: SRC.index().transition(VALUE).add("\t").add(TGT.index().transition(VALUE)),
        id="pair-text",
    ),
    pytest.param(
        lambda: SRC.index().add(TGT.index()).transition(VALUE),
        lambda: SRC.index().transition(VALUE).add(TGT.index().transition(VALUE)),
        id="lane-and-lane",
    ),
    pytest.param(
        lambda: q.nodes().index().add("-dev").transition(VALUE),
        lambda: q.nodes().index().transition(VALUE).add("-dev"),
        id="nodes",
    ),
    pytest.param(
        lambda: SRC.index().filter(E.attribute("kind").equal_to("a")).add("+").add(TGT.index()).transition(VALUE),
        lambda: SRC.index().filter(E.attribute("kind").equal_to("a")).transition(VALUE).add("+")
        .add(TGT.index().transition(VALUE)),
        id="selection",
    ),
]


@pytest.mark.parametrize("edges, seed, int_share", [(255, 1, 0.0), (257, 2, 0.1), (70_000, 3, 0.02)],
                         ids=["255-texts", "257-mixed", "past-a-morsel"])
@pytest.mark.parametrize("ours, keys_first", SPELLINGS)
def test_index_texts_add_as_their_keys_do(edges, seed, int_share, ours, keys_first):
    record = random_record(edges, seed, int_share)
    assert plain(record, ours()) == plain(record, keys_first())


@pytest.mark.parametrize("edges, seed, int_share", [(257, 4, 0.1), (70_000, 5, 0.02)], ids=["257", "past-a-morsel"])
def test_index_texts_read_as_index_values(edges, seed, int_share):
    # Without the transition each sum is a node index value naming no node.
    record = random_record(edges, seed, int_share)
    sources = dict(record.query(SRC.index()).evaluate())
    targets = dict(record.query(TGT.index()).evaluate())
    got = plain(record, SRC.index().add("\t").add(TGT.index()))
    assert [k for k, _ in got] == list(sources)
    for k, value in got:
        if isinstance(sources[k], str) and isinstance(targets[k], str):
            assert value == f"{sources[k]}\t{targets[k]}"
        else:
            assert value[0] is q.QuorvelError and "Cannot add" in value[1][0]
    # Kept whole across batches: grouping by the sum and counting equals counting in Python.
    counts = record.query(SRC.index().add("\t").add(TGT.index()).on_error_drop().group_by(
        SRC.index().add("\t").add(TGT.index()).on_error_drop()).count()).evaluate()
    expected = {}
    for k, value in got:
        if isinstance(value, str):
            expected[value] = expected.get(value, 0) + 1
    assert dict(counts) == expected


# The sums each element makes of its source's and target's keys, as Python makes them.
def pair_of(s, t):
    return f"{s}\t{t}" if isinstance(s, str) and isinstance(t, str) else None


def sum_of(s, t):
    return s + t if type(s) is type(t) else None


def kind_a(edges):
    return edges.attribute("kind").equal_to("a")


def _first(edges):
    return edges.via_source_node().index().transition(VALUE).add("\t").add(
        edges.via_target_node().index().transition(VALUE))


# id: (the lane, whether it is indexed, the Python sum, which edges count: all, those of
# kind "a" (filtered first), or those and every failed one (a filter keeps failures))
PAIRS = {
    "pair": (lambda: SRC.index().add("\t").add(TGT.index()).transition(VALUE).discard_index(), False, pair_of, "all"),
    "pair-indexed": (lambda: SRC.index().add("\t").add(TGT.index()).transition(VALUE), True, pair_of, "all"),
    "first": (lambda: _first(E).discard_index(), False, pair_of, "all"),
    "built-then-filtered": (lambda: _first(E).filter(kind_a(E)).discard_index(), False, pair_of, "a-or-failed"),
    "filtered-first": (lambda: _first(E.filter(kind_a(E))).discard_index(), False, pair_of, "a"),
    "keys-summed": (lambda: SRC.index().transition(VALUE).add(TGT.index().transition(VALUE)).discard_index(), False,
                    sum_of, "all"),
}
# id: (edges, seed, share of Int indices): sizes about a batch (256) and past the lane
# that splits into morsels (65,536), where Int indices are all, some or none.
PAIR_RECORDS = {
    "255-texts": (255, 11, 0.0),
    "256-ints": (256, 12, 1.0),
    "257-mixed": (257, 13, 0.1),
    "two-morsels-texts": (70_000, 14, 0.0),
    "three-morsels-ints": (110_000, 15, 1.0),
    "two-morsels-mixed": (70_000, 16, 0.01),
}


def pair_record(config):
    """A random record of exactly the config's edges: the removed nodes take about a fifth
    of the edges made with them, and random edges more go until the size is met."""
    edges, seed, int_share = PAIR_RECORDS[config]
    record = random_record(edges * 3 // 2, seed, int_share)
    indices = record.edge_indices()
    return record.remove_edges(random.Random(seed).sample(indices, len(indices) - edges))


@pytest.mark.parametrize("config", PAIR_RECORDS)
@pytest.mark.parametrize("spelling", PAIRS)
def test_pair_texts_are_those_python_makes_from_the_index_lanes(config, spelling):
    lane, indexed, made, counted = PAIRS[spelling]
    record = pair_record(config)
    sources = dict(record.query(SRC.index()).evaluate())
    targets = dict(record.query(TGT.index()).evaluate())
    kinds = dict(record.query(E.attribute("kind")).evaluate())
    kept = {"all": lambda k: True, "a": lambda k: kinds[k] == "a",
            "a-or-failed": lambda k: kinds[k] == "a" or made(sources[k], targets[k]) is None}[counted]
    edges = [k for k in sources if kept(k)]
    assert len(sources) == PAIR_RECORDS[config][0]
    got = list(record.query(lane()).evaluate())
    if indexed:
        assert [k for k, _ in got] == edges
        got = [value for _, value in got]
    expected = [made(sources[k], targets[k]) for k in edges]
    assert len(got) == len(expected)
    for value, want in zip(got, expected):
        assert isinstance(value, Exception) if want is None else (type(value), value) == (type(want), want)
    assert expected


WIDTHS = {"one": CPUS[:1], "three": CPUS[:3]}
TAG = re.compile(r"[0-9a-f]{16}:")  # an edge index's record tag, new with each record

CHILD = """
import hashlib, os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_index_texts as t
for config in t.PAIR_RECORDS:
    record = t.pair_record(config)
    for spelling, (lane, *_) in t.PAIRS.items():
        text = t.TAG.sub("tag:", repr(t.comparable(record.query(lane()).evaluate())))
        print(config, spelling, hashlib.sha256(text.encode()).hexdigest())
"""


@needs_two_cpus
def test_pair_texts_and_their_failures_are_alike_at_one_cpu_and_three():
    outputs = lines_at_widths(CHILD, WIDTHS)
    assert all(len(lines) == len(PAIR_RECORDS) * len(PAIRS) for lines in outputs.values())
    assert outputs["three"] == outputs["one"]
