// Application of every change kind to the private state copy of a mutation.
#include "core/hash_table.hpp"

#include "core/quorvel/changes/change.hpp"
#include "core/quorvel/state/admission.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "core/quorvel/state/bulk_membership.hpp"
#include "core/quorvel/state/bulk_removal.hpp"
#include "core/serial_below.hpp"
#include "core/quorvel/state/entity_mutations.hpp"
#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/group_mutations.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"

namespace rozodudo {
namespace {

using Status = Result<void, QuorvelError>;

// The three `require_` lookups turn a miss into the error that names the key, so callers can pass
// it on with RZ_TRY.
Result<NodeAddress, QuorvelError> require_node(const GraphState& state, const NodeIndex& key) {
  if (auto address = lookup_node(state, key)) return *address;
  return Err{QuorvelError(quorvel_error::NodeNotFound{key})};
}

Result<EdgeAddress, QuorvelError> require_edge_address(const GraphState& state, const EdgeIndex& index) {
  if (auto address = edge_address(state, index)) return *address;
  return Err{QuorvelError(quorvel_error::EdgeNotFound{index})};
}

Result<GroupAddress, QuorvelError> require_group(const GraphState& state, const GroupIndex& key) {
  if (auto address = find_group(state.groups, key)) return *address;
  return Err{QuorvelError(quorvel_error::GroupNotFound{key})};
}

// The group, created when missing (with its schema step).
Result<GroupAddress, QuorvelError> found_or_created_group(GraphState& state, const GroupIndex& key) {
  if (auto address = find_group(state.groups, key)) return *address;
  return ensure_group(state, key);
}

Status add_nodes(GraphState& state, const NodeBatch& batch, std::span<const GroupAddress> groups) {
  return insert_nodes(state, *batch, groups);
}

// The whole batch is resolved before any edge is written: every endpoint key
// in one pass, then the first missing one (source before target) refuses.
Status add_edges(GraphState& state, const EdgeBatch& batch, std::span<const GroupAddress> groups) {
  std::vector<const NodeIndex*> keys;
  // Edge i puts its source at place 2 * i and its target at 2 * i + 1, so edge 3 owns places 6 and
  // 7. The pointers lead into the batch, which must stay unchanged while they are in use.
  keys.reserve(2 * batch->size());
  for (const EdgeEntry& entry : *batch) {
    keys.push_back(&entry.source);
    keys.push_back(&entry.target);
  }
  std::vector<std::optional<NodeAddress>> found(keys.size());
  lookup_nodes(state, keys, found);
  std::vector<EdgeInsert> edges;
  edges.reserve(batch->size());
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const std::optional<NodeAddress>& source = found[2 * i];
    const std::optional<NodeAddress>& target = found[2 * i + 1];
    // Edges are checked in batch order: if edge 0 lacks its target and edge 1 its source, the
    // error names edge 0's target.
    if (!source) return Err{QuorvelError(quorvel_error::NodeNotFound{*keys[2 * i]})};
    if (!target) return Err{QuorvelError(quorvel_error::NodeNotFound{*keys[2 * i + 1]})};
    // Only a pointer to the attributes is stored, so the batch has to outlive the insert below.
    edges.push_back({*source, *target, &(*batch)[i].attributes});
  }
  return insert_edge(state, edges, groups);
}

// A removal resolves every key before anything goes. `resolved` holds the
// addresses of the keys before the first missing one; the key refused is the
// one that removing them one by one would stop at: that first missing key, or
// an earlier one naming an entity already named.
template <class Address>
std::optional<std::size_t> first_refused(const std::vector<Address>& resolved, std::size_t keys) {
  // For keys a, a, x with x missing, two addresses resolve and the repeat at place 1 is refused.
  // For a, b, x nothing repeats, so the refused place is 2, the length of the resolved part. With
  // all keys found and distinct the result is empty.
  std::optional<std::size_t> refused = first_repeated(std::span<const Address>(resolved));
  if (!refused && resolved.size() < keys) refused = resolved.size();
  return refused;
}

// Looks up and writes one entity at a time, so each lookup sees the writes before it, and an error
// leaves those earlier writes in `state`.
template <class Index, class Lookup, class Write>
Status for_each_entity(GraphState& state, const std::vector<Index>& indices, Lookup lookup, Write write) {
  for (const Index& index : indices) {
    auto address = RZ_TRY(lookup(state, index));
    RZ_CHECK(write(address));
  }
  return {};
}

// The entities before the first missing one are written in one step; a refusal
// among them comes before the missing one's error, as one at a time.
template <class Address, class Index, class Lookup, class Write>
Status for_resolved_entities(GraphState& state, const std::vector<Index>& indices, Lookup lookup, Write write) {
  std::vector<Address> addresses;
  addresses.reserve(indices.size());
  std::optional<QuorvelError> missing;
  for (const Index& index : indices) {
    auto address = lookup(state, index);
    if (!address.ok()) {
      missing = std::move(address.error());
      break;
    }
    addresses.push_back(*address);
  }
  // This runs even when the first key is missing, then over an empty span.
  RZ_CHECK(write(std::span<const Address>(addresses)));
  if (missing) return Err{std::move(*missing)};
  return {};
}

// The addresses of the keys before the first missing one, and that one's error.
struct ResolvedPrefix {
  // Only the list that matches the index type is filled; the other stays empty.
  std::vector<NodeAddress> nodes;
  std::vector<EdgeAddress> edges;
  std::optional<QuorvelError> missing;
};

ResolvedPrefix resolve_prefix(const GraphState& state, const std::vector<NodeIndex>& indices) {
  ResolvedPrefix out;
  out.nodes = node_address_prefix(state, indices);
  // The prefix stops at the first missing key, so its length is that key's place: three addresses
  // for five keys mean `indices[3]` is missing.
  if (out.nodes.size() < indices.size()) out.missing = QuorvelError(quorvel_error::NodeNotFound{indices[out.nodes.size()]});
  return out;
}

ResolvedPrefix resolve_prefix(const GraphState& state, const std::vector<EdgeIndex>& indices) {
  ResolvedPrefix out;
  out.edges.reserve(indices.size());
  for (const EdgeIndex& index : indices) {
    auto address = edge_address(state, index);
    if (!address) {
      out.missing = QuorvelError(quorvel_error::EdgeNotFound{index});
      break;
    }
    out.edges.push_back(*address);
  }
  return out;
}

// The members before the first missing one are written in one step; a refusal
// among them comes before the missing one's error, as one at a time.
template <class Indices, class Write>
Status write_members(const GraphState& state, const Indices& indices, Write write) {
  ResolvedPrefix resolved = resolve_prefix(state, indices);
  // The index type picks the list to write, and an error from the write returns before `missing`
  // is looked at.
  if constexpr (std::is_same_v<Indices, std::vector<NodeIndex>>) RZ_CHECK(write(std::span<const NodeAddress>(resolved.nodes)));
  else RZ_CHECK(write(std::span<const EdgeAddress>(resolved.edges)));
  if (resolved.missing) return Err{std::move(*resolved.missing)};
  return {};
}

// The two overloads let the shared pass in `set_schema` check a node or an edge by the type of its
// key alone.
Result<void, SchemaError> validate_entity(const Schema& schema, const NodeIndex& key,
                                          const AttributeMap& attributes, const GroupIndex* group) {
  return validate_node(schema, key, attributes, group);
}
Result<void, SchemaError> validate_entity(const Schema& schema, const EdgeIndex& key,
                                          const AttributeMap& attributes, const GroupIndex* group) {
  return validate_edge(schema, key, attributes, group);
}

// Installs a new schema: a Provided one must fit every entity as it stands; an
// Inferred one is widened by every entity.
Status set_schema(GraphState& state, const Shared<Schema>& given) {
  const Schema& schema = *given;
  const bool provided = schema.schema_type == SchemaType::Provided;
  // Inferred widening goes into this handle, and the state takes it only after both passes, so a
  // refused entity leaves the state's old schema in place.
  Shared<Schema> installing = given;

  // One walk serves nodes and edges: the callbacks fetch an entity's attributes, key and groups,
  // and `nodes` picks the half of each group's schema that is read or widened.
  auto pass = [&](auto addresses, auto attributes_of, auto key_of, auto groups_of, bool nodes) -> Status {
    // Both records of what was met start anew in each pass, because the node and edge halves of a
    // schema are inferred apart: a group's first edge counts as first even after its nodes were
    // seen.
    HashSet<GroupIndex, IdentifierHash, IdentifierEq> groups_met;
    bool ungrouped_met = false;
    for (auto address : addresses) {
      AttributeMap attributes = attributes_of(state, address);
      GroupsCursor groups = groups_of(state, address);
      bool grouped = false;
      // An entity in several groups is checked against, or folded into, each of them; the
      // ungrouped part below is for entities in none.
      while (const GroupIndex* group = groups.next()) {
        grouped = true;
        if (provided) {
          auto checked = validate_entity(schema, key_of(address), attributes, group);
          if (!checked.ok()) return Err{QuorvelError(std::move(checked).error())};
        } else {
          // True only for the first entity of this pass met in the group: three nodes of one group
          // pass true, false, false.
          const bool first = groups_met.insert(*group).second;
          GroupSchema& entry = group_schema_entry(installing.make_mut(), *group);
          infer_attributes(nodes ? entry.nodes : entry.edges, attributes, first);
        }
      }
      if (grouped) continue;
      if (provided) {
        const AttributeSchema& ungrouped = nodes ? schema.ungrouped.nodes : schema.ungrouped.edges;
        auto checked = validate_attributes(ungrouped, attributes, key_of(address));
        if (!checked.ok()) return Err{QuorvelError(std::move(checked).error())};
      } else {
        // `exchange` returns the old flag and sets it, so just the first ungrouped entity of the
        // pass counts as first.
        const bool first = !std::exchange(ungrouped_met, true);
        GroupSchema& ungrouped = installing.make_mut().ungrouped;
        infer_attributes(nodes ? ungrouped.nodes : ungrouped.edges, attributes, first);
      }
    }
    return {};
  };

  // Nodes go before edges, so when entities of both kinds do not fit a Provided schema, the error
  // is a node's.
  RZ_CHECK(pass(
      node_addresses(state), [](const GraphState& s, NodeAddress a) { return node_attributes_of(s, a); },
      [&](NodeAddress a) { return key_into_owned(node_index_at(state, a)); },
      [](const GraphState& s, NodeAddress a) { return node_groups_cursor(s, a); }, true));
  RZ_CHECK(pass(
      edge_addresses(state), [](const GraphState& s, EdgeAddress a) { return edge_attributes_of(s, a); },
      [&](EdgeAddress a) { return edge_index_at(state, a); },
      [](const GraphState& s, EdgeAddress a) { return edge_groups_cursor(s, a); }, false));
  state.schema = std::move(installing);
  return {};
}

// Only the type changes. Unlike `set_schema`, this neither checks the entities nor widens the
// schema by them.
void set_schema_type(GraphState& state, SchemaType type) { state.schema.make_mut().schema_type = type; }

// Visitor with one overload per change kind, each writing to `state` in place. A refused change
// can leave part of its work there, such as a group created before its members were refused, so
// the state must be one that can be dropped on error.
struct Applier {
  GraphState& state;

