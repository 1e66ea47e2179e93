"""A key or argument read alongside a narrowed subject (a grouping key, a filter's
mask, a binary operation's operand, a sort key over all the entities while the
subject holds some of them) answers exactly as the same argument looked up by
index: the same values, in the same order, with the same failures and texts,
at every grouping level. The general path is the same expression passed as a
series of the same record, which is always looked up by index.

Records have gaps in every kind of attribute (missing keys, Nulls, values of
another kind), sizes around one batch (256) and above the morsel size, and
entities removed."""

import datetime as dt
import functools
import random

import polars as pl
import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import is_answer, read

BASE_TIME = dt.datetime(2020, 1, 1)
TEXTS = ["north", "south", "", "east", "a text longer than sixteen bytes"]

# Few distinct values per kind, so that groups hold several members.
KINDS = {
    "int": (lambda rng: rng.randrange(-3, 5), "oops"),
    "float": (lambda rng: rng.randrange(-4, 8) / 4, "oops"),
    "text": (lambda rng: rng.choice(TEXTS), 7),
    "bool": (lambda rng: rng.random() < 0.5, 3),
    "datetime": (lambda rng: BASE_TIME + dt.timedelta(days=rng.randrange(4)), 1.5),
}

# id: (nodes, edges, share missing, share Null, share of another kind, share of edges removed, from Polars)
CONFIGS = {
    "one-batch": (40, 255, 0.1, 0.1, 0.0, 0.0, False),
    "two-batches-removed": (60, 257, 0.2, 0.1, 0.02, 0.1, False),
    "leaves-removed": (300, 1200, 0.1, 0.1, 0.02, 0.2, False),
    "polars-nulls": (200, 1500, 0.0, 0.2, 0.0, 0.1, True),
    # Above 65,536 edges after the removals: evaluated in morsels.
    "morsels-removed": (2000, 70_000, 0.05, 0.05, 0.001, 0.03, False),
}
MORSELS = {"morsels-removed"}

_ABSENT = object()


def _column(rng, size, make, other, missing, null, wrong):
    values = [make(rng) for _ in range(50)]
    present = 1.0 - missing - null - wrong
    weights = [missing, null, wrong] + [present / len(values)] * len(values)
    return rng.choices([_ABSENT, None, other, *values], weights, k=size)


def _record(nodes, edges, missing, null, wrong, removed, from_polars):
    rng = random.Random(nodes * 31 + edges)
    columns = {kind: _column(rng, edges, make, other, missing, null, wrong)
               for kind, (make, other) in KINDS.items()}
    # The narrowing attribute: an Int with gaps of its own.
    columns["n"] = _column(rng, edges, lambda r: r.randrange(100), "x", 0.1, 0.1, 0.0)
    ends = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
    node_rows = [(i, {"city": rng.choice(TEXTS[:3]), "w": rng.randrange(4)}) for i in range(nodes)]
    record = rz.quorvel.PyQuorvel().add_nodes(node_rows)
    if from_polars:
        frame = pl.DataFrame({"s": [s for s, _ in ends], "t": [t for _, t in ends],
                              **{k: [None if c is _ABSENT else c for c in v] for k, v in columns.items()
                                 if k in ("int", "float", "text", "n")}})
        record = record.add_edges((frame, "s", "t"))
    else:
        rows = [{name: cells[i] for name, cells in columns.items() if cells[i] is not _ABSENT} for i in range(edges)]
        record = record.add_edges([(s, t, row) for (s, t), row in zip(ends, rows)])
    indices = record.edge_indices()
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        record = record.remove_edges([indices[i] for i in gone])
    return record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


E = q.edges
N = q.nodes


def _subjects():
    """Narrowed subjects over the edges: a selection, a narrowed lane whose
    batches are flattened, failed elements kept, elements dropped."""
    n = lambda: E().attribute("n")
    ok = lambda: n().is_null().not_()
    return {
        "selected": lambda: n().filter(ok()),
        "flattened": lambda: n().filter(ok()).on_error_drop().multiply(2),
        "with-failures": lambda: E().attribute("int").filter(n().greater_than(30)),
        "dropped": lambda: E().attribute("float").on_error_drop(),
        "units": lambda: E().filter(n().greater_than(70)),
    }


