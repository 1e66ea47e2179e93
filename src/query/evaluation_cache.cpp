#include "query/evaluation_cache.hpp"

#include <mutex>

#include "core/fault.hpp"

namespace rozodudo::query {

void EvaluationCache::check_sound() const {
  ensure(!poisoned_, "the evaluation cache was left half-written by an earlier fault");
}

const CacheEntry* EvaluationCache::find(const CacheKey& key) const {
  std::shared_lock read(lock_);
  check_sound();
  auto it = entries_.find(&key);
  return it == entries_.end() ? nullptr : it->second.entry.get();
}

const CacheEntry& EvaluationCache::insert(CacheKeyRef key, std::unique_ptr<CacheEntry> entry) {
  std::unique_lock write(lock_);
  check_sound();
  try {
    const CacheKey* address = key.get();
    auto [it, inserted] = entries_.try_emplace(address, Slot{std::move(key), std::move(entry)});
    return *it->second.entry;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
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
