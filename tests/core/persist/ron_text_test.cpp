// The RON writer's numbers and texts against their reference forms, the text
// blocks it writes into, the reader's compact path against the general one, and
// leaves read ahead on worker threads against the one reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/persist/ron_reader.hpp"
#include "core/quorvel/persist/ron_records.hpp"
#include "core/quorvel/persist/ron_writer.hpp"
#include "core/quorvel/persist/text_blocks.hpp"
#include "../graph/fixture.hpp"

namespace rozodudo::testing {
namespace {

// The significant digits of the shortest round-trip form, without sign, point or exponent.
std::string shortest_digits(double value) {
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308, so the result of to_chars needs no error check.
  char buffer[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // value. fabs drops the sign beforehand, so that the loop has only the point to skip.
  char* end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  std::string digits;
  // Stopping at the e keeps the exponent's digits out: 123456789.125 is spelled 1.23456789125e+08
  // and gives 123456789125.
  for (char* p = buffer; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  return digits;
}

// The written text without its leading zeros, point and trailing zeros.
std::string written_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::size_t first = digits.find_first_not_of('0');
  // Zero has no significant digit left after trimming, so "0.0" and "-0.0" both come out as "0",
  // the same as the reference digits of zero.
  if (first == std::string::npos) return "0";
  std::size_t last = digits.find_last_not_of('0');
  // Zeros inside the number stay; only those at the ends, which merely place the point, go. Both
  // 100.0 and 0.0000001 become "1".
  return digits.substr(first, last - first + 1);
}

TEST(RonFloat, ShortestPositionalDigitsThatReadBackOnEdgesAndRandomBitPatterns) {
  // The list holds the places where shortest printing tends to break: both zeros, the smallest
  // subnormal, the border between subnormal and normal, the largest double, and 9007199254740993,
  // which no double holds and which rounds to its even neighbour ending in 2.
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 1e22, 1e23, 1e21, 1e-7, 0.1,
                                1.0 / 3, 9007199254740993.0, 123456789.125, 4.35, 100.0};
  // The fixed seed gives the same patterns in each run, so a failure can be repeated.
  std::mt19937_64 bits(20240229);
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values over all exponents, where a uniform range would yield almost
    // only large numbers. Patterns that come out as infinity or NaN are dropped, since the digit
    // checks mean nothing for them.
    double value = std::bit_cast<double>(bits());
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    std::string written;
    write_ron_float(written, value);
    ASSERT_LE(written.size(), kRonFloatRoom);
    ASSERT_EQ(written.find_first_of("eE"), std::string::npos) << written;
    // Comparing bits instead of values also catches a lost sign on zero, because 0.0 == -0.0
    // holds.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(written.c_str(), nullptr)), std::bit_cast<std::uint64_t>(value))
        << written;
    // Reading back alone would also accept needless digits, such as 0.1 written with seventeen of
    // them. Matching the digits of to_chars demands the shortest form.
    ASSERT_EQ(written_digits(written), written_digits(shortest_digits(value))) << written;
    // Doubles from 2^52 upward are all whole, so even the largest must end in ".0".
    const bool whole = value == std::trunc(value);
    ASSERT_EQ(whole, written.ends_with(".0")) << written;
    // The display form is the same text without the ".0" of a whole number.
    std::string display;
    float_display(value, display);
    // For example 100.0 displays as "100" and -0.0 as "-0", while 4.35 is the same in both forms.
    ASSERT_EQ(display, whole ? written.substr(0, written.size() - 2) : written);
  }
  // These cases fix the exact spelling, which the loop above checks only by its properties. The
  // sign of a NaN is dropped, that of an infinity or a zero is kept.
  for (auto [value, text] : std::initializer_list<std::pair<double, std::string_view>>{
           {std::numeric_limits<double>::infinity(), "inf"},
           {-std::numeric_limits<double>::infinity(), "-inf"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
           {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
           {-0.0, "-0.0"},
           {1e21, "1000000000000000000000.0"},
           {1e-7, "0.0000001"},
           {4.35, "4.35"}}) {
    std::string written;
    write_ron_float(written, value);
    EXPECT_EQ(written, text);
  }
}

TEST(TextBlocks, KeepsOrderAcrossBlocksAndSplicedParts) {
  TextBlocks text;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    // The pieces "0," to "2999," come to 13890 bytes in many small appends, so a piece lost or
    // reordered at a block's edge shows up in the joined text.
    text.append(piece);
    expected += piece;
  }
  TextBlocks part;
  part.append(std::string(5000, 'x'));
  expected += std::string(5000, 'x');
  text.splice(std::move(part));
  // Writing must go on behind the spliced part; a writer still holding its place in the block
  // before the splice would put this character ahead of the x run.
  text.put(')');
  expected += ')';
  text.append(std::string(3 << 20, 'y'));  // longer than any block
  expected += std::string(3 << 20, 'y');
  // Sealing comes after the last write and before the counts and the joined text are read. By then
  // 13890 + 5000 + 1 + 3145728 = 3164619 bytes have been written.
  text.seal();
  EXPECT_GT(text.block_count(), 3u);
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text.joined(), expected);
}

// Trees two branches high, texts and floats: the parts written on worker
// threads and spliced give the text of one writer on the calling thread.
TEST(RonWriter, WorkerThreadsWriteTheTextOfTheCallingThread) {
  StateRows rows;
  // Thirds mostly need long fractions, and each text carries its node's number, so leaves spliced
  // in the wrong order can't give equal text by chance.
  for (std::int64_t i = 0; i < 20000; ++i)
    rows.nodes.push_back(NodeRow{NodeIndex(i), attrs({{AttributeName("f"), Value(double(i) / 3)},
                                                     {AttributeName("s"), Value(std::string("n").append(std::to_string(i)))}})});
  // 7919 shares no factor with 20000, so i * 7919 % 20000 meets each node exactly once. Every node
  // thus has one outgoing and one incoming edge, in scattered order.
  for (std::int64_t i = 0; i < 20000; ++i)
    rows.edges.push_back(EdgeRow{NodeIndex(i * 7919 % 20000), NodeIndex(i), attrs({{AttributeName("w"), Value(i)}})});
  const GraphState state = make_state(rows);
  const std::string calling = state_ron_text(state, RonThreads::Calling)->joined();
  EXPECT_EQ(state_ron_text(state, RonThreads::Workers)->joined(), calling);
  // A branch directly inside a branch proves that the trees are two branches high. If the rows
  // were too few for that, the comparison above would pass without covering such trees.
  EXPECT_NE(calling.find("Branch((children:[Some(Branch("), std::string::npos);
  EXPECT_EQ(state_to_ron(state), calling);
}

// ---- the compact path of the reader ----

struct NumberCase {
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }
  const char* text;
};

