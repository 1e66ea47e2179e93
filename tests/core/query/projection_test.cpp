// Index expansion: children under expanded indices, failures as one element
// per parent, duplicate children refused, lazy pulls and the output arity.
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "core/quorvel/state/graph_state.hpp"
#include "query/dynamic/projection.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

// Value n gives the children 0..n-1 with values 10*k; -1 gives the children
// 5, 7, 5; -2 fails as a whole; -3 gives one child whose value failed.
struct Counting {
  // Points at the fixture's counter, so calls made through whatever copy of this functor the lane
  // holds still reach the test.
  int* calls;
  void operator()(const DynIndex*, const DynValue& value, Expansion& out) {
    // Counted before the branches, so a parent whose expansion fails still counts as one call.
    ++*calls;
    const std::int64_t n = value.as_scalar().as_int();
    // The repeated 5 is not next to the first one, so a check that compared only neighbours would
    // miss it.
    if (n == -1) {
      for (std::uint64_t c : {5, 7, 5}) out.add(DynIndex::positional(c), DynValue::scalar_int(1));
    } else if (n == -2) {
      out.fail(new_failure<EmptySplitDelimiterCause>("Test"));
    } else if (n == -3) {
      out.add_failed(DynIndex::positional(0), new_failure<EmptySplitDelimiterCause>("Test"));
    } else {
      // With n equal to 0 the loop adds nothing, which is a valid expansion and not a failure.
      for (std::int64_t k = 0; k < n; ++k) out.add(DynIndex::positional(k), DynValue::scalar_int(10 * k));
    }
  }
};

using Element = IndexedElement<DynValue>;

Element element(std::uint64_t position, std::int64_t value) {
  return {DynIndex::positional(position), Part<DynValue>(DynValue::scalar_int(value))};
}
// The operation name "Earlier" sets a failure already in the input apart from the "Test" failures
// that Counting raises itself.
Element failed(std::uint64_t position) {
  return {DynIndex::positional(position), Part<DynValue>::failed_with(new_failure<EmptySplitDelimiterCause>("Earlier"))};
}

// "parent/child=value", "parent/-!operation kind" per element.
std::vector<std::string> describe(std::vector<Element> elements) {
  std::vector<std::string> out;
  for (const Element& e : elements) {
    // Each element must carry an expanded index here, so this helper only suits the output of an
    // indexed expansion, not its input.
    const ExpandedIndex& pair = e.index.pair();
    // The child is absent when the failure stands for the whole parent, written "2/-", and present
    // when a single child's value failed, written "3/0".
    std::string line = std::to_string(pair.parent.position()) + "/" +
                       (pair.child ? std::to_string(pair.child->position()) : std::string("-"));
    if (e.part.failed())
      line.append("!").append(e.part.failure()->operation()).append(" ").append(e.part.failure()->kind().name);
    else
      line.append("=").append(std::to_string(e.part.value().as_scalar().as_int()));
    out.push_back(line);
  }
  return out;
}

// The lane returned by expand may run later and writes through the address of calls, so the
// fixture has to outlive it. googletest builds a new fixture for each test, so the count starts at
// 0.
struct IndexExpansion : ::testing::Test {
  GraphState graph = empty_state();
  int calls = 0;

  // Arity is a template argument of DynLane::make, so the run-time choice needs one branch per
  // arity. Any input arity other than Ordered is built as Unordered.
  DynLane expand(std::vector<Element> input, Arity arity = Arity::Ordered, ExpansionOrder order = ExpansionOrder::Unordered) {
    auto stream = std::make_unique<VectorStream<Element>>(std::move(input));
    DynLane lane = arity == Arity::Ordered ? DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(std::move(stream))
                                           : DynLane::make<LaneKind::IndexedValue, Arity::Unordered>(std::move(stream));
    return bind_expanding_operation<LaneKind::IndexedValue>(std::move(lane), graph, Counting{&calls}, order);
  }
  std::vector<std::string> drained(DynLane lane) {
    // The unwrapped arity must match the lane's. Unordered fits expand's default order; a lane
    // that kept its input order needs Arity::Ordered instead.
    auto stream = std::move(lane).unwrap<LaneKind::IndexedValue, Arity::Unordered>();
    return describe(drain(*stream));
  }
};

