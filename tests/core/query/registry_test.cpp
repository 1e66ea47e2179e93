// Kernel resolution and template unification, on a registry of test kernels
// written in the catalogue's notation.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "query/registry/registry.hpp"
#include "query/registry/unify.hpp"

namespace rozodudo::query {
namespace {

using namespace tpl;
using DR = DropRequirement;
using Missing = ValueArgumentDescriptor::Missing;

ValueDescriptor scalar() { return ValueDescriptor::value(Domain::Scalar); }
ValueDescriptor mask() { return ValueDescriptor::value(Domain::Mask); }

// An indexed lane differs from a bare one in its shape only; the arity is given separately in
// both, so cases can vary one without the other.
LaneDescriptor indexed_lane(Domain index, ValueDescriptor value, Arity arity) {
  return LaneDescriptor::lane(ShapeDescriptor::indexed_by(IndexDescriptor::of(index), std::move(value)), arity);
}
LaneDescriptor bare_lane(ValueDescriptor value, Arity arity) {
  return LaneDescriptor::lane(ShapeDescriptor::bare(std::move(value)), arity);
}
// The group index and key are fixed, so nested calls differ only in depth. Wrapping a lane twice
// gives the two-layer receiver used for the group operation.
LaneDescriptor grouped(LaneDescriptor payload) {
  return LaneDescriptor::group(IndexDescriptor::of(Domain::NodeIndex), IndexDescriptor::of(Domain::Value),
                               std::move(payload));
}

// The source holds a value descriptor rather than a lane, which is what marks the argument as a
// literal.
ArgumentDescriptor literal_of(ValueDescriptor value) { return ValueArgumentDescriptor{std::move(value)}; }
// Built in place: no temporary descriptor whose unused alternative is destroyed.
ArgumentDescriptor values_from(LaneDescriptor lane, Missing missing = Missing::None,
                               std::shared_ptr<const ValueArgumentDescriptor> replacement = nullptr) {
  ArgumentDescriptor out(std::in_place_type<ValueArgumentDescriptor>);
  auto& argument = std::get<ValueArgumentDescriptor>(out);
  // Switches the source to its lane alternative. This stays a value argument that reads from a
  // lane, unlike an ArgumentDescriptor holding a LaneDescriptor directly, which is an expression
  // argument.
  argument.source.emplace<LaneDescriptor>(std::move(lane));
  argument.missing = missing;
  argument.replacement = std::move(replacement);
  return out;
}
ArgumentDescriptor replacing(LaneDescriptor lane, ArgumentDescriptor replacement) {
  // The replacement must itself be a value argument, such as a literal; std::get throws for any
  // other alternative. It is held through a shared pointer because a replacement has the same type
  // as the argument that owns it and may have one of its own.
  return values_from(std::move(lane), Missing::Replace,
                     std::make_shared<const ValueArgumentDescriptor>(
                         std::get<ValueArgumentDescriptor>(std::move(replacement))));
}

KernelDescriptor kernel(LaneTemplate receiver, std::vector<ArgumentSpec> arguments, OutputTemplate output) {
  // The last member is null in every test kernel. The cases look only at the output descriptor and
  // at which kernel was chosen.
  return KernelDescriptor{std::move(output), std::move(receiver), std::move(arguments), nullptr};
}

// "add" as the arithmetic section registers it: indexed kernel, then bare kernel.
CatalogueEntry add_entry() {
  // The first kernel repeats one index term in the receiver and the argument, so both must have
  // the same index. The second names no argument index and so refuses indexed arguments.
  // DR::Either lets an argument come with or without dropping, and the output arity depends on the
  // argument too: a Definite receiver with a dropping Single argument gives a Single lane.
  return {"add",
          {kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({1})))),
                  {value_arg(I(0, any_index()), V(1, roles({1})), DR::Either)},
                  out_indexed(out_I(0), out_V(1), materialized(of_argument(), 0))),
           kernel(lane(A(0, any_arity()), bare(V(0, roles({1, 2})))),
                  {value_arg(std::nullopt, V(0, roles({1, 2})), DR::Either)},
                  out_bare(out_V(0), materialized(of_argument(), 0)))}};
}

