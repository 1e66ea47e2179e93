"""Everyday questions over a flights-shaped table, as a new user spells them.

The data (fixed seed): 1,500 airports as nodes, indexed by 3-letter codes, with a
text `name` (a few Nulls), Int `alt` and `tz`, Float `lat` and `lon`; 340,000
flights as edges from 3 hubs (JFK, LGA, EWR) to about 100 destinations (the other
airports have no edges), with Int `dep_delay`, `arr_delay`, `dep_time` and
`arr_time` holding about 3% Nulls (a cancelled flight has none of them), a text
`carrier` of 16 values, `month` (1-12), `day`, an Int `distance` (fixed per route,
its maximum on a few hundred flights), a text `tailnum` of about 4,000 values with
1% Nulls and an Int `flight`. The record is loaded from the Polars frames, whose
nulls become Nulls.

Below, E = `edges()`, N = `nodes()`, SRC/TGT = `E.via_source_node()`/
`E.via_target_node()`, d = `E.attribute("dep_delay")`, ok = `d.is_null().not_()`.
Every row gives the same Python value on each side (a dict, a list, a number or
frames), checked once against Polars' before timing; networkx (a multigraph with
the four edge attributes its rows read) runs where it can do the same.

- S1 mean delay by target: `d.filter(ok).group_by(TGT).mean().ungroup_keyed()` as a
  dict; "key narrowed": `group_by(TGT.filter(ok))`. Polars: drop the nulls,
  `group_by("dest").agg(mean)`.
- S1b the same by carrier: `d.filter(ok).group_by(E.attribute("carrier")).mean()`,
  the grouped result as a dict; narrowed: the key `.filter(ok)`.
- S1c the flights at the maximum distance, counted by source then target:
  `E.filter(x.equal_to(x.max())).group_by(SRC).group_by(TGT).count()`, x =
  `distance`, as a dict of dicts; narrowed: both keys `.filter` by the same mask.
- S2 top 10 routes by a text key built per flight: r = `SRC.index().transition(Value)
  .add("-").add(TGT.index().transition(Value))`, `r.group_by(r).count()
  .ungroup_keyed().sort().reverse_order().take(10)` as a list; Polars
  `concat_str`, `group_by`, `len`, sorted by count then key, descending.
- S3 median and std of the narrowed delay (`d.filter(ok).median()`, `.std()`);
  beside them the median of a full Int column (`distance`).
- S4 the flights into LAX in December by UA: `N.filter(N.index().equal_to("LAX"))
  .edges(Incoming).filter(month.equal_to(12).and_(carrier.equal_to("UA")))`, the
  edges as frame positions (Polars: the positions of a filter of the frame).
- S5 the subgraph of JFK's flights, exported: `r.keep_edges(E.filter(SRC.index()
  .equal_to("JFK"))).keep_nodes(E.nodes()).to_polars()["ungrouped"]`; Polars:
  the edge frame filtered, the node frame filtered by the endpoints, renamed.
- S6 edges per node, both directions (the cookbook's degree):
  `N.group_by(N.index()).edges().count().ungroup_keyed()` as a dict; also
  `edges(Outgoing)` alone. Polars: the endpoint columns counted, every node 0-filled.
- S7 a repeated subexpression: `x.filter(x.greater_than(0))`, x the degree of S6;
  "cached": x = that `.cache()`, bound afresh each run (a cached part is kept by
  its series).
- S8 flights from JFK counted: `E.filter(SRC.index().equal_to("JFK")).count()`;
  beside it the node-side spelling `N.filter(N.index().equal_to("JFK"))
  .edges(Outgoing).count()`.
- S9 the means of S1 written back as a node attribute (the cookbook's `merge`):
  the record of the means merged with `KeepOther`; Polars: a left join of the node
  frame with the means. Checked through our node table.
- P11 a mask holding an aggregate, used as the filter and as both narrowed keys:
  `at_max = x.equal_to(x.max())`, x = `distance`, `E.filter(at_max).group_by(SRC
  .filter(at_max)).group_by(TGT.filter(at_max)).count()` as a dict of dicts;
  beside it the mask alone (`E.filter(at_max).count()`) and `x.max()`.
- S11 nested groups read into Python: the narrowed delays by source then carrier,
  each group sorted (`d.filter(ok).group_by(SRC).group_by(E.attribute("carrier"))
  .sort()`), as {source: {carrier: [delays]}}; Polars `group_by("origin",
  "carrier").agg(pl.col("dep_delay").sort())` into the same dicts.
- S10 counts of a presence, Null or kind filter: `E.filter(E.has_attribute
  ("dep_delay")).count()`, `d.filter(d.is_null()).count()`,
  `d.filter(d.is_int()).count()`.
"""

