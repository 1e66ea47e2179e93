#pragma once
// 128-bit type identities. Descriptors, failure kinds, expression nodes and
// arguments compare by them; a named type's identity is derived from its full
// name at compile time, a node type's from its node-type key.
#include <cstdint>
#include <string_view>

namespace rozodudo::query {

struct TypeId128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  friend constexpr bool operator==(const TypeId128&, const TypeId128&) = default;
};

// Two independent FNV-1a passes over the name; distinct names give distinct
// identities in practice, and the same name gives the same identity everywhere.
constexpr TypeId128 type_identity(std::string_view name) {
  std::uint64_t a = 0xcbf29ce484222325ULL;
  std::uint64_t b = 0x84222325cbf29ce4ULL;
  for (char c : name) {
    a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    b = (b ^ static_cast<unsigned char>(c)) * 0x00000100000001b3ULL + 0x9e3779b97f4a7c15ULL;
  }
  return TypeId128{a, b ^ (a >> 29)};
}

// Finaliser of splitmix64; spreads packed keys over the high word.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace rozodudo::query
