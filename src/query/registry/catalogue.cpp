// The catalogue: every operation's kernels as data, section by section in
// catalogue order. A kernel names its operation row; the generic capture does
// the rest. Sections whose operations have no rows yet are not listed; the
// order of same-named entries (six casts, eleven transitions) decides resolution.
#include <functional>
#include <tuple>

#include "query/grouping/exits.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

using namespace tpl;
using DR = DropRequirement;

// Every kernel gets the same capture function; what it does at run time hangs on `operation`
// alone, and when it applies on the templates. The parameters stand in reading order, receiver
// first, while the descriptor takes the output first.
KernelDescriptor kernel(LaneTemplate receiver, std::vector<ArgumentSpec> arguments, OutputTemplate output,
                        OperationId operation) {
  return KernelDescriptor{std::move(output), std::move(receiver), std::move(arguments), &capture_operation, operation};
}

// Fixed value descriptors, for outputs that do not follow the receiver and, inside `literal`, for
// receivers or arguments that must be exactly this.
ValueDescriptor mask() { return ValueDescriptor::value(Domain::Mask); }
ValueDescriptor scalar() { return ValueDescriptor::value(Domain::Scalar); }

// Element operations register their indexed kernel first and their bare kernel
// second; the bare kernel adds role code 2. Arguments share the receiver's value
// variable (and index variable when indexed), so a value argument must carry the
// receiver's descriptors.
enum class Out : std::uint8_t { Same, Mask };

// `selector` holds arguments that come before the value arguments in both kernels; the casts use
// it for their target. `arguments` counts only the value arguments: 0 for "abs", 1 for "add", 2
// for "clip".
CatalogueEntry element(std::string_view name, RoleCode code, OperationId operation, Out out, std::size_t arguments,
                       std::vector<ArgumentSpec> selector = {}) {
  // With value arguments the emission is taken from them. A selector does not count, so a cast,
  // with one selector and no value arguments, stays Preserving.
  const EmissionSpec emission = arguments ? of_argument() : fixed(Emission::Preserving);
  // Built anew for each kernel. An indexed receiver asks for an argument over the same index I0
  // and value V1; a bare one has no index to match, so the argument has none either and shares V0.
  auto args = [&](bool indexed_receiver) {
    std::vector<ArgumentSpec> specs = selector;
    for (std::size_t i = 0; i < arguments; ++i)
      specs.push_back(indexed_receiver ? value_arg(I(0, any_index()), V(1, roles({code})), DR::Either)
                                       : value_arg(std::nullopt, V(0, roles({code, role::AnyValue})), DR::Either));
    return specs;
  };
  CatalogueEntry entry{name, {}};
  // Within a kernel, index and value variables take different ids: the index is 0, so the value is
  // 1. The bare kernel below has no index and its value is 0, which is why the outputs name V1
  // here and V0 there.
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({code})))), args(true),
                                 out_indexed(out_I(0), out == Out::Mask ? out_value(mask()) : out_V(1),
                                             materialized(emission, 0)),
                                 operation));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({code, role::AnyValue})))), args(false),
                                 out_bare(out == Out::Mask ? out_value(mask()) : out_V(0), materialized(emission, 0)),
                                 operation));
  return entry;
}

// One entry per row, in catalogue order.
struct ElementEntry {
  // The fields stand in the order the section tables write them, so moving one means rewriting
  // each row.
  std::string_view name;
  // The role the receiver's value descriptor must have for the operation to apply.
  RoleCode code;
  OperationId operation;
  Out out;
  // How many value arguments follow the receiver. It also decides the emission in `element`: 0
  // gives Preserving, anything else follows the arguments.
  std::size_t arguments;
};

// Rows have no room for a selector, so an element operation that needs one, such as a cast, calls
// `element` directly.
std::vector<CatalogueEntry> element_section(std::initializer_list<ElementEntry> rows) {
  std::vector<CatalogueEntry> section;
  for (const ElementEntry& r : rows) section.push_back(element(r.name, r.code, r.operation, r.out, r.arguments));
  return section;
}

using Id = OperationId;

// Lane operations: kernel 1 for indexed receivers, kernel 2 for bare ones.
// `indexed_value` is the indexed kernel's value template; the bare kernel adds
// role code 2 to `codes` (Any takes role code 2 alone).
struct LaneEntry {
  std::string_view name;
  OperationId operation;
  // Shared by both kernels, so an order variable in it needs an id that neither value template nor
  // the index uses. With I0 and V1 in the indexed kernel that is 2.
  ArityTemplate arity;
  ValueTemplate indexed_value;
  // Not read when `bare_kernel` is false, and may then be left empty.
  ValueTemplate bare_value;
  // A rule that names the receiver's order must use the same variable id as `arity`.
  ArityRule out_arity;
  std::optional<ValueDescriptor> out;  // a fixed output value; none keeps the receiver's
  bool keeps_index = false;            // the indexed kernel outputs an indexed lane
  // False registers the indexed kernel alone, so a bare receiver finds no match in the entry.
  bool bare_kernel = true;
};

// Turns one row into its kernels, none with arguments of their own. An operation that takes some
// adds them to the finished entry, as "take" does.
CatalogueEntry lane_entry(const LaneEntry& e) {
  CatalogueEntry entry{e.name, {}};
  // Without a fixed output the result names V1 for the indexed kernel and V0 for the bare one. The
  // row's value templates must then bind just these variables; a row over literal templates binds
  // none and has to set `out`, as "all" and "any" do with the mask.
  const ValueOutput indexed_out = e.out ? out_value(*e.out) : out_V(1);
  const ValueOutput bare_out = e.out ? out_value(*e.out) : out_V(0);
  // `keeps_index` matters only here: either the picked or rearranged elements keep I0, or the
  // result has no element to belong to and comes out bare.
  entry.kernels.push_back(kernel(lane(e.arity, indexed(I(0, any_index()), e.indexed_value)), {},
                                 e.keeps_index ? out_indexed(out_I(0), indexed_out, e.out_arity)
                                               : out_bare(indexed_out, e.out_arity),
                                 e.operation));
  if (e.bare_kernel)
    entry.kernels.push_back(kernel(lane(e.arity, bare(e.bare_value)), {}, out_bare(bare_out, e.out_arity), e.operation));
  return entry;
}

// Accepts AnyValue beside the given code. The reductions and "mode" use it for both kernels, while
// "n_unique", "sort" and the duplicate tests ask an indexed receiver for their roles alone.
ValueTemplate coded(RoleCode code, VarId id) { return V(id, roles({code, role::AnyValue})); }
ValueTemplate any_bare() { return V(0, roles({role::AnyValue})); }

