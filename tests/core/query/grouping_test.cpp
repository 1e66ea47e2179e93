// Grouping layers against the per-entry reference: the same keys in the same
// order, the same members in arrival order per group, the same key failures,
// over lanes cut into batches so that failures sit at batch edges.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <optional>

#include "fixture.hpp"
#include "query/grouping/layer.hpp"
#include "query/grouping/lifted.hpp"

namespace rozodudo::query::testing {
namespace {

// A key cell: a value, a failure of the key, or nothing (the key does not cover the element).
struct Key {
  // Fail and Uncovered differ in the key lane: a failed key is an element that carries a failure,
  // while an uncovered one has no element there at all.
  enum class Kind { Value, Fail, Uncovered } kind = Kind::Value;
  // Read for Kind::Value alone; the other two kinds leave it as a default Value.
  Value value;
};
Key k(Value v) { return Key{Key::Kind::Value, std::move(v)}; }
const Key kFailKey{Key::Kind::Fail, Value()};
const Key kUncovered{Key::Kind::Uncovered, Value()};

// One lane and its keys, from which the fixture builds the input, the key argument and the key
// lane. The sizes in `batches` must add up to the number of keys, as in 256 + 44 = 300, because
// `batched` walks the elements by these sizes without a bounds check.
struct LayerCase {
  std::string name;
  std::vector<Key> keys;                 // by node 0..n-1, the lane's order
  std::vector<std::size_t> batches;      // the lane cut into batches of these sizes
  std::vector<std::size_t> failed;       // lane elements that are failures themselves
  bool dropping = false;                 // the key drops what it does not cover
  std::size_t groups = 0;                // expected, to hold both forms to a figure
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<Key> ints(std::size_t n, std::int64_t (*f)(std::size_t)) {
  std::vector<Key> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(k(Value(f(i))));
  return out;
}

// Used for two keys of one case, which must end up in a single group although NaN does not equal
// itself as a double.
const double kNaN = std::nan("");

std::string debug_text(const DynIndexOwned& index) {
  std::string out;
  debug_dyn_index(index, out);
  return out;
}

std::vector<LayerCase> cases() {
  std::vector<Key> edges;
  // Keys 0, 3 and 6 fail; the rest alternate between 0 and 1 by parity, which leaves two groups.
  // Cut into 3, 2 and 4, the batches start at elements 0, 3 and 5, so failures fall on both sides
  // of the cuts.
  for (std::size_t i = 0; i < 9; ++i) edges.push_back(i % 3 == 0 ? kFailKey : k(Value(std::int64_t(i % 2))));
  // The seven groups of "mixed_types" are the number one (Int 1 and Float 1.0), 1.5, the text "1",
  // true, NaN, zero (0.0, -0.0 and Int 0) and null. Text and boolean keys do not merge with the
  // number they resemble.
  return {
      {"one_group", ints(300, [](std::size_t) { return std::int64_t{7}; }), {256, 44}, {}, false, 1},
      {"group_per_element", ints(300, [](std::size_t i) { return std::int64_t(i) * 3; }), {256, 44}, {}, false, 300},
      {"mixed_types",
       {k(Value(std::int64_t{1})), k(Value(1.0)), k(Value(1.5)), k(Value("1")), k(Value(true)), k(Value(kNaN)),
        k(Value(kNaN)), k(Value(0.0)), k(Value(-0.0)), k(Value()), k(Value()), k(Value(std::int64_t{0}))},
       {5, 7}, {}, false, 7},
      // Key failures and failed elements at the first and last place of every batch.
      {"failures_at_batch_edges", edges, {3, 2, 4}, {2, 3, 4, 5}, false, 2},
      {"texts_in_first_seen_order",
       {k(Value("a")), k(Value("b")), k(Value("a")), k(Value("c")), k(Value("b"))}, {2, 3}, {}, false, 3},
      {"uncovered_fail_on_the_preserving_road",
       {kUncovered, k(Value("x")), kUncovered, k(Value("y")), kFailKey}, {5}, {}, false, 2},
      {"uncovered_leave_on_the_dropping_road",
       {kUncovered, k(Value("x")), kUncovered, k(Value("y")), kFailKey}, {1, 4}, {}, true, 2},
      {"every_key_failed", {kFailKey, kFailKey, kFailKey}, {2, 1}, {1}, false, 0},
      {"empty_lane", {}, {}, {}, false, 0},
  };
}

// Builds the same case in several guises: as the input lane, as a prepared key argument and as a
// key lane read alongside. Tests that need no parameter use it through TEST_F and make their own
// LayerCase, since GetParam is for parameterised tests.
class Layers : public ::testing::TestWithParam<LayerCase> {
 protected:
  Quorvel record = [] {
    StateRows rows;
    // Six hundred nodes cover the largest case, which has 300 keys; `node` dereferences its
    // lookup, so it must be given a number below 600.
    for (std::int64_t n = 0; n < 600; ++n) rows.nodes.push_back({Identifier(n)});
    return record_of(rows);
  }();
  const GraphState& graph = *record.state;
  // Owns the values that key parts view. A deque keeps references to its elements valid while more
  // are pushed at the end; a vector could move them and leave earlier views dangling.
  std::deque<Value> kept;

  DynIndex node(std::size_t n) {
    return DynIndex::node(*find_node_address(graph, IdentifierRef::borrowed(Identifier(static_cast<std::int64_t>(n)))));
  }
  // The part views the stored copy and not the parameter, so it stays usable for as long as the
  // fixture lives.
  Part<DynValue> part(const Value& v) {
    kept.push_back(v);
    return Part<DynValue>(DynValue::scalar(value_view(kept.back())));
  }
  // Keys and elements fail with different causes, so a failure that ends up in the wrong place
  // shows in its text.
  static FailureRef key_failure() { return new_failure<MissingAttributeCause>("Attribute", Identifier("k")); }
  static FailureRef element_failure() { return new_failure<ModuloByZeroCause>("Modulo"); }

