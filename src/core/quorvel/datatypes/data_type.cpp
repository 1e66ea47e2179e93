#include "core/quorvel/datatypes/data_type.hpp"

#include <array>
#include <tuple>

#include "core/hash_table.hpp"
#include "core/fault.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {
namespace {

constexpr std::array<std::string_view, kDataTypeKindCount> kKindNames = {
    "String", "Int", "Float", "Bool", "DateTime", "Duration", "Null", "Any", "Union", "Option",
};

constexpr std::array<DataTypeKind, 8> kUnitKinds = {
    DataTypeKind::String, DataTypeKind::Int,      DataTypeKind::Float, DataTypeKind::Bool,
    DataTypeKind::DateTime, DataTypeKind::Duration, DataTypeKind::Null,  DataTypeKind::Any,
};

// Value variants and the first seven data types share their numbers.
static_assert(static_cast<int>(ValueKind::String) == static_cast<int>(DataTypeKind::String));
static_assert(static_cast<int>(ValueKind::Int) == static_cast<int>(DataTypeKind::Int));
static_assert(static_cast<int>(ValueKind::Float) == static_cast<int>(DataTypeKind::Float));
static_assert(static_cast<int>(ValueKind::Bool) == static_cast<int>(DataTypeKind::Bool));
static_assert(static_cast<int>(ValueKind::DateTime) == static_cast<int>(DataTypeKind::DateTime));
static_assert(static_cast<int>(ValueKind::Duration) == static_cast<int>(DataTypeKind::Duration));
static_assert(static_cast<int>(ValueKind::Null) == static_cast<int>(DataTypeKind::Null));

bool is_leaf(DataTypeKind kind) { return kind < DataTypeKind::Union; }

// Length of the subtree that starts at `tags`: walk until every opened member is closed.
std::size_t subtree_size(const DataTypeKind* tags) {
  std::size_t open = 1;
  std::size_t i = 0;
  while (open != 0) open = open - 1 + data_type_kind_arity(tags[i++]);
  return i;
}

// Writes a data type by its tokens: the opening text of each kind, the text
// between the two members of a Union and the closing text of each composite kind.
struct Tokens {
  std::string_view union_open, option_open, separator, union_close, option_close;
};
constexpr Tokens kDisplayTokens{"Union[", "Option[", ", ", "]", "]"};
constexpr Tokens kDebugTokens{"Union((", "Option(", ", ", "))", ")"};

void write_with(std::string& out, DataTypeRef type, const Tokens& tokens) {
  struct Frame {
    DataTypeKind kind;
    int members_left;
  };
  absl::InlinedVector<Frame, 16> open;
  for (DataTypeKind kind : type.tags()) {
    if (kind == DataTypeKind::Union) {
      out += tokens.union_open;
      open.push_back({kind, 2});
      continue;
    }
    if (kind == DataTypeKind::Option) {
      out += tokens.option_open;
      open.push_back({kind, 1});
      continue;
    }
    out += kKindNames[static_cast<std::size_t>(kind)];
    // A finished member closes every composite that it completes.
    while (!open.empty()) {
      if (--open.back().members_left > 0) {
        out += tokens.separator;
        break;
      }
      out += open.back().kind == DataTypeKind::Union ? tokens.union_close : tokens.option_close;
      open.pop_back();
    }
  }
}

// Structural identity with unordered unions: every subtree of both types gets a
// class number, bottom-up (reverse prefix order), and a union's class ignores the
// order of its members' classes. Equal types end with equal root classes.
bool unordered_eq(DataTypeRef a, DataTypeRef b) {
  using Key = std::tuple<DataTypeKind, uint32_t, uint32_t>;
  HashMap<Key, uint32_t> classes;
  auto root_class = [&](DataTypeRef type) {
    absl::InlinedVector<uint32_t, 16> stack;
    auto tags = type.tags();
    for (std::size_t i = tags.size(); i-- > 0;) {
      DataTypeKind kind = tags[i];
      if (is_leaf(kind)) {
        stack.push_back(static_cast<uint32_t>(kind));
        continue;
      }
      uint32_t first = stack.back();
      stack.pop_back();
      uint32_t second = 0;
      if (kind == DataTypeKind::Union) {
        second = stack.back();
        stack.pop_back();
        if (second < first) std::swap(first, second);
      }
      auto next = static_cast<uint32_t>(kDataTypeKindCount + classes.size());
      stack.push_back(classes.try_emplace(Key{kind, first, second}, next).first->second);
    }
    return stack.back();
  };
  return root_class(a) == root_class(b);
}

bool any_tag(DataTypeRef type, auto predicate) {
  for (DataTypeKind kind : type.tags())
    if (predicate(kind)) return true;
  return false;
}

}  // namespace

