#pragma once
// SipHash with 64-bit output, fed byte by byte. The record's identifier-keyed maps
// use SipHash-1-3; the round counts are parameters so the core can be checked
// against the published 2-4 vectors too.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rozodudo {

struct SipKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A fresh, unpredictable key pair: seeded from the operating system once per
// thread, then advanced per draw.
SipKeys random_sip_keys();

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(SipKeys keys)
      : v0_(keys.k0 ^ 0x736f6d6570736575ULL),
        v1_(keys.k1 ^ 0x646f72616e646f6dULL),
        v2_(keys.k0 ^ 0x6c7967656e657261ULL),
        v3_(keys.k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += length;
    // Top up a pending partial word first.
    while (pending_count_ != 0 && length != 0) {
      push_byte(*bytes++);
      --length;
    }
    for (; length >= 8; bytes += 8, length -= 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      compress(word);
    }
    while (length-- != 0) push_byte(*bytes++);
  }

  void write_u8(uint8_t byte) { write(&byte, 1); }

  // Eight bytes, least significant first.
  void write_u64(uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    write(bytes, 8);
  }

  uint64_t finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t last = (static_cast<uint64_t>(length_) << 56) | pending_;
    v3 ^= last;
    for (int i = 0; i < CompressionRounds; ++i) round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t word) {
    v3_ ^= word;
    for (int i = 0; i < CompressionRounds; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= word;
  }

  void push_byte(unsigned char byte) {
    pending_ |= static_cast<uint64_t>(byte) << (8 * pending_count_);
    if (++pending_count_ == 8) {
      compress(pending_);
      pending_ = 0;
      pending_count_ = 0;
    }
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t pending_ = 0;
  unsigned pending_count_ = 0;
  uint8_t length_ = 0;  // only the low byte enters the final word
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

inline uint64_t siphash13(SipKeys keys, const void* data, size_t length) {
  SipHasher13 hasher(keys);
  hasher.write(data, length);
  return hasher.finish();
}

}  // namespace rozodudo
