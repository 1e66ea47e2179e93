// Lanes evaluated in morsels against the same lanes in one pass: the same
// elements in the same order, failures where they were, and for folds the
// same answer, with failures in the first, a middle and the last morsel, at
// leaf edges, and leaves emptied or thinned out between them.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/quorvel/state/entity_mutations.hpp"
#include "fixture.hpp"
#include "hand_lanes.hpp"
#include "query/dynamic/stored_lane.hpp"
#include "query/evaluation_cache.hpp"
#include "query/expressions/cache.hpp"
#include "query/morsels.hpp"
#include "query/operations/lanes/fold_merge.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query::testing {
namespace {

constexpr std::int64_t kNodes = 2600;

bool in(std::int64_t i, std::initializer_list<std::int64_t> set) { return std::find(set.begin(), set.end(), i) != set.end(); }

// Ages missing at the first node, at leaf edges and at the last node, a text
// age at 700; scores missing at 1500 only; `late` missing at the last node only,
// `early` at the first and at 1300; `whole` on every node, `ratio` a Float on
// every node. Edges: a ring, a chord from each node, parallel edges and self
// loops.
Quorvel spread_record() {
  StateRows rows;
  for (std::int64_t i = 0; i < kNodes; ++i) {
    AttributeMap a;
    if (!in(i, {0, 255, 256, 511, 1300, kNodes - 1})) a.emplace("age", i == 700 ? Value("x") : Value(i % 100));
    if (i != 1500) a.emplace("score", Value(i * 7 % 1000));
    if (i != kNodes - 1) a.emplace("late", Value(i));
    if (i != 0 && i != 1300) a.emplace("early", Value(i));
    a.emplace("flag", Value(i % 3 == 0));
    a.emplace("whole", Value(i % 50 - 20));
    a.emplace("ratio", Value(static_cast<double>(i) / 3.0));
    rows.nodes.push_back(NodeRow{NodeIndex(i), a});
  }
  for (std::int64_t i = 0; i < kNodes; ++i) {
    rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(i), NodeIndex((i + 1) % kNodes)});
    rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(i), NodeIndex(i * 7 % kNodes)});
    if (i % 5 == 0) rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(i), NodeIndex((i + 1) % kNodes)});
  }
  GraphState state = rozodudo::testing::make_state(rows);
  // A leaf emptied whole and the next one thinned out.
  for (std::uint32_t address = 1024; address < 1280; ++address) remove_node(state, NodeAddress{address});
  for (std::uint32_t address = 1280; address < 1536; address += 7) remove_node(state, NodeAddress{address});
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

DynExpressionHandle attribute(const char* name) {
  return call(all_nodes_expression(), "attribute", {attribute_name(name)});
}
DynExpressionHandle over(const char* name, std::int64_t threshold) {
  return call(attribute(name), "greater_than", {literal(Value(threshold))});
}
DynExpressionHandle neighbours() { return call(all_nodes_expression(), "via_neighbors", {EdgeDirectionArg{2}}); }
DynExpressionHandle dropped(const char* name) { return call(attribute(name), "on_error_drop"); }
DynExpressionHandle member_of(const char* name, std::vector<Value> members) {
  std::vector<DynValueOwned> owned;
  for (Value& v : members) owned.push_back(DynValueOwned::scalar(std::move(v)));
  return call(attribute(name), "is_in", {DynArgument::literal_values(std::move(owned))});
}

struct Case {
  const char* name;
  DynExpressionHandle (*make)();
  bool merges;  // whether the morsels merge exactly (else one pass answers)
};