std::string_view data_type_kind_name(DataTypeKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

int data_type_kind_arity(DataTypeKind kind) {
  if (kind == DataTypeKind::Union) return 2;
  if (kind == DataTypeKind::Option) return 1;
  return 0;
}

DataTypeRef unit_data_type(DataTypeKind kind) {
  ensure(is_leaf(kind), "Data type must have no members.");
  return {&kUnitKinds[static_cast<std::size_t>(kind)], 1};
}

DataTypeKind data_type_kind_of_value(const Value& value) { return static_cast<DataTypeKind>(value.kind()); }
DataTypeKind data_type_kind_of_value(const ValueRef& value) {
  return static_cast<DataTypeKind>(value.kind());
}
DataType data_type_of_value(const Value& value) { return DataType(data_type_kind_of_value(value)); }
DataType data_type_of_value(const ValueRef& value) { return DataType(data_type_kind_of_value(value)); }

DataTypeRef DataTypeRef::inner() const {
  ensure(kind() == DataTypeKind::Option, "Data type must be an option.");
  return {tags_ + 1, size_ - 1};
}

DataTypeRef DataTypeRef::left() const {
  ensure(kind() == DataTypeKind::Union, "Data type must be a union.");
  return {tags_ + 1, subtree_size(tags_ + 1)};
}

DataTypeRef DataTypeRef::right() const {
  std::size_t left_size = left().tags().size();
  return {tags_ + 1 + left_size, size_ - 1 - left_size};
}

DataType::DataType(DataTypeKind kind) : tags_{kind} {
  ensure(is_leaf(kind), "Data type must have no members.");
}

DataType::DataType(DataTypeRef ref) : tags_(ref.tags().begin(), ref.tags().end()) {}

DataType DataType::union_of(DataTypeRef left, DataTypeRef right) {
  DataType type;
  type.tags_.clear();
  type.tags_.reserve(1 + left.tags().size() + right.tags().size());
  type.tags_.push_back(DataTypeKind::Union);
  type.tags_.insert(type.tags_.end(), left.tags().begin(), left.tags().end());
  type.tags_.insert(type.tags_.end(), right.tags().begin(), right.tags().end());
  return type;
}

DataType DataType::option_of(DataTypeRef inner) { return options_around(inner, 1); }

DataType DataType::options_around(DataTypeRef inner, std::size_t layers) {
  DataType type;
  type.tags_.assign(layers, DataTypeKind::Option);
  type.tags_.insert(type.tags_.end(), inner.tags().begin(), inner.tags().end());
  return type;
}

std::optional<DataType> DataType::from_tags(std::span<const DataTypeKind> tags) {
  std::size_t open = 1;
  for (DataTypeKind kind : tags) {
    if (open == 0 || static_cast<std::size_t>(kind) >= kDataTypeKindCount) return std::nullopt;
    open = open - 1 + data_type_kind_arity(kind);
  }
  if (open != 0) return std::nullopt;
  // Built from the kinds at once: a default one reassigned reads, for g++ 14,
  // as a read of the inline vector's unset capacity.
  return DataType(DataTypeRef(tags.data(), tags.size()));
}

bool data_type_eq(DataTypeRef a, DataTypeRef b) {
  auto x = a.tags();
  auto y = b.tags();
  if (x.size() != y.size()) return false;
  if (std::equal(x.begin(), x.end(), y.begin())) return true;
  // Only the order of union members can still make them equal.
  if (!any_tag(a, [](DataTypeKind k) { return k == DataTypeKind::Union; })) return false;
  return unordered_eq(a, b);
}

void write_data_type(std::string& out, DataTypeRef type) { write_with(out, type, kDisplayTokens); }

std::string data_type_display(DataTypeRef type) {
  std::string out;
  write_data_type(out, type);
  return out;
}

void write_data_type_debug(std::string& out, DataTypeRef type) { write_with(out, type, kDebugTokens); }

std::string data_type_debug(DataTypeRef type) {
  std::string out;
  write_data_type_debug(out, type);
  return out;
}

bool data_type_contains(DataTypeRef container, DataTypeRef candidate) {
  switch (candidate.kind()) {
    case DataTypeKind::Null:
      // Null, Any and every Option admit Null; a union admits it through a member.
      // Reaching any of them through unions alone is the same as holding one at all:
      // the outermost Option of any path has only unions above it.
      return any_tag(container, [](DataTypeKind k) {
        return k == DataTypeKind::Null || k == DataTypeKind::Any || k == DataTypeKind::Option;
      });
    case DataTypeKind::Union: {
      DataTypeRef stripped = container;
      while (stripped.is(DataTypeKind::Option)) stripped = stripped.inner();
      if (stripped.is(DataTypeKind::Any)) return true;
      return stripped.is(DataTypeKind::Union) && data_type_eq(stripped, candidate);
    }
    case DataTypeKind::Option: {
      // Only unions are looked through; any other kind decides on its own.
      auto tags = container.tags();
      for (std::size_t i = 0; i < tags.size();) {
        DataTypeKind kind = tags[i];
        if (kind == DataTypeKind::Any) return true;
        if (kind == DataTypeKind::Option) {
          DataTypeRef option(tags.data() + i, subtree_size(tags.data() + i));
          if (data_type_eq(option, candidate)) return true;
          i += option.tags().size();
          continue;
        }
        ++i;
      }
      return false;
    }
    default: {
      // Unions and options are both looked through, so any member that is the
      // candidate's kind or Any admits it.
      DataTypeKind wanted = candidate.kind();
      return any_tag(container,
                     [wanted](DataTypeKind k) { return k == wanted || k == DataTypeKind::Any; });
    }
  }
}

DataType merge_data_type(DataTypeRef a, DataTypeRef b) {
  // Options met on the way are peeled off and put back around the result.
  std::size_t layers = 0;
  for (;;) {
    if (data_type_contains(a, b)) return DataType::options_around(a, layers);
    if (a.is(DataTypeKind::Null)) return DataType::options_around(b, layers + 1);
    if (b.is(DataTypeKind::Null)) return DataType::options_around(a, layers + 1);
    if (b.is(DataTypeKind::Any)) return DataType::options_around(b, layers);
    if (b.is(DataTypeKind::Option) && a.is(DataTypeKind::Option)) {
      // Two options admit each other only when equal, and stripping a layer off
      // both keeps them unequal, so every shared layer goes at once.
      do {
        a = a.inner();
        b = b.inner();
        ++layers;
      } while (a.is(DataTypeKind::Option) && b.is(DataTypeKind::Option));
    } else if (b.is(DataTypeKind::Option)) {
      b = b.inner();
      ++layers;
    } else if (a.is(DataTypeKind::Option)) {
      // b is no option: a's outer options do not change whether a admits b.
      do {
        a = a.inner();
        ++layers;
      } while (a.is(DataTypeKind::Option));
    } else {
      DataType merged = DataType::union_of(a, b);
      return layers == 0 ? merged : DataType::options_around(merged, layers);
    }
  }
}

DataType optional_data_type(DataTypeRef type) {
  if (type.is(DataTypeKind::Any) || type.is(DataTypeKind::Option)) return DataType(type);
  return DataType::option_of(type);
}

}  // namespace rozodudo
