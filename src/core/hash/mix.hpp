#pragma once
// Multiply-mix hashing for the in-memory tables of the query engine: the
// 128-bit product of two words folded to one, unaligned loads, and one seeded
// text hash. It is fast, not keyed like SipHash: each table draws a random
// seed of its own, and no such hash leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rozodudo::mixhash {

constexpr std::uint64_t kOdd1 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kOdd2 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kOdd3 = 0x8ebc6af09c88c6e3ULL;

// The two halves of the full product, folded.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Two words read from a text of at most 16 bytes: 8-byte or 4-byte loads from
// both ends, or the first, middle and last bytes of a text of three bytes or
// fewer. The reads cover every byte, so with the length they tell texts apart.
struct TextWords {
  std::uint64_t a = 0, b = 0;
  bool operator==(const TextWords&) const = default;
};
inline TextWords short_text_words(const char* p, std::size_t n) {
  if (n >= 8) return {load8(p), load8(p + n - 8)};
  if (n >= 4) return {load4(p), load4(p + n - 4)};
  if (n == 0) return {};
  return {(std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
              (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) | static_cast<unsigned char>(p[n - 1]),
          0};
}

// A text's seeded hash, with the words it read last: those of
// `short_text_words` for a text of 16 bytes or fewer, its last 16 bytes for a
// longer one.
struct TextProbe {
  TextWords words;
  std::uint64_t hash;
};
inline TextProbe text_probe(std::string_view text, std::uint64_t seed) {
  const char* p = text.data();
  const std::size_t n = text.size();
  TextWords w;
  if (n <= 16) {
    w = short_text_words(p, n);
  } else {
    for (std::size_t i = 0; i + 16 < n; i += 16) seed = mix(load8(p + i) ^ kOdd1, load8(p + i + 8) ^ seed);
    w = {load8(p + n - 16), load8(p + n - 8)};
  }
  return {w, mix(kOdd3 ^ n, mix(w.a ^ kOdd1, w.b ^ seed ^ kOdd2))};
}
inline std::uint64_t text_hash(std::string_view text, std::uint64_t seed) { return text_probe(text, seed).hash; }

}  // namespace rozodudo::mixhash
