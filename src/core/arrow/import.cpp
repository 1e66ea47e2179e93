/*
 * Takes over C data interface structures and turns them into views that the rest of the program
 * can read. A schema is first parsed into a tree of SchemaNode; the array is then walked along
 * that tree, and an ArrayView is built for each node that has readable values. The views point at
 * the schema nodes and into the foreign buffers, so the schema and the array must both outlive
 * them, which ImportedArray arranges by owning all three. Errors return early through RZ_TRY and
 * RZ_CHECK, and the destructors of the owning objects then call the release callbacks. A record
 * batch is the same import with two more demands: a struct at the root and no null rows.
 */
#include "core/arrow/import.hpp"

#include <string>
#include <vector>

#include "core/arrow/utf8.hpp"

namespace rozodudo::arrow {
namespace {

// Depth counts from 0 at the root, and a dictionary counts as a level like a child does, so depth
// 64 is accepted and 65 refused. The limit bounds the recursion, which would otherwise follow
// foreign pointers until the stack ran out.
constexpr int kMaxDepth = 64;
// No real buffer holds more entries; the bound keeps byte arithmetic exact.
constexpr int64_t kMaxEntries = int64_t(1) << 56;

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '`').append(text).append(1, '`');
  return out;
}

// Gives messages such as "Invalid Arrow array of format `i` in field `id`: the values buffer is
// missing". The field part is left out when the node has no name, as is common at the root.
ArrowError invalid(std::string_view what, const SchemaNode& node, const std::string& detail) {
  std::string text = "Invalid Arrow " + std::string(what) + " of format " + quoted(node.format);
  if (!node.name.empty()) text += " in field " + quoted(node.name);
  return ArrowError{text + ": " + detail};
}

ArrowError invalid_array(const SchemaNode& node, const std::string& detail) { return invalid("array", node, detail); }

// Relies on the order of TypeId: the integer types must stay together between Int8 and UInt64,
// with nothing else placed among them.
bool is_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::UInt64; }

// Types kept in the tree although their contents are not interpreted. Their child count is not
// compared with the schema, and their views get no children.
bool is_opaque(TypeId id) {
  return id == TypeId::Union || id == TypeId::RunEndEncoded || id == TypeId::Unsupported;
}

// Children a schema of this type must have; -1 when any number is fine.
int64_t schema_children(TypeId id) {
  switch (id) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map:
    case TypeId::ListView:
    case TypeId::LargeListView:
      return 1;
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::RunEndEncoded:
    case TypeId::Unsupported:
      return -1;
    default:
      return 0;
  }
}

Result<SchemaNode, ArrowError> parse_schema(const ArrowSchema& schema, int depth) {
  // Reported without invalid(), since that needs a node with a format to name.
  if (schema.format == nullptr) return Err{ArrowError{"Invalid Arrow schema: the format is missing"}};
  SchemaNode node;
  node.format = schema.format;
  node.name = schema.name != nullptr ? schema.name : "";
  node.nullable = (schema.flags & ARROW_FLAG_NULLABLE) != 0;
  node.type = parse_format(node.format);
  // Checked before the loop below recurses, so each level is refused before it can open another.
  if (depth > kMaxDepth) return Err{invalid("schema", node, "types are nested too deeply")};
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    return Err{invalid("schema", node, "the children are missing")};
  }
  // The count is compared before any child is parsed. The map check below depends on it: it reads
  // children[0], which exists because a map must have exactly one child.
  int64_t wanted = schema_children(node.type.id);
  if (wanted >= 0 && schema.n_children != wanted) {
    return Err{invalid("schema", node,
                       "expected " + std::to_string(wanted) + " children, got " + std::to_string(schema.n_children))};
  }
  node.children.reserve(size_t(schema.n_children));
  for (int64_t i = 0; i < schema.n_children; ++i) {
    if (schema.children[i] == nullptr) return Err{invalid("schema", node, "child " + std::to_string(i) + " is missing")};
    node.children.push_back(RZ_TRY(parse_schema(*schema.children[i], depth + 1)));
  }
  if (node.type.id == TypeId::Map) {
    const SchemaNode& entries = node.children[0];
    if (entries.type.id != TypeId::Struct || entries.children.size() != 2) {
      return Err{invalid("schema", node, "map entries must be a struct of key and value")};
    }
  }
  // A dictionary-encoded field carries the format of its indices and describes its values in a
  // separate schema. An Int32 schema with a dictionary of text therefore becomes type Dictionary
  // with index Int32, and the text type sits in node.dictionary. node.format keeps the index
  // format, which is what error messages show.
  if (schema.dictionary != nullptr) {
    if (!is_integer(node.type.id)) return Err{invalid("schema", node, "dictionary indices must be integers")};
    node.dictionary = std::make_unique<SchemaNode>(RZ_TRY(parse_schema(*schema.dictionary, depth + 1)));
    node.type = DataType{.id = TypeId::Dictionary, .index = node.type.id};
  }
  return node;
}

