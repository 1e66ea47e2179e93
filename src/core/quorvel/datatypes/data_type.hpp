#pragma once
// The data type of an attribute. Data types nest (unions and options of data
// types, to any depth, as Python or a stored file hands them in), so a data
// type is stored flat: its kinds in prefix order, a Union followed by its left
// and then its right member, an Option by its inner type. Copying, comparing,
// printing and freeing then never recurse, and small types need no heap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/inlined_vector.h"

namespace rozodudo {

struct Value;
struct ValueRef;

// Declaration order is the serialised variant order.
enum class DataTypeKind : uint8_t {
  String,
  Int,
  Float,
  Bool,
  DateTime,
  Duration,
  Null,
  Any,
  Union,
  Option,
};
inline constexpr std::size_t kDataTypeKindCount = 10;

// "String", ..., "Any", "Union", "Option": the display and serialised names.
std::string_view data_type_kind_name(DataTypeKind kind);
// Number of member data types: 2 for Union, 1 for Option, 0 otherwise.
int data_type_kind_arity(DataTypeKind kind);

// A borrowed data type: one complete subtree of an owned DataType.
class DataTypeRef {
 public:
  DataTypeRef(const DataTypeKind* tags, std::size_t size) : tags_(tags), size_(size) {}

  DataTypeKind kind() const { return tags_[0]; }
  bool is(DataTypeKind kind) const { return tags_[0] == kind; }
  // Members; only valid on an Option (inner) or a Union (left, right).
  DataTypeRef inner() const;
  DataTypeRef left() const;
  DataTypeRef right() const;
  std::span<const DataTypeKind> tags() const { return {tags_, size_}; }

 private:
  const DataTypeKind* tags_;
  std::size_t size_;
};

class DataType {
 public:
  using Tags = absl::InlinedVector<DataTypeKind, 16>;

  DataType() : DataType(DataTypeKind::Null) {}
  // A data type without members (not Union or Option).
  explicit DataType(DataTypeKind kind);
  DataType(DataTypeRef ref);  // copies the subtree

  static DataType union_of(DataTypeRef left, DataTypeRef right);
  static DataType option_of(DataTypeRef inner);
  // Option wrapped `layers` times around `inner`.
  static DataType options_around(DataTypeRef inner, std::size_t layers);
  // Rebuilds a data type from its prefix-order kinds (as a reader meets them);
  // none when the kinds do not form exactly one complete data type.
  static std::optional<DataType> from_tags(std::span<const DataTypeKind> tags);

  DataTypeKind kind() const { return tags_[0]; }
  bool is(DataTypeKind kind) const { return tags_[0] == kind; }
  DataTypeRef ref() const { return {tags_.data(), tags_.size()}; }
  operator DataTypeRef() const { return ref(); }
  DataTypeRef inner() const { return ref().inner(); }
  DataTypeRef left() const { return ref().left(); }
  DataTypeRef right() const { return ref().right(); }
  std::span<const DataTypeKind> tags() const { return {tags_.data(), tags_.size()}; }

 private:
  Tags tags_;
};

// A data type without members, borrowed from a static table: checks against the
// data type of a value need no owned copy.
DataTypeRef unit_data_type(DataTypeKind kind);

// The data type of a value is the variant of the same name (never Any, Union or Option).
DataTypeKind data_type_kind_of_value(const Value& value);
DataTypeKind data_type_kind_of_value(const ValueRef& value);
DataType data_type_of_value(const Value& value);
DataType data_type_of_value(const ValueRef& value);

// Equality with the two members of a Union unordered, at every level.
bool data_type_eq(DataTypeRef a, DataTypeRef b);
inline bool operator==(const DataType& a, const DataType& b) { return data_type_eq(a, b); }

// "Option[Union[Int, Float]]".
void write_data_type(std::string& out, DataTypeRef type);
std::string data_type_display(DataTypeRef type);
// "Option(Union((Int, Float)))".
void write_data_type_debug(std::string& out, DataTypeRef type);
std::string data_type_debug(DataTypeRef type);

// Whether `container` admits `candidate`: the sub-type relation of every
// schema check. A wider union does not admit a narrower one.
bool data_type_contains(DataTypeRef container, DataTypeRef candidate);
// A data type that admits both; unions grow to the left, Null makes optional.
DataType merge_data_type(DataTypeRef a, DataTypeRef b);

// The same two relations under the names the record's callers use.
inline bool data_type_accepts(DataTypeRef container, DataTypeRef candidate) {
  return data_type_contains(container, candidate);
}
inline DataType merge_data_types(DataTypeRef existing, DataTypeRef added) {
  return merge_data_type(existing, added);
}

// Any and Option stay; anything else is wrapped in an Option.
DataType optional_data_type(DataTypeRef type);

}  // namespace rozodudo