def _keys():
    """Keys over every edge, of every kind: attributes with gaps, references,
    index values, a mask."""
    keys = {kind: (lambda kind=kind: E().attribute(kind)) for kind in KINDS}
    keys["target"] = lambda: E().via_target_node()
    keys["source-index"] = lambda: E().via_source_node().index()
    keys["mask"] = lambda: E().attribute("int").greater_than(0)
    keys["target-city"] = lambda: E().via_target_node().attribute("city")
    return keys


SUBJECTS = _subjects()
KEYS = _keys()


def _shapes(record):
    """(id, (argument made of the key, spelling of (subject, argument))):
    groupings at one, two and three levels, and the other arguments read
    alongside; the argument is what goes in as an expression or as a series."""
    source = lambda: record.query(E().via_source_node())
    same = lambda k: k
    return {
        "group": (same, lambda s, k: s.group_by(k)),
        "group-count": (same, lambda s, k: s.group_by(k).count().ungroup_keyed()),
        "nested": (same, lambda s, k: s.group_by(E().via_source_node()).group_by(k)),
        "nested-under-series": (same, lambda s, k: s.group_by(source()).group_by(k).count()),
        "three-levels": (same, lambda s, k: s.group_by(E().attribute("bool")).group_by(k).group_by(
            E().attribute("text")).count()),
        "filter": (lambda k: k.is_null().not_(), lambda s, m: s.filter(m)),
        "sort": (same, lambda s, k: s.sort_by(k)),
    }


def _differences(record, keys, shapes):
    """The cases whose two paths differ, and how many cases both paths answered."""
    out, answered = {}, 0
    every = _shapes(record)
    for sname, subject in SUBJECTS.items():
        for kname in keys:
            for shname in shapes:
                argument, spelling = every[shname]
                try:
                    made = argument(KEYS[kname]())
                except TypeError:  # an argument this key cannot make (a mask of references)
                    continue
                readings = []
                for given in (made, record.query(made)):
                    try:
                        readings.append(read(record, spelling(subject(), given)))
                    except Exception as error:  # a spelling refused is refused on both paths
                        readings.append(("refused", type(error).__name__, str(error)))
                if readings[0] != readings[1]:
                    out[f"{sname}/{kname}/{shname}"] = (
                        f"{str(readings[0])[:300]} where the general path gives {str(readings[1])[:300]}")
                answered += all(map(is_answer, readings))
    return out, answered


@pytest.mark.parametrize("key", list(KEYS))
@pytest.mark.parametrize("config", [c for c in CONFIGS if c not in MORSELS])
def test_a_key_read_alongside_answers_as_by_index(config, key):
    record = _records(config)
    differences, answered = _differences(record, [key], list(_shapes(record)))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    # Of 35 cases, the sorts and the keyed counts raise alike on both paths (the
    # keys have failures); a mask key makes no filter.
    assert answered >= (20 if key == "mask" else 25)


@pytest.mark.parametrize("key", ["text", "target", "mask"])
def test_a_key_read_alongside_in_morsels_answers_as_by_index(key):
    record = _records("morsels-removed")
    differences, answered = _differences(record, [key], ["group-count", "nested", "filter"])
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answered >= (5 if key == "mask" else 10)  # of 15 cases


def test_the_binary_operand_read_alongside_answers_as_by_index():
    record = _records("leaves-removed")
    differences, answered = {}, 0
    for sname, subject in SUBJECTS.items():
        for kind in ("int", "float", "text"):
            operand = E().attribute(kind)
            for name, make in {"add": lambda s, o: s.add(o), "equal": lambda s, o: s.equal_to(o),
                               "and": lambda s, o: s.greater_than(3).and_(o.is_null())}.items():
                try:
                    ours, general = make(subject(), operand), make(subject(), record.query(operand))
                except Exception:
                    continue
                left, right = read(record, ours), read(record, general)
                if left != right:
                    differences[f"{sname}/{kind}/{name}"] = f"{str(left)[:200]} / {str(right)[:200]}"
                answered += is_answer(left) and is_answer(right)
    assert not differences, "\n".join(f"{k}: {v}" for k, v in differences.items())
    assert answered >= 36  # of 45 cases


