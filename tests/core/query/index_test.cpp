// Dynamic indices in all ten domains: texts, resolution through a state and
// location back, domain checks and the registry's domain descriptions.
#include <gtest/gtest.h>

#include <string>

#include "../graph/fixture.hpp"
#include "query/error/causes.hpp"
#include "query/graph/reads.hpp"
#include "query/dynamic/index_templates.hpp"
#include "query/registry/descriptor.hpp"
#include "query/registry/unify.hpp"

namespace rozodudo::query {
namespace {

using P = DynIndexOwned::Payload;
using rozodudo::testing::attrs;

// Writes indices by hand as a domain tag plus a payload slot and checks what the query code makes
// of them. The display and domain suites feed such indices through views; the Located tests send
// them through a small graph state and back, from compact lane form to owned form. The last part
// leaves values behind and matches index templates against descriptors, using an environment that
// binds variable numbers to domains. The slot must suit the domain tag, since the helpers set both
// independently.
DynIndexOwned id_index(IndexDomain d, Identifier id) { return DynIndexOwned{d, P(std::in_place_index<1>, std::move(id))}; }
DynIndexOwned node(Identifier id) { return id_index(IndexDomain::Node, std::move(id)); }
// Names the payload slot by number, so the choice does not depend on which alternative an integer
// would convert to.
DynIndexOwned positional(std::uint64_t p) { return DynIndexOwned{IndexDomain::Positional, P(std::in_place_index<0>, p)}; }
DynIndexOwned value_index(Value v) { return DynIndexOwned{IndexDomain::Value, P(std::in_place_index<3>, std::move(v))}; }
DynIndexOwned role(EndpointRole r) { return DynIndexOwned{IndexDomain::EndpointRole, P(r)}; }
DynIndexOwned kind_index(FailureKind k) { return DynIndexOwned{IndexDomain::FailureKind, P(k)}; }
// Nests freely, because parent and child are themselves owned indices. Passing nullopt as the
// child makes a pair that knows only its parent, which is shown as parent(...) instead of
// child(..., ...).
DynIndexOwned expanded(DynIndexOwned parent, std::optional<DynIndexOwned> child) {
  return DynIndexOwned{IndexDomain::Expanded,
                       P(std::in_place_index<7>, ResolvedPair<Identifier, Value>{std::move(parent), std::move(child)})};
}

// Read from a real failure, so the tests use the kind that the cause itself reports. The operation
// name and the value given here play no part in it beyond building that failure.
const FailureKind kDivision = new_failure<DivisionByZeroCause>("x", Value(int64_t{1}))->kind();

// The name becomes the test's suffix through the lambda at the instantiation, so GoogleTest needs
// it unique within the suite and made of letters, digits or underscores.
struct DisplayCase {
  std::string name;
  DynIndexOwned index;
  std::string text;
};

class TenDomainDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(TenDomainDisplay, OwnedAndViewedIndicesWriteTheSameText) {
  EXPECT_EQ(dyn_index_to_string(GetParam().index), GetParam().text);
  // Starts empty because the display function writes into a string passed to it. The view refers
  // to the parameter's index, which outlives this test body.
  std::string viewed;
  display_dyn_index(view_dyn_index_owned(GetParam().index), viewed);
  EXPECT_EQ(viewed, GetParam().text);
}

// Text is quoted and integers are bare, so node "a" and node 7 cannot be confused. An edge shows
// its first part as 16 padded hex digits, so 0xab with 5 reads 00000000000000ab:5, and nested
// pairs are written from the outside in.
INSTANTIATE_TEST_SUITE_P(
    Domains, TenDomainDisplay,
    ::testing::Values(
        DisplayCase{"Positional", positional(12), "12"}, DisplayCase{"IntegerNode", node(int64_t{7}), "7"},
        DisplayCase{"TextNode", node("a"), "\"a\""},
        DisplayCase{"Edge", DynIndexOwned{IndexDomain::Edge, P(EdgeIndex{0xab, 5})}, "00000000000000ab:5"},
        DisplayCase{"Group", id_index(IndexDomain::Group, "g"), "\"g\""},
        DisplayCase{"AttributeName", id_index(IndexDomain::Attribute, int64_t{3}), "3"},
        DisplayCase{"FloatValue", value_index(Value(2.5)), "2.5"},
        DisplayCase{"TextValue", value_index(Value("x")), "\"x\""},
        DisplayCase{"Boolean", DynIndexOwned{IndexDomain::Bool, P(std::in_place_index<4>, true)}, "true"},
        DisplayCase{"Source", role(EndpointRole::Source), "source"},
        DisplayCase{"Target", role(EndpointRole::Target), "target"},
        DisplayCase{"FailureKind", kind_index(kDivision), "DivisionByZero"},
        DisplayCase{"Parent", expanded(node("p"), std::nullopt), "parent(\"p\")"},
        DisplayCase{"Child", expanded(node("p"), node("c")), "child(\"p\", \"c\")"},
        DisplayCase{"Nested", expanded(expanded(node(int64_t{1}), node(int64_t{2})), role(EndpointRole::Source)),
                    "child(child(1, 2), source)"}),
    [](const auto& info) { return info.param.name; });

class Located : public ::testing::Test {
 protected:
  // The tests address these entities by position in the order given: "a" is node 0, 7 is node 1,
  // "g" is group 0 and the link from "a" to 7 is edge 0. Reordering them changes the expected
  // texts.
  GraphState state = rozodudo::testing::make_state(
      {.groups = {"g"},
       .nodes = {{"a", attrs({})}, {int64_t{7}, attrs({}), {"g"}}},
       .edges = {{"a", int64_t{7}, attrs({})}}});
};

// Goes from positions to identifiers and back again. A mistake made the same way in both
// directions would cancel out, so the resolved forms are checked on their own before the return
// trip.
TEST_F(Located, EntitiesResolveToTheirIndicesAndLocateBack) {
  // Read from the state instead of being written out, so the test need not know how an edge's
  // address is formed.
  const EdgeIndex edge = edge_index_at(state, 0);
  // The last entry pairs group "g" with node "a", which was given no group. It still resolves, so
  // each side of a pair is looked up by itself and membership is not asked for.
  const DynIndex lane[] = {DynIndex::node(1), DynIndex::edge(0), DynIndex::group(0),
                           DynIndex::expanded(DynIndex::group(0), DynIndex::node(0))};
  std::vector<DynIndexOwned> owned;
  resolve_index_slice(state, lane, owned);
  ASSERT_EQ(owned.size(), 4u);
  EXPECT_EQ(dyn_index_to_string(owned[0]), "7");
  EXPECT_EQ(owned[1].edge(), edge);
  EXPECT_EQ(dyn_index_to_string(owned[2]), "\"g\"");
  EXPECT_EQ(dyn_index_to_string(owned[3]), "child(\"g\", \"a\")");
  for (std::size_t i = 0; i < owned.size(); ++i) {
    auto located = locate_index(owned[i], state, "IsIn");
    ASSERT_TRUE(located.ok()) << i;
    // Compares with the original lane entry, so node 7 has to come back as position 1 and not
    // merely as some valid node.
    EXPECT_TRUE(located.value() == lane[i]) << i;
  }
}

TEST_F(Located, AMissingEntityIsAnUnresolvedIndexFailureParentFirst) {
  auto missing = locate_index(node(int64_t{9}), state, "IsIn");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->text(), "operation `IsIn` failed: index `9` does not exist");
  // Both parts are missing here, and the message names only "h", which fixes the order of lookup.
  // The next case has an existing parent "a", so the failure moves on to the child "z".
  auto pair = locate_index(expanded(id_index(IndexDomain::Group, "h"), node("z")), state, "Take");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error()->text(), "operation `Take` failed: index `\"h\"` does not exist");
  auto child = locate_index(expanded(node("a"), node("z")), state, "Take");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error()->text(), "operation `Take` failed: index `\"z\"` does not exist");
  auto edge = resolve_edge_address(state, EdgeIndex{0x1234, 0}, "Edge");
  ASSERT_FALSE(edge.ok());
  EXPECT_EQ(edge.error()->kind().name, "UnresolvedIndex");
  // The state holds the integer 7, and the text "7" does not find it: identifiers of different
  // kinds are not converted into each other.
  auto text_seven = locate_index(node("7"), state, "IsIn");
  EXPECT_FALSE(text_seven.ok());
}

