/*
 * Turns a graph state into RON text held in blocks. The write_value overloads choose the form of
 * each stored type and walk the record shapes, while RonWriter places brackets and commas and
 * counts nesting. In a large state the trees go to worker threads, each part into a writer of its
 * own that is spliced back in field or child order, so a part must start with the budget of the
 * place it lands in. A run that spent its budget yields no text; otherwise each block is checked
 * to be UTF-8 before it is handed out.
 */
#include "core/quorvel/persist/ron_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <span>
#include <tuple>
#include <type_traits>

#include <utf8proc.h>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/quorvel/datatypes/char_class.hpp"
#include "core/quorvel/persist/ron_shapes.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/utf8.hpp"

namespace rozodudo {
namespace {

// Writes into text blocks. Every nested value takes one level of the budget
// while it is written; once the budget is spent the run is marked failed and
// nested values are skipped, so the text is dropped as a whole.
class RonWriter {
 public:
  // `parallel`: parts may be written on worker threads (large states only, so
  // that writing a small state starts no threads).
  explicit RonWriter(unsigned budget = kRonNestingBudget, bool parallel = false)
      : budget_(budget), parallel_(parallel) {}

  // Once failed is set, out may hold broken text, such as a field name and colon with no value
  // after it, so failed must be looked at before out is used.
  TextBlocks out;
  bool failed = false;

  unsigned budget() const { return budget_; }
  bool parallel() const { return parallel_; }

  // Only depth is counted: the level is given back after body, so siblings share the same
  // allowance. With a budget of 2, two nested values inside each other run, at 1 and 0 left, and a
  // third is refused.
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

  void put(char c) { out.put(c); }
  void put(std::string_view text) { out.append(text); }

  // A comma before every item but the first of its compound.
  void separate() {
    // opened_ is true only from an opening bracket up to the first item, so (a:1,b:2) gets no
    // comma at a and one at b.
    if (!opened_) put(',');
    opened_ = false;
  }

  template <class F>
  void compound(char open, char close, F&& items) {
    put(open);
    opened_ = true;
    nested(items);
    put(close);
    // Cleared here as well as in separate, because an empty compound never calls separate. Without
    // it, the item after [] in its outer compound would lose its comma.
    opened_ = false;
  }
  template <class F>
  void record(F&& fields) { compound('(', ')', fields); }
  template <class F>
  void sequence(F&& items) { compound('[', ']', items); }
  template <class F>
  void tuple(F&& items) { compound('(', ')', items); }

  template <class F>
  void field(std::string_view name, F&& value) {
    // The name is copied as it stands, with no escaping, so it must already be a plain RON
    // identifier. The value then takes one level below the field.
    separate();
    char* p = out.room(name.size() + 1);
    std::memcpy(p, name.data(), name.size());
    p[name.size()] = ':';
    out.advance(p + name.size() + 1);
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
    // The name costs no level and the parentheses cost one, as in Int(5). A variant without data
    // is put as a bare name and does not come through here.
    put(name);
    compound('(', ')', value);
  }
  template <class F>
  void some(F&& value) {
    put("Some");
    compound('(', ')', value);
  }

  void unsigned_integer(std::uint64_t value) { append_number(value); }
  void signed_integer(std::int64_t value) { append_number(value); }
  void float64(double value) { out.advance(ron_float_text(out.room(kRonFloatRoom), value)); }

  // A list of numbers at the current level, each item spending the level below.
  template <class N>
  void numbers(std::span<const N> values) {
    sequence([&] {
      // Tested before the budget: an empty list has no item to pay for, so [] may still be written
      // when the brackets took the last level.
      if (values.empty()) return;
      if (budget_ == 0) {
        failed = true;
        return;
      }
      out.advance(number_text(out.room(kNumberRoom), values[0]));
      for (const N value : values.subspan(1)) {
        // The comma and its number go into one stretch, hence one character more than the longest
        // number.
        char* p = out.room(kNumberRoom + 1);
        *p = ',';
        out.advance(number_text(p + 1, value));
      }
      opened_ = false;
    });
  }

