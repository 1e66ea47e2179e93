/*
 * Hashes an identifier by its kind; owned and borrowed keys go through the same two functions.
 */
#include "core/quorvel/datatypes/identity.hpp"

namespace rozodudo {

uint64_t identifier_hash_int(SipKeys keys, int64_t id) {
  SipHasher13 hasher(keys);
  // The cast keeps the bit pattern, so -1 is hashed as eight 0xFF bytes.
  hasher.write_u64(static_cast<uint64_t>(id));
  return hasher.finish();
}

uint64_t identifier_hash_text(SipKeys keys, std::string_view id) {
  SipHasher13 hasher(keys);
  hasher.write(id.data(), id.size());
  // 0xFF cannot occur in UTF-8, so it marks the text's end.
  hasher.write_u8(0xFF);
  return hasher.finish();
}

uint64_t identifier_hash(SipKeys keys, const Identifier& id) {
  return id.is_int() ? identifier_hash_int(keys, id.as_int())
                     : identifier_hash_text(keys, id.as_string());
}

uint64_t identifier_hash(SipKeys keys, const IdentifierRef& id) {
  return id.is_int() ? identifier_hash_int(keys, id.as_int()) : identifier_hash_text(keys, id.text());
}

}  // namespace rozodudo
