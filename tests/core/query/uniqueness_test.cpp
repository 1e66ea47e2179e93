// Lane keys and the uniqueness stages over hand-made lanes: the seeded hash
// against SipHash-1-3 over the same bytes, equal numbers meeting, unique,
// n_unique, mode and is_duplicated with their failures, entity references by
// the entity they name, drop_duplicates keeping first indices, and duplicate
// marks handed out in parts, of failures only too.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "core/hash/siphash.hpp"
#include "hand_lanes.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query::testing {
namespace {

using Id = OperationId;
using L = LaneKind;

// The byte string spells out what the writes must feed in: integers with their low byte first, so
// 0x1716151413121110 becomes 0x10 to 0x17. The leading single byte shifts what follows off the
// eight-byte words SipHash reads, so the hasher has to join words across writes.
TEST(LaneHasher, IsSipHashOfTheBytesWrittenHoweverSplit) {
  const SipKeys keys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::string text = "membership of a lane value";
  std::string bytes;
  bytes += '\x07';
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(0x10 + i);
  bytes += text;
  // A text is closed by a 0xFF byte, which valid UTF-8 cannot contain; without it "ab" then "c"
  // would feed the same bytes as "a" then "bc".
  bytes += '\xFF';
  bytes.append({'\x01', '\x02', '\x03', '\x04'});
  LaneHasher h(LaneHasher::keyed(keys.k0, keys.k1), 0);
  h.write_u8(7);
  h.write_u64(0x1716151413121110ULL);
  h.write_text(text);
  h.write_u32(0x04030201);
  EXPECT_EQ(h.finish(), siphash13(keys, bytes.data(), bytes.size()));
}

TEST(LaneKeyHash, EqualValuesHashAlike) {
  // One hasher serves the comparisons below, since two separately made ones disagree even on equal
  // values.
  const LaneKeyHash hash;
  const LaneKeyEq eq;
  // A NaN with other bits than std::nan(""). Built-in == holds NaN unequal even to itself, so hash
  // and equality both need a rule that makes NaNs one key.
  const double other_nan = std::bit_cast<double>(0x7FF8000000000001ULL);
  EXPECT_EQ(hash(DynValue::scalar_int(3)), hash(DynValue::scalar_float(3.0)));
  EXPECT_EQ(hash(IntProbe{3}), hash(FloatProbe{3.0}));
  EXPECT_TRUE(eq(DynValue::scalar_int(3), FloatProbe{3.0}));
  EXPECT_FALSE(eq(DynValue::scalar_int(3), FloatProbe{3.5}));
  EXPECT_EQ(hash(FloatProbe{std::nan("")}), hash(FloatProbe{other_nan}));
  EXPECT_TRUE(eq(DynValue::scalar_float(std::nan("")), FloatProbe{other_nan}));
  // The two zeros differ in their sign bit but compare equal, so hashing the raw bits of the float
  // would split them.
  EXPECT_EQ(hash(FloatProbe{-0.0}), hash(IntProbe{0}));
  EXPECT_EQ(hash(TextProbe{"a"}), hash(DynValue::scalar_text("a")));
  EXPECT_EQ(hash(BatchTextProbe{"a"}), hash(DynValue::scalar_text("a")));
  EXPECT_TRUE(eq(DynValue::scalar_text("a"), BatchTextProbe{"a"}));
  EXPECT_FALSE(eq(DynValue::scalar_text("1"), IntProbe{1}));
  // Each set draws its own key.
  EXPECT_NE(LaneKeyHash()(IntProbe{3}), LaneKeyHash()(IntProbe{3}));
}

// A text of a batch's store enters a set as a copy: the store is written over
// for the next batch, and the key keeps its bytes.
TEST(LaneKeySet, MadeTextKeysOutliveTheirBatchStore) {
  // Kept texts live in keep, which is declared before the set and so destroyed after it; the keys
  // would otherwise view freed bytes.
  TextStore batch, keep;
  LaneKeySet set;
  EXPECT_TRUE(insert_key(set, BatchTextProbe{batch.copy("first")}, keep));
  // The second copy of the text lies elsewhere in the store, so it is the bytes and not the
  // address that make it a repeat.
  EXPECT_FALSE(insert_key(set, BatchTextProbe{batch.copy("first")}, keep));
  batch.clear();
  // As long as "first", so it can land on the bytes that text occupied. A key still viewing the
  // batch would now read "xxxxx".
  const std::string_view reused = batch.copy("xxxxx");
  EXPECT_FALSE(set.contains(BatchTextProbe{reused}));
  EXPECT_TRUE(set.contains(TextProbe{"first"}));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->text_payload(), "first");
}