  // A record of number fields, as record/field/wrapper would write it; needs
  // three levels of budget, which the caller checks.
  template <class Names, class Members>
  void flat_record(const Names& names, const Members& members) {
    // An upper bound: two brackets, then for each field its name, up to four marks (comma, colon,
    // two parentheses) and 20 characters of number, the longest a 64-bit integer takes. A field
    // named start counts 5 + 4 + 20 = 29. flat_field does not check against this room, so a new
    // mark there must be added here.
    std::size_t room = 2;
    for (std::string_view name : names) room += name.size() + 4 + 20;
    char* p = out.room(room);
    *p++ = '(';
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((p = flat_field(p, I == 0, names[I], std::get<I>(members))), ...);
    }(std::make_index_sequence<std::tuple_size_v<Members>>{});
    *p++ = ')';
    out.advance(p);
    opened_ = false;
  }

  // Text written apart, with a budget one level below this writer's.
  void splice(RonWriter&& part) {
    // A finished part has its budget back at the starting value, so this compares the level it was
    // begun with to the level here. If they differed, the part would have allowed too much or too
    // little nesting.
    ensure(part.budget_ == budget_, "a spliced part is written at the level of its place");
    failed = failed || part.failed;
    out.splice(std::move(part.out));
  }

 private:
  template <class M>
  static char* flat_field(char* p, bool first, std::string_view name, const M& member) {
    if (!first) *p++ = ',';
    p = std::copy_n(name.data(), name.size(), p);
    *p++ = ':';
    // Addresses have a value member and get parentheses, while plain integers do not:
    // neighbor_address:(7) against start:7.
    if constexpr (requires { member.value; }) {
      *p++ = '(';
      p = std::to_chars(p, p + 20, member.value).ptr;
      *p++ = ')';
    } else {
      p = std::to_chars(p, p + 20, member).ptr;
    }
    return p;
  }

  static constexpr std::size_t kNumberRoom = kRonFloatRoom;
  template <class N>
  static char* number_text(char* p, N value) {
    if constexpr (std::is_floating_point_v<N>) {
      return ron_float_text(p, value);
    } else {
      return std::to_chars(p, p + kNumberRoom, value).ptr;
    }
  }
  template <class N>
  void append_number(N value) {
    // The longest 64-bit integer takes 20 characters, sign included, so 24 is enough.
    out.advance(number_text(out.room(24), value));
  }

  unsigned budget_;
  bool parallel_;
  bool opened_ = false;
};

// The string form through any output offering put(char) and put(string_view):
// runs that need no escape go over whole.
template <class Out>
void ron_string(Out& out, std::string_view text) {
  // Each round copies a plain ASCII run, escapes one character or handles one code point, and
  // moves bytes forward by at least one, so the loop ends.
  out.put('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto* end = bytes + text.size();
  while (bytes < end) {
    const auto* plain = bytes;
    while (plain < end && *plain >= 0x20 && *plain < 0x7F && *plain != '"' && *plain != '\\' && *plain != '\'') ++plain;
    if (plain != bytes) {
      out.put(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(plain - bytes)));
      bytes = plain;
      continue;
    }
    const unsigned char c = *bytes;
    // The plain run stopped at a printable byte, so this is a quote, an apostrophe or a backslash,
    // and a backslash before it is enough.
    if (c >= 0x20 && c < 0x7F) {
      out.put('\\');
      out.put(static_cast<char>(c));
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
      case 0: out.put("\\0"); break;
      case '\t': out.put("\\t"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      default:
        // stray has to be part of this test: the byte 0xE9 taken as a code point is a printable
        // letter, but copied raw it would leave a block that is not UTF-8. Extending marks are
        // escaped because, written raw, they would join the character before them.
        if (stray || code_point_grapheme_extend(code_point) || code_point_unprintable(code_point)) {
          char buffer[16];
          out.put("\\u{");
          out.put(std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, code_point, 16).ptr));
          out.put('}');
        } else {
          out.put(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(width)));
        }
    }
    bytes += width;
  }
  out.put('"');
}

// Lets ron_string fill a plain std::string, with the same escapes as in a document but without
// blocks or a nesting budget.
struct StringOut {
  std::string& text;
  void put(char c) { text += c; }
  void put(std::string_view part) { text += part; }
};

void write_string(RonWriter& w, std::string_view text) { ron_string(w, text); }

using ron::Shape;

void write_identifier(RonWriter& w, const Identifier& id) {
  if (id.is_int()) {
    w.variant("Int", [&] { w.signed_integer(id.as_int()); });
  } else {
    w.variant("String", [&] { write_string(w, id.as_string()); });
  }
}

void write_value(RonWriter& w, std::uint8_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint16_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint32_t value) { w.unsigned_integer(value); }
void write_value(RonWriter& w, std::uint64_t value) { w.unsigned_integer(value); }

