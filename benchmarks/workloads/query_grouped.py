"""Operations inside groups.

- "edges by source city": over the shared graph, the count of edges and the mean
  `age` of their targets per `city` of their source. Ours: two series,
  `edges().group_by(city).count()` and
  `edges().via_target_node().attribute("age").group_by(city).mean()`, where city is
  `edges().via_source_node().attribute("city")`, each evaluated to its grouped
  result. Polars: the edge frame joined to the node frame on source and on target,
  then `group_by("city").agg(pl.len(), pl.col("age").mean())`, its rows read.
- "sum over a million groups of one": `age` summed per node grouped by a `key`
  attribute with one distinct value per node, evaluated to its grouped result and
  a key looked up, which makes its dict of a million entries. Polars: `group_by("key").agg(pl.col("age").sum())`
  read into a dict the same size. Beside it, our ungrouped sum of the same
  elements (`nodes().attribute("age").sum()`).
- "mean target age per source, keyed: ...": the mean `age` of each node's out-edges'
  targets, one entry per edge (parallel edges and self loops counted), with the key
  written five ways (the source node as a reference or an index, over the edges or
  over each node's out-edges, the node's index inherited, the parent of each
  (node, edge) pair), `mean().ungroup_keyed()` read into a dict. Polars: the edge
  frame joined with the targets' ages, `group_by("s").agg(mean)`, into a dict.
  Beside them the first spelling's means broadcast onto every node by its index
  (`broadcast_via(nodes().index()).on_error_replace(None)`), up to the finished
  result, against Polars' left join of the node frame with its means. Every answer
  is checked against Polars' on its first run.
- "mean age of out-neighbours, keyed": for every node with out-neighbours, the mean
  `age` of its distinct out-neighbours, as a dict. Ours, one query: the traversal
  `nodes().via_neighbors(Outgoing)` (indexed by (node, neighbour)), its ages grouped by
  the parent node, `mean`, `ungroup_keyed`. Polars: the distinct edge frame (made
  once, as our adjacency is) joined with the node frame on the target,
  `group_by("s").agg(mean)`. igraph and networkx: a loop over each node's set of
  out-neighbours. Every peer's answer is checked against Polars' on its first run.
- "... broadcast": the same means handed back to every (node, neighbour) pair with
  `broadcast` (Polars: `mean().over("s")`), as a dict by pair. Both sides spend
  most of that row building the 5M-entry dict, so a second row times the same
  work up to the finished result, before any Python object: our evaluated view
  against Polars' frame (its values are those the dict row checks).
- "element operation inside a thousand groups": nodes grouped by a `band`
  attribute with 1,000 distinct values, `group_by(band).attribute("age")
  .multiply(2).sum()`, beside the same query without `group_by` plus one grouped
  sum (`group_by(band).attribute("age").sum()`): the multiply inside groups
  should cost what it costs outside them. A run of either lasts tens of
  milliseconds, less than the swings of a shared machine, so the two are timed
  in alternation, 15 runs each within one sample, and each side gives the median
  of its own runs.
- "out-neighbours per city": `nodes().group_by(city).neighbors(Outgoing).count()`
  (distinct targets per source city) and `...edges(Outgoing).count()` (the
  out-degree summed per city), each against Polars: the edge frame joined to the
  node frame on the source, `group_by("city").len()`.
"""

from __future__ import annotations

import random

import statistics
import time

from functools import cache

from workloads.common import EDGES, NODES, PartTimes, edge_pairs, node_ages, node_tuples, optional, plain_igraph, \
    plain_networkx, workload

pl = optional("polars")
ig = optional("igraph")
nx = optional("networkx")


def _checked(name, run, check):
    """`run`, whose first answer must pass `check` (values agree with the reference)."""
    state = {"checked": False}

    def checked_run():
        out = run()
        if not state["checked"]:
            if not check(out):
                raise AssertionError(f"{name}: the answer differs from the reference")
            state["checked"] = True
        return out

    return checked_run


