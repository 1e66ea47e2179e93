/*
 * Writes date-times, durations and tagged values as bytes and reads them back. A value is a 32-bit
 * kind followed by its payload, which for date-times and durations is left to their own encoder
 * and reader. A text that does not parse or a duration out of range comes back as an error.
 */
#include "core/quorvel/persist/byte_values.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "core/quorvel/datatypes/datetime.hpp"

namespace rozodudo {
namespace {

constexpr std::uint32_t kValueVariants = std::variant_size_v<ValueVariant>;
constexpr const char* kDurationOutOfBounds = "TimeDelta out of bounds";

}  // namespace

template <class Sink>
void encode(Sink& out, DateTime value) {
  put_text(out, datetime_text(value).view());
}

template <class Sink>
void encode(Sink& out, Duration value) {
  // Minus half a second goes out as seconds -1 and nanoseconds 500000000, 12 bytes in all.
  out.scalar(value.seconds);
  put_u32(out, static_cast<std::uint32_t>(value.nanoseconds));
}

template <class Sink>
void encode(Sink& out, const Value& value) {
  put_u32(out, static_cast<std::uint32_t>(value.kind()));
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // bool is tested before the arithmetic case because it is arithmetic too. A null writes
        // nothing after its kind.
        if constexpr (std::is_same_v<V, std::string>) put_text(out, v);
        else if constexpr (std::is_same_v<V, bool>) put_u8(out, v ? 1 : 0);
        else if constexpr (std::is_arithmetic_v<V>) out.scalar(v);
        else if constexpr (!std::is_same_v<V, NullValue>) encode(out, v);
      },
      static_cast<const ValueVariant&>(value));
}

#define RZ_ENCODERS(Sink)                          \
  template void encode(Sink&, DateTime);           \
  template void encode(Sink&, Duration);           \
  template void encode(Sink&, const Value&);
RZ_ENCODERS(ByteSize)
RZ_ENCODERS(ByteWriter)
#undef RZ_ENCODERS

ByteRead<DateTime> read_datetime(ByteCursor& in) {
  const std::string_view text = RZ_TRY(in.text());
  auto parsed = parse_stored_datetime(text);
  if (!parsed.ok()) return byte_form_message(parsed.error());
  return parsed.value();
}

ByteRead<Duration> read_duration(ByteCursor& in) {
  const std::int64_t seconds = RZ_TRY(in.i64());
  const std::uint32_t nanos = RZ_TRY(in.u32());
  // Checked while unsigned: a negative number would show up as a huge one, and what passes fits
  // the signed 32-bit field.
  if (nanos >= kNanosPerSecond) return byte_form_message(kDurationOutOfBounds);
  const Duration value{seconds, static_cast<std::int32_t>(nanos)};
  // The limits are compared with both parts together, since at the outermost second the
  // nanoseconds decide.
  if (value < kMinDuration || value > kMaxDuration) return byte_form_message(kDurationOutOfBounds);
  return value;
}

ByteRead<Value> read_value(ByteCursor& in) {
  switch (RZ_TRY(in.variant(kValueVariants))) {
    case 0: return Value(RZ_TRY(in.text()));
    case 1: return Value(RZ_TRY(in.i64()));
    case 2: return Value(RZ_TRY(in.scalar<double>()));
    case 3: return Value(RZ_TRY(in.boolean()));
    case 4: return Value(RZ_TRY(read_datetime(in)));
    case 5: return Value(RZ_TRY(read_duration(in)));
    // Takes no further bytes. A new alternative needs a case of its own, or its index would end up
    // here with its payload unread.
    default: return Value();
  }
}

}  // namespace rozodudo