TEST_F(Located, DomainsWithoutLookupLocateAsTheyAre) {
  // The attribute name "w" appears nowhere in the state and is still located, because these
  // domains are not looked up. Resolving the result must give back an index equal to the first
  // one.
  for (const DynIndexOwned& index : {positional(3), value_index(Value(2.5)), role(EndpointRole::Target),
                                     kind_index(kDivision), id_index(IndexDomain::Attribute, "w")}) {
    auto located = locate_index(index, state, "x");
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(resolve_dyn_index_owned(located.value(), state), index);
  }
}

// Orderability and descriptor are stated separately for each case, since neither follows from the
// other: a positional index can be ordered, an edge cannot, and both have a plain descriptor.
struct DomainCase {
  std::string name;
  DynIndexOwned index;
  bool orderable;
  IndexDescriptor descriptor;
};

class DomainChecks : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainChecks, OrderabilityAndDescription) {
  const DynIndexView view = view_dyn_index_owned(GetParam().index);
  EXPECT_EQ(is_orderable_dyn_index(view), GetParam().orderable);
  EXPECT_TRUE(dyn_index_domain_descriptor(view) == GetParam().descriptor);
  // Holds for domains that cannot be ordered too; sharing a domain says nothing about being
  // comparable by size.
  EXPECT_TRUE(same_dyn_index_domain(view, view));
}