const Case kCases[] = {
    {"read", [] { return attribute("age"); }, true},
    {"filter", [] { return call(all_nodes_expression(), "filter", {source(over("age", 50))}); }, true},
    {"keyed_product", [] { return call(attribute("age"), "multiply", {source(attribute("age"))}); }, true},
    {"two_conditions",
     [] {
       auto flag = call(attribute("flag"), "equal_to", {literal(Value(true))});
       return call(all_nodes_expression(), "filter", {source(call(over("age", 50), "and", {source(flag)}))});
     },
     true},
    {"filter_then_read", [] {
       auto kept = call(all_nodes_expression(), "filter", {source(over("score", 500))});
       return call(kept, "attribute", {attribute_name("age")});
     }, true},
    // Typed columns without failures: the morsels' columns joined in place,
    // the first morsels of the filter empty.
    {"read_without_failures", [] { return attribute("whole"); }, true},
    {"mask_without_failures", [] { return over("whole", 0); }, true},
    {"filter_early_morsels_empty",
     [] { return call(all_nodes_expression(), "filter", {source(over("late", 2000))}); }, true},
    {"sum_first_morsel_fails", [] { return call(attribute("early"), "sum"); }, true},
    {"sum_middle_morsel_fails", [] { return call(attribute("score"), "sum"); }, true},
    {"sum_last_morsel_fails", [] { return call(attribute("late"), "sum"); }, true},
    {"mean_last_morsel_fails", [] { return call(attribute("late"), "mean"); }, true},
    {"sum_dropped", [] { return call(dropped("score"), "sum"); }, true},
    {"mean_dropped", [] { return call(dropped("score"), "mean"); }, true},
    {"max_dropped", [] { return call(dropped("score"), "max"); }, true},
    {"min_dropped", [] { return call(dropped("score"), "min"); }, true},
    {"product_dropped", [] { return call(dropped("late"), "product"); }, true},
    {"count_filtered", [] { return call(call(all_nodes_expression(), "filter", {source(over("late", 2000))}), "count"); }, true},
    {"all_fails_first", [] { return call(over("age", -1), "all"); }, true},
    {"any_decides", [] { return call(over("late", 2000), "any"); }, true},
    {"all_decides", [] { return call(over("late", 5), "all"); }, true},
    // Read in place leaf by leaf where every node holds an Int; a leaf that
    // does not is read as a lane.
    {"sum_whole", [] { return call(attribute("whole"), "sum"); }, true},
    {"mean_whole", [] { return call(attribute("whole"), "mean"); }, true},
    {"max_whole", [] { return call(attribute("whole"), "max"); }, true},
    {"min_whole", [] { return call(attribute("whole"), "min"); }, true},
    {"product_whole", [] { return call(attribute("whole"), "product"); }, true},
    {"sum_missing_at_leaf_edges", [] { return call(attribute("age"), "sum"); }, true},
    // Lanes that start at a traversal split by their parents.
    {"neighbour_pairs", [] { return neighbours(); }, true},
    {"neighbour_ages", [] { return call(neighbours(), "attribute", {attribute_name("age")}); },
     true},
    {"neighbour_age_sum",
     [] { return call(call(call(neighbours(), "attribute", {attribute_name("whole")}), "on_error_drop"), "sum"); },
     true},
    {"neighbour_age_mean_fails",
     [] { return call(call(neighbours(), "attribute", {attribute_name("late")}), "mean"); },
     true},
    {"edges_of_filtered", [] {
       auto kept = call(all_nodes_expression(), "filter", {source(over("score", 500))});
       return call(kept, "via_edges", {EdgeDirectionArg{1}});
     }, true},
    // Membership: the set is the whole argument's in every morsel.
    {"in_span_edges", [] { return member_of("whole", {Value(-20), Value(29), Value(7)}); }, true},
    {"in_floats_against_ints", [] { return member_of("ratio", {Value(1), Value(3), Value(800)}); }, true},
    {"in_texts_and_failures", [] { return member_of("age", {Value("x"), Value("y")}); }, true},
    {"in_far_apart_ints", [] { return member_of("whole", {Value(-20), Value(INT64_MAX), Value(29)}); }, true},
    {"in_far_apart_against_floats",
     [] { return member_of("ratio", {Value(1), Value(3.0), Value(INT64_MIN), Value(800)}); }, true},
    {"in_empty", [] { return member_of("whole", {}); }, true},
    {"in_one", [] { return member_of("whole", {Value(-20)}); }, true},
    {"in_dropped_runs_fall_short", [] { return call(dropped("age"), "is_in", {source(attribute("whole"))}); }, true},
    {"in_whole_argument_lane",
     [] { return call(attribute("score"), "is_in", {source(attribute("ratio"))}); }, true},
    {"filter_in_whole_argument_lane", [] {
       auto kept = call(attribute("whole"), "is_in", {source(call(attribute("late"), "on_error_drop"))});
       return call(all_nodes_expression(), "filter", {source(kept)});
     }, true},
    // Missing attributes left unmade for the policy that reads them: at leaf
    // edges, in a leaf read dynamically (the text at 700), through references.
    {"missing_dropped", [] { return dropped("age"); }, true},
    {"missing_replaced", [] { return call(attribute("age"), "on_error_replace", {literal(Value(std::int64_t{5}))}); }, true},
    {"missing_replaced_by_null", [] { return call(attribute("score"), "on_error_replace", {literal(Value())}); }, true},
    {"missing_replaced_by_another_type", [] { return call(attribute("late"), "on_error_replace", {literal(Value("n"))}); }, true},
    {"missing_replaced_keeping_own_failures",
     [] { return call(attribute("age"), "on_error_replace", {source(attribute("early"))}); }, true},
    {"missing_dropped_counted", [] { return call(dropped("early"), "count"); }, true},
    {"neighbour_missing_dropped",
     [] { return call(call(neighbours(), "attribute", {attribute_name("age")}), "on_error_drop"); }, true},
    {"neighbour_missing_replaced",
     [] { return call(call(neighbours(), "attribute", {attribute_name("late")}), "on_error_replace", {literal(Value(std::int64_t{1}))}); },
     true},
    // A text among the ages takes the dynamic step: one pass answers.
    {"sum_with_text", [] { return call(dropped("age"), "sum"); }, false},
    {"float_mean", [] { return call(call(dropped("score"), "divide", {literal(Value(3.0))}), "mean"); }, false},
    // Float sums do not merge, but read in place they are one run in lane order.
    {"float_sum_in_place", [] { return call(attribute("ratio"), "sum"); }, true},
    {"float_mean_in_place", [] { return call(attribute("ratio"), "mean"); }, true},
    // A cached argument read alongside: each piece reads its run of the stored lane.
    {"cached_argument",
     [] { return call(attribute("age"), "multiply", {source(cache_expression(attribute("whole")))}); }, true},
};

