"""The user guide's examples run in order, in one namespace, as a reader would run them."""

import datetime as dt
import random
import re

import polars as pl
import pytest

import florentine_families as florentine
from rozodudo._rozodudo import plugins, querying as q
from shared import DOCS, python_blocks, run_python_blocks

GUIDE = DOCS / "guide.md"


def blocks():
    return python_blocks(GUIDE)


def test_the_guide_has_examples():
    assert len(blocks()) >= 20


def test_every_example_of_the_guide_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_python_blocks(GUIDE, "guide")


def hook_rows():
    """(kind, change class, fields) of the guide's table of plugin hooks."""
    text = GUIDE.read_text(encoding="utf-8")
    rows = re.findall(r"^\| `(\w+)` \| `(\w+)` \| (.*) \|$", text, re.MULTILINE)
    return [(kind, cls, [] if fields == "none" else re.findall(r"`(\w+)`", fields)) for kind, cls, fields in rows]


def test_the_guide_lists_every_change_class_of_the_plugins_module():
    listed = [cls for _, cls, _ in hook_rows()]
    offered = [name for name in dir(plugins) if name.startswith("Py") and "Batch" not in name]
    assert len(listed) == 22 and sorted(listed) == sorted(offered)


@pytest.mark.parametrize("kind, cls, fields", hook_rows(), ids=[row[0] for row in hook_rows()])
def test_each_hook_row_names_its_change_class_and_fields(kind, cls, fields):
    # The hook kind is the class name in snake case; the fields are the class's properties.
    assert re.sub(r"(?<!^)([A-Z])", r"_\1", cls[2:]).lower() == kind
    change_class = getattr(plugins, cls)
    properties = {n for n in dir(change_class) if isinstance(getattr(change_class, n), type(plugins.PyAddGroup.group_index))}
    assert properties == set(fields)


# The cookbook's recipes, each run on the Florentine marriage ties and held to
# the same answer computed in plain Python from the edge list.

EVERY = florentine.families() + [florentine.UNMARRIED]
MARRIAGES = florentine.MARRIAGES
WITH_SELF_LOOP = MARRIAGES + [("Medici", "Medici")]     # not in the data: one self-loop added
WEALTH, PRIORATES = florentine.WEALTH, florentine.PRIORATES


@pytest.fixture(scope="module")
def guide(tmp_path_factory):
    """The guide's namespace after all its examples ran, its recipes among them."""
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(tmp_path_factory.mktemp("guide"))
        return run_python_blocks(GUIDE, "guide")


def neighbours(family, edges=MARRIAGES, direction="both"):
    out = [b for a, b in edges if a == family] if direction != "incoming" else []
    into = [a for a, b in edges if b == family] if direction != "outgoing" else []
    return set(out + into)


def walk_ends(seeds, k, direction="both"):
    for _ in range(k):
        seeds = {n for s in seeds for n in neighbours(s, direction=direction)}
    return sorted(seeds)


def within_hops(seeds, k, direction="both"):
    seen, frontier = set(seeds), set(seeds)
    for _ in range(k):
        frontier = {n for s in frontier for n in neighbours(s, direction=direction)} - seen
        seen |= frontier
    return sorted(seen - set(seeds))


def mean_or_none(values):
    return sum(values) / len(values) if values else None


def share_or_none(family, holds):
    around = neighbours(family)
    return sum(holds(n) for n in around) / len(around) if around else None


def seeds_of(*names):
    return q.nodes().filter(q.nodes().index().is_in(list(names)))


def direction(g, name):
    return getattr(g["PyEdgeDirection"], name.capitalize())


def in_python(g, series):
    return dict(series.evaluate())