IndexDescriptor of(Domain d) { return IndexDescriptor::of(d); }

// A pair is orderable only if its parts are. Node with position gives true, node with edge gives
// false because of the edge, and a pair without a child is judged by its parent, which also gets a
// descriptor of its own.
INSTANTIATE_TEST_SUITE_P(
    Domains, DomainChecks,
    ::testing::Values(
        DomainCase{"Positional", positional(1), true, of(Domain::Positional)},
        DomainCase{"Node", node(int64_t{1}), true, of(Domain::NodeIndex)},
        DomainCase{"Edge", DynIndexOwned{IndexDomain::Edge, P(EdgeIndex{1, 1})}, false, of(Domain::EdgeIndex)},
        DomainCase{"Group", id_index(IndexDomain::Group, "g"), true, of(Domain::GroupIndex)},
        DomainCase{"AttributeName", id_index(IndexDomain::Attribute, "a"), true, of(Domain::AttributeName)},
        DomainCase{"Value", value_index(Value(true)), true, of(Domain::Value)},
        DomainCase{"Boolean", DynIndexOwned{IndexDomain::Bool, P(std::in_place_index<4>, false)}, true,
                   of(Domain::Bool)},
        DomainCase{"EndpointRole", role(EndpointRole::Source), false, of(Domain::EdgeEndpointRole)},
        DomainCase{"FailureKind", kind_index(kDivision), false, of(Domain::FailureKind)},
        DomainCase{"NodeAndPosition", expanded(node(int64_t{1}), positional(0)), true,
                   IndexDescriptor::expanded(of(Domain::NodeIndex), of(Domain::Positional))},
        DomainCase{"ParentOnly", expanded(node(int64_t{1}), std::nullopt), true,
                   IndexDescriptor::expanded_parent(of(Domain::NodeIndex))},
        DomainCase{"NodeAndEdge", expanded(node(int64_t{1}), DynIndexOwned{IndexDomain::Edge, P(EdgeIndex{1, 1})}),
                   false, IndexDescriptor::expanded(of(Domain::NodeIndex), of(Domain::EdgeIndex))}),
    [](const auto& info) { return info.param.name; });

