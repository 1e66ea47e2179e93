// Reading the state's byte form back. Only the framing is checked here; what
// the fields mean together is the load gate's to judge. Every shared part read
// gets a holder of its own with one owner: the form records no sharing.
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/quorvel/persist/load_check.hpp"
#include "core/quorvel/persist/byte_form.hpp"
#include "core/quorvel/persist/byte_schema.hpp"
#include "core/quorvel/persist/byte_values.hpp"

namespace rozodudo {
namespace {

// plain_sequence copies epochs straight from the input, while the encoder writes them field by
// field as 8 + 4 + 4 bytes, so the struct must keep that order and have no padding. The size check
// catches padding but not two swapped fields.
static_assert(sizeof(EdgeEpoch) == 16 && std::is_trivially_copyable_v<EdgeEpoch>);
static_assert(sizeof(AdjacencyEntry) == 8 && sizeof(EdgeEndpoints) == 8 && sizeof(StringSpan) == 8);

constexpr std::uint32_t kChunkNodeVariants = 2;
constexpr std::uint32_t kMembershipVariants = 2;
// The stored index is the alternative's position in the variant, so reordering the alternatives
// changes the meaning of bytes already written.
constexpr std::uint32_t kAttributeChunkVariants = std::variant_size_v<AttributeChunkVariant>;
constexpr std::uint64_t kBranchChildren = 64;
constexpr const char* kBranchChildrenExpected = "a branch's full set of children";
constexpr const char* kOffsetsExpected = "an offsets array of chunk width";
constexpr const char* kTooDeep = "chunk tree nested too deeply";

// The least stored size of one element of each counted sequence, which bounds
// the count by the bytes left before anything is reserved.
constexpr std::size_t kLeastDateTime = 8;
constexpr std::size_t kLeastDuration = 12;
constexpr std::size_t kLeastValue = 4;
// One group is the shorter case: index 4 plus address 4. A list needs index 4 plus count 8.
constexpr std::size_t kLeastMemberships = 8;
// An integer key takes 12 bytes, and each of the two member sets a presence byte, a height byte
// and an 8-byte count, 32 in all.
constexpr std::size_t kLeastGroupRecord = 12 + 2 * (2 + 8);
constexpr std::size_t kLeastSpillEntry = 1 + 8;
constexpr std::size_t kLeastSpillChunk = 8;
constexpr std::size_t kLeastColumn = 12 + 2;

// Reads the parts of a state by mutual recursion: tree reads a root through node, node reads a
// leaf through the read overload for its type, and some leaves hold trees again. Every step moves
// the one borrowed cursor forward, and the first failure ends the whole read.
class StateReader {
 public:
  explicit StateReader(ByteCursor& in) : in_(in) {}

  // The order of these reads is the format, as no field carries a name; it must match
  // StateEncoder::state step for step.
  ByteRead<GraphState> state() {
    GraphState s;
    s.schema = Shared<Schema>::make(RZ_TRY(read_schema(in_)));
    RZ_CHECK(tree(s.node_keys));
    RZ_CHECK(read(s.node_attributes));
    RZ_CHECK(tree(s.node_memberships));
    RZ_CHECK(tree(s.adjacency_outgoing));
    RZ_CHECK(tree(s.adjacency_incoming));
    RZ_CHECK(tree(s.edge_endpoints));
    RZ_CHECK(read(s.edge_attributes));
    RZ_CHECK(tree(s.edge_memberships));
    RZ_CHECK(read(s.groups));
    const std::vector<EdgeEpoch> epochs = RZ_TRY(in_.plain_sequence<EdgeEpoch>());
    s.edge_epochs = EdgeEpochs::from_list(epochs);
    s.next_node_address = NodeAddress{RZ_TRY(in_.u32())};
    s.next_edge_address = EdgeAddress{RZ_TRY(in_.u32())};
    s.node_count = RZ_TRY(in_.u64());
    s.edge_count = RZ_TRY(in_.u64());
    return s;
  }

 private:
  template <class Leaf>
  ByteRead<void> tree(ChunkTree<Leaf>& out, unsigned depth = 0) {
    // The height follows even when there is no root, so an empty tree takes two bytes. It does not
    // steer the reading: the variant in front of each node tells branch from chunk.
    if (RZ_TRY(in_.option())) out.root = RZ_TRY(node<Leaf>(depth));
    out.height = RZ_TRY(in_.u8());
    return {};
  }