template <class I>
void write_value(RonWriter& w, ron::NamedIdentifier<I> named) {
  // The newtype shows only as its parentheses; its name is not written. A group index holding the
  // integer 7 becomes (Int(7)).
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
  // Two pairs of parentheses, one for the wrapper and one for the tuple of words: ((w0,w1)). A
  // word therefore sits three levels below the bitmap.
  w.wrapper([&] {
    w.tuple([&] {
      for (const std::uint64_t word : bitmap.words) w.item([&] { w.unsigned_integer(word); });
    });
  });
}

void write_value(RonWriter& w, DateTime value) {
  write_string(w, datetime_text(value).view());
}

void write_value(RonWriter& w, Duration value) {
  // Written without field names, so the order carries the meaning: 1 second and 500000000
  // nanoseconds give (1,500000000).
  w.tuple([&] {
    w.item([&] { w.signed_integer(value.seconds); });
    w.item([&] { w.signed_integer(value.nanoseconds); });
  });
}

void write_value(RonWriter& w, const Value& value) {
  switch (value.kind()) {
    case ValueKind::String: return w.variant("String", [&] { write_string(w, value.text()); });
    case ValueKind::Int: return w.variant("Int", [&] { w.signed_integer(value.as_int()); });
    case ValueKind::Float: return w.variant("Float", [&] { w.float64(value.as_float()); });
    case ValueKind::Bool: return w.variant("Bool", [&] { w.put(value.as_bool() ? "true" : "false"); });
    case ValueKind::DateTime: return w.variant("DateTime", [&] { write_value(w, value.as_datetime()); });
    case ValueKind::Duration: return w.variant("Duration", [&] { write_value(w, value.as_duration()); });
    // Null carries no data, so it is the bare name with no parentheses and takes no level.
    case ValueKind::Null: w.put("Null"); return;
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
  // bool is kept off the number path because std::vector<bool> packs its elements and offers no
  // contiguous array for a span.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    w.numbers(std::span<const T>(items));
  } else {
    write_sequence(w, items);
  }
}

template <class T, std::size_t N>
void write_value(RonWriter& w, const std::array<T, N>& items) {
  write_sequence(w, items);
}

template <class T>
void write_value(RonWriter& w, const Shared<T>& shared) {
  // Sharing leaves no trace in the text and takes no level: a value held in two places is written
  // out twice.
  write_value(w, *shared);
}

// Every stored record: its fields in declared order.
// Members written as a bare number or a number in parentheses (an address).
template <class M>
constexpr int kFlatNumber = std::is_integral_v<M> && !std::is_same_v<M, bool> ? 1 : 0;
template <class Tag>
constexpr int kFlatNumber<Address<Tag>> = 2;
template <class Tag, class U>
constexpr int kFlatNumber<ron::AddressOf<Tag, U>> = 2;

// Judged from the member types that Shape hands out, not from the stored fields, so an AddressOf
// view counts as a number. One member of another kind, such as a vector, sends the whole record
// down the general path.
template <class T>
constexpr bool kFlatRecord = [] {
  using Members = decltype(Shape<T>::members(std::declval<const T&>()));
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((kFlatNumber<std::remove_cvref_t<std::tuple_element_t<I, Members>>> > 0) && ...);
  }(std::make_index_sequence<std::tuple_size_v<Members>>{});
}();

template <ron::Shaped T>
void write_value(RonWriter& w, const T& record) {
  // With fewer than three levels left the general path decides. A record of bare numbers needs
  // only two, for the record and the field, so it still succeeds there at a budget of 2.
  if constexpr (kFlatRecord<T>) {
    // Records of numbers only (adjacency entries, endpoints) as one stretch:
    // the same text the general path writes, which still spends and checks the levels.
    if (w.budget() >= 3) return w.flat_record(Shape<T>::fields, Shape<T>::members(record));
  }
  w.record([&] {
    // The comma fold runs from left to right, so at pairs each name with its member. Shape must
    // list both in the same order.
    std::size_t at = 0;
    std::apply([&](const auto&... members) { (w.field(Shape<T>::fields[at++], [&] { write_value(w, members); }), ...); },
               Shape<T>::members(record));
  });
}

// States with fewer nodes and edges than this are written on the calling thread.
constexpr std::uint64_t kWrittenInParallelFrom = std::uint64_t{1} << 16;