  // The key lane cut as the input is (each batch the covered keys of the
  // input's batch), or so only up to the input's first batch and in sevens after.
  DynLane key_lane(const LayerCase& c, bool same_cuts) {
    std::vector<std::vector<IndexedElement<DynValue>>> cut;
    std::size_t n = 0;
    for (std::size_t b = 0; b < c.batches.size(); ++b) {
      // With the input's cuts, a new batch opens for each input batch. Otherwise this opens the
      // first batch alone, and the inner loop decides on the later ones.
      if (same_cuts || b == 0) cut.emplace_back();
      for (std::size_t i = 0; i < c.batches[b]; ++i, ++n) {
        // The element is left out, so from here on the key lane is one position behind the input.
        if (c.keys[n].kind == Key::Kind::Uncovered) continue;
        // A size of 1 means that just the input's first batch has been copied, so the next key
        // must open a new one whatever its length. For batches of 256 and 44 this gives 256, then
        // six batches of 7 and one of 2.
        if (!same_cuts && b != 0 && (cut.size() == 1 || cut.back().size() == 7)) cut.emplace_back();
        cut.back().push_back({node(n), c.keys[n].kind == Key::Kind::Fail ? Part<DynValue>::failed_with(key_failure())
                                                                         : part(c.keys[n].value)});
      }
    }
    return DynLane::make<LaneKind::IndexedValue, Arity::Unordered>(std::make_unique<CutStream>(std::move(cut)));
  }

  EvaluatedValueArgument value_key(const LayerCase& c) {
    std::vector<IndexedElement<DynValue>> elements;
    for (std::size_t n = 0; n < c.keys.size(); ++n) {
      if (c.keys[n].kind == Key::Kind::Uncovered) continue;
      elements.push_back({node(n), c.keys[n].kind == Key::Kind::Fail ? Part<DynValue>::failed_with(key_failure())
                                                                     : part(c.keys[n].value)});
    }
    // Preparation goes through a stream, as it would for a real argument. The keys here have
    // distinct nodes, so it is expected to succeed; a repeated index would make it fail.
    VectorStream<IndexedElement<DynValue>> stream(std::move(elements));
    auto prepared = KeyedArgument<DynValue>::prepare(stream, graph);
    EXPECT_TRUE(prepared.ok());
    auto argument = EvaluatedArgument<DynValue>::keyed(std::move(prepared).value());
    // Decides what an element without a key becomes: dropped from the lane with it, a key failure
    // without it.
    if (c.dropping) argument = std::move(argument).with_drop();
    return std::make_shared<const EvaluatedArgument<DynValue>>(std::move(argument));
  }

  // The lane: node n holds the value n, or a failure where the case says.
  std::vector<IndexedElement<DynValue>> elements(const LayerCase& c) {
    std::vector<IndexedElement<DynValue>> out;
    for (std::size_t n = 0; n < c.keys.size(); ++n) {
      // The failure replaces the value only; the element keeps its index and its place, so
      // positions in `failed` match positions in the lane.
      const bool fails = std::find(c.failed.begin(), c.failed.end(), n) != c.failed.end();
      out.push_back({node(n), fails ? Part<DynValue>::failed_with(element_failure())
                                    : Part<DynValue>(DynValue::scalar_int(static_cast<std::int64_t>(n)))});
    }
    return out;
  }
  // Cuts the full element list into the batches of the case, in order. Calling it again builds a
  // new lane, which each road needs because a lane is consumed by the layer built from it.
  DynLane batched(const LayerCase& c) {
    std::vector<IndexedElement<DynValue>> all = elements(c);
    std::vector<std::vector<IndexedElement<DynValue>>> cut;
    std::size_t at = 0;
    for (std::size_t size : c.batches) {
      cut.emplace_back();
      for (std::size_t i = 0; i < size; ++i) cut.back().push_back(std::move(all[at++]));
    }
    return DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(std::make_unique<CutStream>(std::move(cut)));
  }

  // Returns void because the ASSERT macros leave the enclosing function with a bare return. A
  // fatal mismatch thus ends this comparison, while the caller goes on to its next road.
  void expect_reference(const LayerCase& c, const EvaluatedValueArgument& key,
                        const Result<GroupingLayer, FailureRef>& layer);

  // Hands out the elements in the batches it was given.
  class CutStream final : public LaneStream<IndexedElement<DynValue>> {
   public:
    explicit CutStream(std::vector<std::vector<IndexedElement<DynValue>>> cut) : cut_(std::move(cut)) {}
    // The requested batch size is ignored, so the cuts of the case reach the code under test
    // unchanged. An empty cut would come out as an empty batch with `true`; the end is told by
    // `false` alone.
    bool next_batch(LaneBatch& out, std::size_t) override {
      out.clear();
      if (at_ == cut_.size()) return false;
      // Elements are moved out, so the stream can be read through once.
      for (auto& e : cut_[at_]) out.push(std::move(e));
      ++at_;
      return true;
    }
    SizeHint size_hint() const override { return {}; }

