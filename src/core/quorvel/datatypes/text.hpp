#pragma once
// Text that is either borrowed from storage that outlives it (a key chunk, a string
// chunk, an Arrow buffer) or owned. Reading keys and cells copies nothing this way.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/quorvel/datatypes/text_variant.hpp"

namespace rozodudo {

class MaybeOwnedText {
 public:
  MaybeOwnedText() = default;
  MaybeOwnedText(const MaybeOwnedText& other) : text_(copied_apart(other.text_)) {}
  MaybeOwnedText(MaybeOwnedText&&) = default;
  MaybeOwnedText& operator=(const MaybeOwnedText&) = default;
  MaybeOwnedText& operator=(MaybeOwnedText&&) = default;
  static MaybeOwnedText borrowed(std::string_view text) { return MaybeOwnedText(text); }
  static MaybeOwnedText owned(std::string text) { return MaybeOwnedText(std::move(text)); }

  std::string_view view() const {
    if (const auto* b = std::get_if<std::string_view>(&text_)) return *b;
    return std::get<std::string>(text_);
  }
  bool is_borrowed() const { return text_.index() == 0; }
  // An owned text is moved out, a borrowed one copied.
  std::string into_owned() && {
    if (auto* o = std::get_if<std::string>(&text_)) return std::move(*o);
    return std::string(std::get<std::string_view>(text_));
  }

  friend bool operator==(const MaybeOwnedText& a, const MaybeOwnedText& b) {
    return a.view() == b.view();
  }

 private:
  explicit MaybeOwnedText(std::string_view text) : text_(text) {}
  explicit MaybeOwnedText(std::string text) : text_(std::move(text)) {}
  std::variant<std::string_view, std::string> text_;
};

// The quoted, escaped form of a text in debug output: "a\"b".
inline void append_debug_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace rozodudo