from __future__ import annotations

import statistics
from collections import Counter, defaultdict
from functools import cache

from workloads.common import checked as _checked, direction as _direction, installed, \
    nested as _nested, untracked, workload

pl = installed("polars")
np = installed("numpy")
nx = installed("networkx")

NODE_COUNT = 1_500
EDGE_COUNT = 340_000
SIZE = f"{NODE_COUNT}/{EDGE_COUNT}"
HUBS = ("JFK", "LGA", "EWR")
NAMED = ("LAX", "HNL", "ORD", "ATL", "SFO", "BOS")
DESTINATIONS = 100
CARRIERS = ("UA", "B6", "EV", "DL", "AA", "MQ", "US", "9E", "WN", "VX", "FL", "AS", "F9", "YV", "HA", "OO")
TAILS = 4_000
NULL_ROWS = 0.028  # cancelled: no times, no delays
NULL_ARRIVALS = 0.004  # diverted: no arrival
NULL_TAILS = 0.01
DELAY = "dep_delay"


@cache
@untracked
def _frames():
    """The node and edge frames: a null is a Null."""
    rng = np.random.default_rng(20130101)
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    fixed = set(HUBS + NAMED)
    codes = list(HUBS + NAMED)
    for code in ("".join(c) for c in letters[rng.integers(0, 26, (4 * NODE_COUNT, 3))]):
        if len(codes) == NODE_COUNT:
            break
        if code not in fixed:
            fixed.add(code)
            codes.append(code)
    codes = [codes[i] for i in rng.permutation(NODE_COUNT)]
    names = [None if rng.random() < 0.02 else f"{code.title()} Airport" for code in codes]
    nodes = pl.DataFrame({
        "code": codes,
        "name": pl.Series(names, dtype=pl.String),
        "alt": rng.integers(-50, 3000, NODE_COUNT),
        "tz": rng.integers(-10, 0, NODE_COUNT),
        "lat": rng.uniform(18.0, 65.0, NODE_COUNT),
        "lon": rng.uniform(-170.0, -65.0, NODE_COUNT),
    })

    # About 100 destinations, LAX second most served; HNL farthest and seldom.
    others = [c for c in codes if c not in HUBS and c not in NAMED]
    picked = [others[i] for i in rng.choice(len(others), DESTINATIONS - len(NAMED), replace=False)]
    destinations = ["ORD", "LAX", "ATL", "SFO", "BOS"] + picked + ["HNL"]
    weights = 1.0 / np.arange(1, len(destinations) + 1) ** 0.8
    weights[-1] = 0.002 * weights[:-1].sum()
    weights /= weights.sum()
    base = rng.integers(90, 2600, len(destinations))
    base[-1] = 4_983
    dest = rng.choice(len(destinations), EDGE_COUNT, p=weights)
    origin = rng.choice(len(HUBS), EDGE_COUNT, p=[0.34, 0.31, 0.35])
    offset = np.array([8, -11, 0])  # JFK-HNL is the longest route

    month = rng.integers(1, 13, EDGE_COUNT)
    days = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])
    day = (rng.random(EDGE_COUNT) * days[month - 1]).astype(np.int64) + 1
    hour = rng.integers(5, 24, EDGE_COUNT)
    dep_time = hour * 100 + rng.integers(0, 60, EDGE_COUNT)
    dep_delay = np.round(rng.exponential(25.0, EDGE_COUNT) - 12.0).astype(np.int64)
    arr_delay = dep_delay + rng.integers(-25, 15, EDGE_COUNT)
    arr_time = (dep_time + 300 + rng.integers(0, 200, EDGE_COUNT)) % 2400
    share = 1.0 / np.arange(1, len(CARRIERS) + 1) ** 1.1
    carrier = np.array(CARRIERS)[rng.choice(len(CARRIERS), EDGE_COUNT, p=share / share.sum())]
    tails = np.array([f"N{n}{s}" for n, s in zip(rng.integers(100, 999, TAILS),
                                                   ("".join(c) for c in letters[rng.integers(0, 26, (TAILS, 2))]))])
    tail_share = rng.pareto(2.0, TAILS) + 1.0
    tailnum = tails[rng.choice(TAILS, EDGE_COUNT, p=tail_share / tail_share.sum())]

    cancelled = rng.random(EDGE_COUNT) < NULL_ROWS
    no_arrival = cancelled | (rng.random(EDGE_COUNT) < NULL_ARRIVALS)
    no_tail = rng.random(EDGE_COUNT) < NULL_TAILS
    gapped = lambda values, gaps: pl.Series(values).scatter(np.flatnonzero(gaps), None)
    edges = pl.DataFrame({
        "origin": np.array(HUBS)[origin],
        "dest": np.array(destinations)[dest],
        "month": month,
        "day": day,
        "dep_time": gapped(dep_time, cancelled),
        "dep_delay": gapped(dep_delay, cancelled),
        "arr_time": gapped(arr_time, no_arrival),
        "arr_delay": gapped(arr_delay, no_arrival),
        "carrier": carrier,
        "flight": rng.integers(1, 6000, EDGE_COUNT),
        "tailnum": gapped(tailnum, no_tail),
        "distance": base[dest] + offset[origin],
    })
    return nodes, edges