// What an array of a type must bring in its buffer list, before any rule specific to the type is
// applied.
struct Layout {
  int64_t buffers;  // -1: checked by the type's own rule, or not at all
  bool validity;    // buffer 0 is the validity bitmap
};

// Three buffers are validity, offsets and data for text and binary, or validity, offsets and sizes
// for list views. Structs and fixed-size lists have only validity, as their values live in the
// children. The default pair is validity plus values, offsets or dictionary indices. The checks
// below index a.buffers by these positions, so a new type needs its count set here first.
Layout layout_of(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return {0, false};
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::ListView:
    case TypeId::LargeListView:
      return {3, true};
    case TypeId::Utf8View:
    case TypeId::BinaryView:
      return {-1, true};
    case TypeId::FixedSizeList:
    case TypeId::Struct:
      return {1, true};
    case TypeId::Union:
    case TypeId::RunEndEncoded:
    case TypeId::Unsupported:
      return {-1, false};
    default:
      return {2, true};
  }
}

template <class T>
T load(const void* buffer, int64_t i) {
  T value;
  // Copies the bytes instead of dereferencing a T pointer, since a foreign buffer need not be
  // aligned for T.
  std::memcpy(&value, static_cast<const uint8_t*>(buffer) + i * int64_t(sizeof(T)), sizeof value);
  return value;
}

}  // namespace