// A branch above branches writes its children on worker threads, each into a
// part of its own, spliced in order: the large trees are written by many threads.
template <class Leaf>
void write_value(RonWriter& w, const Branch<Leaf>& branch) {
  const auto& children = branch.children;
  const bool above_branches =
      std::any_of(children.begin(), children.end(), [](const ChunkNode<Leaf>& child) { return child && !child.is_chunk(); });
  // A child slot is written four levels down: record, field, sequence, item.
  if (!w.parallel() || !above_branches || w.budget() < 4) {
    return w.record([&] { w.field(Shape<Branch<Leaf>>::fields[0], [&] { write_value(w, children); }); });
  }
  // The budget a slot has once those four levels are taken: with 10 left here, each part starts at
  // 6, which is the value splice compares.
  const unsigned level = w.budget() - 4;
  std::array<std::optional<RonWriter>, std::tuple_size_v<std::remove_cvref_t<decltype(children)>>> parts;
  loops::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
    // An empty slot gets no part and is written as None in place below. Each index touches only
    // its own part, so the workers need no lock.
    if (!children[i]) return;
    // The part is parallel too, so a branch further down may split its children again.
    parts[i].emplace(level, true);
    write_value(*parts[i], children[i]);
  });
  w.record([&] {
    w.field(Shape<Branch<Leaf>>::fields[0], [&] {
      w.sequence([&] {
        for (std::size_t i = 0; i < parts.size(); ++i) {
          w.item([&] {
            if (parts[i]) {
              w.splice(std::move(*parts[i]));
            } else {
              write_value(w, children[i]);
            }
          });
        }
      });
    });
  });
}

template <class T>
constexpr bool kWrittenApart = false;
template <class Leaf>
constexpr bool kWrittenApart<ChunkTree<Leaf>> = true;
template <>
constexpr bool kWrittenApart<AttributeDirectory> = true;

// The chunk trees and attribute directories, which hold nearly all of a large
// state, are written on worker threads into parts of their own, then spliced
// in field order.
void write_value(RonWriter& w, const GraphState& state) {
  using Fields = Shape<GraphState>;
  const auto members = Fields::members(state);
  constexpr std::size_t kFields = std::tuple_size_v<decltype(members)>;
  // A field's value is written two levels down: inside the record and its field.
  const unsigned level = w.budget() >= 2 ? w.budget() - 2 : 0;
  // With fewer than two levels left, nested refuses the record or the field before any splice is
  // reached, so the zero level given to the parts then is never compared.
  std::array<std::optional<RonWriter>, kFields> parts;
  if (!w.parallel()) {
    return w.record([&] {
      std::size_t at = 0;
      std::apply([&](const auto&... member) { (w.field(Fields::fields[at++], [&] { write_value(w, member); }), ...); },
                 members);
    });
  }
  // Called twice for each field: with write false to create the part on the calling thread, then
  // with write true on a worker to fill it. Fields not marked kWrittenApart do nothing in either
  // call and are written in place later.
  auto apart = [&]<std::size_t F>(std::integral_constant<std::size_t, F>, bool write) {
    using Member = std::remove_cvref_t<std::tuple_element_t<F, decltype(members)>>;
    if constexpr (kWrittenApart<Member>) {
      if (write) write_value(*parts[F], std::get<F>(members));
      else parts[F].emplace(level, true);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (apart(std::integral_constant<std::size_t, I>{}, false), ...);
    // field is known only at run time while std::get needs a constant, so the fold compares it
    // with each index and runs the one that matches.
    loops::parallel_for(std::size_t{0}, kFields, [&](std::size_t field) {
      ((field == I ? apart(std::integral_constant<std::size_t, I>{}, true) : void()), ...);
    });
  }(std::make_index_sequence<kFields>{});
  // Starts only after parallel_for has returned, since splicing moves the text out of the finished
  // parts.
  w.record([&] {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (w.field(Fields::fields[I],
               [&] {
                 if (parts[I]) {
                   w.splice(std::move(*parts[I]));
                 } else {
                   write_value(w, std::get<I>(members));
                 }
               }),
       ...);
    }(std::make_index_sequence<kFields>{});
  });
}

void write_value(RonWriter& w, const Memberships& cell) {
  // The names are picked by position, so 0 and 1 must stay in step with the order of
  // kMembershipVariants.
  if (cell.is_one()) {
    w.variant(ron::kMembershipVariants[0], [&] { write_value(w, cell.one()); });
  } else {
    w.variant(ron::kMembershipVariants[1], [&] { write_value(w, *cell.several()); });
  }
}