  // Setting and replacing differ only in `replace`, which goes on to the bulk writer; the lookups
  // and the order of errors are the same for both.
  Status write_nodes(const std::vector<NodeIndex>& indices, const AttributeMap& attributes, bool replace) {
    return for_resolved_entities<NodeAddress>(state, indices, require_node, [&](std::span<const NodeAddress> a) {
      return set_many_node_attributes_state(state, a, attributes, replace);
    });
  }
  Status write_edges(const std::vector<EdgeIndex>& indices, const AttributeMap& attributes, bool replace) {
    return for_resolved_entities<EdgeAddress>(state, indices, require_edge_address,
                                              [&](std::span<const EdgeAddress> a) {
                                                return set_many_edge_attributes_state(state, a, attributes, replace);
                                              });
  }

  Status operator()(const change::AddNodes& c) { return add_nodes(state, c.batch, {}); }
  Status operator()(const change::AddNodesInGroup& c) {
    // The group comes first, so an error from creating it is returned before the batch is looked
    // at.
    GroupAddress group = RZ_TRY(found_or_created_group(state, c.group_index));
    // The span points at the local `group` and is valid only during this call.
    return add_nodes(state, c.batch, std::span(&group, 1));
  }
  Status operator()(const change::AddEdges& c) { return add_edges(state, c.batch, {}); }
  Status operator()(const change::AddEdgesInGroup& c) {
    GroupAddress group = RZ_TRY(found_or_created_group(state, c.group_index));
    // A missing endpoint is found only here, after the group may have been created in `state`.
    return add_edges(state, c.batch, std::span(&group, 1));
  }
  Status operator()(const change::RemoveNodes& c) {
    // The list ends at the first missing key; its length is all `first_refused` needs to tell that
    // one is missing.
    std::vector<NodeAddress> addresses = node_address_prefix(state, c.node_indices);
    if (auto refused = first_refused(addresses, c.node_indices.size()))
      return Err{QuorvelError(quorvel_error::NodeNotFound{c.node_indices[*refused]})};
    // The count is passed by value before the lambda runs, so moving the list away inside it does
    // not affect the count.
    serial_below(addresses.size(), [&] { remove_in_bulk(state, std::move(addresses), {}); });
    return {};
  }
  Status operator()(const change::RemoveEdges& c) {
    std::vector<EdgeAddress> addresses;
    addresses.reserve(c.edge_indices.size());
    for (const EdgeIndex& index : c.edge_indices) {
      auto address = edge_address(state, index);
      // Stopping here rather than returning lets `first_refused` look for an earlier repeat, whose
      // error comes before this one.
      if (!address) break;
      addresses.push_back(*address);
    }
    if (auto refused = first_refused(addresses, c.edge_indices.size()))
      return Err{QuorvelError(quorvel_error::EdgeNotFound{c.edge_indices[*refused]})};
    serial_below(addresses.size(), [&] { remove_in_bulk(state, {}, std::move(addresses)); });
    return {};
  }
  Status operator()(const change::SetNodeAttributes& c) { return write_nodes(c.node_indices, c.attributes, false); }
  Status operator()(const change::ReplaceNodeAttributes& c) {
    return write_nodes(c.node_indices, c.attributes, true);
  }
  Status operator()(const change::RemoveNodeAttributes& c) {
    // One memo serves the whole change and is handed to the write of each entity. The nodes are
    // taken one by one, so a missing key is found after the nodes before it were written.
    FoldMemo memo;
    return for_each_entity(state, c.node_indices, require_node, [&](NodeAddress a) {
      return remove_node_attributes_state(state, a, c.attribute_names, &memo);
    });
  }
  Status operator()(const change::SetEdgeAttributes& c) { return write_edges(c.edge_indices, c.attributes, false); }
  Status operator()(const change::ReplaceEdgeAttributes& c) {
    return write_edges(c.edge_indices, c.attributes, true);
  }
  Status operator()(const change::RemoveEdgeAttributes& c) {
    FoldMemo memo;
    return for_each_entity(state, c.edge_indices, require_edge_address, [&](EdgeAddress a) {
      return remove_edge_attributes_state(state, a, c.attribute_names, &memo);
    });
  }
  Status operator()(const change::AddGroup& c) {
    // An existing group is an error here, while the changes that add entities to a group reuse it.
    if (find_group(state.groups, c.group_index))
      return Err{QuorvelError(quorvel_error::GroupAlreadyExists{c.group_index})};
    RZ_CHECK(ensure_group(state, c.group_index));
    return {};
  }
  Status operator()(const change::RemoveGroups& c) {
    // A key is looked up only after the groups before it were removed, so the lookups run against
    // the directory as those removals left it.
    return for_each_entity(state, c.group_indices, require_group,
                           [&](GroupAddress g) { return remove_group_state(state, g); });
  }
  Status operator()(const change::AddNodesToGroup& c) {
    // The group is made before any member is resolved, so an empty member list still creates it.
    GroupAddress group = RZ_TRY(found_or_created_group(state, c.group_index));
    return write_members(state, c.node_indices, [&](std::span<const NodeAddress> a) {
      // `Refused` makes a node named twice an error, and that error comes before the one for a
      // missing key later in the list.
      return add_nodes_to_group_in_bulk(state, a, group, RepeatedMembers::Refused);
    });
  }
  Status operator()(const change::RemoveNodesFromGroup& c) {
    // Removing never creates a group: a missing one is refused before any member is looked up, so
    // GroupNotFound comes ahead of NodeNotFound.
    GroupAddress group = RZ_TRY(require_group(state, c.group_index));
    return write_members(state, c.node_indices, [&](std::span<const NodeAddress> a) {
      return remove_nodes_from_group_in_bulk(state, a, group, RepeatedMembers::Refused);
    });
  }
  Status operator()(const change::AddEdgesToGroup& c) {
    // As for nodes, the group exists from here on even if a member is refused below.
    GroupAddress group = RZ_TRY(found_or_created_group(state, c.group_index));
    return write_members(state, c.edge_indices, [&](std::span<const EdgeAddress> a) {
      return add_edges_to_group_in_bulk(state, a, group, RepeatedMembers::Refused);
    });
  }
  Status operator()(const change::RemoveEdgesFromGroup& c) {
    // The missing group's error again comes ahead of EdgeNotFound for a member.
    GroupAddress group = RZ_TRY(require_group(state, c.group_index));
    return write_members(state, c.edge_indices, [&](std::span<const EdgeAddress> a) {
      return remove_edges_from_group_in_bulk(state, a, group, RepeatedMembers::Refused);
    });
  }
  Status operator()(const change::SetSchema& c) { return set_schema(state, c.schema); }
  Status operator()(const change::FreezeSchema&) {
    set_schema_type(state, SchemaType::Provided);
    return {};
  }
  Status operator()(const change::UnfreezeSchema&) {
    set_schema_type(state, SchemaType::Inferred);
    return {};
  }
  Status operator()(const change::Clear&) {
    clear_state(state);
    return {};
  }
};

// The set holds the items' places, not copies, sized for all of them at once.
template <class T>
std::vector<T> keep_first_occurrences(std::vector<T> items) {
  // Hash and equality look through the pointers, so two places with equal items count as the same
  // entry.
  struct Hash {
    IdentifierHash hash;
    size_t operator()(const T* item) const { return hash(*item); }
  };
  struct Eq {
    bool operator()(const T* a, const T* b) const { return *a == *b; }
  };
  HashSet<const T*, Hash, Eq> seen;
  seen.reserve(items.size());
  std::vector<bool> first(items.size());
  // All places are marked before any item is moved: the set compares items through pointers into
  // `items`, and an emptied item would no longer match its repeats. For a, b, a the marks are
  // true, true, false.
  for (std::size_t i = 0; i < items.size(); ++i) first[i] = seen.insert(&items[i]).second;
  // As many distinct items as places means no repeats, so the input goes back without a second
  // vector.
  if (seen.size() == items.size()) return items;
  std::vector<T> out;
  out.reserve(seen.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (first[i]) out.push_back(std::move(items[i]));
  return out;
}

// A stem is found by its change kind's number, so the order here must follow the numbering of the
// kinds. The assert below checks only the count, not the order.
constexpr std::string_view kHookStems[] = {
    "add_nodes", "add_nodes_in_group", "add_edges", "add_edges_in_group", "remove_nodes",
    "remove_edges", "set_node_attributes", "replace_node_attributes", "remove_node_attributes",
    "set_edge_attributes", "replace_edge_attributes", "remove_edge_attributes", "add_group",
    "remove_groups", "add_nodes_to_group", "remove_nodes_from_group", "add_edges_to_group",
    "remove_edges_from_group", "set_schema", "freeze_schema", "unfreeze_schema", "clear"};
static_assert(std::size(kHookStems) == kChangeKindCount);

}  // namespace

// `kind` must be below `kChangeKindCount`, the length of the table.
std::string_view change_hook_stem(std::size_t kind) { return kHookStems[kind]; }

// Writes straight into `state`. The visit compiles only if `Applier` accepts each alternative of
// `Change`, so a new kind needs its own overload there.
Result<void, QuorvelError> apply_change(const Change& change, GraphState& state) {
  return std::visit(Applier{state}, change);
}

std::vector<NodeIndex> dedup_node_indices(std::vector<NodeIndex> indices) {
  return keep_first_occurrences(std::move(indices));
}
std::vector<GroupIndex> dedup_group_indices(std::vector<GroupIndex> indices) {
  return keep_first_occurrences(std::move(indices));
}
std::vector<AttributeName> dedup_attribute_names(std::vector<AttributeName> names) {
  return keep_first_occurrences(std::move(names));
}

// The set keeps copies of the indices rather than pointers, so one pass can test and append at
// once: e1, e2, e1 gives e1, e2.
std::vector<EdgeIndex> dedup_edge_indices(std::vector<EdgeIndex> indices) {
  struct EdgeIndexHash {
    // Tag and offset are hashed together, so edges that share just one of them still tend to get
    // different hashes.
    size_t operator()(const EdgeIndex& e) const { return absl::HashOf(e.tag, e.offset); }
  };
  HashSet<EdgeIndex, EdgeIndexHash> seen;
  std::vector<EdgeIndex> out;
  out.reserve(indices.size());
  for (const EdgeIndex& index : indices)
    if (seen.insert(index).second) out.push_back(index);
  return out;
}

}  // namespace rozodudo
