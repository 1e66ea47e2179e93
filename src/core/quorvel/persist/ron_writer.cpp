#include "core/quorvel/persist/ron_writer.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <utf8proc.h>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/char_class.hpp"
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

void write_identifier(RonWriter& w, const Identifier& id) {
  if (id.is_int()) {
    w.variant("Int", [&] { w.signed_integer(id.as_int()); });
  } else {
    w.variant("String", [&] { write_ron_string(w.out, id.as_string()); });
  }
}

// GroupIndex and AttributeName.
void write_identifier_wrapper(RonWriter& w, const Identifier& id) {
  w.wrapper([&] { write_identifier(w, id); });
}

template <class Tag>
void write_value(RonWriter& w, Address<Tag> address) {
  w.wrapper([&] { w.unsigned_integer(address.value); });
}

void write_value(RonWriter& w, const PresenceBitmap& bitmap) {
  w.wrapper([&] {
    w.tuple([&] {
      for (const std::uint64_t word : bitmap.words) w.item([&] { w.unsigned_integer(word); });
    });
  });
}

void write_value(RonWriter& w, std::uint8_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint16_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint32_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint64_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::int64_t value) { w.signed_integer(value); }
void write_value(RonWriter& w, double value) { write_ron_float(w.out, value); }

void write_value(RonWriter& w, DateTime value) {
  std::string text;
  datetime_stored_text(value, text);
  write_ron_string(w.out, text);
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

template <class T>
void write_value(RonWriter& w, const std::vector<T>& items) {
  w.sequence([&] {
    for (const T& item : items) w.item([&] { write_value(w, item); });
  });
}

template <class T>
void write_value(RonWriter& w, const Shared<T>& shared) {
  write_value(w, *shared);
}

// ---- leaf records ----

void write_value(RonWriter& w, const KeyChunk& chunk) {
  w.record([&] {
    w.field("present", [&] { write_value(w, chunk.present); });
    w.field("holds_string", [&] { write_value(w, chunk.holds_string); });
    w.field("packed_keys", [&] { write_value(w, chunk.packed_keys); });
    w.field("bytes", [&] { write_value(w, chunk.bytes); });
  });
}

void write_value(RonWriter& w, const Memberships& cell) {
  if (cell.is_one()) {
    w.variant("One", [&] { write_value(w, cell.one()); });
  } else {
    w.variant("Several", [&] { write_value(w, *cell.several()); });
  }
}

void write_value(RonWriter& w, const MembershipChunk& chunk) {
  w.record([&] {
    w.field("present", [&] { write_value(w, chunk.present); });
    w.field("cells", [&] { write_value(w, chunk.cells); });
  });
}

void write_value(RonWriter& w, const AdjacencyEntry& entry) {
  w.record([&] {
    w.field("neighbor_address", [&] { write_value(w, NodeAddress{entry.neighbor_address}); });
    w.field("edge_address", [&] { write_value(w, EdgeAddress{entry.edge_address}); });
  });
}

void write_value(RonWriter& w, const SpillChunk& chunk) {
  w.record([&] { w.field("entries", [&] { write_value(w, chunk.entries); }); });
}

void write_value(RonWriter& w, const SpillEntry& entry) {
  w.record([&] {
    w.field("cell_index", [&] { write_value(w, entry.cell_index); });
    w.field("chunks", [&] { write_value(w, entry.chunks); });
  });
}

void write_value(RonWriter& w, const AdjacencyChunk& chunk) {
  w.record([&] {
    w.field("offsets", [&] {
      w.sequence([&] {
        for (const std::uint16_t offset : chunk.offsets) w.item([&] { w.unsigned_integer(offset); });
      });
    });
    w.field("entries", [&] { write_value(w, chunk.entries); });
    w.field("spills", [&] { write_value(w, chunk.spills); });
  });
}

void write_value(RonWriter& w, const EdgeEndpoints& cell) {
  w.record([&] {
    w.field("source_address", [&] { write_value(w, cell.source_address); });
    w.field("target_address", [&] { write_value(w, cell.target_address); });
  });
}

void write_value(RonWriter& w, const EndpointChunk& chunk) {
  w.record([&] {
    w.field("present", [&] { write_value(w, chunk.present); });
    w.field("cells", [&] { write_value(w, chunk.cells); });
  });
}

template <class Cell>
void write_value(RonWriter& w, const ScalarCells<Cell>& cells) {
  w.record([&] {
    w.field("present", [&] { write_value(w, cells.present); });
    w.field("null", [&] { write_value(w, cells.null); });
    w.field("cells", [&] { write_value(w, cells.cells); });
  });
}

void write_value(RonWriter& w, const BoolCells& cells) {
  w.record([&] {
    w.field("present", [&] { write_value(w, cells.present); });
    w.field("null", [&] { write_value(w, cells.null); });
    w.field("truth", [&] { write_value(w, cells.truth); });
  });
}

void write_value(RonWriter& w, const StringSpan& span) {
  w.record([&] {
    w.field("start", [&] { write_value(w, span.start); });
    w.field("end", [&] { write_value(w, span.end); });
  });
}

void write_value(RonWriter& w, const StringCells& cells) {
  w.record([&] {
    w.field("present", [&] { write_value(w, cells.present); });
    w.field("null", [&] { write_value(w, cells.null); });
    w.field("spans", [&] { write_value(w, cells.spans); });
    w.field("bytes", [&] { write_value(w, cells.bytes); });
  });
}

constexpr std::string_view kAttributeChunkVariants[] = {"Int",      "Float",  "Bool", "DateTime",
                                                        "Duration", "String", "Mixed"};

void write_value(RonWriter& w, const AttributeChunk& chunk) {
  w.variant(kAttributeChunkVariants[chunk.index()],
            [&] { std::visit([&](const auto& cells) { write_value(w, cells); }, static_cast<const AttributeChunkVariant&>(chunk)); });
}

void write_group_members(RonWriter& w, const GroupMembers& members);

void write_value(RonWriter& w, const GroupRecord& record) {
  w.record([&] {
    w.field("group_index", [&] { write_identifier_wrapper(w, record.group_index); });
    w.field("node_members", [&] { write_group_members(w, record.node_members); });
    w.field("edge_members", [&] { write_group_members(w, record.edge_members); });
  });
}

void write_value(RonWriter& w, const GroupChunk& chunk) {
  w.record([&] {
    w.field("present", [&] { write_value(w, chunk.present); });
    w.field("cells", [&] { write_value(w, chunk.cells); });
  });
}

// ---- trees ----

template <class Leaf>
void write_node(RonWriter& w, const ChunkNode<Leaf>& node);

template <class Leaf>
void write_optional_node(RonWriter& w, const ChunkNode<Leaf>& node) {
  if (!node) {
    w.out += "None";
  } else {
    w.some([&] { write_node(w, node); });
  }
}

template <class Leaf>
void write_node(RonWriter& w, const ChunkNode<Leaf>& node) {
  if (node.is_chunk()) {
    w.variant("Chunk", [&] { write_value(w, node.as_chunk()); });
    return;
  }
  w.variant("Branch", [&] {
    w.record([&] {
      w.field("children", [&] {
        w.sequence([&] {
          for (const ChunkNode<Leaf>& child : node.as_branch().children)
            w.item([&] { write_optional_node(w, child); });
        });
      });
    });
  });
}

template <class Leaf>
void write_value(RonWriter& w, const ChunkTree<Leaf>& tree) {
  w.record([&] {
    w.field("root", [&] { write_optional_node(w, tree.root); });
    w.field("height", [&] { w.unsigned_integer(tree.height); });
  });
}

void write_group_members(RonWriter& w, const GroupMembers& members) {
  w.record([&] {
    w.field("members", [&] { write_value(w, members.members); });
    w.field("member_count", [&] { w.unsigned_integer(members.member_count); });
  });
}

void write_value(RonWriter& w, const AttributeDirectory& directory) {
  w.record([&] {
    w.field("attributes", [&] {
      w.sequence([&] {
        for (const auto& [name, column] : directory.attributes) {
          w.item([&] {
            w.tuple([&] {
              w.item([&] { write_identifier_wrapper(w, name); });
              w.item([&] { write_value(w, column); });
            });
          });
        }
      });
    });
  });
}

void write_value(RonWriter& w, const GroupDirectory& directory) {
  w.record([&] {
    w.field("records", [&] { write_value(w, directory.records); });
    w.field("next_group_address", [&] { write_value(w, directory.next_group_address); });
    w.field("group_count", [&] { w.unsigned_integer(directory.group_count); });
    w.field("ungrouped_node_count", [&] { w.unsigned_integer(directory.ungrouped_node_count); });
    w.field("ungrouped_edge_count", [&] { w.unsigned_integer(directory.ungrouped_edge_count); });
  });
}

void write_value(RonWriter& w, const EdgeEpochs& epochs) {
  w.sequence([&] {
    for (const EdgeEpoch& epoch : epochs) {
      w.item([&] {
        w.record([&] {
          w.field("tag", [&] { w.unsigned_integer(epoch.tag); });
          w.field("first_address", [&] { write_value(w, epoch.first_address); });
          w.field("edge_count", [&] { w.unsigned_integer(epoch.edge_count); });
        });
      });
    }
  });
}

// ---- schema ----

// Recursion is bounded by the budget: every nested member takes a level.
void write_data_type(RonWriter& w, DataTypeRef type) {
  switch (type.kind()) {
    case DataTypeKind::Option:
      return w.variant("Option", [&] { write_data_type(w, type.inner()); });
    case DataTypeKind::Union:
      return w.variant("Union", [&] {
        w.tuple([&] {
          w.item([&] { write_data_type(w, type.left()); });
          w.item([&] { write_data_type(w, type.right()); });
        });
      });
    default:
      w.out += data_type_kind_name(type.kind());
  }
}

template <class Map, class WriteValue>
void write_map(RonWriter& w, const Map& map, WriteValue&& write_entry_value) {
  w.compound('{', '}', [&] {
    for (const auto& [key, value] : map) {
      w.separate();
      w.nested([&] { write_identifier_wrapper(w, key); });
      w.out += ':';
      w.nested([&] { write_entry_value(value); });
    }
  });
}

void write_group_schema(RonWriter& w, const GroupSchema& schema) {
  const auto attribute_schema = [&](const AttributeSchema& attributes) {
    w.wrapper([&] {
      write_map(w, attributes, [&](const AttributeDataType& entry) {
        w.record([&] {
          w.field("data_type", [&] { write_data_type(w, entry.data_type); });
          w.field("attribute_type", [&] { w.out += attribute_type_name(entry.attribute_type); });
        });
      });
    });
  };
  w.record([&] {
    w.field("nodes", [&] { attribute_schema(schema.nodes); });
    w.field("edges", [&] { attribute_schema(schema.edges); });
  });
}

void write_value(RonWriter& w, const Schema& schema) {
  w.record([&] {
    w.field("groups", [&] { write_map(w, schema.groups, [&](const GroupSchema& g) { write_group_schema(w, g); }); });
    w.field("ungrouped", [&] { write_group_schema(w, schema.ungrouped); });
    w.field("type", [&] { w.out += schema_type_name(schema.schema_type); });
  });
}

void write_stored_field(RonWriter& w, const Shared<Schema>& schema) { write_value(w, *schema); }
template <class T>
void write_stored_field(RonWriter& w, const T& value) {
  write_value(w, value);
}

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
    if (width <= 0) {  // texts of a state are UTF-8; a stray byte still shows as an escape
      code_point = c;
      width = 1;
    }
    switch (code_point) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (code_point_grapheme_extend(code_point) || code_point_unprintable(code_point)) {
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
  w.record([&] {
    std::size_t at = 0;
    std::apply([&](const auto&... fields) { (w.field(kGraphStateFieldNames[at++], [&] { write_stored_field(w, fields); }), ...); },
               stored_fields(state));
  });
  if (w.failed) return std::nullopt;
  ensure(is_valid_utf8(w.out), "Ron should be utf-8");
  return std::move(w.out);
}

}  // namespace rozodudo
