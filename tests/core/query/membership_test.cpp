// Membership of index values: a set built from index values held as
// addresses of one record answers exactly as the same values as lane values
// would, whatever form the tested lane holds them in: mixed identifier kinds,
// the three entity domains, members of another record (and entities it holds
// that the tested record does not), forms changing between batches,
// selections, failures and repeated indices.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include <atomic>

#include <tbb/parallel_for.h>

#include "query/dynamic/erased_argument.hpp"
#include "query/dynamic/shared_sets.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query::testing {
namespace {

const FailureRef& failed() {
  static const FailureRef f = new_failure<MissingAttributeCause>("Attribute", Identifier("a"));
  return f;
}

// An element of a hand-made lane: an entity's index value (edges by their
// address in the record under test), an Int scalar, or a failure.
struct Item {
  IndexDomain domain = IndexDomain::Node;
  Identifier key = Identifier(std::int64_t{0});
  bool fail = false;
  bool scalar = false;
  std::optional<std::uint64_t> position;  // of the element's index; else its place in the lane
};
Item N(std::int64_t k) { return {IndexDomain::Node, Identifier(k)}; }
Item N(std::string_view k) { return {IndexDomain::Node, Identifier(k)}; }
Item G(std::int64_t k) { return {IndexDomain::Group, Identifier(k)}; }
Item G(std::string_view k) { return {IndexDomain::Group, Identifier(k)}; }
Item E(std::int64_t address) { return {IndexDomain::Edge, Identifier(address)}; }
Item S(std::int64_t v) { return {IndexDomain::Node, Identifier(v), false, true}; }
const Item kFail{IndexDomain::Node, Identifier(std::int64_t{0}), true};
Item at(Item item, std::uint64_t position) {
  item.position = position;
  return item;
}

// A batch of index values: held as addresses of `graph` (one domain a batch)
// or as lane values; `keep` selects positions (empty: all).
struct Batch {
  bool held;
  const GraphState* graph;
  std::vector<Item> items;
  std::vector<std::uint16_t> keep = {};
};

std::uint32_t address_in(const Item& item, const GraphState& graph) {
  switch (item.domain) {
    case IndexDomain::Node:
      return *find_node_address(graph, IdentifierRef::borrowed(item.key));
    case IndexDomain::Group:
      return *resolve_group_address(graph, IdentifierRef::borrowed(item.key));
    default:
      return static_cast<std::uint32_t>(item.key.as_int());
  }
}

class Batches final : public LaneStream<IndexedElement<DynValue>> {
 public:
  explicit Batches(std::vector<Batch> batches) : batches_(std::move(batches)) {}
  bool next_batch(LaneBatch& out, std::size_t) override {
    out.clear();
    if (at_ == batches_.size()) return false;
    const Batch& b = batches_[at_++];
    std::vector<std::uint32_t> addresses;
    IndexDomain domain = IndexDomain::Node;
    for (std::uint32_t i = 0; i < b.items.size(); ++i) {
      const Item& item = b.items[i];
      const DynIndex index = DynIndex::positional(item.position ? *item.position : placed_);
      ++placed_;
      if (b.held) {
        out.index.push(index);
        if (item.fail) {
          out.failures.push_back({i, failed()});
          addresses.push_back(0);
        } else {
          domain = item.domain;
          addresses.push_back(address_in(item, *b.graph));
        }
        continue;
      }
      Part<DynValue> part;
      if (item.fail) part = Part<DynValue>::failed_with(failed());
      else if (item.scalar) part = Part<DynValue>(DynValue::scalar_int(item.key.as_int()));
      else {
        DynIndex entity;
        entity.set_entity(item.domain, address_in(item, *b.graph));
        part = Part<DynValue>(DynValue::index(resolve_dyn_index(entity, *b.graph)));
      }
      out.push(IndexedElement<DynValue>{index, std::move(part)});
    }
    if (b.held) {
      out.values.start_index_references(domain, b.graph);
      out.values.push_references(addresses.data(), static_cast<std::uint32_t>(addresses.size()));
      out.size = static_cast<std::uint32_t>(addresses.size());
    }
    if (!b.keep.empty()) {
      std::copy(b.keep.begin(), b.keep.end(), out.selection_buffer());
      out.select(static_cast<std::uint32_t>(b.keep.size()));
    }
    return true;
  }
  SizeHint size_hint() const override { return {}; }

