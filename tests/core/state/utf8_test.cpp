// The UTF-8 check over runs of ASCII of every length around its word and block
// steps, with the character after the run valid, broken or just past the view.
#include "core/quorvel/state/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace rozodudo {
namespace {

TEST(Utf8, AsciiRunsOfEveryLengthThenTheirEnding) {
  struct Ending {
    std::string_view bytes;
    bool valid;
  };
  const Ending endings[] = {{"", true},         {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
                            {"\xC3", false},    {"\xFF", false},        {"\xE2\x82", false},
                            {"\xED\xA0\x80", false}, {"\xC0\xAF", false}, {"\xE2\x82\xAC" "a", true}};
  for (std::size_t run = 0; run <= 100; ++run) {
    for (const Ending& ending : endings) {
      // A stray byte stands right after the view: it must not be read.
      const std::string buffer = std::string(run, 'a') + std::string(ending.bytes) + "\xFF";
      const std::string_view text(buffer.data(), buffer.size() - 1);
      EXPECT_EQ(is_valid_utf8(text), ending.valid) << run << " " << ending.bytes;
      // The same ending inside a longer run of ASCII.
      const std::string inside = std::string(run, 'a') + std::string(ending.bytes) + std::string(40, 'b');
      EXPECT_EQ(is_valid_utf8(inside), ending.valid) << run << " inside";
    }
  }
}

}  // namespace
}  // namespace rozodudo