class CompactNumbers : public ::testing::TestWithParam<NumberCase> {};

// Where the compact readers take a spelling they read what the general readers
// read and stop where they stop; otherwise they decline without failing.
TEST_P(CompactNumbers, AgreeWithTheGeneralReadersOrDecline) {
  const std::string_view text = GetParam().text;
  {
    // Each path gets a reader of its own over the same text, since reading moves the position.
    // Neither goes through document(), so what follows the number, as in "1," or "12)", is not
    // judged.
    RonReader general(text), compact(text);
    std::uint64_t a = 0, b = 0;
    const bool read = general.unsigned_integer(a, UINT32_MAX);
    const bool taken = compact.compact_unsigned(b, UINT32_MAX);
    // Declining must leave no error behind, because the caller then tries the general reader on
    // the same input.
    EXPECT_FALSE(compact.error());
    if (taken) {
      EXPECT_TRUE(read);
      EXPECT_EQ(a, b);
      // Both readers go on from where they stopped, so for "1," both must find the comma. A
      // compact reader that stopped one character early or late would answer differently.
      EXPECT_EQ(compact.optional_comma(), general.optional_comma());
    }
  }
  {
    RonReader general(text), compact(text);
    std::int64_t a = 0, b = 0;
    const bool read = general.signed_integer(a, INT64_MIN, INT64_MAX);
    const bool taken = compact.compact_signed(b, INT64_MIN, INT64_MAX);
    EXPECT_FALSE(compact.error());
    if (taken) {
      EXPECT_TRUE(read);
      EXPECT_EQ(a, b);
    }
  }
  {
    RonReader general(text), compact(text);
    double a = 0, b = 0;
    const bool read = general.float64(a);
    const bool taken = compact.compact_float(b);
    EXPECT_FALSE(compact.error());
    if (taken) {
      EXPECT_TRUE(read);
      // Bits are compared so that the sign of "-0.0" counts.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
    }
  }
}

