"""Index lanes used as values: each text operation, comparison, uniqueness test and grouping
over node and group index lanes (of text keys, Int keys or both, over every node, over
either end of the edges, over a filtered subject, and over texts a sum left) answers as
the same operation over the index made a value first, and as Python answers from the keys
alone. Random records after removals, at sizes about a batch and past a morsel."""

import random
from collections import Counter

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import read

VALUE = q.PyValueTarget.Value
E, N, G = q.edges(), q.nodes(), q.groups()
SRC, TGT = E.via_source_node(), E.via_target_node()
KIND_A = E.attribute("kind").equal_to("a")


def random_record(nodes, edges, seed, int_share):
    """Nodes keyed by texts (with an Int key at `int_share` of them), edges between them of
    kind a or b, groups of both key kinds; every ninth node removed with its edges."""
    rng = random.Random(seed)
    keys = [rng.randrange(1000) if rng.random() < int_share else
            f"{rng.choice(['src', 'lib', 'doc'])}/{rng.choice('abcdé')}{i}{'x' * rng.randrange(14)}"
            for i in range(nodes)]
    keys = list(dict.fromkeys(keys))
    record = rz.quorvel.PyQuorvel().add_nodes([(k, {"w": rng.randrange(4)}) for k in keys])
    record = record.add_edges([(rng.choice(keys), rng.choice(keys), {"kind": rng.choice("ab")})
                               for _ in range(edges)])
    for g in ["team", 7, "lib/zz", 3, "src/q"]:
        record = record.add_nodes_to_group(rng.sample(keys, min(5, len(keys))), g)
    return record.remove_nodes(keys[::9])


# id: (nodes, edges, seed, share of Int keys): on either side of a batch of 256 and past a
# morsel of 65,536 edges.
RECORDS = {
    "255-texts": (300, 255, 1, 0.0),
    "256-ints": (300, 256, 2, 1.0),
    "257-mixed": (300, 257, 3, 0.1),
    "1025-mostly-texts": (1200, 1025, 4, 0.003),
    "70000-texts": (20_000, 70_000, 5, 0.0),
}
_records = {}


def record_of(config):
    if config not in _records:
        _records[config] = random_record(*RECORDS[config])
    return _records[config]


def text_sum(key):
    return key + "~" if isinstance(key, str) else None


def targets_of_a(record):
    kinds = dict(record.query(E.attribute("kind")).evaluate())
    return [(e, t) for e, t in record.query(TGT.index()).evaluate() if kinds[e] == "a"]


# id: (the lane of index values, its subject's elements, the key each element stands for).
# A subject is read from the record as (element, key) pairs.
SUBJECTS = {
    "nodes": (lambda: N.index(), lambda r: r.query(N.index()).evaluate()),
    "sources": (lambda: SRC.index(), lambda r: r.query(SRC.index()).evaluate()),
    "targets": (lambda: TGT.index(), lambda r: r.query(TGT.index()).evaluate()),
    "targets-of-filtered-edges": (lambda: E.filter(KIND_A).via_target_node().index(), lambda r: targets_of_a(r)),
    "filtered-targets": (lambda: TGT.index().filter(KIND_A), lambda r: targets_of_a(r)),
    "groups": (lambda: G.index(), lambda r: r.query(G.index()).evaluate()),
    # Texts a sum left (a failure where the key is an Int).
    "summed-sources": (lambda: SRC.index().add("~"),
                       lambda r: [(e, text_sum(s)) for e, s in r.query(SRC.index()).evaluate()]),
}

NON_STRING = "NonStringValueError"


def text_op(make, fn):
    """A text operation and what Python makes of one key: its answer, or a failure of a key
    that is no text."""
    return make, lambda key: fn(key) if isinstance(key, str) else NON_STRING


def compare_with(literal, fn, equality=False):
    def reference(key):
        if type(key) is type(literal):
            return fn(key, literal)
        return (fn is not_equal) if equality else "IncomparableValuesError"
    return reference


def not_equal(a, b):
    return a != b


def sliced(key):
    return key[1:4] if len(key) >= 4 else "InvalidStringSliceError"


