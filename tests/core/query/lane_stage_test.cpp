// Lane stages over hand-made lanes: the one-value folds with their failures and
// empty lanes, all and any, count over every arity, and the positional stages.
#include <gtest/gtest.h>

#include <algorithm>

#include "hand_lanes.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query::testing {
namespace {

using Id = OperationId;
using L = LaneKind;

// Runs single lane operations directly on hand-built lanes, with no expression around them. A test
// builds a lane from cells or a custom stream, `apply` passes it to the stage that the operation
// table holds for that lane kind, and the test unwraps the result with the kind and arity it
// expects. Parts are compared as text, so a value, its type and a failure can stand in one list.
// The stages read the graph state of the fixture's record. The last test calls `mean_of` on its
// own, as its count is far too large for a real lane.
class LaneStages : public HandLanes {
 protected:
  EvalResult apply(Id id, L kind, DynLane input, std::uint64_t count = 0) {
    OperationPayload payload;
    payload.count = count;
    return operation_row(id).lanes[static_cast<int>(kind)].apply[0](EvalContext{*record.state}, payload,
                                                                      std::move(input), EvaluatedOperands{});
  }
  // The shared fixture failure becomes a fixed phrase, so tests can tell a failure passed through
  // from one the operation made itself, which prints its message after "! ". Floats get a suffix
  // because 3.0 displays as "3", just like the Int 3.
  static std::string text(const Part<DynValue>& p) {
    if (p.failed()) return p.failure() == failed() ? "the failure" : "! " + p.failure()->text();
    std::string out;
    dyn_value_display(p.value(), out);
    if (p.value().role() == ValueRole::Scalar && p.value().scalar_kind() == ValueKind::Float) out += " (Float)";
    return out;
  }
  // The fold's answer: "absent", the value's text, or the failure.
  std::string fold(Id id, const std::vector<Cell>& cells) {
    auto out = apply(id, L::BareValue, values(cells));
    EXPECT_TRUE(out.ok());
    // Count has an answer even for an empty lane, so its result is Definite. The other folds
    // tested here unwrap as Single, whose element may be missing.
    if (id == Id::Count) return text(std::move(out).value().unwrap<L::BareValue, Arity::Definite>());
    auto element = std::move(out).value().unwrap<L::BareValue, Arity::Single>();
    return element ? text(*element) : "absent";
  }
  // Drains the lane to its end, so an endless source must first be cut short, as Take does below.
  // The lane must have Ordered arity.
  std::vector<std::string> stream_texts(DynLane lane) {
    std::vector<std::string> out;
    auto stream = std::move(lane).unwrap<L::BareValue, Arity::Ordered>();
    for (auto& p : drain(*stream)) out.push_back(text(p));
    return out;
  }
};

struct FoldCase {
  // Becomes part of the gtest test name, so it must be unique in the suite and hold no spaces or
  // punctuation.
  std::string name;
  Id id;
  std::vector<Cell> cells;
  std::string expected;
};

class Folds : public LaneStages, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(Folds, AnswerTheirOneElement) {
  const FoldCase& c = GetParam();
  EXPECT_EQ(fold(c.id, c.cells), c.expected);
}

// The sample variance divides by n - 1: for 1, 2, 3, 4 the mean is 2.5, the squared distances add
// up to 5, and 5 / 3 = 1.666…. The eight deviation values have mean 5 and squared distances of 32,
// giving sqrt(32 / 7) = 2.138…. In the ties, the Float suffix shows which of two equal values was
// kept. The mean of texts first joins them to "ab" and fails only when dividing by 2.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Folds,
    ::testing::Values(
        FoldCase{"SumOfNothing", Id::Sum, {}, "absent"},
        FoldCase{"SumConcatenatesTextsInOrder", Id::Sum, {s("a"), s("b"), s("c")}, "\"abc\""},
        FoldCase{"SumOfOneValueIsThatValue", Id::Sum, {s("a")}, "\"a\""},
        FoldCase{"SumOfIntAndTextFails", Id::Sum, {n(1), s("a")},
                 "! operation `Sum` failed: Cannot add `\"a\"` to `1`"
                 "\nhelp: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()"},
        FoldCase{"SumStopsAtTheFirstFailure", Id::Sum, {kFail, n(1)}, "the failure"},
        FoldCase{"SumOfIntsWraps", Id::Sum, {n(INT64_MAX), n(1)}, std::to_string(INT64_MIN)},
        FoldCase{"ProductOfNothing", Id::Product, {}, "absent"},
        FoldCase{"MaximumKeepsTheFirstOfEqualMaxima", Id::Maximum, {n(1), x(3.0), n(3)}, "3 (Float)"},
        FoldCase{"MinimumKeepsTheFirstOfEqualMinima", Id::Minimum, {n(2), x(1.0), n(1)}, "1 (Float)"},
        FoldCase{"MaximumOfIncomparableValues", Id::Maximum, {n(1), s("x")},
                 "! operation `Maximum` failed: cannot compare values `\"x\"` and `1`"
                 "\nhelp: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()"},
        FoldCase{"MeanOfIntsIsAFloat", Id::Mean, {n(1), n(2)}, "1.5 (Float)"},
        FoldCase{"MeanOfOneInt", Id::Mean, {n(3)}, "3 (Float)"},
        FoldCase{"MeanOfTextsFailsAtTheDivision", Id::Mean, {s("a"), s("b")},
                 "! operation `Mean` failed: Cannot divide `\"ab\"` by `2`"
                 "\nhelp: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()"},
        FoldCase{"VarianceOfOneValueIsAbsent", Id::Variance, {n(1)}, "absent"},
        FoldCase{"VarianceIsTheSampleVariance", Id::Variance, {n(1), n(2), n(3), n(4)}, "1.6666666666666667 (Float)"},
        FoldCase{"VarianceOfTextFails", Id::Variance, {n(1), s("a")},
                 "! operation `Variance` failed: cannot calculate variance of value `\"a\"`"
                 "\nhelp: narrow the values down first using is_int() or is_float()"},
        FoldCase{"StandardDeviationIsTheSampleDeviation", Id::StandardDeviation,
                 {n(2), n(4), n(4), n(4), n(5), n(5), n(7), n(9)}, "2.138089935299395 (Float)"},
        FoldCase{"StandardDeviationOfIntAndFloat", Id::StandardDeviation, {n(1), x(2.0)}, "0.7071067811865476 (Float)"},
        FoldCase{"CountOfNothingIsZero", Id::Count, {}, "0"},
        FoldCase{"CountStopsAtTheFailure", Id::Count, {n(1), kFail, n(2)}, "the failure"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaneStages, AllAndAnyStopAtTheDecidingMask) {
  // An empty optional in `masks` stands for a failed mask.
  auto answer = [&](Id id, std::vector<std::optional<bool>> masks) {
    std::vector<Part<Mask>> parts;
    for (auto m : masks) parts.push_back(m ? Part<Mask>(*m) : Part<Mask>::failed_with(failed()));
    auto out = apply(id, L::BareMask,
                     DynLane::make<L::BareMask, Arity::Unordered>(std::make_unique<VectorStream<Part<Mask>>>(std::move(parts))));
    auto p = std::move(out).value().unwrap<L::BareMask, Arity::Definite>();
    // The std::string in the first branch makes the whole expression a std::string; with plain
    // literals EXPECT_EQ would compare pointers.
    return p.failed() ? std::string("failure") : p.value() ? "true" : "false";
  };
  EXPECT_EQ(answer(Id::All, {}), "true");
  EXPECT_EQ(answer(Id::Any, {}), "false");
  // True does not decide All, so the failure is reached before the false behind it. In the next
  // case false comes first and the failure is never looked at.
  EXPECT_EQ(answer(Id::All, {true, std::nullopt, false}), "failure");
  EXPECT_EQ(answer(Id::All, {false, std::nullopt}), "false");
  EXPECT_EQ(answer(Id::Any, {false, std::nullopt, true}), "failure");
  EXPECT_EQ(answer(Id::Any, {true, std::nullopt}), "true");
}

TEST_F(LaneStages, CountOfSingleAndDefiniteLanesIsComputedInPlace) {
  auto count = [&](DynLane lane) { return text(std::move(apply(Id::Count, L::BareValue, std::move(lane))).value().unwrap<L::BareValue, Arity::Definite>()); };
  // A missing element counts 0 and a present one 1, but a failed element is handed on as the
  // failure instead of being counted.
  EXPECT_EQ(count(DynLane::make<L::BareValue, Arity::Single>(std::nullopt)), "0");
  EXPECT_EQ(count(DynLane::make<L::BareValue, Arity::Single>(part(n(7)))), "1");
  EXPECT_EQ(count(DynLane::make<L::BareValue, Arity::Definite>(part(kFail))), "the failure");
}

// Counts the elements its consumers pull.
class CountingStream final : public LaneStream<Part<DynValue>> {
 public:
  // Holds a reference, so the counter must outlive the stream; several streams may add to the same
  // one.
  explicit CountingStream(std::size_t& pulled) : pulled_(pulled) {}
  // Never reports an end, so only a consumer that stops by itself can finish. It counts what it
  // hands out, at most `kBatch` a call, not the capacity asked for.
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    out.clear();
    for (std::size_t i = 0; i < std::min(capacity, kBatch); ++i) out.push(Part<DynValue>(DynValue::scalar_int(1)));
    pulled_ += out.count();
    return true;
  }
  SizeHint size_hint() const override { return {}; }

 private:
  std::size_t& pulled_;
};

TEST_F(LaneStages, TakeAndFirstPullNoMoreThanTheyNeed) {
  std::size_t pulled = 0;
  // Each call makes a new stream over the same counter, so the expected totals add up: 0 after
  // taking none, 3 after taking three, then 4 once First has pulled one more.
  auto endless = [&] { return DynLane::make<L::BareValue, Arity::Ordered>(std::make_unique<CountingStream>(pulled)); };
  EXPECT_TRUE(stream_texts(std::move(apply(Id::Take, L::BareValue, endless(), 0)).value()).empty());
  EXPECT_EQ(pulled, 0u);
  EXPECT_EQ(stream_texts(std::move(apply(Id::Take, L::BareValue, endless(), 3)).value()).size(), 3u);
  EXPECT_EQ(pulled, 3u);
  auto first = std::move(apply(Id::First, L::BareValue, endless())).value().unwrap<L::BareValue, Arity::Single>();
  EXPECT_EQ(text(*first), "1");
  EXPECT_EQ(pulled, 4u);
}

TEST_F(LaneStages, PositionalStagesMoveFailuresLikeElements) {
  auto single = [&](Id id, std::vector<Cell> cells) {
    auto e = std::move(apply(id, L::BareValue, values(cells))).value().unwrap<L::BareValue, Arity::Single>();
    return e ? text(*e) : "absent";
  };
  EXPECT_EQ(single(Id::First, {kFail, n(5)}), "the failure");
  // Unlike the folds, Last passes over an earlier failure, and gives a failure only when that is
  // the final element.
  EXPECT_EQ(single(Id::Last, {kFail, n(5)}), "5");
  EXPECT_EQ(single(Id::Last, {n(5), kFail}), "the failure");
  EXPECT_EQ(single(Id::Last, {}), "absent");
  EXPECT_EQ(stream_texts(std::move(apply(Id::ReverseOrder, L::BareValue, values({n(1), kFail, n(3)}))).value()),
            (std::vector<std::string>{"3", "the failure", "1"}));
  auto shuffled = stream_texts(std::move(apply(Id::Shuffle, L::BareValue, values({n(1), kFail, n(3), n(4)}))).value());
  // Shuffle promises no order, so sorting leaves just the check that nothing was lost or doubled.
  // Digits sort before letters, which puts the failure last.
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, (std::vector<std::string>{"1", "3", "4", "the failure"}));
}