// A multiple receiver whose order variable the output may name.
ArityTemplate any_multiple(VarId order) { return multiple(O(order)); }
// Starts as an ordered rule and then swaps the fixed order for the receiver's variable, so an
// ordered lane stays ordered and an unordered one unordered. The id must be the one given to
// `any_multiple` in the same kernel: "mode" uses 2 in both places.
ArityRule same_order(VarId order) {
  ArityRule r = fixed_arity(Arity::Ordered);
  r.order = OrderTemplate::Kind::Variable;
  r.id = order;
  return r;
}

// A value reduction over value lanes: the receiver's value or a fixed one, single.
LaneEntry reduction(std::string_view name, RoleCode code, OperationId operation,
                    std::optional<ValueDescriptor> out = std::nullopt) {
  // The order variable is bound but not named by the output, so ordered and unordered lanes are
  // both taken. The result is Single and not Definite because a reduction of an empty lane may
  // have no value.
  return {name, operation, any_multiple(2), coded(code, 1), coded(code, 0), fixed_arity(Arity::Single), out};
}

// The entries are pushed in catalogue order, which is not quite the alphabet: "n_unique" stands
// between "sum" and "var".
std::vector<CatalogueEntry> aggregation_section() {
  std::vector<CatalogueEntry> section;
  const ValueTemplate masks = literal(mask());
  // Both are Definite, so they answer for an empty lane too. The receiver must be a lane of masks,
  // given as a literal for both forms; no value variable is bound and the order variable can take
  // id 1.
  for (auto [name, op] : {std::pair{"all", Id::All}, std::pair{"any", Id::Any}})
    section.push_back(lane_entry({name, op, any_multiple(1), masks, masks, fixed_arity(Arity::Definite), mask()}));

  // count: multiple, single and definite receivers, indexed and bare each.
  CatalogueEntry count{"count", {}};
  // Gives six kernels in one entry: multiple indexed, multiple bare, then the same pair for single
  // and for definite. The other aggregations take multiple receivers only.
  for (ArityTemplate arity : {any_multiple(2), single(), definite()}) {
    CatalogueEntry part = lane_entry({"count", Id::Count, arity, V(1, any_value()), any_bare(),
                                      fixed_arity(Arity::Definite), scalar()});
    // Only the kernels are wanted from each part; its name is the same as the entry's and is left
    // behind.
    for (auto& k : part.kernels) count.kernels.push_back(std::move(k));
  }
  section.push_back(std::move(count));

  section.push_back(lane_entry(reduction("max", role::ValueOrdering, Id::Maximum)));
  // The output keeps the receiver's descriptor, unlike "std" and "var", which always give a plain
  // scalar. The overview's mean looks this entry up by name and takes the kind, arity and
  // descriptor of its own result from it, so a change here changes that node too.
  section.push_back(lane_entry(reduction("mean", role::ValueScalar, Id::Mean)));
  section.push_back(lane_entry(reduction("median", role::ValueMedian, Id::Median)));
  section.push_back(lane_entry(reduction("min", role::ValueOrdering, Id::Minimum)));
  // Not a reduction: there can be several modes, so the result is again a multiple lane in the
  // receiver's order. The overview's summary, with its two or three values, borrows this output
  // shape by looking up "mode".
  section.push_back(lane_entry({"mode", Id::Mode, any_multiple(2), coded(role::ValueMode, 1), coded(role::ValueMode, 0),
                                same_order(2)}));
  section.push_back(lane_entry(reduction("product", role::ValueMultiply, Id::Product)));
  // The one aggregation that keeps the index: it picks an element of the lane, so the result still
  // belongs to one. It asks nothing of the value, since nothing is computed from it.
  LaneEntry random{"random", Id::Random, any_multiple(2), V(1, any_value()), any_bare(), fixed_arity(Arity::Single)};
  random.keeps_index = true;
  section.push_back(lane_entry(random));
  section.push_back(lane_entry(reduction("std", role::ValueScalar, Id::StandardDeviation, scalar())));
  section.push_back(lane_entry(reduction("sum", role::ValueAdd, Id::Sum)));
  // Definite, because an empty lane has a count as well, and always a scalar whatever was counted.
  // The overview's own distinct count takes its output form from this entry.
  section.push_back(lane_entry({"n_unique", Id::UniqueCount, any_multiple(2), V(1, roles({role::ValueEquivalence})),
                                coded(role::ValueEquivalence, 0), fixed_arity(Arity::Definite), scalar()}));
  section.push_back(lane_entry(reduction("var", role::ValueScalar, Id::Variance, scalar())));
  return section;
}

// The ordering section: every kernel keeps the receiver's index and value.
std::vector<CatalogueEntry> ordering_section() {
  std::vector<CatalogueEntry> section;
  // For operations that look at an element's place and not at its value, so any value will do.
  // `arity` is what the receiver must be and `out` what comes out.
  auto positional = [](std::string_view name, Id op, ArityTemplate arity, Arity out) {
    LaneEntry e{name, op, std::move(arity), V(1, any_value()), any_bare(), fixed_arity(out)};
    e.keeps_index = true;
    return lane_entry(e);
  };
  // "first", "last", "reverse_order" and "take" require an ordered receiver, as none of them means
  // anything for a lane without an order. An unordered lane has to be sorted or shuffled before.
  section.push_back(positional("first", Id::First, multiple(ordered()), Arity::Single));
  section.push_back(positional("last", Id::Last, multiple(ordered()), Arity::Single));
  section.push_back(positional("reverse_order", Id::ReverseOrder, multiple(ordered()), Arity::Ordered));
  // Takes a lane of either order and gives an ordered one, so what needs an order, such as
  // "first", can follow it.
  section.push_back(positional("shuffle", Id::Shuffle, any_multiple(2), Arity::Ordered));
  // Two roles are asked for: the values must have an ordering and also be admitted for sorting.
  LaneEntry sort{"sort", Id::Sort, any_multiple(2), V(1, roles({role::ValueOrdering, role::EnsureSortable})),
                 V(0, roles({role::ValueOrdering, role::EnsureSortable, role::AnyValue})), fixed_arity(Arity::Ordered)};
  sort.keeps_index = true;
  section.push_back(lane_entry(sort));

  // Has an indexed kernel alone, since the sort key is matched to the elements by their shared
  // index I0. The key binds no value variable and may thus be of another descriptor than the
  // values it sorts.
  CatalogueEntry sort_by{"sort_by", {}};
  sort_by.kernels.push_back(kernel(lane(any_multiple(2), indexed(I(0, any_index()), V(1, any_value()))),
                                   {value_arg(I(0, any_index()), roles({role::EnsureSortable}), DR::Either)},
                                   out_indexed(out_I(0), out_V(1), fixed_arity(Arity::Ordered)), Id::SortBy));
  section.push_back(std::move(sort_by));

  CatalogueEntry take = positional("take", Id::Take, multiple(ordered()), Arity::Ordered);
  // `positional` makes kernels without arguments, so the number to take is added to both here.
  for (auto& k : take.kernels) k.arguments.push_back(field_arg(Domain::Usize));
  section.push_back(std::move(take));
  // The opposite of "sort" and "shuffle": the elements stay and the lane no longer counts as
  // ordered, so the operations that need an order refuse it.
  section.push_back(positional("unorder", Id::Unorder, any_multiple(2), Arity::Unordered));
  return section;
}