  template <class Leaf>
  ByteRead<ChunkNode<Leaf>> node(unsigned depth) {
    if (RZ_TRY(in_.variant(kChunkNodeVariants)) == 1) {
      Leaf leaf;
      RZ_CHECK(read(leaf));
      return ChunkNode<Leaf>::chunk(Shared<Leaf>::make(std::move(leaf)));
    }
    // Tested after the chunk case, so a chunk may sit below 64 levels of branches but a further
    // branch there is refused. This bounds the recursion within one tree; a tree inside a leaf
    // starts again from 0.
    if (depth == kMaxStoredTreeDepth) return byte_form_message(kTooDeep);
    // The count comes before the children, so a wrong one is refused at once.
    const std::uint64_t count = RZ_TRY(in_.u64());
    if (count != kBranchChildren) return invalid_length(count, kBranchChildrenExpected);
    Shared<Branch<Leaf>> branch = Shared<Branch<Leaf>>::make();
    // An absent child costs one byte and leaves its slot empty. A branch therefore uses up at
    // least 4 + 8 + 64 = 76 bytes of input, which limits how many branches an input can create.
    for (ChunkNode<Leaf>& child : branch.make_mut().children)
      if (RZ_TRY(in_.option())) child = RZ_TRY(node<Leaf>(depth + 1));
    return ChunkNode<Leaf>::branch(std::move(branch));
  }