RECIPES = {
    "out-degree": (
        lambda g, r: in_python(g, r.query(g["out_degree"]())),
        lambda: {f: sum(a == f for a, _ in MARRIAGES) for f in EVERY}),
    "degree": (
        lambda g, r: in_python(g, r.query(g["degree"]())),
        lambda: {f: sum(f in pair for pair in MARRIAGES) for f in EVERY}),
    "degree-with-a-self-loop": (
        lambda g, r: in_python(g, florentine.marriage_record(True, WITH_SELF_LOOP).query(g["degree"]())),
        lambda: {f: sum(f in pair for pair in WITH_SELF_LOOP) for f in EVERY}),
    "degree-by-ends-with-a-self-loop": (
        lambda g, r: in_python(g, florentine.marriage_record(True, WITH_SELF_LOOP).query(g["degree_by_ends"]())),
        lambda: {f: sum((a == f) + (b == f) for a, b in WITH_SELF_LOOP) for f in EVERY}),
    "weighted-degree": (
        lambda g, r: in_python(g, r.query(g["weighted_degree"]("wealth"))),
        lambda: {f: sum(WEALTH[a] + WEALTH[b] for a, b in MARRIAGES if f in (a, b)) for f in EVERY}),
    "neighbour-mean": (
        lambda g, r: in_python(g, r.query(g["neighbour_mean"]("priorates"))),
        lambda: {f: mean_or_none(known) for f in EVERY
                 if (known := [PRIORATES[n] for n in neighbours(f) if n in PRIORATES])}),
    "neighbour-mean-or-none": (
        lambda g, r: in_python(g, r.query(g["neighbour_mean_or_none"]("priorates"))),
        lambda: {f: mean_or_none([PRIORATES[n] for n in neighbours(f) if n in PRIORATES]) for f in EVERY}),
    "neighbour-share": (
        lambda g, r: in_python(g, r.query(g["neighbour_share"](
            q.nodes().attribute("priorates").greater_than(30).on_error_replace(False)))),
        lambda: {f: share_or_none(f, lambda n: PRIORATES.get(n, 0) > 30) for f in EVERY}),
    "walk-ends-pazzi-2": (
        lambda g, r: sorted(r.query(g["walk_ends"](seeds_of("Pazzi"), 2)).evaluate()),
        lambda: walk_ends({"Pazzi"}, 2)),
    "walk-ends-ginori-lamberteschi-3": (
        lambda g, r: sorted(r.query(g["walk_ends"](seeds_of("Ginori", "Lamberteschi"), 3)).evaluate()),
        lambda: walk_ends({"Ginori", "Lamberteschi"}, 3)),
    "within-hops-pazzi-2": (
        lambda g, r: list(r.query(g["within_hops"](seeds_of("Pazzi"), 2)).evaluate()),
        lambda: ["Medici", "Salviati"]),
    "within-hops-pazzi-3": (
        lambda g, r: sorted(r.query(g["within_hops"](seeds_of("Pazzi"), 3)).evaluate()),
        lambda: within_hops({"Pazzi"}, 3)),
    "within-hops-ginori-lamberteschi-2": (
        lambda g, r: sorted(r.query(g["within_hops"](seeds_of("Ginori", "Lamberteschi"), 2)).evaluate()),
        lambda: within_hops({"Ginori", "Lamberteschi"}, 2)),
    "within-hops-outgoing-castellani-2": (
        lambda g, r: sorted(r.query(g["within_hops"](seeds_of("Castellani"), 2, direction(g, "outgoing"))).evaluate()),
        lambda: within_hops({"Castellani"}, 2, "outgoing")),
    "top-6-by-wealth": (
        lambda g, r: list(r.query(g["top"](q.nodes().attribute("wealth"), 6)).evaluate()),
        lambda: [(f, w) for w, f in sorted(((w, f) for f, w in WEALTH.items()), reverse=True)[:6]]),
    "count-per-category": (
        lambda g, r: dict(r.query(g["count_per"](q.nodes().has_attribute("priorates"))).evaluate()),
        lambda: {True: sum(f in PRIORATES for f in EVERY), False: sum(f not in PRIORATES for f in EVERY)}),
    "edges-per-source-wealth": (
        lambda g, r: dict(r.query(g["edges_per_source"]("wealth")).evaluate()),
        lambda: {w: sum(WEALTH[a] == w for a, _ in MARRIAGES) for w in {WEALTH[a] for a, _ in MARRIAGES}}),
    "subgraph": (
        lambda g, r: (lambda kept: (kept.node_indices(), sorted(
            (kept.edge(e).source(), kept.edge(e).target()) for e in kept.query(q.edges()).evaluate())))(
            g["subgraph"](r, q.nodes().attribute("wealth").greater_than_or_equal_to(40))),
        lambda: ([f for f in EVERY if WEALTH[f] >= 40],
                 sorted((a, b) for a, b in MARRIAGES if WEALTH[a] >= 40 and WEALTH[b] >= 40))),
    "write-back": (
        lambda g, r: (lambda written: {f: written.node(f).attributes() for f in EVERY})(
            g["write_back"](r, "degree", r.query(g["degree"]()))),
        lambda: {f: {**florentine.attributes(f), "degree": sum(f in pair for pair in MARRIAGES)} for f in EVERY}),
    "polars-frame": (
        lambda g, r: g["to_frame"](r.query(g["degree"]()), "degree").rows(),
        lambda: [(f, sum(f in pair for pair in MARRIAGES)) for f in EVERY]),
}


@pytest.mark.parametrize("recipe, plain", RECIPES.values(), ids=RECIPES.keys())
def test_each_cookbook_recipe_gives_the_plain_python_answer_on_the_florentine_families(guide, recipe, plain):
    record = florentine.marriage_record(with_unmarried=True)
    assert recipe(guide, record) == plain()


def test_the_marriage_data_is_fifteen_families_and_twenty_marriages():
    families = florentine.families()
    assert len(families) == 15 and len(MARRIAGES) == 20 and len({frozenset(p) for p in MARRIAGES}) == 20
    assert florentine.UNMARRIED not in families and set(WEALTH) == set(EVERY)


def test_the_walk_ends_are_not_the_nodes_within_the_same_hops(guide):
    # The two recipes differ on real data exactly as the guide says: Pazzi comes back, Salviati is missed.
    record = florentine.marriage_record()
    walked = sorted(record.query(guide["walk_ends"](seeds_of("Pazzi"), 2)).evaluate())
    within = list(record.query(guide["within_hops"](seeds_of("Pazzi"), 2)).evaluate())
    assert (walked, within) == (["Medici", "Pazzi"], ["Medici", "Salviati"])