std::vector<CatalogueEntry> uniqueness_section() {
  std::vector<CatalogueEntry> section;
  // The bare value template is left empty because the bare kernel is switched off two lines below;
  // switching it on needs a template with V0 first.
  LaneEntry drop{"drop_duplicates", Id::DropDuplicates, multiple(ordered()), V(1, roles({role::ValueEquivalence})),
                 {}, fixed_arity(Arity::Ordered)};
  drop.keeps_index = true;
  drop.bare_kernel = false;
  section.push_back(lane_entry(drop));
  // One mask for each element, so the lane keeps its index and, through variable 2, its order.
  // Nothing is removed here, unlike in "drop_duplicates".
  LaneEntry duplicated{"is_duplicated", Id::IsDuplicated, any_multiple(2), V(1, roles({role::ValueEquivalence})),
                       coded(role::ValueEquivalence, 0), same_order(2), mask()};
  duplicated.keeps_index = true;
  section.push_back(lane_entry(duplicated));
  // unique has the bare kernel alone.
  CatalogueEntry unique{"unique", {}};
  unique.kernels.push_back(kernel(lane(any_multiple(1), bare(coded(role::ValueEquivalence, 0))), {},
                                  out_bare(out_V(0), same_order(1)), Id::Unique));
  section.push_back(std::move(unique));
  return section;
}

// Each operator is admitted by its own role, so a descriptor may allow "add" and not "divide". The
// output keeps the receiver's descriptor.
std::vector<CatalogueEntry> arithmetic_section() {
  return element_section({{"add", role::ValueAdd, Id::Add, Out::Same, 1},
                          {"divide", role::ValueDivide, Id::Divide, Out::Same, 1},
                          {"modulo", role::ValueModulo, Id::Modulo, Out::Same, 1},
                          {"multiply", role::ValueMultiply, Id::Multiply, Out::Same, 1},
                          {"power", role::ValuePower, Id::Power, Out::Same, 1},
                          {"subtract", role::ValueSubtract, Id::Subtract, Out::Same, 1}});
}

// The two equality tests ask only for ValueEquality, the four others for ValueOrdering, so values
// without an ordering can still be compared for being equal. All give a mask in place of the
// value.
std::vector<CatalogueEntry> comparison_section() {
  return element_section({{"equal_to", role::ValueEquality, Id::EqualTo, Out::Mask, 1},
                          {"greater_than", role::ValueOrdering, Id::GreaterThan, Out::Mask, 1},
                          {"greater_than_or_equal_to", role::ValueOrdering, Id::GreaterThanOrEqualTo, Out::Mask, 1},
                          {"less_than", role::ValueOrdering, Id::LessThan, Out::Mask, 1},
                          {"less_than_or_equal_to", role::ValueOrdering, Id::LessThanOrEqualTo, Out::Mask, 1},
                          {"not_equal_to", role::ValueEquality, Id::NotEqualTo, Out::Mask, 1}});
}

// A transition's output value: a plain value of the target's domain or an index
// value over one domain.
struct TransitionTarget {
  // The domain of the selector argument, which is how a call says which target it wants.
  Domain selector;
  // The value type that comes out, whatever the receiver held.
  ValueDescriptor output;
  OperationId operation;
};

// Like `element` with a selector and no value arguments, but with a fixed output descriptor in
// both kernels instead of the receiver's. The lane keeps its index, arity and length, as a
// transition only changes what the values count as.
CatalogueEntry targeted(std::string_view name, Domain selector, RoleCode code, ValueDescriptor output,
                        OperationId operation) {
  const EmissionSpec preserving = fixed(Emission::Preserving);
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({code})))),
                                 {selector_arg(selector)},
                                 out_indexed(out_I(0), out_value(output), materialized(preserving, 0)), operation));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({code, role::AnyValue})))),
                                 {selector_arg(selector)}, out_bare(out_value(output), materialized(preserving, 0)),
                                 operation));
  return entry;
}