TEST_F(IndexExpansion, ChildrenComeInInputOrderUnderTheirParents) {
  // Parent 2 has value 0 and so no children. It leaves no trace in the output, and parent 3
  // follows parent 1 directly.
  auto got = drained(expand({element(1, 2), element(2, 0), element(3, 1)}));
  EXPECT_EQ(got, (std::vector<std::string>{"1/0=0", "1/1=10", "3/0=0"}));
}

TEST_F(IndexExpansion, FailuresBecomeOneElementPerParent) {
  // One parent per route: failed before expansion, failed as a whole, failed in one child, and
  // succeeded. A failure does not end the stream, so parent 4 still gives its child.
  auto got = drained(expand({failed(1), element(2, -2), element(3, -3), element(4, 1)}));
  EXPECT_EQ(got, (std::vector<std::string>{"1/-!Earlier EmptySplitDelimiter", "2/-!Test EmptySplitDelimiter",
                                           "3/0!Test EmptySplitDelimiter", "4/0=0"}));
  EXPECT_EQ(calls, 3);  // never for the failed element
}

TEST_F(IndexExpansion, ARepeatedChildReplacesTheParentsChildren) {
  // Parent 1 adds children 5, 7 and 5. Child 7 is lost along with the repeated one, because a
  // single failure takes the place of the whole set, while parent 2 expands as usual.
  auto got = drained(expand({element(1, -1), element(2, 2)}));
  EXPECT_EQ(got, (std::vector<std::string>{"1/-!indexed expansion DuplicateExpandedChildIndex", "2/0=0", "2/1=10"}));
  // A second lane is pulled by hand because describe keeps only the operation and kind, and the
  // full text also names the parent and the repeated child.
  auto lane = expand({element(1, -1)});
  auto stream = std::move(lane).unwrap<LaneKind::IndexedValue, Arity::Unordered>();
  auto one = stream->next();
  ASSERT_TRUE(one && one->part.failed());
  EXPECT_EQ(one->part.failure()->text(),
            "operation `indexed expansion` failed at element `parent(1)`: expanded child index `5` occurs more than "
            "once under one parent\nhelp: emit each child index at most once for one expanded parent");
}

TEST_F(IndexExpansion, LongExpansionsAreCheckedToo) {
  struct Repeating {
    void operator()(const DynIndex*, const DynValue&, Expansion& out) {
      for (std::uint64_t c = 0; c < 40; ++c) out.add(DynIndex::positional(c), DynValue::scalar_int(0));
      // Children 0 to 39 are all distinct, so the repeat only shows at the 41st add, after a long
      // valid prefix.
      out.add(DynIndex::positional(39), DynValue::scalar_int(0));
    }
  };
  auto out = bind_expanding_operation<LaneKind::IndexedValue>(
      DynLane::make<LaneKind::IndexedValue, Arity::Definite>(element(1, 0)), graph, Repeating{},
      ExpansionOrder::Kept);
  // The Definite input was bound with ExpansionOrder::Kept, so the result is an Ordered lane and
  // is unwrapped as one.
  auto stream = std::move(out).unwrap<LaneKind::IndexedValue, Arity::Ordered>();
  auto got = describe(drain(*stream));
  // None of the forty distinct children may come out before the failure, so the expansion has to
  // be checked before its first child is handed on.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "1/-!indexed expansion DuplicateExpandedChildIndex");
}

