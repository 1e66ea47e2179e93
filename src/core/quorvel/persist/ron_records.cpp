#include "core/quorvel/persist/ron_records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <variant>
#include <tuple>
#include <utility>
#include <vector>

namespace rozodudo {
namespace {

template <std::size_t N>
using Fields = std::array<std::string_view, N>;

// Every reader is declared first, so the generic ones (lists, shared holders,
// records) find the readers of the types they hold.
struct NamedIdentifier;
struct Offsets;
struct AttributeSchemaField;
struct GroupSchemas;
template <class Tag>
struct RawAddress;
template <class Leaf>
struct OptionalNode;
template <class Leaf>
struct Children;
bool read(RonReader& r, double& value);
bool read(RonReader& r, bool& value);
bool read(RonReader& r, std::string& value);
bool read(RonReader& r, DateTime& value);
bool read(RonReader& r, Duration& value);
bool read(RonReader& r, PresenceBitmap& bitmap);
bool read(RonReader& r, Identifier& id);
bool read(RonReader& r, NamedIdentifier named);
bool read(RonReader& r, NullValue&);
bool read(RonReader& r, Value& value);
bool read(RonReader& r, KeyChunk& chunk);
bool read(RonReader& r, Memberships& cell);
bool read(RonReader& r, MembershipChunk& chunk);
bool read(RonReader& r, AdjacencyEntry& entry);
bool read(RonReader& r, SpillChunk& chunk);
bool read(RonReader& r, SpillEntry& entry);
bool read(RonReader& r, Offsets target);
bool read(RonReader& r, AdjacencyChunk& chunk);
bool read(RonReader& r, EdgeEndpoints& cell);
bool read(RonReader& r, EndpointChunk& chunk);
bool read(RonReader& r, BoolCells& cells);
bool read(RonReader& r, StringSpan& span);
bool read(RonReader& r, StringCells& cells);
bool read(RonReader& r, AttributeChunk& chunk);
bool read(RonReader& r, GroupMembers& members);
bool read(RonReader& r, GroupRecord& record);
bool read(RonReader& r, GroupChunk& chunk);
bool read(RonReader& r, GroupDirectory& directory);
bool read(RonReader& r, std::pair<AttributeName, AttributeColumn>& column);
bool read(RonReader& r, AttributeDirectory& directory);
bool read(RonReader& r, EdgeEpoch& epoch);
bool read(RonReader& r, EdgeEpochs& epochs);
bool read(RonReader& r, DataType& type);
bool read(RonReader& r, AttributeType& value);
bool read(RonReader& r, SchemaType& value);
bool read(RonReader& r, AttributeDataType& entry);
bool read(RonReader& r, AttributeSchemaField field);
bool read(RonReader& r, GroupSchema& schema);
bool read(RonReader& r, GroupSchemas field);
bool read(RonReader& r, Schema& schema);
template <class Tag>
bool read(RonReader& r, Address<Tag>& address);
template <class Tag>
bool read(RonReader& r, RawAddress<Tag> address);
template <class T>
bool read(RonReader& r, std::vector<T>& items);
template <class T>
bool read(RonReader& r, Shared<T>& shared);
template <class Cell>
bool read(RonReader& r, ScalarCells<Cell>& cells);
template <class Leaf>
bool read(RonReader& r, OptionalNode<Leaf> slot);
template <class Leaf>
bool read(RonReader& r, Children<Leaf> target);
template <class Leaf>
bool read(RonReader& r, ChunkNode<Leaf>& node);
template <class Leaf>
bool read(RonReader& r, ChunkTree<Leaf>& tree);

// ---- numbers and texts ----

template <class U>
  requires std::is_unsigned_v<U> && (!std::is_same_v<U, bool>)
bool read(RonReader& r, U& value) {
  std::uint64_t wide;
  if (!r.unsigned_integer(wide, std::numeric_limits<U>::max())) return false;
  value = static_cast<U>(wide);
  return true;
}

template <class S>
  requires std::is_signed_v<S> && std::is_integral_v<S>
bool read(RonReader& r, S& value) {
  std::int64_t wide;
  if (!r.signed_integer(wide, std::numeric_limits<S>::min(), std::numeric_limits<S>::max())) return false;
  value = static_cast<S>(wide);
  return true;
}

bool read(RonReader& r, double& value) { return r.float64(value); }
bool read(RonReader& r, bool& value) { return r.boolean(value); }
bool read(RonReader& r, std::string& value) { return r.string(value); }

bool read(RonReader& r, DateTime& value) {
  std::string text;
  if (!r.string(text)) return false;
  const std::optional<DateTime> parsed = parse_datetime_stored_text(text);
  if (!parsed) return r.fail(RonErrorKind::Message);
  value = *parsed;
  return true;
}

bool read(RonReader& r, Duration& value) {
  Duration read_value;
  if (!r.tuple(2, [&](std::size_t i) {
        return i == 0 ? read(r, read_value.seconds) : read(r, read_value.nanoseconds);
      }))
    return false;
  if (read_value.nanoseconds < 0 || read_value.nanoseconds >= kNanosPerSecond || read_value < kMinDuration ||
      read_value > kMaxDuration)
    return r.fail(RonErrorKind::Message);  // "TimeDelta out of bounds"
  value = read_value;
  return true;
}

// ---- newtypes ----

template <class Tag>
bool read(RonReader& r, Address<Tag>& address) {
  return r.newtype(Tag::kName, [&] { return read(r, address.value); });
}

// An address kept as its bare number (adjacency entries).
template <class Tag>
struct RawAddress {
  std::uint32_t& value;
};
template <class Tag>
bool read(RonReader& r, RawAddress<Tag> address) {
  return r.newtype(Tag::kName, [&] { return read(r, address.value); });
}

bool read(RonReader& r, PresenceBitmap& bitmap) {
  return r.newtype("PresenceBitmap", [&] { return r.tuple(4, [&](std::size_t i) { return read(r, bitmap.words[i]); }); });
}

constexpr std::string_view kIdentifierVariants[] = {"Int", "String"};

bool read(RonReader& r, Identifier& id) {
  return r.enumeration(kIdentifierVariants, 0b11, [&](std::size_t variant) {
    if (variant == 0) {
      std::int64_t number;
      if (!read(r, number)) return false;
      id = Identifier(number);
      return true;
    }
    std::string text;
    if (!r.string(text)) return false;
    id = Identifier(std::move(text));
    return true;
  });
}

// GroupIndex and AttributeName: an identifier under the newtype's name.
struct NamedIdentifier {
  std::string_view name;
  Identifier& id;
};
bool read(RonReader& r, NamedIdentifier named) {
  return r.newtype(named.name, [&] { return read(r, named.id); });
}

// ---- containers ----

template <class T>
bool read(RonReader& r, std::vector<T>& items) {
  return r.sequence([&] {
    items.emplace_back();
    return read(r, items.back());
  });
}

template <class T>
bool read(RonReader& r, Shared<T>& shared) {
  T value;
  if (!read(r, value)) return false;
  shared = Shared<T>::make(std::move(value));
  return true;
}

// Reads the members in field order: field i into the i-th member.
template <std::size_t N, class... Members>
bool read_record(RonReader& r, std::string_view name, const Fields<N>& fields, Members&&... members) {
  static_assert(sizeof...(Members) == N);
  return r.record(name, fields, 0, [&](std::size_t field) {
    std::size_t at = 0;
    bool ok = false;
    ((at++ == field ? (ok = read(r, members), true) : false) || ...);
    return ok;
  });
}

// ---- values ----

constexpr std::string_view kValueVariants[] = {"String", "Int", "Float", "Bool", "DateTime", "Duration", "Null"};

template <class Variant, class Target>
bool read_alternative(RonReader& r, std::size_t index, Target& target) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? (ok = [&] {
       std::variant_alternative_t<I, Variant> payload{};
       if (!read(r, payload)) return false;
       target = Target(std::in_place_index<I>, std::move(payload));
       return true;
     }()),
      true : false) ||
     ...);
    return ok;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

