/*
 * Turns a date-time into its stored text and parses that text back. Writing appends each field to
 * a fixed buffer; parsing moves a cursor once from left to right and returns a fixed message at
 * the first failure. Both directions treat a leap second as second 59 with a full extra second in
 * the nanoseconds, so they have to change together.
 */
#include "core/quorvel/persist/stored_datetime.hpp"

#include <charconv>
#include <cstdint>

namespace rozodudo {
namespace {

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalidCharacters = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailingInput = "trailing input";

// Appends without checking for room, so the whole text has to fit in the 40 bytes of
// StoredDateTimeText.
class TextBuilder {
 public:
  explicit TextBuilder(StoredDateTimeText& out) : out_(out) {}
  void put(char c) { out_.bytes[out_.size++] = c; }
  void number(std::uint64_t value, int digits) {
    char buffer[24];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    // Zeros fill up to `digits`; a longer number is written whole, so 10000 with 4 digits keeps
    // all five.
    for (int pad = digits - static_cast<int>(end - buffer); pad > 0; --pad) put('0');
    for (char* p = buffer; p != end; ++p) put(*p);
  }

 private:
  StoredDateTimeText& out_;
};

class TextParser {
 public:
  explicit TextParser(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return at_ == end_; }
  bool peek(char c) const { return at_ != end_ && *at_ == c; }
  const char* expect(char c) {
    if (at_ == end_) return kPrematureEnd;
    if (*at_ != c) return kInvalidCharacters;
    ++at_;
    return nullptr;
  }
  // Between `least` and `most` decimal digits; `read` tells how many were taken.
  const char* digits(int least, int most, std::uint64_t& value, int* read = nullptr) {
    value = 0;
    int n = 0;
    while (at_ != end_ && n < most && *at_ >= '0' && *at_ <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*at_++ - '0');
      ++n;
    }
    if (read) *read = n;
    if (n >= least) return nullptr;
    // Running out of text and meeting a wrong character are reported as different failures.
    return at_ == end_ ? kPrematureEnd : kInvalidCharacters;
  }

 private:
  const char* at_;
  const char* end_;
};

#define RZ_STEP(expr)                          \
  do {                                         \
    if (const char* failure_ = (expr)) return Err{failure_}; \
  } while (0)

}  // namespace

StoredDateTimeText stored_datetime_text(DateTime value) {
  StoredDateTimeText text;
  TextBuilder out(text);
  const CivilDate date = datetime_date(value);
  if (date.year >= 0 && date.year <= 9999) {
    out.number(static_cast<std::uint64_t>(date.year), 4);
  } else {
    // The sign lets the parser take more than four year digits: 10000 becomes +10000, and -5
    // becomes -0005.
    out.put(date.year < 0 ? '-' : '+');
    out.number(static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  }
  out.put('-');
  out.number(date.month, 2);
  out.put('-');
  out.number(date.day, 2);
  out.put('T');
  // 23:59:59 with 1'500'000'000 nanoseconds prints as 23:59:60.500.
  const bool leap = value.nanoseconds >= kNanosPerSecond;
  const std::uint32_t nanos = leap ? value.nanoseconds - kNanosPerSecond : value.nanoseconds;
  out.number(value.seconds / 3600, 2);
  out.put(':');
  out.number(value.seconds / 60 % 60, 2);
  out.put(':');
  out.number(value.seconds % 60 + (leap ? 1 : 0), 2);
  if (nanos != 0) {
    out.put('.');
    // The shortest exact width wins: 250'000 nanoseconds give .000250, while 1'500 need all nine
    // digits, .000001500.
    if (nanos % 1'000'000 == 0) out.number(nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0) out.number(nanos / 1'000, 6);
    else out.number(nanos, 9);
  }
  return text;
}

Result<DateTime, const char*> parse_stored_datetime(std::string_view text) {
  TextParser in(text);
  bool negative = false;
  const bool signed_year = in.peek('+') || in.peek('-');
  if (signed_year) {
    negative = in.peek('-');
    RZ_STEP(in.expect(negative ? '-' : '+'));
  }
  std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  // Without a sign exactly four digits are taken, so "10000-01-01" fails at the fifth digit, where
  // '-' is expected.
  RZ_STEP(in.digits(4, signed_year ? 9 : 4, year));
  RZ_STEP(in.expect('-'));
  RZ_STEP(in.digits(2, 2, month));
  RZ_STEP(in.expect('-'));
  RZ_STEP(in.digits(2, 2, day));
  RZ_STEP(in.expect('T'));
  RZ_STEP(in.digits(2, 2, hour));
  RZ_STEP(in.expect(':'));
  RZ_STEP(in.digits(2, 2, minute));
  RZ_STEP(in.expect(':'));
  RZ_STEP(in.digits(2, 2, second));
  if (in.peek('.')) {
    RZ_STEP(in.expect('.'));
    int read = 0;
    RZ_STEP(in.digits(1, 9, fraction, &read));
    // Scales the digits read to nanoseconds: ".5" reads one digit and is multiplied by ten eight
    // times, giving 500'000'000.
    for (; read < 9; ++read) fraction *= 10;
  }
  if (!in.at_end()) return Err{kTrailingInput};
  // Second 60 is the leap second after second 59.
  if (second == 60) {
    second = 59;
    fraction += kNanosPerSecond;
  }
  const std::int64_t signed_year_value = negative ? -static_cast<std::int64_t>(year) : static_cast<std::int64_t>(year);
  auto value = datetime_from_civil(signed_year_value, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                   static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), static_cast<std::uint32_t>(fraction));
  // Until here only digit counts were checked; a month of 13 gets this far.
  if (!value) return Err{kOutOfRange};
  return *value;
}

#undef RZ_STEP

}  // namespace rozodudo
