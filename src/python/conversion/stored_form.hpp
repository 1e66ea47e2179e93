#pragma once
// The byte forms that pickling stores: data types as their prefix-order tags,
// identifiers, attribute data types, the schema records and edge indices. All
// integers are little-endian; there is no header and no length prefix. Writers
// size first and fill one buffer of exactly that size. Readers take one record
// from the start of the input and leave what follows unread. No Python here.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/schema.hpp"
#include "core/result.hpp"

namespace rozodudo::py {

struct StoredFormError {
  enum class Kind : uint8_t { UnexpectedEnd, InvalidVariant, InvalidText };
  Kind kind = Kind::UnexpectedEnd;
  uint64_t found = 0;          // the refused variant index
  uint32_t variant_count = 0;  // the variants the reader knows

  // "unexpected end of data", "invalid value: integer `10`, expected variant
  // index 0 <= i < 10", "invalid text: not UTF-8".
  std::string message() const;
};

template <class T>
using Stored = Result<T, StoredFormError>;

class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}
  void u32(uint32_t value) { put(value, 4); }
  void u64(uint64_t value) { put(value, 8); }
  void i64(int64_t value) { put(static_cast<uint64_t>(value), 8); }
  void raw(std::string_view bytes) { out_.append(bytes); }

 private:
  void put(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>(value >> (8 * i)));
  }
  std::string& out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit ByteReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

  std::size_t remaining() const { return bytes_.size() - at_; }
  Stored<uint32_t> u32() { return static_cast<uint32_t>(RZ_TRY(take(4))); }
  Stored<uint64_t> u64() { return take(8); }
  Stored<int64_t> i64() { return static_cast<int64_t>(RZ_TRY(take(8))); }
  Stored<std::string_view> raw(uint64_t length);
  // A 32-bit variant index below `count`.
  Stored<uint32_t> variant(uint32_t count);

 private:
  Stored<uint64_t> take(int width);
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Data type: one 32-bit tag per node, Union then left then right, Option then inner.
std::size_t stored_size(DataTypeRef type);
void write_stored(ByteWriter& out, DataTypeRef type);
// Iterative: any nesting depth reads in constant stack; the input length bounds it.
Stored<DataType> read_data_type(ByteReader& in);

// Identifier: variant 0 and a signed 64-bit integer, or 1, a 64-bit byte length
// and the UTF-8 bytes.
std::size_t stored_size(const Identifier& id);
void write_stored(ByteWriter& out, const Identifier& id);
Stored<Identifier> read_identifier(ByteReader& in);

// Attribute type and schema type: their variant index as 32 bits.
Stored<AttributeType> read_attribute_type(ByteReader& in);
Stored<SchemaType> read_schema_type(ByteReader& in);

// Attribute data type: the data type, then the attribute type.
std::size_t stored_size(const AttributeDataType& entry);
void write_stored(ByteWriter& out, const AttributeDataType& entry);
Stored<AttributeDataType> read_attribute_data_type(ByteReader& in);

// Maps: a 64-bit entry count, then key and value per entry in map order.
std::size_t stored_size(const AttributeSchema& schema);
void write_stored(ByteWriter& out, const AttributeSchema& schema);
Stored<AttributeSchema> read_attribute_schema(ByteReader& in);

// Group schema: the node map, then the edge map.
std::size_t stored_size(const GroupSchema& schema);
void write_stored(ByteWriter& out, const GroupSchema& schema);
Stored<GroupSchema> read_group_schema(ByteReader& in);

// Schema: the groups map, the ungrouped node and edge maps, then the schema type
// (0 Inferred, 1 Provided).
std::size_t stored_size(const Schema& schema);
void write_stored(ByteWriter& out, const Schema& schema);
Stored<Schema> read_schema(ByteReader& in);

// Edge index: the 64-bit tag, then the 32-bit offset; 12 bytes.
inline std::size_t stored_size(const EdgeIndex&) { return 12; }
inline void write_stored(ByteWriter& out, const EdgeIndex& index) {
  out.u64(index.tag);
  out.u32(index.offset);
}
Stored<EdgeIndex> read_edge_index(ByteReader& in);

// The whole byte form of one record: one allocation of the exact size.
template <class T>
std::string to_stored_bytes(const T& record) {
  std::string out;
  const std::size_t size = stored_size(record);
  out.reserve(size);
  ByteWriter writer(out);
  write_stored(writer, record);
  ensure(out.size() == size, "stored form size must match its writer");
  return out;
}

}  // namespace rozodudo::py
