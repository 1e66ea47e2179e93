#include "query/evaluation_cache.hpp"

#include <mutex>

#include "core/fault.hpp"
#include "core/once.hpp"

namespace rozodudo::query {

const CacheEntry* EvaluationCache::find(const CacheKey& key) const {
  std::shared_lock read(lock_);
  auto it = entries_.find(&key);
  return it == entries_.end() ? nullptr : it->second.entry.get();
}

// A refused insert leaves the map as it was (its growth is made apart) and
// drops the new entry alone: the next evaluation makes it again.
const CacheEntry& EvaluationCache::insert(CacheKeyRef key, std::unique_ptr<CacheEntry> entry) {
  std::unique_lock write(lock_);
  const CacheKey* address = key.get();
  auto [it, inserted] = entries_.try_emplace(address, Slot{std::move(key), std::move(entry)});
  return *it->second.entry;
}

struct EvaluationCache::Making {
  CacheKeyRef key;  // keeps the address from being reused while the entry is made
  OnceFlag once;
};

const CacheEntry& EvaluationCache::find_or_make(const CacheKeyRef& key,
                                                const std::function<std::unique_ptr<CacheEntry>()>& make) {
  if (const CacheEntry* entry = find(*key)) return *entry;
  std::shared_ptr<Making> making;
  {
    std::unique_lock write(lock_);
    // A refused make_shared leaves the slot empty, to be filled by the next.
    std::shared_ptr<Making>& slot = making_[key.get()];
    if (!slot) {
      slot = std::make_shared<Making>();
      slot->key = key;
    }
    making = slot;
  }
  // A make that throws leaves the flag open: the next caller tries again.
  making->once.call_on_pool([&] {
    if (find(*key) == nullptr) insert(key, make());
  });
  const CacheEntry* entry = find(*key);
  ensure(entry != nullptr, "a made cache entry is kept");
  return *entry;
}

std::shared_ptr<const MorselPlan> EvaluationCache::morsel_plan(std::size_t kind) const {
  std::shared_lock read(lock_);
  return kind < 3 ? plans_[kind] : nullptr;
}

std::shared_ptr<const MorselPlan> EvaluationCache::keep_morsel_plan(std::size_t kind,
                                                                    std::shared_ptr<const MorselPlan> plan) {
  std::unique_lock write(lock_);
  if (kind >= 3) return plan;
  if (!plans_[kind]) plans_[kind] = std::move(plan);
  return plans_[kind];
}

std::size_t EvaluationCache::size() const {
  std::shared_lock read(lock_);
  return entries_.size();
}

}  // namespace rozodudo::query