# The cookbook of events between entities, run on a generated table of flights
# between airports (nulls in both event columns, endpoints the airports lack,
# one origin whose delays are all null) and held to the answer Polars gives.

def airports_and_flights(seed=70, flights=150):
    rng = random.Random(seed)
    codes = ["AAL", "BER", "CPH", "DUB", "EDI", "FRA", "GOT", "HEL", "IST"]
    airports = pl.DataFrame({"code": codes + ["KEF"],
                             "elevation": [rng.choice([None, rng.randint(0, 900)]) for _ in codes] + [52]})
    ends = codes + ["XQZ", "YQY"]                          # two endpoints that are no airport
    pairs = [(rng.choice(ends), rng.choice(ends)) for _ in range(flights)]
    random_rows = pl.DataFrame({
        "origin": [a for a, _ in pairs], "dest": [b for _, b in pairs],
        "delay": [None if rng.random() < 0.2 else rng.randint(-15, 180) for _ in pairs],
        "fare": [None if rng.random() < 0.1 else round(rng.uniform(20, 400), 2) for _ in pairs],
    })
    # One origin that is no airport and has only a null delay, one without any null.
    fixed = pl.DataFrame({"origin": ["QQQ", "KEF"], "dest": ["AAL", "BER"], "delay": [None, 10], "fare": [80.5, 99.0]})
    return airports, pl.concat([random_rows, fixed])


AIRPORTS, FLIGHTS = airports_and_flights()
ENDS = {"source": "origin", "target": "dest"}


@pytest.fixture(scope="module")
def flights_record(guide):
    return guide["load_events"](AIRPORTS, "code", FLIGHTS, "origin", "dest")


def end_of(g, end):
    return g["at_source"] if end == "source" else g["at_target"]


def polars_by(column, *aggregations):
    return dict(FLIGHTS.group_by(column).agg(*aggregations).rows())


def test_the_generated_flights_have_what_the_cookbook_is_about():
    assert FLIGHTS["delay"].null_count() > 10 and FLIGHTS["fare"].null_count() > 5
    assert {"XQZ", "YQY", "QQQ"} <= set(FLIGHTS["origin"]) | set(FLIGHTS["dest"])
    assert FLIGHTS.filter(pl.col("origin") == "QQQ")["delay"].to_list() == [None]


def test_loading_the_events_adds_every_missing_endpoint_first(guide, flights_record):
    with pytest.raises(IndexError):
        guide["PyQuorvel"]().add_nodes((AIRPORTS, "code")).add_edges((FLIGHTS, "origin", "dest"))
    missing = sorted((set(FLIGHTS["origin"]) | set(FLIGHTS["dest"])) - set(AIRPORTS["code"]))
    assert guide["missing_endpoints"](AIRPORTS, "code", FLIGHTS, "origin", "dest") == missing == ["QQQ", "XQZ", "YQY"]
    assert flights_record.node_indices() == AIRPORTS["code"].to_list() + missing
    assert flights_record.edge_count() == FLIGHTS.height
    exported = flights_record.to_polars()["ungrouped"]["edges"].rename(
        {"source_node_index": "origin", "target_node_index": "dest"}).select(FLIGHTS.columns)
    assert exported.sort(pl.all()).equals(FLIGHTS.sort(pl.all()))


@pytest.mark.parametrize("end", ENDS)
def test_events_per_end_are_polars_counts(guide, flights_record, end):
    got = dict(flights_record.query(guide["events_per"](end_of(guide, end))).evaluate())
    assert got == polars_by(ENDS[end], pl.len())


@pytest.mark.parametrize("name", ["delay", "fare"])
@pytest.mark.parametrize("end", ENDS)
def test_means_per_end_are_polars_means_of_the_values_that_are_not_null(guide, flights_record, end, name):
    got = dict(flights_record.query(guide["mean_per"](end_of(guide, end), name)).evaluate())
    expected = dict(FLIGHTS.drop_nulls(name).group_by(ENDS[end]).agg(pl.col(name).mean()).rows())
    assert got.keys() == expected.keys() and all(got[k] == pytest.approx(expected[k]) for k in expected)
    # Where every value is null Polars says null, and the recipe has no entry (as the guide says).
    with_nulls = polars_by(ENDS[end], pl.col(name).mean())
    assert {k for k, v in with_nulls.items() if v is None} == set(with_nulls) - set(got)


def test_the_share_with_a_null_per_source_is_the_polars_share(guide, flights_record):
    got = dict(flights_record.query(guide["null_share_per"](guide["at_source"], ["delay", "fare"])).evaluate())
    expected = polars_by("origin", pl.any_horizontal(pl.col("delay").is_null(), pl.col("fare").is_null()).mean())
    assert got.keys() == expected.keys() and all(got[k] == pytest.approx(expected[k]) for k in expected)
    assert got["QQQ"] == 1.0 and got["KEF"] == 0.0


@pytest.mark.parametrize("k", [1, 5, 12])
def test_the_top_pairs_are_the_polars_top_pairs(guide, flights_record, k):
    got = list(flights_record.query(guide["top_pairs"](k)).evaluate())
    counted = FLIGHTS.group_by("origin", "dest").len().with_columns(
        pair=pl.concat_str("origin", "dest", separator="-"))
    expected = counted.sort(["len", "pair"], descending=True).head(k).select("pair", "len").rows()
    assert got == expected