@cache
def _record():
    from rozodudo._rozodudo.quorvel import PyQuorvel

    nodes, edges = _frames()
    return PyQuorvel().add_nodes((nodes, "code")).add_edges((edges, "origin", "dest"))


@cache
def _positions():
    """Each edge's row in the edge frame, by its edge index (the frame's order)."""
    return {edge: row for row, edge in enumerate(_record().edge_indices())}


@cache
@untracked
def _networkx():
    nodes, edges = _frames()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from(nodes["code"].to_list())
    columns = [edges[c].to_list() for c in ("origin", "dest", DELAY, "carrier", "distance", "month")]
    graph.add_edges_from((o, t, row, {DELAY: d, "carrier": c, "distance": x, "month": m})
                         for row, (o, t, d, c, x, m) in enumerate(zip(*columns)))
    return graph


def _row(name, spelling, polars, loop=None, read=None, view=lambda answer: answer, fresh=False, run=None):
    """A row: our `spelling(q)` beside Polars' `polars(nodes, edges)`, and networkx's
    `loop(graph)` where given. `read` turns our evaluated result into the answer;
    `view` is how an answer is compared (untimed). `fresh` binds the query anew
    each run; `run(record, expression)`, where given, is our whole run instead
    (a record method taking the query)."""

    @workload(f"flights {name}", SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None or np is None:
            print("flights: polars and numpy are needed to make the table; skipped")
            return {}
        nodes, edges = _frames()
        record = _record()
        finish = read or (lambda result: result)
        expression = spelling(q)
        if run is not None:
            ours = lambda: run(record, expression)
        elif fresh:
            ours = lambda: finish(record.query(expression).evaluate())
        else:
            series = record.query(expression)
            ours = lambda: finish(series.evaluate())
        theirs = lambda: polars(nodes, edges)
        expected = view(theirs())
        runners = {"rozodudo": _checked("ours", ours, expected, view), "polars": theirs}
        if nx is not None and loop is not None:
            graph = _networkx()
            runners["networkx"] = _checked("networkx", lambda: loop(graph), expected, view)
        return runners

    return make


# Our spellings.

def _delay(q):
    return q.edges().attribute(DELAY)


def _ok(q):
    return _delay(q).is_null().not_()


def _src(q):
    return q.edges().via_source_node()


def _tgt(q):
    return q.edges().via_target_node()


def _at_max(q):
    x = q.edges().attribute("distance")
    return x.equal_to(x.max())


def _route(q):
    value = q.PyValueTarget.Value
    return _src(q).index().transition(value).add("-").add(_tgt(q).index().transition(value))


def _top_routes(q):
    r = _route(q)
    return r.group_by(r).count().ungroup_keyed().sort().reverse_order().take(10)


def _degree(q, direction=None):
    per_node = q.nodes().group_by(q.nodes().index())
    edges = per_node.edges(_direction(direction)) if direction else per_node.edges()
    return edges.count().ungroup_keyed()


def _positive(x):
    return x.filter(x.greater_than(0))


def _one(q, code):
    return q.nodes().filter(q.nodes().index().equal_to(code))


def _lax_december_ua(q):
    e = q.edges()
    mask = e.attribute("month").equal_to(12).and_(e.attribute("carrier").equal_to("UA"))
    return _one(q, "LAX").edges(_direction("Incoming")).filter(mask)


def _from_jfk(q):
    return q.edges().filter(_src(q).index().equal_to("JFK"))


def _nested_values(result):
    """Nested groups read into Python: {outer: {inner: the group's values in order}}."""
    return {outer: {inner: [value for _, value in view] for inner, view in dict(result[outer]).items()}
            for outer in result}


# Polars' answers.

def _present(edges):
    return edges.filter(pl.col(DELAY).is_not_null())


def _as_dict(frame):
    return dict(zip(*(frame[c].to_list() for c in frame.columns)))


def _polars_mean_by(key):
    return lambda nodes, edges: _as_dict(_present(edges).group_by(key).agg(pl.col(DELAY).mean()))


def _polars_at_max(nodes, edges):
    counts = edges.filter(pl.col("distance") == pl.col("distance").max()).group_by("origin", "dest").len()
    nested = defaultdict(dict)
    for origin, dest, count in counts.iter_rows():
        nested[origin][dest] = count
    return dict(nested)


def _polars_sorted_delays(nodes, edges):
    nested = defaultdict(dict)
    for origin, carrier, delays in _present(edges).group_by("origin", "carrier").agg(
            pl.col(DELAY).sort()).iter_rows():
        nested[origin][carrier] = delays
    return dict(nested)


def _polars_top_routes(nodes, edges):
    routes = edges.select(route=pl.concat_str("origin", pl.lit("-"), "dest")).group_by("route").len()
    return routes.sort("len", "route", descending=True).head(10).rows()


def _polars_degree(columns, nodes_with_counts=None):
    def degree(nodes, edges):
        ends = pl.concat([edges.select(code=pl.col(c)) for c in columns])
        counts = nodes.select("code").join(ends.group_by("code").len(), on="code", how="left")
        counts = counts.with_columns(pl.col("len").fill_null(0))
        return _as_dict(counts.filter(pl.col("len") > 0) if nodes_with_counts else counts)

    return degree


def _polars_lax(nodes, edges):
    rows = edges.with_row_index("row").filter(
        (pl.col("dest") == "LAX") & (pl.col("month") == 12) & (pl.col("carrier") == "UA"))
    return rows["row"].to_list()


def _polars_subgraph(nodes, edges):
    kept = edges.filter(pl.col("origin") == "JFK")
    ends = pl.concat([kept["origin"], kept["dest"]]).unique()
    return {"nodes": nodes.filter(pl.col("code").is_in(ends.implode())).rename({"code": "node_index"}),
            "edges": kept.rename({"origin": "source_node_index", "dest": "target_node_index"})}


def _frames_view(tables):
    """Frames in a comparable form: columns by name, rows sorted."""
    return {part: frame.select(sorted(frame.columns)).sort(sorted(frame.columns)) for part, frame in tables.items()}


def _polars_write_back(nodes, edges):
    means = _present(edges).group_by("dest").agg(mean_delay=pl.col(DELAY).mean())
    return nodes.join(means, left_on="code", right_on="dest", how="left")


def _write_back(means):
    """The record with the evaluated means merged in as `mean_delay` (the cookbook's write-back)."""
    from rozodudo._rozodudo.quorvel import PyOnConflict, PyQuorvel

    values = PyQuorvel().add_nodes([(node, {"mean_delay": value}) for node, value in means])
    return _record().merge(values, PyOnConflict.KeepOther)


def _subgraph(record, from_jfk):
    from rozodudo._rozodudo import querying as q

    return record.keep_edges(from_jfk).keep_nodes(q.edges().nodes()).to_polars()["ungrouped"]


def _node_table_view(answer):
    """A written-back answer as its node table, its rows in code order."""
    if isinstance(answer, pl.DataFrame):
        frame = answer.rename({"code": "node_index"})
    else:
        frame = answer.to_polars()["ungrouped"]["nodes"]
    return frame.select(sorted(frame.columns)).sort("node_index")


# networkx' answers.

def _nx_mean_by(key):
    def mean_by(graph):
        sums, counts = defaultdict(int), defaultdict(int)
        for _, target, data in graph.edges(data=True):
            d = data[DELAY]
            if d is not None:
                k = target if key is None else data[key]
                sums[k] += d
                counts[k] += 1
        return {k: sums[k] / counts[k] for k in sums}

    return mean_by


def _nx_at_max(graph):
    top = max(x for _, _, x in graph.edges(data="distance"))
    nested = defaultdict(Counter)
    for source, target, x in graph.edges(data="distance"):
        if x == top:
            nested[source][target] += 1
    return {source: dict(counts) for source, counts in nested.items()}


def _nx_sorted_delays(graph):
    nested = defaultdict(lambda: defaultdict(list))
    for source, _, data in graph.edges(data=True):
        if data[DELAY] is not None:
            nested[source][data["carrier"]].append(data[DELAY])
    return {source: {carrier: sorted(delays) for carrier, delays in by.items()} for source, by in nested.items()}


def _nx_top_routes(graph):
    counts = Counter(f"{source}-{target}" for source, target in graph.edges())
    return sorted(((route, n) for route, n in counts.items()), key=lambda rn: (rn[1], rn[0]), reverse=True)[:10]


def _nx_delays(graph):
    return [d for _, _, d in graph.edges(data=DELAY) if d is not None]


def _nx_lax(graph):
    return [key for _, _, key, data in graph.in_edges("LAX", keys=True, data=True)
            if data["month"] == 12 and data["carrier"] == "UA"]


_row("S1: mean delay by target",
     lambda q: _delay(q).filter(_ok(q)).group_by(_tgt(q)).mean().ungroup_keyed(),
     _polars_mean_by("dest"), _nx_mean_by(None), read=dict)
_row("S1: mean delay by target, key narrowed",
     lambda q: _delay(q).filter(_ok(q)).group_by(_tgt(q).filter(_ok(q))).mean().ungroup_keyed(),
     _polars_mean_by("dest"), _nx_mean_by(None), read=dict)
_row("S1b: mean delay by carrier",
     lambda q: _delay(q).filter(_ok(q)).group_by(q.edges().attribute("carrier")).mean(),
     _polars_mean_by("carrier"), _nx_mean_by("carrier"), read=dict)
_row("S1b: mean delay by carrier, key narrowed",
     lambda q: _delay(q).filter(_ok(q)).group_by(q.edges().attribute("carrier").filter(_ok(q))).mean(),
     _polars_mean_by("carrier"), _nx_mean_by("carrier"), read=dict)
_row("S1c: at max distance by source, target",
     lambda q: q.edges().filter(_at_max(q)).group_by(_src(q)).group_by(_tgt(q)).count(),
     _polars_at_max, _nx_at_max, read=_nested)
_row("S1c: the same, both keys narrowed",
     lambda q: q.edges().filter(_at_max(q)).group_by(_src(q).filter(_at_max(q)))
     .group_by(_tgt(q).filter(_at_max(q))).count(),
     _polars_at_max, _nx_at_max, read=_nested)
_row("S2: top 10 routes by a text key", _top_routes, _polars_top_routes, _nx_top_routes, read=list)
_row("S3: median of the narrowed delay", lambda q: _delay(q).filter(_ok(q)).median(),
     lambda nodes, edges: float(edges[DELAY].median()), lambda g: float(statistics.median(_nx_delays(g))))
_row("S3: std of the narrowed delay", lambda q: _delay(q).filter(_ok(q)).std(),
     lambda nodes, edges: edges[DELAY].std(), lambda g: statistics.stdev(_nx_delays(g)))
_row("S3: median of a full Int column", lambda q: q.edges().attribute("distance").median(),
     lambda nodes, edges: float(edges["distance"].median()),
     lambda g: float(statistics.median(x for _, _, x in g.edges(data="distance"))))
_row("S4: edges into LAX by month and carrier", _lax_december_ua, _polars_lax, _nx_lax,
     read=lambda result: [_positions()[edge] for edge in result], view=sorted)
_row("S5: JFK's subgraph, exported", _from_jfk, _polars_subgraph, run=_subgraph, view=_frames_view)
_row("S11: delays by source, carrier, sorted, read",
     lambda q: _delay(q).filter(_ok(q)).group_by(_src(q)).group_by(q.edges().attribute("carrier")).sort(),
     _polars_sorted_delays, _nx_sorted_delays, read=_nested_values)
_row("S6: edges per node, both directions", _degree, _polars_degree(("origin", "dest")),
     lambda g: dict(g.degree()), read=dict)
_row("S6: edges per node, outgoing", lambda q: _degree(q, "Outgoing"), _polars_degree(("origin",)),
     lambda g: dict(g.out_degree()), read=dict)
_row("S7: a repeated subexpression", lambda q: _positive(_degree(q)),
     _polars_degree(("origin", "dest"), nodes_with_counts=True),
     lambda g: {n: d for n, d in g.degree() if d > 0}, read=dict)
_row("S7: the same, cached", lambda q: _positive(_degree(q).cache()),
     _polars_degree(("origin", "dest"), nodes_with_counts=True),
     lambda g: {n: d for n, d in g.degree() if d > 0}, read=dict, fresh=True)
_row("S8: edges from JFK counted", lambda q: _from_jfk(q).count(),
     lambda nodes, edges: (edges["origin"] == "JFK").sum(), lambda g: g.out_degree("JFK"))
_row("S8: the same from the node", lambda q: _one(q, "JFK").edges(_direction("Outgoing")).count(),
     lambda nodes, edges: (edges["origin"] == "JFK").sum(), lambda g: g.out_degree("JFK"))
_row("S9: mean delay by target, merged back",
     lambda q: _delay(q).filter(_ok(q)).group_by(_tgt(q)).mean().ungroup_keyed(),
     _polars_write_back, read=_write_back, view=_node_table_view)
_row("S10: count of edges with the delay",
     lambda q: q.edges().filter(q.edges().has_attribute(DELAY)).count(),
     lambda nodes, edges: edges[DELAY].len(), lambda g: g.number_of_edges())
_row("S10: count of Null delays", lambda q: _delay(q).filter(_delay(q).is_null()).count(),
     lambda nodes, edges: edges[DELAY].is_null().sum(), lambda g: sum(1 for _, _, d in g.edges(data=DELAY) if d is None))
_row("S10: count of Int delays", lambda q: _delay(q).filter(_delay(q).is_int()).count(),
     lambda nodes, edges: edges[DELAY].is_not_null().sum(), lambda g: len(_nx_delays(g)))
_row("P11: a mask holding an aggregate, used thrice",
     lambda q: q.edges().filter(_at_max(q)).group_by(_src(q).filter(_at_max(q)))
     .group_by(_tgt(q).filter(_at_max(q))).count(),
     _polars_at_max, _nx_at_max, read=_nested)
_row("P11: the mask alone, counted", lambda q: q.edges().filter(_at_max(q)).count(),
     lambda nodes, edges: int((edges["distance"] == edges["distance"].max()).sum()),
     lambda g: (lambda top: sum(x == top for _, _, x in g.edges(data="distance")))(
         max(x for _, _, x in g.edges(data="distance"))))
_row("P11: the aggregate alone", lambda q: q.edges().attribute("distance").max(),
     lambda nodes, edges: int(edges["distance"].max()), lambda g: max(x for _, _, x in g.edges(data="distance")))
