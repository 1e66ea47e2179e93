"""Two readings of a grouping key answer exactly as the key looked up by index
(the same expression passed as a series of the same record):

- a subject that keeps few of its kind (a filter keeping a few of many edges,
  even none) has its key read for its own entities alone, at the first level
  and inside groups;
- texts a batch holds itself (built per edge, not read from the record) are
  grouped where they lie, a key copied only when it is new.

Same values, keys in the same first-seen order, same failures and texts, on the
records of test_query_key_alongside (gaps of every kind, one and two batches,
leaves removed, nulls from Polars, morsels after removals)."""

import pytest

from rozodudo._rozodudo import querying as q

from shared import is_answer, read
from test_query_key_alongside import CONFIGS, KEYS, _records

E = q.edges
V = q.PyValueTarget.Value
S = q.PyCastTarget.String


def _n():
    return E().attribute("n")


def _is(value):
    # Missing and other kinds keep no edge, so that the subject stays few.
    return _n().equal_to(value).on_error_replace(False)


# Few of the edges (n holds 0-99 with gaps), none, or most of them.
SPARSE = {
    "units": lambda: E().filter(_is(7)),
    "values": lambda: _n().filter(_is(7)),
    "with-failures": lambda: E().attribute("int").filter(_is(7).or_(_is(8))),
    # The mask reads an aggregate, so the subject is not read in pieces.
    "at-the-maximum": lambda: E().filter(_is(_n().on_error_drop().max())),
    "reversed": lambda: E().filter(_is(7)).reverse_order(),
    "none": lambda: E().filter(_is(1000)),
    "dense": lambda: E().filter(_n().greater_than(3)),
}

# Texts built per edge: owned by the batch, with Nulls and failures where the
# parts are not texts.
TEXT_KEYS = {
    "route": lambda: E().via_source_node().index().transition(V).cast(S).add("-").add(
        E().via_target_node().index().transition(V).cast(S)),
    "text-suffixed": lambda: E().attribute("text").add("!"),
    "city-and-text": lambda: E().via_target_node().attribute("city").add(E().attribute("text")),
}

ALL_KEYS = {**KEYS, **TEXT_KEYS}


def _shapes():
    source = lambda: E().via_source_node()
    return {
        "group": lambda s, k: s.group_by(k),
        "group-count": lambda s, k: s.group_by(k).count().ungroup_keyed(),
        "nested": lambda s, k: s.group_by(source()).group_by(k).count(),
        "outer": lambda s, k: s.group_by(k).group_by(E().via_target_node()).count(),
        "three-levels": lambda s, k: s.group_by(E().attribute("bool")).group_by(k).group_by(source()).count(),
    }


def _differences(record, subjects, keys, shapes):
    out, answered = {}, 0
    every = _shapes()
    for sname in subjects:
        for kname in keys:
            for shname in shapes:
                spelling = every[shname]
                key = ALL_KEYS[kname]()
                readings = []
                for given in (key, record.query(key)):
                    try:
                        readings.append(read(record, spelling(SPARSE[sname](), given)))
                    except Exception as error:  # a spelling refused is refused on both paths
                        readings.append(("refused", type(error).__name__, str(error)))
                if readings[0] != readings[1]:
                    out[f"{sname}/{kname}/{shname}"] = (
                        f"{str(readings[0])[:300]} where the general path gives {str(readings[1])[:300]}")
                answered += all(map(is_answer, readings))
    return out, answered


@pytest.mark.parametrize("key", list(ALL_KEYS))
@pytest.mark.parametrize("config", [c for c in CONFIGS if c != "morsels-removed"])
def test_a_key_over_a_sparse_subject_answers_as_by_index(config, key):
    record = _records(config)
    differences, answered = _differences(record, list(SPARSE), [key], list(_shapes()))
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answered >= 26  # of 30 cases


@pytest.mark.parametrize("key", ["text", "target", "mask", "route", "text-suffixed"])
def test_a_key_over_a_sparse_subject_in_morsels_answers_as_by_index(key):
    record = _records("morsels-removed")
    differences, answered = _differences(record, ["units", "at-the-maximum", "with-failures", "none", "dense"],
                                         [key], ["group-count", "nested", "outer"])
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    assert answered >= 12  # of 15 cases


@pytest.mark.parametrize("config", list(CONFIGS))
def test_texts_built_per_edge_group_as_by_index_over_every_edge(config):
    record = _records(config)
    differences, answered = {}, 0
    for kname, key in TEXT_KEYS.items():
        for subject in (E(), E().attribute("text")):
            for name, spelling in {"count": lambda s, k: s.group_by(k).count().ungroup_keyed(),
                                   "nested": lambda s, k: s.group_by(E().attribute("bool")).group_by(k).count(),
                                   "keys": lambda s, k: s.group_by(k).keys()}.items():
                left = read(record, spelling(subject, key()))
                right = read(record, spelling(subject, record.query(key())))
                if left != right:
                    differences[f"{kname}/{name}"] = f"{str(left)[:300]} / {str(right)[:300]}"
                answered += is_answer(left) and is_answer(right)
    assert not differences, "\n".join(f"{k}: {v}" for k, v in differences.items())
    assert answered >= 10  # of 18 cases


def test_a_route_key_counts_each_route():
    import rozodudo._rozodudo as rz

    record = rz.quorvel.PyQuorvel().add_nodes([("JFK", {}), ("LAX", {}), ("HNL", {})]).add_edges(
        [("JFK", "LAX", {}), ("JFK", "HNL", {}), ("JFK", "LAX", {}), ("LAX", "JFK", {})])
    route = TEXT_KEYS["route"]()
    counts = record.query(route.group_by(route).count().ungroup_keyed()).evaluate()
    assert list(counts) == [("JFK-LAX", 2), ("JFK-HNL", 1), ("LAX-JFK", 1)]
    at = E().filter(E().via_target_node().index().equal_to("HNL"))
    assert dict(record.query(at.group_by(E().via_source_node().index()).count().ungroup_keyed()).evaluate()) == {
        "JFK": 1}
