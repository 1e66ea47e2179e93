#include "query/graph/named_entities.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/fault.hpp"
#include "query/dynamic/shared_sets.hpp"
#include "query/graph/entity_list_span.hpp"
#include "query/graph/presence_stream.hpp"
#include "query/operations/operation.hpp"
#include "query/type_identity.hpp"

namespace rozodudo::query {

// The named entities in ascending order, their span, and the sets their
// membership tests share with the mask's evaluation.
struct NamedEntities {
  SharedSets sets;
  std::vector<std::uint32_t> addresses;
  std::optional<EntityListSpan> span;
};

namespace {

bool is_selector_of(const ErasedNode& node, EntityKind kind) {
  const NodeKind key = node_kind(node);
  switch (key.family) {
    case NodeFamily::AllNodes: return kind == EntityKind::Node;
    case NodeFamily::AllEdges: return kind == EntityKind::Edge;
    case NodeFamily::AllGroups: return kind == EntityKind::Group;
    case NodeFamily::EntityRoot: return key.variant == static_cast<std::uint8_t>(kind);
    default: return false;
  }
}

const ErasedNode* operation_over(const ErasedNode& node, OperationId id, LaneKind lane) {
  const NodeKind key = node_kind(node);
  if (key.family != NodeFamily::OperationContext || key.operation != id || key.lane != lane) return nullptr;
  const NodeRef* context = node.context_operand();
  return context ? context->get() : nullptr;
}

// The node of an expression argument read alongside, if it is one.
const ErasedNode* expression_of(const ErasedArgument& argument) {
  const DynExpression* expression = argument.plain_expression();
  return expression && !expression->grouped ? expression->root.get() : nullptr;
}

// Which part of a mask names entities: a test of the selector's own index
// against literals, or an `and_` (false wherever either side is).
enum class Form : std::uint8_t { None, EqualTo, IsIn, And };

Form form_of(const ErasedNode& mask, EntityKind kind) {
  const NodeKind key = node_kind(mask);
  if (key.family != NodeFamily::OperationContext) return Form::None;
  const OperationPayload* payload = mask.operation_payload();
  if (!payload || !payload->argument) return Form::None;
  if (key.operation == OperationId::And && key.lane == LaneKind::IndexedMask) return Form::And;
  if (key.operation != OperationId::EqualTo && key.operation != OperationId::IsIn) return Form::None;
  const ErasedNode* index = operation_over(mask, key.operation, LaneKind::IndexedValue);
  const ErasedNode* selector = index ? operation_over(*index, OperationId::Index, LaneKind::IndexedUnit) : nullptr;
  if (!selector || !is_selector_of(*selector, kind)) return Form::None;
  const TypeId128 literal = type_identity(key.operation == OperationId::EqualTo ? "ValueLiteral" : "ValueSetLiteral");
  return payload->argument->type_id() == literal ? (key.operation == OperationId::EqualTo ? Form::EqualTo : Form::IsIn)
                                                 : Form::None;
}

bool names(const ErasedNode& mask, EntityKind kind) {
  switch (form_of(mask, kind)) {
    case Form::EqualTo:
    case Form::IsIn:
      return true;
    case Form::And: {
      const ErasedNode* right = expression_of(*mask.operation_payload()->argument);
      return names(**mask.context_operand(), kind) || (right && names(*right, kind));
    }
    default:
      return false;
  }
}

IndexDomain domain_of(EntityKind kind) {
  return kind == EntityKind::Node ? IndexDomain::Node : kind == EntityKind::Edge ? IndexDomain::Edge : IndexDomain::Group;
}

using Named = std::optional<std::vector<std::uint32_t>>;

// The entity an index literal names, as the comparison locates it.
Named equal_to_named(const ErasedArgument& argument, EntityKind kind, const EvalContext& context) {
  auto evaluated = argument.evaluate_value(context);
  if (!evaluated.ok()) return std::nullopt;
  const Part<DynValue>* constant = evaluated.value()->constant();
  if (!constant || constant->failed() || constant->value().role() != ValueRole::Index) return std::nullopt;
  const DynIndexView& index = constant->value().as_index();
  if (index.domain != domain_of(kind)) return std::nullopt;
  const std::optional<DynIndex> located = locate_dyn_index(clone_dyn_index_owned(index), context.graph);
  if (!located) return std::vector<std::uint32_t>{};
  return std::vector<std::uint32_t>{located->address()};
}

// The entities a literal list holds by address: the test's own set, which
// answers an index value of this record by address alone.
Named is_in_named(const ErasedArgument& argument, EntityKind kind, const EvalContext& context, SharedSets& sets) {
  const EvalContext whole{context.graph, context.cache, nullptr, &sets};
  const auto built = sets.get(&argument, &context.graph, [&] { return argument.evaluate_set(whole); });
  if (!built.ok() || built.value()->unbuilt) return std::nullopt;
  const MembershipSet& set = *built.value();
  if (set.entities.empty()) return std::vector<std::uint32_t>{};
  if (set.entities.graph() != &context.graph) return std::nullopt;
  return set.entities.ascending(domain_of(kind));
}

Named named_by(const ErasedNode& mask, EntityKind kind, const EvalContext& context, SharedSets& sets) {
  const Form form = form_of(mask, kind);
  if (form == Form::EqualTo) return equal_to_named(*mask.operation_payload()->argument, kind, context);
  if (form == Form::IsIn) return is_in_named(*mask.operation_payload()->argument, kind, context, sets);
  if (form != Form::And) return std::nullopt;
  Named left = named_by(**mask.context_operand(), kind, context, sets);
  const ErasedNode* right_node = expression_of(*mask.operation_payload()->argument);
  Named right = right_node ? named_by(*right_node, kind, context, sets) : std::nullopt;
  if (!left || !right) return left ? std::move(left) : std::move(right);
  std::vector<std::uint32_t> both;
  std::set_intersection(left->begin(), left->end(), right->begin(), right->end(), std::back_inserter(both));
  return both;
}

// A lane read over the named entities, which it keeps as long as it is read.
class NamedStream final : public LaneStream<IndexedElement<Unit>> {
 public:
  NamedStream(std::shared_ptr<NamedEntities> named, UnitStream inner) : named_(std::move(named)), inner_(std::move(inner)) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override { return inner_->next_batch(out, capacity); }
  SizeHint size_hint() const override { return inner_->size_hint(); }
  std::uint64_t advance_by(std::uint64_t n) override { return inner_->advance_by(n); }

