"""The string operations end to end: tests, length, rewrites and their failures."""

import pytest

from rozodudo._rozodudo import querying as q

from shared import numbered
from test_query_element_operations import MISSING_AGE, age, evaluate, record  # noqa: F401


def name():
    return q.nodes().attribute("name")


def texts(*values):
    return numbered("s", values)


S = q.nodes().attribute("s")


def test_the_fixture_names(record):
    assert dict(evaluate(record, name().uppercase()))[1] == "ANN"
    assert dict(evaluate(record, name().length())) == {1: 3, 2: 3, 3: 3, 4: 3}
    assert dict(evaluate(record, name().slice(1, 3))) == {1: "nn", 2: "ob", 3: "id", 4: "ee"}
    assert dict(evaluate(record, name().matches("^a"))) == {1: True, 2: False, 3: False, 4: False}


# One text per case; the operation, then what it gives.
@pytest.mark.parametrize(
    "text, query, expected",
    [
        ("é🙂", S.length(), 2),
        ("héllo", S.length(), 5),
        ("hello", S.slice(1, 3), "el"),
        ("hello", S.slice(2, 2), ""),
        ("hello", S.slice(0, 5), "hello"),
        ("añb", S.reverse(), "bña"),
        ("  a  b  ", S.trim(), "a  b"),
        ("\u00a0\u3000\t\na b\r\n\u2029", S.trim(), "a b"),
        (" a ", S.trim_start(), "a "),
        (" a ", S.trim_end(), " a"),
        ("Straße ﬃ", S.uppercase(), "STRASSE FFI"),
        ("ΟΔΟΣ ΟΔΟΣ", S.lowercase(), "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2"),
        ("ÀÉ", S.lowercase(), "àé"),
        ("Abc", S.starts_with("a"), False),
        ("abc", S.starts_with(""), True),
        ("", S.ends_with(""), True),
        ("ab", S.contains("abc"), False),
        ("abc", S.matches("b"), True),
        ("abc", S.matches("^b"), False),
        ("aaab", S.strip_prefix("a"), "aab"),
        ("xab", S.strip_prefix("ab"), "xab"),
        ("abab", S.strip_suffix("abab"), ""),
        ("banana", S.replace("a", "b"), "bbnana"),
        ("banana", S.replace_all("a", "b"), "bbnbnb"),
        ("aaaa", S.replace_all("aa", "b"), "bb"),
        ("aaa", S.replace_all("aa", "b"), "ba"),
        ("abc", S.replace_all("", "-"), "-a-b-c-"),
        ("abc", S.replace("", "-"), "-abc"),
        ("42", S.pad_start(5, "x"), "xxx42"),
        ("42", S.pad_end(5, "x"), "42xxx"),
        ("7", S.pad_start(3, "0"), "007"),
        ("é", S.pad_end(3, "é"), "ééé"),
        ("ab", S.pad_end(5, "é"), "abééé"),
        ("hello", S.pad_start(0, "x"), "hello"),
        ("hello", S.pad_start(3, "x"), "hello"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_one_text(text, query, expected):
    [result] = evaluate(texts(text), query)
    assert result == (1, expected)
    assert type(result[1]) is type(expected)


def test_final_sigma_only_at_the_end_of_a_word():
    [(_, lowered)] = evaluate(texts("ΣΑΣ Σ"), S.lowercase())
    assert lowered == "\u03c3\u03b1\u03c2 \u03c3"


FAILURES = [
    (S.slice(0, 9), "InvalidStringSlice", "operation `Slice` failed at element `1`: character range 0..9 is invalid "
     "for a string of length 3"),
    (S.slice(3, 2), "InvalidStringSlice", "operation `Slice` failed at element `1`: character range 3..2 is invalid "
     "for a string of length 3"),
    (S.pad_start(5, "ab"), "InvalidPaddingCharacter",
     "operation `PadStart` failed at element `1`: padding requires exactly one character, got `ab`"),
    (S.pad_end(1, ""), "InvalidPaddingCharacter",
     "operation `PadEnd` failed at element `1`: padding requires exactly one character, got ``"),
    (S.pad_start(2**64 - 1, "é"), "StringPaddingOverflow",
     "operation `PadStart` failed at element `1`: padded string width `18446744073709551615` exceeds the supported capacity"),
    (S.pad_end(2**40, "x"), "External", "operation `PadEnd` failed at element `1`: memory allocation failed because "
     "the computed capacity exceeded the collection's maximum"),
    (S.multiply(2**62), "External", "operation `Multiply` failed at element `1`: capacity overflow"),
    (S.matches("("), "InvalidRegexPattern",
     "operation `Matches` failed at element `1`: `(` is not a valid regular expression: missing ): ("),
    (S.matches("(" * 251 + ")" * 251), "InvalidRegexPattern", "exceeds the nesting limit of 250"),
]


@pytest.mark.parametrize("query, kind, text", FAILURES, ids=[f[1] + str(i) for i, f in enumerate(FAILURES)])
def test_failures_of_the_text_functions(query, kind, text):
    [(index, failure)] = evaluate(texts("abc"), query)
    assert index == 1 and type(failure) is getattr(q, kind + "Error")
    assert str(failure) == text if text.startswith("operation") else text in str(failure)


def test_a_pattern_that_nests_deeply_enough_still_compiles():
    assert list(evaluate(texts("abc"), S.matches("(" * 250 + "b" + ")" * 250))) == [(1, True)]


@pytest.mark.parametrize(
    "query", [lambda: age().uppercase(), lambda: age().contains("3"), lambda: age().length(),
              lambda: age().pad_start(4, "0")], ids=["uppercase", "contains", "length", "pad"])
def test_a_value_without_text_fails_and_an_element_failure_passes(record, query):
    result = dict(evaluate(record, query()))
    label = query().explain().split("\n")[0].split(" ")[0]
    assert type(result[1]) is q.NonStringValueError
    assert str(result[1]) == f"operation `{label}` failed at element `1`: `35` is not a string value"
    assert str(result[4]) == MISSING_AGE


def test_arguments_keyed_by_index(record):
    # The element's own text and the argument's for the same node.
    assert dict(evaluate(record, name().contains(name().slice(1, 2)))) == {1: True, 2: True, 3: True, 4: True}
    result = dict(evaluate(record, name().replace_all(name().slice(0, 1), age())))
    assert type(result[1]) is q.NonStringValueError
    assert str(result[1]) == "operation `ReplaceAll` failed at element `1`: `35` is not a string value"
    # An argument's own failure passes unchanged.
    assert str(result[4]) == MISSING_AGE


def test_a_dropping_argument_drops_where_it_has_no_value(record):
    some = name().filter(name().not_equal_to("bob"))
    assert dict(evaluate(record, name().starts_with(some.on_missing_drop()))) == {1: True, 3: True, 4: True}
    assert dict(evaluate(record, name().replace(some.on_missing_drop(), "x"))) == {1: "x", 3: "x", 4: "x"}
    assert dict(evaluate(record, name().pad_end(4, q.nodes().attribute("dept").on_error_drop().slice(0, 1).on_missing_drop()))) == {
        1: "anne", 2: "bobe", 3: "cido"}
    # The element's value is checked first: an Int fails even where the argument drops.
    result = dict(evaluate(record, age().starts_with(some.on_missing_drop())))
    assert type(result[2]) is q.NonStringValueError


def test_bare_and_single_lanes(record):
    assert sorted(evaluate(record, name().discard_index().uppercase())) == ["ANN", "BOB", "CID", "DEE"]
    assert evaluate(record, name().max().reverse()) == "eed"
    assert evaluate(record, name().discard_index().max().length()) == 3
    assert evaluate(record, name().filter(name().equal_to("zz")).max().uppercase()) is None
    failure = evaluate(record, age().max().uppercase())
    assert type(failure) is q.MissingAttributeError


def test_an_attribute_name_stays_an_attribute_name(record):
    names = name().transition(q.PyValueTarget.AttributeName)
    assert dict(evaluate(record, names.uppercase().transition(q.PyValueTarget.Value))) == {
        1: "ANN", 2: "BOB", 3: "CID", 4: "DEE"}


def test_produced_texts_outlive_their_batch():
    # More nodes than one batch holds, read again by later operations.
    r = texts(*[f"n{k:04}é" for k in range(1000)])
    upper = S.uppercase()
    assert evaluate(r, upper.max()) == "N0999É"
    assert set(dict(evaluate(r, upper.equal_to(S.reverse().reverse().uppercase()))).values()) == {True}
    assert dict(evaluate(r, upper.trim().contains("0999")))[1000] is True
    assert dict(evaluate(r, S.reverse().slice(0, 2)))[1] == "é0"


def test_split_gives_pieces_at_positions(record):
    assert list(evaluate(record, name().split("n"))) == [((1, 0), "a"), ((1, 1), ""), ((1, 2), ""), ((2, 0), "bob"),
                                                         ((3, 0), "cid"), ((4, 0), "dee")]
    assert list(evaluate(texts("a,b,,c", ",a,", ""), S.split(","))) == [
        ((1, 0), "a"), ((1, 1), "b"), ((1, 2), ""), ((1, 3), "c"), ((2, 0), ""), ((2, 1), "a"), ((2, 2), ""),
        ((3, 0), "")]
    # Produced texts split too, and bare and single lanes give ordered pieces.
    assert list(evaluate(record, name().uppercase().split("N")))[:3] == [((1, 0), "A"), ((1, 1), ""), ((1, 2), "")]
    assert list(evaluate(record, name().discard_index().split("o"))) == ["ann", "b", "b", "cid", "dee"]
    assert list(evaluate(record, name().max().split("e"))) == ["d", "", ""]


def test_split_failures_and_dropped_delimiters(record):
    [(index, failure), *_] = evaluate(record, name().split(""))
    assert index == (1, None) and type(failure) is q.EmptySplitDelimiterError
    assert str(failure) == "operation `Split` failed at element `1`: split delimiter cannot be empty"
    ages = dict(evaluate(record, age().split(",")))
    assert str(ages[(1, None)]) == "operation `Split` failed at element `1`: `35` is not a string value"
    assert str(ages[(4, None)]) == MISSING_AGE
    [bare] = evaluate(record, age().discard_index().max().split(","))
    assert type(bare) is q.MissingAttributeError
    only_ann = name().filter(name().equal_to("ann")).slice(1, 2).on_missing_drop()
    assert list(evaluate(record, name().split(only_ann))) == [((1, 0), "a"), ((1, 1), ""), ((1, 2), "")]