def test_per_node_results_written_back_are_the_polars_joins(guide, flights_record):
    g = guide
    counted = g["write_back"](flights_record, "departures", flights_record.query(g["out_degree"]()))
    written = g["write_back"](counted, "mean_delay", flights_record.query(g["mean_per"](g["at_source"], "delay")))
    expected = (pl.DataFrame({"code": written.node_indices()})
                .join(AIRPORTS, on="code", how="left")
                .join(FLIGHTS.group_by("origin").len(), left_on="code", right_on="origin", how="left")
                .join(FLIGHTS.drop_nulls("delay").group_by("origin").agg(pl.col("delay").mean()),
                      left_on="code", right_on="origin", how="left"))
    for code, elevation, departures, mean_delay in expected.rows():
        attributes = written.node(code).attributes()
        assert attributes["departures"] == (departures or 0)
        assert attributes.get("mean_delay") == pytest.approx(mean_delay)
        assert attributes.get("elevation") == elevation and ("elevation" in attributes) == (code in AIRPORTS["code"])


@pytest.mark.parametrize("keep", [["AAL", "BER", "XQZ"], ["CPH", "QQQ", "DUB", "EDI"], ["HEL"]])
def test_the_subgraph_tables_are_the_polars_filters(guide, flights_record, keep):
    nodes, edges = guide["subgraph_tables"](flights_record, keep)
    assert sorted(nodes["node_index"].to_list()) == sorted(keep)
    expected = FLIGHTS.filter(pl.col("origin").is_in(keep) & pl.col("dest").is_in(keep))
    got = edges.rename({"source_node_index": "origin", "target_node_index": "dest"}).select(FLIGHTS.columns)
    assert got.sort(pl.all()).rows() == expected.sort(pl.all()).rows()


# The recipes for graphs of several edge kinds, run on a generated dependency
# graph (nulls in node and edge columns, edge targets that are no package, a
# package of no edge) and held to Polars or to plain Python over the edge table.

KINDS = ["depends", "recommends", "suggests", "conflicts"]


def packages_and_relations(seed=75, count=40, relations=160):
    rng = random.Random(seed)
    names = [f"lib{rng.choice('abcdefgh')}{i}" + rng.choice(["", "-dev", "-doc"]) for i in range(count)]
    packages = pl.DataFrame({
        "package": names,
        "section": [rng.choice(["libs", "devel", "doc", "utils"]) for _ in names],
        "source": [None if rng.random() < 0.3 else rng.choice(names[:8]) for _ in names],
        "size": [None if rng.random() < 0.15 else rng.randint(1, 9) for _ in names],
    })
    ends = names[:-1] + ["virtual-mta", "gone-lib", "x-server"]     # the last package has no edge
    pairs = [(rng.choice(names[:-1]), rng.choice(ends)) for _ in range(relations)]
    edges = pl.DataFrame({
        "from": [a for a, _ in pairs], "to": [b for _, b in pairs],
        "kind": [rng.choices(KINDS, [5, 2, 2, 1])[0] for _ in pairs],
        "relation": [None if rng.random() < 0.6 else rng.choice([">= 1", "<< 2"]) for _ in pairs],
    })
    return packages, edges


PACKAGES, RELATIONS = packages_and_relations()
UNKNOWN = sorted(set(RELATIONS["to"]) - set(PACKAGES["package"]))


@pytest.fixture(scope="module")
def packages_record(guide):
    return guide["load_events"](PACKAGES, "package", RELATIONS, "from", "to")


def successors(kind=None, direction="outgoing"):
    """Each node's neighbours over the edges of `kind` (None: every edge), from the edge table."""
    edges = RELATIONS if kind is None else RELATIONS.filter(pl.col("kind") == kind)
    out = {}
    for a, b in edges.select("from", "to").iter_rows():
        if direction != "incoming":
            out.setdefault(a, set()).add(b)
        if direction != "outgoing":
            out.setdefault(b, set()).add(a)
    return out


def reached_in_python(start, kind=None, direction="outgoing", hops=None):
    graph, seen, frontier, step = successors(kind, direction), {start}, {start}, 0
    while frontier and (hops is None or step < hops):
        frontier = {n for node in frontier for n in graph.get(node, ())} - seen
        seen |= frontier
        step += 1
    return seen - {start}


def test_the_generated_packages_have_what_the_recipes_are_about():
    assert set(RELATIONS["kind"]) == set(KINDS) and len(UNKNOWN) >= 2
    assert PACKAGES["source"].null_count() > 5 and PACKAGES["size"].null_count() > 2
    assert PACKAGES["package"][-1] not in set(RELATIONS["from"]) | set(RELATIONS["to"])
    # A kind's closure is a smaller question than the closure over every edge.
    start = RELATIONS["from"][0]
    assert reached_in_python(start, "depends") < reached_in_python(start)