bool read(RonReader& r, NullValue&) { return true; }

bool read(RonReader& r, Value& value) {
  return r.enumeration(kValueVariants, 0b0111111,
                       [&](std::size_t variant) { return read_alternative<ValueVariant>(r, variant, value); });
}

// ---- leaf records ----

bool read(RonReader& r, KeyChunk& chunk) {
  static constexpr Fields<4> kFields{"present", "holds_string", "packed_keys", "bytes"};
  return read_record(r, "KeyChunk", kFields, chunk.present, chunk.holds_string, chunk.packed_keys, chunk.bytes);
}

constexpr std::string_view kMembershipVariants[] = {"One", "Several"};

bool read(RonReader& r, Memberships& cell) {
  return r.enumeration(kMembershipVariants, 0b11, [&](std::size_t variant) {
    if (variant == 0) {
      GroupAddress group;
      if (!read(r, group)) return false;
      cell = Memberships::One(group);
      return true;
    }
    GroupList groups;
    if (!read(r, groups)) return false;
    groups.shrink_to_fit();
    cell = Memberships::Several(std::move(groups));
    return true;
  });
}

bool read(RonReader& r, MembershipChunk& chunk) {
  static constexpr Fields<2> kFields{"present", "cells"};
  return read_record(r, "MembershipChunk", kFields, chunk.present, chunk.cells);
}