// Builds views bottom-up; a view exists only once everything it reads is checked.
class ArrayValidator {
 public:
  // The view of entries [base, base + length) of `array`.
  static Result<ArrayView, ArrowError> make(const SchemaNode& node, const ArrowArray& array, int64_t base,
                                            int64_t length, int depth) {
    const ArrowArray& a = array;
    if (depth > kMaxDepth) return Err{invalid_array(node, "arrays are nested too deeply")};
    // Written as a subtraction so that no sum can overflow. A length above the bound makes the
    // right side negative, and then every offset that passed the test before it is refused. From
    // here on, offset + length is at most 2^56.
    if (a.length < 0 || a.offset < 0 || a.offset > kMaxEntries - a.length) {
      return Err{invalid_array(node, "length " + std::to_string(a.length) + " with offset " +
                                         std::to_string(a.offset) + " is out of range")};
    }
    if (a.null_count < -1 || a.null_count > a.length) {
      return Err{invalid_array(node, "null count " + std::to_string(a.null_count) + " is out of range for length " +
                                         std::to_string(a.length))};
    }
    if (a.n_buffers < 0 || (a.n_buffers > 0 && a.buffers == nullptr)) {
      return Err{invalid_array(node, "the buffers are missing")};
    }
    if (a.n_children < 0 || (a.n_children > 0 && a.children == nullptr)) {
      return Err{invalid_array(node, "the children are missing")};
    }
    // Applies to opaque types too, although their children are not visited.
    for (int64_t i = 0; i < a.n_children; ++i) {
      if (a.children[i] == nullptr) return Err{invalid_array(node, "child " + std::to_string(i) + " is missing")};
    }
    // A struct asks its children for a window of their entries. With struct offset 2 and length 3,
    // a child of length 4 is refused because 3 > 4 - 2; it would need 5 entries. Lists and
    // dictionaries ask for base 0 and the full length, which passes here.
    if (base > a.length || length > a.length - base) {
      return Err{invalid_array(node, "length " + std::to_string(a.length) + " is shorter than the " +
                                         std::to_string(base + length) + " entries its parent needs")};
    }
    const TypeId id = node.type.id;
    const Layout layout = layout_of(id);
    // Some producers hand a Null array one (validity) buffer; nothing reads it.
    const bool null_with_validity = id == TypeId::Null && a.n_buffers == 1;
    if (layout.buffers >= 0 && a.n_buffers != layout.buffers && !null_with_validity) {
      return Err{invalid_array(node, "expected " + std::to_string(layout.buffers) + " buffers, got " +
                                         std::to_string(a.n_buffers))};
    }
    // The struct, list and map code below indexes a.children by the positions of node.children, so
    // the two counts must agree first.
    if (!is_opaque(id) && a.n_children != int64_t(node.children.size())) {
      return Err{invalid_array(node, "expected " + std::to_string(node.children.size()) + " children, got " +
                                         std::to_string(a.n_children))};
    }

    ArrayView v;
    // The view keeps a pointer to the node, so the schema tree must neither move nor be freed
    // while a view exists.
    v.node_ = &node;
    v.length_ = length;
    // Counted from the start of the buffers: the array's own offset plus the window its parent
    // asked for. Base is at most a.length, so the sum stays within the bound checked above.
    v.offset_ = a.offset + base;
    // A Null array has no bitmap to count, so each entry in the window is a null.
    if (id == TypeId::Null) {
      v.all_null_ = true;
      v.null_count_ = length;
    } else if (layout.validity) {
      // Must come before the switch: the view and dictionary checks call is_null() to skip null
      // entries.
      RZ_CHECK(validity(v, a, base));
    }

    switch (id) {
      case TypeId::Null:
      case TypeId::Union:
      case TypeId::RunEndEncoded:
      case TypeId::Unsupported:
      case TypeId::ListView:
      case TypeId::LargeListView:
        break;  // nothing here reads their values
      case TypeId::Boolean:
        RZ_CHECK(values(v, a, 0));
        break;
      case TypeId::Utf8:
      case TypeId::Binary:
        RZ_CHECK(bytes<int32_t>(v, a, id == TypeId::Utf8));
        break;
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary:
        RZ_CHECK(bytes<int64_t>(v, a, id == TypeId::LargeUtf8));
        break;
      case TypeId::Utf8View:
      case TypeId::BinaryView:
        RZ_CHECK(views(v, a, id == TypeId::Utf8View));
        break;
      case TypeId::List:
      case TypeId::Map:
        RZ_CHECK(list<int32_t>(v, a, depth));
        break;
      case TypeId::LargeList:
        RZ_CHECK(list<int64_t>(v, a, depth));
        break;
      case TypeId::FixedSizeList:
        RZ_CHECK(fixed_size_list(v, a, depth));
        break;
      case TypeId::Struct:
        for (size_t i = 0; i < node.children.size(); ++i) {
          // A struct's offset applies to its children as well, on top of their own. With struct
          // offset 2 and child offset 1, the child's view starts at entry 3 of its buffers.
          v.children_.push_back(RZ_TRY(make(node.children[i], *a.children[i], v.offset_, length, depth + 1)));
        }
        break;
      case TypeId::Dictionary:
        RZ_CHECK(dictionary(v, a, depth));
        break;
      default:
        RZ_CHECK(values(v, a, fixed_width_bytes(node.type)));
        break;
    }
    return v;
  }

