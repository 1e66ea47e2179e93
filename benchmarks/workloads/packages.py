"""Questions over a package dependency graph, as a new user spells them.

The data (fixed seed): 63,500 packages as nodes, indexed by names like
`libfoo3-dev`, with a text `section` (58 values), a text `priority` (5 values),
an Int `size` (1% Nulls), a text `maintainer` (about 5,000 values), a text
`source` (Null on 28%) and a Bool `essential` (True on a few dozen, Null
elsewhere); 14,500 names that no package has, added as nodes without
attributes (the guide's recipe for unknown edge targets); 364,000 edges with a
text `kind` of 6 values, a text `relation` (Null on 70%) and an Int `position`.
`depends` and `pre-depends` edges point from a package to more basic ones, so a
dependency closure is small while the graph of every kind is one big component.
The record is loaded from the Polars frames, whose nulls become Nulls.

Below, N = `nodes()`, E = `edges()`, SRC/TGT = `E.via_source_node()`/
`E.via_target_node()`, S = `N.attribute("section")` (the attribute-less nodes
fail it), V = `PyValueTarget.Value`. Every row gives the same Python value on
each side, checked once before timing; networkx (a multigraph with the node
attributes and the edges' `kind`) runs where it can do the same.

- P1 count per section: `N.group_by(S).count()` as a dict; with
  `.on_key_error_drop()`; aligned: `s = S.on_error_drop(); s.group_by(s).count()`;
  the mean size per section.
  Beside them the guide's two ways around the attribute-less nodes:
  `k = N.filter(N.has_attribute("section")); k.group_by(k.attribute("section"))
  .count()`, and a record whose unknown targets are rows of the package table
  (every column null, a Bool `listed` False), counted as is (a Null group) and
  over the listed packages.
- P2 the section lane read into a list, 14,500 failures in it (a failure is
  compared as None); the same with the failures dropped. Beside it, failures
  of other kinds: the target's section over every edge (the unknown targets
  fail it) and the target's size over the edge's position (those and a
  division by zero), each read and dropped.
- P3 index membership: `N.filter(N.index().is_in(names))` for 1, 50, 500 and
  5,000 names and every node's, beside `equal_to(name)`.
- P4 a pair text over every edge: `SRC.index().add("\\t").add(TGT.index())
  .transition(V)`, and the same with `transition(V)` first on each index.
- P5 `x.filter(x.is_in(y))` with lanes of about 40,000 and 23,000: the
  maintainers (texts) and the sizes (Ints) of packages in some sections, kept
  where a package of the other sections has the same value.
- P6 a 50-node subgraph: `keep_nodes(names)`, `remove_nodes(names)`, and the
  kept part exported to Polars.
- P7 the overview, ungrouped (Polars `describe()` of both frames and the distinct
  values of their texts counted) and with every package in the group of its
  section (Polars a summary per section, the edges as ungrouped); every figure
  of the overview compared.
- P8 var/std and median of a narrowed lane: the sizes without Nulls, and the
  positions of the edges with a relation.
- P10 in-edges by kind per node: `E.group_by(TGT).group_by(E.attribute("kind"))
  .count()` as a dict of dicts, and the reverse nesting.
- P12 the 63,500 packages into their 58 sections, one `add_nodes_to_group(members,
  section)` a section (the members listed off the clock); Polars:
  `group_by("section").agg("package")`, a frame of lists.

Spellings the guide compares (its "Spelling for speed" and reachability):

- texts built then filtered (`pair.filter(m)`) against the lanes filtered
  first (`b = E.filter(m)`, the pair built from `b`'s endpoints); and the same
  for the `conflicts` edges with the index lanes themselves as operands
  (`b.via_source_node().index().add("\\t").add(b.via_target_node().index())`);
- one package's out-edges by a mask over every edge (`E.filter(SRC.index()
  .equal_to(x)).count()`) against the traversal from the node
  (`N.filter(N.index().equal_to(x)).edges(Outgoing).count()`);
- a point read of out-neighbours, by a query and by a node view;
- the dependency closure of a package (40 nodes, 6 steps) and its 3-hop
  dependency set: ours is a loop of node views over the record of the
  dependency edges (`keep_edges`); beside it the peer "queries" (a frontier
  query per step over the whole record, the edges filtered by kind),
  "queries, kept edges" (the same over the dependency record), Polars (the
  same loop over the edge frame) and networkx (`descendants`, and shortest
  paths cut at 3 hops).
"""

from __future__ import annotations

import math
import statistics
from collections import Counter, defaultdict
from functools import cache

from workloads.common import checked as _checked, direction as _direction, installed, \
    nested as _nested, untracked, workload

pl = installed("polars")
np = installed("numpy")
nx = installed("networkx")