ALTERNATIONS = 15
ALTERNATING = f"median of {ALTERNATIONS} alternating runs"


def _alternating(first, second):
    """Two runners timed in alternation, ALTERNATIONS runs each per sample, so that
    both meet the same load; each gives the median of its own side's runs."""

    def sample(side):
        times = ([], [])
        for _ in range(ALTERNATIONS):
            for i, fn in enumerate((first, second)):
                start = time.perf_counter()
                fn()
                times[i].append(time.perf_counter() - start)
        return PartTimes({ALTERNATING: statistics.median(times[side])})

    return (lambda: sample(0)), (lambda: sample(1))


def _out_neighbour_means(ages, adjacency):
    """{node: mean age of its distinct out-neighbours} over (node, neighbours) pairs."""
    means = {}
    for v, adjacent in adjacency:
        distinct = set(adjacent)
        if distinct:
            means[v] = sum(ages[n] for n in distinct) / len(distinct)
    return means


def _broadcast_means(ages, adjacency):
    """{(node, neighbour): the node's mean} over its distinct out-neighbours."""
    out = {}
    for v, adjacent in adjacency:
        distinct = set(adjacent)
        if distinct:
            mean = sum(ages[n] for n in distinct) / len(distinct)
            for n in distinct:
                out[(v, n)] = mean
    return out


@cache
def _data():
    """The node frame (with a `key` per node and its `band`), the edge frame and the record loaded from them."""
    import rozodudo._rozodudo as rz

    nodes = node_tuples()
    pairs = edge_pairs()
    keys = list(range(NODES))
    random.Random(5).shuffle(keys)
    node_frame = pl.DataFrame({
        "id": range(NODES),
        "age": [a["age"] for _, a in nodes],
        "city": [a["city"] for _, a in nodes],
        "key": keys,
        "band": [k % 1000 for k in keys],
    })
    edge_frame = pl.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})
    record = rz.quorvel.PyQuorvel().add_nodes((node_frame, "id")).add_edges((edge_frame, "s", "t"))
    return node_frame, edge_frame, record


def _grouped(name, size, parts=()):
    """Declares a row whose maker takes (q, node frame, edge frame, record); none without Polars."""

    def declare(make):
        @workload(name, size, parts)
        def made():
            from rozodudo._rozodudo import querying as q

            if pl is None:
                print("query_grouped: polars is needed to load the record; skipped")
                return {}
            return make(q, *_data())

        return make

    return declare


@cache
def _neighbour_means():
    """Mean age of each node's distinct out-neighbours, keyed and broadcast: our two
    series, Polars' distinct edges and ages, its keyed reference and its checks."""
    from rozodudo._rozodudo import querying as q
    from rozodudo._rozodudo import quorvel as qv

    node_frame, edge_frame, record = _data()
    out = q.nodes().via_neighbors(qv.PyEdgeDirection.Outgoing)
    by_parent = out.attribute("age").group_by(out.discard_value().index().parent_index()).mean()
    keyed = record.query(by_parent.ungroup_keyed())
    spread = record.query(by_parent.broadcast())
    distinct = edge_frame.unique()
    ages_frame = node_frame.select("id", "age")

    def polars_keyed():
        out = distinct.join(ages_frame, left_on="t", right_on="id").group_by("s").agg(pl.col("age").mean())
        return dict(zip(out["s"].to_list(), out["age"].to_list()))

    def polars_spread_frame():
        return distinct.join(ages_frame, left_on="t", right_on="id").with_columns(pl.col("age").mean().over("s"))

    def polars_spread():
        out = polars_spread_frame()
        return dict(zip(zip(out["s"].to_list(), out["t"].to_list()), out["age"].to_list()))

    reference = polars_keyed()
    pair_count = distinct.height

    def same_means(got):
        return len(got) == len(reference) and all(abs(got[k] - v) < 1e-9 for k, v in reference.items())

    def same_spread(got):
        return len(got) == pair_count and all(abs(v - reference[s]) < 1e-9 for (s, _), v in got.items())

    return {"keyed": keyed, "spread": spread, "polars_keyed": polars_keyed, "polars_spread": polars_spread,
            "polars_spread_frame": polars_spread_frame, "same_means": same_means, "same_spread": same_spread}