// The spellings stand at the borders of the compact form: 4294967295 is the largest value the
// unsigned check allows and 4294967296 the first beyond it, and 1234567890123456789012 overflows
// 64 bits. "1e3" and "1ab" begin with a digit that a hasty reader would take, though the general
// integer reader refuses the whole.
INSTANTIATE_TEST_SUITE_P(
    Ron, CompactNumbers,
    ::testing::Values(NumberCase{"0"}, NumberCase{"007"}, NumberCase{"4294967295"}, NumberCase{"4294967296"},
                      NumberCase{"9223372036854775807"}, NumberCase{"-9223372036854775808"},
                      NumberCase{"-9223372036854775809"}, NumberCase{"18446744073709551615"},
                      NumberCase{"1234567890123456789012"}, NumberCase{"0x10"}, NumberCase{"0o7"},
                      NumberCase{"0b1"}, NumberCase{"1_000"}, NumberCase{"1e3"}, NumberCase{"1.5"},
                      NumberCase{"-0.0"}, NumberCase{"2.5e-310"}, NumberCase{"1e400"}, NumberCase{"+1"},
                      NumberCase{".5"}, NumberCase{"inf"}, NumberCase{"-NaN"}, NumberCase{"1,"},
                      NumberCase{"12)"}, NumberCase{""}, NumberCase{"-"}, NumberCase{"1ab"}));

struct ListCase {
  friend void PrintTo(const ListCase& c, std::ostream* os) { *os << c.text; }
  const char* text;
};

class CompactLists : public ::testing::TestWithParam<ListCase> {};

// A list read with the compact path gives the elements, failure kind and
// place of the general path, wherever the spelling leaves the compact form.
TEST_P(CompactLists, ReadLikeTheGeneralPath) {
  const std::string_view text = GetParam().text;
  auto read = [&](bool compact) {
    std::vector<std::uint64_t> items;
    RonReader r(text);
    auto element = [&] {
      std::uint64_t value;
      if (!r.unsigned_integer(value, UINT32_MAX)) return false;
      items.push_back(value);
      return true;
    };
    // Returning false here means only that the spelling is not compact. The value is stored after
    // the read has succeeded, so a declined element leaves nothing behind for the general one to
    // repeat.
    auto fast = [&] {
      std::uint64_t value;
      if (!r.compact_unsigned(value, UINT32_MAX)) return false;
      items.push_back(value);
      return true;
    };
    // Given two callbacks, sequence() tries the first and falls back to the second, so one list
    // may mix both paths: in "[1,0x2,3]" the hexadecimal element needs the general reader.
    const bool ok = r.document([&] { return compact ? r.sequence(fast, element) : r.sequence(element); });
    std::string outcome = ok ? "ok" : "failed at " + std::to_string(r.error()->column) + " kind " +
                                          std::to_string(static_cast<int>(r.error()->kind));
    // The elements are listed after a failure too. "[1,4294967296]" must report the 1 read before
    // the failure on both paths, and an element stored twice in a fallback would show.
    for (std::uint64_t item : items) outcome += " " + std::to_string(item);
    return outcome;
  };
  EXPECT_EQ(read(true), read(false));
}

