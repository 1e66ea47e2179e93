#pragma once
// The membership sets of one evaluation that runs in morsels: each set is
// built once, over the whole of its argument, by the first morsel that asks
// for it, and lent read-only to every other morsel.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <tbb/collaborative_call_once.h>

#include "core/result.hpp"
#include "query/dynamic/lane_keys.hpp"

namespace rozodudo::query {

class SharedSets {
 public:
  using Built = Result<MembershipSetRef, FailureRef>;

  // The set of `owner` (an argument) read on `graph`: `build`'s answer, run
  // once; a morsel asking while another builds helps it or waits.
  Built get(const void* owner, const GraphState* graph, const std::function<Built()>& build) {
    Entry* entry;
    {
      std::lock_guard hold(lock_);
      std::unique_ptr<Entry>& slot = entries_[std::pair{owner, static_cast<const void*>(graph)}];
      if (!slot) slot = std::make_unique<Entry>();
      entry = slot.get();
    }
    tbb::collaborative_call_once(entry->once, [&] { entry->built.emplace(build()); });
    return *entry->built;
  }

 private:
  struct Entry {
    tbb::collaborative_once_flag once;
    std::optional<Built> built;
  };
  std::mutex lock_;
  absl::flat_hash_map<std::pair<const void*, const void*>, std::unique_ptr<Entry>> entries_;
};

}  // namespace rozodudo::query
