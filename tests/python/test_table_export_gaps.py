import datetime as dt
import random

import pytest

from rozodudo._rozodudo import querying as q
from rozodudo._rozodudo import quorvel as qv

# The tables read a chunk's cells once for all its rows, between gaps left by
# removals and around Nulls. Each cell must come out as the entity itself
# reports it: on random records with every typed kind, missing and Null values,
# entities removed before, around the chunk and the morsel sizes.

EPOCH = dt.datetime(1970, 1, 1)
KINDS = {
    "i": lambda rng: rng.randrange(-50, 50),
    "f": lambda rng: rng.random() * 4 - 2,
    "b": lambda rng: rng.random() < 0.5,
    "s": lambda rng: rng.choice(["", "a", "bé", "ccc" * rng.randrange(4)]),
    "t": lambda rng: EPOCH + dt.timedelta(milliseconds=rng.randrange(10**9)),
    "d": lambda rng: dt.timedelta(milliseconds=rng.randrange(-10**6, 10**6)),
}


def attributes(rng, gaps):
    out = {}
    for name, make in KINDS.items():
        draw = rng.random()
        if draw < gaps:
            continue
        out[name] = None if draw < 2 * gaps else make(rng)
    return out


def record(size, seed, gaps, keep):
    rng = random.Random(seed)
    nodes = [(3 * i + 1 if seed % 2 else f"n{i}", attributes(rng, gaps)) for i in range(size)]
    keys = [n for n, _ in nodes]
    edges = [(rng.choice(keys), rng.choice(keys), attributes(rng, gaps)) for _ in range(size)]
    r = qv.PyQuorvel().add_nodes(nodes).add_edges(edges)
    # Removals leave gaps of every length: single slots, stretches, whole chunks.
    r = r.remove_edges([e for k, e in enumerate(r.edge_indices()) if rng.random() > keep or (k // 256) % 5 == 4])
    return r.remove_nodes([n for n in keys if rng.random() > keep and not r.node(n).degree()])


def expected(rows, reserved):
    names = sorted({name for _, attrs in rows for name in attrs})
    columns = {name: [attrs.get(name) for _, attrs in rows] for name in names}
    columns.update({name: [row[0][i] for row in rows] for i, name in enumerate(reserved)})
    return columns


def exported(frame):
    return {name: frame[name].to_list() for name in frame.columns}


@pytest.mark.parametrize("size", [255, 256, 257, 600, 70_000])
@pytest.mark.parametrize("gaps, keep", [(0.0, 1.0), (0.0, 0.35), (0.03, 0.35), (0.3, 0.7), (0.3, 0.05)])
def test_exported_cells_equal_each_entity_s_own(size, gaps, keep):
    r = record(size, size + int(100 * keep), gaps, keep)
    tables = r.to_polars()["ungrouped"]
    nodes = [((n,), r.node(n).attributes()) for n in tables["nodes"]["node_index"].to_list()]
    assert sorted(map(repr, (n for (n,), _ in nodes))) == sorted(map(repr, r.node_indices()))
    assert exported(tables["nodes"]) == expected(nodes, ["node_index"])
    edge_rows = [((r.edge(e).source(), r.edge(e).target()), r.edge(e).attributes()) for e in r.edge_indices()]
    assert exported(tables["edges"]) == expected(edge_rows, ["source_node_index", "target_node_index"])


# Long tables (from 65,536 rows) build their columns on workers, text keys of both ends at once.
@pytest.mark.parametrize("size, seed", [(3000, 7), (3000, 8), (200_000, 8)], ids=["int_keys", "text_keys", "long"])
def test_a_kept_subgraph_exports_what_a_fresh_record_of_it_does(size, seed):
    r = record(size, seed, 0.03, 1.0)
    kept = r.keep_edges(q.edges().filter(q.edges().attribute("i").greater_than(-20).on_error_replace(False)
                                         .on_missing_replace(False)))
    kept = kept.keep_nodes(q.edges().nodes())
    fresh = qv.PyQuorvel().add_nodes([(n, kept.node(n).attributes()) for n in kept.node_indices()]).add_edges(
        [(kept.edge(e).source(), kept.edge(e).target(), kept.edge(e).attributes()) for e in kept.edge_indices()])
    ours, theirs = kept.to_polars()["ungrouped"], fresh.to_polars()["ungrouped"]
    for part in ("nodes", "edges"):
        assert ours[part].columns == theirs[part].columns
        assert ours[part].equals(theirs[part])


@pytest.mark.parametrize("first, later, text", [
    (1, 1.5, "Cannot build column `x` from mixed types `Int`, `Float`"),
    ("a", 2, "Cannot build column `x` from mixed types `String`, `Int`"),
])
def test_kinds_mixed_across_gapped_chunks_name_the_kinds_in_row_order(first, later, text):
    r = qv.PyQuorvel().add_nodes([(i, {"x": None if i % 2 else first}) for i in range(600)])
    r = r.add_nodes([(i, {"x": later}) for i in range(600, 700)])
    r = r.remove_nodes(list(range(0, 600, 3)))
    with pytest.raises(Exception, match="^" + text.replace("`", ".") + "$"):
        r.to_polars()

