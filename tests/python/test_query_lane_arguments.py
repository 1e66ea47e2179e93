"""Keyed arguments read beside the lane they serve against the same arguments found by index.

An argument over the same entities as its subject is read batch by batch beside it; a
cached argument is always found by index. Both must give the same elements, values and
failures, across leaves that are full, thinned, mixed in type, and where the subject's
batches stop matching the argument's part-way."""

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

SIZE = 700  # three leaves, the last one partial
CITIES = ["north", "south", "east", "west"]


def _attributes(i):
    attributes = {"age": i % 100, "flag": i % 3 == 0, "city": CITIES[i % 4], "keep": i < 600 or i % 2 == 0}
    if i % 97 == 5:
        del attributes["age"]
    if i % 89 == 3:
        attributes["age"] = None
    if i == 300:
        attributes["age"] = 3.5  # one leaf of mixed types
    if i % 101 == 7:
        del attributes["flag"]
    if i % 83 == 11:
        attributes["flag"] = None
    if i % 79 == 13:
        del attributes["city"]
    # Missing at the edges of batches (256 elements) and of the record, and here and there.
    if i not in (0, 255, 256, 257, 511, 512, 699) and i % 11 != 4:
        attributes["size"] = (i * 7) % 100
    return attributes


@pytest.fixture(scope="module")
def record():
    r = rz.quorvel.PyQuorvel()
    for i in range(SIZE):
        r = r.add_node(i, _attributes(i))
    # A thinned leaf: its batch is not a run of 256 slots.
    return r.remove_nodes(list(range(260, 275)))


def _node(name):
    return q.nodes().attribute(name)


def _mask(name):
    return _node(name).transition(q.PyValueTarget.Mask)


def _gappy():
    # Drops the nodes without `size`.
    return _node("size").on_error_drop()


def _kept():
    return q.nodes().filter(_mask("keep"))


# Each case builds its query from `arg`, which returns the argument as it is (read
# alongside) or cached (found by index).
CASES = {
    "bool filter": lambda arg: q.nodes().filter(arg(_mask("flag"))),
    "self product": lambda arg: _node("age").multiply(arg(_node("age"))),
    "two conditions": lambda arg: q.nodes().filter(
        arg(_node("age").greater_than(50).and_(arg(_node("city").equal_to("north"))))
    ),
    "or with failures": lambda arg: _node("age").greater_than(50).or_(arg(_mask("flag"))),
    "failures on both sides": lambda arg: _node("city").length().add(arg(_node("age"))),
    "filtered subject, part-way": lambda arg: _kept().attribute("age").multiply(arg(_node("age"))),
    "filter of a filtered subject": lambda arg: _kept().filter(arg(_mask("flag"))),
    "comparison with a keyed text": lambda arg: _node("city").equal_to(arg(_node("city"))),
    "dropping subject, its own mask": lambda arg: _gappy().filter(arg(_gappy().greater_than(50))),
    "dropping subject, mask over more": lambda arg: _gappy().filter(arg(_node("age").greater_than(50))),
    "dropping subject, mask over fewer": lambda arg: _gappy().filter(
        arg(_node("age").on_error_drop().greater_than(50))
    ),
    "dropping subject, mask with failures": lambda arg: _gappy().filter(arg(_mask("flag"))),
    "dropping subject, counted": lambda arg: _gappy().filter(arg(_gappy().greater_than(50))).count(),
    "summed": lambda arg: _node("age").on_error_drop().multiply(arg(_node("age"))).on_error_drop().sum(),
}


def _plain(result):
    def one(item):
        if isinstance(item, Exception):
            return type(item).__name__, str(item)
        if isinstance(item, tuple):
            return tuple(one(part) for part in item)
        return item

    if isinstance(result, (int, float, str, bool, Exception)) or result is None:
        return one(result)
    return [one(item) for item in result]


@pytest.mark.parametrize("name", list(CASES))
def test_read_alongside_matches_found_by_index(record, name):
    build = CASES[name]
    alongside = record.query(build(lambda a: a)).evaluate()
    by_index = record.query(build(lambda a: a.cache())).evaluate()
    assert _plain(alongside) == _plain(by_index)
