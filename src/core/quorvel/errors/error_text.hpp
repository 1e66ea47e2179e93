#pragma once
// How the record's errors become text. Each error variant is a small struct that
// carries its own `variant_name`, its message `text` with one "{}" per argument, its
// fields in declared order (`fields()`, with `field_names`) and, when the message
// names them in another order or form, `text_args()`. One writer fills any of
// them in, so a new variant is a struct and never new formatting code.
// The pieces are overloads of write_piece and write_piece_debug in this
// namespace, where argument-dependent lookup finds those of later headers too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {

// Pieces of messages, each written in its text form.
inline void write_piece(std::string& out, const Identifier& id) { identifier_display(id, out); }
inline void write_piece(std::string& out, const EdgeIndex& index) { edge_index_display(index, out); }
inline void write_piece(std::string& out, const Value& value) { value_display(value, out); }
inline void write_piece(std::string& out, const DataType& type) { write_data_type(out, type); }
inline void write_piece(std::string& out, const std::string& text) { out += text; }
void write_piece(std::string& out, int64_t number);

// A list with every element in backticks: `1`, `2`.
template <class T>
struct Ticked {
  const std::vector<T>& items;
};
// A list of bare elements: 1, "a".
template <class T>
struct Joined {
  const std::vector<T>& items;
};
// The group of a table: its index, or the word ungrouped for the remainder.
struct GroupOrUngrouped {
  const std::optional<Identifier>& group;
};

template <class T>
void write_piece(std::string& out, Ticked<T> list) {
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    write_piece(out, list.items[i]);
    out += '`';
  }
}

template <class T>
void write_piece(std::string& out, Joined<T> list) {
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i != 0) out += ", ";
    write_piece(out, list.items[i]);
  }
}

inline void write_piece(std::string& out, GroupOrUngrouped group) {
  if (group.group) {
    write_piece(out, *group.group);
  } else {
    out += "ungrouped";
  }
}

constexpr std::size_t placeholder_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
    ++count;
  return count;
}

// Fills the "{}" of `text` with `args` in order.
template <class... Args>
void format_error_text(std::string& out, std::string_view text, const Args&... args) {
  std::size_t pos = 0;
  [[maybe_unused]] auto next = [&](const auto& arg) {
    std::size_t at = text.find("{}", pos);
    out.append(text, pos, at - pos);
    write_piece(out, arg);
    pos = at + 2;
  };
  (next(args), ...);
  out.append(text, pos);
}

template <class E>
auto error_text_args(const E& error) {
  if constexpr (requires { error.text_args(); }) {
    return error.text_args();
  } else if constexpr (requires { error.fields(); }) {
    return error.fields();
  } else {
    return std::tuple<>();
  }
}

template <class E>
void write_error_message(std::string& out, const E& error) {
  auto args = error_text_args(error);
  static_assert(placeholder_count(E::text) == std::tuple_size_v<decltype(args)>,
                "one argument per placeholder");
  std::apply([&](const auto&... a) { format_error_text(out, E::text, a...); }, args);
}

// Pieces of debug forms: the variant and field names with their values.
void write_piece_debug(std::string& out, const Identifier& id);
void write_piece_debug(std::string& out, const EdgeIndex& index);
void write_piece_debug(std::string& out, const Value& value);
void write_piece_debug(std::string& out, const DataType& type);
void write_piece_debug(std::string& out, const std::string& text);
void write_piece_debug(std::string& out, int64_t number);

template <class T>
void write_piece_debug(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    write_piece_debug(out, items[i]);
  }
  out += ']';
}

template <class T>
void write_piece_debug(std::string& out, const std::optional<T>& item) {
  if (!item) {
    out += "None";
    return;
  }
  out += "Some(";
  write_piece_debug(out, *item);
  out += ')';
}

// "Name", or "Name { field: value, ... }".
template <class E>
void write_error_debug(std::string& out, const E& error) {
  out += E::variant_name;
  if constexpr (requires { error.fields(); }) {
    std::size_t i = 0;
    out += " {";
    std::apply(
        [&](const auto&... field) {
          ((out += i == 0 ? " " : ", ", out += E::field_names[i++], out += ": ", write_piece_debug(out, field)),
           ...);
        },
        error.fields());
    out += " }";
  }
}

// The message of one variant. Variants whose text is not a plain `text` (the
// arithmetic operand errors, the record error's nested errors) add an overload.
template <class E>
  requires requires { E::text; }
void write_variant_message(std::string& out, const E& error) {
  write_error_message(out, error);
}
template <class E>
  requires requires { E::text; }
void write_variant_debug(std::string& out, const E& error) {
  write_error_debug(out, error);
}

// An error type as a closed set of variant structs; the variant index is the
// discriminant, in declaration order.
template <class... Variants>
class ErrorOf {
 public:
  using Variant = std::variant<Variants...>;

  ErrorOf() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ErrorOf(V&& variant) : variant_(std::forward<V>(variant)) {}

  uint8_t discriminant() const { return static_cast<uint8_t>(variant_.index()); }
  const Variant& variant() const { return variant_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }

  void write_message(std::string& out) const {
    std::visit([&](const auto& v) { write_variant_message(out, v); }, variant_);
  }
  std::string message() const {
    std::string out;
    write_message(out);
    return out;
  }
  // Diagnostics only: "Name { field: value, ... }", a unit variant by its name.
  void write_debug(std::string& out) const {
    std::visit([&](const auto& v) { write_variant_debug(out, v); }, variant_);
  }
  std::string debug() const {
    std::string out;
    write_debug(out);
    return out;
  }

 private:
  Variant variant_;
};

}  // namespace rozodudo