def comparison_rows():
    """(case, {operations: cell}) of the guide's table of comparisons with a Null."""
    text = GUIDE.read_text(encoding="utf-8")
    table = text[text.index("| `x` and the argument |"):].split("\n\n")[0].splitlines()
    headers = [re.findall(r"`(\w+)`", cell) for cell in table[0].strip("|").split("|")[1:]]
    rows = []
    for line in table[2:]:
        case, *cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append((case, {tuple(ops): cell for ops, cell in zip(headers, cells)}))
    return rows


NULL_CASES = {"`x` Null, the argument a value": (None, 5), "both Null": (None, None)}
VALUE_AGAINST_NULL = "`x` a value, the argument Null (`None`, or a Null in an argument lane)"


@pytest.mark.parametrize("case, cells", comparison_rows(), ids=[row[0] for row in comparison_rows()])
def test_the_table_of_comparisons_with_a_null_is_what_they_give(guide, case, cells):
    x_value, argument = NULL_CASES.get(case, (5, None))
    record = guide["PyQuorvel"]().add_nodes([(1, {"x": x_value, "y": argument})])
    x = q.nodes().attribute("x")
    assert len(cells) == 4 and sum(len(ops) for ops in cells) == 6
    for operations, cell in cells.items():
        for operation in operations:
            # Against a literal and against a lane holding the same value.
            for other in (argument, q.nodes().attribute("y")):
                (_, got), = record.query(getattr(x, operation)(other)).evaluate()
                if cell.startswith("fails"):
                    assert isinstance(got, q.IncomparableValuesError), (operation, other)
                else:
                    assert got is {"`True`": True, "`False`": False}[cell], (operation, other)
    assert case in NULL_CASES or case == VALUE_AGAINST_NULL


@pytest.mark.parametrize("column, value", [("source", PACKAGES["source"].drop_nulls()[0]),
                                           ("source", "nothing-named-so"), ("size", 4)])
def test_different_leaves_the_nulls_out_as_the_polars_inequality_does(guide, packages_record, column, value):
    x = q.nodes().attribute(column)
    mask = guide["different"](x, value).on_error_drop().on_missing_drop()      # unknown targets fail x
    got = packages_record.query(q.nodes().filter(mask)).evaluate()
    assert sorted(got) == sorted(PACKAGES.filter(pl.col(column) != value)["package"])
    # not_equal_to alone counts the Nulls as different: Polars' ne_missing.
    kept = packages_record.query(x.on_error_drop().filter(x.on_error_drop().not_equal_to(value))).evaluate()
    assert sorted(n for n, _ in kept) == sorted(PACKAGES.filter(pl.col(column).ne_missing(value))["package"])


@pytest.mark.parametrize("start", [RELATIONS["from"][i] for i in (0, 5, 17, 60)])
def test_one_kind_of_edge_is_followed_both_ways_the_guide_shows(guide, packages_record, start):
    depends = q.edges().attribute("kind").equal_to("depends")
    kept = packages_record.keep_edges(q.edges().filter(depends))
    one = q.nodes().filter(q.nodes().index().equal_to(start))
    outgoing = guide["PyEdgeDirection"].Outgoing
    expected = successors("depends").get(start, set())
    assert set(kept.query(one.neighbors(outgoing)).evaluate()) == expected
    assert set(packages_record.query(one.edges(outgoing).filter(depends).target_node()).evaluate()) == expected
    assert set(packages_record.query(one.neighbors(outgoing)).evaluate()) == successors().get(start, set())


REACH = [(RELATIONS["from"][0], "outgoing", None), (RELATIONS["from"][3], "outgoing", 2),
         (RELATIONS["to"][1], "incoming", None), (RELATIONS["from"][9], "both", 1),
         (PACKAGES["package"][-1], "both", None), (UNKNOWN[0], "outgoing", None)]


@pytest.mark.parametrize("recipe", ["reachable", "reachable_by_queries"])
@pytest.mark.parametrize("kind", ["depends", None])
@pytest.mark.parametrize("start, way, hops", REACH, ids=[f"{s}-{w}-{h}" for s, w, h in REACH])
def test_reachable_nodes_are_the_plain_python_closure(guide, packages_record, recipe, kind, start, way, hops):
    record = packages_record
    if kind is not None:
        record = record.keep_edges(q.edges().filter(q.edges().attribute("kind").equal_to(kind)))
    got = guide[recipe](record, start, direction(guide, way), hops)
    assert got == reached_in_python(start, kind, way, hops)


def test_both_loads_of_missing_endpoints_count_per_attribute_as_polars(guide, packages_record):
    section = q.nodes().attribute("section")
    per_section = packages_record.query(q.nodes().group_by(section).count()).evaluate()
    expected = dict(PACKAGES.group_by("section").len().rows())
    assert dict(per_section) == expected and sorted(n for n, _ in per_section.key_failures) == UNKNOWN
    with_section = q.nodes().filter(q.nodes().has_attribute("section"))
    assert dict(packages_record.query(with_section.group_by(with_section.attribute("section")).count())
                .evaluate()) == expected
    marked = guide["load_events_marked"](PACKAGES, "package", RELATIONS, "from", "to")
    assert marked.node_indices() == packages_record.node_indices() and marked.edge_count() == RELATIONS.height
    assert dict(marked.query(q.nodes().group_by(section).count()).evaluate()) == {**expected, None: len(UNKNOWN)}
    listed = q.nodes().filter(q.nodes().attribute("listed").equal_to(True))
    assert dict(marked.query(listed.group_by(listed.attribute("section")).count()).evaluate()) == expected


