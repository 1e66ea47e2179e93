/*
 * Turns a query's lane into the entities a record method acts on. The lane's descriptor is
 * classified first, and one that does not fit is answered without evaluating anything; otherwise
 * the evaluated lane is gathered batch by batch into plain vectors, which are then filtered,
 * reordered or deduplicated into the outcome. Two states run through the code: the evaluated one,
 * to which lane addresses belong, and the receiving one, whose record's method was called. An
 * address has meaning only within its own state, so crossing between them goes through the
 * entity's index.
 */
#include "query/selection.hpp"

#include <algorithm>

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "query/error/causes.hpp"
#include "query/graph/presence_stream.hpp"

namespace rozodudo::query {
namespace {

constexpr std::string_view kOperation = "Selection";
constexpr const char* kDomainText = "a selection lane must carry its own index domain";

IndexDomain index_domain_of(EntityKind kind) {
  return kind == EntityKind::Node ? IndexDomain::Node : kind == EntityKind::Edge ? IndexDomain::Edge : IndexDomain::Group;
}

Domain domain_of(EntityKind kind) {
  return kind == EntityKind::Node ? Domain::NodeIndex : kind == EntityKind::Edge ? Domain::EdgeIndex : Domain::GroupIndex;
}

// What the lane yielded, before it is checked against a record: entity
// addresses in the evaluated state (with their masks), or index values.
struct Gathered {
  // In a mask lane masks[i] belongs to addresses[i]; a failed row adds to neither, which keeps the
  // two in step. A unit lane leaves masks empty.
  std::vector<std::uint32_t> addresses;
  std::vector<std::uint8_t> masks;
  std::vector<Identifier> identifiers;
  std::vector<EdgeIndex> edges;
  std::vector<FailureRef> failures;
};

// Calls f(batch) per batch of the lane; a single or definite lane is a batch of one.
template <LaneKind K, class F>
void for_each_batch(DynLane lane, F&& f) {
  // Turns the run-time arity into a compile-time one, since the unwrapped lane's type depends on
  // it.
  with_arity(lane.arity(), [&]<Arity A>() {
    auto typed = std::move(lane).template unwrap<K, A>();
    LaneBatch batch;
    if constexpr (is_multiple(A)) {
      while (typed->next_batch(batch, kBatch)) f(batch);
    } else if constexpr (A == Arity::Single) {
      // A single lane may hold nothing; f is then not called and the selection comes out empty.
      if (!typed) return;
      batch.push(std::move(*typed));
      f(batch);
    } else {
      batch.push(std::move(typed));
      f(batch);
    }
  });
}

// Units and masks: the index column goes over as addresses, a whole batch at
// once when nothing in it failed or was filtered.
void gather_entities(const LaneBatch& batch, IndexDomain domain, bool with_masks, Gathered& into) {
  const IndexColumn& index = batch.index;
  // An addressed column has one domain for the whole batch, so one check covers its rows. A batch
  // that yields no rows passes whatever its domain.
  ensure(!index.addressed() || index.domain() == domain || batch.count() == 0, kDomainText);
  // With no failures and no filter the physical rows are exactly the yielded ones, so the columns
  // can be copied as they stand.
  if (index.addressed() && batch.failures.empty() && !batch.selected()) {
    into.addresses.insert(into.addresses.end(), index.addresses(), index.addresses() + batch.size);
    if (with_masks) into.masks.insert(into.masks.end(), batch.masks.begin(), batch.masks.begin() + batch.size);
    return;
  }
  FailureCursor failures(batch.failures);
  for (std::uint32_t k = 0; k < batch.count(); ++k) {
    // k counts the yielded rows and p is the physical row: if a filter keeps rows 2 and 5, k = 1
    // gives p = 5. Failures, addresses and masks are all read by p.
    const std::uint32_t p = batch.position(k);
    if (const FailureRef* failure = failures.at(p)) {
      into.failures.push_back(*failure);
      continue;
    }
    if (index.addressed()) {
      into.addresses.push_back(index.addresses()[p]);
    } else {
      // A column without addresses is read element by element, so the domain has to be checked for
      // each one.
      const DynIndex at = index.get(p);
      ensure(at.domain() == domain, kDomainText);
      into.addresses.push_back(at.address());
    }
    if (with_masks) into.masks.push_back(batch.masks[p]);
  }
}

// Index values: each value names an entity of the kind, possibly one the
// record lacks.
void gather_index_values(const LaneBatch& batch, IndexDomain domain, Gathered& into) {
  FailureCursor failures(batch.failures);
  for (std::uint32_t k = 0; k < batch.count(); ++k) {
    const std::uint32_t p = batch.position(k);
    if (const FailureRef* failure = failures.at(p)) {
      into.failures.push_back(*failure);
      continue;
    }
    const DynValue value = batch.values.get(p);
    // A failure can also arrive as the value itself, apart from the batch's failure list; both end
    // up in the same place.
    if (value.role() == ValueRole::Failure) {
      into.failures.push_back(value.as_failure());
      continue;
    }
    ensure(value.role() == ValueRole::Index, "an index-value selection descriptor must yield a value lane");
    const DynIndexView& view = value.as_index();
    ensure(view.domain == domain, kDomainText);
    // Edges have a vector of their own; node and group identifiers are made owned because they
    // outlive the batch they were viewed in.
    if (domain == IndexDomain::Edge) into.edges.push_back(view.edge());
    else into.identifiers.push_back(key_into_owned(view.identifier()));
  }
}

// The indices of addresses of one state, in order.
void indices_at(const GraphState& state, EntityKind kind, const std::vector<std::uint32_t>& addresses,
                SelectionOutcome& out) {
  // Fills only the vector that matches the kind: edges for edges, identifiers for nodes and
  // groups. Repeated addresses give repeated indices.
  switch (kind) {
    case EntityKind::Node: {
      std::vector<NodeAddress> nodes(addresses.size());
      std::transform(addresses.begin(), addresses.end(), nodes.begin(), [](std::uint32_t a) { return NodeAddress{a}; });
      std::vector<IdentifierRef> keys(addresses.size());
      node_indices_at(state, nodes, keys);
      out.identifiers.reserve(keys.size());
      for (IdentifierRef& key : keys) out.identifiers.push_back(key_into_owned(std::move(key)));
      return;
    }
    case EntityKind::Edge:
      out.edges.reserve(addresses.size());
      for (std::uint32_t a : addresses) out.edges.push_back(rozodudo::edge_index_at(state, EdgeAddress{a}));
      return;
    case EntityKind::Group:
      out.identifiers.reserve(addresses.size());
      for (std::uint32_t a : addresses) out.identifiers.push_back(group_record(state, GroupAddress{a}));
      return;
  }
}

// The address in `to` of the entity at `address` of `from`, when `to` holds it.
std::optional<std::uint32_t> address_in(const GraphState& from, const GraphState& to, EntityKind kind,
                                        std::uint32_t address) {
  // Reads the entity's index in `from` and looks that index up in `to`, because the same entity
  // may sit at different addresses in the two states.
  switch (kind) {
    case EntityKind::Node: {
      auto found = lookup_node(to, node_index_at(from, NodeAddress{address}));
      return found ? std::optional(found->value) : std::nullopt;
    }
    case EntityKind::Edge: {
      auto found = edge_address_of(to, rozodudo::edge_index_at(from, EdgeAddress{address}));
      return found ? std::optional(found->value) : std::nullopt;
    }
    case EntityKind::Group:
      break;
  }
  auto found = find_group(to.groups, group_record(from, GroupAddress{address}));
  return found ? std::optional(found->value) : std::nullopt;
}

// For nodes and groups only: an edge kind would fall through to the group lookup. Edges are
// checked with edge_exists instead.
bool exists(const GraphState& state, EntityKind kind, const Identifier& identifier) {
  return kind == EntityKind::Node ? lookup_node(state, identifier).has_value()
                                  : find_group(state.groups, identifier).has_value();
}

SelectionOutcome failed(FailureRef failure) {
  SelectionOutcome out;
  out.status = SelectionOutcome::Status::Failed;
  out.error = box_failure_payload(std::move(failure));
  return out;
}

// Combines the failures gathered from the lane's rows into a single one, so the caller gets one
// error however many rows failed.
SelectionOutcome raised(std::vector<FailureRef> failures) {
  return failed(new_raised_failures(kOperation, std::move(failures)));
}

// The status has to be set explicitly, since a default outcome reads as NotASelection.
SelectionOutcome selected() {
  SelectionOutcome out;
  out.status = SelectionOutcome::Status::Selected;
  return out;
}

// A plain mask of a multiple lane: the last mask of an entity wins; every
// entity of the receiving record must be covered, and the selection follows
// the record's order.
SelectionOutcome mask_over_record(Gathered& g, const GraphState& evaluated, const GraphState& receiving,
                                  EntityKind kind, bool by_address) {
  std::vector<std::uint8_t> marks;  // by receiving address: 0 uncovered, 1 false, 2 true
  for (std::size_t i = 0; i < g.addresses.size(); ++i) {
    // When both are the same state object, the address is already the receiving one and the lookup
    // is skipped.
    std::optional<std::uint32_t> at = &evaluated == &receiving
                                          ? std::optional(g.addresses[i])
                                          : address_in(evaluated, receiving, kind, g.addresses[i]);
    // Entities the receiving record lacks are ignored here; only its own entities need covering.
    if (!at) continue;
    // At least doubles, so that rising addresses do not resize on each step: with 4 marks, address
    // 4 grows the vector to max(5, 8) = 8.
    if (*at >= marks.size()) marks.resize(std::max<std::size_t>(*at + 1, marks.size() * 2), 0);
    // Overwriting is what makes the last mask win: true and then false leaves 1, which is covered
    // but not chosen.
    marks[*at] = static_cast<std::uint8_t>(1 + (g.masks[i] != 0));
  }
  std::vector<std::uint32_t> chosen;
  std::vector<DynIndexOwned> uncovered;
  const IndexDomain domain = index_domain_of(kind);
  UnitStream entities = new_selector_stream(receiving, kind);
  LaneBatch batch;
  while (entities->next_batch(batch, kBatch)) {
    const std::uint32_t* addresses = batch.index.addresses();
    for (std::uint32_t k = 0; k < batch.size; ++k) {
      const std::uint32_t a = addresses[k];
      // An address past the end of marks was never reached by the lane, so it counts as uncovered.
      const std::uint8_t mark = a < marks.size() ? marks[a] : 0;
      if (mark == 2) chosen.push_back(a);
      if (mark != 0) continue;
      DynIndex index;
      index.set_entity(domain, a);
      uncovered.push_back(resolve_dyn_index_owned(index, receiving));
    }
  }
  // One uncovered entity fails the whole selection, and the error carries the full list of them.
  if (!uncovered.empty()) return failed(new_failure<UncoveredIndicesCause>(kOperation, std::move(uncovered)));
  SelectionOutcome out = selected();
  // These addresses come from walking the receiving record, so they can be handed out even when
  // the lane was evaluated on another state.
  if (by_address) out.addresses = std::move(chosen);
  else indices_at(receiving, kind, chosen, out);
  return out;
}

// Drains the lane according to its descriptor, stops on gathered failures, then builds the
// outcome. The descriptor must come from classify_selection for this same lane, kind and policy;
// the ensures check that the evaluated lane keeps that promise.
SelectionOutcome collect_lane(DynLane lane, SelectionDescriptor descriptor, const GraphState& evaluated,
                              const GraphState& receiving, EntityKind kind, SelectionPolicy policy,
                              bool by_address) {
  const IndexDomain domain = index_domain_of(kind);
  const bool dropping = policy == SelectionPolicy::Dropping;
  // Read now, because the lane is moved from while it is gathered.
  const bool multiple = is_multiple(lane.arity());
  Gathered g;
  switch (descriptor) {
    case SelectionDescriptor::Unit:
      ensure(lane.kind() == LaneKind::IndexedUnit, "a unit selection descriptor must yield a unit lane");
      for_each_batch<LaneKind::IndexedUnit>(std::move(lane),
                                             [&](const LaneBatch& b) { gather_entities(b, domain, false, g); });
      break;
    case SelectionDescriptor::Mask:
      ensure(lane.kind() == LaneKind::IndexedMask, "a mask selection descriptor must yield a mask lane");
      for_each_batch<LaneKind::IndexedMask>(std::move(lane),
                                             [&](const LaneBatch& b) { gather_entities(b, domain, true, g); });
      break;
    case SelectionDescriptor::IndexValue: {
      // Values without an index are accepted only by plain selections, as in classify_selection.
      const bool bare = lane.kind() == LaneKind::BareValue && !dropping;
      ensure(lane.kind() == LaneKind::IndexedValue || bare, "an index-value selection descriptor must yield a value lane");
      auto gather = [&](const LaneBatch& b) { gather_index_values(b, domain, g); };
      if (bare) for_each_batch<LaneKind::BareValue>(std::move(lane), gather);
      else for_each_batch<LaneKind::IndexedValue>(std::move(lane), gather);
      break;
    }
  }
  // Failed rows fail the selection under both policies; dropping leaves out missing entities, not
  // failures.
  if (!g.failures.empty()) return raised(std::move(g.failures));

  if (descriptor == SelectionDescriptor::IndexValue) {
    SelectionOutcome out = selected();
    // Index values carry no address, so the outcome holds indices even when addresses were asked
    // for. A plain selection keeps values the receiving record lacks and leaves them to the
    // caller.
    if (kind == EntityKind::Edge) {
      if (dropping)
        std::erase_if(g.edges, [&](const EdgeIndex& e) { return !edge_exists(receiving, e); });
      out.edges = dedup_edge_indices(std::move(g.edges));
    } else {
      if (dropping)
        std::erase_if(g.identifiers, [&](const Identifier& id) { return !exists(receiving, kind, id); });
      out.identifiers = dedup_node_indices(std::move(g.identifiers));
    }
    return out;
  }
  if (descriptor == SelectionDescriptor::Mask) {
    if (!dropping && multiple) return mask_over_record(g, evaluated, receiving, kind, by_address);
    // Single and definite masks, and dropping masks: the true ones in lane order.
    std::size_t kept = 0;
    // Compacts in place; kept never passes i, so no unread address is overwritten. Addresses 4, 7,
    // 9 with masks 1, 0, 1 become 4, 9.
    for (std::size_t i = 0; i < g.addresses.size(); ++i)
      if (g.masks[i]) g.addresses[kept++] = g.addresses[i];
    g.addresses.resize(kept);
  }
  // Lane addresses name entities of the evaluated state; a dropping selection
  // keeps those the receiving record holds.
  if (dropping && &evaluated != &receiving)
    std::erase_if(g.addresses, [&](std::uint32_t a) { return !address_in(evaluated, receiving, kind, a); });
  SelectionOutcome out = selected();
  // The addresses belong to the evaluated state, so they are handed out only if that is also the
  // receiving one. Otherwise `addresses` stays unset and the indices are filled, so a caller that
  // asked for addresses must check which it got.
  if (by_address && &evaluated == &receiving) out.addresses = std::move(g.addresses);
  else indices_at(evaluated, kind, g.addresses, out);
  return out;
}

}  // namespace

std::optional<SelectionDescriptor> classify_selection(const LaneDescriptor& lane, EntityKind kind,
                                                      SelectionPolicy policy) {
  if (lane.is_group()) return std::nullopt;
  const Domain wanted = domain_of(kind);
  const ShapeDescriptor& shape = lane.shape();
  const ValueDescriptor& value = shape.value;
  const bool index_value = value.role == RoleKind::Index && value.index && value.index->is(wanted);
  if (!shape.indexed) {
    if (policy == SelectionPolicy::Plain && index_value) return SelectionDescriptor::IndexValue;
    return std::nullopt;
  }
  // Dropping needs a lane of many elements; a single or definite one is not a selection under it.
  if (policy == SelectionPolicy::Dropping && !is_multiple(lane.arity())) return std::nullopt;
  // Tested before the lane's own index, which may be of another kind: a lane over edges whose
  // values are node indices selects nodes.
  if (index_value) return SelectionDescriptor::IndexValue;
  // Units and masks select the entities they are indexed by, so here the lane's index must be of
  // the wanted kind.
  if (!shape.index.is(wanted)) return std::nullopt;
  if (value.role == RoleKind::Unit) return SelectionDescriptor::Unit;
  if (value.role == RoleKind::Value && value.domain == domain(Domain::Mask)) return SelectionDescriptor::Mask;
  return std::nullopt;
}

SelectionOutcome collect_selection(const BoundSeries& series, const Quorvel& receiving, EntityKind kind,
                                   SelectionPolicy policy, bool by_address) {
  auto descriptor = classify_selection(series.expression().state(), kind, policy);
  // The default outcome has status NotASelection, which lets the caller tell an unsuitable query
  // from a failed one.
  if (!descriptor) return {};
  auto lane = evaluate_series_lane_whole(series);
  // A failure of the evaluation as a whole is passed on as it is, without the wrapping that row
  // failures get.
  if (!lane.ok()) return failed(std::move(lane).error());
  return collect_lane(std::move(lane).value(), *descriptor, *series.record().state, *receiving.state, kind, policy,
                      by_address);
}

// Binds the expression to the receiving record and then takes the same path as a series.
SelectionOutcome evaluate_selection(const DynExpressionHandle& handle, const Quorvel& receiving, EntityKind kind,
                                    SelectionPolicy policy, bool by_address) {
  const BoundSeries series(receiving, handle, shared_default_optimizer());
  return collect_selection(series, receiving, kind, policy, by_address);
}

// A series keeps the record it was bound to, while a bare expression is evaluated on the receiving
// one; both are collected under the dropping policy.
SelectionOutcome selection_entry(const ArgumentSource& source, const Quorvel& receiving, EntityKind kind,
                                 bool by_address) {
  if (const auto* series = std::get_if<std::shared_ptr<const BoundSeries>>(&source))
    return collect_selection(**series, receiving, kind, SelectionPolicy::Dropping, by_address);
  return evaluate_selection(std::get<DynExpressionHandle>(source), receiving, kind, SelectionPolicy::Dropping,
                            by_address);
}

}  // namespace rozodudo::query