class MorselTest : public ::testing::TestWithParam<std::tuple<Case, std::uint64_t>> {};

TEST_P(MorselTest, MorselsGiveWhatOnePassGives) {
  const auto& [c, size] = GetParam();
  static const Quorvel record = spread_record();
  const DynExpressionHandle handle = c.make();
  BoundSeries series(record, handle, shared_default_optimizer());
  auto lane = evaluate_series_lane(series);
  ASSERT_TRUE(lane.ok());
  const std::vector<std::string> one_pass = lines_of(materialize_result_lane(std::move(lane).value(), *record.state));

  auto morsels = evaluate_in_morsels(*handle.root(), *record.state, nullptr, MorselLimits{0, size});
  ASSERT_EQ(morsels.has_value(), c.merges);
  if (morsels) {
    ASSERT_TRUE(morsels->ok());
    EXPECT_EQ(lines_of(morsels->value()), one_pass);
  }
  auto whole = evaluate_series(series);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(lines_of(*whole), one_pass);
}

// A whole lane read in morsels (a gathering walk's input, a record's
// selection) hands out the elements of one pass, in its order.
TEST_P(MorselTest, WholeLanesReadInMorselsKeepTheirOrder) {
  const auto& [c, size] = GetParam();
  static const Quorvel record = spread_record();
  const DynExpressionHandle handle = c.make();
  BoundSeries series(record, handle, shared_default_optimizer());
  auto lane = evaluate_series_lane(series);
  ASSERT_TRUE(lane.ok());
  const std::vector<std::string> one_pass = lines_of(materialize_result_lane(std::move(lane).value(), *record.state));

  auto replayed = evaluate_lane_in_morsels(*handle.root(), EvalContext{*record.state}, MorselLimits{0, size});
  ASSERT_EQ(replayed.has_value(), handle.root()->splits_by_address(EntityKind::Node));
  if (!replayed) return;
  ASSERT_TRUE(replayed->ok());
  EXPECT_EQ(lines_of(materialize_result_lane(std::move(*replayed).value(), *record.state)), one_pass);
}