def _neighbour_row(name, series, fold, same, polars):
    """A row of the out-neighbour means: our `series` read as a dict, Polars' runner
    from `polars`, igraph's and networkx's loops through `fold`; each answer checked
    by `same` on its first run."""

    @_grouped(name, f"{NODES}/{EDGES}")
    def make(q, node_frame, edge_frame, record):
        m = _neighbour_means()
        ages, check = node_ages(), m[same]
        runners = {"rozodudo": _checked("rozodudo", lambda: dict(m[series].evaluate()), check), "polars": polars(m)}
        if ig:
            g = plain_igraph()
            runners["igraph"] = _checked("igraph", lambda: fold(ages, enumerate(g.get_adjlist(mode="out"))), check)
        if nx:
            h = plain_networkx()
            runners["networkx"] = _checked("networkx", lambda: fold(ages, ((v, h.successors(v)) for v in h.nodes)), check)
        return runners


@cache
def _per_edge():
    """The key of the per-edge means written five ways, and Polars' reference means
    (the edges joined with the targets' ages, `group_by("s")`)."""
    from rozodudo._rozodudo import querying as q
    from rozodudo._rozodudo import quorvel as qv

    node_frame, edge_frame, _ = _data()
    ages_frame = node_frame.select("id", "age")
    edge_ages = q.edges().via_target_node().attribute("age")
    out_edges = q.nodes().via_edges(qv.PyEdgeDirection.Outgoing)
    out_ages = out_edges.via_target_node().attribute("age")
    spellings = {
        "edges by source node": edge_ages.group_by(q.edges().via_source_node()),
        "edges by source index": edge_ages.group_by(q.edges().via_source_node().index()),
        "out-edges by inherited node index": out_ages.group_by(out_edges.inherit(q.nodes().index())),
        "out-edges by parent index": out_ages.group_by(out_edges.discard_value().index().parent_index()),
        "out-edges by source node": out_ages.group_by(out_edges.via_source_node()),
    }

    def polars_frame():
        return edge_frame.join(ages_frame, left_on="t", right_on="id").group_by("s").agg(pl.col("age").mean())

    def polars_means():
        out = polars_frame()
        return dict(zip(out["s"].to_list(), out["age"].to_list()))

    return spellings, polars_frame, polars_means, polars_means(), ages_frame


def _same_means(reference):
    return lambda got: len(got) == len(reference) and all(abs(got[k] - v) < 1e-9 for k, v in reference.items())


def _per_edge_row(name):
    @_grouped(f"mean target age per source, keyed: {name}", f"{NODES}/{EDGES}")
    def make(q, node_frame, edge_frame, record):
        spellings, _, polars_means, reference, _ = _per_edge()
        keyed = record.query(spellings[name].mean().ungroup_keyed())
        return {"rozodudo": _checked("rozodudo", lambda: dict(keyed.evaluate()), _same_means(reference)),
                "polars": polars_means}


for _name in ("edges by source node", "edges by source index", "out-edges by inherited node index",
              "out-edges by parent index", "out-edges by source node"):
    _per_edge_row(_name)


@_grouped("mean target age per source, broadcast onto every node by its index, to the result", f"{NODES}/{EDGES}")
def _per_edge_broadcast(q, node_frame, edge_frame, record):
    spellings, polars_frame, _, reference, ages_frame = _per_edge()
    spread = record.query(
        spellings["edges by source node"].mean().broadcast_via(q.nodes().index()).on_error_replace(None))

    def polars_spread():
        return ages_frame.select("id").join(polars_frame(), left_on="id", right_on="s", how="left")

    def same_spread(got):
        values = dict(got)
        return len(values) == ages_frame.height and all(
            (values[k] is None) if k not in reference else abs(values[k] - reference[k]) < 1e-9 for k in values)

    return {"rozodudo": _checked("rozodudo", spread.evaluate, same_spread), "polars": polars_spread}