// Some lists leave the compact form but stay valid, through blanks, a comment, a base prefix or an
// underscore, and others are broken at different places. "[1,2]]" reads well as a list and fails
// only in document().
INSTANTIATE_TEST_SUITE_P(Ron, CompactLists,
                         ::testing::Values(ListCase{"[]"}, ListCase{"[1,2,3]"}, ListCase{"[1,2,3,]"},
                                           ListCase{"[1 ,2]"}, ListCase{"[1, 2]"}, ListCase{"[1,0x2,3]"},
                                           ListCase{"[1,/* c */2]"}, ListCase{"[1,2 3]"}, ListCase{"[1,,2]"},
                                           ListCase{"[1,4294967296]"}, ListCase{"[1,2"}, ListCase{"[1,2,"},
                                           ListCase{"[1.5]"}, ListCase{"[1,-2]"}, ListCase{"[ 1,2]"},
                                           ListCase{"[1_0,2]"}, ListCase{"[1,2]]"}));

// ---- leaves read ahead ----

// Every kind of leaf, trees several branches high, and texts that hold the
// spelling of a leaf's start.
const std::string& every_leaf_text() {
  // Built once, on first use, and shared by the tests below, since making and writing 20000 nodes
  // for each case would be slow. The edits therefore work on copies.
  static const std::string text = [] {
    StateRows rows;
    rows.groups = {GroupIndex("g"), GroupIndex(std::int64_t{7})};
    for (std::int64_t i = 0; i < 20000; ++i) {
      // Every third key is a string and the others are integers, so the key leaves hold both
      // kinds.
      NodeRow row{i % 3 == 0 ? NodeIndex("k" + std::to_string(i)) : NodeIndex(i)};
      row.attributes = attrs({{AttributeName("f"), Value(double(i) / 7)},
                              {AttributeName("b"), Value(i % 2 == 0)},
                              {AttributeName("d"), Value(Duration{i, 5})},
                              {AttributeName("t"), Value(DateTime{static_cast<std::int32_t>(i), 60, 0})},
                              {AttributeName("s"), Value(std::string("s").append(std::to_string(i)))}});
      // Only every fifth node has "m", so its column has gaps, and the values alternate between
      // integers and text: node 5 holds the text, node 10 the number 10. That text spells the
      // start of a leaf inside a quoted string, where no leaf begins.
      if (i % 5 == 0) row.attributes.emplace(AttributeName("m"), i % 10 == 0 ? Value(i) : Value("Some(Chunk((offsets:["));
      // Of four nodes in a row the first is in both groups, the second in "g" alone and the other
      // two in none, which gives memberships of different sizes.
      if (i % 4 == 0) row.groups = {GroupIndex("g"), GroupIndex(std::int64_t{7})};
      if (i % 4 == 1) row.groups = {GroupIndex("g")};
      rows.nodes.push_back(std::move(row));
    }
    for (std::int64_t i = 0; i < 20000; ++i)
      rows.edges.push_back(EdgeRow{rows.nodes[static_cast<std::size_t>(i * 7919 % 20000)].key,
                                   rows.nodes[static_cast<std::size_t>(i)].key, attrs({{AttributeName("w"), Value(i)}})});
    GraphState state = make_state(rows);
    // The loop gave each node a single incoming edge, so this one gives node 2 a second. It also
    // has no "w", which leaves a gap in the edge attributes, and it belongs to a group.
    expect_ok(try_add_edges(state, {EdgeRow{NodeIndex(1), NodeIndex(2)}}, group_addresses_of(state, {GroupIndex("g")})));
    return *state_to_ron(state);
  }();
  return text;
}

// The stored text after the schema (whose maps list their keys in an order of
// their own), or the failure with its place.
std::string after_schema(const std::string& text) { return text.substr(text.find(",node_keys:")); }

