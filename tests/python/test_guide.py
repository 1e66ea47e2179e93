"""The user guide's examples run in order, in one namespace, as a reader would run them."""

import re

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
