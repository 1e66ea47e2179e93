"""A subexpression that occurs twice in one expression is evaluated once per
evaluation and its output handed to both occurrences. Over records with gaps
(missing values, Nulls, values of another kind, failing arithmetic, removed
entities) the expression gives what the general path gives: the repeated part
given again as a series on the same record, which is evaluated on its own. Same
values, order, failures and texts, and the same plan. What may differ between
occurrences (random draws, a series' random draws, another record, a cached
and an uncached occurrence) differs or agrees exactly as before."""

import random

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import read

N, E = q.nodes(), q.edges()


def _record(size, removed):
    rng = random.Random(size + int(removed * 10))

    def cell():
        roll = rng.random()
        return {} if roll < 0.1 else {"a": None} if roll < 0.17 else {"a": "x"} if roll < 0.2 else {"a": rng.randrange(-5, 20)}

    nodes = [(n, {"k": rng.choice(["p", "q", "r", ""]), **cell()}) for n in range(size)]
    edges = [(rng.randrange(size), rng.randrange(size), cell()) for _ in range(2 * size)]
    r = rz.quorvel.PyQuorvel().add_nodes(nodes).add_edges(edges)
    if removed:
        r = r.remove_nodes(rng.sample(range(size), int(size * removed)))
    return r


# id: (nodes, share removed): a batch less one, one more, past a gather's
# pieces after removals, past a lane's morsels after removals.
RECORDS = {"255": (255, 0.0), "257": (257, 0.0), "2100-removed": (2100, 0.2), "70000-removed": (70_000, 0.03)}
_BUILT = {}


def record(config):
    if config not in _BUILT:
        _BUILT[config] = _record(*RECORDS[config])
    return _BUILT[config]


DEGREE = N.group_by(N.index()).edges().count().ungroup_keyed()
SUMS = N.group_by(N.attribute("k")).attribute("a").sum().ungroup_keyed()
SORTED = N.attribute("a").sort()
REACHED = N.filter(N.attribute("a").greater_than(15)).edges()

# id: (the repeated part, the expression over two occurrences of a part):
# each is evaluated with the part itself and with the part as a series.
CASES = {
    "degree-filtered": (DEGREE, lambda x: x.filter(x.greater_than(2))),
    "degree-added": (DEGREE, lambda x: DEGREE.add(x)),
    "sums-with-failures": (SUMS, lambda x: SUMS.filter(x.greater_than(0))),
    "sorted-masked": (SORTED, lambda x: SORTED.filter(x.greater_than(5))),
    "reached-counted": (REACHED, lambda x: REACHED.count().add(x.count())),
    "sets-in-morsels": (SORTED.take(40), lambda x: N.filter(N.attribute("a").is_in(SORTED.take(40)))
                        .filter(N.attribute("a").is_in(x))),
    "grouped-part": (N.group_by(N.attribute("k")).attribute("a"),
                     lambda g: N.group_by(N.attribute("k")).attribute("a").count().ungroup_keyed()
                     .add(g.on_error_drop().sum().ungroup_keyed())),
}


# The morsel record runs only the cases whose parts split or sit in sets.
PAIRS = [(config, case) for config in RECORDS for case in CASES
         if config != "70000-removed" or case in {"sets-in-morsels", "degree-filtered"}]


@pytest.mark.parametrize(("config", "case"), PAIRS)
def test_a_repeated_subexpression_gives_what_it_gives_evaluated_apart(config, case):
    r = record(config)
    part, over = CASES[case]
    shared = r.query(over(part))
    apart = over(r.query(part))
    for _ in range(2):
        assert read(r, shared) == read(r, apart)


def test_the_plan_and_its_report_are_those_of_the_expression_as_optimized():
    r = record("255")
    x = DEGREE
    assert r.query(x.filter(x.greater_than(0))).explain() == PLAN


_BRANCH = """UngroupKeyed
{p}└─ Count
{p}   └─ Edges direction=both
{p}      └─ GroupBy
{p}         ├─ AllNodes
{p}         └─ key: Index
{p}            └─ AllNodes"""
PLAN = f"""Filter
├─ {_BRANCH.format(p="│  ")}
└─ mask: GreaterThan
   ├─ {_BRANCH.format(p="   │  ")}
   └─ argument: 0

optimization:
Source: skipped (no rules)
Simplify: converged (1 iterations)
Reorder: skipped (no rules)
Pushdown: skipped (no rules)
CommonSubexpressionElimination: skipped (no rules)
Limit: converged (1 iterations)
Graph: skipped (no rules)"""


SMALL = rz.quorvel.PyQuorvel().add_nodes([(n, {"a": n}) for n in range(100)])
DRAWN = N.attribute("a").shuffle().take(5).sum()
ONE = N.attribute("a").random()


def _draws(expression, times=30):
    series = SMALL.query(expression)
    return {series.evaluate() for _ in range(times)}


def test_random_draws_are_drawn_at_each_occurrence():
    assert len(_draws(DRAWN.subtract(DRAWN))) > 1
    assert False in _draws(DRAWN.equal_to(DRAWN))
    twice = N.attribute("a").filter(N.attribute("a").is_in(ONE).or_(N.attribute("a").is_in(ONE))).count()
    assert 2 in _draws(twice)


def test_a_series_drawing_at_random_is_drawn_at_each_occurrence():
    drawn = SMALL.query(DRAWN)
    total = N.attribute("a").sum().add(drawn)
    assert len(_draws(total.subtract(total))) > 1


def test_a_cached_occurrence_keeps_its_draw_and_an_uncached_one_draws_again():
    cached = DRAWN.cache()
    assert _draws(cached.subtract(cached)) == {0}
    assert len(_draws(cached.subtract(DRAWN))) > 1
    series = SMALL.query(cached.add(cached))
    assert len({series.evaluate() for _ in range(10)}) == 1


def test_an_occurrence_on_another_record_reads_that_record():
    r = record("257")
    other = r.remove_edges([i for _, i in r.query(E.filter(E.attribute("a").greater_than(10).on_error_replace(False)).index()).evaluate()])
    x = DEGREE
    mine, theirs = dict(r.query(x).evaluate()), dict(other.query(x).evaluate())
    got = list(r.query(x.filter(other.query(x.greater_than(1)))).evaluate())
    assert got == [(n, v) for n, v in r.query(x).evaluate() if theirs[n] > 1]
    assert any(mine[n] != theirs[n] for n in mine)
