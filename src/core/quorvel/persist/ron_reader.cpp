/*
 * Reads RON text in one forward pass: a cursor moves through the bytes between begin_ and end_,
 * and each reader consumes its piece or returns false. The first failure is stored with its place
 * and is what error() later turns into a line and column, so callers only pass the false upward.
 * Two kinds of reader stay outside that rule: the compact number readers and scan_identifier
 * report a mismatch without storing a failure and leave the cursor where it was, so a caller can
 * try another reading. Header attributes set the extension flags, typed readers take the expected
 * values, and a recursive skipper steps over values nobody wants.
 */
#include "core/quorvel/persist/ron_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace rozodudo {
namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_identifier_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
constexpr bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
constexpr bool is_raw_identifier_char(char c) { return is_identifier_char(c) || c == '.' || c == '+' || c == '-'; }
// Takes hex letters and underscores whatever the base, so a number with a wrong digit is seized as
// one run and refused, instead of ending early at that digit.
constexpr bool is_integer_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '_';
}
constexpr bool is_float_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'E' || c == 'e' || c == '_';
}
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class Pred>
const char* run_end(const char* p, const char* end, Pred pred) {
  while (p < end && pred(*p)) ++p;
  return p;
}

// Expects a hex digit: any other character falls through to the last line and gives a meaningless
// number, so callers filter first.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A decimal floating-point literal: sign, digits and point with at least one
// digit, then an optional exponent with at least one digit.
bool is_float_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "1." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// Does not check the code point; escape() refuses surrogates and anything above 0x10FFFF before
// calling. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// header() compares by index into this list, so the order here must match the flags set there.
constexpr std::string_view kExtensions[] = {"unwrap_newtypes", "implicit_some", "unwrap_variant_newtypes"};

}  // namespace

// Keeps the first failure only, so an outer reader may call it again on the way out without hiding
// the real cause. The place is the cursor at the time of the call, so a caller that moves p_ first
// also moves the reported position. The result is false so that it can be returned directly.
bool RonReader::fail(RonErrorKind kind) {
  if (!failure_) {
    failure_ = kind;
    failure_at_ = p_;
  }
  return false;
}

std::optional<RonReadError> RonReader::error() const {
  if (!failure_) return std::nullopt;
  RonReadError error{*failure_, 1, 1};
  for (const char* c = begin_; c < failure_at_; ++c) {
    if (*c == '\n') {
      ++error.line;
      error.column = 1;
    } else {
      ++error.column;
    }
  }
  return error;
}

bool RonReader::skip_comments() {
  for (;;) {
    while (p_ < end_ && is_blank(*p_)) ++p_;
    if (p_ == end_ || *p_ != '/') return true;
    ++p_;
    if (p_ == end_) return fail(RonErrorKind::EndOfInput);
    if (*p_ == '/') {
      while (p_ < end_ && *p_ != '\n') ++p_;
    } else if (*p_ == '*') {
      ++p_;
      for (unsigned open = 1; open > 0;) {
        // Fewer than two characters cannot hold a closing mark, and the test also keeps the p_[1]
        // reads below inside the text.
        if (end_ - p_ < 2) {
          p_ = end_;
          return fail(RonErrorKind::UnclosedComment);
        }
        if (p_[0] == '/' && p_[1] == '*') {
          ++open;
          p_ += 2;
        } else if (p_[0] == '*' && p_[1] == '/') {
          --open;
          p_ += 2;
        } else {
          ++p_;
        }
      }
    } else {
      return fail(RonErrorKind::UnexpectedCharacter);
    }
  }
}

bool RonReader::optional_comma() {
  if (!skip_blanks()) return false;
  return !take(',') || skip_blanks();
}

bool RonReader::take_word(std::string_view word) {
  if (!starts_with(word)) return false;
  const char* after = p_ + word.size();
  // The word must end here: without this test "inf" would match the start of a name such as "info"
  // and leave "o" behind.
  if (after < end_ && is_identifier_char(*after)) return false;
  p_ = after;
  return true;
}

