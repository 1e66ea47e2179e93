#pragma once
// Filling an empty key dictionary whole, for a bulk add into a record without nodes.
#include <cstdint>
#include <vector>

#include "core/quorvel/state/dictionary.hpp"

namespace rozodudo {

// Every (hash, address) given at once and built level by level: the trie that
// inserting them in order gives (addresses of one hash keep their order),
// without walking it once per address.
struct HashedAddress {
  std::uint64_t hash;
  std::uint32_t address;
};
void dictionary_fill(Dictionary& dictionary, std::vector<HashedAddress> items);

}  // namespace rozodudo