 private:
  using Check = Result<void, ArrowError>;

  // A null count of 0 means no nulls whatever the bitmap says; -1 asks us to count.
  static Check validity(ArrayView& v, const ArrowArray& a, int64_t base) {
    // The view types have no fixed buffer count, and views() checks theirs only later, so the list
    // may still be empty here.
    const auto* bits = static_cast<const uint8_t*>(a.n_buffers > 0 ? a.buffers[0] : nullptr);
    // A count of -1 without a bitmap passes as no nulls; a positive count without one contradicts
    // itself and is refused.
    if (a.null_count == 0 || bits == nullptr) {
      if (a.null_count > 0) {
        return Err{invalid_array(v.node(), "null count " + std::to_string(a.null_count) +
                                               " without a validity bitmap")};
      }
      return {};
    }
    // Counted over the whole array, not just the window, because a.null_count describes the whole
    // array.
    int64_t array_nulls = a.length - count_set_bits(bits, a.offset, a.length);
    if (a.null_count > 0 && a.null_count != array_nulls) {
      return Err{invalid_array(v.node(), "null count " + std::to_string(a.null_count) +
                                             " does not match the validity bitmap, which marks " +
                                             std::to_string(array_nulls))};
    }
    // A window needs its own count. If an array of 10 entries has its only null at entry 9, a
    // struct that reads entries 0 to 4 gets 0 nulls, and its view carries no bitmap. When the
    // window is the whole array, the count just made is reused.
    bool whole = base == 0 && v.length_ == a.length;
    v.null_count_ = whole ? array_nulls : v.length_ - count_set_bits(bits, v.offset_, v.length_);
    if (v.null_count_ > 0) v.validity_ = bits;
    return {};
  }

  // Fixed-width values; `width` 0 means bit-packed.
  static Check values(ArrayView& v, const ArrowArray& a, int64_t width) {
    int64_t end;
    // The sum is at most 2^56, but the product may still overflow: a width of 128 would reach
    // 2^63. Only the overflow matters, so the product itself is not used. Bit-packed values take
    // less than a byte each and need no such test.
    if (width > 0 && __builtin_mul_overflow(v.offset_ + v.length_, width, &end)) {
      return Err{invalid_array(v.node(), "the values exceed any buffer")};
    }
    v.values_ = static_cast<const uint8_t*>(a.buffers[1]);
    if (v.length_ > 0 && v.values_ == nullptr) return Err{invalid_array(v.node(), "the values buffer is missing")};
    return {};
  }

  // Checks offsets [offset, offset + length] and gives the first and last.
  template <class O>
  static Result<std::pair<int64_t, int64_t>, ArrowError> offsets(ArrayView& v, const ArrowArray& a) {
    v.values_ = static_cast<const uint8_t*>(a.buffers[1]);
    // An empty array may come without offsets; it is given the empty range 0 to 0.
    if (v.values_ == nullptr) {
      if (v.length_ == 0) return std::pair<int64_t, int64_t>{0, 0};
      return Err{invalid_array(v.node(), "the offsets buffer is missing")};
    }
    O previous = load<O>(v.values_, v.offset_);
    if (previous < 0) return Err{invalid_array(v.node(), "offsets start below zero")};
    // There is one more offset than there are entries, hence the <=. With offsets 0, 3, 3, 7, an
    // array offset of 1 and length 2, this compares 3, 3, 7 and the result is {3, 7}. Equal
    // neighbours are an empty entry. Since the offsets start at zero or above and never fall,
    // checking the last one against a limit covers them all.
    for (int64_t row = 1; row <= v.length_; ++row) {
      O current = load<O>(v.values_, v.offset_ + row);
      if (current < previous) {
        return Err{invalid_array(v.node(), "offsets decrease at entry " + std::to_string(row - 1))};
      }
      previous = current;
    }
    return std::pair<int64_t, int64_t>{int64_t(load<O>(v.values_, v.offset_)), int64_t(previous)};
  }