// Returns nothing on success and the kind of failure otherwise, without storing it or moving the
// cursor. That lets struct_like() and ignore_value() probe for a name and go on when there is
// none.
std::optional<RonErrorKind> RonReader::scan_identifier(std::string_view& name) {
  if (p_ == end_) return RonErrorKind::EndOfInput;
  const char first = *p_;
  if (!is_identifier_start(first)) {
    return is_raw_identifier_char(first) ? RonErrorKind::RawIdentifier : RonErrorKind::Identifier;
  }
  if (first == 'r') {
    if (p_ + 1 == end_) return RonErrorKind::EndOfInput;
    // An r before a quote opens a raw string, so it is no name; ignore_value() relies on this
    // refusal to reach its string case.
    if (p_[1] == '"') return RonErrorKind::Identifier;
    if (p_[1] == '#') {
      if (p_ + 2 == end_ || !is_raw_identifier_char(p_[2])) return RonErrorKind::Identifier;
      const char* end = run_end(p_ + 2, end_, is_raw_identifier_char);
      // The name leaves out the "r#" prefix, so r#a-b yields "a-b".
      name = std::string_view(p_ + 2, static_cast<std::size_t>(end - p_ - 2));
      p_ = end;
      return std::nullopt;
    }
  }
  const char* end = run_end(p_, end_, is_identifier_char);
  // The raw run goes on past the plain one only through ".", "+" or "-".
  if (end < end_ && is_raw_identifier_char(*end)) return RonErrorKind::RawIdentifier;
  name = std::string_view(p_, static_cast<std::size_t>(end - p_));
  p_ = end;
  return std::nullopt;
}

bool RonReader::identifier(std::string_view& name) {
  if (const auto failed = scan_identifier(name)) return fail(*failed);
  return true;
}

bool RonReader::record_name(std::string_view name) {
  if (!skip_blanks()) return false;
  // The name is optional: when nothing that could belong to one follows, the record is accepted
  // unnamed and the cursor stays at its body.
  if (p_ == end_ || !is_identifier_char(*p_)) return true;
  std::string_view found;
  if (scan_identifier(found)) return fail(RonErrorKind::ExpectedRecord);
  return found == name || fail(RonErrorKind::RecordName);
}

// Reads an optional base prefix, then digits with underscores skipped. Example: "0x1F" sets base
// 16 and goes 1, then 1 * 16 + 15 = 31. In "0b12" the digit 2 is not below base 2, so the read
// fails with the cursor on it. The value is written only on success.
bool RonReader::unsigned_integer(std::uint64_t& value, std::uint64_t max) {
  unsigned base = 10;
  if (end_ - p_ >= 2 && p_[0] == '0' && (p_[1] == 'x' || p_[1] == 'o' || p_[1] == 'b')) {
    base = p_[1] == 'x' ? 16 : p_[1] == 'o' ? 8 : 2;
    p_ += 2;
  }
  const char* end = run_end(p_, end_, is_integer_char);
  if (end == p_) return fail(RonErrorKind::ExpectedInteger);
  if (*p_ == '_') return fail(RonErrorKind::LeadingUnderscore);
  std::uint64_t total = 0;
  for (; p_ < end; ++p_) {
    if (*p_ == '_') continue;
    const unsigned digit = static_cast<unsigned>(digit_value(*p_));
    if (digit >= base) return fail(RonErrorKind::ExpectedInteger);
    // Overflow of 64 bits is tested before the caller's maximum, since a wrapped total could look
    // small enough to pass.
    if (__builtin_mul_overflow(total, std::uint64_t{base}, &total) || __builtin_add_overflow(total, digit, &total) ||
        total > max)
      return fail(RonErrorKind::IntegerOutOfRange);
  }
  value = total;
  return true;
}

