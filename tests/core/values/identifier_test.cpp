/*
 * Pins how node and group keys, edge indices and one-element index lists behave: their text forms,
 * their equality and order, and the step from a possibly borrowed key to an owned one. Display
 * text puts quotes around a string but leaves its content as it is, while debug text names the
 * variant and escapes.
 */
#include <gtest/gtest.h>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/index_list.hpp"

namespace rozodudo {
namespace {

TEST(IdentifierDisplay, IntegersInDecimalTextsQuotedWithoutEscaping) {
  EXPECT_EQ(identifier_to_string(Identifier(42)), "42");
  EXPECT_EQ(identifier_to_string(Identifier(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(identifier_to_string(Identifier("ab")), "\"ab\"");
  EXPECT_EQ(identifier_to_string(Identifier("a\"b")), "\"a\"b\"");
  EXPECT_EQ(identifier_to_string(Identifier("")), "\"\"");
  std::string out;
  // Display appends to the string it is given, so two calls in a row leave both texts in out.
  identifier_display(IdentifierRef::borrowed_text("x"), out);
  identifier_display(IdentifierRef(int64_t{-3}), out);
  EXPECT_EQ(out, "\"x\"-3");
  EXPECT_EQ(identifier_debug(Identifier("a\"")), "String(\"a\\\"\")");
  EXPECT_EQ(identifier_debug(Identifier(7)), "Int(7)");
}

TEST(KeyIntoOwned, CopiesBorrowedAndMovesOwnedText) {
  const std::string storage = "key";
  Identifier copied = key_into_owned(IdentifierRef::borrowed_text(storage));
  EXPECT_EQ(copied, Identifier("key"));
  // A different data pointer shows that the owned key has its own copy and does not depend on
  // storage.
  EXPECT_NE(copied.as_string().data(), storage.data());
  EXPECT_EQ(key_into_owned(IdentifierRef::borrowed_text("")), Identifier(""));
  EXPECT_EQ(key_into_owned(IdentifierRef(MaybeOwnedText::owned("o"))), Identifier("o"));
  EXPECT_EQ(key_into_owned(IdentifierRef(int64_t{9})), Identifier(9));
}

TEST(Identifier, KindsNeverCompareEqual) {
  EXPECT_NE(Identifier(1), Identifier("1"));
  EXPECT_TRUE(IdentifierRef::borrowed_text("1") == Identifier("1"));
  EXPECT_FALSE(IdentifierRef(int64_t{1}) == Identifier("1"));
  EXPECT_TRUE(IdentifierRef::borrowed(Identifier(5)) == IdentifierRef(int64_t{5}));
  // Integers sort before texts, so even the largest integer is less than the empty text.
  EXPECT_LT(Identifier(INT64_MAX), Identifier(""));
  EXPECT_LT(Identifier("a"), Identifier("ab"));
}

TEST(EdgeIndexDisplay, SixteenHexDigitsColonOffset) {
  // The tag is padded to sixteen hex digits and the offset is plain decimal, so tag 255 gives
  // 00000000000000ff.
  EXPECT_EQ(edge_index_to_string({255, 7}), "00000000000000ff:7");
  EXPECT_EQ(edge_index_to_string({0, 0}), "0000000000000000:0");
  EXPECT_EQ(edge_index_to_string({42, 3}), "000000000000002a:3");
  EXPECT_EQ(edge_index_to_string({UINT64_MAX, UINT32_MAX}), "ffffffffffffffff:4294967295");
  EXPECT_EQ(edge_index_debug({255, 7}), "EdgeIndex { tag: 255, offset: 7 }");
}

TEST(OneIndexList, HoldsExactlyTheIndex) {
  auto list = one_index_list(Identifier("n"));
  // The result is checked first because the lines below read the list inside it.
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front(), Identifier("n"));
}

}  // namespace
}  // namespace rozodudo
