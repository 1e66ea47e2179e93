#include "core/quorvel/persist/ron_records.hpp"

#include "core/quorvel/persist/ron_shapes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <array>
#include <string>
#include <limits>
#include <type_traits>
#include <variant>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>

#include "core/fault.hpp"
#include "core/loops.hpp"
#include "core/thread_record.hpp"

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

// What stands before member I of a record: "(" or ",", the field name, ":";
// of a length known when compiling, so that comparing it takes a few loads.
template <class T, std::size_t I>
constexpr auto kFieldLead = [] {
  constexpr std::string_view name = Shape<T>::fields[I];
  std::array<char, name.size() + 2> lead{};
  lead.front() = I == 0 ? '(' : ',';
  std::copy(name.begin(), name.end(), lead.begin() + 1);
  lead.back() = ':';
  return lead;
}();

template <ron::Shaped T>
bool compact_read(RonReader& r, T& record) {
  auto members = Shape<T>::members(record);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((r.compact_literal(kFieldLead<T, I>) && compact_read(r, std::get<I>(members))) && ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(members)>>{}) && r.compact_literal(')');
}

// The buffer of the thread's that compact lists are gathered in, reused from
// list to list and by every element type.
struct Gathering : ThreadPart {
  std::unique_ptr<std::byte[]> block;
  std::size_t bytes = 0;
  bool in_use = false;
};

// A list of T gathered in the thread's buffer. Every compact type is
// trivially copyable, and one list at a time is gathered on a thread: a
// compact element holds no list.
template <class T>
class Gathered {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  explicit Gathered(Gathering& buffer) : buffer_(buffer) {
    ensure(!buffer_.in_use, "a compact list gathered inside another");
    buffer_.in_use = true;
  }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() {
    buffer_.in_use = false;
    if (buffer_.bytes > kKeptBytes) {
      buffer_.block.reset();
      buffer_.bytes = 0;
    }
  }
  const T* begin() const { return reinterpret_cast<const T*>(buffer_.block.get()); }
  const T* end() const { return begin() + size_; }
  T& back() { return reinterpret_cast<T*>(buffer_.block.get())[size_ - 1]; }
  void push_back(const T& value) {
    room_for_one();
    std::memcpy(buffer_.block.get() + size_ * sizeof(T), &value, sizeof(T));
    ++size_;
  }
  void emplace_back() { push_back(T{}); }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  void room_for_one() {
    const std::size_t needed = (size_ + 1) * sizeof(T);
    if (needed <= buffer_.bytes) [[likely]]
      return;
    std::size_t bytes = std::max<std::size_t>(64, 2 * buffer_.bytes);
    while (bytes < needed) bytes *= 2;
    std::unique_ptr<std::byte[]> grown(new std::byte[bytes]);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.block.get(), size_ * sizeof(T));
    buffer_.block = std::move(grown);
    buffer_.bytes = bytes;
  }
  Gathering& buffer_;
  std::size_t size_ = 0;
};

template <class T>
bool read(RonReader& r, std::vector<T>& items) {
  auto element = [&] {
    items.emplace_back();
    return read(r, items.back());
  };
  if constexpr (kCompact<T>) {
    // Gathered in a buffer of the thread's, reused from list to list, so that
    // the list is allocated once at its size instead of grown step by step.
    Gathered<T> gathered(thread_part<Gathering>(thread_record().gathering));
    const bool ok = r.sequence(
        [&] {
          T value{};
          if (!compact_read(r, value)) return false;
          gathered.push_back(value);
          return true;
        },
        [&] {
          gathered.emplace_back();
          return read(r, gathered.back());
        });
    items.insert(items.end(), gathered.begin(), gathered.end());
    return ok;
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

// The leaves read ahead (see read_leaves_ahead); the small trees of group
// members are read in place.
using AheadSlot = std::variant<std::monostate, ChunkNode<KeyChunk>, ChunkNode<MembershipChunk>,
                               ChunkNode<AdjacencyChunk>, ChunkNode<EndpointChunk>, ChunkNode<AttributeChunk>,
                               ChunkNode<GroupChunk>>;
template <class Leaf>
constexpr bool kReadAhead = []<class... Slots>(std::type_identity<std::variant<Slots...>>) {
  return (std::is_same_v<Slots, ChunkNode<Leaf>> || ...);
}(std::type_identity<AheadSlot>{});

template <class Leaf>
bool take_read_ahead(RonReader& r, ChunkNode<Leaf>& slot);

// A tree slot is optional: the root of a tree and every child of a branch.
// Recursion through branches is bounded by the reader's budget.
template <class Leaf>
bool read(RonReader& r, ChunkNode<Leaf>& slot) {
  if constexpr (kReadAhead<Leaf>) {
    if (r.ahead != nullptr && take_read_ahead(r, slot)) return true;
  }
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

}  // namespace

// ---- leaves read ahead ----
// Nearly all of a large state's text is tree leaves, each standing as
// "Some(Chunk(" and its payload. Every such place is read ahead as the leaf its
// first bytes name, on worker threads; the reader then walks the document in
// order and takes over a leaf read ahead where it finds one at its position,
// read under the same extensions with levels to spare, so that reading it
// there would have read the same. Places that are not leaves (inside texts)
// are read in vain and never taken: the result is the result of one reader.
struct RonReader::Ahead {
  struct Read {
    const char* end = nullptr;
    unsigned levels = 0;
    AheadSlot slot;
  };
  std::vector<const char*> at;  // ascending
  std::vector<Read> read;
};

namespace {

constexpr std::string_view kLeafMark = "Some(Chunk(";

// The leaf type (as an index of AheadSlot) whose text starts at `payload`, or 0.
std::size_t leaf_kind(std::string_view payload) {
  auto starts = [&](std::string_view lead) { return payload.starts_with(lead); };
  if (starts("(offsets:[")) return 3;
  for (std::string_view variant : ron::kAttributeChunkVariants)
    if (payload.starts_with(variant) && payload.substr(variant.size()).starts_with("((")) return 5;
  if (!starts("(present:((")) return 0;
  const std::size_t bitmap_end = payload.substr(0, 128).find(")),");
  if (bitmap_end == std::string_view::npos) return 0;
  const std::string_view rest = payload.substr(bitmap_end + 3);
  if (rest.starts_with("holds_string:")) return 1;
  if (!rest.starts_with("cells:[")) return 0;
  const std::string_view cell = rest.substr(7);
  if (cell.starts_with("(source_address:")) return 4;
  if (cell.starts_with("(group_index:")) return 6;
  if (cell.starts_with("One(") || cell.starts_with("Several(")) return 2;
  return 0;
}

// Leaf marks with their kinds, in text order, found in pieces on worker threads.
void find_leaves(std::string_view text, std::vector<const char*>& at, std::vector<std::size_t>& kinds) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = (text.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<std::pair<const char*, std::size_t>>> found(pieces);
  loops::parallel_for(std::size_t{0}, pieces, [&](std::size_t piece) {
    // A mark belongs to the piece its "C" stands in.
    const char* p = text.data() + piece * kPiece;
    const char* stop = text.data() + std::min(text.size(), (piece + 1) * kPiece);
    const char* end = text.data() + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, 'C', static_cast<std::size_t>(stop - p)))) != nullptr) {
      const char* mark = p - 5;
      ++p;
      if (mark < text.data() || static_cast<std::size_t>(end - mark) < kLeafMark.size() ||
          std::string_view(mark, kLeafMark.size()) != kLeafMark)
        continue;
      const char* payload = mark + kLeafMark.size();
      if (const std::size_t kind = leaf_kind(std::string_view(payload, static_cast<std::size_t>(end - payload))))
        found[piece].emplace_back(mark, kind);
    }
  });
  for (const auto& piece : found)
    for (const auto& [mark, kind] : piece) {
      at.push_back(mark);
      kinds.push_back(kind);
    }
}

