// Structural identity of expression trees: equality, hashing, children and the
// random flag, over every node family, and the constant flags of every
// operation.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/operation_capture.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query::testing {
namespace {

// Builds expression trees from handles and compares them through their root nodes, so equality and
// hashes come from structure, not from object addresses. trees() supplies labelled builders; the
// first test runs each one twice, expects the twins to match, then expects the kept trees to
// differ pairwise. Later tests narrow this to one node key, one argument, one series or one
// capture node, and go on to children, the random flag and the flag table. hash_of gives each node
// a fresh Hasher, so nothing carries over between two hashes.
std::uint64_t hash_of(const ErasedNode& node) {
  Hasher hasher;
  node.dyn_hash(hasher);
  return hasher.finish();
}

// Two nodes, so grouping ages by dept puts 25 under "a" and 40 under "b". Each call makes a new
// state with the same contents; the series test depends on two calls giving different versions and
// asserts it first.
Quorvel staff() {
  return record_of({.nodes = {{1, attrs({{"age", Value(int64_t{25})}, {"dept", Value("a")}, {"name", Value("ann")}})},
                              {2, attrs({{"age", Value(int64_t{40})}, {"dept", Value("b")}, {"name", Value("bo")}})}}});
}

DynExpressionHandle attribute(const char* name) { return call(all_nodes_expression(), "attribute", {attribute_name(name)}); }
DynExpressionHandle ages() { return attribute("age"); }
// Binds the expression to a record and passes the bound series as the argument, while source()
// passes the bare expression. The tests expect a series to stay closed: it adds no child and does
// not pass on a random flag.
CallArgument series_of(const Quorvel& record, const DynExpressionHandle& handle) {
  return DynArgument::from_source(std::make_shared<const BoundSeries>(record, handle, shared_default_optimizer()));
}
CallArgument value(std::int64_t v) { return literal(Value(v)); }
// Keeps the order and length of the input, because the cases expect [1, 2], [2, 1], [1] and the
// empty list to be four different arguments. An empty vector gives a literal list with no entries.
CallArgument values(std::vector<std::int64_t> vs) {
  std::vector<DynValueOwned> owned;
  for (std::int64_t v : vs) owned.push_back(DynValueOwned::scalar(Value(v)));
  return DynArgument::literal_values(std::move(owned));
}
// The shared base of the grouped cases. It is rebuilt on each call, so two trees that use it do
// not share nodes through this helper.
DynExpressionHandle by_dept() { return call(ages(), "group_by", {source(attribute("dept"))}); }
DynExpressionHandle over_thirty() { return call(ages(), "greater_than", {value(30)}); }

// Trees that differ in one respect each: the operation, a parameter, the
// argument's form or road, a literal list, a target, a grouped form.
struct Tree {
  const char* name;
  // Receives the record because a series has to be bound to one; the builders without a series
  // ignore it. Being a function, it can be called twice for two separate trees.
  std::function<DynExpressionHandle(const Quorvel&)> build;
};

// A new entry must differ in structure from the others, since the first test compares it with each
// of them. Labels serve only in failure traces, so they should be distinct enough to find the
// pair.
std::vector<Tree> trees() {
  using R = const Quorvel&;
  return {
      {"nodes", [](R) { return all_nodes_expression(); }},
      {"edges", [](R) { return all_edges_expression(); }},
      {"ages", [](R) { return ages(); }},
      {"names", [](R) { return attribute("name"); }},
      {"ages > 30", [](R) { return over_thirty(); }},
      {"ages > 31", [](R) { return call(ages(), "greater_than", {value(31)}); }},
      {"ages >= 30", [](R) { return call(ages(), "greater_than_or_equal_to", {value(30)}); }},
      {"ages > ages", [](R) { return call(ages(), "greater_than", {source(ages())}); }},
      {"ages > ages dropping", [](R) { return call(ages(), "greater_than", {DynArgument::drop_missing(ages())}); }},
      {"ages > ages or 0",
       [](R) {
         // Same operation and same operand as the two entries above it; only the treatment of
         // missing values changes, here to a literal 0. The three must therefore come out as three
         // different trees.
         return call(ages(), "greater_than", {DynArgument::replace_missing(ages(), DynValueOwned::scalar(Value(int64_t{0})))});
       }},
      {"ages > series", [](R r) { return call(ages(), "greater_than", {series_of(r, ages())}); }},
      {"ages as int", [](R) { return call(ages(), "cast", {CastTargetArg{4}}); }},
      {"ages as float", [](R) { return call(ages(), "cast", {CastTargetArg{3}}); }},
      {"sorted", [](R) { return call(ages(), "sort"); }},
      {"take 3", [](R) { return call(call(ages(), "sort"), "take", {PositionArg{3}}); }},
      {"take 4", [](R) { return call(call(ages(), "sort"), "take", {PositionArg{4}}); }},
      {"slice 1 3", [](R) { return call(attribute("name"), "slice", {PositionArg{1}, PositionArg{3}}); }},
      {"slice 3 1", [](R) { return call(attribute("name"), "slice", {PositionArg{3}, PositionArg{1}}); }},
      {"pad 5", [](R) { return call(attribute("name"), "pad_start", {PositionArg{5}, literal(Value("x"))}); }},
      {"pad 6", [](R) { return call(attribute("name"), "pad_start", {PositionArg{6}, literal(Value("x"))}); }},
      {"clip", [](R) { return call(ages(), "clip", {value(1), source(ages())}); }},
      {"clip dropping", [](R) { return call(ages(), "clip", {value(1), DynArgument::drop_missing(ages())}); }},
      {"in [1, 2]", [](R) { return call(ages(), "is_in", {values({1, 2})}); }},
      {"in [2, 1]", [](R) { return call(ages(), "is_in", {values({2, 1})}); }},
      {"in [1]", [](R) { return call(ages(), "is_in", {values({1})}); }},
      {"in []", [](R) { return call(ages(), "is_in", {values({})}); }},
      {"in [true, false]",
       [](R) { return call(over_thirty(), "is_in", {DynArgument::literal_masks({true, false})}); }},
      {"in [false, true]",
       [](R) { return call(over_thirty(), "is_in", {DynArgument::literal_masks({false, true})}); }},
      {"in ages", [](R) { return call(ages(), "is_in", {source(ages())}); }},
      {"in series", [](R r) { return call(ages(), "is_in", {series_of(r, ages())}); }},
      {"neighbors out", [](R) { return call(all_nodes_expression(), "neighbors", {EdgeDirectionArg{1}}); }},
      {"neighbors in", [](R) { return call(all_nodes_expression(), "neighbors", {EdgeDirectionArg{0}}); }},
      {"in group 1", [](R) { return call(all_nodes_expression(), "in_group", {GroupIndexArg{GroupIndex{std::int64_t{1}}}}); }},
      {"in group b", [](R) { return call(all_nodes_expression(), "in_group", {GroupIndexArg{GroupIndex{"b"}}}); }},
      {"grouped", [](R) { return by_dept(); }},
      {"grouped by name", [](R) { return call(ages(), "group_by", {source(attribute("name"))}); }},
      {"grouped sum", [](R) { return call(by_dept(), "sum"); }},
      {"grouped greater", [](R) { return call(by_dept(), "greater_than", {value(30)}); }},
      {"keys", [](R) { return call(by_dept(), "keys"); }},
      {"nested keys", [](R) { return call(call(by_dept(), "group_by", {source(attribute("name"))}), "keys"); }},
      {"ungroup", [](R) { return call(by_dept(), "ungroup"); }},
      {"broadcast", [](R) { return call(call(by_dept(), "sum"), "broadcast"); }},
      {"via ages", [](R) { return call(call(by_dept(), "sum"), "broadcast_via", {ArgumentSource{attribute("dept")}}); }},
      {"via series",
       [](R r) {
         // Groups, sums and broadcasts like "via ages", but the source is a bound series of the
         // same dept expression. The pair shows that a series and the bare expression inside it do
         // not count as equal.
         return call(call(by_dept(), "sum"), "broadcast_via",
                     {ArgumentSource{std::make_shared<const BoundSeries>(r, attribute("dept"), shared_default_optimizer())}});
       }},
      {"cached ages", [](R) { return cache_expression(ages()); }},
  };
}

TEST(Identity, TreesBuiltSeparatelyAreEqualAndHashAlikeAndUnequalToEveryOther) {
  // One record serves both builds of a tree. A second staff() call would bring another state
  // version, and the twins that hold a series would no longer be equal.
  const Quorvel record = staff();
  const std::vector<Tree> cases = trees();
  std::vector<DynExpressionHandle> built;
  for (const Tree& tree : cases) {
    SCOPED_TRACE(tree.name);
    DynExpressionHandle a = tree.build(record), b = tree.build(record);
    // Guards the checks below: with two distinct root objects, equality between a and b cannot
    // come from comparing a pointer with itself. That trivial case is tested separately two lines
    // on.
    ASSERT_NE(a.root().get(), b.root().get());
    EXPECT_TRUE(a.root()->dyn_eq(*b.root()));
    EXPECT_TRUE(a.root()->dyn_eq(*a.root()));
    EXPECT_EQ(hash_of(*a.root()), hash_of(*b.root()));
    // The move comes after the last use of a. Pushing in the order of cases keeps built[i] in step
    // with cases[i], which the trace labels below rely on.
    built.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < built.size(); ++i) {
    // Starts at 0 rather than i + 1, so each pair is compared in both directions and a one-sided
    // dyn_eq would show up. Equal positions are skipped because the first loop has already
    // compared a tree with itself.
    for (std::size_t j = 0; j < built.size(); ++j) {
      if (i == j) continue;
      SCOPED_TRACE(std::string(cases[i].name) + " against " + cases[j].name);
      EXPECT_FALSE(built[i].root()->dyn_eq(*built[j].root()));
      // Stricter than a hash needs to be, since unequal objects may collide. It is asked for here
      // so that a part left out of dyn_hash is noticed when two trees differ in that part alone.
      EXPECT_NE(hash_of(*built[i].root()), hash_of(*built[j].root()));
    }
  }
}

// Over one context and one payload, each part of a node type's key makes
// another type: unequal before anything else is read.
TEST(Identity, EveryPartOfTheNodeTypeKeyTellsTypesApart) {
  // One context node and an empty payload go into each node of this test, which leaves the key as
  // the only possible source of a difference.
  const NodeRef context = all_nodes_expression().root();
  const NodeTypeKey base{NodeFamily::OperationContext, static_cast<std::uint16_t>(OperationId::Count), 0,
                         LaneKind::IndexedValue, Arity::Ordered};
  // Copies base on each call, so a change made for one node does not leak into the next. The
  // argument is a callable that edits the key in place; an empty one yields the unchanged key.
  auto with = [&](auto change) {
    NodeTypeKey key = base;
    change(key);
    return new_operation_context(key, context, OperationPayload{});
  };
  const NodeRef plain = with([](NodeTypeKey&) {});
  // The control: two nodes built apart from the same key are equal, so the inequalities below are
  // owed to the altered field and not to separate construction.
  EXPECT_TRUE(plain->dyn_eq(*with([](NodeTypeKey&) {})));
  // Variant appears with 1 and 2 against a base of 0, and arity with Unordered and Single against
  // Ordered, so telling only one other value from the base is not enough.
  const std::vector<std::pair<const char*, NodeRef>> others = {
      {"grouped family", with([](NodeTypeKey& k) { k.family = NodeFamily::GroupedOperationContext; })},
      {"operation", with([](NodeTypeKey& k) { k.operation = static_cast<std::uint16_t>(OperationId::All); })},
      {"road or domain", with([](NodeTypeKey& k) { k.variant = 1; })},
      {"entity domain groups", with([](NodeTypeKey& k) { k.variant = 2; })},
      {"lane kind", with([](NodeTypeKey& k) { k.lane = LaneKind::BareValue; })},
      {"arity", with([](NodeTypeKey& k) { k.arity = Arity::Unordered; })},
      {"single", with([](NodeTypeKey& k) { k.arity = Arity::Single; })},
  };
  for (const auto& [name, other] : others) {
    SCOPED_TRACE(name);
    // Asked from both sides because dyn_eq is a call on one node with the other as argument; a
    // check that held only from the left would otherwise pass.
    EXPECT_FALSE(plain->dyn_eq(*other));
    EXPECT_FALSE(other->dyn_eq(*plain));
    EXPECT_NE(hash_of(*plain), hash_of(*other));
  }
}

// Equal hashes for unequal objects are allowed; only the reverse, equal objects with different
// hashes, would break a hash lookup. Code that uses these hashes must therefore still ask dyn_eq
// before treating two arguments as one.
TEST(Identity, APlainAndADroppingArgumentAreUnequalWithTheSameHash) {
  const DynExpressionHandle values = ages();
  // Both arguments wrap the same handle with the same element and alignment. Only the way they are
  // made differs, from_source with a final false here and drop_missing with a final true below.
  const ArgumentRef plain =
      convert_argument_corner(*DynArgument::from_source(values), ArgumentElement::Value, Alignment::Keyed, false);
  const ArgumentRef dropping =
      convert_argument_corner(*DynArgument::drop_missing(values), ArgumentElement::Value, Alignment::Keyed, true);
  // hash_of accepts a node, so the arguments are written to hashers directly. Each needs its own,
  // because a shared one would mix the first argument's bytes into the second result.
  Hasher a, b;
  plain->dyn_hash(a);
  dropping->dyn_hash(b);
  EXPECT_FALSE(plain->dyn_eq(*dropping));
  EXPECT_EQ(a.finish(), b.finish());
}

// A series counts by its state's version and its expression as built; its
// optimized form is never made for identity.
TEST(Identity, SeriesAreEqualOnlyOverTheSameStateVersion) {
  const Quorvel first = staff(), second = staff();
  // Without differing versions the unequal half of this test would mean nothing, so it stops here
  // if they match. The contents are the same on both sides, which leaves the version as the
  // difference.
  ASSERT_NE(first.state->version, second.state->version);
  auto series = [](const Quorvel& record) {
    return std::make_shared<const BoundSeries>(record, ages(), shared_default_optimizer());
  };
  auto is_in = [](std::shared_ptr<const BoundSeries> s) {
    return call(ages(), "is_in", {DynArgument::from_source(std::move(s))});
  };
  // a and b are separate objects over one record, so their equality has to come from version and
  // expression; c has the same expression over the other record.
  const auto a = series(first), b = series(first), c = series(second);
  EXPECT_TRUE(is_in(a).root()->dyn_eq(*is_in(b).root()));
  EXPECT_EQ(hash_of(*is_in(a).root()), hash_of(*is_in(b).root()));
  EXPECT_FALSE(is_in(a).root()->dyn_eq(*is_in(c).root()));
  EXPECT_NE(hash_of(*is_in(a).root()), hash_of(*is_in(c).root()));
  // Has to stay after the comparisons and hashes above: it shows that neither of them brought
  // about the optimized form. Asked earlier, it would only describe a freshly made series.
  EXPECT_FALSE(a->is_optimized());
  EXPECT_FALSE(c->is_optimized());
}

// Equality here is not even reflexive, so such a node cannot be found again by a lookup that
// relies on dyn_eq. Hashing still works and depends on structure, as the twins show.
TEST(Identity, ACaptureNodeIsEqualToNoNodeNotEvenItself) {
  const NodeRef placeholder = new_operation_capture();
  OperationPayload payload;
  payload.argument = convert_argument_corner(*DynArgument::literal_value(DynValueOwned::scalar(Value(int64_t{3}))),
                                             ArgumentElement::Value, Alignment::Keyed, false);
  const NodeTypeKey key{NodeFamily::OperationCapture, static_cast<std::uint16_t>(OperationId::Add), 0,
                        LaneKind::IndexedValue, Arity::Ordered};
  // Both nodes share key and payload but get a placeholder each. They hash alike and are still
  // unequal, which is the opposite outcome to the ordinary twins of the first test.
  const NodeRef capture = new_operation_context(key, new_operation_capture(), payload);
  const NodeRef twin = new_operation_context(key, new_operation_capture(), payload);
  EXPECT_FALSE(placeholder->dyn_eq(*placeholder));
  EXPECT_FALSE(capture->dyn_eq(*capture));
  EXPECT_FALSE(capture->dyn_eq(*twin));
  EXPECT_EQ(hash_of(*capture), hash_of(*twin));
  EXPECT_FALSE(capture->any_child_flag());
}

TEST(Identity, ChildrenListTheContextFirstThenWhatTheArgumentsExpose) {
  const Quorvel record = staff();
  struct Case {
    const char* name;
    DynExpressionHandle tree;
    std::size_t count;  // the context, then the exposed expressions
  };
  const DynExpressionHandle names = attribute("name");
  // Literals and series add nothing to the count. An operand adds one, two operands keep their
  // argument order, and a replacement expression follows the operand it stands in for: context,
  // names, ages makes 3.
  const std::vector<Case> cases = {
      {"literal argument", over_thirty(), 1},
      {"literal list", call(ages(), "is_in", {values({1, 2})}), 1},
      {"series", call(ages(), "is_in", {series_of(record, ages())}), 1},
      {"operand", call(ages(), "is_in", {source(names)}), 2},
      {"two arguments", call(ages(), "clip", {source(names), DynArgument::drop_missing(ages())}), 3},
      {"replacement", call(ages(), "add", {DynArgument::replace_missing(names, ArgumentSource{ages()})}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<const ErasedNode*> children = c.tree.root()->children();
    // An assertion rather than an expectation, because the lines below index up to
    // children[c.count - 1] and must not run on a shorter list.
    ASSERT_EQ(children.size(), c.count);
    // Calls children() a second time, so the first entry must be equal to itself across two
    // separate listings.
    EXPECT_TRUE(children[0]->dyn_eq(*c.tree.root()->children()[0]));
    // The cases put names first and ages second among their exposed expressions, and these fixed
    // positions depend on it. Comparing with a newly built ages() is enough, since equality is
    // structural.
    if (c.count >= 2) { EXPECT_TRUE(children[1]->dyn_eq(*names.root())); }
    if (c.count == 3) { EXPECT_TRUE(children[2]->dyn_eq(*ages().root())); }
  }
}

TEST(Identity, AnyChildFlagIsTrueExactlyWhenRandomOrShuffleLiesBelow) {
  const Quorvel record = staff();
  // One handle shared by several cases, which place it as context, argument, replacement, set
  // operand and series content. The flag rises through the first four and stops at the series.
  const DynExpressionHandle shuffled = call(ages(), "shuffle");
  struct Case {
    const char* name;
    DynExpressionHandle tree;
    bool random;
  };
  // The node itself counts as well as what lies under it, as the bare "random" and "shuffle" cases
  // show. Both series cases expect false although their expression shuffles, while the same
  // expression passed directly gives true.
  const std::vector<Case> cases = {
      {"root", all_nodes_expression(), false},
      {"element chain", call(over_thirty(), "not"), false},
      {"random", call(ages(), "random"), true},
      {"shuffle", shuffled, true},
      {"take over shuffle", call(shuffled, "take", {PositionArg{1}}), true},
      {"sum over shuffle", call(shuffled, "sum"), true},
      {"argument holds shuffle", call(ages(), "add", {source(shuffled)}), true},
      {"replacement holds shuffle", call(ages(), "add", {DynArgument::replace_missing(ages(), ArgumentSource{shuffled})}), true},
      {"set expression holds shuffle", call(ages(), "is_in", {source(shuffled)}), true},
      {"series holds shuffle", call(ages(), "is_in", {series_of(record, shuffled)}), false},
      {"cache over random", cache_expression(call(ages(), "random")), true},
      {"key holds shuffle", call(ages(), "group_by", {source(call(attribute("dept"), "shuffle"))}), true},
      {"grouped shuffle", call(by_dept(), "shuffle"), true},
      {"grouped count", call(by_dept(), "count"), false},
      {"via holds shuffle", call(call(by_dept(), "sum"), "broadcast_via", {ArgumentSource{call(attribute("dept"), "shuffle")}}), true},
      {"via series holds shuffle",
       call(call(by_dept(), "sum"), "broadcast_via",
            {ArgumentSource{std::make_shared<const BoundSeries>(record, call(attribute("dept"), "shuffle"),
                                                                shared_default_optimizer())}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.root()->any_child_flag(), c.random);
  }
}

// The four constants of every operation, as the plan names them.
TEST(Identity, EveryOperationAnswersItsFlags) {
  // Each name stands for one combination of the four values. The third is 1 only in random; test
  // and map differ in the first alone, and operand, lane and folds only in the last, with 2, 1 and
  // 0.
  const NodeFlags test{1, 1, 0, 1}, set{1, 1, 0, 2}, map{0, 1, 0, 1}, random{0, 0, 1, 1}, operand{0, 0, 0, 2},
      folds{0, 0, 0, 0}, lane{0, 0, 0, 1};
  std::map<std::string, NodeFlags> expected;
  // Assigns by label, so a label listed under two groups would silently take the flags of the
  // later put. Keep each label in one list.
  auto put = [&](NodeFlags flags, std::initializer_list<const char*> labels) {
    for (const char* label : labels) expected[label] = flags;
  };
  put(test, {"DiscardIndex", "DiscardValue", "EdgeCount", "Endpoint", "ErrorKind", "ErrorKindName", "HasAttribute",
             "InGroup", "Index", "IsBool", "IsDateTime", "IsDuration", "IsFloat", "IsInt", "IsNull", "IsString",
             "NodeCount", "Not", "ParentIndex"});
  put(set, {"IsIn"});
  put(map, {"Absolute", "Attribute", "Cast", "Ceil", "ChildIndex", "CubeRoot", "Exponential", "Floor", "Length",
            "Logarithm", "Lowercase", "Negate", "Resolve", "Reverse", "Round", "Sign", "Slice", "SquareRoot",
            "Transition", "Trim", "TrimEnd", "TrimStart", "Uppercase"});
  put(random, {"Random", "Shuffle"});
  put(operand, {"Add", "And", "Clip", "Contains", "Divide", "EndsWith", "EqualTo", "ExclusiveOr", "Filter",
                "GreaterThan", "GreaterThanOrEqualTo", "Inherit", "LessThan", "LessThanOrEqualTo", "Matches",
                "Modulo", "Multiply", "NotEqualTo", "Or", "PadEnd", "PadStart", "Power", "RaiseWhen", "Replace",
                "ReplaceAll", "SortBy", "Split", "StartsWith", "StripPrefix", "StripSuffix", "Subtract"});
  put(folds, {"All", "Any", "Count", "UniqueCount"});
  put(lane, {"Attributes", "Drop", "DropDuplicates", "Edges", "Enumerate", "Errors", "First", "Groups",
             "IsDuplicated", "Last", "Maximum", "Mean", "Median", "MemberEdges", "Minimum", "Mode", "Neighbors",
             "Nodes", "Product", "Raise", "ReverseOrder", "Select", "Sort", "StandardDeviation", "Sum", "Take",
             "Unique", "Unorder", "Variance", "ViaEdges", "ViaGroups", "ViaMemberEdges", "ViaNeighbors",
             "ViaNodes"});
  // Ids start at 1 and run up to and including kOperationCount. A row whose label has no entry
  // above stops the test, so adding an operation means adding its label to one of the lists.
  for (int i = 1; i <= kOperationCount; ++i) {
    const OperationRow& row = operation_row(static_cast<OperationId>(i));
    SCOPED_TRACE(std::string(row.label));
    auto it = expected.find(std::string(row.label));
    // Must stop the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(row.flags, it->second);
  }
  // Operations outside the table, and a grouped node of one inside it.
  const std::vector<std::pair<const char*, DynExpressionHandle>> nodes = {
      {"GroupBy", by_dept()},
      {"Having", call(by_dept(), "having", {literal_mask(true)})},
      {"BroadcastVia", call(call(by_dept(), "sum"), "broadcast_via", {ArgumentSource{attribute("dept")}})},
      {"Keys", call(by_dept(), "keys")},
      {"Ungroup", call(by_dept(), "ungroup")},
      {"Broadcast", call(call(by_dept(), "sum"), "broadcast")},
      {"KeyErrors", call(by_dept(), "key_errors")},
      {"DropBucketErrors", call(by_dept(), "on_bucket_error_drop")},
      {"grouped Count", call(by_dept(), "count")},
      {"grouped Shuffle", call(by_dept(), "shuffle")},
  };
  // Keyed by the same names as nodes; at() throws for a name without an entry. The grouped Count
  // and Shuffle expect the same flags as their plain forms in the table, folds and random.
  const std::map<std::string, NodeFlags> outside = {
      {"GroupBy", operand},   {"Having", operand},    {"BroadcastVia", operand},     {"Keys", lane},
      {"Ungroup", lane},      {"Broadcast", lane},    {"KeyErrors", lane},           {"DropBucketErrors", lane},
      {"grouped Count", folds}, {"grouped Shuffle", random},
  };
  for (const auto& [name, handle] : nodes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(handle.root()->flags(), outside.at(name));
  }
}

// Integers go in as little-endian bytes (machine words and lengths as eight),
// texts as their bytes then 0xFF, into SipHash-1-3 under zero keys.
TEST(Identity, HasherWritesTheFixedEncoding) {
  // The argument values are chosen so that the bytes count upwards: 0x01, then 0x05040302 as 2, 3,
  // 4, 5, then the machine word as 6 to 13. A swapped byte order or wrong width would break the
  // run.
  Hasher hasher;
  hasher.write_u8(0x01);
  hasher.write_u32(0x05040302);
  hasher.write_usize(0x0d0c0b0a09080706ULL);
  hasher.write_length_prefix(2);
  hasher.write_str("ab");
  hasher.write_i32(-1);
  // After the 13 counting bytes come the length 2 in eight bytes, the text with its closing 0xFF,
  // and -1 as four 0xFF: 13 + 8 + 3 + 4 = 28 bytes.
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 2, 0, 0, 0, 0, 0, 0, 0,
                                 'a', 'b', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Hashes the whole array in one call, while the hasher received it in six writes of different
  // sizes. Equal results show that the split between writes leaves no mark on the hash.
  EXPECT_EQ(hasher.finish(), siphash13(SipKeys{0, 0}, bytes, sizeof bytes));
}

}  // namespace
}  // namespace rozodudo::query::testing