def test_node_keys_read_alongside_answer_as_by_index():
    record = _records("two-batches-removed")
    subject = N().attribute("w").filter(N().attribute("w").greater_than(0))
    for key in (N().attribute("city"), N().index(), N().attribute("w").greater_than(1)):
        grouped = read(record, subject.group_by(key))
        assert grouped == read(record, subject.group_by(record.query(key))) and is_answer(grouped)
        nested = read(record, subject.group_by(N().attribute("city")).group_by(key))
        assert nested == read(record, subject.group_by(N().attribute("city")).group_by(record.query(key)))
        assert is_answer(nested), nested


# Edges and neighbours counted per group of one node, beside the same count
# with the key given as a series (which the general path serves).
D = rz.quorvel.PyEdgeDirection
COUNT_CONFIGS = {"one-batch": 40, "two-batches": 257, "morsels": 70_000}


def _adjacency_record(nodes):
    """Self-loops, parallel edges, nodes without edges, a node attribute with
    gaps, some nodes and edges removed."""
    rng = random.Random(nodes)
    rows = [(i, {"g": rng.randrange(3)} if rng.random() < 0.8 else {}) for i in range(nodes)]
    ends = [(rng.randrange(nodes // 2), rng.randrange(nodes // 2)) for _ in range(2 * nodes)]
    ends += [(i, i) for i in range(0, nodes, 7)] + ends[: nodes // 5]
    record = rz.quorvel.PyQuorvel().add_nodes(rows).add_edges([(s, t, {}) for s, t in ends])
    indices = record.edge_indices()
    record = record.remove_edges([indices[i] for i in rng.sample(range(len(ends)), len(ends) // 10)])
    return record.remove_nodes(rng.sample(range(nodes), nodes // 20))


@pytest.mark.parametrize("config", list(COUNT_CONFIGS))
def test_counts_per_node_answer_as_the_traversal_counted(config):
    record = _adjacency_record(COUNT_CONFIGS[config])
    subjects = {"all": N(), "narrowed": N().filter(N().attribute("g").greater_than(0)),
                "failed": N().filter(N().attribute("g").greater_than(0).on_error_replace(True)).filter(
                    N().attribute("g").equal_to(1))}
    walks = {"edges": lambda g, d: g.edges(d), "neighbors": lambda g, d: g.neighbors(d)}
    differences, answered = {}, 0
    for sname, subject in subjects.items():
        for wname, walk in walks.items():
            for direction in (D.Outgoing, D.Incoming, D.Both):
                ours = walk(subject.group_by(N().index()), direction).count()
                general = walk(subject.group_by(record.query(N().index())), direction).count()
                for exit_name, finish in {"grouped": lambda x: x, "keyed": lambda x: x.ungroup_keyed(),
                                          "broadcast": lambda x: x.broadcast()}.items():
                    try:
                        left, right = read(record, finish(ours)), read(record, finish(general))
                    except TypeError:  # an exit this shape has not: refused alike
                        continue
                    if left != right:
                        differences[f"{sname}/{wname}/{direction}/{exit_name}"] = f"{str(left)[:300]} / {str(right)[:300]}"
                    answered += is_answer(left) and is_answer(right)
    assert not differences, "\n".join(f"{k}: {v}" for k, v in differences.items())
    assert answered == 54  # every case has every exit


def test_edges_per_node_list_a_self_loop_once_and_parallel_edges_apart():
    record = rz.quorvel.PyQuorvel().add_nodes([(0, {}), (1, {}), (2, {})]).add_edges(
        [(0, 0, {}), (0, 1, {}), (0, 1, {}), (1, 0, {})])
    counts = lambda walk, d: record.query(walk(N().group_by(N().index()), d).count().ungroup_keyed()).evaluate()
    assert dict(counts(lambda g, d: g.edges(d), D.Both)) == {0: 4, 1: 3, 2: 0}
    assert dict(counts(lambda g, d: g.edges(d), D.Outgoing)) == {0: 3, 1: 1, 2: 0}
    assert dict(counts(lambda g, d: g.neighbors(d), D.Both)) == {0: 2, 1: 1, 2: 0}
    assert dict(counts(lambda g, d: g.neighbors(d), D.Incoming)) == {0: 2, 1: 1, 2: 0}