 private:
  std::shared_ptr<NamedEntities> named_;
  UnitStream inner_;
};

std::optional<EntityKind> selector_kind(const ErasedNode& node) {
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
    if (is_selector_of(node, kind)) return kind;
  return std::nullopt;
}

// The filter over the selector whose mask names the entities, for a filter
// over `receiver` with `mask`: this one, or the innermost of a chain of
// filters over that one (whose masks read alongside, over what it keeps: only
// named entities, so a failed element there is one of them). Not a later
// mask: the elements an earlier one failed stay whatever it says.
struct Naming {
  EntityKind kind;
  const ErasedNode* mask;
};

std::optional<Naming> naming_of(const ErasedNode& receiver, const ErasedArgument& mask) {
  const ErasedNode* node = expression_of(mask);
  if (!node) return std::nullopt;
  if (const std::optional<EntityKind> kind = selector_kind(receiver)) {
    if (names(*node, *kind) && mask.splits_by_address(*kind)) return Naming{*kind, node};
    return std::nullopt;
  }
  const ErasedNode* inner = operation_over(receiver, OperationId::Filter, LaneKind::IndexedUnit);
  const OperationPayload* payload = receiver.operation_payload();
  if (!inner || !payload || !payload->argument) return std::nullopt;
  const std::optional<Naming> naming = naming_of(*inner, *payload->argument);
  if (!naming || !mask.splits_by_address(naming->kind)) return std::nullopt;
  return naming;
}

}  // namespace

bool filter_names_entities(const ErasedNode& receiver, const ErasedArgument& mask, EntityKind kind) {
  const std::optional<Naming> naming = naming_of(receiver, mask);
  return naming && naming->kind == kind;
}

std::optional<NamedFilter> named_filter(const ErasedNode& receiver, const ErasedArgument& mask,
                                        const EvalContext& context) {
  if (context.span) return std::nullopt;
  const std::optional<Naming> naming = naming_of(receiver, mask);
  if (!naming) return std::nullopt;
  // The sets built here are the ones the mask's tests then ask for.
  auto entities = std::make_shared<NamedEntities>();
  Named named = named_by(*naming->mask, naming->kind, context, entities->sets);
  if (!named) return std::nullopt;
  entities->addresses = std::move(*named);
  entities->span.emplace(naming->kind, entities->addresses);
  const EvalContext narrowed{context.graph, context.cache, &entities->span->span(), &entities->sets, context.shared};
  EvalResult input = receiver.evaluate(narrowed);
  if (!input.ok()) return NamedFilter{std::move(input), narrowed};
  ensure(input.value().kind() == LaneKind::IndexedUnit && input.value().arity() == Arity::Unordered,
         "a filter over a selector gave another lane");
  auto stream = std::make_unique<NamedStream>(entities, std::move(input).value().unwrap<LaneKind::IndexedUnit, Arity::Unordered>());
  return NamedFilter{DynLane::make<LaneKind::IndexedUnit, Arity::Unordered>(std::move(stream)), narrowed};
}

}  // namespace rozodudo::query
