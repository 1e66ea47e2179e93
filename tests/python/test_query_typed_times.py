"""Date-times and durations over typed columns: read, compared, ordered,
subtracted and folded, they answer exactly as the general path does and, where
plain Python can say, as `datetime` and `timedelta` do. The general path is the
same query over a twin record whose every leaf also holds Bools (on nodes of
their own, every 40th, filtered out by kind on both records): each batch mixes
kinds, so every operation after the filter answers element by element.

Records hold two date-time and two duration attributes over sizes around the
batch (256) and the leaf, with gaps (missing, Null, a value of another kind),
nodes removed, and values at the edges: before 1970, one microsecond apart
around the epoch, the first and last date-times Python has, and durations
negative, at Python's ends and summing past the record's range."""

import random
from datetime import datetime, timedelta

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q
from shared import comparable, is_answer, read

EPOCH = datetime(1970, 1, 1)
US = timedelta(microseconds=1)

EDGE_TIMES = [datetime.min, datetime.max, EPOCH, EPOCH - US, EPOCH + US, datetime(1969, 12, 31, 23, 59, 59),
              datetime(1900, 2, 28, 23, 59, 59, 999999), datetime(1600, 2, 29), datetime(2000, 2, 29, 12)]
EDGE_SPANS = [timedelta.max, timedelta.min, -US, US, timedelta(0), timedelta(days=-1, microseconds=1),
              timedelta(days=30), -timedelta(days=30, microseconds=1)]


def _time(rng):
    if rng.random() < 0.05:
        return rng.choice(EDGE_TIMES)
    # Mostly 1900 to 2040, to the microsecond.
    return datetime(1900, 1, 1) + timedelta(microseconds=rng.randrange(140 * 365 * 86_400 * 10**6))


def _span(rng):
    if rng.random() < 0.05:
        return rng.choice(EDGE_SPANS)
    return timedelta(microseconds=rng.randrange(-10**13, 10**14))


ABSENT = object()


def _cell(rng, make, gaps, other):
    x = rng.random()
    if x < gaps[0]:
        return ABSENT
    if x < gaps[0] + gaps[1]:
        return None
    if x < sum(gaps):
        return other
    return make(rng)


PLAIN, HOLES, GAPS = (0, 0, 0), (0.06, 0.06, 0), (0.06, 0.06, 0.02)
# id: (nodes, shares missing, Null and of another kind, share of nodes removed,
# spans at the edges of the range only). Holes leave the columns typed, with
# Nulls; a value of another kind makes its batch mixed.
CONFIGS = {
    "255-plain": (255, PLAIN, 0.0, False),
    "256-holes": (256, HOLES, 0.0, False),
    "256-gaps": (256, GAPS, 0.0, False),
    "257-holes-removed": (257, HOLES, 0.1, False),
    "257-removed": (257, GAPS, 0.1, False),
    "1023-plain": (1023, PLAIN, 0.0, False),
    "1024-holes": (1024, HOLES, 0.0, False),
    "1025-gaps-removed": (1025, GAPS, 0.05, False),
    "16385-holes": (16385, HOLES, 0.0, False),
    "16385-gaps": (16385, GAPS, 0.0, False),
    "300-overflowing": (300, PLAIN, 0.0, True),
    "300-overflowing-holes": (300, HOLES, 0.0, True),
}


def _rows(config):
    size, gaps, removed, overflowing = CONFIGS[config]
    rng = random.Random(size * 31 + int(sum(gaps) * 100) + int(removed * 100) + overflowing)
    span = (lambda r: r.choice([timedelta.max, timedelta.min, timedelta.max, US])) if overflowing else _span
    rows = []
    for n in range(size):
        cells = {"t": _cell(rng, _time, gaps, 7), "u": _cell(rng, _time, gaps, "late"),
                 "d": _cell(rng, span, gaps, 1.5), "e": _cell(rng, _span, gaps, "x")}
        rows.append({k: v for k, v in cells.items() if v is not ABSENT})
    # Integer factors and divisors apart, so the other values stay as they were:
    # zero, negative, and past 32 bits (whose low 32 bits count, zero among them).
    factors = random.Random(size * 13 + overflowing)
    for row in rows:
        row["k"] = _cell(factors, lambda r: r.choice([0, 1, -1, 3, -7, 1000, 2**31 - 1, -2**31, 2**32, 2**32 + 5]),
                         gaps, "k")
        if row["k"] is ABSENT:
            del row["k"]
    gone = sorted(rng.sample(range(size), int(size * removed)))
    return rows, gone


