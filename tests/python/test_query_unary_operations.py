"""Numeric functions, kind tests, discards, clip, casts and transitions, end to end."""

import datetime as dt
import math
from fractions import Fraction

import pytest

import rozodudo._rozodudo as rz
from rozodudo._rozodudo import querying as q

from shared import numbered

# The fixture record (nodes 1 to 4, node 4 without an age) and its helpers.
from test_query_element_operations import MISSING_AGE, age, aged, evaluate, record  # noqa: F401


@pytest.fixture(scope="module")
def floats():
    return numbered("x", [2.5, -2.5, 0.4, -0.0, -1.7, math.nan])


def same(a, b):
    """Equal with the type, NaN equal to NaN and the sign of zero compared."""
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return type(a) is type(b) and a == b and (not isinstance(b, float) or math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize(
    "operation, expected",
    [
        ("neg", {1: -35, 2: -20, 3: -50}),
        ("abs", {1: 35, 2: 20, 3: 50}),
        ("sign", {1: 1, 2: 1, 3: 1}),
        ("round", {1: 35, 2: 20, 3: 50}),
        ("sqrt", {1: math.sqrt(35), 2: math.sqrt(20), 3: math.sqrt(50)}),
        ("cbrt", {1: 35 ** (1 / 3), 2: 20 ** (1 / 3), 3: 50 ** (1 / 3)}),
        ("exp", {1: math.exp(35), 2: math.exp(20), 3: math.exp(50)}),
        ("log", {1: math.log(35), 2: math.log(20), 3: math.log(50)}),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_numeric_functions_of_integers(aged, operation, expected):
    result = dict(evaluate(aged, getattr(age(), operation)()))
    assert result.keys() == expected.keys()
    for k, v in expected.items():
        assert type(result[k]) is type(v)
        assert result[k] == pytest.approx(v)


@pytest.mark.parametrize(
    "operation, expected",
    [
        ("round", [3.0, -3.0, 0.0, -0.0, -2.0, math.nan]),
        ("floor", [2.0, -3.0, 0.0, -0.0, -2.0, math.nan]),
        ("ceil", [3.0, -2.0, 1.0, -0.0, -1.0, math.nan]),
        ("sign", [1.0, -1.0, 1.0, 0.0, -1.0, math.nan]),
        ("abs", [2.5, 2.5, 0.4, 0.0, 1.7, math.nan]),
        ("neg", [-2.5, 2.5, -0.4, 0.0, 1.7, math.nan]),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_numeric_functions_of_floats(floats, operation, expected):
    result = dict(evaluate(floats, getattr(q.nodes().attribute("x"), operation)()))
    for n, v in enumerate(expected, 1):
        assert same(result[n], v), (n, result[n], v)


@pytest.mark.parametrize(
    "query, error, text",
    [
        (lambda: age().neg().sqrt(), q.NegativeSquareRootError,
         "operation `SquareRoot` failed at element `1`: cannot take the square root of negative `-35`"),
        (lambda: age().subtract(35).log(), q.NonPositiveLogarithmError,
         "operation `Logarithm` failed at element `1`: cannot take the logarithm of non-positive `0`"),
        (lambda: q.nodes().attribute("name").abs(), q.NonNumericValueError, None),
    ],
    ids=["sqrt", "log", "text"],
)
def test_numeric_function_failures_name_the_element(aged, query, error, text):
    failure = dict(evaluate(aged, query()))[1]
    assert type(failure) is error
    if text:
        assert failure.args == (text,)


def test_failures_pass_through_numeric_functions(record):
    result = dict(evaluate(record, age().neg().abs()))
    assert result[1] == 35 and str(result[4]) == MISSING_AGE


@pytest.mark.parametrize(
    "test, name, age_, dept",
    [
        ("is_string", True, False, True),
        ("is_int", False, True, False),
        ("is_float", False, False, False),
        ("is_null", False, False, False),
        ("is_bool", False, False, False),
        ("is_datetime", False, False, False),
        ("is_duration", False, False, False),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_kind_tests(aged, test, name, age_, dept):
    for attribute, expected in (("name", name), ("age", age_), ("dept", dept)):
        result = dict(evaluate(aged, getattr(q.nodes().attribute(attribute), test)()))
        assert result == {1: expected, 2: expected, 3: expected}


def test_kind_tests_of_mixed_values_nulls_and_failures():
    r = rz.quorvel.PyQuorvel().add_node(1, {"x": 1}).add_node(2, {"x": 1.5}).add_node(3, {"x": None}).add_node(4, {})
    x = q.nodes().attribute("x")
    assert dict(evaluate(r, x.is_null()))[3] is True
    result = dict(evaluate(r, x.is_int()))
    assert {k: result[k] for k in (1, 2, 3)} == {1: True, 2: False, 3: False}
    assert type(result[4]) is q.MissingAttributeError


def test_discards_make_bare_lanes(aged, record):
    assert sorted(evaluate(aged, age().discard_index())) == [20, 35, 50]
    assert sorted(evaluate(aged, age().discard_index().add(1))) == [21, 36, 51]
    assert sorted(evaluate(aged, age().discard_value())) == [1, 2, 3]
    assert sorted(evaluate(aged, age().greater_than(30).discard_index())) == [False, True, True]
    bare = list(evaluate(record, age().discard_index().neg()))
    assert sorted(x for x in bare if isinstance(x, int)) == [-50, -35, -20]
    assert [str(x) for x in bare if not isinstance(x, int)] == [MISSING_AGE]


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().clip(25, 40), {1: 35, 2: 25, 3: 40}),
        (lambda: age().clip(25.0, 40), {1: 35, 2: 25.0, 3: 40}),
        (lambda: age().clip(age().subtract(1), age().add(1)), {1: 35, 2: 20, 3: 50}),
        (lambda: age().clip(0, age().filter(age().less_than(40)).on_missing_drop()), {1: 35, 2: 20}),
    ],
    ids=["literals", "float-bound", "keyed", "dropping-upper"],
)
def test_clip(aged, query, expected):
    result = dict(evaluate(aged, query()))
    assert result == expected
    assert all(type(result[k]) is type(v) for k, v in expected.items())


def test_clip_bounds_in_the_wrong_order_fail_per_element(aged):
    result = dict(evaluate(aged, age().clip(40, 25)))
    assert sorted(result) == [1, 2, 3]
    assert all(type(f) is q.InvalidClipBoundsError for f in result.values())
    assert str(result[2]).startswith("operation `Clip` failed at element `2`: lower clip bound `40` exceeds upper clip bound `25`")


def test_clip_keeps_failures_of_the_value_before_the_bounds(record):
    result = dict(evaluate(record, age().clip(q.nodes().attribute("age"), 40)))
    assert result[1] == 35 and str(result[4]) == MISSING_AGE


REFUSED = object()


@pytest.fixture(scope="module")
def castable():
    values = ["12", "+12", "1.0", " 12", "9223372036854775808", 2.9, -2.9, 9.3e18, math.nan, math.inf, -(2.0**63),
              "-PT1.5S", "P0D", "2024-01-31T12:00:00.250", "2024-01-31 T12:00:00 ", "INF", "true", "True", True, None,
              "1e-400", "-1e-400", "1e400", "-1.8e308"]
    r = rz.quorvel.PyQuorvel()
    for n, x in enumerate(values):
        r = r.add_node(n, {"x": x})
    return values, r


@pytest.mark.parametrize(
    "target, expected",
    [
        ("String", ["12", "+12", "1.0", " 12", "9223372036854775808", "2.9", "-2.9", "9300000000000000000", "NaN",
                    "inf", "-9223372036854776000", "-PT1.5S", "P0D", "2024-01-31T12:00:00.250",
                    "2024-01-31 T12:00:00 ", "INF", "true", "True", "true", "Null", "1e-400", "-1e-400", "1e400",
                    "-1.8e308"]),
        ("Int", [12, 12, REFUSED, REFUSED, REFUSED, 2, -2, REFUSED, REFUSED, REFUSED, -(2**63), REFUSED, REFUSED,
                 REFUSED, REFUSED, REFUSED, REFUSED, REFUSED, 1, REFUSED] + [REFUSED] * 4),
        ("Float", [12.0, 12.0, 1.0, REFUSED, 2.0**63, 2.9, -2.9, 9.3e18, math.nan, math.inf, -(2.0**63), REFUSED,
                   REFUSED, REFUSED, REFUSED, math.inf, REFUSED, REFUSED, 1.0, REFUSED,
                   # decimal text beyond the range rounds to the nearest Float
                   0.0, -0.0, math.inf, -math.inf]),
        ("Bool", [REFUSED] * 5 + [True] * 6 + [REFUSED] * 5 + [True, REFUSED, True, REFUSED] + [REFUSED] * 4),
        ("Duration", [REFUSED] * 5 + [dt.timedelta(microseconds=2900), dt.timedelta(microseconds=-2900)] + [REFUSED] * 4
         + [-dt.timedelta(seconds=1.5), dt.timedelta(0)] + [REFUSED] * 11),
        ("DateTime", [REFUSED] * 5 + [dt.datetime(1970, 1, 1, 0, 0, 0, 2900), dt.datetime(1969, 12, 31, 23, 59, 59, 997100)]
         + [REFUSED] * 6 + [dt.datetime(2024, 1, 31, 12, 0, 0, 250000), dt.datetime(2024, 1, 31, 12)] + [REFUSED] * 9),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_casts(castable, target, expected):
    values, r = castable
    result = dict(evaluate(r, q.nodes().attribute("x").cast(getattr(q.PyCastTarget, target))))
    for n, want in enumerate(expected):
        got = result[n]
        if want is REFUSED:
            assert type(got) is q.InvalidCastError, (values[n], got)
            assert str(got).startswith(f"operation `Cast` failed at element `{n}`: cannot cast `"), got
        else:
            assert same(got, want), (values[n], got, want)


EPOCH = dt.datetime(1970, 1, 1)
MICROSECOND = dt.timedelta(microseconds=1)
# The microseconds from the epoch to the first and the last datetime.
SPAN = ((dt.datetime.min - EPOCH) // MICROSECOND, (dt.datetime.max - EPOCH) // MICROSECOND)


def civil_days(year, month, day):
    """Days from 1970-01-01 to a date of any year (400 years are 146,097 days)."""
    cycles = (year - 2000) // 400
    return (dt.date(year - 400 * cycles, month, day) - EPOCH.date()).days + 146_097 * cycles


def exact_millis(value):
    """The exact milliseconds of a duration, or of a date-time since 1970."""
    return Fraction((value - EPOCH if isinstance(value, dt.datetime) else value) // MICROSECOND, 1000)


def time_values():
    """Durations and date-times around zero and the epoch, at the ends of their
    range and at random, with their exact milliseconds."""
    import random

    rng = random.Random(88)
    micros = [0, 1, -1, 999, -999, 1000, -1000, 1500, -1500, 999_999, -999_999, -1_000_001, 86_400_000_001,
              -86_400_000_001, 2**53, -(2**53) - 1, -123_456_789_012_345_678]
    micros += [rng.randrange(-10**7, 10**7) for _ in range(100)] + [rng.randrange(-10**17, 10**17) for _ in range(200)]
    durations = [dt.timedelta(microseconds=v) for v in micros] + [dt.timedelta.max, dt.timedelta.min]
    stamps = [v for v in micros if SPAN[0] <= v <= SPAN[1]] + [rng.randrange(*SPAN) for _ in range(200)]
    datetimes = [EPOCH + dt.timedelta(microseconds=v) for v in stamps] + [dt.datetime.max, dt.datetime.min]
    return [(d, exact_millis(d)) for d in durations], [(d, exact_millis(d)) for d in datetimes]


def nanosecond_texts():
    """Durations and date-times down to the nanosecond, written as texts, with
    their exact milliseconds."""
    import random

    rng = random.Random(89)
    last = (2**63 - 1) * 10**6  # the duration range in nanoseconds
    durations = [("-PT0.000000001S", Fraction(-1, 10**6)), ("PT0.000000001S", Fraction(1, 10**6)),
                 ("-PT1.000000001S", Fraction(-1_000_000_001, 10**6)),
                 ("PT86400.123456789S", Fraction(86_400_123_456_789, 10**6)),
                 ("PT9223372036854775.807S", Fraction(2**63 - 1)), ("-PT9223372036854775.807S", Fraction(-(2**63) + 1)),
                 ("-PT9223372036854775.806999999S", Fraction(-9_223_372_036_854_775_806_999_999, 10**6)),
                 # halfway between two Floats: to the even one, unless a nanosecond more
                 ("PT9007199254740.993S", Fraction(2**53 + 1)), ("-PT9007199254740.995S", Fraction(-(2**53) - 3)),
                 ("PT9007199254740.993000001S", Fraction(2**53 + 1) + Fraction(1, 10**6))]
    for ns in [rng.randrange(-last, last) for _ in range(150)] + [rng.randrange(-10**16, 10**16) for _ in range(50)]:
        sign, whole = "-" if ns < 0 else "", divmod(abs(ns), 10**9)
        durations.append((f"{sign}PT{whole[0]}.{whole[1]:09}S", Fraction(ns, 10**6)))
    day = 86_400 * 10**9
    datetimes = [("1969-12-31T23:59:59.999999999", Fraction(-1, 10**6)),
                 ("1970-01-01T00:00:00.000000001", Fraction(1, 10**6)),
                 ("1969-12-31T23:59:59.998500001", Fraction(-1_499_999, 10**6)),
                 ("262142-12-31T23:59:59.999999999", Fraction(civil_days(262_142, 12, 31) * day + day - 1, 10**6)),
                 ("-262143-01-01T00:00:00.000000001", Fraction(civil_days(-262_143, 1, 1) * day + 1, 10**6))]
    for _ in range(100):
        at = EPOCH + dt.timedelta(microseconds=rng.randrange(*SPAN))
        extra = rng.randrange(1000)
        datetimes.append((f"{at:%Y-%m-%dT%H:%M:%S}.{at.microsecond:06}{extra:03}",
                          exact_millis(at) + Fraction(extra, 10**6)))
    return durations, datetimes


def float_casts(record, x, count):
    """The casts to Float of `x` over the nodes 0 to count - 1: element by element,
    inside groups of one node, as the values of those groups, and as group keys."""
    key = q.nodes().attribute("k")
    as_float = x.cast(q.PyCastTarget.Float)
    plain = dict(evaluate(record, as_float))
    grouped = evaluate(record, x.group_by(key).cast(q.PyCastTarget.Float))
    inside = {k: v for k in grouped for (_, v) in grouped[k]}
    values = evaluate(record, x.group_by(key).max().cast(q.PyCastTarget.Float))
    keys = set(evaluate(record, x.group_by(as_float)))
    return [{n: plain[n] for n in range(count)}, {n: inside[n] for n in range(count)},
            {n: values[n] for n in range(count)}, keys]


@pytest.mark.parametrize("mixed", [False, True], ids=["typed", "mixed"])
@pytest.mark.parametrize("kind", ["duration", "datetime"])
def test_times_cast_to_float_round_once(kind, mixed):
    """A duration or date-time cast to Float is its exact milliseconds rounded
    once, however far below zero it lies: on a lane of its own kind, on a lane
    with other kinds, inside groups and as group keys."""
    cases = time_values()[kind == "datetime"]
    rows = [(n, {"x": value, "k": n}) for n, (value, _) in enumerate(cases)]
    if mixed:
        rows.append((len(rows), {"x": "other", "k": -1}))
    got = float_casts(rz.quorvel.PyQuorvel().add_nodes(rows), q.nodes().attribute("x"), len(cases))
    want = {n: float(exact) for n, (_, exact) in enumerate(cases)}
    for lane in got[:3]:
        assert {n: v for n, v in lane.items() if not same(v, want[n])} == {}
    assert set(want.values()) <= got[3]


@pytest.mark.parametrize("kind", ["duration", "datetime"])
def test_times_to_the_nanosecond_cast_to_float_round_once(kind):
    cases = nanosecond_texts()[kind == "datetime"]
    target = q.PyCastTarget.DateTime if kind == "datetime" else q.PyCastTarget.Duration
    record = rz.quorvel.PyQuorvel().add_nodes([(n, {"x": text, "k": n}) for n, (text, _) in enumerate(cases)])
    got = float_casts(record, q.nodes().attribute("x").cast(target), len(cases))
    want = {n: float(exact) for n, (_, exact) in enumerate(cases)}
    for lane in got[:3]:
        assert {n: v for n, v in lane.items() if not same(v, want[n])} == {}
    assert set(want.values()) <= got[3]


def test_casts_of_the_fixture(aged):
    assert dict(evaluate(aged, age().cast(q.PyCastTarget.String)))[1] == "35"
    assert dict(evaluate(aged, age().cast(q.PyCastTarget.Duration).cast(q.PyCastTarget.String))) == {
        1: "PT0.035S", 2: "PT0.02S", 3: "PT0.05S"}
    names = dict(evaluate(aged, q.nodes().attribute("name").cast(q.PyCastTarget.Int)))
    assert all(type(f) is q.InvalidCastError for f in names.values())
    assert str(names[1]) == 'operation `Cast` failed at element `1`: cannot cast `"ann"` to Int'


def invalid_transition(index, shown, target):
    return f"operation `Transition` failed at element `{index}`: cannot represent `{shown}` as {target}"


@pytest.mark.parametrize(
    "attribute, target, expected",
    [
        ("age", "ValueIndex", {1: 35, 2: 20, 3: 50}),
        ("name", "NodeIndex", {1: "ann", 2: "bob", 3: "cid"}),
        ("age", "AttributeName", {1: 35, 2: 20, 3: 50}),
        ("name", "AttributeNameIndex", {1: "ann", 2: "bob", 3: "cid"}),
        ("age", "GroupIndex", {1: 35, 2: 20, 3: 50}),
        ("age", "PositionalIndex", {1: 35, 2: 20, 3: 50}),
        ("name", "PositionalIndex", {1: invalid_transition(1, '"ann"', "IndexValue<Positional>")}),
        ("age", "Mask", {1: invalid_transition(1, "35", "Mask")}),
        ("age", "BoolIndex", {1: invalid_transition(1, "35", "IndexValue<bool>")}),
    ],
    ids=lambda x: x if isinstance(x, str) else "",
)
def test_transitions_of_values(aged, attribute, target, expected):
    result = dict(evaluate(aged, q.nodes().attribute(attribute).transition(getattr(q.PyValueTarget, target))))
    for k, v in expected.items():
        if isinstance(v, str) and v.startswith("operation"):
            assert type(result[k]) is q.InvalidTransitionError and str(result[k]) == v
        else:
            assert result[k] == v and type(result[k]) is type(v)


def test_transitions_of_masks_and_back(aged):
    over = age().greater_than(30)
    assert dict(evaluate(aged, over.transition(q.PyValueTarget.Value))) == {1: True, 2: False, 3: True}
    assert dict(evaluate(aged, over.transition(q.PyValueTarget.BoolIndex))) == {1: True, 2: False, 3: True}
    masks = age().greater_than(30).transition(q.PyValueTarget.Value).transition(q.PyValueTarget.Mask)
    assert dict(evaluate(aged, masks.not_())) == {1: False, 2: True, 3: False}
    back = age().transition(q.PyValueTarget.NodeIndex).transition(q.PyValueTarget.Value)
    assert dict(evaluate(aged, back)) == {1: 35, 2: 20, 3: 50}


def test_a_transition_keeps_earlier_failures(record):
    assert str(dict(evaluate(record, age().transition(q.PyValueTarget.NodeIndex)))[4]) == MISSING_AGE


def test_a_transition_to_the_role_the_lane_has_is_not_applicable():
    with pytest.raises(TypeError, match="not applicable"):
        age().transition(q.PyValueTarget.Value)


@pytest.mark.parametrize(
    "query, expected",
    [
        (lambda: age().max().neg(), -50),
        (lambda: age().sum().clip(0, 100), 100),
        (lambda: age().max().cast(q.PyCastTarget.String), "50"),
        (lambda: age().max().is_int(), True),
        (lambda: age().max().transition(q.PyValueTarget.NodeIndex), 50),
    ],
    ids=["neg", "clip", "cast", "kind-test", "transition"],
)
def test_a_single_value_runs_as_a_batch_of_one(aged, query, expected):
    result = evaluate(aged, query())
    assert result == expected and type(result) is type(expected)


def test_a_failure_of_a_single_value_is_the_result(aged):
    result = evaluate(aged, age().max().subtract(100).log())
    assert type(result) is q.NonPositiveLogarithmError
    assert str(result) == "operation `Logarithm` failed: cannot take the logarithm of non-positive `-50`"


# Values of each kind for records with gaps: the kind test that holds for them
# and one that holds for none.
GAP_KINDS = {
    "int": (lambda rng: rng.randrange(-50, 50), "is_int", "is_float"),
    "float": (lambda rng: rng.uniform(-1, 1), "is_float", "is_int"),
    "text": (lambda rng: rng.choice(["", "a", "bb", "ccc"]), "is_string", "is_bool"),
    "bool": (lambda rng: rng.random() < 0.5, "is_bool", "is_string"),
    "datetime": (lambda rng: dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(10**6)), "is_datetime",
                 "is_duration"),
    "duration": (lambda rng: dt.timedelta(microseconds=rng.randrange(10**9)), "is_duration", "is_datetime"),
}


def gapped(kind, size, seed=5):
    """A record of `size` nodes whose `x` is a value of `kind`, Null or missing,
    leaf by leaf: whole, scattered gaps, Nulls only, mostly gaps; and the model
    {node: value or None} of the nodes that have it."""
    import random

    rng = random.Random(seed)
    make = GAP_KINDS[kind][0]
    rows, model = [], {}
    for n in range(size):
        null, missing = [(0, 0), (0.15, 0.1), (0.5, 0), (0.3, 0.4)][(n // 256) % 4]
        draw = rng.random()
        if draw < missing:
            rows.append((n, {"y": 1}))
            continue
        model[n] = None if draw < missing + null else make(rng)
        rows.append((n, {"x": model[n]}))
    return rz.quorvel.PyQuorvel().add_nodes(rows), model


@pytest.mark.parametrize("size", [300, 70_000], ids=["batches", "runs"])
@pytest.mark.parametrize("kind", list(GAP_KINDS))
def test_kind_tests_presence_and_filters_over_gaps(kind, size):
    """Kind tests, presence, their negations and the filters and counts over
    them on columns with Nulls and missing values, every kind, over a few
    batches and over the runs a large lane is split into."""
    record, model = gapped(kind, size)
    _, holds, never = GAP_KINDS[kind]
    has = q.nodes().has_attribute("x")
    x = q.nodes().filter(has).attribute("x")
    nulls = [n for n, value in model.items() if value is None]
    values = [n for n, value in model.items() if value is not None]
    assert dict(evaluate(record, has)) == {n: n in model for n in range(size)}
    assert dict(evaluate(record, has.not_())) == {n: n not in model for n in range(size)}
    assert evaluate(record, q.nodes().filter(has).count()) == len(model)
    assert evaluate(record, q.nodes().filter(has.not_()).count()) == size - len(model)
    assert dict(evaluate(record, x.is_null())) == {n: value is None for n, value in model.items()}
    assert dict(evaluate(record, getattr(x, holds)())) == {n: value is not None for n, value in model.items()}
    assert dict(evaluate(record, getattr(x, never)())) == dict.fromkeys(model, False)
    assert evaluate(record, x.filter(x.is_null()).count()) == len(nulls)
    assert evaluate(record, x.filter(x.is_null().not_()).count()) == len(values)
    assert [n for n, _ in evaluate(record, x.filter(getattr(x, holds)()))] == values
    assert [n for n, _ in evaluate(record, x.filter(x.is_null()))] == nulls
    # Read over every node, the missing values are failures the tests keep in place.
    whole = dict(evaluate(record, q.nodes().attribute("x").is_null()))
    assert {n: answer for n, answer in whole.items() if n in model} == {n: model[n] is None for n in model}
    assert all(type(whole[n]) is q.MissingAttributeError for n in range(size) if n not in model)


@pytest.mark.parametrize("size", [300, 70_000], ids=["batches", "runs"])
@pytest.mark.parametrize("kind", ["int", "float", "duration"])
def test_folds_over_a_column_narrowed_past_its_nulls(kind, size):
    """Folds of a column whose Nulls a kind test or a negated Null test left
    out answer as the values alone do; a Null left in fails the fold."""
    record, model = gapped(kind, size)
    _, holds, _ = GAP_KINDS[kind]
    x = q.nodes().filter(q.nodes().has_attribute("x")).attribute("x")
    values = [value for value in model.values() if value is not None]
    expected = {"sum": sum(values[1:], values[0]), "max": max(values), "min": min(values)}
    if kind != "duration":
        expected["mean"] = sum(values) / len(values)
    for narrowed in (x.filter(getattr(x, holds)()), x.filter(x.is_null().not_())):
        for fold, answer in expected.items():
            got = evaluate(record, getattr(narrowed, fold)())
            assert type(got) is type(answer), fold
            assert got == (pytest.approx(answer) if isinstance(answer, float) else answer), fold
    failure = evaluate(record, x.sum())
    assert isinstance(failure, Exception) and "Null" in str(failure)