@pytest.mark.parametrize("column", ["section", "source", "size"])
def test_count_known_per_is_count_per_without_its_key_failures(guide, packages_record, column):
    key = q.nodes().attribute(column)
    known = dict(packages_record.query(guide["count_known_per"](key)).evaluate())
    assert known == dict(packages_record.query(guide["count_per"](key)).evaluate())
    assert known == dict(PACKAGES.group_by(column).len().rows())          # a null is a group in both


@pytest.mark.parametrize("kind", KINDS)
def test_texts_built_before_or_after_the_filter_are_the_polars_texts(guide, packages_record, kind):
    value = q.PyValueTarget.Value
    src, tgt = q.edges().via_source_node(), q.edges().via_target_node()
    mask = q.edges().attribute("kind").equal_to(kind)
    late = src.index().transition(value).add(" ").add(tgt.index().transition(value)).filter(mask)
    chosen = q.edges().filter(mask)
    early = chosen.via_source_node().index().transition(value).add(" ").add(
        chosen.via_target_node().index().transition(value))
    expected = sorted(RELATIONS.filter(pl.col("kind") == kind).select(
        pl.concat_str("from", "to", separator=" "))["from"])
    for spelling in (late, early):
        assert sorted(packages_record.query(spelling.discard_index()).evaluate()) == expected


@pytest.mark.parametrize("start", [RELATIONS["from"][i] for i in (0, 2, 33)] + [PACKAGES["package"][-1]])
def test_a_node_s_edges_and_neighbours_by_query_mask_or_view_agree_with_polars(guide, packages_record, start):
    outgoing = guide["PyEdgeDirection"].Outgoing
    one = q.nodes().filter(q.nodes().index().equal_to(start))
    count = RELATIONS.filter(pl.col("from") == start).height
    by_mask = q.edges().filter(q.edges().via_source_node().index().equal_to(start)).count()
    from_the_node = one.edges(outgoing).count()
    assert packages_record.query(by_mask).evaluate() == packages_record.query(from_the_node).evaluate() == count
    around = set(RELATIONS.filter(pl.col("from") == start)["to"])
    assert set(packages_record.query(one.neighbors(outgoing)).evaluate()) == around
    assert set(packages_record.node(start).neighbors(outgoing)) == around


def test_an_index_made_a_value_compares_with_an_attribute_as_polars(guide, packages_record):
    own = q.nodes().attribute("source")
    same = q.nodes().index().transition(q.PyValueTarget.Value).equal_to(own).on_error_drop()
    got = [n for n, holds in packages_record.query(same).evaluate() if holds]
    assert got == PACKAGES.filter(pl.col("package") == pl.col("source"))["package"].to_list()


def grouped_by_section(record):
    for section, members in PACKAGES.group_by("section").agg("package").rows():
        record = record.add_nodes_to_group(members, section)
    return record.add_nodes_to_group(UNKNOWN, "unknown")


def test_one_table_of_a_grouped_record_holds_every_node_once(guide, packages_record):
    grouped = grouped_by_section(packages_record)
    assert grouped.to_polars()["ungrouped"]["nodes"].height == 0
    table = guide["without_groups"](grouped).to_polars()["ungrouped"]["nodes"].rename({"node_index": "package"})
    expected = pl.concat([PACKAGES, pl.DataFrame({"package": UNKNOWN})], how="diagonal")
    assert table.select(expected.columns).sort("package").rows() == expected.sort("package").rows()
    summary = guide["without_groups"](grouped).overview().ungrouped_overview.node_overview
    assert summary.count == PACKAGES.height + len(UNKNOWN)
    assert summary.attributes["size"].data["max"] == PACKAGES["size"].max()


def test_a_text_made_categorical_lists_its_polars_values_in_every_group(guide, packages_record):
    few = PACKAGES["package"][:5].to_list()                  # also in their sections' groups
    grouped = grouped_by_section(packages_record).add_nodes_to_group(few, "few")
    summary = guide["with_categorical"](grouped, "source").overview()
    assert set(summary.grouped_overviews) == set(PACKAGES["section"]) | {"unknown", "few"}
    for group, part in summary.grouped_overviews.items():
        members = PACKAGES.filter(pl.col("package").is_in(grouped.group(group).nodes()))
        if "source" in part.node_overview.attributes:
            listed = part.node_overview.attributes["source"].data["distinct_values"]
            expected = members["source"].unique().to_list()
            assert sorted(listed, key=str) == sorted(expected, key=str), group
        else:
            assert members.height == 0, group


# The recipes for date-times, ordered edges and parts of texts, run on a
# generated commit history (merges whose second parent comes first in the
# record, times before 1970 and one Null, authors and files without a time,
# binary changes whose line counts are Null) and held to Polars or plain Python.

EPOCH = dt.datetime(1970, 1, 1)
PATHS = ["src/core/value.cc", "src/query/plan.cc", "docs/guide.md", "README.md", "assets/logo.png"]
AUTHORS = ["ann", "bo", "cy"]


