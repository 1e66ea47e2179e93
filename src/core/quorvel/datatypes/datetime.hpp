#pragma once
// Naive date-times and durations over the full range of the record's values
// (years -262143 to 262142). The calendar types of <chrono> stop at +/-32,767
// years, so the civil conversions are our own.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/result.hpp"

namespace rozodudo {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kSecondsPerDay = 86'400;

// Unit of a timestamp or duration count in a table column.
enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

constexpr CivilDate civil_from_days(int64_t days) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t day_of_era = days - era * 146'097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{year_of_era + era * 400 + (month <= 2), month, day};
}

inline constexpr int64_t kMinYear = -262'143;
inline constexpr int64_t kMaxYear = 262'142;
inline constexpr int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
inline constexpr int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);

// A calendar date-time without time zone. Field order is chronological order.
struct DateTime {
  int32_t days = 0;          // since 1970-01-01, within [kMinDays, kMaxDays]
  uint32_t seconds = 0;      // of the day, 0..86,399
  uint32_t nanoseconds = 0;  // 0..999,999,999; a leap second holds 1,000,000,000 or more

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Normalised: nanoseconds are 0..999,999,999 also for negative durations, and the
// magnitude never exceeds 2^63 - 1 milliseconds. Field order is the order.
struct Duration {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

inline constexpr Duration kMinDuration{-9'223'372'036'854'776, 193'000'000};
inline constexpr Duration kMaxDuration{9'223'372'036'854'775, 807'000'000};

// Checked construction; none when a field is out of its range.
std::optional<DateTime> datetime_from_civil(int64_t year, unsigned month, unsigned day,
                                            unsigned hour, unsigned minute, unsigned second,
                                            uint32_t nanosecond = 0);
CivilDate datetime_date(DateTime value);

// Nanoseconds since 1970-01-01 00:00:00 (a leap second counts into the next second).
__int128 datetime_epoch_nanos(DateTime value);
// None outside the DateTime range.
std::optional<DateTime> datetime_from_epoch_nanos(__int128 nanos);
// A count of units since the epoch, split by floor division; none outside the range.
std::optional<DateTime> datetime_from_count(int64_t count, TimeUnit unit);
// Milliseconds since the epoch, the floor of the exact count.
int64_t datetime_to_millis(DateTime value);

__int128 duration_total_nanos(Duration value);
// Whole seconds by floor division, non-negative nanoseconds; none outside the range.
std::optional<Duration> duration_from_nanos(__int128 nanos);
std::optional<Duration> duration_from_count(int64_t count, TimeUnit unit);
// Whole milliseconds, truncated toward zero.
int64_t duration_to_millis(Duration value);

// Text forms: "2024-01-31 12:00:00.500", "-PT1.5S".
void datetime_display(DateTime value, std::string& out);
void duration_display(Duration value, std::string& out);

// The text of a date-time, also the stored form of both files with 'T' as the
// separator: "2024-01-31T12:00:00.250", a year outside 0..9999 signed and at
// least five characters, a fraction of 3, 6 or 9 digits only when not zero, a
// leap second as second 60. Long enough for the widest year and nine digits.
struct DateTimeText {
  char bytes[40];
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
DateTimeText datetime_text(DateTime value, char separator = 'T');
// Reads the stored text back (1 to 9 fraction digits); the failure is a fixed description.
Result<DateTime, const char*> parse_stored_datetime(std::string_view text);

}  // namespace rozodudo