   private:
    std::vector<std::vector<IndexedElement<DynValue>>> cut_;
    std::size_t at_ = 0;
  };
};

// The members of group g, each as "node=value" or "node!".
std::vector<std::string> members_of(const GroupingLayer& layer, const GroupOrder& order, std::uint32_t g,
                                    const GraphState& graph) {
  // One batch is reused for all members. Gathering a single position at a time puts the member in
  // slot 0, and any failure in the batch must then be that member's.
  LaneBatch batch;
  std::vector<std::string> out;
  // The members of group g are the positions order[offsets[g]] up to, but not including,
  // order[offsets[g + 1]], so the offsets need one entry more than there are groups.
  const std::uint32_t begin = order.offsets[g], end = order.offsets[g + 1];
  for (std::uint32_t at = begin; at < end; ++at) {
    layer.members.gather(batch, &order.order[at], 1);
    std::string line = dyn_index_to_string(resolve_dyn_index_owned(batch.index.get(0), graph));
    line += batch.failures.empty() ? std::string("=").append(std::to_string(batch.values.get(0).int_payload())) : "!";
    out.push_back(line);
  }
  return out;
}

// Writes the reference's members in the same notation as the overload for layers, so that the two
// lists can be compared as text, including their order.
std::vector<std::string> members_of(const ReferenceBucket<LaneKind::IndexedValue>& bucket, const GraphState& graph) {
  std::vector<std::string> out;
  for (const auto& member : bucket.members) {
    std::string line = dyn_index_to_string(resolve_dyn_index_owned(member.index, graph));
    line += member.part.failed() ? "!" : std::string("=").append(std::to_string(member.part.value().int_payload()));
    out.push_back(line);
  }
  return out;
}

// Keyed through the argument, and read alongside the key lane (cut as the
// input is, or whole, so that batches differ and the argument takes over).
enum class Road { Keyed, Alongside, Diverging };

// Each road builds its own key and lanes and is held to the same reference. A case with a single
// batch gets the same key lane on the two roads that read alongside, because the cuts differ only
// after the first batch.
TEST_P(Layers, MatchThePerEntryReference) {
  const LayerCase& c = GetParam();
  for (Road road : {Road::Keyed, Road::Alongside, Road::Diverging}) {
    SCOPED_TRACE(static_cast<int>(road));
    if (c.dropping && road != Road::Keyed) continue;  // a dropping key is never read alongside
    const EvaluatedValueArgument key = value_key(c);
    // The keyed road hands the prepared argument over at once. The other two pass a callback
    // instead, which supplies the same argument if the lanes stop lining up.
    auto layer = road == Road::Keyed
                     ? build_grouping_layer(batched(c), graph, key, nullptr)
                     : build_grouping_layer_aligned(batched(c), key_lane(c, road == Road::Alongside), graph,
                                                    [&] { return Result<EvaluatedValueArgument, FailureRef>(key); });
    expect_reference(c, key, layer);
  }
}

void Layers::expect_reference(const LayerCase& c, const EvaluatedValueArgument& key,
                              const Result<GroupingLayer, FailureRef>& layer) {
  ASSERT_TRUE(layer.ok()) << layer.error()->text();
  // The layer has consumed its own lane, so the elements are built a second time for the
  // reference.
  auto input = elements(c);
  VectorStream<IndexedElement<DynValue>> stream(std::move(input));
  auto reference = build_reference_partitions<LaneKind::IndexedValue>(stream, graph, key, nullptr);
  ASSERT_TRUE(reference.ok());

  const GroupingLayer& l = layer.value();
  const auto& r = reference.value();
  // Both sides are held to the figure written in the case, so an error they shared would still
  // show.
  ASSERT_EQ(l.group_count(), c.groups);
  ASSERT_EQ(r.buckets.size(), c.groups);
  const GroupOrder order = l.group_order();
  for (std::uint32_t g = 0; g < c.groups; ++g) {
    // The text makes a mismatch readable, and the equality below it checks the key itself. For the
    // NaN group that equality must hold between two NaN keys.
    EXPECT_EQ(dyn_index_to_string(l.keys->owned(g)), dyn_index_to_string(r.buckets[g].key)) << g;
    EXPECT_TRUE(l.keys->owned(g) == r.buckets[g].key) << g;
    EXPECT_EQ(members_of(l, order, g, graph), members_of(r.buckets[g], graph)) << g;
  }
  // The sizes must match before the loop indexes both lists. In "every_key_failed" there are no
  // groups, so this part is what tells a right layer from an empty one.
  ASSERT_EQ(l.key_failures.size(), r.key_failures.size());
  for (std::size_t i = 0; i < l.key_failures.size(); ++i) {
    EXPECT_TRUE(l.key_failures[i].index == r.key_failures[i].index) << i;
    EXPECT_EQ(l.key_failures[i].made()->text(), r.key_failures[i].made()->text()) << i;
  }
}

// The case name becomes the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Layers, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The first key of a group is its key: Int 1 before Float 1.0 keys by the Int.
TEST_F(Layers, AGroupKeepsTheKeyOfItsFirstMember) {
  LayerCase c{"", {k(Value(std::int64_t{1})), k(Value(1.0)), k(Value(1.0))}, {3}, {}, false, 1};
  auto layer = build_grouping_layer(batched(c), graph, value_key(c), nullptr);
  ASSERT_TRUE(layer.ok());
  // The debug text spells out the type, so a key taken from one of the later Float members would
  // not pass for Int 1.
  EXPECT_EQ(debug_text(layer.value().keys->owned(0)), "Value(Int(1))");
}

// A repeated index ends the grouping before its key is asked for, named in the failure.
TEST_F(Layers, ARepeatedIndexFailsWithDuplicateIndex) {
  // Serves `value_key` alone: the lanes are written out by hand below, so the case needs no
  // batches.
  LayerCase c{"", {kFailKey, k(Value("a")), k(Value("b"))}, {}, {}, false, 0};
  // The first lane repeats node 0, whose key is a failure, and the second repeats node 1, whose
  // key is good; both must report the repeat.
  const struct {
    std::vector<std::size_t> order;
    std::size_t repeated;
  } lanes[] = {{{0, 1, 0, 2}, 0}, {{1, 2, 1}, 1}};
  for (const auto& [order, repeated] : lanes) {
    std::vector<IndexedElement<DynValue>> lane;
    for (std::size_t n : order) lane.push_back({node(n), Part<DynValue>(DynValue::scalar_int(0))});
    auto layer = build_grouping_layer(DynLane::make<LaneKind::IndexedValue, Arity::Unordered>(
                                          std::make_unique<VectorStream<IndexedElement<DynValue>>>(lane)),
                                      graph, value_key(c), nullptr);
    ASSERT_FALSE(layer.ok());
    EXPECT_EQ(layer.error()->kind().name, "DuplicateIndex");
    // The operation places the failure in the grouping itself. A repeat among the keys would be
    // reported by "ArgumentPreparation" instead.
    EXPECT_EQ(layer.error()->operation(), "partition construction");
    EXPECT_NE(layer.error()->text().find("index `" + std::to_string(repeated) + "`"), std::string::npos)
        << layer.error()->text();
  }
}


// Pairs (a traversal's indices) are told apart without boxing, as address
// columns or as boxed pairs alike: a repeat within a parent's run, or after
// the parent comes back, fails; a parent that comes back with new children does not.
TEST_F(Layers, RepeatedPairsFailWhereverTheyComeBack) {
  LayerCase c{"", {k(Value("a")), k(Value("b")), k(Value("c"))}, {}, {}, false, 0};
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  // In the second lane parents 0 and 1 both return, but with children 2 and 0 that they did not
  // have before, so nothing repeats. In the last, parent 1 returns with child 1 again, which an
  // earlier run already held.
  const struct {
    Pairs pairs;
    bool repeats;
  } lanes[] = {{{{0, 1}, {0, 2}, {1, 1}, {2, 2}}, false},
               {{{0, 1}, {1, 1}, {0, 2}, {1, 0}}, false},
               {{{0, 1}, {0, 2}, {0, 1}}, true},
               {{{0, 1}, {0, 2}, {1, 1}, {0, 2}}, true},
               {{{0, 1}, {1, 1}, {0, 2}, {1, 1}}, true}};
  for (bool boxed : {false, true}) {
    for (const auto& [pairs, repeats] : lanes) {
      SCOPED_TRACE(boxed);
      class PairStream final : public LaneStream<IndexedElement<DynValue>> {
       public:
        // A local class cannot use the test's `this`, so the node lookup is handed in as a
        // function.
        PairStream(Pairs pairs, bool boxed, std::function<DynIndex(std::size_t)> node)
            : pairs_(std::move(pairs)), boxed_(boxed), node_(std::move(node)) {}
        bool next_batch(LaneBatch& out, std::size_t) override {
          out.clear();
          if (at_ == pairs_.size()) return false;
          // Two elements a batch, so that a run may span batches.
          for (std::size_t n = 0; n < 2 && at_ < pairs_.size(); ++n, ++at_) {
            const DynIndex p = node_(pairs_[at_].first), c = node_(pairs_[at_].second);
            Part<DynValue> value(DynValue::scalar_int(0));
            // Boxed, a pair goes in as one index value; unboxed, its two addresses go to the index
            // columns and the value is pushed on its own. Both pushes are needed for each element,
            // or indices and values fall out of step.
            if (boxed_) {
              out.push(IndexedElement<DynValue>{DynIndex::expanded(p, c), std::move(value)});
            } else {
              out.index.push_pair(IndexDomain::Node, p.address(), IndexDomain::Node, c.address());
              out.push_part(value);
            }
          }
          return true;
        }
        SizeHint size_hint() const override { return {}; }

       private:
        Pairs pairs_;
        bool boxed_;
        std::function<DynIndex(std::size_t)> node_;
        std::size_t at_ = 0;
      };
      auto layer = build_grouping_layer(
          DynLane::make<LaneKind::IndexedValue, Arity::Unordered>(std::make_unique<PairStream>(pairs, boxed, [this](std::size_t n) { return node(n); })),
          graph, value_key(c), nullptr);
      // The outcome alone is checked, not the groups, since the key argument here is made of
      // single nodes while the lane holds pairs.
      EXPECT_EQ(layer.ok(), !repeats);
      if (!layer.ok()) { EXPECT_EQ(layer.error()->kind().name, "DuplicateIndex"); }
    }
  }
}

// Mask keys give at most two groups in first-seen order, keyed in the boolean domain.
TEST_F(Layers, MaskKeysGroupByTruthValue) {
  std::vector<IndexedElement<Mask>> masks;
  const bool truths[] = {false, true, false, false};
  for (std::size_t n = 0; n < 4; ++n) masks.push_back({node(n), Part<Mask>(truths[n])});
  // Replaces the fourth truth value, so node 3 has a failed key and belongs to neither group.
  masks[3].part = Part<Mask>::failed_with(key_failure());
  VectorStream<IndexedElement<Mask>> stream(std::move(masks));
  auto prepared = KeyedArgument<Mask>::prepare(stream, graph);
  ASSERT_TRUE(prepared.ok());
  auto key = std::make_shared<const EvaluatedArgument<Mask>>(EvaluatedArgument<Mask>::keyed(std::move(prepared).value()));
  // Only the number of keys matters here: it sets how many elements the lane gets. Their values
  // are not read, because grouping goes by the mask argument and the value argument is null.
  LayerCase c{"", std::vector<Key>(4), {4}, {}, false, 2};
  auto layer = build_grouping_layer(batched(c), graph, nullptr, key);
  ASSERT_TRUE(layer.ok());
  auto input = elements(c);
  VectorStream<IndexedElement<DynValue>> again(std::move(input));
  auto reference = build_reference_partitions<LaneKind::IndexedValue>(again, graph, nullptr, key);
  ASSERT_TRUE(reference.ok());
  const GroupingLayer& l = layer.value();
  ASSERT_EQ(l.group_count(), 2u);
  const GroupOrder order = l.group_order();
  for (std::uint32_t g = 0; g < 2; ++g) {
    EXPECT_TRUE(l.keys->owned(g) == reference.value().buckets[g].key);
    EXPECT_EQ(members_of(l, order, g, graph), members_of(reference.value().buckets[g], graph));
  }
  // Node 0 has the key false, so false is group 0; the groups follow first sight, not a fixed
  // order of the truth values.
  EXPECT_EQ(debug_text(l.keys->owned(0)), "Bool(false)");
  EXPECT_EQ(members_of(l, order, 0, graph), (std::vector<std::string>{"0=0", "2=2"}));
  ASSERT_EQ(l.key_failures.size(), 1u);
}

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

// Read alongside, a repeated index or a key left over hands the answer to the
// argument, whose own failure comes first, as it would before any grouping.
TEST_F(Layers, AlongsideARepeatOrAKeyLeftOverAsksTheArgument) {
  // In "repeat_in_both" the input repeats node 0 as well, yet the failure expected is the
  // argument's. In "key_left_over" the key of node 2 meets no member, which is no failure: the
  // layer keeps its two members.
  const struct {
    const char* name;
    std::vector<std::size_t> input, keys;
    const char* operation;  // of the failure; empty for a layer
  } cases[] = {
      {"repeat_in_both", {0, 1, 0}, {0, 1, 0}, "ArgumentPreparation"},
      {"repeat_left_over", {0, 1}, {0, 1, 1}, "ArgumentPreparation"},
      {"key_left_over", {0, 1}, {0, 1, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane_of = [&](const std::vector<std::size_t>& nodes) {
      std::vector<IndexedElement<DynValue>> out;
      // Every element holds 5, so the keys that match form one group whatever the nodes are.
      for (std::size_t n : nodes) out.push_back({node(n), Part<DynValue>(DynValue::scalar_int(5))});
      return out;
    };
    // Prepares the argument from the same keys as the key lane. Nodes 0, 1, 1 make preparation
    // fail, and that failure is passed on instead of a layer.
    auto prepare = [&]() -> Result<EvaluatedValueArgument, FailureRef> {
      VectorStream<IndexedElement<DynValue>> stream(lane_of(c.keys));
      auto keyed = KeyedArgument<DynValue>::prepare(stream, graph);
      if (!keyed.ok()) return Err{std::move(keyed).error()};
      return std::make_shared<const EvaluatedArgument<DynValue>>(EvaluatedArgument<DynValue>::keyed(std::move(keyed).value()));
    };
    auto stream_of = [&](const std::vector<std::size_t>& nodes) {
      return DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(
          std::make_unique<VectorStream<IndexedElement<DynValue>>>(lane_of(nodes)));
    };
    auto layer = build_grouping_layer_aligned(stream_of(c.input), stream_of(c.keys), graph, prepare);
    // Tests the first character: an empty operation means that a layer is expected.
    if (*c.operation) {
      ASSERT_FALSE(layer.ok());
      EXPECT_EQ(layer.error()->kind().name, "DuplicateIndex");
      EXPECT_EQ(layer.error()->operation(), c.operation);
    } else {
      ASSERT_TRUE(layer.ok());
      EXPECT_EQ(layer.value().group_count(), 1u);
      EXPECT_EQ(layer.value().group_of.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query::testing {
namespace {

// Keyed by the parent of each pair: groups by parent in first-seen order; a
// batch of boxed pairs hands the rest to the argument, whose keys meet the
// parents read by address; a repeated pair asks the argument first.
TEST_F(Layers, ByParentReadsTheParentColumnUntilABatchIsNotOfPairs) {
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Batch {
    Pairs pairs;
    bool boxed;
  };
  class PairBatches final : public LaneStream<IndexedElement<DynValue>> {
   public:
    PairBatches(std::vector<Batch> batches, std::function<DynIndex(std::size_t)> node)
        : batches_(std::move(batches)), node_(std::move(node)) {}
    bool next_batch(LaneBatch& out, std::size_t) override {
      out.clear();
      if (at_ == batches_.size()) return false;
      const Batch& b = batches_[at_++];
      for (const auto& [p, c] : b.pairs) {
        // The value encodes its pair, so (1, 2) holds 12. A member that lost its place or took
        // another's value would show in the list of values.
        Part<DynValue> value(DynValue::scalar_int(static_cast<std::int64_t>(10 * p + c)));
        if (b.boxed) {
          out.push(IndexedElement<DynValue>{DynIndex::expanded(node_(p), node_(c)), std::move(value)});
        } else {
          out.index.push_pair(IndexDomain::Node, node_(p).address(), IndexDomain::Node, node_(c).address());
          out.push_part(value);
        }
      }
      return true;
    }
    SizeHint size_hint() const override { return {}; }

   private:
    std::vector<Batch> batches_;
    std::function<DynIndex(std::size_t)> node_;
    std::size_t at_ = 0;
  };
  // Each case gives the lane in batches, the pairs the argument covers and what must come out. An
  // empty `keys` has a second meaning: the argument must not be asked for at all.
  const struct {
    const char* name;
    std::vector<Batch> lane;
    Pairs keys;  // the pairs the argument keys (by their parent), in its lane order
    bool distinct;
    const char* failure;  // operation of the DuplicateIndex, or empty for a layer
    std::vector<std::uint32_t> group_of;
    std::size_t key_failures;
  } cases[] = {
      {"pairs_only", {{{{0, 1}, {0, 2}, {1, 1}}, false}, {{{1, 2}, {2, 0}}, false}}, {}, true, "", {0, 0, 1, 1, 2}, 0},
      {"boxed_batch_then_pairs",
       {{{{0, 1}, {0, 2}, {1, 1}}, false}, {{{1, 2}, {2, 0}}, true}, {{{2, 1}, {0, 0}}, false}},
       {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {0, 0}}, false, "", {0, 0, 1, 1, 2, 2, 0}, 0},
      {"argument_lacks_a_pair",
       {{{{0, 1}}, false}, {{{1, 2}, {2, 0}}, true}}, {{0, 1}, {1, 2}}, false, "", {0, 1}, 1},
      {"parent_comes_back", {{{{0, 1}, {1, 1}}, false}, {{{0, 2}}, false}}, {}, false, "", {0, 1, 0}, 0},
      {"repeat_after_return", {{{{0, 1}, {1, 1}}, false}, {{{0, 1}}, false}}, {{0, 1}, {1, 1}}, false,
       "partition construction", {}, 0},
      {"argument_repeats_first", {{{{0, 1}}, false}, {{{0, 1}}, false}}, {{0, 1}, {0, 1}}, false,
       "ArgumentPreparation", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node_of = [this](std::size_t n) { return node(n); };
    int asked = 0;
    // Keys each pair by its parent node, so a group begun from the parent column and continued
    // from the argument must come out as the same group. In "boxed_batch_then_pairs" the last
    // pair, (0, 0), rejoins group 0 this way.
    auto prepare = [&]() -> Result<EvaluatedValueArgument, FailureRef> {
      ++asked;
      std::vector<IndexedElement<DynValue>> keys;
      for (const auto& [p, ch] : c.keys)
        keys.push_back({DynIndex::expanded(node(p), node(ch)), Part<DynValue>(DynValue::index(resolve_dyn_index(node(p), graph)))});
      VectorStream<IndexedElement<DynValue>> stream(std::move(keys));
      auto keyed = KeyedArgument<DynValue>::prepare(stream, graph);
      if (!keyed.ok()) return Err{std::move(keyed).error()};
      return std::make_shared<const EvaluatedArgument<DynValue>>(EvaluatedArgument<DynValue>::keyed(std::move(keyed).value()));
    };
    auto layer = build_grouping_layer_by_parent(
        DynLane::make<LaneKind::IndexedValue, Arity::Unordered>(std::make_unique<PairBatches>(c.lane, node_of)), graph,
        c.distinct, prepare);
    // The argument is prepared at most once, even when more batches follow the one that called for
    // it.
    EXPECT_EQ(asked, c.keys.empty() ? 0 : 1);
    if (*c.failure) {
      ASSERT_FALSE(layer.ok());
      EXPECT_EQ(layer.error()->kind().name, "DuplicateIndex");
      // Tells two repeats apart. With sound keys the grouping finds the repeated pair itself; with
      // repeated keys the preparation fails first and its failure is the one returned.
      EXPECT_EQ(layer.error()->operation(), c.failure);
      continue;
    }
    ASSERT_TRUE(layer.ok()) << layer.error()->text();
    const GroupingLayer& l = layer.value();
    EXPECT_EQ(l.group_of, c.group_of);
    EXPECT_EQ(l.key_failures.size(), c.key_failures);
    // Group ids are dense from 0, so the highest id plus one is the number of groups.
    ASSERT_EQ(l.group_count(), c.group_of.empty() ? 0u : *std::max_element(c.group_of.begin(), c.group_of.end()) + 1);
    // The cases that yield a layer bring in their parents in the order 0, 1, 2, so group g is
    // keyed by node g. A new case has to keep to that order.
    for (std::uint32_t g = 0; g < l.group_count(); ++g)
      EXPECT_EQ(dyn_index_to_string(l.keys->owned(g)), dyn_index_to_string(resolve_dyn_index_owned(node(g), graph)));
    // Members keep the lane's order and values.
    std::vector<std::int64_t> values;
    for (std::uint32_t i = 0; i < l.members.size(); ++i) values.push_back(l.members.values().get(i).int_payload());
    std::vector<std::int64_t> expected;
    for (const Batch& b : c.lane)
      for (const auto& [p, ch] : b.pairs) expected.push_back(static_cast<std::int64_t>(10 * p + ch));
    // The pair without a key, (2, 0), is the last of its lane, so its value 20 goes and 1 and 12
    // remain. It becomes a key failure and not a member.
    if (c.key_failures) expected.erase(expected.end() - 1);
    EXPECT_EQ(values, expected);
  }
}

// From batches as morsels leave them: a parent's run may cross a batch edge
// and stays one group; batches of any other form are refused whole and kept.
TEST_F(Layers, PiecesOfPairsCopyIntoOneLayer) {
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  auto batch_of = [&](const Pairs& pairs, bool floats) {
    LaneBatch batch;
    for (const auto& [p, c] : pairs)
      batch.index.push_pair(IndexDomain::Node, node(p).address(), IndexDomain::Node, node(c).address());
    // The cells are written straight into a typed column. The float form adds a half, so (1, 2)
    // holds 12.5 and a value passed through an integer would be noticed.
    if (floats) {
      double* cells = batch.values.start_typed<ColumnType::Float>(static_cast<std::uint32_t>(pairs.size()));
      for (std::size_t k = 0; k < pairs.size(); ++k) cells[k] = 0.5 + static_cast<double>(10 * pairs[k].first + pairs[k].second);
    } else {
      std::int64_t* cells = batch.values.start_typed<ColumnType::Int>(static_cast<std::uint32_t>(pairs.size()));
      for (std::size_t k = 0; k < pairs.size(); ++k) cells[k] = static_cast<std::int64_t>(10 * pairs[k].first + pairs[k].second);
    }
    // The columns were filled directly, so the element count has to be set by hand to match them.
    batch.size = static_cast<std::uint32_t>(pairs.size());
    return batch;
  };
  for (bool floats : {false, true}) {
    SCOPED_TRACE(floats);
    std::vector<LaneBatch> batches;
    batches.push_back(batch_of({{0, 1}, {0, 2}, {1, 1}}, floats));
    batches.push_back(batch_of({{1, 2}, {1, 3}}, floats));
    batches.push_back(batch_of({{2, 0}, {4, 4}}, floats));
    auto layer = build_grouping_layer_of_pieces(batches, LaneKind::IndexedValue, Arity::Unordered, graph);
    ASSERT_TRUE(layer.has_value());
    EXPECT_TRUE(batches.empty());  // copied and freed
    // Parent 1 runs from the first batch into the second and stays group 1. Parent 4 becomes group
    // 3, since ids count the parents seen and do not follow their numbers.
    EXPECT_EQ(layer->group_of, (std::vector<std::uint32_t>{0, 0, 1, 1, 1, 2, 3}));
    ASSERT_EQ(layer->group_count(), 4u);
    const std::size_t parents[] = {0, 1, 2, 4};
    for (std::uint32_t g = 0; g < 4; ++g)
      EXPECT_EQ(dyn_index_to_string(layer->keys->owned(g)),
                dyn_index_to_string(resolve_dyn_index_owned(node(parents[g]), graph)));
    const Pairs all = {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {4, 4}};
    ASSERT_EQ(layer->members.size(), all.size());
    EXPECT_TRUE(layer->members.paired());
    for (std::uint32_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(layer->members.index(i) == DynIndex::expanded(node(all[i].first), node(all[i].second))) << i;
      const double expected = static_cast<double>(10 * all[i].first + all[i].second) + (floats ? 0.5 : 0.0);
      const DynValue value = layer->members.values().get(i);
      EXPECT_EQ(floats ? value.float_payload() : static_cast<double>(value.int_payload()), expected) << i;
    }
  }
  // A failed element, a batch of another cell type, or a lane of units: none.
  std::vector<LaneBatch> failed;
  failed.push_back(batch_of({{0, 1}}, false));
  // Marks the batch's one element as failed; its index and cell stay as they were.
  failed.back().failures.push_back({0, element_failure()});
  std::vector<LaneBatch> mixed;
  mixed.push_back(batch_of({{0, 1}}, false));
  mixed.push_back(batch_of({{1, 1}}, true));
  std::vector<LaneBatch> plain;
  plain.push_back(batch_of({{0, 1}}, false));
  // The last of the three refusals uses a batch that would be accepted as indexed values, so the
  // lane kind alone decides it.
  EXPECT_FALSE(build_grouping_layer_of_pieces(failed, LaneKind::IndexedValue, Arity::Unordered, graph));
  EXPECT_FALSE(build_grouping_layer_of_pieces(mixed, LaneKind::IndexedValue, Arity::Unordered, graph));
  EXPECT_FALSE(build_grouping_layer_of_pieces(plain, LaneKind::IndexedUnit, Arity::Unordered, graph));
  // Refused batches stay whole, for the lane to replay them.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[1].size, 1u);
  EXPECT_EQ(mixed[1].index.addresses()[0], node(1).address());
}

// Pieces whose failures were dropped carry selections, some of them empty:
// the layer is the one of their visible elements, a parent's run going on
// across an emptied batch.
TEST_F(Layers, PiecesWithDroppedElementsCopyTheirVisibleOnes) {
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  auto batch_of = [&](const Pairs& pairs, const std::vector<std::uint16_t>& visible) {
    LaneBatch batch;
    std::int64_t* cells = batch.values.start_typed<ColumnType::Int>(static_cast<std::uint32_t>(pairs.size()));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      batch.index.push_pair(IndexDomain::Node, node(pairs[k].first).address(), IndexDomain::Node,
                            node(pairs[k].second).address());
      cells[k] = static_cast<std::int64_t>(10 * pairs[k].first + pairs[k].second);
    }
    batch.size = static_cast<std::uint32_t>(pairs.size());
    // A list as long as the batch counts as everything visible and leaves the batch without a
    // selection. An empty list selects nothing, which is how a fully dropped batch is made.
    if (visible.size() != pairs.size()) {
      std::copy(visible.begin(), visible.end(), batch.selection_buffer());
      batch.select(static_cast<std::uint32_t>(visible.size()));
    }
    return batch;
  };
  const auto layer_lines = [&](std::vector<LaneBatch>& batches) {
    auto layer = build_grouping_layer_of_pieces(batches, LaneKind::IndexedValue, Arity::Unordered, graph);
    std::vector<std::string> lines;
    // A refusal gives no lines, so two refused inputs would compare equal; the size check on the
    // expected lines rules that out.
    if (!layer) return lines;
    for (std::uint32_t g = 0; g < layer->group_count(); ++g) lines.push_back(dyn_index_to_string(layer->keys->owned(g)));
    for (std::uint32_t i = 0; i < layer->members.size(); ++i)
      lines.push_back(std::to_string(layer->group_of[i]) + " " +
                      dyn_index_to_string(resolve_dyn_index_owned(layer->members.index(i), graph)) + " " +
                      std::to_string(layer->members.values().get(i).int_payload()));
    return lines;
  };
  std::vector<LaneBatch> dropped;
  dropped.push_back(batch_of({{0, 1}, {0, 2}}, {}));  // every element dropped
  // Positions 0 and 2 stay visible, which leaves (0, 3) and (1, 2). Parent 1 then continues past
  // the emptied batch with (1, 4) and must remain one group.
  dropped.push_back(batch_of({{0, 3}, {1, 1}, {1, 2}}, {0, 2}));
  dropped.push_back(batch_of({{1, 3}}, {}));
  dropped.push_back(batch_of({{1, 4}, {2, 0}, {4, 4}}, {0, 1, 2}));
  // The same visible elements in batches without selections, as the standard for the lane above.
  std::vector<LaneBatch> visible;
  visible.push_back(batch_of({{0, 3}, {1, 2}}, {0, 1}));
  visible.push_back(batch_of({{1, 4}, {2, 0}, {4, 4}}, {0, 1, 2}));
  const std::vector<std::string> expected = layer_lines(visible);
  // Four parents (0, 1, 2 and 4) and five members: (0, 3), (1, 2), (1, 4), (2, 0) and (4, 4).
  ASSERT_EQ(expected.size(), 4u + 5u);
  EXPECT_EQ(layer_lines(dropped), expected);
}

// Layers of over a million pairs, made one after another: the second takes
// the columns the first left (their cells stale), and must hold only its own
// members, keys and ids, and fold them as its own.
TEST_F(Layers, LargeLayersMadeAgainHoldOnlyTheirOwnCells) {
  // A multiple of 250, so each batch built below is full.
  constexpr std::uint32_t kPairs = 1'100'000;
  // The runs give 366,667, then 275,000, then 550,000 groups, so key columns are needed both
  // smaller and larger than those of the layer before.
  for (std::uint32_t run : {3u, 4u, 2u}) {
    SCOPED_TRACE(run);
    std::vector<LaneBatch> batches;
    for (std::uint32_t at = 0; at < kPairs; at += 250) {
      LaneBatch batch;
      std::int64_t* cells = batch.values.start_typed<ColumnType::Int>(250);
      for (std::uint32_t i = at; i < at + 250; ++i) {
        // These addresses are made up and mostly lie beyond the record's 600 nodes, so the test
        // compares raw addresses and must not resolve an index against the graph.
        batch.index.push_pair(IndexDomain::Node, 7 + i / run, IndexDomain::Node, i + run);
        // The value depends on the run length, so apart from the zero of the first pair, a cell
        // left over from another run would not match.
        cells[i - at] = static_cast<std::int64_t>(i) * run;
      }
      batch.size = 250;
      batches.push_back(std::move(batch));
    }
    {
      // The enclosing block ends this layer's life before the next one is built, so its columns
      // can be given up in between.
      auto layer = build_grouping_layer_of_pieces(batches, LaneKind::IndexedValue, Arity::Unordered, graph);
      ASSERT_TRUE(layer.has_value());
      // Rounded up: with runs of 3, the last group has just two pairs.
      const std::uint32_t groups = (kPairs + run - 1) / run;
      ASSERT_EQ(layer->group_count(), groups);
      ASSERT_EQ(layer->members.size(), kPairs);
      const std::vector<std::uint32_t>& keys = layer->keys->values().addresses();
      const std::vector<std::int64_t>& cells = layer->members.values().ints();
      // Mismatches are counted and checked once, which avoids an expectation for each of over a
      // million cells.
      std::uint32_t wrong = 0;
      for (std::uint32_t g = 0; g < groups; ++g) wrong += keys[g] != 7 + g;
      for (std::uint32_t i = 0; i < kPairs; ++i)
        wrong += layer->group_of[i] != i / run || layer->members.addresses()[i] != 7 + i / run ||
                 layer->members.children()[i] != i + run || cells[i] != static_cast<std::int64_t>(i) * run;
      EXPECT_EQ(wrong, 0u);
      auto sums = apply_grouped_kernel(EvalContext{graph, nullptr}, *layer, OperationId::Sum);
      ASSERT_TRUE(sums.has_value());
      const std::vector<std::int64_t>& folded = (*sums)->members.values().ints();
      ASSERT_EQ(folded.size(), groups);
      for (std::uint32_t g = 0; g < groups; ++g) {
        std::int64_t sum = 0;
        // For runs of 3, group 1 holds pairs 3, 4 and 5 and sums to (3 + 4 + 5) * 3 = 36. The
        // minimum stops a short last group at the end of the lane.
        for (std::uint32_t i = g * run; i < std::min(kPairs, (g + 1) * run); ++i) sum += static_cast<std::int64_t>(i) * run;
        wrong += folded[g] != sum || (*sums)->group_of[g] != g;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(KeyFailureList, KeepsEachFailureInOrder) {
  std::vector<KeyFailure> failures;
  std::vector<FailureRef> expected;
  for (std::uint32_t n = 0; n < 3; ++n) {
    expected.push_back(new_failure<ModuloByZeroCause>("Modulo"));
    // The list gets a copy of the reference, so the expected one is still there after the failures
    // are moved away.
    failures.push_back({DynIndex::node(n), expected.back()});
  }
  EXPECT_EQ(key_failures_into_failure_list(std::move(failures)), expected);
  EXPECT_TRUE(key_failures_into_failure_list({}).empty());
}

}  // namespace
}  // namespace rozodudo::query::testing