TEST(MembershipLiterals, EqualListsAreEqualNodesThatHashAlike) {
  // Builds the same is_in expression around a given list, so two results can differ in the
  // literals alone.
  auto set_of = [](std::vector<DynValueOwned> values) {
    DynExpressionHandle ages = call(all_nodes_expression(), "attribute", {attribute_name("age")});
    return call(ages, "is_in", {DynArgument::literal_values(std::move(values))});
  };
  auto hash = [](const DynExpressionHandle& h) {
    Hasher hasher;
    h.root()->dyn_hash(hasher);
    return hasher.finish();
  };
  // The lists differ in number kind and in the sign of the NaN: 2 against 2.0, NaN against -NaN.
  // Nodes that compare equal must also hash alike, or a hashed lookup would miss one of them.
  auto a = set_of({DynValueOwned::scalar(Value(std::int64_t{2})), DynValueOwned::scalar(Value(std::nan("")))});
  auto b = set_of({DynValueOwned::scalar(Value(2.0)), DynValueOwned::scalar(Value(-std::nan("")))});
  EXPECT_TRUE(a.root()->dyn_eq(*b.root()));
  EXPECT_EQ(hash(a), hash(b));
  // The text "2" is not the number 2.
  EXPECT_NE(hash(a), hash(set_of({DynValueOwned::scalar(Value("2"))})));
}

// Drives one stage at a time straight from the operation table, without building an expression,
// and turns results into texts so that values, marks and failures compare as plain strings.
class Uniqueness : public HandLanes {
 protected:
  // Positions as the index: the cells of an ordered indexed lane.
  DynLane indexed(const std::vector<Cell>& cells) {
    std::vector<IndexedElement<DynValue>> elements;
    for (std::size_t i = 0; i < cells.size(); ++i) elements.push_back({DynIndex::positional(i), part(cells[i])});
    return DynLane::make<L::IndexedValue, Arity::Ordered>(
        std::make_unique<VectorStream<IndexedElement<DynValue>>>(std::move(elements)));
  }
  // A negative cell is a failure, 0 is false and other numbers are true: {1, -1, 0} gives true,
  // failure, false.
  DynLane masks(const std::vector<int>& cells) {
    std::vector<Part<Mask>> parts;
    for (int c : cells) parts.push_back(c < 0 ? Part<Mask>::failed_with(failed()) : Part<Mask>(c != 0));
    return DynLane::make<L::BareMask, Arity::Ordered>(std::make_unique<VectorStream<Part<Mask>>>(std::move(parts)));
  }
  // The kind picks the table entry and must be the kind of the input lane, not of the result. The
  // input is used up, so a test that applies two stages makes its lane twice.
  DynLane apply(Id id, L kind, DynLane input) {
    auto out = operation_row(id).lanes[static_cast<int>(kind)].apply[0](EvalContext{*record.state}, OperationPayload{},
                                                                         std::move(input), EvaluatedOperands{});
    EXPECT_TRUE(out.ok());
    return std::move(out).value();
  }
  static std::string text(const Part<DynValue>& p) {
    if (p.failed()) return "the failure";
    std::string out;
    dyn_value_display(p.value(), out);
    // An integer 1 and a float 1.0 both display as "1". The suffix shows which of two equal values
    // a stage kept.
    if (p.value().role() == ValueRole::Scalar && p.value().scalar_kind() == ValueKind::Float) out += " (Float)";
    return out;
  }
  static std::string text(const Part<Mask>& p) { return p.failed() ? "the failure" : p.value() ? "true" : "false"; }
  template <L K>
  static std::vector<std::string> texts(DynLane lane) {
    std::vector<std::string> out;
    auto stream = std::move(lane).unwrap<K, Arity::Ordered>();
    for (auto& e : drain(*stream)) {
      if constexpr (LaneTraits<K>::indexed) out.push_back(std::to_string(e.index.position()) + " " + text(e.part));
      else out.push_back(text(e));
    }
    return out;
  }
  // The count comes as one definite element and not as a stream, so a failure in the input shows
  // up as the count itself.
  std::string unique_count(DynLane lane, L kind) {
    return text(apply(Id::UniqueCount, kind, std::move(lane)).unwrap<L::BareValue, Arity::Definite>());
  }
};