# id: (the operation, the Python answer for one key)
OPERATIONS = {
    "starts_with": text_op(lambda s: s.starts_with("lib"), lambda k: k.startswith("lib")),
    "ends_with": text_op(lambda s: s.ends_with("x"), lambda k: k.endswith("x")),
    "contains": text_op(lambda s: s.contains("/a"), lambda k: "/a" in k),
    "length": text_op(lambda s: s.length(), len),
    "uppercase": text_op(lambda s: s.uppercase(), str.upper),
    "trim-end": text_op(lambda s: s.trim_end(), str.rstrip),
    "strip-prefix": text_op(lambda s: s.strip_prefix("src/"), lambda k: k[4:] if k.startswith("src/") else k),
    "replace-all": text_op(lambda s: s.replace_all("x", "yz"), lambda k: k.replace("x", "yz")),
    "pad-start": text_op(lambda s: s.pad_start(12, "."), lambda k: k.rjust(12, ".")),
    "added": (lambda s: s.add("!"), lambda k: k + "!" if isinstance(k, str) else "QuorvelError"),
    "equal_to-text": (lambda s: s.equal_to("lib/a1"), compare_with("lib/a1", lambda a, b: a == b, True)),
    "not_equal_to-int": (lambda s: s.not_equal_to(7), compare_with(7, not_equal, True)),
    "greater_than-text": (lambda s: s.greater_than("lib/c"), compare_with("lib/c", lambda a, b: a > b)),
    "less_than_or_equal_to-int": (lambda s: s.less_than_or_equal_to(500), compare_with(500, lambda a, b: a <= b)),
}


def expected_of(subject, reference):
    out = []
    for element, key in subject:
        if key is None:  # the subject's own failure passes
            out.append((element, "failed"))
            continue
        answer = reference(key)
        if answer == "InvalidStringSliceError":
            answer = "failed"
        out.append((element, answer))
    return out


def answers(record, expression):
    """(element, value) pairs with each failure as its class name."""
    return [(k, type(v).__name__ if isinstance(v, Exception) else v) for k, v in record.query(expression).evaluate()]


def exact(record, expression):
    """The answer as `comparable` makes it, or what the query raised."""
    return read(record, expression)


# Past a morsel, one operation of each family.
PAST_A_MORSEL = {"starts_with", "uppercase", "pad-start", "added", "greater_than-text", "not_equal_to-int"}
CASES = [pytest.param(config, subject, operation, id=f"{operation}-{subject}-{config}")
         for config in RECORDS for subject in SUBJECTS for operation in OPERATIONS
         if not config.startswith("70000") or operation in PAST_A_MORSEL]


@pytest.mark.parametrize("config, subject, operation", CASES)
def test_an_index_lane_answers_as_its_keys_made_values_and_as_python(config, subject, operation):
    lane, elements = SUBJECTS[subject]
    make, reference = OPERATIONS[operation]
    if subject == "groups" and operation == "added":
        pytest.skip("a group index takes no text added")
    record = record_of(config)
    # Values, order, failures and their texts: as the index made a value first.
    ours = make(lane())
    assert exact(record, ours) == exact(record, make(lane().transition(VALUE))), "differs from the value spelling"
    # And what Python makes of each key.
    got = answers(record, ours)
    expected = expected_of(elements(record), reference)
    failed_kinds = {NON_STRING, "IncomparableValuesError", "QuorvelError"}
    assert [k for k, _ in got] == [k for k, _ in expected]
    for (_, value), (_, want) in zip(got, expected):
        if want == "failed":
            assert isinstance(value, str) and value.endswith("Error")
        elif want in failed_kinds:
            assert value == want
        else:
            assert (type(value), value) == (type(want), want)
    assert got, "the subject is empty"


# Two index lanes against each other, keys of one domain: compared as their keys are.
PAIRED = {
    "equal": (lambda s, t: s.equal_to(t), lambda a, b: a == b if type(a) is type(b) else False),
    "not-equal": (lambda s, t: s.not_equal_to(t), lambda a, b: a != b if type(a) is type(b) else True),
    "greater": (lambda s, t: s.greater_than(t), lambda a, b: a > b if type(a) is type(b) else "IncomparableValuesError"),
    "less-or-equal": (lambda s, t: s.less_than_or_equal_to(t),
                      lambda a, b: a <= b if type(a) is type(b) else "IncomparableValuesError"),
    "added": (lambda s, t: s.add(t), lambda a, b: a + b if type(a) is type(b) else "QuorvelError"),
}
EDGE_SETS = {
    "every-edge": (lambda e: e, lambda kind: True),
    "filtered-edges": (lambda e: e.filter(KIND_A), lambda kind: kind == "a"),
}