 private:
  std::vector<Batch> batches_;
  std::size_t at_ = 0;
  std::uint64_t placed_ = 0;
};

DynLane lane_of(std::vector<Batch> batches) {
  return DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(std::make_unique<Batches>(std::move(batches)));
}

// Every batch as lane values: the form the set and the test take in general.
std::vector<Batch> as_values(std::vector<Batch> batches) {
  for (Batch& b : batches) b.held = false;
  return batches;
}

class Membership : public ::testing::Test {
 protected:
  // The record under test: Int and text nodes (past one batch of addresses),
  // groups of both kinds, two edges. `other` is another record holding some
  // of the same nodes and one the first does not.
  Quorvel record = [] {
    StateRows rows;
    rows.groups = {GroupIndex(std::int64_t{7}), GroupIndex("g")};
    for (std::int64_t n = 0; n < 300; ++n) rows.nodes.push_back({NodeIndex(n)});
    for (const char* t : {"a", "b", "7"}) rows.nodes.push_back({NodeIndex(t)});
    rows.edges = {{NodeIndex(std::int64_t{0}), NodeIndex("a")}, {NodeIndex("a"), NodeIndex(std::int64_t{1})}};
    return record_of(rows);
  }();
  Quorvel other_record = [] {
    StateRows rows;
    for (const char* t : {"gone", "a"}) rows.nodes.push_back({NodeIndex(t)});
    for (std::int64_t n : {299, 1, 5}) rows.nodes.push_back({NodeIndex(n)});
    return record_of(rows);
  }();
  const GraphState* here = record.state.get();
  const GraphState* other = other_record.state.get();

  // The tested lane, one batch a domain, a failure among the nodes.
  std::vector<Batch> subject() const {
    return {{true, here, {N(0), N(1), N(5), N(7), N(255), N(256), N(299), kFail, N("a"), N("b"), N("7")}},
            {true, here, {G(7), G("g")}},
            {true, here, {E(0), E(1)}}};
  }
  static std::vector<std::string> labels() {
    return {"0", "1", "5", "7", "255", "256", "299", "!", "\"a\"", "\"b\"", "\"7\"", "g7", "g\"g\"", "e0", "e1"};
  }

  Result<MembershipSetRef, FailureRef> set_of(std::vector<Batch> batches) const {
    return membership_set_of(lane_of(std::move(batches)), *here, ArgumentElement::Value);
  }