std::vector<CatalogueEntry> conversion_section() {
  std::vector<CatalogueEntry> section;
  const EmissionSpec preserving = fixed(Emission::Preserving);
  // A cast keeps the receiver's descriptor: the target's role code, V1 or V0 out.
  const Domain casts[] = {Domain::CastBool, Domain::CastDateTime, Domain::CastDuration,
                          Domain::CastFloat, Domain::CastInt,      Domain::CastString};
  for (int i = 0; i < 6; ++i)
    section.push_back(element("cast", static_cast<RoleCode>(role::CastBool + i),
                              static_cast<Id>(static_cast<int>(Id::CastBool) + i), Out::Same, 0,
                              {selector_arg(casts[i])}));

  // Only an indexed lane has an index to give up. The value must have the AnyValue role, the one
  // the bare kernels ask for, so the result is a lane the bare kernels can take.
  CatalogueEntry discard_index{"discard_index", {}};
  discard_index.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({role::AnyValue})))),
                                         {}, out_bare(out_V(1), materialized(preserving, 0)), Id::DiscardIndex));
  section.push_back(std::move(discard_index));

  // Leaves the index with a unit value, which is the form of an entity lane, so the result over an
  // entity index can be used like the entities themselves. A bare lane would have nothing left,
  // hence the single kernel.
  CatalogueEntry discard_value{"discard_value", {}};
  discard_value.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, any_value()))), {},
                                         out_indexed(out_I(0), out_value(ValueDescriptor::unit()),
                                                     materialized(preserving, 0)),
                                         Id::DiscardValue));
  section.push_back(std::move(discard_value));

  // Positions replace the receiver's index altogether: the old index is not in the output. A bare
  // lane gains an index this way. The receiver must be ordered, or the positions would have no
  // meaning.
  CatalogueEntry enumerate{"enumerate", {}};
  const IndexOutput positions = out_index(IndexDescriptor::of(Domain::Positional));
  enumerate.kernels.push_back(kernel(lane(multiple(ordered()), indexed(I(0, any_index()), V(1, any_value()))), {},
                                     out_indexed(positions, out_V(1), fixed_arity(Arity::Ordered)), Id::Enumerate));
  enumerate.kernels.push_back(kernel(lane(multiple(ordered()), bare(V(0, roles({role::AnyValue})))), {},
                                     out_indexed(positions, out_V(0), fixed_arity(Arity::Ordered)), Id::Enumerate));
  section.push_back(std::move(enumerate));

  // Hands values down from a parent index to the elements expanded from it. With a receiver
  // indexed by (group, node) and an argument indexed by group, each element gets the value of its
  // group. The receiver's own value V2 is matched but not in the output, which has its expanded
  // index and the argument's V3.
  CatalogueEntry inherit{"inherit", {}};
  inherit.kernels.push_back(
      kernel(lane(A(0, any_arity()), indexed(expanded(I(0, any_index()), I(1, any_index())), V(2, any_value()))),
             {value_arg(I(0, any_index()), V(3, any_value()), DR::Either)},
             out_indexed(out_expanded(out_I(0), out_I(1)), out_V(3), materialized(of_argument(), 0)), Id::Inherit));
  section.push_back(std::move(inherit));

  auto index_value = [](Domain d) { return ValueDescriptor::index_value(IndexDescriptor::of(d)); };
  // The order of the rows is part of their meaning. The loop below gives each the next role code,
  // so the first has TransitionFirst, and Mask, the seventh, TransitionFirst + 6. A row put in
  // between shifts the codes of all rows after it, and the role enumeration must follow.
  const TransitionTarget transitions[] = {
      {Domain::AttributeName, ValueDescriptor::value(Domain::AttributeName), Id::TransitionAttributeName},
      {Domain::TargetAttributeNameIndex, index_value(Domain::AttributeName), Id::TransitionAttributeNameIndex},
      {Domain::TargetBoolIndex, index_value(Domain::Bool), Id::TransitionBoolIndex},
      {Domain::TargetFailureKindIndex, index_value(Domain::FailureKind), Id::TransitionFailureKindIndex},
      {Domain::FailureKindValue, ValueDescriptor::value(Domain::FailureKindValue), Id::TransitionFailureKind},
      {Domain::TargetGroupIndex, index_value(Domain::GroupIndex), Id::TransitionGroupIndex},
      {Domain::Mask, mask(), Id::TransitionMask},
      {Domain::TargetNodeIndex, index_value(Domain::NodeIndex), Id::TransitionNodeIndex},
      {Domain::TargetPositionalIndex, index_value(Domain::Positional), Id::TransitionPositionalIndex},
      {Domain::Scalar, scalar(), Id::TransitionScalar},
      {Domain::TargetValueIndex, index_value(Domain::Value), Id::TransitionValueIndex},
  };
  // Must count up once for each row and start at the first transition role; the receiver's
  // descriptor is tested against the code, not against the selector.
  RoleCode code = role::TransitionFirst;
  for (const TransitionTarget& t : transitions)
    section.push_back(targeted("transition", t.selector, code++, t.output, t.operation));
  return section;
}

// An error policy over any lane of values, masks or units, keeping its shape;
// `arguments` apply to both kernels.
CatalogueEntry policy(std::string_view name, Emission emission, std::vector<ArgumentSpec> arguments, OperationId id) {
  // The same argument list serves both kernels, so an argument tied to the receiver's index or
  // value variable does not fit here. "on_error_replace" has such an argument and is written out
  // for that reason.
  const EmissionSpec emitted = fixed(emission);
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, any_value()))), arguments,
                                 out_indexed(out_I(0), out_V(1), materialized(emitted, 0)), id));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::AnyValue})))), arguments,
                                 out_bare(out_V(0), materialized(emitted, 0)), id));
  return entry;
}

// The inspection of failures: a fixed output value over the given receiver values.
CatalogueEntry failure_entry(std::string_view name, ValueTemplate indexed_value, ValueTemplate bare_value,
                             ValueDescriptor out, Emission emission, OperationId id) {
  // The output is fixed, so the receiver templates need not bind a variable, and a literal will do
  // for them. Each template is used by one kernel and can be moved into it.
  const EmissionSpec emitted = fixed(emission);
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), std::move(indexed_value))), {},
                                 out_indexed(out_I(0), out_value(out), materialized(emitted, 0)), id));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(std::move(bare_value))), {},
                                 out_bare(out_value(out), materialized(emitted, 0)), id));
  return entry;
}

std::vector<CatalogueEntry> error_policy_section() {
  std::vector<CatalogueEntry> section;
  // Three of the entries form a chain through these descriptors: "errors" gives failure values,
  // "kind" takes exactly those and gives failure kinds, "name" takes exactly the kinds and gives a
  // scalar. Calling "name" on failures directly finds no kernel.
  const ValueDescriptor failures = ValueDescriptor::value(Domain::FailureValue);
  const ValueDescriptor kinds = ValueDescriptor::value(Domain::FailureKindValue);
  // Takes a lane of any values and is Dropping, as elements that did not fail have no failure to
  // show. The two steps after it keep each element they are given.
  section.push_back(failure_entry("errors", V(1, any_value()), V(0, roles({role::AnyValue})), failures,
                                  Emission::Dropping, Id::Errors));
  section.push_back(failure_entry("kind", literal(failures), literal(failures), kinds, Emission::Preserving,
                                  Id::ErrorKind));
  section.push_back(failure_entry("name", literal(kinds), literal(kinds), scalar(), Emission::Preserving,
                                  Id::ErrorKindName));
  // Only dropping changes the emission: the lane may come out shorter than it was. The raising
  // policies keep each element or fail, so they are Preserving.
  section.push_back(policy("on_error_drop", Emission::Dropping, {}, Id::OnErrorDrop));
  section.push_back(policy("on_error_raise", Emission::Preserving, {}, Id::OnErrorRaise));
  // The condition is one mask for the whole lane.
  section.push_back(policy("on_error_raise_when", Emission::Preserving,
                           {value_arg(std::nullopt, literal(mask()), DR::Forbidden)}, Id::OnErrorRaiseWhen));
  // The replacement must have the descriptor of the receiver, through the shared V1 or V0, so the
  // output needs no second type. For an indexed lane it is also matched over I0. The emission
  // follows the argument.
  CatalogueEntry replace{"on_error_replace", {}};
  replace.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({role::AnyValue})))),
                                   {value_arg(I(0, any_index()), V(1, roles({role::AnyValue})), DR::Either)},
                                   out_indexed(out_I(0), out_V(1), materialized(of_argument(), 0)),
                                   Id::OnErrorReplace));
  replace.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::AnyValue})))),
                                   {value_arg(std::nullopt, V(0, roles({role::AnyValue})), DR::Either)},
                                   out_bare(out_V(0), materialized(of_argument(), 0)), Id::OnErrorReplace));
  section.push_back(std::move(replace));
  return section;
}

