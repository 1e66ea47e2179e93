/*
 * Turns a per-thread 64-bit state into key pairs, two splitmix64 steps a pair.
 */
#include "core/hash/siphash.hpp"

#include <random>

#include "core/thread_record.hpp"

namespace rozodudo {
namespace {

// The odd increment takes the state through all 2^64 values before one repeats.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

SipKeys random_sip_keys() {
  ThreadRecord& record = thread_record();
  if (!record.sip_seeded) [[unlikely]] {
    std::random_device device;
    record.sip_state = (static_cast<uint64_t>(device()) << 32) ^ device();
    // Set last, so that a throwing device leaves the next call to seed.
    record.sip_seeded = true;
  }
  const uint64_t k0 = splitmix64(record.sip_state);
  return SipKeys{k0, splitmix64(record.sip_state)};
}

}  // namespace rozodudo