  template <class O>
  static Check bytes(ArrayView& v, const ArrowArray& a, bool text) {
    auto [first, last] = RZ_TRY(offsets<O>(v, a));
    v.data_ = static_cast<const uint8_t*>(a.buffers[2]);
    // A missing data buffer is accepted when all entries are empty, since there is no byte to
    // read.
    if (last > first && v.data_ == nullptr) return Err{invalid_array(v.node(), "the data buffer is missing")};
    if (!text || last == first) return {};
    // One pass over the joined text of all entries is not enough by itself: two entries that split
    // a character between them are valid only when joined. The loop below finds such splits. With
    // the bytes C3 A9 and offsets 0, 1, 2, the joined text is valid, but entry 1 starts at A9,
    // inside the character, and is refused.
    if (!is_valid_utf8(v.data_ + first, last - first)) return Err{invalid_array(v.node(), "the text is not UTF-8")};
    for (int64_t row = 1; row < v.length_; ++row) {
      int64_t start = load<O>(v.values_, v.offset_ + row);
      // Row 0 needs no test, as valid text starts on a boundary. A start equal to last is skipped
      // because it belongs to an empty entry, and the byte there may lie past the end of the data.
      if (start < last && !is_char_boundary(v.data_ + start)) {
        return Err{invalid_array(v.node(), "entry " + std::to_string(row) + " starts inside a character")};
      }
    }
    return {};
  }

  // Buffers: validity, views, the data buffers, then their sizes as int64.
  static Check views(ArrayView& v, const ArrowArray& a, bool text) {
    if (a.n_buffers < 3) {
      return Err{invalid_array(v.node(), "expected at least 3 buffers, got " + std::to_string(a.n_buffers))};
    }
    // With 5 buffers there are 2 data buffers, at positions 2 and 3, and their sizes are at
    // position 4. Without data buffers the sizes may be null.
    const int64_t data_buffers = a.n_buffers - 3;
    const void* sizes = a.buffers[a.n_buffers - 1];
    if (data_buffers > 0 && sizes == nullptr) return Err{invalid_array(v.node(), "the buffer sizes are missing")};
    std::vector<int64_t> size_of(size_t(data_buffers), 0);
    v.variadic_.resize(size_t(data_buffers));
    for (int64_t k = 0; k < data_buffers; ++k) {
      size_of[size_t(k)] = load<int64_t>(sizes, k);
      v.variadic_[size_t(k)] = static_cast<const uint8_t*>(a.buffers[2 + k]);
      if (size_of[size_t(k)] < 0 || (size_of[size_t(k)] > 0 && v.variadic_[size_t(k)] == nullptr)) {
        return Err{invalid_array(v.node(), "data buffer " + std::to_string(k) + " is missing")};
      }
    }
    v.values_ = static_cast<const uint8_t*>(a.buffers[1]);
    if (v.length_ > 0 && v.values_ == nullptr) return Err{invalid_array(v.node(), "the views buffer is missing")};
    for (int64_t row = 0; row < v.length_; ++row) {
      // The view under a null entry may hold anything, so it is not looked at.
      if (v.is_null(row)) continue;
      // Each view takes 16 bytes. The entry number is below 2^56, so the product stays below 2^60.
      const uint8_t* view = v.values_ + (v.offset_ + row) * 16;
      int32_t length, buffer, offset;
      std::memcpy(&length, view, 4);
      // Named only for a message: no text is made for an entry that passes.
      auto entry = [row] { return "entry " + std::to_string(row); };
      if (length < 0) return Err{invalid_array(v.node(), entry() + " has a negative length")};
      // Up to 12 bytes are stored in the view itself, right after the length. A longer entry has
      // its first 4 bytes there, followed by the buffer number and the offset within that buffer.
      const uint8_t* bytes = view + 4;
      if (length > 12) {
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        if (buffer < 0 || buffer >= data_buffers) {
          return Err{invalid_array(v.node(), entry() + " refers to data buffer " + std::to_string(buffer) + " of " +
                                                 std::to_string(data_buffers))};
        }
        // The subtraction avoids adding two 32-bit values, which could overflow. With a buffer of
        // 100 bytes, length 20 and offset 90, 90 > 80 and the entry is refused. A length above the
        // buffer size makes the right side negative, so no offset passes.
        if (offset < 0 || offset > size_of[size_t(buffer)] - length) {
          return Err{invalid_array(v.node(), entry() + " lies outside its data buffer")};
        }
        bytes = v.variadic_[size_t(buffer)] + offset;
        // A reader may compare prefixes without following the offset, so a prefix that differs
        // would make two reads of one entry disagree. The entry is longer than 12 bytes here, so 4
        // can be read on both sides.
        if (std::memcmp(view + 4, bytes, 4) != 0) {
          return Err{invalid_array(v.node(), entry() + " has a prefix that differs from its data")};
        }
      }
      if (text && !is_valid_utf8(bytes, length)) return Err{invalid_array(v.node(), entry() + " is not UTF-8")};
    }
    return {};
  }

