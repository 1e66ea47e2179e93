"""Queries over attributes with gaps, on the shared graph.

Every node carries each attribute twice: full, and with a scattered tenth of it
gone. `age_gaps` is missing on 10% of the nodes (the rows lack the key),
`score_nulls` holds Null on 10% (an Int `score`, the shared score in thousandths),
`city_gaps` is missing on 10%; `age`, `score` and `city` are their full twins.
Polars holds the same columns, a gap being null.

Each row runs one query over the gap column beside Polars on the same column, and
beside the same query over the full twin (peer "full twin": its time over ours,
so below 1 the gap costs more than the full column). Every answer is checked
against Polars' at set-up.

- N1 sum of age, missing dropped: `attribute("age_gaps").on_error_drop().sum()`;
  Polars `col.sum()`.
- N2 mean over the nodes that have it: `nodes().filter(nodes().has_attribute(a))
  .attribute(a).mean()`; Polars `col.mean()`.
- N3 count of the nodes that have it: the same filter, `count()`; Polars
  `is_not_null().sum()`.
- N4 count of age > 50, missing dropped: `d.filter(d.greater_than(50)).count()`,
  d = `attribute(a).on_error_drop()`; Polars a lazy filter and `len`.
- N5 sum of a column with Nulls, narrowed: `s.filter(s.is_int()).sum()` and
  `s.filter(s.is_null().not_()).sum()`; Polars `col.sum()`.
- N6 count of Nulls: `s.filter(s.is_null()).count()`; Polars `is_null().sum()`.
- N7 mean out-neighbour age, missing dropped, keyed, read as a dict: x =
  `nodes().via_edges(Outgoing)`, `x.via_target_node().attribute(a).on_error_drop()
  .group_by(x.via_source_node()).mean().ungroup_keyed()`; Polars the edge frame
  joined with the non-null ages, `group_by("s").agg(mean)`, as a dict. Beside it
  also the full column without the policy ("full, no drop").
- N8 count per city, the key missing on 10%: c = `attribute(a).on_error_drop()`,
  `c.group_by(c).count().ungroup_keyed()` read as a dict; Polars `drop_nulls`,
  `group_by`, `len`.

networkx (at its capped size) loops over its node attribute dicts, and over each
node's out-edges for N7.
"""

from __future__ import annotations

import random
from collections import Counter
from functools import cache

from workloads.common import EDGES, NODES, edge_pairs, node_tuples, optional, untracked, workload

pl = optional("polars")
nx = optional("networkx")

GAP = 0.1
THRESHOLD = 50
SIZE = f"{NODES}/{EDGES}"


@cache
@untracked
def _rows():
    """Each node's attribute dict: the full columns and their twins with gaps, and
    the same as Polars columns (a gap as null)."""
    rng = random.Random(23)
    rows = []
    columns = {name: [] for name in ("age", "age_gaps", "score", "score_nulls", "city", "city_gaps")}
    for _, shared in node_tuples():
        age, score, city = shared["age"], int(shared["score"] * 1000), shared["city"]
        row = {"age": age, "score": score, "city": city, "score_nulls": None if rng.random() < GAP else score}
        if rng.random() >= GAP:
            row["age_gaps"] = age
        if rng.random() >= GAP:
            row["city_gaps"] = city
        rows.append(row)
        for name in columns:
            columns[name].append(row.get(name))
    return rows, columns


@cache
def _data():
    """The node frame, the edge frame and the record loaded from the same rows."""
    import rozodudo._rozodudo as rz

    rows, columns = _rows()
    pairs = edge_pairs()
    node_frame = pl.DataFrame({"id": range(NODES), **columns})
    edge_frame = pl.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]})
    record = rz.quorvel.PyQuorvel().add_nodes(list(enumerate(rows))).add_edges((edge_frame, "s", "t"))
    return node_frame, edge_frame, record


@cache
def _networkx():
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(enumerate(_rows()[0]))
    graph.add_edges_from(edge_pairs())
    return graph


def _same(ours, theirs):
    if isinstance(theirs, dict):
        return ours.keys() == theirs.keys() and all(_same(ours[k], v) for k, v in theirs.items())
    if isinstance(theirs, float):
        return abs(ours - theirs) <= 1e-9 * max(1.0, abs(theirs))
    return ours == theirs


def _checked(name, runner, expected):
    """`runner`, its answer checked once at set-up."""
    got = runner()
    if not _same(got, expected):
        raise AssertionError(f"{name}: {str(got)[:200]} where Polars gives {str(expected)[:200]}")
    return runner