// A cached lane evaluated in pieces stores the whole inner lane and hands each
// piece its run of it: the elements of one pass, whether the cache was filled
// by the pieces or in one pass before, on the first evaluation and the next.
TEST_P(MorselTest, CachedLanesInMorselsGiveWhatOnePassGives) {
  const auto& [c, size] = GetParam();
  static const Quorvel record = spread_record();
  BoundSeries plain(record, c.make(), shared_default_optimizer());
  auto lane = evaluate_series_lane(plain);
  ASSERT_TRUE(lane.ok());
  const std::vector<std::string> one_pass = lines_of(materialize_result_lane(std::move(lane).value(), *record.state));

  for (bool filled_in_one_pass : {false, true}) {
    SCOPED_TRACE(filled_in_one_pass ? "filled in one pass" : "filled by the pieces");
    const DynExpressionHandle cached = cache_expression(c.make());
    BoundSeries series(record, cached, shared_default_optimizer());
    EvaluationCache* cache = series.optimized().cache.get();
    if (filled_in_one_pass) {
      auto whole = evaluate_series_lane(series);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(lines_of(materialize_result_lane(std::move(whole).value(), *record.state)), one_pass);
    }
    const ErasedNode& root = *series.optimized().handle.root();
    for (int round = 0; round < 2; ++round) {
      if (auto morsels = evaluate_in_morsels(root, *record.state, cache, MorselLimits{0, size})) {
        ASSERT_TRUE(morsels->ok());
        EXPECT_EQ(lines_of(morsels->value()), one_pass);
      }
      if (auto replayed = evaluate_lane_in_morsels(root, EvalContext{*record.state, cache}, MorselLimits{0, size})) {
        ASSERT_TRUE(replayed->ok());
        EXPECT_EQ(lines_of(materialize_result_lane(std::move(*replayed).value(), *record.state)), one_pass);
      }
    }
  }
}

// A run of a stored lane holds the elements of its leaves, however it is
// pulled or skipped.
TEST(StoredRuns, ARunEndsWithItsLeavesHoweverItIsPulled) {
  static const Quorvel record = spread_record();
  auto lane = attribute("whole").root()->evaluate(EvalContext{*record.state});
  ASSERT_TRUE(lane.ok());
  const StoredLane stored = StoredLane::store(std::move(lane).value());
  const ChunkSpan span{EntityKind::Node, nullptr, 0, 256, 768};
  auto addresses = [&](std::uint64_t skip, std::size_t capacity, std::uint64_t unskipped) {
    std::vector<std::uint32_t> out;
    DynLane run = stored.reopen(*record.state, &span);
    with_multiple_arity(run.arity(), [&]<Arity A>() {
      auto stream = std::move(run).template unwrap<LaneKind::IndexedValue, A>();
      EXPECT_EQ(stream->advance_by(skip), unskipped);
      LaneBatch batch;
      while (stream->next_batch(batch, capacity))
        for (std::uint32_t k = 0; k < batch.count(); ++k) out.push_back(batch.index.get(batch.position(k)).address());
    });
    return out;
  };
  std::vector<std::uint32_t> all;
  for (std::uint32_t a = 256; a < 768; ++a) all.push_back(a);
  for (std::size_t capacity : {1u, 100u, 256u}) {
    EXPECT_EQ(addresses(0, capacity, 0), all);
    EXPECT_EQ(addresses(300, capacity, 0), std::vector<std::uint32_t>(all.begin() + 300, all.end()));
    EXPECT_EQ(addresses(600, capacity, 88), std::vector<std::uint32_t>{});
  }
}

