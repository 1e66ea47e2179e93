"""Grouping a lane of a few morsels by a text key read alongside, where the lane
is cut into a morsel per thread of the pool and the morsels' groups and members
are put together on the pool: the same groups, order, counts, members and key
failures as the same key passed as a series of the record (the one-pass path),
as a plain count by reading the nodes, and the same at widths 1, 2, 3 and 7.

Records have keys missing (key failures), Null and of another kind, sizes about
the morsel size and a few of them, and nodes removed."""

import functools
import hashlib
import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import CPUS, lines_at_widths, needs_two_cpus, read

N = q.nodes
SECTIONS = [f"section {i}" for i in range(40)]

# id: (nodes, share missing, share Null, share of another kind, share removed)
CONFIGS = {
    "one-morsel": (32_769, 0.2, 0.02, 0.01, 0.0),
    "serial-edge": (65_535, 0.2, 0.0, 0.0, 0.0),
    "just-split": (65_537, 0.19, 0.01, 0.0, 0.0),
    "few-morsels-removed": (78_000, 0.19, 0.01, 0.005, 0.05),
    "gaps-removed": (140_000, 0.3, 0.02, 0.01, 0.2),
}


def _record(nodes, missing, null, wrong, removed):
    rng = random.Random(nodes)
    rows = []
    for i in range(nodes):
        attributes = {}
        roll = rng.random()
        if roll < missing:
            pass
        elif roll < missing + null:
            attributes["s"] = None
        elif roll < missing + null + wrong:
            attributes["s"] = i
        else:
            # A skewed key, so that morsels meet their keys in different orders.
            attributes["s"] = SECTIONS[min(int(rng.expovariate(0.15)), len(SECTIONS) - 1)]
            attributes["v"] = rng.randrange(-1000, 1000)
        rows.append((f"n{i}", attributes))
    record = rz.quorvel.PyQuorvel().add_nodes(rows)
    gone = [f"n{i}" for i in rng.sample(range(nodes), int(nodes * removed))]
    return record.remove_nodes(gone) if gone else record


@functools.cache
def _records(config):
    return _record(*CONFIGS[config])


def _aligned(key):
    s = key.on_error_drop()
    return s.group_by(s).count()


SPELLINGS = {
    "count": lambda key: N().group_by(key).count(),
    "keys-dropped": lambda key: N().group_by(key).on_key_error_drop().count(),
    "key-errors": lambda key: N().group_by(key).key_errors(),
    "members": lambda key: N().group_by(key).on_key_error_drop(),
    "sum": lambda key: N().attribute("v").on_error_drop().group_by(key).on_key_error_drop().sum(),
    # Layers derived from the grouping carry its key failures on.
    "lifted": lambda key: N().group_by(key).attribute("v").on_error_drop().sum(),
    "filtered": lambda key: N().group_by(key).filter(N().has_attribute("v")).count(),
    "nested": lambda key: N().group_by(key).group_by(N().has_attribute("v")).count(),
    "inner": lambda key: N().group_by(N().has_attribute("v")).group_by(key).count(),
}


def _key():
    return N().attribute("s")


@pytest.mark.parametrize("name", list(SPELLINGS))
@pytest.mark.parametrize("config", list(CONFIGS))
def test_text_keys_group_as_in_one_pass(config, name):
    record = _records(config)
    ours, general = read(record, SPELLINGS[name](_key())), read(record, SPELLINGS[name](record.query(_key())))
    assert ours == general


@pytest.mark.parametrize("config", list(CONFIGS))
def test_counts_are_the_plain_ones(config):
    record = _records(config)
    counts, failed = {}, []
    for index in record.node_indices():
        attributes = record.node(index).attributes()
        if "s" not in attributes:
            failed.append(index)
        else:
            counts[attributes["s"]] = counts.get(attributes["s"], 0) + 1
    # A result keeps its key failures while later queries derive other layers from the same grouping.
    kept = record.query(N().group_by(_key()).count()).evaluate()
    grouped = record.query(N().group_by(_key()).on_key_error_drop().count()).evaluate()
    assert list(grouped.keys()) == list(counts)
    assert {key: grouped[key] for key in grouped.keys()} == counts
    assert read(record, _aligned(_key())) == read(record, _aligned(record.query(_key())))
    assert [index for index, _ in record.query(N().group_by(_key()).key_errors()).evaluate()] == failed
    assert {key: kept[key] for key in kept.keys()} == counts
    assert [index for index, _ in kept.key_failures] == failed


def _digest(config):
    """One line per spelling compared across widths: a digest of what it reads."""
    record = _records(config)
    spellings = dict(SPELLINGS, aligned=_aligned)
    return [f"{name} {hashlib.sha256(repr(read(record, spelling(_key()))).encode()).hexdigest()}"
            for name, spelling in spellings.items()]


WIDTHS = {width: CPUS[:width] for width in sorted({min(w, len(CPUS)) for w in (1, 2, 3, 7)})}

CHILD = """
import os, sys
os.sched_setaffinity(0, {cpus})
sys.path.insert(0, {here!r})
import test_query_pool_width_groups as t
for config in t.CONFIGS:
    print(config, *t._digest(config), sep="\\n")
"""


@needs_two_cpus
def test_groups_answer_alike_at_every_width():
    outputs = lines_at_widths(CHILD, WIDTHS, timeout=900)
    first, *others = WIDTHS
    assert len(outputs[first]) == len(CONFIGS) * (len(SPELLINGS) + 2)
    for width in others:
        assert outputs[width] == outputs[first], f"width {width} differs from width {first}"