// A group operation: one group layer over a plain lane, output the same layer.
CatalogueEntry having_entry() {
  // The output is assembled from the same numbered terms as the receiver template below, so the
  // result has the index, key and payload the receiver came with.
  OutputTemplate out{OutputTemplate::Kind::Group};
  out.index = out_I(0);
  out.key = out_I(1);
  out.payload = std::make_shared<const OutputTemplate>(out_indexed(out_I(2), out_V(3), arity_of(4)));
  // The receiver template has exactly one group layer over a plain lane. A receiver with two
  // layers therefore fits at its inner layer, and the outer one is carried into the output; a
  // receiver with no group layer does not fit.
  return {"having",
          {kernel(group(I(0, any_index()), I(1, any_index()),
                        lane(A(4, any_arity()), indexed(I(2, any_index()), V(3, any_value())))),
                  {}, out)}};
}

// Two entries of one name whose kernels both fit; the earlier wins.
Registry test_registry() {
  // The order of these entries is part of the test, because lookup takes the first fit among
  // entries of one name and then among the kernels of an entry.
  Registry r;
  r.catalogue.push_back(add_entry());
  r.catalogue.push_back(having_entry());
  // Both kernels accept any lane, so only their outputs tell them apart: Mask for the first,
  // Scalar for the second.
  r.catalogue.push_back({"twice", {kernel(lane(any_arity(), any_shape()), {}, out_bare(out_value(mask()), fixed_arity(Arity::Single))),
                                   kernel(lane(any_arity(), any_shape()), {}, out_bare(out_value(scalar()), fixed_arity(Arity::Single)))}});
  // This entry differs from both earlier kernels by its Definite arity, so picking it by mistake
  // would show in the output as well.
  r.catalogue.push_back({"twice", {kernel(lane(any_arity(), any_shape()), {}, out_bare(out_value(scalar()), fixed_arity(Arity::Definite)))}});
  return r;
}

// One row of the resolution table. When output is empty the kernel number is not looked at.
struct ResolutionCase {
  std::string name;
  std::string operation;
  LaneDescriptor receiver;
  std::vector<ArgumentDescriptor> arguments;
  std::optional<LaneDescriptor> output;  // none: nothing fits
  std::size_t kernel = 0;                // index within the first entry of the name
};

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, FindsTheFirstFittingKernelAndItsOutput) {
  // Built once for all cases. The kernel found is compared by address, so the registry must stay
  // the same object from the lookup to the end of the check.
  static const Registry registry = test_registry();
  const ResolutionCase& c = GetParam();
  auto found = resolve_kernel(registry, c.operation, c.receiver, c.arguments);
  // A fatal check, so that the code below never reads the expected output of a case that has none.
  ASSERT_EQ(found.has_value(), c.output.has_value());
  // Cases in which nothing should fit end here, after the check above has confirmed it.
  if (!found) return;
  EXPECT_TRUE(found->output == *c.output);
  // Finds the first entry of the name independently of the resolver. The loop must stop at the
  // first match, since "twice" has two entries and c.kernel counts within the earlier one.
  const CatalogueEntry* entry = nullptr;
  for (const auto& e : registry.catalogue)
    if (e.name == c.operation) {
      entry = &e;
      break;
    }
  // Compares addresses and not just outputs, so a different kernel that happens to give an equal
  // output still fails the test.
  EXPECT_EQ(found->kernel, &entry->kernels[c.kernel]);
}

// Shared by the cases below as receiver, expected output and expression argument, so changing its
// index, value or arity changes what many of them check.
const LaneDescriptor kScalarsByNode = indexed_lane(Domain::NodeIndex, scalar(), Arity::Ordered);

