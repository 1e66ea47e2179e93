#pragma once
// The evaluation cache of one prepared query: the outputs of its Cache nodes,
// each stored once under the node's key, stamped with the version of the state
// the query runs on. Entries are only ever added and the first insertion of a
// key wins, so evaluations that miss together still hand out equal outputs.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "core/hash_table.hpp"

#include "core/hash/siphash.hpp"
#include "query/type_identity.hpp"

namespace rozodudo::query {

struct MorselPlan;

// The identity of a Cache node is the address of its key; rewritten copies of
// the node share the key.
struct CacheKey {};
using CacheKeyRef = std::shared_ptr<const CacheKey>;

// A stored output; its type identity names the kind of output it holds.
class CacheEntry {
 public:
  virtual ~CacheEntry() = default;
  virtual TypeId128 type_id() const = 0;
};

class EvaluationCache {
 public:
  explicit EvaluationCache(std::uint64_t stamp) : stamp_(stamp) {}
  std::uint64_t stamp() const { return stamp_; }

  // The entry of a key, or null. Entries never move or change, so the entry
  // stays valid after the lock is released, as long as the cache lives.
  const CacheEntry* find(const CacheKey& key) const;
  // Inserts unless the key has an entry already; gives the entry in the map.
  const CacheEntry& insert(CacheKeyRef key, std::unique_ptr<CacheEntry> entry);
  // The entry of a key, made by `make` when missing. Pieces of one lane
  // evaluated at once on the pool all ask for it: one of them makes it while
  // the others wait, taking part in its work, so it is made once.
  const CacheEntry& find_or_make(const CacheKeyRef& key, const std::function<std::unique_ptr<CacheEntry>()>& make);
  std::size_t size() const;

  // How the stamped state's lanes of one kind of entity (0 nodes, 1 edges,
  // 2 groups) split into morsels: worked out once, as the state never changes
  // under the cache. The first plan kept wins.
  std::shared_ptr<const MorselPlan> morsel_plan(std::size_t kind) const;
  std::shared_ptr<const MorselPlan> keep_morsel_plan(std::size_t kind, std::shared_ptr<const MorselPlan> plan);

 private:
  struct KeyHash {
    SipKeys keys = random_sip_keys();
    std::size_t operator()(const CacheKey* key) const {
      const auto address = reinterpret_cast<std::uint64_t>(key);
      return siphash13(keys, &address, sizeof address);
    }
  };
  struct Slot {
    CacheKeyRef key;  // keeps the address from being reused while the entry lives
    std::unique_ptr<CacheEntry> entry;
  };
  mutable std::shared_mutex lock_;
  HashMap<const CacheKey*, Slot, KeyHash> entries_;
  struct Making;
  HashMap<const CacheKey*, std::shared_ptr<Making>, KeyHash> making_;
  std::shared_ptr<const MorselPlan> plans_[3];
  std::uint64_t stamp_;
};

}  // namespace rozodudo::query
