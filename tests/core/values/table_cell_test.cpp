/*
 * Pins the conversion between table cells and values in both directions. From cell to value, each
 * row of a parameter table gives a cell and either the debug text of the resulting value or the
 * error message. Date-time and duration cells carry a count in a time unit, and a count that does
 * not fit is an error that quotes it. From value to cell, text keeps its ownership and times are
 * written as milliseconds.
 */
#include <gtest/gtest.h>

#include <string>

#include "builders.hpp"
#include "core/quorvel/datatypes/table_cell.hpp"

namespace rozodudo {
namespace {

using namespace testing;

// One row of the table; name also becomes the test's name, so it must be unique and made of
// letters, digits or underscores.
struct CellCase {
  const char* name;
  TableCell cell;
  std::string expected;  // the value's debug form, or the error's message
  // Selects how expected is read; rows that leave it out expect success.
  bool fails = false;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class CellToValue : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellToValue, ConvertsOrFailsWithTheConversionText) {
  const CellCase& c = GetParam();
  auto result = value_from_any_value(c.cell);
  // This assertion ends the test on a mismatch, so the branches below read only the side of the
  // result that is there.
  ASSERT_EQ(result.ok(), !c.fails);
  if (c.fails) {
    EXPECT_EQ(result.error().kind(), QuorvelErrorKind::Conversion);
    EXPECT_EQ(result.error().message(), c.expected);
  } else {
    EXPECT_EQ(value_debug(result.value()), c.expected);
  }
  // The Arrow entry point is compared only on success or failure, not on its value or message.
  EXPECT_EQ(value_from_arrow_cell(c.cell).ok(), !c.fails);
}

// The unit stays beside the count and is not normalised, so 1'000 ms and 1 s are different cells
// holding the same time.
TableCell datetime_cell(TimeUnit unit, int64_t count) { return TableCellDateTime{unit, count}; }
TableCell duration_cell(TimeUnit unit, int64_t count) { return TableCellDuration{unit, count}; }

// Nanosecond counts cover the whole int64 range, and INT64_MAX lands in the year 2262. Seconds and
// milliseconds can overflow, which gives the error rows. The date-time message holds the bare
// count, while the duration message adds the unit, as in 9223372036854776s. An unsupported cell is
// quoted by the text it carries.
INSTANTIATE_TEST_SUITE_P(
    Cells, CellToValue,
    ::testing::Values(
        CellCase{"BorrowedText", MaybeOwnedText::borrowed("ab"), "String(\"ab\")"},
        CellCase{"OwnedText", MaybeOwnedText::owned("cd"), "String(\"cd\")"},
        CellCase{"Int", int64_t{-5}, "Int(-5)"},
        CellCase{"Float", 0.10000000149011612, "Float(0.10000000149011612)"},
        CellCase{"Bool", true, "Bool(true)"},
        CellCase{"Null", NullValue{}, "Null"},
        CellCase{"SecondBeforeEpoch", datetime_cell(TimeUnit::Second, -1), "DateTime(1969-12-31 23:59:59)"},
        CellCase{"MicroBeforeEpoch", datetime_cell(TimeUnit::Microsecond, -1),
                 "DateTime(1969-12-31 23:59:59.999999)"},
        CellCase{"Millis", datetime_cell(TimeUnit::Millisecond, 1'500), "DateTime(1970-01-01 00:00:01.500)"},
        CellCase{"NanosAlwaysFit", datetime_cell(TimeUnit::Nanosecond, INT64_MAX),
                 "DateTime(2262-04-11 23:47:16.854775807)"},
        CellCase{"SecondsOutOfRange", datetime_cell(TimeUnit::Second, INT64_MAX),
                 "Cannot convert timestamp `9223372036854775807` into a datetime", true},
        CellCase{"MillisOutOfRange", datetime_cell(TimeUnit::Millisecond, INT64_MIN),
                 "Cannot convert timestamp `-9223372036854775808` into a datetime", true},
        CellCase{"DurationMillis", duration_cell(TimeUnit::Millisecond, -1), "Duration(-PT0.001S)"},
        CellCase{"DurationSeconds", duration_cell(TimeUnit::Second, -3), "Duration(-PT3S)"},
        CellCase{"DurationNanos", duration_cell(TimeUnit::Nanosecond, INT64_MIN),
                 "Duration(-PT9223372036.854775808S)"},
        CellCase{"DurationMillisOutOfRange", duration_cell(TimeUnit::Millisecond, INT64_MIN),
                 "Cannot convert `-9223372036854775808ms` into `Value`", true},
        CellCase{"DurationSecondsOutOfRange", duration_cell(TimeUnit::Second, 9'223'372'036'854'776),
                 "Cannot convert `9223372036854776s` into `Value`", true},
        CellCase{"Unsupported", TableCellUnsupported{"5"}, "Cannot convert `5` into `Value`", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CellToValue, DurationCellSplitsIntoNonNegativeNanos) {
  auto value = value_from_any_value(duration_cell(TimeUnit::Millisecond, -1));
  ASSERT_TRUE(value.ok());
  // The debug form -PT0.001S hides the stored split, so this reads the parts: -1 ms is -1 s plus
  // 999'000'000 ns.
  EXPECT_EQ(value->as_duration(), dur(-1, 999'000'000));
}

TEST(ValueToCell, KeepsBorrowedTextAndWritesMilliseconds) {
  const std::string storage = "text";
  TableCell text = value_to_table_cell(ValueRef::borrowed_text(storage));
  ASSERT_EQ(text.kind(), TableCellKind::Text);
  EXPECT_TRUE(std::get<MaybeOwnedText>(text).is_borrowed());
  // An equal data pointer proves that no text was copied, so storage has to outlive the cell.
  EXPECT_EQ(std::get<MaybeOwnedText>(text).view().data(), storage.data());
  // Owned text must stay owned, since the temporary it came from is gone after the conversion.
  EXPECT_FALSE(std::get<MaybeOwnedText>(value_to_any_value(ValueRef(MaybeOwnedText::owned("o")))).is_borrowed());

  EXPECT_EQ(value_to_table_cell(int64_t{7}), TableCell(int64_t{7}));
  EXPECT_EQ(value_to_table_cell(2.5), TableCell(2.5));
  EXPECT_EQ(value_to_table_cell(false), TableCell(false));
  EXPECT_EQ(value_to_table_cell(ValueRef()).kind(), TableCellKind::Null);

  // Takes a ValueRef so that the date-times and durations below convert at the call.
  auto millis = [](ValueRef v) { return value_to_any_value(std::move(v)); };
  // A date-time floors, so half a millisecond before the epoch becomes -1.
  EXPECT_EQ(millis(dt(1969, 12, 31, 23, 59, 59, 999'500'000)), datetime_cell(TimeUnit::Millisecond, -1));
  EXPECT_EQ(millis(dt(1970, 1, 1, 0, 0, 1, 999'999'000)), datetime_cell(TimeUnit::Millisecond, 1'999));
  EXPECT_EQ(millis(dt(1969, 12, 31, 23, 59, 59, 500'000'000)), datetime_cell(TimeUnit::Millisecond, -500));
  // A duration truncates toward zero, so -1.5 ms becomes -1 and 2.9999 ms becomes 2.
  EXPECT_EQ(millis(dur(-1, 998'500'000)), duration_cell(TimeUnit::Millisecond, -1));
  EXPECT_EQ(millis(dur(0, 2'999'900)), duration_cell(TimeUnit::Millisecond, 2));
}

}  // namespace
}  // namespace rozodudo