// Dropping only makes sense where a value can be missing. A Single lane may be empty, so Drop is
// accepted and turns a Definite receiver into a Single result, while a literal or a Definite lane
// always has its value and is refused with Drop. A bare Ordered argument is refused because its
// many values have no index to pair them with the receiver's. For a grouped receiver, "add"
// resolves on the payload and the group layer returns in the output. A replacement must have the
// same role as the value it replaces, so Mask cannot stand in for Scalar.
INSTANTIATE_TEST_SUITE_P(
    Registry, Resolution,
    ::testing::Values(
        ResolutionCase{"AddConstantToIndexedScalars", "add", kScalarsByNode, {literal_of(scalar())}, kScalarsByNode, 0},
        ResolutionCase{"AddToBareScalars", "add", bare_lane(scalar(), Arity::Unordered), {literal_of(scalar())},
                       bare_lane(scalar(), Arity::Unordered), 1},
        ResolutionCase{"UnknownName", "nothing", kScalarsByNode, {}, std::nullopt},
        ResolutionCase{"ArgumentCountMismatch", "add", kScalarsByNode, {}, std::nullopt},
        ResolutionCase{"GroupedReceiverResolvesOnPayload", "add", grouped(kScalarsByNode), {literal_of(scalar())},
                       grouped(kScalarsByNode), 0},
        ResolutionCase{"GroupOperationActsOnInnermostLayer", "having", grouped(grouped(kScalarsByNode)), {},
                       grouped(grouped(kScalarsByNode)), 0},
        ResolutionCase{"GroupOperationNeedsAGroup", "having", kScalarsByNode, {}, std::nullopt},
        ResolutionCase{"LiteralWithDropRefused", "add", kScalarsByNode,
                       {ValueArgumentDescriptor{scalar(), Missing::Drop, nullptr}}, std::nullopt},
        ResolutionCase{"BareSingleLaneWithDropMakesDefiniteSingle", "add",
                       indexed_lane(Domain::NodeIndex, scalar(), Arity::Definite),
                       {values_from(bare_lane(scalar(), Arity::Single), Missing::Drop)},
                       indexed_lane(Domain::NodeIndex, scalar(), Arity::Single), 0},
        ResolutionCase{"DefiniteLaneWithDropRefused", "add", kScalarsByNode,
                       {values_from(bare_lane(scalar(), Arity::Definite), Missing::Drop)}, std::nullopt},
        ResolutionCase{"IndexedArgumentOfTheReceiversIndex", "add", kScalarsByNode,
                       {values_from(indexed_lane(Domain::NodeIndex, scalar(), Arity::Unordered))}, kScalarsByNode, 0},
        ResolutionCase{"IndexedArgumentOfAnotherIndex", "add", kScalarsByNode,
                       {values_from(indexed_lane(Domain::EdgeIndex, scalar(), Arity::Unordered))}, std::nullopt},
        ResolutionCase{"IndexedArgumentOnBareReceiver", "add", bare_lane(scalar(), Arity::Ordered),
                       {values_from(indexed_lane(Domain::NodeIndex, scalar(), Arity::Ordered))}, std::nullopt},
        ResolutionCase{"BareMultipleArgumentRefused", "add", kScalarsByNode,
                       {values_from(bare_lane(scalar(), Arity::Ordered))}, std::nullopt},
        ResolutionCase{"EmptyLiteralListRefused", "add", kScalarsByNode, {literal_of(ValueDescriptor::unit())},
                       std::nullopt},
        ResolutionCase{"ArgumentOfAnotherValueRefused", "add", kScalarsByNode,
                       {literal_of(ValueDescriptor::value(Domain::AttributeName))}, std::nullopt},
        ResolutionCase{"ReplacementChainOfOneRole", "add", kScalarsByNode,
                       {replacing(indexed_lane(Domain::NodeIndex, scalar(), Arity::Ordered), literal_of(scalar()))},
                       kScalarsByNode, 0},
        ResolutionCase{"ReplacementOfAnotherRoleRefused", "add", kScalarsByNode,
                       {replacing(indexed_lane(Domain::NodeIndex, scalar(), Arity::Ordered), literal_of(mask()))},
                       std::nullopt},
        ResolutionCase{"FirstKernelOfTheFirstEntryWins", "twice", kScalarsByNode, {},
                       bare_lane(mask(), Arity::Single), 0}),
    [](const auto& info) { return info.param.name; });

// Template unification, one template against one descriptor in a fresh environment.
struct UnifyCase {
  std::string name;
  // Takes the environment by reference so that one case can run several matches in a row and see
  // what the earlier ones bound.
  std::function<bool(BindingEnvironment&)> unify;
  bool fits;
};

class Unification : public ::testing::TestWithParam<UnifyCase> {};

TEST_P(Unification, AnswersAsTheRulesSay) {
  // A new environment for each case keeps bindings from leaking between them, so only the calls
  // inside one case can conflict.
  BindingEnvironment env;
  EXPECT_EQ(GetParam().unify(env), GetParam().fits);
}

