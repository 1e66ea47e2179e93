/*
 * Converts date-times and durations between their split fields, counts of time units and text.
 * Counts pass through 128-bit nanoseconds, so the arithmetic is exact and the range is checked
 * before anything is narrowed into a field. Floor division keeps the sub-second and time-of-day
 * parts non-negative on both sides of the epoch. For text, a builder fills a fixed buffer and a
 * parser walks the input, stopping at the first failed step; parsed fields then go through the
 * same checked construction as any other civil date.
 */
#include "core/quorvel/datatypes/datetime.hpp"

#include <charconv>
#include <utility>

namespace rozodudo {
namespace {

// Held as __int128 because floor_divmod deduces a single type from both of its arguments.
constexpr __int128 kNanosPerDay = __int128{kSecondsPerDay} * kNanosPerSecond;
// 2^63 - 1 milliseconds, in nanoseconds.
constexpr __int128 kDurationLimitNanos = __int128{INT64_MAX} * 1'000'000;

constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month indexes the table, so it must already be 1 to 12.
constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

constexpr int64_t nanos_per_unit(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return kNanosPerSecond;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    case TimeUnit::Nanosecond: return 1;
  }
  return 1;
}

// Floor division and the matching non-negative remainder.
template <class T>
constexpr std::pair<T, T> floor_divmod(T value, T divisor) {
  T quotient = value / divisor;
  T remainder = value % divisor;
  // C++ division truncates toward zero, so a negative remainder is moved up by one divisor. One
  // nanosecond before the epoch, divided by a day, goes from (0, -1) to (-1, 86,399,999,999,999).
  // This holds for positive divisors only.
  if (remainder < 0) {
    quotient -= 1;
    remainder += divisor;
  }
  return {quotient, remainder};
}

void append_uint(uint64_t value, std::string& out, int min_digits = 1) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  for (int pad = min_digits - static_cast<int>(end - buffer); pad > 0; --pad) out.push_back('0');
  out.append(buffer, end);
}

}  // namespace

std::optional<DateTime> datetime_from_civil(int64_t year, unsigned month, unsigned day,
                                            unsigned hour, unsigned minute, unsigned second,
                                            uint32_t nanosecond) {
  // The month is tested before days_in_month runs, and short-circuiting keeps a bad month from
  // reaching its table.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Only the last second of a minute can carry a leap second.
  if (nanosecond >= (second == 59 ? 2 * kNanosPerSecond : kNanosPerSecond)) return std::nullopt;
  return DateTime{static_cast<int32_t>(days_from_civil(year, month, day)),
                  hour * 3'600 + minute * 60 + second, nanosecond};
}

CivilDate datetime_date(DateTime value) { return civil_from_days(value.days); }

// A leap second loses its identity here: 23:59:59 with 1,500,000,000 nanoseconds gives the same
// count as 00:00:00.5 of the next day, and datetime_from_epoch_nanos returns the latter.
__int128 datetime_epoch_nanos(DateTime value) {
  return (__int128{value.days} * kSecondsPerDay + value.seconds) * kNanosPerSecond +
         value.nanoseconds;
}

std::optional<DateTime> datetime_from_epoch_nanos(__int128 nanos) {
  auto [days, nanos_of_day] = floor_divmod(nanos, kNanosPerDay);
  // Must come before the cast to int32_t, which would otherwise cut a large day number down to a
  // wrong date.
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return DateTime{static_cast<int32_t>(days),
                  static_cast<uint32_t>(nanos_of_day / kNanosPerSecond),
                  static_cast<uint32_t>(nanos_of_day % kNanosPerSecond)};
}

// The count is widened before multiplying, since a large count of seconds times 1,000,000,000 does
// not fit 64 bits.
std::optional<DateTime> datetime_from_count(int64_t count, TimeUnit unit) {
  return datetime_from_epoch_nanos(__int128{count} * nanos_per_unit(unit));
}

// Only the day number can be negative, so truncating the nanoseconds still yields the floor: day
// -1, second 86,399 and 999,999,999 ns give -1,000 + 999 = -1.
int64_t datetime_to_millis(DateTime value) {
  return (int64_t{value.days} * kSecondsPerDay + value.seconds) * 1'000 +
         value.nanoseconds / 1'000'000;
}

__int128 duration_total_nanos(Duration value) {
  return __int128{value.seconds} * kNanosPerSecond + value.nanoseconds;
}

// Checking the limit first guarantees that the seconds fit int64_t. For example, -1,500,000,000 ns
// becomes -2 seconds plus 500,000,000 ns.
std::optional<Duration> duration_from_nanos(__int128 nanos) {
  if (nanos < -kDurationLimitNanos || nanos > kDurationLimitNanos) return std::nullopt;
  auto [seconds, rest] = floor_divmod(nanos, __int128{kNanosPerSecond});
  return Duration{static_cast<int64_t>(seconds), static_cast<int32_t>(rest)};
}

std::optional<Duration> duration_from_count(int64_t count, TimeUnit unit) {
  return duration_from_nanos(__int128{count} * nanos_per_unit(unit));
}

// Unlike datetime_to_millis, this divides the signed total, so -1.5 ms gives -1 and not -2.
int64_t duration_to_millis(Duration value) {
  return static_cast<int64_t>(duration_total_nanos(value) / 1'000'000);
}

void datetime_display(DateTime value, std::string& out) { out.append(datetime_text(value, ' ').view()); }

void duration_display(Duration value, std::string& out) {
  if (value.seconds == 0 && value.nanoseconds == 0) {
    out += "P0D";
    return;
  }
  // Unsigned negation keeps even an out-of-range seconds field defined.
  uint64_t seconds = static_cast<uint64_t>(value.seconds);
  uint32_t nanos = static_cast<uint32_t>(value.nanoseconds);
  if (value.seconds < 0) {
    out.push_back('-');
    if (nanos != 0) {
      // The stored fraction counts up from the floor, so the magnitude has one second less and the
      // complement of the fraction: -2 s plus 500,000,000 ns turns into 1 s and 500,000,000 ns,
      // printed as -PT1.5S.
      seconds = ~seconds;  // -s - 1
      nanos = kNanosPerSecond - nanos;
    } else {
      seconds = 0 - seconds;
    }
  }
  out += "PT";
  append_uint(seconds, out);
  if (nanos != 0) {
    out.push_back('.');
    char digits[9];
    // Filled from the right so that leading zeros survive: 5,000,000 ns becomes 005000000 and is
    // trimmed to 005. The trim loop stops because a non-zero fraction has a non-zero digit.
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    int length = 9;
    while (digits[length - 1] == '0') --length;
    out.append(digits, length);
  }
  out.push_back('S');
}

namespace {

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalidCharacters = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailingInput = "trailing input";

// Appends to a caller's DateTimeText, which must outlive it. No capacity check is made; the
// longest text of an in-range date-time is 32 characters, within the 40 available.
class TextBuilder {
 public:
  explicit TextBuilder(DateTimeText& out) : out_(out) {}
  void put(char c) { out_.bytes[out_.size++] = c; }
  void number(std::uint64_t value, int digits) {
    char buffer[24];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    for (int pad = digits - static_cast<int>(end - buffer); pad > 0; --pad) put('0');
    for (char* p = buffer; p != end; ++p) put(*p);
  }

 private:
  DateTimeText& out_;
};

// A cursor over borrowed text. Its reading steps return null on success and a fixed message on
// failure, the form RZ_STEP expects.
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
    return at_ == end_ ? kPrematureEnd : kInvalidCharacters;
  }

 private:
  const char* at_;
  const char* end_;
};

