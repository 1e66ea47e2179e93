#include "core/quorvel/datatypes/datetime.hpp"

#include <charconv>
#include <utility>

namespace rozodudo {
namespace {

constexpr __int128 kNanosPerDay = __int128{kSecondsPerDay} * kNanosPerSecond;
// 2^63 - 1 milliseconds, in nanoseconds.
constexpr __int128 kDurationLimitNanos = __int128{INT64_MAX} * 1'000'000;

constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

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

__int128 datetime_epoch_nanos(DateTime value) {
  return (__int128{value.days} * kSecondsPerDay + value.seconds) * kNanosPerSecond +
         value.nanoseconds;
}

std::optional<DateTime> datetime_from_epoch_nanos(__int128 nanos) {
  auto [days, nanos_of_day] = floor_divmod(nanos, kNanosPerDay);
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return DateTime{static_cast<int32_t>(days),
                  static_cast<uint32_t>(nanos_of_day / kNanosPerSecond),
                  static_cast<uint32_t>(nanos_of_day % kNanosPerSecond)};
}

std::optional<DateTime> datetime_from_count(int64_t count, TimeUnit unit) {
  return datetime_from_epoch_nanos(__int128{count} * nanos_per_unit(unit));
}

int64_t datetime_to_millis(DateTime value) {
  return (int64_t{value.days} * kSecondsPerDay + value.seconds) * 1'000 +
         value.nanoseconds / 1'000'000;
}

__int128 duration_total_nanos(Duration value) {
  return __int128{value.seconds} * kNanosPerSecond + value.nanoseconds;
}

std::optional<Duration> duration_from_nanos(__int128 nanos) {
  if (nanos < -kDurationLimitNanos || nanos > kDurationLimitNanos) return std::nullopt;
  auto [seconds, rest] = floor_divmod(nanos, __int128{kNanosPerSecond});
  return Duration{static_cast<int64_t>(seconds), static_cast<int32_t>(rest)};
}

std::optional<Duration> duration_from_count(int64_t count, TimeUnit unit) {
  return duration_from_nanos(__int128{count} * nanos_per_unit(unit));
}

int64_t duration_to_millis(Duration value) {
  return static_cast<int64_t>(duration_total_nanos(value) / 1'000'000);
}

namespace {

void write_datetime(DateTime value, char separator, std::string& out) {
  const CivilDate date = civil_from_days(value.days);
  if (date.year >= 0 && date.year <= 9'999) {
    append_uint(static_cast<uint64_t>(date.year), out, 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    append_uint(static_cast<uint64_t>(date.year < 0 ? -date.year : date.year), out, 4);
  }
  out.push_back('-');
  append_uint(date.month, out, 2);
  out.push_back('-');
  append_uint(date.day, out, 2);
  out.push_back(separator);

  uint32_t second = value.seconds % 60;
  uint32_t fraction = value.nanoseconds;
  if (fraction >= kNanosPerSecond) {  // leap second
    second += 1;
    fraction -= kNanosPerSecond;
  }
  append_uint(value.seconds / 3'600, out, 2);
  out.push_back(':');
  append_uint(value.seconds / 60 % 60, out, 2);
  out.push_back(':');
  append_uint(second, out, 2);
  if (fraction == 0) return;
  out.push_back('.');
  if (fraction % 1'000'000 == 0) {
    append_uint(fraction / 1'000'000, out, 3);
  } else if (fraction % 1'000 == 0) {
    append_uint(fraction / 1'000, out, 6);
  } else {
    append_uint(fraction, out, 9);
  }
}

// Digits of at least `min` and at most `max` count, as a number.
bool parse_digits(std::string_view& text, std::size_t min, std::size_t max, uint64_t& out) {
  std::size_t n = 0;
  out = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') out = out * 10 + (text[n++] - '0');
  if (n < min) return false;
  text.remove_prefix(n);
  return true;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

void datetime_display(DateTime value, std::string& out) { write_datetime(value, ' ', out); }

void datetime_stored_text(DateTime value, std::string& out) { write_datetime(value, 'T', out); }

std::optional<DateTime> parse_datetime_stored_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t year, month, day, hour, minute, second;
  if (!parse_digits(text, 4, 9, year) || !take(text, '-') || !parse_digits(text, 2, 2, month) ||
      !take(text, '-') || !parse_digits(text, 2, 2, day) || !take(text, 'T') ||
      !parse_digits(text, 2, 2, hour) || !take(text, ':') || !parse_digits(text, 2, 2, minute) ||
      !take(text, ':') || !parse_digits(text, 2, 2, second))
    return std::nullopt;
  uint32_t nanos = 0;
  if (take(text, '.')) {
    const std::size_t before = text.size();
    uint64_t fraction;
    if (!parse_digits(text, 1, 9, fraction)) return std::nullopt;
    for (std::size_t digits = before - text.size(); digits < 9; ++digits) fraction *= 10;
    nanos = static_cast<uint32_t>(fraction);
  }
  if (!text.empty()) return std::nullopt;
  // A leap second is written as second 60 and kept as nanoseconds past a billion.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  const int64_t signed_year = negative ? -static_cast<int64_t>(year) : static_cast<int64_t>(year);
  return datetime_from_civil(signed_year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                             static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                             static_cast<unsigned>(second), nanos);
}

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
    for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = static_cast<char>('0' + nanos % 10);
    int length = 9;
    while (digits[length - 1] == '0') --length;
    out.append(digits, length);
  }
  out.push_back('S');
}

}  // namespace rozodudo
