/*
 * Writes single values into messages and debug forms by appending to the caller's string. Debug
 * overloads for the data types hand over to those types' own functions; numbers and strings are
 * formatted here.
 */
#include "core/quorvel/errors/error_text.hpp"

#include <charconv>

namespace rozodudo {

void write_piece(std::string& out, int64_t number) {
  char buffer[24];
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the buffer is large enough.
  // to_chars writes no terminator, hence the append up to its end pointer.
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

void write_piece_debug(std::string& out, const Identifier& id) { out += identifier_debug(id); }
void write_piece_debug(std::string& out, const EdgeIndex& index) { out += edge_index_debug(index); }
void write_piece_debug(std::string& out, const Value& value) { out += value_debug(value); }
void write_piece_debug(std::string& out, const DataType& type) { write_data_type_debug(out, type); }
void write_piece_debug(std::string& out, int64_t number) { write_piece(out, number); }

// Quoted, with the double quote, the backslash and control characters escaped.
void write_piece_debug(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // char may be signed; without the cast, bytes from 0x80 would compare as negative and be
    // escaped as control characters. As it is, UTF-8 sequences pass through unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace rozodudo
