#pragma once
// Template filling for failure messages: each "{}" takes the next piece, written
// by its write_piece overload (identifiers, values, edge indices, texts, counts).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/quorvel/errors/error_text.hpp"

namespace rozodudo::query {

inline void write_piece(std::string& out, std::string_view text) { out += text; }
inline void write_piece(std::string& out, std::uint64_t count) { out += std::to_string(count); }
using rozodudo::write_piece;

namespace detail {
inline void fill_next(std::string& out, std::string_view& rest) { out += rest; }
template <class P, class... R>
void fill_next(std::string& out, std::string_view& rest, const P& piece, const R&... more) {
  const std::size_t at = rest.find("{}");
  if (at == std::string_view::npos) {
    out += rest;
    return;
  }
  out += rest.substr(0, at);
  write_piece(out, piece);
  rest.remove_prefix(at + 2);
  fill_next(out, rest, more...);
}
}  // namespace detail

template <class... P>
void fill_template(std::string& out, std::string_view text, const P&... pieces) {
  detail::fill_next(out, text, pieces...);
}

}  // namespace rozodudo::query
