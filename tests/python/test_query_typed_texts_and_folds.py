"""Texts built a batch at a time and ordering and spread folds over typed
columns with their Nulls filtered out answer exactly as the general path does.

Three references stand for the general path. Values of a kind narrowed by its
kind test out of a column where every 64th entity holds a value of another
kind (a dynamic column, read element by element), beside the same narrowed out
of the column with those entities Null instead (a typed column with Nulls).
Texts made owned values through a value index (`transition(ValueIndex)`), which
every text operation after it answers element by element; index values made
values the same way. And the mixed twin of `test_query_gaps`, every leaf of
which holds two kinds. Each side must give the same values (Floats to the bit),
in the same order, with the same failures (kind and text) at the same positions."""

import functools
import math
import os
import random
from fractions import Fraction

import pytest

from rozodudo._rozodudo import querying as q
import rozodudo._rozodudo as rz
from shared import CPUS, lines_at_widths, read
from test_query_gaps import CONFIGS, GAPS, KINDS, MORSEL_CONFIGS, _first_difference, _kind_test, _name, _records

V = q.PyValueTarget.Value
VI = q.PyValueTarget.ValueIndex


def _general(lane):
    """The same values through a value index: owned values in a dynamic column,
    which every operation after it answers element by element."""
    return lane.transition(VI).transition(V)


def _plain(lane):
    return lane


# Over an attribute of a kind with gaps, `v` wrapping every read (`_plain` or
# `_general`): the folds and the ordering after a filter that leaves the Nulls
# out, and texts added to texts.
def _attribute_queries():
    def at(v, a):
        return v(q.nodes().attribute(a))

    def not_null(v, a):
        return at(v, a).filter(at(v, a).is_null().not_())

    def of_kind(v, a, k):
        return at(v, a).filter(getattr(at(v, a), _kind_test(k))())

    def dropped(v, a):
        return v(q.nodes().attribute(a).on_error_drop())

    return {
        "median-not-null": lambda v, a, k: not_null(v, a).median(),
        "median-of-kind": lambda v, a, k: of_kind(v, a, k).median(),
        "median-dropped": lambda v, a, k: dropped(v, a).filter(dropped(v, a).is_null().not_()).median(),
        "var-not-null": lambda v, a, k: not_null(v, a).var(),
        "std-not-null": lambda v, a, k: not_null(v, a).std(),
        "std-of-kind": lambda v, a, k: of_kind(v, a, k).std(),
        "std-with-nulls": lambda v, a, k: at(v, a).std(),
        "var-dropped": lambda v, a, k: dropped(v, a).var(),
        "sorted-not-null": lambda v, a, k: not_null(v, a).sort(),
        "sorted-with-nulls": lambda v, a, k: dropped(v, a).sort(),
        "first-after-sort": lambda v, a, k: not_null(v, a).sort().first(),
        "last-after-sort": lambda v, a, k: not_null(v, a).sort().last(),
        "last-of-kind-after-sort": lambda v, a, k: of_kind(v, a, k).sort().last(),
        "add-literal": lambda v, a, k: at(v, a).add("-x"),
        "add-empty": lambda v, a, k: at(v, a).add(""),
        "add-self": lambda v, a, k: at(v, a).add(at(v, a)),
        "add-twice": lambda v, a, k: at(v, a).add("-").add(v(q.nodes().attribute(a).on_error_replace("gone"))),
        "add-not-null": lambda v, a, k: not_null(v, a).add("+"),
        "add-other-column": lambda v, a, k: at(v, a).add(at(v, _name("text", "both"))),
        "add-null": lambda v, a, k: at(v, a).add(None),
        "add-then-group": lambda v, a, k: (lambda t: t.group_by(t).count().ungroup_keyed())(
            dropped(v, a).add("/").add(dropped(v, a))),
        "add-then-sort": lambda v, a, k: dropped(v, a).add("!").sort(),
        "add-then-median": lambda v, a, k: at(v, a).add("?").median(),
        "cast-text": lambda v, a, k: at(v, a).cast(q.PyCastTarget.String),
        "cast-text-added": lambda v, a, k: not_null(v, a).cast(q.PyCastTarget.String).add("#"),
        "uppercase-added": lambda v, a, k: at(v, a).add("ß-é").uppercase(),
        "lowercase": lambda v, a, k: at(v, a).add("-ÅΣ").lowercase(),
        "padded": lambda v, a, k: at(v, a).pad_start(12, "·").pad_end(14, "x"),
        "replaced": lambda v, a, k: at(v, a).add("-e-").replace_all("e", "€").replace("t", ""),
    }