// Tests without arguments that give one mask for each element. "is_int" and "is_string" are
// admitted by a role of their own, so a descriptor can allow these two without the other five.
std::vector<CatalogueEntry> kind_test_section() {
  return element_section({{"is_bool", role::ScalarKindTest, Id::IsBool, Out::Mask, 0},
                          {"is_datetime", role::ScalarKindTest, Id::IsDateTime, Out::Mask, 0},
                          {"is_duration", role::ScalarKindTest, Id::IsDuration, Out::Mask, 0},
                          {"is_float", role::ScalarKindTest, Id::IsFloat, Out::Mask, 0},
                          {"is_int", role::IdentifierKindTest, Id::IsInt, Out::Mask, 0},
                          {"is_null", role::ScalarKindTest, Id::IsNull, Out::Mask, 0},
                          {"is_string", role::IdentifierKindTest, Id::IsString, Out::Mask, 0}});
}

// Logic takes masks only, on the receiver and on the argument.
CatalogueEntry logic(std::string_view name, OperationId operation, bool binary) {
  // The mask of a binary operation depends on its argument, and so does the emission; "not" has no
  // argument and keeps each element.
  const EmissionSpec emission = binary ? of_argument() : fixed(Emission::Preserving);
  std::vector<ArgumentSpec> indexed_args, bare_args;
  if (binary) {
    indexed_args.push_back(value_arg(I(0, any_index()), literal(mask()), DR::Either));
    bare_args.push_back(value_arg(std::nullopt, literal(mask()), DR::Either));
  }
  CatalogueEntry entry{name, {}};
  // Receiver and output are both the literal mask, so no value variable appears. A lane of scalar
  // Bools is not taken as it stands; it has to go through the transition to Mask first.
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), literal(mask()))),
                                 std::move(indexed_args),
                                 out_indexed(out_I(0), out_value(mask()), materialized(emission, 0)), operation));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(literal(mask()))), std::move(bare_args),
                                 out_bare(out_value(mask()), materialized(emission, 0)), operation));
  return entry;
}

std::vector<CatalogueEntry> logic_section() {
  std::vector<CatalogueEntry> section;
  section.push_back(logic("and", Id::And, true));
  section.push_back(logic("xor", Id::ExclusiveOr, true));
  section.push_back(logic("not", Id::Not, false));
  section.push_back(logic("or", Id::Or, true));
  return section;
}

// "clip" stands between "ceil" and "cbrt": catalogue order, not the alphabet.
std::vector<CatalogueEntry> unary_math_section() {
  // "clip" is the only row with value arguments, its two bounds. They share the receiver's
  // descriptor and make its emission follow them, while the other rows are Preserving.
  return element_section({{"abs", role::ValueAbsolute, Id::Absolute, Out::Same, 0},
                          {"ceil", role::ValueCeil, Id::Ceil, Out::Same, 0},
                          {"clip", role::ValueClip, Id::Clip, Out::Same, 2},
                          {"cbrt", role::ValueCubeRoot, Id::CubeRoot, Out::Same, 0},
                          {"exp", role::ValueExponential, Id::Exponential, Out::Same, 0},
                          {"floor", role::ValueFloor, Id::Floor, Out::Same, 0},
                          {"log", role::ValueLogarithm, Id::Logarithm, Out::Same, 0},
                          {"neg", role::ValueNegate, Id::Negate, Out::Same, 0},
                          {"round", role::ValueRound, Id::Round, Out::Same, 0},
                          {"sign", role::ValueSign, Id::Sign, Out::Same, 0},
                          {"sqrt", role::ValueSquareRoot, Id::SquareRoot, Out::Same, 0}});
}

// Entity lanes (indexed units of an attributed domain) and reference lanes.
LaneTemplate entity_lane(RoleCode code) {
  // The entity's index is I0, tested by role and not by a named domain, so one kernel can serve
  // nodes as well as edges. The unit literal keeps out lanes that carry a value beside the index.
  return lane(A(0, any_arity()), indexed(I(0, index_roles({code})), literal(ValueDescriptor::unit())));
}
// The lane has an index of its own, I1, and the entity each element points to is again I0. Output
// templates can thus mean the entity by I0 in both forms.
LaneTemplate reference_lane(RoleCode code) {
  return lane(A(0, any_arity()), indexed(I(1, any_index()), entity_reference(I(0, index_roles({code})))));
}

// Matches exactly one domain, where `index_roles` matches whatever domain has the role.
IndexTemplate entity_of(Domain d) { return index_of(d); }
ValueDescriptor unit() { return ValueDescriptor::unit(); }
IndexOutput domain_out(Domain d) { return out_index(IndexDescriptor::of(d)); }

// A lookup of node and edge lanes and of their references: kernel 1 over
// entities (output indexed by them), kernel 2 over references (output keeps
// the reference lane's index I1).
CatalogueEntry lookup(std::string_view name, RoleCode code, std::vector<ArgumentSpec> arguments,
                      std::function<OutputTemplate(IndexOutput)> output, OperationId operation) {
  // `output` is called once for each kernel with the index the result should have. The arguments
  // are copied into the first kernel and moved into the second, so the order of these two lines
  // matters.
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(entity_lane(code), arguments, output(out_I(0)), operation));
  entry.kernels.push_back(kernel(reference_lane(code), std::move(arguments), output(out_I(1)), operation));
  return entry;
}