TEST_F(IndexExpansion, MultipleLanesExpandOnlyWhenPulled) {
  auto lane = expand({element(1, 3), element(2, 3)});
  // Binding alone must not run the operation on a lane of several elements.
  EXPECT_EQ(calls, 0);
  auto stream = std::move(lane).unwrap<LaneKind::IndexedValue, Arity::Unordered>();
  SizeHint fresh = stream->size_hint();
  // Before the first pull nothing is known of the child counts: each parent may give none, and no
  // upper bound exists.
  EXPECT_EQ(fresh.lower, 0u);
  EXPECT_FALSE(fresh.upper.has_value());
  ASSERT_TRUE(stream->next());
  EXPECT_EQ(calls, 1);
  // Two parents with three children each make six elements. One was taken by next, so five skips
  // use up the rest, and 0 is the answer when none of them falls short.
  EXPECT_EQ(stream->advance_by(5), 0u);  // the rest of the first parent and all of the second
  SizeHint after = stream->size_hint();
  EXPECT_EQ(after.lower, 0u);
  // With the input spent, the upper bound drops from unknown to exactly 0.
  EXPECT_EQ(after.upper, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(stream->next());
}

TEST_F(IndexExpansion, DefiniteLanesExpandAtBindingAndSingleAbsentGivesNothing) {
  auto definite = bind_expanding_operation<LaneKind::IndexedValue>(
      DynLane::make<LaneKind::IndexedValue, Arity::Definite>(element(1, 2)), graph, Counting{&calls},
      ExpansionOrder::Kept);
  // Unlike a lane of several elements, a Definite lane is expanded during binding, so the count is
  // 1 before any pull.
  EXPECT_EQ(calls, 1);
  // One parent may give several children, so the result can no longer be Definite.
  EXPECT_EQ(definite.arity(), Arity::Ordered);
  auto absent = bind_expanding_operation<LaneKind::IndexedValue>(
      DynLane::make<LaneKind::IndexedValue, Arity::Single>(std::nullopt), graph, Counting{&calls},
      ExpansionOrder::Unordered);
  auto stream = std::move(absent).unwrap<LaneKind::IndexedValue, Arity::Unordered>();
  EXPECT_FALSE(stream->next());
}

TEST_F(IndexExpansion, KeptOrderFollowsTheInput) {
  // Arity is settled at binding, so empty inputs are enough here. The output is Ordered only when
  // the input is Ordered and the order is Kept; either one missing gives Unordered.
  EXPECT_EQ(expand({}, Arity::Ordered, ExpansionOrder::Kept).arity(), Arity::Ordered);
  EXPECT_EQ(expand({}, Arity::Unordered, ExpansionOrder::Kept).arity(), Arity::Unordered);
  EXPECT_EQ(expand({}, Arity::Ordered, ExpansionOrder::Unordered).arity(), Arity::Unordered);
}

TEST_F(IndexExpansion, BareLanesCarryNoIndex) {
  std::vector<Part<DynValue>> input;
  input.emplace_back(DynValue::scalar_int(2));
  input.push_back(Part<DynValue>::failed_with(new_failure<EmptySplitDelimiterCause>("Earlier")));
  auto out = bind_expanding_operation<LaneKind::BareValue>(
      DynLane::make<LaneKind::BareValue, Arity::Ordered>(std::make_unique<VectorStream<Part<DynValue>>>(std::move(input))),
      graph, Counting{&calls}, ExpansionOrder::Kept);
  auto stream = std::move(out).unwrap<LaneKind::BareValue, Arity::Ordered>();
  auto got = drain(*stream);
  // Value 2 gives the two children 0 and 10, and the failed input passes through as one failed
  // part, which makes three. The positional indices Counting adds do not appear in the output.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].value().as_scalar().as_int(), 10);
  EXPECT_TRUE(got[2].failed());
}

// Entity pairs are two address columns; another kind of index turns them boxed.
TEST(PairedIndexColumn, PairsReadBackAndSurviveSelectionAndMixing) {
  // Reads both halves as addresses, so it is meant for entity pairs that have a child.
  auto pair_of = [](const DynIndex& index) {
    const ExpandedIndex& pair = index.pair();
    return std::pair{pair.parent.address(), pair.child->address()};
  };
  IndexColumn column;
  for (std::uint32_t k = 0; k < 4; ++k) column.push_pair(IndexDomain::Node, k, IndexDomain::Edge, 10 + k);
  EXPECT_FALSE(column.addressed());
  // Rows start as (0,10), (1,11), (2,12) and (3,13). Keeping positions 1 and 3 must move both
  // columns together, leaving (1,11) and (3,13).
  const std::uint16_t keep[] = {1, 3};
  column.gather(keep, 2);
  EXPECT_EQ(pair_of(column.get(0)), (std::pair<std::uint32_t, std::uint32_t>{1, 11}));
  EXPECT_EQ(pair_of(column.get(1)), (std::pair<std::uint32_t, std::uint32_t>{3, 13}));
  column.push_pair(IndexDomain::Node, 5, IndexDomain::Node, 6);  // another child domain
  column.push(DynIndex::positional(9));
  ASSERT_EQ(column.size(), 4u);
  EXPECT_EQ(pair_of(column.get(0)), (std::pair<std::uint32_t, std::uint32_t>{1, 11}));
  EXPECT_EQ(column.get(2).pair().child->domain(), IndexDomain::Node);
  EXPECT_EQ(column.get(3).position(), 9u);
}

// Children under a parent held once a run read back as their expanded
// indices, through a selection, a 16-byte read and a push of another form.
TEST(RunIndexColumn, RunsReadBackAndSurviveSelectionAndMixing) {
  // The parent is itself an expanded pair, so each child of a run sits two levels deep.
  auto parent = [](std::uint32_t a, std::uint32_t b) {
    DynIndex x, y;
    x.set_entity(IndexDomain::Node, a);
    y.set_entity(IndexDomain::Group, b);
    return DynIndex::expanded(std::move(x), std::move(y));
  };
  auto expected = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    DynIndex child;
    child.set_entity(IndexDomain::Node, c);
    return DynIndex::expanded(parent(a, b), std::move(child));
  };
  IndexColumn column;
  const std::uint32_t first[] = {7, 8, 9};
  const std::uint32_t second[] = {4, 5};
  column.push_run(parent(1, 2), IndexDomain::Node, first, 3);
  column.push_run(parent(3, 4), IndexDomain::Node, second, 2);
  // Size counts children and not runs, so runs of three and two make five.
  ASSERT_EQ(column.size(), 5u);
  EXPECT_FALSE(column.addressed() || column.paired());
  EXPECT_EQ(column.domain(), IndexDomain::Expanded);
  EXPECT_EQ(column.get(2), expected(1, 2, 9));
  EXPECT_EQ(column.get(3), expected(3, 4, 4));
  // The selection cuts through both runs: positions 0 and 2 keep children 7 and 9 of the first,
  // and position 4 keeps child 5 of the second. Each must still find its own parent.
  const std::uint16_t keep[] = {0, 2, 4};
  column.gather(keep, 3);
  EXPECT_EQ(column.get(1), expected(1, 2, 9));
  EXPECT_EQ(column.get(2), expected(3, 4, 5));
  // A run of another child domain, then a 16-byte index, join as boxed.
  const std::uint32_t edges[] = {6};
  column.push_run(parent(5, 6), IndexDomain::Edge, edges, 1);
  column.push(DynIndex::positional(9));
  ASSERT_EQ(column.size(), 5u);
  EXPECT_EQ(column.get(0), expected(1, 2, 7));
  EXPECT_EQ(column.indices()[2], expected(3, 4, 5));
  EXPECT_EQ(column.get(3).pair().child->domain(), IndexDomain::Edge);
  EXPECT_EQ(column.get(4).position(), 9u);
  // Read as 16-byte indices first, as a reader of that form does.
  IndexColumn read;
  read.push_run(parent(1, 2), IndexDomain::Node, first, 3);
  EXPECT_EQ(read.indices()[1], expected(1, 2, 8));
  EXPECT_EQ(read.get(2), expected(1, 2, 9));
  // After clear the column takes the form of the next push, so a pair makes it paired again
  // although it held a run before.
  read.clear();
  read.push_pair(IndexDomain::Node, 1, IndexDomain::Node, 2);
  EXPECT_TRUE(read.paired());
}

}  // namespace
}  // namespace rozodudo::query
