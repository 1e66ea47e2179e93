/*
 * Compares, converts and prints identifiers in their owned and borrowed forms. Both display
 * overloads feed one helper, which the string form and the integer branch of the debug form reach
 * through them.
 */
#include "core/quorvel/datatypes/identifier.hpp"

#include <charconv>

namespace rozodudo {
namespace {

void display(bool is_int, int64_t number, std::string_view text, std::string& out) {
  if (is_int) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

}  // namespace

// The result views the text inside `id`, so `id` must outlive it unchanged; an integer is copied.
IdentifierRef IdentifierRef::borrowed(const Identifier& id) {
  if (id.is_int()) return IdentifierRef(id.as_int());
  return borrowed_text(id.as_string());
}

bool operator==(const IdentifierRef& a, const IdentifierRef& b) {
  // Both variants put the integer first, so equal indices mean equal kinds: Int 1 differs from the
  // text "1".
  if (a.index() != b.index()) return false;
  return a.is_int() ? a.as_int() == b.as_int() : a.text() == b.text();
}

bool operator==(const IdentifierRef& a, const Identifier& b) {
  if (a.index() != b.index()) return false;
  return a.is_int() ? a.as_int() == b.as_int() : a.text() == b.as_string();
}

Identifier key_into_owned(IdentifierRef key) {
  if (key.is_int()) return Identifier(key.as_int());
  return Identifier(std::get<MaybeOwnedText>(std::move(key)).into_owned());
}

void identifier_display(const Identifier& id, std::string& out) {
  // The conditions guard the getters, since std::get throws on the wrong alternative; the helper
  // ignores the placeholder.
  display(id.is_int(), id.is_int() ? id.as_int() : 0,
          id.is_int() ? std::string_view() : std::string_view(id.as_string()), out);
}

void identifier_display(const IdentifierRef& id, std::string& out) {
  display(id.is_int(), id.is_int() ? id.as_int() : 0,
          id.is_int() ? std::string_view() : id.text(), out);
}

std::string identifier_to_string(const Identifier& id) {
  std::string out;
  identifier_display(id, out);
  return out;
}

std::string identifier_debug(const Identifier& id) {
  std::string out = id.is_int() ? "Int(" : "String(";
  if (id.is_int()) {
    // Integers need no quoting, while text takes the escaping that the display form lacks.
    identifier_display(id, out);
  } else {
    append_debug_quoted(id.as_string(), out);
  }
  out.push_back(')');
  return out;
}

}  // namespace rozodudo