using Texts = std::vector<std::string>;

TEST_F(Uniqueness, UniqueKeepsTheFirstOfEachValueAndEveryFailure) {
  // The 2.0 goes because the integer 2 came before it. Failures are not merged: both stay, each at
  // its own place.
  EXPECT_EQ(texts<L::BareValue>(apply(Id::Unique, L::BareValue, values({n(1), n(2), n(1), kFail, x(2.0), n(3), kFail}))),
            (Texts{"1", "2", "the failure", "3", "the failure"}));
  // The first occurrence represents its value, so -0.0 survives as a float and the later integer 0
  // goes. The text "0" remains a value of its own.
  EXPECT_EQ(texts<L::BareValue>(apply(Id::Unique, L::BareValue, values({x(NAN), x(-0.0), x(-NAN), n(0), s("0")}))),
            (Texts{"NaN (Float)", "-0 (Float)", "\"0\""}));
  EXPECT_EQ(texts<L::BareMask>(apply(Id::Unique, L::BareMask, masks({1, 1, -1, 0, 1}))),
            (Texts{"true", "the failure", "false"}));
}

TEST_F(Uniqueness, DropDuplicatesKeepsTheIndexOfTheFirstOccurrence) {
  // Indices are carried over and not renumbered: position 1 is missing from the result.
  EXPECT_EQ(texts<L::IndexedValue>(apply(Id::DropDuplicates, L::IndexedValue, indexed({s("a"), s("a"), kFail, s("b")}))),
            (Texts{"0 \"a\"", "2 the failure", "3 \"b\""}));
}

TEST_F(Uniqueness, UniqueCountCountsEquivalentValuesOnce) {
  EXPECT_EQ(unique_count(values({n(1), x(1.0), n(2)}), L::BareValue), "2");
  // An empty lane counts 0 and does not fail.
  EXPECT_EQ(unique_count(values({}), L::BareValue), "0");
  EXPECT_EQ(unique_count(values({n(1), kFail, n(2)}), L::BareValue), "the failure");
  EXPECT_EQ(unique_count(masks({1, 1, 0}), L::BareMask), "2");
  // Numbers meet as the integer they equal, if any, as the record's equality has it.
  EXPECT_EQ(unique_count(values({n(INT64_MAX), x(9223372036854775808.0)}), L::BareValue), "1");
  // 2^53 + 1 has no exact double and would round to 2^53. Comparing both as doubles would merge
  // the two; compared as integers they stay apart.
  EXPECT_EQ(unique_count(values({n((std::int64_t{1} << 53) + 1), x(9007199254740992.0)}), L::BareValue), "2");
  // Three values remain: 2.5, then 2 with 2.0, then -0.0 with 0.
  EXPECT_EQ(unique_count(values({x(2.5), x(2.5), n(2), x(2.0), x(-0.0), n(0)}), L::BareValue), "3");
  EXPECT_EQ(unique_count(values({x(2.5), x(2.0), x(NAN), x(-NAN)}), L::BareValue), "3");
}

TEST_F(Uniqueness, ModeKeepsEveryTopValueOnceInFirstAppearanceOrder) {
  auto mode = [&](std::vector<Cell> cells) { return texts<L::BareValue>(apply(Id::Mode, L::BareValue, values(cells))); };
  // "a" reaches a count of two before "b" does, but "b" appeared first and so leads. "c" occurs
  // once and is left out.
  EXPECT_EQ(mode({s("b"), s("a"), s("a"), s("b"), s("c")}), (Texts{"\"b\"", "\"a\""}));
  // 1.0 and 1 count together as two, and the float, being first, stands for both.
  EXPECT_EQ(mode({x(1.0), n(1), n(2)}), (Texts{"1 (Float)"}));
  EXPECT_EQ(mode({}), Texts{});
  // A failure takes over the whole result, and two of them still leave one element.
  EXPECT_EQ(mode({n(1), kFail, n(1), kFail}), (Texts{"the failure"}));
  // With one occurrence each, both masks are top values.
  EXPECT_EQ(texts<L::BareMask>(apply(Id::Mode, L::BareMask, masks({0, 1}))), (Texts{"false", "true"}));
  EXPECT_EQ(texts<L::BareMask>(apply(Id::Mode, L::BareMask, masks({1, 0, 1}))), (Texts{"true"}));
}