@pytest.mark.parametrize("config", RECORDS)
@pytest.mark.parametrize("edges", EDGE_SETS)
@pytest.mark.parametrize("operation", PAIRED)
def test_two_index_lanes_compare_as_their_keys(config, edges, operation):
    record = record_of(config)
    subset, kept = EDGE_SETS[edges]
    make, reference = PAIRED[operation]
    e = subset(E)
    ours = make(e.via_source_node().index(), e.via_target_node().index())
    by_value = make(e.via_source_node().index().transition(VALUE), e.via_target_node().index().transition(VALUE))
    assert exact(record, ours) == exact(record, by_value)
    sources = dict(record.query(SRC.index()).evaluate())
    targets = dict(record.query(TGT.index()).evaluate())
    kinds = dict(record.query(E.attribute("kind")).evaluate())
    expected = [(k, reference(sources[k], targets[k])) for k in sources if kept(kinds[k])]
    got = answers(record, ours)
    assert [k for k, _ in got] == [k for k, _ in expected]
    for (_, value), (_, want) in zip(got, expected):
        assert value == want and type(value) is type(want)
    assert got


# Uniqueness and grouping over an index lane, the lane as values or as keys.
WHOLE = {
    "n_unique": lambda s: s.n_unique(),
    "is_duplicated": lambda s: s.is_duplicated(),
    "n_unique-per-kind": lambda s: s.group_by(E.attribute("kind")).n_unique(),
    "grouped-by-upper": lambda s: E.attribute("kind").group_by(s.uppercase().on_error_drop()).count(),
    "grouped-by-sum": lambda s: E.attribute("kind").group_by(s.add("#").on_error_drop()).count(),
    "sorted": lambda s: s.on_error_drop().sort(),
    "sorted-per-kind": lambda s: s.on_error_drop().group_by(E.attribute("kind")).sort(),
    "sorted-then-starts_with": lambda s: s.on_error_drop().sort().starts_with("lib"),
}


@pytest.mark.parametrize("config", RECORDS)
@pytest.mark.parametrize("subject", ["sources", "targets", "targets-of-filtered-edges"])
@pytest.mark.parametrize("operation", WHOLE)
def test_uniqueness_and_grouping_over_an_index_lane(config, subject, operation):
    record = record_of(config)
    lane, elements = SUBJECTS[subject]
    make = WHOLE[operation]
    as_value = make(lane().transition(VALUE))
    ours = make(lane())
    got, by_value = exact(record, ours), exact(record, as_value)
    if operation.startswith("grouped"):
        # Group keys of an index lane are index values; as values, plain ones: the same in Python.
        assert got == by_value
    else:
        assert got == by_value
    if operation == "n_unique":
        assert record.query(ours).evaluate() == len({key for _, key in elements(record)})
    if operation == "n_unique-per-kind":
        kinds = dict(record.query(E.attribute("kind")).evaluate())
        per = {}
        for element, key in elements(record):
            per.setdefault(kinds[element], set()).add(key)
        assert dict(record.query(ours).evaluate()) == {k: len(v) for k, v in per.items()}
    if operation == "is_duplicated":
        keys = [key for _, key in elements(record)]
        counts = Counter(keys)
        assert [v for _, v in record.query(ours).evaluate()] == [counts[k] > 1 for k in keys]