std::vector<CatalogueEntry> attribute_section() {
  std::vector<CatalogueEntry> section;
  const EmissionSpec preserving = fixed(Emission::Preserving);
  const EmissionSpec dropping = fixed(Emission::Dropping);
  // The inner function outlives this call, so it takes copies of the descriptor and the emission
  // instead of references.
  auto keeping = [&](ValueDescriptor value) {
    return [value, preserving](IndexOutput index) { return out_indexed(index, out_value(value), materialized(preserving, 0)); };
  };

  section.push_back(lookup("attribute", role::AttributedEntityDomain, {field_arg(Domain::AttributeName)},
                           keeping(scalar()), OperationId::Attribute));
  // An entity has any number of attribute names, so each result is indexed by the pair of entity
  // and name, and the name is the value too. An entity with three attributes gives three elements,
  // and one with none gives no element.
  section.push_back(lookup("attributes", role::AttributedEntityDomain, {},
                           [](IndexOutput index) {
                             return out_indexed(out_expanded(index, domain_out(Domain::AttributeName)),
                                                out_value(ValueDescriptor::value(Domain::AttributeName)),
                                                materialized(fixed(Emission::ExpandingUnordered), 0));
                           },
                           OperationId::Attributes));

  // The value stays as it was and only the emission is Dropping. For an indexed lane the mask is
  // matched over the same index I0, so a mask computed from the lane itself fits; a bare lane
  // takes a mask without an index.
  CatalogueEntry filter{"filter", {}};
  filter.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, any_value()))),
                                  {value_arg(I(0, any_index()), literal(mask()), DR::Either)},
                                  out_indexed(out_I(0), out_V(1), materialized(dropping, 0)), OperationId::Filter));
  filter.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::AnyValue})))),
                                  {value_arg(std::nullopt, literal(mask()), DR::Either)},
                                  out_bare(out_V(0), materialized(dropping, 0)), OperationId::Filter));
  section.push_back(std::move(filter));
  section.push_back(lookup("has_attribute", role::AttributedEntityDomain, {field_arg(Domain::AttributeName)},
                           keeping(mask()), OperationId::HasAttribute));
  // Asks for another role than the attribute lookups, since what matters here is that the entity
  // can be in a group.
  section.push_back(lookup("in_group", role::GroupMemberDomain, {field_arg(Domain::GroupIndex)}, keeping(mask()),
                           OperationId::InGroup));
  return section;
}

// Membership: a Plain set of the receiver's value descriptor; the mask out
// keeps the receiver's arity.
std::vector<CatalogueEntry> membership_section() {
  // The set is a plain argument and not a lane, so it cannot take elements away and the emission
  // stays Preserving. Its entries must be of the receiver's descriptor: the argument names the
  // same variable, V1 or V0.
  const EmissionSpec preserving = fixed(Emission::Preserving);
  CatalogueEntry is_in{"is_in", {}};
  is_in.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({role::ValueEquality})))),
                                 {plain_arg(V(1))}, out_indexed(out_I(0), out_value(mask()), materialized(preserving, 0)),
                                 Id::IsIn));
  is_in.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::ValueEquality, role::AnyValue})))),
                                 {plain_arg(V(0))}, out_bare(out_value(mask()), materialized(preserving, 0)), Id::IsIn));
  std::vector<CatalogueEntry> section;
  section.push_back(std::move(is_in));
  return section;
}

std::vector<CatalogueEntry> indexing_section() {
  const EmissionSpec preserving = fixed(Emission::Preserving);
  std::vector<CatalogueEntry> section;
  // Makes the index readable as a value. For a lane of units the value is the lane's own index;
  // for references it is the index of the entity pointed to, I0, while the lane keeps I1. With a
  // via step from nodes to edges this tells, for each pair, which edge was reached.
  CatalogueEntry index{"index", {}};
  index.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), literal(unit()))), {},
                                 out_indexed(out_I(0), out_index_value(out_I(0)), materialized(preserving, 0)), Id::Index));
  index.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(1, any_index()), entity_reference(I(0, entity_domain())))),
                                 {}, out_indexed(out_I(1), out_index_value(out_I(0)), materialized(preserving, 0)),
                                 Id::Index));
  section.push_back(std::move(index));

  // The way back from "index": an index value over an entity domain becomes a reference to that
  // entity. Index values over other domains, such as attribute names, match neither kernel.
  CatalogueEntry resolve{"resolve", {}};
  resolve.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(1, any_index()), index_value(I(0, entity_domain())))),
                                   {}, out_indexed(out_I(1), out_entity_reference(out_I(0)), materialized(preserving, 0)),
                                   Id::Resolve));
  resolve.kernels.push_back(kernel(lane(A(0, any_arity()), bare(index_value(I(0, entity_domain())))), {},
                                   out_bare(out_entity_reference(out_I(0)), materialized(preserving, 0)), Id::Resolve));
  section.push_back(std::move(resolve));

  // Select: indexed then bare references, each multiple, single and definite.
  CatalogueEntry select{"select", {}};
  // Gives six kernels, three arities for each form. They are written out one by one because the
  // output arity depends on the receiver's: multiple references become an unordered lane, a single
  // or definite one stays so.
  for (bool is_indexed : {true, false}) {
    const ShapeTemplate shape = is_indexed ? indexed(I(1, any_index()), entity_reference(I(0, entity_domain())))
                                           : bare(entity_reference(I(0, entity_domain())));
    // The order variable gets the first id the shape leaves free: 2 beside I0 and I1, or 1 beside
    // I0 alone.
    const std::pair<ArityTemplate, Arity> arities[] = {
        {multiple(O(is_indexed ? 2 : 1)), Arity::Unordered}, {single(), Arity::Single}, {definite(), Arity::Definite}};
    // The output is indexed by the entities themselves and holds units, so it is an entity lane
    // and the index of the reference lane is gone.
    for (const auto& [receiver, out] : arities)
      select.kernels.push_back(kernel(lane(receiver, shape), {}, out_indexed(out_I(0), out_value(unit()), fixed_arity(out)),
                                      Id::Select));
  }
  section.push_back(std::move(select));

  // Takes apart an expanded index held as the value, not the lane's own index. For a value (node,
  // attribute name) the parent is the node and the child is the name. The value comes from "index"
  // or a like operation.
  for (auto [name, op, child] : {std::tuple{"parent_index", Id::ParentIndex, false}, std::tuple{"child_index", Id::ChildIndex, true}}) {
    CatalogueEntry entry{name, {}};
    // The lane's index takes I0, so the two parts are I1 and I2. The bare kernel below has no lane
    // index and its parts are I0 and I1, hence the different ids the two outputs pick.
    entry.kernels.push_back(
        kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), index_value(expanded(I(1, any_index()), I(2, any_index()))))),
               {}, out_indexed(out_I(0), out_index_value(out_I(child ? 2 : 1)), materialized(preserving, 0)), op));
    entry.kernels.push_back(
        kernel(lane(A(0, any_arity()), bare(index_value(expanded(I(0, any_index()), I(1, any_index()))))), {},
               out_bare(out_index_value(out_I(child ? 1 : 0)), materialized(preserving, 0)), op));
    section.push_back(std::move(entry));
  }
  return section;
}

// Strings: indexed and bare receivers admitted by ValueString; value arguments
// need only be strings (they bind no value variable).
enum class StringOut : std::uint8_t { Same, Mask, Scalar, Split };
// SizeAndOne is a number and then a text, in this order, as the padding operations take them;
// Sizes is two numbers, for "slice".
enum class StringArgs : std::uint8_t { None, One, Two, Sizes, SizeAndOne };