def commit_history(seed=83, count=81):
    rng = random.Random(seed)
    names = [f"c{i:02}" for i in range(count)]
    times = [EPOCH + dt.timedelta(microseconds=rng.randint(-6 * 10**14, 17 * 10**14)) for _ in names]
    times[7] = None
    parents = {names[0]: []}
    for i, name in enumerate(names[1:], 1):
        parents[name] = [names[i - 1]]
        if i > 3 and i % 4 == 0:                  # a merge: most often of an older second parent
            older = names[rng.randrange(0, i - 2)]
            parents[name] = [names[i - 1], older] if i % 8 else [older, names[i - 1]]
    changes = [(name, rng.choice(PATHS)) for name in names for _ in range(rng.randint(1, 3))]
    commits = pl.DataFrame({
        "commit": names,
        "time": pl.Series(times, dtype=pl.Datetime("us")),
        "took": pl.Series([dt.timedelta(microseconds=rng.randint(-10**6, 10**8)) for _ in names]),
    }).with_columns(seconds=pl.col("time").dt.epoch("s"))
    parent_edges = pl.DataFrame([(c, p, k) for c, ps in parents.items() for k, p in enumerate(ps)],
                                schema=["from", "to", "position"], orient="row")
    file_edges = pl.DataFrame({"from": [c for c, _ in changes], "to": [f for _, f in changes],
                               "lines": [None if f.endswith(".png") else rng.randint(0, 400) for _, f in changes]})
    author_edges = pl.DataFrame({"from": names, "to": [rng.choice(AUTHORS) for _ in names]})
    return commits, parents, parent_edges, file_edges, author_edges


COMMITS, PARENTS, PARENT_EDGES, FILE_EDGES, AUTHOR_EDGES = commit_history()
KNOWN_TIMES = [t for t in COMMITS["time"] if t is not None]


@pytest.fixture(scope="module")
def history(guide):
    record = guide["PyQuorvel"]().add_nodes((COMMITS, "commit")).add_nodes([(n, {}) for n in AUTHORS + PATHS])
    for edges in (AUTHOR_EDGES, FILE_EDGES, PARENT_EDGES):           # the parent edges added last
        record = record.add_edges((edges, "from", "to"))
    return record


def known(lane):
    """The lane's values of commits, the Null time left out."""
    present = lane.on_error_drop()
    return present.filter(present.is_null().not_())


def test_the_generated_history_has_what_the_recipes_are_about(history):
    order = {n: i for i, n in enumerate(history.node_indices())}
    merges = [c for c, ps in PARENTS.items() if len(ps) == 2]
    assert sum(order[ps[1]] < order[ps[0]] for ps in map(PARENTS.get, merges)) >= 5
    assert sum(order[ps[1]] > order[ps[0]] for ps in map(PARENTS.get, merges)) >= 2
    assert COMMITS["time"].null_count() == 1 and min(KNOWN_TIMES) < EPOCH and FILE_EDGES["lines"].null_count() > 5
    assert any(d < dt.timedelta(0) for d in COMMITS["took"])


def test_neighbours_and_edges_come_in_the_record_s_order_of_the_other_ends(guide, history):
    order = {n: i for i, n in enumerate(history.node_indices())}
    outgoing = guide["PyEdgeDirection"].Outgoing
    ends = {}
    for edges in (AUTHOR_EDGES, FILE_EDGES, PARENT_EDGES):
        for source, target in edges.select("from", "to").iter_rows():
            ends.setdefault(source, []).append(target)
    for commit in COMMITS["commit"]:
        expected = sorted(set(ends[commit]), key=order.get)
        assert history.node(commit).neighbors(outgoing) == expected
        one = q.nodes().filter(q.nodes().index().equal_to(commit))
        assert list(history.query(one.neighbors(outgoing)).evaluate()) == expected
        targets = [history.edge(e).target() for e in history.node(commit).edges(outgoing)]
        assert targets == sorted(ends[commit], key=order.get)
    # From many nodes: node by node, each end once where it is first met.
    first_met = list(dict.fromkeys(end for node in history.node_indices()
                                   for end in sorted(set(ends.get(node, [])), key=order.get)))
    assert list(history.query(q.nodes().neighbors(outgoing)).evaluate()) == first_met


def test_the_first_parent_is_the_edge_at_position_0_not_the_first_neighbour(guide, history):
    outgoing = guide["PyEdgeDirection"].Outgoing
    parents_only = history.keep_edges(q.edges().filter(q.edges().has_attribute("position")))
    first_listed = {c: parents_only.node(c).neighbors(outgoing)[:1] for c in PARENTS}
    assert sum(first_listed[c] != ps[:1] for c, ps in PARENTS.items()) >= 5            # the natural answer is wrong
    for commit, parents in PARENTS.items():
        assert [guide["parent"](history, commit, k) for k in range(3)] == (parents + [None] * 3)[:3]
    chain, at = [], "c80"
    while at is not None:
        chain.append(at)
        at = (PARENTS[at] or [None])[0]
    assert guide["first_parent_chain"](history, "c80") == chain
    assert dict(history.query(guide["first_parents"]()).evaluate()) == {c: ps[0] for c, ps in PARENTS.items() if ps}


