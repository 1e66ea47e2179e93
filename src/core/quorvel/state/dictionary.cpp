#include "core/quorvel/state/dictionary.hpp"

#include <algorithm>
#include <bit>

#include "core/fault.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {
namespace {

constexpr const char* kDistinctHashesSplit = "Distinct hashes must part within 64 bits.";

unsigned digit_at(std::uint64_t hash, unsigned depth) { return (hash >> (6 * depth)) & 63; }

std::size_t child_position(std::uint64_t bitmap, unsigned digit) {
  return popcount64(bitmap & ((std::uint64_t{1} << digit) - 1));
}

Shared<TrieNode> new_leaf(std::uint64_t hash, std::uint32_t address) {
  TrieLeaf leaf{hash, {}};
  leaf.addresses.push_back(address);
  return Shared<TrieNode>::make(std::move(leaf));
}

// Branches down to the first digit where the two hashes part, then both leaves.
Shared<TrieNode> split_leaf(Shared<TrieNode> old_leaf, std::uint64_t old_hash, std::uint64_t hash,
                            std::uint32_t address, unsigned depth) {
  ensure(depth <= kTrieMaxDepth, kDistinctHashesSplit);
  const unsigned old_digit = digit_at(old_hash, depth);
  const unsigned digit = digit_at(hash, depth);
  TrieBranch branch;
  if (old_digit == digit) {
    branch.children.push_back(split_leaf(std::move(old_leaf), old_hash, hash, address, depth + 1));
    branch.bitmap = std::uint64_t{1} << digit;
  } else {
    Shared<TrieNode> leaf = new_leaf(hash, address);
    if (old_digit < digit) {
      branch.children.push_back(std::move(old_leaf));
      branch.children.push_back(std::move(leaf));
    } else {
      branch.children.push_back(std::move(leaf));
      branch.children.push_back(std::move(old_leaf));
    }
    branch.bitmap = (std::uint64_t{1} << old_digit) | (std::uint64_t{1} << digit);
  }
  return Shared<TrieNode>::make(std::move(branch));
}

bool listed(std::span<const std::uint32_t> bucket, std::uint32_t address) {
  return std::find(bucket.begin(), bucket.end(), address) != bucket.end();
}

// Gives whether the node is left empty; the address is known to be listed.
bool remove_below(Shared<TrieNode>& slot, std::uint64_t hash, std::uint32_t address, unsigned depth) {
  TrieNode& node = slot.make_mut();
  if (auto* branch = std::get_if<TrieBranch>(&node)) {
    const unsigned digit = digit_at(hash, depth);
    const std::size_t at = child_position(branch->bitmap, digit);
    if (!remove_below(branch->children[at], hash, address, depth + 1)) return false;
    branch->children.erase(branch->children.begin() + static_cast<std::ptrdiff_t>(at));
    branch->bitmap &= ~(std::uint64_t{1} << digit);
    return branch->children.empty();
  }
  auto& addresses = std::get<TrieLeaf>(node).addresses;
  addresses.erase(std::find(addresses.begin(), addresses.end(), address));
  return addresses.empty();
}

}  // namespace

std::span<const std::uint32_t> dictionary_bucket(const Dictionary& dictionary, std::uint64_t hash) {
  const TrieNode* node = dictionary.root.get();
  for (unsigned depth = 0; node != nullptr; ++depth) {
    if (const auto* branch = std::get_if<TrieBranch>(node)) {
      const unsigned digit = digit_at(hash, depth);
      if (!((branch->bitmap >> digit) & 1)) return {};
      node = branch->children[child_position(branch->bitmap, digit)].get();
      continue;
    }
    const TrieLeaf& leaf = std::get<TrieLeaf>(*node);
    if (leaf.hash != hash) return {};
    return {leaf.addresses.data(), leaf.addresses.size()};
  }
  return {};
}

bool dictionary_insert(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  // A repeat changes nothing, so it copies nothing either.
  if (listed(dictionary_bucket(dictionary, hash), address)) return false;
  if (!dictionary.root) {
    dictionary.root = new_leaf(hash, address);
    return true;
  }
  Shared<TrieNode>* slot = &dictionary.root;
  for (unsigned depth = 0;; ++depth) {
    if (const auto* leaf = std::get_if<TrieLeaf>(slot->get()); leaf && leaf->hash != hash) {
      // The old leaf moves down unchanged, still shared with older states.
      *slot = split_leaf(*slot, leaf->hash, hash, address, depth);
      return true;
    }
    TrieNode& node = slot->make_mut();
    if (auto* branch = std::get_if<TrieBranch>(&node)) {
      const unsigned digit = digit_at(hash, depth);
      const std::size_t at = child_position(branch->bitmap, digit);
      if (!((branch->bitmap >> digit) & 1)) {
        branch->children.insert(branch->children.begin() + static_cast<std::ptrdiff_t>(at), new_leaf(hash, address));
        branch->bitmap |= std::uint64_t{1} << digit;
        return true;
      }
      slot = &branch->children[at];
      continue;
    }
    std::get<TrieLeaf>(node).addresses.push_back(address);
    return true;
  }
}

bool dictionary_remove(Dictionary& dictionary, std::uint64_t hash, std::uint32_t address) {
  // Probing first keeps a miss from copying the path.
  if (!listed(dictionary_bucket(dictionary, hash), address)) return false;
  if (remove_below(dictionary.root, hash, address, 0)) dictionary.root.reset();
  return true;
}

}  // namespace rozodudo