CatalogueEntry string_entry(std::string_view name, OperationId operation, StringOut out, StringArgs args) {
  // Tested in this order: splitting expands whatever its arguments are, then operations with no
  // argument or with numbers alone are Preserving, and the rest follow their text arguments. So
  // "split" is ExpandingOrdered, "slice" Preserving and "replace" of_argument.
  const EmissionSpec emission = out == StringOut::Split                           ? fixed(Emission::ExpandingOrdered)
                                : args == StringArgs::None || args == StringArgs::Sizes ? fixed(Emission::Preserving)
                                                                                       : of_argument();
  auto arguments = [&](bool is_indexed) {
    // Only the role is asked for and no variable named, so a text argument may have another
    // descriptor than the receiver. Over an indexed lane it must still share the index I0.
    const ArgumentSpec text = is_indexed ? value_arg(I(0, any_index()), roles({role::ValueString}), DR::Either)
                                         : value_arg(std::nullopt, roles({role::ValueString}), DR::Either);
    switch (args) {
      case StringArgs::None: return std::vector<ArgumentSpec>{};
      case StringArgs::One: return std::vector<ArgumentSpec>{text};
      case StringArgs::Two: return std::vector<ArgumentSpec>{text, text};
      case StringArgs::Sizes: return std::vector<ArgumentSpec>{field_arg(Domain::Usize), field_arg(Domain::Usize)};
      case StringArgs::SizeAndOne: return std::vector<ArgumentSpec>{field_arg(Domain::Usize), text};
    }
    return std::vector<ArgumentSpec>{};
  };
  // Same and Split both reach the default: the pieces of a text have the descriptor of the text
  // they came from. `same` is the value variable of the kernel, 1 for indexed and 0 for bare.
  auto value = [&](VarId same) {
    switch (out) {
      case StringOut::Mask: return out_value(mask());
      case StringOut::Scalar: return out_value(scalar());
      default: return out_V(same);
    }
  };
  // One text becomes several pieces, so the receiver's index alone would repeat; the position of
  // the piece is added as its child. This concerns the indexed kernel only, as the bare one gives
  // its pieces without an index.
  const IndexOutput index = out == StringOut::Split ? out_expanded(out_I(0), domain_out(Domain::Positional)) : out_I(0);
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({role::ValueString})))),
                                 arguments(true), out_indexed(index, value(1), materialized(emission, 0)), operation));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::ValueString, role::AnyValue})))),
                                 arguments(false), out_bare(value(0), materialized(emission, 0)), operation));
  return entry;
}

std::vector<CatalogueEntry> string_section() {
  using O = StringOut;
  using G = StringArgs;
  // Each row is the name, the operation, what comes out and what is taken. The last two alone
  // decide the templates and the emission, so a new string operation of a known shape needs just a
  // row.
  const std::tuple<std::string_view, OperationId, StringOut, StringArgs> rows[] = {
      {"contains", Id::Contains, O::Mask, G::One},       {"ends_with", Id::EndsWith, O::Mask, G::One},
      {"length", Id::Length, O::Scalar, G::None},        {"lowercase", Id::Lowercase, O::Same, G::None},
      {"matches", Id::Matches, O::Mask, G::One},         {"pad_end", Id::PadEnd, O::Same, G::SizeAndOne},
      {"pad_start", Id::PadStart, O::Same, G::SizeAndOne}, {"replace", Id::Replace, O::Same, G::Two},
      {"replace_all", Id::ReplaceAll, O::Same, G::Two},  {"reverse", Id::Reverse, O::Same, G::None},
      {"slice", Id::Slice, O::Same, G::Sizes},           {"split", Id::Split, O::Split, G::One},
      {"starts_with", Id::StartsWith, O::Mask, G::One},  {"strip_prefix", Id::StripPrefix, O::Same, G::One},
      {"strip_suffix", Id::StripSuffix, O::Same, G::One}, {"trim", Id::Trim, O::Same, G::None},
      {"trim_end", Id::TrimEnd, O::Same, G::None},       {"trim_start", Id::TrimStart, O::Same, G::None},
      {"uppercase", Id::Uppercase, O::Same, G::None},
  };
  std::vector<CatalogueEntry> section;
  for (const auto& [name, op, out, args] : rows) section.push_back(string_entry(name, op, out, args));
  return section;
}

// The two receiver forms of an entity kind: its entity lane, then references to it.
ShapeTemplate entities_of(IndexTemplate kind) { return indexed(std::move(kind), literal(unit())); }
// The lane's own index takes I1, so `kind` must not use that id; the callers below pass I0.
ShapeTemplate references_to(IndexTemplate kind) { return indexed(I(1, any_index()), entity_reference(std::move(kind))); }

// A plain traversal: one kernel per receiver form and arity, always an
// unordered lane of the reached entities.
void gather(CatalogueEntry& entry, IndexTemplate kind, Domain reached, const std::vector<ArgumentSpec>& arguments,
            OperationId operation) {
  // The output is unordered even for a single receiver, since one entity can reach many. It is
  // indexed by the reached entities alone: from where each was reached is lost, and keeping that
  // is what the via forms made by `step` are for.
  const OutputTemplate out = out_indexed(domain_out(reached), out_value(unit()), fixed_arity(Arity::Unordered));
  for (bool references : {false, true}) {
    const ShapeTemplate shape = references ? references_to(kind) : entities_of(kind);
    // Six kernels for each call. As in "select", the order variable takes the id the shape leaves
    // free, 2 with references and 1 without.
    for (ArityTemplate arity : {multiple(O(references ? 2 : 1)), single(), definite()})
      entry.kernels.push_back(kernel(lane(arity, shape), arguments, out, operation));
  }
}

// A via form or a per-entity step: the receiver's index (or the reference
// lane's) as the output index, or as the parent of an expanded index.
void step(CatalogueEntry& entry, IndexTemplate kind, std::optional<Domain> child, ValueDescriptor value,
          Emission emission, const std::vector<ArgumentSpec>& arguments, OperationId operation,
          std::optional<Domain> entity_index = std::nullopt) {
  for (bool references : {false, true}) {
    const ShapeTemplate shape = references ? references_to(kind) : entities_of(kind);
    // References keep the index of their lane. For entities, a receiver kind that names one domain
    // can have that domain written out, but a kind given by role must go through I0, as only the
    // match tells which domain it was.
    const IndexOutput source = references ? out_I(1) : entity_index ? domain_out(*entity_index) : out_I(0);
    // With a child the index becomes the pair (source, child), for steps that give several
    // elements for one entity. Without one the step gives a single element and the source is
    // enough.
    const IndexOutput index = child ? out_expanded(source, domain_out(*child)) : source;
    entry.kernels.push_back(kernel(lane(A(0, any_arity()), shape), arguments,
                                   out_indexed(index, out_value(value), materialized(fixed(emission), 0)), operation));
  }
}