PACKAGES = 63_500
UNKNOWN = 14_500
EDGE_COUNT = 364_000
SIZE = f"{PACKAGES + UNKNOWN}/{EDGE_COUNT}"
SECTIONS = (
    "libs", "devel", "libdevel", "utils", "python", "doc", "perl", "net", "misc", "admin", "x11", "text",
    "science", "web", "graphics", "java", "games", "sound", "math", "kernel", "editors", "ruby", "rust",
    "golang", "fonts", "javascript", "haskell", "ocaml", "php", "mail", "video", "database", "interpreters",
    "gnome", "kde", "xfce", "debug", "localization", "shells", "vcs", "comm", "electronics", "embedded",
    "hamradio", "httpd", "introspection", "lisp", "metapackages", "news", "oldlibs", "otherosfs", "tasks",
    "tex", "education", "gnu-r", "cli-mono", "zope", "gnustep",
)
PRIORITIES = ("required", "important", "standard", "optional", "extra")
KINDS = ("depends", "pre-depends", "recommends", "suggests", "breaks", "conflicts")
DEPENDENCY = ("depends", "pre-depends")
MAINTAINERS = 5_000
SUFFIXES = ("", "", "", "-dev", "-doc", "-common", "-data", "-bin", "-utils", "-dbg", "-tools", "-plugins")
SYLLABLES = ("ba", "co", "di", "fu", "ge", "ha", "ji", "ko", "lu", "me", "no", "pa", "qui", "ro", "su",
             "ta", "vi", "wo", "xe", "yo", "zu", "gtk", "qt", "xml", "ssl", "z", "bz", "py", "perl", "rb")
# The sections whose packages are the `x` lanes of P5 (about 40,000 packages); the others are `y`.
P5_SECTIONS = SECTIONS[:6]


@cache
@untracked
def _frames():
    """The package frame, the names of the unknown targets and the edge frame: a null is a Null."""
    rng = np.random.default_rng(20240601)
    names, seen = [], set()
    while len(names) < PACKAGES + UNKNOWN:
        stem = "".join(SYLLABLES[i] for i in rng.integers(0, len(SYLLABLES), rng.integers(2, 4)))
        name = ("lib" if rng.random() < 0.4 else "") + stem
        if rng.random() < 0.35:
            name += str(rng.integers(0, 12))
        name += SUFFIXES[rng.integers(0, len(SUFFIXES))]
        if name not in seen:
            seen.add(name)
            names.append(name)
    packages, unknown = names[:PACKAGES], names[PACKAGES:]

    share = 1.0 / np.arange(1, len(SECTIONS) + 1) ** 1.2
    section = np.array(SECTIONS)[rng.choice(len(SECTIONS), PACKAGES, p=share / share.sum())]
    priority = np.array(PRIORITIES)[rng.choice(len(PRIORITIES), PACKAGES, p=[0.004, 0.01, 0.02, 0.9, 0.066])]
    size = np.round(rng.lognormal(6.0, 1.6, PACKAGES)).astype(np.int64)
    people = np.array([f"Maintainer {i} <m{i}@lists.example.org>" for i in range(MAINTAINERS)])
    weights = 1.0 / np.arange(1, MAINTAINERS + 1) ** 0.7
    maintainer = people[rng.choice(MAINTAINERS, PACKAGES, p=weights / weights.sum())]
    source = [name.split("-")[0] for name in packages]
    gapped = lambda values, gaps, dtype=None: pl.Series(values, dtype=dtype).scatter(np.flatnonzero(gaps), None)
    essential = np.full(PACKAGES, True)
    nodes = pl.DataFrame({
        "package": packages,
        "section": section,
        "priority": priority,
        "size": gapped(size, rng.random(PACKAGES) < 0.01),
        "maintainer": maintainer,
        "source": gapped(source, rng.random(PACKAGES) < 0.28, pl.String),
        "essential": gapped(essential, rng.random(PACKAGES) >= 0.0008, pl.Boolean),
    })

    # Packages in a hidden order of how basic they are: a dependency points to a
    # more basic package, most often to one of the most basic ones.
    rank = rng.permutation(PACKAGES)
    by_rank = np.argsort(rank)
    kinds = rng.choice(len(KINDS), EDGE_COUNT, p=[0.58, 0.02, 0.1, 0.1, 0.09, 0.11])
    sources = rng.integers(1, PACKAGES, EDGE_COUNT)  # by rank; rank 0 depends on nothing
    basic = (sources * rng.random(EDGE_COUNT) ** 4).astype(np.int64)
    anywhere = rng.integers(0, PACKAGES, EDGE_COUNT)
    targets = np.where(kinds <= 1, basic, anywhere)
    # Unknown targets (virtual or vanished packages): each at least once.
    to_unknown = np.flatnonzero(rng.random(EDGE_COUNT) < 0.08)
    unknown_target = np.concatenate([np.arange(UNKNOWN), rng.integers(0, UNKNOWN, len(to_unknown) - UNKNOWN)])
    names_array = np.array(names)
    source_names = names_array[by_rank[sources]]
    target_names = names_array[by_rank[targets]]
    target_names[to_unknown] = names_array[PACKAGES + unknown_target]
    operators = np.array([">=", "<<", "=", ">>", "<="])
    versions = [f"{o} {a}.{b}" for o, a, b in zip(operators[rng.integers(0, 5, 3000)],
                                                   rng.integers(0, 10, 3000), rng.integers(0, 40, 3000))]
    relation = np.array(versions)[rng.integers(0, len(versions), EDGE_COUNT)]
    edges = pl.DataFrame({
        "from": source_names,
        "to": target_names,
        "kind": np.array(KINDS)[kinds],
        "relation": gapped(relation, rng.random(EDGE_COUNT) < 0.7, pl.String),
        "position": rng.integers(0, 12, EDGE_COUNT),
    })
    return nodes, unknown, edges


