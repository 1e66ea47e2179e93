// The state's byte form, written by one encoder run twice: once to size the
// buffer exactly, once to fill it. Columns whose memory layout is their stored
// layout (keys, offsets, entries, endpoints, spans, numbers) go out in one copy.
#include <cstddef>
#include <type_traits>
#include <variant>

#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/persist/byte_schema.hpp"
#include "core/quorvel/persist/byte_writer.hpp"
#include "core/quorvel/persist/byte_values.hpp"

namespace rozodudo {
namespace {

// These records go out as raw memory, so the size and field order of the structs are the stored
// form.
static_assert(sizeof(AdjacencyEntry) == 8 && std::is_trivially_copyable_v<AdjacencyEntry>);
static_assert(sizeof(EdgeEndpoints) == 8 && std::is_trivially_copyable_v<EdgeEndpoints>);
static_assert(sizeof(StringSpan) == 8 && std::is_trivially_copyable_v<StringSpan>);
static_assert(sizeof(GroupAddress) == 4 && std::is_trivially_copyable_v<GroupAddress>);

template <class T>
std::span<const T> all(const std::vector<T>& items) {
  return std::span<const T>(items.data(), items.size());
}

// Walks a state and sends its parts to the sink. The same code runs for sizing and for filling, so
// both passes agree as long as nothing here depends on which sink it has. The methods have their
// counterparts in StateReader, and the two must change together.
template <class Sink>
class StateEncoder {
 public:
  explicit StateEncoder(Sink& out) : out_(out) {}

  void state(const GraphState& s) {
    encode(out_, *s.schema);
    tree(s.node_keys);
    directory(s.node_attributes);
    tree(s.node_memberships);
    tree(s.adjacency_outgoing);
    tree(s.adjacency_incoming);
    tree(s.edge_endpoints);
    directory(s.edge_attributes);
    tree(s.edge_memberships);
    groups(s.groups);
    put_u64(out_, s.edge_epochs.size());
    // Written field by field, 16 bytes per epoch, in the layout the reader copies back as whole
    // EdgeEpoch records.
    for (const EdgeEpoch& epoch : s.edge_epochs) {
      put_u64(out_, epoch.tag);
      put_u32(out_, epoch.first_address.value);
      put_u32(out_, epoch.edge_count);
    }
    put_u32(out_, s.next_node_address.value);
    put_u32(out_, s.next_edge_address.value);
    put_u64(out_, s.node_count);
    put_u64(out_, s.edge_count);
  }

 private:
  template <class Leaf>
  void tree(const ChunkTree<Leaf>& t) {
    put_u8(out_, t.root ? 1 : 0);
    if (t.root) node(t.root);
    put_u8(out_, t.height);
  }

  // Branch 0 with all 64 slots, empty ones as a 0 byte; Chunk 1 with the leaf.
  template <class Leaf>
  void node(const ChunkNode<Leaf>& n) {
    if (n.is_chunk()) {
      put_u32(out_, 1);
      leaf(n.as_chunk());
      return;
    }
    put_u32(out_, 0);
    // Must equal both the length of children and the reader's kBranchChildren, or the reader
    // refuses the branch.
    put_u64(out_, 64);
    // A child's position in the list is its slot number, which is why empty slots are written too.
    // A branch with one chunk takes 76 bytes, then 4 for the chunk's variant and the leaf itself.
    for (const ChunkNode<Leaf>& child : n.as_branch().children) {
      put_u8(out_, child ? 1 : 0);
      if (child) node(child);
    }
  }

  void bitmap(const PresenceBitmap& b) { out_.plain(b.words.data(), b.words.size()); }

  // Lets a bitmap stand as the leaf of a tree as well as inside other leaves.
  void leaf(const PresenceBitmap& b) { bitmap(b); }

  void leaf(const KeyChunk& c) {
    bitmap(c.present);
    bitmap(c.holds_string);
    put_plain_sequence(out_, all(c.packed_keys));
    put_plain_sequence(out_, all(c.bytes));
  }

