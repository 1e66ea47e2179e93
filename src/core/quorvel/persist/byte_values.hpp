#pragma once
// The byte forms of attribute values: a date-time as its stored text, a
// duration as 64-bit seconds and 32-bit nanoseconds (12 bytes), a Value as its
// 32-bit variant index and payload.
#include "core/quorvel/datatypes/datetime.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/persist/byte_cursor.hpp"
#include "core/quorvel/persist/byte_writer.hpp"

namespace rozodudo {

template <class Sink>
void encode(Sink& out, DateTime value);
template <class Sink>
void encode(Sink& out, Duration value);
template <class Sink>
void encode(Sink& out, const Value& value);

// A text that parses as a date-time; the parse failure is the message.
ByteRead<DateTime> read_datetime(ByteCursor& in);
// "TimeDelta out of bounds" outside +/- (2^63 - 1) milliseconds or for
// nanoseconds of a whole second or more.
ByteRead<Duration> read_duration(ByteCursor& in);
ByteRead<Value> read_value(ByteCursor& in);

}  // namespace rozodudo
