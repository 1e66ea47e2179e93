"""Building and changing groups, one call each, and forking after the pool's
workers have started.

Building: 50,000 groups of 2 nodes on a 100,000-node record, one
`add_nodes_to_group` a group (it creates the group); and 30,000 groups by the
values of a text attribute over 63,000 text-indexed nodes, one call a value,
its members listed off the clock. Polars beside each: the same grouping as a
`group_by` of a frame of the index and the group column, read into a Python
dict of sets (no graph library has groups).

Changes: each group change kind, CALLS calls each from the same record that
holds 1,000 or 16,000 groups of 2 nodes (the groups 0..CALLS-1 also hold an
edge); the row's parts are the kinds. A change should cost the same at both
sizes: it copies the path it writes, not the groups beside it. `keep_groups`
names every group but one, so it grows with the groups by its nature.

Fork: a pair of `os.fork()` back to back (the children `os._exit(0)`, reaped
off the clock) and a `multiprocessing.get_context("fork").Pool(4)` start
(ended off the clock), both after a call has started the pool's workers."""

from __future__ import annotations

import multiprocessing
import os
import random
import time
from functools import cache

from workloads.common import SCALE, PartTimes, Prepared, installed, workload

import rozodudo._rozodudo as rz

pl = installed("polars")

PAIR_GROUPS = int(50_000 * SCALE)
PAIR_NODES = 2 * PAIR_GROUPS
TEXT_NODES = int(63_000 * SCALE)
TEXT_VALUES = int(30_000 * SCALE)
CALLS = 200
HELD = (1_000, 16_000)
CHANGE_NODES = 40_000


def _dict_of_sets(frame, key, members):
    grouped = frame.group_by(key).agg(pl.col(members))
    return {k: set(v) for k, v in zip(grouped[key].to_list(), grouped[members].to_list())}


@cache
def _pair_record():
    return rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i}) for i in range(PAIR_NODES)])


@workload("groups of 2 nodes, one call each", f"{PAIR_GROUPS:,} groups")
def _pairs():
    def build(record):
        for g in range(PAIR_GROUPS):
            record = record.add_nodes_to_group([2 * g, 2 * g + 1], g)
        assert record.group_count() == PAIR_GROUPS
        return record

    runners = {"rozodudo": Prepared(_pair_record, build)}
    if pl is not None:
        frame = pl.DataFrame({"index": range(PAIR_NODES), "group": [i // 2 for i in range(PAIR_NODES)]})
        runners["polars"] = lambda: _dict_of_sets(frame, "group", "index")
    return runners


@cache
def _text_nodes():
    rng = random.Random(5)
    values = [f"value-{rng.randrange(TEXT_VALUES * 4)}" for _ in range(TEXT_VALUES)]
    # Every value is taken at least once, the rest at random.
    column = values + [rng.choice(values) for _ in range(TEXT_NODES - TEXT_VALUES)]
    rng.shuffle(column)
    return [(f"entity-{i}", {"label": v, "rank": i}) for i, v in enumerate(column)]


@workload("groups by a text attribute, one call each", f"{TEXT_NODES:,} nodes")
def _by_text():
    nodes = _text_nodes()
    record = rz.quorvel.PyQuorvel().add_nodes(nodes)
    members = {}
    for index, attributes in nodes:
        members.setdefault(attributes["label"], []).append(index)

    def build(given):
        for value, indices in members.items():
            given = given.add_nodes_to_group(indices, value)
        assert given.group_count() == len(members)
        return given

    runners = {"rozodudo": Prepared(lambda: record, build)}
    if pl is not None:
        frame = pl.DataFrame({"index": [i for i, _ in nodes], "label": [a["label"] for _, a in nodes]})
        runners["polars"] = lambda: _dict_of_sets(frame, "label", "index")
    return runners


@workload("groups: 1,100 text-indexed nodes into one of 58", "63,000 nodes")
def _into_one():
    """Every node is in the group of its kind; 1,100 nodes of other kinds join kind 0."""
    rng = random.Random(9)
    nodes = [(f"entity-{i}", {"kind": f"kind-{i % 58}", "rank": i}) for i in range(63_000)]
    record = rz.quorvel.PyQuorvel().add_nodes(nodes)
    for k in range(58):
        record = record.add_nodes_to_group([f"entity-{i}" for i in range(k, 63_000, 58)], f"kind-{k}")
    chosen = [f"entity-{i}" for i in rng.sample([i for i in range(63_000) if i % 58], 1_100)]
    return {"rozodudo": lambda: record.add_nodes_to_group(chosen, "kind-0")}


@cache
def _held_record(held):
    """`held` groups of 2 nodes; the first CALLS groups also hold an edge."""
    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i}) for i in range(CHANGE_NODES)])
    record = record.add_edges([(2 * g, 2 * g + 1, {"w": g}) for g in range(CALLS)])
    edges = record.edge_indices()
    for g in range(held):
        record = record.add_nodes_to_group([2 * g, 2 * g + 1], g)
    for g in range(CALLS):
        record = record.add_edges_to_group([edges[g]], g)
    return record, edges