  // A counted sequence of elements read one by one.
  template <class T, class ReadOne>
  ByteRead<std::vector<T>> sequence(std::size_t least_size, ReadOne read_one) {
    const std::uint64_t n = RZ_TRY(in_.count(least_size));
    std::vector<T> out;
    out.reserve(reservation_for<T>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(RZ_TRY(read_one()));
    return out;
  }

  // No count is stored: the target's own word count says how much to copy.
  ByteRead<void> read(PresenceBitmap& out) { return in_.copy_into(out.words.data(), out.words.size()); }

  ByteRead<void> read(KeyChunk& out) {
    RZ_CHECK(read(out.present));
    RZ_CHECK(read(out.holds_string));
    out.packed_keys = RZ_TRY(in_.plain_sequence<std::uint64_t>());
    out.bytes = RZ_TRY(in_.plain_sequence<std::uint8_t>());
    return {};
  }

  ByteRead<void> read(MembershipChunk& out) {
    RZ_CHECK(read(out.present));
    out.cells = RZ_TRY(sequence<Memberships>(kLeastMemberships, [&]() -> ByteRead<Memberships> {
      if (RZ_TRY(in_.variant(kMembershipVariants)) == 0) return Memberships::One(GroupAddress{RZ_TRY(in_.u32())});
      return Memberships::Several(RZ_TRY(in_.plain_sequence<GroupAddress>()));
    }));
    return {};
  }

  ByteRead<void> read(AdjacencyChunk& out) {
    const std::uint64_t offsets = RZ_TRY(in_.u64());
    // The array has a fixed size, so the stored count must equal it before the copy; 257 two-byte
    // offsets then take 514 bytes.
    if (offsets != out.offsets.size()) return invalid_length(offsets, kOffsetsExpected);
    RZ_CHECK(in_.copy_into(out.offsets.data(), out.offsets.size()));
    out.entries = RZ_TRY(in_.plain_sequence<AdjacencyEntry>());
    out.spills = RZ_TRY(sequence<SpillEntry>(kLeastSpillEntry, [&]() -> ByteRead<SpillEntry> {
      SpillEntry spill;
      spill.cell_index = RZ_TRY(in_.u8());
      spill.chunks = RZ_TRY(sequence<Shared<SpillChunk>>(kLeastSpillChunk, [&]() -> ByteRead<Shared<SpillChunk>> {
        return Shared<SpillChunk>::make(SpillChunk{RZ_TRY(in_.plain_sequence<AdjacencyEntry>())});
      }));
      return spill;
    }));
    return {};
  }

  ByteRead<void> read(EndpointChunk& out) {
    RZ_CHECK(read(out.present));
    out.cells = RZ_TRY(in_.plain_sequence<EdgeEndpoints>());
    return {};
  }

  ByteRead<void> read(GroupChunk& out) {
    RZ_CHECK(read(out.present));
    out.cells = RZ_TRY(sequence<Shared<GroupRecord>>(kLeastGroupRecord, [&]() -> ByteRead<Shared<GroupRecord>> {
      GroupRecord record;
      record.group_index = RZ_TRY(read_identifier(in_));
      RZ_CHECK(read(record.node_members));
      RZ_CHECK(read(record.edge_members));
      return Shared<GroupRecord>::make(std::move(record));
    }));
    return {};
  }

  ByteRead<void> read(GroupMembers& out) {
    RZ_CHECK(tree(out.members));
    out.member_count = RZ_TRY(in_.u64());
    return {};
  }

  ByteRead<void> read(GroupDirectory& out) {
    RZ_CHECK(tree(out.records));
    out.next_group_address = GroupAddress{RZ_TRY(in_.u32())};
    out.group_count = RZ_TRY(in_.u64());
    out.ungrouped_node_count = RZ_TRY(in_.u64());
    out.ungrouped_edge_count = RZ_TRY(in_.u64());
    return {};
  }

  ByteRead<void> read(AttributeDirectory& out) {
    using Column = std::pair<AttributeName, AttributeColumn>;
    // Columns stay a list in stored order; unlike in read_map, a repeated name does not replace
    // the earlier column.
    out.attributes = RZ_TRY(sequence<Column>(kLeastColumn, [&]() -> ByteRead<Column> {
      Column column{RZ_TRY(read_identifier(in_)), AttributeColumn{}};
      RZ_CHECK(tree(column.second));
      return column;
    }));
    return {};
  }

  // The variant index picks the cells record; each is read by its overload.
  ByteRead<void> read(AttributeChunk& out) {
    const std::uint32_t index = RZ_TRY(in_.variant(kAttributeChunkVariants));
    return read_alternative(out, index, std::make_index_sequence<kAttributeChunkVariants>{});
  }
  template <std::size_t... I>
  ByteRead<void> read_alternative(AttributeChunk& out, std::uint32_t index, std::index_sequence<I...>) {
    // The fold tries the alternatives in turn and || stops it at the match, so one alternative is
    // emplaced and read. The index was checked against the same count, so a match exists and this
    // initial value is overwritten.
    ByteRead<void> result;
    (void)((index == I ? (result = read_cells(out.template emplace<I>()), true) : false) || ...);
    return result;
  }

  template <class Cell>
  ByteRead<void> read_cells(ScalarCells<Cell>& out) {
    RZ_CHECK(read(out.present));
    RZ_CHECK(read(out.null));
    // Numbers are stored as they lie in memory and copied at once; other cells have a stored form
    // of their own and are parsed one by one.
    if constexpr (std::is_arithmetic_v<Cell>) {
      out.cells = RZ_TRY(in_.plain_sequence<Cell>());
    } else {
      out.cells = RZ_TRY(sequence<Cell>(least_size<Cell>(), [&] { return scalar<Cell>(); }));
    }
    return {};
  }
  ByteRead<void> read_cells(BoolCells& out) {
    RZ_CHECK(read(out.present));
    RZ_CHECK(read(out.null));
    return read(out.truth);
  }
  ByteRead<void> read_cells(StringCells& out) {
    RZ_CHECK(read(out.present));
    RZ_CHECK(read(out.null));
    out.spans = RZ_TRY(in_.plain_sequence<StringSpan>());
    out.bytes = RZ_TRY(in_.plain_sequence<std::uint8_t>());
    return {};
  }

  template <class Cell>
  static constexpr std::size_t least_size() {
    // Must branch as scalar does: a cell type named in neither falls through to the general value,
    // whose least form is a bare 4-byte variant index.
    if constexpr (std::is_same_v<Cell, DateTime>) return kLeastDateTime;
    else if constexpr (std::is_same_v<Cell, Duration>) return kLeastDuration;
    else return kLeastValue;
  }

  template <class Cell>
  ByteRead<Cell> scalar() {
    if constexpr (std::is_same_v<Cell, DateTime>) return read_datetime(in_);
    else if constexpr (std::is_same_v<Cell, Duration>) return read_duration(in_);
    else return read_value(in_);
  }

  ByteCursor& in_;
};

}  // namespace

ByteRead<GraphState> read_graph_state(ByteCursor& in) { return StateReader(in).state(); }

ByteRead<Quorvel> state_from_bytes(ByteCursor& in) {
  GraphState state = RZ_TRY(read_graph_state(in));
  // The gate runs while the state is still a local, so a refused one is dropped before any record
  // holds it.
  if (!complete_loaded_state(state)) return byte_form_message(kInconsistentState);
  // Having no plugins is expressed as an empty list, not as a null pointer.
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

}  // namespace rozodudo