# Polars' keyed means are the reference the others are checked against.
_neighbour_row("mean age of out-neighbours, keyed", "keyed", _out_neighbour_means, "same_means",
               lambda m: m["polars_keyed"])
_neighbour_row("mean age of out-neighbours, broadcast", "spread", _broadcast_means, "same_spread",
               lambda m: _checked("polars", m["polars_spread"], m["same_spread"]))


@_grouped("mean age of out-neighbours, broadcast, to the result before Python objects", f"{NODES}/{EDGES}")
def _broadcast_frame(q, node_frame, edge_frame, record):
    m = _neighbour_means()
    return {"rozodudo": m["spread"].evaluate, "polars": m["polars_spread_frame"]}


@_grouped("edges by source city: count and mean target age", EDGES)
def _edges_by_city(q, node_frame, edge_frame, record):
    city = q.edges().via_source_node().attribute("city")
    counts = record.query(q.edges().group_by(city).count())
    means = record.query(q.edges().via_target_node().attribute("age").group_by(city).mean())

    def ours_edges():
        return counts.evaluate(), means.evaluate()

    def polars_edges():
        cities = node_frame.select("id", "city")
        ages = node_frame.select("id", "age")
        joined = edge_frame.join(cities, left_on="s", right_on="id").join(ages, left_on="t", right_on="id")
        return joined.group_by("city").agg(pl.len(), pl.col("age").mean()).rows()

    return {"rozodudo": ours_edges, "polars": polars_edges}


def _key_sums(q, record):
    """The grouped sums evaluated and read as a dict: the result makes its dict
    at the first lookup."""
    series = record.query(q.nodes().attribute("age").group_by(q.nodes().attribute("key")).sum())

    def read():
        groups = series.evaluate()
        _ = 0 in groups
        return groups

    return read


@_grouped("sum over a million groups of one, read as a dict", NODES)
def _million_groups(q, node_frame, edge_frame, record):
    def polars_groups():
        out = node_frame.group_by("key").agg(pl.col("age").sum())
        return dict(zip(out["key"].to_list(), out["age"].to_list()))

    return {"rozodudo": _key_sums(q, record), "polars": polars_groups}


@_grouped("sum over a million groups of one, beside our ungrouped sum", NODES)
def _million_groups_ungrouped(q, node_frame, edge_frame, record):
    return {"rozodudo": _key_sums(q, record), "ungrouped": record.query(q.nodes().attribute("age").sum()).evaluate}


@_grouped("element operation inside a thousand groups, beside ungrouped plus one grouped sum", NODES, [ALTERNATING])
def _inside_groups(q, node_frame, edge_frame, record):
    band = q.nodes().attribute("band")
    doubled = record.query(q.nodes().group_by(band).attribute("age").multiply(2).sum())
    doubled_plain = record.query(q.nodes().attribute("age").multiply(2).sum())
    band_sums = record.query(q.nodes().group_by(band).attribute("age").sum())

    def plain_and_grouped_sum():
        return doubled_plain.evaluate(), band_sums.evaluate()

    doubled_side, baseline_side = _alternating(doubled.evaluate, plain_and_grouped_sum)
    return {"rozodudo": doubled_side, "ungrouped + grouped sum": baseline_side}


def _per_city(name, traverse):
    @_grouped(f"out-neighbours per city: {name}", EDGES)
    def make(q, node_frame, edge_frame, record):
        from rozodudo._rozodudo import quorvel as qv

        grouped = q.nodes().group_by(q.nodes().attribute("city"))
        series = record.query(getattr(grouped, traverse)(qv.PyEdgeDirection.Outgoing).count())

        def polars_out_degrees():
            joined = edge_frame.join(node_frame.select("id", "city"), left_on="s", right_on="id")
            return joined.group_by("city").len().rows()

        return {"rozodudo": series.evaluate, "polars": polars_out_degrees}


_per_city("distinct targets counted", "neighbors")
_per_city("out-degree summed (edges)", "edges")