IndexDescriptor node() { return IndexDescriptor::of(Domain::NodeIndex); }
// Despite the name, only one side of the pair is a node index; the other is an edge index. The
// pair built from two node indices is written out where a case needs it.
IndexDescriptor expanded_nodes() { return IndexDescriptor::expanded(node(), IndexDescriptor::of(Domain::EdgeIndex)); }

// Cases of one call test a template by itself, and cases of two calls test what the environment
// remembers. In the latter, && runs the calls from left to right, so the second one meets the
// bindings of the first. The name of each case becomes the test name, so it must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Templates, Unification,
    ::testing::Values(
        UnifyCase{"SharedIndexVariableRefusesAnotherDomain",
                  [](BindingEnvironment& env) {
                    // The receiver lane sets the shared index to NodeIndex. The argument fits its
                    // own template in every other way, but it brings EdgeIndex for the same index
                    // and is refused.
                    return unify_lane(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({1})))),
                                      kScalarsByNode, env) &&
                           match_argument(value_arg(I(0, any_index()), V(1, roles({1}))),
                                          values_from(indexed_lane(Domain::EdgeIndex, scalar(), Arity::Ordered)),
                                          env);
                  },
                  false},
        UnifyCase{"SingleRefusesDefinite", [](BindingEnvironment& env) { return unify_arity(single(), Arity::Definite, env); },
                  false},
        UnifyCase{"AnyAcceptsDefinite", [](BindingEnvironment& env) { return unify_arity(any_arity(), Arity::Definite, env); },
                  true},
        UnifyCase{"OrderedRefusesUnordered",
                  [](BindingEnvironment& env) { return unify_arity(multiple(ordered()), Arity::Unordered, env); }, false},
        UnifyCase{"OrderVariableBindsOnce",
                  [](BindingEnvironment& env) {
                    // The environment keeps Ordered from the first call, so Unordered in the
                    // second is a conflict even though either order would be accepted in a new
                    // environment.
                    return unify_arity(multiple(O(0)), Arity::Ordered, env) &&
                           unify_arity(multiple(O(0)), Arity::Unordered, env);
                  },
                  false},
        UnifyCase{"OrderVariableAcceptsTheSameOrderAgain",
                  [](BindingEnvironment& env) {
                    // A bound order is compared and not merely marked as taken, so meeting
                    // Unordered a second time is no conflict.
                    return unify_arity(multiple(O(0)), Arity::Unordered, env) &&
                           unify_arity(multiple(O(0)), Arity::Unordered, env);
                  },
                  true},
        UnifyCase{"GroupTemplateRefusesPlainLane",
                  [](BindingEnvironment& env) {
                    // Both index templates and the payload would accept anything, so the refusal
                    // comes only from the missing group layer.
                    return unify_lane(group(any_index(), any_index(), lane(any_arity(), any_shape())), kScalarsByNode, env);
                  },
                  false},
        UnifyCase{"LaneTemplateRefusesGroupedLane",
                  [](BindingEnvironment& env) { return unify_lane(lane(any_arity(), any_shape()), grouped(kScalarsByNode), env); },
                  false},
        UnifyCase{"EmptyRolesMatchEverything",
                  [](BindingEnvironment& env) { return unify_descriptor(roles({}), ValueDescriptor::unit(), env); }, true},
        UnifyCase{"AnyIndexRefusesExpandedParent",
                  [](BindingEnvironment& env) {
                    // The parent form of an expanded index is not an index any_index accepts,
                    // whereas the complete pair in the next case is.
                    return unify_signature(any_index(), IndexDescriptor::expanded_parent(node()), env);
                  },
                  false},
        UnifyCase{"AnyIndexAcceptsExpandedPair",
                  [](BindingEnvironment& env) { return unify_signature(any_index(), expanded_nodes(), env); }, true},
        UnifyCase{"SignatureOfUnitFails",
                  [](BindingEnvironment& env) {
                    // A unit descriptor has no signature to compare, so even the widest index
                    // template cannot match it.
                    return unify_descriptor(signature(any_index()), ValueDescriptor::unit(), env);
                  },
                  false},
        UnifyCase{"SignatureOfScalarIsValue",
                  [](BindingEnvironment& env) {
                    // A plain value takes part in signatures as Domain::Value, whatever its own
                    // domain; here that domain is Scalar.
                    return unify_descriptor(signature(index_of(Domain::Value)), scalar(), env);
                  },
                  true},
        UnifyCase{"OrderingAdmitsExpandedPairsOfOrderableLeaves",
                  [](BindingEnvironment& env) {
                    // An expanded pair is judged by its leaves. Both are NodeIndex here, which
                    // this role code accepts.
                    return unify_descriptor(roles({30}),
                                            ValueDescriptor::index_value(IndexDescriptor::expanded(node(), node())), env);
                  },
                  true},
        UnifyCase{"OrderingRefusesEdgeIndexValues",
                  [](BindingEnvironment& env) {
                    // The same role code refuses an EdgeIndex value, so the pair above passes
                    // because of its leaves and not because the code takes any index value.
                    return unify_descriptor(roles({30}), ValueDescriptor::index_value(IndexDescriptor::of(Domain::EdgeIndex)),
                                            env);
                  },
                  false},
        UnifyCase{"EntityReferencesOverExpandedTreesRefused",
                  [](BindingEnvironment& env) {
                    // An entity reference must point at a plain index. Here it points at an
                    // expanded pair, which role code 2 does not admit.
                    return unify_descriptor(roles({2}), ValueDescriptor::entity_reference(expanded_nodes()), env);
                  },
                  false},
        UnifyCase{"FailureValuesOnlyByAnyValue",
                  [](BindingEnvironment& env) {
                    const auto failure = ValueDescriptor::value(Domain::FailureValue);
                    // Both halves count: code 2 must admit a failure value and code 15 must refuse
                    // it. The case is true only when the two codes differ.
                    return unify_descriptor(roles({2}), failure, env) && !unify_descriptor(roles({15}), failure, env);
                  },
                  true},
        UnifyCase{"UnitAdmittedByNoCode",
                  [](BindingEnvironment& env) { return unify_descriptor(roles({2}), ValueDescriptor::unit(), env); },
                  false},
        UnifyCase{"ExpressionVariableAcceptsTheSameLaneTwice",
                  [](BindingEnvironment& env) {
                    // One spec serves both calls, so the second is checked against the lane the
                    // first one bound.
                    const ArgumentSpec layout = expression_arg(E(0, lane(any_arity(), any_shape())));
                    // The lane is passed directly, not through values_from, which makes it an
                    // expression argument and lets it match an expression spec.
                    return match_argument(layout, ArgumentDescriptor{kScalarsByNode}, env) &&
                           match_argument(layout, ArgumentDescriptor{kScalarsByNode}, env);
                  },
                  true},
        UnifyCase{"ExpressionVariableRefusesAnotherLane",
                  [](BindingEnvironment& env) {
                    const ArgumentSpec layout = expression_arg(E(0, lane(any_arity(), any_shape())));
                    // The bare Single lane would satisfy the inner template, which takes any arity
                    // and shape. It is refused only because it differs from the lane already
                    // bound.
                    return match_argument(layout, ArgumentDescriptor{kScalarsByNode}, env) &&
                           match_argument(layout, ArgumentDescriptor{bare_lane(scalar(), Arity::Single)}, env);
                  },
                  false},
        UnifyCase{"ExpressionVariableRefusedByItsInnerTemplateStaysUnbound",
                  [](BindingEnvironment& env) {
                    // The inner template wants a single element and the lane is Ordered, so the
                    // match fails inside the variable.
                    const bool refused = !match_argument(expression_arg(E(0, lane(single(), any_shape()))),
                                                         ArgumentDescriptor{kScalarsByNode}, env);
                    // Refusal alone is not enough. A binding left behind by the failed attempt
                    // would wrongly restrict later matches in the same environment, so slot 0 must
                    // still be empty.
                    return refused && env.expression.find(0) == nullptr;
                  },
                  true},
        UnifyCase{"ExpressionSpecRefusesAValue",
                  [](BindingEnvironment& env) {
                    // Any lane would do here, but a literal is a value argument and has no lane to
                    // offer as an expression.
                    return match_argument(expression_arg(lane(any_arity(), any_shape())), literal_of(scalar()), env);
                  },
                  false},
        UnifyCase{"ValueSpecRefusesAnExpression",
                  [](BindingEnvironment& env) {
                    // The mirror case: the lane holds Scalar values, yet given directly it is an
                    // expression and not a value argument.
                    return match_argument(value_arg(std::nullopt, V(0, roles({1}))), ArgumentDescriptor{kScalarsByNode},
                                          env);
                  },
                  false},
        UnifyCase{"CodeAboveFiftyAdmitsNothing",
                  [](BindingEnvironment& env) { return unify_descriptor(roles({51}), scalar(), env); }, false}),
    [](const auto& info) { return info.param.name; });