@cache
def _record():
    """The guide's load: the packages, a node without attributes per unknown target, the edges."""
    from rozodudo._rozodudo.quorvel import PyQuorvel

    nodes, unknown, edges = _frames()
    record = PyQuorvel().add_nodes((nodes, "package")).add_nodes([(name, {}) for name in unknown])
    return record.add_edges((edges, "from", "to"))


@cache
def _marked_record():
    """The other load the guide shows: the unknown targets as rows of the package table,
    every column null, and a Bool `listed` telling the packages apart."""
    from rozodudo._rozodudo.quorvel import PyQuorvel

    _, _, edges = _frames()
    return PyQuorvel().add_nodes((_marked_nodes(), "package")).add_edges((edges, "from", "to"))


@cache
def _marked_nodes():
    nodes, unknown, _ = _frames()
    placeholders = pl.DataFrame({"package": unknown, "listed": [False] * len(unknown)})
    return pl.concat([nodes.with_columns(listed=pl.lit(True)), placeholders], how="diagonal")


@cache
def _section_members():
    """Each section's packages, listed off the clock."""
    return _polars_section_lists(*_frames()[::2]).rows()


def _in_sections(record):
    """Every package put in the group of its section, one call a section."""
    for section, members in _section_members():
        record = record.add_nodes_to_group(members, section)
    return record


@cache
def _grouped_record():
    """Every package in the group of its section."""
    return _in_sections(_record())


@cache
def _dependency_record():
    """The record of the dependency edges alone (every node kept)."""
    from rozodudo._rozodudo import querying as q

    return _record().keep_edges(q.edges().filter(_is_dependency(q)))


@cache
def _all_nodes():
    """The package frame with a row of nulls per unknown target: a node table of all nodes."""
    nodes, unknown, _ = _frames()
    return pl.concat([nodes, pl.DataFrame({"package": unknown})], how="diagonal")


@cache
@untracked
def _networkx():
    nodes, _, edges = _frames()
    graph = nx.MultiDiGraph()
    graph.add_nodes_from((row["package"], row) for row in nodes.iter_rows(named=True))
    graph.add_nodes_from(_frames()[1])
    graph.add_edges_from((s, t, {"kind": k}) for s, t, k in edges.select("from", "to", "kind").iter_rows())
    return graph


@cache
@untracked
def _networkx_dependencies():
    _, _, edges = _frames()
    graph = nx.DiGraph()
    graph.add_nodes_from(_all_nodes()["package"].to_list())
    graph.add_edges_from(edges.filter(pl.col("kind").is_in(DEPENDENCY)).select("from", "to").iter_rows())
    return graph


@cache
def _picked():
    """Fixed package names for the point reads and keeps: 500 at random, and a
    package with a dependency closure of a few dozen."""
    nodes, _, _ = _frames()
    rng = np.random.default_rng(5)
    chosen = [nodes["package"][int(i)] for i in rng.choice(PACKAGES, 500, replace=False)]
    graph = _python_dependencies()
    sized = sorted(chosen, key=lambda name: (len(_closure_by(graph.get, name)), name))
    closure_seed = next(name for name in sized if len(_closure_by(graph.get, name)) >= 40)
    return chosen, closure_seed


@cache
def _python_dependencies():
    _, _, edges = _frames()
    out = defaultdict(list)
    for s, t in edges.filter(pl.col("kind").is_in(DEPENDENCY)).select("from", "to").iter_rows():
        out[s].append(t)
    return dict(out)


def _closure_by(successors, seed, hops=None):
    """The nodes reached from `seed` by `successors(node)` (a list or None), the seed left
    out; at most `hops` steps where given."""
    seen, frontier, step = {seed}, [seed], 0
    while frontier and (hops is None or step < hops):
        step += 1
        reached = []
        for node in frontier:
            for n in successors(node) or ():
                if n not in seen:
                    seen.add(n)
                    reached.append(n)
        frontier = reached
    seen.discard(seed)
    return seen


