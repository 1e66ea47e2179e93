"""The default optimizer on a series: one run per series, its report at the end
of explain, double negations gone and takes moved below negations."""
import rozodudo._rozodudo as rz

q = rz.querying

REPORT = (
    "\n\noptimization:\n"
    "Source: skipped (no rules)\n"
    "Simplify: converged ({simplify} iterations)\n"
    "Reorder: skipped (no rules)\n"
    "Pushdown: skipped (no rules)\n"
    "CommonSubexpressionElimination: skipped (no rules)\n"
    "Limit: converged ({limit} iterations)\n"
    "Graph: skipped (no rules)"
)


def texts(result):
    """Failures are exceptions, which compare by identity: compare their texts."""
    return {index: repr(value) for index, value in dict(result).items()}


def ages():
    return q.nodes().attribute("age")


def test_explain_ends_with_the_report_and_repr_says_optimized(linked):
    s = linked.query(ages().greater_than(30))
    assert not repr(s).endswith("] optimized")
    explained = s.explain()
    assert explained == s.explain_unoptimized() + REPORT.format(simplify=1, limit=1)
    assert s.explain() == explained
    assert repr(s).endswith("] optimized")
    assert not repr(s.not_()).endswith(" optimized")


def test_double_negation_is_gone_and_the_results_stay(linked):
    over_thirty = ages().greater_than(30)
    s = linked.query(over_thirty.not_().not_())
    assert s.explain_unoptimized().count("Not") == 2
    explained = s.explain()
    assert "Not" not in explained
    assert "Simplify: converged (2 iterations)" in explained
    assert explained.startswith(linked.query(over_thirty).explain_unoptimized() + "\n\n")
    assert texts(s.evaluate()) == texts(linked.query(over_thirty).evaluate())


def test_take_moves_below_the_negation(linked):
    s = linked.query(ages().on_error_drop().sort().greater_than(30).not_().take(2))
    unoptimized = s.explain_unoptimized()
    assert unoptimized.index("Take elements=2") < unoptimized.index("Not")
    explained = s.explain()
    assert explained.index("Not") < explained.index("Take elements=2")
    assert "Limit: converged (2 iterations)" in explained
    unoptimized_result = linked.query(ages().on_error_drop().sort().greater_than(30).not_()).evaluate()
    assert list(s.evaluate()) == list(unoptimized_result)[:2]