  // The members of the tested lane by label, "!" for its failure (which must
  // be the fixture's); or the failure that failed the test whole.
  std::vector<std::string> members(const MembershipSetRef& set, std::vector<Batch> tested) const {
    EvaluatedOperands operands;
    operands.set = set;
    EvalResult result = membership_apply()(EvalContext{*here}, OperationPayload{}, lane_of(std::move(tested)), operands);
    if (!result.ok()) return {"failed: " + result.error()->text()};
    DynLane masks = std::move(result).value();
    auto stream = std::move(masks).template unwrap<LaneKind::IndexedMask, Arity::Ordered>();
    std::vector<std::string> out;
    const std::vector<std::string> names = labels();
    std::size_t at = 0;
    LaneBatch batch;
    while (stream->next_batch(batch, kBatch)) {
      FailureCursor failures(batch.failures);
      for (std::uint32_t k = 0; k < batch.count(); ++k, ++at) {
        const std::uint32_t p = batch.position(k);
        if (const FailureRef* f = failures.at(p)) {
          EXPECT_EQ(f->get(), failed().get());
          out.push_back("!");
        } else if (batch.masks[p]) {
          out.push_back(names.at(at));
        }
      }
    }
    EXPECT_EQ(at, names.size());
    return out;
  }
};

// Each argument as given (addresses where it holds them) and as lane values,
// tested against the lane held as addresses and as lane values: four answers,
// all the expected one.
TEST_F(Membership, AddressesAnswerAsLaneValuesDo) {
  std::vector<Item> low_nodes, high_nodes;
  for (std::int64_t n = 0; n < 300; ++n) (n < 256 ? low_nodes : high_nodes).push_back(N(n));
  const struct {
    const char* name;
    std::vector<Batch> argument;
    std::vector<std::string> expected;
  } cases[] = {
      {"mixed_identifiers", {{true, here, {N(1), N("a"), N(256), N("7")}}}, {"1", "256", "!", "\"a\"", "\"7\""}},
      {"three_domains", {{true, here, {N(299)}}, {true, here, {G("g")}}, {true, here, {E(1)}}},
       {"299", "!", "g\"g\"", "e1"}},
      {"every_node_over_batches", {{true, here, low_nodes}, {true, here, high_nodes}},
       {"0", "1", "5", "7", "255", "256", "299", "!"}},
      {"another_record", {{true, other, {N(299), N("gone"), N("a")}}}, {"299", "!", "\"a\""}},
      {"held_then_values", {{true, here, {N(0), N("b")}}, {false, here, {G(7), N(5)}}},
       {"0", "5", "!", "\"b\"", "g7"}},
      {"values_then_held", {{false, here, {N(255)}}, {true, here, {E(0)}}}, {"255", "!", "e0"}},
      {"two_records", {{true, here, {N(0)}}, {true, other, {N(1), N("gone")}}}, {"0", "1", "!"}},
      {"scalars_are_no_index", {{true, here, {N(5)}}, {false, here, {S(0), S(1)}}}, {"5", "!"}},
      {"selection", {{true, here, {N(0), N(1), N(255), N(256), N(5)}, {1, 3}}}, {"1", "256", "!"}},
      {"group_seven_is_not_node_seven", {{true, here, {G(7)}}}, {"!", "g7"}},
      {"empty", {}, {"!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool argument_held : {true, false}) {
      auto set = set_of(argument_held ? c.argument : as_values(c.argument));
      ASSERT_TRUE(set.ok()) << set.error()->text();
      EXPECT_EQ(members(set.value(), subject()), c.expected) << "argument held " << argument_held;
      EXPECT_EQ(members(set.value(), as_values(subject())), c.expected) << "argument held " << argument_held;
    }
  }
}

// A failed value fails every test against the set; a repeated index of the
// argument fails its preparation first, wherever the repeat and the failure
// stand, in either form.
TEST_F(Membership, FailuresAndRepeatsOfTheArgument) {
  const std::string failed_text = "failed: " + failed()->text();
  const struct {
    const char* name;
    std::vector<Batch> argument;
    std::string expected;  // a failure's operation; empty: the set fails every test
  } cases[] = {
      {"failed_value", {{true, here, {N(0), kFail, N(1)}}}, ""},
      {"failed_in_second_batch", {{true, here, {N(0)}}, {true, here, {kFail}}}, ""},
      {"repeat", {{true, here, {at(N(0), 0), at(N(1), 1), at(N(2), 0)}}}, "ArgumentPreparation"},
      {"repeat_after_failure", {{true, here, {at(N(0), 0), at(kFail, 1)}}, {true, here, {at(N(2), 0)}}},
       "ArgumentPreparation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool argument_held : {true, false}) {
      auto set = set_of(argument_held ? c.argument : as_values(c.argument));
      if (!c.expected.empty()) {
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error()->kind().name, "DuplicateIndex");
        EXPECT_EQ(set.error()->operation(), c.expected);
        EXPECT_NE(set.error()->text().find("`0`"), std::string::npos) << set.error()->text();
        continue;
      }
      ASSERT_TRUE(set.ok());
      EXPECT_EQ(members(set.value(), subject()), std::vector<std::string>{failed_text});
    }
  }
}

// Pairs of entity addresses are one index however a batch holds them: a pair
// met as addresses and again boxed (or the reverse) is a repeat; a pair of the
// same addresses in other domains is not.
TEST_F(Membership, RepeatedPairsWhateverTheirForm) {
  const std::uint32_t g7 = address_in(G(7), *here), n1 = address_in(N(1), *here), n2 = address_in(N(2), *here);
  struct PairBatch {
    bool boxed;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    IndexDomain child = IndexDomain::Node;
  };
  class Pairs final : public LaneStream<IndexedElement<DynValue>> {
   public:
    explicit Pairs(std::vector<PairBatch> batches) : batches_(std::move(batches)) {}
    bool next_batch(LaneBatch& out, std::size_t) override {
      out.clear();
      if (at_ == batches_.size()) return false;
      const PairBatch& b = batches_[at_++];
      for (const auto& [parent, child] : b.pairs) {
        Part<DynValue> value(DynValue::scalar_int(child));
        if (b.boxed) {
          DynIndex p, c;
          p.set_entity(IndexDomain::Group, parent);
          c.set_entity(b.child, child);
          out.push(IndexedElement<DynValue>{DynIndex::expanded(std::move(p), std::move(c)), std::move(value)});
        } else {
          out.index.push_pair(IndexDomain::Group, parent, b.child, child);
          out.push_part(value);
        }
      }
      return true;
    }
    SizeHint size_hint() const override { return {}; }

   private:
    std::vector<PairBatch> batches_;
    std::size_t at_ = 0;
  };
  const struct {
    const char* name;
    std::vector<PairBatch> lane;
    bool repeats;
  } cases[] = {
      {"distinct", {{false, {{g7, n1}, {g7, n2}}}, {true, {{g7, 0}}}}, false},
      {"within_a_batch", {{false, {{g7, n1}, {g7, n2}, {g7, n1}}}}, true},
      {"addresses_then_boxed", {{false, {{g7, n1}}}, {true, {{g7, n1}}}}, true},
      {"boxed_then_addresses", {{true, {{g7, n2}}}, {false, {{g7, n2}}}}, true},
      {"other_child_domain", {{false, {{g7, n1}}}, {false, {{g7, n1}}, IndexDomain::Edge}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = membership_set_of(
        DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(std::make_unique<Pairs>(c.lane)), *here,
        ArgumentElement::Value);
    EXPECT_EQ(!set.ok(), c.repeats);
    if (!set.ok()) { EXPECT_EQ(set.error()->operation(), "ArgumentPreparation"); }
  }
}

// Morsels asking for the same set at once: one build per argument and
// record, every morsel handed that build's set, or its failure.
TEST(SharedSets, EachSetIsBuiltOnceAndLentToEveryMorsel) {
  SharedSets sets;
  const int owners[3] = {};
  const GraphState* graphs[2] = {reinterpret_cast<const GraphState*>(&owners[0]),
                                 reinterpret_cast<const GraphState*>(&owners[1])};
  std::atomic<int> builds[3][2] = {};
  std::vector<MembershipSetRef> seen(600);
  tbb::parallel_for(0, 600, [&](int i) {
    const int o = i % 3, g = (i / 3) % 2;
    auto got = sets.get(&owners[o], graphs[g], [&]() -> SharedSets::Built {
      builds[o][g].fetch_add(1);
      if (o == 2) return Err{failed()};
      return MembershipSetRef(std::make_shared<MembershipSet>());
    });
    ASSERT_EQ(got.ok(), o != 2);
    if (got.ok()) seen[i] = got.value();
    else EXPECT_EQ(got.error(), failed());
  });
  for (auto& by_graph : builds)
    for (auto& count : by_graph) EXPECT_EQ(count.load(), 1);
  for (int i = 0; i < 600; ++i)
    if (i % 3 != 2) { EXPECT_EQ(seen[i], seen[i % 6]) << i; }
  EXPECT_NE(seen[0], seen[3]);  // same argument, another record
  EXPECT_NE(seen[0], seen[1]);
}

// A set of texts answers by length and bytes: members of every length the
// hash reads differently (none, under 4, under 8, 16, past 16, 64 and more)
// against near misses of the same length (first, middle or last byte
// changed) and of one byte more or less, one at a time and in runs longer
// than a batch.
TEST(TextTable, MembersAndNearMissesOfEveryLength) {
  const std::vector<std::string> members = {"",         "a",       "ab",         "abc",
                                            "abcd",     "abcdefg", "abcdefgh",   "abcdefghijklmnop",
                                            "abcdefghijklmnopq", std::string(64, 'z'), std::string(100, 'y') + "x"};
  std::vector<std::string_view> views(members.begin(), members.end());
  TextTable table;
  table.build(views);
  std::vector<std::string> probes;
  for (const std::string& m : members) {
    probes.push_back(m);
    probes.push_back(m + "a");
    if (m.empty()) continue;
    probes.push_back(m.substr(0, m.size() - 1));
    for (std::size_t at : {std::size_t{0}, m.size() / 2, m.size() - 1}) {
      std::string near = m;
      near[at] = static_cast<char>(near[at] ^ 1);
      probes.push_back(near);
    }
  }
  auto member = [&](const std::string& p) { return std::find(members.begin(), members.end(), p) != members.end(); };
  std::vector<std::string_view> run;
  std::vector<std::uint8_t> expected;
  while (run.size() <= 2 * kBatch)
    for (const std::string& p : probes) {
      run.push_back(p);
      expected.push_back(member(p));
    }
  for (const std::string& p : probes) EXPECT_EQ(table.contains(p), member(p)) << p;
  std::vector<std::uint8_t> marks(run.size(), 2);
  table.test(run.data(), marks.data(), static_cast<std::uint32_t>(run.size()));
  EXPECT_EQ(marks, expected);
}

}  // namespace
}  // namespace rozodudo::query::testing
