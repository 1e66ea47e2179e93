#include "core/quorvel/state/bulk_membership.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/fault.hpp"
#include "core/quorvel/state/entity_side.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/membership_errors.hpp"
#include "core/quorvel/state/membership_writes.hpp"

namespace rozodudo {
namespace {

using membership_errors::already_in_group;
using membership_errors::group_index_copy;
using membership_errors::not_in_group;
using membership_errors::entity_index;

using Status = Result<void, QuorvelError>;

// The work lists of one call. A call of a few members, the common case, keeps
// them inline: the heap blocks it would take are of sizes the record's own
// writes seldom free, so each would come cold from the allocator's bins.
template <class T>
using WorkList = absl::InlinedVector<T, 8>;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A member as the writes walk them: its address above, its place in the
// member list below, so that sorting gives address order, places ascending.
using MemberKey = std::uint64_t;
std::uint32_t address_of_key(MemberKey key) { return static_cast<std::uint32_t>(key >> 32); }
std::uint32_t place_of_key(MemberKey key) { return static_cast<std::uint32_t>(key); }
Slot slot_of_key(MemberKey key) { return slot_of(address_of_key(key)); }
std::uint32_t chunk_of_key(MemberKey key) { return chunk_number_of(address_of_key(key)); }

template <class Address>
WorkList<MemberKey> member_keys(std::span<const Address> members) {
  WorkList<MemberKey> keys(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    keys[i] = (MemberKey{members[i].value} << 32) | static_cast<std::uint32_t>(i);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// `f(chunk_number, run)` for each run of keys in one leaf, in address order.
template <class F>
void for_each_leaf_run(std::span<const MemberKey> keys, F&& f) {
  for (std::size_t begin = 0; begin < keys.size();) {
    const std::uint32_t chunk = chunk_of_key(keys[begin]);
    std::size_t end = begin + 1;
    while (end < keys.size() && chunk_of_key(keys[end]) == chunk) ++end;
    f(chunk, keys.subspan(begin, end - begin));
    begin = end;
  }
}

// The members in order, each once, with their keys; `repeated` is the first
// place that names an entity named before (kNone: none, or they were dropped).
template <class Address>
struct Members {
  std::vector<Address> dropped_repeats;  // holds the list when repeats went
  std::span<const Address> list;
  WorkList<MemberKey> keys;
  std::size_t repeated = kNone;
};

template <class Address>
Members<Address> members_of(std::span<const Address> given, RepeatedMembers repeats) {
  Members<Address> out;
  out.list = given;
  out.keys = member_keys(given);
  WorkList<std::uint8_t> again;
  for (std::size_t i = 1; i < out.keys.size(); ++i) {
    if (address_of_key(out.keys[i]) != address_of_key(out.keys[i - 1])) continue;
    if (again.empty()) again.assign(given.size(), 0);
    again[place_of_key(out.keys[i])] = 1;
    out.repeated = std::min<std::size_t>(out.repeated, place_of_key(out.keys[i]));
  }
  if (again.empty() || repeats == RepeatedMembers::Refused) return out;
  out.repeated = kNone;
  for (std::size_t i = 0; i < given.size(); ++i)
    if (!again[i]) out.dropped_repeats.push_back(given[i]);
  out.list = out.dropped_repeats;
  out.keys = member_keys(out.list);
  return out;
}

// A Provided schema's check of the members at `places` (ascending) against the
// group's schema, or the ungrouped one when `group` is null: the first refusal.
template <class Side>
Status validate_members(const GraphState& state, std::span<const typename Side::Address> members,
                        std::span<const std::uint32_t> places, const GroupIndex* group) {
  for (std::uint32_t i : places) {
    auto checked = Side::validate(*state.schema, entity_index(state, members[i]), Side::attributes_of(state, members[i]),
                                  group);
    if (!checked.ok()) return Err{quorvel_error::Schema(std::move(checked).error())};
  }
  return {};
}

template <class Cells>
constexpr DataTypeKind cells_kind() {
  if constexpr (std::is_same_v<Cells, ScalarCells<std::int64_t>>) return DataTypeKind::Int;
  else if constexpr (std::is_same_v<Cells, ScalarCells<double>>) return DataTypeKind::Float;
  else if constexpr (std::is_same_v<Cells, BoolCells>) return DataTypeKind::Bool;
  else if constexpr (std::is_same_v<Cells, ScalarCells<DateTime>>) return DataTypeKind::DateTime;
  else if constexpr (std::is_same_v<Cells, ScalarCells<Duration>>) return DataTypeKind::Duration;
  else return DataTypeKind::String;
}

// The members of one leaf, in address order.
struct KeyRun {
  std::uint32_t chunk;
  std::span<const MemberKey> keys;
};

WorkList<KeyRun> key_runs(std::span<const MemberKey> keys) {
  WorkList<KeyRun> runs;
  for_each_leaf_run(keys, [&](std::uint32_t chunk, std::span<const MemberKey> run) { runs.push_back({chunk, run}); });
  return runs;
}

// Each member's part in the fold of one column, written at its place. The
// members' leaves are scattered, so all of them are asked for before the first
// is read: their cache misses overlap.
void read_inputs(const AttributeColumn& column, std::span<const KeyRun> runs,
                 WorkList<const AttributeChunk*>& leaves, std::span<std::uint8_t> inputs) {
  leaves.clear();
  for (const KeyRun& run : runs) {
    const AttributeChunk* leaf = column.chunk_at(run.chunk);
    if (leaf != nullptr) {
      __builtin_prefetch(leaf);
      __builtin_prefetch(reinterpret_cast<const char*>(leaf) + 64);
    }
    leaves.push_back(leaf);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const AttributeChunk* leaf = leaves[i];
    if (leaf == nullptr) {
      for (MemberKey key : runs[i].keys) inputs[place_of_key(key)] = kAbsentAttribute;
      continue;
    }
    std::visit(
        [&](const auto& cells) {
          using Cells = std::decay_t<decltype(cells)>;
          for (MemberKey key : runs[i].keys) {
            const Slot slot = slot_of_key(key);
            std::uint8_t& input = inputs[place_of_key(key)];
            if (!presence_contains(cells.present, slot)) {
              input = kAbsentAttribute;
            } else if (presence_contains(cells.null, slot)) {
              input = static_cast<std::uint8_t>(DataTypeKind::Null);
            } else if constexpr (std::is_same_v<Cells, ScalarCells<Value>>) {
              input = static_cast<std::uint8_t>(
                  data_type_kind_of_value(cells.cells[attribute_cell_index(cells, slot)]));
            } else {
              input = static_cast<std::uint8_t>(cells_kind<Cells>());
            }
          }
        },
        *leaf);
  }
}

bool is_required(const AttributeDataType& entry) {
  return !entry.data_type.is(DataTypeKind::Any) && !entry.data_type.is(DataTypeKind::Option);
}

// The Inferred schema step of the members, in the order of `members`, into the
// group's part (created when missing) or the ungrouped one (`group` null):
// each name of the part and of the columns folds its members' inputs at once,
// as admitting them one at a time would. `first`: the part held none of them.
// A fold that changes nothing leaves a shared schema shared.
template <class Side>
void fold_members(GraphState& state, std::size_t member_count, std::span<const MemberKey> keys,
                  const GroupIndex* group, bool first) {
  if (member_count == 0) return;
  const Schema& schema = *state.schema;
  const GroupSchema* part = &schema.ungrouped;
  if (group != nullptr) {
    auto it = schema.groups.find(*group);
    part = it != schema.groups.end() ? &it->second : nullptr;
  }
  const AttributeSchema* known = part != nullptr ? &Side::schema_part(*part) : nullptr;
  const AttributeDirectory& directory = Side::attributes(std::as_const(state));

  WorkList<std::pair<AttributeName, AttributeDataType>> changed;
  WorkList<std::uint8_t> inputs(member_count);
  const WorkList<KeyRun> runs = key_runs(keys);
  WorkList<const AttributeChunk*> leaves;
  leaves.reserve(runs.size());
  for (const auto& [name, column] : directory.attributes) {
    read_inputs(column, runs, leaves, inputs);
    std::optional<AttributeDataType> before;
    if (known != nullptr)
      if (auto it = known->find(name); it != known->end()) before = it->second;
    std::optional<AttributeDataType> entry = before;
    fold_attribute_inputs(entry, inputs, first);
    if (!same_attribute_entry(entry, before)) changed.emplace_back(name, std::move(*entry));
  }
  // A name with no column is held by no member: required, it turns optional.
  if (known != nullptr)
    for (const auto& [name, entry] : *known)
      if (is_required(entry) && !attribute_position(directory, name).found)
        changed.emplace_back(name, AttributeDataType{DataType::option_of(entry.data_type), entry.attribute_type});

  if (changed.empty() && part != nullptr) return;
  Schema& written = state.schema.make_mut();
  AttributeSchema& target = Side::schema_part(group ? group_schema_entry(written, *group) : written.ungrouped);
  // A group's first members fill its part at once: one allocation, not one per growth.
  target.reserve(target.size() + changed.size());
  for (auto& [name, entry] : changed) target.insert_or_assign(std::move(name), std::move(entry));
}

// `f(key, groups)` with the groups each member holds now, in address order.
template <class Side, class F>
void for_each_held(const GraphState& state, std::span<const MemberKey> keys, F&& f) {
  const ChunkTree<MembershipChunk>& tree = Side::memberships(state);
  for_each_leaf_run(keys, [&](std::uint32_t chunk, std::span<const MemberKey> run) {
    const MembershipChunk* leaf = tree.chunk_at(chunk);
    for (MemberKey key : run)
      f(key, leaf != nullptr ? memberships_at(*leaf, slot_of_key(key)) : std::span<const GroupAddress>{});
  });
}

// Each leaf of the members' cells rebuilt once, with the group or without it;
// a leaf left with no cell goes.
template <bool kAdding, class Side>
void write_cells(GraphState& state, std::span<const MemberKey> keys, GroupAddress group) {
  ChunkTree<MembershipChunk>& cells = Side::memberships(state);
  WorkList<Slot> slots;
  for_each_leaf_run(keys, [&](std::uint32_t chunk, std::span<const MemberKey> run) {
    slots.clear();
    for (MemberKey key : run) slots.push_back(slot_of_key(key));
    ChunkNode<MembershipChunk>& slot = cells.leaf_slot(chunk);
    if constexpr (kAdding) {
      const MembershipChunk* old = slot ? &slot.as_chunk() : nullptr;
      slot = ChunkNode<MembershipChunk>::chunk(Shared<MembershipChunk>::make(membership_chunk_with(old, slots, group)));
    } else {
      MembershipChunk rest = membership_chunk_without(slot.as_chunk(), slots, group);
      if (presence_is_empty(rest.present)) cells.prune_empty_path(chunk);
      else slot = ChunkNode<MembershipChunk>::chunk(Shared<MembershipChunk>::make(std::move(rest)));
    }
  });
}

// The group's member bits of the members set, or cleared (an emptied leaf goes).
template <bool kAdding>
void write_member_bits(GroupMembers& members, std::span<const MemberKey> keys) {
  for_each_leaf_run(keys, [&](std::uint32_t chunk, std::span<const MemberKey> run) {
    PresenceBitmap* bits = nullptr;
    if constexpr (kAdding) bits = &members.members.ensure_leaf(chunk);
    else bits = members.members.chunk_at_mut(chunk);
    if (bits == nullptr) return;
    for (MemberKey key : run) {
      if (presence_contains(*bits, slot_of_key(key)) == kAdding) continue;
      presence_assign(*bits, slot_of_key(key), kAdding);
      if constexpr (kAdding) ++members.member_count;
      else --members.member_count;
    }
    if (!kAdding && presence_is_empty(*bits)) members.members.prune_empty_path(chunk);
  });
}

template <class Side>
Status add_in_bulk(GraphState& state, std::span<const typename Side::Address> given, GroupAddress group,
                   RepeatedMembers repeats) {
  using Address = typename Side::Address;
  if (given.empty()) return {};
  Members<Address> m = members_of(given, repeats);
  std::size_t refused = m.repeated;
  std::uint64_t newly_grouped = 0;
  for_each_held<Side>(state, m.keys, [&](MemberKey key, std::span<const GroupAddress> held) {
    if (std::find(held.begin(), held.end(), group) != held.end())
      refused = std::min<std::size_t>(refused, place_of_key(key));
    newly_grouped += held.empty();
  });
  if (state.schema->schema_type == SchemaType::Provided) {
    WorkList<std::uint32_t> places(std::min(refused, m.list.size()));
    for (std::uint32_t i = 0; i < places.size(); ++i) places[i] = i;
    RZ_CHECK(validate_members<Side>(state, m.list, places, group_index_of(state, group)));
  }
  if (refused != kNone) return Err{already_in_group(state, m.list[refused], group)};

  write_cells<true, Side>(state, m.keys, group);
  Side::ungrouped_count(state.groups) -= newly_grouped;

  GroupRecord* record = group_record_mut(state.groups, group);
  ensure(record != nullptr, kGroupMustExist);
  GroupMembers& members = Side::members(*record);
  const bool first = members.member_count == 0;
  write_member_bits<true>(members, m.keys);
  // The schema step writes only the schema, so the record's index holds.
  if (state.schema->schema_type == SchemaType::Inferred)
    fold_members<Side>(state, m.list.size(), m.keys, &record->group_index, first);
  return {};
}

template <class Side>
Status remove_in_bulk(GraphState& state, std::span<const typename Side::Address> given, GroupAddress group,
                      RepeatedMembers repeats) {
  using Address = typename Side::Address;
  if (given.empty()) return {};
  Members<Address> m = members_of(given, repeats);
  std::size_t refused = m.repeated;
  // The members whose only group it is: they become ungrouped.
  WorkList<std::uint8_t> last(m.list.size(), 0);
  for_each_held<Side>(state, m.keys, [&](MemberKey key, std::span<const GroupAddress> held) {
    if (std::find(held.begin(), held.end(), group) == held.end())
      refused = std::min<std::size_t>(refused, place_of_key(key));
    else if (held.size() == 1)
      last[place_of_key(key)] = 1;
  });
  // The ungrouped ones in order, and their keys in address order by their new places.
  WorkList<std::uint32_t> leaving;
  const std::size_t checked = std::min(refused, m.list.size());
  for (std::uint32_t i = 0; i < checked; ++i)
    if (last[i]) leaving.push_back(i);
  if (state.schema->schema_type == SchemaType::Provided)
    RZ_CHECK(validate_members<Side>(state, m.list, leaving, nullptr));
  if (refused != kNone) return Err{not_in_group(state, m.list[refused], group)};

  write_cells<false, Side>(state, m.keys, group);

  if (group_at(state.groups, group) != nullptr)
    write_member_bits<false>(Side::members(*group_record_mut(state.groups, group)), m.keys);

  if (leaving.empty()) return {};
  std::uint64_t& ungrouped = Side::ungrouped_count(state.groups);
  const bool first = ungrouped == 0;
  ungrouped += leaving.size();
  if (state.schema->schema_type != SchemaType::Inferred) return {};
  WorkList<std::uint32_t> new_place(m.list.size());
  for (std::uint32_t i = 0; i < leaving.size(); ++i) new_place[leaving[i]] = i;
  WorkList<MemberKey> keys;
  keys.reserve(leaving.size());
  for (MemberKey key : m.keys)
    if (last[place_of_key(key)]) keys.push_back((key & ~MemberKey{0xFFFFFFFF}) | new_place[place_of_key(key)]);
  fold_members<Side>(state, leaving.size(), keys, nullptr, first);
  return {};
}

}  // namespace

Result<void, QuorvelError> add_nodes_to_group_in_bulk(GraphState& state, std::span<const NodeAddress> members,
                                                      GroupAddress group, RepeatedMembers repeats) {
  return add_in_bulk<NodeSide>(state, members, group, repeats);
}
Result<void, QuorvelError> add_edges_to_group_in_bulk(GraphState& state, std::span<const EdgeAddress> members,
                                                      GroupAddress group, RepeatedMembers repeats) {
  return add_in_bulk<EdgeSide>(state, members, group, repeats);
}
Result<void, QuorvelError> remove_nodes_from_group_in_bulk(GraphState& state, std::span<const NodeAddress> members,
                                                           GroupAddress group, RepeatedMembers repeats) {
  return remove_in_bulk<NodeSide>(state, members, group, repeats);
}
Result<void, QuorvelError> remove_edges_from_group_in_bulk(GraphState& state, std::span<const EdgeAddress> members,
                                                           GroupAddress group, RepeatedMembers repeats) {
  return remove_in_bulk<EdgeSide>(state, members, group, repeats);
}

}  // namespace rozodudo
