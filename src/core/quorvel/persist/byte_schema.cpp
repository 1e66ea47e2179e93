/*
 * Turns identifiers, data types and schema records into bytes and back. The encoders build on one
 * another, from identifier and data type up to the whole schema, and run against either a sink
 * that adds up sizes or one that fills a buffer. The readers take the same parts in the same order
 * from a shared cursor and return records by value, so a failed read yields an error and no
 * half-built record. A change of field order on one side needs the same change on the other.
 */
#include "core/quorvel/persist/byte_schema.hpp"


#include "absl/container/inlined_vector.h"

namespace rozodudo {
namespace {

constexpr std::uint32_t kIdentifierVariants = 2;
constexpr std::uint32_t kAttributeTypeVariants = 4;
constexpr std::uint32_t kSchemaTypeVariants = 2;
// The least stored size of one map entry: an integer key and a one-tag value.
constexpr std::size_t kLeastAttributeEntry = 12 + 8;
// The value here is two empty attribute maps, each stored as its 8-byte count alone.
constexpr std::size_t kLeastGroupEntry = 12 + 16;

template <class Sink, class Map>
void encode_map(Sink& out, const Map& map) {
  put_u64(out, map.size());
  for (const auto& [key, value] : map) {
    encode(out, key);
    encode(out, value);
  }
}

// With 59 bytes left, a count of 3 attribute entries is refused at once, since three take at least
// 60.
template <class Map, class ReadValue>
ByteRead<Map> read_map(ByteCursor& in, std::size_t least_entry, ReadValue read_value) {
  const std::uint64_t count = RZ_TRY(in.count(least_entry));
  Map map;
  map.reserve(reservation_for<typename Map::value_type>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Key and value are read in separate statements because the order in which call arguments are
    // evaluated is unspecified.
    Identifier key = RZ_TRY(read_identifier(in));
    auto value = RZ_TRY(read_value(in));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

}  // namespace

template <class Sink>
void encode(Sink& out, const Identifier& id) {
  // The enum values are part of the stored form: read_identifier takes 0 as the integer and
  // otherwise reads a text.
  put_u32(out, static_cast<std::uint32_t>(id.kind()));
  if (id.is_int()) {
    out.scalar(id.as_int());
  } else {
    put_text(out, id.as_string());
  }
}

template <class Sink>
void encode(Sink& out, DataTypeRef type) {
  // No tag count is written: the arity of the tags read so far tells the reader where the type
  // ends. A type of four members takes 16 bytes.
  for (DataTypeKind kind : type.tags()) put_u32(out, static_cast<std::uint32_t>(kind));
}

template <class Sink>
void encode(Sink& out, const AttributeDataType& entry) {
  encode(out, entry.data_type.ref());
  put_u32(out, static_cast<std::uint32_t>(entry.attribute_type));
}

template <class Sink>
void encode(Sink& out, const AttributeSchema& schema) {
  encode_map(out, schema);
}

template <class Sink>
void encode(Sink& out, const GroupSchema& schema) {
  encode(out, schema.nodes);
  encode(out, schema.edges);
}

template <class Sink>
void encode(Sink& out, const Schema& schema) {
  encode_map(out, schema.groups);
  encode(out, schema.ungrouped);
  put_u32(out, static_cast<std::uint32_t>(schema.schema_type));
}

#define RZ_ENCODERS(Sink)                                           \
  template void encode(Sink&, const Identifier&);                   \
  template void encode(Sink&, DataTypeRef);                         \
  template void encode(Sink&, const AttributeDataType&);            \
  template void encode(Sink&, const AttributeSchema&);              \
  template void encode(Sink&, const GroupSchema&);                  \
  template void encode(Sink&, const Schema&);
// The template bodies live in this file, so a new sink or overload must be instantiated here
// before other files can link to it.
RZ_ENCODERS(ByteSize)
RZ_ENCODERS(ByteWriter)
#undef RZ_ENCODERS

ByteRead<Identifier> read_identifier(ByteCursor& in) {
  if (RZ_TRY(in.variant(kIdentifierVariants)) == 0) return Identifier(RZ_TRY(in.i64()));
  return Identifier(RZ_TRY(in.text()));
}

// The tags are taken one by one until every opened member is closed; the input
// length bounds the nesting, and no recursion is involved.
ByteRead<DataType> read_data_type(ByteCursor& in) {
  absl::InlinedVector<DataTypeKind, 16> tags;
  std::size_t open = 1;
  while (open != 0) {
    const auto kind = static_cast<DataTypeKind>(RZ_TRY(in.variant(kDataTypeKindCount)));
    tags.push_back(kind);
    // A tag fills one open place and opens as many as it has members. Union, Option, leaf, leaf
    // takes the number from 1 through 2, 2, 1 to 0 and stops after four tags.
    open = open - 1 + static_cast<std::size_t>(data_type_kind_arity(kind));
  }
  std::optional<DataType> type = DataType::from_tags(tags);
  // Bad input has already failed above, so a miss here would mean that from_tags and
  // data_type_kind_arity disagree.
  ensure(type.has_value(), "a completed tag sequence must form a data type");
  return std::move(*type);
}

ByteRead<AttributeDataType> read_attribute_data_type(ByteCursor& in) {
  DataType type = RZ_TRY(read_data_type(in));
  const auto attribute_type = static_cast<AttributeType>(RZ_TRY(in.variant(kAttributeTypeVariants)));
  return AttributeDataType{std::move(type), attribute_type};
}

ByteRead<AttributeSchema> read_attribute_schema(ByteCursor& in) {
  return read_map<AttributeSchema>(in, kLeastAttributeEntry, read_attribute_data_type);
}

ByteRead<GroupSchema> read_group_schema(ByteCursor& in) {
  AttributeSchema nodes = RZ_TRY(read_attribute_schema(in));
  AttributeSchema edges = RZ_TRY(read_attribute_schema(in));
  return GroupSchema{std::move(nodes), std::move(edges)};
}

ByteRead<Schema> read_schema(ByteCursor& in) {
  GroupSchemaMap groups = RZ_TRY(read_map<GroupSchemaMap>(in, kLeastGroupEntry, read_group_schema));
  GroupSchema ungrouped = RZ_TRY(read_group_schema(in));
  const auto type = static_cast<SchemaType>(RZ_TRY(in.variant(kSchemaTypeVariants)));
  return Schema{std::move(groups), std::move(ungrouped), type};
}

ByteRead<EdgeIndex> read_edge_index(ByteCursor& in) {
  const std::uint64_t tag = RZ_TRY(in.u64());
  const std::uint32_t offset = RZ_TRY(in.u32());
  return EdgeIndex{tag, offset};
}

}  // namespace rozodudo
