"""Grouping by an Int key read alongside, numbered morsel by morsel and then all
together, with every grouped aggregate after it: the same groups, in the same
order, with the same values, failures and texts as the same key passed as a series
of the record (looked up by index), and the same at every pool width.

Records have keys missing, Null and of another kind, negative and huge keys, few and
many distinct keys (many enough that the aggregates fold their groups by ranges of
group ids on the pool), sizes around one batch and above the morsel size, and nodes
removed."""

import functools
import hashlib
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import CPUS, is_answer, lines_at_widths, needs_two_cpus, read

N = q.nodes
HUGE = 2**63 - 1

# id: (nodes, distinct keys, share missing, share Null, share of another kind, share removed)
CONFIGS = {
    "few-255": (255, 4, 0.05, 0.05, 0.0, 0.0),
    "many-256": (256, 10_000, 0.05, 0.05, 0.01, 0.0),
    "many-257-removed": (257, 10_000, 0.05, 0.05, 0.0, 0.1),
    "few-morsels-removed": (70_000, 7, 0.01, 0.01, 0.0, 0.03),
    # Over 65,536 groups: the aggregates deal their members to ranges of ids.
    "many-morsels": (150_000, 100_000, 0.0, 0.0, 0.0, 0.0),
    "many-morsels-gaps-removed": (150_000, 100_000, 0.01, 0.01, 0.0005, 0.02),
}
MORSELS = [c for c in CONFIGS if CONFIGS[c][0] >= 65_536]
# Compared across widths: the keys and a fold of each kind.
WIDE = ["keys", "int/count", "int/sum", "int/min", "float/sum", "float/mean", "float/std", "float/median",
        "int/n_unique", "count-keys-dropped"]

_ABSENT = object()


def _key(rng, distinct):
    """A key of `distinct` values spread over the whole Int range, its ends included."""
    k = rng.randrange(distinct)
    if k == 0:
        return HUGE
    if k == 1:
        return -HUGE - 1
    return (k - distinct // 2) * (HUGE // distinct)


def _record(nodes, distinct, missing, null, wrong, removed):
    rng = random.Random(nodes * 7 + distinct)
    rows = []
    for i in range(nodes):
        attributes = {}
        roll = rng.random()
        if roll < missing:
            pass
        elif roll < missing + null:
            attributes["k"] = None
        elif roll < missing + null + wrong:
            attributes["k"] = "not an int"
        else:
            attributes["k"] = _key(rng, distinct)
        # Values: Ints that wrap when summed, Floats, and gaps.
        roll = rng.random()
        if roll >= 0.02:
            attributes["v"] = rng.choice([HUGE - 5, -7, 3, 12, -HUGE]) if i % 3 else rng.randrange(-1000, 1000)
            # Float sums that tell the order of addition.
            attributes["f"] = rng.randrange(-4000, 4000) * 0.1 + (1e15 if i % 11 == 0 else 0.0)
        elif roll >= 0.01:
            attributes["v"] = None
        rows.append((i, attributes))
    record = rz.quorvel.PyQuorvel().add_nodes(rows)
    gone = rng.sample(range(nodes), int(nodes * removed))
    return record.remove_nodes(gone) if gone else record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


AGGREGATES = ["count", "sum", "mean", "min", "max", "std", "var", "median", "n_unique"]


def _spellings():
    """(id, spelling of (key)): the keys read, and every aggregate of an Int and a
    Float lane, with the value failures each group meets dropped or kept."""
    out = {"keys": lambda key: N().group_by(key)}
    for lane, make in {"int": lambda: N().attribute("v"), "float": lambda: N().attribute("f"),
                       "int-dropped": lambda: N().attribute("v").on_error_drop()}.items():
        for name in AGGREGATES:
            out[f"{lane}/{name}"] = lambda key, make=make, name=name: getattr(make().group_by(key), name)()
    out["count-keys-dropped"] = lambda key: N().group_by(key).on_key_error_drop().count()
    return out


SPELLINGS = _spellings()


def _differences(record, names):
    """The spellings whose two paths differ, and how many both paths answered."""
    out, answered = {}, 0
    key = N().attribute("k")
    for name in names:
        spelling = SPELLINGS[name]
        ours, general = read(record, spelling(key)), read(record, spelling(record.query(key)))
        if ours != general:
            out[name] = f"{str(ours)[:300]} where the general path gives {str(general)[:300]}"
        answered += is_answer(ours) and is_answer(general)
    return out, answered


def _digest(record):
    """One line per spelling compared across widths: a digest of what it reads."""
    key = N().attribute("k")
    return [f"{name} {hashlib.sha256(repr(read(record, SPELLINGS[name](key))).encode()).hexdigest()}"
            for name in WIDE]


@pytest.mark.parametrize("config", list(CONFIGS))
def test_int_keys_and_every_aggregate_answer_as_by_index(config):
    # Over many groups the lane with its failures dropped is left to the smaller records.
    names = [n for n in SPELLINGS if config not in MORSELS or not n.startswith("int-dropped")]
    differences, answered = _differences(_records(config), names)
    assert not differences, "\n".join(f"{name}: {text}" for name, text in differences.items())
    # Keys missing or of another kind fail the keyed reads; the policy answers.
    assert answered >= (1 if CONFIGS[config][2] or CONFIGS[config][4] else len(names))


def _plain_folds(record):
    """Each key's count, and the sum of its Floats added in lane order, in first-seen
    order, by reading the nodes one by one."""
    counts, sums = {}, {}
    for index in record.node_indices():
        attributes = record.node(index).attributes()
        if "k" not in attributes:
            continue
        key = attributes["k"]
        counts[key] = counts.get(key, 0) + 1
        if "f" in attributes:
            sums[key] = sums[key] + attributes["f"] if key in sums else attributes["f"]
    return counts, sums


@pytest.mark.parametrize("config", ["few-255", "many-257-removed", "many-morsels", "many-morsels-gaps-removed"])
def test_counts_and_sums_of_int_keys_are_the_plain_ones(config):
    record = _records(config)
    k = N().attribute("k")
    counts, sums = _plain_folds(record)
    grouped = record.query(N().group_by(k).on_key_error_drop().count()).evaluate()
    assert list(grouped.keys()) == list(counts)
    assert {key: grouped[key] for key in grouped.keys()} == counts
    summed = record.query(N().attribute("f").on_error_drop().group_by(k).on_key_error_drop().sum()).evaluate()
    assert {key: summed[key] for key in sums} == sums


WIDTHS = {"two": CPUS[:2], "three": CPUS[:3], "full": CPUS}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_int_keys_many_groups as t
print(*t._digest(t._records("many-morsels-gaps-removed")), sep="\\n")
"""


@needs_two_cpus
def test_many_groups_answer_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS, timeout=900)
    assert len(outputs["two"]) == len(WIDE)
    assert outputs["two"] == outputs["three"] == outputs["full"]
