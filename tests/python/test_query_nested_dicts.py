"""Grouped results read into nested Python dicts, level by level, against the
same grouping computed in plain Python from each element's own key and item
(read from the ungrouped lanes): keys in first-seen order, each group's value,
the key failures of every level with their texts. Records with gaps (missing
attributes, Nulls, values of another kind, failures of several kinds, edges
removed), node indices of ints and of texts, outer groups of one member and of
many, levels of more and fewer than 256 groups, sizes around one batch and
above the morsel size; one to three levels."""

import functools
import gc
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

E = q.edges
KINDS = ["depends", "recommends", "", "suggests", "a kind longer than sixteen bytes", "breaks"]
_ABSENT = object()

# id: (nodes, edges, text node indices, share of edges removed)
CONFIGS = {
    "one-batch": (40, 255, False, 0.0),
    "batch-and-one-text-indices": (200, 257, True, 0.0),
    "removed": (150, 600, True, 0.2),
    # Above 65,536 edges after the removals: evaluated in morsels.
    "morsels-removed": (3000, 70_000, False, 0.05),
}


def _cell(rng, make, other):
    x = rng.random()
    if x < 0.1:
        return _ABSENT
    if x < 0.2:
        return None
    if x < 0.22:
        return other
    return make(rng)


def _record(nodes, edges, text_indices, removed):
    rng = random.Random(nodes * 31 + edges)
    name = (lambda i: f"lib{i}-dev") if text_indices else (lambda i: i)
    columns = {
        "kind": (lambda r: r.choice(KINDS), 7),
        "n": (lambda r: r.randrange(-2, 5), "many"),
        "f": (lambda r: r.choice([0.5, -0.0, 2.25, 1e300]), "half"),
    }
    rows = []
    for _ in range(edges):
        row = {c: cell for c, (make, other) in columns.items() if (cell := _cell(rng, make, other)) is not _ABSENT}
        row["flag"] = rng.random() < 0.5
        rows.append(row)
    # A few targets take most edges: outer groups of many members beside groups of one.
    ends = [(rng.randrange(nodes), rng.randrange(5) if rng.random() < 0.3 else rng.randrange(nodes))
            for _ in range(edges)]
    node_rows = [(name(i), {"city": rng.choice(KINDS[:3])} if rng.random() < 0.8 else {}) for i in range(nodes)]
    record = rz.quorvel.PyQuorvel().add_nodes(node_rows).add_edges(
        [(name(s), name(t), row) for (s, t), row in zip(ends, rows)])
    gone = rng.sample(range(edges), int(edges * removed))
    if gone:
        indices = record.edge_indices()
        record = record.remove_edges([indices[i] for i in gone])
    return record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


KEYS = {
    "target": lambda: E().via_target_node(),
    "kind": lambda: E().attribute("kind"),
    "n": lambda: E().attribute("n"),
    "f": lambda: E().attribute("f"),
    "flag": lambda: E().attribute("flag"),
    "target-city": lambda: E().via_target_node().attribute("city"),
    "made-text": lambda: E().attribute("kind").add("!"),
}

# Levels, outermost first.
CHAINS = {
    "target": ("target",),
    "target/kind": ("target", "kind"),
    "kind/target": ("kind", "target"),
    "target/n": ("target", "n"),
    "f/made-text": ("f", "made-text"),
    "kind/target-city": ("kind", "target-city"),
    "flag/target": ("flag", "target"),
    "flag/target/kind": ("flag", "target", "kind"),
    "n/kind/target": ("n", "kind", "target"),
}

# id: (the lane grouped, what each group becomes, the same from the group's items in plain Python)
SUBJECTS = {
    "count": (lambda: E(), lambda grouped: grouped.count(), len),
    "members": (lambda: E(), lambda grouped: grouped, lambda items: [_plain(i) for i in items]),
    "values": (lambda: E().attribute("n"), lambda grouped: grouped, lambda items: [_plain(i) for i in items]),
    "masks": (lambda: E().attribute("n").greater_than(1), lambda grouped: grouped,
              lambda items: [_plain(i) for i in items]),
}