def _gap_row(name, gap, full, spelling, polars, loop, read=None):
    """A row: `spelling(q, attribute)` over the `gap` column beside Polars'
    `polars(node frame, edge frame, column)` and our same spelling over the `full` twin; networkx
    runs `loop(graph, attribute)`. `read` turns our result into the answer (the
    value itself by default)."""

    @workload(f"gaps {name}", SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None:
            print("query_gaps: polars is needed to load the record; skipped")
            return {}
        node_frame, edge_frame, record = _data()
        finish = read or (lambda result: result)

        def ours(attribute):
            series = record.query(spelling(q, attribute))
            return lambda: finish(series.evaluate())

        def theirs():
            return polars(node_frame, edge_frame, gap)

        expected = theirs()
        runners = {"rozodudo": _checked("ours", ours(gap), expected), "polars": theirs}
        runners["full twin"] = _checked("ours over the full twin", ours(full), polars(node_frame, edge_frame, full))
        if nx:
            graph = _networkx()
            runners["networkx"] = _checked("networkx", lambda: loop(graph, gap), expected)
        return runners

    return make


def _present(graph, attribute):
    return [a for _, a in graph.nodes(data=attribute) if a is not None]


def _mean(values):
    return sum(values) / len(values)


def _has(q, attribute):
    return q.nodes().filter(q.nodes().has_attribute(attribute))


def _over_threshold(q, attribute):
    d = q.nodes().attribute(attribute).on_error_drop()
    return d.filter(d.greater_than(THRESHOLD)).count()


def _narrowed(test):
    def spelling(q, attribute):
        s = q.nodes().attribute(attribute)
        return s.filter(test(s)).sum()

    return spelling


def _out_edges(q):
    from rozodudo._rozodudo import quorvel as qv

    return q.nodes().via_edges(qv.PyEdgeDirection.Outgoing)


def _neighbour_means(q, attribute, drop=True):
    x = _out_edges(q)
    ages = x.via_target_node().attribute(attribute)
    if drop:
        ages = ages.on_error_drop()
    return ages.group_by(x.via_source_node()).mean().ungroup_keyed()


def _polars_neighbour_means(node_frame, edge_frame, attribute):
    ages = node_frame.select("id", attribute).drop_nulls()
    out = edge_frame.join(ages, left_on="t", right_on="id").group_by("s").agg(pl.col(attribute).mean())
    return dict(zip(out["s"].to_list(), out[attribute].to_list()))


def _networkx_neighbour_means(graph, attribute):
    means = {}
    for v in graph.nodes:
        ages = [graph.nodes[t].get(attribute) for _, t in graph.out_edges(v)]
        ages = [a for a in ages if a is not None]
        if ages:
            means[v] = sum(ages) / len(ages)
    return means


def _city_counts(q, attribute):
    c = q.nodes().attribute(attribute).on_error_drop()
    return c.group_by(c).count().ungroup_keyed()


def _polars_city_counts(node_frame, edge_frame, attribute):
    out = node_frame.select(attribute).drop_nulls().group_by(attribute).len()
    return dict(out.rows())


_gap_row("N1: sum of age, missing dropped", "age_gaps", "age",
         lambda q, a: q.nodes().attribute(a).on_error_drop().sum(),
         lambda f, e, a: f[a].sum(), lambda g, a: sum(_present(g, a)))
_gap_row("N2: mean of age where present", "age_gaps", "age",
         lambda q, a: _has(q, a).attribute(a).mean(),
         lambda f, e, a: f[a].mean(), lambda g, a: _mean(_present(g, a)))
_gap_row("N3: count of nodes with age", "age_gaps", "age",
         lambda q, a: _has(q, a).count(),
         lambda f, e, a: f[a].is_not_null().sum(), lambda g, a: len(_present(g, a)))
_gap_row("N4: count age > 50, missing dropped", "age_gaps", "age", _over_threshold,
         lambda f, e, a: f.lazy().filter(pl.col(a) > THRESHOLD).select(pl.len()).collect().item(),
         lambda g, a: sum(1 for x in _present(g, a) if x > THRESHOLD))
_gap_row("N5: sum of score, is_int filter", "score_nulls", "score", _narrowed(lambda s: s.is_int()),
         lambda f, e, a: f[a].sum(), lambda g, a: sum(_present(g, a)))
_gap_row("N5: sum of score, is_null().not_()", "score_nulls", "score",
         _narrowed(lambda s: s.is_null().not_()),
         lambda f, e, a: f[a].sum(), lambda g, a: sum(_present(g, a)))
_gap_row("N6: count of Null scores", "score_nulls", "score",
         lambda q, a: q.nodes().attribute(a).filter(q.nodes().attribute(a).is_null()).count(),
         lambda f, e, a: f[a].is_null().sum(),
         lambda g, a: sum(1 for _, d in g.nodes(data=True) if a in d and d[a] is None))
_gap_row("N7: mean out-neighbour age, dropped", "age_gaps", "age", _neighbour_means,
         _polars_neighbour_means, _networkx_neighbour_means, read=dict)
_gap_row("N8: count per city, missing keys", "city_gaps", "city", _city_counts,
         _polars_city_counts, lambda g, a: dict(Counter(_present(g, a))), read=dict)


@workload("gaps N7: the same, full age, no drop", SIZE)
def _neighbour_means_plain():
    from rozodudo._rozodudo import querying as q

    if pl is None:
        return {}
    node_frame, edge_frame, record = _data()
    series = record.query(_neighbour_means(q, "age", drop=False))
    plain = _checked("ours", lambda: dict(series.evaluate()), _polars_neighbour_means(node_frame, edge_frame, "age"))
    return {"rozodudo": plain, "polars": lambda: _polars_neighbour_means(node_frame, edge_frame, "age")}