_RECORDS = {}
BOOLS = {"t": True, "u": False, "d": True, "e": False, "k": True}


def _record(config, mixed=False):
    key = (config, mixed)
    if key not in _RECORDS:
        rows, gone = _rows(config)
        nodes = []
        for n, row in enumerate(rows):
            nodes.append((n, row))
            if mixed and n % 40 == 0:
                nodes.append((f"bool-{n}", BOOLS))
        record = rz.quorvel.PyQuorvel().add_nodes(nodes)
        _RECORDS[key] = (record.remove_nodes(gone) if gone else record), rows, gone
    return _RECORDS[key]


def _read(v, a):
    """The attribute without its Bools (on the mixed twin, the nodes of their own)."""
    x = v(q.nodes().attribute(a))
    return x.filter(x.is_bool().not_())


def _plain(lane):
    return lane


def _queries():
    def at(v, a):
        return _read(v, a)

    def dropped(v, a):
        return _read(lambda x: v(x.on_error_drop()), a)

    def present(v, a):
        x = dropped(v, a)
        return x.filter(x.is_null().not_())

    return {
        "min": lambda v: dropped(v, "t").min(),
        "max": lambda v: dropped(v, "t").max(),
        "min-present": lambda v: present(v, "t").min(),
        "max-with-failures": lambda v: at(v, "t").max(),
        "duration-min": lambda v: present(v, "d").min(),
        "duration-max": lambda v: dropped(v, "e").max(),
        "duration-sum": lambda v: present(v, "d").sum(),
        "duration-sum-all": lambda v: dropped(v, "d").sum(),
        "duration-mean": lambda v: present(v, "d").mean(),
        "duration-mean-other": lambda v: present(v, "e").mean(),
        "sorted": lambda v: present(v, "t").sort(),
        "latest": lambda v: present(v, "t").sort().reverse_order().first(),
        "earliest": lambda v: dropped(v, "t").sort().first(),
        "durations-sorted": lambda v: present(v, "e").sort(),
        "difference": lambda v: at(v, "u").subtract(at(v, "t")),
        "difference-dropped": lambda v: dropped(v, "u").subtract(dropped(v, "t")),
        "difference-late": lambda v: (lambda late: late.filter(late).count())(
            dropped(v, "u").subtract(dropped(v, "t")).greater_than(timedelta(days=30))),
        "difference-mean": lambda v: present(v, "u").subtract(present(v, "t")).mean(),
        "mean-recipe": lambda v: present(v, "t").subtract(present(v, "t").min()).mean(),
        "shifted": lambda v: present(v, "t").add(present(v, "d")),
        "shifted-back": lambda v: dropped(v, "t").subtract(dropped(v, "e")),
        "shifted-literal": lambda v: present(v, "t").add(timedelta(days=-3650, microseconds=7)),
        "past-the-end": lambda v: present(v, "t").add(timedelta.max),
        "before-the-start": lambda v: present(v, "t").subtract(timedelta.max),
        "durations-added": lambda v: present(v, "d").add(present(v, "e")),
        "durations-subtracted": lambda v: dropped(v, "d").subtract(dropped(v, "e")),
        "durations-added-sum": lambda v: present(v, "d").add(present(v, "d")).sum(),
        "datetimes-added": lambda v: present(v, "t").add(present(v, "u")),
        "datetimes-added-with-failures": lambda v: at(v, "u").add(at(v, "t")),
        "datetimes-added-literal": lambda v: dropped(v, "t").add(EPOCH - US),
        "duration-times-int": lambda v: present(v, "d").multiply(present(v, "k")),
        "int-times-duration": lambda v: present(v, "k").multiply(present(v, "d")),
        "duration-times-literal": lambda v: dropped(v, "e").multiply(2**32 + 3),
        "duration-by-int": lambda v: present(v, "e").divide(present(v, "k")),
        "duration-by-int-with-failures": lambda v: at(v, "d").divide(at(v, "k")),
        "duration-by-literal": lambda v: present(v, "d").divide(-7),
        "duration-by-int-mean": lambda v: present(v, "e").divide(present(v, "k")).on_error_drop().mean(),
        "compared-literal": lambda v: present(v, "t").less_than(EPOCH),
        "compared-lane": lambda v: at(v, "t").greater_than_or_equal_to(at(v, "u")),
        "duration-compared": lambda v: present(v, "e").not_equal_to(timedelta(0)),
        "grouped-min": lambda v: present(v, "t").group_by(present(v, "t").less_than(EPOCH)).min(),
        "grouped-max": lambda v: present(v, "d").group_by(present(v, "t").greater_than(EPOCH)).max(),
        "grouped-by-time": lambda v: (lambda t: t.group_by(t).count().ungroup_keyed())(present(v, "t")),
    }


