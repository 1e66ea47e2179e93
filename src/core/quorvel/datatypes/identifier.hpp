#pragma once
// The key type of the record: node and group indices, attribute and plugin names.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/text.hpp"

namespace rozodudo {

enum class IdentifierKind : uint8_t { Int = 0, String = 1 };

// Int (64-bit signed) or String (owned text), in this variant order.
struct Identifier : std::variant<int64_t, std::string> {
  using std::variant<int64_t, std::string>::variant;
  Identifier() : std::variant<int64_t, std::string>(int64_t{0}) {}
  Identifier(const char* text) : std::variant<int64_t, std::string>(std::string(text)) {}
  Identifier(std::string_view text) : std::variant<int64_t, std::string>(std::string(text)) {}
  Identifier(const Identifier& other)
      : std::variant<int64_t, std::string>(copied_apart<std::variant<int64_t, std::string>>(other)) {}
  Identifier(Identifier&&) = default;
  Identifier& operator=(const Identifier&) = default;
  Identifier& operator=(Identifier&&) = default;

  IdentifierKind kind() const { return static_cast<IdentifierKind>(index()); }
  bool is_int() const { return index() == 0; }
  bool is_string() const { return index() == 1; }
  int64_t as_int() const { return std::get<int64_t>(*this); }
  const std::string& as_string() const { return std::get<std::string>(*this); }
  std::string& as_string() { return std::get<std::string>(*this); }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  // Integers first, then texts by bytes.
  friend std::strong_ordering operator<=>(const Identifier&, const Identifier&) = default;
};

using NodeIndex = Identifier;
using GroupIndex = Identifier;
using AttributeName = Identifier;
using PluginName = Identifier;

// An identifier whose text may be borrowed from storage that outlives it (the key
// chunks of a state): reading a key copies nothing.
struct IdentifierRef : std::variant<int64_t, MaybeOwnedText> {
  using std::variant<int64_t, MaybeOwnedText>::variant;
  static IdentifierRef borrowed(const Identifier& id);
  static IdentifierRef borrowed_text(std::string_view text) {
    return IdentifierRef(MaybeOwnedText::borrowed(text));
  }

  IdentifierKind kind() const { return static_cast<IdentifierKind>(index()); }
  bool is_int() const { return index() == 0; }
  int64_t as_int() const { return std::get<int64_t>(*this); }
  std::string_view text() const { return std::get<MaybeOwnedText>(*this).view(); }

  friend bool operator==(const IdentifierRef& a, const IdentifierRef& b);
};

bool operator==(const IdentifierRef& a, const Identifier& b);

// Moves an owned text, copies a borrowed one.
Identifier key_into_owned(IdentifierRef key);

// 42 as 42, the text ab as "ab" (no escaping).
void identifier_display(const Identifier& id, std::string& out);
void identifier_display(const IdentifierRef& id, std::string& out);
std::string identifier_to_string(const Identifier& id);
// Int(42), String("a\"b")
std::string identifier_debug(const Identifier& id);

}  // namespace rozodudo