def _plain(value):
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, tuple):
        return tuple(_plain(v) for v in value)
    return repr(value)


def _index_of(item):
    return item[0] if isinstance(item, tuple) else item


def _expected(items, key_lanes, finish):
    """The nested grouping of `items` by each element's keys, level by level."""
    def level(members, depth):
        if depth == len(key_lanes):
            return finish(members)
        groups, failures = {}, []
        for item in members:
            key = key_lanes[depth][_index_of(item)]
            if isinstance(key, BaseException):
                failures.append(_plain((_index_of(item), key)))
            else:
                groups.setdefault(key, []).append(item)
        return ("groups", [(_plain(k), level(v, depth + 1)) for k, v in groups.items()], failures)

    return level(items, 0)


def _leaf(value):
    if type(value).__name__ == "PyResultView":
        return [_plain(v) for v in value]
    return value


def _actual(result):
    if not isinstance(result, q.PyGroupedResult):
        return _leaf(result)
    keys = result.keys()
    groups = dict(result)
    # Every way of reading the keys agrees, before and after the dict is made.
    assert list(groups) == keys == list(result) == result.keys() and len(result) == len(keys)
    assert all(k in result for k in keys)
    return ("groups", [(_plain(k), _actual(groups[k])) for k in keys], [_plain(f) for f in result.key_failures])


def _lane(record, expression):
    return dict(record.query(expression).evaluate())


def _check(record, chain, subject):
    lane, group, finish = SUBJECTS[subject]
    items = list(record.query(lane()).evaluate())
    key_lanes = [_lane(record, KEYS[k]()) for k in chain]
    grouped = lane()
    for k in chain:
        grouped = grouped.group_by(KEYS[k]())
    expected = _expected(items, key_lanes, finish)
    assert _actual(record.query(group(grouped)).evaluate()) == expected


SMALL = [c for c in CONFIGS if c != "morsels-removed"]


@pytest.mark.parametrize("subject", list(SUBJECTS))
@pytest.mark.parametrize("chain", list(CHAINS))
@pytest.mark.parametrize("config", SMALL)
def test_nested_groups_read_as_dicts_equal_plain_python(config, chain, subject):
    _check(_records(config), CHAINS[chain], subject)


@pytest.mark.parametrize("subject", ["count", "values"])
@pytest.mark.parametrize("chain", ["target/kind", "kind/target", "flag/target/kind", "kind/target-city"])
def test_nested_groups_of_a_large_lane_read_as_dicts_equal_plain_python(chain, subject):
    _check(_records("morsels-removed"), CHAINS[chain], subject)


class _Reader:
    """Cyclic garbage whose finalizer reads the result being converted."""

    seen = []

    def __init__(self, result):
        self.result = result
        self.cycle = self

    def __del__(self):
        result = self.result
        _Reader.seen.append({k: dict(result[k]) for k in result.keys()})


@pytest.mark.parametrize("outer", ["target", "flag"])
def test_a_finalizer_run_while_converting_runs_and_leaves_the_result_whole(outer):
    # Outer groups by target are many, those by flag two, each with many inner groups.
    series = _records("morsels-removed").query(E().group_by(KEYS[outer]()).group_by(E().attribute("kind")).count())
    plain = series.evaluate()
    expected = {k: dict(plain[k]) for k in plain.keys()}
    some_key = next(iter(expected))
    result = series.evaluate()
    _Reader.seen = []
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        # Held back until the conversion: a level of many groups is made with
        # the collector paused and collects at its end, where these finalizers
        # read the same result.
        _Reader(result), _Reader(result)
        for _ in range(2 * gc.get_threshold()[0]):
            filler = []
            filler.append(filler)
        del filler
        gc.enable()
        first_value = dict(result[some_key])
        assert _Reader.seen, "no finalizer ran inside the conversion"
        converted = {k: dict(result[k]) for k in result.keys()}
    finally:
        if was_enabled:
            gc.enable()
        else:
            gc.disable()
        gc.collect()
    assert first_value == expected[some_key]
    assert converted == expected
    assert _Reader.seen == [expected, expected]
