// The key tables of grouping: every distinct key gets the id it entered with,
// and finds it again, across growth; texts that differ in one byte anywhere,
// or only in length, stay apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/grouping/key_ids.hpp"

namespace rozodudo::query::testing {
namespace {

TEST(GroupingKeyIds, TextsDifferingInOneByteOrInLengthStayApart) {
  std::vector<std::string> texts{""};
  for (std::size_t n = 1; n <= 40; ++n) {
    const std::string base(n, 'a');
    texts.push_back(base);
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = base;
      other[at] = 'b';
      texts.push_back(other);
    }
    texts.push_back(std::string(n - 1, 'a') + '\0');
  }
  TextKeyIds table;
  for (std::uint32_t id = 0; id < texts.size(); ++id)
    ASSERT_EQ(table.find_or_add(texts[id], id), TextKeyIds::kNone) << "'" << texts[id] << "'";
  // Found again through copies: the bytes decide, not the view.
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    const std::string copy = texts[id];
    EXPECT_EQ(table.find_or_add(copy, 9999), id) << "'" << texts[id] << "'";
  }
}

TEST(GroupingKeyIds, IntsKeepTheirIdsAcrossGrowth) {
  IntKeyIds table;
  std::vector<std::int64_t> keys;
  for (std::int64_t i = 0; i < 5000; ++i) keys.push_back(i % 2 ? -i * 7919 : i << 40);
  keys.push_back(INT64_MIN);
  keys.push_back(INT64_MAX);
  for (std::uint32_t id = 0; id < keys.size(); ++id) ASSERT_EQ(table.find_or_add(keys[id], id), IntKeyIds::kNone);
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    EXPECT_EQ(table.find_or_add(keys[id], 0), id);
    EXPECT_EQ(table.find_or_add(keys[id], table.hash(keys[id]), 0), id);
  }
}

}  // namespace
}  // namespace rozodudo::query::testing
