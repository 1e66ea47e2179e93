/*
 * Writes data types, identifiers and schemas as bytes and reads them back, together with edge
 * indices. Larger forms are built from smaller ones: a schema from maps of group schemas, those
 * from attribute schemas, those from identifiers and typed entries. For a given type, stored_size,
 * write_stored and the read function must agree on the same fields in the same order, since the
 * bytes carry no field names. Readers share one cursor, return the first error they meet, and
 * leave bytes after their own value unread.
 */
#include "python/conversion/stored_form.hpp"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo::py {
namespace {

// Bounds checked before a stored number is cast to its enum. An enumerator added without raising
// its count here could be written but would fail to read with InvalidVariant.
constexpr uint32_t kIdentifierVariants = 2;
constexpr uint32_t kAttributeTypeVariants = 4;
constexpr uint32_t kSchemaTypeVariants = 2;

Err<StoredFormError> unexpected_end() { return Err{StoredFormError{StoredFormError::Kind::UnexpectedEnd}}; }

// The 8 is the entry count that write_map puts first, so an empty map takes 8 bytes. One integer
// key with a leaf data type and its attribute type takes 8 + 12 + 4 + 4 = 28.
template <class Map>
std::size_t map_size(const Map& map) {
  std::size_t size = 8;
  for (const auto& [key, value] : map) size += stored_size(key) + stored_size(value);
  return size;
}

template <class Map>
void write_map(ByteWriter& out, const Map& map) {
  out.u64(map.size());
  for (const auto& [key, value] : map) {
    write_stored(out, key);
    write_stored(out, value);
  }
}

// A later entry of the same key replaces an earlier one, as a map insert does.
template <class Map, class ReadValue>
Stored<Map> read_map(ByteReader& in, ReadValue read_value) {
  // The count is not compared with the input up front; if it is too large, the entry that runs out
  // of bytes returns UnexpectedEnd and the partial map is dropped.
  const uint64_t count = RZ_TRY(in.u64());
  Map map;
  // Every entry takes bytes, so the input bounds what a hostile count may reserve.
  map.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, in.remaining())));
  for (uint64_t i = 0; i < count; ++i) {
    Identifier key = RZ_TRY(read_identifier(in));
    auto value = RZ_TRY(read_value(in));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

}  // namespace

std::string StoredFormError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of data";
    case Kind::InvalidVariant:
      return "invalid value: integer `" + std::to_string(found) + "`, expected variant index 0 <= i < " +
             std::to_string(variant_count);
    case Kind::InvalidText:
      return "invalid text: not UTF-8";
  }
  return {};
}

// Reads the lowest byte first: with width 4, the bytes 5, 1, 0, 0 give 5 + 1 * 256 = 261. The
// position moves only on success. Width must not exceed 8, or the shift would pass the 64 bits of
// the value.
Stored<uint64_t> ByteReader::take(int width) {
  if (remaining() < static_cast<std::size_t>(width)) return unexpected_end();
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes_[at_ + i]) << (8 * i);
  at_ += static_cast<std::size_t>(width);
  return value;
}

Stored<std::string_view> ByteReader::raw(uint64_t length) {
  // Compared before length is narrowed to size_t, so the casts below cannot lose bits. The view
  // returned points into the input and is valid only as long as those bytes are.
  if (remaining() < length) return unexpected_end();
  std::string_view bytes(reinterpret_cast<const char*>(bytes_.data() + at_), static_cast<std::size_t>(length));
  at_ += static_cast<std::size_t>(length);
  return bytes;
}

Stored<uint32_t> ByteReader::variant(uint32_t count) {
  const uint32_t index = RZ_TRY(u32());
  // The valid range is 0 to count - 1: with a count of 2, index 2 is refused. The four tag bytes
  // are already consumed by then.
  if (index >= count) return Err{StoredFormError{StoredFormError::Kind::InvalidVariant, index, count}};
  return index;
}

std::size_t stored_size(DataTypeRef type) { return 4 * type.tags().size(); }

void write_stored(ByteWriter& out, DataTypeRef type) {
  for (DataTypeKind kind : type.tags()) out.u32(static_cast<uint32_t>(kind));
}

Stored<DataType> read_data_type(ByteReader& in) {
  absl::InlinedVector<DataTypeKind, 16> tags;
  // Members still to read: a Union opens two, an Option one, a leaf closes one.
  std::size_t open = 1;
  // Each round consumes a four-byte tag, so the loop ends with the input at the latest.
  while (open != 0) {
    const auto kind = static_cast<DataTypeKind>(RZ_TRY(in.variant(kDataTypeKindCount)));
    tags.push_back(kind);
    // Subtracting first cannot wrap, as open is at least 1 here. A Union of a leaf and an Option
    // of a leaf takes open through 1, 2, 1, 1, 0: four tags, 16 bytes.
    open = open - 1 + static_cast<std::size_t>(data_type_kind_arity(kind));
  }
  std::optional<DataType> type = DataType::from_tags(tags);
  ensure(type.has_value(), "a completed tag sequence must form a data type");
  return std::move(*type);
}

