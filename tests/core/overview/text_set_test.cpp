#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "query/overview/text_set.hpp"

namespace rozodudo::query {
namespace {

TEST(TextSet, CountsEqualTextsOnceWhateverTheirLength) {
  // Lengths on both sides of every load the hash makes (0, 1-3, 4-7, 8-16, longer).
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < 40; ++n) {
    texts.push_back(std::string(n, 'x'));
    if (n > 0) texts.push_back(std::string(n - 1, 'x') + "y");
  }
  TextSet set(7);
  std::vector<std::string_view> views(texts.begin(), texts.end());
  set.insert(views);
  set.insert(views);
  EXPECT_EQ(set.size(), texts.size());  // all different: "", then x.., and x..y of every length
  for (const std::string& t : texts) EXPECT_TRUE(set.contains(t)) << t;
  EXPECT_FALSE(set.contains("xz"));
  EXPECT_FALSE(set.contains(std::string(41, 'x')));
}

// Many texts grow the table many times; texts that share a hash tag (a seed
// of 0 still separates them by bytes) stay apart.
TEST(TextSet, GrowsAndKeepsEveryText) {
  for (std::uint64_t seed : {0ull, 12345ull}) {
    TextSet set(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.push_back("node-" + std::to_string(i % 15000));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    set.insert(views);
    EXPECT_EQ(set.size(), 15000u);
    EXPECT_TRUE(set.contains("node-14999"));
    EXPECT_FALSE(set.contains("node-15000"));
    EXPECT_EQ(text_hash("node-1", seed), text_hash(std::string("node-1"), seed));
  }
}

// Few short texts are answered before the table; texts that share their
// loaded bytes but not their length, or that come after the few, still count.
TEST(TextSet, FewShortTextsAndTheRest) {
  TextSet set(3);
  const std::vector<std::string_view> texts{"up", std::string_view("up\0", 3), "", "near", "nearby", "abcdefgh", "abcdefg",
                                            "a", "b", "c", "d", "e", "f", "g", "h", "i", "up", "near", "", "i"};
  for (int pass = 0; pass < 3; ++pass) set.insert(texts);
  EXPECT_EQ(set.size(), 16u);
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back(std::to_string(i));
  set.insert(std::vector<std::string_view>(many.begin(), many.end()));
  set.insert(texts);
  EXPECT_EQ(set.size(), 116u);
  EXPECT_TRUE(set.contains(std::string_view("up\0", 3)));
  EXPECT_FALSE(set.contains("u"));
}

// The few hold texts up to sixteen bytes as two overlapping loads: texts
// whose loads share bytes, or that differ only in the middle or the length,
// stay apart.
TEST(TextSet, FewTextsUpToSixteenBytes) {
  TextSet set(5);
  const std::vector<std::string_view> texts{"recommends",       "recommend",        "pre-depends",      "abcdefghijklmnop",
                                            "abcdefghijklmnoq", "abcdefgXijklmnop", "abcdefghijklmno",  "abcdefghabcdefgh",
                                            "abcdefgh",         "recommends",       "abcdefghijklmnop", "pre-depends"};
  for (int pass = 0; pass < 3; ++pass) set.insert(texts);
  EXPECT_EQ(set.size(), 9u);
  EXPECT_TRUE(set.contains("abcdefgXijklmnop"));
  EXPECT_FALSE(set.contains("abcdefghijklmnopq"));
  EXPECT_FALSE(set.contains("recommendz"));
}

// Each text's number is its place in order of first insertion, whether the
// few answer it, the table does, or it comes in a later run or call.
TEST(TextSet, NumbersTextsInOrderOfFirstInsertion) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(i % 3 == 0 ? std::string(1, static_cast<char>('a' + i % 7)) : "a longer text, number " + std::to_string(i % 90));
  }
  TextSet set(11);
  std::vector<std::string> first;
  std::vector<std::uint32_t> expected;
  for (const std::string& t : texts) {
    auto at = std::find(first.begin(), first.end(), t);
    expected.push_back(static_cast<std::uint32_t>(at - first.begin()));
    if (at == first.end()) first.push_back(t);
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint32_t> numbers(texts.size(), 0xFFFFFFFF);
    // Uneven calls: runs cut inside and across the table's own runs.
    for (std::size_t from = 0, step = 1; from < texts.size(); from += step, step = step * 3 % 97 + 1) {
      const std::size_t n = std::min(step, texts.size() - from);
      std::vector<std::string_view> views(texts.begin() + from, texts.begin() + from + n);
      set.insert(views, numbers.data() + from);
    }
    EXPECT_EQ(numbers, expected) << "pass " << pass;
  }
  EXPECT_EQ(set.size(), first.size());
}

// Random categories of mixed short lengths (a NUL among the bytes), in uneven
// runs: the few find theirs through a small table where two may share a
// bucket, and whichever of the few or the table answers, every text keeps
// its number.
TEST(TextSet, FewCategoriesOfMixedLengthsAgreeWithAMap) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<std::string> categories(1 + random() % 12);
    for (std::string& c : categories) {
      c.resize(random() % 20);
      for (char& ch : c) ch = std::string_view("ab\0c", 4)[random() % 4];
    }
    std::vector<std::string> texts(1 + random() % 700);
    for (std::string& t : texts) t = categories[random() % categories.size()];
    std::map<std::string, std::uint32_t> first;
    std::vector<std::uint32_t> expected;
    for (const std::string& t : texts) expected.push_back(first.emplace(t, first.size()).first->second);
    TextSet set(random());
    std::vector<std::uint32_t> numbers(texts.size(), 0xFFFFFFFF);
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (std::size_t from = 0; from < views.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % 100, views.size() - from);
      set.insert(std::span<const std::string_view>(views.data() + from, n), numbers.data() + from);
      from += n;
    }
    ASSERT_EQ(numbers, expected) << "trial " << trial;
    ASSERT_EQ(set.size(), first.size());
    for (const auto& [text, number] : first) ASSERT_TRUE(set.contains(text));
  }
}

}  // namespace
}  // namespace rozodudo::query