# Orderings of an index lane: the keys the values stand for, in the order of their values.
# id: (nodes, edges, seed, share of Int keys): about a batch and a thousand elements, keys of
# one kind or both, and the records above past a morsel.
ORDERED_RECORDS = {
    "255-ints": (300, 255, 11, 1.0),
    "256-texts": (300, 256, 12, 0.0),
    "257-texts": (300, 257, 13, 0.0),
    "1023-ints": (1200, 1023, 14, 1.0),
    "1024-texts": (1200, 1024, 15, 0.0),
    "1025-mostly-texts": (1200, 1025, 16, 0.003),
    "1025-mixed": (1200, 1025, 17, 0.2),
    # Keys of both kinds a few and far apart, so that the kinds meet past the first stretches.
    "70000-mostly-texts": (20_000, 70_000, 18, 0.0005),
}
TEXT_GROUPS, INT_GROUPS = G.index().transition(VALUE).is_string(), G.index().transition(VALUE).is_int()
ORDER_SUBJECTS = {
    **SUBJECTS,
    # Groups of one kind of key.
    "text-groups": (lambda: G.index().filter(TEXT_GROUPS),
                    lambda r: [(g, key) for g, key in r.query(G.index()).evaluate() if isinstance(key, str)]),
    "int-groups": (lambda: G.index().filter(INT_GROUPS),
                   lambda r: [(g, key) for g, key in r.query(G.index()).evaluate() if isinstance(key, int)]),
}
# The elements each subject's lane is over, where not every edge.
OWNERS = {"nodes": N, "groups": G, "text-groups": G.filter(TEXT_GROUPS), "int-groups": G.filter(INT_GROUPS),
          "targets-of-filtered-edges": E.filter(KIND_A), "filtered-targets": E.filter(KIND_A)}


def stably_sorted(pairs):
    """(element, key) pairs by key, equal keys in lane order; a key that failed raises first,
    keys of two kinds raise next."""
    if any(key is None for _, key in pairs):
        return "raised"
    if len({type(key) for _, key in pairs}) > 1:
        return "IncomparableValuesAtError"
    return sorted(pairs, key=lambda pair: pair[1])


def reversed_or_raised(order):
    return order if isinstance(order, str) else order[::-1]


# id: (the ordering of an index lane `s` of the subject's elements, the owner lane of those
# elements (its edges, nodes or groups), how Python orders the (element, key) pairs, whether
# the result reads as elements alone).
ORDERINGS = {
    "sort": (lambda s, owner: s.sort(), stably_sorted, False),
    "sort-reversed": (lambda s, owner: s.sort().reverse_order(), lambda p: reversed_or_raised(stably_sorted(p)), False),
    "owner-sorted-by": (lambda s, owner: owner.sort_by(s), stably_sorted, True),
    "sources-sorted-by": (lambda s, owner: owner.via_source_node().index().sort_by(s), stably_sorted, None),
}
ORDER_CASES = [pytest.param(config, subject, ordering, id=f"{ordering}-{subject}-{config}")
               for config in [*ORDERED_RECORDS, "70000-texts"] for subject in ORDER_SUBJECTS for ordering in ORDERINGS
               if not (ordering == "sources-sorted-by" and ("groups" in subject or subject == "nodes"))
               and not (config.startswith("70000") and subject == "summed-sources")
               and not (config == "70000-mostly-texts" and ordering != "sort")]


@pytest.mark.parametrize("config, subject, ordering", ORDER_CASES)
def test_an_index_lane_orders_as_its_keys_made_values_and_as_python(config, subject, ordering):
    if config not in _records:
        _records[config] = random_record(*(ORDERED_RECORDS.get(config) or RECORDS[config]))
    record = _records[config]
    lane, elements = ORDER_SUBJECTS[subject]
    make, reference, bare = ORDERINGS[ordering]
    owner = OWNERS.get(subject, E)
    ours = make(lane(), owner)
    got = exact(record, ours)
    # Values, order, ties, failures and their texts: as the index made a value first.
    assert got == exact(record, make(lane().transition(VALUE), owner)), "differs from the value spelling"
    expected = reference(list(elements(record)))
    if expected == "raised":
        assert got[0] == "raised"
        return
    if isinstance(expected, str):
        assert got[:2] == ("raised", expected)
        return
    if bare:
        assert [e for e in record.query(ours).evaluate()] == [e for e, _ in expected]
    elif bare is None:
        # Each edge's source, in the order of the subject's keys.
        sources = dict(record.query(SRC.index()).evaluate())
        assert list(record.query(ours).evaluate()) == [(e, sources[e]) for e, _ in expected]
    else:
        assert list(record.query(ours).evaluate()) == expected
    assert expected, "the subject is empty"