ValueDescriptor reference_to(Domain d) { return ValueDescriptor::entity_reference(IndexDescriptor::of(d)); }

std::vector<CatalogueEntry> structure_section() {
  // Groups are one domain, while their members are matched by role.
  const IndexTemplate groups = I(0, entity_of(Domain::GroupIndex));
  const IndexTemplate members = I(0, index_roles({role::GroupMemberDomain}));
  std::vector<CatalogueEntry> section;
  CatalogueEntry edge_count{"edge_count", {}};
  // One number for each group, so there is no child and the lane keeps its length. "node_count"
  // below has the same shape.
  step(edge_count, groups, std::nullopt, scalar(), Emission::Preserving, {}, Id::EdgeCount, Domain::GroupIndex);
  section.push_back(std::move(edge_count));
  CatalogueEntry group_of{"groups", {}};
  gather(group_of, members, Domain::GroupIndex, {}, Id::Groups);
  section.push_back(std::move(group_of));
  // "edges" and "via_edges" appear again in the traversal section, with nodes as receivers and a
  // direction argument. Here the receivers are groups, so the two entries of a name do not match
  // the same lane.
  CatalogueEntry member_edges{"edges", {}};
  gather(member_edges, groups, Domain::EdgeIndex, {}, Id::MemberEdges);
  section.push_back(std::move(member_edges));
  CatalogueEntry node_count{"node_count", {}};
  step(node_count, groups, std::nullopt, scalar(), Emission::Preserving, {}, Id::NodeCount, Domain::GroupIndex);
  section.push_back(std::move(node_count));
  CatalogueEntry via_groups{"via_groups", {}};
  // The only via step without a named entity index: a member is known by its role alone, so the
  // output has to take its domain from I0.
  step(via_groups, members, Domain::GroupIndex, reference_to(Domain::GroupIndex), Emission::ExpandingUnordered, {},
       Id::ViaGroups);
  section.push_back(std::move(via_groups));
  CatalogueEntry via_member_edges{"via_edges", {}};
  step(via_member_edges, groups, Domain::EdgeIndex, reference_to(Domain::EdgeIndex), Emission::ExpandingUnordered, {},
       Id::ViaMemberEdges, Domain::GroupIndex);
  section.push_back(std::move(via_member_edges));
  return section;
}

std::vector<CatalogueEntry> traversal_section() {
  const IndexTemplate nodes = I(0, entity_of(Domain::NodeIndex));
  const IndexTemplate edges = I(0, entity_of(Domain::EdgeIndex));
  const IndexTemplate groups = I(0, entity_of(Domain::GroupIndex));
  // Shared by the steps that start from nodes: "edges", "neighbors" and their via forms. Steps
  // from edges or groups take no direction.
  const std::vector<ArgumentSpec> direction{field_arg(Domain::EdgeDirection)};
  std::vector<CatalogueEntry> section;
  CatalogueEntry edges_of{"edges", {}};
  gather(edges_of, nodes, Domain::EdgeIndex, direction, Id::Edges);
  section.push_back(std::move(edges_of));
  CatalogueEntry neighbors{"neighbors", {}};
  gather(neighbors, nodes, Domain::NodeIndex, direction, Id::Neighbors);
  section.push_back(std::move(neighbors));
  // One entry with two kinds of receivers, six kernels from edges and six from groups. The domain
  // of the receiver's index picks between them.
  CatalogueEntry nodes_of{"nodes", {}};
  gather(nodes_of, edges, Domain::NodeIndex, {}, Id::Nodes);
  gather(nodes_of, groups, Domain::NodeIndex, {}, Id::Nodes);
  section.push_back(std::move(nodes_of));
  CatalogueEntry via_edges{"via_edges", {}};
  step(via_edges, nodes, Domain::EdgeIndex, reference_to(Domain::EdgeIndex), Emission::ExpandingUnordered, direction,
       Id::ViaEdges, Domain::NodeIndex);
  section.push_back(std::move(via_edges));
  CatalogueEntry via_neighbors{"via_neighbors", {}};
  step(via_neighbors, nodes, Domain::NodeIndex, reference_to(Domain::NodeIndex), Emission::ExpandingUnordered,
       direction, Id::ViaNeighbors, Domain::NodeIndex);
  section.push_back(std::move(via_neighbors));
  CatalogueEntry via_nodes{"via_nodes", {}};
  // From an edge the child index is the endpoint's role and not the node, and the expansion is
  // ordered. An edge with the same node at both ends thus still gives two elements with different
  // indexes.
  step(via_nodes, edges, Domain::EdgeEndpointRole, reference_to(Domain::NodeIndex), Emission::ExpandingOrdered, {},
       Id::ViaNodes, Domain::EdgeIndex);
  // From a group the child is the node itself and the order is not fixed, unlike the endpoints of
  // an edge above.
  step(via_nodes, groups, Domain::NodeIndex, reference_to(Domain::NodeIndex), Emission::ExpandingUnordered, {},
       Id::ViaNodes, Domain::GroupIndex);
  section.push_back(std::move(via_nodes));
  // Each edge has just one node at the named end, so these are Preserving and keep the edge as the
  // index, without a child. "via_nodes" gives both ends at once and needs the expansion.
  for (auto [name, op] : {std::pair{"via_source_node", Id::SourceEndpoint}, std::pair{"via_target_node", Id::TargetEndpoint}}) {
    CatalogueEntry endpoint{name, {}};
    step(endpoint, edges, std::nullopt, reference_to(Domain::NodeIndex), Emission::Preserving, {}, op, Domain::EdgeIndex);
    section.push_back(std::move(endpoint));
  }
  return section;
}

}  // namespace

Registry build_registry() {
  Registry registry;
  // Sections are joined in this order and entries keep their order within them, so moving a
  // section can change which of two entries with one name comes first: "edges" of groups, from the
  // structure section, stands before "edges" of nodes. The elements of the braced list are const,
  // so the loop takes each section as a copy, and the entries are moved out of that copy.
  for (auto section : {aggregation_section(), arithmetic_section(), comparison_section(), conversion_section(),
                       error_policy_section(), group_exits_section(), structure_section(), indexing_section(),
                       kind_test_section(), logic_section(), membership_section(), unary_math_section(),
                       ordering_section(), string_section(), attribute_section(), traversal_section(),
                       uniqueness_section()})
    for (auto& entry : section) registry.catalogue.push_back(std::move(entry));
  return registry;
}

}  // namespace rozodudo::query
