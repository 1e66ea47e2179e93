#pragma once
// The statistics of one optimizer run: the few facts about the record that
// estimates read (members of a group, distinct values of an attribute, the
// number of nodes, edges or groups). Each is computed on its first request and
// handed out again for the rest of the run; the record does not change while
// it is optimized, so nothing is ever invalidated. A cache belongs to the
// thread that optimizes and is never shared.
#include "core/hash_table.hpp"

#include <cstdint>
#include <memory>

#include "core/fault.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "query/dynamic/value.hpp"
#include "query/type_identity.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {

// The statistic kinds. Each names its identity, its key and how the statistic
// is computed from the record; an unknown group or attribute counts 0.
struct GroupEdgeCount {
  using Key = GroupIndex;
  static constexpr TypeId128 kind = type_identity("rozodudo::query::GroupEdgeCount");
  static std::uint64_t compute(const GraphState& record, const Key& group);
};
struct GroupNodeCount {
  using Key = GroupIndex;
  static constexpr TypeId128 kind = type_identity("rozodudo::query::GroupNodeCount");
  static std::uint64_t compute(const GraphState& record, const Key& group);
};
struct EdgeAttributeDistinctCount {
  using Key = AttributeName;
  static constexpr TypeId128 kind = type_identity("rozodudo::query::EdgeAttributeDistinctCount");
  static std::uint64_t compute(const GraphState& record, const Key& name);
};
struct NodeAttributeDistinctCount {
  using Key = AttributeName;
  static constexpr TypeId128 kind = type_identity("rozodudo::query::NodeAttributeDistinctCount");
  static std::uint64_t compute(const GraphState& record, const Key& name);
};
struct EntityCount {
  using Key = EntityKind;
  static constexpr TypeId128 kind = type_identity("rozodudo::query::EntityCount");
  static std::uint64_t compute(const GraphState& record, const Key& kind);
};

inline constexpr const char* kStatisticMapMismatch = "Statistic cache type must match its TypeId key";
inline constexpr const char* kStatisticCacheBorrowed = "Statistic cache must not be asked while it answers a request";

class StatisticCache {
 public:
  // A cache without a record serves walks that never ask a statistic.
  StatisticCache();
  explicit StatisticCache(const GraphState& record) : record_(&record) {}
  explicit StatisticCache(const GraphState* record) : record_(record) {}
  // For a walk that reads only the rows of estimates: it counts no distinct
  // values of an attribute, which reads every value, and the estimates it
  // serves leave them unknown.
  struct RowsOnly {};
  StatisticCache(const GraphState& record, RowsOnly) : record_(&record), counts_distinct_(false) {}
  StatisticCache(const StatisticCache&) = delete;
  StatisticCache& operator=(const StatisticCache&) = delete;

  const GraphState& record() const {
    ensure(record_ != nullptr, "Statistic cache must hold a record to compute a statistic");
    return *record_;
  }
  bool counts_distinct() const { return counts_distinct_; }
  // Statistics computed so far (requests that missed), and kinds held.
  std::uint64_t computed() const { return computed_; }
  std::size_t kinds() const { return entries_.size(); }

  // The statistic of one kind for one key: computed on the first request and
  // kept. The cache is borrowed for the whole request; a request made while
  // another one runs stops the call.
  template <class Kind>
  std::uint64_t get(const typename Kind::Key& key);

 private:
  // The value map of one kind, held type-erased; `type` tells which key type
  // the map was made for.
  struct ErasedValueMap {
    explicit ErasedValueMap(const void* type) : type(type) {}
    virtual ~ErasedValueMap() = default;
    const void* type;
  };
  template <class Key>
  struct KeyHash {
    using type = absl::Hash<Key>;
  };
  template <class Key>
  struct ValueMap final : ErasedValueMap {
    static constexpr char tag = 0;
    ValueMap() : ErasedValueMap(&tag) {}
    HashMap<Key, std::uint64_t, typename KeyHash<Key>::type> values;
  };
  // The entries hash one word of a kind's identity under a seed of their own.
  class KindHash {
   public:
    KindHash();
    std::size_t operator()(const TypeId128& id) const { return mix64(id.lo ^ seed_); }

   private:
    std::uint64_t seed_;
  };
  class Borrow {
   public:
    explicit Borrow(bool& flag) : flag_(flag) {
      ensure(!flag_, kStatisticCacheBorrowed);
      flag_ = true;
    }
    ~Borrow() { flag_ = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

   private:
    bool& flag_;
  };

  const GraphState* record_ = nullptr;
  HashMap<TypeId128, std::unique_ptr<ErasedValueMap>, KindHash> entries_;
  bool borrowed_ = false;
  bool counts_distinct_ = true;
  std::uint64_t computed_ = 0;
};

// Identifier keys hash under fresh keys drawn for each map.
template <>
struct StatisticCache::KeyHash<Identifier> {
  using type = IdentifierHash;
};

template <class Kind>
std::uint64_t StatisticCache::get(const typename Kind::Key& key) {
  using Map = ValueMap<typename Kind::Key>;
  Borrow borrow(borrowed_);
  std::unique_ptr<ErasedValueMap>& entry = entries_[Kind::kind];
  if (!entry) entry = std::make_unique<Map>();
  ensure(entry->type == &Map::tag, kStatisticMapMismatch);
  auto& values = static_cast<Map&>(*entry).values;
  if (const auto found = values.find(key); found != values.end()) return found->second;
  const std::uint64_t statistic = Kind::compute(record(), key);
  values.emplace(key, statistic);
  ++computed_;
  return statistic;
}

template <class Kind>
std::uint64_t statistic_cache_get(StatisticCache& cache, const typename Kind::Key& key) {
  return cache.get<Kind>(key);
}

// Distinct values of an attribute over all edges, and the like over all nodes,
// for node types outside the operation table.
std::uint64_t statistic_cache_forward(StatisticCache& cache, const AttributeName& name);
std::uint64_t node_statistic_cache_forward(StatisticCache& cache, const AttributeName& name);

}  // namespace rozodudo::query