TEST(DomainChecks, PairsShareADomainPartByPart) {
  auto same = [](const DynIndexOwned& a, const DynIndexOwned& b) {
    return same_dyn_index_domain(view_dyn_index_owned(a), view_dyn_index_owned(b));
  };
  const DynIndexOwned parent_only = expanded(node(int64_t{1}), std::nullopt);
  const DynIndexOwned with_child = expanded(node(int64_t{2}), role(EndpointRole::Source));
  // A missing child leaves that side open, so the pair fits one with a child, whichever comes
  // first. The node numbers 1 and 2 differ on purpose: domains are compared, not values.
  EXPECT_TRUE(same(parent_only, with_child));
  EXPECT_TRUE(same(with_child, parent_only));
  // From here each line breaks one part in turn: the parent's domain, the child's domain, and then
  // the pair itself against a bare node, tried from both sides.
  EXPECT_FALSE(same(with_child, expanded(id_index(IndexDomain::Group, "g"), role(EndpointRole::Source))));
  EXPECT_FALSE(same(with_child, expanded(node(int64_t{2}), positional(1))));
  EXPECT_FALSE(same(with_child, node(int64_t{2})));
  EXPECT_FALSE(same(node(int64_t{2}), with_child));
  // The same rules on compact DynIndex values, which hold positions in a state instead of
  // identifiers. Node 1 and group 1 share a number and still differ in domain.
  EXPECT_TRUE(same_dyn_index_domain(DynIndex::node(1), DynIndex::node(2)));
  EXPECT_FALSE(same_dyn_index_domain(DynIndex::node(1), DynIndex::group(1)));
  EXPECT_FALSE(is_orderable_dyn_index(DynIndex::expanded(DynIndex::node(1), DynIndex::edge(0))));
  EXPECT_TRUE(is_orderable_dyn_index(DynIndex::expanded(DynIndex::node(1), std::nullopt)));
}

// The expansion shapes of traversal signatures: each matches exactly its own
// descriptor, and its output form instantiates that descriptor back.
struct ExpansionCase {
  std::string name;
  // Holds either a variable number or a fixed domain. A 0 here is variable 0, which the test binds
  // to NodeIndex, and not position 0.
  tpl::ExpansionSide parent;
  tpl::ExpansionSide child;
  IndexDescriptor expected;  // with variable 0 bound to NodeIndex, variable 1 to GroupIndex
};

class ExpansionShapes : public ::testing::TestWithParam<ExpansionCase> {};

IndexDescriptor pair(IndexDescriptor p, IndexDescriptor c) { return IndexDescriptor::expanded(std::move(p), std::move(c)); }

TEST_P(ExpansionShapes, MatchTheirDescriptorAndInstantiateIt) {
  const ExpansionCase& c = GetParam();
  BindingEnvironment env;
  // Bound before matching, so the template has to agree with these bindings instead of making its
  // own. This is why a case written with 0 expects NodeIndex and one written with 1 expects
  // GroupIndex.
  env.index.bind(0, of(Domain::NodeIndex));
  env.index.bind(1, of(Domain::GroupIndex));
  EXPECT_TRUE(unify_signature(tpl::expanded_index(c.parent, c.child), c.expected, env));
  // No case expects a Bool on either side, so this pair is wrong for each of them. The next line
  // tries a descriptor that is no pair at all.
  EXPECT_FALSE(unify_signature(tpl::expanded_index(c.parent, c.child), pair(of(Domain::Bool), of(Domain::Bool)), env));
  EXPECT_FALSE(unify_signature(tpl::expanded_index(c.parent, c.child), of(Domain::NodeIndex), env));
  // Uses the environment after two failed matches, so the bindings of 0 and 1 must have survived
  // them. The unit value and the fixed arity only complete the lane; the index is what gets
  // compared.
  const LaneDescriptor out = instantiate_output(
      tpl::out_indexed(tpl::out_expanded_index(c.parent, c.child), tpl::out_value(ValueDescriptor::unit()),
                       tpl::fixed_arity(Arity::Unordered)),
      env);
  EXPECT_EQ(out.shape().index, c.expected);
}

