#pragma once
// Reading the RON text form. The reader takes untrusted text: every nested value
// spends one level of a recursion budget (128), every failure is a value that
// ends the whole reading, and nothing is reserved ahead of the elements read.
//
// Steps return false on failure; the first failure is kept in the reader and
// every caller passes the false up unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rozodudo {

enum class RonErrorKind : std::uint8_t {
  EndOfInput,
  ExpectedSequence,
  Attribute,
  AttributeEnd,
  ExpectedBoolean,
  MissingComma,
  ExpectedCharacter,
  Float,
  FloatUnderscore,
  ExpectedInteger,
  ExpectedOption,
  OptionEnd,
  ExpectedMap,
  MissingColon,
  RecordName,
  ExpectedRecord,
  RecordEnd,
  ExpectedString,
  StringEnd,
  Identifier,
  Escape,
  IntegerOutOfRange,
  UnknownExtension,
  UnclosedComment,
  LeadingUnderscore,
  UnexpectedCharacter,
  TrailingCharacters,
  Length,
  UnknownVariant,
  MissingField,
  DuplicateField,
  RawIdentifier,
  RecursionLimit,
  Message,
};

// Where reading stopped; lines and columns count from 1, columns in bytes.
struct RonReadError {
  RonErrorKind kind;
  std::uint32_t line;
  std::uint32_t column;
};

inline constexpr unsigned kRonRecursionLimit = 128;

class RonReader {
 public:
  // One comma-separated body: a sequence, tuple, map or record.
  struct List {
    char close;
    bool had_comma = true;
  };

  explicit RonReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The optional header of extension attributes, then the document's value
  // through `value`, then nothing but blanks and comments.
  template <class F>
  bool document(F&& value) {
    return header() && value() && finish();
  }

  std::optional<RonReadError> error() const;
  bool fail(RonErrorKind kind);

  // ---- tokens ----
  bool skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ == end_ || *p_ != '/' || skip_comments();
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool expect(char c, RonErrorKind kind) { return take(c) || fail(kind); }
  bool identifier(std::string_view& name);
  bool unsigned_integer(std::uint64_t& value, std::uint64_t max);
  bool signed_integer(std::int64_t& value, std::int64_t min, std::int64_t max);
  bool float64(double& value);
  bool boolean(bool& value);
  bool string(std::string& value);
  // One well-formed value of any form, discarded.
  bool ignore_value();