  template <class O>
  static Check list(ArrayView& v, const ArrowArray& a, int depth) {
    auto [first, last] = RZ_TRY(offsets<O>(v, a));
    const ArrowArray& items = *a.children[0];
    // The offsets may point anywhere in the child, so all of it is checked and not a window as for
    // a struct. Offsets 0, 2, 5 over a child of 4 values are then refused, since 5 > 4.
    ArrayView child = RZ_TRY(make(v.node().children[0], items, 0, items.length, depth + 1));
    if (last > child.length()) {
      return Err{invalid_array(v.node(), "offsets reach " + std::to_string(last) + ", past the " +
                                             std::to_string(child.length()) + " values")};
    }
    v.children_.push_back(std::move(child));
    return {};
  }

  static Check fixed_size_list(ArrayView& v, const ArrowArray& a, int depth) {
    const ArrowArray& items = *a.children[0];
    ArrayView child = RZ_TRY(make(v.node().children[0], items, 0, items.length, depth + 1));
    int64_t needed;
    // The list's offset is counted here because the child is viewed from its own start. With
    // offset 1, length 2 and width 3, the child must have (1 + 2) * 3 = 9 values.
    if (__builtin_mul_overflow(v.offset_ + v.length_, int64_t(v.type().width), &needed) ||
        needed > child.length()) {
      return Err{invalid_array(v.node(), "the " + std::to_string(child.length()) + " values are too few")};
    }
    v.children_.push_back(std::move(child));
    return {};
  }

  static Check dictionary(ArrayView& v, const ArrowArray& a, int depth) {
    // Sets values_ first, since the index loop below reads the indices through the view.
    RZ_CHECK(values(v, a, fixed_width_bytes(DataType::of(v.type().index))));
    if (a.dictionary == nullptr) return Err{invalid_array(v.node(), "the dictionary is missing")};
    const ArrowArray& entries = *a.dictionary;
    v.dictionary_ = std::make_unique<ArrayView>(RZ_TRY(make(*v.node().dictionary, entries, 0, entries.length, depth + 1)));
    const int64_t size = v.dictionary_->length();
    for (int64_t row = 0; row < v.length_; ++row) {
      // The index under a null entry has no meaning and may be out of range. Each other index must
      // name an existing entry, so an empty dictionary is accepted only when there are no entries
      // or all of them are null.
      if (v.is_null(row)) continue;
      int64_t index = v.dictionary_index(row);
      if (index < 0 || index >= size) {
        return Err{invalid_array(v.node(), "entry " + std::to_string(row) + " refers to dictionary entry " +
                                               std::to_string(index) + " of " + std::to_string(size))};
      }
    }
    return {};
  }
};

