/*
 * Checks that RZ_TRY unwraps a success or returns the error from the calling function, and that a
 * failed ensure throws an InternalFault with its message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/fault.hpp"
#include "core/result.hpp"

namespace rozodudo {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{std::string("not a digit")};
  return c - '0';
}

Result<int, std::string> sum_digits(char a, char b) {
  int x = RZ_TRY(parse_digit(a));
  int y = RZ_TRY(parse_digit(b));
  return x + y;
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(sum_digits('3', '4').value(), 7);
  auto bad = sum_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Fault, CarriesItsText) {
  try {
    ensure(false, "Node must exist.");
    // Reached only if ensure returns, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Node must exist.");
  }
}

}  // namespace
}  // namespace rozodudo
