#pragma once
// Leaf of the membership columns: the groups of each of 256 nodes or edges. One
// group, the common case, is stored inline; two or more in a shared, immutable,
// ascending list that a change replaces as a whole.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

using GroupList = std::vector<GroupAddress>;

// One (index 0) or Several (index 1), in this variant order.
struct Memberships : std::variant<GroupAddress, Shared<GroupList>> {
  using std::variant<GroupAddress, Shared<GroupList>>::variant;

  static Memberships One(GroupAddress group) { return Memberships(std::in_place_index<0>, group); }
  static Memberships Several(GroupList groups) {
    return Memberships(std::in_place_index<1>, Shared<GroupList>::make(std::move(groups)));
  }

  bool is_one() const { return index() == 0; }
  GroupAddress one() const { return std::get<0>(*this); }
  const Shared<GroupList>& several() const { return std::get<1>(*this); }

  // The groups in stored order; a One cell is a list of itself.
  std::span<const GroupAddress> groups() const {
    if (is_one()) return {&std::get<0>(*this), 1};
    return *several();
  }
};

struct MembershipChunk {
  PresenceBitmap present;
  std::vector<Memberships> cells;
};

// False when the cell already holds the group.
bool add_membership(MembershipChunk& chunk, Slot slot, GroupAddress group);
// False when the slot is absent or does not hold the group. The caller prunes
// the leaf once `present` is empty.
bool remove_membership(MembershipChunk& chunk, Slot slot, GroupAddress group);

// Many slots of one leaf at once, for the bulk membership writes: the new leaf
// is built whole from the old one (null: no leaf yet), which stays as it was.
// `slots` ascend and repeat none. Adding, none of them holds the group yet;
// removing, each holds it. A cell changes as add_membership and
// remove_membership change it.
MembershipChunk membership_chunk_with(const MembershipChunk* old, std::span<const Slot> slots, GroupAddress group);
MembershipChunk membership_chunk_without(const MembershipChunk& old, std::span<const Slot> slots,
                                         GroupAddress group);

// The groups of a slot in stored order; empty when the slot is absent.
inline std::span<const GroupAddress> memberships_at(const MembershipChunk& chunk, Slot slot) {
  if (!presence_contains(chunk.present, slot)) return {};
  return chunk.cells[presence_rank(chunk.present, slot)].groups();
}

struct MembershipCell {
  Slot slot;
  const Memberships* memberships;
};

class MembershipChunkCells {
 public:
  explicit MembershipChunkCells(const MembershipChunk& chunk)
      : slots_(chunk.present), cell_(chunk.cells.data()) {}

  std::optional<MembershipCell> next() {
    auto slot = slots_.next();
    if (!slot) return std::nullopt;
    return MembershipCell{*slot, cell_++};
  }

 private:
  PresenceSlots slots_;
  const Memberships* cell_;
};

inline CursorRange<MembershipChunkCells> membership_chunk_cells(const MembershipChunk& chunk) {
  return CursorRange(MembershipChunkCells(chunk));
}

}  // namespace rozodudo