def _row(name, spelling, polars, loop=None, read=None, view=lambda answer: answer, run=None, record=_record):
    """A row: our `spelling(q)` bound to `record()` beside Polars' `polars(nodes, edges)`,
    and networkx' `loop(graph)` where given. `read` turns our evaluated result
    into the answer; `view` is how answers are compared (untimed); `run(record, q)`,
    where given, is our whole run instead."""

    @workload(f"packages {name}", SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None or np is None:
            print("packages: polars and numpy are needed to make the graph; skipped")
            return {}
        nodes, _, edges = _frames()
        bound = record()
        if run is not None:
            ours = lambda: run(bound, q)
        else:
            series = bound.query(spelling(q))
            finish = read or (lambda result: result)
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

def _section(q):
    return q.nodes().attribute("section")


def _src(q):
    return q.edges().via_source_node()


def _tgt(q):
    return q.edges().via_target_node()


def _kind(q):
    return q.edges().attribute("kind")


def _is_dependency(q):
    return _kind(q).is_in(list(DEPENDENCY))


@cache
def _many_names(count):
    """`count` node names at random, every node's for the whole record."""
    everyone = _all_nodes()["package"].to_list()
    return np.random.default_rng(7).permutation(everyone)[:count].tolist()


def _named(q, names):
    return q.nodes().filter(q.nodes().index().is_in(list(names)))


def _one(q, name):
    return q.nodes().filter(q.nodes().index().equal_to(name))


def _known(lane):
    return lane.filter(lane.is_null().not_())


def _sizes(q):
    return _known(q.nodes().attribute("size").on_error_drop())


def _in_p5_sections(q):
    return _section(q).is_in(list(P5_SECTIONS)).on_error_drop()


def _kept_where_other_sections_have_it(q, lane):
    inside = lane.filter(_in_p5_sections(q).on_missing_drop())
    outside = lane.filter(_in_p5_sections(q).not_().on_missing_drop())
    return inside.filter(inside.is_in(outside))


def _pair(q, first=False):
    value = q.PyValueTarget.Value
    if first:
        return _src(q).index().transition(value).add("\t").add(_tgt(q).index().transition(value))
    return _src(q).index().add("\t").add(_tgt(q).index()).transition(value)


def _pair_of(q, edges):
    value = q.PyValueTarget.Value
    return edges.via_source_node().index().transition(value).add("\t").add(
        edges.via_target_node().index().transition(value))


def _without_failures(pairs):
    return [(index, None if isinstance(value, Exception) else value) for index, value in pairs]


def _values_without_failures(pairs):
    return [None if isinstance(value, Exception) else value for _, value in pairs]


def _exported(record):
    tables = record.to_polars()["ungrouped"]
    return {"nodes": tables["nodes"], "edges": tables["edges"]}


def _tables_view(tables):
    """Exported or filtered frames as (sorted node names, sorted edge rows)."""
    return (sorted(tables["nodes"]["node_index"].to_list()),
            sorted(tables["edges"].select("source_node_index", "target_node_index", "kind", "position").rows()))


def _record_view(kept):
    if isinstance(kept, tuple):
        return kept
    return sorted(kept.node_indices()), kept.edge_count()


def _overview_view(overview):
    """Every figure of an overview: {part: {side: (count, {attribute: figures})}}, the
    ungrouped part under None."""
    if isinstance(overview, dict):
        return overview
    def side(figures):
        return (figures.count, {name: {k: v for k, v in summary.data.items() if k != "attribute_type"}
                                for name, summary in figures.attributes.items()})
    part = lambda p: {"nodes": side(p.node_overview), "edges": side(p.edge_overview)}
    out = {group: part(p) for group, p in overview.grouped_overviews.items()}
    out[None] = part(overview.ungrouped_overview)
    return out


# Polars' answers.

def _counts(frame, *keys):
    return dict(frame.group_by(*keys).len().rows())


def _polars_section_lists(nodes, edges):
    return nodes.group_by("section", maintain_order=True).agg("package")


def _group_lists(answer):
    """Our record's groups, or Polars' frame of lists, as {group: sorted members}."""
    if isinstance(answer, pl.DataFrame):
        return {group: sorted(members) for group, members in answer.rows()}
    return {group: sorted(answer.group(group).nodes()) for group in answer.group_indices()}


def _polars_sections(nodes, edges):
    return _counts(nodes, "section")


def _polars_mean_size(nodes, edges):
    return dict(nodes.drop_nulls("size").group_by("section").agg(pl.col("size").mean()).rows())


def _polars_p5(column):
    def kept(nodes, edges):
        frame = nodes.drop_nulls(column)
        inside = pl.col("section").is_in(list(P5_SECTIONS))
        others = frame.filter(~inside)[column].unique()
        return frame.filter(inside & pl.col(column).is_in(others.implode())).select("package", column).rows()

    return kept


def _polars_subgraph(names):
    def kept(nodes, edges):
        chosen = pl.Series(list(names))
        nodes = _all_nodes().filter(pl.col("package").is_in(chosen.implode()))
        return {"nodes": nodes.rename({"package": "node_index"}),
                "edges": edges.filter(pl.col("from").is_in(chosen.implode()) & pl.col("to").is_in(chosen.implode()))
                .rename({"from": "source_node_index", "to": "target_node_index"})}

    return kept


def _polars_subgraph_counts(names):
    def counts(nodes, edges):
        tables = _polars_subgraph(names)(nodes, edges)
        return sorted(tables["nodes"]["node_index"].to_list()), tables["edges"].height

    return counts


def _polars_removed_counts(names):
    def counts(nodes, edges):
        chosen = pl.Series(list(names)).implode()
        left = _all_nodes().filter(~pl.col("package").is_in(chosen))["package"]
        kept = edges.filter(~pl.col("from").is_in(chosen) & ~pl.col("to").is_in(chosen))
        return sorted(left.to_list()), kept.height

    return counts


NODE_TEXTS = ("maintainer", "priority", "section", "source")


def _described(frame, counted, columns):
    """Count, minimum, mean and maximum of each of `columns` from `frame.describe()`, the
    count taken from the column `counted`."""
    described = frame.describe()
    figures = {name: dict(zip(described["statistic"].to_list(), described[name].to_list()))
               for name in (counted, *columns)}
    return int(figures[counted]["count"]), {
        name: {"min": int(figures[name]["min"]), "mean": figures[name]["mean"], "max": int(figures[name]["max"])}
        for name in columns}


def _edge_figures(edges):
    count, figures = _described(edges, "from", ("position",))
    distinct = edges.select(pl.col("kind", "relation").n_unique()).row(0, named=True)
    return count, {**figures, **{name: {"distinct_count": n} for name, n in distinct.items()}}


def _node_figures(count, frame, low, mean, high):
    """The figures of a part's nodes: `frame` the rows of its packages (a row per node
    with attributes); the size statistics given."""
    figures = {"size": {"min": low, "mean": mean, "max": high}} if count else {}
    distinct = frame.select(pl.col(*NODE_TEXTS).n_unique()).row(0, named=True) if frame.height else {}
    for name in NODE_TEXTS:
        figures[name] = {"distinct_count": distinct.get(name, 0)}
    figures["essential"] = {"distinct_values": frame["essential"].unique().sort().to_list()}
    return count, figures


def _polars_describe(nodes, edges):
    """The ungrouped overview's figures: both frames described, the distinct values of
    their texts counted as ours counts them (a Null is one value)."""
    count, sizes = _described(_all_nodes(), "package", ("size",))
    size = sizes["size"]
    return {None: {"nodes": _node_figures(count, nodes, size["min"], size["mean"], size["max"]),
                   "edges": _edge_figures(edges)}}


def _polars_summary_per_section(nodes, edges):
    """The same with every package in the group of its section: a summary per section,
    the unknown targets the ungrouped part."""
    summary = nodes.group_by("section").agg(
        pl.len(), pl.col("size").min().alias("min"), pl.col("size").mean().alias("mean"),
        pl.col("size").max().alias("max"), *(pl.col(c).n_unique().alias(f"{c} count") for c in NODE_TEXTS),
        pl.col("essential").unique().sort())
    out = {}
    for row in summary.iter_rows(named=True):
        figures = {"size": {"min": row["min"], "mean": row["mean"], "max": row["max"]}}
        figures.update({name: {"distinct_count": row[f"{name} count"]} for name in NODE_TEXTS})
        # A group's schema holds a flag all Null in the group as a text: a count.
        essential = row["essential"]
        figures["essential"] = ({"distinct_values": essential} if any(v is not None for v in essential)
                                else {"distinct_count": len(essential)})
        out[row["section"]] = {"nodes": (row["len"], figures), "edges": (0, {})}
    unknown = nodes.clear()
    out[None] = {"nodes": _node_figures(UNKNOWN, unknown, None, None, None), "edges": _edge_figures(edges)}
    return out


def _polars_nested(outer, inner):
    def nested(nodes, edges):
        result = defaultdict(dict)
        for a, b, count in edges.group_by(outer, inner).len().iter_rows():
            result[a][b] = count
        return dict(result)

    return nested


# networkx' answers.

def _nx_nodes(graph, attribute):
    return [(n, d) for n, d in graph.nodes(data=attribute) if d is not None]


def _nx_mean_size(graph):
    sums, counts = defaultdict(int), defaultdict(int)
    for _, data in graph.nodes(data=True):
        if data.get("size") is not None:
            sums[data["section"]] += data["size"]
            counts[data["section"]] += 1
    return {k: sums[k] / counts[k] for k in sums}


def _nx_nested(by_target_first):
    def nested(graph):
        result = defaultdict(Counter)
        for _, target, kind in graph.edges(data="kind"):
            if by_target_first:
                result[target][kind] += 1
            else:
                result[kind][target] += 1
        return {k: dict(v) for k, v in result.items()}

    return nested


def _nx_sizes(graph):
    return [s for _, s in graph.nodes(data="size") if s is not None]


def _nx_p5(column):
    def kept(graph):
        rows = [(n, d.get("section"), d.get(column)) for n, d in graph.nodes(data=True)]
        others = {v for _, section, v in rows if section is not None and section not in P5_SECTIONS and v is not None}
        return [(n, v) for n, section, v in rows if section in P5_SECTIONS and v in others]

    return kept


def _nx_subgraph(names):
    def kept(graph):
        sub = graph.subgraph(names).copy()
        return sorted(sub.nodes), sub.number_of_edges()

    return kept


# Reachability: the dependency closure of a package, and its set within 3 hops.

def _reach_by_queries(record, q, seed, hops=None, kept_record=False):
    """A loop of frontier queries: each step's out-neighbours over dependency edges."""
    def step(frontier):
        start = _named(q, frontier)
        if kept_record:
            return start.neighbors(_direction("Outgoing"))
        return start.edges(_direction("Outgoing")).filter(_is_dependency(q)).target_node()

    seen, frontier, done = {seed}, [seed], 0
    while frontier and (hops is None or done < hops):
        done += 1
        frontier = [n for n in record.query(step(frontier)).evaluate() if n not in seen]
        seen.update(frontier)
    seen.discard(seed)
    return seen


def _reach_by_views(record, seed, hops=None):
    outgoing = _direction("Outgoing")
    return _closure_by(lambda n: record.node(n).neighbors(outgoing), seed, hops)


def _polars_reach(seed, hops=None):
    def reach(nodes, edges):
        dependencies = edges.filter(pl.col("kind").is_in(DEPENDENCY)).select("from", "to")
        seen, frontier, done = {seed}, [seed], 0
        while frontier and (hops is None or done < hops):
            done += 1
            reached = dependencies.filter(pl.col("from").is_in(frontier))["to"].unique().to_list()
            frontier = [n for n in reached if n not in seen]
            seen.update(frontier)
        seen.discard(seed)
        return seen

    return reach


def _reach_row(name, hops):
    seed = lambda: _picked()[1]

    @workload(f"packages reach: {name}", SIZE)
    def make():
        from rozodudo._rozodudo import querying as q

        if pl is None or np is None:
            return {}
        nodes, _, edges = _frames()
        record, dependencies = _record(), _dependency_record()
        expected = _polars_reach(seed(), hops)(nodes, edges)
        runners = {
            "rozodudo": _checked("views", lambda: _reach_by_views(dependencies, seed(), hops), expected, set),
            "polars": lambda: _polars_reach(seed(), hops)(nodes, edges),
            "queries": _checked("queries", lambda: _reach_by_queries(record, q, seed(), hops), expected, set),
            "queries, kept edges": _checked(
                "queries over the kept edges", lambda: _reach_by_queries(dependencies, q, seed(), hops, True),
                expected, set),
        }
        if nx is not None:
            graph = _networkx_dependencies()
            if hops is None:
                loop = lambda: nx.descendants(graph, seed())
            else:
                loop = lambda: set(nx.single_source_shortest_path_length(graph, seed(), cutoff=hops)) - {seed()}
            runners["networkx"] = _checked("networkx", loop, expected, set)
        return runners

    return make


# The rows.

def _declare():
    sections = lambda g: dict(Counter(s for _, s in _nx_nodes(g, "section")))
    _row("P1: count per section", lambda q: q.nodes().group_by(_section(q)).count(), _polars_sections,
         sections, read=dict)
    _row("P1: count per section, key failures dropped",
         lambda q: q.nodes().group_by(_section(q)).on_key_error_drop().count(), _polars_sections, sections,
         read=dict)
    _row("P1: count per section, aligned key",
         lambda q: (lambda s: s.group_by(s).count())(_section(q).on_error_drop()), _polars_sections, sections,
         read=dict)
    _row("P1: mean size per section", lambda q: _sizes(q).group_by(_section(q)).mean(), _polars_mean_size,
         _nx_mean_size, read=dict)

    # The two ways the guide shows around the attribute-less nodes.
    _row("P1: count per section, has_attribute first",
         lambda q: (lambda k: k.group_by(k.attribute("section")).count())(
             q.nodes().filter(q.nodes().has_attribute("section"))), _polars_sections, sections, read=dict)
    _row("P1: count per section, unknown targets marked", lambda q: q.nodes().group_by(_section(q)).count(),
         lambda nodes, edges: _counts(_marked_nodes(), "section"), read=dict, record=_marked_record)
    _row("P1: count per listed section, unknown targets marked",
         lambda q: (lambda k: k.group_by(k.attribute("section")).count())(
             q.nodes().filter(q.nodes().attribute("listed").equal_to(True))), _polars_sections, sections,
         read=dict, record=_marked_record)

    every_section = lambda nodes, edges: list(zip(_all_nodes()["package"].to_list(),
                                                  _all_nodes()["section"].to_list()))
    _row("P2: a lane with 14,500 failures, read", _section, every_section,
         lambda g: list(g.nodes(data="section")), read=list, view=_without_failures)
    _row("P2: the same, failures dropped", lambda q: _section(q).on_error_drop(),
         lambda nodes, edges: list(zip(nodes["package"].to_list(), nodes["section"].to_list())),
         lambda g: _nx_nodes(g, "section"), read=list)

    # Failures of other kinds: a traversed attribute the unknown targets lack,
    # and a division by zero over it (a position is 0 on a twelfth of the edges).
    target_sections = lambda nodes, edges: list(zip(
        edges["to"].to_list(), edges.join(nodes.select("package", "section"), left_on="to", right_on="package",
                                          how="left", maintain_order="left")["section"].to_list()))
    _row("P2: target sections, 29,000 failures, read", lambda q: _tgt(q).attribute("section"), target_sections,
         read=list, view=_values_without_failures)
    _row("P2: target sections, failures dropped", lambda q: _tgt(q).attribute("section").on_error_drop(),
         lambda nodes, edges: [p for p in target_sections(nodes, edges) if p[1] is not None], read=list,
         view=_values_without_failures)
    sized = lambda nodes, edges: edges.join(nodes.select("package", "size"), left_on="to", right_on="package",
                                            how="left", maintain_order="left")
    per_position = lambda nodes, edges: (lambda j: list(zip(j["to"].to_list(), (
        j["size"].cast(pl.Float64) / j["position"].cast(pl.Float64)).to_list())))(sized(nodes, edges))
    failed_at = lambda pairs: [v is None or isinstance(v, Exception) or math.isinf(v) for _, v in pairs]
    _row("P2: target size per position, 60,000 failures, read",
         lambda q: _tgt(q).attribute("size").divide(q.edges().attribute("position")), per_position, read=list,
         view=failed_at)
    _row("P2: target size per position, failures dropped",
         lambda q: _tgt(q).attribute("size").divide(q.edges().attribute("position")).on_error_drop(),
         lambda nodes, edges: [p for p in per_position(nodes, edges) if p[1] is not None and not math.isinf(p[1])],
         read=list, view=failed_at)

    names = lambda count: _picked()[0][:count] if count <= 500 else _many_names(count)
    for count in (1, 50, 500, 5_000, PACKAGES + UNKNOWN):
        _row(f"P3: index is_in {count:,} name{'s' * (count > 1)}", lambda q, c=count: _named(q, names(c)),
             lambda nodes, edges, c=count: _all_nodes().filter(pl.col("package").is_in(names(c)))["package"]
             .to_list(), lambda g, c=count: [n for n in names(c) if n in g], read=list, view=sorted)
    _row("P3: index equal_to 1 name", lambda q: _one(q, names(1)[0]),
         lambda nodes, edges: _all_nodes().filter(pl.col("package") == names(1)[0])["package"].to_list(),
         lambda g: [n for n in names(1) if n in g], read=list, view=sorted)

    pairs = lambda nodes, edges: edges.select(pl.concat_str("from", "to", separator="\t"))["from"].to_list()
    nx_pairs = lambda g: [f"{s}\t{t}" for s, t in g.edges()]
    _row("P4: pair texts over every edge", lambda q: _pair(q).discard_index(), pairs, nx_pairs, read=list,
         view=sorted)
    _row("P4: the same, each index a value first", lambda q: _pair(q, first=True).discard_index(), pairs,
         nx_pairs, read=list, view=sorted)

    _row("P5: is_in of a text lane, 40,000 x 23,000",
         lambda q: _kept_where_other_sections_have_it(q, q.nodes().attribute("maintainer").on_error_drop()),
         _polars_p5("maintainer"), _nx_p5("maintainer"), read=list)
    _row("P5: is_in of an Int lane, 40,000 x 23,000",
         lambda q: _kept_where_other_sections_have_it(q, _sizes(q)), _polars_p5("size"), _nx_p5("size"), read=list)

    fifty = lambda: _picked()[0][:50]
    _row("P6: keep_nodes of 50 names", None, lambda nodes, edges: _polars_subgraph_counts(fifty())(nodes, edges),
         lambda g: _nx_subgraph(fifty())(g), run=lambda record, q: record.keep_nodes(fifty()), view=_record_view)
    _row("P6: remove_nodes of 50 names", None, lambda nodes, edges: _polars_removed_counts(fifty())(nodes, edges),
         run=lambda record, q: record.remove_nodes(fifty()), view=_record_view)
    _row("P6: a 50-node subgraph, exported", None, lambda nodes, edges: _polars_subgraph(fifty())(nodes, edges),
         run=lambda record, q: _exported(record.keep_nodes(fifty())), view=_tables_view)

    _row("P7: overview, ungrouped", None, _polars_describe, run=lambda record, q: record.overview(),
         view=_overview_view)
    _row("P7: overview, 58 groups", None, _polars_summary_per_section, run=lambda record, q: record.overview(),
         view=_overview_view, record=_grouped_record)

    _row("P12: packages into their 58 sections, one call each", None, _polars_section_lists,
         run=lambda record, q: _in_sections(record), view=_group_lists)

    positions = lambda q: q.edges().attribute("position").filter(q.edges().attribute("relation").is_null().not_())
    related = lambda edges: edges.drop_nulls("relation")["position"]
    _row("P8: std of the sizes without Nulls", lambda q: _sizes(q).std(), lambda nodes, edges: nodes["size"].std(),
         lambda g: statistics.stdev(_nx_sizes(g)))
    _row("P8: var of the sizes without Nulls", lambda q: _sizes(q).var(), lambda nodes, edges: nodes["size"].var(),
         lambda g: statistics.variance(_nx_sizes(g)))
    _row("P8: median of the sizes without Nulls", lambda q: _sizes(q).median(),
         lambda nodes, edges: float(nodes["size"].median()), lambda g: float(statistics.median(_nx_sizes(g))))
    _row("P8: std of the positions with a relation", lambda q: positions(q).std(),
         lambda nodes, edges: related(edges).std())

    _row("P10: in-edges by kind per node", lambda q: q.edges().group_by(_tgt(q)).group_by(_kind(q)).count(),
         _polars_nested("to", "kind"), _nx_nested(True), read=_nested)
    _row("P10: the reverse nesting, by kind then node",
         lambda q: q.edges().group_by(_kind(q)).group_by(_tgt(q)).count(), _polars_nested("kind", "to"),
         _nx_nested(False), read=_nested)

    # The guide's spellings for speed.
    breaks = lambda q: _kind(q).equal_to("breaks")
    broken = lambda nodes, edges: edges.filter(pl.col("kind") == "breaks").select(
        pl.concat_str("from", "to", separator="\t"))["from"].to_list()
    _row("spelling: pair texts built, then filtered", lambda q: _pair(q, first=True).filter(breaks(q))
         .discard_index(), broken, read=list, view=sorted)
    _row("spelling: pair texts of the edges filtered first",
         lambda q: _pair_of(q, q.edges().filter(breaks(q))).discard_index(), broken, read=list, view=sorted)
    # The same over the index lanes themselves, for the conflicts edges.
    conflicts = lambda q: _kind(q).equal_to("conflicts")
    conflicting = lambda nodes, edges: edges.filter(pl.col("kind") == "conflicts").select(
        pl.concat_str("from", "to", separator="\t"))["from"].to_list()
    index_pair = lambda e: e.via_source_node().index().add("\t").add(e.via_target_node().index())
    _row("spelling: index pair texts built, then filtered", lambda q: index_pair(q.edges()).filter(conflicts(q))
         .discard_index(), conflicting, read=list, view=sorted)
    _row("spelling: index pair texts of the edges filtered first",
         lambda q: index_pair(q.edges().filter(conflicts(q))).discard_index(), conflicting, read=list, view=sorted)
    one = lambda: _picked()[0][1]
    out_count = lambda nodes, edges: int((edges["from"] == one()).sum())
    _row("spelling: out-edges of a package, by a mask over every edge",
         lambda q: q.edges().filter(_src(q).index().equal_to(one())).count(), out_count,
         lambda g: g.out_degree(one()))
    _row("spelling: out-edges of a package, from the node",
         lambda q: _one(q, one()).edges(_direction("Outgoing")).count(), out_count, lambda g: g.out_degree(one()))
    successors = lambda nodes, edges: edges.filter(pl.col("from") == one())["to"].unique().to_list()
    _row("spelling: out-neighbours of a package, by a query",
         lambda q: _one(q, one()).neighbors(_direction("Outgoing")), successors,
         lambda g: list(set(g.successors(one()))), read=list, view=sorted)
    _row("spelling: out-neighbours of a package, by a node view", None, successors,
         lambda g: list(set(g.successors(one()))), view=sorted,
         run=lambda record, q: record.node(one()).neighbors(_direction("Outgoing")))

    _reach_row("dependency closure of a package", None)
    _reach_row("dependencies within 3 hops", 3)


_declare()
