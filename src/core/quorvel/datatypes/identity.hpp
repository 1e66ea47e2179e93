#pragma once
// Hashing of identifiers for the identifier-keyed maps and the key dictionaries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/hash/siphash.hpp"
#include "core/quorvel/datatypes/identifier.hpp"

namespace rozodudo {

// SipHash-1-3 under `keys` over the payload alone, without a variant tag: an
// integer's eight bytes (least significant first), or a text's UTF-8 bytes and
// the byte 0xFF. The owned and the borrowed form of one key hash equally.
uint64_t identifier_hash(SipKeys keys, const Identifier& id);
uint64_t identifier_hash(SipKeys keys, const IdentifierRef& id);
uint64_t identifier_hash_int(SipKeys keys, int64_t id);
uint64_t identifier_hash_text(SipKeys keys, std::string_view id);

// Hasher of identifier-keyed hash maps: fresh random keys per map. Transparent,
// so a map keyed by Identifier can be probed with a borrowed IdentifierRef.
struct IdentifierHash {
  using is_transparent = void;
  SipKeys keys = random_sip_keys();

  size_t operator()(const Identifier& id) const { return identifier_hash(keys, id); }
  size_t operator()(const IdentifierRef& id) const { return identifier_hash(keys, id); }
};

struct IdentifierEq {
  using is_transparent = void;
  bool operator()(const Identifier& a, const Identifier& b) const { return a == b; }
  bool operator()(const IdentifierRef& a, const Identifier& b) const { return a == b; }
  bool operator()(const Identifier& a, const IdentifierRef& b) const { return b == a; }
  bool operator()(const IdentifierRef& a, const IdentifierRef& b) const { return a == b; }
};

}  // namespace rozodudo