// Pulls of fewer elements than a batch holds take the replayed batches apart.
TEST(MorselLanes, ShortPullsGiveTheSameElements) {
  static const Quorvel record = spread_record();
  const DynExpressionHandle handle = attribute("age");
  auto pulled = [&](EvalResult lane, std::size_t capacity) {
    std::vector<std::string> out;
    DynLane evaluated = std::move(lane).value();
    with_multiple_arity(evaluated.arity(), [&]<Arity A>() {
      auto stream = std::move(evaluated).template unwrap<LaneKind::IndexedValue, A>();
      LaneBatch batch;
      while (stream->next_batch(batch, capacity)) {
        EXPECT_LE(batch.count(), capacity);
        FailureCursor failures(batch.failures);
        for (std::uint32_t k = 0; k < batch.count(); ++k) {
          const std::uint32_t p = batch.position(k);
          std::string line = std::to_string(batch.index.get(p).address());
          if (failures.at(p)) line += " failed";
          else dyn_value_display(batch.values.get(p), line += " ");
          out.push_back(std::move(line));
        }
      }
    });
    return out;
  };
  for (std::size_t capacity : {1u, 100u, 256u}) {
    auto replayed = evaluate_lane_in_morsels(*handle.root(), EvalContext{*record.state}, MorselLimits{0, 300});
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(pulled(std::move(*replayed), capacity), pulled(handle.root()->evaluate(EvalContext{*record.state}), capacity));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MorselTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(256, 300, 1000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Pieces run in whatever order the pool picks: a later piece that cannot merge
// must not stop an earlier one whose failure is the answer.
class PieceOrder : public HandLanes {};

TEST_F(PieceOrder, AnEarlierPieceStillAnswersWhenALaterOneGaveUpFirst) {
  for (bool later_first : {false, true}) {
    SCOPED_TRACE(later_first ? "later piece first" : "in order");
    std::unique_ptr<PieceFold> fold = new_piece_fold(OperationId::Sum, LaneKind::BareValue, 2);
    ASSERT_TRUE(fold);
    auto early = [&] { fold->fold_piece(0, *record.state, values({n(1), kFail, n(2)})); };
    auto text = [&] { fold->fold_piece(1, *record.state, values({n(3), s("x")})); };
    if (later_first) {
      text();
      early();
    } else {
      early();
      text();
    }
    std::optional<DynLane> merged = fold->finish();
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(lines_of(materialize_result_lane(std::move(*merged), *record.state)),
              std::vector<std::string>{"! " + failed()->text()});
  }
}

// Masks written run by run keep one pass's keys where some nodes have text
// keys (the key column turns general from there) and where the last leaf is
// not full.
TEST(MorselRuns, TextKeysAndPartLeavesGiveWhatOnePassGives) {
  for (std::int64_t text_every : {0, 700, 1}) {
    SCOPED_TRACE(text_every);
    StateRows rows;
    for (std::int64_t i = 0; i < 2000; ++i) {
      const bool text = text_every != 0 && i % text_every == text_every - 1;
      rows.nodes.push_back(NodeRow{text ? NodeIndex(std::string("t").append(std::to_string(i))) : NodeIndex(i),
                                   AttributeMap{{"whole", Value(i % 7)}}});
    }
    const Quorvel record = record_of(rows);
    const DynExpressionHandle handle = member_of("whole", {Value(1), Value(3)});
    BoundSeries series(record, handle, shared_default_optimizer());
    auto lane = evaluate_series_lane(series);
    ASSERT_TRUE(lane.ok());
    const std::vector<std::string> one_pass = lines_of(materialize_result_lane(std::move(lane).value(), *record.state));
    auto morsels = evaluate_in_morsels(*handle.root(), *record.state, nullptr, MorselLimits{0, 256});
    ASSERT_TRUE(morsels.has_value() && morsels->ok());
    EXPECT_EQ(lines_of(morsels->value()), one_pass);
  }
}

// A cache keeps the plan of how its state splits; another state, or other
// limits, never take it: a record with more leaves than the kept plan would
// lose its last ones, and a lane too small for the limits asked would split.
// A fold over a lane too small to split reads its leaves in place all the same.
TEST(MorselPlans, AKeptPlanServesOnlyItsStateAndLimits) {
  auto wholes = [](std::int64_t nodes) {
    StateRows rows;
    for (std::int64_t i = 0; i < nodes; ++i) rows.nodes.push_back(NodeRow{NodeIndex(i), attrs({{"whole", Value(i % 50 - 20)}})});
    return record_of(rows);
  };
  const Quorvel small = wholes(2600);
  const Quorvel large = wholes(3400);
  const DynExpressionHandle sum = call(attribute("whole"), "sum");
  auto one_pass = [&](const Quorvel& record) {
    auto lane = sum.root()->evaluate(EvalContext{*record.state});
    return lines_of(materialize_result_lane(std::move(lane).value(), *record.state));
  };
  EvaluationCache cache(small.state->version);
  for (const Quorvel* record : {&small, &small, &large}) {
    auto morsels = evaluate_in_morsels(*sum.root(), *record->state, &cache, MorselLimits{0, 256});
    ASSERT_TRUE(morsels.has_value());
    ASSERT_TRUE(morsels->ok());
    EXPECT_EQ(lines_of(morsels->value()), one_pass(*record));
  }
  EXPECT_NE(one_pass(small), one_pass(large));
  EXPECT_FALSE(evaluate_in_morsels(*attribute("whole").root(), *small.state, &cache, MorselLimits{1u << 20, 256}));
  auto alone = evaluate_in_morsels(*sum.root(), *small.state, &cache, MorselLimits{1u << 20, 256});
  ASSERT_TRUE(alone.has_value());
  ASSERT_TRUE(alone->ok());
  EXPECT_EQ(lines_of(alone->value()), one_pass(small));
}

// A lane past a morsel per thread is cut into as many morsels as the threads
// or a multiple of them, so that it takes no more rounds of the threads than
// full morsels would; a shorter one into a morsel per thread of at least the
// least size.
TEST(MorselLimits, MorselsComeInWholeRoundsOfThePool) {
  const MorselLimits limits;
  for (int width : {2, 3, 4, 7, 8, 12, 15, 16, 64}) {
    for (std::uint64_t total : {65'536ULL, 94'800ULL, 131'072ULL, 200'000ULL, 262'145ULL, 1'000'000ULL, 9'999'991ULL}) {
      SCOPED_TRACE(::testing::Message() << width << " threads, " << total << " entities");
      const std::uint64_t aim = morsel_aim(total, width, limits);
      ASSERT_GE(aim, limits.least_morsel_entities);
      ASSERT_LE(aim, limits.morsel_entities);
      const std::uint64_t morsels = (total + aim - 1) / aim;
      const std::uint64_t full = (total + limits.morsel_entities - 1) / limits.morsel_entities;
      const auto rounds = [&](std::uint64_t count) { return (count + width - 1) / width; };
      EXPECT_EQ(rounds(morsels), rounds(full));
      // The last round is more than half full: no round of a straggler or two.
      if (aim > limits.least_morsel_entities) {
        EXPECT_GT(morsels, (rounds(morsels) - 1) * width + (width - 1) / 2);
      }
    }
  }
  EXPECT_EQ(morsel_aim(1'000'000, 1, limits), limits.morsel_entities);
}

TEST(MorselLimits, SmallLanesAndLanesThatDoNotSplitStayInOnePass) {
  const Quorvel record = record_of({.nodes = {{1, attrs({{"age", Value(int64_t{25})}})}}});
  auto ages = attribute("age");
  EXPECT_FALSE(evaluate_in_morsels(*ages.root(), *record.state, nullptr).has_value());
  const Quorvel many = spread_record();
  for (const DynExpressionHandle& handle : {call(ages, "sort"), call(ages, "var"), call(ages, "median")})
    EXPECT_FALSE(evaluate_in_morsels(*handle.root(), *many.state, nullptr, MorselLimits{0, 256}).has_value());
}

}  // namespace
}  // namespace rozodudo::query::testing