void write_value(RonWriter& w, const AttributeChunk& chunk) {
  // index() is the position of the held alternative, so the name list must follow the order of the
  // variant's alternatives. Swapping two names would store cells under the wrong type.
  w.variant(ron::kAttributeChunkVariants[chunk.index()], [&] {
    std::visit([&](const auto& cells) { write_value(w, cells); }, static_cast<const AttributeChunkVariant&>(chunk));
  });
}

// A tree slot is optional: the root of a tree and every child of a branch.
template <class Leaf>
void write_value(RonWriter& w, const ChunkNode<Leaf>& slot) {
  if (!slot) {
    w.put("None");
    return;
  }
  // A leaf becomes Some(Chunk(...)) and an inner node Some(Branch(...)), so a slot takes two
  // levels before its node begins.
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
  // An option takes one level for its inner type. A union takes three, for the variant, the tuple
  // and the item, and is written as Union((left,right)). The other kinds are a bare name and end
  // the recursion.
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
      w.put(data_type_kind_name(type.kind()));
  }
}

void write_value(RonWriter& w, AttributeType type) { w.put(attribute_type_name(type)); }
void write_value(RonWriter& w, SchemaType type) { w.put(schema_type_name(type)); }

template <class Map>
void write_identifier_map(RonWriter& w, std::string_view key_name, const Map& map) {
  // separate runs once for each pair, before the key, and the colon is put by hand:
  // {(Int(1)):a,(Int(2)):b}. Key and value each take one level below the braces. The entries
  // follow the map's own iteration order.
  w.compound('{', '}', [&] {
    for (const auto& [key, value] : map) {
      w.separate();
      w.nested([&] { write_value(w, ron::named(key_name, key)); });
      w.put(':');
      w.nested([&] { write_value(w, value); });
    }
  });
}

void write_value(RonWriter& w, const AttributeSchema& schema) {
  // The parentheses around the braces, as in ({...}), cost one level more than the group map,
  // which is written as bare braces.
  w.wrapper([&] { write_identifier_map(w, "AttributeName", schema); });
}

void write_value(RonWriter& w, const GroupSchemaMap& groups) { write_identifier_map(w, "GroupIndex", groups); }


}  // namespace

void write_ron_string(std::string& out, std::string_view text) {
  StringOut sink{out};
  ron_string(sink, text);
}

// out needs room for kRonFloatRoom characters. The result points just past the last one written,
// and no terminating zero is relied on.
char* ron_float_text(char* out, double value) { return float_text(out, value, true); }

void write_ron_float(std::string& out, double value) {
  char buffer[kRonFloatRoom];
  out.append(buffer, ron_float_text(buffer, value));
}

std::optional<TextBlocks> state_ron_text(const GraphState& state, RonThreads threads) {
  bool parallel = threads == RonThreads::Workers;
  // The elements are counted only when the size is to decide. The two counts are added: 40000
  // nodes and 30000 edges make 70000, which reaches 65536, so worker threads are used although
  // neither count does so alone.
  if (threads == RonThreads::BySize) {
    parallel = present_extent(state.node_keys).count + present_extent(state.edge_endpoints).count >=
               kWrittenInParallelFrom;
  }
  RonWriter w(kRonNestingBudget, parallel);
  write_value(w, state);
  // Comes before sealing and checking, so that text with skipped values is dropped untouched.
  if (w.failed) return std::nullopt;
  w.out.seal();
  // Stray bytes are escaped and blocks split only between values, so every block is UTF-8 alone.
  auto check = [&](std::size_t i) { ensure(is_valid_utf8(w.out.block(i)), "Ron should be utf-8"); };
  if (parallel) {
    loops::parallel_for(std::size_t{0}, w.out.block_count(), check);
  } else {
    for (std::size_t i = 0; i < w.out.block_count(); ++i) check(i);
  }
  // out is a member of w, which a return statement does not move by itself, so the move is spelled
  // out.
  return std::move(w.out);
}

std::optional<std::string> state_to_ron(const GraphState& state) {
  std::optional<TextBlocks> text = state_ron_text(state);
  // A state nested beyond the budget gives no string at all, rather than a shortened one.
  if (!text) return std::nullopt;
  return text->joined();
}

}  // namespace rozodudo