// Success and failure both become one string, so a single comparison covers the state read or else
// the failure's kind, line and column.
std::string outcome_of(std::string_view text, RonThreads threads) {
  const auto read = graph_state_from_ron(text, threads);
  if (!read.ok()) {
    const RonReadError& e = read.error();
    return "kind " + std::to_string(static_cast<int>(e.kind)) + " at " + std::to_string(e.line) + ":" +
           std::to_string(e.column);
  }
  // Writing the state anew compares what was read, not how the input was spelled, so a respelled
  // text can match the original. after_schema() needs ",node_keys:" in the text, as substr throws
  // when the search finds nothing.
  return after_schema(*state_to_ron(*read));
}

// Long texts compared, showing where they part.
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // The search is bounded by the shorter text. If one text is the beginning of the other, the
  // place reported is the shorter one's length.
  const std::size_t at = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  // Up to 80 bytes before the difference are shown, fewer near the start, where the unsigned
  // subtraction would wrap around.
  const std::size_t from = at < 80 ? 0 : at - 80;
  return ::testing::AssertionFailure() << "texts part at byte " << at << " of " << a.size() << "/" << b.size()
                                       << ":\n" << a.substr(from, 200) << "\n" << b.substr(from, 200);
}

TEST(RonLeavesReadAhead, ReadTheStateTheCallingThreadReads) {
  const std::string& text = every_leaf_text();
  // Each lead must occur in the text, or the comparison below could pass without ever meeting that
  // kind of leaf.
  for (std::string_view lead : {"Some(Chunk((offsets:[", "Some(Chunk((present:((", "cells:[(source_address:",
                                "cells:[One(", "cells:[Several(", "holds_string:", "Some(Chunk(Mixed((",
                                "Some(Chunk(Duration((", "Some(Chunk(DateTime((", "Some(Branch((children:[Some(Branch("})
    ASSERT_NE(text.find(lead), std::string::npos) << lead;
  // The reference is the written text itself and not a second reading, so a mistake shared by both
  // ways of reading would still show.
  EXPECT_TRUE(same_text(outcome_of(text, RonThreads::Workers), after_schema(text)));
}

struct Edit {
  friend void PrintTo(const Edit& e, std::ostream* os) { *os << e.name; }
  const char* name;
  // A plain function pointer, so the lambdas in the list may capture nothing. The text comes by
  // value and each edit changes its own copy.
  std::string (*apply)(std::string);
};

// Replaces the `nth` occurrence of `what` (counted from the end when negative).
std::string replace_nth(std::string text, std::string_view what, int nth, std::string_view with) {
  std::size_t at = nth >= 0 ? text.find(what) : text.rfind(what);
  // 0 is the first occurrence and -1 the last, so neither needs a further step, while -50 takes 49
  // steps back from the last one.
  for (int i = 0; i < (nth >= 0 ? nth : -nth - 1) && at != std::string::npos; ++i)
    at = nth >= 0 ? text.find(what, at + 1) : text.rfind(what, at - 1);
  // An edit that matches nothing is a mistake in the test, and passing the text on unchanged would
  // hide it.
  if (at == std::string::npos) fault("edit found nothing to replace");
  return text.replace(at, what.size(), with);
}

// A record read on the compact path takes its field names exactly: the last
// letter off leaves the field unknown and the record short of it, another mark
// than the colon fails where the general reader fails.
TEST(RonCompactRecords, TakeOnlyTheirOwnFieldNames) {
  for (std::string_view name : {"neighbor_address:", "edge_address:", "source_address:", "target_address:",
                                "first_address:", "edge_count:"}) {
    // The names include their colon, so size() - 2 is the last letter and size() - 1 the colon
    // itself: "edge_count:" becomes "edge_counz:" and then "edge_count;".
    for (const auto& [at, mark, kind] : {std::tuple{name.size() - 2, 'z', RonErrorKind::MissingField},
                                         std::tuple{name.size() - 1, ';', RonErrorKind::MissingColon}}) {
      std::string misspelled(name);
      misspelled[at] = mark;
      const std::string text = replace_nth(every_leaf_text(), name, 0, misspelled);
      // Both ways of reading must refuse the same text with the same kind, so the check does not
      // depend on which one meets the leaf.
      for (RonThreads threads : {RonThreads::Calling, RonThreads::Workers}) {
        const auto read = graph_state_from_ron(text, threads);
        ASSERT_FALSE(read.ok()) << misspelled;
        EXPECT_EQ(read.error().kind, kind) << misspelled;
      }
    }
  }
}

