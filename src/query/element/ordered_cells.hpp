#pragma once
// The column types with an order of their own (Int, Float, DateTime,
// Duration): their cells as lane values and back, and the date-time and
// duration arithmetic of the typed kernels. The arithmetic is the record's
// value arithmetic on whole fields, exact; a result it cannot represent is
// refused (false), and the caller hands that element to the scalar rule, which
// fails it with its own kind and text.
#include <cstdint>
#include <type_traits>

#include "core/quorvel/datatypes/datetime.hpp"
#include "query/dynamic/value.hpp"
#include "query/element/batch.hpp"

namespace rozodudo::query {

// Calls `f.template operator()<T>()` for the ordered column types; false for any other.
template <class F>
bool with_ordered_column(ColumnType t, F&& f) {
  using enum ColumnType;
  return with_column_among<Int, Float, DateTime, Duration>(t, std::forward<F>(f));
}

// The lane value of a cell.
template <ColumnType T>
DynValue dyn_of_cell(const CellOf<T>& cell) {
  if constexpr (T == ColumnType::Int) return DynValue::scalar_int(cell);
  else if constexpr (T == ColumnType::Float) return DynValue::scalar_float(cell);
  else if constexpr (T == ColumnType::DateTime) return DynValue::scalar_datetime(cell);
  else return DynValue::scalar_duration(cell);
}

// The cell of a scalar of the column's kind.
template <ColumnType T>
CellOf<T> cell_of_scalar(const DynValue& value) {
  if constexpr (T == ColumnType::Int) return value.int_payload();
  else if constexpr (T == ColumnType::Float) return value.float_payload();
  else if constexpr (T == ColumnType::DateTime) return value.datetime_payload();
  else return value.duration_payload();
}

// A cell's place in its column's order as one number: an Int or Float
// itself; a date-time or a duration its fields in order in one 128-bit
// word, compared at once instead of field by field.
template <class Cell>
auto order_key(const Cell& cell) {
  if constexpr (std::is_same_v<Cell, DateTime>) {
    const std::uint64_t day = static_cast<std::uint32_t>(cell.days) ^ 0x8000'0000u;
    return (static_cast<unsigned __int128>((day << 32) | cell.seconds) << 32) | cell.nanoseconds;
  } else if constexpr (std::is_same_v<Cell, Duration>) {
    const std::uint64_t seconds = static_cast<std::uint64_t>(cell.seconds) ^ (std::uint64_t{1} << 63);
    return (static_cast<unsigned __int128>(seconds) << 32) | static_cast<std::uint32_t>(cell.nanoseconds);
  } else {
    return cell;
  }
}

// A date-time or a duration as nanoseconds in one word, where its column's
// order and that of the words agree: false for a value the word cannot hold
// (far from 1970, a duration beyond about 292 years, a leap second).
inline bool nanos_word(const DateTime& cell, std::int64_t& out) {
  constexpr std::int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;
  if (cell.days < -106'751 || cell.days > 106'750 || cell.seconds >= kSecondsPerDay || cell.nanoseconds >= kNanosPerSecond)
    return false;
  out = std::int64_t{cell.days} * kNanosPerDay + std::int64_t{cell.seconds} * kNanosPerSecond + cell.nanoseconds;
  return true;
}
inline bool nanos_word(const Duration& cell, std::int64_t& out) {
  if (cell.seconds < -9'223'372'035 || cell.seconds > 9'223'372'035) return false;
  out = cell.seconds * kNanosPerSecond + cell.nanoseconds;
  return true;
}
// The value of such a word.
template <class Cell>
Cell cell_of_nanos_word(std::int64_t word) {
  const std::int64_t unit = std::is_same_v<Cell, DateTime> ? kSecondsPerDay * kNanosPerSecond : kNanosPerSecond;
  std::int64_t whole = word / unit, rest = word % unit;
  if (rest < 0) rest += unit, --whole;
  if constexpr (std::is_same_v<Cell, DateTime>)
    return DateTime{static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(rest / kNanosPerSecond),
                    static_cast<std::uint32_t>(rest % kNanosPerSecond)};
  else
    return Duration{whole, static_cast<std::int32_t>(rest)};
}

// The leading field of a cell's order: a cell whose leading field is beyond
// another's is beyond it whatever its other fields.
template <class Cell>
auto order_lead(const Cell& cell) {
  if constexpr (std::is_same_v<Cell, DateTime>) return cell.days;
  else if constexpr (std::is_same_v<Cell, Duration>) return cell.seconds;
  else return cell;
}

inline bool is_scalar_kind(const DynValue& v, ValueKind kind) {
  return v.role() == ValueRole::Scalar && v.scalar_kind() == kind;
}

// Seconds and nanoseconds into normal form (0 <= nanoseconds < 10^9); the
// nanoseconds given lie within a few seconds of it. The one carry a sum or a
// difference of two cells needs is made without a branch (its sign is the
// data's, which no prediction follows); a leap second's more are looped.
inline void carry_nanos(std::int64_t& seconds, std::int64_t& nanos) {
  const std::int64_t under = nanos < 0;
  nanos += under * kNanosPerSecond;
  seconds -= under;
  const std::int64_t over = nanos >= kNanosPerSecond;
  nanos -= over * kNanosPerSecond;
  seconds += over;
  while (nanos < 0) [[unlikely]] nanos += kNanosPerSecond, --seconds;
  while (nanos >= kNanosPerSecond) [[unlikely]] nanos -= kNanosPerSecond, ++seconds;
}

// A normal-form duration within the record's range.
inline bool duration_in_range(std::int64_t seconds, std::int64_t nanos, Duration& out) {
  const Duration d{seconds, static_cast<std::int32_t>(nanos)};
  if (d < kMinDuration || kMaxDuration < d) return false;
  out = d;
  return true;
}

// The difference of two date-times; always within the range of durations.
inline Duration datetime_difference(DateTime a, DateTime b) {
  std::int64_t seconds = (std::int64_t{a.days} - b.days) * kSecondsPerDay + (std::int64_t{a.seconds} - b.seconds);
  std::int64_t nanos = std::int64_t{a.nanoseconds} - b.nanoseconds;
  carry_nanos(seconds, nanos);
  return Duration{seconds, static_cast<std::int32_t>(nanos)};
}

// A date-time moved by a duration (`Sign` 1 or -1); false outside the range of date-times.
template <int Sign>
bool datetime_shifted(DateTime at, Duration by, DateTime& out) {
  std::int64_t seconds = std::int64_t{at.days} * kSecondsPerDay + at.seconds + Sign * by.seconds;
  std::int64_t nanos = std::int64_t{at.nanoseconds} + Sign * std::int64_t{by.nanoseconds};
  carry_nanos(seconds, nanos);
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t second = seconds % kSecondsPerDay;
  if (second < 0) second += kSecondsPerDay, --days;
  if (days < kMinDays || days > kMaxDays) return false;
  out = DateTime{static_cast<std::int32_t>(days), static_cast<std::uint32_t>(second), static_cast<std::uint32_t>(nanos)};
  return true;
}

// The sum or difference (`Sign`) of two durations; false outside the range.
template <int Sign>
bool duration_combined(Duration a, Duration b, Duration& out) {
  std::int64_t seconds = a.seconds + Sign * b.seconds;
  std::int64_t nanos = std::int64_t{a.nanoseconds} + Sign * std::int64_t{b.nanoseconds};
  carry_nanos(seconds, nanos);
  return duration_in_range(seconds, nanos, out);
}

// Where the running sums of a run of durations lie, in whole seconds: each
// in [low, high). A later run's sums, moved by an earlier run's total, are
// then checked against the range at once, not element by element.
struct DurationRun {
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;

