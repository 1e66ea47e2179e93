// The ordering core over slices of a held lane, as a grouped evaluation uses
// it: every order and median reads only its slice, the typed key columns agree
// with the dynamic-value comparison, and ties follow the node identifiers.
#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <functional>
#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "fixture.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/lanes/ordering.hpp"
#include "query/operations/lanes/text_order.hpp"

namespace rozodudo::query::testing {
namespace {

// Node identifiers by address: ties come out in identifier order, not address order.
const std::int64_t kIds[] = {4, 2, 0, 5, 3, 1};

class OrderingCore : public ::testing::Test {
 protected:
  Quorvel record = [] {
    StateRows rows;
    for (std::int64_t id : kIds) rows.nodes.push_back({Identifier(id)});
    return record_of(rows);
  }();
  const GraphState& graph = *record.state;
  std::deque<Value> kept;  // the texts lane values borrow

  // The same values turned dynamic.
  static HeldValues dynamic_of(const HeldValues& values) {
    HeldValues out;
    for (std::uint32_t i = 0; i < values.size(); ++i) out.push(values.get(i));
    out.make_dynamic();
    return out;
  }

  // The values as one lane over the nodes in address order, and as keys both
  // typed and dynamic. Past the sixth value the nodes come round again: the
  // selections that take such long lanes read their values only.
  HeldLane lane_of(const std::vector<Value>& values) {
    LaneBatch batch;
    for (std::size_t k = 0; k < values.size(); ++k) {
      kept.push_back(values[k]);
      const Identifier id(kIds[k % std::size(kIds)]);
      const auto address = *find_node_address(graph, IdentifierRef::borrowed(id));
      batch.push(IndexedElement<DynValue>{DynIndex::node(address), Part<DynValue>(DynValue::scalar(value_view(kept.back())))});
    }
    HeldLane lane(lane_parts_of<LaneKind::IndexedValue>());
    lane.append_visible(batch);
    return lane;
  }
};

Value I(std::int64_t x) { return Value(x); }

struct OrderCase {
  std::string name;
  std::vector<Value> values;
  Slice slice;
  std::vector<std::uint32_t> expected;  // elements, in order
};

class Orders : public OrderingCore, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Orders, SortTheSliceAloneTypedAndDynamicAlike) {
  const OrderCase& c = GetParam();
  const HeldLane lane = lane_of(c.values);
  const HeldValues dynamic = dynamic_of(lane.values());
  ASSERT_FALSE(find_unsortable_pair(lane.values(), c.slice));
  EXPECT_EQ(order_by_keys(lane.values(), c.slice, &lane, graph, "stop"), c.expected);
  EXPECT_EQ(order_by_keys(dynamic, c.slice, &lane, graph, "stop"), c.expected);
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Slices, Orders,
    ::testing::Values(
        // Elements 1..4: keys 3, 1, 3, 1; ties by identifier (element 2 is node 0, element 4 node 3).
        OrderCase{"ints", {I(9), I(3), I(1), I(3), I(1), I(-9)}, {1, 5}, {2, 4, 1, 3}},
        OrderCase{"floats", {Value(0.0), Value(-0.0), Value(-kInf), Value(2.5), Value(0.0), Value(-1.0)}, {0, 6},
                  {2, 5, 1, 4, 0, 3}},
        OrderCase{"texts", {Value("b"), Value("a"), Value("B"), Value("ab"), Value("a"), Value("")}, {0, 5},
                  {2, 1, 4, 3, 0}},
        OrderCase{"exact_numbers",
                  {Value(std::int64_t{1} << 60), Value((std::int64_t{1} << 53) + 1), Value(9007199254740992.0),
                   I(-3), Value(-3.0), Value(1.5)},
                  {1, 6}, {4, 3, 5, 2, 1}},
        OrderCase{"empty", {I(1), I(2)}, {1, 1}, {}}),
    [](const auto& info) { return info.param.name; });

// Index values held as entity addresses (as grouping keys are) order as the
// same index values held as dynamic values: by identifier, not by address.
TEST_F(OrderingCore, KeysHeldAsAddressesOrderByTheirIdentifiers) {
  HeldValues keys;
  std::uint32_t* addresses = keys.start_index_addresses(IndexDomain::Node, 6, &graph);
  std::iota(addresses, addresses + 6, 0u);
  ASSERT_EQ(keys.form(), HeldValues::Form::Indices);
  const std::vector<std::uint32_t> expected{2, 1, 4, 3};  // identifiers 0, 2, 3, 5
  EXPECT_EQ(order_by_keys(keys, {1, 5}, nullptr, graph, "stop"), expected);
  EXPECT_EQ(order_by_keys(dynamic_of(keys), {1, 5}, nullptr, graph, "stop"), expected);
}

// Texts in byte order through the typed text column, against a stable sort
// by unsigned bytes and against the dynamic-value comparison: texts shorter
// than a word, empty, ending in NUL bytes, sharing their first eight bytes or
// more, non-ASCII, equal, and long lanes sorted on the pool.
struct TextCase {
  std::string name;
  std::function<std::vector<std::string>()> make;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class TextOrders : public OrderingCore, public ::testing::WithParamInterface<TextCase> {};

bool bytes_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

TEST_P(TextOrders, FollowTheBytesOfTheTexts) {
  const std::vector<std::string> texts = GetParam().make();
  const auto n = static_cast<std::uint32_t>(texts.size());
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  // The elements of the slice [from, n) by a stable sort, and the runs of equal texts among them.
  auto reference = [&](std::uint32_t from) {
    std::vector<std::uint32_t> order(n - from);
    std::iota(order.begin(), order.end(), from);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return bytes_less(texts[a], texts[b]); });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t a = 0, b; a < order.size(); a = b) {
      for (b = a + 1; b < order.size() && texts[order[b]] == texts[order[a]];) ++b;
      if (b - a > 1) runs.emplace_back(a, b);
    }
    return std::pair{order, runs};
  };
  const auto [expected, expected_runs] = reference(0);
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs{{7, 9}};  // left from before: cleared
  order_texts(views, 0, order, runs);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(runs, expected_runs);

  HeldValues typed;
  for (std::string_view text : views) typed.push(DynValue::scalar_text(text));
  ASSERT_EQ(typed.form(), HeldValues::Form::Text);
  const HeldValues dynamic = dynamic_of(typed);
  const Slice tail{1, n};
  const std::vector<std::uint32_t> expected_tail = reference(1).first;
  EXPECT_EQ(order_by_keys(typed, tail, nullptr, graph, "stop"), expected_tail);
  EXPECT_EQ(order_by_keys(dynamic, tail, nullptr, graph, "stop"), expected_tail);
}

