#pragma once
// The 22 kinds of change through which every mutation of a record travels. A
// change is plain data; `apply_change` writes it into a private state copy and
// plugins see it through their pre- and post-hooks, chosen by its kind.
#include <array>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "core/quorvel/changes/batch.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/schema/schema.hpp"
#include "core/quorvel/state/shared.hpp"
#include "core/result.hpp"

namespace rozodudo {

struct GraphState;

namespace change {

struct AddNodes { NodeBatch batch; };
struct AddNodesInGroup { NodeBatch batch; GroupIndex group_index; };
struct AddEdges { EdgeBatch batch; };
struct AddEdgesInGroup { EdgeBatch batch; GroupIndex group_index; };
struct RemoveNodes { std::vector<NodeIndex> node_indices; };
struct RemoveEdges { std::vector<EdgeIndex> edge_indices; };
struct SetNodeAttributes { std::vector<NodeIndex> node_indices; AttributeMap attributes; };
struct ReplaceNodeAttributes { std::vector<NodeIndex> node_indices; AttributeMap attributes; };
struct RemoveNodeAttributes { std::vector<NodeIndex> node_indices; std::vector<AttributeName> attribute_names; };
struct SetEdgeAttributes { std::vector<EdgeIndex> edge_indices; AttributeMap attributes; };
struct ReplaceEdgeAttributes { std::vector<EdgeIndex> edge_indices; AttributeMap attributes; };
struct RemoveEdgeAttributes { std::vector<EdgeIndex> edge_indices; std::vector<AttributeName> attribute_names; };
struct AddGroup { GroupIndex group_index; };
struct RemoveGroups { std::vector<GroupIndex> group_indices; };
struct AddNodesToGroup { GroupIndex group_index; std::vector<NodeIndex> node_indices; };
struct RemoveNodesFromGroup { GroupIndex group_index; std::vector<NodeIndex> node_indices; };
struct AddEdgesToGroup { GroupIndex group_index; std::vector<EdgeIndex> edge_indices; };
struct RemoveEdgesFromGroup { GroupIndex group_index; std::vector<EdgeIndex> edge_indices; };
struct SetSchema { Shared<Schema> schema; };
struct FreezeSchema {};
struct UnfreezeSchema {};
struct Clear {};

}  // namespace change

// In the order of the plugin hooks; the variant index is the kind.
using Change = std::variant<
    change::AddNodes, change::AddNodesInGroup, change::AddEdges, change::AddEdgesInGroup,
    change::RemoveNodes, change::RemoveEdges, change::SetNodeAttributes,
    change::ReplaceNodeAttributes, change::RemoveNodeAttributes, change::SetEdgeAttributes,
    change::ReplaceEdgeAttributes, change::RemoveEdgeAttributes, change::AddGroup,
    change::RemoveGroups, change::AddNodesToGroup, change::RemoveNodesFromGroup,
    change::AddEdgesToGroup, change::RemoveEdgesFromGroup, change::SetSchema,
    change::FreezeSchema, change::UnfreezeSchema, change::Clear>;
using ChangeList = std::vector<Change>;

inline constexpr std::size_t kChangeKindCount = std::variant_size_v<Change>;

// The kind's name in hooks: "add_nodes" gives "pre_add_nodes" / "post_add_nodes".
std::string_view change_hook_stem(std::size_t kind);
inline std::size_t change_kind(const Change& c) { return c.index(); }

// Writes the change into `state`, the private copy of a change application. On
// an error the copy holds partial writes and must be dropped.
Result<void, QuorvelError> apply_change(const Change& change, GraphState& state);

// Builders of the record methods: index and name lists keep the first occurrence
// of each element, in order.
std::vector<NodeIndex> dedup_node_indices(std::vector<NodeIndex> indices);
std::vector<EdgeIndex> dedup_edge_indices(std::vector<EdgeIndex> indices);
std::vector<GroupIndex> dedup_group_indices(std::vector<GroupIndex> indices);
std::vector<AttributeName> dedup_attribute_names(std::vector<AttributeName> names);

}  // namespace rozodudo