// Pins the real catalogue by name and order. Order matters because the first fitting entry of a
// name wins, so moving an entry can change which kernel an operation resolves to.
TEST(Registry, BuiltOnceAndReused) {
  const Registry& first = ensure_registry();
  // The same address on the second call shows that the registry is kept and not rebuilt, so
  // pointers to its kernels stay valid between lookups.
  EXPECT_EQ(&first, &ensure_registry());
  std::vector<std::string_view> names;
  for (const auto& entry : first.catalogue) names.push_back(entry.name);
  // One name per entry in registration order, not a set of distinct names. "edges" and "via_edges"
  // appear twice because two entries carry each of them, so a new operation has to be added here
  // at its own place.
  std::vector<std::string_view> expected{"all", "any", "count", "max", "mean", "median", "min", "mode", "product",
                                         "random", "std", "sum", "n_unique", "var", "add", "divide", "modulo", "multiply", "power", "subtract", "equal_to",
                                         "greater_than", "greater_than_or_equal_to", "less_than",
                                         "less_than_or_equal_to", "not_equal_to"};
  // Inserts the name six times, as this operation has six entries in a row; "transition" has
  // eleven further down.
  expected.insert(expected.end(), 6, "cast");
  expected.insert(expected.end(), {"discard_index", "discard_value", "enumerate", "inherit"});
  expected.insert(expected.end(), 11, "transition");
  expected.insert(expected.end(), {"errors", "kind", "name", "on_error_drop", "on_error_raise", "on_error_raise_when", "on_error_replace",
                                   "broadcast", "broadcast_via", "group_by", "having", "keys", "ungroup",
                                   "ungroup_keyed", "bucket_errors", "key_errors", "on_bucket_error_drop",
                                   "on_bucket_error_raise", "on_key_error_drop", "on_key_error_raise",
                                   "edge_count", "groups", "edges", "node_count", "via_groups", "via_edges", "index",
                                   "resolve", "select", "parent_index", "child_index", "is_bool", "is_datetime",
                                   "is_duration", "is_float", "is_int", "is_null", "is_string", "and", "xor", "not",
                                   "or", "is_in", "abs", "ceil", "clip", "cbrt", "exp", "floor", "log", "neg", "round",
                                   "sign", "sqrt", "first", "last", "reverse_order", "shuffle", "sort", "sort_by",
                                   "take", "unorder", "contains", "ends_with", "length", "lowercase", "matches",
                                   "pad_end", "pad_start", "replace", "replace_all", "reverse", "slice", "split",
                                   "starts_with", "strip_prefix", "strip_suffix", "trim", "trim_end", "trim_start",
                                   "uppercase", "attribute", "attributes", "filter", "has_attribute", "in_group",
                                   "edges", "neighbors", "nodes", "via_edges", "via_neighbors", "via_nodes",
                                   "via_source_node", "via_target_node", "drop_duplicates", "is_duplicated",
                                   "unique"});
  EXPECT_EQ(names, expected);
}

TEST(Registry, OperationNotApplicableListsEveryArgument) {
  // Builds the failure directly, without resolving anything, so only the wording is tested. The
  // three arguments cover a literal, a lane source with a missing rule, and a field.
  const auto failure = operation_not_applicable(
      "add", kScalarsByNode,
      {literal_of(scalar()), values_from(bare_lane(mask(), Arity::Single), Missing::Drop),
       FieldArg{domain(Domain::Usize)}});
  // Each part of the text follows from one descriptor: a value source reads "a literal of", a lane
  // source reads "values from" followed by the lane's arity and shape, and Missing::Drop adds
  // "dropping missing values" at the end. The failing operation is "dynamic invocation"; "add"
  // appears only inside the message.
  EXPECT_EQ(failure->text(),
            "operation `dynamic invocation` failed: operation `add` is not applicable to an ordered Scalar values "
            "indexed by NodeIndex with arguments a literal of Scalar values, values from a single-element bare "
            "values of Mask values dropping missing values, a field of type usize\n"
            "help: choose an operation and arguments this expression supports");
}

}  // namespace
}  // namespace rozodudo::query