bool RonReader::signed_integer(std::int64_t& value, std::int64_t min, std::int64_t max) {
  if (p_ == end_) return fail(RonErrorKind::EndOfInput);
  const bool negative = *p_ == '-';
  if (negative || *p_ == '+') ++p_;
  // The largest magnitude allowed for this sign. Negating in unsigned arithmetic avoids the signed
  // overflow that -INT64_MIN would cause: INT64_MIN gives 2^63, and a min of -128 gives 128.
  const std::uint64_t limit =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude;
  if (!unsigned_integer(magnitude, limit)) return false;
  value = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// The short path for plain decimal numbers. False means only that it did not take the number:
// nothing is stored and the cursor has not moved, so the caller can turn to unsigned_integer(),
// which also names the error when there is one.
bool RonReader::compact_unsigned(std::uint64_t& value, std::uint64_t max) {
  const char* p = p_;
  std::uint64_t total = 0;
  // Nineteen digits cannot overflow; longer numbers, prefixes and underscores
  // are read in general.
  const char* limit = end_ - p > 19 ? p + 19 : end_;
  while (p < limit && is_digit(*p)) total = total * 10 + static_cast<std::uint64_t>(*p++ - '0');
  // A following integer character means the number is not finished: a twentieth digit, an
  // underscore, or the b of "0b1". The x and o prefixes need their own tests as they are not
  // integer characters; without them "0x10" would be read as 0.
  if (p == p_ || (p < end_ && (is_integer_char(*p) || *p == 'x' || *p == 'o')) || total > max) return false;
  value = total;
  p_ = p;
  return true;
}

bool RonReader::compact_signed(std::int64_t& value, std::int64_t min, std::int64_t max) {
  const char* start = p_;
  const bool negative = take('-');
  const std::uint64_t limit =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude;
  if (!compact_unsigned(magnitude, limit)) {
    // The minus sign may already be taken, so the cursor goes back for the general reader to see
    // the whole number.
    p_ = start;
    return false;
  }
  value = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool RonReader::compact_float(double& value) {
  const char* digits = p_ < end_ && *p_ == '-' ? p_ + 1 : p_;
  if (digits == end_ || !is_digit(*digits)) return false;  // inf, NaN, signs and bare points in general
  const char* end = run_end(p_, end_, is_float_char);
  const std::string_view run(p_, static_cast<std::size_t>(end - p_));
  if (run.find('_') != std::string_view::npos || !is_float_literal(run)) return false;
  const auto parsed = std::from_chars(run.data(), end, value);
  // A number out of double's range is also left to float64(), which has an answer for it.
  if (parsed.ec != std::errc() || parsed.ptr != end) return false;
  p_ = end;
  return true;
}

bool RonReader::float64(double& value) {
  // The special words come first because their letters are not float characters and would leave an
  // empty run below.
  for (const auto& [word, special] : {std::pair{"inf", HUGE_VAL}, {"+inf", HUGE_VAL}, {"-inf", -HUGE_VAL},
                                      {"NaN", NAN}, {"+NaN", NAN}, {"-NaN", -NAN}}) {
    if (take_word(word)) {
      value = special;
      return true;
    }
  }
  const char* end = run_end(p_, end_, is_float_char);
  const std::string_view run(p_, static_cast<std::size_t>(end - p_));
  if (run.find('_') != std::string_view::npos) return fail(RonErrorKind::FloatUnderscore);
  if (!is_float_literal(run)) return fail(RonErrorKind::Float);
  // std::from_chars does not accept a leading plus. Calling front() is fine here, as a literal
  // that passed the check has at least one digit.
  const std::string_view digits = run.front() == '+' ? run.substr(1) : run;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // std::from_chars leaves the value unset when out of range, so strtod supplies it: infinity for
  // "1e999", zero or a tiny number for "1e-999". The copy gives strtod the terminating null that
  // the view lacks.
  if (parsed.ec == std::errc::result_out_of_range) value = std::strtod(std::string(digits).c_str(), nullptr);
  p_ = end;
  return true;
}

bool RonReader::boolean(bool& value) {
  if (starts_with("true")) {
    p_ += 4;
    value = true;
  } else if (starts_with("false")) {
    p_ += 5;
    value = false;
  } else {
    return fail(RonErrorKind::ExpectedBoolean);
  }
  return true;
}

// After the backslash; appends the character to `out` when given.
bool RonReader::escape(std::string* out) {
  if (p_ == end_) return fail(RonErrorKind::EndOfInput);
  int simple = -1;
  switch (*p_) {
    case '"': simple = '"'; break;
    case '\'': simple = '\''; break;
    case '\\': simple = '\\'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case '0': simple = 0; break;
    case 'u': break;
    default: return fail(RonErrorKind::Escape);
  }
  ++p_;
  if (simple >= 0) {
    if (out) *out += static_cast<char>(simple);
    return true;
  }
  if (!take('{')) return fail(RonErrorKind::Escape);
  std::uint32_t code_point = 0;
  unsigned digits = 0;
  while (p_ < end_ && *p_ != '}' && digits < 6) {
    const char c = *p_;
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail(RonErrorKind::Escape);
    code_point = code_point * 16 + static_cast<std::uint32_t>(digit_value(c));
    ++digits;
    ++p_;
  }
  if (digits == 0 || !take('}')) return fail(RonErrorKind::Escape);
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return fail(RonErrorKind::Escape);
  if (out) append_utf8(*out, code_point);
  return true;
}

bool RonReader::string(std::string& value) {
  value.clear();
  if (take('"')) {
    for (;;) {
      const char* plain = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      value.append(plain, static_cast<std::size_t>(p_ - plain));
      if (p_ == end_) return fail(RonErrorKind::StringEnd);
      // Steps past the quote or the backslash either way; escape() expects to start just after the
      // backslash.
      if (*p_++ == '"') return true;
      if (!escape(&value)) return false;
    }
  }
  if (!take('r')) return fail(RonErrorKind::ExpectedString);
  std::size_t hashes = 0;
  while (take('#')) ++hashes;
  if (!take('"')) return fail(RonErrorKind::ExpectedString);
  for (const char* c = p_; c < end_; ++c) {
    // A raw string ends at a quote followed by as many hashes as opened it, and the length test
    // comes first so that the view below stays inside the text. Example: in r#"a"b"# the quote
    // before b has no hash after it, so the value is a"b. With no hashes the first quote ends it.
    if (*c != '"' || static_cast<std::size_t>(end_ - c - 1) < hashes) continue;
    if (std::string_view(c + 1, hashes).find_first_not_of('#') != std::string_view::npos) continue;
    value.assign(p_, static_cast<std::size_t>(c - p_));
    p_ = c + 1 + hashes;
    return true;
  }
  p_ = end_;
  return fail(RonErrorKind::StringEnd);
}

bool RonReader::character() {
  ++p_;  // the opening quote
  if (p_ == end_) return fail(RonErrorKind::ExpectedCharacter);
  if (*p_ == '\\') {
    ++p_;
    // With no output string the escape is still fully checked; only its character is dropped.
    if (!escape(nullptr)) return false;
  } else {
    // One UTF-8 encoded character: its lead byte, then its continuation bytes.
    ++p_;
    while (p_ < end_ && (static_cast<unsigned char>(*p_) & 0xC0) == 0x80) ++p_;
  }
  return take('\'') || fail(RonErrorKind::ExpectedCharacter);
}

// Decides whether another element follows, without consuming the closing character. An element may
// start only while had_comma is set: in "[1, 2]" the comma admits 2, and after 2 only the bracket
// is accepted. "[1 2]" is therefore a missing comma, while the trailing comma in "[1,]" is fine.
bool RonReader::next_element(List& list, bool& more) {
  if (!skip_blanks()) return false;
  if (p_ == end_) return fail(RonErrorKind::EndOfInput);
  if (list.had_comma) {
    more = *p_ != list.close;
    return true;
  }
  more = false;
  return *p_ == list.close || fail(RonErrorKind::MissingComma);
}

bool RonReader::after_element(List& list) {
  if (!skip_blanks()) return false;
  list.had_comma = take(',');
  return !list.had_comma || skip_blanks();
}

bool RonReader::struct_like() {
  // Look ahead without consuming: "(" then a name then ":" opens a record body.
  const char* start = p_;
  if (!skip_blanks()) return false;
  // A name without a body is complete as it stands, like a bare enum variant.
  if (!at('(')) return true;
  ++p_;
  bool is_record = false;
  if (skip_blanks()) {
    std::string_view name;
    // "(a: 1)" is a record, while "(Some(1))" has a name but no colon after it and is read as a
    // tuple. A failed scan means a tuple too and stores no failure.
    if (!scan_identifier(name) && skip_blanks()) is_record = at(':');
  }
  // Skipping blanks during the look-ahead can store a real failure, such as an unclosed comment,
  // and that must not be read past.
  if (failure_) return false;
  p_ = start;
  if (!skip_blanks() || !take('(') || !enter()) return false;
  const bool read = each_element(')', [&] {
    std::string_view name;
    if (is_record && (!level([&] { return identifier(name); }) || !skip_blanks() ||
                      !expect(':', RonErrorKind::MissingColon) || !skip_blanks()))
      return false;
    return level([&] { return ignore_value(); });
  });
  if (!read) return false;
  leave();
  return expect(')', RonErrorKind::RecordEnd);
}

// Steps over one value of unknown type, calling itself for nested ones. The order matters: true,
// Some, None, inf and NaN also scan as names, so they are tried before scan_identifier(), and a
// name found there may carry a body. Only when no name is present does the next character choose
// the form.
bool RonReader::ignore_value() {
  newtype_variant = false;
  if (!skip_blanks()) return false;
  if (take_word("true") || take_word("false")) return true;
  // Tested by hand rather than with take_word(), which would consume the word; optional() starts
  // with the cursor still on it.
  if (starts_with("Some") && !(p_ + 4 < end_ && is_identifier_char(p_[4]))) {
    bool present;
    return optional(present, [&] { return ignore_value(); });
  }
  if (take_word("None")) return true;
  if (starts_with("()")) {
    p_ += 2;
    return true;
  }
  if (take_word("inf") || take_word("-inf") || take_word("NaN")) return true;
  std::string_view name;
  if (!scan_identifier(name)) return struct_like();
  if (p_ == end_) return fail(RonErrorKind::EndOfInput);
  switch (const char c = *p_) {
    case '(':
      return struct_like();
    case '[':
      return sequence([&] { return ignore_value(); });
    case '{':
      return map([&] { return ignore_value(); }, [&] { return ignore_value(); });
    case '.': {
      double unused;
      return float64(unused);
    }
    case '"':
    case 'r': {
      std::string unused;
      return string(unused);
    }
    case '\'':
      return character();
    default:
      if (!is_digit(c) && c != '+' && c != '-') return fail(RonErrorKind::UnexpectedCharacter);
      const bool sign = c == '+' || c == '-';
      const char* digits = p_ + (sign ? 1 : 0);
      // The number is a float when float characters reach further than integer ones: for "1.5" the
      // runs are 3 and 1, for "12" both are 2 and it is read as an integer.
      if (run_end(digits, end_, is_float_char) - digits > run_end(digits, end_, is_integer_char) - digits) {
        double unused;
        return float64(unused);
      }
      if (sign) {
        std::int64_t unused;
        return signed_integer(unused, INT64_MIN, INT64_MAX);
      }
      std::uint64_t unused;
      return unsigned_integer(unused, UINT64_MAX);
  }
}

bool RonReader::header() {
  if (!skip_blanks()) return false;
  while (at('#')) {
    // The opening is matched piece by piece because blanks may stand between any two of its parts.
    for (const char* literal : {"#", "!", "[", "enable", "("}) {
      if (!starts_with(literal)) return fail(RonErrorKind::Attribute);
      p_ += std::char_traits<char>::length(literal);
      if (!skip_blanks()) return false;
    }
    for (;;) {
      std::string_view name;
      if (!identifier(name)) return false;
      if (name == kExtensions[0]) {
        unwrap_newtypes = true;
      } else if (name == kExtensions[1]) {
        implicit_some = true;
      } else if (name == kExtensions[2]) {
        unwrap_variant_newtypes = true;
      } else {
        return fail(RonErrorKind::UnknownExtension);
      }
      if (!skip_blanks()) return false;
      const bool comma = take(',');
      if (!skip_blanks()) return false;
      const bool name_follows = p_ < end_ && is_identifier_char(*p_);
      if (!comma && name_follows) return fail(RonErrorKind::MissingComma);
      // A comma with no name after it is a trailing one and ends the list just as a missing comma
      // does.
      if (!comma || !name_follows) break;
    }
    // If skipping blanks failed here, its own failure is already stored and fail() keeps that one.
    if (!skip_blanks() || !take(')') || !skip_blanks() || !take(']')) return fail(RonErrorKind::AttributeEnd);
    if (!skip_blanks()) return false;
  }
  return true;
}

// Call after the last value: without it, text left behind the value would go unnoticed.
bool RonReader::finish() {
  if (!skip_blanks()) return false;
  return p_ == end_ || fail(RonErrorKind::TrailingCharacters);
}

}  // namespace rozodudo