  void widen(std::int64_t lowest, std::int64_t past_highest) {
    low = lowest < low ? lowest : low;
    high = past_highest > high ? past_highest : high;
  }
};

// Adds the durations at positions from..n (of `selection`, or in turn) to a
// running sum, in order, up to the first whose sum leaves the range: how many
// were added (n when all); `run` takes in the sums made. The seconds and the
// nanoseconds are summed apart while every partial sum lies well inside the
// range, which is exact; near its ends each sum is checked in full.
inline std::uint32_t add_durations(Duration& sum, const Duration* cells, const std::uint16_t* selection,
                                   std::uint32_t from, std::uint32_t n, DurationRun& run) {
  // A batch's seconds and carried nanoseconds stay far inside 64 bits.
  static_assert(kBatch <= 512);
  constexpr std::int64_t kSafe = kMaxDuration.seconds - 2 * static_cast<std::int64_t>(kBatch) - 2;
  std::int64_t seconds = sum.seconds, nanos = sum.nanoseconds;
  std::int64_t low = seconds, high = seconds;
  auto add = [&](const Duration& d) {
    seconds += d.seconds;
    nanos += d.nanoseconds;
    low = seconds < low ? seconds : low;
    high = seconds > high ? seconds : high;
  };
  if (selection) {
    for (std::uint32_t k = from; k < n; ++k) add(cells[selection[k]]);
  } else {
    for (std::uint32_t k = from; k < n; ++k) add(cells[k]);
  }
  if (low >= -kSafe && high <= kSafe) {
    // Each sum's nanoseconds carried stay below one second per element added.
    run.widen(low, high + (n - from) + 1);
    sum = Duration{seconds + nanos / kNanosPerSecond, static_cast<std::int32_t>(nanos % kNanosPerSecond)};
    return n;
  }
  run.widen(sum.seconds, sum.seconds + 1);
  for (std::uint32_t k = from; k < n; ++k) {
    if (!duration_combined<1>(sum, cells[selection ? selection[k] : k], sum)) return k;
    run.widen(sum.seconds, sum.seconds + 1);
  }
  return n;
}

// The total of a run of durations that follows an earlier run's total
// `before`: false unless every running sum of the later run, moved by
// `before`, is sure to lie within the range (the caller then adds the whole
// lane in one pass, which fails at the element that leaves it).
inline bool durations_follow(const Duration& before, const DurationRun& later, const Duration& total, Duration& out) {
  if (later.low > later.high) return false;
  if (before.seconds + later.low <= kMinDuration.seconds) return false;
  if (before.seconds + 1 + later.high > kMaxDuration.seconds) return false;
  return duration_combined<1>(before, total, out);
}

}  // namespace rozodudo::query
