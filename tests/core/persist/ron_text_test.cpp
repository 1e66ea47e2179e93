// The RON writer's numbers and texts against their reference forms, the text
// blocks it writes into, and the reader's compact path against the general one.
#include <gtest/gtest.h>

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
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/persist/ron_reader.hpp"
#include "core/quorvel/persist/ron_writer.hpp"
#include "core/quorvel/persist/text_blocks.hpp"
#include "../graph/fixture.hpp"

namespace rozodudo::testing {
namespace {

// The significant digits of the shortest round-trip form, without sign, point or exponent.
std::string shortest_digits(double value) {
  char buffer[64];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  std::string digits;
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
  if (first == std::string::npos) return "0";
  std::size_t last = digits.find_last_not_of('0');
  return digits.substr(first, last - first + 1);
}

TEST(RonFloat, ShortestPositionalDigitsThatReadBackOnEdgesAndRandomBitPatterns) {
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                                1.7976931348623157e308, -1.7976931348623157e308, 1e22, 1e23, 1e21, 1e-7, 0.1,
                                1.0 / 3, 9007199254740993.0, 123456789.125, 4.35, 100.0};
  std::mt19937_64 bits(20240229);
  for (int i = 0; i < 200000; ++i) {
    double value = std::bit_cast<double>(bits());
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    std::string written;
    write_ron_float(written, value);
    ASSERT_LE(written.size(), kRonFloatRoom);
    ASSERT_EQ(written.find_first_of("eE"), std::string::npos) << written;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(written.c_str(), nullptr)), std::bit_cast<std::uint64_t>(value))
        << written;
    ASSERT_EQ(written_digits(written), written_digits(shortest_digits(value))) << written;
    const bool whole = value == std::trunc(value);
    ASSERT_EQ(whole, written.ends_with(".0")) << written;
    // The display form is the same text without the ".0" of a whole number.
    std::string display;
    float_display(value, display);
    ASSERT_EQ(display, whole ? written.substr(0, written.size() - 2) : written);
  }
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
    text.append(piece);
    expected += piece;
  }
  TextBlocks part;
  part.append(std::string(5000, 'x'));
  expected += std::string(5000, 'x');
  text.splice(std::move(part));
  text.put(')');
  expected += ')';
  text.append(std::string(3 << 20, 'y'));  // longer than any block
  expected += std::string(3 << 20, 'y');
  text.seal();
  EXPECT_GT(text.block_count(), 3u);
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text.joined(), expected);
}

// Trees two branches high, texts and floats: the parts written on worker
// threads and spliced give the text of one writer on the calling thread.
TEST(RonWriter, WorkerThreadsWriteTheTextOfTheCallingThread) {
  StateRows rows;
  for (std::int64_t i = 0; i < 20000; ++i)
    rows.nodes.push_back(NodeRow{NodeIndex(i), attrs({{AttributeName("f"), Value(double(i) / 3)},
                                                     {AttributeName("s"), Value("n" + std::to_string(i))}})});
  for (std::int64_t i = 0; i < 20000; ++i)
    rows.edges.push_back(EdgeRow{NodeIndex(i * 7919 % 20000), NodeIndex(i), attrs({{AttributeName("w"), Value(i)}})});
  const GraphState state = make_state(rows);
  const std::string calling = state_ron_text(state, RonThreads::Calling)->joined();
  EXPECT_EQ(state_ron_text(state, RonThreads::Workers)->joined(), calling);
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
    RonReader general(text), compact(text);
    std::uint64_t a = 0, b = 0;
    const bool read = general.unsigned_integer(a, UINT32_MAX);
    const bool taken = compact.compact_unsigned(b, UINT32_MAX);
    EXPECT_FALSE(compact.error());
    if (taken) {
      EXPECT_TRUE(read);
      EXPECT_EQ(a, b);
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
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
    }
  }
}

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
    auto fast = [&] {
      std::uint64_t value;
      if (!r.compact_unsigned(value, UINT32_MAX)) return false;
      items.push_back(value);
      return true;
    };
    const bool ok = r.document([&] { return compact ? r.sequence(fast, element) : r.sequence(element); });
    std::string outcome = ok ? "ok" : "failed at " + std::to_string(r.error()->column) + " kind " +
                                          std::to_string(static_cast<int>(r.error()->kind));
    for (std::uint64_t item : items) outcome += " " + std::to_string(item);
    return outcome;
  };
  EXPECT_EQ(read(true), read(false));
}

INSTANTIATE_TEST_SUITE_P(Ron, CompactLists,
                         ::testing::Values(ListCase{"[]"}, ListCase{"[1,2,3]"}, ListCase{"[1,2,3,]"},
                                           ListCase{"[1 ,2]"}, ListCase{"[1, 2]"}, ListCase{"[1,0x2,3]"},
                                           ListCase{"[1,/* c */2]"}, ListCase{"[1,2 3]"}, ListCase{"[1,,2]"},
                                           ListCase{"[1,4294967296]"}, ListCase{"[1,2"}, ListCase{"[1,2,"},
                                           ListCase{"[1.5]"}, ListCase{"[1,-2]"}, ListCase{"[ 1,2]"},
                                           ListCase{"[1_0,2]"}, ListCase{"[1,2]]"}));

}  // namespace
}  // namespace rozodudo::testing
