#pragma once
// Leaf of the membership columns: the groups of each of 256 nodes or edges. One
// group, the common case, is stored inline; two or more in a shared, immutable,
// ascending list that a change replaces as a whole.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/quorvel/state/address.hpp"
#include "core/quorvel/state/cursor.hpp"
#include "core/quorvel/state/presence.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

using GroupList = std::vector<GroupAddress>;

// The groups of one entity in one word, so that a leaf of them copies and
// frees as a run of plain words: One holds the group inline, beside a mark no
// list address can carry; Several the address of a shared list.
class Memberships {
 public:
  Memberships() = default;
  Memberships(const Memberships& other) noexcept : one_(other.one_), high_(other.high_) {
    if (!is_one()) Shared<GroupList>::retain(box());
  }
  Memberships(Memberships&& other) noexcept : one_(other.one_), high_(std::exchange(other.high_, kOneMark)) {}
  Memberships& operator=(const Memberships& other) noexcept {
    Memberships copy(other);
    swap(copy);
    return *this;
  }
  Memberships& operator=(Memberships&& other) noexcept {
    Memberships moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Memberships() {
    if (!is_one()) Shared<GroupList>::release(box());
  }

  static Memberships One(GroupAddress group) {
    Memberships cell;
    cell.one_ = group;
    return cell;
  }
  static Memberships Several(GroupList groups) {
    Memberships cell;
    cell.set_box(std::move(Shared<GroupList>::make(std::move(groups))).leak());
    return cell;
  }

  bool is_one() const { return high_ == kOneMark; }
  GroupAddress one() const { return one_; }
  // Null only for a cell whose list was never made (a damaged stored form).
  const GroupList* several() const {
    const auto* b = box();
    return b != nullptr ? &b->value : nullptr;
  }

  // How many cells share the list (0 for One).
  std::uint64_t use_count() const {
    const auto* b = box();
    return !is_one() && b != nullptr ? b->count.load(std::memory_order_acquire) : 0;
  }

  // The groups in stored order; a One cell is a list of itself.
  std::span<const GroupAddress> groups() const {
    if (is_one()) return {&one_, 1};
    if (const GroupList* list = several()) return *list;
    return {};
  }

 private:
  using Box = Shared<GroupList>::Box;
  // Above every user-space address, so no list's upper half equals it.
  static constexpr std::uint32_t kOneMark = 0xFFFFFFFFu;

  Box* box() const {
    return reinterpret_cast<Box*>((std::uintptr_t{high_} << 32) | std::uintptr_t{one_.value});
  }
  void set_box(Box* b) {
    const auto bits = reinterpret_cast<std::uintptr_t>(b);
    one_ = GroupAddress{static_cast<std::uint32_t>(bits)};
    high_ = static_cast<std::uint32_t>(bits >> 32);
  }
  void swap(Memberships& other) noexcept {
    std::swap(one_, other.one_);
    std::swap(high_, other.high_);
  }

  GroupAddress one_{};
  std::uint32_t high_ = kOneMark;
};
static_assert(sizeof(Memberships) == 8);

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
