/*
 * Checks that a cached expression evaluates its inner expression once per series, that a lane can
 * be stored and read again, and that entity queries over one record share its state. The cache
 * tests wrap a counting root in cache_expression, bind it to a record and evaluate the series,
 * then compare the printed lines and the counter shared through the fixture. The stored lane tests
 * skip expressions: they store a lane, change or consume what it came from, and reopen it against
 * a graph state. The last test compares the expressions, state and optimizer of separately built
 * queries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fixture.hpp"
#include "query/dynamic/stored_lane.hpp"
#include "query/expressions/cache.hpp"
#include "query/graph/presence_stream.hpp"

namespace rozodudo::query::testing {
namespace {

// A root that counts its evaluations and yields what `make` builds.
class CountingSource final : public ErasedNode {
 public:
  using Make = std::function<EvalResult(const GraphState&)>;
  // The counter is shared with the fixture, so a test can read it after the node has gone into an
  // expression handle.
  CountingSource(Make make, std::shared_ptr<std::atomic<int>> count)
      : ErasedNode(1), make_(std::move(make)), count_(std::move(count)) {}
  TypeId128 type_id() const override { return TypeId128{0xc0, 0x1}; }
  IdentityParts identity_parts() const override { return {}; }
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("Counting"); }
  EvalResult evaluate(const EvalContext& context) const override {
    // Counted before make_ runs, so an evaluation that ends in a failure is counted as well.
    ++*count_;
    return make_(context.graph);
  }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return {}; }

 private:
  Make make_;
  std::shared_ptr<std::atomic<int>> count_;
};

// Must describe the same lane that even_nodes builds, an unordered mask lane indexed by node,
// because counted() pairs the two in one handle.
LaneDescriptor node_masks() {
  return LaneDescriptor::lane(
      ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), ValueDescriptor::value(Domain::Mask)),
      Arity::Unordered);
}

// Every node with the mask "its address is even".
EvalResult even_nodes(const GraphState& graph) {
  // The elements are gathered into a vector first, so the lane owns them and does not depend on
  // the selector stream after the return.
  std::vector<IndexedElement<Mask>> elements;
  UnitStream nodes = new_selector_stream(graph, EntityKind::Node);
  while (auto node = nodes->next()) elements.push_back({node->index, Part<Mask>(node->index.address() % 2 == 0)});
  return DynLane::make<LaneKind::IndexedMask, Arity::Unordered>(
      std::make_unique<VectorStream<IndexedElement<Mask>>>(std::move(elements)));
}

class CacheTest : public ::testing::Test {
 protected:
  // Three nodes without attributes, hence the three lines the tests expect from a successful
  // evaluation.
  Quorvel record = record_of({.nodes = {{1, attrs({})}, {2, attrs({})}, {3, attrs({})}}});
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

  // Each call builds a new source node, but all of them add to the one fixture counter.
  DynExpressionHandle counted(CountingSource::Make make = even_nodes) {
    return pair_dynamic_handle(
        DynExpression{false, LaneKind::IndexedMask, Arity::Unordered, std::make_shared<CountingSource>(make, count)},
        node_masks());
  }
  // A failure becomes a single line starting with "! ", so failed and successful evaluations can
  // be compared with the same vector equality.
  std::vector<std::string> evaluated(const BoundSeries& series) {
    auto result = evaluate_series(series);
    if (!result.ok()) return {"! " + result.error()->text()};
    return lines_of(*result);
  }
};

TEST_F(CacheTest, ASeriesEvaluatedTwiceEvaluatesTheInnerExpressionOnce) {
  BoundSeries series(record, cache_expression(counted()), shared_default_optimizer());
  const auto first = evaluated(series);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(evaluated(series), first);
  // Still 1 after two evaluations: the second took the stored lane and did not reach the source.
  EXPECT_EQ(*count, 1);
  // another series over the same expression prepares a cache of its own
  BoundSeries other(record, series.expression(), shared_default_optimizer());
  EXPECT_EQ(evaluated(other), first);
  // The count goes from 1 to 2 although the expression is the same object, because cached results
  // belong to the series and not to the node.
  EXPECT_EQ(*count, 2);
}

TEST_F(CacheTest, OneCacheNodeUsedTwiceInAQueryIsEvaluatedOnce) {
  DynExpressionHandle cached = cache_expression(counted());
  // The same handle serves as receiver and as argument, so both sides of the "and" reach one cache
  // node.
  BoundSeries series(record, call(cached, "and", {source(cached)}), shared_default_optimizer());
  EXPECT_EQ(evaluated(series).size(), 3u);
  EXPECT_EQ(*count, 1);
}

TEST_F(CacheTest, TwoCachesOfOneExpressionAreEqualButCachedApart) {
  DynExpressionHandle inner = counted();
  DynExpressionHandle a = cache_expression(inner);
  DynExpressionHandle b = cache_expression(inner);
  // Structural equality does not tell the two cache nodes apart, and equal nodes must also hash
  // equal, as checked next.
  EXPECT_TRUE(a.root()->dyn_eq(*b.root()));
  Hasher ha, hb;
  a.root()->dyn_hash(ha);
  b.root()->dyn_hash(hb);
  EXPECT_EQ(ha.finish(), hb.finish());
  BoundSeries series(record, call(a, "and", {source(b)}), shared_default_optimizer());
  evaluated(series);
  // One evaluation for each cache node: the equality shown above does not make them share an
  // entry.
  EXPECT_EQ(*count, 2);
}

TEST_F(CacheTest, AFailureOfTheInnerExpressionIsStoredAndHandedOutAgain) {
  // The source returns an error instead of a lane. Its list of failing elements is empty, which
  // fits the 0 in the expected message.
  BoundSeries series(record, cache_expression(counted([](const GraphState&) -> EvalResult {
                       return Err{new_raised_failures("Raise", {})};
                     })),
                     shared_default_optimizer());
  const auto first = evaluated(series);
  EXPECT_TRUE(first.at(0).starts_with("! operation `Raise` failed: 0 failing element(s)"));
  EXPECT_EQ(evaluated(series), first);
  // The second, equal failure came from the cache, since the source ran only once.
  EXPECT_EQ(*count, 1);
}

TEST_F(CacheTest, ACacheStampedForAnotherStateYieldsTheMismatchFailure) {
  DynExpressionHandle cached = cache_expression(counted());
  // One more than the record's version, so the stamp cannot match the state that evaluate
  // receives.
  EvaluationCache cache(record.state->version + 1);
  auto output = cached.root()->evaluate(EvalContext{*record.state, &cache});
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error()->kind().name, "EvaluationCacheQuorvelMismatch");
  EXPECT_EQ(output.error()->operation(), "Cache");
  EXPECT_EQ(output.error()->text(),
            "operation `Cache` failed: the evaluation cache belongs to a different quorvel");
  // The mismatch is found before any work: nothing was stored and the source was not called.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(*count, 0);
}

TEST_F(CacheTest, TheFirstInsertionOfAKeyWins) {
  EvaluationCache cache(0);
  struct Entry final : CacheEntry {
    explicit Entry(int v) : value(v) {}
    TypeId128 type_id() const override { return TypeId128{1, 1}; }
    int value;
  };
  auto key = std::make_shared<const CacheKey>();
  EXPECT_EQ(cache.find(*key), nullptr);
  // insert returns a reference to the entry the cache holds for the key, which need not be the one
  // passed in.
  const CacheEntry& first = cache.insert(key, std::make_unique<Entry>(1));
  const CacheEntry& second = cache.insert(key, std::make_unique<Entry>(2));
  // The second insertion returns the first entry, whose value is still 1. References handed out
  // earlier therefore stay usable.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(static_cast<const Entry&>(second).value, 1);
  EXPECT_EQ(cache.find(*key), &first);
}

// ---- stored lanes ----

using Texts = std::vector<Part<DynValue>>;

// Appends one failed part after the texts, so a lane made from two texts has three elements. The
// texts are passed as views, which leaves their storage to the caller.
DynLane bare_texts(const std::vector<std::string_view>& texts) {
  Texts elements;
  for (std::string_view t : texts) elements.push_back(Part(DynValue::scalar_text(t)));
  elements.push_back(Part<DynValue>::failed_with(new_raised_failures("X", {})));
  return DynLane::make<LaneKind::BareValue, Arity::Ordered>(std::make_unique<VectorStream<Part<DynValue>>>(std::move(elements)));
}

// Takes the lane by value because unwrap consumes it. A failed part is written as "!", since it
// has no value to read.
std::vector<std::string> texts_of(DynLane lane) {
  std::vector<std::string> out;
  for (auto& part : drain(*std::move(lane).unwrap<LaneKind::BareValue, Arity::Ordered>()))
    out.push_back(part.failed() ? std::string("!") : std::string(part.value().as_scalar().text()));
  return out;
}

TEST_F(CacheTest, AStoredLaneOwnsItsTextsAndReopensAsOftenAsAsked) {
  std::string buffer = "annbob";
  // Both elements are views into buffer: the first three characters give "ann", the rest "bob".
  StoredLane stored = StoredLane::store(bare_texts({std::string_view(buffer).substr(0, 3), std::string_view(buffer).substr(3)}));
  // Overwrites the viewed characters with as many others, so a stored lane that had kept the views
  // would now yield "xxx" twice.
  buffer = "xxxxxx";
  const std::vector<std::string> expected{"ann", "bob", "!"};
  EXPECT_EQ(texts_of(stored.reopen(*record.state)), expected);
  // Draining the first reopened lane did not use up the stored one.
  EXPECT_EQ(texts_of(stored.reopen(*record.state)), expected);
}

TEST_F(CacheTest, IndexValuesKeepTheirTextsToo) {
  std::string buffer = "ann";
  Texts elements;
  // The index borrows its text from buffer too, so storing must copy texts nested inside an index
  // and not just scalar ones.
  elements.push_back(Part(DynValue::index(
      DynIndexView{IndexDomain::Node, DynIndexView::Payload(std::in_place_index<1>, IdentifierRef::borrowed_text(buffer))})));
  StoredLane stored = StoredLane::store(
      DynLane::make<LaneKind::BareValue, Arity::Ordered>(std::make_unique<VectorStream<Part<DynValue>>>(std::move(elements))));
  buffer = "xxx";
  auto parts = drain(*stored.reopen(*record.state).unwrap<LaneKind::BareValue, Arity::Ordered>());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<MaybeOwnedText>(parts[0].value().as_index().identifier()).view(), "ann");
}

TEST_F(CacheTest, AReopenedStreamSkipsAndCountsWithoutTouchingTheStoredLane) {
  StoredLane stored = StoredLane::store(bare_texts({"a", "b"}));
  auto stream = stored.reopen(*record.state).unwrap<LaneKind::BareValue, Arity::Ordered>();
  // Two texts and the failed part that bare_texts adds.
  EXPECT_EQ(stream->size_hint().upper, 3u);
  // Advancing by zero consumes nothing, so the next element is still "a".
  EXPECT_EQ(stream->advance_by(0), 0u);
  EXPECT_EQ(stream->next()->value().as_scalar().text(), "a");
  // advance_by returns the steps it could not take: after "a" two elements remain, and 5 - 2 = 3.
  EXPECT_EQ(stream->advance_by(5), 3u);
  EXPECT_EQ(stream->size_hint().upper, 0u);
  // A fresh stream starts at the beginning with all three elements, whatever the earlier one
  // consumed.
  EXPECT_EQ(texts_of(stored.reopen(*record.state)).size(), 3u);
}

TEST_F(CacheTest, EmptyAndAbsentLanesStayEmptyAndAbsent) {
  // Three different cases: a stream with no elements, a single lane holding nothing, and a
  // definite lane holding its one value. Each must come back in its own arity.
  StoredLane empty = StoredLane::store(
      DynLane::make<LaneKind::BareValue, Arity::Ordered>(std::make_unique<VectorStream<Part<DynValue>>>(Texts{})));
  EXPECT_EQ((empty.reopen(*record.state).unwrap<LaneKind::BareValue, Arity::Ordered>()->size_hint().upper), 0u);
  StoredLane absent = StoredLane::store(DynLane::make<LaneKind::BareMask, Arity::Single>(std::nullopt));
  EXPECT_FALSE((absent.reopen(*record.state).unwrap<LaneKind::BareMask, Arity::Single>().has_value()));
  StoredLane one = StoredLane::store(DynLane::make<LaneKind::BareMask, Arity::Definite>(Part<Mask>(true)));
  EXPECT_TRUE((one.reopen(*record.state).unwrap<LaneKind::BareMask, Arity::Definite>().value()));
}

TEST_F(CacheTest, EntityReferencesComeBackBoundToTheReadingState) {
  // A second state whose address goes into the reference, so the test can tell whether reopening
  // replaces it.
  GraphState other;
  StoredLane stored = StoredLane::store(DynLane::make<LaneKind::BareValue, Arity::Single>(
      Part(DynValue::entity(EntityRef{DynIndex::node(0), &other}))));
  auto element = stored.reopen(*record.state).unwrap<LaneKind::BareValue, Arity::Single>();
  ASSERT_TRUE(element.has_value());
  // The pointer is the state given to reopen, not the one the reference was stored with.
  EXPECT_EQ(element->value().as_entity().graph, record.state.get());
}

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

TEST(EntityQuery, TwoQueriesShareTheRecordAndOptimizerAndCompareEqual) {
  Quorvel record = record_of({.nodes = {{1, attrs({})}, {2, attrs({})}}});
  SeriesRef a = new_entity_query(record, EntityKind::Node);
  SeriesRef b = new_entity_query(record, EntityKind::Node);
  // The roots are separate objects, so the equality on the next line is structural and not a
  // comparison of pointers.
  EXPECT_NE(a->expression().root(), b->expression().root());
  EXPECT_TRUE(a->expression().root()->dyn_eq(*b->expression().root()));
  EXPECT_FALSE(a->expression().root()->dyn_eq(*new_entity_query(record, EntityKind::Edge)->expression().root()));
  // The query holds the record's state itself, not a copy.
  EXPECT_EQ(a->record().state.get(), record.state.get());
  EXPECT_EQ(a->optimizer(), b->optimizer());
  EXPECT_FALSE(a->is_optimized());
  EXPECT_EQ(expression_tree(a->expression()), "AllNodes");
  auto result = evaluate_series(*a);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(lines_of(*result), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace rozodudo::query::testing