// `count` texts, each `make(draw)` with `draw(k)` a number below k.
std::vector<std::string> drawn(std::size_t count, const std::function<std::string(const std::function<std::size_t(std::size_t)>&)>& make) {
  std::uint64_t seed = 4242;
  auto draw = [&](std::size_t k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((seed >> 33) % k);
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(make(draw));
  return out;
}

// A text of `length` characters drawn from `letters`.
std::string letters_of(const std::function<std::size_t(std::size_t)>& draw, std::string_view letters, std::size_t length) {
  std::string out;
  for (std::size_t k = 0; k < length; ++k) out += letters[draw(letters.size())];
  return out;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Texts, TextOrders,
    ::testing::Values(
        TextCase{"short_and_empty",
                 [] { return drawn(400, [](const auto& draw) { return letters_of(draw, "ab", draw(8)); }); }},
        TextCase{"nul_bytes_where_words_end",
                 [] {
                   const std::string choices[] = {""s, "\0"s, "a"s, "a\0"s, "a\0\0"s, "abcdefg"s, "abcdefg\0"s,
                                                  "abcdefgh"s, "abcdefgh\0"s, "abcdefgh\0\0\0\0\0\0\0\0"s,
                                                  "abcdefgh\0\0\0\0\0\0\0\0\0"s, "abcdefgh\x01"s};
                   return drawn(300, [&](const auto& draw) { return choices[draw(std::size(choices))]; });
                 }},
        TextCase{"differing_only_after_eight_bytes",
                 [] {
                   return drawn(500, [](const auto& draw) {
                     return std::string(draw(2) ? "commonprefix" : "commonpr") + letters_of(draw, "xy", draw(20));
                   });
                 }},
        TextCase{"non_ascii",
                 [] {
                   const std::string pieces[] = {"a", "z", "Z", "\xc3\xa9", "\xc3\xa4", "\xf0\x9f\x98\x80", "\x7f", "~"};
                   return drawn(400, [&](const auto& draw) {
                     std::string out;
                     for (std::size_t k = draw(6); k > 0; --k) out += pieces[draw(std::size(pieces))];
                     return out;
                   });
                 }},
        TextCase{"equal_long_texts",
                 [] {
                   return drawn(300, [](const auto& draw) {
                     return "a long text shared by many, told apart at " + std::to_string(draw(4)) + std::string(draw(2) * 9, '.');
                   });
                 }},
        // Long enough to be sorted on the pool, in many buckets.
        TextCase{"long_lane",
                 [] { return drawn(70'000, [](const auto& draw) { return letters_of(draw, "ab\0\xc3\xa9"s, draw(15)); }); }},
        // Every text shares its first thirteen bytes; long runs go deeper on the pool, most tied.
        TextCase{"long_lane_of_one_prefix",
                 [] {
                   return drawn(70'000, [](const auto& draw) { return "sharedprefix/" + letters_of(draw, "ab", 4 + draw(9)); });
                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(OrderingCore, AdmissionNamesElementsOfTheSlice) {
  const HeldLane lane = lane_of({Value("x"), I(1), Value(2.0), Value(kInf), Value(std::nan("")), I(3)});
  // Elements 1..3 are numbers of one class; element 4 is NaN among them.
  EXPECT_FALSE(find_unsortable_pair(lane.values(), {1, 4}));
  EXPECT_EQ(find_unsortable_pair(lane.values(), {1, 5}), (std::pair<std::uint32_t, std::uint32_t>{1, 4}));
  EXPECT_EQ(find_unsortable_pair(lane.values(), {0, 6}), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  EXPECT_EQ(find_median_outlier(lane.values(), {2, 6}), 4u);
  EXPECT_FALSE(find_median_outlier(lane.values(), {4, 5}));
}

TEST_F(OrderingCore, MediansSelectTheMiddlesOfTheSlice) {
  const HeldLane ints = lane_of({I(7), I(1), I(9), I(4), I(2), I(100)});
  const HeldValues dynamic = dynamic_of(ints.values());
  auto text = [](const Middles& m) {
    std::string out;
    dyn_value_display(m.lower, out);
    if (m.upper) dyn_value_display(*m.upper, out += " ");
    return out;
  };
  EXPECT_EQ(text(median_middles(ints.values(), {1, 5})), "2 4");
  EXPECT_EQ(text(median_middles(ints.values(), {1, 4})), "4");
  EXPECT_EQ(text(median_middles(ints.values(), {5, 6})), "100");
  // Numbers of mixed kinds are selected as the doubles the midpoint takes.
  // Spreads over many bytes: the typed selection against the dynamic one.
  const HeldLane wide = lane_of({I(-5'000'000'000'000'000), I(3), I(7'000'000'000'000), I(-1), I(0), I(42)});
  const HeldLane floats = lane_of({Value(2.5), Value(-1e300), Value(1e-300), Value(-0.0), Value(7.0), Value(-3.5)});
  for (const HeldLane* lane : {&wide, &floats})
    for (Slice slice : {Slice{0, 6}, Slice{0, 5}, Slice{2, 6}})
      EXPECT_EQ(text(median_middles(lane->values(), slice)), text(median_middles(dynamic_of(lane->values()), slice)));
  EXPECT_EQ(text(median_middles(wide.values(), {0, 6})), "0 3");
  // Many repeats of a few values far apart: the two middle ranks part at
  // every byte of the words, or stay in one bucket to the last.
  std::vector<Value> repeats;
  std::uint64_t seed = 12345;
  const std::int64_t spots[] = {-(std::int64_t{1} << 50), -70'000, -1, 0, 255, 256, 65'536, std::int64_t{1} << 40};
  for (int k = 0; k < 201; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    repeats.push_back(I(spots[(seed >> 33) % 8] + static_cast<std::int64_t>((seed >> 20) % 3)));
  }
  const HeldLane many = lane_of(repeats);
  for (Slice slice : {Slice{0, 201}, Slice{0, 200}, Slice{1, 2}, Slice{7, 9}, Slice{10, 171}, Slice{50, 51}})
    EXPECT_EQ(text(median_middles(many.values(), slice)), text(median_middles(dynamic_of(many.values()), slice)));
  const Middles mixed = median_middles(dynamic, {1, 5});
  EXPECT_EQ(text(mixed), "2 4");
  EXPECT_EQ(mixed.lower.scalar_kind(), ValueKind::Float);
}

// Many Int or Float cells of a few shapes: the selection against a sort of a
// copy, whole and as a lane's pieces of uneven lengths (the radix digit
// follows how many words a part has, so long and short parts both show; many
// parts, as a wide pool cuts a long lane into).
struct MedianCase {
  std::string name;
  std::size_t count;
  // The cell of element k, from a draw of 64 random bits.
  std::function<Value(std::size_t k, std::uint64_t bits)> cell;
};

void PrintTo(const MedianCase& c, std::ostream* os) { *os << c.name; }

class LongMedians : public ::testing::TestWithParam<MedianCase> {};

TEST_P(LongMedians, SelectWhatASortOfTheCellsGives) {
  const MedianCase& c = GetParam();
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL ^ c.count;
  std::vector<std::int64_t> cells;  // ints, or the bits of floats
  HeldValues held;
  for (std::size_t k = 0; k < c.count; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const Value v = c.cell(k, seed ^ (seed >> 29));
    held.push(DynValue::scalar(value_view(v)));
    cells.push_back(v.kind() == ValueKind::Int ? v.as_int() : std::bit_cast<std::int64_t>(v.as_float()));
  }
  const bool ints = held.form() == HeldValues::Form::Int;
  ASSERT_TRUE(ints || held.form() == HeldValues::Form::Float);
  auto text = [](const Middles& m) {
    std::string out;
    dyn_value_display(m.lower, out);
    if (m.upper) dyn_value_display(*m.upper, out += " ");
    return out;
  };
  // The expected middles from a sorted copy (both zeros order alike: either may be a middle, by value).
  std::vector<Value> sorted;
  for (std::int64_t cell : cells) sorted.push_back(ints ? Value(cell) : Value(std::bit_cast<double>(cell)));
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Value& a, const Value& b) {
    return ints ? a.as_int() < b.as_int() : a.as_float() < b.as_float();
  });
  const std::size_t n = cells.size(), m = n / 2;
  Middles expected{DynValue::scalar(value_view(sorted[n % 2 ? m : m - 1])), std::nullopt};
  if (n % 2 == 0) expected.upper = DynValue::scalar(value_view(sorted[m]));
  else expected.lower = DynValue::scalar(value_view(sorted[m]));
  auto number = [&](const DynValue& v) { return ints ? static_cast<double>(v.int_payload()) : v.float_payload(); };
  auto same = [&](const Middles& got) {
    if (ints) return text(got) == text(expected);
    return number(got.lower) == number(expected.lower) && got.upper.has_value() == expected.upper.has_value() &&
           (!got.upper || number(*got.upper) == number(*expected.upper));
  };
  EXPECT_TRUE(same(median_middles(held, {0, held.size()}))) << text(median_middles(held, {0, held.size()}));
  const ColumnType type = ints ? ColumnType::Int : ColumnType::Float;
  for (std::size_t parts : {1u, 3u, 7u, 45u}) {
    // Pieces growing in length, each of uneven runs.
    std::vector<std::vector<CellRun>> pieces(parts);
    std::size_t at = 0;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t end = n * (p + 1) * (p + 1) / (parts * parts);
      while (at < end) {
        const std::size_t run = std::min(end - at, std::size_t{1} + (at * 7919) % 3000);
        pieces[p].push_back({cells.data() + at, run});
        at += run;
      }
    }
    // A piece without cells (a morsel of Nulls, say) before the others and among them.
    pieces.insert(pieces.begin(), std::vector<CellRun>{});
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2), std::vector<CellRun>{});
    const Middles got = median_middles_of_pieces(type, pieces);
    EXPECT_TRUE(same(got)) << parts << " parts: " << text(got) << " where a sort gives " << text(expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LongMedians,
    ::testing::Values(
        // A range narrower than a digit: counted whole in one pass.
        MedianCase{"small_range", 70'001, [](std::size_t, std::uint64_t b) { return I(static_cast<std::int64_t>(b % 441) - 40); }},
        // Spread over many bits, many repeats of the middle value's neighbours.
        MedianCase{"lognormal_like", 63'500,
                   [](std::size_t, std::uint64_t b) { return I(static_cast<std::int64_t>((b & 0xFFFF) << (b >> 60))); }},
        MedianCase{"whole_int_range", 20'000, [](std::size_t, std::uint64_t b) { return I(static_cast<std::int64_t>(b)); }},
        // A few spots far apart, each a few values wide: the middles share a bucket to the last pass or part early.
        MedianCase{"clustered", 33'000,
                   [](std::size_t, std::uint64_t b) {
                     const std::int64_t spots[] = {INT64_MIN, -(std::int64_t{1} << 50), -70'000, 0, 65'536, INT64_MAX - 4};
                     return I(spots[b % 6] + static_cast<std::int64_t>((b >> 40) % 3));
                   }},
        MedianCase{"one_value", 16'385, [](std::size_t, std::uint64_t) { return I(-7); }},
        MedianCase{"two_values", 256, [](std::size_t k, std::uint64_t) { return I(k % 2 ? 1 : 1'000'000); }},
        // Every bucket of a range counted whole held alike: the middles are the
        // last bucket of one run of buckets and the first of the next.
        MedianCase{"middles_astride_runs", 40'960, [](std::size_t k, std::uint64_t) { return I(static_cast<std::int64_t>(k % 4096)); }},
        // Two clusters at the ends of such a range, empty runs between the middles.
        MedianCase{"empty_runs_between", 40'960,
                   [](std::size_t k, std::uint64_t b) { return I(static_cast<std::int64_t>((k % 2 ? 4000 : 0) + b % 10)); }},
        // Few values, every part's range narrow: the middles read from the
        // counts made beside the bounds.
        MedianCase{"few_values", 200'000, [](std::size_t, std::uint64_t b) { return I(static_cast<std::int64_t>(b % 100) - 3); }},
        // Narrow parts at different places of a range still small.
        MedianCase{"narrow_parts_apart", 200'001, [](std::size_t k, std::uint64_t) { return I(static_cast<std::int64_t>(k / 32)); }},
        // Narrow parts, but the whole range too wide to count.
        MedianCase{"narrow_parts_far_apart", 200'000,
                   [](std::size_t k, std::uint64_t) {
                     return I(static_cast<std::int64_t>(k / 32) + (k >= 100'000 ? 1'000'000 : 0));
                   }},
        MedianCase{"floats", 40'000,
                   [](std::size_t, std::uint64_t b) {
                     return Value(b % 5 == 0 ? (b % 2 ? 0.0 : -0.0) : static_cast<double>(b >> 11) * 0x1p-40 - 4000.0);
                   }},
        MedianCase{"floats_far_apart", 70'000,
                   [](std::size_t, std::uint64_t b) {
                     const double spots[] = {-1e300, -2.5, 1e-300, 7.0, 1e300};
                     return Value(spots[b % 5] * (1.0 + static_cast<double>((b >> 50) % 4) * 1e-15));
                   }}),
    [](const ::testing::TestParamInfo<MedianCase>& info) { return info.param.name; });

// Expanded indices of many shapes: the first pair without order is the first
// by (first, second) element that a comparison of every pair finds, and every
// run of equal keys is ordered by its indices exactly when all of its pairs
// have an order (else it keeps its order).
struct ShapeCase {
  std::string name;
  // One index from a draw of small numbers (few choices, so that equal
  // indices, ties and pairs without order all come up).
  std::function<DynIndex(const std::function<int(int)>& draw, const std::vector<std::uint32_t>& nodes)> make;
  bool unordered;  // some pairs have no order
};
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class ExpandedIndices : public OrderingCore, public ::testing::WithParamInterface<ShapeCase> {};

DynIndex leaf_value(int k) {
  const Value choices[] = {Value(std::int64_t{2}), Value(2.0), Value(-0.0), Value(std::int64_t{0}), Value(std::nan("")),
                           Value("a"), Value("b"), Value(true)};
  return DynIndex::value(choices[k]);
}
DynIndex leaf_name(int k) {
  return k == 0 ? DynIndex::attribute(AttributeName(std::int64_t{3})) : DynIndex::attribute(AttributeName(k == 1 ? "x" : "y"));
}

TEST_P(ExpandedIndices, AgreeWithEveryPairCompared) {
  std::vector<std::uint32_t> nodes;
  for (std::int64_t id : kIds) nodes.push_back(*find_node_address(graph, IdentifierRef::borrowed(Identifier(id))));
  std::uint64_t seed = 99;
  auto draw = [&](int n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  int unordered = 0, ordered_runs = 0;
  for (int round = 0; round < 300; ++round) {
    const auto n = static_cast<std::uint32_t>(2 + draw(30));
    std::vector<DynIndex> indices;
    std::vector<DynIndexView> views;
    views.reserve(n);
    LaneBatch batch;
    std::vector<std::int64_t> keys;
    for (std::uint32_t k = 0; k < n; ++k) {
      indices.push_back(GetParam().make(draw, nodes));
      views.push_back(resolve_dyn_index(indices.back(), graph));
      keys.push_back(draw(3));
      batch.push(IndexedElement<DynValue>{indices.back(), Part<DynValue>(DynValue::scalar_int(keys.back()))});
    }
    HeldLane lane(lane_parts_of<LaneKind::IndexedValue>());
    lane.append_visible(batch);

    // The lane's indices as the values of a sort: admitted when every index is of the first's domain.
    const Slice slice{static_cast<std::uint32_t>(draw(2)), n};
    bool admitted = true;
    for (std::uint32_t i = slice.begin; i < slice.end; ++i)
      admitted &= same_dyn_index_domain(views[i], views[slice.begin]);
    if (admitted) {
      HeldValues values;
      for (const DynIndexView& view : views) values.push(DynValue::index(view));
      std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
      for (std::uint32_t i = slice.begin; i < slice.end && !expected; ++i)
        for (std::uint32_t k = i + 1; k < slice.end && !expected; ++k)
          if (compare_dyn_index(views[i], views[k]) == PartialOrder::Incomparable) expected = {i, k};
      unordered += expected.has_value();
      EXPECT_EQ(find_unsortable_pair(values, slice), expected) << "round " << round;
    }

    // Ties of the Int keys by index.
    std::vector<std::uint32_t> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
    for (std::uint32_t from = 0; from < n;) {
      std::uint32_t to = from;
      while (to < n && keys[expected[to]] == keys[expected[from]]) ++to;
      bool sortable = true;
      for (std::uint32_t i = from; i < to; ++i)
        for (std::uint32_t k = from; k < to; ++k)
          sortable &= same_dyn_index_domain(views[expected[i]], views[expected[from]]) &&
                      compare_dyn_index(views[expected[i]], views[expected[k]]) != PartialOrder::Incomparable;
      if (sortable) {
        ordered_runs += to - from > 1;
        std::stable_sort(expected.begin() + from, expected.begin() + to, [&](auto a, auto b) {
          return compare_dyn_index(views[a], views[b]) == PartialOrder::Less;
        });
      }
      from = to;
    }
    EXPECT_EQ(order_by_keys(lane.values(), {0, n}, &lane, graph, "stop"), expected) << "round " << round;
  }
  EXPECT_EQ(unordered > 0, GetParam().unordered);
  EXPECT_GT(ordered_runs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExpandedIndices,
    ::testing::Values(
        // A node's attributes; a name of another kind now and then.
        ShapeCase{"node_attribute",
                  [](const auto& draw, const auto& nodes) {
                    return DynIndex::expanded(DynIndex::node(nodes[draw(3)]), leaf_name(draw(8) == 0 ? 0 : 1 + draw(2)));
                  },
                  true},
        // Children absent, or of two domains: a pair without order only where the parents are equal.
        ShapeCase{"absent_children",
                  [](const auto& draw, const auto& nodes) {
                    const int child = draw(4);
                    return DynIndex::expanded(DynIndex::node(nodes[draw(2)]),
                                              child == 0   ? std::nullopt
                                              : child == 1 ? std::optional(leaf_name(1 + draw(2)))
                                                           : std::optional(DynIndex::positional(draw(3))));
                  },
                  true},
        // Pairs within pairs, values of several kinds (Int 2 meets Float 2.0, NaN meets NaN only).
        ShapeCase{"nested_values",
                  [](const auto& draw, const auto& nodes) {
                    auto inner = DynIndex::expanded(DynIndex::boolean(draw(2) == 1),
                                                    draw(5) == 0 ? std::nullopt : std::optional(leaf_value(draw(8))));
                    return DynIndex::expanded(std::move(inner), DynIndex::node(nodes[draw(2)]));
                  },
                  true},
        // Numbers only: every pair has an order.
        ShapeCase{"numbers", [](const auto& draw, const auto&) {
                    return DynIndex::expanded(leaf_value(draw(4)), DynIndex::expanded(DynIndex::positional(draw(2)),
                                                                                       leaf_value(draw(2))));
                  },
                  false}),
    [](const auto& info) { return info.param.name; });

// Long slices of Ints or Floats of many spans (so one to eight passes, digits
// of a byte and wider, few pieces and many): the order a stable sort gives.
struct LongOrderCase {
  std::string name;
  std::uint32_t count;
  std::function<Value(std::uint64_t bits)> cell;  // from a draw of 64 random bits
};
void PrintTo(const LongOrderCase& c, std::ostream* out) { *out << c.name; }

class LongOrders : public OrderingCore, public ::testing::WithParamInterface<LongOrderCase> {};

TEST_P(LongOrders, AreThoseOfAStableSort) {
  const LongOrderCase& c = GetParam();
  std::uint64_t seed = 0x2545F4914F6CDD1DULL ^ c.count;
  HeldValues held;
  std::vector<Value> values;
  for (std::uint32_t k = 0; k < c.count; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    values.push_back(c.cell(seed ^ (seed >> 29)));
    held.push(DynValue::scalar(value_view(values.back())));
  }
  auto number = [&](std::uint32_t k) {
    return values[k].kind() == ValueKind::Int ? static_cast<long double>(values[k].as_int())
                                              : static_cast<long double>(values[k].as_float());
  };
  for (Slice slice : {Slice{0, c.count}, Slice{7, c.count - 3}}) {
    std::vector<std::uint32_t> expected(slice.end - slice.begin);
    std::iota(expected.begin(), expected.end(), slice.begin);
    std::stable_sort(expected.begin(), expected.end(), [&](auto a, auto b) { return number(a) < number(b); });
    EXPECT_EQ(order_by_keys(held, slice, nullptr, graph, "stop"), expected) << slice.begin;
  }
}

Value bits_int(std::uint64_t bits, int width) { return Value(static_cast<std::int64_t>(bits >> (64 - width))); }

INSTANTIATE_TEST_SUITE_P(
    Spans, LongOrders,
    ::testing::Values(
        LongOrderCase{"nine_bits", 70'000, [](std::uint64_t b) { return bits_int(b, 9); }},
        LongOrderCase{"twelve_bits", 70'000, [](std::uint64_t b) { return bits_int(b, 12); }},
        LongOrderCase{"thirty_bits", 70'000, [](std::uint64_t b) { return bits_int(b, 30); }},
        LongOrderCase{"whole_words", 70'000, [](std::uint64_t b) { return Value(static_cast<std::int64_t>(b)); }},
        // Many ties in a wide span: the passes keep them in slice order.
        LongOrderCase{"ties_far_apart", 70'000,
                      [](std::uint64_t b) { return Value((b % 7 == 0 ? std::int64_t{1} << 50 : -3) + static_cast<std::int64_t>(b >> 61)); }},
        LongOrderCase{"floats", 70'000,
                      [](std::uint64_t b) {
                        return Value(b % 9 == 0 ? (b % 2 ? 0.0 : -0.0) : static_cast<double>(b >> 11) * 0x1p-53 - 0.25);
                      }},
        LongOrderCase{"many_pieces_whole_words", 300'000, [](std::uint64_t b) { return Value(static_cast<std::int64_t>(b)); }},
        LongOrderCase{"many_pieces_twenty_bits", 300'000, [](std::uint64_t b) { return bits_int(b, 20); }}),
    [](const auto& info) { return info.param.name; });

// A long lane handed out in an order, read by a consumer that asks for full
// batches, a short one now and then, or skips: every element in order, once.
struct ReadCase {
  std::string name;
  std::function<std::uint64_t(std::size_t call)> capacity;  // per call; 0 skips 1000 elements
};

class LongOrderedReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LongOrderedReads, HandOutEveryElementInOrder) {
  constexpr std::uint32_t n = 100'003;  // a few windows gathered ahead and a short tail
  HeldLane lane(lane_parts_of<LaneKind::BareValue>());
  std::int64_t* cells = lane.start_cells(ColumnType::Int, n);
  for (std::uint32_t i = 0; i < n; ++i) cells[i] = 3 * std::int64_t{i};
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>((std::uint64_t{k} * 7919) % n);
  const std::vector<std::uint32_t> expected = order;
  OrderedLaneStream<LaneKind::BareValue> stream(std::move(lane), std::move(order));
  std::size_t at = 0;
  LaneBatch batch;
  for (std::size_t call = 0;; ++call) {
    const std::uint64_t capacity = GetParam().capacity(call);
    if (capacity == 0) {
      const std::uint64_t left = stream.advance_by(1000);
      at += 1000 - left;
      continue;
    }
    if (!stream.next_batch(batch, capacity)) break;
    ASSERT_LE(batch.size, capacity);
    const std::int64_t* got = batch.values.cells<ColumnType::Int>();
    for (std::uint32_t k = 0; k < batch.size; ++k, ++at) ASSERT_EQ(got[k], 3 * std::int64_t{expected[at]}) << at;
  }
  EXPECT_EQ(at, n);
}

INSTANTIATE_TEST_SUITE_P(
    Consumers, LongOrderedReads,
    ::testing::Values(ReadCase{"full_batches", [](std::size_t) { return std::uint64_t{kBatch}; }},
                      ReadCase{"short_now_and_then",
                               [](std::size_t call) { return std::uint64_t{call % 97 == 5 ? 100u : kBatch}; }},
                      ReadCase{"skips_now_and_then",
                               [](std::size_t call) { return std::uint64_t{call % 150 == 7 ? 0u : kBatch}; }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query::testing
