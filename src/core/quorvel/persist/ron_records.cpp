#include "core/quorvel/persist/ron_records.hpp"

#include "core/quorvel/persist/ron_shapes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <limits>
#include <type_traits>
#include <variant>
#include <tuple>
#include <utility>
#include <vector>

namespace rozodudo {
namespace {

using ron::Shape;

// Every reader is declared first, so the generic ones (lists, shared holders,
// records) find the readers of the types they hold.
bool read(RonReader& r, double& value);
bool read(RonReader& r, bool& value);
bool read(RonReader& r, std::string& value);
bool read(RonReader& r, DateTime& value);
bool read(RonReader& r, Duration& value);
bool read(RonReader& r, PresenceBitmap& bitmap);
bool read(RonReader& r, Identifier& id);
bool read(RonReader& r, NullValue&);
bool read(RonReader& r, Value& value);
bool read(RonReader& r, Memberships& cell);
bool read(RonReader& r, AttributeChunk& chunk);
bool read(RonReader& r, std::pair<AttributeName, AttributeColumn>& column);
bool read(RonReader& r, EdgeEpochs& epochs);
bool read(RonReader& r, DataType& type);
bool read(RonReader& r, AttributeType& value);
bool read(RonReader& r, SchemaType& value);
bool read(RonReader& r, AttributeSchema& schema);
bool read(RonReader& r, GroupSchemaMap& groups);
bool read(RonReader& r, ron::NamedIdentifier<Identifier> named);
template <class Tag>
bool read(RonReader& r, Address<Tag>& address);
template <class Tag>
bool read(RonReader& r, ron::AddressOf<Tag, std::uint32_t> address);
template <class T>
bool read(RonReader& r, std::vector<T>& items);
template <class T, std::size_t N>
bool read(RonReader& r, std::array<T, N>& items);
template <class T>
bool read(RonReader& r, Shared<T>& shared);
template <class Leaf>
bool read(RonReader& r, ChunkNode<Leaf>& slot);
template <ron::Shaped T>
bool read(RonReader& r, T& record);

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
  auto parsed = parse_stored_datetime(text);
  if (!parsed.ok()) return r.fail(RonErrorKind::Message);
  value = parsed.value();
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

template <class Tag>
bool read(RonReader& r, ron::AddressOf<Tag, std::uint32_t> address) {
  return r.newtype(Tag::kName, [&] { return read(r, address.value); });
}

bool read(RonReader& r, PresenceBitmap& bitmap) {
  return r.newtype("PresenceBitmap", [&] { return r.tuple(4, [&](std::size_t i) { return read(r, bitmap.words[i]); }); });
}

bool read(RonReader& r, Identifier& id) {
  return r.enumeration(ron::kIdentifierVariants, 0b11, [&](std::size_t variant) {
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

bool read(RonReader& r, ron::NamedIdentifier<Identifier> named) {
  return r.newtype(named.name, [&] { return read(r, named.id); });
}

// ---- containers ----

// ---- the compact form ----
// Numbers, addresses and records of these only, as the writer spells them;
// see RonReader::sequence.

template <class T>
struct Compact : std::false_type {};
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Compact<T> : std::true_type {};
template <>
struct Compact<double> : std::true_type {};
template <class Tag>
struct Compact<Address<Tag>> : std::true_type {};
template <class Tag, class U>
struct Compact<ron::AddressOf<Tag, U>> : std::true_type {};
template <ron::Shaped T>
  requires(ron::optional_fields<T>() == 0)
struct Compact<T> {
  using Members = decltype(Shape<T>::members(std::declval<T&>()));
  static constexpr bool value = []<std::size_t... I>(std::index_sequence<I...>) {
    return (Compact<std::remove_cvref_t<std::tuple_element_t<I, Members>>>::value && ...);
  }(std::make_index_sequence<std::tuple_size_v<Members>>{});
};
template <class T>
constexpr bool kCompact = Compact<T>::value;

template <class U>
  requires std::is_unsigned_v<U>
bool compact_read(RonReader& r, U& value) {
  std::uint64_t wide;
  if (!r.compact_unsigned(wide, std::numeric_limits<U>::max())) return false;
  value = static_cast<U>(wide);
  return true;
}

template <class S>
  requires std::is_signed_v<S> && std::is_integral_v<S>
bool compact_read(RonReader& r, S& value) {
  std::int64_t wide;
  if (!r.compact_signed(wide, std::numeric_limits<S>::min(), std::numeric_limits<S>::max())) return false;
  value = static_cast<S>(wide);
  return true;
}

bool compact_read(RonReader& r, double& value) { return r.compact_float(value); }

template <class Tag>
bool compact_read(RonReader& r, Address<Tag>& address) {
  return r.compact_literal('(') && compact_read(r, address.value) && r.compact_literal(')');
}

template <class Tag>
bool compact_read(RonReader& r, ron::AddressOf<Tag, std::uint32_t> address) {
  return r.compact_literal('(') && compact_read(r, address.value) && r.compact_literal(')');
}

// What stands before member I of a record: "(" or ",", the field name, ":".
template <class T, std::size_t I>
const std::string& field_lead() {
  static const std::string lead = std::string(I == 0 ? "(" : ",") + std::string(Shape<T>::fields[I]) + ":";
  return lead;
}

template <ron::Shaped T>
bool compact_read(RonReader& r, T& record) {
  auto members = Shape<T>::members(record);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((r.compact_literal(field_lead<T, I>()) && compact_read(r, std::get<I>(members))) && ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(members)>>{}) && r.compact_literal(')');
}

template <class T>
bool read(RonReader& r, std::vector<T>& items) {
  auto element = [&] {
    items.emplace_back();
    return read(r, items.back());
  };
  if constexpr (kCompact<T>) {
    return r.sequence(
        [&] {
          T value{};
          if (!compact_read(r, value)) return false;
          items.push_back(value);
          return true;
        },
        element);
  } else {
    return r.sequence(element);
  }
}

// A list of exactly N elements, counted once it is read.
template <class T, std::size_t N>
bool read(RonReader& r, std::array<T, N>& items) {
  std::vector<T> read_items;
  if (!read(r, read_items)) return false;
  if (read_items.size() != N) return r.fail(RonErrorKind::Length);
  std::move(read_items.begin(), read_items.end(), items.begin());
  return true;
}

template <class T>
bool read(RonReader& r, Shared<T>& shared) {
  T value;
  if (!read(r, value)) return false;
  shared = Shared<T>::make(std::move(value));
  return true;
}

// Every stored record: its fields in any order, each into its member.
template <ron::Shaped T>
bool read(RonReader& r, T& record) {
  auto members = Shape<T>::members(record);
  return r.record(Shape<T>::name, Shape<T>::fields, ron::optional_fields<T>(), [&](std::size_t field) {
    return std::apply(
        [&](auto&&... member) {
          std::size_t at = 0;
          bool ok = false;
          ((at++ == field ? (ok = read(r, member), true) : false) || ...);
          return ok;
        },
        members);
  });
}

// ---- values ----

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
  return r.enumeration(ron::kValueVariants, 0b0111111,
                       [&](std::size_t variant) { return read_alternative<ValueVariant>(r, variant, value); });
}

bool read(RonReader& r, Memberships& cell) {
  return r.enumeration(ron::kMembershipVariants, 0b11, [&](std::size_t variant) {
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

bool read(RonReader& r, AttributeChunk& chunk) {
  return r.enumeration(ron::kAttributeChunkVariants, 0b1111111, [&](std::size_t variant) {
    return read_alternative<AttributeChunkVariant>(r, variant, chunk);
  });
}

// ---- trees ----

// A tree slot is optional: the root of a tree and every child of a branch.
// Recursion through branches is bounded by the reader's budget.
template <class Leaf>
bool read(RonReader& r, ChunkNode<Leaf>& slot) {
  bool present;
  return r.optional(present, [&] {
    return r.enumeration(ron::kNodeVariants, 0b11, [&](std::size_t variant) {
      if (variant == 0) {
        Branch<Leaf> branch;
        if (!read(r, branch)) return false;
        slot = ChunkNode<Leaf>::branch(Shared<Branch<Leaf>>::make(std::move(branch)));
        return true;
      }
      Leaf leaf;
      if (!read(r, leaf)) return false;
      slot = ChunkNode<Leaf>::chunk(Shared<Leaf>::make(std::move(leaf)));
      return true;
    });
  });
}

bool read(RonReader& r, std::pair<AttributeName, AttributeColumn>& column) {
  return r.tuple(2, [&](std::size_t i) {
    return i == 0 ? read(r, ron::named("AttributeName", column.first)) : read(r, column.second);
  });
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

// A map keyed by identifier newtypes; a repeated key keeps the last value.
template <class Map>
bool read_identifier_map(RonReader& r, std::string_view key_name, Map& map) {
  Identifier key;
  return r.map([&] { return read(r, ron::named(key_name, key)); },
               [&] {
                 typename Map::mapped_type value;
                 if (!read(r, value)) return false;
                 map.insert_or_assign(std::move(key), std::move(value));
                 return true;
               });
}

bool read(RonReader& r, AttributeSchema& schema) {
  return r.newtype("AttributeSchema", [&] { return read_identifier_map(r, "AttributeName", schema); });
}

bool read(RonReader& r, GroupSchemaMap& groups) { return read_identifier_map(r, "GroupIndex", groups); }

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