TEST_F(Uniqueness, IsDuplicatedMarksEveryOccurrenceOfARepeatedValue) {
  EXPECT_EQ(texts<L::BareMask>(apply(Id::IsDuplicated, L::BareValue, values({n(1), n(2), kFail, x(1.0)}))),
            (Texts{"true", "false", "the failure", "true"}));
  EXPECT_EQ(texts<L::BareMask>(apply(Id::IsDuplicated, L::BareMask, masks({1, 0, 0}))), (Texts{"false", "true", "true"}));
  EXPECT_EQ(texts<L::IndexedMask>(apply(Id::IsDuplicated, L::IndexedValue, indexed({s("a"), kFail, s("a")}))),
            (Texts{"0 true", "1 the failure", "2 true"}));
}

TEST_F(Uniqueness, DuplicateMarksAreHandedOutInPartsToo) {
  std::vector<Cell> cells;
  // Values 0 to 299 come twice each, 300 apart, so every mark is true.
  for (int i = 0; i < 600; ++i) cells.push_back(n(i % 300));
  auto stream = apply(Id::IsDuplicated, L::BareValue, values(cells)).unwrap<L::BareMask, Arity::Ordered>();
  EXPECT_EQ(stream->size_hint().lower, 600u);
  EXPECT_EQ(text(*stream->next()), "true");
  // advance_by returns the steps it could not take. One element pulled and 300 skipped leave 299
  // of 600; on the drained stream all 5 steps are left over.
  EXPECT_EQ(stream->advance_by(300), 0u);
  EXPECT_EQ(stream->size_hint().lower, 299u);
  EXPECT_EQ(drain(*stream).size(), 299u);
  EXPECT_EQ(stream->advance_by(5), 5u);
}

TEST_F(Uniqueness, EntityReferencesAreTheSameWhenTheyNameTheSameEntity) {
  // A function and not a lane, because applying a stage uses its lane up.
  auto references = [&] {
    std::vector<Part<DynValue>> parts;
    for (DynIndex index :
         {DynIndex::node(0), DynIndex::node(1), DynIndex::node(0), DynIndex::edge(0), DynIndex::group(1)})
      parts.emplace_back(DynValue::entity(EntityRef{std::move(index), &*record.state}));
    return DynLane::make<L::BareValue, Arity::Ordered>(
        std::make_unique<VectorStream<Part<DynValue>>>(std::move(parts)));
  };
  // The kind of entity counts as well as its number: node 0 and edge 0 differ, as do node 1 and
  // group 1. Of the five references only the two to node 0 meet, leaving four.
  EXPECT_EQ(unique_count(references(), L::BareValue), "4");
  EXPECT_EQ(texts<L::BareMask>(apply(Id::IsDuplicated, L::BareValue, references())),
            (Texts{"true", "false", "true", "false", "false"}));
}

// A lane of failures only has no key to count: pulled one by one, each mark is its failure.
TEST_F(Uniqueness, DuplicateMarksOfFailuresOnlyAreHandedOutInPartsToo) {
  // Inside the loop n is the lane length and hides the helper n() that makes integer cells.
  for (std::size_t n : {2u, 300u}) {
    SCOPED_TRACE(n);
    const std::vector<Cell> cells(n, kFail);
    auto bare = apply(Id::IsDuplicated, L::BareValue, values(cells)).unwrap<L::BareMask, Arity::Ordered>();
    EXPECT_EQ(text(*bare->next()), "the failure");
    // Equal failures are not folded together: one mark was pulled, n - 1 remain.
    EXPECT_EQ(drain(*bare).size(), n - 1);
    auto keyed = apply(Id::IsDuplicated, L::IndexedValue, indexed(cells)).unwrap<L::IndexedMask, Arity::Ordered>();
    EXPECT_EQ(text(keyed->next()->part), "the failure");
    auto masks_only =
        apply(Id::IsDuplicated, L::BareMask, masks(std::vector<int>(n, -1))).unwrap<L::BareMask, Arity::Ordered>();
    EXPECT_EQ(text(*masks_only->next()), "the failure");
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