  // ---- the compact form ----
  // The spelling the writer produces (no blanks, comments, record names or
  // other number forms), read without failing: on anything else these return
  // false and the caller goes back to where it began and reads in general.
  bool compact_literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }
  bool compact_literal(char c) { return take(c); }
  // Of a length known when compiling: compared in a few loads, in place.
  template <std::size_t N>
  bool compact_literal(const std::array<char, N>& text) {
    if (static_cast<std::size_t>(end_ - p_) < N) return false;
    std::size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      std::uint64_t here, there;
      std::memcpy(&here, p_ + i, 8);
      std::memcpy(&there, text.data() + i, 8);
      if (here != there) return false;
    }
    for (; i < N; ++i)
      if (p_[i] != text[i]) return false;
    p_ += N;
    return true;
  }
  bool compact_unsigned(std::uint64_t& value, std::uint64_t max);
  bool compact_signed(std::int64_t& value, std::int64_t min, std::int64_t max);
  bool compact_float(double& value);
  // A sequence whose elements `compact` reads while they are in the compact
  // form; from the first that is not, `element` reads the rest in general.
  template <class Compact, class F>
  bool sequence(Compact&& compact, F&& element);

  // ---- the recursion budget ----
  bool enter() {
    if (depth_ == 0) return fail(RonErrorKind::RecursionLimit);
    lowest_ = std::min(lowest_, --depth_);
    return true;
  }
  void leave() { ++depth_; }
  // Several levels at once, for values that the writer nests more tightly.
  bool enter(unsigned levels) {
    if (depth_ < levels) return fail(RonErrorKind::RecursionLimit);
    depth_ -= levels;
    lowest_ = std::min(lowest_, depth_);
    return true;
  }
  unsigned depth() const { return depth_; }
  // The levels spent at the deepest point so far.
  unsigned levels_spent() const { return kRonRecursionLimit - lowest_; }

  // ---- reading ahead ----
  // Values read from later places of the same text before this reader gets
  // there (on other threads, by readers from part_at), for the record readers
  // to take over when it does.
  struct Ahead;
  Ahead* ahead = nullptr;
  const char* position() const { return p_; }
  // A reader of the same text from `at`, seeing nothing from `stop` on, with
  // the extensions of this one's header and the whole budget. A value it reads
  // whole up to a closing bracket it reads as this reader would: nothing it
  // looked at lies past that bracket.
  RonReader part_at(const char* at, const char* stop) const {
    RonReader part(std::string_view(begin_, static_cast<std::size_t>(stop - begin_)));
    part.p_ = at;
    part.unwrap_newtypes = unwrap_newtypes;
    part.implicit_some = implicit_some;
    part.unwrap_variant_newtypes = unwrap_variant_newtypes;
    return part;
  }
  // Past a value read ahead that spent `levels` levels: where this reader
  // would have stopped reading it.
  void skip_read_ahead(const char* end, unsigned levels) {
    p_ = end;
    lowest_ = std::min(lowest_, depth_ - levels);
  }
  // Lists take the compact path only with this many levels left.
  static constexpr unsigned kCompactLevels = 8;
  void leave(unsigned levels) { depth_ += levels; }
  template <class F>
  bool level(F&& body) {
    if (!enter() || !body()) return false;
    leave();
    return true;
  }

  // ---- lists ----
  bool next_element(List& list, bool& more);
  bool after_element(List& list);

  // ---- containers ----
  // The elements of one comma-separated body up to `close`, left unread.
  template <class F>
  bool each_element(char close, F&& element);
  template <class F>
  bool sequence(F&& element);
  // Exactly `count` elements; element(i) reads the i-th.
  template <class F>
  bool tuple(std::size_t count, F&& element);
  template <class K, class V>
  bool map(K&& key, V&& value);
  // A record body, fields in any order; field(i) reads the value of fields[i].
  // Fields whose bit is set in `optional_fields` may be missing.
  template <class F>
  bool record(std::string_view name, std::span<const std::string_view> fields, std::uint32_t optional_fields,
              F&& field);
  template <class F>
  bool newtype(std::string_view name, F&& inner);
  template <class F>
  bool optional(bool& present, F&& inner);
  // variant(i) runs for the matched name; it reads the payload when the
  // variant's bit is set in `with_payload`, else nothing.
  template <class F>
  bool enumeration(std::span<const std::string_view> names, std::uint32_t with_payload, F&& variant);

  // Set while the payload of a newtype variant is read with
  // unwrap_variant_newtypes on: the payload stands without its own parentheses.
  bool newtype_variant = false;
  bool unwrap_newtypes = false;
  bool implicit_some = false;
  bool unwrap_variant_newtypes = false;

 // Blanks, a comma if one stands there, blanks.
  bool optional_comma();

 private:
  // Blanks and comments from a "/" on.
  bool skip_comments();
  bool header();
  bool finish();
  bool record_name(std::string_view name);
  bool struct_like();
  bool character();
  bool escape(std::string* out);
  bool starts_with(std::string_view literal) const {
    return static_cast<std::size_t>(end_ - p_) >= literal.size() && std::string_view(p_, literal.size()) == literal;
  }
  bool take_word(std::string_view word);
  // The identifier at the cursor, or the failure it would give; consumes only on success.
  std::optional<RonErrorKind> scan_identifier(std::string_view& name);

  const char* begin_;
  const char* p_;
  const char* end_;
  unsigned depth_ = kRonRecursionLimit;
  unsigned lowest_ = kRonRecursionLimit;
  std::optional<RonErrorKind> failure_;
  const char* failure_at_ = nullptr;
};

// ---- container templates ----

template <class F>
bool RonReader::each_element(char close, F&& element) {
  List list{close};
  for (;;) {
    bool more;
    if (!next_element(list, more)) return false;
    if (!more) return true;
    if (!element() || !after_element(list)) return false;
  }
}

template <class F>
bool RonReader::sequence(F&& element) {
  newtype_variant = false;
  if (!skip_blanks() || !expect('[', RonErrorKind::ExpectedSequence) || !enter() ||
      !each_element(']', [&] { return level(element); }))
    return false;
  leave();
  return expect(']', RonErrorKind::ExpectedSequence);
}

template <class Compact, class F>
bool RonReader::sequence(Compact&& compact, F&& element) {
  newtype_variant = false;
  if (!skip_blanks() || !expect('[', RonErrorKind::ExpectedSequence) || !enter()) return false;
  List list{']'};
  // Compact elements spend no levels; they nest far less deep than this.
  if (depth_ >= kCompactLevels && !unwrap_newtypes && !implicit_some && !unwrap_variant_newtypes) {
    for (;;) {
      const char* start = p_;
      if (at(']')) break;
      if (!compact()) {
        p_ = start;
        break;
      }
      if (take(',')) continue;
      if (!after_element(list)) return false;
      break;
    }
  }
  for (;;) {
    bool more;
    if (!next_element(list, more)) return false;
    if (!more) break;
    if (!level(element) || !after_element(list)) return false;
  }
  leave();
  return expect(']', RonErrorKind::ExpectedSequence);
}

