/*
 * Walks a state's nodes and then its edges and turns their attributes into an Inferred schema. For
 * an entity, fold_all fetches the attributes through a function pointer and the groups from the
 * membership tree passed in, then folds the attributes into the matching parts. Those parts are
 * found through a map from group address to position in groups_, which the constructor has to fill
 * before the first walk. finish comes last and consumes the object.
 */
#include "core/quorvel/schema_inference.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/fault.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

// One part of the schema being inferred: a group, or the ungrouped remainder.
// Entities are folded in as the walk meets them, in address order, which gives
// the schema that folding each part's list of attribute maps would give.
struct Part {
  GroupSchema schema;
  bool has_nodes = false;
  bool has_edges = false;
};

void fold(Part& part, AttributeSchema GroupSchema::*side, bool Part::*seen, const AttributeMap& attributes) {
  update_attribute_schema(part.schema.*side, attributes, !(part.*seen));
  // Set only after the update has read it; set earlier, the first entity's attributes would come
  // out optional.
  part.*seen = true;
}

class Inference {
 public:
  explicit Inference(const GraphState& state) : state_(state) {
    for (const auto& item : groups_iter(state)) {
      // The size is taken before the push, so it is the position the new group gets: 0 for the
      // first, 1 for the second.
      parts_by_address_.emplace(item.address, groups_.size());
      groups_.push_back({&(*item.cell.record)->group_index, {}});
    }
  }

  template <class Walk>
  void fold_all(Walk walk, const ChunkTree<MembershipChunk>& memberships, AttributeSchema GroupSchema::*side,
                bool Part::*seen, AttributeMap (*attributes_of)(const GraphState&, std::uint32_t)) {
    for (const auto& item : walk) {
      const AttributeMap attributes = attributes_of(state_, item.address);
      const MembershipChunk* leaf = memberships.chunk_at(chunk_number_of(item.address));
      // A null membership chunk is treated as no memberships, so the empty span sends the entity
      // to the ungrouped part.
      const auto groups = leaf != nullptr ? memberships_at(*leaf, slot_of(item.address)) : std::span<const GroupAddress>{};
      if (groups.empty()) fold(ungrouped_, side, seen, attributes);
      for (GroupAddress group : groups) {
        auto found = parts_by_address_.find(group.value);
        ensure(found != parts_by_address_.end(), kGroupMustExist);
        fold(groups_[found->second].part, side, seen, attributes);
      }
    }
  }

  Schema finish() && {
    Schema schema;
    schema.groups.reserve(groups_.size());
    for (Group& group : groups_) schema.groups.emplace(*group.index, std::move(group.part.schema));
    schema.ungrouped = std::move(ungrouped_.schema);
    schema.schema_type = SchemaType::Inferred;
    return schema;
  }

 private:
  struct Group {
    const GroupIndex* index;
    Part part;
  };

  const GraphState& state_;
  std::vector<Group> groups_;
  absl::flat_hash_map<std::uint32_t, std::size_t> parts_by_address_;
  Part ungrouped_;
};

// Wraps the raw address in its typed form, which gives nodes and edges the same signature so that
// fold_all can take either as a function pointer.
AttributeMap node_attributes(const GraphState& state, std::uint32_t address) {
  return node_attributes_of(state, NodeAddress{address});
}
AttributeMap edge_attributes(const GraphState& state, std::uint32_t address) {
  return edge_attributes_of(state, EdgeAddress{address});
}

}  // namespace

Schema infer(const GraphState& state) {
  Inference inference(state);
  inference.fold_all(nodes_iter(state), state.node_memberships, &GroupSchema::nodes, &Part::has_nodes,
                     node_attributes);
  inference.fold_all(edges_iter(state), state.edge_memberships, &GroupSchema::edges, &Part::has_edges,
                     edge_attributes);
  return std::move(inference).finish();
}

}  // namespace rozodudo