def test_the_folds_over_date_times_are_what_the_guide_says(guide, history):
    times = known(q.nodes().attribute("time"))
    total = EPOCH + sum((t - EPOCH for t in KNOWN_TIMES), dt.timedelta(0))
    assert history.query(times.sum()).evaluate() == total                    # timestamps added
    failed = history.query(times.mean()).evaluate()
    assert isinstance(failed, q.QuorvelError)
    assert re.fullmatch(rf"operation `Mean` failed: Cannot divide `{total:%Y-%m-%d %H:%M:%S}(\.\d+)?` by "
                        rf"`{len(KNOWN_TIMES)}`", str(failed).splitlines()[0])
    assert history.query(times.min()).evaluate() == COMMITS["time"].min() == min(KNOWN_TIMES)
    assert history.query(times.max()).evaluate() == COMMITS["time"].max()
    ordered = sorted(KNOWN_TIMES)
    low, high = ordered[len(ordered) // 2 - 1: len(ordered) // 2 + 1]             # an even count
    assert len(ordered) % 2 == 0 and history.query(times.median()).evaluate() == low + (high - low) // 2
    assert abs(history.query(times.median()).evaluate() - COMMITS["time"].median()) <= dt.timedelta(microseconds=1)


def test_the_mean_time_recipe_is_the_polars_mean(guide, history):
    got = history.query(guide["mean_time"](known(q.nodes().attribute("time")))).evaluate()
    earliest = min(KNOWN_TIMES)
    offsets = [(t - earliest) // dt.timedelta(microseconds=1) for t in KNOWN_TIMES]
    assert got == earliest + dt.timedelta(microseconds=sum(offsets) // len(offsets))
    assert abs(got - COMMITS["time"].mean()) <= dt.timedelta(microseconds=1)


def test_the_mean_of_durations_is_cut_to_the_microsecond_as_in_polars(history):
    took = q.nodes().attribute("took").on_error_drop()
    assert history.query(took.mean()).evaluate() == COMMITS["took"].mean()
    micro = [d // dt.timedelta(microseconds=1) for d in COMMITS["took"]]
    exact = sum(micro) / len(micro)
    assert history.query(took.mean()).evaluate() == dt.timedelta(microseconds=int(exact))    # towards zero


@pytest.mark.parametrize("recipe, polars", [("year_of", "%Y"), ("month_of", "%Y-%m")])
def test_commits_per_year_and_month_are_polars_counts_and_dict_leaves_the_key_failures_out(guide, history,
                                                                                          recipe, polars):
    per_part = history.query(q.nodes().group_by(guide[recipe](q.nodes().attribute("time"))).count()).evaluate()
    expected = dict(COMMITS.group_by(pl.col("time").dt.strftime(polars)).len().rows())
    counted = dict(per_part)
    if recipe == "year_of":
        assert counted.pop("Null") == expected.pop(None) == 1                # the Null time's "year"
    else:
        del expected[None]                                                    # its month fails
    assert counted == expected
    # Authors and files have no time: not in the dict, listed as key failures.
    failures = sorted(n for n, _ in per_part.key_failures)
    assert failures == sorted(AUTHORS + PATHS + ([] if recipe == "year_of" else ["c07"]))
    assert sum(dict(per_part).values()) + len(failures) == history.node_count()


@pytest.mark.parametrize("seconds", ["Int copy", "seconds_of"])
def test_hours_weekdays_and_milliseconds_are_the_polars_date_parts(guide, history, seconds):
    times = known(q.nodes().attribute("time"))
    lane = known(q.nodes().attribute("seconds")) if seconds == "Int copy" else guide["seconds_of"](times)
    dated = COMMITS.drop_nulls("time")
    assert [v for _, v in history.query(guide["hour_of"](lane)).evaluate()] == dated["time"].dt.hour().to_list()
    assert [v for _, v in history.query(guide["weekday_of"](lane)).evaluate()] == (
        dated["time"].dt.weekday() - 1).to_list()
    milliseconds = [v for _, v in history.query(times.cast(q.PyCastTarget.Int)).evaluate()]
    assert milliseconds == dated["time"].dt.epoch("ms").to_list()


def test_the_parts_of_the_file_paths_are_the_python_split(guide, history):
    paths = q.nodes().filter(q.nodes().index().is_in(PATHS)).index().transition(q.PyValueTarget.Value)
    for number in (0, 1, 2):
        got = list(history.query(guide["part"](paths, "/", number)).evaluate())
        assert got == [((p, number), p.split("/")[number]) for p in PATHS if len(p.split("/")) > number]


def test_the_mean_lines_per_commit_leave_the_binary_changes_out_as_polars(guide, history):
    changes = history.keep_edges(q.edges().filter(q.edges().has_attribute("lines")))
    got = dict(changes.query(guide["mean_per"](guide["at_source"], "lines")).evaluate())
    expected = dict(FILE_EDGES.drop_nulls("lines").group_by("from").agg(pl.col("lines").mean()).rows())
    assert got.keys() == expected.keys() and all(got[k] == pytest.approx(expected[k]) for k in expected)
