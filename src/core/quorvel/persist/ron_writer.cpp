#include "core/quorvel/persist/ron_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <utf8proc.h>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/char_class.hpp"
#include "core/quorvel/persist/ron_shapes.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

// Appends to one buffer. Every nested value takes one level of the budget while
// it is written; once the budget is spent the run is marked failed and nested
// values are skipped, so the text is dropped as a whole.
class RonWriter {
 public:
  std::string out;
  bool failed = false;

  template <class F>
  void nested(F&& body) {
    if (budget_ == 0) {
      failed = true;
      return;
    }
    --budget_;
    body();
    ++budget_;
  }

  // A comma before every item but the first of its compound.
  void separate() {
    const char last = out.back();
    if (last != '(' && last != '[' && last != '{') out += ',';
  }

  template <class F>
  void compound(char open, char close, F&& items) {
    out += open;
    nested(items);
    out += close;
  }
  template <class F>
  void record(F&& fields) { compound('(', ')', fields); }
  template <class F>
  void sequence(F&& items) { compound('[', ']', items); }
  template <class F>
  void tuple(F&& items) { compound('(', ')', items); }

  template <class F>
  void field(std::string_view name, F&& value) {
    separate();
    out += name;
    out += ':';
    nested(value);
  }
  template <class F>
  void item(F&& value) {
    separate();
    nested(value);
  }
  template <class F>
  void wrapper(F&& value) { compound('(', ')', value); }
  template <class F>
  void variant(std::string_view name, F&& value) {
    out += name;
    compound('(', ')', value);
  }
  template <class F>
  void some(F&& value) {
    out += "Some";
    compound('(', ')', value);
  }

  void unsigned_integer(std::uint64_t value) { append_number(value); }
  void signed_integer(std::int64_t value) { append_number(value); }

 private:
  template <class N>
  void append_number(N value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }

  unsigned budget_ = kRonNestingBudget;
};

using ron::Shape;

void write_identifier(RonWriter& w, const Identifier& id) {
  if (id.is_int()) {
    w.variant("Int", [&] { w.signed_integer(id.as_int()); });
  } else {
    w.variant("String", [&] { write_ron_string(w.out, id.as_string()); });
  }
}

void write_value(RonWriter& w, std::uint8_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint16_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint32_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint64_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::int64_t value) { w.signed_integer(value); }
void write_value(RonWriter& w, double value) { write_ron_float(w.out, value); }

template <class I>
void write_value(RonWriter& w, ron::NamedIdentifier<I> named) {
  w.wrapper([&] { write_identifier(w, named.id); });
}

template <class Tag>
void write_value(RonWriter& w, Address<Tag> address) {
  w.wrapper([&] { w.unsigned_integer(address.value); });
}

template <class Tag, class U>
void write_value(RonWriter& w, ron::AddressOf<Tag, U> address) {
  w.wrapper([&] { w.unsigned_integer(address.value); });
}

void write_value(RonWriter& w, const PresenceBitmap& bitmap) {
  w.wrapper([&] {
    w.tuple([&] {
      for (const std::uint64_t word : bitmap.words) w.item([&] { w.unsigned_integer(word); });
    });
  });
}

void write_value(RonWriter& w, DateTime value) {
  write_ron_string(w.out, datetime_text(value).view());
}

void write_value(RonWriter& w, Duration value) {
  w.tuple([&] {
    w.item([&] { w.signed_integer(value.seconds); });
    w.item([&] { w.signed_integer(value.nanoseconds); });
  });
}

void write_value(RonWriter& w, const Value& value) {
  switch (value.kind()) {
    case ValueKind::String: return w.variant("String", [&] { write_ron_string(w.out, value.text()); });
    case ValueKind::Int: return w.variant("Int", [&] { w.signed_integer(value.as_int()); });
    case ValueKind::Float: return w.variant("Float", [&] { write_ron_float(w.out, value.as_float()); });
    case ValueKind::Bool: return w.variant("Bool", [&] { w.out += value.as_bool() ? "true" : "false"; });
    case ValueKind::DateTime: return w.variant("DateTime", [&] { write_value(w, value.as_datetime()); });
    case ValueKind::Duration: return w.variant("Duration", [&] { write_value(w, value.as_duration()); });
    case ValueKind::Null: w.out += "Null"; return;
  }
}

void write_value(RonWriter& w, const Memberships& cell);
void write_value(RonWriter& w, const AttributeChunk& chunk);
void write_value(RonWriter& w, const EdgeEpochs& epochs);
void write_value(RonWriter& w, const std::pair<AttributeName, AttributeColumn>& column);
void write_value(RonWriter& w, DataTypeRef type);
void write_value(RonWriter& w, AttributeType type);
void write_value(RonWriter& w, SchemaType type);
void write_value(RonWriter& w, const AttributeSchema& schema);
void write_value(RonWriter& w, const GroupSchemaMap& groups);
template <class Leaf>
void write_value(RonWriter& w, const ChunkNode<Leaf>& slot);

template <class Items>
void write_sequence(RonWriter& w, const Items& items) {
  w.sequence([&] {
    for (const auto& item : items) w.item([&] { write_value(w, item); });
  });
}

template <class T>
void write_value(RonWriter& w, const std::vector<T>& items) {
  write_sequence(w, items);
}