bool read(RonReader& r, AdjacencyEntry& entry) {
  static constexpr Fields<2> kFields{"neighbor_address", "edge_address"};
  return read_record(r, "AdjacencyEntry", kFields, RawAddress<NodeAddressTag>{entry.neighbor_address},
                     RawAddress<EdgeAddressTag>{entry.edge_address});
}

bool read(RonReader& r, SpillChunk& chunk) {
  static constexpr Fields<1> kFields{"entries"};
  return read_record(r, "SpillChunk", kFields, chunk.entries);
}

bool read(RonReader& r, SpillEntry& entry) {
  static constexpr Fields<2> kFields{"cell_index", "chunks"};
  return read_record(r, "SpillEntry", kFields, entry.cell_index, entry.chunks);
}

// The 257 offsets of an adjacency chunk, counted after the list is read.
struct Offsets {
  std::array<std::uint16_t, 257>& offsets;
};
bool read(RonReader& r, Offsets target) {
  std::vector<std::uint16_t> offsets;
  if (!read(r, offsets)) return false;
  if (offsets.size() != target.offsets.size()) return r.fail(RonErrorKind::Length);
  std::copy(offsets.begin(), offsets.end(), target.offsets.begin());
  return true;
}

bool read(RonReader& r, AdjacencyChunk& chunk) {
  static constexpr Fields<3> kFields{"offsets", "entries", "spills"};
  return read_record(r, "AdjacencyChunk", kFields, Offsets{chunk.offsets}, chunk.entries, chunk.spills);
}

bool read(RonReader& r, EdgeEndpoints& cell) {
  static constexpr Fields<2> kFields{"source_address", "target_address"};
  return read_record(r, "EdgeEndpoints", kFields, cell.source_address, cell.target_address);
}

bool read(RonReader& r, EndpointChunk& chunk) {
  static constexpr Fields<2> kFields{"present", "cells"};
  return read_record(r, "EndpointChunk", kFields, chunk.present, chunk.cells);
}

template <class Cell>
bool read(RonReader& r, ScalarCells<Cell>& cells) {
  static constexpr Fields<3> kFields{"present", "null", "cells"};
  return read_record(r, "ScalarCells", kFields, cells.present, cells.null, cells.cells);
}

bool read(RonReader& r, BoolCells& cells) {
  static constexpr Fields<3> kFields{"present", "null", "truth"};
  return read_record(r, "BoolCells", kFields, cells.present, cells.null, cells.truth);
}

bool read(RonReader& r, StringSpan& span) {
  static constexpr Fields<2> kFields{"start", "end"};
  return read_record(r, "StringSpan", kFields, span.start, span.end);
}

bool read(RonReader& r, StringCells& cells) {
  static constexpr Fields<4> kFields{"present", "null", "spans", "bytes"};
  return read_record(r, "StringCells", kFields, cells.present, cells.null, cells.spans, cells.bytes);
}

constexpr std::string_view kAttributeChunkVariants[] = {"Int",      "Float",  "Bool", "DateTime",
                                                        "Duration", "String", "Mixed"};

bool read(RonReader& r, AttributeChunk& chunk) {
  return r.enumeration(kAttributeChunkVariants, 0b1111111, [&](std::size_t variant) {
    return read_alternative<AttributeChunkVariant>(r, variant, chunk);
  });
}

// ---- trees ----

constexpr std::string_view kNodeVariants[] = {"Branch", "Chunk"};

template <class Leaf>
struct OptionalNode {
  ChunkNode<Leaf>& node;
};

// The 64 child slots, counted after the list is read.
template <class Leaf>
struct Children {
  Branch<Leaf>& branch;
};
template <class Leaf>
bool read(RonReader& r, Children<Leaf> target) {
  std::vector<ChunkNode<Leaf>> children;
  if (!r.sequence([&] {
        children.emplace_back();
        return read(r, OptionalNode<Leaf>{children.back()});
      }))
    return false;
  if (children.size() != target.branch.children.size()) return r.fail(RonErrorKind::Length);
  std::move(children.begin(), children.end(), target.branch.children.begin());
  return true;
}

