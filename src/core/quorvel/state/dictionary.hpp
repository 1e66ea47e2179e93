#pragma once
// Key dictionaries: a persistent hash trie from the 64-bit hash of a key to the
// addresses whose keys have that hash. It stores no keys; a lookup compares the
// key stored at each candidate address. Nodes are shared between states and
// copied on write along one root-to-leaf path.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/hash/siphash.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/state/shared.hpp"

namespace rozodudo {

struct TrieNode;

struct TrieLeaf {
  std::uint64_t hash;
  // Insertion order, no repeats; full 64-bit collisions are rare, so one inline slot.
  absl::InlinedVector<std::uint32_t, 1> addresses;
};

// One child per set bit of `bitmap`, ordered by digit.
struct TrieBranch {
  std::vector<Shared<TrieNode>> children;
  std::uint64_t bitmap = 0;
};

struct TrieNode : std::variant<TrieLeaf, TrieBranch> {
  using std::variant<TrieLeaf, TrieBranch>::variant;
};

// Branches exist at depths 0..10; depth d dispatches on hash bits 6d..6d+5.
inline constexpr unsigned kTrieMaxDepth = 10;

struct Dictionary {
  SipKeys keys;
  Shared<TrieNode> root;
};

inline std::uint64_t dictionary_hash(const Dictionary& dictionary, const IdentifierRef& key) {
  return identifier_hash(dictionary.keys, key);
}
inline std::uint64_t dictionary_hash(const Dictionary& dictionary, const Identifier& key) {
  return identifier_hash(dictionary.keys, key);
}

// The addresses listed under the hash, in insertion order; empty when none.
std::span<const std::uint32_t> dictionary_bucket(const Dictionary& dictionary, std::uint64_t hash);
// False when the address is already listed under the hash.
bool dictionary_insert(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address);
// False when the address is not listed under the hash. Emptied leaves and
// branches go; a branch left with one child stays.
bool dictionary_remove(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address);

}  // namespace rozodudo