// Both forms start with a 4-byte kind, followed by an 8-byte integer or an 8-byte length and the
// text. The length counts bytes, not characters, so "ab" takes 14.
std::size_t stored_size(const Identifier& id) { return id.is_int() ? 12 : 12 + id.as_string().size(); }

void write_stored(ByteWriter& out, const Identifier& id) {
  out.u32(static_cast<uint32_t>(id.kind()));
  if (id.is_int()) {
    out.i64(id.as_int());
  } else {
    out.u64(id.as_string().size());
    out.raw(id.as_string());
  }
}

Stored<Identifier> read_identifier(ByteReader& in) {
  // Kind 0 is the integer form; the bound of 2 leaves only text for the rest.
  if (RZ_TRY(in.variant(kIdentifierVariants)) == 0) return Identifier(RZ_TRY(in.i64()));
  const uint64_t length = RZ_TRY(in.u64());
  std::string_view text = RZ_TRY(in.raw(length));
  if (!is_valid_utf8(text)) return Err{StoredFormError{StoredFormError::Kind::InvalidText}};
  return Identifier(text);
}

Stored<AttributeType> read_attribute_type(ByteReader& in) {
  return static_cast<AttributeType>(RZ_TRY(in.variant(kAttributeTypeVariants)));
}

Stored<SchemaType> read_schema_type(ByteReader& in) {
  return static_cast<SchemaType>(RZ_TRY(in.variant(kSchemaTypeVariants)));
}

std::size_t stored_size(const AttributeDataType& entry) { return stored_size(entry.data_type) + 4; }

void write_stored(ByteWriter& out, const AttributeDataType& entry) {
  write_stored(out, entry.data_type.ref());
  out.u32(static_cast<uint32_t>(entry.attribute_type));
}

Stored<AttributeDataType> read_attribute_data_type(ByteReader& in) {
  DataType type = RZ_TRY(read_data_type(in));
  AttributeType attribute_type = RZ_TRY(read_attribute_type(in));
  return AttributeDataType{std::move(type), attribute_type};
}

std::size_t stored_size(const AttributeSchema& schema) { return map_size(schema); }
void write_stored(ByteWriter& out, const AttributeSchema& schema) { write_map(out, schema); }
Stored<AttributeSchema> read_attribute_schema(ByteReader& in) {
  return read_map<AttributeSchema>(in, read_attribute_data_type);
}

std::size_t stored_size(const GroupSchema& schema) { return stored_size(schema.nodes) + stored_size(schema.edges); }

// Nodes and edges have the same byte layout, so swapping them on one side only would still parse
// and silently exchange the two schemas.
void write_stored(ByteWriter& out, const GroupSchema& schema) {
  write_stored(out, schema.nodes);
  write_stored(out, schema.edges);
}

Stored<GroupSchema> read_group_schema(ByteReader& in) {
  AttributeSchema nodes = RZ_TRY(read_attribute_schema(in));
  AttributeSchema edges = RZ_TRY(read_attribute_schema(in));
  return GroupSchema{std::move(nodes), std::move(edges)};
}

std::size_t stored_size(const Schema& schema) {
  // The final 4 is the schema type. A schema with no groups and no attributes takes 8 + 16 + 4 =
  // 28 bytes.
  return map_size(schema.groups) + stored_size(schema.ungrouped) + 4;
}

void write_stored(ByteWriter& out, const Schema& schema) {
  write_map(out, schema.groups);
  write_stored(out, schema.ungrouped);
  out.u32(static_cast<uint32_t>(schema.schema_type));
}

Stored<Schema> read_schema(ByteReader& in) {
  GroupSchemaMap groups = RZ_TRY(read_map<GroupSchemaMap>(in, read_group_schema));
  GroupSchema ungrouped = RZ_TRY(read_group_schema(in));
  SchemaType type = RZ_TRY(read_schema_type(in));
  return Schema{std::move(groups), std::move(ungrouped), type};
}

// Takes 12 bytes and accepts every tag and offset; only short input fails here.
Stored<EdgeIndex> read_edge_index(ByteReader& in) {
  const uint64_t tag = RZ_TRY(in.u64());
  const uint32_t offset = RZ_TRY(in.u32());
  return EdgeIndex{tag, offset};
}

}  // namespace rozodudo::py