// Recursion through branches is bounded by the reader's budget.
template <class Leaf>
bool read(RonReader& r, ChunkNode<Leaf>& node) {
  return r.enumeration(kNodeVariants, 0b11, [&](std::size_t variant) {
    if (variant == 0) {
      static constexpr Fields<1> kFields{"children"};
      Branch<Leaf> branch;
      if (!read_record(r, "Branch", kFields, Children<Leaf>{branch})) return false;
      node = ChunkNode<Leaf>::branch(Shared<Branch<Leaf>>::make(std::move(branch)));
      return true;
    }
    Leaf leaf;
    if (!read(r, leaf)) return false;
    node = ChunkNode<Leaf>::chunk(Shared<Leaf>::make(std::move(leaf)));
    return true;
  });
}

template <class Leaf>
bool read(RonReader& r, OptionalNode<Leaf> slot) {
  bool present;
  return r.optional(present, [&] { return read(r, slot.node); });
}

template <class Leaf>
bool read(RonReader& r, ChunkTree<Leaf>& tree) {
  static constexpr Fields<2> kFields{"root", "height"};
  // An absent root is an empty tree.
  return r.record("ChunkTree", kFields, 0b01, [&](std::size_t field) {
    return field == 0 ? read(r, OptionalNode<Leaf>{tree.root}) : read(r, tree.height);
  });
}

// ---- groups, directories, epochs ----

bool read(RonReader& r, GroupMembers& members) {
  static constexpr Fields<2> kFields{"members", "member_count"};
  return read_record(r, "GroupMembers", kFields, members.members, members.member_count);
}

bool read(RonReader& r, GroupRecord& record) {
  static constexpr Fields<3> kFields{"group_index", "node_members", "edge_members"};
  return read_record(r, "GroupRecord", kFields, NamedIdentifier{"GroupIndex", record.group_index},
                     record.node_members, record.edge_members);
}

bool read(RonReader& r, GroupChunk& chunk) {
  static constexpr Fields<2> kFields{"present", "cells"};
  return read_record(r, "GroupChunk", kFields, chunk.present, chunk.cells);
}

bool read(RonReader& r, GroupDirectory& directory) {
  static constexpr Fields<5> kFields{"records", "next_group_address", "group_count", "ungrouped_node_count",
                                     "ungrouped_edge_count"};
  return read_record(r, "GroupDirectory", kFields, directory.records, directory.next_group_address,
                     directory.group_count, directory.ungrouped_node_count, directory.ungrouped_edge_count);
}

bool read(RonReader& r, std::pair<AttributeName, AttributeColumn>& column) {
  return r.tuple(2, [&](std::size_t i) {
    return i == 0 ? read(r, NamedIdentifier{"AttributeName", column.first}) : read(r, column.second);
  });
}

bool read(RonReader& r, AttributeDirectory& directory) {
  static constexpr Fields<1> kFields{"attributes"};
  return read_record(r, "AttributeDirectory", kFields, directory.attributes);
}

bool read(RonReader& r, EdgeEpoch& epoch) {
  static constexpr Fields<3> kFields{"tag", "first_address", "edge_count"};
  return read_record(r, "EdgeEpoch", kFields, epoch.tag, epoch.first_address, epoch.edge_count);
}

bool read(RonReader& r, EdgeEpochs& epochs) {
  std::vector<EdgeEpoch> list;
  if (!read(r, list)) return false;
  epochs = EdgeEpochs::from_list(list);
  return true;
}

// ---- schema ----

constexpr std::string_view kDataTypeVariants[] = {"String",   "Int",  "Float", "Bool",  "DateTime",
                                                  "Duration", "Null", "Any",   "Union", "Option"};