template <std::size_t Kind>
void read_ahead_as(const RonReader& reader, const char* at, const char* stop, RonReader::Ahead::Read& out) {
  RonReader part = reader.part_at(at, stop);
  std::variant_alternative_t<Kind, AheadSlot> slot;
  const bool ok = read(part, slot);
  out.end = part.position();
  if (!ok) return;
  out.levels = part.levels_spent();
  out.slot.template emplace<Kind>(std::move(slot));
}

// Every leaf mark of the text read ahead, each seeing the text only up to the
// next mark: a leaf holds no other, and marks inside texts cost no more than
// one reading of the whole text. (A leaf whose texts hold a mark is then read
// in place.)
RonReader::Ahead read_leaves_ahead(const RonReader& reader, std::string_view text) {
  RonReader::Ahead ahead;
  std::vector<std::size_t> kinds;
  find_leaves(text, ahead.at, kinds);
  ahead.read.resize(ahead.at.size());
  loops::parallel_for(tbb::blocked_range<std::size_t>(0, ahead.at.size(), 16), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      const char* stop = i + 1 < ahead.at.size() ? ahead.at[i + 1] : text.data() + text.size();
      [&]<std::size_t... K>(std::index_sequence<K...>) {
        ((kinds[i] == K + 1 ? read_ahead_as<K + 1>(reader, ahead.at[i], stop, ahead.read[i]) : void()), ...);
      }(std::make_index_sequence<std::variant_size_v<AheadSlot> - 1>{});
    }
  });
  return ahead;
}

template <class Leaf>
bool take_read_ahead(RonReader& r, ChunkNode<Leaf>& slot) {
  RonReader::Ahead& ahead = *r.ahead;
  const auto found = std::lower_bound(ahead.at.begin(), ahead.at.end(), r.position());
  if (found == ahead.at.end() || *found != r.position()) return false;
  RonReader::Ahead::Read& read = ahead.read[static_cast<std::size_t>(found - ahead.at.begin())];
  auto* leaf = std::get_if<ChunkNode<Leaf>>(&read.slot);
  if (leaf == nullptr || r.newtype_variant || r.depth() < read.levels + RonReader::kCompactLevels) return false;
  slot = std::move(*leaf);
  read.slot = std::monostate{};
  r.skip_read_ahead(read.end, read.levels);
  return true;
}

// Texts from this size on are read with their leaves read ahead.
constexpr std::size_t kReadAheadFrom = std::size_t{1} << 22;

template <class T>
Result<T, RonReadError> read_document(std::string_view text, bool ahead = false) {
  RonReader reader(text);
  T value{};
  std::optional<RonReader::Ahead> leaves;
  const bool read_whole = reader.document([&] {
    if (ahead) {
      leaves.emplace(read_leaves_ahead(reader, text));
      reader.ahead = &*leaves;
    }
    return read(reader, value);
  });
  if (read_whole) return value;
  return Err{*reader.error()};
}

}  // namespace

Result<GraphState, RonReadError> graph_state_from_ron(std::string_view text, RonThreads threads) {
  const bool ahead = threads == RonThreads::Workers || (threads == RonThreads::BySize && text.size() >= kReadAheadFrom);
  return read_document<GraphState>(text, ahead);
}

Result<DataType, RonReadError> data_type_from_ron(std::string_view text) { return read_document<DataType>(text); }

}  // namespace rozodudo
