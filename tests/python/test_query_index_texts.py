"""Node indices added to texts, as index values and then as their texts, against the same
sums of their keys taken as values first: random records whose nodes have int and str
indices (an int index added to a text fails), sizes on either side of a batch and past a
morsel, after removals."""

import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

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