// Read without recursion, straight into prefix order. Nesting spends the levels
// the writer spends (one per Option, three per Union), so every data type that
// can be written reads back.
bool read(RonReader& r, DataType& type) {
  struct Open {
    DataTypeKind kind;
    bool unwrapped;  // a Union's pair without its own parentheses
    unsigned members = 0;
    RonReader::List list{')'};
  };
  r.newtype_variant = false;
  DataType::Tags tags;
  std::vector<Open> open;
  for (;;) {
    std::string_view name;
    if (!r.skip_blanks() || !r.identifier(name)) return false;
    std::size_t index = 0;
    while (index < std::size(kDataTypeVariants) && kDataTypeVariants[index] != name) ++index;
    if (index == std::size(kDataTypeVariants)) return r.fail(RonErrorKind::UnknownVariant);
    const auto kind = static_cast<DataTypeKind>(index);
    tags.push_back(kind);
    if (kind == DataTypeKind::Option || kind == DataTypeKind::Union) {
      if (!r.skip_blanks() || !r.expect('(', RonErrorKind::ExpectedRecord) || !r.skip_blanks()) return false;
      if (kind == DataTypeKind::Option) {
        if (!r.enter(1)) return false;
        open.push_back({kind, false});
        continue;
      }
      const bool unwrapped = r.unwrap_variant_newtypes;
      if (!unwrapped && !r.expect('(', RonErrorKind::ExpectedRecord)) return false;
      if (!r.enter(3)) return false;
      open.push_back({kind, unwrapped});
      bool more;
      if (!r.next_element(open.back().list, more)) return false;
      if (!more) return r.fail(RonErrorKind::Length);
      continue;
    }
    // A complete member: close what it completes, or move on to a Union's second member.
    bool next_member = false;
    while (!open.empty() && !next_member) {
      Open& top = open.back();
      if (top.kind == DataTypeKind::Union) {
        if (!r.after_element(top.list)) return false;
        if (++top.members == 1) {
          bool more;
          if (!r.next_element(top.list, more)) return false;
          if (!more) return r.fail(RonErrorKind::Length);
          next_member = true;
          continue;
        }
        if (!r.skip_blanks() || (!top.unwrapped && !r.expect(')', RonErrorKind::RecordEnd))) return false;
        r.leave(3);
      } else {
        r.leave(1);
      }
      if (!r.optional_comma() || !r.expect(')', RonErrorKind::RecordEnd)) return false;
      open.pop_back();
    }
    if (open.empty()) break;
  }
  type = *DataType::from_tags(tags);
  return true;
}

constexpr std::string_view kAttributeTypeVariants[] = {"Categorical", "Continuous", "Temporal", "Unstructured"};
constexpr std::string_view kSchemaTypeVariants[] = {"Inferred", "Provided"};

template <class Enum, std::size_t N>
bool read_unit_enumeration(RonReader& r, const std::string_view (&names)[N], Enum& value) {
  return r.enumeration(names, 0, [&](std::size_t variant) {
    value = static_cast<Enum>(variant);
    return true;
  });
}

bool read(RonReader& r, AttributeType& value) { return read_unit_enumeration(r, kAttributeTypeVariants, value); }
bool read(RonReader& r, SchemaType& value) { return read_unit_enumeration(r, kSchemaTypeVariants, value); }

bool read(RonReader& r, AttributeDataType& entry) {
  static constexpr Fields<2> kFields{"data_type", "attribute_type"};
  return read_record(r, "AttributeDataType", kFields, entry.data_type, entry.attribute_type);
}

// A map keyed by identifier newtypes; a repeated key keeps the last value.
template <class Map>
bool read_identifier_map(RonReader& r, std::string_view key_name, Map& map) {
  Identifier key;
  return r.map([&] { return read(r, NamedIdentifier{key_name, key}); },
               [&] {
                 typename Map::mapped_type value;
                 if (!read(r, value)) return false;
                 map.insert_or_assign(std::move(key), std::move(value));
                 return true;
               });
}

struct AttributeSchemaField {
  AttributeSchema& schema;
};
bool read(RonReader& r, AttributeSchemaField field) {
  return r.newtype("AttributeSchema", [&] { return read_identifier_map(r, "AttributeName", field.schema); });
}

bool read(RonReader& r, GroupSchema& schema) {
  static constexpr Fields<2> kFields{"nodes", "edges"};
  return read_record(r, "GroupSchema", kFields, AttributeSchemaField{schema.nodes},
                     AttributeSchemaField{schema.edges});
}

struct GroupSchemas {
  GroupSchemaMap& groups;
};
bool read(RonReader& r, GroupSchemas field) { return read_identifier_map(r, "GroupIndex", field.groups); }

bool read(RonReader& r, Schema& schema) {
  static constexpr Fields<3> kFields{"groups", "ungrouped", "type"};
  return read_record(r, "Schema", kFields, GroupSchemas{schema.groups}, schema.ungrouped, schema.schema_type);
}

bool read(RonReader& r, GraphState& state) {
  return std::apply(
      [&](auto&... fields) { return read_record(r, "GraphState", kGraphStateFieldNames, fields...); },
      stored_fields(state));
}

template <class T>
Result<T, RonReadError> read_document(std::string_view text) {
  RonReader reader(text);
  T value{};
  if (reader.document([&] { return read(reader, value); })) return value;
  return Err{*reader.error()};
}

}  // namespace

Result<GraphState, RonReadError> graph_state_from_ron(std::string_view text) {
  return read_document<GraphState>(text);
}

Result<DataType, RonReadError> data_type_from_ron(std::string_view text) { return read_document<DataType>(text); }

}  // namespace rozodudo