// For SecondByGroup, parent 1 becomes GroupIndex and the fixed child is GroupIndex, giving a pair
// of two groups. TwoVariables takes both sides from the environment: 0 gives NodeIndex and 1 gives
// GroupIndex.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpansionShapes,
    ::testing::Values(
        ExpansionCase{"ByPositional", 0, Domain::Positional, pair(of(Domain::NodeIndex), of(Domain::Positional))},
        ExpansionCase{"ByRole", 0, Domain::EdgeEndpointRole, pair(of(Domain::NodeIndex), of(Domain::EdgeEndpointRole))},
        ExpansionCase{"ByEdge", 0, Domain::EdgeIndex, pair(of(Domain::NodeIndex), of(Domain::EdgeIndex))},
        ExpansionCase{"ByNode", 0, Domain::NodeIndex, pair(of(Domain::NodeIndex), of(Domain::NodeIndex))},
        ExpansionCase{"ByGroup", 0, Domain::GroupIndex, pair(of(Domain::NodeIndex), of(Domain::GroupIndex))},
        ExpansionCase{"ByAttribute", 0, Domain::AttributeName, pair(of(Domain::NodeIndex), of(Domain::AttributeName))},
        ExpansionCase{"SecondByGroup", 1, Domain::GroupIndex, pair(of(Domain::GroupIndex), of(Domain::GroupIndex))},
        ExpansionCase{"SecondByAttribute", 1, Domain::AttributeName,
                      pair(of(Domain::GroupIndex), of(Domain::AttributeName))},
        ExpansionCase{"EdgeRole", Domain::EdgeIndex, Domain::EdgeEndpointRole,
                      pair(of(Domain::EdgeIndex), of(Domain::EdgeEndpointRole))},
        ExpansionCase{"GroupNode", Domain::GroupIndex, Domain::NodeIndex,
                      pair(of(Domain::GroupIndex), of(Domain::NodeIndex))},
        ExpansionCase{"GroupEdge", Domain::GroupIndex, Domain::EdgeIndex,
                      pair(of(Domain::GroupIndex), of(Domain::EdgeIndex))},
        ExpansionCase{"NodeNode", Domain::NodeIndex, Domain::NodeIndex, pair(of(Domain::NodeIndex), of(Domain::NodeIndex))},
        ExpansionCase{"NodeEdge", Domain::NodeIndex, Domain::EdgeIndex, pair(of(Domain::NodeIndex), of(Domain::EdgeIndex))},
        ExpansionCase{"TwoVariables", 0, 1, pair(of(Domain::NodeIndex), of(Domain::GroupIndex))}),
    [](const auto& info) { return info.param.name; });

TEST(ExpansionShapes, JoinedSubTemplatesBindTheirOwnVariables) {
  BindingEnvironment env;
  // Variables 1 and 2 start unbound and take whatever their side matched: EdgeIndex passes as an
  // entity domain and is stored under 1, Positional under 2.
  const IndexTemplate joined = tpl::joined_index(1, tpl::entity_domain(), 2, tpl::index_of(Domain::Positional));
  EXPECT_TRUE(unify_signature(joined, pair(of(Domain::EdgeIndex), of(Domain::Positional)), env));
  // Stops the test if nothing was bound, as find returns a pointer that the next line
  // dereferences.
  ASSERT_NE(env.index.find(1), nullptr);
  EXPECT_EQ(*env.index.find(1), of(Domain::EdgeIndex));
  EXPECT_EQ(*env.index.find(2), of(Domain::Positional));
  // The first environment already holds Positional under 2, which alone could refuse the Bool. An
  // empty one makes sure the refusal comes from the child's own template.
  BindingEnvironment fresh;
  EXPECT_FALSE(unify_signature(joined, pair(of(Domain::EdgeIndex), of(Domain::Bool)), fresh));
}

}  // namespace
}  // namespace rozodudo::query
