#pragma once
// The text of a date-time in the stored forms: "2024-01-01T00:00:00", a year
// outside 0..9999 signed and at least five characters, a fraction of 3, 6 or 9
// digits only when not zero, a leap second as second 60.
#include <cstddef>
#include <string_view>

#include "core/quorvel/datatypes/datetime.hpp"
#include "core/result.hpp"

namespace rozodudo {

// Long enough for the widest year of the range and nine fraction digits.
struct StoredDateTimeText {
  char bytes[40];
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

StoredDateTimeText stored_datetime_text(DateTime value);

// Parses the stored text back; the failure is a fixed description.
Result<DateTime, const char*> parse_stored_datetime(std::string_view text);

}  // namespace rozodudo