  void leaf(const MembershipChunk& c) {
    bitmap(c.present);
    put_u64(out_, c.cells.size());
    for (const Memberships& cell : c.cells) {
      // A single group needs no count: 8 bytes, against 4 + 8 + 4n for a list of n, so 24 for
      // three.
      if (cell.is_one()) {
        put_u32(out_, 0);
        put_u32(out_, cell.one().value);
      } else {
        put_u32(out_, 1);
        put_plain_sequence(out_, all(*cell.several()));
      }
    }
  }

  void leaf(const AdjacencyChunk& c) {
    // Goes out with its count although the size is fixed; the reader compares the two.
    put_plain_sequence(out_, std::span<const std::uint16_t>(c.offsets));
    put_plain_sequence(out_, all(c.entries));
    put_u64(out_, c.spills.size());
    for (const SpillEntry& spill : c.spills) {
      put_u8(out_, spill.cell_index);
      put_u64(out_, spill.chunks.size());
      // Each part keeps its own count, so the division into spill chunks survives the round trip.
      for (const Shared<SpillChunk>& part : spill.chunks) put_plain_sequence(out_, all(part->entries));
    }
  }

  void leaf(const EndpointChunk& c) {
    bitmap(c.present);
    put_plain_sequence(out_, all(c.cells));
  }

  void leaf(const GroupChunk& c) {
    bitmap(c.present);
    put_u64(out_, c.cells.size());
    for (const Shared<GroupRecord>& record : c.cells) {
      encode(out_, record->group_index);
      members(record->node_members);
      members(record->edge_members);
    }
  }

  void leaf(const AttributeChunk& c) {
    put_u32(out_, static_cast<std::uint32_t>(c.index()));
    // The this-> is needed because the lambda's parameter hides the method of the same name.
    // Overload resolution then picks the writer for the active alternative, whose index has just
    // gone out.
    std::visit([&](const auto& cells) { this->cells(cells); }, static_cast<const AttributeChunkVariant&>(c));
  }

  template <class Cell>
  void cells(const ScalarCells<Cell>& c) {
    bitmap(c.present);
    bitmap(c.null);
    if constexpr (std::is_arithmetic_v<Cell>) {
      put_plain_sequence(out_, all(c.cells));
    } else {
      // The count is written separately because these cells are encoded one at a time, a date-time
      // for example as text.
      put_u64(out_, c.cells.size());
      for (const Cell& cell : c.cells) encode(out_, cell);
    }
  }
  void cells(const BoolCells& c) {
    bitmap(c.present);
    bitmap(c.null);
    bitmap(c.truth);
  }
  void cells(const StringCells& c) {
    bitmap(c.present);
    bitmap(c.null);
    put_plain_sequence(out_, all(c.spans));
    put_plain_sequence(out_, all(c.bytes));
  }

  void members(const GroupMembers& m) {
    tree(m.members);
    put_u64(out_, m.member_count);
  }

  void directory(const AttributeDirectory& d) {
    put_u64(out_, d.attributes.size());
    for (const auto& [name, column] : d.attributes) {
      encode(out_, name);
      tree(column);
    }
  }

  void groups(const GroupDirectory& g) {
    tree(g.records);
    put_u32(out_, g.next_group_address.value);
    put_u64(out_, g.group_count);
    put_u64(out_, g.ungrouped_node_count);
    put_u64(out_, g.ungrouped_edge_count);
  }

  Sink& out_;
};

}  // namespace

std::uint64_t state_byte_size(const GraphState& state) {
  ByteSize size;
  StateEncoder<ByteSize>(size).state(state);
  return size.size();
}

void write_state_bytes(const GraphState& state, std::span<std::uint8_t> out) {
  ByteWriter writer(out);
  StateEncoder<ByteWriter>(writer).state(state);
  // Bytes left over would mean that the two passes disagreed, for instance because out was sized
  // for another state.
  ensure(writer.left() == 0, kByteFormOverrun);
}

std::vector<std::uint8_t> state_to_bytes(const GraphState& state) {
  // The state must not change between the two calls, as the first fixes the length that the second
  // has to fill.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(state_byte_size(state)));
  write_state_bytes(state, out);
  return out;
}

}  // namespace rozodudo
