/*
 * Pins the conversions between civil dates, day numbers, counts of a time unit, and the DateTime
 * and Duration types. The count tests write their expected values with dt, which goes through
 * datetime_from_civil, and with dur. A count becomes whole seconds plus non-negative nanoseconds
 * by flooring, while the way back to milliseconds floors for a date-time and truncates for a
 * duration. Inputs outside the supported range give an empty optional.
 */
#include <gtest/gtest.h>

#include "builders.hpp"
#include "core/quorvel/datatypes/datetime.hpp"

namespace rozodudo {
namespace {

using namespace testing;

TEST(CivilDays, KnownDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  // Year 0 is a real year here, and days before 1970-01-01 have negative numbers.
  EXPECT_EQ(days_from_civil(0, 3, 1), -719'468);
  EXPECT_EQ(days_from_civil(1600, 2, 29) + 1, days_from_civil(1600, 3, 1));
}

// Walks the whole range in strides and checks that consecutive days are
// consecutive calendar dates and that both conversions agree.
TEST(CivilDays, RoundTripAcrossTheWholeRange) {
  for (int64_t days = kMinDays; days <= kMaxDays; days += 9'973) {
    // Three days in a row are tried at each stop, and the bound keeps d + 1 from passing kMaxDays.
    for (int64_t d = days; d < days + 3 && d < kMaxDays; ++d) {
      const CivilDate a = civil_from_days(d), b = civil_from_days(d + 1);
      ASSERT_EQ(days_from_civil(a.year, a.month, a.day), d);
      const bool next_in_month = b.year == a.year && b.month == a.month && b.day == a.day + 1;
      const bool next_month = b.day == 1 && ((b.year == a.year && b.month == a.month + 1) ||
                                             (b.year == a.year + 1 && b.month == 1 && a.month == 12));
      ASSERT_TRUE(next_in_month || next_month) << d;
    }
  }
  const CivilDate first = civil_from_days(kMinDays), last = civil_from_days(kMaxDays);
  EXPECT_EQ(first.year, -262'143);
  // Month and day are packed into one number, so 101 is January 1 and 1231 is December 31.
  EXPECT_EQ(first.month * 100 + first.day, 101u);
  EXPECT_EQ(last.year, 262'142);
  EXPECT_EQ(last.month * 100 + last.day, 1231u);
}

TEST(DateTimeFromCivil, RefusesFieldsOutOfRange) {
  EXPECT_FALSE(datetime_from_civil(2023, 2, 29, 0, 0, 0));
  EXPECT_TRUE(datetime_from_civil(2024, 2, 29, 0, 0, 0));
  // 1900 divides by 100 but not by 400, so it has no February 29.
  EXPECT_FALSE(datetime_from_civil(1900, 2, 29, 0, 0, 0));
  EXPECT_FALSE(datetime_from_civil(2024, 13, 1, 0, 0, 0));
  EXPECT_FALSE(datetime_from_civil(2024, 1, 1, 24, 0, 0));
  EXPECT_FALSE(datetime_from_civil(262'143, 1, 1, 0, 0, 0));
  EXPECT_FALSE(datetime_from_civil(-262'144, 12, 31, 0, 0, 0));
  // Nanoseconds of 1'000'000'000 and above stand for a leap second. They are refused after second
  // 58 and accepted after second 59, up to 1'999'999'999.
  EXPECT_FALSE(datetime_from_civil(2024, 1, 1, 0, 0, 58, 1'000'000'000));
  EXPECT_TRUE(datetime_from_civil(2024, 1, 1, 0, 0, 59, 1'999'999'999));
}

struct CountCase {
  int64_t count;
  TimeUnit unit;
  // Empty when the count falls outside the supported dates.
  std::optional<DateTime> datetime;
};

TEST(DateTimeFromCount, FloorsAndChecksTheRange) {
  // The boundary rows sit one second apart: (kMaxDays + 1) * 86'400 - 1 is the last second of the
  // last day, and adding one leaves the range. Flooring shows in the -1 rows, where one
  // microsecond before the epoch is second 59 plus 999'999'000 ns.
  const CountCase cases[] = {
      {-1, TimeUnit::Second, dt(1969, 12, 31, 23, 59, 59)},
      {-1, TimeUnit::Microsecond, dt(1969, 12, 31, 23, 59, 59, 999'999'000)},
      {-1, TimeUnit::Nanosecond, dt(1969, 12, 31, 23, 59, 59, 999'999'999)},
      {1'500, TimeUnit::Millisecond, dt(1970, 1, 1, 0, 0, 1, 500'000'000)},
      {INT64_MIN, TimeUnit::Nanosecond, dt(1677, 9, 21, 0, 12, 43, 145'224'192)},
      {INT64_MAX, TimeUnit::Second, std::nullopt},
      {INT64_MIN, TimeUnit::Millisecond, std::nullopt},
      {(kMaxDays + 1) * 86'400 - 1, TimeUnit::Second, dt(262'142, 12, 31, 23, 59, 59)},
      {(kMaxDays + 1) * 86'400, TimeUnit::Second, std::nullopt},
      {kMinDays * 86'400, TimeUnit::Second, dt(-262'143, 1, 1)},
      {kMinDays * 86'400 - 1, TimeUnit::Second, std::nullopt},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(datetime_from_count(c.count, c.unit), c.datetime) << c.count;
  }
}

TEST(DurationFromCount, FloorsIntoNonNegativeNanosAndChecksTheRange) {
  EXPECT_EQ(duration_from_count(-1, TimeUnit::Millisecond), dur(-1, 999'000'000));
  EXPECT_EQ(duration_from_count(-1'500, TimeUnit::Microsecond), dur(-1, 998'500'000));
  // INT64_MIN nanoseconds is -9'223'372'036.854775808 s, which floors to -9'223'372'037 s with
  // 145'224'192 ns added back.
  EXPECT_EQ(duration_from_count(INT64_MIN, TimeUnit::Nanosecond), dur(-9'223'372'037, 145'224'192));
  EXPECT_EQ(duration_from_count(INT64_MAX, TimeUnit::Millisecond), kMaxDuration);
  // The duration range is symmetric, INT64_MAX milliseconds each way, so INT64_MIN milliseconds is
  // one too many.
  EXPECT_EQ(duration_from_count(INT64_MIN + 1, TimeUnit::Millisecond), kMinDuration);
  EXPECT_EQ(duration_from_count(INT64_MIN, TimeUnit::Millisecond), std::nullopt);
  // In milliseconds this ends in 775'000, below the limit's 775'807; one more second passes it.
  EXPECT_EQ(duration_from_count(9'223'372'036'854'775, TimeUnit::Second), dur(9'223'372'036'854'775));
  EXPECT_EQ(duration_from_count(9'223'372'036'854'776, TimeUnit::Second), std::nullopt);
  EXPECT_EQ(duration_from_count(INT64_MIN, TimeUnit::Second), std::nullopt);
}

TEST(Millis, DateTimeFloorsDurationTruncates) {
  // Half a millisecond before the epoch floors to -1, not 0.
  EXPECT_EQ(datetime_to_millis(dt(1969, 12, 31, 23, 59, 59, 999'500'000)), -1);
  EXPECT_EQ(datetime_to_millis(dt(1970, 1, 1, 0, 0, 1, 999'999'000)), 1'999);
  EXPECT_EQ(datetime_to_millis(dt(1969, 12, 31, 23, 59, 59, 500'000'000)), -500);
  // This duration is -1.5 ms and truncates toward zero to -1, where flooring would give -2.
  EXPECT_EQ(duration_to_millis(dur(-1, 998'500'000)), -1);
  EXPECT_EQ(duration_to_millis(dur(0, 2'999'900)), 2);
  EXPECT_EQ(duration_to_millis(kMinDuration), -INT64_MAX);
  EXPECT_EQ(duration_to_millis(kMaxDuration), INT64_MAX);
}

}  // namespace
}  // namespace rozodudo