// Leaves the enclosing function with the step's message, so it only works where the return type
// can be built from Err. The expression is evaluated once, which matters because steps advance the
// cursor.
#define RZ_STEP(expr)                          \
  do {                                         \
    if (const char* failure_ = (expr)) return Err{failure_}; \
  } while (0)

}  // namespace

DateTimeText datetime_text(DateTime value, char separator) {
  DateTimeText text;
  TextBuilder out(text);
  const CivilDate date = datetime_date(value);
  if (date.year >= 0 && date.year <= 9999) {
    out.number(static_cast<std::uint64_t>(date.year), 4);
  } else {
    // The sign tells the parser that more than four digits may follow: year 10000 is written
    // +10000, and year -5 is written -0005.
    out.put(date.year < 0 ? '-' : '+');
    out.number(static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  }
  out.put('-');
  out.number(date.month, 2);
  out.put('-');
  out.number(date.day, 2);
  out.put(separator);
  // A leap second is stored as second 59 with an extra 1,000,000,000 ns; the surplus is taken off
  // here and shown as second 60.
  const bool leap = value.nanoseconds >= kNanosPerSecond;
  const std::uint32_t nanos = leap ? value.nanoseconds - kNanosPerSecond : value.nanoseconds;
  out.number(value.seconds / 3600, 2);
  out.put(':');
  out.number(value.seconds / 60 % 60, 2);
  out.put(':');
  out.number(value.seconds % 60 + (leap ? 1 : 0), 2);
  if (nanos != 0) {
    out.put('.');
    // Picks the shortest of the three widths that loses nothing: 250,000,000 ns gives 250, 5,000
    // ns gives 000005 and 1,500 ns gives 000001500.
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
  // Without a sign a fifth digit is left unread, and the following '-' step reports it as an
  // invalid character.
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
    // Scales the digits read to nanoseconds: .25 reads as 25 with two digits, and seven more
    // factors of ten make 250,000,000.
    for (; read < 9; ++read) fraction *= 10;
  }
  if (!in.at_end()) return Err{kTrailingInput};
  // Second 60 is the leap second after second 59.
  if (second == 60) {
    // Folded back into the stored form, so 23:59:60.5 becomes second 59 with 1,500,000,000 ns.
    // Seconds 61 to 99 are left alone and fail the range check below.
    second = 59;
    fraction += kNanosPerSecond;
  }
  const std::int64_t signed_year_value = negative ? -static_cast<std::int64_t>(year) : static_cast<std::int64_t>(year);
  auto value = datetime_from_civil(signed_year_value, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                   static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), static_cast<std::uint32_t>(fraction));
  // The steps above check only the shape of the text; a month 13 or a 30 February is first refused
  // here.
  if (!value) return Err{kOutOfRange};
  return *value;
}

#undef RZ_STEP

}  // namespace rozodudo