template <class F>
bool RonReader::tuple(std::size_t count, F&& element) {
  if (!skip_blanks()) return false;
  const bool unwrapped = std::exchange(newtype_variant, false);
  if (!unwrapped && !expect('(', RonErrorKind::ExpectedRecord)) return false;
  if (!enter()) return false;
  List list{')'};
  for (std::size_t i = 0; i < count; ++i) {
    bool more;
    if (!next_element(list, more)) return false;
    if (!more) return fail(RonErrorKind::Length);
    if (!level([&] { return element(i); }) || !after_element(list)) return false;
  }
  leave();
  return skip_blanks() && (unwrapped || expect(')', RonErrorKind::RecordEnd));
}

template <class K, class V>
bool RonReader::map(K&& key, V&& value) {
  newtype_variant = false;
  if (!skip_blanks() || !expect('{', RonErrorKind::ExpectedMap) || !enter()) return false;
  if (!each_element('}', [&] {
        return level(key) && skip_blanks() && expect(':', RonErrorKind::MissingColon) && skip_blanks() &&
               level(value);
      }))
    return false;
  leave();
  return expect('}', RonErrorKind::ExpectedMap);
}

template <class F>
bool RonReader::record(std::string_view name, std::span<const std::string_view> fields,
                       std::uint32_t optional_fields, F&& field) {
  if (!newtype_variant && !record_name(name)) return false;
  if (!skip_blanks()) return false;
  const bool unwrapped = std::exchange(newtype_variant, false);
  if (!unwrapped && !expect('(', RonErrorKind::ExpectedRecord)) return false;
  if (!enter()) return false;
  std::uint32_t seen = 0;
  const bool read = each_element(')', [&] {
    std::string_view found;
    if (!enter() || !identifier(found)) return false;
    leave();
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != found) ++index;
    const bool known = index < fields.size();
    if (known && (seen >> index & 1)) return fail(RonErrorKind::DuplicateField);
    if (!skip_blanks() || !expect(':', RonErrorKind::MissingColon) || !skip_blanks()) return false;
    if (!known) return level([&] { return ignore_value(); });
    seen |= std::uint32_t{1} << index;
    return level([&] { return field(index); });
  });
  if (!read) return false;
  const std::uint32_t required = ((std::uint32_t{1} << fields.size()) - 1) & ~optional_fields;
  if ((seen & required) != required) return fail(RonErrorKind::MissingField);
  leave();
  return skip_blanks() && (unwrapped || expect(')', RonErrorKind::RecordEnd));
}

template <class F>
bool RonReader::newtype(std::string_view name, F&& inner) {
  if (unwrap_newtypes || newtype_variant) {
    newtype_variant = false;
    return level(inner);
  }
  return record_name(name) && skip_blanks() && expect('(', RonErrorKind::ExpectedRecord) && skip_blanks() &&
         level(inner) && optional_comma() && expect(')', RonErrorKind::RecordEnd);
}

template <class F>
bool RonReader::optional(bool& present, F&& inner) {
  if (!skip_blanks()) return false;
  if (starts_with("None")) {
    p_ += 4;
    present = false;
    return true;
  }
  if (starts_with("Some")) {
    p_ += 4;
    if (!skip_blanks()) return false;
    if (take('(')) {
      present = true;
      return skip_blanks() && level(inner) && optional_comma() && expect(')', RonErrorKind::OptionEnd);
    }
  }
  if (!implicit_some) return fail(RonErrorKind::ExpectedOption);
  present = true;
  return level(inner);
}

template <class F>
bool RonReader::enumeration(std::span<const std::string_view> names, std::uint32_t with_payload, F&& variant) {
  newtype_variant = false;
  if (!enter() || !skip_blanks()) return false;
  std::string_view found;
  if (!enter() || !identifier(found)) return false;
  leave();
  std::size_t index = 0;
  while (index < names.size() && names[index] != found) ++index;
  if (index == names.size()) return fail(RonErrorKind::UnknownVariant);
  if (with_payload >> index & 1) {
    if (!skip_blanks() || !expect('(', RonErrorKind::ExpectedRecord) || !skip_blanks()) return false;
    newtype_variant = unwrap_variant_newtypes;
    if (!level([&] { return variant(index); })) return false;
    newtype_variant = false;
    if (!optional_comma() || !expect(')', RonErrorKind::RecordEnd)) return false;
  } else if (!variant(index)) {
    return false;
  }
  leave();
  return true;
}

}  // namespace rozodudo
