// Index values held as texts in a column's own store: every way a column is
// copied, narrowed or appended keeps them readable after the source column is
// cleared and its store reused, and reads them back as index values of their
// domain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/element/batch.hpp"

namespace rozodudo::query::testing {
namespace {

// `texts` written into the store of a fresh column, as index values of nodes.
void fill(ValueColumn& column, const std::vector<std::string>& texts) {
  std::string_view* cells = column.start_index_texts(IndexDomain::Node, static_cast<std::uint32_t>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) cells[i] = column.texts().copy(texts[i]);
}

std::vector<std::string> read(const ValueColumn& column) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < column.size(); ++i) {
    const DynValue value = column.get(i);
    EXPECT_EQ(value.role(), ValueRole::Index);
    EXPECT_EQ(value.as_index().domain, IndexDomain::Node);
    out.emplace_back(value.as_index().identifier().text());
  }
  return out;
}

// Overwrites the source's store with other texts of the same sizes.
void reuse(ValueColumn& source, const std::vector<std::string>& texts) {
  std::vector<std::string> other;
  for (const std::string& t : texts) other.push_back(std::string(t.size(), '#'));
  source.clear();
  fill(source, other);
}

TEST(IndexTexts, CopiesOutliveTheirSource) {
  const std::vector<std::string> texts = {"libfoo-dev\tlibbar", "", "a", "a much longer text than sixteen bytes"};
  const struct {
    const char* name;
    std::vector<std::string> expected;
    void (*copy)(const ValueColumn& from, ValueColumn& into);
  } cases[] = {
      {"assign", {"", "a"}, [](const ValueColumn& from, ValueColumn& into) { into.assign(from, 1, 2); }},
      {"append_from",
       {"a much longer text than sixteen bytes", "libfoo-dev\tlibbar"},
       [](const ValueColumn& from, ValueColumn& into) {
         const std::uint32_t positions[] = {3, 0};
         ASSERT_TRUE(into.append_from(from, positions, 2));
       }},
      {"values", {"libfoo-dev\tlibbar", "", "a", "a much longer text than sixteen bytes"},
       [](const ValueColumn& from, ValueColumn& into) {
         for (std::uint32_t i = 0; i < from.size(); ++i) into.push(from.get(i));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueColumn source, copy;
    fill(source, texts);
    c.copy(source, copy);
    reuse(source, texts);
    EXPECT_EQ(read(copy), c.expected);
  }
}

TEST(IndexTexts, NarrowedAndSettledInPlace) {
  ValueColumn column;
  fill(column, {"a", "bb", "ccc", "dddd"});
  const std::uint16_t kept[] = {1, 3};
  column.gather(kept, 2);
  EXPECT_EQ(read(column), (std::vector<std::string>{"bb", "dddd"}));
  EXPECT_EQ(column.type(), ColumnType::Dynamic);
  column.push_placeholder();  // settles the texts into values first
  EXPECT_FALSE(column.index_texts());
  EXPECT_EQ(column.dynamic()[1].as_index().identifier().text(), "dddd");
}

}  // namespace
}  // namespace rozodudo::query::testing
