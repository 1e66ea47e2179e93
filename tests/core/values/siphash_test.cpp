/*
 * Checks the SipHash implementation against fixed vectors and then the identifier hash built on
 * it. hash_counting feeds the bytes 0, 1, 2 and so on to either hasher under one fixed key, so the
 * vector tests differ only in variant and length. The identifier tests compare with siphash13 over
 * hand-written bytes, which fixes the exact byte layout that is hashed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/hash/siphash.hpp"
#include "core/quorvel/datatypes/identity.hpp"

namespace rozodudo {
namespace {

// Read as little-endian words, the two halves are the key bytes 00 to 0f in order.
constexpr SipKeys kReferenceKeys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// The cast would wrap after 255; the lengths used here stay at 63 or below.
std::vector<unsigned char> counting_bytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

template <class Hasher>
uint64_t hash_counting(size_t n) {
  Hasher hasher(kReferenceKeys);
  auto bytes = counting_bytes(n);
  hasher.write(bytes.data(), bytes.size());
  return hasher.finish();
}

// The published vectors of the 2-4 variant check the shared round function.
TEST(SipHash, PublishedTwoFourVectors) {
  EXPECT_EQ(hash_counting<SipHasher24>(0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(hash_counting<SipHasher24>(1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(hash_counting<SipHasher24>(15), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeVectors) {
  // The lengths sit around the eight-byte word: 7 leaves a partial word, 8 fills one, 9 starts the
  // next. The one-shot function must agree with the streaming hasher at each of them.
  const std::pair<size_t, uint64_t> vectors[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (auto [length, expected] : vectors) {
    EXPECT_EQ(hash_counting<SipHasher13>(length), expected) << length;
    auto bytes = counting_bytes(length);
    EXPECT_EQ(siphash13(kReferenceKeys, bytes.data(), length), expected) << length;
  }
}

TEST(SipHash, SplitWritesEqualOneWrite) {
  const auto bytes = counting_bytes(63);
  // The first write ends at 0, 5, 10 and so on up to 60, mostly inside a word, and the rest
  // follows byte by byte. The hasher has to carry the unfinished word from call to call to reach
  // the same result.
  for (size_t split = 0; split <= bytes.size(); split += 5) {
    SipHasher13 hasher(kReferenceKeys);
    hasher.write(bytes.data(), split);
    for (size_t i = split; i < bytes.size(); ++i) hasher.write_u8(bytes[i]);
    EXPECT_EQ(hasher.finish(), 0x9d199062b7bbb3a8ULL) << split;
  }
}

TEST(IdentifierHash, FeedsThePayloadWithoutTag) {
  // These are the bytes of 0x8000000000000201 with the lowest first, so an integer is hashed as
  // eight little-endian bytes.
  const unsigned char int_bytes[] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(identifier_hash(kReferenceKeys, Identifier(static_cast<int64_t>(0x8000000000000201ULL))),
            siphash13(kReferenceKeys, int_bytes, 8));
  // A text is hashed as its bytes followed by one 0xFF.
  const unsigned char text_bytes[] = {'a', 'b', 0xFF};
  EXPECT_EQ(identifier_hash(kReferenceKeys, Identifier("ab")), siphash13(kReferenceKeys, text_bytes, 3));
  // Seven text bytes and the terminator make the eight bytes of some integer.
  const int64_t as_int = static_cast<int64_t>(0xFF67666564636261ULL);
  // No kind tag is hashed, so these two keys collide under any keys. A table using this hash must
  // still compare the identifiers, which differ in kind.
  EXPECT_EQ(identifier_hash(kReferenceKeys, Identifier("abcdefg")),
            identifier_hash(kReferenceKeys, Identifier(as_int)));
}

TEST(IdentifierHash, OwnedAndBorrowedFormsHashEqually) {
  // Both sides must use the same keys; the equality may not depend on which keys were drawn. It
  // lets a borrowed key find an entry stored under an owned one.
  const SipKeys keys = random_sip_keys();
  EXPECT_EQ(identifier_hash(keys, Identifier("node")),
            identifier_hash(keys, IdentifierRef::borrowed_text("node")));
  EXPECT_EQ(identifier_hash(keys, Identifier(-1)), identifier_hash(keys, IdentifierRef(int64_t{-1})));
  EXPECT_EQ(identifier_hash(keys, Identifier("")), identifier_hash(keys, IdentifierRef(MaybeOwnedText::owned(""))));
}

TEST(RandomSipKeys, DrawsFreshKeys) {
  const SipKeys a = random_sip_keys(), b = random_sip_keys();
  // One differing half is enough to make the key pair fresh.
  EXPECT_TRUE(a.k0 != b.k0 || a.k1 != b.k1);
}

}  // namespace
}  // namespace rozodudo