class RonLeavesReadAheadEdits : public ::testing::TestWithParam<Edit> {};

// Damaged or respelled texts give the calling thread's state or failure, with
// its kind and place, wherever the edit stands among the leaves.
TEST_P(RonLeavesReadAheadEdits, GiveTheOutcomeOfTheCallingThread) {
  const std::string text = GetParam().apply(every_leaf_text());
  // Guards against an edit that changes nothing, which would compare two readings of the undamaged
  // text.
  ASSERT_NE(text, every_leaf_text());
  // No outcome is fixed in the cases: whether an edit still reads or fails, the calling thread's
  // answer is the reference for the workers.
  EXPECT_TRUE(same_text(outcome_of(text, RonThreads::Workers), outcome_of(text, RonThreads::Calling)));
}

// The counts place the edits at different depths, from the first few leaves to the last one,
// because leaves read ahead must not report a later failure before an earlier one. The cut keeps
// 20 characters from the last "neighbor_address:(", which is 18 long, so the text ends two
// characters into the address. The headers stand in front of the whole text and shift every place
// reported after them.
INSTANTIATE_TEST_SUITE_P(
    Ron, RonLeavesReadAheadEdits,
    ::testing::Values(
        Edit{"blank_in_a_leaf", [](std::string t) { return replace_nth(t, "Some(Chunk((", 40, "Some(Chunk( ("); }},
        Edit{"blank_before_a_leaf", [](std::string t) { return replace_nth(t, ",Some(Chunk(", 3, ", Some(Chunk("); }},
        Edit{"comment_in_the_last_leaf", [](std::string t) { return replace_nth(t, "),(source", -1, "),/**/(source"); }},
        Edit{"bad_digit_in_a_late_leaf", [](std::string t) { return replace_nth(t, "edge_address:(", -50, "edge_address:(x"); }},
        Edit{"leaf_of_another_kind", [](std::string t) { return replace_nth(t, "Some(Chunk((offsets:[", 2, "Some(Chunk((present:[");}},
        Edit{"unknown_field_in_a_leaf", [](std::string t) { return replace_nth(t, "(offsets:[", 5, "(extra:1,offsets:["); }},
        Edit{"duplicated_leaf", [](std::string t) {
           // The search starts at "edge_endpoints", so the doubled leaf belongs to that part and
           // not to an earlier one with the same spelling.
           const std::size_t at = t.find("Some(Chunk((present:((", t.find("edge_endpoints"));
           const std::size_t end = t.find(",Some(Chunk(", at);
           // The copy runs from one character before the leaf, taking along the mark that stands
           // there, up to the comma before the next leaf, hence the length end - (at - 1).
           // substr() makes its own string before insert() moves the text.
           return t.insert(end, t.substr(at - 1, end - at + 1));
         }},
        Edit{"text_cut_inside_a_leaf", [](std::string t) { return t.substr(0, t.rfind("neighbor_address:(") + 20); }},
        Edit{"leaf_spelling_closed_early", [](std::string t) { return replace_nth(t, "\"Some(Chunk((offsets:[\"", 1, "\"Some(Chunk((offsets:[\")))"); }},
        Edit{"extensions_header", [](std::string t) { return "#![enable(unwrap_newtypes, implicit_some)]\n" + t; }},
        Edit{"variant_newtypes_header", [](std::string t) { return "#![enable(unwrap_variant_newtypes)]" + t; }}));

}  // namespace
}  // namespace rozodudo::testing
