/*
 * Infers a schema from a whole graph state by folding entity attributes into one Part per group
 * plus one for the ungrouped rest. The constructor registers the groups first, because fold_all
 * looks parts up by group address. fold_all then runs once over the nodes and once over the edges,
 * and finish moves the parts into the Schema.
 */
#include "core/quorvel/schema/schema_inference.hpp"

#include <cstdint>
#include <vector>

#include "core/hash_table.hpp"

#include "core/fault.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_writes.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

// One part of the schema being inferred: a group, or the ungrouped remainder.
// Entities are folded in as the walk meets them, in address order, which gives
// the schema that folding each part's list of attribute maps would give.
struct Part {
  GroupSchema schema;
  // Nodes and edges track their first entity apart, so the first edge of a part can still set
  // required attributes after nodes have been folded.
  bool has_nodes = false;
  bool has_edges = false;
};

void fold(Part& part, AttributeSchema GroupSchema::*side, bool Part::*seen, const AttributeMap& attributes) {
  update_attribute_schema(part.schema.*side, attributes, !(part.*seen));
  part.*seen = true;
}

class Inference {
 public:
  explicit Inference(const GraphState& state) : state_(state) {
    for (const auto& item : groups_iter(state)) {
      parts_by_address_.emplace(item.address, groups_.size());
      // Keeps a pointer to the index inside the state's record, so the state must outlive this
      // object.
      groups_.push_back({&(*item.cell.record)->group_index, {}});
    }
  }

  template <class Side, class Walk>
  void fold_all(Walk walk, AttributeSchema GroupSchema::*side, bool Part::*seen) {
    for (const auto& item : walk) {
      const typename Side::Address address{item.address};
      const AttributeMap attributes = Side::attributes_of(state_, address);
      const auto groups = groups_of<Side>(state_, address);
      // An entity in two groups is folded twice, once into each part, and not into the ungrouped
      // one.
      if (groups.empty()) fold(ungrouped_, side, seen, attributes);
      for (GroupAddress group : groups) {
        auto found = parts_by_address_.find(group.value);
        ensure(found != parts_by_address_.end(), kGroupMustExist);
        fold(groups_[found->second].part, side, seen, attributes);
      }
    }
  }

  // Callable on an rvalue only, since it moves the schemas out and leaves the parts spent.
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
  HashMap<std::uint32_t, std::size_t> parts_by_address_;
  Part ungrouped_;
};

}  // namespace

Schema infer(const GraphState& state) {
  Inference inference(state);
  inference.fold_all<NodeSide>(nodes_iter(state), &GroupSchema::nodes, &Part::has_nodes);
  inference.fold_all<EdgeSide>(edges_iter(state), &GroupSchema::edges, &Part::has_edges);
  return std::move(inference).finish();
}

}  // namespace rozodudo