QUERIES = _queries()


@pytest.mark.parametrize("config", CONFIGS)
@pytest.mark.parametrize("name", QUERIES)
def test_typed_times_answer_as_the_general_path(config, name):
    plain = read(_record(config)[0], QUERIES[name](_plain))
    general = read(_record(config, mixed=True)[0], QUERIES[name](_plain))
    assert plain == general


# The answers plain Python gives, over the values of nodes still there.
def _present(config, a):
    rows, gone = _record(config)[1:]
    kept = set(range(len(rows))) - set(gone)
    kind = datetime if a in "tu" else timedelta
    return [rows[n][a] for n in sorted(kept) if isinstance(rows[n].get(a), kind)]


def _pairs(config, a, b):
    rows, gone = _record(config)[1:]
    kept = sorted(set(range(len(rows))) - set(gone))
    return [(rows[n][a], rows[n][b]) for n in kept
            if isinstance(rows[n].get(a), datetime) and isinstance(rows[n].get(b), datetime)]


def _truncated_mean(spans):
    total = sum((s // US for s in spans), 0)
    quotient = abs(total) // len(spans)  # toward zero
    return timedelta(microseconds=quotient if total >= 0 else -quotient)


def _narrowed(a):
    """The values of the attribute's own kind: what plain Python is given."""
    x = q.nodes().attribute(a).on_error_drop()
    return x.filter(x.is_datetime() if a in "tu" else x.is_duration())


def _late(later, earlier):
    return later.subtract(earlier).greater_than(timedelta(days=30))


# name: (query over the values of their own kind, the answer plain Python gives)
REFERENCES = {
    "min": (lambda: _narrowed("t").min(), lambda c: min(_present(c, "t"))),
    "max": (lambda: _narrowed("u").max(), lambda c: max(_present(c, "u"))),
    "duration-min": (lambda: _narrowed("d").min(), lambda c: min(_present(c, "d"))),
    "duration-mean": (lambda: _narrowed("e").mean(), lambda c: _truncated_mean(_present(c, "e"))),
    "latest": (lambda: _narrowed("t").sort().reverse_order().first(), lambda c: max(_present(c, "t"))),
    "sorted": (lambda: _narrowed("t").sort(), lambda c: sorted(_present(c, "t"))),
    "durations-sorted": (lambda: _narrowed("e").sort(), lambda c: sorted(_present(c, "e"))),
    "late-counted": (lambda: (lambda late: late.filter(late).count())(
        _late(_narrowed("u"), _narrowed("t").on_missing_drop())),
                     lambda c: sum(1 for u, t in _pairs(c, "u", "t") if u - t > timedelta(days=30))),
    "difference-mean": (lambda: _narrowed("u").subtract(_narrowed("t").on_missing_drop()).mean(),
                        lambda c: _truncated_mean([u - t for u, t in _pairs(c, "u", "t")])),
    "mean-recipe": (lambda: _narrowed("t").subtract(_narrowed("t").min()).mean(),
                    lambda c: _truncated_mean([t - min(_present(c, "t")) for t in _present(c, "t")])),
}


@pytest.mark.parametrize("config", [c for c in CONFIGS if not CONFIGS[c][3]])
@pytest.mark.parametrize("name", REFERENCES)
def test_typed_times_answer_as_python(config, name):
    query, reference = REFERENCES[name]
    result = _record(config)[0].query(query()).evaluate()
    # Indexed answers as (index, value): the values alone.
    value = lambda e: e[1] if isinstance(e, tuple) else e
    answer = [value(e) for e in result] if isinstance(result, q.PyResultView) else value(result)
    assert answer == reference(config)


# Durations summed past the record's range (about 292 million years) fail at
# the element that leaves it, on every path, as the general path fails.
@pytest.mark.parametrize("spell", [
    pytest.param(lambda x: x.sum(), id="sum"),
    pytest.param(lambda x: x.mean(), id="mean"),
    pytest.param(lambda x: x.add(x).sum(), id="doubled-sum"),
])
@pytest.mark.parametrize("count", [106, 107, 300, 257])
def test_duration_sums_past_the_range_fail_alike(spell, count):
    spans = [(n, {"d": timedelta.max}) for n in range(count)]
    mixed = [node for n, row in spans for node in ((n, row), (f"bool-{n}", {"d": True}))[: 2 if n % 40 == 0 else 1]]
    plain = read(rz.quorvel.PyQuorvel().add_nodes(spans), spell(_read(_plain, "d")))
    general = read(rz.quorvel.PyQuorvel().add_nodes(mixed), spell(_read(_plain, "d")))
    assert plain == general
    if count >= 107:
        assert plain[0] == "QuorvelError" and ": Cannot add `" in plain[1], plain


def test_a_date_time_moved_past_the_end_fails_as_invalid_timestamp():
    times = [(0, {"t": datetime.max}), (1, {"t": EPOCH})]
    plain = read(rz.quorvel.PyQuorvel().add_nodes(times), _read(_plain, "t").add(timedelta.max))
    mixed = rz.quorvel.PyQuorvel().add_nodes(times + [("bool", {"t": True})])
    assert plain == read(mixed, _read(_plain, "t").add(timedelta.max))
    assert plain == [("0", ("QuorvelError", "operation `Add` failed at element `0`: Invalid timestamp")),
                     ("1", ("QuorvelError", "operation `Add` failed at element `1`: Invalid timestamp"))]


def test_the_sweep_compares_answers():
    answered = sum(is_answer(read(_record(c)[0], QUERIES[n](_plain))) for c in ("257-removed",) for n in QUERIES)
    assert answered >= len(QUERIES) // 2


# Lanes above the size that runs in one pass are folded in morsels whose sums
# merge: every running sum of the whole lane must lie in the range, whichever
# morsel it falls in. Designs of 70,000 values (n -> value, None: the node
# lacks it), each a walk of the running sum.
MORSEL_NODES = 70_000
LONGEST, SHORTEST = timedelta.max, timedelta.min
# The record's range of durations, in microseconds: 2^63 - 1 milliseconds either way.
RANGE_US = (2**63 - 1) * 1000


def _swing(n, run):
    """Down near the range's start, a run of steps up that takes it near the
    end (past it when `run` is long), then back."""
    if n < 100:
        return SHORTEST
    if 30_000 <= n < 30_000 + run:
        return LONGEST / 40
    if 60_000 <= n < 60_100:
        return SHORTEST
    return US * (n % 7 - 3)


def _random_span(n):
    rng = random.Random(n)
    return _span(rng) if rng.random() > 0.04 else None


SPAN_DESIGNS = {
    "drift-past-the-end-in-a-later-morsel": lambda n: LONGEST / 370,
    "drift-past-the-start-at-the-last-morsel": lambda n: SHORTEST / 650,
    "rise-past-the-end-and-back": lambda n: LONGEST / (325 if n < 35_000 else -325),
    "fall-past-the-start-and-back": lambda n: LONGEST / (-325 if n < 35_000 else 325),
    "rise-near-the-end-and-back": lambda n: LONGEST / (335 if n < 35_000 else -335),
    "swing-across-the-range": lambda n: _swing(n, 8_200),
    "swing-past-the-end": lambda n: _swing(n, 8_300),
    "ending-near-the-end": lambda n: LONGEST if n < 106 else US * (n % 3 - 1),
    "random-with-gaps": _random_span,
    "missing-before-the-overflow": lambda n: None if n == 39_000 else LONGEST / 370,
    "missing-after-the-overflow": lambda n: None if n == 40_000 else LONGEST / 370,
}


def _morsel_records(design, removed):
    key = ("morsels", design, removed)
    if key not in _RECORDS:
        make = SPAN_DESIGNS[design]
        values = [make(n) for n in range(MORSEL_NODES)]
        rows = [(n, {} if v is None else {"d": v}) for n, v in enumerate(values)]
        mixed = [node for n, row in rows for node in ((n, row), (f"bool-{n}", {"d": True}))[: 2 if n % 40 == 0 else 1]]
        gone = list(range(5, MORSEL_NODES, 97)) if removed else []
        plain, general = (rz.quorvel.PyQuorvel().add_nodes(nodes) for nodes in (rows, mixed))
        if gone:
            plain, general = plain.remove_nodes(gone), general.remove_nodes(gone)
        kept = [(n, values[n]) for n in sorted(set(range(MORSEL_NODES)) - set(gone))]
        _RECORDS[key] = plain, general, kept
    return _RECORDS[key]


def _python_sum(values, dropped):
    """The total in microseconds and the count, or the node whose value is
    missing or makes the running sum leave the range."""
    total, count = None, 0
    for n, v in values:
        if v is None:
            if dropped:
                continue
            return ("at", n, "missing")
        total = v // US if total is None else total + v // US
        if not -RANGE_US <= total <= RANGE_US:
            return ("at", n, "overflow")
        count += 1
    return ("total", total, count)


@pytest.mark.parametrize("removed", [False, True], ids=["all", "removed"])
@pytest.mark.parametrize("design", SPAN_DESIGNS)
@pytest.mark.parametrize("fold", ["sum", "mean"])
def test_duration_sums_over_morsels_answer_as_one_pass(fold, design, removed):
    plain, general, kept = _morsel_records(design, removed)
    spell = lambda x: getattr(x, fold)()
    answers = {}
    for dropped in (False, True):
        lane = (lambda v: _read(lambda x: v(x.on_error_drop()), "d")) if dropped else (lambda v: _read(v, "d"))
        answers[dropped] = read(general, spell(lane(_plain)))
        assert read(plain, spell(lane(_plain))) == answers[dropped]
    # The attribute read in place, leaf by leaf.
    assert read(plain, spell(q.nodes().attribute("d").on_error_drop())) == answers[True]
    for dropped, answer in answers.items():
        expected = _python_sum(kept, dropped)
        if expected[0] == "at":
            if expected[2] == "overflow":
                assert answer[0] == "QuorvelError", answer
                assert f"failed at element `{expected[1]}`: Cannot add" in answer[1], answer
            else:
                assert answer[0] == "MissingAttributeError" and f"element `{expected[1]}`" in answer[1], answer
        elif abs(expected[1]) <= LONGEST // US:
            total = expected[1] if fold == "sum" else (abs(expected[1]) // expected[2]) * (1 if expected[1] >= 0 else -1)
            assert answer == comparable(timedelta(microseconds=total)), (answer, total)


# Medians of date-times and durations, in one run and over morsels: values a
# word of nanoseconds holds (within about 292 years of 1970) are selected as
# such; one value beyond makes the lane take the general selection.
def _recent(rng):
    return EPOCH + timedelta(microseconds=rng.randrange(-70 * 365 * 86_400 * 10**6, 70 * 365 * 86_400 * 10**6))


def _short(rng):
    return timedelta(microseconds=rng.randrange(-3 * 365 * 86_400 * 10**6, 3 * 365 * 86_400 * 10**6))


MEDIAN_DESIGNS = {
    "recent": (_recent, None),
    "recent-and-the-first": (_recent, datetime.min),
    "recent-and-before-1678": (_recent, datetime(1677, 9, 21)),
    "short": (_short, None),
    "short-and-the-longest": (_short, timedelta.max),
    "short-and-293-years-back": (_short, -timedelta(days=107_000)),
}
MEDIAN_SIZES = [255, 256, 257, 16_384, 16_385, 70_000, 70_001]


def _median_record(design, size):
    key = ("median", design, size)
    if key not in _RECORDS:
        make, far = MEDIAN_DESIGNS[design]
        rng = random.Random(size * 7 + len(design))
        values = [None if rng.random() < 0.03 else make(rng) for _ in range(size)]
        # Ties, and the far value late in the lane.
        for n in range(0, size, 50):
            values[n] = values[n // 2]
        if far is not None:
            values[size - size // 5] = far
        # The gaps: Null on even nodes, missing on odd ones.
        rows = [(n, {} if v is None and n % 2 else {"d": v}) for n, v in enumerate(values)]
        mixed = [node for n, row in rows for node in ((n, row), (f"bool-{n}", {"d": True}))[: 2 if n % 40 == 0 else 1]]
        gone = list(range(3, size, 101))
        plain, general = (rz.quorvel.PyQuorvel().add_nodes(nodes).remove_nodes(gone) for nodes in (rows, mixed))
        kept = [values[n] for n in sorted(set(range(size)) - set(gone)) if values[n] is not None]
        _RECORDS[key] = plain, general, kept
    return _RECORDS[key]


def _python_median(values):
    """The middle value, or the earlier middle plus half the gap: date-times
    rounded down to the microsecond, durations toward zero."""
    ordered = sorted(values)
    m = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[m]
    lower, upper = ordered[m - 1], ordered[m]
    if isinstance(lower, datetime):
        return lower + timedelta(microseconds=((upper - lower) // US * 1000 // 2) // 1000)
    total = (lower + upper) // US * 1000
    half = abs(total) // 2 // 1000
    return timedelta(microseconds=half if total >= 0 else -half)


@pytest.mark.parametrize("size", MEDIAN_SIZES)
@pytest.mark.parametrize("design", MEDIAN_DESIGNS)
def test_time_medians_answer_as_the_general_path_and_python(design, size):
    plain, general, kept = _median_record(design, size)
    spellings = [lambda v: _read(lambda x: v(x.on_error_drop()), "d"),
                 lambda v: (lambda x: x.filter(x.is_null().not_()))(_read(lambda x: v(x.on_error_drop()), "d"))]
    answers = [read(general, spell(_plain).median()) for spell in spellings]
    assert [read(plain, spell(_plain).median()) for spell in spellings] == answers
    # The attribute read in place, leaf by leaf (its Nulls fail the median).
    assert read(plain, q.nodes().attribute("d").on_error_drop().median()) == answers[0]
    assert answers[1] == comparable(_python_median(kept))


# Extremes decided past the leading field (the day of a date-time, the
# seconds of a duration): later values that tie on it and differ after it,
# and equal values, of which the first is the answer (its element).
DAY = datetime(1969, 12, 31)
TIES = {
    "same-day-earlier-second": [DAY + timedelta(hours=5), DAY + timedelta(hours=3), DAY + timedelta(hours=9)],
    "same-second-earlier-microsecond": [EPOCH - 3 * US, EPOCH - 5 * US, EPOCH - 4 * US, EPOCH + US],
    "negative-seconds-tied": [-US * 3, -US * 5, -US * 4, -US],
    "equal-values": [EPOCH - US, EPOCH - US, EPOCH + US, EPOCH + US],
    "equal-durations": [US * 2, -US, -US, US * 2],
}


@pytest.mark.parametrize("size", [3, 300, 70_000])
@pytest.mark.parametrize("case", TIES)
@pytest.mark.parametrize("fold", [min, max], ids=["min", "max"])
def test_extremes_tied_on_the_leading_field(fold, case, size):
    ties = TIES[case]
    # The ties at the end of the lane, after values behind them by far.
    behind = (1 if fold is min else -1) * timedelta(days=40_000)
    lead_in = [(EPOCH if isinstance(ties[0], datetime) else timedelta(0)) + behind + US * (n % 7) for n in range(size)]
    values = lead_in + ties
    nodes = [(n, {"d": v}) for n, v in enumerate(values)]
    plain = rz.quorvel.PyQuorvel().add_nodes(nodes)
    general = rz.quorvel.PyQuorvel().add_nodes(nodes + [("bool", {"d": True})])
    x = _read(_plain, "d")
    spell = x.min() if fold is min else x.max()
    assert read(plain, spell) == read(general, spell) == comparable(fold(values))