ATTRIBUTE_QUERIES = _attribute_queries()
# Over morsels, the folds run on every kind (their pieces merge by kind).
MORSEL_QUERIES = {"cast-text", "median-not-null", "median-of-kind", "var-not-null", "std-not-null", "std-of-kind",
                  "std-with-nulls", "var-dropped", "first-after-sort", "last-after-sort", "add-then-group"}


def _of_kind_queries():
    def narrowed(a, k):
        x = q.nodes().attribute(a).on_error_drop()
        return x.filter(getattr(x, _kind_test(k))())

    return {
        "median": lambda a, k: narrowed(a, k).median(),
        "var": lambda a, k: narrowed(a, k).var(),
        "std": lambda a, k: narrowed(a, k).std(),
        "sorted": lambda a, k: narrowed(a, k).sort(),
        "first-after-sort": lambda a, k: narrowed(a, k).sort().first(),
        "last-after-sort": lambda a, k: narrowed(a, k).sort().last(),
        "cast-text": lambda a, k: narrowed(a, k).cast(q.PyCastTarget.String),
        "cast-text-grouped": lambda a, k: (lambda t: t.group_by(t).count().ungroup_keyed())(
            narrowed(a, k).cast(q.PyCastTarget.String)),
        "added": lambda a, k: narrowed(a, k).add("-").add(narrowed(a, k)),
        "uppercase": lambda a, k: narrowed(a, k).add("é").uppercase(),
    }


OF_KIND_QUERIES = _of_kind_queries()
_POISONED = {}


def _poisoned(config, kind, gap):
    """The typed record with every 64th node's attribute Null, and with it of another kind."""
    key = (config, kind, gap)
    if key not in _POISONED:
        typed, _ = _records(config)
        marked = list(typed.query(q.nodes()).evaluate())[::64]
        attribute = _name(kind, gap)
        _POISONED.clear()
        _POISONED[key] = (typed.set_node_attributes(marked, {attribute: None}),
                          typed.set_node_attributes(marked, {attribute: KINDS[kind][3]}))
    return _POISONED[key]


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("config", list(CONFIGS))
def test_kinds_narrowed_from_nulls_answer_as_from_other_kinds(config, kind, gap):
    nulls, others = _poisoned(config, kind, gap)
    attribute = _name(kind, gap)
    differences = {}
    for name, query in OF_KIND_QUERIES.items():
        answers = read(nulls, query(attribute, kind)), read(others, query(attribute, kind))
        if answers[0] != answers[1]:
            differences[name] = _first_difference(*answers)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("config", list(CONFIGS))
def test_typed_columns_answer_as_the_general_path(config, kind, gap):
    """Each query over typed leaves, beside the same over dynamic values and
    over the mixed twin."""
    typed, mixed = _records(config)
    attribute = _name(kind, gap)
    differences = {}
    for name, query in ATTRIBUTE_QUERIES.items():
        if config in MORSEL_CONFIGS and (name not in MORSEL_QUERIES or (kind not in ("int", "float", "text")
                                                                         and gap != "both")):
            continue
        answer = read(typed, query(_plain, attribute, kind))
        for reference in (read(typed, query(_general, attribute, kind)), read(mixed, query(_plain, attribute, kind))):
            if answer != reference:
                differences[name] = _first_difference(answer, reference)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


def test_spread_in_pieces_adds_in_lane_order():
    # Floats whose sums depend on the order of additions: pieces folded in
    # another order, or merged by their moments, would differ in the last bits.
    rng = random.Random(5)
    values = [rng.uniform(-1e6, 1e6) * 10 ** rng.randrange(-8, 9) for _ in range(70_000)]
    values[100] = None
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"x": v}) for i, v in enumerate(values)])
    x = q.nodes().attribute("x")
    present = [v for v in values if v is not None]
    n, mean, m2 = 0, 0.0, 0.0
    for v in present:
        n += 1
        d = v - mean
        mean += d / n
        m2 += d * (v - mean)
    got = record.query(x.filter(x.is_null().not_()).var()).evaluate()
    one_pass = record.query(x.filter(x.is_null().not_()).sort_by(q.nodes().index()).var()).evaluate()
    assert repr(got) == repr(one_pass)
    assert got == pytest.approx(m2 / (n - 1), rel=1e-12)


