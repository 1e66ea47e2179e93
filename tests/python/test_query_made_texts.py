"""Texts a query makes batch by batch (joined, case-mapped, index values and edge
pairs joined into texts) answer every whole-lane stage exactly as the same texts
stored as an attribute do. A made text lies in its batch's own store, which the
stream reuses for the next batch: a stage that keeps a text past its batch
(a key of a table, a best value, a held lane) must keep its own copy.

Each record is built once per size, beside a twin with the same nodes and edges
in the same order whose attribute `v` holds the made texts; every stage runs
over both, and the two answers must be equal, failures included."""

import re

import pytest

from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo.quorvel import PyQuorvel
from shared import read

N, E = q.nodes(), q.edges()
V = q.PyValueTarget.Value
SIZES = [1, 255, 256, 257, 1000, 5000, 40000]


def _ends(n):
    """The edges of a record of n nodes: each (source, target) pair twice, then one
    of every 7th pair a third time, so that pair texts repeat unevenly."""
    pairs = [(f"n{j}", f"n{(7 * j + 3) % n}") for j in range(max(1, n // 2))]
    ends = [p for p in pairs for _ in (0, 1)] + pairs[::7]
    return ends[:n]


def _attributes(k, n):
    # About a third of the texts distinct, in runs that cross the batches.
    return {"t": f"w{k % max(1, n // 3)}", "u": "ÄöÜ"[k % 3] + f"-{(k * 5) % 11}", "g": k % 3}


# The made lanes: (entities, made expression); the twin stores the texts at the same entities.
MADE = {
    "add-empty": (N, N.attribute("t").add("")),
    "add-texts": (N, N.attribute("t").add(N.attribute("u"))),
    "uppercase": (N, N.attribute("t").add(N.attribute("u")).uppercase()),
    "lowercase": (N, N.attribute("u").add(N.attribute("t")).lowercase()),
    "index-texts": (N, N.index().add("").transition(V)),
    "pair-texts": (E, E.via_source_node().index().add("\t").add(E.via_target_node().index()).transition(V)),
    "edge-add": (E, E.attribute("t").add(E.via_target_node().attribute("t"))),
}

# Every whole-lane stage over a lane x of texts at entities s.
STAGES = {
    "n_unique": lambda x, s: x.n_unique(),
    "unique": lambda x, s: x.discard_index().unique(),
    "drop_duplicates": lambda x, s: x.sort().drop_duplicates(),
    "is_duplicated": lambda x, s: x.is_duplicated(),
    "mode": lambda x, s: x.discard_index().mode(),
    "mode-indexed": lambda x, s: x.mode(),
    "sort": lambda x, s: x.sort(),
    "sort-unique": lambda x, s: x.discard_index().sort().unique(),
    "group_by-count": lambda x, s: x.group_by(x).count(),
    "group_by-keys": lambda x, s: x.group_by(x).count().ungroup_keyed(),
    "grouped-n_unique": lambda x, s: x.group_by(s.attribute("g")).n_unique(),
    "grouped-unique": lambda x, s: x.group_by(s.attribute("g")).discard_index().unique(),
    "grouped-drop_duplicates": lambda x, s: x.group_by(s.attribute("g")).sort().drop_duplicates(),
    "grouped-is_duplicated": lambda x, s: x.group_by(s.attribute("g")).is_duplicated(),
    "grouped-mode": lambda x, s: x.group_by(s.attribute("g")).mode(),
    "grouped-max": lambda x, s: x.group_by(s.attribute("g")).max(),
    "grouped-first": lambda x, s: x.group_by(s.attribute("g")).sort().first(),
    "grouped-sum": lambda x, s: x.group_by(s.attribute("g")).sum(),
    "broadcast-mode": lambda x, s: x.group_by(s.attribute("g")).sort().first().broadcast().discard_index().mode(),
    "broadcast_via-mode": lambda x, s: x.group_by(s.attribute("g")).max().broadcast_via(s.attribute("g"))
    .discard_index().mode(),
    "ungroup-mode": lambda x, s: x.group_by(s.attribute("g")).ungroup().discard_index().mode(),
    "keys-mode": lambda x, s: x.group_by(x).keys().index().transition(V).discard_index().mode(),
    "is_in-lane": lambda x, s: x.filter(x.is_in(x.sort().take(300))).count(),
    "is_in-itself": lambda x, s: x.is_in(x),
    "min": lambda x, s: x.min(),
    "max": lambda x, s: x.max(),
    "first": lambda x, s: x.sort().first(),
    "last": lambda x, s: x.sort().last(),
    "sum": lambda x, s: x.sum(),
    "count": lambda x, s: x.count(),
}


def _same_edges(reading):
    """A reading with the record's own tag taken out of its edge indices: the twin's
    edges have the same offsets, in the same order, under a tag of its own."""
    if isinstance(reading, str):
        return re.sub(r"EdgeIndex\([0-9a-f]+:", "EdgeIndex(:", reading)
    if isinstance(reading, (list, tuple)):
        return type(reading)(_same_edges(part) for part in reading)
    return reading


def _record(n):
    ends = _ends(n)
    rows = [(f"n{k}", _attributes(k, n)) for k in range(n)]
    edges = [(a, b, {"t": f"e{k % 5}", "g": k % 3}) for k, (a, b) in enumerate(ends)]
    return rows, edges


@pytest.fixture(scope="module")
def records():
    """Per size: the record and, per made lane, its twin holding the made texts."""
    built = {}
    for n in SIZES:
        rows, edges = _record(n)
        record = PyQuorvel().add_nodes(rows).add_edges(edges)
        twins = {}
        for name, (entities, made) in MADE.items():
            texts = [v for _, v in record.query(made).evaluate()]
            if entities is N:
                twin = PyQuorvel().add_nodes([(i, {**a, "v": v}) for (i, a), v in zip(rows, texts)]).add_edges(edges)
            else:
                twin = PyQuorvel().add_nodes(rows).add_edges([(a, b, {**c, "v": v}) for (a, b, c), v in zip(edges, texts)])
            twins[name] = twin
        built[n] = (record, twins)
    return built


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("made", MADE)
@pytest.mark.parametrize("stage", STAGES)
def test_made_texts_answer_as_stored_ones(records, stage, made, n):
    record, twins = records[n]
    entities, expression = MADE[made]
    got = _same_edges(read(record, STAGES[stage](expression, entities)))
    want = _same_edges(read(twins[made], STAGES[stage](entities.attribute("v"), entities)))
    assert got == want


def test_twin_holds_the_made_texts(records):
    record, twins = records[1000]
    for name, (entities, made) in MADE.items():
        assert _same_edges(read(record, made)) == _same_edges(read(twins[name], entities.attribute("v"))), name


def test_the_reported_counts():
    t = N.attribute("t")
    r = PyQuorvel().add_nodes([(k, {"t": f"w{k % 500}"}) for k in range(1000)])
    assert r.query(t.add("").n_unique()).evaluate() == 500
    assert len(list(r.query(t.add("").sort().drop_duplicates()).evaluate())) == 500
    assert len(list(r.query(t.add("").discard_index().unique()).evaluate())) == 500
    small = PyQuorvel().add_nodes([(k, {"t": f"p{k}"}) for k in range(3)])
    assert list(small.query(t.add("").discard_index().mode()).evaluate()) == ["p0", "p1", "p2"]