def _changes(held):
    record, edges = _held_record(held)
    free = 2 * held  # nodes above this are in no group
    kinds = {
        "add_group": lambda i: record.add_group(f"new-{i}"),
        "add_nodes_to_group": lambda i: record.add_nodes_to_group([free + i], i),
        "add_edges_to_group": lambda i: record.add_edges_to_group([edges[i]], i + 1),
        "add_nodes_in_group": lambda i: record.add_nodes_in_group([(f"n-{i}", {"a": i})], i),
        "add_edges_in_group": lambda i: record.add_edges_in_group([(free + i, 2 * i, {"w": i})], i),
        "remove_nodes_from_group": lambda i: record.remove_nodes_from_group([2 * i], i),
        "remove_edges_from_group": lambda i: record.remove_edges_from_group([edges[i]], i),
        "remove_groups": lambda i: record.remove_groups([i]),
    }
    kept = list(range(1, held))

    def run():
        times = {}
        for kind, change in kinds.items():
            start = time.perf_counter()
            for i in range(CALLS):
                change(i)
            times[f"{kind}, {CALLS} calls"] = time.perf_counter() - start
        start = time.perf_counter()
        record.keep_groups(kept)
        times["keep_groups of all but one, 1 call"] = time.perf_counter() - start
        return PartTimes(times)

    return run


_KINDS = ["add_group", "add_nodes_to_group", "add_edges_to_group", "add_nodes_in_group", "add_edges_in_group",
          "remove_nodes_from_group", "remove_edges_from_group", "remove_groups"]
for _held in HELD:
    workload(f"groups: changes at {_held:,} groups held", f"{CHANGE_NODES:,} nodes",
             parts=[f"{k}, {CALLS} calls" for k in _KINDS] + ["keep_groups of all but one, 1 call"])(
        lambda held=_held: {"rozodudo": _changes(held)})


@cache
def _started_pool():
    """A record whose query runs on the pool's workers, evaluated once so that they have started."""
    from rozodudo._rozodudo import querying as q

    record = rz.quorvel.PyQuorvel().add_nodes([(i, {"a": i}) for i in range(200_000)])
    record.query(q.nodes().attribute("a").greater_than(5)).evaluate()
    return record


def _fork_pair():
    _started_pool()
    pids = []
    start = time.perf_counter()
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        pids.append(pid)
    seconds = time.perf_counter() - start
    for pid in pids:
        os.waitpid(pid, 0)
    return PartTimes({"two forks": seconds})


def _pool_start():
    _started_pool()
    start = time.perf_counter()
    pool = multiprocessing.get_context("fork").Pool(4)
    seconds = time.perf_counter() - start
    pool.terminate()
    pool.join()
    return PartTimes({"Pool(4) start": seconds})


@workload("groups module: fork pair, workers started", "200,000 nodes", parts=["two forks"])
def _forks():
    return {"rozodudo": _fork_pair}


@workload("groups module: fork pool, workers started", "200,000 nodes", parts=["Pool(4) start"])
def _pool():
    return {"rozodudo": _pool_start}