TEST_F(LaneStages, EnumerateNumbersFailuresInTheirPlace) {
  auto out = std::move(apply(Id::Enumerate, L::BareValue, values({n(7), kFail, n(9)}))).value();
  auto stream = std::move(out).unwrap<L::IndexedValue, Arity::Ordered>();
  std::vector<std::string> lines;
  // The failure uses up number 1; were it skipped, 9 would be numbered 1 instead of 2.
  for (auto& e : drain(*stream)) lines.push_back(std::to_string(e.index.position()) + " " + text(e.part));
  EXPECT_EQ(lines, (std::vector<std::string>{"0 7", "1 the failure", "2 9"}));
}

TEST_F(LaneStages, ASingleElementStreamYieldsItsElementOnce) {
  SingleElementStream<Part<DynValue>> one(part(n(4)));
  EXPECT_EQ(one.size_hint().upper, std::optional<std::uint64_t>(1));
  auto all = drain(one);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0]), "4");
  // The upper bound tracks what is left, falling from 1 to 0 once the element has been handed out.
  EXPECT_EQ(one.size_hint().upper, std::optional<std::uint64_t>(0));
  SingleElementStream<Part<DynValue>> none(std::nullopt);
  EXPECT_TRUE(drain(none).empty());
}

// A lane of 2^32 durations divides its sum by the whole count, not its low 32 bits.
TEST(MeanOf, DividesBySixtyFourBitCounts) {
  // The low 32 bits of 2^32 are all zero, so a count cut to 32 bits would divide by 0. The sum, 3
  // * 2^32 = 12884901888, fits in 64 bits and divides evenly to 3.
  const std::uint64_t count = std::uint64_t{1} << 32;
  auto mean = mean_of(Value(Duration{static_cast<std::int64_t>(3 * count), 0}), count);
  ASSERT_TRUE(mean.ok());
  EXPECT_EQ(mean.value().as_duration(), (Duration{3, 0}));
}

}  // namespace
}  // namespace rozodudo::query::testing