ImportedSchema::~ImportedSchema() {
  if (raw_.release != nullptr) raw_.release(&raw_);
}

Result<std::shared_ptr<const ImportedSchema>, ArrowError> ImportedSchema::take(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return Err{ArrowError{"Arrow schema has been released"}};
  std::shared_ptr<ImportedSchema> imported(new ImportedSchema());
  // The structure is moved as the C data interface prescribes: copy it, then set the source's
  // release to null. This comes before parsing, so that a refused schema is released by the
  // destructor of `imported`.
  imported->raw_ = *schema;
  schema->release = nullptr;
  imported->root_ = RZ_TRY(parse_schema(imported->raw_, 0));
  return std::shared_ptr<const ImportedSchema>(std::move(imported));
}

Result<ImportedArray, ArrowError> ImportedArray::take(std::shared_ptr<const ImportedSchema> schema,
                                                      ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return Err{ArrowError{"Arrow array has been released"}};
  auto owned = std::make_unique<Owned>();
  owned->raw = *array;
  array->release = nullptr;
  // From the root, the window is the whole array. If the check fails, `owned` goes out of scope
  // and releases the array.
  ArrayView view = RZ_TRY(ArrayValidator::make(schema->root(), owned->raw, 0, owned->raw.length, 0));
  return ImportedArray(std::move(schema), std::move(owned), std::move(view));
}

Result<ImportedBatch, ArrowError> ImportedBatch::take(std::shared_ptr<const ImportedSchema> schema,
                                                      ArrowArray* array) {
  const SchemaNode& root = schema->root();
  if (root.type.id != TypeId::Struct) {
    // The array has not been taken over yet on this path, so it is released by hand. The callback
    // marks the structure as released, which keeps the holder in import_record_batch from
    // releasing it again.
    if (array != nullptr && array->release != nullptr) array->release(array);
    return Err{ArrowError{"An Arrow record batch must be a struct array, not of format " + quoted(root.format)}};
  }
  ImportedArray imported = RZ_TRY(ImportedArray::take(std::move(schema), array));
  // Columns are read straight from the children, where a null of the struct itself would not show.
  if (imported.view().null_count() > 0) {
    return Err{ArrowError{"An Arrow record batch must not have null rows"}};
  }
  return ImportedBatch(std::move(imported));
}

std::optional<size_t> ImportedBatch::find_column(std::string_view name) const {
  // Compares names exactly, one column after another, so each lookup costs time in proportion to
  // the number of columns.
  for (size_t i = 0; i < num_columns(); ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

namespace {

// Holds a foreign array from the start of an import, so that it is released
// even when the schema is refused first.
struct HeldArray {
  ArrowArray raw{};
  explicit HeldArray(ArrowArray* array) {
    if (array != nullptr && array->release != nullptr) {
      raw = *array;
      array->release = nullptr;
    }
  }
  // A copy would carry the same release callback, and the array would be released twice.
  HeldArray(const HeldArray&) = delete;
  HeldArray& operator=(const HeldArray&) = delete;
  ~HeldArray() {
    if (raw.release != nullptr) raw.release(&raw);
  }
};

}  // namespace

Result<ImportedArray, ArrowError> import_array(ArrowSchema* schema, ArrowArray* array) {
  HeldArray held(array);
  auto imported = RZ_TRY(ImportedSchema::take(schema));
  // take() sets held.raw.release to null as it takes the array, so the holder's destructor then
  // does nothing.
  return ImportedArray::take(std::move(imported), &held.raw);
}

Result<ImportedBatch, ArrowError> import_record_batch(ArrowSchema* schema, ArrowArray* array) {
  HeldArray held(array);
  auto imported = RZ_TRY(ImportedSchema::take(schema));
  return ImportedBatch::take(std::move(imported), &held.raw);
}

}  // namespace rozodudo::arrow