template <class T, std::size_t N>
void write_value(RonWriter& w, const std::array<T, N>& items) {
  write_sequence(w, items);
}

template <class T>
void write_value(RonWriter& w, const Shared<T>& shared) {
  write_value(w, *shared);
}

// Every stored record: its fields in declared order.
template <ron::Shaped T>
void write_value(RonWriter& w, const T& record) {
  w.record([&] {
    std::size_t at = 0;
    std::apply([&](const auto&... members) { (w.field(Shape<T>::fields[at++], [&] { write_value(w, members); }), ...); },
               Shape<T>::members(record));
  });
}

void write_value(RonWriter& w, const Memberships& cell) {
  if (cell.is_one()) {
    w.variant(ron::kMembershipVariants[0], [&] { write_value(w, cell.one()); });
  } else {
    w.variant(ron::kMembershipVariants[1], [&] { write_value(w, *cell.several()); });
  }
}

void write_value(RonWriter& w, const AttributeChunk& chunk) {
  w.variant(ron::kAttributeChunkVariants[chunk.index()], [&] {
    std::visit([&](const auto& cells) { write_value(w, cells); }, static_cast<const AttributeChunkVariant&>(chunk));
  });
}

// A tree slot is optional: the root of a tree and every child of a branch.
template <class Leaf>
void write_value(RonWriter& w, const ChunkNode<Leaf>& slot) {
  if (!slot) {
    w.out += "None";
    return;
  }
  w.some([&] {
    if (slot.is_chunk()) {
      w.variant(ron::kNodeVariants[1], [&] { write_value(w, slot.as_chunk()); });
    } else {
      w.variant(ron::kNodeVariants[0], [&] { write_value(w, slot.as_branch()); });
    }
  });
}

void write_value(RonWriter& w, const std::pair<AttributeName, AttributeColumn>& column) {
  w.tuple([&] {
    w.item([&] { write_value(w, ron::named("AttributeName", column.first)); });
    w.item([&] { write_value(w, column.second); });
  });
}

void write_value(RonWriter& w, const EdgeEpochs& epochs) { write_sequence(w, epochs); }

// Recursion is bounded by the budget: every nested member takes a level.
void write_value(RonWriter& w, DataTypeRef type) {
  switch (type.kind()) {
    case DataTypeKind::Option:
      return w.variant("Option", [&] { write_value(w, type.inner()); });
    case DataTypeKind::Union:
      return w.variant("Union", [&] {
        w.tuple([&] {
          w.item([&] { write_value(w, type.left()); });
          w.item([&] { write_value(w, type.right()); });
        });
      });
    default:
      w.out += data_type_kind_name(type.kind());
  }
}

void write_value(RonWriter& w, AttributeType type) { w.out += attribute_type_name(type); }
void write_value(RonWriter& w, SchemaType type) { w.out += schema_type_name(type); }

template <class Map>
void write_identifier_map(RonWriter& w, std::string_view key_name, const Map& map) {
  w.compound('{', '}', [&] {
    for (const auto& [key, value] : map) {
      w.separate();
      w.nested([&] { write_value(w, ron::named(key_name, key)); });
      w.out += ':';
      w.nested([&] { write_value(w, value); });
    }
  });
}

void write_value(RonWriter& w, const AttributeSchema& schema) {
  w.wrapper([&] { write_identifier_map(w, "AttributeName", schema); });
}

void write_value(RonWriter& w, const GroupSchemaMap& groups) { write_identifier_map(w, "GroupIndex", groups); }

}  // namespace

void write_ron_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto* end = bytes + text.size();
  while (bytes < end) {
    const unsigned char c = *bytes;
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\' || c == '\'') out += '\\';
      out += static_cast<char>(c);
      ++bytes;
      continue;
    }
    utf8proc_int32_t code_point;
    utf8proc_ssize_t width = utf8proc_iterate(bytes, end - bytes, &code_point);
    const bool stray = width <= 0;  // texts of a state are UTF-8; a stray byte still leaves valid text
    if (stray) {
      code_point = c;
      width = 1;
    }
    switch (code_point) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (stray || code_point_grapheme_extend(code_point) || code_point_unprintable(code_point)) {
          char buffer[16];
          out += "\\u{";
          out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, code_point, 16).ptr);
          out += '}';
        } else {
          out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(width));
        }
    }
    bytes += width;
  }
  out += '"';
}

void write_ron_float(std::string& out, double value) {
  float_display(value, out);
  if (std::isfinite(value) && value == std::trunc(value)) out += ".0";
}

std::optional<std::string> state_to_ron(const GraphState& state) {
  RonWriter w;
  // Adjacency in both directions, endpoints and keys come to about this much per
  // entity; reserving spares the copies of a growing buffer on large states.
  // The entities are counted from the leaves: the stored counters of a loaded
  // state are not checked against its data.
  const std::uint64_t entities = present_extent(state.node_keys).count + present_extent(state.edge_endpoints).count;
  w.out.reserve(160 * entities + 4096);
  write_value(w, state);
  if (w.failed) return std::nullopt;
  ensure(is_valid_utf8(w.out), "Ron should be utf-8");
  return std::move(w.out);
}

}  // namespace rozodudo