# Variance and deviation held bit for bit to the one pass they are defined as:
# values in lane order, a running mean, and the squared deviations summed with
# a fused multiply-add (one rounding) whose second factor uses the new mean.
def _fma(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


@functools.lru_cache(maxsize=None)
def _reference_spread(values):
    n, mean, m2 = 0, 0.0, 0.0
    for x in map(float, values):
        n += 1
        d = x - mean
        mean += d / n
        m2 = _fma(d, x - mean, m2)
    return None if n < 2 else m2 / (n - 1)


SPREAD_SIZES = [2, 3, 63, 1_000, 16_383, 16_384, 16_385, 40_000, 200_000]


@functools.lru_cache(maxsize=None)
def _spread_values(kind, size):
    rng = random.Random(size * 3 + len(kind))
    def draw(k):
        if k == "ints":
            # Now and then one past 2**53, which becomes a Float by rounding.
            return rng.randrange(-10**6, 10**6) if rng.random() < 0.999 else 2**53 + 2 * rng.randrange(1, 99) + 1
        return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-8, 9)
    if kind == "mixed":
        return tuple(draw("ints" if rng.random() < 0.5 else "floats") for _ in range(size))
    return tuple(draw(kind) for _ in range(size))


def _spread_key(i, size):
    # Many groups where the lane is long: each group's state on its own.
    return i % 3 if size < 40_000 else i * 7_919 % (size // 3)


@functools.lru_cache(maxsize=2)
def _spread_records(kind, size):
    """The values in node order, with and without gaps: every 17th node has no
    `m`, a Null `z` and a text `k` between the values, which the lanes leave out."""
    values = _spread_values(kind, size)
    plain = rz.quorvel.PyQuorvel().add_nodes([(i, {"v": v, "g": _spread_key(i, size)}) for i, v in enumerate(values)])
    rows, at = [], iter(values)
    for i in range(size + size // 16):
        if i % 17 == 16:
            rows.append((i, {"z": None, "k": "gap"}))
        else:
            v = next(at, None)
            if v is None:
                break
            rows.append((i, {"m": v, "z": v, "k": v}))
    return plain, rz.quorvel.PyQuorvel().add_nodes(rows)


def _spread_lanes():
    N = q.nodes
    z, k = N().attribute("z"), N().attribute("k")
    kind_test = {"ints": k.is_int(), "floats": k.is_float(), "mixed": k.is_int().or_(k.is_float())}
    return {
        "whole": (False, lambda kind: N().attribute("v")),
        "bare": (False, lambda kind: N().attribute("v").discard_index()),
        "missing-dropped": (True, lambda kind: N().attribute("m").on_error_drop()),
        "nulls-filtered": (True, lambda kind: z.filter(z.is_null().not_())),
        "kind-filtered": (True, lambda kind: k.filter(kind_test[kind])),
        "bare-nulls-filtered": (True, lambda kind: z.filter(z.is_null().not_()).discard_index()),
    }


SPREAD_LANES = _spread_lanes()


def _spread_groups(kind, size):
    groups = {}
    for i, v in enumerate(_spread_values(kind, size)):
        groups.setdefault(_spread_key(i, size), []).append(v)
    return groups


def _spread_engine(kind, size):
    """(name, answer) of var and std over each lane, then in each group."""
    plain, gapped = _spread_records(kind, size)
    out = []
    for fold in ("var", "std"):
        for name, (gaps, lane) in SPREAD_LANES.items():
            out.append((f"{name}-{fold}", (gapped if gaps else plain).query(getattr(lane(kind), fold)()).evaluate()))
        v, g = q.nodes().attribute("v"), q.nodes().attribute("g")
        got = plain.query(getattr(v.group_by(g), fold)()).evaluate()
        answers = {key: got[key] for key in got}
        out.extend((f"group-{key}-{fold}", answers.get(key)) for key in _spread_groups(kind, size))
    return out


def _spread_reference(kind, size):
    """The same names with the one pass's answers."""
    def fold(values, name):
        variance = _reference_spread(tuple(values))
        return variance if variance is None or name == "var" else math.sqrt(variance)
    out = []
    for name in ("var", "std"):
        whole = fold(_spread_values(kind, size), name)
        out.extend((f"{lane}-{name}", whole) for lane in SPREAD_LANES)
        out.extend((f"group-{key}-{name}", fold(members, name)) for key, members in _spread_groups(kind, size).items())
    return out


def _as_bits(answers):
    return [f"{name} {None if x is None else x.hex()}" for name, x in answers]


@pytest.mark.parametrize("size", SPREAD_SIZES, ids=str)
@pytest.mark.parametrize("kind", ["ints", "floats", "mixed"])
def test_variance_and_deviation_are_the_one_pass_bit_for_bit(kind, size):
    got, want = _as_bits(_spread_engine(kind, size)), _as_bits(_spread_reference(kind, size))
    mismatches = [f"{a} != {b}" for a, b in zip(got, want) if a != b]
    assert len(got) == len(want) and not mismatches, "\n".join(mismatches[:10]) + f"\n({len(mismatches)} in all)"


SPREAD_AT_WIDTHS = [("floats", 16_385), ("ints", 200_000), ("mixed", 200_000)]
SPREAD_CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_typed_texts_and_folds as t
for kind, size in t.SPREAD_AT_WIDTHS:
    print("\\n".join(t._as_bits(t._spread_engine(kind, size))))
"""


@pytest.mark.parametrize("width", ["one", "two", "full"])
def test_variance_and_deviation_are_the_one_pass_at_every_width(width):
    cpus = {"one": CPUS[:1], "two": CPUS[:2], "full": CPUS}[width]
    if not hasattr(os, "sched_setaffinity") or len(cpus) < (2 if width == "two" else 1):
        pytest.skip("needs affinity and the CPUs")
    [lines] = lines_at_widths(SPREAD_CHILD, {width: cpus}, timeout=600).values()
    assert lines == [line for kind, size in SPREAD_AT_WIDTHS for line in _as_bits(_spread_reference(kind, size))]


# Records whose node keys are texts, integers, or both within a leaf; groups
# named by texts and integers; after removals, around the batch (256) and the
# morsel (65,536) sizes.
def _keyed(size, keys, removed):
    rng = random.Random(size + len(keys) + int(removed * 100))
    def key(i):
        if keys == "texts":
            return f"k{i:05d}"
        if keys == "ints":
            return i * 3 - 7
        # Leaves of texts, leaves of integers, and leaves of both.
        leaf = i // 256
        return f"k{i}" if leaf % 3 == 0 or (leaf % 3 == 2 and rng.random() < 0.5) else i
    ids = [key(i) for i in range(size)]
    record = rz.quorvel.PyQuorvel().add_nodes([(k, {"w": i % 7}) for i, k in enumerate(ids)])
    record = record.add_edges([(rng.choice(ids), rng.choice(ids), {}) for _ in range(size)])
    for name in ("team", 12, "crew", -3):
        record = record.add_group(name).add_nodes_to_group(rng.sample(ids, min(40, size)), name)
    gone = rng.sample(ids, int(size * removed))
    return record.remove_nodes(gone) if gone else record


KEYED = {
    "texts-one-leaf": (255, "texts", 0.0),
    "ints-two-leaves": (257, "ints", 0.0),
    "both-removed": (2000, "both", 0.1),
    "texts-morsels-removed": (70_000, "texts", 0.02),
    "both-morsels-removed": (70_000, "both", 0.02),
}


def _key_queries(value):
    """(id, spelling): each written with `value(index)` for an index made a value."""
    e = q.edges()
    src, tgt = e.via_source_node(), e.via_target_node()

    def pair():
        return value(src.index()).add("-").add(value(tgt.index()))

    return {
        "node-keys": lambda: value(q.nodes().index()),
        "group-keys": lambda: value(q.groups().index()),
        "target-keys": lambda: value(tgt.index()),
        "keys-added": lambda: value(q.nodes().index()).add("@"),
        "edge-pairs": pair,
        "edge-pairs-dropped": lambda: pair().on_error_drop(),
        "edge-pairs-grouped": lambda: (lambda k: k.group_by(k).count().ungroup_keyed())(pair().on_error_drop()),
        "edge-pairs-failures-grouped": lambda: (lambda k: e.group_by(k).count())(pair()),
        "keys-filtered": lambda: (lambda k: k.filter(q.nodes().attribute("w").greater_than(3)))(
            value(q.nodes().index())),
        "keys-sorted": lambda: value(q.nodes().index()).on_error_drop().sort(),
        "keys-counted": lambda: value(tgt.index()).add("").count(),
    }


@pytest.mark.parametrize("config", list(KEYED))
def test_index_keys_as_values_answer_as_the_general_path(config):
    record = _keyed(*KEYED[config])
    typed, general = _key_queries(lambda i: i.transition(V)), _key_queries(_general)
    differences = {}
    for name in typed:
        answers = read(record, typed[name]()), read(record, general[name]())
        if answers[0] != answers[1]:
            differences[name] = _first_difference(*answers)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())


def test_a_text_key_joined_per_edge_counts_as_python_does():
    record = _keyed(3000, "texts", 0.05)
    e = q.edges()
    key = e.via_source_node().index().transition(V).add("-").add(e.via_target_node().index().transition(V))
    pairs = list(record.query(key).evaluate())
    counted = dict(record.query(key.group_by(key).count().ungroup_keyed()).evaluate())
    expected = {}
    for edge, text in pairs:
        expected[text] = expected.get(text, 0) + 1
    assert counted == expected
    assert all(isinstance(text, str) and text.count("-") == 1 for _, text in pairs)
