#pragma once
// The byte forms of identifiers, data types and the schema records, alone (the
// pickles of the schema classes and of edge indices) and inside a state. All
// integers are little-endian; there is no header and no length of the whole.
// Readers take one record from the front and leave what follows unread.
#include <cstdint>
#include <span>
#include <string>

#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/persist/byte_cursor.hpp"
#include "core/quorvel/persist/byte_writer.hpp"
#include "core/quorvel/schema/schema.hpp"

namespace rozodudo {

// Identifier: variant 0 and a signed 64-bit integer, or 1 and a text.
template <class Sink>
void encode(Sink& out, const Identifier& id);
// Data type: one 32-bit tag per member in prefix order (Union, left, right;
// Option, inner), so any nesting writes and reads without recursion.
template <class Sink>
void encode(Sink& out, DataTypeRef type);
// The data type, then the attribute type as a 32-bit index.
template <class Sink>
void encode(Sink& out, const AttributeDataType& entry);
// Maps: a 64-bit entry count, then key and value per entry in map order.
template <class Sink>
void encode(Sink& out, const AttributeSchema& schema);
// The node map, then the edge map.
template <class Sink>
void encode(Sink& out, const GroupSchema& schema);
// The groups map, the ungrouped group schema, then the schema type (0 Inferred, 1 Provided).
template <class Sink>
void encode(Sink& out, const Schema& schema);
// The 64-bit tag, then the 32-bit offset; 12 bytes.
template <class Sink>
void encode(Sink& out, const EdgeIndex& index) {
  put_u64(out, index.tag);
  put_u32(out, index.offset);
}

ByteRead<Identifier> read_identifier(ByteCursor& in);
ByteRead<DataType> read_data_type(ByteCursor& in);
ByteRead<AttributeDataType> read_attribute_data_type(ByteCursor& in);
// A later entry with the same key replaces an earlier one.
ByteRead<AttributeSchema> read_attribute_schema(ByteCursor& in);
ByteRead<GroupSchema> read_group_schema(ByteCursor& in);
ByteRead<Schema> read_schema(ByteCursor& in);
ByteRead<EdgeIndex> read_edge_index(ByteCursor& in);

// One record alone: its size, one buffer of exactly that size, then its bytes.
template <class T>
std::string to_stored_bytes(const T& record) {
  ByteSize size;
  encode(size, record);
  std::string out(static_cast<std::size_t>(size.size()), '\0');
  ByteWriter writer(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  encode(writer, record);
  ensure(writer.left() == 0, kByteFormOverrun);
  return out;
}

}  // namespace rozodudo
